// Runs prioritized tasks one at a time in a worker task, the highest priority first, with at most
// one pending task per priority, and retries a failed task after a growing hold-off.
//
//   taskloop::TaskLoop loop;
//   loop.Config.MaxRetryHoldoffPeriodMs = 60000;
//   loop.Schedule(3, [&] { return Assign(loop); });  // Assign tests loop.IsCancelled()
//   loop.ScheduleAfter(3, 2s, [&] { return Assign(loop); });  // the same, 2 s from now
//   ...
//   loop.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wait_group.h"

namespace taskloop {

// No error means success.
using Task = std::function<base::Error()>;

struct Config {
  bool ExecuteOnce = false;  // a failed task is not retried
  uint64_t MaxRetryHoldoffPeriodMs = 0;
  // Run by the worker once it has run every task filed to run now, outside the loop's lock: the
  // end of a burst of work. A task filed meanwhile may already run beside it.
  std::function<void()> OnIdle;
};

class TaskLoop {
 public:
  explicit TaskLoop(base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // Stop.
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Set before the first Schedule.
  taskloop::Config Config;

  // Files the task under its priority, replacing a pending one and the retry that waits under
  // it, and makes sure the worker runs. Priority 0 never runs. May be called from a running task.
  void Schedule(uint64_t priority, Task task) ORV_EXCLUDES(mu_);
  // Schedule, `delay` from now on the loop's clock. A delayed task still waiting under the
  // priority is replaced; neither Schedule nor a retry touches it. Dropped while Stop is under
  // way. May be called from a running task.
  void ScheduleAfter(uint64_t priority, std::chrono::nanoseconds delay, Task task)
      ORV_EXCLUDES(mu_);
  // Asks the running task to give up; pending tasks, retries and delayed tasks are kept.
  void Cancel() ORV_EXCLUDES(mu_);
  bool IsCancelled() const { return task_cancelled_.load(); }
  // True from a Schedule, or the firing of a retry or a delayed task, until the worker has run
  // every task filed to run now: false while the loop only waits on its clock, or has nothing.
  // For tests that move a fake clock only once the task under way has ended.
  bool Busy() ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return running_;
  }
  // Ends the worker after its current task, and waits for it and for every timer of a retry or a
  // delayed task that is firing; pending tasks, retries and delayed tasks are dropped, and what
  // they hold is released before it returns. The next Schedule starts afresh.
  void Stop() ORV_EXCLUDES(mu_);

  // The loop's own lock, which Schedule, Cancel, Stop and the worker take: while it is held the
  // pending tasks and the running state stay as they are. A task holding it must not call them.
  void Lock() ORV_ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() ORV_RELEASE(mu_) { mu_.Unlock(); }

  // The hold-off before the retry that follows `fails` consecutive failures.
  static std::chrono::milliseconds RetryHoldoff(uint64_t fails, uint64_t max_ms);

 private:
  // A task waiting on a timer of the loop's clock: a failed task for its hold-off, or a delayed
  // one. At most one of each kind per priority.
  enum class Kind { kRetry, kDelayed };
  struct Timed {
    uint64_t id = 0;
    Task task;
    std::unique_ptr<base::Timer> timer;
  };
  using TimedMap = std::map<uint64_t, Timed>;  // by priority

  TimedMap& TimedLocked(Kind kind) ORV_REQUIRES(mu_) {
    return kind == Kind::kRetry ? retries_ : delayed_;
  }
  // The pending tasks and the stop context, unless there already.
  void StartLocked() ORV_REQUIRES(mu_);
  void ScheduleLocked(uint64_t priority, Task task) ORV_REQUIRES(mu_);
  // Schedule under the lock: the retry it drops goes to `dropped`, to be destroyed unlocked.
  void ScheduleNewLocked(uint64_t priority, Task task, std::vector<Task>& dropped)
      ORV_REQUIRES(mu_);
  void Worker(base::Context stop) ORV_EXCLUDES(mu_);
  void ArmLocked(Kind kind, uint64_t priority, Task task, std::chrono::nanoseconds d)
      ORV_REQUIRES(mu_);
  void Fire(Kind kind, uint64_t priority, uint64_t id) ORV_EXCLUDES(mu_);
  // Takes the entry out and returns its task, to be destroyed unlocked. False in `stopped` when
  // its timer had fired already: the firing then finds the entry gone and does nothing.
  Task TakeTimedLocked(Kind kind, TimedMap::iterator it, bool* stopped = nullptr) ORV_REQUIRES(mu_);

  // Constant after construction.
  base::Clock& clock_;
  // Any task.
  std::atomic<bool> task_cancelled_{false};
  base::WaitGroup wg_;
  // Under the loop's lock.
  base::Mutex mu_;
  bool running_ ORV_GUARDED_BY(mu_) = false;
  std::optional<std::map<uint64_t, Task>> tasks_ ORV_GUARDED_BY(mu_);
  uint64_t fails_ ORV_GUARDED_BY(mu_) = 0;
  std::optional<base::ContextWithCancel> stop_ctx_ ORV_GUARDED_BY(mu_);
  TimedMap retries_ ORV_GUARDED_BY(mu_);
  TimedMap delayed_ ORV_GUARDED_BY(mu_);
  uint64_t next_timed_id_ ORV_GUARDED_BY(mu_) = 1;
};

}  // namespace taskloop
