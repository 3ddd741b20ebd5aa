// Follows one target group that holds this node: applies it to the state, keeps a volume watcher
// for every volume attached to it, and reports the apply state in this node's record of the
// group.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "kvstore/kvstore.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"
#include "pkg/monitor/apply_state_machine.h"
#include "pkg/monitor/root_watcher.h"
#include "pkg/monitor/volume_watcher.h"
#include "pkg/state/state.h"
#include "pkg/watcher/fanout.h"

namespace core {
class Engine;
}

namespace monitor {

// Reads and writes of this node's record in a group before a failed one is left to the retry.
inline constexpr int kNodeStateAttempts = 3;

class TargetGroupWatcher : public watcher::Watcher {
 public:
  // group: the group as the root read it; the state is handed the group as the watcher's own
  // records show it at Init (the records its volumes come from). options.fanout is set.
  TargetGroupWatcher(core::Engine* eng, state::State* st, std::string node_id,
                     std::unique_ptr<core::TargetGroup> group, WatcherOptions options = {});
  // Cancels a pending retry and closes the watches; the state keeps the group (Stop drops it).
  ~TargetGroupWatcher() override;

  // Before the monitor's start, a volume record that cannot be read leaves the group held by the
  // state (Held): the start keeps what the kernel serves for it, and the watcher is kept and
  // retries it like a group whose load failed.
  base::Error Init() override;
  // Init failed, and the state holds the group for this watcher's retry. Parent's task.
  bool Held() const { return held_; }
  // Init failed, not held, for a reason a later read may mend (the store's answer, a volume's
  // record): the parent reads the group again. Records of the group that do not decode wait for
  // their next change. Parent's task.
  bool ReadAgain() const { return read_again_; }
  // Success at once when the watch runs already.
  base::Error Start() override;
  // Cancels a pending retry and waits for a running one, closes the watch, drops the group from
  // the state and stops the volume watchers. No sync runs after it.
  void Stop() override;
  // After a Start that failed because the group's load at the monitor's start failed: watches
  // and retries the group like any failed one, so that one group does not keep the whole
  // monitor from starting.
  void ResumeAfterFailedStart();

  // The handling of one change set, on the watcher's strand; public for the tests.
  void OnChange(const kvstore::WatchResponse& resp);
  // One sync of the stored group; any task.
  void SyncTargetGroup() ORV_EXCLUDES(sync_mu_);

  const std::string& id() const { return id_; }
  ApplyState CurrentState() const { return fsm_.Current(); }
  bool RetryPending() const { return pending_.load() != 0; }
  bool HasVolumeWatcher(const std::string& volume_id) const ORV_EXCLUDES(vol_mu_) {
    base::MutexLock lock(vol_mu_);
    return vol_watchers_.count(volume_id) != 0;
  }
  // The record the volume's watcher applied last; null without a watcher. For the tests.
  VolumeRecord VolumeRecordOf(const std::string& volume_id) const ORV_EXCLUDES(vol_mu_) {
    base::MutexLock lock(vol_mu_);
    auto it = vol_watchers_.find(volume_id);
    return it == vol_watchers_.end() ? nullptr : it->second->Record();
  }

 private:
  bool processNodeKey(const kvstore::KV& kv);
  void processLunKey(const kvstore::KV& kv);
  // Its first record at least of that generation (the volume's newest LUN record in the group
  // read): the one written with the LUN or a later one.
  base::Error addVolumeWatcher(const std::string& volume_id, uint64_t min_generation)
      ORV_REQUIRES(vol_mu_);
  void startVolumeWatcher(const std::string& volume_id) ORV_REQUIRES(vol_mu_);
  // Every registered one, a few at a time.
  void startVolumeWatchers() ORV_REQUIRES(vol_mu_);
  void stopVolumeWatcher(const std::string& volume_id) ORV_REQUIRES(vol_mu_);
  // Stops the watchers of the volumes not named.
  void stopUnnamed(const std::map<std::string, uint64_t>& named) ORV_REQUIRES(vol_mu_);
  // After an apply that loaded these records: each watcher's record that came while its volume
  // was not loaded, when newer.
  void applyWaitingRecords(const state::VolumePtrMap& loaded) ORV_REQUIRES(vol_mu_);
  // After an apply: watchers for the volumes of unwatched_ that the read found; the first
  // failure is returned, and that volume stays for the next sync.
  base::Error watchUnwatched(const state::VolumePtrMap& read) ORV_REQUIRES(vol_mu_);

