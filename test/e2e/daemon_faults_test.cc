// The three programs on one cluster while their daemons and the store fail: the manager killed
// in the middle of a failover's assignment, a monitor killed in the middle of a group apply, a
// compaction and an outage of the master metadata server during failovers, and a move of the
// mastership while a failover is being assigned. One cluster serves every variant, in order;
// each ends settled, with the volumes back on their preferred nodes and every invariant kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "standin/nodebox/child.h"
#include "test/e2e/cluster.h"
#include "test/e2e/fault_support.h"

namespace e2e::faults {
namespace {

using nlohmann::json;

const json kSlowRevokes = {{"match", "revoke"}, {"action", "delay"}, {"ms", 4000}, {"count", 0}};

class DaemonFaults : public SeededCluster<DaemonFaults> {
 protected:
  static void SetUpTestSuite() {
    StartSeeded({.nodes = 3, .monitors = true, .managers = 2}, "df", 6);
  }

  // The seeded volumes active/optimized on node `n` now.
  static std::vector<std::string> VolumesOn(int n) {
    std::vector<std::string> out;
    for (const auto& [v, ao] : AOMap(*cluster_, seeded_)) {
      if (ao == n) out.push_back(v);
    }
    return out;
  }
  static bool HeartbeatGone(int n) {
    auto r = cluster_->Mds({{"cmd", "get"}, {"key", HeartbeatKey(cluster_->node(n).id())}});
    return r.err || !r.value.value("ok", false);
  }
  // The devices behind a LUN of node `n`'s kernel.
  static base::Result<std::set<std::string>> ServedDevices(int n) {
    auto dump = Emulator(*cluster_, n, {{"cmd", "dump"}});
    if (dump.err) return {{}, dump.err};
    std::set<std::string> out;
    // "targets/iscsi/<target>/luns/<id>/device -> <path>/<device>"
    std::istringstream tree(dump.value.value("tree", ""));
    for (std::string line; std::getline(tree, line);) {
      if (line.find("/luns/") == std::string::npos ||
          line.find("/device -> ") == std::string::npos) {
        continue;
      }
      out.insert(line.substr(line.rfind('/') + 1));
    }
    return {out, nullptr};
  }
  // Kills node 3 with node 1's revokes slowed, and waits until the failover cleared node 3's
  // paths: the slow revokes then hold node 1's manager inside the assignment.
  static void FailNode3WithSlowRevokes() {
    Cluster& c = *cluster_;
    const auto moving = VolumesOn(3);
    ASSERT_FALSE(moving.empty());
    ASSERT_EQ(AddToolFault(c, 1, "orvane", kSlowRevokes), nullptr);
    ASSERT_EQ(c.node(3).KillNode(), nullptr);
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& v : moving) {
        if (AONodeOf(c, v) != 0) return false;
      }
      return true;
    })) << "the failover never cleared node 3's paths";
  }
  // Brings node `n` back and waits for the failback.
  static void Return(int n) {
    ASSERT_EQ(cluster_->node(n).RestartNode(), nullptr);
    EXPECT_EQ(WaitPreferred(*cluster_, seeded_), nullptr);
    EXPECT_EQ(CheckAndSettle(*cluster_), nullptr);
  }
};

TEST_F(DaemonFaults, ManagerKilledDuringAFailoversAssignment) {
  Cluster& c = *cluster_;
  ASSERT_NO_FATAL_FAILURE(FailNode3WithSlowRevokes());
  ASSERT_EQ(c.node(1).KillProcess("manager", SIGKILL), nullptr);
  ASSERT_EQ(c.node(1).Wait("manager").err, nullptr);
  ASSERT_EQ(ClearToolFaults(c, 1, "orvane"), nullptr);
  ASSERT_EQ(c.node(1).Spawn("manager", {"orvane-target-manager"}, {.restart = true}).err, nullptr);

  EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 2}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  Return(3);
}

