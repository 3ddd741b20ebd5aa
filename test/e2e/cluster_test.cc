// The cluster fixture on stand-ins alone: it builds and tears down a cluster with the heartbeat
// keys alive, and Settled() follows states the test sets itself.
#include "test/e2e/cluster.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eventually.h"
#include "base/file.h"
#include "base/path.h"
#include "pkg/core/volume.h"
#include "standin/blokk/registry.h"
#include "standin/nodebox/child.h"
#include "test/e2e/suite.h"

namespace e2e {
namespace {

using nlohmann::json;
using standin::nodebox::MakeDirs;
using standin::nodebox::WriteFile;

// Holds at most one cluster per test and tears it down afterwards, also when the test stopped
// early at a failed assertion. A test that was skipped or ended its cluster itself leaves cluster_
// null.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
  void TearDown() override {
    if (cluster_) {
      // A failed test keeps its run directory, so the logs can still be read.
      EXPECT_EQ(cluster_->Teardown(HasFailure()), nullptr);
    }
  }
  Cluster& Start(ClusterOptions o) {
    auto c = Cluster::Start(std::move(o));
    EXPECT_EQ(c.err, nullptr) << base::ErrText(c.err);
    // Throws because the method must return a reference and ASSERT macros work only in functions
    // returning void. The exception ends the test as a failure.
    if (c.err) throw std::runtime_error("no cluster");
    cluster_ = std::move(c.value);
    return *cluster_;
  }
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(ClusterTest, BuildsAThreeNodeClusterAndLeavesNothingBehind) {
  Cluster& c = Start({.nodes = 3});
  // Asked now because the cluster is gone by the time the last line needs the answer.
  const bool fsclient = !c.run().Program("standin/clusterfs/standin-fsclient").empty();
  auto status = c.Mds({{"cmd", "status"}});
  ASSERT_EQ(status.err, nullptr);
  ASSERT_EQ(status.value["instances"].size(), 3u);
  EXPECT_EQ(status.value["master"], 1);
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    auto& n = c.node(i);
    EXPECT_EQ(status.value["instances"][i - 1]["host_id"], n.id());
    // The box's list must hold one address a line, in the order of the instances.
    EXPECT_EQ(
        base::ReadFile(n.HostPath("/etc/orvane/clusters/c1/mds.list")).value,
        c.mds_addresses()[0] + "\n" + c.mds_addresses()[1] + "\n" + c.mds_addresses()[2] + "\n");
    json settings = json::parse(base::ReadFile(n.HostPath("/etc/orvane/iscsi/config.json")).value);
    EXPECT_EQ(settings["RedirectPortal"], n.addr() + ":3260");
    EXPECT_EQ(settings["VolumesRoot"], "vols");
    if (fsclient) {
      // Polled, since the client writes the key some time after its start. The value must be the
      // node's own id, so another node's heartbeat would not pass.
      EXPECT_TRUE(base::Eventually([&] {
        auto v = c.Mds({{"cmd", "get"}, {"key", HeartbeatKey(n.id())}});
        return !v.err && v.value.value("value", "") == n.id();
      })) << "heartbeat key of "
          << n.name();
    }
  }
  // The directory and the pid are copied out first; c refers to the object that is destroyed
  // below.
  const std::string dir = c.run().dir();
  const pid_t mds = c.run().DaemonPid("mds");
  ASSERT_EQ(c.Teardown(false), nullptr);
  cluster_.reset();
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  // Signal 0 sends nothing and just asks whether the process can be signalled, so a failure here
  // shows that it is gone.
  EXPECT_NE(kill(mds, 0), 0);
  // Placed last so that everything else has been checked by then.
  if (!fsclient) GTEST_SKIP() << "standin-fsclient is not built: heartbeat keys not checked";
}

// A volume record of group "g1" with node 1's port group active/optimized.
std::string VolumeRecord(const std::string& id) {
  core::Volume v;
  v.VolumeID = id;
  v.TargetGroup = "g1";
  v.Epoch = 1;
  // Indexes 0 and 1 match the Ind that node_record gives nodes 1 and 2, which ties each node to
  // its port group.
  v.AddTPG(0, core::ActiveOptimized);
  v.AddTPG(1, core::Standby);
  return v.GetData().value;
}

TEST_F(ClusterTest, SettledWaitsForRecordsKernelsAndMountsToAgree) {
  // Without the emulator, the kernel's state files are ordinary files, so the test can set any
  // state it likes.
  Cluster& c = Start({.nodes = 2, .emulator = false, .fsclient = false});
  const std::string vol = "0b0c5e00-0000-4000-8000-00000000000a";
  auto put = [&](const std::string& key, const std::string& value) {
    // A failed assertion inside a lambda leaves just the lambda; the test itself goes on, with the
    // failure recorded.
    ASSERT_EQ(c.Mds({{"cmd", "put"}, {"key", key}, {"value", value}}).err, nullptr);
  };
  // Ind counts from 0 while nodes count from 1, so node 1 owns orvane_tpg_0.
  auto node_record = [&](int i, const std::string& state) {
    put("/tcm/tg/g1/nodes/" + c.node(i).id(),
        json{{"NodeId", c.node(i).id()}, {"Ind", i - 1}, {"NodeState", state}}.dump());
  };
  auto kernel = [&](int i, const char* tpg, const std::string& state) {
    const std::string dir =
        c.node(i).dir() + "/scst-mount/device_groups/" + vol + "/target_groups/" + tpg;
    ASSERT_EQ(MakeDirs(dir), nullptr);
    ASSERT_EQ(WriteFile(dir + "/state", state + "\n"), nullptr);
  };
  // Uses the same device for every image, so the last step gives node 1's /dev/loop7 the real
  // image in place of the stub.
  auto mounted = [&](int i, const std::string& image) {
    ASSERT_EQ(standin::blokk::WriteRecord(
                  c.node(i).HostPath("/var/lib/orvane-standin/blokk"),
                  standin::blokk::DeviceKey("/dev/loop7"),
                  {"/dev/loop7", image, base::Dir(image) + "/DiskDescriptor.xml"}),
              nullptr);
  };
  const std::string real = c.run().ClusterMount() + "/vols/" + vol + "/blokk";
  const std::string stub = "/var/lib/orvane-target/stubs/" + vol + "/blokk";

  // A zero bound works because Settled looks once before it checks the deadline.
  EXPECT_EQ(c.Settled(std::chrono::seconds(0)), nullptr) << "an empty cluster is settled";
  // From here three things are apart: node 1 is still syncing, node 2 shows nonoptimized (1) where
  // standby (2) is stored, and node 1 mounts the stub although its port group is active/optimized.
  // Node 2's stub is already right.
  node_record(1, "syncing");
  node_record(2, "synced");
  put(std::string(core::VolumesPrefix) + vol, VolumeRecord(vol));
  kernel(1, "orvane_tpg_0", "active");
  kernel(1, "orvane_tpg_1", "standby");
  kernel(2, "orvane_tpg_0", "active");
  kernel(2, "orvane_tpg_1", "nonoptimized");
  mounted(1, stub);
  mounted(2, stub);
  // Each step mends one thing; what is left apart is named.
  const struct {
    std::function<void()> mend;
    std::vector<std::string> apart;
  } steps[] = {
      {[] {},
       {"n1 in group g1: \"syncing\"", "n2: volume " + vol + " port group orvane_tpg_1",
        "n1: volume " + vol + ": the real image not mounted"}},
      {[&] { node_record(1, "synced"); },
       {"n2: volume " + vol + " port group orvane_tpg_1: kernel shows 1, stored 2",
        "n1: volume " + vol + ": the real image not mounted"}},
      {[&] { kernel(2, "orvane_tpg_1", "standby"); },
       {"n1: volume " + vol + ": the real image not mounted"}},
      {[&] { mounted(1, real); }, {}},
  };
  for (const auto& s : steps) {
    s.mend();
    auto apart = c.Apart();
    // The count is checked along with the texts, so an unexpected extra difference fails the step
    // too.
    ASSERT_EQ(apart.size(), s.apart.size()) << ::testing::PrintToString(apart);
    for (const auto& want : s.apart) {
      EXPECT_THAT(apart, ::testing::Contains(::testing::HasSubstr(want)));
    }
    if (!s.apart.empty()) {
      // The error must come at the bound, naming what is left; the last expected text stands for
      // the list, whose entries were checked above.
      auto err = c.Settled(std::chrono::milliseconds(100));
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(base::ErrText(err), ::testing::HasSubstr(s.apart.back()));
    }
  }
  EXPECT_EQ(c.Settled(), nullptr);
  // A dead node is not waited for.
  node_record(2, "failed");
  // Node 2's record now says "failed", which would count as apart for a live node; once the node
  // is killed, Settled must pass over it.
  ASSERT_EQ(c.node(2).KillNode(), nullptr);
  EXPECT_EQ(c.Settled(), nullptr);
}

// Writes a line to a kernel file the way the programs do: one write() on the emulator's mount.
void KernelWrite(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  // The whole line has to go out in a single write, so a short count is a failure and is not
  // continued with a second write.
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()))
      << path << ": " << strerror(errno);
  close(fd);
}

