// Follows one volume's record and applies its access states, size and limits to the node.
//
// The volume watchers of a monitor share one store watch of every volume record and one pool of
// workers (VolumeHub): a watcher is a subscription to its key and a strand of the pool, so a node
// of a thousand volumes runs a few threads for them, not two per volume. Each volume's records
// are still applied one at a time, in generation order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "base/mutex.h"
#include "kvstore/kvstore.h"
#include "pkg/core/volume.h"
#include "pkg/watcher/pool.h"
#include "pkg/watcher/shared_watch.h"
#include "pkg/watcher/watcher.h"

namespace core {
class Engine;
}
namespace state {
class State;
struct AttachedVolume;
struct ParkedLock;
}  // namespace state
namespace volmgr {
class VolumeMgr;
}

namespace monitor {

// A decoded volume record. Nobody changes one: the watcher's record last applied is the same
// object as the state's applied volume while the two agree (State::ShareRecord).
using VolumeRecord = std::shared_ptr<const core::Volume>;

struct VolumeHubOptions {
  // Workers of the applies: the disk-image tool and the kernel writes of a few volumes at once.
  // No worker waits for a volume lock that a request holds: the apply parks on the lock, and the
  // lock's release hands it back to the workers.
  size_t apply_workers = 8;
  watcher::SharedWatchOptions watch;
};

// What the volume watchers of one monitor share. Outlives them.
class VolumeHub {
 public:
  explicit VolumeHub(core::Engine* eng, VolumeHubOptions options = {});
  VolumeHub(const VolumeHub&) = delete;
  VolumeHub& operator=(const VolumeHub&) = delete;

  // The full read of every volume record and the watch from it; its failure is returned.
  base::Error Start() { return records_.Start(); }
  // No record is handed to a watcher afterwards.
  void Stop() { records_.Stop(); }

  watcher::SharedWatch& records() { return records_; }
  // Paces the records applied again after a failure.
  base::Clock& clock() const { return clock_; }
  watcher::WorkPool& workers() { return workers_; }

 private:
  base::Clock& clock_;
  // Declared so that the watch, whose handlers post to the pool, goes first.
  watcher::WorkPool workers_;
  watcher::SharedWatch records_;
};

class VolumeWatcher : public watcher::Watcher {
 public:
  // An empty id is a Bug. The hub's watch runs (Start) before Init.
  VolumeWatcher(core::Engine* eng, state::State* st, std::string volume_id, VolumeHub& hub);
  // Stop.
  ~VolumeWatcher() override;

  // NotExist (12) without a record; an error for a record that does not decode.
  base::Error Init() override { return InitFrom(0); }
  // Init from a record at least of that generation: one the hub's watch has not brought yet is
  // read from the store.
  base::Error InitFrom(uint64_t min_generation);
  // Applies the record read at Init once (the kernel may hold an older one from before the
  // monitor started), then applies every newer record. Returns when the first apply is done.
  // A second Start does nothing.
  base::Error Start() override;
  // Start without waiting: the event is set once the first apply is done (or dropped by Stop).
  std::shared_ptr<base::Event> StartAsync();
  // No record is applied once it returns. It waits for an apply that runs, never for a volume
  // lock: a record parked on the lock a request holds is dropped (a watcher made again reads
  // the record anew).
  void Stop() override ORV_EXCLUDES(apply_mu_, park_mu_);

  // The shared watch's handler of the volume's records: queues the record's apply on the strand
  // and returns. Public for the tests, which hand records in as the watch does.
  void Received(const kvstore::KVPtr& kv, uint64_t storage_generation);

  // After the group's apply loaded the volume from a record of this generation: applies a newer
  // record that the watch handed over before the volume was loaded, on the strand, and returns
  // once it is done. Any task but the strand's.
  void ApplyWaiting(uint64_t loaded_generation) ORV_EXCLUDES(apply_mu_);
  // After the group's apply: when the state's applied record is behind this watcher's (it took
  // a new attach of the volume, with epoch 0, after this record came), applies it again on the
  // strand. Does not wait.
  void ApplyIfBehind() ORV_EXCLUDES(apply_mu_);

  // A copy of the record last applied in full; after Init.
  core::Volume Kept() const ORV_EXCLUDES(apply_mu_);
  // The record last applied in full (the one read at Init until the first apply), itself.
  VolumeRecord Record() const ORV_EXCLUDES(apply_mu_);

