// The system's main job on one three-node cluster, all three programs running: the manager on
// node 1, a monitor on every node. The scenarios run in turn on the same cluster, each starting
// from where the one before left it; the invariants are checked after every scenario, and the
// cluster must settle between steps.
//
//   implicit group "main": six volumes m0..m5, preferring nodes 1, 2, 3, 1, 2, 3
//   explicit group "exp":  volumes e0 (preferring node 1) and e1 (node 2); one initiator whose
//                          view shows e1's LUN 1 as LUN 7
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "test/e2e/fault_support.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using faults::kBound;
using faults::WaitFor;
constexpr int kB = 2;          // the node that fails and restarts
constexpr auto kUpGrace = 3s;  // HANodeUpGracePeriod of the fixture
constexpr char kInitiator[] = "iqn.2026-12.io.orvane:initiator";
constexpr int kViewLun = 1, kViewMapped = 7;

class ScenariosTest : public SharedCluster<ScenariosTest> {
 protected:
  static void SetUpTestSuite() {
    StartCluster({.nodes = 3, .monitors = true, .managers = 1}, {}, /*check_after_each=*/true);
  }

  Cluster& c() { return *cluster_; }

  // Invariants after a step, then the convergence wait.
  void Step(const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(c().CheckInvariants(), nullptr);
    ASSERT_EQ(c().Settled(kBound), nullptr);
  }

  core::Volume Vol(const std::string& name) {
    auto v = StoredVolume(c(), volumes_.at(name));
    return v ? std::move(*v) : core::Volume{};
  }
  int AO(const std::string& name) { return AONode(c(), Vol(name)); }
  std::vector<std::string> Main() const { return {"m0", "m1", "m2", "m3", "m4", "m5"}; }
  int Preferred(const std::string& name) const { return preferred_.at(name); }

  uint64_t Generation() {
    EXPECT_EQ(c().Observe(), nullptr);
    return c().history().empty() ? 0 : c().history().back().generation;
  }
  // Revokes of the explicit group's volume images.
  size_t ExplicitRevokes() {
    auto r = c().Revocations();
    EXPECT_EQ(r.err, nullptr);
    size_t n = 0;
    for (const Revoke& rv : r.value) {
      for (const char* name : {"e0", "e1"}) {
        if (rv.image.find(volumes_[name]) != std::string::npos) n++;
      }
    }
    return n;
  }
  // The versions of a volume's record after generation `since`.
  std::vector<core::Volume> VersionsSince(const std::string& name, uint64_t since) {
    EXPECT_EQ(c().Observe(), nullptr);
    std::vector<core::Volume> out;
    const std::string key = std::string(core::VolumesPrefix) + volumes_.at(name);
    for (const Change& ch : c().history()) {
      if (ch.generation <= since || ch.key != key || ch.flags != kWritten) continue;
      core::Volume v;
      if (v.FromData(ch.value, ch.generation) == nullptr) out.push_back(std::move(v));
    }
    return out;
  }

  // Waits until the monitor of `node` reported "synced" for every group after generation `since`:
  // a restarted monitor has then been through its start.
  void WaitSyncedSince(int node, uint64_t since) {
    const std::string suffix = "/nodes/" + c().node(node).id();
    std::map<std::string, bool> synced;
    for (const auto& g : groups_) synced["/tcm/tg/" + g.second + suffix] = false;
    ASSERT_TRUE(WaitFor([&] {
      EXPECT_EQ(c().Observe(), nullptr);
      for (const Change& ch : c().history()) {
        auto it = synced.find(ch.key);
        if (ch.generation <= since || it == synced.end()) continue;
        json rec = json::parse(ch.value, nullptr, false);
        if (rec.is_object() && rec.value("NodeState", "") == "synced") it->second = true;
      }
      for (const auto& [key, done] : synced) {
        if (!done) return false;
      }
      return true;
    })) << "node "
        << node << " did not report synced after its restart";
  }

  // The emulator's command log of a node: management and attribute writes.
  json KernelLog(int node) {
    auto r = standin::nodebox::ControlCall(c().node(node).EmulatorSocket(), {{"cmd", "log"}});
    EXPECT_EQ(r.err, nullptr);
    return r.err ? json::array() : r.value.value("log", json::array());
  }
  void ClearKernelLog(int node) {
    auto r = standin::nodebox::ControlCall(c().node(node).EmulatorSocket(), {{"cmd", "clear_log"}});
    EXPECT_EQ(r.err, nullptr);
  }
  std::string Kernel(int node, const std::string& path) {
    return c().node(node).dir() + "/scst-mount/" + path;
  }
  // The device a view of the initiator on node `node`'s "exp" target shows under `lun`.
  std::string ViewDevice(int node, int lun) {
    char buf[512];
    const std::string link =
        Kernel(node, base::Sprintf("targets/iscsi/%s/ini_groups/%s/luns/%d/device",
                                   TargetName("exp", node), kInitiator, lun));
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    std::string target(buf, static_cast<size_t>(n));
    return target.substr(target.rfind('/') + 1);
  }

