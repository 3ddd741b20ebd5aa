// The manager's fan-out: a bounded number of tasks per batch, and a system that refuses tasks
// fails the batch instead of the process.
#include "pkg/manager/parallel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <set>

#include "base/eventually.h"

namespace manager {
namespace {

// Every item runs once, on at most kMaxParallelTasks tasks; the first items of a batch wait until
// that many run at once, so the batch does use its width.
TEST(RunParallelTest, BoundedWidthEveryItemOnce) {
  for (size_t n : {size_t{5}, kMaxParallelTasks, size_t{1000}}) {
    SCOPED_TRACE(n);
    const size_t width = std::min(n, kMaxParallelTasks);
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, most = 0;
    bool full = false;
    std::vector<int> runs(n, 0);
    std::set<std::thread::id> tasks;
    auto failures = RunParallel(n, "test", [&](size_t i) -> base::Error {
      std::unique_lock lock(mu);
      runs[i]++;
      tasks.insert(std::this_thread::get_id());
      most = std::max(most, ++running);
      if (running == width) full = true;
      cv.notify_all();
      // Bounded so that a broken pool fails the test rather than hanging it.
      cv.wait_for(lock, base::kEventuallyBound, [&] { return full; });
      running--;
      return i % 7 == 3 ? base::NewError("odd one") : nullptr;
    });
    EXPECT_TRUE(full) << "never " << width << " items at once";
    EXPECT_EQ(most, width);
    EXPECT_EQ(tasks.size(), width);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<ptrdiff_t>(n));
    std::set<size_t> failed;
    for (const auto& f : failures) failed.insert(f.index);
    EXPECT_EQ(failed.size(), (n + 3) / 7) << "each failure once";
  }
}

// Under a task limit no task starts: every item fails with the reason, fn never runs, and the
// process goes on. Run in a child, whose limit binds no other test; root is exempt from the
// limit, so the child gives that up first. Returns the child's exit status.
int BatchUnderATaskLimit() {
  if (geteuid() == 0 &&
      (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
    return 10;
  }
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
  std::atomic<int> ran{0};
  auto failures = RunParallel(100, "revoke", [&](size_t) -> base::Error {
    ran++;
    return nullptr;
  });
  if (failures.size() != 100 || ran != 0) return 12;
  for (const auto& f : failures) {
    if (f.ran ||
        base::ErrText(f.err) != "cannot start a revoke task: resource temporarily unavailable") {
      return 13;
    }
  }
  return 0;
}

TEST(RunParallelDeathTest, RefusedTasksFailTheBatch) {
  // _exit: no leak check at the child's end, which would need a thread of its own.
  EXPECT_EXIT(_exit(BatchUnderATaskLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace manager
