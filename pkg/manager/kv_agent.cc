#include "pkg/manager/kv_agent.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "base/path.h"
#include "base/sprintf.h"
#include "kvstore/wire.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/log.h"

namespace manager {

namespace {

constexpr std::string_view kPrefix = "/tcm";

// The record with port groups of its own: name, id, preferred mark and state only.
core::Volume CopyRecord(const core::Volume& record) {
  core::Volume v = record;
  for (auto& [name, tpg] : v.TPGS) tpg.Targets.SetNil();
  return v;
}

struct TpgView {
  std::string name;
  int64_t id;
  bool preferred;
  core::AluaAccessState state;
};

std::vector<TpgView> TpgsOf(const Volume& vol) {
  return vol.With([](const core::Volume& v) {
    std::vector<TpgView> out;
    for (const auto& [name, tpg] : v.TPGS) {
      out.push_back({name, tpg.Id, tpg.Preferred, tpg.AccessState});
    }
    return out;
  });
}

std::vector<std::string> IdsOf(const std::vector<VolumePtr>& vols) {
  std::vector<std::string> ids;
  for (const auto& v : vols) ids.push_back(v->Id());
  return ids;
}

}  // namespace

Volume::Volume(const core::Volume& record, std::shared_ptr<core::TargetGroup> tg)
    : TG(std::move(tg)), id_(record.VolumeID), record_(CopyRecord(record)) {
  core::BugOn(TG == nullptr, "unknown TG");
  PR.VolumeID = id_;
}

core::Volume Volume::Copy() const {
  base::MutexLock lock(mu_);
  return record_;
}

base::Error Volume::FromData(std::string_view data, uint64_t generation) {
  base::MutexLock lock(mu_);
  return record_.FromData(data, generation);
}
base::Result<std::string> Volume::GetData() const {
  base::MutexLock lock(mu_);
  return record_.GetData();
}
uint64_t Volume::GetGeneration() const {
  base::MutexLock lock(mu_);
  return record_.GetGeneration();
}
std::string Volume::GetKey() const {
  base::MutexLock lock(mu_);
  return record_.GetKey();
}
core::ItemState Volume::GetState() const {
  base::MutexLock lock(mu_);
  return record_.GetState();
}
std::chrono::seconds Volume::GetTTL() const {
  base::MutexLock lock(mu_);
  return record_.GetTTL();
}
void Volume::SetGeneration(uint64_t generation) {
  base::MutexLock lock(mu_);
  record_.SetGeneration(generation);
}
void Volume::SetState(core::ItemState state) {
  base::MutexLock lock(mu_);
  record_.SetState(state);
}

std::string KVEventTypeName(const KVEvent& ev) {
  return std::visit([](const auto& e) { return base::sprintf_internal::ClassTypeName(typeid(e)); },
                    ev);
}

kvAgent::kvAgent(core::Engine* eng, balancer::Registry& reg,
                 std::unique_ptr<watcher::WatcherBaseInterface> watcher, Metrics* metrics)
    : eng_(eng), reg_(reg), watcher_(std::move(watcher)), metrics_(metrics ? *metrics : stats()) {}

kvAgent::~kvAgent() { Stop(); }

std::unique_ptr<watcher::WatcherBaseInterface> KeysOnlyWatcher() {
  auto w = std::make_unique<watcher::WatcherBase>();
  w->KeysOnly = true;
  return w;
}

std::unique_ptr<kvAgent> newKvAgentWithWatcher(core::Engine* eng, balancer::Registry& reg,
                                               std::unique_ptr<watcher::WatcherBaseInterface> w,
                                               Metrics* metrics) {
  return std::make_unique<kvAgent>(eng, reg, std::move(w), metrics);
}

std::shared_ptr<KVEventChan> kvAgent::Channel() {
  base::MutexLock lock(ch_mu_);
  return eventch_;
}

void kvAgent::Send(KVEvent ev) {
  std::shared_ptr<KVEventChan> ch = Channel();
  if (!ch) return;  // the first load: the event loop schedules everything as it begins
  const std::string type = KVEventTypeName(ev);
  if (ch->Send(std::move(ev)) != base::ChanStatus::kOk) {
    // Deactivating: the next activation reloads "/tcm" and schedules everything anyway.
    core::Log().Debugf("event %s dropped: the event loop is gone", type);
  }
}

base::Error kvAgent::Start(core::Engine* eng) {
  {
    base::MutexLock lock(ch_mu_);
    if (eventch_) eventch_->Close();
    eventch_.reset();
  }
  if (eng) eng_ = eng;
  watcher_->InitBase(eng_, std::string(kPrefix),
                     [this](const kvstore::WatchResponse& r) { Respond(r); });
  auto [kvs, err] = watcher_->Get();
  if (err) {
    watcher_->Close();
    return err;
  }
  {
    base::WriterMutexLock lock(mu_);
    // A volume names its group and the group's nodes, a reservation its volume: each kind loads
    // after what it names.
    for (const auto& kv : kvs) {
      const core::KeyType type = core::GetKeyType(*kv);
      const KeyHandler on = HandlerOf(type);
      if (on == nullptr || type == core::VolumeKey) continue;
      core::Log().Debugf("key %s", kv->Key);
      (this->*on)(*kv, false);
    }
    for (const auto& kv : kvs) {
      if (core::GetKeyType(*kv) == core::VolumeKey) OnVolume(*kv, false);
    }
    for (const auto& kv : kvs) {
      if (core::GetKeyType(*kv) == core::ReservationKey) OnReservation(*kv);
    }
  }
  {
    base::MutexLock lock(ch_mu_);
    eventch_ = std::make_shared<KVEventChan>(0);
  }
  watcher_->Watch();
  return nullptr;
}

void kvAgent::CloseEvents() {
  base::MutexLock lock(ch_mu_);
  if (eventch_) eventch_->Close();
  eventch_.reset();
}

void kvAgent::Stop() {
  // First: a responder waiting to hand an event over holds the exclusive lock and keeps the
  // watch task from ending; closing the channel releases it.
  CloseEvents();
  watcher_->Close();
  base::WriterMutexLock lock(mu_);
  TGs.clear();
  luns_.Clear();
  base::MutexLock vl(VolMutex);
  volumes.clear();
}

void kvAgent::Respond(const kvstore::WatchResponse& resp) {
  base::WriterMutexLock lock(mu_);
  core::Log().Debugf("resp: StorageGeneration=%d", resp.StorageGeneration);
  for (const auto& kv : resp.KVs) {
    const bool deleted = (kv->Flags & kvstore::Deleted) != 0;
    core::Log().Debugf("key(%s) %s", deleted ? "deleted" : "created/modified", kv->Key);
    if (const KeyHandler on = HandlerOf(core::GetKeyType(*kv))) (this->*on)(*kv, deleted);
  }
}

kvAgent::KeyHandler kvAgent::HandlerOf(core::KeyType type) {
  switch (type) {
    case core::TargetGroupKey:
      return &kvAgent::OnTargetGroup;
    case core::NodeKey:
      return &kvAgent::OnNode;
    case core::LunKey:
      return &kvAgent::OnLun;
    case core::VolumeKey:
      return &kvAgent::OnVolume;
    case core::NodeStatusKey:
      return &kvAgent::OnNodeTTL;
    case core::NodeInfoKey:
      return &kvAgent::OnNodeInfo;
    default:
      return nullptr;
  }
}

std::shared_ptr<core::TargetGroup> kvAgent::GetTG(const std::string& id) {
  auto it = TGs.find(id);
  return it == TGs.end() ? nullptr : it->second;
}

void kvAgent::OnTargetGroup(const kvstore::KV& kv, bool deleted) {
  const std::string id = core::GetTargetGroupIdFromKey(kv.Key);
  if (deleted) {
    TGs.erase(id);
    return;
  }
  std::shared_ptr<core::TargetGroup> rec = core::RestoreTargetGroup(kv);
  auto it = TGs.find(id);
  if (it == TGs.end()) {
    TGs.emplace(id, std::move(rec));
    return;
  }
  core::TargetGroup& known = *it->second;
  if (rec->Mode != core::Explicit && rec->Running && !known.Running) {
    Send(KVEventTGStarted{id});
  }
  // In place: volumes hold this object, and the stored group record never carries nodes.
  known.Name = rec->Name;
  known.Type = rec->Type;
  known.Running = rec->Running;
  known.ACL = rec->ACL;
  known.ChapAuth = rec->ChapAuth;
  known.PR = rec->PR;
  known.CHAP = rec->CHAP;
  known.Mode = rec->Mode;
  known.Generation = rec->Generation;
  known.State = rec->State;
}

void kvAgent::OnNode(const kvstore::KV& kv, bool deleted) {
  // A deletion found by a re-read carries no record: the key names the node.
  std::unique_ptr<core::Node> node = deleted && kv.Value.empty() ? nullptr : core::RestoreNode(kv);
  const std::string node_id = node ? node->NodeId : core::GetNodeIdFromKey(kv.Key);
  const std::string gid = core::GetTargetGroupIdFromKey(kv.Key);
  auto tg = GetTG(gid);
  if (!tg) {
    // The tool stores a group before its nodes; a node of no known group has nothing to join.
    // A deletion is the normal end of a deleted group's nodes (the group's record went first).
    if (deleted) {
      core::Log().Debugf("TG(%s): node(%s) of an unknown group ignored", gid, node_id);
    } else {
      core::Log().Warningf("TG(%s): node(%s) of an unknown group ignored", gid, node_id);
    }
    return;
  }
  if (!deleted) {
    ApplyNode(*tg, std::move(node));
    return;
  }
  core::Node* known = nullptr;
  for (const auto& n : tg->Nodes) {
    if (n->NodeId == node_id && n->State != core::ItemState::Deleted) known = n.get();
  }
  // A watch reports only a key's newest version: a node added, disabled and deleted in one round
  // arrives as the deletion alone. Never seen, it has nothing to undo.
  if (!known) {
    core::Log().Infof("TG(%s): node(%s) deleted before it was seen", gid, node_id);
    return;
  }
  // Likewise a disable and a delete of one round arrive as the deletion, whose value is the
  // disabled record. Apply the disable first. A re-read's deletion has no record; a node is
  // deleted disabled only, so one known enabled was disabled in the changes the re-read took in.
  if (known->Enabled && !node) {
    node = std::make_unique<core::Node>();
    node->NodeId = node_id;
    node->Ind = known->Ind;
    node->Enabled = false;
  }
  if (known->Enabled) ApplyNode(*tg, std::move(node));
  if (base::Error err = tg->DelNode(node_id)) {
    core::Log().Panicf("failed to delete tg(%s) node(%s): %v", gid, node_id, err);
  }
}

void kvAgent::ApplyNode(core::TargetGroup& tg, std::unique_ptr<core::Node> node) {
  const std::string node_id = node->NodeId;
  auto at = std::find_if(tg.Nodes.begin(), tg.Nodes.end(),
                         [&](const auto& n) { return n->Ind == node->Ind; });
  if (at != tg.Nodes.end() && (*at)->NodeId == node_id &&
      (*at)->State != core::ItemState::Deleted) {
    core::Node& known = **at;
    if (known.Enabled == node->Enabled) return;
    core::Log().Infof("TG(%s): node(%s) changed (%t->%t)", tg.Id, node_id, known.Enabled,
                      node->Enabled);
    known.Enabled = node->Enabled;
    if (tg.Mode == core::Explicit) return;
    if (known.Enabled) {
      Send(KVEventNodeEnabled{node_id});
      return;
    }
    for (const auto& vol_id : reg_.VolumeListAO(node_id)) {
      VolumePtr vol = GetVolume(vol_id);
      if (vol && vol->TG->Id == tg.Id) reg_.VolumeSet(node_id, vol_id, core::Offline, false);
    }
    Send(KVEventNodeDisabled{node_id});
    return;
  }
  const bool enabled = node->Enabled;
  core::Log().Infof("TG(%s): node(%s) added (enabled=%t)", tg.Id, node_id, enabled);
  if (at != tg.Nodes.end()) {
    // Another node (or a deleted one) held the index: the new node takes its place, so that the
    // port groups of that index resolve to it.
    node->TargetGroup = &tg;
    *at = std::move(node);
  } else {
    tg.addNode(std::move(node));
  }
  if (tg.Mode != core::Explicit && enabled) Send(KVEventNodeEnabled{node_id});
}

void kvAgent::OnLun(const kvstore::KV& kv, bool deleted) {
  if (!deleted) {
    auto lun = core::RestoreLun(kv);
    // A watch reports a key's newest record only: a LUN detached and its key taken by another
    // volume in one round comes as the new record alone, and the old volume's path goes with it,
    // unless another LUN of the node names that volume (attached again before this record came).
    const std::string before = luns_.Take(kv.Key);
    luns_.Set(kv.Key, lun->VolumeID);
    if (!before.empty() && before != lun->VolumeID && !luns_.Names(kv.Key, before)) {
      reg_.VolumeDel(lun->NodeId, before);
    }
    reg_.VolumeAdd(lun->NodeId, lun->VolumeID);
    return;
  }
  const std::string volume_id = luns_.Take(kv.Key);
  if (!kv.Value.empty()) {
    auto lun = core::RestoreLun(kv);
    reg_.VolumeDel(lun->NodeId, lun->VolumeID);
    return;
  }
  // A re-read's deletion: the key names the node, the LUN's last record its volume.
  if (volume_id.empty()) {
    core::Log().Infof("LUN %q deleted before it was seen", kv.Key);
    return;
  }
  reg_.VolumeDel(std::string(base::Base(base::Dir(kv.Key))), volume_id);
}

void kvAgent::OnNodeTTL(const kvstore::KV& kv, bool deleted) {
  const std::string node_id = core::GetNodeIdFromKey(kv.Key);
  if (deleted) {
    reg_.NodeMonitorDown(node_id);
  } else {
    reg_.NodeMonitorUp(node_id);
  }
}

void kvAgent::OnNodeInfo(const kvstore::KV& kv, bool deleted) {
  const std::string node_id = core::GetNodeIdFromKey(kv.Key);
  if (core::IsManagerNodeId(node_id)) return;
  if (deleted) {
    reg_.NodeMonitorAddrSet(node_id, "");
    return;
  }
  reg_.NodeMonitorAddrSet(node_id, core::RestoreNodeInfo(kv)->GetMonitoringAddr());
}

void kvAgent::OnReservation(const kvstore::KV& kv) {
  auto pr = core::RestoreVolumeReservation(kv);
  VolumePtr vol = GetVolume(pr->VolumeID);
  core::BugOn(vol == nullptr, "nil volume");
  base::MutexLock lock(vol->PRMutex);
  vol->PR = *pr;
}

void kvAgent::OnVolume(const kvstore::KV& kv, bool deleted) {
  if (deleted) {
    // A re-read's deletion carries no record: the key names the volume.
    DelVolume(kv.Value.empty() ? std::string(base::Base(kv.Key))
                               : core::RestoreVolume(kv)->VolumeID);
    return;
  }
  auto rec = core::RestoreVolume(kv);
  for (const auto& [name, tpg] : rec->TPGS) {
    const std::string node_id = tryNodeId(rec->TargetGroup, tpg.Id);
    if (!node_id.empty()) metrics_.SetPathState(rec->VolumeID, node_id, tpg.AccessState);
  }
  AddVolume(*rec);
}

void kvAgent::AddVolume(const core::Volume& record) {
  const std::string& id = record.VolumeID;
  core::Log().Infof("New volume(%s) epoch=%d", id, record.Epoch);
  std::optional<KVEvent> ev;
  {
    base::MutexLock vl(VolMutex);
    auto it = volumes.find(id);
    if (it != volumes.end()) {
      Volume& known = *it->second;
      core::Log().Infof("Update volume(%s)", id);
      for (const auto& t : TpgsOf(known)) {
        const core::TargetPortGroup* now = record.GetTPG(t.name);
        if (now == nullptr || now->AccessState == t.state) continue;
        core::Log().Infof("Volume(%s) node(%s) state change %v->%v", id,
                          tryNodeId(known.TG->Id, t.id), static_cast<int>(t.state),
                          static_cast<int>(now->AccessState));
      }
      // A record at the entry's own generation or an older one is the echo of the agent's
      // own write. A newer one was written by another program (the tool's vol-grow or
      // vol-limits, a monitor serving a set-port-group request): without taking it over, every
      // later commit including this volume would fail its generation check.
      if (record.Generation > known.GetGeneration() && AdoptVolume(known, record)) {
        ev = KVEventVolumeUnassigned{id};
      }
    } else {
      auto tg = GetTG(record.TargetGroup);
      core::BugOn(tg == nullptr, "unknown TG");
      auto vol = std::make_shared<Volume>(record, tg);
      volumes.emplace(id, vol);
      if (vol->IsImplicit()) {
        reg_.VolumeNew(id);
        for (const auto& t : TpgsOf(*vol)) {
          if (t.state != core::ActiveOptimized || !nodeEnabled(tg->Id, t.id)) continue;
          reg_.VolumeSet(nodeId(tg->Id, t.id), id, core::ActiveOptimized, t.preferred);
          break;
        }
        reg_.VolumeInTransition(id);
        metrics_.offline_volumes->Inc();
        ev = KVEventVolumeAdded{id};
      }
    }
  }
  // Outside the table's mutex: REST handlers look entries up while the event loop may be slow to
  // take the event.
  if (ev) Send(std::move(*ev));
}

bool kvAgent::AdoptVolume(Volume& entry, const core::Volume& record) {
  bool modified = false;
  const core::Volume now = entry.Update([&](core::Volume& v) {
    modified = v.State == core::ItemState::Dirty;
    const core::ItemState state = v.State;
    auto tpgs = std::move(v.TPGS);
    const uint64_t epoch = v.Epoch;
    v = CopyRecord(record);
    v.State = state;
    if (modified) {
      // The pending commit's states stay; its epoch must pass the adopted one, or monitors would
      // ignore the commit.
      v.TPGS = std::move(tpgs);
      v.Epoch = std::max(epoch, record.Epoch + 1);
    }
    return v;
  });
  core::Log().Infof("Volume(%s): took over generation=%d epoch=%d written elsewhere (pending=%t)",
                    entry.Id(), now.Generation, now.Epoch, modified);
  // An explicitly managed volume's path was chosen by the administrator: no distribute may move
  // it back, so the registry's sets never see it.
  if (modified || entry.IsExplicit()) return false;
  // The other writer started from the agent's last written states: its record is the newer
  // truth. The active/optimized path last, so the sets end as the new states say.
  std::string ao_node;
  bool ao_preferred = false;
  for (const auto& [name, tpg] : now.TPGS) {
    const std::string node_id = tryNodeId(entry.TG->Id, tpg.Id);
    if (node_id.empty()) continue;
    if (tpg.AccessState == core::ActiveOptimized) {
      ao_node = node_id;
      ao_preferred = tpg.Preferred;
      continue;
    }
    reg_.VolumeSet(node_id, entry.Id(), tpg.AccessState, tpg.Preferred);
  }
  if (!ao_node.empty()) {
    reg_.VolumeSet(ao_node, entry.Id(), core::ActiveOptimized, ao_preferred);
    return false;
  }
  // No active path, say after a set-port-group request that failed after its first write: the
  // volume must not wait for an unrelated event to get one.
  reg_.VolumeNew(entry.Id());
  return true;
}

void kvAgent::DelVolume(const std::string& id) {
  core::Log().Infof("Delete volume(%s)", id);
  std::string ao_node;
  {
    base::MutexLock vl(VolMutex);
    auto it = volumes.find(id);
    if (it == volumes.end()) {
      core::Log().Warningf("Volume(%s) not found", id);
      return;
    }
    // The tasks that mark and clear the in-transition set hold the agent's lock: no change
    // between the look and the purge.
    bool moving = false;
    reg_.VolumeExecLocked(id,
                          [&](const std::string&, bool in_transition) { moving = in_transition; });
    ao_node = reg_.VolumePurge(id);
    // No push will count it any more.
    if (moving) metrics_.offline_volumes->Dec();
    volumes.erase(it);
  }
  Send(KVEventVolumeRemoved{id, ao_node});
}

VolumePtr kvAgent::GetVolume(const std::string& id) {
  base::MutexLock vl(VolMutex);
  auto it = volumes.find(id);
  return it == volumes.end() ? nullptr : it->second;
}

base::Result<core::Node*> kvAgent::findNode(const std::string& tg_id, int64_t tpg_id) {
  auto tg = GetTG(tg_id);
  if (!tg) return {nullptr, base::NewError(base::Sprintf("missing TG[%s]", tg_id))};
  core::Node* node = tpg_id >= 1 ? tg->FindNodeByInd(static_cast<uint32_t>(tpg_id - 1)) : nullptr;
  if (!node) {
    return {nullptr, base::NewError(base::Sprintf("missing node[%s][%d]", tg_id, tpg_id - 1))};
  }
  return {node, nullptr};
}

std::string kvAgent::tryNodeId(const std::string& tg_id, int64_t tpg_id) {
  auto [node, err] = findNode(tg_id, tpg_id);
  return err ? "" : node->NodeId;
}

std::string kvAgent::nodeId(const std::string& tg_id, int64_t tpg_id) {
  auto [node, err] = findNode(tg_id, tpg_id);
  if (err) core::Bug("%s", err->Text());
  return node->NodeId;
}

bool kvAgent::nodeEnabled(const std::string& tg_id, int64_t tpg_id) {
  auto [node, err] = findNode(tg_id, tpg_id);
  return !err && node->Enabled;
}

core::AluaAccessState kvAgent::secondaryState(const std::string& tg_id) {
  auto tg = GetTG(tg_id);
  core::BugOn(tg == nullptr, "unknown TG %s", tg_id);
  return tg->Mode == core::ImplicitAA ? core::ActiveNonOptimized : core::Standby;
}

void kvAgent::setStateTpg(const std::string& node_id, Volume& vol, const std::string& tpg_name,
                          core::AluaAccessState state) {
  auto [old, err] = vol.Update([&](core::Volume& v) { return v.SetStateTPG(tpg_name, state); });
  if (err) {
    core::Bug("Failed to set state(%s) (vol=%s, node=%s): %v", std::to_string(state), vol.Id(),
              node_id, err);
  }
  if (old != state && reg_.VolumeInTransition(vol.Id())) metrics_.offline_volumes->Inc();
}

void kvAgent::SetAO(const VolumePtr& vol, const std::string& node_id) {
  core::Log().Infof("Volume(%s); new AO is %s", vol->Id(), node_id);
  const std::string& tg_id = vol->TG->Id;
  bool found = false;
  for (const auto& t : TpgsOf(*vol)) {
    if (!nodeEnabled(tg_id, t.id)) continue;
    const std::string nid = nodeId(tg_id, t.id);
    core::BugOn(t.state == core::ActiveOptimized, "Volume(%s) already has AO node(%s)!", vol->Id(),
                nid);
    if (nid != node_id) continue;
    reg_.VolumeSet(node_id, vol->Id(), core::ActiveOptimized, t.preferred);
    setStateTpg(node_id, *vol, t.name, core::ActiveOptimized);
    found = true;
  }
  core::BugOn(!found, "Volume(%s); new AO (%s) is not attached", vol->Id(), node_id);
  updateOffline(*vol);
}

void kvAgent::ClearAO(const VolumePtr& vol) {
  const std::string& tg_id = vol->TG->Id;
  for (const auto& t : TpgsOf(*vol)) {
    if (t.state != core::ActiveOptimized) continue;
    const std::string nid = tryNodeId(tg_id, t.id);
    core::Log().Infof("Volume(%s): clear AO state for node(%s)", vol->Id(), nid);
    const core::AluaAccessState next =
        !nodeEnabled(tg_id, t.id) || reg_.NodeIsDown(nid) ? core::Offline : secondaryState(tg_id);
    if (nid.empty()) {
      reg_.VolumeNew(vol->Id());  // no node to record the state on: still unassigned
    } else {
      reg_.VolumeSet(nid, vol->Id(), next, t.preferred);
    }
    setStateTpg(nid, *vol, t.name, next);
    return;
  }
}

void kvAgent::updateOffline(Volume& vol) {
  const std::string& tg_id = vol.TG->Id;
  const core::AluaAccessState s = secondaryState(tg_id);
  for (const auto& t : TpgsOf(vol)) {
    const std::string nid = tryNodeId(tg_id, t.id);
    const bool enabled = nodeEnabled(tg_id, t.id);
    const core::NodeStatus status = enabled ? reg_.NodeStatus(nid) : core::NodeDown;
    core::AluaAccessState next = t.state;
    if (enabled) {
      // A node in its down grace keeps its paths as they are: a blip must not move them.
      if (t.state == s && status == core::NodeDown && !reg_.NodeInDownGrace(nid)) {
        next = core::Offline;
      }
      if (t.state == core::Offline && status == balancer::NodeUpStable) next = s;
    } else if (t.state == core::ActiveOptimized) {
      core::Log().Warningf("Volume(%s): disabled node(%s) is in AO state", vol.Id(), nid);
    } else if (t.state != core::Offline) {
      next = core::Offline;
    }
    if (next == t.state) continue;
    core::Log().Infof("Volume(%s): move node(%s) to %v", vol.Id(), nid, static_cast<int>(next));
    setStateTpg(nid, vol, t.name, next);
  }
}

void kvAgent::VolumesUpdateOffline() {
  std::vector<VolumePtr> all;
  {
    base::MutexLock vl(VolMutex);
    for (const auto& [id, v] : volumes) all.push_back(v);
  }
  for (const auto& v : all) {
    if (v->IsImplicit()) updateOffline(*v);
  }
}

std::vector<VolumePtr> kvAgent::filterRunning(const std::vector<std::string>& ids) {
  std::vector<VolumePtr> out;
  base::MutexLock vl(VolMutex);
  for (const auto& id : ids) {
    auto it = volumes.find(id);
    core::BugOn(it == volumes.end(), "referencing a non-existing volume(%s)", id);
    // A detached volume gets no more work; the watch forgets it once the task ends.
    if (it->second->TG->Running && !it->second->Deleted.load()) out.push_back(it->second);
  }
  return out;
}

std::vector<VolumePtr> kvAgent::GetVolumesFailed() {
  auto vols = filterRunning(reg_.VolumeListFailed());
  if (!vols.empty()) core::Log().Debugf("Failed volumes: %v", IdsOf(vols));
  return vols;
}

std::vector<VolumePtr> kvAgent::GetVolumesUnassigned() {
  auto vols = filterRunning(reg_.VolumeListUnassigned());
  if (!vols.empty()) core::Log().Debugf("Unassigned volumes: %v", IdsOf(vols));
  return vols;
}

std::vector<VolumePtr> kvAgent::GetVolumesInTransition() {
  return filterRunning(reg_.VolumeListInTransition());
}

std::vector<VolumePtr> kvAgent::GetVolumesMisassigned(core::NodeStatus status) {
  std::vector<VolumePtr> out;
  for (const auto& vol : filterRunning(reg_.VolumeListMisassigned())) {
    for (const auto& t : TpgsOf(*vol)) {
      if (!t.preferred || !nodeEnabled(vol->TG->Id, t.id)) continue;
      core::BugOn(t.state == core::ActiveOptimized, "Volume(%s) must not be in misassigned list",
                  vol->Id());
      if (reg_.NodeStatusCheck(nodeId(vol->TG->Id, t.id), status)) out.push_back(vol);
      break;
    }
  }
  if (!out.empty()) core::Log().Debugf("Misassigned volumes: %v", IdsOf(out));
  return out;
}

std::vector<std::string> kvAgent::GetVolumeNodes(const VolumePtr& vol, core::NodeStatus status) {
  std::vector<std::string> out;
  for (const auto& t : TpgsOf(*vol)) {
    auto [node, err] = findNode(vol->TG->Id, t.id);
    if (err || !node->Enabled || !reg_.NodeStatusCheck(node->NodeId, status)) continue;
    out.push_back(node->NodeId);
  }
  return out;
}

std::string kvAgent::GetVolumePreferredNode(const VolumePtr& vol, core::NodeStatus status) {
  for (const auto& t : TpgsOf(*vol)) {
    if (!t.preferred) continue;
    auto [node, err] = findNode(vol->TG->Id, t.id);
    if (err || !node->Enabled || !reg_.NodeStatusCheck(node->NodeId, status)) continue;
    return node->NodeId;
  }
  return "";
}

std::vector<TpgState> kvAgent::GetVolumeTPGs(const VolumePtr& vol) {
  std::vector<TpgState> out;
  for (const auto& t : TpgsOf(*vol)) {
    const std::string nid = tryNodeId(vol->TG->Id, t.id);
    if (!nid.empty()) out.push_back(TpgState{nid, vol, t.state});
  }
  return out;
}

base::Error kvAgent::CommitStates(std::span<const VolumePtr> vols) {
  std::vector<VolumePtr> list(vols.begin(), vols.end());
  if (list.empty()) {
    base::MutexLock vl(VolMutex);
    for (const auto& [id, v] : volumes) {
      if (v->IsImplicit()) list.push_back(v);
    }
  }
  // Copies taken under each entry's mutex are written; the new generations go back the same way.
  std::vector<core::Volume> copies;
  std::vector<Volume*> owners;
  for (const auto& v : list) {
    // Written back, a detached volume's record would outlive its detach.
    if (v->Deleted.load()) continue;
    v->With([&](const core::Volume& rec) {
      if (rec.State != core::ItemState::Dirty) return;
      copies.push_back(rec);
      owners.push_back(v.get());
    });
  }
  base::Error err = WriteCopies(copies, owners);
  metrics_.CountOut("KVStore", kNoNode, err);
  return err;
}

base::Error kvAgent::WriteCopies(std::vector<core::Volume>& copies,
                                 const std::vector<Volume*>& owners) {
  if (copies.empty()) return nullptr;
  std::vector<size_t> order(copies.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return copies[a].VolumeID < copies[b].VolumeID; });
  // One all-or-nothing write when the records fit one message; otherwise consecutive writes, each
  // as large as fits, in key order, up to the first failure. A failover of many paths must not
  // be held back by the size of its own commit.
  const int64_t max = eng_ && eng_->GetClient() ? eng_->GetClient()->MaxMsgSize() : 0;
  std::vector<size_t> sizes(copies.size(), 0);
  size_t total = kvstore::wire::kHeaderSize;
  for (size_t i = 0; i < copies.size(); i++) {
    auto [data, derr] = copies[i].GetData();
    sizes[i] = kvstore::wire::kItemHeadSize + copies[i].GetKey().size() + data.size();
    total += sizes[i];
  }
  size_t begin = 0;
  while (begin < order.size()) {
    size_t end = begin;
    if (max <= 0 || total <= static_cast<size_t>(max)) {
      end = order.size();
    } else {
      size_t size = kvstore::wire::kHeaderSize;
      while (end < order.size() &&
             (end == begin || size + sizes[order[end]] <= static_cast<size_t>(max))) {
        size += sizes[order[end]];
        end++;
      }
    }
    std::vector<core::KVer*> batch;
    for (size_t k = begin; k < end; k++) batch.push_back(&copies[order[k]]);
    if (base::Error err = eng_->MultiPut(batch, {core::FilterDirty})) return err;
    for (size_t k = begin; k < end; k++) {
      const core::Volume& written = copies[order[k]];
      owners[order[k]]->Update([&](core::Volume& v) {
        v.Generation = written.Generation;
        // Unchanged since the copy: it is what the store holds now.
        if (v.Epoch == written.Epoch) v.State = written.State;
      });
    }
    begin = end;
  }
  return nullptr;
}

base::Error kvAgent::KVStorePut(core::KVer& record) {
  base::Error err = eng_->Put(record);
  metrics_.CountOut("KVStore", kNoNode, err);
  return err;
}

base::Result<core::Volume> kvAgent::ReadVolume(const std::string& id) {
  base::ReaderMutexLock lock(mu_);
  VolumePtr vol = GetVolume(id);
  base::Result<core::Volume> out;
  reg_.VolumeExecLocked(id, [&](const std::string&, bool in_transition) {
    if (in_transition) {
      out.err = core::ErrBusy;
    } else if (!vol) {
      out.err = core::ErrNotExist;
    } else {
      out.value = vol->Copy();
    }
  });
  return out;
}

}  // namespace manager
