/*
 * Turns the flat pairs of a listing into typed records and target-group trees. The parent path of
 * a key decides its type, and the restore functions decode the value into a new record, ending in
 * Bug if that fails. Keys2TargetGroups works in two passes: it first files pointers to the pairs
 * by group id and type, then restores each group record and attaches its initiators, nodes,
 * targets and LUNs. The first pass makes the order of the pairs irrelevant to which records find
 * their parent.
 */
#include "pkg/core/keys.h"

#include <utility>

#include "base/path.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace core {

namespace {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// A stored record that does not decode was not written by this system; the reader cannot go on.
template <class R>
std::unique_ptr<R> RestoreInto(std::unique_ptr<R> r, const kvstore::KV& pair,
                               std::string_view bug_text) {
  // The pair's generation goes in with the value, so the record knows which stored version it was
  // read from. Bug throws, so a half-decoded record never reaches the caller.
  if (auto err = r->FromData(pair.Value, pair.Generation)) {
    Log().Errorf("%v", err);
    Bug("%s", bug_text);
  }
  return r;
}

template <class R>
std::unique_ptr<R> Restore(const kvstore::KV& pair, std::string_view bug_text) {
  return RestoreInto(std::make_unique<R>(), pair, bug_text);
}

}  // namespace

KeyType GetKeyType(std::string_view key) {
  // For "/tcm/tg/G/luns/N/A" the tests below see "/tcm/tg/G/luns/N". The first match wins, so
  // their order is part of the result.
  const std::string parent = base::Dir(key);
  if (parent == "/tcm/tg") return TargetGroupKey;
  // Has to come before the substring tests, since "/tcm/nodes/ttl" contains "/nodes" too.
  if (parent == "/tcm/nodes/ttl") return NodeStatusKey;
  // Before "/nodes": node-info keys lie under "/tcm/nodes" as well.
  if (Contains(parent, "/info")) return NodeInfoKey;
  if (Contains(parent, "/nodes")) return NodeKey;
  if (Contains(parent, "/initiators")) return InitiatorKey;
  if (Contains(parent, "/targets")) return TargetKey;
  if (Contains(parent, "/luns")) return LunKey;
  if (Contains(parent, "/tcm/pr")) return ReservationKey;
  if (Contains(parent, "/tcm/vols")) return VolumeKey;
  // An exact match, unlike the volume test above: "/tcm/accounts/a/b" is unknown, while
  // "/tcm/vols/a/b" still counts as a volume key.
  if (parent == "/tcm/accounts") return AccountKey;
  return UnknownKey;
}

KeyType GetKeyType(const kvstore::KV& pair) { return GetKeyType(pair.Key); }

