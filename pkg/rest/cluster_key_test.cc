#include "pkg/rest/cluster_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace rest {
namespace {

class ClusterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::mds::ClusterOptions o;
    cluster_ = std::make_unique<standin::LocalCluster>("clusterkey", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
  }
  void TearDown() override {
    engines_.clear();
    cluster_->Stop();
  }
  core::Engine& NewSession() {
    core::Config config;
    config.ClusterName = "c1";
    engines_.push_back(
        std::make_unique<core::Engine>(dwex_io::types::NodeId{0xa0 + engines_.size()}, config));
    EXPECT_EQ(engines_.back()->Start(), nullptr);
    return *engines_.back();
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::vector<std::unique_ptr<core::Engine>> engines_;
};

// Programs that start together all end with the one key that was stored first.
TEST_F(ClusterKeyTest, MadeOnceWhoeverComesFirst) {
  constexpr int kPrograms = 6;
  std::vector<core::Engine*> sessions;
  for (int i = 0; i < kPrograms; ++i) sessions.push_back(&NewSession());
  std::vector<base::Result<ClusterKeys>> got(kPrograms);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrograms; ++i) {
    threads.emplace_back([&, i] { got[i] = LoadClusterKeys(*sessions[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPrograms; ++i) {
    ASSERT_EQ(got[i].err, nullptr) << base::ErrText(got[i].err);
    EXPECT_EQ(got[i].value.current.id, 1u);
    EXPECT_EQ(got[i].value.current.secret.size(), kClusterKeySize);
    EXPECT_EQ(got[i].value.current.secret, got[0].value.current.secret);
  }
  // And a later start reads it.
  auto [later, err] = LoadClusterKeys(NewSession());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(later.current.secret, got[0].value.current.secret);
}

TEST_F(ClusterKeyTest, RotationKeepsThePreviousKey) {
  core::Engine& eng = NewSession();
  auto [first, err] = LoadClusterKeys(eng);
  ASSERT_EQ(err, nullptr);
  const base::TimePoint when = base::TimePoint(std::chrono::seconds(1700000000));
  auto [id, rerr] = RotateClusterKey(eng, when);
  ASSERT_EQ(rerr, nullptr);
  EXPECT_EQ(id, 2u);
  auto [now, lerr] = LoadClusterKeys(eng);
  ASSERT_EQ(lerr, nullptr);
  EXPECT_EQ(now.current.id, 2u);
  EXPECT_NE(now.current.secret, first.current.secret);
  ASSERT_TRUE(now.previous.has_value());
  EXPECT_EQ(now.previous->id, 1u);
  EXPECT_EQ(now.previous->secret, first.current.secret);
  EXPECT_EQ(now.rotated, when);
}

// A damaged record is refused without quoting what it holds.
TEST_F(ClusterKeyTest, MalformedRecordIsNotQuoted) {
  core::Engine& eng = NewSession();
  const std::string secretish = base::Base64Encode(std::string(31, 's'));
  ASSERT_EQ(eng.PutRaw(kClusterKeyKey, "{\"Id\":1,\"Key\":\"" + secretish + "\"}"), nullptr);
  auto [keys, err] = LoadClusterKeys(eng);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::ErrText(err).find(secretish), std::string::npos) << base::ErrText(err);
}

}  // namespace
}  // namespace rest
