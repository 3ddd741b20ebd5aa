// What the end-to-end programs share: the main that prepares the harness process (main.cc), and
// a suite whose cases run in turn on one cluster, built once because a cluster costs minutes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "test/e2e/cluster.h"

namespace e2e {

// Why this program's cases cannot run here (empty: they run); set by main before any case.
extern std::string g_skip;

// Every case of `Suite` runs on the cluster its SetUpTestSuite builds with StartCluster. A case
// that fails keeps the run directory for the post-mortem (Teardown).
template <class Suite>
class SharedCluster : public ::testing::Test {
 protected:
  // Starts the cluster and runs `prepare` on it (seeding, the first settle); a failure of either
  // fails every case with its text. `check_after_each`: the invariant checker ends every case.
  static void StartCluster(const ClusterOptions& options,
                           const std::function<base::Error(Cluster&)>& prepare = {},
                           bool check_after_each = false) {
    if (!g_skip.empty()) return;
    check_after_each_ = check_after_each;
    auto c = Cluster::Start(options);
    if (c.err) {
      start_error_ = base::ErrText(c.err);
      return;
    }
    cluster_ = std::move(c.value);
    if (!prepare) return;
    if (auto err = prepare(*cluster_)) start_error_ = base::ErrText(err);
  }
  static void TearDownTestSuite() {
    if (cluster_) {
      if (auto err = cluster_->Teardown(failed_)) ADD_FAILURE() << base::ErrText(err);
    }
    cluster_.reset();
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    ASSERT_NE(cluster_, nullptr);
  }
  void TearDown() override {
    if (check_after_each_ && cluster_) {
      EXPECT_EQ(cluster_->CheckInvariants(), nullptr);
    }
    if (HasFailure()) failed_ = true;
  }

  static inline std::unique_ptr<Cluster> cluster_;
  static inline std::string start_error_;
  static inline bool failed_ = false;
  static inline bool check_after_each_ = false;
};

}  // namespace e2e
