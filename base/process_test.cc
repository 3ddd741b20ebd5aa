/*
 * Exercises exit hooks, task aborts and the open file limit. Tests that end the process run their
 * body in a child through EXPECT_EXIT, which checks the exit status and matches standard error
 * against a pattern. The hooks are registered inside those bodies, so they do not pile up in the
 * test process itself.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace base {
namespace {

void Say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Three hooks remain after the removal and run in reverse order. The middle one throws, and
// "first" must still be printed after it.
TEST(ProcessDeathTest, ExitRunsHooksLatestFirstThenExits) {
  EXPECT_EXIT(
      {
        AddExitHook([] { Say("first\n"); });
        int removed = AddExitHook([] { Say("removed\n"); });
        AddExitHook([] { throw std::runtime_error("boom"); });
        AddExitHook([] { Say("last\n"); });
        RemoveExitHook(removed);
        ExitProcess(3);
      },
      testing::ExitedWithCode(3), "^last\nexit hook failed with an exception\nfirst\n$");
}

TEST(ProcessDeathTest, HookThatEndsTheProcessKeepsTheFirstStatus) {
  EXPECT_EXIT(
      {
        AddExitHook([] { Say("never\n"); });
        AddExitHook([] {
          Say("fatal in hook\n");
          // Runs on the thread that is already inside ExitProcess, so the stored status 7 is used
          // and 1 is dropped. The hook registered earlier would have been next and is skipped.
          ExitProcess(1);
        });
        ExitProcess(7);
      },
      testing::ExitedWithCode(7), "^fatal in hook\n$");
}

TEST(ProcessDeathTest, ExitFromAnotherThreadRunsTheHooks) {
  EXPECT_EXIT(
      {
        AddExitHook([] { Say("hook\n"); });
        std::thread t([] { ExitProcess(4); });
        t.join();
      },
      testing::ExitedWithCode(4), "^hook\n$");
}

TEST(ProcessDeathTest, SecondExitWaitsForTheFirst) {
  EXPECT_EXIT(
      {
        AddExitHook([] {
          // Another task ends the process while the hooks run: it must neither run them again
          // nor end the process before they are done.
          static std::atomic<bool> entered{false};
          // Detached because this thread is still sleeping in ExitProcess when the process ends.
          // Joining it would use up the whole wait and end with status 9.
          std::thread([] {
            entered = true;
            ExitProcess(9);
          }).detach();
          while (!entered) std::this_thread::yield();
          // Time for the other exit to arrive; far below how long it waits for the hooks.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          Say("hook done\n");
        });
        ExitProcess(5);
      },
      testing::ExitedWithCode(5), "^hook done\n$");
}

TEST(ProcessTest, AbortTaskThrowsOnOwnThreads) {
  EXPECT_FALSE(IsForeignThread());
  try {
    AbortTask("broken invariant");
    FAIL() << "AbortTask returned";
  } catch (const BugPanic& e) {
    EXPECT_STREQ(e.what(), "broken invariant");
  }
}

TEST(ProcessDeathTest, AbortTaskOnForeignThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        AddExitHook([] { Say("flushed\n"); });
        std::thread t([] {
          MarkForeignThread();
          // The mark set above makes this end the process instead of throwing. The message is
          // written before the hooks run, so it precedes "flushed".
          AbortTask("callback bug");
        });
        t.join();
      },
      testing::ExitedWithCode(2), "aborted on a library thread: callback bug\nflushed\n");
}

TEST(ProcessTest, ForeignMarkIsPerThread) {
  bool other = true;
  std::thread t([&] {
    MarkForeignThread();
    other = IsForeignThread();
  });
  t.join();
  EXPECT_TRUE(other);
  // The mark is thread-local, so setting it on the other thread leaves this one unmarked.
  EXPECT_FALSE(IsForeignThread());
}

TEST(ProcessTest, TaskBodyThatReturnsLeavesTheProcessRunning) {
  int runs = 0;
  RunTaskBody("quiet", [&] { runs++; });
  EXPECT_EQ(runs, 1);
}

TEST(ProcessDeathTest, TaskBodyThatThrowsEndsTheProcess) {
  struct Case {
    std::function<void()> body;
    const char* want;
  };
  // One case for each catch clause of RunTaskBody: a BugPanic, another standard exception, and a
  // thrown value that has no message to print.
  const Case cases[] = {
      {[] { AbortTask("Null key length"); }, "task watcher aborted: Null key length\nhook\n"},
      {[] { throw std::out_of_range("index 3"); },
       "task watcher: unexpected exception: index 3\nhook\n"},
      {[] { throw 42; }, "task watcher: unexpected exception\nhook\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          AddExitHook([] { Say("hook\n"); });
          std::thread t([&] { RunTaskBody("watcher", c.body); });
          t.join();
        },
        testing::ExitedWithCode(2), c.want);
  }
}

TEST(ProcessTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Lowers only the soft limit, to 256 or to the hard limit if that is smaller. The hard limit
  // stays, since an unprivileged process could not raise it again.
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), nullptr);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  EXPECT_EQ(now.rlim_max, old.rlim_max);
  // Puts the old limits back for the tests that run later in this process.
  setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace base
