#include "pkg/monitor/volume_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/sprintf.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/log.h"
#include "pkg/state/state.h"
#include "pkg/volmgr/volmgr.h"

namespace monitor {

VolumeHub::VolumeHub(core::Engine* eng, VolumeHubOptions options)
    : clock_(options.watch.clock != nullptr ? *options.watch.clock : base::SystemClock()),
      workers_("vol-apply", options.apply_workers),
      records_(eng, std::string(core::VolumesPrefix), options.watch) {}

VolumeWatcher::VolumeWatcher(core::Engine*, state::State* st, std::string volume_id, VolumeHub& hub)
    : state_(st), hub_(hub), strand_(hub.workers()) {
  core::BugOn(volume_id.empty(), "Volume ID is empty");
  prefix_ = std::string(core::VolumesPrefix) + volume_id;
  base::MutexLock lock(retry_gate_->mu);
  retry_gate_->watcher = this;
}

VolumeWatcher::~VolumeWatcher() { Stop(); }

void VolumeWatcher::Received(const kvstore::KVPtr& kv, uint64_t storage_generation) {
  // Under the shared watch's lock: only queued here.
  strand_.Post([this, kv, storage_generation] {
    core::Log().Debugf("Volume(%s): watcher resp: StorageGeneration=%d",
                       prefix_.substr(core::VolumesPrefix.size()), storage_generation);
    if (kv->Flags & kvstore::Deleted) return;
    auto [vol, derr] = Decode(*kv);
    if (derr) return;  // the record applied last stays
    // Newer than a record whose retry the clock holds: that retry would apply the older one over
    // it (or take its place while both wait for the volume's load). This one takes over, with a
    // first record's full apply if that was still owed.
    bool first = false;
    {
      base::MutexLock lock(apply_mu_);
      if (retry_ && retry_->Generation <= vol->Generation) {
        first = retry_first_;
        retry_.reset();
      }
    }
    ApplyInStrand(std::move(vol), first);
  });
}

base::Error VolumeWatcher::InitFrom(uint64_t min_generation) {
  core::Log().Infof("Volume(%s): init", prefix_);
  auto [feed, err] = hub_.records().Subscribe(
      prefix_, [this](const kvstore::KVPtr& kv, uint64_t gen) { Received(kv, gen); },
      min_generation);
  if (err) {
    core::Log().Errorf("Volume(%s): init failed: %v", prefix_, err);
    return err;
  }
  // Decoded, the record is kept only so: nobody else keeps its value.
  const kvstore::KVPtr initial = feed->TakeInitial();
  if (!initial) {
    core::Log().Errorf("Volume(%s) not found", prefix_);
    return core::ErrNotExist;
  }
  auto [vol, derr] = Decode(*initial);
  if (derr) return derr;
  feed_ = std::move(feed);
  state_->VolumeWatched(vol->VolumeID, vol->TargetGroup);
  base::MutexLock lock(apply_mu_);
  vol_ = std::move(vol);
  vm_ = state_->VolMgr.get();
  return nullptr;
}

base::Error VolumeWatcher::Start() {
  StartAsync()->Wait();
  return nullptr;
}

namespace {

// Sets the event when destroyed: whether its item ran or was dropped by a closing strand.
struct SetWhenDone {
  explicit SetWhenDone(std::shared_ptr<base::Event> e) : done(std::move(e)) {}
  ~SetWhenDone() { done->Set(); }
  std::shared_ptr<base::Event> done;
};

}  // namespace

std::shared_ptr<base::Event> VolumeWatcher::StartAsync() {
  auto done = std::make_shared<base::Event>();
  if (started_ || stopped_ || !feed_) {
    done->Set();
    return done;
  }
  started_ = true;
  auto guard = std::make_shared<SetWhenDone>(done);
  strand_.Post([this, guard] {
    VolumeRecord first;
    {
      base::MutexLock lock(apply_mu_);
      first = vol_;  // shared, not copied: nobody changes a record
    }
    if (first) ApplyInStrand(std::move(first), true, guard);
  });
  core::Log().Infof("Volume(%s): Start watching", prefix_);
  feed_->Open();
  return done;
}

void VolumeWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    base::MutexLock lock(retry_gate_->mu);
    retry_gate_->watcher = nullptr;
  }
  if (started_) core::Log().Infof("Volume(%s): Stopping watching volume", prefix_);
  if (feed_) {
    feed_->Close();
    state_->VolumeUnwatched(prefix_.substr(core::VolumesPrefix.size()));
  }
  // A record parked on a lock that a request holds goes now, with its place in the lock's queue:
  // waiting for that lock could take as long as the request (seconds).
  std::unique_ptr<state::ParkedLock> parked;
  {
    base::MutexLock lock(park_mu_);
    parking_closed_ = true;
    parked = std::move(parked_);
  }
  if (parked && state_->CancelParkedLock(*parked)) {
    core::Log().Infof("Volume(%s): dropped a record that waited for the volume's lock", prefix_);
    strand_.Resume();
  }
  strand_.Close();
  base::MutexLock lock(apply_mu_);
  if (retry_timer_) retry_timer_->Stop();
  retry_timer_.reset();
  retry_.reset();
}

