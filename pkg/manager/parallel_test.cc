// The manager's fan-out: a bounded number of tasks for all batches together, a bound per key
// within a batch, and a system that refuses tasks slows a batch down instead of failing it or the
// process.
#include "pkg/manager/parallel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <set>

#include "base/event.h"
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
    TaskBudget budget;
    auto failures = RunParallel(budget, n, "test", [&](size_t i) -> base::Error {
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
    EXPECT_EQ(budget.InUse(), 0u) << "every helper given back";
  }
}

// Items of one key never run more than per_key at once, while the keys together use the width
// they have: 8 of node a's and 3 of node b's (all it has) run at the same time.
TEST(RunParallelTest, PerKeyBound) {
  std::vector<size_t> keys;
  for (size_t i = 0; i < 40; i++) keys.push_back(i < 37 ? 0 : 1);
  std::mutex mu;
  std::condition_variable cv;
  size_t running[2] = {0, 0}, most[2] = {0, 0};
  bool full = false;
  std::vector<int> runs(keys.size(), 0);
  TaskBudget budget;
  auto failures = RunParallelPerKey(budget, keys, 8, "test", [&](size_t i) -> base::Error {
    std::unique_lock lock(mu);
    runs[i]++;
    const size_t k = keys[i];
    most[k] = std::max(most[k], ++running[k]);
    if (running[0] == 8 && running[1] == 3) full = true;
    cv.notify_all();
    cv.wait_for(lock, base::kEventuallyBound, [&] { return full; });
    running[k]--;
    return nullptr;
  });
  EXPECT_TRUE(full) << "never 8 of a and 3 of b at once";
  EXPECT_EQ(most[0], 8u);
  EXPECT_EQ(most[1], 3u);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 40);
}

// Batches that run at once share one budget of helper tasks, and each caller works on its own
// batch: two batches with a budget of 4 run at most 6 items at once, and both finish.
TEST(RunParallelTest, BatchesShareTheBudget) {
  TaskBudget budget(4);
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, most = 0;
  std::set<std::thread::id> tasks;
  bool full = false;
  auto batch = [&] {
    return RunParallel(budget, 50, "test", [&](size_t) -> base::Error {
      std::unique_lock lock(mu);
      tasks.insert(std::this_thread::get_id());
      most = std::max(most, ++running);
      if (running == 6) full = true;
      cv.notify_all();
      cv.wait_for(lock, base::kEventuallyBound, [&] { return full; });
      running--;
      return nullptr;
    });
  };
  std::vector<ParallelFailure> a, b;
  std::thread other([&] { a = batch(); });
  b = batch();
  other.join();
  EXPECT_TRUE(full) << "never 6 items at once";
  EXPECT_EQ(most, 6u);
  EXPECT_EQ(tasks.size(), 6u) << "the two callers and four helpers";
  EXPECT_TRUE(a.empty() && b.empty());
  EXPECT_EQ(budget.InUse(), 0u);
}

// A helper that finds no item it may take, with no more items left than the tasks still there can
// run, gives its share back at once, not when the batch's slowest item ends; and a caller with
// nothing left to take lends its own place to the helper that runs the slow item. While one slow
// item runs, the batch holds no share, or one where the caller waits to take items still behind
// the slow one, and another batch on the same budget gets its full width.
TEST(RunParallelTest, IdleHelpersGiveTheirShareBackAtOnce) {
  const struct {
    const char* what;
    std::vector<size_t> keys;
    size_t per_key;
    // The slow item: the first a helper takes (the caller's waits until it started), else item 0.
    bool slow_on_helper;
    size_t quick;  // the items that end while the slow one runs
    size_t held;   // the most shares the batch may hold meanwhile
  } cases[] = {
      {"one key: seven quick items beside a slow one on a helper", std::vector<size_t>(8, 0),
       kMaxParallelTasks, true, 7, 0},
      {"the slow item's key at its bound, its other items behind it",
       {0, 0, 0, 0, 1, 2, 3},
       1,
       false,
       3,
       1},
  };
  constexpr size_t kLimit = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskBudget budget(kLimit);
    base::Event release;
    std::atomic<bool> claimed{false}, started{false};
    std::atomic<size_t> done{0};
    std::vector<ParallelFailure> slow_failures;
    std::thread slow([&] {
      const std::thread::id caller = std::this_thread::get_id();
      slow_failures = RunParallelPerKey(budget, c.keys, c.per_key, "test", [&](size_t i) {
        const bool on_caller = std::this_thread::get_id() == caller;
        if (c.slow_on_helper ? !on_caller && !claimed.exchange(true) : i == 0) {
          started = true;
          release.Wait();
        } else if (c.slow_on_helper && on_caller) {
          EXPECT_TRUE(base::Eventually([&] { return started.load(); }));
        }
        done.fetch_add(1);
        return base::Error();
      });
    });
    // The slow item runs, and every item that can run without it has ended.
    const bool ready = base::Eventually([&] { return started.load() && done.load() == c.quick; });
    EXPECT_TRUE(ready) << done.load() << " items ended";
    const bool idle = ready && base::Eventually([&] { return budget.InUse() <= c.held; });
    EXPECT_TRUE(idle) << "shares held while one item runs: " << budget.InUse();
    if (idle) {
      // A second batch meanwhile runs one item on its caller and one on each free share.
      const size_t width = kLimit - c.held + 1;
      std::mutex mu;
      std::condition_variable cv;
      size_t running = 0, most = 0;
      auto failures = RunParallel(budget, width, "test", [&](size_t) -> base::Error {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait_for(lock, base::kEventuallyBound, [&] { return most == width; });
        running--;
        return nullptr;
      });
      EXPECT_EQ(most, width) << "the other batch ran narrower";
      EXPECT_TRUE(failures.empty());
    }
    release.Set();
    slow.join();
    EXPECT_EQ(done.load(), c.keys.size());
    EXPECT_TRUE(slow_failures.empty());
    EXPECT_EQ(budget.InUse(), 0u);
  }
}

