// The watcher over a session connected to the in-process stand-in metadata service.
#include "pkg/watcher/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/process.h"
#include "pkg/core/engine.h"
#include "pkg/core/log.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
namespace mds = standin::mds;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mds::ClusterOptions o;
    cluster_ = std::make_unique<standin::LocalCluster>("watcher", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    engine_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{1}, config);
    ASSERT_EQ(engine_->Start(), nullptr);
  }
  void TearDown() override {
    engine_->Stop();
    cluster_->Stop();
  }

  void Put(const std::string& key, const std::string& value) {
    ASSERT_EQ(cluster_->Put({.key = key, .value = value}).err, nullptr);
  }

  // Keys and values the responder saw, in order.
  Responder Record() {
    return [this](const kvstore::WatchResponse& r) {
      std::lock_guard lock(mu_);
      EXPECT_FALSE(r.KVs.empty());
      for (const auto& kv : r.KVs) {
        seen_.push_back(kv->Key + "=" + ((kv->Flags & kvstore::Deleted) ? "<deleted>" : kv->Value));
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> WaitSeen(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST_F(WatcherTest, FullReadThenEveryChangeInOrder) {
  Put("/tcm/a", "1");
  Put("/tcx/outside", "x");
  WatcherBase w;
  w.InitBase(engine_.get(), "/tcm/", Record());
  auto [kvs, err] = w.Get();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(kvs.size(), 1u);
  EXPECT_EQ(kvs[0]->Value, "1");
  EXPECT_FALSE(w.IsRunning());

  // Changes made between the read and the start of the task are not lost.
  Put("/tcm/b", "2");
  w.Watch();
  w.Watch();  // one task only
  EXPECT_TRUE(w.IsRunning());
  // A watch reply carries each changed key's latest state, so wait before changing it again.
  EXPECT_EQ(WaitSeen(1), (std::vector<std::string>{"/tcm/b=2"}));
  Put("/tcx/outside", "y");
  Put("/tcm/a", "3");
  ASSERT_EQ(cluster_->Delete("/tcm/b").err, nullptr);
  EXPECT_EQ(WaitSeen(3), (std::vector<std::string>{"/tcm/b=2", "/tcm/a=3", "/tcm/b=<deleted>"}));

  w.Close();
  EXPECT_FALSE(w.IsRunning());
  w.Close();  // once only
  Put("/tcm/c", "after close");

  // Prepared again, it reads afresh.
  w.InitBase(engine_.get(), "/tcm/", Record());
  auto again = w.Get();
  ASSERT_EQ(again.err, nullptr);
  EXPECT_EQ(again.value.size(), 2u);
  w.Watch();
  Put("/tcm/d", "4");
  EXPECT_EQ(WaitSeen(4).back(), "/tcm/d=4");
  w.Close();
  EXPECT_EQ(seen_.size(), 4u);
}

// Another task asks whether the watcher runs (a group's retry, for one) while its owner starts
// and closes it.
TEST_F(WatcherTest, IsRunningMayBeAskedFromAnotherTask) {
  Put("/tcm/r", "1");
  WatcherBase w;
  std::atomic<bool> done{false};
  std::atomic<int> asked{0}, seen_running{0};
  std::thread asker([&] {
    while (!done) {
      if (w.IsRunning()) ++seen_running;
      ++asked;
    }
  });
  for (int round = 0; round < 3; ++round) {
    w.InitBase(engine_.get(), "/tcm/", Record());
    ASSERT_EQ(w.Get().err, nullptr);
    w.Watch();
    const int before = asked;
    ASSERT_TRUE(base::Eventually([&] { return asked > before; }));
    w.Close();
  }
  done = true;
  asker.join();
  EXPECT_FALSE(w.IsRunning());
}

TEST_F(WatcherTest, CloseReleasesAWatchThatNeverStarted) {
  WatcherBase never;
  never.Close();  // never prepared: nothing
  WatcherBase w;
  w.InitBase(engine_.get(), "/tcm/", Record());
  ASSERT_EQ(w.Get().err, nullptr);
  w.Close();
  // The session stops cleanly only when no watch is left behind.
  engine_->Stop();
  EXPECT_EQ(dwex_standin_live_msgs(), 0);
}

// Preparing or reading again must not leave a store watch behind, nor free what a running task
// still uses.
TEST_F(WatcherTest, PreparingOrReadingAgainReleasesThePreviousWatch) {
  WatcherBase w;
  w.InitBase(engine_.get(), "/tcm/", Record());
  ASSERT_EQ(w.Get().err, nullptr);
  ASSERT_EQ(w.Get().err, nullptr);  // the first read's watch is replaced
  w.InitBase(engine_.get(), "/tcm/", Record());
  ASSERT_EQ(w.Get().err, nullptr);
  w.Watch();
  EXPECT_THROW(static_cast<void>(w.Get()), base::BugPanic);
  // Prepared again while running: the old task ends first.
  w.InitBase(engine_.get(), "/tcm/x/", Record());
  EXPECT_FALSE(w.IsRunning());
  ASSERT_EQ(w.Get().err, nullptr);
  w.Watch();
  Put("/tcm/other", "not watched any more");
  Put("/tcm/x/1", "1");
  EXPECT_EQ(WaitSeen(1), (std::vector<std::string>{"/tcm/x/1=1"}));
  w.Close();
  engine_->Stop();
  EXPECT_EQ(dwex_standin_live_msgs(), 0);
}

TEST_F(WatcherTest, MisuseIsABug) {
  WatcherBase w;
  w.InitBase(engine_.get(), "", Record());
  EXPECT_THROW(static_cast<void>(w.Get()), base::BugPanic);
  w.InitBase(engine_.get(), "/tcm/", Record());
  EXPECT_THROW(w.Watch(), base::BugPanic);
  EXPECT_FALSE(w.IsRunning());
}

TEST_F(WatcherTest, ALostWatchEndsTheProcess) {
  WatcherBase w;
  w.InitBase(engine_.get(), "/tcm/", Record());
  ASSERT_EQ(w.Get().err, nullptr);
  EXPECT_EXIT(
      {
        // Out of memory is the one watch error the session does not retry.
        cluster_->Inject({.op = 5, .action = mds::Injection::Action::kCode, .code = 1});
        w.Watch();
        Put("/tcm/x", "1");
        std::this_thread::sleep_for(30s);
      },
      ::testing::ExitedWithCode(1), "Received error in watch response: ");
  w.Close();
}

// A stop signal while the daemon starts ends its session, which may come before the watchers it
// started are closed: that end is the stop's, not a lost watch.
TEST_F(WatcherTest, AWatchEndedWithTheSessionWaitsForClose) {
  EXPECT_EXIT(
      {
        auto capture = std::make_shared<base::LogCapture>();
        core::Log().SetOutput(capture);
        core::Config config;
        config.ClusterName = "c1";
        core::Engine eng(dwex_io::types::NodeId{2}, config);
        base::ContextWithCancel startup = base::WithCancel(base::Background());
        if (eng.Start2("", startup.ctx)) std::exit(2);
        WatcherBase w;
        w.InitBase(&eng, "/tcm/", Record());
        if (w.Get().err) std::exit(3);
        w.Watch();
        startup.cancel();
        const bool logged = base::Eventually([&] {
          return capture->Text().find("/tcm/ watch ended with the session") != std::string::npos;
        });
        w.Close();
        eng.Stop();
        std::exit(logged ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace watcher
