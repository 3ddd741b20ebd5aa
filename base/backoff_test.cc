#include "base/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/event.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(BackoffTest, PausesFollowTheSchedule) {
  Backoff b({}, 42);
  const std::vector<nanoseconds> nominal = {milliseconds(500), milliseconds(750),
                                            milliseconds(1125), nanoseconds(1687500000),
                                            nanoseconds(2531250000)};
  bool any_off_nominal = false;
  for (int i = 0; i < 40; ++i) {
    nanoseconds nom = b.Nominal();
    if (i < static_cast<int>(nominal.size())) {
      EXPECT_EQ(nom, nominal[i]) << i;
    }
    if (i >= 12) {
      EXPECT_EQ(nom, seconds(60)) << i;
    }  // 0.5 s * 1.5^12 > 60 s
    nanoseconds p = b.Next();
    EXPECT_GE(p, nom / 2) << i;
    EXPECT_LE(p, nom * 3 / 2) << i;
    if (p != nom) any_off_nominal = true;
  }
  EXPECT_TRUE(any_off_nominal);
  b.Reset();
  EXPECT_EQ(b.Nominal(), milliseconds(500));
}

TEST(BackoffTest, SeedMakesTheDrawsRepeatable) {
  Backoff a({}, 7), b({}, 7), c({}, 8);
  bool differs = false;
  for (int i = 0; i < 10; ++i) {
    nanoseconds pa = a.Next();
    EXPECT_EQ(pa, b.Next());
    if (pa != c.Next()) differs = true;
  }
  EXPECT_TRUE(differs);
}

// Runs Retry on a fake clock in a task and advances the clock by exactly each pause the same
// seed predicts, recording when (since the start) each attempt ran.
class RetryTest : public testing::Test {
 protected:
  static constexpr uint64_t kSeed = 1234;

  // script[i] is the result of attempt i; past its end the last entry repeats.
  Error Run(RetryOptions opts, std::vector<Error> script, const Context& ctx = Context(),
            bool cancel_in_first_pause = false, CancelFunc cancel = nullptr) {
    opts.clock = &clock_;
    opts.seed = kSeed;
    Backoff predict(opts.backoff, kSeed);
    const auto start = clock_.SteadyNow();
    Error result;
    Event done;
    std::thread t([&] {
      result = Retry(ctx, opts, [&]() -> Error {
        size_t i = attempts_.size();
        attempts_.push_back(clock_.SteadyNow() - start);
        return script[std::min(i, script.size() - 1)];
      });
      done.Set();
    });
    while (true) {
      // Either the task armed its pause or it is done.
      while (!done.IsSet() && !clock_.BlockUntilWaiters(1, milliseconds(1))) {
      }
      if (done.IsSet()) break;
      if (cancel_in_first_pause) {
        cancel();
        break;
      }
      clock_.Advance(predict.Next());
    }
    t.join();
    EXPECT_EQ(clock_.Waiters(), 0);
    // Each attempt came exactly one predicted pause after the previous one.
    Backoff again(opts.backoff, kSeed);
    nanoseconds at{0};
    for (size_t i = 0; i < attempts_.size(); ++i) {
      EXPECT_EQ(attempts_[i], at) << "attempt " << i;
      at += again.Next();
    }
    return result;
  }

  FakeClock clock_;
  std::vector<nanoseconds> attempts_;
};

TEST_F(RetryTest, SucceedsAfterFailures) {
  Error e = NewError("busy");
  EXPECT_EQ(Run({}, {e, e, e, nullptr}), nullptr);
  EXPECT_EQ(attempts_.size(), 4u);
}

TEST_F(RetryTest, BudgetEndsTheRetries) {
  // Find the start time of the fourth attempt, and use it as an exact budget: an attempt that
  // starts at the budget is still within it, so one more follows.
  Backoff predict({}, kSeed);
  nanoseconds fourth = predict.Next() + predict.Next() + predict.Next();
  for (nanoseconds budget : {nanoseconds(seconds(10)), fourth, fourth - nanoseconds(1)}) {
    SCOPED_TRACE(budget.count());
    attempts_.clear();
    Error e = NewError("still failing");
    RetryOptions opts;
    opts.budget = budget;
    EXPECT_EQ(Run(opts, {e}), e);
    ASSERT_GE(attempts_.size(), 2u);
    for (size_t i = 0; i + 1 < attempts_.size(); ++i) EXPECT_LE(attempts_[i], budget);
    EXPECT_GT(attempts_.back(), budget);
  }
}

TEST_F(RetryTest, NoBudgetMeansNoLimit) {
  Error e = NewError("x");
  std::vector<Error> script(20, e);
  script.push_back(nullptr);
  EXPECT_EQ(Run({}, script), nullptr);
  EXPECT_EQ(attempts_.size(), 21u);
  EXPECT_GT(attempts_.back(), seconds(60 * 5));  // well past any pause, still trying
}

TEST_F(RetryTest, FinalFailureStopsAtOnce) {
  Error first = NewError("transport");
  Error answer = NewError("refused by the server");
  RetryOptions opts;
  opts.budget = seconds(100);
  Error got = Run(opts, {first, Final(answer)});
  EXPECT_EQ(got, answer);  // the error itself, not a wrapper
  EXPECT_EQ(attempts_.size(), 2u);
  EXPECT_EQ(Final(nullptr), nullptr);
  EXPECT_TRUE(IsFinal(Final(answer)));
  EXPECT_FALSE(IsFinal(answer));
}

TEST_F(RetryTest, ContextEndsThePause) {
  auto [ctx, cancel] = WithCancel(Background());
  Error e = NewError("down");
  EXPECT_EQ(Run({}, {e}, ctx, true, cancel), e);
  EXPECT_EQ(attempts_.size(), 1u);

  // Ended before the first attempt: op never runs.
  attempts_.clear();
  EXPECT_EQ(Retry(ctx, {}, [&] { return NewError("ran"); }), ErrCanceled);
}

}  // namespace
}  // namespace base
