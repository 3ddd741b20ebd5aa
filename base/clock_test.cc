#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr TimePoint kStart = FakeClock::kDefaultStart;

// Reached only when the clock under test is broken.
bool WaitFor(const Event& ev) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  bool set = ev.Wait(ctx);
  cancel();
  return set;
}

TEST(FakeClockTest, FiresDueTimersInDeadlineOrderAtTheirDeadline) {
  FakeClock clock;
  std::vector<std::pair<std::string, TimePoint>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.Now()); };
  };
  auto t3 = clock.AfterFunc(seconds(3), record("3s"));
  auto t1 = clock.AfterFunc(seconds(1), record("1s-first"));
  auto t2 = clock.AfterFunc(seconds(2), record("2s"));
  auto t1b = clock.AfterFunc(seconds(1), record("1s-second"));
  auto t9 = clock.AfterFunc(seconds(9), record("9s"));
  // Armed while advancing and due within it.
  std::unique_ptr<Timer> inner;
  auto chain = clock.AfterFunc(milliseconds(2500), [&] {
    fired.emplace_back("2.5s", clock.Now());
    inner = clock.AfterFunc(milliseconds(100), record("2.6s"));
  });
  EXPECT_EQ(clock.Waiters(), 6);

  clock.Advance(seconds(5));
  std::vector<std::pair<std::string, TimePoint>> want = {
      {"1s-first", kStart + seconds(1)},     {"1s-second", kStart + seconds(1)},
      {"2s", kStart + seconds(2)},           {"2.5s", kStart + milliseconds(2500)},
      {"2.6s", kStart + milliseconds(2600)}, {"3s", kStart + seconds(3)},
  };
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now(), kStart + seconds(5));
  EXPECT_EQ(clock.Waiters(), 1);  // 9s
}

TEST(FakeClockTest, TimerStopAndReset) {
  FakeClock clock;
  auto t = clock.NewTimer(seconds(5));
  clock.Advance(seconds(4));
  EXPECT_EQ(t->C().TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_TRUE(t->Reset(seconds(5)));  // now due at 9 s
  clock.Advance(seconds(4));
  EXPECT_EQ(t->C().TryRecv().status, ChanStatus::kWouldBlock);
  clock.Advance(seconds(1));
  auto r = t->C().TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, kStart + seconds(9));
  EXPECT_FALSE(t->Stop());  // fired already

  EXPECT_FALSE(t->Reset(seconds(1)));
  EXPECT_TRUE(t->Stop());
  clock.Advance(seconds(10));
  EXPECT_EQ(t->C().TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(clock.Waiters(), 0);

  // Non-positive: fired on return.
  auto now = clock.NewTimer(seconds(0));
  EXPECT_TRUE(now->C().TryRecv().ok());
}

TEST(FakeClockTest, TickerDropsTicksNobodyTook) {
  FakeClock clock;
  auto ticker = clock.NewTicker(seconds(1));
  clock.Advance(seconds(1));
  auto r = ticker->C().TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, kStart + seconds(1));

  clock.Advance(seconds(3));  // ticks at 2, 3, 4: only the first fits
  r = ticker->C().TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, kStart + seconds(2));
  EXPECT_EQ(ticker->C().TryRecv().status, ChanStatus::kWouldBlock);

  ticker->Reset(seconds(10));
  clock.Advance(seconds(9));
  EXPECT_EQ(ticker->C().TryRecv().status, ChanStatus::kWouldBlock);
  clock.Advance(seconds(1));
  EXPECT_TRUE(ticker->C().TryRecv().ok());

  ticker->Stop();
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(seconds(100));
  EXPECT_EQ(ticker->C().TryRecv().status, ChanStatus::kWouldBlock);
}

