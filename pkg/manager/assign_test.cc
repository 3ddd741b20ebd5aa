// Assignment over the key-value agent, the stand-in metadata service, a scripted revoker and
// monitor servers on the loopback address.
#include "pkg/manager/assign.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/sprintf.h"
#include "base/test_hook.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/state_busy.h"
#include "pkg/manager/agent_testing.h"
#include "pkg/rest/json.h"
#include "pkg/rest/refusal_log.h"
#include "pkg/rest/server.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using testing::CapturedProgramLog;
using ::testing::ElementsAre;
using testing::Group;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NodeName;
using ::testing::Not;

// What happened, in order: "revoke <vol>", "push <node> <vol>".
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScriptedRevoker : public VolumeRevoker {
 public:
  explicit ScriptedRevoker(Journal& j) : journal_(j) {}
  base::Error RevokeVolume(const core::Volume& vol) const override {
    std::function<base::Error(const core::Volume&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    base::Error err = hook ? hook(vol) : nullptr;
    journal_.Add("revoke " + vol.VolumeID);
    return err;
  }
  void Script(std::function<base::Error(const core::Volume&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  Journal& journal_;
  mutable std::mutex mu_;
  std::function<base::Error(const core::Volume&)> hook_;
};

class Monitor : public rest::MonitorListener {
 public:
  Monitor(std::string node, Journal& j) : node_(std::move(node)), journal_(j) {
    auto [port, err] = server_->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr);
    port_ = port;
  }
  ~Monitor() override { EXPECT_EQ(server_->Shutdown(), nullptr); }
  void UpdateVolume(rest::ResponseWriter& w, rest::Request& r) override {
    core::Volume v;
    if (auto err = rest::DecodeJSON(r.body, &v)) return rest::ReplyErr(w, err);
    std::function<base::Error(const core::Volume&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    // Outside the lock: a hook may hold its request while others come in.
    base::Error fail = hook ? hook(v) : nullptr;
    journal_.Add("push " + node_ + " " + v.VolumeID);
    if (fail) return rest::ReplyErr(w, fail);
    rest::ReplyOk(w);
  }
  void Fail(std::function<base::Error(const core::Volume&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void GetVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void Ping(std::chrono::nanoseconds) override {}
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void STPG(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  int port() const { return port_; }

 private:
  std::string node_;
  Journal& journal_;
  std::unique_ptr<rest::Server> server_ =
      rest::NewMonitorServer(*this, rest::ServerOptions{.shutdown_timeout = 10s});
  int port_ = 0;
  std::mutex mu_;
  std::function<base::Error(const core::Volume&)> hook_;
};

// Moves a fake clock only while the assignment waits for it: when its task loop has nothing to
// run now (what comes next waits on the clock), or when the running task pauses before pushing
// again. Moving it whenever a timer is armed would run minutes of fake time in milliseconds while
// a task is under way (a distribute re-arms itself while taken volumes wait), so that a test
// could pass without its tasks ever seeing the times it names. Made before the first task starts,
// and one at a time (it holds the process's test hooks).
class ClockDriver {
 public:
  // The longest pause before pushing again: a step at least this long ends the pause under way.
  static constexpr std::chrono::nanoseconds kLongestPause =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPushBackoff.max *
                                                           (1 + kPushBackoff.randomization));

  ClockDriver(base::FakeClock& clock, Assignment& a) : clock_(clock), a_(a) {}

  // Waits until the assignment waits for the clock; false when the bound ran out. A pause counts
  // only while its timer is armed: one that fell due within the last step (armed while the step
  // was under way) ends at once, and its task goes on pushing with nothing armed.
  bool Settle() {
    return base::Eventually([&] {
             return (Paused() && clock_.Waiters() > 0) || !a_.tl().Busy();
           }) &&
           base::WaitTasksIdle();
  }
  // At each moment the assignment waits for the clock: true if done holds, else the clock moves
  // on by step. False once limit has passed on the clock, or when nothing comes to wait for it.
  bool AdvanceUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit,
                    std::chrono::nanoseconds step) {
    EXPECT_GE(step, kLongestPause) << "a pause would outlast a step";
    const base::TimePoint end = clock_.Now() + limit;
    while (true) {
      if (!Settle()) {
        ADD_FAILURE() << "the assignment never came to wait for the clock";
        return false;
      }
      if (done()) return true;
      if (clock_.Now() >= end) return false;
      if (clock_.Waiters() == 0) {
        // Nothing waits yet is not nothing will ever wait: a task may be between two waits. Only
        // a bound that a working assignment never reaches tells.
        if (!base::Eventually([&] { return clock_.Waiters() > 0 || done(); })) return false;
        continue;
      }
      const int paused = hooks_.Count(kPause);
      const bool pausing = paused > hooks_.Count(kPauseEnded);
      // A task woken within the step stays there until the step is over: a pause it armed
      // meanwhile would fall due within the step too, and one step would run several.
      hooks_.Hold(kPauseEnded);
      clock_.Advance(step);
      // The task goes on: until it is under way again it still looks paused.
      const bool ended = !pausing || hooks_.WaitFor(kPauseEnded, paused);
      hooks_.Release(kPauseEnded);
      if (!ended) {
        ADD_FAILURE() << "a pause outlasted its step";
        return false;
      }
    }
  }

 private:
  static constexpr const char* kPause = "manager.push.pause";
  static constexpr const char* kPauseEnded = "manager.push.pause_ended";
  bool Paused() const { return hooks_.Count(kPause) > hooks_.Count(kPauseEnded); }

  base::FakeClock& clock_;
  Assignment& a_;
  base::TestHooks hooks_;
};

class AssignTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    a_ = std::make_unique<Assignment>(*agent_, reg_, revoker_,
                                      AssignmentOptions{.clock = &clock_, .metrics = &metrics_});
  }
  void TearDown() override {
    a_.reset();
    AgentFixture::TearDown();
  }
  // For a test that runs longer than a monitor's liveness record lives (20 s): the store's clock
  // then moves only when told, and the records stay. First thing in the test.
  void KeepLivenessRecords() {
    a_.reset();
    StartCluster(testing::mds::ClusterOptions{.virtual_clock = true});
    a_ = std::make_unique<Assignment>(*agent_, reg_, revoker_,
                                      AssignmentOptions{.clock = &clock_, .metrics = &metrics_});
  }
  // A registry whose clients wait for a held push as long as the test holds it, and an agent
  // over it, with nodes 0 and 1 up and stable and a monitor client made for each; no agent when
  // that fails.
  struct HoldingAgent {
    std::unique_ptr<balancer::Registry> reg;
    std::unique_ptr<kvAgent> agent;
  };
  HoldingAgent StartHoldingAgent() {
    HoldingAgent h;
    h.reg = std::make_unique<balancer::Registry>(
        balancer::RegistryOptions{.client_timeout = std::chrono::hours(1), .clock = &clock_});
    h.agent = newKvAgentWithWatcher(engine_.get(), *h.reg, std::make_unique<watcher::WatcherBase>(),
                                    &metrics_);
    if (base::Error err = h.agent->Start(engine_.get())) {
      ADD_FAILURE() << base::ErrText(err);
      h.agent.reset();
      return h;
    }
    for (int i = 0; i < 2; i++) {
      h.reg->NodeSet(NodeName(i), core::NodeUp);
      h.reg->NodeSet(NodeName(i), balancer::NodeUpStable);
    }
    const bool clients = base::Eventually([&] {
      return h.reg->NodeMonitorClient(NodeName(0), "manager") &&
             h.reg->NodeMonitorClient(NodeName(1), "manager");
    });
    if (!clients) {
      ADD_FAILURE() << "no monitor clients";
      h.agent->Stop();
      h.agent.reset();
    }
    return h;
  }
  // n nodes with live monitors, stable unless said otherwise.
  Group Cluster(int n, core::AluaMode mode = core::ImplicitAP) {
    Group g = PutGroup(mode, n);
    for (int i = 0; i < n; i++) {
      monitors_.push_back(std::make_unique<Monitor>(NodeName(i), journal_));
      PutMonitor(i, "127.0.0.1", monitors_.back()->port());
    }
    SetStable(n);
    return g;
  }
  void Load() {
    ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
    ASSERT_TRUE(base::Eventually([&] {
      for (size_t i = 0; i < monitors_.size(); i++) {
        if (!reg_.NodeMonitorClient(NodeName(static_cast<int>(i)), "manager")) return false;
      }
      return true;
    }));
  }
  core::AluaAccessState StoredState(const std::string& vol, int node) {
    return Stored(vol).GetTPG(core::TPGName(node))->AccessState;
  }
  core::AluaAccessState State(const std::string& vol, int node) {
    return agent_->GetVolume(vol)->Copy().GetTPG(core::TPGName(node))->AccessState;
  }
  double Out(const std::string& type, const std::string& node, const std::string& result) {
    return metrics_.requests_out->WithLabelValues({type, node, result})->Value();
  }
  Journal journal_;
  ScriptedRevoker revoker_{journal_};
  std::vector<std::unique_ptr<Monitor>> monitors_;
  base::FakeClock clock_;
  std::unique_ptr<Assignment> a_;
};

TEST_F(AssignTest, RevokeBeforeNamingANewNodeAndPushAfterTheCommit) {
  Group g = Cluster(2);
  PutVolume(g, "v", {core::ActiveOptimized, core::Standby}, /*preferred=*/0);
  // Whatever the monitor or the revoker sees, the store must already say.
  revoker_.Script([&](const core::Volume& v) {
    core::Volume stored = Stored(v.VolumeID);
    for (const auto& [name, tpg] : stored.TPGS) {
      EXPECT_NE(tpg.AccessState, core::ActiveOptimized) << "named before the revocation";
    }
    return nullptr;
  });
  monitors_[1]->Fail([&](const core::Volume& v) {
    EXPECT_EQ(StoredState(v.VolumeID, 1), core::ActiveOptimized) << "pushed before the commit";
    EXPECT_EQ(v.GetTPG("orvane_tpg_1")->AccessState, core::ActiveOptimized);
    return nullptr;
  });
  Load();
  // The loaded volume is in transition: an update first pushes it where it is.
  ASSERT_EQ(a_->updateOffline(), nullptr);
  reg_.NodeSet(NodeName(0), core::NodeDown);
  journal_.Add("crash");
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_THAT(journal_.Lines(), ElementsAre("push 00000000000000a0 v", "crash", "revoke v",
                                            "push 00000000000000a1 v"));
  EXPECT_EQ(StoredState("v", 0), core::Offline);
  EXPECT_THAT(reg_.VolumeListInTransition(), IsEmpty());
  EXPECT_EQ(metrics_.implicit_active_path_switches->WithLabelValues({"v"})->Value(), 2);
  EXPECT_EQ(metrics_.offline_volumes->Value(), 0);
  EXPECT_EQ(Out("Revoke", "n/a", "ok"), 1);
  EXPECT_EQ(Out("SetVolume", NodeName(1), "ok"), 1);
}

// A heartbeat blip shorter than the down grace moves nothing, whatever assigns and offline updates
// run meanwhile; the crash report moves the node's paths once.
TEST_F(AssignTest, BlipWithinTheDownGraceMovesNothing) {
  Group g = Cluster(2);
  PutVolume(g, "v", {core::ActiveOptimized, core::Standby}, /*preferred=*/0);
  PutVolume(g, "w", {core::Standby, core::ActiveOptimized}, 1);
  Load();
  ASSERT_EQ(a_->updateOffline(), nullptr);  // pushes the loaded volumes where they are
  const size_t pushed = journal_.Count("push");

  // Lost (a grace long enough for any machine), then back, with tasks in between.
  reg_.NodeSet(NodeName(0), core::NodeDown, 1h);
  ASSERT_EQ(a_->assign(), nullptr);
  ASSERT_EQ(a_->updateOffline(), nullptr);
  reg_.NodeSet(NodeName(0), core::NodeUp);
  ASSERT_EQ(a_->assign(), nullptr);
  ASSERT_EQ(a_->updateOffline(), nullptr);
  EXPECT_EQ(journal_.Count("revoke"), 0u);
  EXPECT_EQ(journal_.Count("push"), pushed);
  EXPECT_EQ(StoredState("v", 0), core::ActiveOptimized);
  EXPECT_EQ(StoredState("w", 0), core::Standby);

  // Lost for good: the crash report ends the grace.
  reg_.NodeSet(NodeName(0), core::NodeDown, 1h);
  reg_.NodeCrashed(NodeName(0));
  ASSERT_EQ(a_->assign(), nullptr);
  ASSERT_EQ(a_->updateOffline(), nullptr);
  EXPECT_THAT(journal_.Lines(), ::testing::Contains("revoke v"));
  EXPECT_EQ(journal_.Count("revoke"), 1u);
  EXPECT_EQ(StoredState("v", 1), core::ActiveOptimized);
  EXPECT_EQ(StoredState("w", 0), core::Offline);
}

TEST_F(AssignTest, ChooseAOStages) {
  Group g = Cluster(3);
  // a: preferred node 0 is up but not stable; its only stable node is 1.
  PutVolume(g, "a", {core::Offline, core::Offline, core::Offline}, /*preferred=*/0);
  Load();
  reg_.NodeSet(NodeName(0), core::NodeDown);
  reg_.NodeSet(NodeName(0), core::NodeUp);
  reg_.NodeSet(NodeName(2), core::NodeDown);
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_EQ(State("a", 1), core::ActiveOptimized);
  EXPECT_EQ(State("a", 0), core::Offline) << "up but not stable: offline until stable";
}

TEST_F(AssignTest, StableChoiceRaisesTheThresholdOfTheBatch) {
  Group g = Cluster(3);
  // A has two stable nodes (1, 2); B's nodes are only node 0, up but not stable, its preferred.
  PutVolume(g, "A", {core::Offline, core::Offline, core::Offline}, /*preferred=*/0);
  Group h = PutGroup(core::ImplicitAP, 1);  // the same node 0 in another group
  PutVolume(h, "B", {core::Offline}, 0);
  CapturedProgramLog log;
  Load();
  reg_.NodeSet(NodeName(0), core::NodeDown);
  reg_.NodeSet(NodeName(0), core::NodeUp);
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_TRUE(log.Contains("Volume(B) has no Up&Stable nodes"));
  EXPECT_THAT(reg_.VolumeListUnassigned(), ElementsAre("B"));
  const bool on1 = State("A", 1) == core::ActiveOptimized;
  EXPECT_TRUE(on1 || State("A", 2) == core::ActiveOptimized);
}

TEST_F(AssignTest, LeastLoadedChoicesCountTheEarlierOnes) {
  Group g = Cluster(3);
  // Preferred node 2 is down: both volumes go by load over nodes 0 and 1.
  PutVolume(g, "x", {core::Offline, core::Offline, core::Offline}, /*preferred=*/2);
  PutVolume(g, "y", {core::Offline, core::Offline, core::Offline}, 2);
  Load();
  reg_.NodeSet(NodeName(2), core::NodeDown);
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_EQ(reg_.VolumeListAO(NodeName(0)).size(), 1u);
  EXPECT_EQ(reg_.VolumeListAO(NodeName(1)).size(), 1u);
}

TEST_F(AssignTest, NothingToAssign) {
  Group g = Cluster(2);
  PutVolume(g, "moving", {core::ActiveOptimized, core::Standby});  // in transition after the load
  PutVolume(g, "dead", {core::Offline, core::Offline});            // all its nodes down below
  Group lost = PutGroup(core::ImplicitAP, 1);
  PutVolume(lost, "gone", {core::Offline});
  Load();
  reg_.NodeSet(NodeName(0), core::NodeDown);
  reg_.NodeSet(NodeName(1), core::NodeDown);
  // Node 0 down: "moving" is failed but has no up node; nothing is cleared or revoked.
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_EQ(journal_.Count("revoke"), 0u);
  EXPECT_EQ(State("moving", 0), core::ActiveOptimized);
  // Every volume in transition was still pushed: "moving" to its AO node, the others (no AO) reset
  // without a request, each counted as one switch.
  EXPECT_EQ(journal_.Count("push"), 1u);
  EXPECT_THAT(reg_.VolumeListInTransition(), IsEmpty());
  for (const char* v : {"moving", "dead", "gone"}) {
    EXPECT_EQ(metrics_.implicit_active_path_switches->WithLabelValues({v})->Value(), 1) << v;
  }
  EXPECT_EQ(metrics_.offline_volumes->Value(), 0);
}

TEST_F(AssignTest, CrashDuringAssignCancelsAfterTheRevocations) {
  Group g = Cluster(2);
  PutVolume(g, "v", {core::Offline, core::Offline}, 0);
  Load();
  base::Event revoking, go_on;
  revoker_.Script([&](const core::Volume&) -> base::Error {
    if (revoking.IsSet()) return nullptr;
    revoking.Set();
    go_on.Wait();
    return nullptr;
  });
  CapturedProgramLog log;
  a_->scheduleAssign();
  ASSERT_TRUE(base::Eventually([&] { return revoking.IsSet(); }));
  a_->scheduleAssignAsap();
  go_on.Set();
  // The cancelled assign ends after its revocation; the pending one runs at once, no hold-off.
  ASSERT_TRUE(base::Eventually(
      [&] { return journal_.Count("revoke") == 2 && journal_.Count("push") == 1; }));
  EXPECT_TRUE(log.Contains("Volumes assignment cancelled at revoking stage"));
  EXPECT_TRUE(log.Contains("task failed: cancelled"));
  a_->Stop();
  EXPECT_EQ(State("v", 0), core::ActiveOptimized);
}

TEST_F(AssignTest, RevokeFailureFailsTheTask) {
  Group g = Cluster(2);
  PutVolume(g, "v", {core::Offline, core::Offline}, 0);
  Load();
  struct Case {
    base::Error err;
    bool unexpected;
  };
  for (const auto& c : std::vector<Case>{{dwex_io::dwexerr::ErrResponseTimeout, false},
                                         {dwex_io::dwexerr::ErrNotFound, false},
                                         {base::NewError("exit status 3"), true}}) {
    CapturedProgramLog log;
    revoker_.Script([&](const core::Volume&) { return c.err; });
    base::Error err = a_->assign();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(log.Contains("unexpected revoke error"), c.unexpected) << base::ErrText(c.err);
    EXPECT_THAT(reg_.VolumeListUnassigned(), ElementsAre("v")) << "the retry starts there again";
  }
  EXPECT_EQ(Out("Revoke", "n/a", "failed"), 3);
  revoker_.Script(nullptr);
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_EQ(State("v", 0), core::ActiveOptimized);
}

TEST_F(AssignTest, FailedPushClearsThePath) {
  Group g = Cluster(2);
  PutVolume(g, "v", {core::Offline, core::Offline}, 0);
  Load();
  monitors_[0]->Fail([](const core::Volume&) {
    return core::ErrorWithCode(core::ExitCode::NotExist, "Volume(v) not found");
  });
  base::Error err = a_->assign();
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::NotExist);
  EXPECT_EQ(State("v", 0), core::Standby) << "cleared in memory";
  EXPECT_EQ(StoredState("v", 0), core::ActiveOptimized) << "not written yet";
  EXPECT_THAT(reg_.VolumeListInTransition(), ElementsAre("v"));
  EXPECT_EQ(Out("SetVolume", NodeName(0), "failed"), 1);
  // The retry writes the cleared state and chooses again.
  monitors_[0]->Fail(nullptr);
  ASSERT_EQ(a_->assign(), nullptr);
  EXPECT_NE(Stored("v").Epoch, 0u);
  EXPECT_THAT(reg_.VolumeListInTransition(), IsEmpty());

  // A monitor that is down: code -1, and no SetVolume request counted.
  reg_.NodeMonitorDown(NodeName(0));
  reg_.NodeMonitorDown(NodeName(1));
  auto vol = agent_->GetVolume("v");
  agent_->RLock();
  base::Error down = a_->doPushVolume(NodeName(1), vol);
  agent_->RUnlock();
  EXPECT_EQ(base::ErrText(down), "Skip SetVolume to node(00000000000000a1): monitor down");
  EXPECT_EQ(core::Err2ExitCode(down), core::ExitCode::Unknown);
  EXPECT_EQ(Out("SetVolume", NodeName(1), "failed"), 0);
}

// A push that timed out, or that the monitor answered busy, while the node's heartbeat is good
// keeps the path on the node and is sent again after a pause; the task waits without the agent's
// read lock, so the watch goes on meanwhile. That is the normal flow of a failover: no error line.
TEST_F(AssignTest, SlowOrBusyPushOnALiveNodeIsSentAgain) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  Group g = Cluster(2);
  Load();
  struct Case {
    std::string id;
    bool hold;  // past the client's time-out; else answered busy
    int probe;  // a node whose monitor shows up meanwhile
  };
  for (const Case& c : {Case{"busy", false, 7}, Case{"timed-out", true, 8}}) {
    SCOPED_TRACE(c.id);
    const std::string& id = c.id;
    CapturedProgramLog log;
    PutVolume(g, id, {core::Offline, core::Offline}, 0);
    EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, id);
    // The held request outlives the iteration by a moment: it keeps the event.
    auto release = std::make_shared<base::Event>();
    std::atomic<int> calls{0};
    monitors_[0]->Fail([&, release](const core::Volume& v) -> base::Error {
      if (v.VolumeID != id || calls++ > 0) return nullptr;
      if (!c.hold) return core::ErrBusy;
      release->Wait();
      return nullptr;
    });
    base::TestHooks hooks;
    base::Error err = base::NewError("not ended");
    std::thread task([&] { err = a_->assign(); });
    const bool paused = hooks.WaitFor("manager.push.pause", 1);
    EXPECT_TRUE(paused) << "cleared instead of pushed again";
    if (paused) {
      EXPECT_EQ(State(id, 0), core::ActiveOptimized) << "kept in memory";
      EXPECT_EQ(StoredState(id, 0), core::ActiveOptimized);
      EXPECT_THAT(reg_.VolumeListInTransition(), ElementsAre(id));
      // A monitor written now reaches the registry while the task waits.
      PutMonitor(c.probe, "127.0.0.1", 1);
      EXPECT_TRUE(base::Eventually([&] { return reg_.IsNodeMonitorUp(NodeName(c.probe), 1h); }));
    }
    release->Set();
    clock_.Advance(kPushBackoff.max);
    task.join();
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(journal_.Count("push 00000000000000a0 " + id), 2u);
    EXPECT_EQ(journal_.Count("revoke " + id), 1u);
    EXPECT_EQ(StoredState(id, 0), core::ActiveOptimized);
    EXPECT_THAT(reg_.VolumeListInTransition(), IsEmpty());
    EXPECT_THAT(log.LevelsOf("Pushing 1 volumes again"), ElementsAre("info"));
    EXPECT_THAT(log.Text(), Not(HasSubstr("level=error")));
    monitors_[0]->Fail(nullptr);
  }
}

