// The manager program in node boxes against the stand-in metadata service: it activates on the
// master's node, publishes its address and metrics, goes idle when mastership moves away, and
// exits 0 on SIGTERM while active.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

class ManagerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->Teardown(HasFailure()), nullptr);
    }
  }
  // The discovery record: Ip and Port, or an empty Ip.
  std::pair<std::string, int> Record() {
    auto r = cluster_->Mds({{"cmd", "get"}, {"key", std::string("/tcm/nodes/info/") + kManagerId}});
    if (r.err) return {"", 0};
    json rec = json::parse(r.value.value("value", ""), nullptr, false);
    if (rec.is_discarded()) return {"", 0};
    return {rec["MonitoringAddr"].value("Ip", ""), rec["MonitoringAddr"].value("Port", 0)};
  }
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(ManagerE2ETest, ActivatesMovesWithMastershipAndStopsOnSigterm) {
  auto c = Cluster::Start({.nodes = 2, .emulator = false, .fsclient = false, .managers = 2});
  ASSERT_EQ(c.err, nullptr) << base::ErrText(c.err);
  cluster_ = std::move(c.value);
  // Start waited for the record: node 1's metadata server is the master.
  auto [ip, port] = Record();
  ASSERT_EQ(ip, cluster_->node(1).addr());
  ASSERT_GT(port, 0);
  std::string metrics;
  ASSERT_TRUE(base::Eventually([&] {
    metrics = HttpGet(ip, port, "/metrics");
    return metrics.find("\norvane_target_manager_is_active 1\n") != std::string::npos;
  })) << metrics;

  // Node 2's manager is up and idle before mastership moves: Start waits for node 1's alone, and
  // on a loaded machine node 2's could still be making its first connection, which the move
  // drops (a start that fails is not what this test is about).
  ASSERT_TRUE(base::Eventually(
      [&] {
        for (const std::string& line : cluster_->ManagerLog(2)) {
          if (line.find("Enter idle process") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(90)))
      << "node 2's manager did not start; see " << cluster_->node(2).dir() + "/logs/manager.err";

  // Mastership moves to node 2: node 1's manager goes idle at once, node 2's activates after
  // the master-change delay and overwrites the record.
  ASSERT_TRUE(cluster_->Mds({{"cmd", "set_master"}, {"id", 2}}).value.value("ok", false));
  EXPECT_TRUE(base::Eventually([&] { return HttpGet(ip, port, "/metrics").empty(); }))
      << "the old port still answers";
  int port2 = 0;
  ASSERT_TRUE(base::Eventually(
      [&] {
        auto [ip2, p2] = Record();
        port2 = p2;
        return ip2 == cluster_->node(2).addr() && p2 > 0;
      },
      std::chrono::seconds(90)))
      << "node 2's manager did not activate; see " << cluster_->node(2).dir() + "/logs/manager.err";
  EXPECT_TRUE(base::Eventually([&] {
    return HttpGet(cluster_->node(2).addr(), port2, "/metrics")
               .find("\norvane_target_manager_is_active 1\n") != std::string::npos;
  }));

  // SIGTERM while active; a second one while stopping changes nothing.
  auto& n2 = cluster_->node(2);
  ASSERT_EQ(n2.KillProcess("manager", SIGTERM), nullptr);
  base::IgnoreError(n2.KillProcess("manager", SIGTERM));  // may find it gone already
  auto status = n2.Wait("manager");
  ASSERT_EQ(status.err, nullptr);
  EXPECT_TRUE(WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0) << status.value;
  auto log = base::ReadFile(n2.HostPath("/var/log/orvane/orvane-target-manager.log"));
  ASSERT_EQ(log.err, nullptr);
  EXPECT_THAT(log.value, HasSubstr("Exited with code 0"));
  EXPECT_THAT(log.value, HasSubstr("Signal received"));
}

}  // namespace
}  // namespace e2e