TEST_F(ClusterTest, SettledReadsTheStatesOfTheEmulatedKernel) {
  Cluster& c = Start({.nodes = 1, .fsclient = false});
  if (c.node(1).EmulatorSocket().empty()) GTEST_SKIP() << "standin-scst is not built";
  const std::string vol = "0b0c5e00-0000-4000-8000-00000000000c";
  core::Volume v;
  v.VolumeID = vol;
  v.TargetGroup = "g1";
  v.Epoch = 1;
  // The only port group is standby, so node 1 should mount the stub. With that mount recorded up
  // front, the kernel's state is the one thing left to differ.
  v.AddTPG(0, core::Standby);
  ASSERT_EQ(c.Mds({{"cmd", "put"},
                   {"key", "/tcm/tg/g1/nodes/" + c.node(1).id()},
                   {"value",
                    json{{"NodeId", c.node(1).id()}, {"Ind", 0}, {"NodeState", "synced"}}.dump()}})
                .err,
            nullptr);
  ASSERT_EQ(c.Mds({{"cmd", "put"},
                   {"key", std::string(core::VolumesPrefix) + vol},
                   {"value", v.GetData().value}})
                .err,
            nullptr);
  const std::string stub = "/var/lib/orvane-target/stubs/" + vol;
  ASSERT_EQ(
      standin::blokk::WriteRecord(c.node(1).HostPath("/var/lib/orvane-standin/blokk"),
                                  standin::blokk::DeviceKey("/dev/loop7"),
                                  {"/dev/loop7", stub + "/blokk", stub + "/DiskDescriptor.xml"}),
      nullptr);
  const std::string kernel = c.node(1).dir() + "/scst-mount/device_groups/";
  // The device group does not exist yet, so its state file cannot be read and KernelState gives
  // -1.
  EXPECT_THAT(c.Apart(), ::testing::ElementsAre(::testing::HasSubstr("kernel shows -1, stored 2")));
  // The device group comes first, because the mgmt file of the next write lies inside its
  // directory.
  KernelWrite(kernel + "mgmt", "create " + vol + "\n");
  KernelWrite(kernel + vol + "/target_groups/mgmt", "create orvane_tpg_0\n");
  // A new port group starts active.
  EXPECT_THAT(c.Apart(), ::testing::ElementsAre(::testing::HasSubstr("kernel shows 0, stored 2")));
  KernelWrite(kernel + vol + "/target_groups/orvane_tpg_0/state", "standby\n");
  EXPECT_EQ(c.Settled(), nullptr);
}