void VolumeWatcher::ApplyInStrand(VolumeRecord next, bool first, std::shared_ptr<void> keep) {
  base::MutexLock lock(apply_mu_);
  // A volume that goes between the two attempts sends the record back through Apply, which
  // keeps it for the group's next load; each turn needs a group apply in between.
  while (!Apply(next, first)) {
    if (Park(next, first, keep)) return;
  }
}

bool VolumeWatcher::Park(VolumeRecord& next, bool first, std::shared_ptr<void>& keep) {
  const std::string id = next->VolumeID;
  auto parked = std::make_shared<Parked>(Parked{std::move(next), first, std::move(keep)});
  base::Result<std::shared_ptr<state::AttachedVolume>> locked;
  {
    base::MutexLock lock(park_mu_);
    if (parking_closed_) return true;  // stopping: the record goes with the watcher
    ORV_TEST_HOOK("monitor.volume.lock_busy");
    // Held before the lock can be handed over: the release may resume the strand at once.
    strand_.Hold();
    auto claim = std::make_unique<state::ParkedLock>();
    locked = state_->LockVolumeOrPark(
        id,
        [this, parked](std::shared_ptr<state::AttachedVolume> av) {
          // On the releasing task: the apply goes to the workers.
          if (hub_.workers().Post([this, parked, av] { Resumed(parked, av); })) return;
          // The pool is gone with the monitor: so is the record.
          {
            base::MutexLock plock(park_mu_);
            parked_.reset();
          }
          state_->UnlockVolume(*av);
          strand_.Resume();
        },
        claim.get());
    if (core::Err2ExitCode(locked.err) == core::ExitCode::Busy) {
      parked_ = std::move(claim);
      return true;
    }
  }
  strand_.Resume();  // this item goes on, and the strand waits for it as for any running item
  if (core::IsNotExist(locked.err)) {
    next = std::move(parked->next);
    keep = std::move(parked->keep);
    return false;
  }
  if (locked.err) {
    core::Log().Errorf("Volume(%s): failed to lock volume: %v", id, locked.err);
    return true;
  }
  // Let go meanwhile.
  ApplyLocked(std::move(parked->next), parked->first);
  state_->UnlockVolume(*locked.value);
  return true;
}

void VolumeWatcher::Resumed(const std::shared_ptr<Parked>& parked,
                            const std::shared_ptr<state::AttachedVolume>& av) {
  {
    base::MutexLock lock(park_mu_);
    parked_.reset();
  }
  {
    base::MutexLock lock(apply_mu_);
    // A record that waited for the volume's load is older than this one.
    const bool first = parked->first || waiting_first_;
    clearWaiting();
    ApplyLocked(std::move(parked->next), first);
  }
  state_->UnlockVolume(*av);
  parked->keep.reset();
  strand_.Resume();
}

base::Result<VolumeRecord> VolumeWatcher::Decode(const kvstore::KV& kv) const {
  // A record that does not decode is refused, not taken for a broken monitor: the group and
  // every other volume go on being served.
  auto vol = std::make_shared<core::Volume>();
  if (auto err = vol->FromData(kv.Value, kv.Generation)) {
    auto derr = core::Errorf(err, "Can't decode Volume(%s)", prefix_);
    core::Log().Errorf("%v", derr);
    return {nullptr, derr};
  }
  return {VolumeRecord(std::move(vol)), nullptr};
}