 private:
  // A record parked on the volume's lock, with what lives until its apply is done.
  struct Parked {
    VolumeRecord next;
    bool first = false;
    std::shared_ptr<void> keep;
  };
  // Takes the volume's lock unless somebody else holds it, applies `next` under it (ApplyLocked)
  // and lets it go. first: the record read at Init, applied over whatever the kernel held. A
  // volume not loaded yet keeps the record waiting. False, with `next` the record to apply, when
  // the lock is held.
  bool Apply(VolumeRecord& next, bool& first) ORV_REQUIRES(apply_mu_);
  // With the volume's lock held by the caller: states, then a larger size, then changed limits.
  // A step that fails keeps the record applied last, and the record is applied again on the
  // clock (RetryLater) until it holds or a newer one comes.
  void ApplyLocked(VolumeRecord next, bool first) ORV_REQUIRES(apply_mu_);
  // The steps of ApplyLocked; false when one failed, with `first` what the record's next try
  // takes: a record whose switch and size hold is applied again against the kept record.
  bool ApplySteps(const VolumeRecord& next, bool& first) ORV_REQUIRES(apply_mu_);
  void RetryLater(VolumeRecord next, bool first) ORV_REQUIRES(apply_mu_);
  // The strand's item of the retry: the record waiting for it, unless a newer one held since.
  void Retry() ORV_EXCLUDES(apply_mu_, park_mu_);
  // A strand item's apply. When a request holds the volume's lock, the record parks on that lock
  // and the strand holds its later records meanwhile; the lock's release hands the apply back to
  // the workers (Resumed), which go on with the other volumes until then. `keep` lives until the
  // apply is done or dropped.
  void ApplyInStrand(VolumeRecord next, bool first,
                     std::shared_ptr<void> keep = nullptr) ORV_EXCLUDES(apply_mu_, park_mu_);
  // From ApplyInStrand, after Apply found the lock held. False, with the record back in `next`,
  // when the volume went meanwhile; true once the record is parked, applied or dropped.
  bool Park(VolumeRecord& next, bool first, std::shared_ptr<void>& keep)
      ORV_REQUIRES(apply_mu_) ORV_EXCLUDES(park_mu_);
  // On a worker, with the lock handed over to the parked record: applies it, lets the lock go
  // and resumes the strand.
  void Resumed(const std::shared_ptr<Parked>& parked,
               const std::shared_ptr<state::AttachedVolume>& av) ORV_EXCLUDES(apply_mu_, park_mu_);
  void clearWaiting() ORV_REQUIRES(apply_mu_);
  // Whether the images of the volume hold its size: the real one, and the stub where there is
  // one. Reads their descriptors, runs no tool.
  bool ImagesHold(const core::Volume& vol) const;
  // The record of a watched pair; a record that does not decode is an error, logged.
  base::Result<VolumeRecord> Decode(const kvstore::KV& kv) const;

  state::State* state_;
  VolumeHub& hub_;
  volmgr::VolumeMgr* vm_ = nullptr;
  std::string prefix_;
  bool started_ = false;  // parent's task
  bool stopped_ = false;  // parent's task
  // Held across an apply and while it parks. Every apply runs on the strand, so it guards the
  // records against readers (Kept, ApplyWaiting's check). Taken after the volume's lock by a
  // parked apply that was handed the lock, so nothing holding it waits for a volume lock.
  mutable base::Mutex apply_mu_;
  VolumeRecord vol_ ORV_GUARDED_BY(apply_mu_);
  // The last write of the limits failed: the retry on the clock writes them again, changed or
  // not (a record only when it changes them: one per path change would refuse as often).
  bool limits_owed_ ORV_GUARDED_BY(apply_mu_) = false;
  // Set by Retry for its apply, which may park first: that apply writes the owed limits.
  bool limits_due_ ORV_GUARDED_BY(apply_mu_) = false;
  // The refusals of the limits logged since they last held, the newest few: one that comes back
  // (two causes taking turns) is not logged again.
  std::vector<std::string> limits_refusals_ ORV_GUARDED_BY(apply_mu_);
  // The newest record that found the volume not loaded (a group's apply that read the store
  // before the record was written may be loading the volume from an older one).
  VolumeRecord waiting_ ORV_GUARDED_BY(apply_mu_);
  // The waiting record (or one it replaced) is the one read at Init.
  bool waiting_first_ ORV_GUARDED_BY(apply_mu_) = false;
  // The record that did not hold, for its retry; the back-off of its tries; the armed pause.
  VolumeRecord retry_ ORV_GUARDED_BY(apply_mu_);
  bool retry_first_ ORV_GUARDED_BY(apply_mu_) = false;
  base::Backoff retry_backoff_ ORV_GUARDED_BY(apply_mu_);
  std::unique_ptr<base::Timer> retry_timer_ ORV_GUARDED_BY(apply_mu_);
  // What the pause's function reaches the strand by; Stop clears it, so that none fired late
  // posts to a watcher that is going.
  struct RetryGate {
    base::Mutex mu;
    VolumeWatcher* watcher ORV_GUARDED_BY(mu) = nullptr;
  };
  const std::shared_ptr<RetryGate> retry_gate_ = std::make_shared<RetryGate>();
  // Set with waiting_: the group's check after every apply waits for no running switch.
  std::atomic<bool> has_waiting_{false};
  // The claim of a record parked on the volume's lock, until the lock is handed to it or Stop
  // cancels it; closed by Stop, after which a record that finds the lock held is dropped.
  base::Mutex park_mu_ ORV_ACQUIRED_AFTER(apply_mu_);
  std::unique_ptr<state::ParkedLock> parked_ ORV_GUARDED_BY(park_mu_);
  bool parking_closed_ ORV_GUARDED_BY(park_mu_) = false;
  // The subscription to the record, between Init and Stop.
  std::unique_ptr<watcher::SharedWatch::Feed> feed_;
  // Last: the strand's items use the members above.
  watcher::Strand strand_;
};

}  // namespace monitor
