#include "pkg/taskloop/taskloop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/eventually.h"
#include "base/test_hook.h"

namespace taskloop {
namespace {

using namespace std::chrono_literals;

// What the tasks did, in order, with a bounded real-time wait for a count.
class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entries_.size() >= n; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

base::Error Fail() { return base::NewError("boom"); }

TEST(TaskLoopTest, RunsTheHighestPriorityFirstAndReplacesPendingTasks) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  Journal j;
  base::Event started, release;
  loop.Schedule(5, [&] {
    started.Set();
    release.Wait();
    j.Add("blocker");
    return base::Error();
  });
  ASSERT_TRUE(started.Wait(base::WithTimeout(base::Background(), 10s).ctx));
  for (uint64_t p : {1, 3, 2}) {
    loop.Schedule(p, [&j, p] {
      j.Add("p" + std::to_string(p));
      return base::Error();
    });
  }
  loop.Schedule(2, [&] {
    j.Add("p2 replaced");
    return base::Error();
  });
  loop.Schedule(0, [&] {
    j.Add("p0");
    return base::Error();
  });
  release.Set();
  ASSERT_TRUE(j.WaitFor(4));
  loop.Stop();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"blocker", "p3", "p2 replaced", "p1"}));

  // Priority 0 alone never runs either, and is gone afterwards.
  loop.Schedule(0, [&] {
    j.Add("p0");
    return base::Error();
  });
  loop.Stop();
  loop.Schedule(1, [&] {
    j.Add("after");
    return base::Error();
  });
  ASSERT_TRUE(j.WaitFor(5));
  loop.Stop();
  EXPECT_EQ(j.Entries().back(), "after");
  EXPECT_EQ(j.Size(), 5u);
}

TEST(TaskLoopTest, HoldOffGrowsWithConsecutiveFailures) {
  struct Case {
    uint64_t max_ms;
    std::vector<std::chrono::milliseconds> holdoffs;
  };
  for (const Case& c : std::vector<Case>{
           {60000, {100ms, 500ms, 1000ms, 10000ms, 60000ms, 60000ms}},
           {300, {100ms, 300ms, 300ms, 300ms, 300ms}},
           {20000, {100ms, 500ms, 1000ms, 10000ms, 20000ms}},
       }) {
    SCOPED_TRACE(c.max_ms);
    base::FakeClock clock;
    TaskLoop loop(clock);
    loop.Config.MaxRetryHoldoffPeriodMs = c.max_ms;
    Journal j;
    loop.Schedule(1, [&] {
      j.Add("run");
      return Fail();
    });
    for (size_t i = 0; i < c.holdoffs.size(); ++i) {
      ASSERT_TRUE(j.WaitFor(i + 1));
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      clock.Advance(c.holdoffs[i] - 1ms);
      EXPECT_EQ(j.Size(), i + 1) << "retried early after failure " << i + 1;
      EXPECT_EQ(clock.Waiters(), 1);
      clock.Advance(1ms);
    }
    ASSERT_TRUE(j.WaitFor(c.holdoffs.size() + 1));
    loop.Stop();
  }
}