TEST(FakeClockTest, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  Error slept = ErrCanceled;
  std::thread t([&] { slept = clock.Sleep(Background(), seconds(30)); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(30));
  t.join();
  EXPECT_EQ(slept, nullptr);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread t2([&, ctx = ctx] { slept = clock.Sleep(ctx, seconds(30)); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  t2.join();
  EXPECT_EQ(slept, ErrCanceled);
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(clock.Sleep(ctx, seconds(1)), ErrCanceled);
}

TEST(FakeClockTest, AfterAndSteadyTime) {
  FakeClock clock;
  auto ch = clock.After(seconds(2));
  auto steady0 = clock.SteadyNow();
  clock.Advance(seconds(2));
  EXPECT_TRUE(ch->TryRecv().ok());
  EXPECT_EQ(clock.SteadyNow() - steady0, seconds(2));
}

TEST(FakeClockTest, BlockUntilWaitersTimesOut) {
  FakeClock clock;
  EXPECT_FALSE(clock.BlockUntilWaiters(1, milliseconds(10)));
  EXPECT_TRUE(clock.BlockUntilWaiters(0, milliseconds(10)));
}

// A clock that can hold its next firing between taking the expiry off its queue and delivering
// it, and that counts the expiries it holds armed.
template <class Base>
class PausingClock : public Base {
 public:
  void PauseNextFiring() { pause_next_ = true; }
  // The held firing was taken; it is delivered once released and has been once delivered is set.
  Event taken, release, delivered;
  int Armed() const { return armed_.load(); }

 protected:
  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) override {
    ++armed_;
    return Base::Schedule(d, [this, fn = std::move(fn)] {
      --armed_;
      bool held = pause_next_.exchange(false);
      if (held) {
        taken.Set();
        release.Wait();
      }
      fn();
      if (held) delivered.Set();
    });
  }
  bool Unschedule(uint64_t id) override {
    bool was = Base::Unschedule(id);
    if (was) --armed_;
    return was;
  }

 private:
  std::atomic<bool> pause_next_{false};
  std::atomic<int> armed_{0};
};

// Lets a clock take its due expiries: the fake one on a thread of its own, since Advance delivers
// before it returns; the real one takes them on its own thread.
std::thread TakeDue(PausingClock<FakeClock>& clock) {
  return std::thread([&clock] { clock.Advance(milliseconds(1)); });
}
std::thread TakeDue(PausingClock<RealClock>&) { return std::thread([] {}); }

template <class C>
class InFlightExpiryTest : public ::testing::Test {};
using ClockKinds = ::testing::Types<PausingClock<FakeClock>, PausingClock<RealClock>>;
TYPED_TEST_SUITE(InFlightExpiryTest, ClockKinds);

// An expiry the clock took before Stop or Reset is never delivered after them.
TYPED_TEST(InFlightExpiryTest, TimerStopAndResetDiscardIt) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "Reset" : "Stop");
    TypeParam clock;
    clock.PauseNextFiring();
    auto t = clock.NewTimer(milliseconds(1));
    std::thread taker = TakeDue(clock);
    ASSERT_TRUE(WaitFor(clock.taken));
    // The expiry is on its way, not delivered: stopping it still prevents it.
    EXPECT_TRUE(reset ? t->Reset(std::chrono::hours(1)) : t->Stop());
    clock.release.Set();
    ASSERT_TRUE(WaitFor(clock.delivered));
    taker.join();
    EXPECT_EQ(t->C().TryRecv().status, ChanStatus::kWouldBlock);
    EXPECT_EQ(clock.Armed(), reset ? 1 : 0);
    EXPECT_EQ(t->Stop(), reset);
  }
}

TYPED_TEST(InFlightExpiryTest, AfterFuncStoppedInFlightNeverRuns) {
  TypeParam clock;
  std::atomic<int> ran{0};
  clock.PauseNextFiring();
  auto t = clock.AfterFunc(milliseconds(1), [&] { ++ran; });
  std::thread taker = TakeDue(clock);
  ASSERT_TRUE(WaitFor(clock.taken));
  EXPECT_TRUE(t->Stop());
  clock.release.Set();
  ASSERT_TRUE(WaitFor(clock.delivered));
  taker.join();
  EXPECT_EQ(ran.load(), 0);
}

// A tick in flight while the ticker is reset or stopped is dropped and arms nothing: a reset
// ticker stays armed once, not twice (which would tick at double rate).
TYPED_TEST(InFlightExpiryTest, TickerResetOrStopLeavesOneOrNoArming) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "Reset" : "Stop");
    TypeParam clock;
    clock.PauseNextFiring();
    auto ticker = clock.NewTicker(milliseconds(1));
    std::thread taker = TakeDue(clock);
    ASSERT_TRUE(WaitFor(clock.taken));
    if (reset) {
      ticker->Reset(std::chrono::hours(1));
    } else {
      ticker->Stop();
    }
    clock.release.Set();
    ASSERT_TRUE(WaitFor(clock.delivered));
    taker.join();
    EXPECT_EQ(ticker->C().TryRecv().status, ChanStatus::kWouldBlock);
    EXPECT_EQ(clock.Armed(), reset ? 1 : 0);
  }
}

TEST(SystemClockTest, TimersFireAndStop) {
  Clock& clock = SystemClock();
  auto t = clock.NewTimer(milliseconds(1));
  EXPECT_TRUE(t->C().Recv().ok());

  auto never = clock.NewTimer(std::chrono::hours(1));
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Stop());

  Event ran;
  auto f = clock.AfterFunc(milliseconds(1), [&] { ran.Set(); });
  ran.Wait();

  auto ticker = clock.NewTicker(milliseconds(1));
  EXPECT_TRUE(ticker->C().Recv().ok());
  EXPECT_TRUE(ticker->C().Recv().ok());
  ticker->Stop();
}

}  // namespace
}  // namespace base
