// Assignment over the key-value agent, the stand-in metadata service, a scripted revoker and
// monitor servers on the loopback address.
#include "pkg/manager/assign.h"

#include <map>
#include <mutex>

#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/manager/agent_fixture.h"
#include "pkg/rest/json.h"
#include "pkg/rest/server.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using testing::CapturedProgramLog;
using ::testing::ElementsAre;
using testing::Group;
using ::testing::IsEmpty;
using testing::NodeName;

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
    base::Error fail;
    {
      std::lock_guard lock(mu_);
      if (hook_) fail = hook_(v);
    }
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
  monitors_[0]->Fail([](const core::Volume&) { return core::ErrBusy; });
  base::Error err = a_->assign();
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Busy);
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
