// The monitor in process over the in-process metadata service and the fake kernel target: what
// a start publishes, what a stop takes back, the clean-up of a failed start, and the grace period
// on a fake clock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/test_files.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/instance_lock.h"
#include "pkg/core/log.h"
#include "pkg/monitor/monitor.h"
#include "pkg/rest/cluster_key.h"
#include "pkg/rest/socket_test_util.h"
#include "pkg/state/state_testing.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/transport/wire.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace state::testing;  // NOLINT: the fixture's names

class LifecycleTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    cluster_ = std::make_unique<standin::LocalCluster>("lifecycle");
    ASSERT_EQ(cluster_->Start(), nullptr);
    std::filesystem::create_directories(dir_ + "/mnt/.orvane.info");
    std::filesystem::create_directories(dir_ + "/log");
    std::ofstream(dir_ + "/host_id") << kNode << "\n";
    dwex_standin_set_host_id_file((dir_ + "/host_id").c_str());
    old_log_ = core::Log().GetOutput();
  }
  void TearDown() override {
    m_.reset();
    core::Log().SetOutput(old_log_);
    dwex_standin_set_host_id_file(nullptr);
    cluster_.reset();
    StateFixture::TearDown();
  }

  // A monitor over a configuration with these extra settings.
  void New(const std::string& extra = "", const std::string& portal = "127.0.0.1:3260") {
    std::ofstream(dir_ + "/config.json")
        << R"({"ClusterName": "c1", "VolumesRoot": "vols", "HANodeAliveTimeout": 7,)"
        << R"("RedirectPortal": ")" << portal << R"(", "LogPath": ")" << dir_ << "/log\"" << extra
        << "}";
    MonitorOptions o;
    o.engine.host_id_file = dir_ + "/host_id";
    o.engine.config_file = dir_ + "/config.json";
    o.state = Opts();
    o.mounts_file = dir_ + "/mounts";
    o.clock = &clock_;
    o.metrics_registry = &registry_;
    auto [m, err] = NewMonitor(std::move(o));
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    m_ = std::move(m);
    core::Log().SetOutput(log_);
  }
  std::string HAKeys() const { return base::ReadText(dir_ + "/mnt/.orvane.info/ha_keys"); }
  std::string PortFile() const { return dir_ + "/run/.monitor_port"; }
  nlohmann::json Record(const std::string& key) const {
    auto r = cluster_->Get(key);
    if (r.err) return nullptr;
    return nlohmann::json::parse(r.value.value, nullptr, false);
  }
  int EnableCalls(const std::string& args) const {
    int n = 0;
    for (const auto& c : kernel_->Calls()) n += c.op == "EnableISCSI" && c.args == args;
    return n;
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<Monitor> m_;
  base::FakeClock clock_;
  base::metrics::Registry registry_;
  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
};

TEST_F(LifecycleTest, StartPublishesAndStopTakesBack) {
  // A static address with port 0: the server takes a free port, the record says 0.
  New(R"(, "MonitoringIp": "127.0.0.1", "MonitoringPort": 0)");
  ASSERT_EQ(m_->Start(), nullptr) << log_->Text();
  ASSERT_NE(m_->port(), 0);
  EXPECT_EQ(base::ReadText(PortFile()), std::to_string(m_->port()));
  EXPECT_NE(Record(std::string(core::NodeTTLPrefix) + kNode), nullptr);
  auto info = Record(std::string(core::NodeInfoPrefix) + kNode);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["MonitoringAddr"]["Ip"], "127.0.0.1");
  EXPECT_EQ(info["MonitoringAddr"]["Port"], 0);
  EXPECT_EQ(info["RedirectPortal"]["Port"], 3260);
  EXPECT_EQ(HAKeys(), HeartbeatKey(kNode) + " 7 # orvane-target node HA key\n");
  EXPECT_EQ(EnableCalls("true"), 1) << log_->Text();

  m_->Stop();
  EXPECT_EQ(HAKeys(), "\n");
  EXPECT_FALSE(std::filesystem::exists(PortFile()));
  EXPECT_EQ(EnableCalls("false"), 1);
  EXPECT_FALSE(m_->engine().IsStarted());
  // Left to expire.
  EXPECT_NE(Record(std::string(core::NodeTTLPrefix) + kNode), nullptr);
  EXPECT_THAT(log_->Text(), HasSubstr("Stopped"));
}

