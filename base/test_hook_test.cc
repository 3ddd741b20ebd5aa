#include "base/test_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"

namespace base {
namespace {

class TestHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestHooks::kEnabled) GTEST_SKIP() << "test hooks are compiled out of release builds";
  }
};

TEST_F(TestHookTest, CountsAndWaitsForReachedPoints) {
  TestHooks hooks;
  EXPECT_EQ(hooks.Count("t.point"), 0);
  std::thread t([] {
    for (int i = 0; i < 3; ++i) ORV_TEST_HOOK("t.point");
  });
  EXPECT_TRUE(hooks.WaitFor("t.point", 3));
  t.join();
  EXPECT_EQ(hooks.Count("t.point"), 3);
  EXPECT_EQ(hooks.Count("t.other"), 0);
  // Nobody reaches it: the wait runs out and says so.
  EXPECT_FALSE(hooks.WaitFor("t.other", 1, std::chrono::milliseconds(1)));
}

TEST_F(TestHookTest, HoldStopsAThreadUntilReleased) {
  TestHooks hooks;
  hooks.Hold("t.gate");
  std::atomic<bool> passed{false};
  std::thread t([&] {
    ORV_TEST_HOOK("t.gate");
    passed = true;
  });
  ASSERT_TRUE(hooks.WaitFor("t.gate", 1));
  EXPECT_FALSE(passed.load());  // reached, and standing there
  hooks.Release("t.gate");
  t.join();
  EXPECT_TRUE(passed.load());
}

TEST_F(TestHookTest, DestroyingTheHooksLetsHeldThreadsGo) {
  std::thread t;
  {
    TestHooks hooks;
    hooks.Hold("t.gate");
    t = std::thread([] { ORV_TEST_HOOK("t.gate"); });
    ASSERT_TRUE(hooks.WaitFor("t.gate", 1));
  }
  t.join();  // hangs if the thread were still held
  ORV_TEST_HOOK("t.gate");  // nobody watches: passes straight through
}

TEST_F(TestHookTest, ActionRunsAtThePointOnTheReachingThread) {
  TestHooks hooks;
  std::thread::id ran_on;
  hooks.OnReach("t.act", [&] { ran_on = std::this_thread::get_id(); });
  std::thread t([] { ORV_TEST_HOOK("t.act"); });
  const auto id = t.get_id();
  t.join();
  EXPECT_EQ(ran_on, id);
}

TEST_F(TestHookTest, BlockedWaitIsReachedOnceTheWaiterIsQueued) {
  // Close after the hook must take the wake-up path: the receiver is queued, not polling.
  TestHooks hooks;
  Chan<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  RecvResult<int> got;
  std::thread r([&, c = ctx] { got = ch.Recv(c); });
  ASSERT_TRUE(hooks.WaitFor("base.wait.blocked", 1));
  ch.Close();
  r.join();
  EXPECT_EQ(got.status, ChanStatus::kClosed);
  cancel();
}

TEST_F(TestHookTest, IdleMeansEveryTaskWaitsWithNothingOnItsWay) {
  FakeClock clock;
  Chan<int> in(8);
  std::atomic<int> sum{0};
  std::atomic<bool> slept{false};
  Task adder("adder", [&](const Context& ctx) {
    for (;;) {
      auto r = in.Recv(ctx);
      if (!r.ok()) return;
      sum += *r.value;
    }
  });
  Task sleeper("sleeper", [&](const Context& ctx) {
    if (clock.Sleep(ctx, std::chrono::seconds(1)) == nullptr) slept = true;
  });
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(in.TrySend(i));
  ASSERT_TRUE(WaitTasksIdle());
  EXPECT_EQ(sum.load(), 15);  // everything sent was taken before the adder counted as idle
  EXPECT_FALSE(slept.load());  // a fake timer not yet due keeps its task idle
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitTasksIdle());
  EXPECT_TRUE(slept.load());

  // A task that runs outside base's waits is never idle.
  std::atomic<bool> release{false};
  {
    Task spinner("spinner", [&](const Context&) {
      while (!release.load()) std::this_thread::yield();
    });
    EXPECT_FALSE(WaitTasksIdle(std::chrono::milliseconds(20)));
    release = true;
  }
  EXPECT_TRUE(WaitTasksIdle());
}

}  // namespace
}  // namespace base