void VolumeWatcher::ApplyWaiting(uint64_t loaded_generation) {
  if (!has_waiting_.load()) return;
  // On the strand, behind the records already queued there (newer ones, which clear it), and
  // parked like them when a request holds the lock.
  auto done = std::make_shared<base::Event>();
  strand_.Post([this, loaded_generation, guard = std::make_shared<SetWhenDone>(done)] {
    VolumeRecord next;
    bool first = false;
    {
      base::MutexLock lock(apply_mu_);
      if (!waiting_) return;
      next = std::move(waiting_);
      first = waiting_first_;
      clearWaiting();
    }
    // The load read this record or a newer one, which the watch hands over in turn.
    if (next->Generation <= loaded_generation) return;
    core::Log().Infof("Volume(%s): loaded from generation %d, applying generation %d",
                      next->VolumeID, loaded_generation, next->Generation);
    ApplyInStrand(std::move(next), first, guard);
  });
  done->Wait();
}

void VolumeWatcher::ApplyIfBehind() {
  if (!started_ || stopped_) return;
  const VolumeRecord kept = Record();
  if (state_->AppliedEpoch(kept->VolumeID) >= kept->Epoch) return;
  core::Log().Infof("Volume(%s): applied record behind epoch %d, applying it again", kept->VolumeID,
                    kept->Epoch);
  strand_.Post([this] {
    VolumeRecord again;
    {
      base::MutexLock lock(apply_mu_);
      again = vol_;
    }
    // Newer records went before it; the state refuses it then.
    ApplyInStrand(std::move(again), false);
  });
}

bool VolumeWatcher::ImagesHold(const core::Volume& vol) const {
  for (const bool stub : {false, true}) {
    struct stat st {};
    if (stub && ::stat(vm_->GetDescriptor(vol, true).c_str(), &st) != 0 && errno == ENOENT) {
      continue;  // no stub made here
    }
    auto [size, err] = vm_->ReadVolumeSize(vol, stub);
    if (err || size < vol.Size) return false;
  }
  return true;
}

core::Volume VolumeWatcher::Kept() const { return *Record(); }

VolumeRecord VolumeWatcher::Record() const {
  base::MutexLock lock(apply_mu_);
  core::BugOn(!vol_, "Volume(%s): no record before Init", prefix_);
  return vol_;
}

void VolumeWatcher::clearWaiting() {
  waiting_.reset();
  waiting_first_ = false;
  has_waiting_.store(false);
}

bool VolumeWatcher::Apply(VolumeRecord& next, bool& first) {
  const std::string id = next->VolumeID;
  first = first || waiting_first_;  // a first record that waited still needs its full apply
  auto busy = [](const base::Error& err) {
    return core::Err2ExitCode(err) == core::ExitCode::Busy;
  };
  auto locked = state_->LockVolumeIfFree(id);
  if (busy(locked.err)) return false;
  if (core::IsNotExist(locked.err)) {
    ORV_TEST_HOOK("monitor.volume.not_loaded");
    // Not loaded yet: the group's apply is loading it, perhaps from a read of the store older
    // than this record. The record waits for that apply to hand it back (ApplyWaiting)...
    waiting_ = std::move(next);
    waiting_first_ = first;
    has_waiting_.store(true);
    // ...unless the apply loaded the volume and looked for a waiting record before this one was.
    locked = state_->LockVolumeIfFree(id);
    if (core::IsNotExist(locked.err)) {
      core::Log().Infof("Volume(%s): not loaded yet, generation %d waits for the group's apply", id,
                        waiting_->Generation);
      return true;
    }
    next = std::move(waiting_);
    if (busy(locked.err)) {
      clearWaiting();  // it goes with the caller, which parks it on the lock
      return false;
    }
  }
  clearWaiting();  // applied now, or older than this one
  if (locked.err) {
    core::Log().Errorf("Volume(%s): failed to lock volume: %v", id, locked.err);
    return true;
  }
  ApplyLocked(std::move(next), first);
  state_->UnlockVolume(*locked.value);
  return true;
}

void VolumeWatcher::ApplyLocked(VolumeRecord next, bool first) {
  if (ApplySteps(next, first)) {
    // Held: a retry waiting for an older record has nothing left to do.
    retry_.reset();
    retry_backoff_.Reset();
    if (retry_timer_) retry_timer_->Stop();
    retry_timer_.reset();
    return;
  }
  RetryLater(std::move(next), first);
}