TEST(TaskLoopTest, ZeroHoldOffRetriesAtOnceAndExecuteOnceNever) {
  base::FakeClock clock;
  {
    TaskLoop loop(clock);
    Journal j;
    loop.Schedule(1, [&] {
      j.Add("run");
      return j.Size() < 4 ? Fail() : base::Error();
    });
    EXPECT_TRUE(j.WaitFor(4));  // no clock movement needed
    loop.Stop();
  }
  TaskLoop loop(clock);
  loop.Config.ExecuteOnce = true;
  loop.Config.MaxRetryHoldoffPeriodMs = 100;
  Journal j;
  loop.Schedule(1, [&] {
    j.Add("run");
    return Fail();
  });
  ASSERT_TRUE(j.WaitFor(1));
  loop.Stop();
  clock.Advance(1h);
  EXPECT_EQ(j.Size(), 1u);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(TaskLoopTest, ReplacementResetsTheFailureCount) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Config.MaxRetryHoldoffPeriodMs = 60000;
  Journal j;
  base::Event started, release;
  int runs = 0;
  Task failing = [&] {
    ++runs;
    j.Add("failing");
    if (runs == 3) {
      started.Set();
      release.Wait();
    }
    return Fail();
  };
  loop.Schedule(5, failing);
  ASSERT_TRUE(j.WaitFor(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(100ms);
  ASSERT_TRUE(j.WaitFor(2));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(500ms);
  // Third run, two failures behind it: without a reset its retry would wait 1000 ms.
  ASSERT_TRUE(started.Wait(base::WithTimeout(base::Background(), 10s).ctx));
  loop.Schedule(1, [&] {
    j.Add("first");
    return base::Error();
  });
  loop.Schedule(1, [&] {
    j.Add("second");
    return base::Error();
  });
  release.Set();
  ASSERT_TRUE(j.WaitFor(4));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(100ms);
  ASSERT_TRUE(j.WaitFor(5));
  loop.Stop();
  EXPECT_EQ(j.Entries(),
            (std::vector<std::string>{"failing", "failing", "failing", "second", "failing"}));
}

// Events keep scheduling a task that keeps failing (a commit while a generation is stale): each
// event runs it at once, replacing the retry that waits, so one priority never has more than
// one retry chain and the hold-off keeps growing.
TEST(TaskLoopTest, NewEventsReplaceTheWaitingRetry) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Config.MaxRetryHoldoffPeriodMs = 60000;
  Journal j;
  Task failing = [&] {
    j.Add("run");
    return Fail();
  };
  constexpr size_t kEvents = 21;
  for (size_t i = 1; i <= kEvents; ++i) {
    loop.Schedule(3, failing);
    ASSERT_TRUE(j.WaitFor(i)) << "event " << i << " did not run at once";
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_EQ(clock.Waiters(), 1) << "event " << i;
  }
  for (int minute = 1; minute <= 3; ++minute) {
    clock.Advance(60s - 1ms);
    EXPECT_EQ(j.Size(), kEvents + minute - 1) << "minute " << minute;
    clock.Advance(1ms);
    ASSERT_TRUE(j.WaitFor(kEvents + minute));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_EQ(clock.Waiters(), 1);
  }
  loop.Stop();
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(j.Size(), kEvents + 3);
}

TEST(TaskLoopTest, StopDuringHoldOffDropsTheRetry) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Config.MaxRetryHoldoffPeriodMs = 60000;
  Journal j;
  loop.Schedule(2, [&] {
    j.Add("failing");
    return Fail();
  });
  ASSERT_TRUE(j.WaitFor(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  loop.Stop();
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(1h);
  EXPECT_EQ(j.Size(), 1u);
  loop.Schedule(2, [&] {
    j.Add("again");
    return base::Error();
  });
  ASSERT_TRUE(j.WaitFor(2));
  loop.Stop();
  EXPECT_EQ(j.Entries().back(), "again");
}

// Whatever a dropped task holds is released by the time Stop returns, so the owner may free it.
TEST(TaskLoopTest, StopReleasesTheTasksOfDroppedRetries) {
  for (int round = 0; round < 20; ++round) {
    base::FakeClock clock;
    TaskLoop loop(clock);
    loop.Config.MaxRetryHoldoffPeriodMs = 60000;
    auto held = std::make_shared<int>(0);
    Journal j;
    loop.Schedule(2, [&j, held] {
      j.Add("failing");
      return Fail();
    });
    ASSERT_TRUE(j.WaitFor(1));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    loop.Stop();
    EXPECT_EQ(held.use_count(), 1) << "round " << round;
  }
}

// A delayed task runs once, when its delay has passed on the loop's clock, and not at all once
// Stop began: not from a task that Stop waits for, nor after Stop, which lets go of it.
TEST(TaskLoopTest, ScheduleAfterRunsOnceAtTheDelayAndNeverAfterStop) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  Journal j;
  loop.ScheduleAfter(3, 2s, [&] {
    j.Add("later");
    return base::Error();
  });
  ASSERT_EQ(clock.Waiters(), 1);
  clock.Advance(2s - 1ms);
  EXPECT_EQ(clock.Waiters(), 1) << "fired early";
  clock.Advance(1ms);
  ASSERT_TRUE(j.WaitFor(1));
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(1h);

  // Scheduled by the task that Stop waits for.
  base::Event started;
  loop.Schedule(1, [&] {
    started.Set();
    EXPECT_TRUE(base::Eventually([&] { return loop.IsCancelled(); }));
    loop.ScheduleAfter(3, 2s, [&] {
      j.Add("from a stopped task");
      return base::Error();
    });
    return base::Error();
  });
  ASSERT_TRUE(started.Wait(base::WithTimeout(base::Background(), 10s).ctx));
  loop.Stop();
  EXPECT_EQ(clock.Waiters(), 0);

  // Pending when Stop came.
  auto held = std::make_shared<int>(0);
  loop.ScheduleAfter(3, 2s, [&j, held] {
    j.Add("stopped");
    return base::Error();
  });
  loop.Stop();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(1h);
  loop.Stop();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"later"}));
}

// A delayed task replaces the one waiting under its priority and leaves Schedule's task alone;
// when it falls due it is filed as Schedule files, dropping the retry that waits there.
TEST(TaskLoopTest, ScheduleAfterReplacesItsPriorityAndFallsDueAsSchedule) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Config.MaxRetryHoldoffPeriodMs = 60000;
  Journal j;
  auto add = [&j](std::string what) -> Task {
    return [&j, what] {
      j.Add(what);
      return base::Error();
    };
  };
  loop.ScheduleAfter(2, 2s, add("first"));
  clock.Advance(1s);
  loop.ScheduleAfter(2, 2s, add("second"));
  loop.ScheduleAfter(1, 1500ms, add("other priority"));
  clock.Advance(1s);  // the first one's time
  EXPECT_EQ(clock.Waiters(), 2) << "the first one fired";
  clock.Advance(500ms);
  ASSERT_TRUE(j.WaitFor(1));
  clock.Advance(450ms);
  loop.Schedule(2, [&] {
    j.Add("failing");
    return Fail();
  });
  ASSERT_TRUE(j.WaitFor(2));
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the retry, 100 ms after the failure
  EXPECT_EQ(clock.Waiters(), 2) << "Schedule or the retry took the delayed task";
  clock.Advance(50ms);  // the second one's time, before the retry's
  ASSERT_TRUE(j.WaitFor(3));
  EXPECT_EQ(clock.Waiters(), 0) << "the retry outlived the delayed task";
  clock.Advance(1h);
  loop.Stop();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"other priority", "failing", "second"}));
}