TEST_F(ClusterTest, ObservesEveryVersionAndChecksTheInvariants) {
  Cluster& c = Start({.nodes = 2, .emulator = false, .fsclient = false});
  const std::string key = std::string(core::VolumesPrefix) + "0b0c5e00-0000-4000-8000-00000000000b";
  core::Volume v;
  // The id must be the key without its prefix, so record and key name the same volume.
  v.VolumeID = key.substr(core::VolumesPrefix.size());
  v.TargetGroup = "g1";
  v.Epoch = 1;
  v.AddTPG(0, core::ActiveOptimized);
  v.AddTPG(1, core::Standby);
  ASSERT_EQ(c.Mds({{"cmd", "put"}, {"key", key}, {"value", v.GetData().value}}).err, nullptr);
  // Takes in the first version, so the later call has to pick up from the cursor and still know
  // who was active before.
  ASSERT_EQ(c.CheckInvariants(), nullptr);
  // Node 2 named without a revoke: seen although the next write hides it from a reader.
  v.Epoch = 2;
  v.TPGS["orvane_tpg_0"].AccessState = core::Standby;
  v.TPGS["orvane_tpg_1"].AccessState = core::ActiveOptimized;
  // The delete follows with no check in between, so a dump would not show the second version; it
  // can be found only through the history.
  ASSERT_EQ(c.Mds({{"cmd", "put"}, {"key", key}, {"value", v.GetData().value}}).err, nullptr);
  ASSERT_EQ(c.Mds({{"cmd", "delete"}, {"key", key}}).err, nullptr);
  auto err = c.CheckInvariants();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(base::ErrText(err), ::testing::HasSubstr("no-revoke"));
  // Two puts and one delete, each held once although two checks have observed the changes.
  EXPECT_EQ(std::count_if(c.history().begin(), c.history().end(),
                          [&](const Change& ch) { return ch.key == key; }),
            3);
}

}  // namespace
}  // namespace e2e
