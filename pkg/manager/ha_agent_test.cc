#include "pkg/manager/ha_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace manager {
namespace {

namespace halib = tolmar2::halib;
namespace fake = tolmar2::keyvalue::backend::fake;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tolmar2::keyvalue::MemberStatusFollower;
using tolmar2::keyvalue::MemberStatusLeader;

constexpr char kLocal[] = "00000000000000a1";
constexpr auto kDownGrace = seconds(2);  // the configuration's defaults
constexpr auto kUpGrace = seconds(10);

// A fake clock that counts the timers armed per duration, so that a test knows a policy took a
// node (an accepted change re-arms its grace timer) before it moves time on.
class CountingClock : public base::FakeClock {
 public:
  int Armed(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    return armed_[d];
  }

 protected:
  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) override {
    uint64_t id = FakeClock::Schedule(d, std::move(fn));
    std::lock_guard lock(mu_);
    ++armed_[d];
    return id;
  }

 private:
  std::mutex mu_;
  std::map<std::chrono::nanoseconds, int> armed_;
};

class HaAgentTest : public ::testing::Test {
 protected:
  HaAgentTest() : old_log_(core::Log().GetOutput()) { core::Log().SetOutput(log_); }

  void SetUp() override {
    fake_->SetNode(kLocal, "10.0.0.1");
    Follower();
    HaAgentOptions o;
    o.loop.clock = &loop_clock_;
    o.loop.newClient = [this](const tolmar2::logging::Context&,
                              const tolmar2::keyvalue::config::Backend& cfg)
        -> base::Result<std::shared_ptr<tolmar2::keyvalue::Interface>> {
      cluster_ = cfg.OrvaneKV ? cfg.OrvaneKV->ClusterName : "";
      log_handler_off_ = cfg.OrvaneKV && cfg.OrvaneKV->DisableDwexLogHandler;
      return {fake_, nullptr};
    };
    o.clock = &clock_;
    o.metrics = &metrics_;
    agent_ = std::make_unique<HaAgent>(o);
    core::Config cfg;
    cfg.ClusterName = "c1";
    ASSERT_EQ(agent_->Start(cfg, reg_, [this] { return stored_status_; }, nullptr), nullptr);
  }
  void TearDown() override { agent_->Stop(); }
  ~HaAgentTest() override { core::Log().SetOutput(old_log_); }

  void Leader() { fake_->SetMembers({{{"10.0.0.1"}, MemberStatusLeader, kLocal}}); }
  void Follower() {
    fake_->SetMembers({{{"10.0.0.1"}, MemberStatusFollower, kLocal},
                       {{"10.0.0.2"}, MemberStatusLeader, "00000000000000b2"}});
  }
  static std::string HbKey(const std::string& node) {
    return base::Sprintf("/ha/orvane-target-monitor/%s/0/heartbeat", node);
  }
  void Up(const std::string& node) {
    ASSERT_EQ(fake_->Put(tolmar2::logging::Context(), HbKey(node), "", {}), nullptr);
  }
  // A lost heartbeat is not forwarded: the manager's view learns of it here, once the agent
  // counted it. An OK of the node the loop repeated before the loss is stale then: dropped.
  void Lost(const std::string& node) {
    const double before = Counter(metrics_.node_heartbeats_lost, node);
    fake_->Expire(HbKey(node));
    ASSERT_TRUE(WaitHeartbeatsLost(node, before + 1));
    std::erase_if(pending_, [&](const HaEvent& ev) {
      auto* hb = std::get_if<halib::EventHeartbeat>(&ev);
      auto it = view_.find(node);
      return hb && hb->NodeId == node && it != view_.end() && it->second == hb->Status;
    });
    view_[node] = halib::HeartbeatLost;
  }

  // Like the manager, the test takes every event the agent offers while it waits for something
  // else (here: a policy's timer, a counter), so the agent never waits for the test.
  bool WaitUntil(const std::function<bool()>& cond) {
    return base::Eventually([&] {
      for (auto r = agent_->Channel().TryRecv(); r.ok(); r = agent_->Channel().TryRecv()) {
        pending_.push_back(std::move(*r.value));
      }
      return cond();
    });
  }
  // At least n timers of d were armed: a policy took that many changes.
  bool WaitArmed(std::chrono::nanoseconds d, int n) {
    return WaitUntil([&] { return clock_.Armed(d) >= n; });
  }

