// The manager in process for tests: the HA side is the in-memory backend, the store the in-process
// metadata service, the manager's time a FakeClock.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/sprintf.h"
#include "base/test_files.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/manager/agent_testing.h"
#include "pkg/manager/manager.h"
#include "pkg/rest/server.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/transport/wire.h"
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace manager::testing {

namespace halib = tolmar2::halib;
namespace fake = tolmar2::keyvalue::backend::fake;
using tolmar2::keyvalue::MemberStatusFollower;
using tolmar2::keyvalue::MemberStatusLeader;

// SetUp writes this id to the host id file, and Leader and Follower list the same id as a member,
// so the manager can recognize itself in the member list. The two uses must keep the same value.
inline constexpr char kLocal[] = "00000000000000a1";
inline constexpr char kRecordKey[] = "/tcm/nodes/info/000000000000000";

// One GET over a plain connection: status line and body.
inline std::string HttpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // HTTP/1.0 without keep-alive has the server close the connection after its reply, and that
    // end of stream is what ends the read loop below. The result is the raw reply, headers
    // included, so tests match substrings. A refused connection or a short write gives "".
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// Tells whether a TCP connection to the loopback port is accepted. The kernel completes it for a
// listening socket, so true does not prove that a server answers requests.
inline bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Reports success for each revocation without doing any fencing, and lets a test run code of its
// own at that point.
class NoRevoke : public VolumeRevoker {
 public:
  base::Error RevokeVolume(const core::Volume& vol) const override {
    std::function<void(const core::Volume&)> hook;
    {
      // The hook is copied under the lock and called after it is released, so a hook may block or
      // call Hook itself. A copy already taken still runs after Hook has replaced it.
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(vol);
    return nullptr;
  }
  // Runs inside every revocation from now on; null for none.
  void Hook(std::function<void(const core::Volume&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::function<void(const core::Volume&)> hook_;
};

// Runs one manager against a local cluster and a fake membership backend. SetUp leaves it started
// but idle; a test moves mastership with Leader and Follower, then waits, because the change
// arrives through the HA loop on other threads.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Mkdir("log");
    cluster_ = std::make_unique<standin::LocalCluster>("mgr");
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config store_config;
    store_config.ClusterName = "c1";
    // An engine of the test's own, apart from the manager's, so that records can be written while
    // the manager is idle.
    store_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{2}, store_config);
    ASSERT_EQ(store_->Start(), nullptr);
    std::ofstream(dir_ / "host_id") << kLocal << "\n";
    dwex_standin_set_host_id_file((dir_ / "host_id").c_str());
    std::ofstream(dir_ / "config.json")
        << R"({"ClusterName": "c1", "VolumesRoot": "vols", "LogPath": ")" << (dir_ / "log").string()
        << R"("})";
    old_log_ = core::Log().GetOutput();

    ManagerOptions o;
    o.engine.host_id_file = (dir_ / "host_id").string();
    o.engine.config_file = (dir_ / "config.json").string();
    o.ha.loop.clock = &loop_clock_;
    o.ha.loop.newClient = [this](const tolmar2::logging::Context&,
                                 const tolmar2::keyvalue::config::Backend&)
        -> base::Result<std::shared_ptr<tolmar2::keyvalue::Interface>> {
      // The loop gets the same client the fixture holds, which is how SetNode and SetMembers calls
      // made by a test reach the manager.
      return {fake_, nullptr};
    };
    o.ha.clock = &policy_clock_;
    o.revoker = &no_revoke_;
    o.metrics_registry = &metrics_registry_;
    o.metrics = &metrics_;
    o.clock = &clock_;
    // Port 0 lets the kernel pick a free port, so tests running side by side don't collide;
    // mgr_->port() tells which one it was.
    o.listen_addr = "127.0.0.1:0";
    o.run_dir = (dir_ / "run").string();
    // Must come before Start: the first member list then names another node as leader, and the
    // manager does not activate before the test asks for it.
    Follower(Mds());
    mgr_ = std::make_unique<Manager>(std::move(o));
    ASSERT_EQ(mgr_->Start(), nullptr);
    routes_ = rest::NewManagerServer(*mgr_);
    // Installed after Start, so lines logged earlier are not in log_ and don't add to Count.
    core::Log().SetOutput(log_);
  }
  // Googletest calls this even when an assertion ended SetUp early, hence the null checks. The
  // manager stops while the store and cluster still run, and routes_ goes before the manager it
  // was built on.
  void TearDown() override {
    if (mgr_) mgr_->Stop();
    routes_.reset();
    mgr_.reset();
    if (store_) store_->Stop();
    core::Log().SetOutput(old_log_);
    dwex_standin_set_host_id_file(nullptr);
    cluster_.reset();
  }

  // Becomes master and waits until active.
  void Activate() {
    Leader(Mds());
    ASSERT_TRUE(WaitActive()) << log_->Text();
  }
  StoreWriter W() { return StoreWriter{store_.get()}; }
  // One request through the manager's routes, without sockets, from the peer `from`.
  rest::ResponseWriter Serve(const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& requestor = "",
                             const std::string& from = "127.0.0.1:40000") {
    rest::Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.remote_addr = from;
    r.headers.emplace("User-Agent", "test");
    // No parser runs on this path, so the raw and the parsed query are both filled by hand. An
    // empty requestor leaves the parameter out altogether.
    if (!requestor.empty()) {
      r.raw_query = "requestor=" + requestor;
      r.query.emplace("requestor", requestor);
    }
    rest::ResponseWriter w;
    routes_->ServeHTTP(w, r);
    return w;
  }
  double In(const std::string& type, const std::string& node, const std::string& result) {
    return metrics_.requests_in->WithLabelValues({type, node, result})->Value();
  }

  std::string Mds() const { return cluster_->Address(cluster_->InstanceIds().front()); }
  void Leader(const std::string& endpoint) {
    fake_->SetNode(kLocal, endpoint);
    fake_->SetMembers({{{endpoint}, MemberStatusLeader, kLocal}});
  }
  // The endpoint of this node stays as given; only leadership moves, to an invented second member.
  void Follower(const std::string& endpoint) {
    fake_->SetNode(kLocal, endpoint);
    fake_->SetMembers({{{endpoint}, MemberStatusFollower, kLocal},
                       {{"10.0.0.2:1"}, MemberStatusLeader, "00000000000000b2"}});
  }
  bool Logged(const std::string& s) const { return log_->Text().find(s) != std::string::npos; }
  size_t Count(const std::string& s) const {
    size_t n = 0;
    const std::string text = log_->Text();
    // Scans one snapshot of the log, so lines arriving meanwhile don't disturb it. The search
    // resumes one character on, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  }
  // Counts from the start of the capture, so an earlier line satisfies the wait at once; to wait
  // for a repeat, pass a higher n.
  bool WaitLogged(const std::string& s, size_t n = 1) {
    return base::Eventually([&] { return Count(s) >= n; });
  }
  bool WaitActive(bool active = true) {
    return base::Eventually([&] { return mgr_->IsActive() == active; });
  }
  // Deactivated: the server released last.
  bool WaitIdle() {
    return base::Eventually([&] { return !mgr_->IsActive() && mgr_->port() == 0; });
  }
  std::string Record() {
    auto r = cluster_->Get(kRecordKey);
    // A missing key and a failed read both give "".
    return r.err ? "" : r.value.value;
  }
  // Fails the probe's reads with a cluster error code (until ClearInjections).
  void FailProbe(uint32_t code, int count = 1000) {
    standin::mds::Injection inj;
    inj.op = static_cast<uint32_t>(standin::transport::Op::kGetRange);
    // Only range reads under the probe's prefix fail; other requests pass. With a count of 1 the
    // first probe gets the code and the next reaches the store, while the default outlasts the
    // retries of a test.
    inj.key_prefix = kProbePrefix;
    inj.action = standin::mds::Injection::Action::kCode;
    inj.code = code;
    inj.count = count;
    cluster_->Inject(inj);
  }

  base::TempDir tmp_{"mgrtest"};
  // Initialized from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_ = tmp_.dir();
  std::unique_ptr<standin::LocalCluster> cluster_;
  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
  // The manager's options hold plain pointers to the clocks, the revoker and the metrics, so these
  // are declared before mgr_ and outlive it.
  base::FakeClock loop_clock_;    // the HA loop's; never moved
  base::FakeClock policy_clock_;  // the crash policies'
  base::FakeClock clock_;         // the manager's
  std::shared_ptr<fake::Client> fake_ = fake::NewClient();
  NoRevoke no_revoke_;
  base::metrics::Registry metrics_registry_;
  Metrics metrics_;
  std::unique_ptr<core::Engine> store_;  // writes as the tool and the monitors do
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<rest::Server> routes_;
};

}  // namespace manager::testing
