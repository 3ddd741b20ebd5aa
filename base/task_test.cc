/*
 * Runs Task on real threads to check how a body is told to end, what Stop and Join wait for, and
 * which misuses end the process. Results written by a body are checked after Stop or Join, so
 * joining the thread makes even a plain captured string readable without a lock. Death tests run
 * their block in a child process and expect exit code 2.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "base/chan.h"
#include "base/process.h"

namespace base {
namespace {

TEST(TaskTest, StopSignalsAndWaitsForTheBody) {
  Chan<int> work;
  std::atomic<int> handled{0};
  std::atomic<bool> returned{false};
  Task t("worker", [&](const Context& ctx) {
    while (true) {
      auto r = work.Recv(ctx);
      if (!r.ok()) break;
      handled += *r.value;
    }
    returned = true;
  });
  ASSERT_EQ(work.Send(3), ChanStatus::kOk);  // hand-over: the task has it
  ASSERT_EQ(work.Send(4), ChanStatus::kOk);
  t.Stop();
  EXPECT_TRUE(returned.load());  // Stop returned only after the body did
  EXPECT_TRUE(t.Stopped().IsSet());
  EXPECT_EQ(t.context().Err(), ErrCanceled);
  EXPECT_EQ(handled.load(), 7);
  t.Stop();  // again: no-op
}

TEST(TaskTest, ParentContextStopsTheTask) {
  auto [parent, cancel] = WithCancel(Background());
  Task t(
      "child", [](const Context& ctx) { ctx.Done()->Wait(); }, parent);
  cancel();
  // Neither this wait nor Join signals the task, so they return only because ending the parent
  // ended the child's context.
  t.Stopped().Wait();
  t.Join();
}

TEST(TaskTest, BodyWithoutContextAndThreadName) {
  std::string name;
  Task t("a-rather-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  t.Join();
  // Linux thread names hold 15 bytes plus the terminator, so the thread gets a cut name.
  EXPECT_EQ(name, "a-rather-long-t");
  EXPECT_EQ(t.name(), "a-rather-long-task-name");
}

TEST(TaskTest, NotStartedIsHarmless) {
  Task t;
  EXPECT_FALSE(t.Started());
  t.Stop();
}

TEST(TaskDeathTest, BugInBodyEndsTheProcess) {
  EXPECT_EXIT(
      {
        Task t("buggy", [] { throw BugPanic("BUG: broken"); });
        t.Join();
      },
      testing::ExitedWithCode(2), "");
}

TEST(TaskDeathTest, StopFromItsOwnTaskEndsTheProcess) {
  EXPECT_EXIT(
      {
        Task* self = nullptr;
        Event ready;
        Task t("self-stop", [&] {
          // The body may run before self is assigned; the event orders that write before the read.
          ready.Wait();
          self->Stop();
        });
        self = &t;
        ready.Set();
        t.Join();
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace base
