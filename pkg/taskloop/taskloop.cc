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
  base::MutexLock lock(mu_);
  ScheduleLocked(priority, std::move(task));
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
      if (!Config.ExecuteOnce) {
        const auto holdoff = RetryHoldoff(fails_, Config.MaxRetryHoldoffPeriodMs);
        wg_.Add(1);
        std::thread([this, stop, priority, holdoff, task = std::move(task)]() mutable {
          base::RunTaskBody("taskloop retry", [&] {
            if (!clock_.Sleep(stop, holdoff)) Schedule(priority, std::move(task));
          });
          // A dropped retry lets go of its task before Stop may return: what the task holds
          // may belong to the loop's owner.
          task = nullptr;
          wg_.Done();
        }).detach();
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
    base::MutexLock lock(mu_);
    if (stop_ctx_) stop_ctx_->cancel();
  }
  Cancel();
  wg_.Wait();
  base::MutexLock lock(mu_);
  tasks_.reset();
  stop_ctx_.reset();
}

}  // namespace taskloop