bool VolumeWatcher::ApplySteps(const VolumeRecord& next, bool& first) {
  const std::string id = next->VolumeID;
  const bool retry = std::exchange(limits_due_, false);
  if (auto serr = state_->SetVolumeStateWithBlock(*next)) {
    // Made, with a block the kernel would not undo: the state owes and retries that, and the
    // rest of the record goes on.
    if (!state::SwitchMadeButBlocked(serr)) {
      core::Log().Errorf("Failed to set state for %s - %v", id, serr);
      return false;
    }
    core::Log().Warningf("Volume %s switched, its device still blocked: %v", id, serr);
  }
  // What the device holds since its load, or since the start found it kept by the kernel: a
  // first record that asks for no more grows, resyncs and limits nothing (a restart that
  // changed nothing runs no tool and writes nothing). Every apply takes it: after one, only the
  // kept record tells.
  std::optional<state::HeldDevice> held = state_->TakeHeldDevice(id);
  bool grow = next->Size > vol_->Size;
  bool limits = !state::SameLimits(next->Limits, vol_->Limits);
  if (first) {
    grow = !held || (held->Size ? next->Size > *held->Size : !ImagesHold(*next));
    limits = !held || !held->Limits || !state::SameLimits(*held->Limits, next->Limits);
  }
  if (grow) {
    if (auto gerr = vm_->Grow(*vol_, next->Size)) {
      core::Log().Errorf("Failed to grow volume %s - %v", id, gerr);
      return false;
    }
    if (auto rerr = state_->ResyncVolumeSize(*next)) {
      core::Log().Errorf("Failed to resync size %s - %v", id, rerr);
      return false;
    }
  }
  if (limits || (limits_owed_ && retry)) {
    // A failure leaves them owed rather than the kept record behind: the record itself is
    // applied, and a kept record that never moved on would grow and resync again every time.
    if (auto lerr = vm_->SetLimits(*next)) {
      const std::string refusal = base::ErrText(lerr);
      if (std::find(limits_refusals_.begin(), limits_refusals_.end(), refusal) ==
          limits_refusals_.end()) {
        core::Log().Errorf("Failed to set limits for volume %s - %v", id, lerr);
        constexpr size_t kRefusalsKept = 4;
        if (limits_refusals_.size() == kRefusalsKept)
          limits_refusals_.erase(limits_refusals_.begin());
        limits_refusals_.push_back(refusal);
      } else {
        core::Log().Debugf("Volume(%s): limits refused again", id);
      }
      limits_owed_ = true;
      first = false;  // its retry writes the owed limits against the kept record
    } else {
      if (!limits_refusals_.empty()) core::Log().Infof("Limits of volume %s hold again", id);
      limits_refusals_.clear();
      limits_owed_ = false;
    }
  }
  vol_ = next;
  // The state's applied volume is this record once the switch above brought it level: then the
  // two hold one copy.
  state_->ShareRecord(vol_);
  return !limits_owed_;  // owed limits keep the retry going
}

void VolumeWatcher::RetryLater(VolumeRecord next, bool first) {
  retry_ = std::move(next);
  retry_first_ = first;
  if (retry_timer_) return;  // armed already: it takes this record
  // Told once per run of failures: a device that keeps refusing does not grow the log.
  const bool told = retry_backoff_.Nominal() != base::BackoffOptions{}.initial;
  const std::chrono::nanoseconds pause = retry_backoff_.Next();
  core::Log().Print(told ? base::Level::kDebug : base::Level::kInfo,
                    base::Sprintf("Volume(%s): generation %d applied again in %v", retry_->VolumeID,
                                  retry_->Generation, pause));
  retry_timer_ = hub_.clock().AfterFunc(pause, [gate = retry_gate_] {
    base::MutexLock lock(gate->mu);
    if (gate->watcher == nullptr) return;
    VolumeWatcher* w = gate->watcher;
    w->strand_.Post([w] { w->Retry(); });
  });
}

void VolumeWatcher::Retry() {
  VolumeRecord next;
  bool first = false;
  {
    base::MutexLock lock(apply_mu_);
    retry_timer_.reset();
    if (!retry_) return;
    next = std::move(retry_);
    first = retry_first_;
    limits_due_ = true;
  }
  ApplyInStrand(std::move(next), first);
}

}  // namespace monitor