// A request the server refuses (a volume's read without a proof of cluster membership) is
// counted on the page.
TEST_F(LifecycleTest, RefusedRequestsAreCounted) {
  New(R"(, "MonitoringIp": "127.0.0.1", "MonitoringPort": 0)");
  ASSERT_EQ(m_->Start(), nullptr) << log_->Text();
  auto get = [this](const std::string& path) {
    rest::testing::raw::RawConn c(m_->port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.ReadToClose();
  };
  const std::string counter = "\norvane_target_monitor_refused_requests_total ";
  EXPECT_THAT(get("/metrics"), HasSubstr(counter + "0\n"));
  EXPECT_THAT(get("/volume/v"), HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(get("/metrics"), HasSubstr(counter + "1\n"));
  m_->Stop();
}

TEST_F(LifecycleTest, FailedHeartbeatRegistrationUndoesTheStart) {
  New();
  std::filesystem::remove_all(dir_ + "/mnt/.orvane.info");
  EXPECT_NE(m_->Start(), nullptr);
  EXPECT_FALSE(m_->engine().IsStarted());
  EXPECT_EQ(EnableCalls("false"), 1) << log_->Text();
  // The published records stay until they expire; the port file stays until the exit.
  EXPECT_NE(Record(std::string(core::NodeTTLPrefix) + kNode), nullptr);
  EXPECT_TRUE(std::filesystem::exists(PortFile()));
  // The dynamic address is the session's own.
  auto info = Record(std::string(core::NodeInfoPrefix) + kNode);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["MonitoringAddr"]["Ip"], "127.0.0.1");
  EXPECT_EQ(info["MonitoringAddr"]["Port"], m_->port());
}

// A dynamic address the store did not take is written again at the next tick, rather than kept
// in memory as if it were published while the record names none or an old one.
TEST_F(LifecycleTest, MonitoringAddressTheStoreRefusedIsWrittenAtTheNextTick) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
  New();
  const std::string key = std::string(core::NodeInfoPrefix) + kNode;
  cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kPut),
                    .key_prefix = key,
                    .action = standin::mds::Injection::Action::kCode,
                    .code = DWEX_ERR_IO,
                    .count = 1000});
  ASSERT_EQ(m_->Start(), nullptr) << log_->Text();
  ASSERT_TRUE(hooks.WaitFor("monitor.address.checked", 1));
  EXPECT_EQ(Record(key), nullptr);
  EXPECT_THAT(log_->Text(), HasSubstr("Failed to set key(" + key));
  cluster_->ClearInjections();

  ASSERT_TRUE(hooks.WaitFor("monitor.keepalive.armed", 1));
  clock_.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(hooks.WaitFor("monitor.address.checked", 2));
  auto info = Record(key);
  ASSERT_TRUE(info.is_object()) << log_->Text();
  EXPECT_EQ(info["MonitoringAddr"]["Ip"], "127.0.0.1");
  EXPECT_EQ(info["MonitoringAddr"]["Port"], m_->port());
}

