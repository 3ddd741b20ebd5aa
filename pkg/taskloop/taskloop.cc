#include "pkg/taskloop/taskloop.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/test_hook.h"
#include "pkg/core/log.h"

namespace taskloop {

namespace {
constexpr std::array<uint64_t, 5> kHoldoffMs = {0, 100, 500, 1000, 10000};
}  // namespace

std::chrono::milliseconds TaskLoop::RetryHoldoff(uint64_t fails, uint64_t max_ms) {
  if (fails >= kHoldoffMs.size()) return std::chrono::milliseconds(max_ms);
  return std::chrono::milliseconds(std::min(kHoldoffMs[fails], max_ms));
}

TaskLoop::~TaskLoop() { Stop(); }

void TaskLoop::Schedule(uint64_t priority, Task task) {
  std::vector<Task> dropped;
  base::MutexLock lock(mu_);
  ScheduleNewLocked(priority, std::move(task), dropped);
}

void TaskLoop::ScheduleNewLocked(uint64_t priority, Task task, std::vector<Task>& dropped) {
  // New work runs at once; the retry of older work under this priority would only repeat it.
  if (auto it = retries_.find(priority); it != retries_.end()) {
    dropped.push_back(TakeTimedLocked(Kind::kRetry, it));
  }
  ScheduleLocked(priority, std::move(task));
}

void TaskLoop::ScheduleAfter(uint64_t priority, std::chrono::nanoseconds delay, Task task) {
  std::vector<Task> dropped;
  base::MutexLock lock(mu_);
  if (stop_ctx_ && stop_ctx_->ctx.IsDone()) {
    dropped.push_back(std::move(task));
    return;
  }
  // A loop not started yet starts here, so that its Stop drops the delayed task.
  StartLocked();
  if (auto it = delayed_.find(priority); it != delayed_.end()) {
    bool stopped = false;
    Task earlier = TakeTimedLocked(Kind::kDelayed, it, &stopped);
    // One that fell due already is filed now, as its firing, which finds it gone, would have.
    if (stopped) {
      dropped.push_back(std::move(earlier));
    } else {
      ScheduleNewLocked(priority, std::move(earlier), dropped);
    }
  }
  ArmLocked(Kind::kDelayed, priority, std::move(task), delay);
}

Task TaskLoop::TakeTimedLocked(Kind kind, TimedMap::iterator it, bool* stopped) {
  // A timer stopped before it fired leaves the wait group here; one firing now finds its entry
  // gone and leaves it itself.
  const bool was_armed = it->second.timer->Stop();
  if (was_armed) wg_.Done();
  if (stopped) *stopped = was_armed;
  Task task = std::move(it->second.task);
  TimedLocked(kind).erase(it);
  return task;
}

void TaskLoop::ArmLocked(Kind kind, uint64_t priority, Task task, std::chrono::nanoseconds d) {
  const uint64_t id = next_timed_id_++;
  wg_.Add(1);
  Timed& t = TimedLocked(kind)[priority];
  t.id = id;
  t.task = std::move(task);
  t.timer = clock_.AfterFunc(d, [this, kind, priority, id] { Fire(kind, priority, id); });
}

void TaskLoop::Fire(Kind kind, uint64_t priority, uint64_t id) {
  // Fired, the entry not looked at yet: a Stop or a replacement now finds the timer not armed.
  ORV_TEST_HOOK("taskloop.timer.fired");
  std::vector<Task> dropped;
  {
    base::MutexLock lock(mu_);
    TimedMap& timed = TimedLocked(kind);
    auto it = timed.find(priority);
    if (it != timed.end() && it->second.id == id) {
      Task task = std::move(it->second.task);
      timed.erase(it);
      if (stop_ctx_ && !stop_ctx_->ctx.IsDone()) {
        ScheduleNewLocked(priority, std::move(task), dropped);
      } else {
        dropped.push_back(std::move(task));
      }
    }
  }
  // A dropped task is let go of before Stop may return: what it holds may belong to the loop's
  // owner.
  dropped.clear();
  wg_.Done();
}

void TaskLoop::StartLocked() {
  if (tasks_) return;
  tasks_.emplace();
  stop_ctx_ = base::WithCancel(base::Background());
}

void TaskLoop::ScheduleLocked(uint64_t priority, Task task) {
  StartLocked();
  // A newer task of the same priority is new work: its failures count from zero.
  if (tasks_->contains(priority)) fails_ = 0;
  (*tasks_)[priority] = std::move(task);
  if (running_) {
    core::Log().Infof("Loop(%p): is already running", static_cast<const void*>(this));
    return;
  }
  running_ = true;
  wg_.Add(1);
  std::thread([this, stop = stop_ctx_->ctx] {
    base::RunTaskBody("taskloop", [&] { Worker(stop); });
  }).detach();
}

void TaskLoop::Worker(base::Context stop) {
  base::MutexLock lock(mu_);
  core::Log().Debugf("Loop(%p): started", static_cast<const void*>(this));
  while (!stop.IsDone()) {
    auto it = tasks_->end();
    for (auto i = tasks_->begin(); i != tasks_->end(); ++i) {
      if (i->first > 0) it = i;  // ascending: the last one is the highest
    }
    if (it == tasks_->end()) {
      tasks_->clear();  // only priority 0 can be left: it never runs
      break;
    }
    const uint64_t priority = it->first;
    Task task = std::move(it->second);
    tasks_->erase(it);
    task_cancelled_ = false;
    lock.Unlock();
    base::Error err = task();
    lock.Lock();
    if (err) {
      core::Log().Errorf("task failed: %s", err);
      ++fails_;
      // Work filed under the priority while the task ran supersedes its retry; so does Stop.
      if (!Config.ExecuteOnce && !stop.IsDone() && !tasks_->contains(priority)) {
        const auto holdoff = RetryHoldoff(fails_, Config.MaxRetryHoldoffPeriodMs);
        if (holdoff.count() == 0) {
          (*tasks_)[priority] = std::move(task);
        } else {
          std::vector<Task> dropped;
          if (auto r = retries_.find(priority); r != retries_.end()) {
            dropped.push_back(TakeTimedLocked(Kind::kRetry, r));
          }
          ArmLocked(Kind::kRetry, priority, std::move(task), holdoff);
        }
      }
    } else {
      fails_ = 0;
    }
  }
  running_ = false;
  core::Log().Debugf("Loop(%p): done", static_cast<const void*>(this));
  lock.Unlock();
  if (Config.OnIdle) Config.OnIdle();
  wg_.Done();
}

void TaskLoop::Cancel() {
  base::MutexLock lock(mu_);
  if (!running_) return;
  core::Log().Infof("Loop(%p): cancelling", static_cast<const void*>(this));
  task_cancelled_ = true;
}

void TaskLoop::Stop() {
  {
    std::vector<Task> dropped;
    base::MutexLock lock(mu_);
    if (stop_ctx_) stop_ctx_->cancel();
    for (Kind kind : {Kind::kRetry, Kind::kDelayed}) {
      TimedMap& timed = TimedLocked(kind);
      while (!timed.empty()) dropped.push_back(TakeTimedLocked(kind, timed.begin()));
    }
  }
  Cancel();
  wg_.Wait();
  base::MutexLock lock(mu_);
  tasks_.reset();
  stop_ctx_.reset();
}

}  // namespace taskloop
