// The three programs on one cluster while the kernel target, the tools and the heartbeats fail:
// two nodes lost in one batch, a heartbeat that flaps, the kernel's try-again mode, a push that
// fails, a revoke that times out and a node cut off from the network. One cluster serves every
// variant, in order; each ends settled, with the volumes back on their preferred nodes and every
// invariant kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "standin/nodebox/child.h"
#include "test/e2e/cluster.h"
#include "test/e2e/fault_support.h"

namespace e2e::faults {
namespace {

using nlohmann::json;

class KernelFaults : public SeededCluster<KernelFaults> {
 protected:
  static void SetUpTestSuite() {
    StartSeeded({.nodes = 3, .monitors = true, .managers = 1}, "kf", 6);
  }

  // The manager's crash events that name `node_id`.
  static size_t CrashEventsNaming(const std::string& node_id) {
    size_t n = 0;
    for (const auto& line : cluster_->ManagerLogLines("halib crash event")) {
      n += line.find(node_id) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Whether any stored version of the volume named node `n` active/optimized.
  static bool EverAOOn(const std::string& volume, int n) {
    if (cluster_->Observe()) return false;
    const std::string key = std::string(core::VolumesPrefix) + volume;
    for (const auto& ch : cluster_->history()) {
      if (ch.key != key || ch.flags != kWritten) continue;
      core::Volume v;
      if (!v.FromData(ch.value, 0) && AONode(*cluster_, v) == n) return true;
    }
    return false;
  }
};

TEST_F(KernelFaults, CrashBatch) {
  Cluster& c = *cluster_;
  // Both heartbeats stop together, so the keys expire within the down grace: one batch. A
  // node's power loss takes long enough to split the batch on a loaded machine.
  ASSERT_EQ(c.node(2).KillProcess("fsclient", SIGKILL), nullptr);
  ASSERT_EQ(c.node(3).KillProcess("fsclient", SIGKILL), nullptr);
  ASSERT_EQ(c.node(2).KillNode(), nullptr);
  ASSERT_EQ(c.node(3).KillNode(), nullptr);
  EXPECT_EQ(WaitAOAmong(c, seeded_, {1}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  // The paths may have moved before the crash event: a push to a powered-off node is refused at
  // once, and the retry chooses node 1 while the down grace still runs.
  std::string events;
  const bool one_batch = WaitFor([&] {
    events.clear();
    bool both = false;
    for (const auto& line : cluster_->ManagerLogLines("halib crash event")) {
      both = both || (line.find(c.node(2).id()) != std::string::npos &&
                      line.find(c.node(3).id()) != std::string::npos);
      events += "\n  " + line;
    }
    return both;
  });
  EXPECT_TRUE(one_batch) << "no crash event names both nodes:" << events;

  ASSERT_EQ(c.node(2).RestartNode(), nullptr);
  ASSERT_EQ(c.node(3).RestartNode(), nullptr);
  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
}

TEST_F(KernelFaults, HeartbeatFlapShorterThanTheGraceIsNoCrash) {
  Cluster& c = *cluster_;
  const std::string id = c.node(2).id();
  const std::string key = HeartbeatKey(id);
  const size_t crashes = CrashEventsNaming(id);

  // The client stops renewing until the key has expired, then renews at once: the key is gone
  // for far less than the down grace.
  ASSERT_EQ(c.node(2).KillProcess("fsclient", SIGSTOP), nullptr);
  const bool expired = WaitFor(
      [&] {
        auto r = c.Mds({{"cmd", "get"}, {"key", key}});
        return r.err || !r.value.value("ok", false);
      },
      std::chrono::seconds(30));
  ASSERT_EQ(c.node(2).KillProcess("fsclient", SIGCONT), nullptr);
  ASSERT_TRUE(expired) << "the heartbeat key never expired";
  // Longer than the down grace: a crash would be reported by now.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  EXPECT_EQ(CrashEventsNaming(id), crashes) << "the flap was taken for a crash of node 2";
  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
}

TEST_F(KernelFaults, TryAgainMode) {
  Cluster& c = *cluster_;
  for (int i = 1; i <= c.size(); i++) {
    ASSERT_EQ(Emulator(c, i, {{"cmd", "clear_log"}}).err, nullptr);
    auto r = Emulator(c, i, {{"cmd", "set"}, {"eagain_mgmt", 3}, {"pending_reads", 0}});
    ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
  }
  auto kept = AddVolume(c, seeded_, "kf-eagain-1", 1);
  ASSERT_EQ(kept.err, nullptr) << base::ErrText(kept.err);
  auto gone = CreateVolume(c, "kf-eagain-2");
  ASSERT_EQ(gone.err, nullptr) << base::ErrText(gone.err);
  ASSERT_EQ(Attach(c, seeded_.group, gone.value, seeded_.next_lun++, 2), nullptr);
  EXPECT_TRUE(WaitFor([&] { return AONodeOf(c, gone.value) == 2; })) << "never assigned";
  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);

  auto detached = Tool(c, 1, {"tg-detach", "--id", seeded_.group, "--volume", gone.value});
  EXPECT_EQ(detached.status, 0) << detached.Describe();
  for (int i = 1; i <= c.size(); i++) {
    const std::string dev = c.node(i).dir() + "/scst-mount/device_groups/" + gone.value;
    EXPECT_TRUE(WaitFor([&] { return access(dev.c_str(), F_OK) != 0; }))
        << c.node(i).name() << " still holds the detached volume";
  }
  EXPECT_EQ(CheckAndSettle(c), nullptr);

  for (int i = 1; i <= c.size(); i++) {
    auto log = Emulator(c, i, {{"cmd", "log"}});
    ASSERT_EQ(log.err, nullptr);
    int eagain = 0;
    for (const auto& e : log.value["log"]) eagain += e.value("eagain", false) ? 1 : 0;
    EXPECT_GT(eagain, 0) << c.node(i).name() << " never answered try-again";
    ASSERT_EQ(Emulator(c, i, {{"cmd", "set"}, {"eagain_mgmt", 0}, {"pending_reads", 1}}).err,
              nullptr);
  }
}

TEST_F(KernelFaults, FailingPush) {
  Cluster& c = *cluster_;
  // Node 3 stays up (its client renews the heartbeat) but its monitor answers nothing.
  ASSERT_EQ(c.node(3).KillProcess("monitor", SIGSTOP), nullptr);
  auto id = AddVolume(c, seeded_, "kf-push", 3);
  if (id.err) {
    base::IgnoreError(c.node(3).KillProcess("monitor", SIGCONT));  // the seeding failure counts
    FAIL() << base::ErrText(id.err);
  }
  const bool named = WaitFor([&] { return EverAOOn(id.value, 3); });
  // Past the push's time-out.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(c.node(3).KillProcess("monitor", SIGCONT), nullptr);
  EXPECT_TRUE(named) << "node 3 was never named";

  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
}

TEST_F(KernelFaults, RevokeTimeOut) {
  Cluster& c = *cluster_;
  auto id = CreateVolume(c, "kf-revoke");
  ASSERT_EQ(id.err, nullptr) << base::ErrText(id.err);
  // Only this volume's first revoke times out; the manager may be revoking others meanwhile.
  ASSERT_EQ(
      AddToolFault(c, 1, "orvane", {{"match", id.value}, {"action", "timeout"}, {"count", 1}}),
      nullptr);
  ASSERT_EQ(Attach(c, seeded_.group, id.value, seeded_.next_lun++, 2), nullptr);
  seeded_.volumes.push_back(id.value);
  seeded_.preferred.push_back(2);
  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  ASSERT_EQ(ClearToolFaults(c, 1, "orvane"), nullptr);

  auto revokes = c.Revocations();
  ASSERT_EQ(revokes.err, nullptr);
  int64_t timed_out = 0, ok_after = 0;
  for (const auto& r : revokes.value) {
    if (r.path.find(id.value) == std::string::npos) continue;
    if (r.result == "timeout") timed_out = r.t_end;
    if (r.result == "ok" && timed_out > 0 && r.t_start >= timed_out) ok_after = r.t_end;
  }
  EXPECT_GT(timed_out, 0) << "the revoke never timed out";
  EXPECT_GT(ok_after, 0) << "no successful revoke after the time-out";
}

TEST_F(KernelFaults, NodeCutOff) {
  Cluster& c = *cluster_;
  ASSERT_EQ(c.run().CutOff(c.node(3)), nullptr);
  auto moved = WaitAOAmong(c, seeded_, {1, 2});
  auto broken = c.CheckInvariants();
  ASSERT_EQ(c.run().Reconnect(c.node(3)), nullptr);
  EXPECT_EQ(moved, nullptr);
  EXPECT_EQ(broken, nullptr);

  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
}

// A volume of the cut-off node detached and attached again under another LUN, with another
// preferred node, before the node is back (and once its new path is assigned, or before): once
// back, the node's kernel shows the new attach's states and mounts a stub, not the real image
// with its own path active as before the detach.
TEST_F(KernelFaults, NodeCutOffWhileItsVolumeIsDetachedAndAttachedAgain) {
  Cluster& c = *cluster_;
  struct Case {
    const char* name;
    size_t volume;  // of seeded_, preferred node 3
    bool assigned;  // the new path assigned before the node is back
  };
  for (const Case& k : {Case{"back at once", 2, false}, Case{"back once assigned", 5, true}}) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(seeded_.preferred[k.volume], 3);
    const std::string v = seeded_.volumes[k.volume];
    ASSERT_EQ(c.run().CutOff(c.node(3)), nullptr);
    const ToolRun detached = Tool(c, 1, {"tg-detach", "--id", seeded_.group, "--volume", v});
    const base::Error attached = Attach(c, seeded_.group, v, seeded_.next_lun++, 1);
    const bool assigned = !k.assigned || WaitFor([&] { return AONodeOf(c, v) == 1; });
    ASSERT_EQ(c.run().Reconnect(c.node(3)), nullptr);
    ASSERT_EQ(detached.status, 0) << detached.Describe();
    ASSERT_EQ(attached, nullptr) << base::ErrText(attached);
    EXPECT_TRUE(assigned);
    seeded_.preferred[k.volume] = 1;

    EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
    EXPECT_EQ(CheckAndSettle(c, std::chrono::seconds(60)), nullptr);
  }
}

// LIO knows no other node's LUNs: a group of this node alone applies, a group whose other nodes
// have LUNs fails at the non-local step and says so in the node records, and the first group
// stays applied beside it. A cluster of its own, since the subsystem is a node setting.
TEST(LioGroups, OneNodeGroupAppliesAndAGroupWithOtherNodesFails) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  auto started = Cluster::Start({.nodes = 2, .subsystem = "TCM", .monitors = true, .managers = 1});
  ASSERT_EQ(started.err, nullptr) << base::ErrText(started.err);
  Cluster& c = *started.value;
  auto one = CreateGroup(c, "lio-one", "implicit", {1});
  ASSERT_EQ(one.err, nullptr) << base::ErrText(one.err);
  auto v1 = CreateVolume(c, "lio-one-0");
  ASSERT_EQ(v1.err, nullptr) << base::ErrText(v1.err);
  ASSERT_EQ(Attach(c, one.value, v1.value, 0, 1), nullptr);
  EXPECT_TRUE(WaitFor([&] { return AONodeOf(c, v1.value) == 1; })) << "never assigned";
  EXPECT_EQ(CheckAndSettle(c), nullptr);

  auto two = CreateGroup(c, "lio-two", "implicit", {1, 2});
  ASSERT_EQ(two.err, nullptr) << base::ErrText(two.err);
  auto v2 = CreateVolume(c, "lio-two-0");
  ASSERT_EQ(v2.err, nullptr) << base::ErrText(v2.err);
  ASSERT_EQ(Attach(c, two.value, v2.value, 0, 2), nullptr);
  const std::string prefix = "/tcm/tg/" + two.value + "/nodes/";
  std::map<std::string, std::string> records;
  EXPECT_TRUE(WaitFor([&] {
    auto dump = c.Dump(prefix);
    if (dump.err) return false;
    records = dump.value;
    for (int i = 1; i <= 2; i++) {
      json rec = json::parse(records[prefix + c.node(i).id()], nullptr, false);
      if (!rec.is_object() || rec.value("NodeState", "") != "failed") return false;
    }
    return true;
  })) << "node records of the two-node group: "
      << json(records).dump();
  auto first = c.Dump("/tcm/tg/" + one.value + "/nodes/");
  ASSERT_EQ(first.err, nullptr);
  json rec =
      json::parse(first.value["/tcm/tg/" + one.value + "/nodes/" + c.node(1).id()], nullptr, false);
  EXPECT_EQ(rec.value("NodeState", ""), "synced") << rec.dump();
  EXPECT_EQ(c.CheckInvariants(), nullptr);
  EXPECT_EQ(c.Teardown(::testing::Test::HasFailure()), nullptr);
}

}  // namespace
}  // namespace e2e::faults