// What a start says at which level: the default empty redirect portal means none and says
// nothing, only one that does not parse is worth a warning; a start that the daemon's own stop
// ends is no fault.
TEST_F(LifecycleTest, StartLogsNoErrorForWhatIsNoFault) {
  const struct {
    std::string name;
    std::string portal;
    bool stopped;  // the start's context ended before it
    std::string line;
    std::vector<std::string> levels;
  } cases[] = {
      {"empty portal", "", false, "Redirect portal is unknown", {}},
      {"portal set", "127.0.0.1:3260", false, "Redirect portal is unknown", {}},
      {"malformed portal", "nowhere", false, "Redirect portal is unknown", {"warning"}},
      {"stopped during the start", "", true, "Failed to PUT with TTL", {"info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    New("", c.portal);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.stopped) cancel();
    base::Error err = m_->Start(ctx);
    EXPECT_EQ(err != nullptr, c.stopped) << base::ErrText(err);
    EXPECT_EQ(log_->LevelsOf(c.line), c.levels) << log_->Text();
    EXPECT_EQ(log_->LevelsOf("level=error"), std::vector<std::string>{}) << log_->Text();
    m_.reset();
    log_->Clear();
  }
}

// A stop signal while the start reads the cluster key (a store that does not answer) ends the
// start at once, and as a stop: no error line. The control: the read answered, the start holds.
TEST_F(LifecycleTest, AStopWhileTheKeyIsReadEndsTheStart) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while the key is read" : "control: the read answered");
    New("");
    cluster_->ClearRequests();
    cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGet),
                      .key_prefix = std::string(rest::kClusterKeyKey),
                      .action = standin::mds::Injection::Action::kHold});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto start = std::async(std::launch::async, [&, ctx = ctx] { return m_->Start(ctx); });
    ASSERT_TRUE(base::Eventually([&] {
      for (const auto& r : cluster_->Requests()) {
        if (!r.items.empty() && r.items[0].key == rest::kClusterKeyKey) return true;
      }
      return false;
    }));
    if (stopped) {
      cancel();
    } else {
      cluster_->ReleaseHeld();
    }
    const bool ended = start.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    cluster_->ReleaseHeld();  // lets a start that waited go on
    EXPECT_TRUE(ended) << "the start waited for the store after its stop";
    base::Error err = start.get();
    EXPECT_EQ(err != nullptr, stopped) << base::ErrText(err);
    EXPECT_EQ(log_->LevelsOf("level=error"), std::vector<std::string>{}) << log_->Text();
    if (!err) m_->Stop();
    m_.reset();
    log_->Clear();
  }
}

