#include "pkg/monitor/group_watcher.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/test_hook.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "pkg/state/state.h"

namespace monitor {

kvstore::KVList GroupPairs(const kvstore::KVList& kvs, const std::string& id) {
  const std::string key = std::string(core::TargetGroupsPrefix) + id;
  const std::string below = key + "/";
  kvstore::KVList out;
  for (const auto& kv : kvs) {
    if (kv->Key == key || kv->Key.starts_with(below)) out.push_back(kv);
  }
  return out;
}

namespace {

base::Error WithText(const base::Error& cause, const std::string& text) {
  return core::NewError(nullptr, core::Err2ExitCode(cause), text);
}

// The generation of each volume's newest LUN record in the group. The tool writes a volume's
// record with every LUN record of it (an attach, a node's addition): a record of the volume at
// least that new agrees with the group as to its group and port groups.
std::map<std::string, uint64_t> LunGenerations(const core::TargetGroup& group) {
  std::map<std::string, uint64_t> out;
  for (const auto& node : group.Nodes) {
    for (const auto& lun : node->Luns) {
      uint64_t& gen = out[lun->VolumeID];
      gen = std::max(gen, lun->Generation);
    }
  }
  return out;
}

// A group's records but for its LUNs: what a removal needs (Stop) when the state holds no group
// of this watcher, its targets and nodes. Every node's LUN records were most of the group.
kvstore::KVList WithoutLuns(kvstore::KVList kvs) {
  std::erase_if(kvs,
                [](const kvstore::KVPtr& kv) { return core::GetKeyType(*kv) == core::LunKey; });
  kvs.shrink_to_fit();
  return kvs;
}

}  // namespace

std::unique_ptr<core::TargetGroup> BuildGroup(const kvstore::KVList& group_kvs) {
  auto [groups, err] = core::Keys2TargetGroups(group_kvs);
  if (err || groups.empty()) return nullptr;
  return std::move(groups[0]);
}

TargetGroupWatcher::TargetGroupWatcher(core::Engine* eng, state::State* st, std::string node_id,
                                       std::unique_ptr<core::TargetGroup> group,
                                       WatcherOptions options)
    : eng_(eng),
      state_(st),
      node_id_(std::move(node_id)),
      id_(group->Id),
      prefix_(std::string(core::TargetGroupsPrefix) + group->Id),
      options_(options),
      made_(std::move(group)),
      fsm_([this](ApplyState s, const base::Error& err) { OnEnter(s, err); }),
      base_(*options.fanout) {
  key_group_.Id = id_;
  base_.InitBase(eng, prefix_, [this](const kvstore::WatchResponse& r) { OnChange(r); });
}

TargetGroupWatcher::~TargetGroupWatcher() {
  cancelRetry();
  base_.Close();
}

base::Error TargetGroupWatcher::Fail(base::Error err) {
  fsm_.Fire(ApplyEvent::Error, err);
  return err;
}

base::Error TargetGroupWatcher::Init() {
  core::Log().Infof("Init target group watcher %s", prefix_);
  auto [kvs, err] = base_.Get();
  if (err) {
    // The store's answer, not the records: owed a read again.
    read_again_ = true;
    return Fail(WithText(err, base::Sprintf("Failed to read TargetGroup(%s) %v", prefix_, err)));
  }
  kvstore::KVList own = GroupPairs(kvs, id_);
  auto [groups, gerr] = core::Keys2TargetGroups(own);
  if (gerr) {
    base_.Close();
    return Fail(WithText(gerr, base::Sprintf("Failed to parse TargetGroup(%s) %v", prefix_, gerr)));
  }
  if (groups.empty()) {
    core::Log().Warningf("TargetGroup have been deleted(%s)", id_);
    return nullptr;
  }
  core::BugOn(groups.size() > 1, "Invalid Target Groups array(len=%d)", groups.size());
  // The volume watchers' records, as the hub's watch holds them, are the state's too: no read
  // of the store per volume, and one decoded copy.
  state::VolumePtrMap volumes;
  // One record that cannot be read now (undecodable, or a failed read) must not take the group
  // for gone at the monitor's start: the kernel keeps serving it, and the watcher retries it.
  auto hold = [&](base::Error err) {
    for (const auto& [vid, vol] : volumes) state_->AddVolume(vol);
    held_ = state_->HoldTargetGroup(id_, err);
    // A volume's record changes outside the group's records: nothing else would try again.
    read_again_ = !held_;
    return Fail(std::move(err));
  };
  {
    base::MutexLock vlock(vol_mu_);
    for (const auto& [vid, lun_gen] : LunGenerations(*groups[0])) {
      if (auto aerr = addVolumeWatcher(vid, lun_gen)) {
        return hold(WithText(aerr, base::Sprintf("Failed to get Volume(%s): %v", vid, aerr)));
      }
      volumes[vid] = vol_watchers_.at(vid)->Record();
    }
  }
  ORV_TEST_HOOK("monitor.group.init_volumes_read");
  base::MutexLock lock(sync_mu_);
  if (!made_) {
    for (const auto& [vid, vol] : volumes) state_->AddVolume(vol);
  } else {
    // The group as the records above show it, which named the volumes handed in with it: the
    // root's read of it may be newer, and what changed since then comes to this watcher as
    // changes.
    made_.reset();
    if (auto aerr = state_->AddTargetGroup(std::move(groups[0]), volumes)) {
      fsm_.Fire(ApplyEvent::Error, aerr);
      base::IgnoreError(state_->DeleteTargetGroup(BuildGroup(own)));  // logged there
      return aerr;
    }
  }
  in_state_ = true;
  tg_kvs_ = WithoutLuns(std::move(own));
  return nullptr;
}

base::Error TargetGroupWatcher::Start() {
  if (base_.IsRunning()) return nullptr;
  core::Log().Infof("Start watching target group %s", prefix_);
  if (auto err = state_->GetTargetGroupError(key_group_)) {
    core::Log().Errorf("Failed to start TargetGroup(%s): %v", id_, err);
    return Fail(err);
  }
  {
    base::MutexLock lock(vol_mu_);
    startVolumeWatchers();
  }
  fsm_.Fire(ApplyEvent::Done);
  base_.Watch();
  return nullptr;
}

void TargetGroupWatcher::ResumeAfterFailedStart() {
  if (base_.IsRunning()) return;
  {
    // The start's load dropped the group: the next sync applies it anew, and only then do the
    // volume watchers apply their records, over volumes that are loaded.
    base::MutexLock lock(sync_mu_);
    in_state_ = false;
  }
  base_.Watch();
  scheduleRetry();
}

void TargetGroupWatcher::Stop() {
  core::Log().Infof("Stopping watching target group %s", prefix_);
  cancelRetry();
  // A retry or change set already syncing finishes first, so that nothing applies the group
  // after its removal.
  base_.Close();
  std::unique_ptr<core::TargetGroup> group;
  {
    base::MutexLock lock(sync_mu_);
    group = tg_kvs_.empty() ? std::move(made_) : BuildGroup(tg_kvs_);
  }
  // Logged there; what the removal left is retried by the state, since no watcher follows.
  if (group) base::IgnoreError(state_->DeleteTargetGroup(std::move(group)));
  base::MutexLock lock(vol_mu_);
  for (auto it = vol_watchers_.begin(); it != vol_watchers_.end();) {
    core::Log().Infof("TG(%s): stop watch volume %s", id_, it->first);
    it->second->Stop();
    it = vol_watchers_.erase(it);
  }
  state_->GroupFailing(id_, false);
}

void TargetGroupWatcher::OnChange(const kvstore::WatchResponse& resp) {
  core::Log().Debugf("TG(%s) watcher: StorageGeneration=%d", id_, resp.StorageGeneration);
  // A node record can ask for a sync but never cancel one: the other monitors' state writes
  // share change sets with attaches, and a LUN dropped there stays unapplied under "synced".
  bool sync = false;
  for (const auto& kv : resp.KVs) {
    core::Log().Debugf("key=%s value=%s", kv->Key, kv->Value);
    switch (core::GetKeyType(*kv)) {
      case core::NodeKey:
        if (processNodeKey(*kv)) sync = true;
        break;
      case core::LunKey:
        processLunKey(*kv);
        sync = true;
        break;
      case core::TargetGroupKey:
      case core::InitiatorKey:
      case core::TargetKey:
        sync = true;
        break;
      default:
        break;
    }
  }
  if (sync) SyncTargetGroup();
}

bool TargetGroupWatcher::processNodeKey(const kvstore::KV& kv) {
  // A node's removal is the root's to follow (it stops the group); a deletion that the root's
  // watch found by reading again comes without the record.
  if (kv.Flags & kvstore::Deleted) return false;
  auto node = core::RestoreNode(kv);
  if (node->NodeId != node_id_) return false;
  if (fsm_.Current() == ApplyState::Disabled) {
    if (!node->Enabled) return false;
    fsm_.Fire(ApplyEvent::Enable);
    return true;
  }
  if (!node->Enabled) fsm_.Fire(ApplyEvent::Disable);
  return false;
}

void TargetGroupWatcher::processLunKey(const kvstore::KV& kv) {
  if ((kv.Flags & kvstore::Deleted) && kv.Value.empty()) {
    // Found by the root's watch reading again (its state keeps no values): the key names no
    // volume, so the sync that follows stops the watchers of the volumes the group no longer
    // names.
    base::MutexLock lock(vol_mu_);
    prune_ = true;
    return;
  }
  auto lun = core::RestoreLun(kv);
  if (lun->NodeId != node_id_) return;
  // A detach needs no read of the volume, which a failed read must not keep watched.
  if (kv.Flags & kvstore::Deleted) {
    base::MutexLock lock(vol_mu_);
    core::Log().Infof("TG(%s) volume %s detaching", id_, lun->VolumeID);
    unwatched_.erase(lun->VolumeID);
    stopVolumeWatcher(lun->VolumeID);
    return;
  }
  auto [vol, err] = core::KVIO(eng_).GetVolume(lun->VolumeID);
  base::MutexLock lock(vol_mu_);
  if (err && !core::IsNotExist(err)) {
    // The sync that follows makes its watcher, or fails and is retried.
    core::Log().Errorf("TG(%s): failed to read volume %s: %v", id_, lun->VolumeID, err);
    unwatched_.insert(lun->VolumeID);
    return;
  }
  if (err) {
    // Attached and detached again before this set was read: nothing to watch any more.
    core::Log().Infof("TG(%s) volume %s is gone, detaching", id_, lun->VolumeID);
    unwatched_.erase(lun->VolumeID);
    stopVolumeWatcher(lun->VolumeID);
    return;
  }
  core::Log().Infof("TG(%s) volume %s attaching", id_, lun->VolumeID);
  if (auto aerr = addVolumeWatcher(vol->VolumeID, lun->Generation)) {
    core::Log().Errorf("TG(%s): failed to add volume watcher %s: %v", id_, lun->VolumeID, aerr);
    unwatched_.insert(lun->VolumeID);
    return;
  }
  unwatched_.erase(lun->VolumeID);
  startVolumeWatcher(lun->VolumeID);
}

base::Error TargetGroupWatcher::addVolumeWatcher(const std::string& volume_id,
                                                 uint64_t min_generation) {
  if (vol_watchers_.count(volume_id)) return nullptr;
  core::Log().Infof("TG(%s): add volume watcher %s", id_, volume_id);
  auto w = std::make_unique<VolumeWatcher>(eng_, state_, volume_id, *options_.volumes);
  if (auto err = w->InitFrom(min_generation)) {
    core::Log().Errorf("TG(%s): failed to init volume watcher", id_);
    return err;
  }
  vol_watchers_[volume_id] = std::move(w);
  return nullptr;
}

void TargetGroupWatcher::startVolumeWatcher(const std::string& volume_id) {
  auto it = vol_watchers_.find(volume_id);
  if (it == vol_watchers_.end()) return;
  core::Log().Infof("TG(%s): start watch volume %s", id_, volume_id);
  base::IgnoreError(it->second->Start());  // never fails
}

void TargetGroupWatcher::startVolumeWatchers() {
  // Each first apply is a work item of the volumes' pool, which runs several side by side; the
  // lock held here keeps every watcher in place until all have applied.
  ORV_TEST_HOOK("monitor.group.volumes_starting");
  std::vector<std::shared_ptr<base::Event>> started;
  started.reserve(vol_watchers_.size());
  for (const auto& [vid, w] : vol_watchers_) {
    core::Log().Infof("TG(%s): start watch volume %s", id_, vid);
    started.push_back(w->StartAsync());
  }
  for (const auto& done : started) done->Wait();
}

void TargetGroupWatcher::stopVolumeWatcher(const std::string& volume_id) {
  auto it = vol_watchers_.find(volume_id);
  if (it == vol_watchers_.end()) return;
  core::Log().Infof("TG(%s): stop watch volume %s", id_, volume_id);
  it->second->Stop();
  vol_watchers_.erase(it);
}

void TargetGroupWatcher::SyncTargetGroup() {
  base::MutexLock lock(sync_mu_);
  fsm_.Fire(ApplyEvent::New);
  base::Error err = syncLocked();
  if (err) {
    fsm_.Fire(ApplyEvent::Error, err);
  } else {
    fsm_.Fire(ApplyEvent::Done);
  }
}

base::Error TargetGroupWatcher::syncLocked() {
  // The group's own records only: a read of all of "/tcm" was every volume's record and every
  // group's LUNs (tens of MB at 4,000 volumes), once per sync of each group.
  auto [kvs, err] = eng_->GetWithPrefix(prefix_);
  if (err) {
    core::Log().Errorf("TG(%s): failed to read target group: %v", id_, err);
    return err;
  }
  kvstore::KVList own = GroupPairs(kvs, id_);
  kvs.clear();
  auto group = BuildGroup(own);
  gone_.store(group == nullptr);
  if (!group) {
    auto nerr =
        core::ErrorfWithCode(core::ExitCode::NotExist, "Target Group %s doesn't exists", id_);
    core::Log().Infof("TG(%s): failed to read target group: %v", id_, nerr);
    return nerr;
  }
  // A volume's record at least as new as its newest LUN here agrees with this read as to the
  // group, and what else changed since comes to the volume's watcher: the watcher's record,
  // decoded already and shared with the state, does. Other volumes' records come from the volume
  // hub's watch, or from the store when the watch has not caught up with them yet (the store is
  // newer than this read) or another watcher has them.
  const std::map<std::string, uint64_t> lun_generations = LunGenerations(*group);
  state::VolumePtrMap volumes;
  {
    base::MutexLock vlock(vol_mu_);
    for (const auto& [vid, lun_gen] : lun_generations) {
      auto w = vol_watchers_.find(vid);
      if (w == vol_watchers_.end()) continue;
      VolumeRecord record = w->second->Record();
      if (record->Generation >= lun_gen) volumes[vid] = std::move(record);
    }
  }
  // Only this group's volumes are decoded, and one that does not decode refuses the sync: the
  // group stays applied as it was, rather than the monitor ending on another group's record.
  for (const auto& [vid, lun_gen] : lun_generations) {
    if (volumes.count(vid)) continue;
    auto [kv, lerr] =
        options_.volumes->records().Lookup(std::string(core::VolumesPrefix) + vid, lun_gen);
    if (lerr) {
      core::Log().Errorf("TG(%s): failed to read volume %s: %v", id_, vid, lerr);
      return lerr;
    }
    if (!kv) continue;
    auto vol = std::make_shared<core::Volume>();
    if (auto derr = vol->FromData(kv->Value, kv->Generation)) {
      auto verr = core::Errorf(derr, "Can't decode Volume(%s)", vid);
      core::Log().Errorf("TG(%s): %v", id_, verr);
      return verr;
    }
    volumes[vid] = std::move(vol);
  }
  // The tool writes a LUN with its volume; a store that holds one without the other is refused
  // here rather than handed to the apply, which cannot load the LUN.
  if (const core::Node* local = group->FindNodeById(node_id_)) {
    for (const auto& lun : local->Luns) {
      if (volumes.count(lun->VolumeID)) continue;
      auto merr = core::ErrorfWithCode(core::ExitCode::NotExist, "Volume %s of LUN %d is missing",
                                       lun->VolumeID, lun->Id);
      core::Log().Errorf("TG(%s): %v", id_, merr);
      return merr;
    }
  }
  tg_kvs_ = WithoutLuns(own);
  ORV_TEST_HOOK("monitor.group_sync.read");
  if (in_state_) {
    if (auto serr = state_->SetTargetGroupAndVolumes(std::move(group), volumes)) return serr;
    base::MutexLock lock(vol_mu_);
    if (std::exchange(prune_, false)) stopUnnamed(lun_generations);
    base::Error werr = watchUnwatched(volumes);
    applyWaitingRecords(volumes);
    return werr;
  }
  {
    // A group held at the monitor's start lacks the watchers of the volumes it could not read.
    base::MutexLock lock(vol_mu_);
    for (const auto& [vid, v] : volumes) {
      if (auto werr = addVolumeWatcher(vid, v->Generation)) return werr;
    }
    unwatched_.clear();  // every volume the group names is watched now
  }
  if (auto aerr = state_->AddTargetGroup(std::move(group), volumes)) {
    base::IgnoreError(state_->DeleteTargetGroup(BuildGroup(own)));  // logged there
    return aerr;
  }
  in_state_ = true;
  base::MutexLock lock(vol_mu_);
  // A LUN's deletion without its record while held: not started over a volume gone.
  if (std::exchange(prune_, false)) stopUnnamed(lun_generations);
  startVolumeWatchers();
  applyWaitingRecords(volumes);
  return nullptr;
}

void TargetGroupWatcher::stopUnnamed(const std::map<std::string, uint64_t>& named) {
  for (auto it = vol_watchers_.begin(); it != vol_watchers_.end();) {
    if (named.count(it->first)) {
      ++it;
      continue;
    }
    core::Log().Infof("TG(%s) volume %s detaching", id_, it->first);
    it->second->Stop();
    it = vol_watchers_.erase(it);
  }
}

void TargetGroupWatcher::applyWaitingRecords(const state::VolumePtrMap& loaded) {
  for (const auto& [vid, w] : vol_watchers_) {
    auto it = loaded.find(vid);
    if (it == loaded.end()) continue;
    w->ApplyWaiting(it->second->Generation);
    w->ApplyIfBehind();
  }
}

base::Error TargetGroupWatcher::watchUnwatched(const state::VolumePtrMap& read) {
  base::Error first;
  for (auto it = unwatched_.begin(); it != unwatched_.end();) {
    auto v = read.find(*it);
    if (v == read.end()) {
      it = unwatched_.erase(it);  // no longer the group's
      continue;
    }
    if (auto err = addVolumeWatcher(*it, v->second->Generation)) {
      if (!first) first = core::Errorf(err, "Failed to watch Volume(%s)", *it);
      ++it;
      continue;
    }
    startVolumeWatcher(*it);
    it = unwatched_.erase(it);
  }
  return first;
}

void TargetGroupWatcher::OnEnter(ApplyState entered, const base::Error& err) {
  // A request for a volume of this group that is not loaded yet waits (busy) while the group is
  // applied, and is refused as unknown while it failed or is disabled here.
  state_->GroupFailing(id_, entered == ApplyState::Failed || entered == ApplyState::Disabled);
  switch (entered) {
    case ApplyState::Syncing:
      core::Log().Infof("TG(%s): Applying configuration", id_);
      updateNodeState(ApplyStateText(entered), nullptr);
      break;
    case ApplyState::Synced:
      core::Log().Infof("TG(%s): Configuration applied", id_);
      updateNodeState(ApplyStateText(entered), nullptr);
      break;
    case ApplyState::Failed:
      if (gone_.load()) {
        core::Log().Infof("TG(%s): Failed to apply configuration", id_);
      } else {
        core::Log().Errorf("TG(%s): Failed to apply configuration", id_);
      }
      updateNodeState(ApplyStateText(entered), err);
      scheduleRetry();
      break;
    case ApplyState::Disabled:
      core::Log().Infof("TG(%s): node disabled", id_);
      updateNodeState(ApplyStateText(entered), nullptr);
      break;
  }
}

void TargetGroupWatcher::updateNodeState(std::string_view state, const base::Error& err) {
  // A record that still says "synced" after a failed apply hides the failure from the operator
  // and the manager: a failed read or write is tried again at once, then by the sync's retry.
  for (int attempt = 1;; ++attempt) {
    core::Node node;
    node.NodeId = node_id_;
    node.TargetGroup = &key_group_;
    if (auto gerr = eng_->GetWithContext(base::Background(), node)) {
      // The record or the group is gone: nothing to report to.
      if (core::IsNotExist(gerr)) {
        core::Log().Debugf("TG(%s): failed to update node state: %v", id_, gerr);
        return;
      }
      if (attempt < kNodeStateAttempts) continue;
      core::Log().Errorf("TG(%s): failed to update node state %s: %v", id_, state, gerr);
      scheduleRetry();
      return;
    }
    ORV_TEST_HOOK("monitor.node_state.read");
    core::Log().Debugf("TG(%s): Change node state of target group -> %v", id_, state);
    node.SetNodeState(state);
    node.SetNodeError(err ? base::ErrText(err) : "");
    // Conditional on the generation just read: a concurrent writer (the tool) wins, and a record
    // changed or deleted meanwhile (the group deleted under the apply) is theirs to have.
    auto perr = eng_->TryPut(node);
    if (!perr) return;
    const core::ExitCode code = core::Err2ExitCode(perr);
    const bool lost = code == core::ExitCode::GenOutdated || code == core::ExitCode::NotExist;
    core::Log().Print(lost ? base::Level::kInfo : base::Level::kError,
                      base::Sprintf("TG(%s): failed to write node state %s: %v", id_, state, perr));
    if (lost) return;
    if (attempt < kNodeStateAttempts) continue;
    scheduleRetry();
    return;
  }
}

void TargetGroupWatcher::scheduleRetry() {
  if (!base_.IsRunning()) return;
  uint32_t idle = 0;
  if (!pending_.compare_exchange_strong(idle, 1)) return;
  core::Log().Infof("TG(%s): schedule retry for sync TG configuration", id_);
  auto fire = [this, gate = retry_gate_] {
    // On the clock's thread: the sync is queued on the strand, behind the change sets.
    base::MutexLock lock(gate->mu);
    if (gate->closed) return;
    // Refused only once the watcher stops: the retry goes with it.
    base_.Post([this] {
      core::Log().Infof("TG(%s): sync configuration retry", id_);
      pending_.store(0);
      SyncTargetGroup();
    });
  };
  base::MutexLock lock(retry_mu_);
  retry_timer_ = options_.clock->AfterFunc(options_.retry_delay, std::move(fire));
}

void TargetGroupWatcher::cancelRetry() {
  {
    base::MutexLock lock(retry_gate_->mu);
    retry_gate_->closed = true;
  }
  std::unique_ptr<base::Timer> timer;
  {
    base::MutexLock lock(retry_mu_);
    timer = std::move(retry_timer_);
  }
  if (timer) timer->Stop();
}

}  // namespace monitor