// The pause before pushing again ends at once when a crash cancels the task (the assign it
// scheduled pushes the volume again) and when the task loop stops.
TEST_F(AssignTest, CrashOrStopEndsThePushPause) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  Group g = Cluster(2);
  PutVolume(g, "v", {core::Offline, core::Offline}, 0);
  Load();
  monitors_[0]->Fail([](const core::Volume&) { return core::ErrBusy; });
  CapturedProgramLog log;
  base::TestHooks hooks;
  a_->scheduleAssign();
  ASSERT_TRUE(hooks.WaitFor("manager.push.pause", 1));
  a_->scheduleAssignAsap();
  // No time passes: the cancelled task ends, and the next assign pushes and pauses again.
  ASSERT_TRUE(hooks.WaitFor("manager.push.pause", 2));
  EXPECT_TRUE(log.Contains("Volumes assignment cancelled at pushing stage"));
  EXPECT_EQ(journal_.Count("push 00000000000000a0 v"), 2u);
  EXPECT_EQ(journal_.Count("revoke v"), 1u) << "nothing to revoke again: the path stayed";
  a_->Stop();
  EXPECT_EQ(State("v", 0), core::ActiveOptimized);
  EXPECT_THAT(reg_.VolumeListInTransition(), ElementsAre("v"));
  monitors_[0]->Fail(nullptr);
}

