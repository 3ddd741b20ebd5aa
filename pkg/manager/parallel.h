// Fan-out of the manager's batches: revocations, pushes and cache invalidations.
//
//   TaskBudget budget;  // one per manager: every batch's helper tasks count against it
//   auto failures = RunParallel(budget, nodes.size(), "pr-invalidate", [&](size_t i) { ... });
//   // the task loop's own part; at most 8 pushes to one node at once
//   auto failed = RunParallelPerKey(budget.TaskLoop(), node_of, 8, "push", [&](size_t i) { ... });
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "pkg/core/log.h"

namespace manager {

// The most helper tasks the manager's batches other than the task loop's run at once, all together,
// besides one per batch whose caller only waits for its last item. A failover of thousands of
// volumes must not ask the system for thousands of threads (a revocation starts a process
// besides), and neither may many reservation requests at once.
inline constexpr size_t kMaxParallelTasks = 32;
// Helper tasks kept for the task loop's batches (a failover's revocations and pushes), which no
// other batch takes. The task loop runs one task at a time, so one such batch at most, and this is
// its full width beside its caller: however many other batches wait on slow items (unlocks waiting
// for monitors that fail), and however many slow items each has, a failover's batch is never
// narrowed by them.
inline constexpr size_t kTaskLoopTasks = kMaxParallelTasks - 1;

// Helper tasks in use by the batches of one manager: a shared part, and a part kept for the task
// loop's batches (TaskLoop). A batch takes what is free in its part when it starts and never waits
// for more; each helper gives its share back as soon as the batch has nothing left that it could
// do, not when the batch's slowest item ends. A caller with nothing left to take lends its own
// place to its last running helper, so that the slow item of a batch (an unlock waiting for a
// monitor that fails) holds no share at all.
//
// The bound on threads: kMaxParallelTasks + kTaskLoopTasks helpers holding a share, and at most
// one more per batch, the helper its caller lent its place to. The batches' callers are bounded
// themselves (the task loop's one task, the REST server's 32 serving threads), so a manager's
// batches run on at most 32 + 31 + 2 * 33 = 129 threads, callers included.
class TaskBudget {
 public:
  // limit helpers for any batch, and task_loop more for the task loop's batches alone (none: the
  // task loop's batches share the limit).
  explicit TaskBudget(size_t limit = kMaxParallelTasks, size_t task_loop = kTaskLoopTasks)
      : limit_(limit),
        task_loop_(task_loop == 0 ? nullptr : std::make_unique<TaskBudget>(task_loop, 0)) {}
  TaskBudget(const TaskBudget&) = delete;
  TaskBudget& operator=(const TaskBudget&) = delete;

  // The part the task loop's batches take their helpers from.
  TaskBudget& TaskLoop() { return task_loop_ ? *task_loop_ : *this; }

