/*
 * Drives a processor on a fake clock through scripts: each step sends a command, moves the clock,
 * changes the grace period or checks the next output. RunScript executes the steps in order, and
 * the tables in the tests are timelines that can be read from left to right. Commands are flushed
 * before the next step, so that time never moves ahead of a timer restart. Two further tests cover
 * stopping with blocked callers and sending a command before Start.
 */
#include "tolmar2/pkg/tolmar/monitor/crash_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/test_hook.h"

namespace tolmar2::tolmar::monitor {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 3,333,333,333 ns, so a window opened at 2 s ends at 5.333333333 s.
constexpr nanoseconds kGrace = kDefaultGracePeriod;
constexpr seconds kSoft = seconds(60);

// One step of a script run against a processor on a fake clock.
struct Step {
  // The first five kinds act on the processor or the clock; the last three check what it sends.
  enum Kind { kAdd, kDel, kForce, kAdvance, kSetGrace, kBatch, kStatus, kQuiet } kind = kQuiet;
  std::string node;
  std::string client;
  nanoseconds d{0};
  CrashBatch batch;
  std::string status;
};

// The helpers below set just the fields their kind uses; the others keep their defaults.
Step Make(Step::Kind kind) {
  Step s;
  s.kind = kind;
  return s;
}
Step Add(std::string node, std::string client = "") {
  Step s = Make(Step::kAdd);
  s.node = std::move(node);
  s.client = std::move(client);
  return s;
}
Step Del(std::string node, std::string client = "") {
  Step s = Add(std::move(node), std::move(client));
  s.kind = Step::kDel;
  return s;
}
Step Force(std::string node) {
  Step s = Add(std::move(node));
  s.kind = Step::kForce;
  return s;
}
Step Adv(nanoseconds d) {
  Step s = Make(Step::kAdvance);
  s.d = d;
  return s;
}
Step SetGrace(nanoseconds d) {
  Step s = Make(Step::kSetGrace);
  s.d = d;
  return s;
}
Step Batch(CrashBatch b) {
  Step s = Make(Step::kBatch);
  s.batch = std::move(b);
  return s;
}
Step Status(std::string st) {
  Step s = Make(Step::kStatus);
  s.status = std::move(st);
  return s;
}
// Nothing is on offer once the processor's task waits (the test hooks' idle wait; a build
// without hooks cannot tell, and checks the other steps only).
Step Quiet() { return Make(Step::kQuiet); }

// Unset fields keep the processor's default settings, and an absent initial state or table means
// that the matching setup call is not made.
struct Script {
  const char* name;
  unsigned threshold = kDefaultLockoutThreshold;
  nanoseconds soft = kSoft;
  std::optional<proto::LockoutState> initial_state = std::nullopt;
  std::optional<CrashedNodes> initial_nodes = std::nullopt;
  std::vector<Step> steps;
};

// What the processor sent next: a batch or a status.
struct Output {
  std::optional<CrashBatch> batch;
  std::optional<std::string> status;
};

// What the processor sends next. The wait is a bound that only a failure reaches.
std::optional<Output> Next(CrashProcessor& p, nanoseconds wait = base::kEventuallyBound) {
  // Both channels are awaited together, so a batch that arrives where a status was expected, or
  // the reverse, shows up as a wrong kind and not as a timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  Output out;
  base::Selected s = base::Select(ctx)
                         .Recv(p.Crash(), [&](CrashBatch b) { out.batch = std::move(b); })
                         .Recv(p.Status(), [&](std::string st) { out.status = std::move(st); })
                         .Wait();
  cancel();
  if (s.cancelled) return std::nullopt;
  return out;
}

std::string Show(const Output& o) {
  // One Select delivers one value, so an output without a status must hold a batch.
  if (o.status) return "status " + *o.status;
  std::string s = "batch [";
  for (const auto& e : *o.batch) s += e.ToString();
  return s + "]";
}

void RunScript(const Script& sc) {
  SCOPED_TRACE(sc.name);
  // Declared before the processor and thus destroyed after it, as the processor keeps a pointer to
  // the clock.
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(&clock);
  p->SetLockoutThreshold(sc.threshold);
  p->SetSoftLockoutPeriod(sc.soft);
  if (sc.initial_state) p->InitialState(*sc.initial_state);
  if (sc.initial_nodes) p->InitialNodes(*sc.initial_nodes);
  ASSERT_EQ(p->Start(logging::Context()), nullptr);
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& st = sc.steps[i];
    switch (st.kind) {
      case Step::kAdd:
        p->AddNode(st.node, st.client);
        // Without the flush the clock could advance before the task has restarted the grace timer,
        // and the window would start too late.
        p->Flush();
        break;
      case Step::kDel:
        p->DeleteNode(st.node, st.client);
        p->Flush();
        break;
      case Step::kForce:
        p->DeleteNodeForcefully(st.node);
        p->Flush();
        break;
      case Step::kAdvance:
        // Returns without waiting for the task's reaction; the checking steps that follow do the
        // waiting.
        clock.Advance(st.d);
        break;
      case Step::kSetGrace:
        p->SetGracePeriod(st.d);
        break;
      case Step::kBatch: {
        auto out = Next(*p);
        ASSERT_TRUE(out && out->batch) << (out ? Show(*out) : "nothing");
        CrashBatch got = *out->batch;
        CrashBatch want = st.batch;
        // Both sides are sorted by node, so a script does not depend on the order inside a batch.
        auto by_node = [](const CrashEvent& a, const CrashEvent& b) { return a.NodeId < b.NodeId; };
        std::sort(got.begin(), got.end(), by_node);
        std::sort(want.begin(), want.end(), by_node);
        EXPECT_EQ(got, want) << Show(*out);
        break;
      }
      case Step::kStatus: {
        auto out = Next(*p);
        ASSERT_TRUE(out && out->status) << (out ? Show(*out) : "nothing");
        EXPECT_EQ(*out->status, st.status);
        break;
      }
      case Step::kQuiet: {
        if (!base::TestHooks::kEnabled) break;
        // Idle: the task is blocked in its wait, or in handing over what it has to send.
        ASSERT_TRUE(base::WaitTasksIdle());
        // The channel has no buffer, so a value can be taken here only if the task is blocked
        // offering it; the idle wait above gives it time to get there.
        auto batch = p->Crash().TryRecv();
        EXPECT_FALSE(batch.ok()) << Show({.batch = batch.value});
        auto status = p->Status().TryRecv();
        EXPECT_FALSE(status.ok()) << Show({.status = status.value});
        break;
      }
    }
  }
}