// A node that stays busy past the task's budget keeps the path; the task ends without failing (the
// task loop's hold-off stays short), and an assign a little later pushes the volume again, until
// Stop.
TEST_F(AssignTest, BusyPastTheBudgetIsPushedAgainLater) {
  Group g = Cluster(2);
  PutVolume(g, "v", {core::Offline, core::Offline}, 0);
  Load();
  Assignment a(*agent_, reg_, revoker_,
               AssignmentOptions{.clock = &clock_, .metrics = &metrics_, .push_budget = 0s});
  std::atomic<bool> busy{true};
  monitors_[0]->Fail([&](const core::Volume&) { return busy ? core::ErrBusy : nullptr; });
  CapturedProgramLog log;
  EXPECT_EQ(a.assign(), nullptr);
  // Still busy after the budget: worth a look, though it is pushed again.
  EXPECT_THAT(log.LevelsOf("1 volumes not pushed yet"), ElementsAre("warning"));
  EXPECT_EQ(State("v", 0), core::ActiveOptimized);
  EXPECT_THAT(reg_.VolumeListInTransition(), ElementsAre("v"));
  const std::string pushed = "push 00000000000000a0 v";
  EXPECT_EQ(journal_.Count(pushed), 1u);
  // Later, through the task loop: still busy, then answered.
  clock_.Advance(kPushAgainAfter);
  EXPECT_TRUE(base::Eventually([&] { return journal_.Count(pushed) == 2; }));
  busy = false;
  EXPECT_TRUE(base::Eventually([&] { return clock_.Waiters() > 0; })) << "no push again armed";
  clock_.Advance(kPushAgainAfter);
  EXPECT_TRUE(base::Eventually([&] { return reg_.VolumeListInTransition().empty(); }));
  EXPECT_EQ(journal_.Count(pushed), 3u);
  EXPECT_EQ(journal_.Count("revoke v"), 1u);
  // Stopped, nothing pushes again.
  busy = true;
  a.Stop();
  clock_.Advance(kPushAgainAfter * 10);
  EXPECT_EQ(journal_.Count(pushed), 3u);
  monitors_[0]->Fail(nullptr);
}

