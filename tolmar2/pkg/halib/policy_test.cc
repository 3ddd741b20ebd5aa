#include "tolmar2/pkg/halib/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/select.h"
#include "base/test_hook.h"

namespace tolmar2::halib {
namespace {

using std::chrono::seconds;

constexpr unsigned kNoLockout = 2147483647;

// The next batch or status, with a bounded real-time wait.
struct Output {
  std::optional<std::vector<std::string>> batch;
  std::optional<LockoutType> status;
};

std::optional<Output> Next(Policy& p, std::chrono::nanoseconds wait = seconds(5)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  Output out;
  base::Selected s = base::Select(ctx)
                         .Recv(p.Crash(), [&](std::vector<std::string> b) { out.batch = b; })
                         .Recv(p.Status(), [&](LockoutType st) { out.status = st; })
                         .Wait();
  cancel();
  if (s.cancelled) return std::nullopt;
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PolicyTest, ReportsBatchesOfNodeIds) {
  base::FakeClock clock;
  auto p = NewPolicy(seconds(2), kNoLockout, seconds(0), {WithClock(&clock)});
  p->Add("A");  // before Start: waits in the command queue
  ASSERT_EQ(p->Start(logging::Context()), nullptr);
  p->Add("B");
  p->Flush();
  clock.Advance(seconds(2));
  auto out = Next(*p);
  ASSERT_TRUE(out && out->batch);
  EXPECT_EQ(Sorted(*out->batch), (std::vector<std::string>{"A", "B"}));

  // Delete matches the empty client id that Add gave: A is reported again after a new add.
  p->Delete("A");
  p->Add("A");
  p->Flush();
  clock.Advance(seconds(2));
  out = Next(*p);
  ASSERT_TRUE(out && out->batch);
  EXPECT_EQ(*out->batch, (std::vector<std::string>{"A"}));
  p->Stop();
}

TEST(PolicyTest, StatusNoneComesBeforeTheBatchAtTheEndOfASoftLockout) {
  base::FakeClock clock;
  auto p = NewPolicy(seconds(2), 2, seconds(60), {WithClock(&clock)});
  ASSERT_EQ(p->Start(logging::Context()), nullptr);
  p->Add("A");
  p->Add("B");
  p->Flush();
  clock.Advance(seconds(2));
  auto out = Next(*p);
  ASSERT_TRUE(out && out->status);
  EXPECT_EQ(*out->status, kLockoutSoft);
  p->Delete("B");
  p->Flush();
  clock.Advance(seconds(2));
  out = Next(*p);
  ASSERT_TRUE(out && out->status);
  EXPECT_EQ(*out->status, kLockoutNone);
  out = Next(*p);
  ASSERT_TRUE(out && out->batch);
  EXPECT_EQ(*out->batch, (std::vector<std::string>{"A"}));
  p->Stop();
}

TEST(PolicyTest, InitialHardLockoutStillReportsTheFirstBatch) {
  base::FakeClock clock;
  auto p = NewPolicy(seconds(2), kNoLockout, seconds(0),
                     {WithInitialLockoutStatus(kLockoutHard), WithClock(&clock)});
  ASSERT_EQ(p->Start(logging::Context()), nullptr);
  p->Add("A");
  p->Flush();
  clock.Advance(seconds(2));
  auto out = Next(*p);
  ASSERT_TRUE(out && out->batch);
  EXPECT_EQ(*out->batch, (std::vector<std::string>{"A"}));
  p->Stop();
}

TEST(PolicyTest, StopAndTheEndOfTheScopeReleaseEveryone) {
  struct Case {
    const char* name;
    bool cancel_scope;  // else Stop
  } cases[] = {{"stop", false}, {"scope ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto p = NewPolicy(seconds(2), kNoLockout, seconds(0), {WithClock(&clock)});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ASSERT_EQ(p->Start(logging::Context(ctx)), nullptr);
    p->Add("A");
    p->Flush();
    clock.Advance(seconds(2));  // a batch nobody takes holds up forwarder and processor
    if (base::TestHooks::kEnabled) ASSERT_TRUE(base::WaitTasksIdle());  // ...by now
    if (c.cancel_scope) {
      cancel();
    } else {
      p->Stop();
    }
    // Nothing waits for ever: commands are dropped once the processor has ended.
    for (int i = 0; i < 4; ++i) p->Add("B" + std::to_string(i));
    p->Flush();
    // Nothing is on offer once every task waits: neither the held batch nor a status.
    if (base::TestHooks::kEnabled) {
      ASSERT_TRUE(base::WaitTasksIdle());
      EXPECT_FALSE(p->Crash().TryRecv().ok());
      EXPECT_FALSE(p->Status().TryRecv().ok());
    }
    if (c.cancel_scope) p->Stop();
    cancel();
  }
}

}  // namespace
}  // namespace tolmar2::halib
