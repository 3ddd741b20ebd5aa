// The proxy with the initiator stand-ins: it logs in to the redirect target of another node's
// emulated kernel (served on a control socket) and registers the disks with the SCST driver over
// this node's own emulated kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "base/test_files.h"
#include "pkg/proxy/proxy.h"
#include "pkg/scst/scst.h"
#include "standin/common/control.h"
#include "standin/common/rooted_runner.h"
#include "standin/scst/control.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;

// The node under test. Group gives it index 0, which is the 0 passed to GetRedirectWWN wherever
// the name of B's redirect target for this node is built.
const std::string kMe = "0b0c500000000001";
const std::string kB = "0b0c500000000002";
const std::string kGroup = "4f1d2a3b-aaaa-bbbb-cccc-000000000001";
const std::string kInitiator = "iqn.1994-05.com.example:n1";
const core::Portal kPortal{"127.0.0.12", 3260};
// SetUp gives this pair to B's target and Make gives it to the proxy, so both sides hold the same
// user and secret.
const core::RedirectChap kChap = core::DeriveRedirectChap(1, std::string(32, 'k'));

// Builds the group as this node sees it, with LUNs 0 and 3 on each node. Passing false leaves B
// out, which is how a test makes B leave through Update.
std::unique_ptr<core::TargetGroup> Group(bool with_b) {
  auto g = std::make_unique<core::TargetGroup>();
  g->Id = kGroup;
  g->Mode = core::ImplicitAA;
  for (const auto& [id, ind] : {std::pair{kMe, 0u}, std::pair{kB, 1u}}) {
    if (id == kB && !with_b) continue;
    auto node = std::make_unique<core::Node>();
    node->NodeId = id;
    node->Ind = ind;
    for (int l : {0, 3}) {
      auto lun = std::make_unique<core::Lun>();
      lun->Id = l;
      lun->NodeId = id;
      node->Luns.push_back(std::move(lun));
    }
    g->addNode(std::move(node));
  }
  return g;
}

class ProxyIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/var/lib/orvane-standin/shared");
    fs::create_directories(root_ + "/var/lib/orvane-standin/iscsiadm");
    base::WriteText(
        root_ + "/var/lib/orvane-standin/node.json",
        R"({"name":"n1","run":"r","addr":"127.0.0.11","initiator":")" + kInitiator + "\"}");
    // Ties the address and port of kPortal to the control socket that server_ listens on.
    base::WriteText(root_ + "/var/lib/orvane-standin/shared/portals",
                    "127.0.0.12:3260 n2 " + dir_ + "/ctl.sock\n");
    base::WriteText(dir_ + "/disk", "");
    // Node B exports LUNs 0, 3 and 5 to this node through its redirect target, which takes only
    // the cluster's credentials.
    const std::string wwn = core::GetRedirectWWN(kB, kGroup, 0);
    // The writes run in list order: the device exists before the LUNs that name it, and the target
    // before its credentials and LUNs. Enabling comes last.
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"handlers/vdisk_blockio/mgmt", "add_device v1 filename=" + dir_ + "/disk"},
             {"targets/iscsi/mgmt", "add_target " + wwn},
             {"targets/iscsi/mgmt",
              "add_target_attribute " + wwn + " IncomingUser " + kChap.User + " " + kChap.Secret},
             {"targets/iscsi/" + wwn + "/luns/mgmt", "add v1 0"},
             {"targets/iscsi/" + wwn + "/luns/mgmt", "add v1 3"},
             {"targets/iscsi/" + wwn + "/luns/mgmt", "add v1 5"},
             {"targets/iscsi/" + wwn + "/enabled", "1"},
             {"targets/iscsi/enabled", "1"}}) {
      ASSERT_EQ(remote_.Write(path, text, 0), 0) << path << " " << text;
    }
    ASSERT_EQ(server_.Start(dir_ + "/ctl.sock"), nullptr);
  }
  // Destroy comes before Stop so that the proxy's cleanup can still reach B. proxy_ is null if
  // SetUp failed before a test called Make.
  void TearDown() override {
    if (proxy_) proxy_->Destroy();
    server_.Stop();
  }
  // Sets the credentials before any portal is known. Hosts start only once the test calls
  // SetPortal.
  void Make(const core::TargetGroup& g) {
    proxy_ = New(base::Background(), kMe, g, &driver_, {.initiator = &initiator_});
    proxy_->SetChap(kChap);
    proxy_->Update(g);
  }
  bool LocalDisk(const std::string& address) {
    base::FileStat st;
    return local_.Stat("devices/" + address, &st) == 0;
  }
  // Looks at the session from B's side: the target has a directory named after the initiator while
  // it is logged in.
  bool RemoteSession() {
    std::vector<base::DirEntry> entries;
    return remote_.ReadDir(
               "targets/iscsi/" + core::GetRedirectWWN(kB, kGroup, 0) + "/sessions/" + kInitiator,
               &entries) == 0;
  }
  std::string InitiatorState() {
    return base::ReadText(root_ + "/var/lib/orvane-standin/iscsi/state.json");
  }

  base::TempDir tmp_{"proxy_integration_test"};
  const std::string dir_ = tmp_.dir();
  const std::string root_ = dir_ + "/root";
  standin::scst::Model remote_;
  // The handler uses remote_, so remote_ is declared first and outlives the server.
  standin::common::ControlServer server_{
      [this](const nlohmann::json& req) { return standin::scst::Control(remote_, req); }};
  standin::scst::Model local_;
  standin::scst::ModelTree tree_{local_};
  scst::SCST driver_{{.tree = &tree_}};
  standin::common::RootedRunner runner_{
      root_, {{"/usr/sbin/iscsiadm", ISCSIADM_BIN}, {"/usr/bin/lsscsi", LSSCSI_BIN}}};
  iscsiadm::Initiator initiator_{
      {.session_class = root_ + "/sys/class/iscsi_session", .runner = &runner_}};
  // Declared last, so it is destroyed before the driver and initiator it holds pointers to.
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ProxyIntegrationTest, RegistersTheOtherNodesDisksUntilItLeaves) {
  auto g = Group(true);
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  // The login runs in the background, hence the wait. The last number of an address is the LUN, so
  // 11:0:0:3 is LUN 3 of the first session.
  ASSERT_TRUE(base::Eventually([&] { return LocalDisk("11:0:0:0") && LocalDisk("11:0:0:3"); }));
  EXPECT_FALSE(LocalDisk("11:0:0:5"));  // not a LUN of this node
  EXPECT_TRUE(RemoteSession());
  EXPECT_TRUE(fs::exists(root_ + "/sys/class/iscsi_session/session1"));

  // B leaves the group: its disks go, the session is logged out and the node record deleted.
  auto g2 = Group(false);
  // The checks below do not wait, so Update has to finish the cleanup before it returns.
  proxy_->Update(*g2);
  EXPECT_FALSE(LocalDisk("11:0:0:0"));
  EXPECT_FALSE(LocalDisk("11:0:0:3"));
  EXPECT_FALSE(RemoteSession());
  EXPECT_FALSE(fs::exists(root_ + "/sys/class/iscsi_session/session1"));
  // The one login took session id 1, and logging out does not give it back, so next_sid stays 2.
  EXPECT_EQ(InitiatorState(), R"({"next_sid":2,"records":[],"sessions":[]})"
                              "\n");
}

TEST_F(ProxyIntegrationTest, StoppingAHostKillsItsHangingLogin) {
  const std::string faults = root_ + "/var/lib/orvane-standin/iscsiadm/faults";
  // Matches the login command by its -l flag and hangs it once.
  base::WriteText(faults, R"({"match":" -l","action":"hang","count":1})"
                          "\n");
  auto g = Group(true);
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  // The rule is counted down when a login takes it.
  ASSERT_TRUE(base::Eventually(
      [&] { return base::ReadText(faults).find("\"count\":-1") != std::string::npos; }));
  // Has to end the hanging login itself, since nothing else in the test releases it.
  proxy_->Destroy();
  EXPECT_FALSE(proxy_->Hosts()[kB].session.has_value());
  EXPECT_FALSE(RemoteSession());
  // next_sid is still 1 because the killed login never opened a session, and no node record is
  // left behind.
  EXPECT_EQ(InitiatorState(), R"({"next_sid":1,"records":[],"sessions":[]})"
                              "\n");
}

}  // namespace
}  // namespace proxy