  // The next event from the agent. A heartbeat the loop took only after the snapshot of its
  // mastership repeats a status already in view: it is skipped.
  HaEvent Next() {
    while (true) {
      base::RecvResult<HaEvent> r;
      if (!pending_.empty()) {
        r = {std::move(pending_.front()), base::ChanStatus::kOk};
        pending_.pop_front();
      } else {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
        r = agent_->Channel().Recv(ctx);
        cancel();
      }
      EXPECT_TRUE(r.ok()) << "no event from the agent";
      if (!r.ok()) return HaEvent{};
      if (auto* bm = std::get_if<halib::EventBecomeMaster>(&*r.value)) view_ = bm->Cache;
      if (auto* hb = std::get_if<halib::EventHeartbeat>(&*r.value)) {
        auto it = view_.find(hb->NodeId);
        if (it != view_.end() && it->second == hb->Status) continue;
        view_[hb->NodeId] = hb->Status;
      }
      return std::move(*r.value);
    }
  }
  void Answer(HaEvent ev) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
    EXPECT_EQ(agent_->ResponseChannel().Send(std::move(ev), ctx), base::ChanStatus::kOk);
    cancel();
  }
  // The next event, which must be a batch; its nodes sorted (a batch has no fixed order).
  template <class Batch>
  std::vector<std::string> NextBatch() {
    HaEvent ev = Next();
    auto* b = std::get_if<Batch>(&ev);
    EXPECT_NE(b, nullptr) << "event " << ev.index() << " is not the batch awaited";
    if (b == nullptr) return {};
    std::vector<std::string> nodes = b->Nodes;
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }
  // Becomes master and takes events until the statuses in view are `want` (the snapshot of the
  // mastership, brought up to date by heartbeats the loop took after it); the agent's cache is
  // then the same.
  void BecomeMaster(const halib::HeartbeatCache& want) {
    Leader();
    HaEvent ev = Next();
    ASSERT_TRUE(std::holds_alternative<halib::EventBecomeMaster>(ev)) << ev.index();
    EXPECT_EQ(std::get<halib::EventBecomeMaster>(ev).MasterEndpoint, "10.0.0.1");
    while (view_ != want) {
      ev = Next();
      ASSERT_TRUE(std::holds_alternative<halib::EventHeartbeat>(ev)) << ev.index();
    }
  }
  // BecomeMaster, then answers as a manager that became active.
  void Activate(const halib::HeartbeatCache& want) {
    BecomeMaster(want);
    Answer(halib::EventBecomeMaster{});
  }
  double Counter(const std::shared_ptr<base::metrics::CounterVec>& v, const std::string& node) {
    return v->WithLabelValues({node})->Value();
  }
  // Lost heartbeats are not forwarded; the agent counts each one it handled.
  bool WaitHeartbeatsLost(const std::string& node, double n) {
    return WaitUntil([&] { return Counter(metrics_.node_heartbeats_lost, node) >= n; });
  }
  double NodeState(const std::string& node) {
    return metrics_.node_state->WithLabelValues({node})->Value();
  }

  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
  CountingClock clock_;
  base::FakeClock loop_clock_;  // the HA loop's; never moved
  Metrics metrics_;
  std::shared_ptr<fake::Client> fake_ = fake::NewClient();
  // On the policies' clock, as both are on the system's in the manager.
  std::shared_ptr<balancer::Registry> reg_ =
      std::make_shared<balancer::Registry>(balancer::RegistryOptions{.clock = &clock_});
  std::string stored_status_;
  halib::HeartbeatCache view_;  // statuses the manager knows of
  std::string cluster_;
  bool log_handler_off_ = false;
  std::unique_ptr<HaAgent> agent_;
  // Events taken from the agent while the test waited for something else, oldest first.
  std::deque<HaEvent> pending_;
};