std::string GetTargetGroupIdFromKey(std::string_view key) {
  constexpr size_t kIdStart = TargetGroupsPrefix.size();
  // Shorter keys never reach here from a listing of "/tcm"; give them no id rather than fail.
  if (key.size() < kIdStart) return "";
  // The prefix is skipped by length and not compared. "/tcm/targets/ids" loses its first eight
  // characters as well and yields the id "gets", which Keys2TargetGroups later drops for want of a
  // group record.
  std::string_view rest = key.substr(kIdStart);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string GetNodeIdFromKey(std::string_view key) {
  BugOn(!Contains(key, "/nodes"), "Invalid key=%s", std::string(key));
  return base::Base(key);
}

std::unique_ptr<NodeInfo> RestoreNodeInfo(const kvstore::KV& pair) {
  auto info = std::make_unique<NodeInfo>();
  // Set before decoding, so the id from the key stays when the value has no NodeId, and a NodeId
  // in the value replaces it.
  info->NodeId = GetNodeIdFromKey(pair.Key);
  return RestoreInto(std::move(info), pair, "Can't restore node info");
}

std::unique_ptr<Volume> RestoreVolume(const kvstore::KV& pair) {
  return Restore<Volume>(pair, "Can't restore volume");
}

std::unique_ptr<VolumeReservation> RestoreVolumeReservation(const kvstore::KV& pair) {
  return Restore<VolumeReservation>(pair, "Can't restore volume reservation");
}

std::unique_ptr<TargetGroup> RestoreTargetGroup(const kvstore::KV& pair) {
  return Restore<TargetGroup>(pair, "Can't restore Target Group");
}

std::unique_ptr<Lun> RestoreLun(const kvstore::KV& pair) {
  return Restore<Lun>(pair, "Can't restore Lun");
}

std::unique_ptr<Node> RestoreNode(const kvstore::KV& pair) {
  return Restore<Node>(pair, "Can't restore Node");
}

std::unique_ptr<NodeTTL> RestoreNodeTTL(const kvstore::KV& pair) {
  // As for node info: the key names the node, a value that names one says it again.
  auto ttl = std::make_unique<NodeTTL>();
  ttl->NodeId = GetNodeIdFromKey(pair.Key);
  return RestoreInto(std::move(ttl), pair, "Can't restore NodeTTL");
}

Node* restoreTcmNode(TargetGroup* group, const kvstore::KV& pair) {
  return group->addNode(RestoreNode(pair));
}

Initiator* restoreInitiator(TargetGroup* group, const kvstore::KV& pair) {
  return group->addInitiator(Restore<Initiator>(pair, "Can't restore Initiator"));
}

Target* restoreTarget(TargetGroup* group, const kvstore::KV& pair) {
  auto target = Restore<Target>(pair, "Can't restore Target");
  // The owner is taken from the decoded value, not from the node element of the key, so decoding
  // has to come first.
  Node* node = group->FindNodeById(target->NodeId);
  if (node == nullptr) {
    Log().Errorf("Can't find node by id=%s for target(%s)", target->NodeId, target->WWN);
    return nullptr;
  }
  return node->addTarget(std::move(target));
}

Lun* restoreLun(TargetGroup* group, const kvstore::KV& pair) {
  auto lun = RestoreLun(pair);
  Node* node = group->FindNodeById(lun->NodeId);
  if (node == nullptr) {
    Log().Errorf("Can't find node by id=%s", lun->NodeId);
    return nullptr;
  }
  return node->addLun(std::move(lun));
}

void processKV(TargetGroupsMap& table, const kvstore::KV& pair) {
  KeyType type = GetKeyType(pair);
  // Relies on the numbering of KeyType: the types that belong to a group are 0 to 4. A new type
  // numbered on the wrong side of LunKey would be dropped here or filed as part of a group.
  if (type > LunKey) return;
  table[GetTargetGroupIdFromKey(pair.Key)][type].push_back(&pair);
}

base::Result<std::vector<std::unique_ptr<TargetGroup>>> Keys2TargetGroups(
    const kvstore::KVList& pairs) {
  TargetGroupsMap table;
  for (const auto& kv : pairs) processKV(table, *kv);

  std::vector<std::unique_ptr<TargetGroup>> groups;
  for (auto& [id, by_type] : table) {
    // Ids without their record ("/tcm/targets/ids" yields one) or with several are not groups.
    auto own = by_type.find(TargetGroupKey);
    if (own == by_type.end() || own->second.size() != 1) continue;
    auto group = RestoreTargetGroup(*own->second.front());
    // The table id was cut from the key and group->Id comes from the value; a group record stored
    // under another group's key ends here.
    BugOn(group->Id != id, "Invalid Target Group Id %s != %s", group->Id, id);
    // Nodes before targets and LUNs, which hang from them.
    for (const kvstore::KV* kv : by_type[InitiatorKey]) restoreInitiator(group.get(), *kv);
    // Indexing a type the group has no pairs for inserts an empty list, so the loop simply does
    // not run.
    for (const kvstore::KV* kv : by_type[NodeKey]) restoreTcmNode(group.get(), *kv);
    for (const kvstore::KV* kv : by_type[TargetKey]) restoreTarget(group.get(), *kv);
    for (const kvstore::KV* kv : by_type[LunKey]) restoreLun(group.get(), *kv);
    groups.push_back(std::move(group));
  }
  return {std::move(groups), nullptr};
}

base::Result<std::vector<std::unique_ptr<Volume>>> Keys2Volumes(const kvstore::KVList& pairs) {
  std::vector<std::unique_ptr<Volume>> volumes;
  for (const auto& kv : pairs) {
    // Volumes keep the order of the pairs, and pairs of other types are passed over.
    if (GetKeyType(*kv) == VolumeKey) volumes.push_back(RestoreVolume(*kv));
  }
  return {std::move(volumes), nullptr};
}

std::vector<std::unique_ptr<NodeInfo>> Keys2Nodes(const kvstore::KVList& pairs) {
  std::vector<std::unique_ptr<NodeInfo>> nodes;
  for (const auto& kv : pairs) {
    if (GetKeyType(*kv) == NodeInfoKey) nodes.push_back(RestoreNodeInfo(*kv));
  }
  return nodes;
}

}  // namespace core
