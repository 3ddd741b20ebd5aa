/*
 * Runs real jobs through an event loop to check their order, the drain on Stop, the behaviour
 * after a failed start, and that jobs stay out while another party holds the loop's context.
 */
#include "dwex_io/event_loop/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/test_hook.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/dwex_standin.h"

namespace dwex_io::event_loop {
namespace {

// Job body: a is the vector to append to and b points at the number, so both must outlive the job.
void Append(void* a, void* b) {
  static_cast<std::vector<int>*>(a)->push_back(*static_cast<int*>(b));
}

TEST(EvtLoopTest, RunsJobsInOrderUntilStopped) {
  auto loop = EvtLoop::New();
  ASSERT_NE(loop, nullptr);
  EXPECT_FALSE(loop->IsRunning());
  ASSERT_TRUE(loop->Start("test loop"));
  EXPECT_TRUE(loop->IsRunning());
  std::vector<int> order;
  // Each job gets a pointer to its own slot; a pointer to the loop counter would show a later
  // value by the time the job runs.
  int values[100];
  for (int i = 0; i < 100; i++) {
    values[i] = i;
    dwex_call_in_job2(loop->CPtr(), Append, &order, &values[i]);
  }
  loop->Stop();
  loop->Wait();
  // Stop lets the jobs already queued run first.
  EXPECT_FALSE(loop->IsRunning());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
  loop->Free();
  EXPECT_EQ(loop->CPtr(), nullptr);
  EXPECT_FALSE(loop->IsRunning());
}

TEST(EvtLoopTest, FailedStartLeavesALoopThatRunsJobsAtOnce) {
  auto loop = EvtLoop::New();
  ASSERT_NE(loop, nullptr);
  dwex_standin_fail_next_process_start();
  EXPECT_FALSE(loop->Start("test loop"));
  EXPECT_FALSE(loop->IsRunning());
  std::vector<int> order;
  int v = 5;
  dwex_call_in_job2(loop->CPtr(), Append, &order, &v);
  EXPECT_EQ(order, std::vector<int>{5});
  loop->Free();
  EXPECT_FALSE(loop->IsRunning());
}

TEST(EvtLoopTest, ContextExcludesJobs) {
  // The wait on the context_busy hook below needs a build with test hooks.
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs test hooks";
  auto loop = EvtLoop::New();
  ASSERT_TRUE(loop->Start("test loop"));
  std::atomic<int> ran{0};
  base::TestHooks hooks;
  dwex_move_to_coroutine(loop->CPtr());
  dwex_call_in_job(
      loop->CPtr(), [](void* p) { static_cast<std::atomic<int>*>(p)->store(1); }, &ran);
  // The loop took the job and found the context taken: it waits until the test leaves it.
  EXPECT_TRUE(hooks.WaitFor("dwex.process.context_busy", 1));
  // Read while the context is still held; once it is left, the job may store 1 at any moment.
  int seen = ran.load();
  dwex_move_from_coroutine(loop->CPtr());
  EXPECT_EQ(seen, 0);
  loop->Stop();
  loop->Wait();
  EXPECT_EQ(ran.load(), 1);
  loop->Free();
}

}  // namespace
}  // namespace dwex_io::event_loop