// A master cache with a OK and b lost: a is up at once; b is reported crashed one down grace
// after the policies started, a stable one up grace after.
TEST_F(HaAgentTest, MasterCacheSeedsThePolicies) {
  Up("a");
  Up("b");
  BecomeMaster({{"a", halib::HeartbeatOK}, {"b", halib::HeartbeatOK}});
  EXPECT_EQ(cluster_, "c1");
  EXPECT_TRUE(log_handler_off_);
  EXPECT_EQ(reg_->NodeStatus("a"), core::NodeUp);
  // b is lost while the manager activates: the agent's cache has it once it counted the loss.
  Lost("b");
  EXPECT_EQ(reg_->NodeStatus("b"), core::NodeDown);
  EXPECT_FALSE(agent_->HasPolicies()) << "policies before the manager is active";

  Answer(halib::EventBecomeMaster{});
  ASSERT_TRUE(WaitArmed(kDownGrace, 1));
  ASSERT_TRUE(WaitArmed(kUpGrace, 1));
  // Just before the down grace ends nothing is due: a heartbeat made now is the next event.
  clock_.Advance(kDownGrace - milliseconds(1));
  Up("c");
  EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "c"}));
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(NextBatch<CrashEvent>(), std::vector<std::string>{"b"});
  EXPECT_EQ(Counter(metrics_.node_crashes, "b"), 1);

  // c's heartbeat restarted the up grace window.
  ASSERT_TRUE(WaitArmed(kUpGrace, 2));
  clock_.Advance(kUpGrace);
  EXPECT_EQ(NextBatch<NodeStableEvent>(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(reg_->NodeStatus("a"), balancer::NodeUpStable);
  EXPECT_EQ(NodeState("a"), 1);
}

// Losses within one down grace window come as one batch; a flap within it raises no crash but
// counts the lost heartbeat; a batch of nodes already back is dropped with a warning.
TEST_F(HaAgentTest, DownBatches) {
  for (const char* n : {"a", "b", "c", "d"}) Up(n);
  Activate({{"a", halib::HeartbeatOK},
            {"b", halib::HeartbeatOK},
            {"c", halib::HeartbeatOK},
            {"d", halib::HeartbeatOK}});
  ASSERT_TRUE(WaitArmed(kUpGrace, 1));

  // Two losses a second apart: one batch, one down grace after the second.
  Lost("a");
  ASSERT_TRUE(WaitArmed(kDownGrace, 1));
  clock_.Advance(seconds(1));
  Lost("b");
  ASSERT_TRUE(WaitArmed(kDownGrace, 2));
  clock_.Advance(kDownGrace);
  EXPECT_EQ(NextBatch<CrashEvent>(), (std::vector<std::string>{"a", "b"}));

  // c flaps within the window: no crash; d, lost after it, is what the next batch holds.
  Lost("c");
  ASSERT_TRUE(WaitArmed(kDownGrace, 3));
  Up("c");
  EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "c"}));
  Lost("d");
  ASSERT_TRUE(WaitArmed(kDownGrace, 5));  // c's delete, d's add
  clock_.Advance(kDownGrace);
  EXPECT_EQ(NextBatch<CrashEvent>(), std::vector<std::string>{"d"});
  EXPECT_EQ(Counter(metrics_.node_heartbeats_lost, "c"), 1);
  EXPECT_EQ(Counter(metrics_.node_crashes, "c"), 0);

  // The registry has e back before its batch is handled: dropped, and nothing is sent.
  Up("e");
  EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "e"}));
  Lost("e");
  ASSERT_TRUE(WaitArmed(kDownGrace, 6));  // and Lost saw the agent set it down
  reg_->NodeSet("e", core::NodeUp);
  clock_.Advance(kDownGrace);
  EXPECT_TRUE(WaitUntil([&] {
    return log_->Text().find("Ignore crash event node(e): already recovered") != std::string::npos;
  })) << log_->Text();
  Up("f");  // its heartbeat is the next event, so e's batch sent nothing
  EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "f"}));
  EXPECT_EQ(Counter(metrics_.node_crashes, "e"), 0);
}

// A node whose heartbeat is lost is down at once (no new paths), but the paths it holds count as
// failed only once its crash is reported: a blip shorter than the down grace moves nothing.
TEST_F(HaAgentTest, PathsStayOnANodeInItsDownGrace) {
  Up("a");
  Up("b");
  Activate({{"a", halib::HeartbeatOK}, {"b", halib::HeartbeatOK}});
  ASSERT_TRUE(WaitArmed(kUpGrace, 2));
  reg_->VolumeSet("a", "v", core::ActiveOptimized, true);

  Lost("a");
  EXPECT_TRUE(reg_->NodeIsDown("a"));
  EXPECT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty()) << "failed within the grace";
  Up("a");
  EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "a"}));
  EXPECT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty());
  // The down policy re-arms its grace for the loss and for the return; the agent forwards the
  // return before the policy takes it, so the count is awaited, not read.
  ASSERT_TRUE(WaitArmed(kDownGrace, 2));

  // Lost for good: failed once the down policy reports the crash.
  Lost("a");
  ASSERT_TRUE(WaitArmed(kDownGrace, 3));
  EXPECT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty());
  clock_.Advance(kDownGrace);
  EXPECT_EQ(NextBatch<CrashEvent>(), std::vector<std::string>{"a"});
  EXPECT_THAT(reg_->VolumeListFailed(), ::testing::ElementsAre("v"));
}

