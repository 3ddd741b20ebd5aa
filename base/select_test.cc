#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/test_hook.h"

namespace base {
namespace {

// Reached once a thread is queued in a blocking wait: what the test does next takes the wake-up
// path.
constexpr char kBlocked[] = "base.wait.blocked";
#define SKIP_WITHOUT_HOOKS() \
  if (!TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks of a debug build"

TEST(SelectTest, LosingSendIsWithdrawn) {
  SKIP_WITHOUT_HOOKS();
  TestHooks hooks;
  // A blocked select offering an item on a capacity-0 queue, won by an event instead: no
  // receiver may ever see the item.
  Chan<int> ch(0);
  Event ev;
  Selected s;
  bool sent = false, evented = false;
  std::thread waiter([&] {
    s = Select().Send(ch, 42, [&] { sent = true; }).OnEvent(ev, [&] { evented = true; }).Wait();
  });
  ASSERT_TRUE(hooks.WaitFor(kBlocked, 1));
  ev.Set();
  waiter.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(evented);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(ch.Recv(ctx).status, ChanStatus::kCancelled);
}

TEST(SelectTest, SendWinsExactlyWhenTheReceiverGotTheItem) {
  // Receiver and event race for a select's offer: exactly one of them wins, every time.
  for (int i = 0; i < 300; ++i) {
    Chan<int> ch(0);
    Event ev;
    auto [rctx, rcancel] = WithCancel(Background());
    std::optional<int> got;
    std::thread receiver([&, rctx = rctx] {
      auto r = ch.Recv(rctx);
      if (r.ok()) got = *r.value;
    });
    std::thread setter([&] { ev.Set(); });
    Selected s = Select().Send(ch, i).OnEvent(ev).Wait();
    setter.join();
    rcancel();
    receiver.join();
    if (s.index == 0) {
      EXPECT_EQ(got, i);
    } else {
      EXPECT_EQ(s.index, 1);
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(SelectTest, ReceivesFromWhicheverIsReady) {
  SKIP_WITHOUT_HOOKS();
  TestHooks hooks;
  Chan<int> a(1), b(1);
  Chan<std::string> c(1);
  ASSERT_TRUE(c.TrySend("text"));
  std::string got;
  Selected s = Select()
                   .Recv(a, [](int) { FAIL(); })
                   .Recv(b, [](int) { FAIL(); })
                   .Recv(c, [&](std::string v) { got = v; })
                   .Wait();
  EXPECT_EQ(s.index, 2);
  EXPECT_FALSE(s.closed);
  EXPECT_EQ(got, "text");

  // A later arrival wakes a blocked select.
  std::thread t([&] {
    // The select below is queued on both queues before the item arrives.
    EXPECT_TRUE(hooks.WaitFor(kBlocked, 1));
    b.Send(5);
  });
  int v = 0;
  s = Select().Recv(a).Recv(b, [&](int x) { v = x; }).Wait();
  t.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(v, 5);
}

TEST(SelectTest, ClosedQueues) {
  Chan<int> ch(1);
  ch.Close();
  bool by_value_called = false;
  Selected s = Select().Recv(ch, [&](int) { by_value_called = true; }).Wait();
  EXPECT_EQ(s.index, 0);
  EXPECT_TRUE(s.closed);
  EXPECT_FALSE(by_value_called);

  std::optional<std::optional<int>> seen;
  s = Select().Recv(ch, [&](std::optional<int> v) { seen = v; }).Wait();
  EXPECT_TRUE(s.closed);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());

  bool sent = false;
  s = Select().Send(ch, 1, [&] { sent = true; }).Wait();
  EXPECT_EQ(s.index, 0);
  EXPECT_TRUE(s.closed);
  EXPECT_FALSE(sent);
}

TEST(SelectTest, ContextEndsTheWait) {
  SKIP_WITHOUT_HOOKS();
  TestHooks hooks;
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(hooks.WaitFor(kBlocked, 1));
    c();
  });
  Selected s = Select(ctx).Recv(ch).Wait();
  t.join();
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.index, -1);

  // OnDone as an ordinary case, with its callback; Background never ends.
  auto [other, cancel_other] = WithCancel(Background());
  cancel_other();
  bool done = false;
  s = Select().OnDone(Background()).OnDone(other, [&] { done = true; }).Wait();
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(done);
}

TEST(SelectTest, PollTakesOnlyWhatIsReady) {
  Chan<int> ch(0);
  Event ev;
  EXPECT_EQ(Select().Recv(ch).OnEvent(ev).Poll().index, -1);
  // Both ends of one capacity-0 queue in one select never meet each other.
  EXPECT_EQ(Select().Send(ch, 1).Recv(ch).Poll().index, -1);
  ev.Set();
  EXPECT_EQ(Select().Recv(ch).OnEvent(ev).Poll().index, 1);
}

TEST(SelectTest, AnyReadyCaseMayWin) {
  Event a, b;
  a.Set();
  b.Set();
  int wins[2] = {0, 0};
  for (int i = 0; i < 200; ++i) ++wins[Select().OnEvent(a).OnEvent(b).Poll().index];
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST(SelectTest, TimerCaseOnFakeClock) {
  FakeClock clock;
  auto timer = clock.NewTimer(std::chrono::seconds(3));
  Chan<int> ch;
  std::optional<TimePoint> fired_at;
  Selected s;
  std::thread t(
      [&] { s = Select().Recv(ch).OnTimer(*timer, [&](TimePoint at) { fired_at = at; }).Wait(); });
  clock.Advance(std::chrono::seconds(3));
  t.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(fired_at, FakeClock::kDefaultStart + std::chrono::seconds(3));
}

TEST(SelectTest, HandOverBetweenTwoSelects) {
  // Each side offers on one queue and listens on the other; every round exactly one transfer.
  Chan<int> ab, ba;
  std::atomic<int> a_sent{0}, b_got{0}, b_sent{0}, a_got{0};
  constexpr int kRounds = 500;
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      Select().Send(ba, i, [&] { ++b_sent; }).Recv(ab, [&](int) { ++b_got; }).Wait();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    Select().Send(ab, i, [&] { ++a_sent; }).Recv(ba, [&](int) { ++a_got; }).Wait();
  }
  b.join();
  EXPECT_EQ(a_sent.load(), b_got.load());
  EXPECT_EQ(b_sent.load(), a_got.load());
  EXPECT_EQ(a_sent + a_got, kRounds);
}

}  // namespace
}  // namespace base