TEST_F(DaemonFaults, MonitorKilledInTheMiddleOfAGroupApply) {
  Cluster& c = *cluster_;
  // Every image mount on node 2 takes a while, so the apply of three new volumes is long.
  ASSERT_EQ(AddToolFault(c, 2, "blokk",
                         {{"match", "mount"}, {"action", "delay"}, {"ms", 3000}, {"count", 0}}),
            nullptr);
  std::vector<std::string> added;
  for (int i = 1; i <= 3; i++) {
    auto id = CreateVolume(c, "df-apply-" + std::to_string(i));
    ASSERT_EQ(id.err, nullptr) << base::ErrText(id.err);
    added.push_back(id.value);
  }
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(Attach(c, seeded_.group, added[i - 1], seeded_.next_lun++, i), nullptr);
    seeded_.volumes.push_back(added[i - 1]);
    seeded_.preferred.push_back(i);
  }
  auto mounted = [&] {
    int n = 0;
    for (const auto& cmd : ToolCommands(c, 2, "blokk")) {
      const std::string argv = cmd.value("argv", json::array()).dump();
      for (const auto& v : added) {
        if (argv.find("\"mount\"") != std::string::npos && argv.find(v) != std::string::npos) n++;
      }
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return mounted() > 0; })) << "node 2 never mounted a new volume";
  ASSERT_LT(mounted(), 3) << "the apply ended before the kill";
  ASSERT_EQ(c.CrashMonitor(2), nullptr);
  const auto served = ServedDevices(2);
  ASSERT_EQ(served.err, nullptr) << base::ErrText(served.err);
  ASSERT_FALSE(served.value.empty());
  ASSERT_EQ(ClearToolFaults(c, 2, "blokk"), nullptr);
  ASSERT_EQ(Emulator(c, 2, {{"cmd", "clear_log"}}).err, nullptr);
  ASSERT_EQ(c.StartMonitor(2), nullptr);

  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  // Nothing was detached, so the restarted monitor deleted no target, no LUN and no device that
  // served a LUN at the kill. A device the killed apply had created but not yet put behind a LUN
  // may lack its port groups: that one is rebuilt from the stored record.
  auto log = Emulator(c, 2, {{"cmd", "log"}});
  ASSERT_EQ(log.err, nullptr) << base::ErrText(log.err);
  for (const auto& e : log.value["log"]) {
    const std::string path = e.value("path", ""), text = e.value("text", "");
    const auto words = base::Fields(text);
    const std::string verb = words.empty() ? "" : words[0];
    const bool of_served = words.size() > 1 && served.value.count(words[1]) > 0;
    const bool del = verb == "del_target" || (verb == "del" && path.ends_with("/luns/mgmt")) ||
                     (of_served && (verb == "del_device" ||
                                    (verb == "del" && path.ends_with("device_groups/mgmt"))));
    EXPECT_FALSE(del) << "node 2 deleted a wanted object: " << e.dump();
  }
}

TEST_F(DaemonFaults, CompactionDuringAFailover) {
  Cluster& c = *cluster_;
  ASSERT_FALSE(VolumesOn(2).empty());
  ASSERT_EQ(c.node(2).KillNode(), nullptr);
  // After the expiry, so the watches' re-read finds a key gone.
  ASSERT_TRUE(WaitFor([&] { return HeartbeatGone(2); })) << "node 2's heartbeat never expired";
  auto compacted = c.Mds({{"cmd", "compact"}});
  ASSERT_EQ(compacted.err, nullptr);
  ASSERT_TRUE(compacted.value.value("ok", false)) << compacted.value.dump();

  EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 3}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  Return(2);
}

TEST_F(DaemonFaults, MasterMetadataServerDownDuringAFailover) {
  Cluster& c = *cluster_;
  ASSERT_FALSE(VolumesOn(3).empty());
  ASSERT_EQ(c.node(3).KillNode(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return HeartbeatGone(3); })) << "node 3's heartbeat never expired";
  auto down = c.Mds({{"cmd", "mds_down"}, {"id", 1}});
  ASSERT_EQ(down.err, nullptr);
  ASSERT_TRUE(down.value.value("ok", false)) << down.value.dump();
  // An outage longer than the down grace, so the failover runs into it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto up = c.Mds({{"cmd", "mds_up"}, {"id", 1}});
  ASSERT_EQ(up.err, nullptr);
  ASSERT_TRUE(up.value.value("ok", false)) << up.value.dump();

  EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 2}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  Return(3);
}

// Last: the mastership stays with node 2.
TEST_F(DaemonFaults, MastershipMovesDuringAFailoversAssignment) {
  Cluster& c = *cluster_;
  auto info = c.Mds({{"cmd", "get"}, {"key", std::string("/tcm/nodes/info/") + kManagerId}});
  ASSERT_EQ(info.err, nullptr);
  json rec = json::parse(info.value.value("value", ""), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << info.value.dump();
  const std::string old_ip = rec["MonitoringAddr"].value("Ip", "");
  const int old_port = rec["MonitoringAddr"].value("Port", 0);
  ASSERT_EQ(old_ip, c.node(1).addr());

  ASSERT_NO_FATAL_FAILURE(FailNode3WithSlowRevokes());
  auto moved = c.Mds({{"cmd", "set_master"}, {"id", 2}});
  ASSERT_EQ(moved.err, nullptr);
  ASSERT_TRUE(moved.value.value("ok", false)) << moved.value.dump();
  EXPECT_TRUE(WaitFor([&] { return HttpGet(old_ip, old_port, "/metrics").empty(); },
                      std::chrono::seconds(60)))
      << "node 1's manager still serves after losing the mastership";
  ASSERT_EQ(ClearToolFaults(c, 1, "orvane"), nullptr);

  // Node 2's manager activates after the master-change delay and finishes the assignment.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto r = c.Mds({{"cmd", "get"}, {"key", std::string("/tcm/nodes/info/") + kManagerId}});
        if (r.err) return false;
        json j = json::parse(r.value.value("value", ""), nullptr, false);
        return j.is_object() && j["MonitoringAddr"].value("Ip", "") == c.node(2).addr();
      },
      kBound))
      << "node 2's manager never activated; see " << c.node(2).dir() << "/logs/manager.err";
  EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 2}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  Return(3);
}

}  // namespace
}  // namespace e2e::faults