// A delayed task whose timer fired just before a newer one replaced it still runs: it fell due.
TEST(TaskLoopTest, ScheduleAfterKeepsTheOneThatFellDue) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::FakeClock clock;
  TaskLoop loop(clock);
  Journal j;
  base::TestHooks hooks;
  hooks.Hold("taskloop.timer.fired");
  loop.ScheduleAfter(2, 1s, [&] {
    j.Add("due");
    return base::Error();
  });
  std::thread advance([&] { clock.Advance(1s); });
  EXPECT_TRUE(hooks.WaitFor("taskloop.timer.fired", 1));
  loop.ScheduleAfter(2, 1s, [&] {
    j.Add("newer");
    return base::Error();
  });
  EXPECT_TRUE(j.WaitFor(1));
  hooks.Release("taskloop.timer.fired");
  advance.join();
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1s);
  EXPECT_TRUE(j.WaitFor(2));
  loop.Stop();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"due", "newer"}));
}

// Busy holds from the firing of a delayed task until the tasks due have run, and not while the
// loop only waits on its clock (a retry's hold-off here): a test moves a fake clock only then.
TEST(TaskLoopTest, BusyUntilTheTasksDueHaveRun) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Config.MaxRetryHoldoffPeriodMs = 60000;
  base::Event go;
  loop.ScheduleAfter(3, 1s, [&] {
    go.Wait();
    return base::NewError("failed");
  });
  EXPECT_FALSE(loop.Busy()) << "a delayed task only";
  clock.Advance(1s);
  EXPECT_TRUE(loop.Busy()) << "fallen due";
  go.Set();
  EXPECT_TRUE(base::Eventually([&] { return !loop.Busy(); }));
  EXPECT_EQ(clock.Waiters(), 1) << "no retry waiting";
  loop.Stop();
  EXPECT_FALSE(loop.Busy());
}

TEST(TaskLoopTest, CancelReachesOnlyTheRunningTask) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Cancel();  // not running: nothing
  EXPECT_FALSE(loop.IsCancelled());
  Journal j;
  base::Event started, release;
  loop.Schedule(2, [&] {
    started.Set();
    release.Wait();
    j.Add(loop.IsCancelled() ? "cancelled" : "not cancelled");
    // A running task may schedule more work.
    loop.Schedule(1, [&] {
      j.Add(loop.IsCancelled() ? "next cancelled" : "next not cancelled");
      return base::Error();
    });
    return base::Error();
  });
  ASSERT_TRUE(started.Wait(base::WithTimeout(base::Background(), 10s).ctx));
  loop.Cancel();
  release.Set();
  ASSERT_TRUE(j.WaitFor(2));
  loop.Stop();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"cancelled", "next not cancelled"}));
}

// The idle hook marks the end of a burst of work: once after the tasks due and those they filed
// have run, none between them, nothing for a delayed task until it falls due, and once more after
// a failed task's retry.
TEST(TaskLoopTest, OnIdleRunsOnceTheWorkDueIsDone) {
  base::FakeClock clock;
  TaskLoop loop(clock);
  loop.Config.MaxRetryHoldoffPeriodMs = 60000;
  Journal j;
  loop.Config.OnIdle = [&] { j.Add("idle"); };
  base::Event started, release;
  loop.Schedule(3, [&] {
    started.Set();
    release.Wait();
    j.Add("p3");
    loop.Schedule(1, [&] {
      j.Add("p1");
      return base::Error();
    });
    return base::Error();
  });
  ASSERT_TRUE(started.Wait(base::WithTimeout(base::Background(), 10s).ctx));
  int p2_runs = 0;
  loop.Schedule(2, [&] {
    j.Add("p2");
    return ++p2_runs == 1 ? base::NewError("failed") : base::Error();
  });
  loop.ScheduleAfter(4, 5s, [&] {
    j.Add("p4");
    return base::Error();
  });
  release.Set();
  ASSERT_TRUE(j.WaitFor(4));
  EXPECT_TRUE(base::Eventually([&] { return !loop.Busy(); }));
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"p3", "p2", "p1", "idle"}));
  clock.Advance(1s);  // the retry of p2
  ASSERT_TRUE(j.WaitFor(6));
  EXPECT_TRUE(base::Eventually([&] { return !loop.Busy(); }));
  clock.Advance(4s);  // p4
  ASSERT_TRUE(j.WaitFor(8));
  loop.Stop();
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"p3", "p2", "p1", "idle", "p2", "idle", "p4",
                                                   "idle"}));
}

}  // namespace
}  // namespace taskloop
