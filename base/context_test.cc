/*
 * Exercises context trees through their public handles: how an end spreads downwards, which reason
 * sticks, and when deadline timers are armed and released. All deadline cases but one run on a
 * FakeClock, whose Advance runs due timers before it returns, so results can be checked on the
 * next line without sleeping. Waiters() counts the armed timers and so shows whether one was left
 * behind.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_EQ(bg.Done(), nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelReachesTheWholeSubtreeOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_TRUE(grandchild.Done()->IsSet());
  EXPECT_EQ(parent.Err(), nullptr);
  EXPECT_EQ(sibling.Err(), nullptr);

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_TRUE(sibling.Done()->IsSet());

  // Derived from an ended context: ended at once, with the parent's error.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), ErrCanceled);
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Deadline(), FakeClock::kDefaultStart + seconds(5));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // One timer serves both: the child copies the deadline and is ended through its parent.
  EXPECT_EQ(clock.Waiters(), 1);

  // Reaches 4.999 s; the next 1 ms lands exactly on the deadline, which counts as expired.
  clock.Advance(seconds(5) - milliseconds(1));
  EXPECT_EQ(ctx.Err(), nullptr);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  // A later cancel does not change the reason.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel_child();
}

TEST(ContextTest, EarlierDeadlineWins) {
  FakeClock clock;
  auto [outer, cancel_outer] = WithTimeout(Background(), seconds(2), clock);
  auto [inner, cancel_inner] = WithTimeout(outer, seconds(10), clock);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto [tighter, cancel_tighter] = WithTimeout(outer, seconds(1), clock);
  EXPECT_EQ(tighter.Deadline(), FakeClock::kDefaultStart + seconds(1));

  // At 1 s the timer of tighter fires and leaves its parent alone. At 2 s the timer of outer fires
  // and ends inner, whose requested 10 s never got a timer.
  clock.Advance(seconds(1));
  EXPECT_EQ(tighter.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(inner.Err(), nullptr);
  clock.Advance(seconds(1));
  EXPECT_EQ(inner.Err(), ErrDeadlineExceeded);
  cancel_outer();
  cancel_inner();
  cancel_tighter();
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  // Zero covers a deadline equal to now, -3 s one already past; neither arms a timer.
  for (auto d : {seconds(0), seconds(-3)}) {
    auto [ctx, cancel] = WithTimeout(Background(), d, clock);
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    cancel();
  }
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ContextTest, CancelReleasesTheDeadlineTimer) {
  FakeClock clock;
  {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
    EXPECT_EQ(clock.Waiters(), 1);
    cancel();
    EXPECT_EQ(clock.Waiters(), 0);
    EXPECT_EQ(ctx.Err(), ErrCanceled);
  }
  {
    // Dropping every handle releases it too.
    auto r = WithTimeout(Background(), seconds(5), clock);
    // r holds the context and its cancel function, which share the state, so both must go before
    // the timer is stopped.
    EXPECT_EQ(clock.Waiters(), 1);
  }
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ContextTest, DeadlineOnRealClock) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(5));
  // The reason is stored before the event is set, so Err() is ready once Wait returns.
  ctx.Done()->Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::thread> ts;
    std::vector<Context> leaves(8);
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i, root = root] {
        auto [c, cancel] = WithCancel(root);
        auto [leaf, cancel_leaf] = WithCancel(c);
        leaves[i] = leaf;
        // Odd threads also cancel their own branch, while even ones depend on the root alone.
        // Whether a branch is linked before or after the root ends, its leaf must carry
        // ErrCanceled.
        if (i % 2) cancel();
      });
    }
    ts.emplace_back([c = cancel_root] { c(); });
    for (auto& t : ts) t.join();
    for (auto& leaf : leaves) {
      EXPECT_EQ(leaf.Err(), ErrCanceled);
      EXPECT_TRUE(leaf.Done()->IsSet());
    }
  }
}

}  // namespace
}  // namespace base
