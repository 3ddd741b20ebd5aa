// Target groups: the unit of export, with the tree of nodes, targets, LUNs and initiators that
// hangs from each group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/chap.h"
#include "pkg/core/codec.h"
#include "pkg/core/kver.h"
#include "pkg/core/node.h"
#include "pkg/core/target.h"
#include "pkg/core/volume.h"

namespace core {

// Volume id -> volume record; a null entry stands for a volume id without a stored record.
using VolumesMap = std::map<std::string, std::unique_ptr<Volume>>;

enum AluaMode : int {
  Explicit = 0,
  ImplicitAP = 1,  // one active path, chosen by the target manager
  ImplicitAA = 2,  // active/active
};

inline constexpr std::string_view TargetGroupsPrefix = "/tcm/tg/";

// The tree's records point back to their owners, so a group is never copied or moved: it is
// always held through a std::unique_ptr.
class TargetGroup : public KVItem {
 public:
  TargetGroup() = default;
  TargetGroup(const TargetGroup&) = delete;
  TargetGroup& operator=(const TargetGroup&) = delete;

  std::string Id;
  std::string Name;
  core::Fabric Type;
  bool Running = false;
  // In the order added (after a read: by node id); not part of the group's own record.
  std::vector<std::unique_ptr<Node>> Nodes;
  std::map<std::string, std::unique_ptr<Initiator>> Initiators;
  bool ACL = false;
  bool ChapAuth = false;
  bool PR = false;
  ChapUser CHAP;
  AluaMode Mode = Explicit;

  // "/tcm/tg/" and Id.
  std::string GetKey() const override;
  // The group's own fields only; never the nodes or initiators.
  base::Result<std::string> GetData() const override;
  // Decodes over the record; the initiator table is emptied.
  base::Error FromData(std::string_view data, uint64_t generation) override;

  std::string NodesPrefix() const;       // key + "/nodes"
  std::string TargetsPrefix() const;     // key + "/targets"
  std::string LunsPrefix() const;        // key + "/luns"
  std::string InitiatorsPrefix() const;  // key + "/initiators"

  // Exactly "ISCSI", "FC" or "FCoE"; the item state is not changed.
  base::Error SetFabric(std::string_view fabric);

  Node* FindNodeById(std::string_view node_id) const;
  Node* FindNodeByInd(uint32_t ind) const;
  Target* FindTargetByWWN(std::string_view wwn) const;
  // Only the first node is looked at.
  bool ZeroLunExists() const;
  bool ZeroLunNotExists() const { return !ZeroLunExists(); }
  bool IsVolumeAttached(std::string_view volume_id) const;
  std::set<std::string> GetVolumes() const;
  // The first LUN met wins (nodes in order, LUNs in order).
  std::map<std::string, int> GetVols2LunsMap() const;
  std::map<int, std::string> GetLuns2VolsMap() const;
  std::vector<KVer*> GetNodes() const;
  std::vector<KVer*> GetTargets() const;
  std::vector<KVer*> GetLuns() const;
  std::vector<KVer*> GetInitiators() const;

  // Edits. Each marks the records it touches Dirty or Deleted; the group record itself is never
  // marked here. After a failed edit the tree may be partly changed: drop it, write nothing.

  // The node gets the lowest free index; a full group refuses it (ExitCode::InvParams), unchanged.
  base::Error AddNode(std::unique_ptr<Node> node);
  // Marks the node, its LUNs and its targets Deleted; the node stays in the list so that their keys
  // can still be built. Refuses an enabled node or one with AO paths (ExitCode::ObjectInUse).
  base::Error DelNode(std::string_view node_id);
  // In Explicit mode switches the node's port group in every volume of the table that has a LUN
  // on it; then takes the flag. Volumes missing from the table (or null) are skipped.
  base::Error EnableNode(Node* node, bool enable, bool force, VolumesMap& volumes);
  // The target's node must be in the group; the target takes the group's fabric.
  base::Error AddTarget(std::unique_ptr<Target> target);
  base::Error DeleteTarget(std::string_view wwn);
  // Only the portal list is taken over.
  base::Error SetTarget(const Target& target);
  base::Error AddInitiator(std::unique_ptr<Initiator> initiator);
  // Takes over the CHAP account fields; alias and views stay.
  base::Error SetInitiator(const Initiator& initiator);
  base::Error DeleteInitiator(std::string_view wwn);
  base::Error AddView(std::string_view wwn, int lun_id, int mapped_id);
  // views: comma-separated LUN numbers, each mapped to itself; "" empties the table.
  base::Error SetViews(std::string_view wwn, std::string_view views);
  base::Error DeleteView(std::string_view wwn, int lun_id);
  // Adds LUN lun_id of the volume on every node and resets its eight port groups; the volume is
  // marked Dirty and its epoch advances. preferred_node names a node of the group.
  base::Error AttachVolume(Volume& volume, int lun_id, std::string_view preferred_node);
  // Marks the volume's LUNs on every node, and the volume, Deleted; drops the LUN's views.
  base::Error DetachVolume(Volume& volume);
  // Adds to each node's ActivePaths the LUNs whose port group is ActiveOptimized. Every LUN's
  // volume must be in the table.
  void CalculateActivePaths(const VolumesMap& volumes);

  // Links a node read from the store (or placed by the group's edits) into the tree.
  Node* addNode(std::unique_ptr<Node> node);
  Initiator* addInitiator(std::unique_ptr<Initiator> initiator);

  // The group's own fields; CHAP without its passwords.
  static const std::vector<codec::Field<TargetGroup>>& Schema();
  std::string ToString() const;
};

// Validates the fabric first; a new random id, not running, no nodes, Dirty.
base::Result<std::unique_ptr<TargetGroup>> NewTargetGroup(std::string name, std::string_view fabric,
                                                          AluaMode mode, bool pr);

// The proxy target of one node of an active/active group (ExitCode::InvParams for other modes).
base::Result<std::unique_ptr<Target>> NewRedirectTarget(const TargetGroup& group,
                                                        std::string_view node_id,
                                                        uint64_t node_index, uint16_t rtpi,
                                                        std::vector<Portal> portals);

// A random version-4 UUID in lower-case text; a failing random source ends the process.
std::string NewUUID();

}  // namespace core