// However many batches wait on slow items, and however many slow items each has, a batch of the
// task loop's (a failover's revocations or pushes) gets its full width on the same budget: 32
// batches of 4 items, one or two of them slow, settle one after the other, holding no share, or
// with two slow items the whole shared part; then a batch of 16 of the task loop's runs all 16 at
// once.
TEST(RunParallelTest, TaskLoopBatchGetsItsWidthBesideBatchesHeldBySlowItems) {
  constexpr size_t kWaiting = kMaxParallelTasks;
  constexpr size_t kItems = 4;
  constexpr size_t kWidth = 16;
  for (const size_t slow_items : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(::testing::Message() << slow_items << " slow items a batch");
    const size_t quick_items = kItems - slow_items;
    TaskBudget budget;
    base::Event release;
    std::array<std::atomic<size_t>, kWaiting> slow_started{}, quick_done{};
    std::vector<std::thread> waiting;
    for (size_t b = 0; b < kWaiting; b++) {
      waiting.emplace_back([&, b] {
        // The slow items last: a batch on its caller alone ends its quick ones too.
        RunParallel(budget, kItems, "test", [&, b](size_t i) -> base::Error {
          if (i < quick_items) {
            quick_done[b].fetch_add(1);
          } else {
            slow_started[b].fetch_add(1);
            release.Wait();
          }
          return nullptr;
        });
      });
      // Settled: one slow item holds no share, two hold one.
      const size_t held = slow_items == 1 ? 0 : b + 1;
      const bool settled = base::Eventually([&] {
        return quick_done[b].load() == quick_items && slow_started[b].load() > 0 &&
               budget.InUse() == held;
      });
      EXPECT_TRUE(settled) << "batch " << b << ": " << budget.InUse() << " shares held";
    }
    const size_t held = budget.InUse();
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, most = 0;
    bool gave_up = false;
    auto failures = RunParallel(budget.TaskLoop(), kWidth, "test", [&](size_t) -> base::Error {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      // One wait that gives up ends every other one: a serial batch fails in one bound, not 16.
      if (!cv.wait_for(lock, base::kEventuallyBound, [&] { return most == kWidth || gave_up; })) {
        gave_up = true;
        cv.notify_all();
      }
      running--;
      return nullptr;
    });
    EXPECT_EQ(most, kWidth) << "the task loop's batch ran narrower beside " << held
                            << " shares held by the waiting batches";
    EXPECT_TRUE(failures.empty());
    release.Set();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(budget.InUse(), 0u);
  }
}

// Under a task limit no helper starts: the caller runs every item itself, in order, and the
// process goes on. Run in a child, whose limit binds no other test; root is exempt from the
// limit, so the child gives that up first. Returns the child's exit status.
int BatchUnderATaskLimit() {
  if (geteuid() == 0 &&
      (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
    return 10;
  }
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> order;
  TaskBudget budget;
  auto failures = RunParallel(budget, 100, "revoke", [&](size_t i) -> base::Error {
    if (std::this_thread::get_id() != caller) return base::NewError("a helper started");
    order.push_back(i);
    return i == 42 ? base::NewError("odd one") : nullptr;
  });
  if (failures.size() != 1 || failures[0].index != 42) return 12;
  for (size_t i = 0; i < order.size(); i++) {
    if (order[i] != i) return 13;
  }
  if (order.size() != 100 || budget.InUse() != 0) return 14;
  return 0;
}

TEST(RunParallelDeathTest, RefusedTasksLeaveTheBatchToTheCaller) {
  // _exit: no leak check at the child's end, which would need a thread of its own.
  EXPECT_EXIT(_exit(BatchUnderATaskLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace manager
