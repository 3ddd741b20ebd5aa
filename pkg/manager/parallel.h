// Fan-out of the manager's batches: revocations, pushes and cache invalidations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "pkg/core/log.h"

namespace manager {

// The most tasks one batch runs at once. A failover of thousands of volumes must not ask the
// system for thousands of threads (a revocation starts a process besides): under a task limit the
// manager would fail every batch, or worse.
inline constexpr size_t kMaxParallelTasks = 32;

// An item of a batch that failed, or that no task could run.
struct ParallelFailure {
  size_t index = 0;
  base::Error err;
  // False when fn never ran for the item: the system refused every task of the batch.
  bool ran = true;
};

// Runs fn(i) for every i in [0, n) on at most kMaxParallelTasks tasks of its own, each taking the
// next item until none is left, and waits for all of them. Returns fn's failures in completion
// order. A task the system refuses to start is not an error while another one runs the items;
// when none can start, every item fails with the reason and fn runs for none.
template <class F>
std::vector<ParallelFailure> RunParallel(size_t n, const char* name, F&& fn) {
  std::mutex mu;
  std::vector<ParallelFailure> failures;
  std::atomic<size_t> next{0};
  auto work = [&] {
    base::RunTaskBody(name, [&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        base::Error err = fn(i);
        if (!err) continue;
        std::lock_guard lock(mu);
        failures.push_back({i, std::move(err), true});
      }
    });
  };
  const size_t width = std::min(n, kMaxParallelTasks);
  std::vector<std::thread> tasks;
  tasks.reserve(width);
  base::Error refused;
  for (size_t k = 0; k < width; k++) {
    try {
      tasks.emplace_back(work);
    } catch (const std::system_error& e) {
      refused = base::Wrap(base::ErrnoError(e.code().value()),
                           base::Sprintf("cannot start a %s task", name));
      break;
    }
  }
  for (auto& t : tasks) t.join();
  if (refused && tasks.empty()) {
    for (size_t i = 0; i < n; i++) failures.push_back({i, refused, false});
  } else if (refused) {
    core::Log().Warningf("%v: %d tasks ran the batch of %d", refused, tasks.size(), n);
  }
  return failures;
}

}  // namespace manager
