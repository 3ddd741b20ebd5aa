#include "pkg/taskloop/taskloop.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/process.h"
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
  // New work runs at once; the retry of older work under this priority would only repeat it.
  if (auto it = retries_.find(priority); it != retries_.end()) DropRetryLocked(it, dropped);
  ScheduleLocked(priority, std::move(task));
}

void TaskLoop::DropRetryLocked(std::map<uint64_t, Retry>::iterator it, std::vector<Task>& dropped) {
  // A timer stopped before it fired leaves the wait group here; one firing now finds its entry
  // gone and leaves it itself.
  if (it->second.timer->Stop()) wg_.Done();
  dropped.push_back(std::move(it->second.task));
  retries_.erase(it);
}

void TaskLoop::ArmRetryLocked(uint64_t priority, Task task, std::chrono::milliseconds holdoff) {
  const uint64_t id = next_retry_id_++;
  wg_.Add(1);
  Retry& r = retries_[priority];
  r.id = id;
  r.task = std::move(task);
  r.timer = clock_.AfterFunc(holdoff, [this, priority, id] { FireRetry(priority, id); });
}

void TaskLoop::FireRetry(uint64_t priority, uint64_t id) {
  Task task;
  {
    base::MutexLock lock(mu_);
    auto it = retries_.find(priority);
    if (it != retries_.end() && it->second.id == id) {
      task = std::move(it->second.task);
      retries_.erase(it);
      if (stop_ctx_ && !stop_ctx_->ctx.IsDone()) ScheduleLocked(priority, std::move(task));
    }
  }
  // A dropped retry lets go of its task before Stop may return: what the task holds may belong
  // to the loop's owner.
  task = nullptr;
  wg_.Done();
}

void TaskLoop::ScheduleLocked(uint64_t priority, Task task) {
  if (!tasks_) {
    tasks_.emplace();
    stop_ctx_ = base::WithCancel(base::Background());
  }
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
          if (auto r = retries_.find(priority); r != retries_.end()) DropRetryLocked(r, dropped);
          ArmRetryLocked(priority, std::move(task), holdoff);
        }
      }
    } else {
      fails_ = 0;
    }
  }
  running_ = false;
  core::Log().Debugf("Loop(%p): done", static_cast<const void*>(this));
  lock.Unlock();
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
    while (!retries_.empty()) DropRetryLocked(retries_.begin(), dropped);
  }
  Cancel();
  wg_.Wait();
  base::MutexLock lock(mu_);
  tasks_.reset();
  stop_ctx_.reset();
}

}  // namespace taskloop