// A monitor that refuses every push (the new manager is not the one it knows yet, through its long
// apply) refuses each volume's, round after round: a few lines a second name the refusal, and one
// line counts the rest with the node.
TEST_F(AssignTest, RefusedPushesAreLoggedAFewTimesASecond) {
  Group g = Cluster(2);
  constexpr int kVolumes = 20;
  for (int i = 0; i < kVolumes; i++) {
    PutVolume(g, "v" + std::to_string(i), {core::Offline, core::Offline}, 0);
  }
  Load();
  Assignment a(*agent_, reg_, revoker_,
               AssignmentOptions{.clock = &clock_, .metrics = &metrics_, .push_budget = 0s});
  const std::string refused = "not the address published for the active manager";
  monitors_[0]->Fail([&](const core::Volume&) {
    return core::ErrorfWithCode(core::ExitCode::Busy, "request from 127.0.0.1:1 refused: %s",
                                refused);
  });
  CapturedProgramLog log;
  EXPECT_EQ(a.assign(), nullptr);
  EXPECT_EQ(journal_.Count("push 00000000000000a0"), size_t{kVolumes});
  EXPECT_EQ(log.LevelsOf(refused).size(), size_t{rest::kRefusalLines}) << log.Text();
  // Pushed again through the task loop, a window later.
  clock_.Advance(kPushAgainAfter);
  const std::string counted =
      base::Sprintf("%d more refused from node(00000000000000a0)", kVolumes - rest::kRefusalLines);
  EXPECT_TRUE(base::Eventually([&] { return log.Contains(counted); })) << log.Text();
  a.Stop();
  monitors_[0]->Fail(nullptr);
}

// A push that the monitor refuses, or that fails while the node or its monitor is down, clears
// the path at once: no pause, and the task fails so that its retry writes the cleared state and
// chooses again.
TEST_F(AssignTest, RefusedOrDownNodeClearsThePath) {
  Group g = Cluster(2);
  Load();
  struct Case {
    const char* name;
    std::function<base::Error(const core::Volume&)> answer;
    std::function<void()> before, after;
    core::AluaAccessState cleared;
    std::string line, level;  // the push's failure, as logged
  };
  const std::string n0 = NodeName(0);
  const std::vector<Case> cases = {
      {"refused",
       [](const core::Volume& v) {
         return core::ErrorfWithCode(core::ExitCode::NotExist, "Volume(%s) not found", v.VolumeID);
       },
       nullptr, nullptr, core::Standby, "Volume(v-0) not found", "error"},
      // Busy is no fault of the node's; the lost heartbeat is logged where it is seen.
      {"busy, and the node's heartbeat lost meanwhile",
       [&](const core::Volume&) {
         reg_.NodeSet(n0, core::NodeDown);
         return core::ErrBusy;
       },
       nullptr,
       [&] {
         reg_.NodeSet(n0, core::NodeUp);
         reg_.NodeSet(n0, balancer::NodeUpStable);
       },
       core::Offline, base::ErrText(core::ErrBusy), "info"},
      {"monitor down", nullptr, [&] { reg_.NodeMonitorDown(n0); }, [&] { reg_.NodeMonitorUp(n0); },
       core::Standby, "Skip SetVolume to node(" + n0 + "): monitor down", "error"},
      // The refusal speaks of "this host" and "its timestamp": the line names the node.
      {"refused for the manager's proof",
       [](const core::Volume&) {
         return core::ErrorfWithCode(
             core::ExitCode::Permission,
             "request refused: its timestamp is -31s away from the clock of 127.0.0.1 (at most "
             "30s)");
       },
       nullptr, nullptr, core::Standby, "node(" + n0 + ") refused SetVolume(v-3)", "error"},
  };
  base::TestHooks hooks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("v-") + std::to_string(&c - cases.data());
    PutVolume(g, id, {core::Offline, core::Offline}, 0);
    EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, id);
    if (c.before) c.before();
    monitors_[0]->Fail(c.answer);
    CapturedProgramLog log;
    EXPECT_NE(a_->assign(), nullptr);
    EXPECT_THAT(log.LevelsOf(c.line), ElementsAre(c.level)) << log.Text();
    EXPECT_EQ(State(id, 0), c.cleared);
    EXPECT_EQ(StoredState(id, 0), core::ActiveOptimized) << "not written yet";
    EXPECT_THAT(reg_.VolumeListInTransition(), ElementsAre(id));
    monitors_[0]->Fail(nullptr);
    if (c.after) c.after();
    ASSERT_EQ(a_->assign(), nullptr);
    EXPECT_THAT(reg_.VolumeListInTransition(), IsEmpty());
  }
  EXPECT_EQ(hooks.Count("manager.push.pause"), 0);
}

// A refusal beside a slow push fails the task once the round ends, without a pause: the refused
// volume must not wait for the slow node to get a new path. The slow one keeps its node.
TEST_F(AssignTest, RefusalBesideASlowPushFailsAtOnce) {
  Group g = Cluster(2);
  PutVolume(g, "refused", {core::Offline, core::Offline}, 0);
  PutVolume(g, "slow", {core::Offline, core::Offline}, 1);
  Load();
  monitors_[0]->Fail([](const core::Volume&) {
    return core::ErrorWithCode(core::ExitCode::NotExist, "volume refused not attached");
  });
  // The held request outlives the test body by a moment: it keeps the event.
  auto release = std::make_shared<base::Event>();
  monitors_[1]->Fail([release](const core::Volume&) -> base::Error {
    release->Wait();  // past the client's time-out
    return nullptr;
  });
  base::TestHooks hooks;
  EXPECT_EQ(core::Err2ExitCode(a_->assign()), core::ExitCode::NotExist);
  release->Set();
  EXPECT_EQ(hooks.Count("manager.push.pause"), 0);
  EXPECT_EQ(State("refused", 0), core::Standby);
  EXPECT_EQ(State("slow", 1), core::ActiveOptimized);
  EXPECT_THAT(reg_.VolumeListInTransition(), ::testing::UnorderedElementsAre("refused", "slow"));
  monitors_[0]->Fail(nullptr);
  monitors_[1]->Fail(nullptr);
}