  void OnEnter(ApplyState entered, const base::Error& err);
  void updateNodeState(std::string_view state, const base::Error& err);
  void scheduleRetry() ORV_EXCLUDES(retry_mu_);
  // No retry is armed or starts once it returns; one already queued on the strand goes with it.
  void cancelRetry() ORV_EXCLUDES(retry_mu_);
  base::Error syncLocked() ORV_REQUIRES(sync_mu_);
  // An error that is also fired as "error".
  base::Error Fail(base::Error err);

  // Constant after construction.
  core::Engine* const eng_;
  state::State* const state_;
  const std::string node_id_;
  const std::string id_;
  const std::string prefix_;
  const WatcherOptions options_;
  // Only its id is used: the key of this node's record and the state's lookups.
  core::TargetGroup key_group_;

  // Parent's task until Init handed it to the state.
  std::unique_ptr<core::TargetGroup> made_;
  bool held_ = false;        // parent's task
  bool read_again_ = false;  // parent's task
  // Changed from the parent's task and the watch task; held across a child's Init, Start and
  // Stop, so before any volume lock.
  mutable base::Mutex vol_mu_ ORV_ACQUIRED_AFTER(sync_mu_);
  std::map<std::string, std::unique_ptr<VolumeWatcher>> vol_watchers_ ORV_GUARDED_BY(vol_mu_);
  // Volumes of this node's new LUNs whose record could not be read, or whose watcher could not
  // be made, when their LUN came: the sync makes their watchers.
  std::set<std::string> unwatched_ ORV_GUARDED_BY(vol_mu_);
  // A LUN's deletion came without its record: the next applied sync stops the watchers of the
  // volumes the group no longer names.
  bool prune_ ORV_GUARDED_BY(vol_mu_) = false;

  // The sync step; held across the read and the apply.
  base::Mutex sync_mu_;
  // The records of the group as last read, but for its LUNs: the group that Stop removes when the
  // state holds none of this watcher.
  kvstore::KVList tg_kvs_ ORV_GUARDED_BY(sync_mu_);
  // False while the state holds no applied group for this watcher (its load at start failed).
  bool in_state_ ORV_GUARDED_BY(sync_mu_) = false;
  // The last sync found no group record: deleted under the apply (its watcher is about to stop),
  // which is the tool's doing, not a fault. Read by the entering action of "failed".
  std::atomic<bool> gone_{false};

  // Retry of a failed sync: a timer of the clock that queues the sync on the watcher's strand,
  // so that a waiting retry holds no thread.
  struct RetryGate {
    base::Mutex mu;
    // Set by Stop: a timer that fires afterwards does nothing.
    bool closed ORV_GUARDED_BY(mu) = false;
  };
  std::atomic<uint32_t> pending_{0};
  // Shared with the timer's function, which may run while Stop ends the timer.
  const std::shared_ptr<RetryGate> retry_gate_ = std::make_shared<RetryGate>();
  base::Mutex retry_mu_ ORV_ACQUIRED_AFTER(sync_mu_, vol_mu_);
  std::unique_ptr<base::Timer> retry_timer_ ORV_GUARDED_BY(retry_mu_);

  ApplyStateMachine fsm_;
  // The group's share of the root's watch; its strand runs the change sets and the retries.
  watcher::FanoutWatcher base_;
};

// The pairs of one group in a listing of "/tcm": its record and everything below it (a plain
// prefix match would also take a group whose id begins with this one).
kvstore::KVList GroupPairs(const kvstore::KVList& kvs, const std::string& id);

// The group of a listing whose records are exactly those of one group; null when there is no
// group record.
std::unique_ptr<core::TargetGroup> BuildGroup(const kvstore::KVList& group_kvs);

}  // namespace monitor
