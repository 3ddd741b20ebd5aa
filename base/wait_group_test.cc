/*
 * Exercises WaitGroup with real threads: reuse after reaching zero, a wait cut short by its
 * context, and a count driven negative.
 */
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/process.h"

namespace base {
namespace {

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(Background()));        // nothing outstanding
  for (int round = 0; round < 2; ++round) {  // reusable once back at zero
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    // Counted before the threads start; otherwise Wait could see zero and return early.
    wg.Add(5);
    for (int i = 0; i < 5; ++i) {
      ts.emplace_back([&] {
        ++finished;
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(wg.Count(), 0);
    for (auto& t : ts) t.join();
  }
}

TEST(WaitGroupTest, WaitEndsWithTheContext) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  bool result = true;
  std::thread t([&, ctx = ctx] { result = wg.Wait(ctx); });
  // Whether this runs before or after Wait begins, the outstanding job makes the result false.
  cancel();
  t.join();
  EXPECT_FALSE(result);
  wg.Done();
  EXPECT_TRUE(wg.Wait(Background()));
}

TEST(WaitGroupTest, NegativeCountIsAProgrammingError) {
  WaitGroup wg;
  EXPECT_THROW(wg.Done(), BugPanic);
  // Add takes its change back before aborting.
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace base
