// The HA event loop on the cluster-store backend, against the stand-in metadata service: this
// node becomes master, ceases when the mastership moves away, and becomes master again after
// the master-change delay once it comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "base/clock.h"
#include "base/test_hook.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"
#include "tolmar2/pkg/halib/loop.h"
#include "tolmar2/pkg/keyvalue/client/client.h"

namespace tolmar2::keyvalue::client {
namespace {

using namespace std::chrono_literals;
namespace mds = standin::mds;

constexpr char kLocal[] = "00000000000000a1";
constexpr char kOther[] = "00000000000000b2";
constexpr char kPrefix[] = "/ha/orvane-target-monitor";

class LoopOnClusterStore : public ::testing::Test {
 protected:
  void SetUp() override {
    mds::ClusterOptions o;
    o.instances = {{1, "mdsa", kLocal}, {2, "mdsb", kOther}};
    o.master_id = 1;
    o.settings.watch_wait = 200ms;
    cluster_ = std::make_unique<standin::LocalCluster>("ha-client", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    std::ofstream(cluster_->root() / "host_id") << kLocal << "\n";
  }

  void TearDown() override {
    if (loop_) loop_->Stop();
    loop_.reset();
    cluster_->Stop();
  }

  // Starts the loop; its client comes from NewFromConfig with the test's clock for the delay.
  base::Error StartLoop(config::Backend cfg) {
    halib::LoopSettings s;
    s.newClient = [this](const logging::Context& ctx, const config::Backend& c) {
      backend::orvane_kv::Options o;
      o.hostIdFile = (cluster_->root() / "host_id").string();
      o.delay.clock = &clock_;
      return NewFromConfig(ctx, c, o);
    };
    loop_ = halib::NewLoop(halib::NewMountClientHeartbeatLocator(kPrefix, "heartbeat"), s);
    return loop_->Start(ctx_,
                        {halib::WithConfig(std::move(cfg)), halib::WithEventChannel(events_)});
  }

  std::optional<halib::Event> Next(std::chrono::nanoseconds wait = 20s) {
    auto [c, cancel] = base::WithTimeout(base::Background(), wait);
    auto r = events_->Recv(c);
    cancel();
    if (!r.ok()) return std::nullopt;
    return std::move(r.value);
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  base::FakeClock clock_;
  logging::Context ctx_;
  halib::EventChannel events_ = std::make_shared<base::Chan<halib::Event>>(0);
  std::unique_ptr<halib::Loop> loop_;
};

TEST_F(LoopOnClusterStore, MasterCeaseAndMasterAgain) {
  const std::string hb = std::string(kPrefix) + "/" + kOther + "/0/heartbeat";
  ASSERT_EQ(cluster_->Put({hb, "", 60}).err, nullptr);
  auto cfg = config::NewOrvaneKVBackend("c1", {config::WithoutDwexLogHandler()});
  ASSERT_EQ(StartLoop(cfg), nullptr);

  // Master when the loop starts: told at once, with the existing heartbeat.
  auto ev = Next();
  ASSERT_TRUE(ev);
  auto* become = std::get_if<halib::EventBecomeMaster>(&*ev);
  ASSERT_NE(become, nullptr);
  EXPECT_EQ(become->MasterEndpoint, cluster_->Address(1));
  EXPECT_EQ(become->Cache, (halib::HeartbeatCache{{kOther, halib::HeartbeatOK}}));

  ASSERT_EQ(cluster_->Delete(hb).err, nullptr);
  ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<halib::EventHeartbeat>(*ev),
            (halib::EventHeartbeat{halib::HeartbeatNotFound, kOther}));

  // The mastership moves to the other node: ceasing is reported at once.
  ASSERT_EQ(cluster_->SetMaster(2), nullptr);
  ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<halib::EventCeaseMaster>(*ev));

  // It comes back: hidden for the master-change delay, then reported.
  ASSERT_EQ(cluster_->Put({hb, "", 60}).err, nullptr);  // while not master: not reported
  ASSERT_EQ(cluster_->SetMaster(1), nullptr);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(19s);
  // Only the idle wait of the test hooks tells that nothing came; without them the rest still
  // runs.
  if (base::TestHooks::kEnabled) {
    ASSERT_TRUE(base::WaitTasksIdle());
    EXPECT_FALSE(events_->TryRecv().ok()) << "reported before the delay ended";
  }
  clock_.Advance(1s);
  ev = Next();
  ASSERT_TRUE(ev);
  become = std::get_if<halib::EventBecomeMaster>(&*ev);
  ASSERT_NE(become, nullptr) << ev->index();
  EXPECT_EQ(become->MasterEndpoint, cluster_->Address(1));
  // The heartbeat is in the snapshot, or follows it when the watcher saw it only now. The idle
  // wait above does not cover the storage library's own threads, which deliver the watch: the
  // watcher may not have seen the put yet, and the snapshot then still holds the deletion.
  const halib::HeartbeatCache seen{{kOther, halib::HeartbeatOK}};
  const halib::HeartbeatCache deleted{{kOther, halib::HeartbeatNotFound}};
  if (become->Cache != seen) {
    EXPECT_TRUE(become->Cache.empty() || become->Cache == deleted);
    ev = Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<halib::EventHeartbeat>(*ev),
              (halib::EventHeartbeat{halib::HeartbeatOK, kOther}));
  }
}

TEST_F(LoopOnClusterStore, WithoutDelayMasterComesBackAtOnce) {
  auto cfg = config::NewOrvaneKVBackend("c1", {config::WithoutDwexLogHandler()});
  cfg.OrvaneKV->SetMasterChangeEventDelay(0);
  ASSERT_EQ(StartLoop(cfg), nullptr);
  auto ev = Next();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<halib::EventBecomeMaster>(*ev));
  ASSERT_EQ(cluster_->SetMaster(2), nullptr);
  ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<halib::EventCeaseMaster>(*ev));
  ASSERT_EQ(cluster_->SetMaster(1), nullptr);
  ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<halib::EventBecomeMaster>(*ev));
}

TEST_F(LoopOnClusterStore, UnknownClusterFailsTheStart) {
  auto cfg = config::NewOrvaneKVBackend("nosuchcluster", {config::WithoutDwexLogHandler()});
  EXPECT_NE(StartLoop(cfg), nullptr);
  loop_.reset();  // not started: nothing to stop
}

}  // namespace
}  // namespace tolmar2::keyvalue::client