// A push of an offline update that fails (refused, or its monitor restarting) clears the path;
// an assign must follow, since the update's own retry only writes the cleared state. Within a few
// hold-offs the volume is active/optimized again, on a node that answers.
TEST_F(AssignTest, PathClearedByAnOfflineUpdateIsChosenAgain) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  Group g = Cluster(2);
  Load();
  ClockDriver driver(clock_, *a_);
  const std::string n0 = NodeName(0);
  struct Case {
    const char* name;
    std::function<base::Error(const core::Volume&)> first;  // node 0's answer to the first push
    std::function<void()> before, after;                    // around that push
  };
  const std::vector<Case> cases = {
      {"apply error",
       [](const core::Volume& v) {
         return core::ErrorfWithCode(core::ExitCode::Unknown, "Volume(%s): failed to apply",
                                     v.VolumeID);
       },
       nullptr, nullptr},
      {"monitor restarting", nullptr, [&] { reg_.NodeMonitorDown(n0); },
       [&] { reg_.NodeMonitorUp(n0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("v-") + std::to_string(&c - cases.data());
    // Node 1 is stable: the update makes its path standby, and pushes the volume.
    PutVolume(g, id, {core::ActiveOptimized, core::Offline}, /*preferred=*/0);
    EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, id);
    std::atomic<int> pushes{0};
    monitors_[0]->Fail([&](const core::Volume& v) -> base::Error {
      if (pushes++ == 0 && c.first) return c.first(v);
      return nullptr;
    });
    if (c.before) c.before();
    CapturedProgramLog log;
    a_->scheduleUpdateOffline();
    ASSERT_TRUE(base::Eventually([&] { return log.Contains("task failed"); }));
    if (c.after) c.after();
    const auto served = [&] {
      if (!reg_.VolumeListInTransition().empty()) return false;
      const core::Volume v = Stored(id);
      for (int n = 0; n < 2; n++) {
        if (v.GetTPG(core::TPGName(n))->AccessState == core::ActiveOptimized) return true;
      }
      return false;
    };
    EXPECT_TRUE(driver.AdvanceUntil(served, 30s, ClockDriver::kLongestPause))
        << "left without an active path";
    EXPECT_TRUE(log.Contains("Assign:"));
    a_->Stop();
    monitors_[0]->Fail(nullptr);
  }
}

// A crash while a long round of pushes to one node goes on is acted on after the pushes in
// flight, not after the round: the cancelled task issues no more pushes, and what it did not push
// stays on its node and in transition for the assign the crash scheduled, which pushes each once.
TEST_F(AssignTest, CrashDuringALongPushRoundIssuesNoMorePushes) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  constexpr int kVolumes = 96;
  Group g = Cluster(2);
  for (int i = 0; i < kVolumes; i++) {
    PutVolume(g, "v" + std::to_string(i), {core::Offline, core::Offline}, /*preferred=*/0);
  }
  PutVolume(g, "x", {core::Standby, core::ActiveOptimized}, 1);
  HoldingAgent held = StartHoldingAgent();
  ASSERT_TRUE(held.agent);
  balancer::Registry& reg = *held.reg;
  kvAgent* agent = held.agent.get();
  Assignment a(*agent, reg, revoker_, AssignmentOptions{.clock = &clock_, .metrics = &metrics_});
  ClockDriver driver(clock_, a);
  ASSERT_EQ(a.updateOffline(), nullptr);  // x pushed where it is; the others wait for a path

  // Node 0 holds every push until the test lets them through: one push time for all in flight.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int issued = 0, issued_at_revoke = -1;
  monitors_[0]->Fail([&](const core::Volume&) -> base::Error {
    std::unique_lock lock(mu);
    issued++;
    cv.notify_all();
    cv.wait_for(lock, base::kEventuallyBound, [&] { return open; });
    return nullptr;
  });
  revoker_.Script([&](const core::Volume& v) -> base::Error {
    std::lock_guard lock(mu);
    if (v.VolumeID == "x") issued_at_revoke = issued;
    return nullptr;
  });
  CapturedProgramLog log;
  a.scheduleAssign();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, base::kEventuallyBound, [&] {
      return issued == static_cast<int>(kMaxPushesPerNode);
    })) << "the round never began";
  }
  // Node 1 crashes with the round under way.
  reg.NodeSet(NodeName(1), core::NodeDown);
  a.scheduleAssignAsap();
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // The clock moves only while the assignment waits for it: on a loaded machine a task of the
  // assign that follows the crash can fail and wait for its retry's hold-off.
  auto revoked = [&] {
    std::lock_guard lock(mu);
    return issued_at_revoke >= 0;
  };
  EXPECT_TRUE(driver.AdvanceUntil(
      [&] { return revoked() && reg.VolumeListInTransition().empty(); }, 5min,
      ClockDriver::kLongestPause))
      << (revoked() ? "volumes left in transition" : "x never revoked");
  a.Stop();
  monitors_[0]->Fail(nullptr);
  revoker_.Script(nullptr);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(issued_at_revoke, static_cast<int>(kMaxPushesPerNode))
        << "the crash waited for pushes issued after it";
    EXPECT_EQ(issued, kVolumes + 1);
  }
  EXPECT_TRUE(log.Contains("Volumes assignment cancelled at pushing stage"));
  // Each volume on node 0, pushed there once: nothing of the cancelled round was lost or repeated.
  EXPECT_EQ(reg.VolumeListAO(NodeName(0)).size(), static_cast<size_t>(kVolumes + 1));
  EXPECT_EQ(journal_.Count("push 00000000000000a0 "), static_cast<size_t>(kVolumes + 1));
  agent->Stop();
}

// A node whose heartbeat stays good but which answers a volume's pushes busy for minutes on end
// loses the volume as if it had refused it: the path is cleared with a warning that says why, and
// the next choice passes that node over for another one that is up; where there is none, the node
// is the volume's one chance and gets it again.
TEST_F(AssignTest, NodeBusyForMinutesLosesTheVolume) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  Group g = Cluster(2);
  Load();
  ClockDriver driver(clock_, *a_);
  struct Case {
    const char* name;
    bool other_up;  // node 1
    int ends_on;
  };
  for (const Case& c : {Case{"another node up", true, 1}, Case{"no other node up", false, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.other_up ? "v" : "w";
    if (!c.other_up) reg_.NodeSet(NodeName(1), core::NodeDown);
    PutVolume(g, id, {core::Offline, core::Offline}, /*preferred=*/0);
    EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, id);
    CapturedProgramLog log;
    const std::string warning = "level=warning msg=\"Volume(" + id + "): node(" + NodeName(0) +
                                ") has been busy or slow with it for";
    // Busy with the volume until the manager gives up on it.
    monitors_[0]->Fail([&](const core::Volume& v) -> base::Error {
      return v.VolumeID == id && !log.Contains(warning) ? core::ErrBusy : nullptr;
    });
    const base::TimePoint began = clock_.Now();
    a_->scheduleAssign();
    const auto served = [&] {
      return reg_.VolumeListInTransition().empty() &&
             StoredState(id, c.ends_on) == core::ActiveOptimized;
    };
    EXPECT_TRUE(driver.AdvanceUntil(served, kStuckPushLimit * 2, 10s)) << "busy for ever keeps it";
    EXPECT_GE(clock_.Now() - began, kStuckPushLimit) << "taken from its node too early";
    a_->Stop();
    monitors_[0]->Fail(nullptr);
    EXPECT_TRUE(log.Contains(warning)) << "no warning with the reason";
    EXPECT_EQ(journal_.Count("revoke " + id), 2u) << "revoked before a node was named again";
    EXPECT_EQ(journal_.Count("push " + NodeName(1) + " " + id), c.other_up ? 1u : 0u);
  }
}

