// The key layout under "/tcm", the classification of keys, and the rebuilding of typed records
// and whole target-group trees from the key-value pairs of a listing.
//
//   /tcm/tg/<group>                            TargetGroupKey
//   /tcm/tg/<group>/nodes/<node>               NodeKey
//   /tcm/tg/<group>/initiators/<wwn>           InitiatorKey
//   /tcm/tg/<group>/targets/<node>/<wwn>       TargetKey
//   /tcm/tg/<group>/luns/<node>/<LUN char>     LunKey
//   /tcm/vols/<volume>                         VolumeKey
//   /tcm/nodes/ttl/<node>                      NodeStatusKey
//   /tcm/nodes/info/<node>                     NodeInfoKey
//   /tcm/accounts/<user>                       AccountKey
//   /tcm/pr/<volume>                           ReservationKey
//   /tcm/targets/ids                           TargetKey (never restored)
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/kvstore.h"
#include "pkg/core/chap.h"
#include "pkg/core/node.h"
#include "pkg/core/reservation.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace core {

inline constexpr std::string_view TcmPrefix = "/tcm";

enum KeyType : int {
  TargetGroupKey = 0,
  NodeKey = 1,
  InitiatorKey = 2,
  TargetKey = 3,
  LunKey = 4,
  VolumeKey = 5,
  NodeStatusKey = 6,
  NodeInfoKey = 7,
  AccountKey = 8,
  ReservationKey = 9,
  UnknownKey = 10,
};

// Pairs of one group, by type (only the group's own types, 0..4).
using TargetGroupMap = std::map<KeyType, std::vector<const kvstore::KV*>>;
// Group id -> its pairs.
using TargetGroupsMap = std::map<std::string, TargetGroupMap>;

// Classified by the key's parent path (last element removed, cleaned).
KeyType GetKeyType(std::string_view key);
KeyType GetKeyType(const kvstore::KV& pair);
// The element after "/tcm/tg/" up to the next "/"; the key must begin with "/tcm/tg/".
std::string GetTargetGroupIdFromKey(std::string_view key);
// The last path element of a key containing "/nodes" (anything else is a broken invariant).
std::string GetNodeIdFromKey(std::string_view key);

// Each decodes the pair into a new record; an undecodable stored record is a broken invariant
// and ends the process.
std::unique_ptr<NodeInfo> RestoreNodeInfo(const kvstore::KV& pair);
std::unique_ptr<Volume> RestoreVolume(const kvstore::KV& pair);
std::unique_ptr<VolumeReservation> RestoreVolumeReservation(const kvstore::KV& pair);
std::unique_ptr<TargetGroup> RestoreTargetGroup(const kvstore::KV& pair);
std::unique_ptr<Lun> RestoreLun(const kvstore::KV& pair);
std::unique_ptr<Node> RestoreNode(const kvstore::KV& pair);
std::unique_ptr<NodeTTL> RestoreNodeTTL(const kvstore::KV& pair);

// Restore and link into a group. Targets and LUNs whose node is not in the group are logged and
// dropped (null result).
Node* restoreTcmNode(TargetGroup* group, const kvstore::KV& pair);
Initiator* restoreInitiator(TargetGroup* group, const kvstore::KV& pair);
Target* restoreTarget(TargetGroup* group, const kvstore::KV& pair);
Lun* restoreLun(TargetGroup* group, const kvstore::KV& pair);

// Files a pair of a group's own types under its group id; other pairs are ignored. The table
// points into the pair, which must outlive it.
void processKV(TargetGroupsMap& table, const kvstore::KV& pair);

// The groups of a flat listing, each with its tree. Ids without exactly one group record are
// skipped. Order unspecified. The error is always empty.
base::Result<std::vector<std::unique_ptr<TargetGroup>>> Keys2TargetGroups(
    const kvstore::KVList& pairs);
base::Result<std::vector<std::unique_ptr<Volume>>> Keys2Volumes(const kvstore::KVList& pairs);
std::vector<std::unique_ptr<NodeInfo>> Keys2Nodes(const kvstore::KVList& pairs);

}  // namespace core
