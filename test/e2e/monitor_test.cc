// The monitor program in node boxes against the stand-ins: it publishes its port file, liveness
// and node-information records and heartbeat key, serves its routes, and undoes what it must on
// SIGTERM with status 0; a signal during the grace period ends it with 0 before it starts.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/eventually.h"
#include "base/file.h"
#include "standin/nodebox/child.h"
#include "test/e2e/cluster.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Reached only when something is broken, also on a loaded machine.
constexpr auto kBound = std::chrono::seconds(120);

constexpr char kPortFile[] = "/run/orvane-target/.monitor_port";
constexpr char kLog[] = "/var/log/orvane/orvane-target-monitor.log";

class MonitorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->Teardown(HasFailure()), nullptr);
    }
  }
  // A stored record's value as JSON; null when absent.
  json Record(const std::string& key) {
    auto r = cluster_->Mds({{"cmd", "get"}, {"key", key}});
    if (r.err) return nullptr;
    return json::parse(r.value.value("value", ""), nullptr, false);
  }
  std::string HAKeys(standin::nodebox::Node& n) {
    auto text = base::ReadFile(n.dir() + "/orvane.info/ha_keys");
    return text.err ? "" : text.value;
  }
  std::string Log(standin::nodebox::Node& n) {
    auto text = base::ReadFile(n.HostPath(kLog));
    return text.err ? "" : text.value;
  }
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(MonitorE2ETest, PublishesServesAndStopsCleanlyOnSigterm) {
  auto c = Cluster::Start({.nodes = 2, .monitors = true});
  ASSERT_EQ(c.err, nullptr) << base::ErrText(c.err);
  cluster_ = std::move(c.value);
  auto& n = cluster_->node(2);

  // The port file: the port's digits and nothing else, readable by all, writable by root.
  const std::string port_file = n.HostPath(kPortFile);
  auto text = base::ReadFile(port_file);
  ASSERT_EQ(text.err, nullptr);
  ASSERT_FALSE(text.value.empty());
  EXPECT_EQ(text.value.find_first_not_of("0123456789"), std::string::npos) << text.value;
  struct stat st {};
  ASSERT_EQ(lstat(port_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const int port = std::stoi(text.value);

  // Liveness and node information; the published address is the node's own, with the port.
  EXPECT_NE(Record("/tcm/nodes/ttl/" + n.id()), nullptr);
  json info;
  ASSERT_TRUE(base::Eventually(
      [&] {
        info = Record("/tcm/nodes/info/" + n.id());
        return info.is_object() && info["MonitoringAddr"].value("Ip", "") == n.addr();
      },
      kBound))
      << info.dump();
  EXPECT_EQ(info["MonitoringAddr"].value("Port", 0), port);
  EXPECT_EQ(info["RedirectPortal"].value("Port", 0), 3260);
  // The manager reaches it there: the ping's first half and the metrics.
  std::string ping = HttpGet(n.addr(), port, "/");
  EXPECT_THAT(ping, HasSubstr("200 OK"));
  EXPECT_THAT(ping, HasSubstr("tstamp="));
  EXPECT_THAT(HttpGet(n.addr(), port, "/metrics"), HasSubstr("200 OK"));

  // The heartbeat key's line, written last.
  ASSERT_TRUE(base::Eventually(
      [&] { return HAKeys(n).find(HAKeyLine(n.id(), 2)) != std::string::npos; }, kBound))
      << HAKeys(n);
  EXPECT_THAT(Log(n), HasSubstr("Starting target monitor on host " + n.id()));

  // SIGTERM, and a second one while stopping: a clean stop with status 0.
  ASSERT_EQ(n.KillProcess("monitor", SIGTERM), nullptr);
  base::IgnoreError(n.KillProcess("monitor", SIGTERM));  // may find it gone already
  auto status = n.Wait("monitor");
  ASSERT_EQ(status.err, nullptr);
  EXPECT_TRUE(WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0) << status.value;
  EXPECT_THAT(HAKeys(n), Not(HasSubstr(HeartbeatKey(n.id()))));
  EXPECT_NE(access(port_file.c_str(), F_OK), 0) << "the port file stayed";
  const std::string log = Log(n);
  EXPECT_THAT(log, HasSubstr("Signal received"));
  EXPECT_THAT(log, HasSubstr("Stopping TCM monitor..."));
  EXPECT_THAT(log, HasSubstr("Exited with code 0"));
  // The records are left to expire.
  EXPECT_NE(Record("/tcm/nodes/ttl/" + n.id()), nullptr);

  // The other node's monitor runs on, and starts again after a restart.
  auto& other = cluster_->node(1);
  EXPECT_TRUE(base::Eventually(
      [&] { return HAKeys(other).find(HAKeyLine(other.id(), 2)) != std::string::npos; }, kBound))
      << HAKeys(other);
  ASSERT_EQ(cluster_->StartMonitor(2), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return HAKeys(n).find(HAKeyLine(n.id(), 2)) != std::string::npos; }, kBound));
}

TEST_F(MonitorE2ETest, SignalDuringTheGracePeriodEndsItWithoutAStart) {
  auto c = Cluster::Start({.nodes = 1, .fsclient = false});
  ASSERT_EQ(c.err, nullptr) << base::ErrText(c.err);
  cluster_ = std::move(c.value);
  auto& n = cluster_->node(1);
  json settings = json::parse(NodeSettings(cluster_->options(), 1));
  settings["MonitorGracePeriod"] = 600;
  ASSERT_EQ(
      standin::nodebox::WriteFile(n.HostPath("/etc/orvane/iscsi/config.json"), settings.dump(2)),
      nullptr);
  auto pid = n.Spawn("monitor", {"orvane-target-monitor"});
  ASSERT_EQ(pid.err, nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return Log(n).find("BEGIN GRACE PERIOD") != std::string::npos; }, kBound))
      << Log(n);
  ASSERT_EQ(n.KillProcess("monitor", SIGINT), nullptr);
  auto status = n.Wait("monitor");
  ASSERT_EQ(status.err, nullptr);
  EXPECT_TRUE(WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0) << status.value;
  const std::string log = Log(n);
  EXPECT_THAT(log, HasSubstr("CANCEL GRACE PERIOD"));
  EXPECT_THAT(log, HasSubstr("Exited with code 0"));
  EXPECT_THAT(log, Not(HasSubstr("Starting target monitor")));
  EXPECT_NE(access(n.HostPath(kPortFile).c_str(), F_OK), 0);
  EXPECT_EQ(Record("/tcm/nodes/ttl/" + n.id()), nullptr);
}

}  // namespace
}  // namespace e2e
