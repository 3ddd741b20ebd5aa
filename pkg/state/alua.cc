// ALUA switching: a newer volume record's port-group states reach the kernel, with the image
// under the device swapped between the stub and the real image when this node's own path leaves
// or enters active/optimized. And the per-volume lock that serialises every change of a volume.
#include "base/backoff.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/state_busy.h"
#include "pkg/state/state.h"

namespace state {

namespace {

// This node's port group of the volume in the group: its node entry has a LUN naming it.
bool IsOwnTPG(const core::TargetGroup& group, std::string_view node_id, std::string_view tpg) {
  const core::Node* node = group.FindNodeById(node_id);  // getCurrentNode
  if (node == nullptr) return false;
  for (const auto& lun : node->Luns) {  // getConnectedLun
    if (lun->TPGName == tpg) return true;
  }
  return false;
}

}  // namespace

base::Error State::setAccessState(const core::Volume& vol, const core::TargetPortGroup& tpg) {
  if (auto err = targeter_->SetVolumeAccessState(vol.VolumeID, tpg)) {
    core::Log().Errorf("Can't set state for tpg %s, volume=%s", tpg.Name, vol.VolumeID);
    return err;
  }
  return nullptr;
}

base::Error State::setActivePassiveModeState(core::Volume& stored, core::AluaAccessState old_state,
                                             const core::TargetPortGroup& tpg) {
  const core::AluaAccessState next = tpg.AccessState;
  if (next != core::ActiveOptimized && next != core::Standby && next != core::Offline) {
    return base::NewError(base::Sprintf("Unsupported TPG state %d", int(next)));
  }
  if (old_state == core::ActiveOptimized) {
    if (auto err = setAccessState(stored, tpg)) return err;
    // The new state is already written: the initiators go elsewhere even if the image stays.
    if (auto err = VolMgr->Replace(stored, true)) {
      core::Log().Errorf("failed to replace delta to stub for %s, err=%v", stored.VolumeID, err);
    }
  }
  if (next == core::ActiveOptimized) {
    if (auto err = VolMgr->Replace(stored, false)) {
      core::Log().Errorf("failed to replace delta to image for %s, err=%v", stored.VolumeID, err);
      return err;
    }
    if (auto err = setAccessState(stored, tpg)) return err;
  }
  if (next == core::Standby) {
    if (auto err = setAccessState(stored, tpg)) return err;
  }
  return nullptr;
}

base::Error State::setActiveActiveModeState(core::Volume& stored, core::AluaAccessState old_state,
                                            const core::TargetPortGroup& tpg) {
  const core::AluaAccessState next = tpg.AccessState;
  if (next != core::ActiveOptimized && next != core::ActiveNonOptimized && next != core::Offline) {
    return base::NewError(base::Sprintf("Unsupported TPG state %d", int(next)));
  }
  core::BugOn(old_state == next, "equal TPG states");
  if (old_state == core::ActiveOptimized) {
    if (auto err = setAccessState(stored, tpg)) return err;
    if (auto err = VolMgr->Replace(stored, true)) {
      core::Log().Errorf("failed to replace delta to stub for %s, err=%v", stored.VolumeID, err);
      return err;
    }
  }
  if (next == core::ActiveOptimized) {
    if (auto err = VolMgr->Replace(stored, false)) {
      core::Log().Errorf("failed to replace delta to image for %s, err=%v", stored.VolumeID, err);
      return err;
    }
    if (auto err = setAccessState(stored, tpg)) return err;
  }
  // Between non-optimized and offline the image stays, but the kernel must show the path's state:
  // initiators would otherwise keep using a path that went offline, or never use one that came
  // back.
  if (old_state != core::ActiveOptimized && next != core::ActiveOptimized) {
    return setAccessState(stored, tpg);
  }
  return nullptr;
}

base::Error State::ErrStateBusy() {
  static const base::Error err =
      core::ErrorWithCode(core::ExitCode::Busy, std::string(core::kStateBusyText));
  return err;
}

bool State::lockShared(LockWait wait) {
  if (wait == LockWait::kBusy) return Mutex.ReaderTryLock();
  Mutex.ReaderLock();
  return true;
}

base::Error State::SetVolumeState(const core::Volume& vol, LockWait wait) {
  if (!lockShared(wait)) return ErrStateBusy();
  auto err = doSetVolumeState(vol);
  Mutex.ReaderUnlock();
  return err;
}

base::Error State::doSetVolumeState(const core::Volume& vol) {
  if (!Started) return base::NewError("State not ready");
  auto it = Volumes.find(vol.VolumeID);
  if (it == Volumes.end()) {
    return base::NewError(base::Sprintf("Volume %s does not exist", vol.VolumeID));
  }
  AttachedVolume& av = *it->second;
  const std::shared_ptr<const core::Volume> applied = av.Record();
  if (applied->TargetGroup != vol.TargetGroup) {
    return base::NewError(base::Sprintf("volume has wrong group %s, expected %s", vol.TargetGroup,
                                        applied->TargetGroup));
  }
  auto git = Groups.find(vol.TargetGroup);
  core::BugOn(git == Groups.end(), "Unable to find group for volume %v", vol);
  const core::TargetGroup& group = *git->second;
  core::Log().Debugf("Set volume state epoch=%d:%d", applied->Epoch, vol.Epoch);
  if (vol.Epoch <= applied->Epoch) return nullptr;
  // A changed copy replaces the applied record however far the steps below get: each step's
  // kernel write is recorded in it as before.
  auto changed = std::make_shared<core::Volume>(*applied);
  struct Publish {
    AttachedVolume& av;
    std::shared_ptr<core::Volume>& changed;
    ~Publish() { av.SetRecord(std::move(changed)); }
  } publish{av, changed};
  core::Volume& stored = *changed;
  // A path that moves in one record leaves its port group before it enters the other one, so
  // that the kernel never shows two active/optimized paths, whichever name sorts first.
  for (const bool promotions : {false, true}) {
    for (const auto& [name, tpg] : vol.TPGS) {
      if ((tpg.AccessState == core::ActiveOptimized) != promotions) continue;
      core::TargetPortGroup* old = stored.GetTPG(name);
      if (old == nullptr) {
        return base::NewError(base::Sprintf("TPG %s not found for volume %s", name, vol.VolumeID));
      }
      if (tpg.AccessState != old->AccessState) {
        core::Log().Debugf("set access state for %s/%s %d -> %d", vol.VolumeID, name,
                           int(old->AccessState), int(tpg.AccessState));
        if (IsOwnTPG(group, StateCfg.NodeId, name)) {
          auto err = group.Mode == core::ImplicitAA
                         ? setActiveActiveModeState(stored, old->AccessState, tpg)
                         : setActivePassiveModeState(stored, old->AccessState, tpg);
          if (err) return err;
        } else if (auto err = setAccessState(stored, tpg)) {
          return err;
        }
      }
      if (tpg.Preferred != old->Preferred) {
        if (auto err = targeter_->SetVolumePreferredBit(vol.VolumeID, tpg)) {
          core::Log().Errorf("%v", err);
          return err;
        }
      }
      *old = tpg;
    }
  }
  stored.Epoch = vol.Epoch;
  return nullptr;
}

base::Result<bool> State::isVolumeStateChanged(const core::Volume& vol) {
  if (!Started) return {false, base::NewError("State not ready")};
  auto it = Volumes.find(vol.VolumeID);
  if (it == Volumes.end()) {
    return {false, base::NewError(base::Sprintf("Volume %s does not exist", vol.VolumeID))};
  }
  const std::shared_ptr<const core::Volume> stored = it->second->Record();
  if (stored->TargetGroup != vol.TargetGroup) {
    return {false, base::NewError(base::Sprintf("volume has wrong group %s, expected %s",
                                                vol.TargetGroup, stored->TargetGroup))};
  }
  if (vol.Epoch <= stored->Epoch) return {false, nullptr};
  for (const auto& [name, tpg] : vol.TPGS) {
    const core::TargetPortGroup* old = stored->GetTPG(name);
    if (old == nullptr) {
      return {false,
              base::NewError(base::Sprintf("TPG %s not found for volume %s", name, vol.VolumeID))};
    }
    if (old->AccessState != tpg.AccessState) return {true, nullptr};
  }
  auto changed = std::make_shared<core::Volume>(*stored);
  changed->Epoch = vol.Epoch;
  it->second->SetRecord(std::move(changed));
  return {false, nullptr};
}

base::Error State::SetVolumeStateWithBlock(const core::Volume& vol, LockWait wait) {
  if (!lockShared(wait)) return ErrStateBusy();
  auto err = doSetVolumeStateWithBlock(vol);
  Mutex.ReaderUnlock();
  return err;
}

base::Error State::doSetVolumeStateWithBlock(const core::Volume& vol) {
  auto [changed, err] = isVolumeStateChanged(vol);
  if (err) return core::Errorf(err, "Failed to SetVolumeStateWithBlock");
  AttachedVolume& av = *Volumes.at(vol.VolumeID);  // isVolumeStateChanged found it
  // A block an earlier switch left goes now if the kernel lets it (the caller holds the volume's
  // lock). One it refuses never holds up this switch: the demotion by which this node leaves
  // active/optimized, refused, would leave the initiators two such paths. It stays owed.
  base::Error left = drainUnblocks(av);
  if (left) {
    core::Log().Errorf("%v", left);
    wakeUnblocker();
  }
  if (changed) {
    auto [blocks, berr] = reader_->ReadVolumeBlocks(vol.VolumeID);
    if (berr) core::Log().Errorf("Can't read blocks of volume %s: %v", vol.VolumeID, berr);
    core::Log().Infof("BlockDevice volume=%s blocks_cnt=%d", vol.VolumeID, blocks);
    if (auto err = targeter_->BlockDevice(vol.VolumeID)) {
      core::Log().Errorf("Can't block volume %s: %v", vol.VolumeID, err);
      return err;
    }
    ORV_TEST_HOOK("state.switch.blocked");
    auto serr = doSetVolumeState(vol);
    if (auto uerr = unblockAfterSwitch(vol.VolumeID)) {
      // The device would hold every I/O of the volume on this node, perhaps on its active path:
      // the retry task unblocks it until that holds.
      core::Log().Errorf("Can't unblock volume %s: %v", vol.VolumeID, uerr);
      oweUnblock(av);
      left = core::Errorf(uerr, "Volume %s stays blocked after its switch", vol.VolumeID);
    }
    if (serr) return serr;
  }
  if (!left) return nullptr;
  // The record holds; the caller learns that the device does not serve yet.
  return core::NewError(
      std::make_shared<StaysBlocked>(left), core::ExitCode::Busy,
      base::Sprintf("Volume %s: record applied, its I/O still held back", vol.VolumeID));
}

base::Error State::unblockAfterSwitch(const std::string& volume_id) {
  constexpr int kTries = 3;
  base::Error err;
  for (int i = 0; i < kTries; ++i) {
    err = targeter_->UnblockDevice(volume_id);
    if (!err) return nullptr;
  }
  return err;
}

base::Error State::drainUnblocks(AttachedVolume& av) {
  if (av.OwedUnblocks.load() == 0) return nullptr;
  const std::string id = av.Record()->VolumeID;
  // The kernel's count is the one to undo: an unblock that reported a failure may have held.
  auto [blocks, berr] = reader_->ReadVolumeBlocks(id);
  int64_t left = berr ? av.OwedUnblocks.load() : blocks;
  if (berr) core::Log().Errorf("Can't read blocks of volume %s: %v", id, berr);
  core::Log().Infof("Unblock volume %s: %d blocks left by its switches", id, left);
  for (; left > 0; --left) {
    if (auto err = targeter_->UnblockDevice(id)) {
      av.OwedUnblocks.store(left);
      return core::Errorf(err, "Volume %s stays blocked", id);
    }
  }
  av.OwedUnblocks.store(0);
  return nullptr;
}

void State::oweUnblock(AttachedVolume& av, int64_t n) {
  av.OwedUnblocks.fetch_add(n);
  wakeUnblocker();
}

void State::wakeUnblocker() {
  base::MutexLock lock(unblock_mu_);
  if (unblockerStarted_) {
    unblockWake_.TrySend(true);  // a wake already queued does as well
    return;
  }
  unblockerStarted_ = true;
  unblocker_.Start(
      "unblock-retry", [this](const base::Context& ctx) { unblockLoop(ctx); }, ctx_.ctx);
}

void State::unblockLoop(const base::Context& ctx) {
  base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::SystemClock();
  base::Backoff backoff;
  for (;;) {
    if (clock.Sleep(ctx, backoff.Next())) return;
    // What a wake was sent for, the pass below finds.
    while (unblockWake_.TryRecv().ok()) {
    }
    if (!retryUnblocks()) continue;
    backoff.Reset();
    if (!unblockWake_.Recv(ctx).ok()) return;
  }
}

bool State::retryUnblocks() {
  std::vector<std::pair<std::string, std::shared_ptr<AttachedVolume>>> owing;
  {
    base::ReaderMutexLock lock(Mutex);
    for (const auto& [id, av] : Volumes) {
      if (av->OwedUnblocks.load() > 0) owing.emplace_back(id, av);
    }
  }
  bool clear = true;
  for (const auto& [id, av] : owing) {
    // A volume busy with a switch or a request is taken up by the next pass (or that switch).
    av->Locks.fetch_add(1);
    if (!av->Mutex.TryLock()) {
      av->Locks.fetch_sub(1);
      clear = false;
      continue;
    }
    {
      base::ReaderMutexLock lock(Mutex);
      auto it = Volumes.find(id);
      // An entry the state dropped meanwhile went with its device.
      if (it != Volumes.end() && it->second == av) {
        if (auto err = drainUnblocks(*av)) {
          core::Log().Errorf("%v", err);
          clear = false;
        }
      }
    }
    UnlockVolume(*av);
  }
  return clear;
}

namespace {

// Every field of the volume, the item's store state aside. Port groups read back from the kernel
// with their member targets never equal a record's.
bool SameVolume(const core::Volume& a, const core::Volume& b) {
  auto same_tpgs = [](const auto& x, const auto& y) {
    if (x.size() != y.size() || x.IsNil() != y.IsNil()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      const core::TargetPortGroup& p = i->second;
      const core::TargetPortGroup& q = j->second;
      if (i->first != j->first || p.Name != q.Name || p.Id != q.Id || p.Preferred != q.Preferred ||
          p.AccessState != q.AccessState || !p.Targets.empty() || !q.Targets.empty()) {
        return false;
      }
    }
    return true;
  };
  return a.VolumeID == b.VolumeID && a.Name == b.Name && a.USN == b.USN && a.Serial == b.Serial &&
         a.Product == b.Product && a.Dev == b.Dev && a.Size == b.Size &&
         a.UsedSpace == b.UsedSpace && SameLimits(a.Limits, b.Limits) && a.Attrs == b.Attrs &&
         a.Attrs.IsNil() == b.Attrs.IsNil() && a.TargetGroup == b.TargetGroup &&
         a.Epoch == b.Epoch && same_tpgs(a.TPGS, b.TPGS);
}

}  // namespace

void State::ShareRecord(const std::shared_ptr<const core::Volume>& record) {
  base::ReaderMutexLock lock(Mutex);
  auto it = Volumes.find(record->VolumeID);
  if (it == Volumes.end()) return;
  const std::shared_ptr<const core::Volume> applied = it->second->Record();
  if (applied != record && SameVolume(*applied, *record)) it->second->SetRecord(record);
}

base::Error State::ResyncVolumeSize(const core::Volume& vol) {
  core::Log().Infof("Resync volume %s size", vol.VolumeID);
  return targeter_->ResyncVolumeSize(vol.VolumeID);
}

void State::WatchdogReset() { targeter_->WatchdogReset(); }

base::Error State::InvalidatePrCache(std::string_view volume_id) {
  auto err = targeter_->InvalidatePrCache(volume_id);
  if (core::Err2ExitCode(err) == core::ExitCode::NotExist) return nullptr;
  return err;
}

base::Result<const core::TargetGroup*> State::GetTargetGroupForVolume(std::string_view volume_id) {
  base::ReaderMutexLock lock(Mutex);
  auto it = Volumes.find(std::string(volume_id));
  if (it == Volumes.end()) {
    return {nullptr,
            core::ErrorfWithCode(core::ExitCode::NotExist, "Volume(%s) not found", volume_id)};
  }
  auto git = Groups.find(it->second->Record()->TargetGroup);
  if (git == Groups.end()) {
    return {nullptr, core::ErrorfWithCode(core::ExitCode::NotExist,
                                          "Target Group for volume(%s) not found", volume_id)};
  }
  return {git->second.get(), nullptr};
}

base::Result<std::shared_ptr<AttachedVolume>> State::lookupVolume(std::string_view volume_id,
                                                                  LockWait wait) {
  if (!lockShared(wait)) return {nullptr, ErrStateBusy()};
  std::shared_ptr<AttachedVolume> av;
  if (auto it = Volumes.find(std::string(volume_id)); it != Volumes.end()) av = it->second;
  Mutex.ReaderUnlock();
  if (!av) {
    return {nullptr,
            core::ErrorfWithCode(core::ExitCode::NotExist, "volume %s not attached", volume_id)};
  }
  return {std::move(av), nullptr};
}

// The volume's lock passes from LockVolume or TryLockVolume to the caller, who gives it back
// with UnlockVolume.
base::Result<std::shared_ptr<AttachedVolume>> State::LockVolume(std::string_view volume_id) {
  auto [av, err] = lookupVolume(volume_id, LockWait::kWait);
  if (err) return {nullptr, err};
  av->Locks.fetch_add(1);
  av->Mutex.Lock();
  return {av, nullptr};
}

// As LockVolume: the lock leaves with the result.
base::Result<std::shared_ptr<AttachedVolume>> State::TryLockVolume(std::string_view volume_id) {
  auto [av, err] = lookupVolume(volume_id, LockWait::kBusy);
  if (core::IsNotExist(err)) {
    base::MutexLock lock(watched_mu_);
    auto it = watched_.find(volume_id);
    if (it != watched_.end() && !failingGroups_.contains(it->second.group)) {
      return {nullptr,
              core::ErrorfWithCode(core::ExitCode::Busy,
                                   "volume %s busy: its group is not applied yet", volume_id)};
    }
  }
  if (err) return {nullptr, err};
  if (av->Locks.load() >= kMaxVolumeLocks) {
    return {nullptr,
            core::ErrorfWithCode(core::ExitCode::Busy, "too many locks for volume %s ", volume_id)};
  }
  // Counted before the attempt, as a waiter would be, so that the count never misses a holder.
  av->Locks.fetch_add(1);
  if (!av->Mutex.TryLock()) {
    av->Locks.fetch_sub(1);
    return {nullptr, core::ErrorfWithCode(core::ExitCode::Busy, "volume %s busy: its lock is held",
                                          volume_id)};
  }
  return {av, nullptr};
}

// As LockVolume, without waiting for the volume's lock (the state's lookup waits as LockVolume's).
base::Result<std::shared_ptr<AttachedVolume>> State::LockVolumeIfFree(std::string_view volume_id) {
  auto [av, err] = lookupVolume(volume_id, LockWait::kWait);
  if (err) return {nullptr, err};
  av->Locks.fetch_add(1);
  if (!av->Mutex.TryLock()) {
    av->Locks.fetch_sub(1);
    return {nullptr, core::ErrorfWithCode(core::ExitCode::Busy, "volume %s is locked", volume_id)};
  }
  return {av, nullptr};
}

base::Result<std::shared_ptr<AttachedVolume>> State::LockVolumeOrPark(
    std::string_view volume_id, std::function<void(std::shared_ptr<AttachedVolume>)> granted,
    ParkedLock* parked) {
  auto [av, err] = lookupVolume(volume_id, LockWait::kWait);
  if (err) return {nullptr, err};
  av->Locks.fetch_add(1);
  std::shared_ptr<VolumeLock::Claim> claim;
  // The claim keeps the entry (and the entry its claim) until the lock is handed over or the
  // claim cancelled.
  if (av->Mutex.TryLockOrPark([av, granted = std::move(granted)] { granted(av); }, &claim)) {
    return {av, nullptr};
  }
  *parked = {av, std::move(claim)};
  return {nullptr, core::ErrorfWithCode(core::ExitCode::Busy, "volume %s is locked", volume_id)};
}

bool State::CancelParkedLock(const ParkedLock& parked) {
  if (!parked.volume->Mutex.Cancel(parked.claim)) return false;
  parked.volume->Locks.fetch_sub(1);
  return true;
}

void State::VolumeWatched(std::string_view volume_id, std::string_view group_id) {
  base::MutexLock lock(watched_mu_);
  Watched& w = watched_[std::string(volume_id)];
  ++w.count;
  w.group = group_id;
}

void State::VolumeUnwatched(std::string_view volume_id) {
  base::MutexLock lock(watched_mu_);
  auto it = watched_.find(volume_id);
  if (it != watched_.end() && --it->second.count <= 0) watched_.erase(it);
}

void State::GroupFailing(std::string_view group_id, bool failing) {
  base::MutexLock lock(watched_mu_);
  if (failing) {
    failingGroups_.emplace(group_id);
  } else if (auto it = failingGroups_.find(group_id); it != failingGroups_.end()) {
    failingGroups_.erase(it);
  }
}

bool State::IsGroupFailing(std::string_view group_id) {
  base::MutexLock lock(watched_mu_);
  return failingGroups_.contains(group_id);
}

// A claim parked on the lock takes it over inside Unlock (its count was taken when it parked).
void State::UnlockVolume(AttachedVolume& av) {
  av.Mutex.Unlock();
  const int32_t left = av.Locks.fetch_sub(1) - 1;
  // The record is read only then: without the state's lock, a group apply may replace it.
  if (left < 0) core::Bug("Failed to unlock volume %s", av.Record()->VolumeID);
}

}  // namespace state
