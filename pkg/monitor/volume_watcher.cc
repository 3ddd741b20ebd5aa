#include "pkg/monitor/volume_watcher.h"

#include <utility>

#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/log.h"
#include "pkg/state/state.h"
#include "pkg/volmgr/volmgr.h"

namespace monitor {

namespace {

bool SameLimits(const core::Limits& a, const core::Limits& b) {
  return a.ReadBPS == b.ReadBPS && a.WriteBPS == b.WriteBPS && a.ReadIOPS == b.ReadIOPS &&
         a.WriteIOPS == b.WriteIOPS;
}

}  // namespace

VolumeWatcher::VolumeWatcher(core::Engine* eng, state::State* st, std::string volume_id)
    : state_(st) {
  core::BugOn(volume_id.empty(), "Volume ID is empty");
  prefix_ = "/tcm/vols/" + volume_id;
  base_.InitBase(eng, prefix_, [this](const kvstore::WatchResponse& r) { OnChange(r); });
}

base::Error VolumeWatcher::Init() {
  core::Log().Infof("Volume(%s): init", prefix_);
  auto [kvs, err] = base_.Get();
  if (err) {
    core::Log().Errorf("Volume(%s): init failed: %v", prefix_, err);
    return err;
  }
  if (kvs.empty()) {
    core::Log().Errorf("Volume(%s) not found", prefix_);
    return core::ErrNotExist;
  }
  core::BugOn(kvs.size() > 1, "Invalid kvs array(len=%d)", kvs.size());
  auto [vol, derr] = Decode(*kvs[0]);
  if (derr) return derr;
  base::MutexLock lock(apply_mu_);
  vol_ = std::move(vol);
  vm_ = state_->VolMgr.get();
  return nullptr;
}

base::Error VolumeWatcher::Start() {
  if (started_) return nullptr;
  started_ = true;
  {
    base::MutexLock lock(apply_mu_);
    if (vol_) Apply(std::make_unique<core::Volume>(*vol_), true);
  }
  core::Log().Infof("Volume(%s): Start watching", prefix_);
  base_.Watch();
  return nullptr;
}

void VolumeWatcher::Stop() {
  core::Log().Infof("Volume(%s): Stopping watching volume", prefix_);
  base_.Close();
}

void VolumeWatcher::OnChange(const kvstore::WatchResponse& resp) {
  base::MutexLock lock(apply_mu_);
  core::Log().Debugf("Volume(%s): watcher resp: StorageGeneration=%d", vol_ ? vol_->VolumeID : "",
                     resp.StorageGeneration);
  if (resp.KVs.size() != 1) {
    core::Log().Warningf("Volume(%s): Invalid len of kvs array %d", vol_ ? vol_->VolumeID : "",
                         resp.KVs.size());
    return;
  }
  const kvstore::KV& kv = *resp.KVs[0];
  if (kv.Flags & kvstore::Deleted) return;
  auto [vol, derr] = Decode(kv);
  if (derr) return;  // the record applied last stays
  Apply(std::move(vol), false);
}

base::Result<std::unique_ptr<core::Volume>> VolumeWatcher::Decode(const kvstore::KV& kv) const {
  // A record that does not decode is refused, not taken for a broken monitor: the group and
  // every other volume go on being served.
  auto vol = std::make_unique<core::Volume>();
  if (auto err = vol->FromData(kv.Value, kv.Generation)) {
    auto derr = core::Errorf(err, "Can't decode Volume(%s)", prefix_);
    core::Log().Errorf("%v", derr);
    return {nullptr, derr};
  }
  return {std::move(vol), nullptr};
}

void VolumeWatcher::ApplyWaiting(uint64_t loaded_generation) {
  if (!has_waiting_.load()) return;
  base::MutexLock lock(apply_mu_);
  if (!waiting_) return;
  std::unique_ptr<core::Volume> next = std::move(waiting_);
  const bool first = waiting_first_;
  clearWaiting();
  // The load read this record or a newer one, which the watch hands over in turn.
  if (next->Generation <= loaded_generation) return;
  core::Log().Infof("Volume(%s): loaded from generation %d, applying generation %d",
                    next->VolumeID, loaded_generation, next->Generation);
  Apply(std::move(next), first);
}

core::Volume VolumeWatcher::Kept() const {
  base::MutexLock lock(apply_mu_);
  core::BugOn(!vol_, "Volume(%s): no record before Init", prefix_);
  return *vol_;
}

void VolumeWatcher::clearWaiting() {
  waiting_.reset();
  waiting_first_ = false;
  has_waiting_.store(false);
}

void VolumeWatcher::Apply(std::unique_ptr<core::Volume> next, bool first) {
  const std::string id = next->VolumeID;
  first = first || waiting_first_;  // a first record that waited still needs its full apply
  auto locked = state_->LockVolume(id);
  if (core::IsNotExist(locked.err)) {
    ORV_TEST_HOOK("monitor.volume.not_loaded");
    // Not loaded yet: the group's apply is loading it, perhaps from a read of the store older
    // than this record. The record waits for that apply to hand it back (ApplyWaiting)...
    waiting_ = std::move(next);
    waiting_first_ = first;
    has_waiting_.store(true);
    // ...unless the apply loaded the volume and looked for a waiting record before this one was.
    locked = state_->LockVolume(id);
    if (core::IsNotExist(locked.err)) {
      core::Log().Infof("Volume(%s): not loaded yet, generation %d waits for the group's apply",
                        id, waiting_->Generation);
      return;
    }
    next = std::move(waiting_);
  }
  clearWaiting();  // applied now, or older than this one
  if (locked.err) {
    core::Log().Errorf("Volume(%s): failed to lock volume: %v", id, locked.err);
    return;
  }
  state::AttachedVolume* av = locked.value.get();
  auto done = [&] { state_->UnlockVolume(*av); };
  if (auto serr = state_->SetVolumeStateWithBlock(*next)) {
    core::Log().Errorf("Failed to set state for %s - %v", id, serr);
    return done();
  }
  // The kernel keeps a volume it held across the monitor's restart, so the first record grows
  // it too; Grow runs nothing at the current size.
  if (first || next->Size > vol_->Size) {
    if (auto gerr = vm_->Grow(*vol_, next->Size)) {
      core::Log().Errorf("Failed to grow volume %s - %v", id, gerr);
      return done();
    }
    if (auto rerr = state_->ResyncVolumeSize(*next)) {
      core::Log().Errorf("Failed to resync size %s - %v", id, rerr);
      return done();
    }
  }
  if (!first && SameLimits(next->Limits, vol_->Limits)) {
    vol_ = std::move(next);
    return done();
  }
  if (auto lerr = vm_->SetLimits(*next)) {
    core::Log().Errorf("Failed to set limits for volume %s - %v", id, lerr);
    return done();
  }
  vol_ = std::move(next);
  done();
}

}  // namespace monitor
