/*
 * Turns listings and single-key reads of the cluster store into typed records, and sends edited
 * records back as batched puts and deletes. Listings come back as raw key-value pairs, which the
 * Keys2 helpers assemble into target groups and volumes that the caller then owns. For writes,
 * AppendGroup and AppendVolumes gather plain pointers to the caller's records into one list, and a
 * filter passed to the engine picks the marked ones out of it. The records must therefore outlive
 * the call, and a caller reads, edits, marks and then writes back the same objects so that their
 * generations go along.
 */
#include "pkg/core/kvio.h"

#include <set>
#include <utility>

#include "base/context.h"
#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace core {

namespace {

// The group record, its nodes, their targets, their LUNs, its initiators: parents before
// children, so a create never lands under a missing owner.
void AppendGroup(std::vector<KVer*>& items, TargetGroup& group) {
  items.push_back(&group);
  for (KVer* r : group.GetNodes()) items.push_back(r);
  for (KVer* r : group.GetTargets()) items.push_back(r);
  for (KVer* r : group.GetLuns()) items.push_back(r);
  for (KVer* r : group.GetInitiators()) items.push_back(r);
}

// A null map means the caller has no volumes to send, and a null entry stands for a LUN whose
// volume record was missing at read time, as GetTargetGroupAndVolumes leaves it. Both are skipped,
// so the result of that read can be passed straight to a write.
void AppendVolumes(std::vector<KVer*>& items, const VolumesMap* volumes) {
  if (volumes == nullptr) return;
  for (const auto& [id, v] : *volumes) {
    if (v != nullptr) items.push_back(v.get());
  }
}

}  // namespace

// Reads

base::Result<TargetGroupsList> KVIO::GetTargetGroups() const {
  auto [kvs, err] = engine_->GetWithPrefix("/tcm/tg");
  if (err) {
    Log().Errorf("Failed to read target groups: %v", err);
    return {{}, err};
  }
  return Keys2TargetGroups(kvs);
}

base::Result<std::unique_ptr<TargetGroup>> KVIO::GetTargetGroup(std::string_view id) const {
  // The id is simply appended to the prefix, so the listing returns every group whose id starts
  // with it, along with the nodes, targets and LUNs below. An empty id matches all groups: with
  // one stored it finds that one, with two it is ambiguous.
  auto [kvs, err] = engine_->GetWithPrefix(std::string(TargetGroupsPrefix) + std::string(id));
  if (err) {
    Log().Errorf("Failed to read target group %s: %v", std::string(id), err);
    return {nullptr, err};
  }
  auto [groups, gerr] = Keys2TargetGroups(kvs);
  // The operator mistyped or the group went: say which one, with the code of a missing entry.
  if (groups.empty()) return {nullptr, Errorf(ErrNotExist, "Target Group %q", std::string(id))};
  // A leading part of several ids: the caller must name one group.
  if (groups.size() > 1) {
    return {nullptr, ErrorfWithCode(ExitCode::InvParams,
                                    "Target Group id %q is ambiguous: it matches %d groups",
                                    std::string(id), groups.size())};
  }
  return {std::move(groups.front()), nullptr};
}

base::Result<TargetGroupsAndVolumes> KVIO::GetTargetGroupsAndVolumes() const {
  // Both helpers work on this same listing, so groups and volumes need no second read.
  auto [kvs, err] = engine_->GetWithPrefix(TcmPrefix);
  if (err) {
    Log().Errorf("Failed to read target groups and volumes: %v", err);
    return {{}, err};
  }
  TargetGroupsAndVolumes out;
  auto [groups, gerr] = Keys2TargetGroups(kvs);
  for (auto& g : groups) {
    std::string id = g->Id;
    out.Groups.emplace(std::move(id), std::move(g));
  }
  auto [volumes, verr] = Keys2Volumes(kvs);
  for (auto& v : volumes) {
    std::string id = v->VolumeID;
    out.Volumes.emplace(std::move(id), std::move(v));
  }
  return {std::move(out), nullptr};
}