// Only a push the node answered (busy, or sent and timed out) runs a volume's clock: the volumes
// of a round that were not sent, because another push to their node timed out, were not asked.
// Many volumes fail over to node 0, which is slow with the first push of each (past the client's
// time-out) and answers every later one at once; the rounds come a minute apart. However many
// rounds it takes, no volume is taken from node 0.
TEST_F(AssignTest, VolumesNeverPushedAreNotStuck) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  KeepLivenessRecords();
  Group g = Cluster(3);
  Load();
  ClockDriver driver(clock_, *a_);
  for (const int volumes : {16, 64}) {
    SCOPED_TRACE(::testing::Message() << volumes << " volumes");
    std::vector<std::string> ids;
    for (int i = 0; i < volumes; i++) {
      ids.push_back(std::to_string(volumes) + "-" + std::to_string(i));
      // On node 2, preferring node 0; node 1 is up too.
      PutVolume(g, ids.back(), {core::Standby, core::Standby, core::ActiveOptimized},
                /*preferred=*/0);
      EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, ids.back());
    }
    ASSERT_EQ(a_->updateOffline(), nullptr);  // pushed where they are
    auto seen = std::make_shared<std::set<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    monitors_[0]->Fail([seen, mu](const core::Volume& v) -> base::Error {
      bool first;
      {
        std::lock_guard lock(*mu);
        first = seen->insert(v.VolumeID).second;
      }
      // Applies a volume new to it in longer than the manager waits for an answer.
      if (first) std::this_thread::sleep_for(balancer::RegistryOptions{}.client_timeout + 500ms);
      return nullptr;
    });
    CapturedProgramLog log;
    reg_.NodeSet(NodeName(2), core::NodeDown);
    reg_.NodeCrashed(NodeName(2));
    a_->scheduleAssign();
    const auto settled = [&] {
      if (!reg_.VolumeListInTransition().empty()) return false;
      for (const auto& id : ids) {
        const core::Volume v = Stored(id);
        if (v.GetTPG(core::TPGName(0))->AccessState != core::ActiveOptimized &&
            v.GetTPG(core::TPGName(1))->AccessState != core::ActiveOptimized) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(driver.AdvanceUntil(settled, 1h, 60s));
    a_->Stop();
    monitors_[0]->Fail(nullptr);
    size_t taken = 0;
    for (const auto& id : ids) {
      if (StoredState(id, 0) != core::ActiveOptimized) taken++;
    }
    EXPECT_EQ(taken, 0u) << "volumes taken from node 0";
    EXPECT_FALSE(log.Contains("has been busy or slow with it")) << log.Text();
    EXPECT_EQ(journal_.Count("push " + NodeName(1) + " " + std::to_string(volumes) + "-"), 0u);
    // Back for the next case.
    reg_.NodeSet(NodeName(2), core::NodeUp);
    reg_.NodeSet(NodeName(2), balancer::NodeUpStable);
  }
}

// The clock of a volume counts only the time its node was asked: a gap with no push at all (the
// task failing at its revocations for minutes) is not time the node was stuck. A volume answered
// busy for three minutes, then not pushed for ten, is not taken at its first busy answer after the
// gap, but once the two minutes it has left are up.
TEST_F(AssignTest, AGapWithoutPushesIsNotStuckTime) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  KeepLivenessRecords();
  Group g = Cluster(2);
  PutVolume(g, "v", {core::Offline, core::Offline}, /*preferred=*/0);
  Load();
  ClockDriver driver(clock_, *a_);
  std::mutex mu;
  std::vector<base::TimePoint> busy;     // v's pushes to node 0
  std::optional<base::TimePoint> moved;  // v's first push to node 1
  monitors_[0]->Fail([&](const core::Volume& v) -> base::Error {
    if (v.VolumeID != "v") return nullptr;
    std::lock_guard lock(mu);
    busy.push_back(clock_.Now());
    return core::ErrBusy;
  });
  monitors_[1]->Fail([&](const core::Volume& v) -> base::Error {
    std::lock_guard lock(mu);
    if (v.VolumeID == "v" && !moved) moved = clock_.Now();
    return nullptr;
  });
  const auto moved_at = [&] {
    std::lock_guard lock(mu);
    return moved;
  };
  // The first push of v to node 0 at t or later.
  const auto busy_from = [&](base::TimePoint t) -> std::optional<base::TimePoint> {
    std::lock_guard lock(mu);
    for (const auto& at : busy) {
      if (at >= t) return at;
    }
    return std::nullopt;
  };
  CapturedProgramLog log;
  const base::TimePoint began = clock_.Now();
  a_->scheduleAssign();
  const auto since = [&](std::chrono::nanoseconds d) { return clock_.Now() - began >= d; };
  ASSERT_TRUE(driver.AdvanceUntil([&] { return since(3min); }, 4min, 10s));
  ASSERT_FALSE(moved_at()) << "taken within three minutes";

  // Another volume needs a path, and its revocation fails for ten minutes: every task fails
  // before it pushes.
  std::atomic<bool> failing{true};
  revoker_.Script([&](const core::Volume& v) -> base::Error {
    return v.VolumeID == "x" && failing ? dwex_io::dwexerr::ErrResponseTimeout : nullptr;
  });
  PutVolume(g, "x", {core::Offline, core::Offline}, /*preferred=*/1);
  EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, "x");
  // Once a task ran into the failing revocation, v is pushed no more.
  ASSERT_TRUE(driver.AdvanceUntil([&] { return journal_.Count("revoke x") > 0; }, 1min, 10s));
  const base::TimePoint gap_begin = clock_.Now();
  ASSERT_TRUE(driver.AdvanceUntil([&] { return since(13min); }, 11min, 10s));
  EXPECT_FALSE(busy_from(gap_begin + 1s)) << "pushed in the gap";
  failing = false;
  const base::TimePoint gap_end = clock_.Now();

  // The clock stands still at the take: the task that takes the path fails, and its retry waits.
  const std::string warning = "Volume(v): node(" + NodeName(0) + ") has been busy or slow with it";
  EXPECT_TRUE(driver.AdvanceUntil([&] { return log.Contains(warning); }, 10min, 10s));
  const base::TimePoint taken = clock_.Now();
  EXPECT_TRUE(driver.AdvanceUntil([&] { return moved_at().has_value(); }, 5min, 10s))
      << "not moved";
  a_->Stop();
  monitors_[0]->Fail(nullptr);
  monitors_[1]->Fail(nullptr);
  revoker_.Script(nullptr);
  const std::optional<base::TimePoint> asked_again = busy_from(gap_end);
  ASSERT_TRUE(asked_again) << "never pushed after the gap";
  const auto after = taken - *asked_again;
  EXPECT_GE(after, 1min) << "the gap counted as stuck";
  EXPECT_LE(after, 3min) << "the time asked before the gap was forgotten";
}

// A node busy applying its target groups loses only what it holds without progress, and gets it
// back: volumes taken from their preferred node for its busy answers return to it once it answers
// their pushes again, after the wait a failback has, with no need for the node to go down; a node
// that answers busy for less than the limit, or that works through its applies (answering one
// volume after the other at once), loses nothing. Node 0 is up and stable throughout.
TEST_F(AssignTest, VolumesTakenFromABusyNodeReturnToIt) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  KeepLivenessRecords();
  constexpr int kVolumes = 64;
  Group g = Cluster(2);
  Load();
  ClockDriver driver(clock_, *a_);
  const base::Error applying =
      core::ErrorWithCode(core::ExitCode::Busy, std::string(core::kStateBusyText));
  struct Case {
    const char* name;
    // How long after the first push node 0 answers volume i busy, applying.
    std::function<std::chrono::nanoseconds(int i)> busy_for;
    bool taken;  // some volumes go to node 1 meanwhile
  };
  const std::vector<Case> cases = {
      {"busy for five and a half minutes", [](int) { return 5min + 30s; }, true},
      {"busy for four minutes", [](int) { return 4min; }, false},
      {"working through its applies, one volume every 8 s",
       [](int i) { return std::chrono::seconds(8 * (i + 1)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::to_string(&c - cases.data()) + "-";
    std::vector<std::string> ids;
    for (int i = 0; i < kVolumes; i++) {
      ids.push_back(prefix + std::to_string(i));
      PutVolume(g, ids.back(), {core::Offline, core::Offline}, /*preferred=*/0);
      EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, ids.back());
    }
    const base::TimePoint began = clock_.Now();
    std::chrono::nanoseconds longest{0};
    for (int i = 0; i < kVolumes; i++) longest = std::max(longest, c.busy_for(i));
    monitors_[0]->Fail([&](const core::Volume& v) -> base::Error {
      if (v.VolumeID.rfind(prefix, 0) != 0) return nullptr;
      const int i = std::stoi(v.VolumeID.substr(prefix.size()));
      return clock_.Now() - began < c.busy_for(i) ? applying : nullptr;
    });
    CapturedProgramLog log;
    a_->scheduleAssign();
    // Every volume settled active/optimized on node n.
    const auto all_on = [&](int n) {
      if (!reg_.VolumeListInTransition().empty()) return false;
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
        return StoredState(id, n) == core::ActiveOptimized;
      });
    };
    const auto home = [&] { return all_on(0); };
    if (c.taken) {
      // A distribute of another cause (a node's stable event) while node 0 is still busy leaves
      // the taken volumes where they are.
      EXPECT_TRUE(driver.AdvanceUntil([&] { return all_on(1); }, longest, 10s)) << "not all taken";
      a_->scheduleDistribute();
      const auto nearly_answering = [&] { return clock_.Now() - began >= longest - 10s; };
      EXPECT_TRUE(driver.AdvanceUntil(nearly_answering, longest, 10s));
      EXPECT_TRUE(all_on(1)) << "moved back to a node still busy";
    }
    // Answering from `longest` on: home within two minutes of it.
    const bool at_home = driver.AdvanceUntil(home, longest + 2min, 10s);
    EXPECT_TRUE(at_home) << "left on node 1 for good";
    if (at_home) {
      EXPECT_GE(clock_.Now() - began, longest) << "home while still busy";
    }
    a_->Stop();
    monitors_[0]->Fail(nullptr);
    const size_t moved = journal_.Count("push " + NodeName(1) + " " + prefix);
    if (c.taken) {
      EXPECT_GT(moved, 0u) << "never taken: the return is not shown";
      EXPECT_TRUE(log.Contains("has been busy or slow with it"));
    } else {
      EXPECT_EQ(moved, 0u) << "taken from a node that was not stuck";
      EXPECT_FALSE(log.Contains("has been busy or slow with it")) << log.Text();
    }
  }
}

