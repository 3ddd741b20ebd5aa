// Named points in the code that a test can wait for or hold, so that a race test gets the same
// interleaving on every run instead of sleeping and hoping. Compiled out of release builds
// (NDEBUG); in other builds a hook nobody watches costs one relaxed atomic load.
//
// An optimised build with tests does not compile them in: the idle accounting takes one
// process-wide lock in every blocking wait of a task, which made four busy pairs of tasks more
// than twice as slow, and the benchmarks and programs of that build must run as shipped. A test
// that needs the hooks skips there (GTEST_SKIP on TestHooks::kEnabled), or leaves out only its
// checks that need them.
//
// In the code:
//   ORV_TEST_HOOK("halib.loop.idle");
//
// In a test (one TestHooks at a time per process):
//   base::TestHooks hooks;
//   std::thread r([&] { got = ch.Recv(ctx); });
//   ASSERT_TRUE(hooks.WaitFor("base.wait.blocked", 1));  // r is queued as a waiter now
//   ch.Close();
//
//   hooks.Hold("kv.watch.before_reopen");  // threads that get there stop there...
//   ... act while they stand still ...
//   hooks.Release("kv.watch.before_reopen");  // ...until released
//
// Running until idle: WaitTasksIdle waits until every base::Task is blocked in a base wait
// (Chan, Select, Event, WaitGroup, Context, a timer of a FakeClock) that nothing has woken. With a
// FakeClock that is the point where nothing more happens until the test acts:
//   clock.Advance(16s);
//   ASSERT_TRUE(base::WaitTasksIdle());
//   EXPECT_FALSE(events->TryRecv().ok());  // nothing else happened
// Threads that are not base::Tasks are not watched: the test must know they are done.
//
// Hooks of base itself:
//   "base.wait.blocked"  a blocking wait (Chan, Select, Event, WaitGroup, Context) found nothing
//                        ready and queued itself; whatever makes a case ready now wakes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/eventually.h"

#if !defined(NDEBUG) || defined(ORV_TEST_HOOKS)
#define ORV_TEST_HOOKS_ENABLED 1
#define ORV_TEST_HOOK(name) ::base::internal::TestHookReached(name)
// Idle accounting of base::Task threads, for WaitTasksIdle.
#define ORV_IDLE_TASK_STARTING() ::base::internal::IdleTaskStarting()
#define ORV_IDLE_ADOPT_THREAD() ::base::internal::IdleAdoptThread()
#define ORV_IDLE_TASK_ENDED() ::base::internal::IdleTaskEnded()
#define ORV_IDLE_BLOCKING(waiter) ::base::internal::IdleBlocking(waiter)
#define ORV_IDLE_AWAKE(waiter) ::base::internal::IdleAwake(waiter)
#else
#define ORV_TEST_HOOKS_ENABLED 0
#define ORV_TEST_HOOK(name) static_cast<void>(0)
#define ORV_IDLE_TASK_STARTING() static_cast<void>(0)
#define ORV_IDLE_ADOPT_THREAD() static_cast<void>(0)
#define ORV_IDLE_TASK_ENDED() static_cast<void>(0)
#define ORV_IDLE_BLOCKING(waiter) static_cast<void>(0)
#define ORV_IDLE_AWAKE(waiter) static_cast<void>(0)
#endif

namespace base {

namespace internal {
struct Waiter;
void TestHookReached(std::string_view name);
void IdleTaskStarting();
void IdleAdoptThread();
void IdleTaskEnded();
void IdleBlocking(Waiter* w);
void IdleAwake(Waiter* w);
}  // namespace internal

// Waits in real time until every base::Task is blocked in a base wait that nothing has woken.
// False only when the bound ran out: some task kept running or waits outside base's waits.
// Always false in release builds.
bool WaitTasksIdle(std::chrono::nanoseconds bound = kEventuallyBound);

// The test's view of the hooks while it lives. Destroying it lets every held thread go.
class TestHooks {
 public:
  // False in release builds: tests that rely on hooks skip there.
  static constexpr bool kEnabled = ORV_TEST_HOOKS_ENABLED != 0;

  TestHooks();
  ~TestHooks();
  TestHooks(const TestHooks&) = delete;
  TestHooks& operator=(const TestHooks&) = delete;

  // Times the hook was reached since this object was made.
  int Count(std::string_view name) const;
  // Waits in real time until the hook was reached at least n times in all. False only when the
  // bound ran out, which means the code under test never got there.
  bool WaitFor(std::string_view name, int n, std::chrono::nanoseconds bound = kEventuallyBound);

  // From now on, a thread that reaches the hook stops there until Release (or until this object
  // is destroyed). It counts as reached before it stops, so WaitFor sees it standing there.
  void Hold(std::string name);
  void Release(std::string_view name);

  // Runs fn on the thread that reaches the hook, each time, before any hold. fn must not reach
  // a hook itself.
  void OnReach(std::string name, std::function<void()> fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