base::Result<TargetGroupAndVolumes> KVIO::GetTargetGroupAndVolumes(std::string_view id) const {
  auto [all, err] = GetTargetGroupsAndVolumes();
  if (err) return {{}, err};
  // Unlike GetTargetGroup, this lookup needs the full id, because it searches the map by exact
  // key.
  auto it = all.Groups.find(std::string(id));
  if (it == all.Groups.end()) {
    return {{},
            ErrorfWithCode(ExitCode::NotExist, "Target Group %s doesn't exists", std::string(id))};
  }
  TargetGroupAndVolumes out;
  out.Group = std::move(it->second);
  for (const std::string& vid : out.Group->GetVolumes()) {
    auto v = all.Volumes.find(vid);
    // The index creates the entry even when the volume record is absent, so a caller can tell a
    // LUN with a missing volume (null) from a volume the group does not use (no entry).
    out.Volumes[vid] = v == all.Volumes.end() ? nullptr : std::move(v->second);
  }
  return {std::move(out), nullptr};
}

base::Error KVIO::GetNodeStatus(TargetGroup& group) const {
  auto [kvs, err] = engine_->GetWithPrefix("/tcm/nodes/ttl");
  if (err) {
    Log().Errorf("Failed to read node liveness: %v", err);
    return err;
  }
  std::set<std::string> alive;
  for (const auto& kv : kvs) {
    // Each key here must be of the node status type, because the node id is cut out of the key
    // itself and the value is not looked at.
    BugOn(GetKeyType(*kv) != NodeStatusKey, "Invalid Key Type of %s", kv->Key);
    alive.insert(GetNodeIdFromKey(kv->Key));
  }
  for (const auto& node : group.Nodes) {
    // Only the absence of a record changes a node. One that is alive keeps the state it had, and
    // nothing is written to the store or marked Dirty here.
    if (alive.count(node->NodeId) == 0) node->SetNodeState(NodeStateOffline);
  }
  return nullptr;
}

base::Result<std::unique_ptr<TargetIDs>> KVIO::GetTargetsIDs() const {
  auto ids = std::make_unique<TargetIDs>();
  // A set that was never stored also ends here, with a not-found error. The caller then still gets
  // a fresh empty set to draw ids from, not the one the failed read may have touched.
  if (auto err = engine_->Get(*ids)) return {std::make_unique<TargetIDs>(), err};
  return {std::move(ids), nullptr};
}

base::Result<std::unique_ptr<TargetIDs>> KVIO::GetTargetsIDsWithGC() const {
  // The id set is read before the groups. An id taken between the two reads is then missing from
  // this copy and cannot count as stale; in the reverse order it would be in the set but not among
  // the live ids, and would be freed while in use.
  auto [ids, err] = GetTargetsIDs();
  if (err) return {nullptr, err};
  // Exactly 58980 ids in use still returns the set as read; the 58981st starts the collection.
  if (ids->Set.Count() <= kTargetIDsGCThreshold) return {std::move(ids), nullptr};

  Log().Infof("Target IDs garbage collector started");
  auto [groups, gerr] = GetTargetGroups();
  if (gerr) return {nullptr, gerr};
  TargetIDs live;
  for (const auto& g : groups) {
    for (const auto& node : g->Nodes) {
      // 0 is no id: a node without a redirect id holds none.
      if (node->RRTPI != 0) live.SetTargetId(node->RRTPI);
      for (const auto& t : node->Targets) {
        if (t->RTPI != 0) live.SetTargetId(t->RTPI);
      }
    }
  }
  BitSet stale = ids->Set.Difference(live.Set);
  if (stale.None()) return {std::move(ids), nullptr};
  // The stale ids are all members of the set, so the symmetric difference clears just those. With
  // 1, 2, 7 in the set and 2, 7 live, stale is 1 and 2, 7 remain.
  ids->Set.InPlaceSymmetricDifference(stale);
  ids->State = ItemState::Dirty;
  // The write carries the generation from the first read, so it fails if another writer changed
  // the set in the meantime, and the caller gets null.
  if (auto perr = engine_->Put(*ids)) return {nullptr, perr};
  return {std::move(ids), nullptr};
}

base::Result<std::vector<std::unique_ptr<Volume>>> KVIO::GetVolumes() const {
  auto [kvs, err] = engine_->GetWithPrefix("/tcm/vols");
  if (err) {
    Log().Errorf("Failed to read volumes: %v", err);
    return {{}, err};
  }
  return Keys2Volumes(kvs);
}

base::Result<VolumesMap> KVIO::GetVolumesMap() const {
  auto [volumes, err] = GetVolumes();
  if (err) return {{}, err};
  VolumesMap out;
  for (auto& v : volumes) {
    std::string id = v->VolumeID;
    out.emplace(std::move(id), std::move(v));
  }
  return {std::move(out), nullptr};
}

