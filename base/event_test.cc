#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/test_hook.h"

namespace base {
namespace {

TEST(EventTest, SetReleasesEveryWaiterPresentAndFuture) {
  if (!TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks of a debug build";
  TestHooks hooks;
  Event ev;
  EXPECT_FALSE(ev.IsSet());
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      if (i % 2) {
        ev.Wait();
        ++released;
      } else if (ev.Wait(Background())) {
        ++released;
      }
    });
  }
  ASSERT_TRUE(hooks.WaitFor("base.wait.blocked", 6));  // all queued: Set wakes them
  std::thread setter([&] { ev.Set(); });
  ev.Set();  // idempotent, from two threads at once
  setter.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(released.load(), 6);
  EXPECT_TRUE(ev.IsSet());
  ev.Wait();
  EXPECT_TRUE(ev.Wait(Background()));
}

TEST(EventTest, WaitEndsWithTheContext) {
  Event ev;
  auto [ctx, cancel] = WithCancel(Background());
  bool result = true;
  std::thread t([&, ctx = ctx] { result = ev.Wait(ctx); });
  cancel();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ev.IsSet());
  // A set event wins over an ended context only by chance; a live one always returns true.
  ev.Set();
  EXPECT_TRUE(ev.Wait(Background()));
}

// The usual hand-off: a waiter frees the event as soon as it sees it set, while the setter, on a
// library thread, may still be inside Set. Nothing of the event may be touched after that.
TEST(EventTest, WaiterMayFreeTheEventOnceItSeesItSet) {
  enum class How { kIsSet, kWait, kWaitWithContext };
  for (How how : {How::kIsSet, How::kWait, How::kWaitWithContext}) {
    for (int i = 0; i < 200; ++i) {
      auto* ev = new Event();
      std::atomic<bool> go{false};
      std::thread setter([&] {
        while (!go.load()) {
        }
        ev->Set();
      });
      go.store(true);
      switch (how) {
        case How::kIsSet:
          while (!ev->IsSet()) {
          }
          break;
        case How::kWait:
          while (!ev->IsSet()) {
          }
          ev->Wait();
          break;
        case How::kWaitWithContext:
          ev->Wait();
          EXPECT_TRUE(ev->Wait(Background()));
          break;
      }
      delete ev;
      setter.join();
    }
  }
}

}  // namespace
}  // namespace base