  // Up to want tasks of this part, as many as are free.
  size_t Take(size_t want) {
    size_t used = used_.load();
    while (true) {
      const size_t n = std::min(want, limit_ - std::min(used, limit_));
      if (n == 0) return 0;
      if (used_.compare_exchange_weak(used, used + n)) return n;
    }
  }
  void Give(size_t n) { used_.fetch_sub(n); }
  // Both parts.
  size_t InUse() const { return used_.load() + (task_loop_ ? task_loop_->InUse() : 0); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  const std::unique_ptr<TaskBudget> task_loop_;
};

// An item of a batch that failed.
struct ParallelFailure {
  size_t index = 0;
  base::Error err;
};

// Runs fn(i) for every i in [0, keys.size()), with at most per_key of the items of one key
// (keys[i]) running at once, and waits for all of them. The calling task works on the batch
// itself, helped by as many tasks as the budget (the part given: budget.TaskLoop() for the task
// loop's batches) has free; each takes the next item whose key has room. So a batch always runs, on
// the caller alone when the budget is spent or the system refuses tasks. A helper leaves, and gives
// its share back, once the tasks still there can run every item that may yet run at once; once the
// caller has nothing left to take, the last helper still running needs no share. Returns fn's
// failures in completion order.
template <class F>
std::vector<ParallelFailure> RunParallelPerKey(TaskBudget& budget, std::span<const size_t> keys,
                                               size_t per_key, const char* name, F&& fn) {
  const size_t n = keys.size();
  if (n == 0) return {};
  per_key = std::max<size_t>(per_key, 1);
  size_t nkeys = 0;
  for (size_t k : keys) nkeys = std::max(nkeys, k + 1);
  // Items of each key, in batch order; the most that can run at once.
  std::vector<std::vector<size_t>> pending(nkeys);
  for (size_t i = n; i-- > 0;) pending[keys[i]].push_back(i);  // back() is the earliest
  size_t width = 0;
  for (const auto& p : pending) width += std::min(p.size(), per_key);

  std::mutex mu;
  std::condition_variable freed;
  std::vector<size_t> running(nkeys, 0);
  std::vector<size_t> unended(nkeys);  // taken or not, not yet ended
  for (size_t k = 0; k < nkeys; k++) unended[k] = pending[k].size();
  // The most items that can still run at once, the sum over the keys of min(unended, per_key):
  // it only shrinks, so a task beyond it is never needed again.
  size_t useful = width;
  size_t present = 0;  // tasks working on the batch, the caller included
  size_t started = 0;  // helpers, once all are started
  size_t gone = 0;     // helpers that left
  bool lent = false;   // the caller gave back a share in the last running helper's place
  size_t left = n;     // not yet taken
  size_t next = 0;     // where the search for a key with room starts: keys take turns
  std::vector<ParallelFailure> failures;
  // Returns whether the leaving task gives a share back: a helper does unless it is the last one
  // out after the caller lent it its place; the caller does when it lends its place, to helpers
  // still running.
  auto work = [&](bool helper) -> bool {
    std::unique_lock lock(mu);
    present++;
    while (left > 0) {
      size_t key = nkeys;
      for (size_t s = 0; s < nkeys; s++) {
        const size_t k = (next + s) % nkeys;
        if (!pending[k].empty() && running[k] < per_key) {
          key = k;
          break;
        }
      }
      if (key == nkeys) {  // every key with items left is at its bound
        // The caller stays: it waits for the batch anyway, and holds no share.
        if (helper && present > useful) break;
        freed.wait(lock);
        continue;
      }
      next = key + 1;
      const size_t i = pending[key].back();
      pending[key].pop_back();
      left--;
      running[key]++;
      lock.unlock();
      base::Error err;
      try {
        err = fn(i);
      } catch (...) {
        // On the calling task (a helper's ends the process): the batch stops here, and the
        // caller lets the exception go once its helpers ended.
        lock.lock();
        running[key]--;
        left = 0;
        freed.notify_all();
        throw;
      }
      lock.lock();
      running[key]--;
      if (unended[key]-- <= per_key) useful--;
      if (err) failures.push_back({i, std::move(err)});
      freed.notify_all();
    }
    present--;
    if (!helper) {
      lent = gone < started;
      return lent;
    }
    ++gone;
    return !(lent && gone == started);
  };
  const size_t helpers = budget.Take(width - 1);
  std::vector<std::thread> tasks;
  tasks.reserve(helpers);
  base::Error refused;
  for (size_t k = 0; k < helpers; k++) {
    try {
      tasks.emplace_back([&] {
        base::RunTaskBody(name, [&] {
          if (work(true)) budget.Give(1);
        });
      });
    } catch (const std::system_error& e) {
      refused = base::Wrap(base::ErrnoError(e.code().value()),
                           base::Sprintf("cannot start a %s task", name));
      break;
    }
  }
  budget.Give(helpers - tasks.size());
  if (refused) {
    core::Log().Warningf("%v: %d tasks help with the batch of %d", refused, tasks.size(), n);
  }
  {
    std::lock_guard lock(mu);
    started = tasks.size();
  }
  std::exception_ptr thrown;
  try {
    if (work(false)) budget.Give(1);
  } catch (...) {
    thrown = std::current_exception();
  }
  for (auto& t : tasks) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return failures;
}

// RunParallelPerKey with one key: at most kMaxParallelTasks items at once.
template <class F>
std::vector<ParallelFailure> RunParallel(TaskBudget& budget, size_t n, const char* name, F&& fn) {
  const std::vector<size_t> keys(n, 0);
  return RunParallelPerKey(budget, keys, kMaxParallelTasks, name, std::forward<F>(fn));
}

}  // namespace manager