// A node that times out every push for the limit loses all its volumes at once, not only those
// its rounds got to: once a push to it times out, the rest of a round is not sent, so most of its
// volumes are never asked, and a clock of their own would take them kMaxPushesPerNode at a time,
// one limit after the other.
TEST_F(AssignTest, NodeThatTimesOutEveryPushLosesAllItsVolumesAtOnce) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  KeepLivenessRecords();
  constexpr int kVolumes = 3 * kMaxPushesPerNode;
  Group g = Cluster(2);
  Load();
  ClockDriver driver(clock_, *a_);
  std::vector<std::string> ids;
  for (int i = 0; i < kVolumes; i++) {
    ids.push_back("v" + std::to_string(i));
    PutVolume(g, ids.back(), {core::Offline, core::Offline}, /*preferred=*/0);
    EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, ids.back());
  }
  // Hung in every apply, its heartbeat good: each push ends at the client's time-out. The last
  // held request outlives the test body by a moment: it keeps the flag.
  auto hung = std::make_shared<std::atomic<bool>>(true);
  monitors_[0]->Fail([hung](const core::Volume&) -> base::Error {
    if (*hung) std::this_thread::sleep_for(balancer::RegistryOptions{}.client_timeout + 500ms);
    return nullptr;
  });
  CapturedProgramLog log;
  const base::TimePoint began = clock_.Now();
  a_->scheduleAssign();
  const auto all_on_1 = [&] {
    if (!reg_.VolumeListInTransition().empty()) return false;
    return std::all_of(ids.begin(), ids.end(),
                       [&](const auto& id) { return StoredState(id, 1) == core::ActiveOptimized; });
  };
  const bool moved = driver.AdvanceUntil(all_on_1, kStuckPushLimit + 2min, 30s);
  const auto took = clock_.Now() - began;
  *hung = false;
  a_->Stop();
  monitors_[0]->Fail(nullptr);
  size_t left = 0;
  for (const auto& id : ids) left += StoredState(id, 1) == core::ActiveOptimized ? 0 : 1;
  EXPECT_TRUE(moved) << left << " of " << kVolumes << " volumes still wait for node 0 after "
                     << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_GE(took, kStuckPushLimit) << "taken from a node before the limit";
  EXPECT_TRUE(log.Contains("has answered no push at once for")) << "no warning for the node";
}

// Pushes that time out on a node whose heartbeat stays good (its monitor hung in its applies, or
// a manager whose route to the monitors' port is broken) take its volumes, each once it has
// waited there for the limit: however long the node has timed out, no volume is taken from it
// sooner than kStuckPushLimit after it got that node, whether its pushes were sent or, each round
// of the node cut short by a time-out, never. The node answers every push 300 ms after the
// client's time-out. 48 volumes, 24 preferring each node, are active/optimized where they prefer
// (all on node 0 when node 1 is down), in transition as on every activation.
constexpr int kSlowNodesVolumes = 48;
struct SlowNodes {
  const char* name;
  bool node1_slow;
  bool node1_down;
  int late;   // volumes given to node 0 three minutes in, after it timed out all that time
  int takes;  // all of them, in the 13 minutes watched; -1: not counted
};

void PrintTo(const SlowNodes& row, std::ostream* os) { *os << row.name; }

class SlowNodesTest : public AssignTest, public ::testing::WithParamInterface<SlowNodes> {};