  void Run(int node, const std::vector<std::string>& args) {
    ToolRun r = Tool(c(), node, args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.Describe();
  }
  // vol-set as an administrator runs it: the monitor answers Busy (23) while the volume's lock is
  // held (its watcher applying the last change, on a loaded machine for a while), which asks the
  // caller to try again.
  void SetState(int node, const std::vector<std::string>& args) {
    ToolRun r;
    EXPECT_TRUE(WaitFor([&] {
      r = Tool(c(), node, args);
      return r.status != static_cast<int>(core::ExitCode::Busy);
    })) << "busy all along: "
        << r.Describe();
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.Describe();
  }

  static std::map<std::string, std::string> groups_;   // name -> id
  static std::map<std::string, std::string> volumes_;  // name -> id
  static std::map<std::string, int> preferred_;        // name -> node
};

std::map<std::string, std::string> ScenariosTest::groups_;
std::map<std::string, std::string> ScenariosTest::volumes_;
std::map<std::string, int> ScenariosTest::preferred_;

TEST_F(ScenariosTest, InitialAssignment) {
  // The manager places a volume on its preferred node only among stable nodes: wait until it
  // counts all three as stable.
  ASSERT_TRUE(WaitFor([&] {
    const std::string m = ManagerMetrics(c());
    for (int i = 1; i <= 3; i++) {
      if (m.find(base::Sprintf("orvane_target_manager_node_state{node_id=\"%s\"} 1",
                               c().node(i).id())) == std::string::npos) {
        return false;
      }
    }
    return true;
  })) << ManagerMetrics(c());
  auto group = CreateGroup(c(), "main", "implicit", {1, 2, 3});
  ASSERT_EQ(group.err, nullptr) << base::ErrText(group.err);
  groups_["main"] = group.value;
  const uint64_t before = Generation();
  int lun = 0;
  for (const std::string& name : Main()) {
    auto id = CreateVolume(c(), name);
    ASSERT_EQ(id.err, nullptr) << base::ErrText(id.err);
    volumes_[name] = id.value;
    preferred_[name] = lun % 3 + 1;
    ASSERT_EQ(Attach(c(), group.value, id.value, lun++, preferred_[name]), nullptr);
  }
  for (const std::string& name : Main()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(WaitFor([&] { return AO(name) == Preferred(name); }))
        << "active/optimized on node " << AO(name);
  }
  Step("initial assignment");
  for (const std::string& name : Main()) {
    SCOPED_TRACE(name);
    // Attached with every path offline; the paths that are not active/optimized end standby.
    auto versions = VersionsSince(name, before);
    ASSERT_FALSE(versions.empty());
    for (int n = 1; n <= 3; n++) EXPECT_EQ(PathState(c(), versions.front(), n), core::Offline);
    EXPECT_TRUE(WaitFor([&] {
      core::Volume v = Vol(name);
      for (int n = 1; n <= 3; n++) {
        if (n != Preferred(name) && PathState(c(), v, n) != core::Standby) return false;
      }
      return true;
    })) << Vol(name).ToString();
  }
  Step("standby paths");
  // Every node stayed up: a push that failed here (a time-out, a busy monitor) was sent again.
  // Each path the manager took off a node after a failed push is a live node's path lost.
  for (const std::string& line : c().ClearedPaths()) {
    ADD_FAILURE() << "live path cleared: " << line;
  }
}

TEST_F(ScenariosTest, FailoverByKillingTheActiveNode) {
  ASSERT_EQ(c().node(kB).KillNode(), nullptr);
  for (const std::string& name : Main()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(WaitFor([&] {
      int ao = AO(name);
      return ao != 0 && ao != kB;
    })) << "active/optimized on node "
        << AO(name);
  }
  const std::string crashes =
      base::Sprintf("orvane_target_manager_node_crashes{node_id=\"%s\"} 1\n", c().node(kB).id());
  EXPECT_TRUE(WaitFor([&] { return ManagerMetrics(c()).find(crashes) != std::string::npos; }))
      << ManagerMetrics(c());
  Step("failover");
}

TEST_F(ScenariosTest, FailbackAfterTheUpGracePeriod) {
  const uint64_t before = Generation();
  // Restarted with an empty kernel and no run directory: the reset path.
  ASSERT_EQ(c().node(kB).RestartNode(), nullptr);
  for (const std::string& name : Main()) {
    if (Preferred(name) != kB) continue;
    SCOPED_TRACE(name);
    EXPECT_TRUE(WaitFor([&] { return AO(name) == kB; })) << "active/optimized on node " << AO(name);
  }
  Step("failback");
  // The node came back with its heartbeat; no path of it became active/optimized before it had
  // been up for the up-grace period.
  ASSERT_EQ(c().Observe(), nullptr);
  int64_t up_ns = 0;
  for (const Change& ch : c().history()) {
    if (ch.generation > before && ch.key == HeartbeatKey(c().node(kB).id()) &&
        ch.flags == kWritten) {
      up_ns = ch.time_ns;
      break;
    }
  }
  ASSERT_GT(up_ns, 0) << "no heartbeat of the restarted node";
  const std::string key_prefix(core::VolumesPrefix);
  for (const Change& ch : c().history()) {
    if (ch.generation <= before || ch.key.rfind(key_prefix, 0) != 0 || ch.flags != kWritten) {
      continue;
    }
    core::Volume v;
    if (v.FromData(ch.value, ch.generation) != nullptr) continue;
    if (AONode(c(), v) == kB) {
      EXPECT_GE(ch.time_ns - up_ns, std::chrono::nanoseconds(kUpGrace).count() - 100'000'000)
          << v.VolumeID << " named the restarted node active/optimized before its up-grace";
    }
  }
}

TEST_F(ScenariosTest, ExplicitSetPortGroupRequests) {
  auto group = CreateGroup(c(), "exp", "explicit", {1, 2, 3});
  ASSERT_EQ(group.err, nullptr) << base::ErrText(group.err);
  groups_["exp"] = group.value;
  for (auto [name, pref] : {std::pair<std::string, int>{"e0", 1}, {"e1", 2}}) {
    auto id = CreateVolume(c(), name);
    ASSERT_EQ(id.err, nullptr) << base::ErrText(id.err);
    volumes_[name] = id.value;
    preferred_[name] = pref;
    ASSERT_EQ(Attach(c(), group.value, id.value, name == "e0" ? 0 : 1, pref), nullptr);
  }
  Step("explicit group attached");
  EXPECT_EQ(AO("e0"), 1);
  EXPECT_EQ(AO("e1"), 2);

  // Node 3's administrator asks its own monitor to take e0's active/optimized path.
  const uint64_t before = Generation();
  const size_t revokes = ExplicitRevokes();
  SetState(3, {"vol-set", "--id", volumes_["e0"], "--tpg", PortGroupName(c(), Vol("e0"), 3),
               "--prev-state", "standby", "--state", "active"});
  ASSERT_TRUE(WaitFor([&] { return AO("e0") == 3; })) << Vol("e0").ToString();
  Step("vol-set");
  // The store went through a version without any active/optimized path, then named node 3;
  // the image was revoked in between (the invariants check the order).
  auto versions = VersionsSince("e0", before);
  ASSERT_GE(versions.size(), 2u);
  EXPECT_EQ(AONode(c(), versions.front()), 0) << versions.front().ToString();
  EXPECT_EQ(AONode(c(), versions.back()), 3);
  EXPECT_GT(ExplicitRevokes(), revokes);
  // Asking for the state the port group already has changes nothing.
  const uint64_t generation = Vol("e0").GetGeneration();
  const size_t revokes_after = ExplicitRevokes();
  SetState(3, {"vol-set", "--id", volumes_["e0"], "--tpg", PortGroupName(c(), Vol("e0"), 3),
               "--prev-state", "standby", "--state", "active"});
  EXPECT_EQ(Vol("e0").GetGeneration(), generation);
  EXPECT_EQ(ExplicitRevokes(), revokes_after);
  Step("repeated vol-set");
}

TEST_F(ScenariosTest, RestartReconciliationKeepsWhatIsWanted) {
  ASSERT_TRUE(groups_.count("exp"));
  const std::string exp = groups_["exp"];
  Run(1, {"tg-initiator", "add", "--tg", exp, "--wwn", kInitiator});
  Run(1, {"tg-auth", "--id", exp, "--enable-acl"});
  Run(1, {"view-add", "--tg", exp, "--wwn", kInitiator, "--lun", std::to_string(kViewLun), "--map",
          std::to_string(kViewMapped)});
  ASSERT_TRUE(WaitFor([&] { return ViewDevice(kB, kViewMapped) == volumes_["e1"]; }))
      << "the initiator does not see e1 as LUN " << kViewMapped << " on node " << kB;
  Step("remapped view");

  // The explicit group's volumes change only on request: whatever happens to them now is the
  // restart's doing. (The manager may still re-choose an implicit volume's path on a loaded
  // machine, after a push that timed out.)
  std::map<std::string, uint64_t> epochs;
  for (const char* name : {"e0", "e1"}) epochs[name] = Vol(name).Epoch;
  const size_t revokes = ExplicitRevokes();
  ClearKernelLog(kB);
  const uint64_t before = Generation();
  ASSERT_EQ(c().CrashMonitor(kB), nullptr);
  ASSERT_EQ(c().StartMonitor(kB), nullptr);
  WaitSyncedSince(kB, before);
  Step("monitor restarted");

  // Nothing that is still wanted was taken down and built again.
  for (const json& e : KernelLog(kB)) {
    const std::string text = e.value("text", "");
    for (const char* verb : {"del_target ", "del_device ", "del "}) {
      EXPECT_NE(text.rfind(verb, 0), 0u) << e.dump();
    }
  }
  EXPECT_EQ(ExplicitRevokes(), revokes);
  for (const auto& [name, epoch] : epochs) EXPECT_EQ(Vol(name).Epoch, epoch) << name;
  EXPECT_EQ(ViewDevice(kB, kViewMapped), volumes_["e1"])
      << "the initiator lost e1 under LUN " << kViewMapped;
  EXPECT_EQ(ViewDevice(kB, kViewLun), "");
}

TEST_F(ScenariosTest, RestartAfterTheStatesChanged) {
  ASSERT_EQ(AO("e1"), kB);
  ASSERT_EQ(c().CrashMonitor(kB), nullptr);
  // While node 2's monitor is down, node 3 takes e1's active/optimized path.
  SetState(3, {"vol-set", "--id", volumes_["e1"], "--tpg", PortGroupName(c(), Vol("e1"), 3),
               "--prev-state", "standby", "--state", "active"});
  ASSERT_TRUE(WaitFor([&] { return AO("e1") == 3; })) << Vol("e1").ToString();
  ASSERT_EQ(c().CheckInvariants(), nullptr);
  const uint64_t before = Generation();
  ASSERT_EQ(c().StartMonitor(kB), nullptr);
  WaitSyncedSince(kB, before);
  // Node 2's kernel takes the stored states, and its device is back on the stub.
  Step("monitor restarted after the change");
}

TEST_F(ScenariosTest, RestartAfterADetach) {
  // e1 (LUN 1, the remapped view's volume) goes; LUN 0 must be a group's last LUN.
  const std::string e1 = volumes_["e1"];
  ASSERT_EQ(c().CrashMonitor(kB), nullptr);
  Run(1, {"tg-detach", "--id", groups_["exp"], "--volume", e1});
  EXPECT_FALSE(StoredVolume(c(), e1).has_value());
  volumes_.erase("e1");
  const uint64_t before = Generation();
  ASSERT_EQ(c().StartMonitor(kB), nullptr);
  WaitSyncedSince(kB, before);
  Step("monitor restarted after the detach");
  const std::string target = "targets/iscsi/" + TargetName("exp", kB);
  EXPECT_NE(access(Kernel(kB, target + "/luns/1").c_str(), F_OK), 0)
      << "the detached volume's LUN is still there";
  EXPECT_NE(access(Kernel(kB, "devices/" + e1).c_str(), F_OK), 0)
      << "the detached volume's device is still there";
  EXPECT_EQ(ViewDevice(kB, kViewMapped), "") << "the detached volume's view is still there";
  // The other volume of the group is untouched.
  EXPECT_EQ(access(Kernel(kB, target + "/luns/0").c_str(), F_OK), 0);
}

// A volume detached and attached again at the same LUN while its node's monitor restarts: the
// monitor follows the volume afterwards, and a move of its path to that node reaches the node's
// kernel within the usual bound.
TEST_F(ScenariosTest, DetachedAndAttachedAgainWhileTheMonitorRestarts) {
  // e0 (LUN 0) is the explicit group's last volume since the detach before.
  const std::string e0 = volumes_["e0"];
  ASSERT_EQ(c().CrashMonitor(kB), nullptr);
  const uint64_t before = Generation();
  std::thread again([&] {
    Run(1, {"tg-detach", "--id", groups_["exp"], "--volume", e0});
    EXPECT_EQ(Attach(c(), groups_["exp"], e0, 0, Preferred("e0")), nullptr);
  });
  EXPECT_EQ(c().StartMonitor(kB), nullptr);
  again.join();
  WaitSyncedSince(kB, before);
  Step("detached and attached again while the monitor restarted");
  ASSERT_NE(AO("e0"), kB);
  SetState(kB, {"vol-set", "--id", e0, "--tpg", PortGroupName(c(), Vol("e0"), kB), "--prev-state",
                "standby", "--state", "active"});
  ASSERT_TRUE(WaitFor([&] { return AO("e0") == kB; })) << Vol("e0").ToString();
  Step("its path moved to the restarted node");
}

}  // namespace
}  // namespace e2e