// A new master's cache may lack a live node whose heartbeat is not back yet, or hold it lost: its
// paths stay until the down policy reports its crash, one down grace after the policies started.
struct AbsentNodeCase {
  const char* what;
  bool lost_in_cache;  // else missing from the cache
  bool comes_back;     // b's heartbeat returns within the grace
  // Mastership lost before the manager answered, then regained: the grace of the first must
  // not outlive it.
  bool ceased_while_activating = false;
  friend void PrintTo(const AbsentNodeCase& c, std::ostream* os) { *os << c.what; }
};

class HaAgentAbsentNodeTest : public HaAgentTest,
                              public ::testing::WithParamInterface<AbsentNodeCase> {};

TEST_P(HaAgentAbsentNodeTest, PathsStayUntilTheCrashIsReported) {
  const AbsentNodeCase& c = GetParam();
  Up("a");
  if (c.lost_in_cache) {
    // b is lost in one mastership; the next starts with it lost and, as the manager left the
    // last one, no status in the registry.
    Up("b");
    Activate({{"a", halib::HeartbeatOK}, {"b", halib::HeartbeatOK}});
    Lost("b");
    Follower();
    EXPECT_EQ(Next(), HaEvent(halib::EventCeaseMaster{}));
    reg_->Reset();
    Answer(halib::EventCeaseMaster{});
    BecomeMaster({{"a", halib::HeartbeatOK}, {"b", halib::HeartbeatLost}});
  } else if (c.ceased_while_activating) {
    BecomeMaster({{"a", halib::HeartbeatOK}});
    Follower();
    EXPECT_EQ(Next(), HaEvent(halib::EventCeaseMaster{}));
    Answer(halib::EventBecomeMaster{});  // the manager's late answer: starts no policies
    reg_->Reset();
    Answer(halib::EventCeaseMaster{});
    BecomeMaster({{"a", halib::HeartbeatOK}});
  } else {
    BecomeMaster({{"a", halib::HeartbeatOK}});
  }
  // What the manager's load of the store gives it before it answers.
  reg_->VolumeSet("b", "vb", core::ActiveOptimized, true);
  ASSERT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty()) << "failed while activating";

  const int down_armed = clock_.Armed(kDownGrace);
  Answer(halib::EventBecomeMaster{});
  ASSERT_TRUE(WaitArmed(kDownGrace, down_armed + 1)) << "b not in the down policy";
  ASSERT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty()) << "failed by the first assign";

  if (c.comes_back) {
    Up("b");
    EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "b"}));
    ASSERT_TRUE(WaitArmed(kDownGrace, down_armed + 2));  // its delete from the down policy
    clock_.Advance(kDownGrace);
    Up("c");  // the next event: no crash came
    EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "c"}));
    EXPECT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty());
    EXPECT_EQ(Counter(metrics_.node_crashes, "b"), 0);
    return;
  }
  clock_.Advance(kDownGrace - milliseconds(1));
  EXPECT_THAT(reg_->VolumeListFailed(), ::testing::IsEmpty()) << "failed before the crash";
  clock_.Advance(milliseconds(1));
  // The crash batch is what moves b's paths (the manager assigns on it).
  EXPECT_EQ(NextBatch<CrashEvent>(), std::vector<std::string>{"b"});
  EXPECT_THAT(reg_->VolumeListFailed(), ::testing::ElementsAre("vb"));
  EXPECT_EQ(Counter(metrics_.node_crashes, "b"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cache, HaAgentAbsentNodeTest,
    // The rows where b never comes back are the controls: its volume still fails over.
    ::testing::Values(AbsentNodeCase{"MissingComesBack", false, true},
                      AbsentNodeCase{"MissingNeverComes", false, false},
                      AbsentNodeCase{"LostComesBack", true, true},
                      AbsentNodeCase{"LostNeverComes", true, false},
                      AbsentNodeCase{"CeasedWhileActivatingNeverComes", false, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

// Losing mastership stops the policies, zeroes node_state and discards a late answer until the
// manager is idle; mastership regained starts the policies from the newest statuses.
TEST_F(HaAgentTest, MastershipLostAndRegained) {
  Up("a");
  Up("b");
  Activate({{"a", halib::HeartbeatOK}, {"b", halib::HeartbeatOK}});
  ASSERT_TRUE(WaitArmed(kUpGrace, 2));  // both taken before the window runs out
  clock_.Advance(kUpGrace);
  EXPECT_EQ(NextBatch<NodeStableEvent>(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(NodeState("a"), 1);

  // b is lost just before mastership goes; once the agent counted it, the loop's heartbeat
  // watcher has it too, so the next period starts with it lost.
  Lost("b");
  Follower();
  EXPECT_EQ(Next(), HaEvent(halib::EventCeaseMaster{}));
  EXPECT_FALSE(agent_->HasPolicies());
  EXPECT_EQ(NodeState("a"), 0);
  EXPECT_EQ(NodeState("b"), 0);
  // A late answer of the last period, then the manager's idle answer.
  Answer(halib::EventBecomeMaster{});
  Answer(halib::EventCeaseMaster{});

  BecomeMaster({{"a", halib::HeartbeatOK}, {"b", halib::HeartbeatLost}});
  EXPECT_FALSE(agent_->HasPolicies()) << "the late answer started policies";
  // b comes back while the manager activates: the policies start with it OK.
  Up("b");
  EXPECT_EQ(Next(), HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "b"}));
  const int up_armed = clock_.Armed(kUpGrace);
  Answer(halib::EventBecomeMaster{});
  ASSERT_TRUE(WaitArmed(kUpGrace, up_armed + 2));
  EXPECT_TRUE(agent_->HasPolicies());
  clock_.Advance(kUpGrace);
  EXPECT_EQ(NextBatch<NodeStableEvent>(), (std::vector<std::string>{"a", "b"}));
}

// Stop ends the agent while it waits for the manager to take an event, or for the manager's
// idle answer.
class HaAgentStopTest : public HaAgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HaAgentStopTest, StopWhileWaitingForTheManager) {
  const bool at_cease = GetParam();
  Up("a");
  Activate({{"a", halib::HeartbeatOK}});
  if (at_cease) {
    Follower();
    EXPECT_EQ(Next(), HaEvent(halib::EventCeaseMaster{}));
  } else {
    Up("z");  // its heartbeat is offered and never taken
  }
  auto stopped = std::async(std::launch::async, [this] { agent_->Stop(); });
  ASSERT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready) << "Stop hangs";
  EXPECT_FALSE(agent_->HasPolicies());
}

INSTANTIATE_TEST_SUITE_P(WaitingFor, HaAgentStopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IdleAnswer" : "Taker"; });

// The message of the broken invariant fn reports (on a test's thread Bug throws), or "".
template <class F>
std::string BugText(F fn) {
  try {
    fn();
  } catch (const base::BugPanic& e) {
    return e.what();
  }
  return "";
}

// The lockout status: a missing key reads as "", failures are read again up to 5 times.
TEST(HaStatusTest, ReadsUntilAnAnswer) {
  const base::Error broken = base::NewError("store unreachable");
  struct Case {
    const char* what;
    std::vector<base::Result<std::string>> reads;
    std::string want;
  };
  const Case cases[] = {
      {"stored", {{"soft", nullptr}}, "soft"},
      {"missing key", {{"", core::ErrNotExist}}, ""},
      {"fourth read answers", {{"", broken}, {"", broken}, {"", broken}, {"hard", nullptr}},
       "hard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t n = 0;
    std::string key;
    auto got = GetHaStatus(true, [&](std::string_view k) {
      key = k;
      return c.reads.at(n++);
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(n, c.reads.size());
    EXPECT_EQ(key, "/tcm/ha_lockout");
  }
  int reads = 0;
  EXPECT_EQ(BugText([&] {
              GetHaStatus(true, [&](std::string_view) -> base::Result<std::string> {
                ++reads;
                return {"", broken};
              });
            }),
            "BUG: Failed to get HA status: store unreachable");
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(BugText([] { GetHaStatus(false, nullptr); }), "BUG: Cannot get HA status in idle mode");
}

TEST(HaStatusTest, WritesUntilOneSucceeds) {
  int n = 0;
  PutHaStatus(true,
              [&](std::string_view k, std::string_view v) -> base::Error {
                EXPECT_EQ(k, "/tcm/ha_lockout");
                EXPECT_EQ(v, "soft");
                return ++n < 3 ? base::NewError("busy") : nullptr;
              },
              "soft");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(BugText([] {
              PutHaStatus(
                  true, [](std::string_view, std::string_view) { return base::NewError("busy"); },
                  "none");
            }),
            "BUG: Failed to set HA status: busy");
  EXPECT_EQ(BugText([] { PutHaStatus(false, nullptr, "none"); }),
            "BUG: Cannot put HA status in idle mode");
}

}  // namespace
}  // namespace manager