namespace {

std::unique_ptr<Volume> VolumeWithId(std::string_view id) {
  auto v = std::make_unique<Volume>();
  v->VolumeID = std::string(id);
  return v;
}

}  // namespace

base::Result<std::unique_ptr<Volume>> KVIO::GetVolume(std::string_view id) const {
  auto v = VolumeWithId(id);
  // A failed decode may have filled part of the record: hand back only the id.
  if (auto err = engine_->Get(*v)) return {VolumeWithId(id), err};
  return {std::move(v), nullptr};
}

base::Result<std::unique_ptr<Volume>> KVIO::GetVolumeWithTimeout(
    std::string_view id, std::chrono::milliseconds timeout) const {
  auto v = VolumeWithId(id);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Error err = engine_->GetWithContext(ctx, *v);
  // Cancelled before the error is examined, so that both outcomes release the context.
  cancel();
  if (err) return {VolumeWithId(id), err};
  return {std::move(v), nullptr};
}

base::Result<std::unique_ptr<ChapUser>> KVIO::GetChapUser(std::string_view name) const {
  auto u = std::make_unique<ChapUser>();
  u->User = std::string(name);
  if (auto err = engine_->Get(*u)) return {nullptr, err};
  return {std::move(u), nullptr};
}

// Writes

base::Error KVIO::PutTargetGroups(const std::vector<TargetGroup*>& groups,
                                  const VolumesMap* volumes, TargetIDs* ids) const {
  std::vector<KVer*> items;
  for (TargetGroup* g : groups) AppendGroup(items, *g);
  AppendVolumes(items, volumes);
  if (ids != nullptr) items.push_back(ids);
  // Volumes and the id set follow all the groups, so each goes into the write once however many
  // groups share it.
  return engine_->MultiPut(items, {FilterDirty});
}

base::Error KVIO::PutTargetGroup(TargetGroup& group, const VolumesMap* volumes,
                                 TargetIDs* ids) const {
  return PutTargetGroups({&group}, volumes, ids);
}

base::Error KVIO::AttachVolume(TargetGroup& group, Volume& volume) const {
  std::vector<KVer*> items = group.GetLuns();
  items.push_back(&volume);
  return engine_->MultiPut(items, {FilterDirty});
}

base::Error KVIO::DetachVolume(TargetGroup& group, Volume& volume,
                               VolumeReservation& reservation) const {
  std::vector<KVer*> items = group.GetLuns();
  items.push_back(&volume);
  items.push_back(&reservation);
  // The filter applies to the volume and the reservation too: either one stays in the store unless
  // the caller has marked it Deleted.
  return engine_->MultiDelete(items, {FilterDeleted});
}

base::Error KVIO::DeleteTargetGroup(TargetGroup& group, const VolumesMap* volumes) const {
  std::vector<std::string> ids;
  if (volumes != nullptr) {
    for (const auto& [id, v] : *volumes) {
      if (v != nullptr) ids.push_back(id);
    }
  }
  Log().Infof("Deleting target group %s with volumes %v", group.Id, ids);
  std::vector<KVer*> items;
  AppendGroup(items, group);
  AppendVolumes(items, volumes);
  // No filter is given, so records still marked Synced or Dirty are deleted as well.
  return engine_->MultiDelete(items);
}

base::Error KVIO::TargetGroupsFilterDeleted(const std::vector<TargetGroup*>& groups,
                                            const VolumesMap* volumes) const {
  std::vector<KVer*> items;
  for (TargetGroup* g : groups) AppendGroup(items, *g);
  // Once, after all groups: a key twice in one all-or-nothing delete would fail it.
  AppendVolumes(items, volumes);
  return engine_->MultiDelete(items, {FilterDeleted});
}

base::Error KVIO::TargetGroupFilterDeleted(TargetGroup& group, const VolumesMap* volumes) const {
  return TargetGroupsFilterDeleted({&group}, volumes);
}

base::Error KVIO::PutVolume(Volume& volume) const { return engine_->Put(volume); }
base::Error KVIO::PutTarget(Target& target) const { return engine_->Put(target); }
base::Error KVIO::PutTargetIDs(TargetIDs& ids) const { return engine_->Put(ids); }
base::Error KVIO::DeleteVolume(Volume& volume) const { return engine_->Delete(volume); }
base::Error KVIO::DeleteTarget(Target& target) const { return engine_->Delete(target); }

}  // namespace core