// The smallest clock step: Adv(d - k1ns), Quiet, Adv(k1ns) shows that a timer fires at d and not
// earlier.
const nanoseconds k1ns{1};

TEST(CrashProcessorTest, Debounce) {
  // In the first script A arrives at 0 s and B at 2 s, so both are due one full window after B. In
  // the empty-batch script, B's add and delete restart the window while A is already pending,
  // which leaves nothing new to report. In the grace period script A's timer is already running
  // when 10 s is set, so A still comes after 3.33 s and only B waits 10 s.
  const Script scripts[] = {
      {.name = "one batch one grace period after the last add",
       .steps = {Add("A"), Adv(seconds(2)), Add("B"), Adv(kGrace - k1ns), Quiet(), Adv(k1ns),
                 Batch({{"A", ""}, {"B", ""}})}},
      {.name = "added and deleted within the window: nothing",
       .steps = {Add("A", "c"), Adv(seconds(1)), Del("A", "c"), Adv(kGrace), Quiet()}},
      {.name = "a reported node deleted and added again is reported again",
       .steps = {Add("A"), Adv(kGrace), Batch({{"A", ""}}), Del("A"), Add("A"), Adv(kGrace - k1ns),
                 Quiet(), Adv(k1ns), Batch({{"A", ""}})}},
      {.name = "a repeated add does not restart the window",
       .steps = {Add("A", "c1"), Adv(seconds(2)), Add("A", "c2"), Adv(kGrace - seconds(2)),
                 Batch({{"A", "c1"}})}},
      {.name = "foreign client or unknown node: no change, no restart",
       .steps = {Add("A", "c1"), Adv(seconds(2)), Del("A", "c2"), Del("B"), Force("B"),
                 Adv(kGrace - seconds(2)), Batch({{"A", "c1"}})}},
      {.name = "forced delete ignores the client",
       .steps = {Add("A", "c1"), Add("B"), Force("A"), Adv(kGrace), Batch({{"B", ""}})}},
      {.name = "only pending nodes left: an empty batch",
       .steps = {Add("A"), Adv(kGrace), Batch({{"A", ""}}), Add("B"), Del("B"), Adv(kGrace),
                 Batch({})}},
      {.name = "a new grace period applies from the next restart",
       .steps = {Add("A"), SetGrace(seconds(10)), Adv(kGrace), Batch({{"A", ""}}), Add("B"),
                 Adv(seconds(10) - k1ns), Quiet(), Adv(k1ns), Batch({{"B", ""}})}},
      {.name = "a huge threshold never locks out",
       .threshold = 2147483647,
       .steps = {Add("A"), Add("B"), Add("C"), Add("D"), Adv(kGrace),
                 Batch({{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}})}},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

TEST(CrashProcessorTest, Lockout) {
  // In the second script four nodes minus C and B leave A and D; 2 < 3 ends the soft lockout, and
  // both are still unreported because a lockout sends no batch. In the fourth, the grace window
  // and the remaining kSoft - kGrace add up to exactly 60 s, which shows that adding D did not
  // restart the soft timer. With threshold 0 the final expiry finds 0 nodes, but 0 >= 0 keeps the
  // hard lockout and nothing is sent.
  const Script scripts[] = {
      {.name = "three at once: soft, then hard after the soft period",
       .steps = {Add("A"), Add("B"), Add("C"), Adv(kGrace), Status("soft"), Adv(kSoft - k1ns),
                 Quiet(), Adv(k1ns), Status("hard")}},
      {.name = "soft ends below the threshold: none, then the rest as a batch",
       .steps = {Add("A"), Add("B"), Add("C"), Adv(kGrace), Status("soft"), Add("D"), Del("C"),
                 Del("B"), Adv(kGrace), Status("none"), Batch({{"A", ""}, {"D", ""}})}},
      {.name = "hard ends only when the table is empty, with no batch",
       .steps = {Add("A"), Add("B"), Add("C"), Adv(kGrace), Status("soft"), Adv(kSoft),
                 Status("hard"), Del("A"), Adv(kGrace), Quiet(), Del("B"), Del("C"), Adv(kGrace),
                 Status("none"), Quiet()}},
      {.name = "the soft period survives further changes above the threshold",
       .steps = {Add("A"), Add("B"), Add("C"), Adv(kGrace), Status("soft"), Add("D"), Adv(kGrace),
                 Quiet(), Adv(kSoft - kGrace), Status("hard")}},
      {.name = "threshold 1: every expiry with a node locks out",
       .threshold = 1,
       .steps = {Add("A"), Adv(kGrace), Status("soft"), Adv(kSoft), Status("hard")}},
      {.name = "threshold 0: even an empty table locks out, never back to none",
       .threshold = 0,
       .steps = {Add("A"), Del("A"), Adv(kGrace), Status("soft"), Adv(kSoft), Status("hard"),
                 Add("A"), Del("A"), Adv(kGrace), Quiet()}},
      {.name = "soft period 0: soft at once followed by hard",
       .soft = nanoseconds(0),
       .steps = {Add("A"), Add("B"), Add("C"), Adv(kGrace), Status("soft"), Status("hard")}},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

TEST(CrashProcessorTest, InitialState) {
  // The same node before and after its report: the ok entry goes out in a batch after the first
  // window, while the lockout scripts start from the pending one.
  const CrashedNodes one_ok{{"A", {kCrashedNodeOk, "c"}}};
  const CrashedNodes one_pending{{"A", {kCrashedNodePending, "c"}}};
  // In the hard script the delete from client "x" is refused and opens no window, so time passes
  // quietly; the matching delete empties the table, and the window it opens ends in "none". In the
  // last script an empty table starts neither timer, so 60 s bring no "hard", and A is later
  // reported as usual.
  const Script scripts[] = {
      {.name = "nodes without a lockout start a grace window",
       .initial_nodes = one_ok,
       .steps = {Adv(kGrace), Batch({{"A", "c"}})}},
      {.name = "soft with nodes runs the soft period",
       .initial_state = proto::LockoutState{"soft"},
       .initial_nodes = one_pending,
       .steps = {Adv(kSoft - k1ns), Quiet(), Adv(k1ns), Status("hard")}},
      {.name = "hard with nodes ends when they are deleted",
       .initial_state = proto::LockoutState{"hard"},
       .initial_nodes = one_pending,
       .steps = {Del("A", "x"), Adv(kGrace), Quiet(), Del("A", "c"), Adv(kGrace), Status("none")}},
      {.name = "an empty table ignores the initial lockout",
       .initial_state = proto::LockoutState{"soft"},
       .initial_nodes = CrashedNodes{},
       .steps = {Adv(kSoft), Quiet(), Add("A"), Adv(kGrace), Batch({{"A", ""}})}},
  };
  for (const auto& sc : scripts) RunScript(sc);
}

TEST(CrashProcessorTest, StopReleasesEveryWaiter) {
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(&clock);
  ASSERT_EQ(p->Start(logging::Context()), nullptr);
  p->AddNode("A", "");
  p->Flush();
  clock.Advance(kGrace);  // the task now waits to hand over a batch nobody takes
  // The done signal must release the task from its unfinished handover; otherwise the join at the
  // end would hang.
  p->Stop();
  // Commands after the stop are dropped rather than waiting for room.
  for (int i = 0; i < 3; ++i) p->AddNode("B", "");
  // With the task gone nobody empties the queue, so this returns only because a stopped processor
  // drops commands.
  p->Flush();
  p.reset();  // joins the task
}

TEST(CrashProcessorTest, CommandsBeforeStartWaitInTheQueue) {
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(&clock);
  p->AddNode("A", "");  // fits into the queue
  ASSERT_EQ(p->Start(logging::Context()), nullptr);
  // Makes sure that the queued add has been handled and its timer started before the clock moves.
  p->Flush();
  clock.Advance(kGrace);
  auto out = Next(*p);
  ASSERT_TRUE(out && out->batch);
  EXPECT_EQ(*out->batch, (CrashBatch{{"A", ""}}));
}

}  // namespace
}  // namespace tolmar2::tolmar::monitor
