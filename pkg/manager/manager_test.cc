// The manager's lifecycle in process: the HA side is the in-memory backend, the store the
// in-process metadata service, time a FakeClock.
#include "pkg/manager/manager.h"

#include <algorithm>
#include <atomic>
#include <future>

#include "base/event.h"
#include "base/test_hook.h"
#include "pkg/manager/manager_testing.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/cluster_key.h"
#include "tolmar2/pkg/logging/logging.h"

namespace manager {
namespace {

using namespace manager::testing;  // NOLINT
using ManagerTest = ManagerFixture;

using std::chrono::seconds;
using ::testing::HasSubstr;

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

TEST(EventTableTest, EveryRow) {
  using S = Scheduled;
  const struct {
    const char* what;
    std::variant<KVEvent, HaEvent> ev;
    std::vector<Scheduled> want;
  } rows[] = {
      {"volume added", KVEvent(KVEventVolumeAdded{"v"}), {S::Assign}},
      {"volume left without a path", KVEvent(KVEventVolumeUnassigned{"v"}), {S::Assign}},
      {"volume removed", KVEvent(KVEventVolumeRemoved{"v", "n"}), {}},
      {"group started", KVEvent(KVEventTGStarted{"g"}), {S::Distribute, S::UpdateOffline}},
      {"node enabled", KVEvent(KVEventNodeEnabled{"n"}), {S::Distribute, S::UpdateOffline}},
      {"node disabled", KVEvent(KVEventNodeDisabled{"n"}), {S::Assign, S::UpdateOffline}},
      {"crash", HaEvent(CrashEvent{{"n"}}), {S::AssignAsap, S::UpdateOffline}},
      {"stable", HaEvent(NodeStableEvent{{"n"}}), {S::Distribute, S::UpdateOffline}},
      {"heartbeat", HaEvent(halib::EventHeartbeat{halib::HeartbeatOK, "n"}), {S::Assign}},
      {"cease (deactivation)", HaEvent(halib::EventCeaseMaster{}), {}},
      {"become master", HaEvent(halib::EventBecomeMaster{"10.0.0.1", {}}), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::visit([&](const auto& ev) { EXPECT_EQ(ScheduleFor(ev), r.want); }, r.ev);
  }
  EXPECT_EQ(BugText([] {
              ScheduleFor(HaEvent(halib::EventHeartbeat{halib::HeartbeatLost, "n"}));
            }),
            "BUG: Unexpected HA event: {2 n}");
}

TEST(ManagerIpTest, CutsThePort) {
  EXPECT_EQ(ManagerIp("10.0.0.5:45678"), "10.0.0.5");
  EXPECT_EQ(ManagerIp("[fd00::5]:45678"), "fd00::5");
}

// A probe answered "not found" passes: the manager publishes its address, serves its metrics and
// starts the crash policies; losing mastership leaves the record where nothing listens any more,
// and mastership regained publishes the new address.
TEST_F(ManagerTest, ActivatesAndDeactivates) {
  FailProbe(DWEX_ERR_NOT_FOUND, 1);
  Leader(Mds());
  ASSERT_TRUE(WaitActive()) << log_->Text();
  const int port = mgr_->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Record(), base::Sprintf(R"({"NodeId":"000000000000000","MonitoringAddr":{"Ip":)"
                                    R"("127.0.0.1","Port":%d},"RedirectPortal":{"Addr":"",)"
                                    R"("Port":0}})",
                                    port));
  EXPECT_THAT(HttpGet(port, "/metrics"), HasSubstr("\norvane_target_manager_is_active 1\n"));
  EXPECT_TRUE(base::Eventually([&] { return mgr_->ha().HasPolicies(); }));
  EXPECT_FALSE(Logged("Failed to become active"));

  Follower(Mds());
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(Listening(port));
  EXPECT_EQ(metrics_.is_active->Value(), 0);
  EXPECT_FALSE(mgr_->ha().HasPolicies());
  EXPECT_THAT(Record(), HasSubstr(base::Sprintf(R"("Port":%d)", port)));
  // The agent got its answer: it goes on with the next period.
  Leader(Mds());
  ASSERT_TRUE(WaitActive());
  EXPECT_THAT(Record(), HasSubstr(base::Sprintf(R"("Port":%d)", mgr_->port())));
}

// A request the server refuses (a reservation read without a proof of cluster membership) is
// counted on the page.
TEST_F(ManagerTest, RefusedRequestsAreCounted) {
  FailProbe(DWEX_ERR_NOT_FOUND, 1);
  Leader(Mds());
  ASSERT_TRUE(WaitActive()) << log_->Text();
  const int port = mgr_->port();
  const std::string counter = "\norvane_target_manager_refused_requests_total ";
  EXPECT_THAT(HttpGet(port, "/metrics"), HasSubstr(counter + "0\n"));
  EXPECT_THAT(HttpGet(port, "/volume_pr/v?requestor=00000000000000a2"), HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(HttpGet(port, "/metrics"), HasSubstr(counter + "1\n"));
}

// Any other probe failure undoes the connection and the server and is retried a second later.
TEST_F(ManagerTest, FailedActivationRetriesEverySecond) {
  FailProbe(DWEX_ERR_IO);
  Leader(Mds());
  ASSERT_TRUE(WaitLogged("Failed to become active"));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_FALSE(mgr_->IsActive());
  EXPECT_TRUE(Logged("Failed to connect to kvstore"));
  EXPECT_TRUE(base::Eventually([&] { return cluster_->GetStatus().connections == 0; }))
      << "the session stays connected";
  EXPECT_EQ(Record(), "");
  cluster_->ClearInjections();
  clock_.Advance(kActivationRetry);
  ASSERT_TRUE(WaitActive());
  EXPECT_EQ(Count("Failed to become active"), 1u);
}

// A second mastership while an activation is pending starts no second retry chain, and the
// pending tick uses the newest endpoint.
TEST_F(ManagerTest, PendingActivationTakesTheNewestEndpoint) {
  // Bound but not listening, and kept so for the whole test: a connection is refused, and no
  // test running beside this one can take the port and answer instead.
  struct Socket {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() { close(fd); }
  } unused;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(unused.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(unused.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string nobody = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Leader(nobody);
  ASSERT_TRUE(WaitLogged("Failed to become active"));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  Follower(nobody);
  Leader(Mds());
  ASSERT_TRUE(WaitLogged("idle mode HA event: halib.EventBecomeMaster", 2));
  EXPECT_EQ(clock_.Waiters(), 1) << "a second retry chain";
  clock_.Advance(kActivationRetry);
  ASSERT_TRUE(WaitActive());
  EXPECT_EQ(Count("Failed to become active"), 1u);
}

// Mastership lost while activations fail: answered at once, and the next tick gives up.
TEST_F(ManagerTest, CeaseWhileActivationFailsGivesUp) {
  FailProbe(DWEX_ERR_IO);
  Leader(Mds());
  ASSERT_TRUE(WaitLogged("Failed to become active"));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  Follower(Mds());
  ASSERT_TRUE(WaitLogged("idle mode HA event: halib.EventCeaseMaster"));
  clock_.Advance(kActivationRetry);
  ASSERT_TRUE(WaitLogged("Giving up becoming active"));
  EXPECT_EQ(clock_.Waiters(), 0);
  EXPECT_FALSE(mgr_->IsActive());
  EXPECT_EQ(Record(), "");
  // The agent had its answer (it handles nothing before): the next mastership reaches the
  // manager and starts a new chain.
  cluster_->ClearInjections();
  Leader(Mds());
  ASSERT_TRUE(WaitActive());
}

// A mastership that never became active leaves no node status behind: a node that dies before the
// next mastership is failed over then, and its crash is taken, not dropped as recovered.
TEST_F(ManagerTest, MastershipThatNeverActivatedLeavesNoNodeStatus) {
  const std::string node = NodeName(0);
  const std::string hb = "/ha/orvane-target-monitor/" + node + "/0/heartbeat";
  ASSERT_EQ(fake_->Put(tolmar2::logging::Context(), hb, "", {}), nullptr);
  FailProbe(DWEX_ERR_IO);
  Leader(Mds());
  ASSERT_TRUE(WaitLogged("Failed to become active"));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(mgr_->registry().NodeStatus(node), core::NodeUp);
  Follower(Mds());
  ASSERT_TRUE(WaitLogged("idle mode HA event: halib.EventCeaseMaster"));
  clock_.Advance(kActivationRetry);
  ASSERT_TRUE(WaitLogged("Giving up becoming active"));

  // The node dies while another manager is master; the HA loop's watcher has it lost before
  // this node becomes master again.
  auto ha_log = std::make_shared<base::LogCapture>();
  auto ha_old = tolmar2::logging::Logger().GetOutput();
  tolmar2::logging::Logger().SetOutput(ha_log);
  fake_->Expire(hb);
  const bool seen = base::Eventually([&] {
    const std::string text = ha_log->Text();
    return text.find("heartbeat key event") != std::string::npos &&
           text.find("event=expired") != std::string::npos;
  });
  tolmar2::logging::Logger().SetOutput(ha_old);
  ASSERT_TRUE(seen);
  cluster_->ClearInjections();
  Leader(Mds());
  ASSERT_TRUE(WaitActive());
  EXPECT_EQ(mgr_->registry().NodeStatus(node), core::NodeDown);
  ASSERT_TRUE(policy_clock_.BlockUntilWaiters(1));  // the down policy's grace
  policy_clock_.Advance(seconds(2));
  EXPECT_TRUE(base::Eventually(
      [&] { return metrics_.node_crashes->WithLabelValues({node})->Value() == 1; }));
  EXPECT_FALSE(Logged("already recovered"));
}

// Stop while active deactivates and unregisters the metrics.
TEST_F(ManagerTest, StopWhileActive) {
  Leader(Mds());
  ASSERT_TRUE(WaitActive());
  const int port = mgr_->port();
  auto stopped = std::async(std::launch::async, [this] { mgr_->Stop(); });
  ASSERT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready) << "Stop hangs";
  EXPECT_FALSE(mgr_->IsActive());
  EXPECT_FALSE(Listening(port));
  auto families = metrics_registry_.Gather();
  ASSERT_EQ(families.err, nullptr);
  EXPECT_TRUE(families.value.empty());
}

// A monitor whose volume route answers a push only once the manager has left active mode.
class PushHeldWhileActive : public rest::MonitorListener {
 public:
  explicit PushHeldWhileActive(const Manager& mgr) : mgr_(mgr) {
    auto [port, err] = server_->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr);
    port_ = port;
  }
  ~PushHeldWhileActive() override { base::IgnoreError(server_->Shutdown()); }  // a test server
  void UpdateVolume(rest::ResponseWriter& w, rest::Request&) override {
    held_.Set();
    EXPECT_TRUE(base::Eventually([&] { return !mgr_.IsActive(); }));
    rest::ReplyOk(w);
  }
  void GetVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void Ping(std::chrono::nanoseconds) override {}
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void STPG(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  int port() const { return port_; }
  const base::Event& held() const { return held_; }

 private:
  const Manager& mgr_;
  base::Event held_;
  std::unique_ptr<rest::Server> server_ = rest::NewMonitorServer(*this);
  int port_ = 0;
};

// Mastership lost while a push is in flight: the push, which ends while the manager stops its
// tasks, leaves the count of volumes without a live path at its true value, none, not below.
TEST_F(ManagerTest, PushEndingDuringDeactivationKeepsTheOfflineCount) {
  Group g = W().PutGroup(core::ImplicitAP, 1);
  W().PutVolume(g, "v1", {core::Offline});
  ASSERT_EQ(fake_->Put(tolmar2::logging::Context(),
                       "/ha/orvane-target-monitor/" + NodeName(0) + "/0/heartbeat", "", {}),
            nullptr);
  PushHeldWhileActive monitor(*mgr_);
  W().PutMonitor(0, "127.0.0.1", monitor.port());
  Activate();
  ASSERT_TRUE(base::Eventually([&] { return monitor.held().IsSet(); })) << "never pushed";
  EXPECT_EQ(metrics_.offline_volumes->Value(), 1);
  Follower(Mds());
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(metrics_.offline_volumes->Value(), 0);
}

// A monitor that takes the manager's pings (without checking their proof) and counts them.
class PingTaker : public rest::MonitorListener {
 public:
  PingTaker() {
    auto [port, err] = server_->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr);
    port_ = port;
  }
  ~PingTaker() override { base::IgnoreError(server_->Shutdown()); }  // a test server
  void UpdateVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void GetVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void Ping(std::chrono::nanoseconds) override { pings_++; }
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void STPG(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  int port() const { return port_; }
  int pings() const { return pings_.load(); }

 private:
  std::atomic<int> pings_{0};
  std::unique_ptr<rest::Server> server_ = rest::NewMonitorServer(*this);
  int port_ = 0;
};

// The cluster key read by a ping that falls due while the manager stops comes before the end of
// its store session: a stop logs no error for a key it could not read. The control: a key the
// store fails to give while active is an error line, and the ping still goes out.
TEST_F(ManagerTest, StopReadsNoKeyFromTheEndedSession) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  constexpr char kKeyLine[] = "Can't read the cluster key";
  ASSERT_EQ(fake_->Put(tolmar2::logging::Context(),
                       "/ha/orvane-target-monitor/" + NodeName(0) + "/0/heartbeat", "", {}),
            nullptr);
  PingTaker monitor;
  W().PutMonitor(0, "127.0.0.1", monitor.port());
  Activate();
  ASSERT_TRUE(base::Eventually(
      [&] { return mgr_->registry().NodeMonitorClient(NodeName(0), "test") != nullptr; }));
  base::TestHooks hooks;

  // Control: the keys held are due for a read, which the store fails.
  standin::mds::Injection inj;
  inj.op = static_cast<uint32_t>(standin::transport::Op::kGet);
  inj.key_prefix = std::string(rest::kClusterKeyKey);
  inj.action = standin::mds::Injection::Action::kCode;
  inj.code = DWEX_ERR_IO;
  inj.count = 1;
  cluster_->Inject(inj);
  // Until the pinger, asleep on the clock, wakes with the keys due.
  ASSERT_TRUE(base::Eventually([&] {
    clock_.Advance(core::PingPeriod);
    return Count(kKeyLine) > 0;
  })) << log_->Text();
  EXPECT_EQ(log_->LevelsOf(kKeyLine), std::vector<std::string>{"error"});
  ASSERT_TRUE(base::Eventually([&] { return monitor.pings() >= 1; }));

  // The keys are due again; the stop is held where its store session has just ended, and
  // whatever still signs gets its turn.
  hooks.Hold("manager.idle.engine_stopped");
  auto stopped = std::async(std::launch::async, [this] { mgr_->Stop(); });
  ASSERT_TRUE(hooks.WaitFor("manager.idle.engine_stopped", 1));
  const bool pinger_runs = hooks.Count("balancer.pinger.stopped") == 0;
  const int woke = hooks.Count("balancer.pinger.woke");
  clock_.Advance(rest::kKeyRefresh);
  if (pinger_runs) {
    EXPECT_TRUE(base::Eventually([&] {
      clock_.Advance(core::PingPeriod);
      return hooks.Count("balancer.pinger.woke") > woke;
    }));
  }
  hooks.Release("manager.idle.engine_stopped");
  ASSERT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready) << "Stop hangs";
  // A read the stop canceled under way may say so, not as an error.
  const auto levels = log_->LevelsOf(kKeyLine);
  EXPECT_EQ(std::count(levels.begin(), levels.end(), "error"), 1) << log_->Text();
  EXPECT_FALSE(Logged("not connected")) << log_->Text();
  EXPECT_FALSE(pinger_runs) << "the pinger outlived the store session";
}

// A read of the cluster key the store never answers (the store the manager just lost) holds
// the pinger that signs with it: the stop still ends.
TEST_F(ManagerTest, StopEndsBesideAKeyReadTheStoreHolds) {
  ASSERT_EQ(fake_->Put(tolmar2::logging::Context(),
                       "/ha/orvane-target-monitor/" + NodeName(0) + "/0/heartbeat", "", {}),
            nullptr);
  PingTaker monitor;
  W().PutMonitor(0, "127.0.0.1", monitor.port());
  Activate();
  ASSERT_TRUE(base::Eventually(
      [&] { return mgr_->registry().NodeMonitorClient(NodeName(0), "test") != nullptr; }));
  ASSERT_TRUE(base::Eventually([&] {
    clock_.Advance(core::PingPeriod);
    return monitor.pings() >= 1;
  }));
  standin::mds::Injection hold;
  hold.op = static_cast<uint32_t>(standin::transport::Op::kGet);
  hold.key_prefix = std::string(rest::kClusterKeyKey);
  hold.action = standin::mds::Injection::Action::kHold;
  hold.count = 1000;
  cluster_->Inject(hold);
  cluster_->ClearRequests();
  auto key_read = [&] {
    for (const auto& r : cluster_->Requests()) {
      if (r.op == *hold.op && !r.items.empty() && r.items[0].key == *hold.key_prefix) return true;
    }
    return false;
  };
  clock_.Advance(rest::kKeyRefresh);
  ASSERT_TRUE(base::Eventually([&] {
    clock_.Advance(core::PingPeriod);
    return key_read();
  })) << log_->Text();
  auto stopped = std::async(std::launch::async, [this] { mgr_->Stop(); });
  const bool ended = stopped.wait_for(seconds(30)) == std::future_status::ready;
  cluster_->ReleaseHeld();
  cluster_->ClearInjections();
  EXPECT_TRUE(ended) << "Stop waits for the store's answer";
  stopped.wait();
}

}  // namespace
}  // namespace manager