// The run directory is made once the host id and the configuration were read: a start on a
// machine not yet configured leaves nothing behind.
TEST_F(LifecycleTest, RunDirIsMadeOnlyAfterTheHostIdAndConfiguration) {
  New();
  m_.reset();
  const std::string run = dir_ + "/new-run/orvane-target";
  auto options = [&] {
    MonitorOptions o;
    o.engine.host_id_file = dir_ + "/host_id";
    o.engine.config_file = dir_ + "/config.json";
    o.state = Opts();
    o.state.run_dir = run;
    o.mounts_file = dir_ + "/mounts";
    o.clock = &clock_;
    o.metrics_registry = &registry_;
    return o;
  };
  const struct {
    std::string name;
    std::function<void(MonitorOptions&)> unconfigure;
    int status;
    std::string says;
  } cases[] = {
      {"no host id",
       [&](MonitorOptions& o) {
         o.engine.host_id_file = dir_ + "/missing";
         dwex_standin_set_host_id_file(o.engine.host_id_file.c_str());
       },
       255, "Failed to load host id"},
      {"no configuration", [&](MonitorOptions& o) { o.engine.config_file = dir_ + "/missing"; }, 18,
       "Can't read orvane-target config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process ends inside, as the daemon's does.
    EXPECT_EXIT(
        {
          MonitorOptions o = options();
          c.unconfigure(o);
          base::IgnoreError(NewMonitor(std::move(o)).err);
        },
        ::testing::ExitedWithCode(c.status), c.says);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/new-run"));
  }
  auto [m, err] = NewMonitor(options());
  core::Log().SetOutput(log_);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0) << "the run directory was not made";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Another process that holds the node's monitor lock, as a running monitor does, until the
// object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const char* file = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // System calls only: the test's other threads may have held any lock at the fork.
      int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::close(release[1]);
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the holder could not take " << path;
    ::close(ready[0]);
  }
  ~LockHolder() {
    ::close(release_);
    int st = 0;
    EXPECT_EQ(::waitpid(pid_, &st, 0), pid_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// A second monitor beside a running one is refused before it opens the log file: that file is
// the running one's, and the refusal is the second one's to tell on its standard error.
TEST_F(LifecycleTest, ARefusedSecondMonitorLeavesTheRunningOnesLogAlone) {
  New();
  m_.reset();  // the lock goes to another process
  LockHolder running(dir_ + "/run/" + core::kMonitorLockFile);
  const std::string log = dir_ + "/log/" + kMonitorLogFile;
  base::WriteText(log, "the running monitor's line\n");
  MonitorOptions o;
  o.engine.host_id_file = dir_ + "/host_id";
  o.engine.config_file = dir_ + "/config.json";
  o.state = Opts();
  o.mounts_file = dir_ + "/mounts";
  o.clock = &clock_;
  o.metrics_registry = &registry_;
  auto [m, err] = NewMonitor(std::move(o));
  EXPECT_EQ(m, nullptr);
  EXPECT_THAT(base::ErrText(err), HasSubstr("orvane-target-monitor runs on this node already"));
  // What the refused daemon logs next (its failure) goes where its log went before.
  EXPECT_EQ(core::Log().GetOutput(), log_) << "the program log moved to " << log;
  core::Log().Errorf("the refused one's failure");
  EXPECT_EQ(base::ReadText(log), "the running monitor's line\n");
}

TEST_F(LifecycleTest, GracePeriod) {
  New();
  m_->BeginGracePeriod(base::Background());  // none configured
  EXPECT_THAT(log_->Text(), Not(HasSubstr("GRACE PERIOD")));

  New(R"(, "MonitorGracePeriod": 30)");
  {
    std::thread t([&] { m_->BeginGracePeriod(base::Background()); });
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(std::chrono::seconds(30));
    t.join();
    EXPECT_THAT(log_->Text(), HasSubstr("BEGIN GRACE PERIOD"));
    EXPECT_THAT(log_->Text(), HasSubstr("END GRACE PERIOD"));
  }
  log_->Clear();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { m_->BeginGracePeriod(ctx); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  cancel();
  t.join();
  EXPECT_THAT(log_->Text(), HasSubstr("CANCEL GRACE PERIOD"));
  EXPECT_THAT(log_->Text(), Not(HasSubstr("END GRACE PERIOD")));
}

// A path that did not go offline at the start of the grace period (the kernel refused, or could
// not be read) is said at error level and tried again while the period lasts.
TEST_F(LifecycleTest, GracePeriodRetriesPathsThatDidNotGoOffline) {
  const std::string vol = "11111111-0000-4000-8000-000000000001";
  for (const char* op : {"SetVolumeAccessState", "ReadVolumes"}) {
    SCOPED_TRACE(op);
    kernel_ = std::make_shared<core::FakeTargeter>();
    ASSERT_EQ(kernel_->CreateBackingStore(*Vol(vol), core::Explicit, 0), nullptr);
    New(R"(, "MonitorGracePeriod": 30)");
    kernel_->FailCall(op, core::ErrBusy);
    auto offline = [&] {
      const auto devices = kernel_->Devices();
      for (const auto& [name, tpg] : devices.at(vol).volume.TPGS) {
        if (tpg.AccessState != core::Offline) return false;
      }
      return true;
    };
    std::thread t([&] { m_->BeginGracePeriod(base::Background()); });
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_FALSE(offline());
    EXPECT_EQ(log_->LevelsOf(op == std::string("ReadVolumes") ? "Can't read volumes"
                                                              : "Can't set state offline"),
              std::vector<std::string>{"error"})
        << log_->Text();
    clock_.Advance(kGraceRetryPeriod);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_TRUE(offline());
    clock_.Advance(std::chrono::seconds(30) - kGraceRetryPeriod);
    t.join();
    EXPECT_THAT(log_->Text(), HasSubstr("END GRACE PERIOD"));
    m_.reset();
    log_->Clear();
  }
}

}  // namespace
}  // namespace monitor
