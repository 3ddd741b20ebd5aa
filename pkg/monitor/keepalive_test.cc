/*
 * Runs the keep-alive task on a fake clock against a local cluster and checks which records exist
 * after each step. The fixture holds the cluster, the engine and both records, and captures the
 * log so that failed checks can print it. The test moves the clock itself, then polls for the
 * outcome, because the task works concurrently.
 */
#include "pkg/monitor/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "pkg/core/log.h"
#include "standin/dwex/local_cluster.h"

namespace monitor {
namespace {

// The same digits as the number given to the engine in SetUp; change both together.
constexpr char kNode[] = "0a0b0c0d0e0f1011";

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<standin::LocalCluster>("keepalive");
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    eng_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{0x0a0b0c0d0e0f1011}, config);
    ASSERT_EQ(eng_->Start(), nullptr);
    node_.NodeId = kNode;
    info_.NodeId = kNode;
    info_.MonitoringAddr = {.Ip = "127.0.0.1", .Port = 1234};
    old_log_ = core::Log().GetOutput();
    core::Log().SetOutput(log_);
  }
  void TearDown() override {
    eng_->Stop();
    core::Log().SetOutput(old_log_);
    cluster_.reset();
  }
  // Any error from Get counts as not stored, not just a missing key.
  bool Stored(const std::string& key) const { return !cluster_->Get(key).err; }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> eng_;
  core::NodeTTL node_;
  core::NodeInfo info_;
  base::FakeClock clock_;
  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
};

TEST_F(KeepAliveTest, RecordsThatWentAwayAreWrittenAnewAtTheirNextTick) {
  ASSERT_EQ(eng_->PutWithTTL(node_), nullptr);
  const std::string ttl_key = node_.GetKey(), info_key = info_.GetKey();
  std::atomic<int> ticks{0};
  KeepAlive ka(*eng_, node_, info_, [&] { ++ticks; }, {.clock = &clock_});
  ka.Start();
  // Both tickers must be waiting on the clock before it moves, or the first advance could pass
  // unnoticed.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));

  // A renewal of a live record keeps it.
  clock_.Advance(kNodeKeepAlivePeriod);
  // The callback follows the renewal, so a count of 1 means that the renewal has returned.
  ASSERT_TRUE(base::Eventually([&] { return ticks.load() == 1; }));
  EXPECT_TRUE(Stored(ttl_key));

  // Expired while the node was cut off: back at the next 4 s tick, not before.
  ASSERT_EQ(cluster_->Expire(ttl_key), nullptr);
  ASSERT_FALSE(Stored(ttl_key));
  clock_.Advance(kNodeKeepAlivePeriod);
  ASSERT_TRUE(base::Eventually([&] { return ticks.load() == 2; }));
  EXPECT_TRUE(Stored(ttl_key)) << log_->Text();
  EXPECT_EQ(cluster_->Get(ttl_key).value.ttl, 20u);

  // The information record was never written: its own tick writes it.
  EXPECT_FALSE(Stored(info_key));
  // Two advances of 4 s have passed, so 300 - 8 = 292 s brings the clock to exactly 300 s, the
  // first information tick.
  clock_.Advance(kNodeInfoKeepAlivePeriod - 2 * kNodeKeepAlivePeriod);
  ASSERT_TRUE(base::Eventually([&] { return Stored(info_key); })) << log_->Text();
  EXPECT_EQ(cluster_->Get(info_key).value.ttl, 600u);
  ka.Stop();
  // A missing key takes the rewrite branch, which does not log this text; finding it means a
  // renewal failed for another reason.
  EXPECT_EQ(log_->Text().find("Can't keepalive"), std::string::npos) << log_->Text();
}

}  // namespace
}  // namespace monitor