TEST_P(SlowNodesTest, NoVolumeIsTakenSoonerThanTheLimitAfterItGotItsNode) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  const SlowNodes& row = GetParam();
  KeepLivenessRecords();
  Group g = Cluster(2);
  std::vector<std::string> ids;
  for (int i = 0; i < kSlowNodesVolumes; i++) {
    ids.push_back(base::Sprintf("v%02d", i));
    const int preferred = i % 2;
    const bool on0 = row.node1_down || preferred == 0;
    const core::AluaAccessState other = row.node1_down ? core::Offline : core::Standby;
    PutVolume(g, ids.back(),
              {on0 ? core::ActiveOptimized : core::Standby, on0 ? other : core::ActiveOptimized},
              preferred);
  }
  if (row.node1_down) reg_.NodeSet(NodeName(1), core::NodeDown);
  // The last held request outlives the test body by a moment: it keeps the flag.
  auto slow = std::make_shared<std::atomic<bool>>(true);
  const auto answer_late = [slow](const core::Volume&) -> base::Error {
    if (*slow) std::this_thread::sleep_for(balancer::RegistryOptions{}.client_timeout + 300ms);
    return nullptr;
  };
  monitors_[0]->Fail(answer_late);
  if (row.node1_slow) monitors_[1]->Fail(answer_late);
  std::mutex mu;
  std::vector<std::pair<std::string, base::TimePoint>> revoked;  // in order
  revoker_.Script([&](const core::Volume& v) -> base::Error {
    std::lock_guard lock(mu);
    revoked.emplace_back(v.VolumeID, clock_.Now());
    return nullptr;
  });
  Load();
  ClockDriver driver(clock_, *a_);

  // Since when each volume has had its node: a take clears the path, and the volume is revoked
  // before it gets a node again (the same one where it is the only one up), all maybe at one
  // moment of the clock. Seen at each moment the assignment waits for the clock.
  struct Stay {
    bool held = false;
    std::string node;  // empty until seen
    base::TimePoint since;
  };
  struct Take {
    std::string volume;
    std::chrono::nanoseconds after;
  };
  std::map<std::string, Stay> stays;
  std::vector<Take> takes;
  size_t revocations_seen = 0;
  const auto take = [&](const std::string& id, base::TimePoint at) {
    takes.push_back(Take{id, at - stays[id].since});
    stays[id].held = false;
  };
  const auto look = [&] {
    const base::TimePoint now = clock_.Now();
    {
      std::lock_guard lock(mu);
      for (; revocations_seen < revoked.size(); revocations_seen++) {
        const auto& [id, at] = revoked[revocations_seen];
        if (stays[id].held) take(id, at);
        stays[id] = Stay{true, "", at};
      }
    }
    std::map<std::string, std::string> ao;
    for (int n = 0; n < 2; n++) {
      for (const auto& id : reg_.VolumeListAO(NodeName(n))) ao[id] = NodeName(n);
    }
    for (const auto& id : ids) {
      Stay& s = stays[id];
      if (!s.held) continue;
      if (s.node.empty() && !ao[id].empty()) s.node = ao[id];
      if (s.node.empty() || ao[id] != s.node) take(id, now);
    }
  };
  const base::TimePoint began = clock_.Now();
  for (const auto& id : ids) stays[id] = Stay{true, "", began};
  look();
  a_->scheduleAssign();
  const auto watched = [&] {
    look();
    if (row.late > 0 && ids.size() == static_cast<size_t>(kSlowNodesVolumes) &&
        clock_.Now() - began >= 3min) {
      for (int i = 0; i < row.late; i++) {
        ids.push_back(base::Sprintf("w%02d", i));
        PutVolume(g, ids.back(), {core::Offline, core::Offline}, /*preferred=*/0);
        EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, ids.back());
      }
      a_->scheduleAssign();
    }
    return clock_.Now() - began >= 13min;
  };
  EXPECT_TRUE(driver.AdvanceUntil(watched, 14min, 30s));
  *slow = false;
  a_->Stop();
  monitors_[0]->Fail(nullptr);
  monitors_[1]->Fail(nullptr);
  revoker_.Script(nullptr);

  std::map<std::string, int> per_volume;
  size_t early = 0;
  std::chrono::nanoseconds shortest = 13min;
  for (const Take& t : takes) {
    per_volume[t.volume]++;
    shortest = std::min(shortest, t.after);
    if (t.after < kStuckPushLimit) early++;
  }
  int most = 0;
  for (const auto& [id, n] : per_volume) most = std::max(most, n);
  const auto secs = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  EXPECT_FALSE(takes.empty()) << "nothing taken: the limit is not shown";
  EXPECT_EQ(early, 0u) << takes.size() << " takes, " << early << " sooner than "
                       << secs(kStuckPushLimit) << " s after the volume got its node; the "
                       << "shortest stay " << secs(shortest) << " s; up to " << most
                       << " takes of one volume";
  if (row.takes >= 0) {
    EXPECT_EQ(takes.size(), static_cast<size_t>(row.takes));
  }
  for (int i = 0; i < row.late; i++) {
    EXPECT_EQ(per_volume[base::Sprintf("w%02d", i)], 1) << "a volume given to node 0 late";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SlowNodesTest,
    ::testing::Values(
        // Node 0's volumes go to node 1 once, and stay there while node 0 times out.
        SlowNodes{"OneNodeSlow", false, false, 0, kSlowNodesVolumes / 2},
        SlowNodes{"EveryNodeSlow", true, false, 0, -1},
        // The only node up is the volumes' one chance: taken, they get it again.
        SlowNodes{"OnlyNodeUpSlow", false, true, 0, -1},
        // Given to node 0 after three minutes of time-outs, they wait there for the limit too.
        SlowNodes{"VolumesGivenToASlowNodeLate", false, false, 8, kSlowNodesVolumes / 2 + 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Volumes taken from a node busy with its applies ask it again at a pace of their own, whatever
// the failback wait (HANodeUpGracePeriod, 0 allowed): with the clock standing still, as a real
// one does between two of its ticks, no round of asking falls due. With a wait of 0 they still go
// back at the first round that the node answers.
TEST_F(AssignTest, ABusyNodeIsAskedAtAPaceWhateverTheFailbackWait) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  KeepLivenessRecords();
  constexpr int kVolumes = 16;
  Group g = Cluster(2);
  Load();
  const base::Error applying =
      core::ErrorWithCode(core::ExitCode::Busy, std::string(core::kStateBusyText));
  for (const std::chrono::seconds wait : {10s, 0s}) {
    SCOPED_TRACE(::testing::Message() << "failback wait " << wait.count() << " s");
    a_ = std::make_unique<Assignment>(
        *agent_, reg_, revoker_,
        AssignmentOptions{.clock = &clock_, .metrics = &metrics_, .failback_wait = wait});
    ClockDriver driver(clock_, *a_);
    const std::string prefix = base::Sprintf("wait%d-", static_cast<int>(wait.count()));
    std::vector<std::string> ids;
    for (int i = 0; i < kVolumes; i++) {
      ids.push_back(prefix + std::to_string(i));
      PutVolume(g, ids.back(), {core::Offline, core::Offline}, /*preferred=*/0);
      EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, ids.back());
    }
    std::atomic<bool> busy{true};
    monitors_[0]->Fail([&](const core::Volume& v) -> base::Error {
      return busy && v.VolumeID.starts_with(prefix) ? applying : nullptr;
    });
    const auto all_on = [&](int n) {
      if (!reg_.VolumeListInTransition().empty()) return false;
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
        return StoredState(id, n) == core::ActiveOptimized;
      });
    };
    a_->scheduleAssign();
    ASSERT_TRUE(driver.AdvanceUntil([&] { return all_on(1); }, kStuckPushLimit + 2min, 10s))
        << "never taken from the busy node";

    CapturedProgramLog log;
    const std::string ask = "push " + NodeName(0) + " " + prefix;
    const size_t asked = journal_.Count(ask);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      clock_.Advance(0s);  // what is due fires
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(driver.Settle());
    EXPECT_LE(journal_.Count(ask) - asked, static_cast<size_t>(kVolumes))
        << "asked again and again while no time passed";
    EXPECT_LE(log.LevelsOf("Distribute:").size(), 1u);

    busy = false;
    const base::TimePoint answering = clock_.Now();
    EXPECT_TRUE(driver.AdvanceUntil([&] { return all_on(0); }, 1min, 10s)) << "never back";
    EXPECT_GE(clock_.Now() - answering, wait) << "back before the failback wait";
    a_->Stop();
    monitors_[0]->Fail(nullptr);
  }
}

// At most kMaxPushesPerNode pushes to one node are in flight, while each node gets that many:
// 20 volumes on each of two nodes meet 8 and 8 at once, never more.
TEST_F(AssignTest, PushesPerNodeAreBounded) {
  Group g = Cluster(2);
  for (int i = 0; i < 40; i++) {
    PutVolume(g, "v" + std::to_string(i), {core::Offline, core::Offline}, i % 2);
  }
  HoldingAgent held = StartHoldingAgent();
  ASSERT_TRUE(held.agent);
  balancer::Registry& reg = *held.reg;
  kvAgent* agent = held.agent.get();
  std::mutex mu;
  std::condition_variable cv;
  size_t running[2] = {0, 0}, most[2] = {0, 0};
  bool full = false;
  for (int n = 0; n < 2; n++) {
    monitors_[n]->Fail([&, n](const core::Volume&) -> base::Error {
      std::unique_lock lock(mu);
      most[n] = std::max(most[n], ++running[n]);
      if (running[0] == kMaxPushesPerNode && running[1] == kMaxPushesPerNode) full = true;
      cv.notify_all();
      cv.wait_for(lock, base::kEventuallyBound, [&] { return full; });
      running[n]--;
      return nullptr;
    });
  }
  {
    Assignment a(*agent, reg, revoker_, AssignmentOptions{.clock = &clock_, .metrics = &metrics_});
    ASSERT_EQ(a.assign(), nullptr);
  }
  for (int n = 0; n < 2; n++) monitors_[n]->Fail(nullptr);
  EXPECT_TRUE(full) << "never " << kMaxPushesPerNode << " pushes to each node at once";
  EXPECT_EQ(most[0], kMaxPushesPerNode);
  EXPECT_EQ(most[1], kMaxPushesPerNode);
  EXPECT_EQ(journal_.Count("push"), 40u);
  EXPECT_THAT(reg.VolumeListInTransition(), IsEmpty());
  agent->Stop();
}

// Revocations and pushes of a batch run in parallel while a REST reader copies the entries.
TEST_F(AssignTest, ParallelBatchBesideReaders) {
  Group g = Cluster(3);
  for (int i = 0; i < 12; i++) {
    PutVolume(g, "v" + std::to_string(i), {core::ActiveOptimized, core::Standby, core::Standby},
              i % 3);
  }
  Load();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (int i = 0; i < 12; i++) {
        base::IgnoreError(agent_->ReadVolume("v" + std::to_string(i)));  // busy or a copy
      }
    }
  });
  reg_.NodeSet(NodeName(0), core::NodeDown);
  ASSERT_EQ(a_->assign(), nullptr);
  stop = true;
  reader.join();
  EXPECT_THAT(reg_.VolumeListAO(NodeName(0)), IsEmpty());
  EXPECT_EQ(reg_.VolumeListAO(NodeName(1)).size() + reg_.VolumeListAO(NodeName(2)).size(), 12u);
  EXPECT_EQ(journal_.Count("revoke"), 12u);
}

}  // namespace
}  // namespace manager
