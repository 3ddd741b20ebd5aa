// Fan-out of the manager's batches: revocations, pushes and cache invalidations.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace manager {

// Runs fn(i) for every i in [0, n), each in a task of its own, and waits for all of them. fn's
// failures are collected in completion order.
template <class F>
std::vector<std::pair<size_t, base::Error>> RunParallel(size_t n, const char* name, F&& fn) {
  std::mutex mu;
  std::vector<std::pair<size_t, base::Error>> failures;
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; i++) {
    tasks.emplace_back([&, i] {
      base::RunTaskBody(name, [&] {
        base::Error err = fn(i);
        if (!err) return;
        std::lock_guard lock(mu);
        failures.emplace_back(i, std::move(err));
      });
    });
  }
  for (auto& t : tasks) t.join();
  return failures;
}

}  // namespace manager
