// One store watch of a prefix serving single-key subscribers, over the in-process metadata
// service with its faults: each subscriber sees its key's records in generation order, once,
// from its own generation, also across a compaction, a dropped connection and a watch the store
// client gave up.
#include "pkg/watcher/shared_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/test_hook.h"
#include "pkg/core/engine.h"
#include "pkg/core/log.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
namespace mds = standin::mds;

constexpr uint32_t kOpGetRange = 4;
constexpr uint32_t kOpWatch = 5;

// What one subscriber was handed, in order.
struct Seen {
  std::string value;  // "<deleted>" for a deletion
  uint64_t generation = 0;
  bool operator==(const Seen&) const = default;
};

class SharedWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<standin::LocalCluster>("shared-watch");
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    engine_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{1}, config);
    ASSERT_EQ(engine_->Start(), nullptr);
    watch_ = std::make_unique<SharedWatch>(
        engine_.get(), "/t/", SharedWatchOptions{.reopen_initial = 1ms, .reopen_max = 10ms});
  }
  void TearDown() override {
    feeds_.clear();
    watch_.reset();
    engine_->Stop();
    cluster_->Stop();
  }

  uint64_t Put(const std::string& key, const std::string& value) {
    auto [gen, err] = cluster_->Put({.key = key, .value = value});
    EXPECT_EQ(err, nullptr);
    return gen;
  }
  uint64_t Delete(const std::string& key) {
    auto [gen, err] = cluster_->Delete(key);
    EXPECT_EQ(err, nullptr);
    return gen;
  }
  void Subscribe(const std::string& key) {
    auto [feed, err] = watch_->Subscribe(key, [this, key](const kvstore::KVPtr& kv, uint64_t) {
      std::lock_guard lock(mu_);
      seen_[key].push_back(
          {(kv->Flags & kvstore::Deleted) ? "<deleted>" : kv->Value, kv->Generation});
    });
    ASSERT_EQ(err, nullptr);
    feeds_[key] = std::move(feed);
  }
  std::vector<Seen> SeenOf(const std::string& key) {
    std::lock_guard lock(mu_);
    return seen_[key];
  }
  // Until the key's subscriber was handed `last`.
  bool WaitLast(const std::string& key, const std::string& last) {
    return base::Eventually([&] {
      auto s = SeenOf(key);
      return !s.empty() && s.back().value == last;
    });
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> engine_;
  std::unique_ptr<SharedWatch> watch_;
  std::map<std::string, std::unique_ptr<SharedWatch::Feed>> feeds_;
  std::mutex mu_;
  std::map<std::string, std::vector<Seen>> seen_;
};

TEST_F(SharedWatchTest, EachKeyInGenerationOrderFromItsOwnGenerationAcrossStreamBreaks) {
  struct Fault {
    std::string name;
    // Breaks the stream while the second round is written.
    std::function<void(mds::MdsCluster&)> before, after;
  };
  const std::vector<Fault> faults = {
      {"none", nullptr, nullptr},
      {"compaction while the stream lags",
       [](mds::MdsCluster& c) {
         c.Inject({.op = kOpWatch, .action = mds::Injection::Action::kHold, .count = 1000});
       },
       [](mds::MdsCluster& c) {
         c.Compact();
         c.ClearInjections();
         c.ReleaseHeld();
       }},
      {"dropped connection",
       [](mds::MdsCluster& c) {
         c.Inject({.op = kOpWatch, .action = mds::Injection::Action::kDropConnection, .count = 2});
       },
       nullptr},
      {"store watch given up (out of memory)",
       [](mds::MdsCluster& c) {
         c.Inject({.op = kOpWatch, .action = mds::Injection::Action::kCode, .code = 1, .count = 1});
       },
       nullptr},
  };
  const std::vector<std::string> keys = {"/t/a", "/t/b", "/t/c"};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    for (const auto& k : keys) Put(k, "0");
    Put("/t/unwatched", "0");
    ASSERT_EQ(watch_->Start(), nullptr);
    for (const auto& k : keys) {
      Subscribe(k);
      ASSERT_NE(feeds_[k]->Initial(), nullptr);
      EXPECT_EQ(feeds_[k]->Initial()->Value, "0");
    }
    // Held back until Open.
    Put("/t/a", "1");
    Put("/t/b", "1");
    ASSERT_TRUE(base::Eventually([&] {
      auto [kv, err] = watch_->Lookup("/t/b");
      return kv && kv->Value == "1";
    }));
    EXPECT_TRUE(SeenOf("/t/a").empty());
    for (const auto& k : keys) feeds_[k]->Open();
    ASSERT_TRUE(WaitLast("/t/b", "1"));

    if (f.before) f.before(*cluster_);
    Put("/t/a", "2");
    Put("/t/unwatched", "2");
    Delete("/t/c");
    Put("/t/a", "3");
    Put("/t/b", "2");
    if (f.after) f.after(*cluster_);
    Put("/t/c", "4");
    Put("/t/b", "3");
    ASSERT_TRUE(WaitLast("/t/a", "3"));
    ASSERT_TRUE(WaitLast("/t/b", "3"));
    ASSERT_TRUE(WaitLast("/t/c", "4"));

    for (const auto& k : keys) {
      SCOPED_TRACE(k);
      auto s = SeenOf(k);
      uint64_t last = feeds_[k]->Initial()->Generation;
      bool gone = false;
      for (const Seen& e : s) {
        // Never a record it has: every one newer than the last. (The store may fold several
        // writes of a key between two cycles into the last one.) A deletion that a re-read after
        // a compaction found carries the generation of its change set; never twice.
        if (e.value == "<deleted>") {
          EXPECT_GE(e.generation, last);
          EXPECT_FALSE(gone) << "a second deletion";
          gone = true;
        } else {
          EXPECT_GT(e.generation, last) << e.value;
          gone = false;
        }
        last = e.generation;
      }
    }
    feeds_.clear();
    watch_->Stop();
    cluster_->ClearInjections();
  }
}

// The stream may lag behind a record written just now: a subscription then starts from the
// store's record, and the stream does not hand that record over again when it catches up.
TEST_F(SharedWatchTest, ASubscriptionAheadOfTheStreamStartsFromTheStoreWithoutARepeat) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  ASSERT_EQ(watch_->Start(), nullptr);
  base::TestHooks hooks;
  hooks.Hold("watcher.shared.dispatch");
  Put("/t/new", "1");
  ASSERT_TRUE(hooks.WaitFor("watcher.shared.dispatch", 1));  // the stream holds it, undispatched
  Subscribe("/t/new");
  ASSERT_NE(feeds_["/t/new"]->Initial(), nullptr);
  EXPECT_EQ(feeds_["/t/new"]->Initial()->Value, "1");
  feeds_["/t/new"]->Open();
  hooks.Release("watcher.shared.dispatch");
  Put("/t/new", "2");
  ASSERT_TRUE(WaitLast("/t/new", "2"));
  EXPECT_EQ(SeenOf("/t/new").size(), 1u);

  // A record the stream hands over while the subscription reads the store becomes its start.
  hooks.Hold("watcher.shared.subscribe_read");
  std::thread sub([&] { Subscribe("/t/other"); });
  ASSERT_TRUE(hooks.WaitFor("watcher.shared.subscribe_read", 1));
  Put("/t/other", "2");
  // The stream hands records over in generation order: once a later record of an open feed has
  // arrived, "/t/other" was handed over too, held for the subscription under way. (A lookup would
  // not tell: it reads the store when the stream has not brought the key yet.)
  Put("/t/new", "3");
  ASSERT_TRUE(WaitLast("/t/new", "3"));
  hooks.Release("watcher.shared.subscribe_read");
  sub.join();
  // It read the store before "/t/other" existed; the stream's record is where it starts.
  ASSERT_NE(feeds_["/t/other"]->Initial(), nullptr);
  EXPECT_EQ(feeds_["/t/other"]->Initial()->Value, "2");
  feeds_["/t/other"]->Open();
  Put("/t/other", "3");
  ASSERT_TRUE(WaitLast("/t/other", "3"));
  EXPECT_EQ(SeenOf("/t/other").size(), 1u);
}

// A subscription whose read of the store finds the key deleted, while the lagging stream hands it
// the record that came before the deletion: it starts from nothing, as its read does, and is then
// handed the deletion. Another subscriber holds the key's record, so the subscription reads.
TEST_F(SharedWatchTest, ASubscriptionStartsFromNoRecordOlderThanADeletionItsReadReflects) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Put("/t/k", "1");
  ASSERT_EQ(watch_->Start(), nullptr);
  Subscribe("/t/k");
  feeds_["/t/k"]->Open();

  // The stream stops before it hands over each change set, until the test lets it go on.
  base::TestHooks hooks;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int reached = 0, let_go = 0;
  hooks.OnReach("watcher.shared.dispatch", [&] {
    std::unique_lock lock(gate_mu);
    const int n = ++reached;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return let_go >= n; });
  });
  auto wait_reached = [&](int n) {
    std::unique_lock lock(gate_mu);
    return gate_cv.wait_for(lock, base::kEventuallyBound, [&] { return reached >= n; });
  };
  auto go_on = [&](int n) {
    std::lock_guard lock(gate_mu);
    let_go = n;
    gate_cv.notify_all();
  };
  Put("/t/k", "2");
  ASSERT_TRUE(wait_reached(1));  // "2" is in the stream, not handed over yet
  Delete("/t/k");
  hooks.Hold("watcher.shared.subscribe_read");
  std::unique_ptr<SharedWatch::Feed> late;
  std::vector<Seen> late_seen;
  std::thread sub([&] {
    auto [feed, err] = watch_->Subscribe("/t/k", [&](const kvstore::KVPtr& kv, uint64_t) {
      std::lock_guard lock(mu_);
      late_seen.push_back(
          {(kv->Flags & kvstore::Deleted) ? "<deleted>" : kv->Value, kv->Generation});
    });
    EXPECT_EQ(err, nullptr);
    late = std::move(feed);
  });
  ASSERT_TRUE(hooks.WaitFor("watcher.shared.subscribe_read", 1));  // it read: no record
  go_on(1);
  ASSERT_TRUE(wait_reached(2));  // "2" handed over, the deletion next
  hooks.Release("watcher.shared.subscribe_read");
  sub.join();
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->Initial() == nullptr) << "started from " << late->Initial()->Value;
  go_on(1000);
  late->Open();
  ASSERT_TRUE(WaitLast("/t/k", "<deleted>"));
  late->Close();
}

// A subscription reads a record the lagging stream has not brought; the key is then deleted and
// the store compacted, so the stream reads everything again and finds the deletion, carrying the
// older generation it knew the key by. The subscription, which starts from the newer record, is
// still handed that deletion. (A later record of another key keeps the deletion's old generation
// in the read again.)
TEST_F(SharedWatchTest, ADeletionFoundByReadingAgainReachesASubscriptionThatReadANewerRecord) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Put("/t/k", "1");
  Put("/t/z", "0");
  // The stream brings nothing after its read until the compaction.
  cluster_->Inject({.op = kOpWatch, .action = mds::Injection::Action::kHold, .count = 1000});
  ASSERT_EQ(watch_->Start(), nullptr);
  Subscribe("/t/k");  // takes the watch's record: the next subscription reads the store
  feeds_["/t/k"]->Open();
  Put("/t/k", "2");
  base::TestHooks hooks;
  hooks.Hold("watcher.shared.subscribe_read");
  std::unique_ptr<SharedWatch::Feed> late;
  std::vector<Seen> late_seen;
  std::thread sub([&] {
    auto [feed, err] = watch_->Subscribe("/t/k", [&](const kvstore::KVPtr& kv, uint64_t) {
      std::lock_guard lock(mu_);
      late_seen.push_back(
          {(kv->Flags & kvstore::Deleted) ? "<deleted>" : kv->Value, kv->Generation});
    });
    EXPECT_EQ(err, nullptr);
    late = std::move(feed);
  });
  ASSERT_TRUE(hooks.WaitFor("watcher.shared.subscribe_read", 1));  // it read "2"
  Delete("/t/k");
  Put("/t/z", "1");
  cluster_->Compact();
  cluster_->ClearInjections();
  cluster_->ReleaseHeld();
  // The first subscriber was handed the deletion: the subscription under way holds it too.
  ASSERT_TRUE(WaitLast("/t/k", "<deleted>"));
  hooks.Release("watcher.shared.subscribe_read");
  sub.join();
  ASSERT_NE(late, nullptr);
  // What the subscriber holds: its start, then each record handed over.
  std::string holds = late->Initial() ? late->Initial()->Value : "<deleted>";
  late->Open();
  Put("/t/z", "2");
  ASSERT_TRUE(base::Eventually([&] {
    auto [kv, err] = watch_->Lookup("/t/z");
    return kv && kv->Value == "2";
  }));
  late->Close();
  std::lock_guard lock(mu_);
  for (const Seen& e : late_seen) holds = e.value;
  EXPECT_EQ(holds, "<deleted>") << late_seen.size() << " handed over";
}

// A broken stream is opened again after pauses on the watch's clock: the first of the initial
// length, each further one twice the last, none longer than the maximum.
TEST_F(SharedWatchTest, ABrokenStreamIsOpenedAgainAfterPausesThatDoubleUpToTheMaximum) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  base::FakeClock clock;
  watch_ = std::make_unique<SharedWatch>(
      engine_.get(), "/t/",
      SharedWatchOptions{.clock = &clock, .reopen_initial = 1s, .reopen_max = 5s});
  Put("/t/a", "0");
  ASSERT_EQ(watch_->Start(), nullptr);
  Subscribe("/t/a");
  feeds_["/t/a"]->Open();
  const std::vector<std::chrono::nanoseconds> pauses = {1s, 2s, 4s, 5s, 5s};
  // Every full read of the prefix but the last fails.
  cluster_->Inject({.op = kOpGetRange,
                    .key_prefix = "/t/",
                    .action = mds::Injection::Action::kCode,
                    .code = DWEX_ERR_IO,
                    .count = static_cast<int>(pauses.size()) - 1});
  base::TestHooks hooks;
  // Held before each pause: a pause that ended early cannot have begun the next one.
  const std::string before_pause = "watcher.shared.reopen_wait";
  hooks.Hold(before_pause);
  // The store client gives the watch up.
  cluster_->Inject(
      {.op = kOpWatch, .action = mds::Injection::Action::kCode, .code = DWEX_ERR_NOMEM});
  Put("/t/a", "1");
  for (size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(hooks.WaitFor(before_pause, static_cast<int>(i) + 1));
    hooks.Release(before_pause);
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    hooks.Hold(before_pause);
    clock.Advance(pauses[i] - 1ms);
    EXPECT_EQ(clock.Waiters(), 1);  // still pausing
    clock.Advance(1ms);
  }
  hooks.Release(before_pause);
  ASSERT_TRUE(WaitLast("/t/a", "1"));
  Put("/t/a", "2");
  ASSERT_TRUE(WaitLast("/t/a", "2"));
  EXPECT_EQ(hooks.Count(before_pause), static_cast<int>(pauses.size()));
}

// The session's end (a stop signal while the daemon starts) ends the stream before the watch is
// stopped: it is not opened again, nor logged as a fault.
TEST_F(SharedWatchTest, AStreamEndedWithTheSessionIsNotOpenedAgain) {
  auto capture = std::make_shared<base::LogCapture>();
  const auto old = core::Log().GetOutput();
  core::Log().SetOutput(capture);
  core::Config config;
  config.ClusterName = "c1";
  core::Engine eng(dwex_io::types::NodeId{2}, config);
  base::ContextWithCancel startup = base::WithCancel(base::Background());
  ASSERT_EQ(eng.Start2("", startup.ctx), nullptr);
  SharedWatch watch(&eng, "/t/", SharedWatchOptions{.reopen_initial = 1ms, .reopen_max = 10ms});
  ASSERT_EQ(watch.Start(), nullptr);
  startup.cancel();
  EXPECT_TRUE(base::Eventually([&] {
    return capture->Text().find("/t/ watch ended with the session") != std::string::npos;
  }));
  watch.Stop();
  eng.Stop();
  core::Log().SetOutput(old);
  EXPECT_EQ(capture->Text().find("opening it again"), std::string::npos) << capture->Text();
}

// A subscriber decodes what it is handed and keeps that: once it has a record, neither the
// shared watch nor its store watch keeps the record's value (at thousands of volume records that
// was every record held twice). A key nobody follows keeps its record for the next subscriber or
// lookup, without a read of the store; a lookup of a followed key reads it.
TEST_F(SharedWatchTest, ARecordHandedToItsSubscriberIsKeptByNobodyElse) {
  Put("/t/a", "a1");
  Put("/t/b", "b1");
  ASSERT_EQ(watch_->Start(), nullptr);
  std::mutex mu;
  std::vector<std::weak_ptr<const kvstore::KV>> handed;
  auto [feed, err] = watch_->Subscribe("/t/a", [&](const kvstore::KVPtr& kv, uint64_t) {
    std::lock_guard lock(mu);
    handed.push_back(kv);
  });
  ASSERT_EQ(err, nullptr);
  std::weak_ptr<const kvstore::KV> initial;
  {
    const kvstore::KVPtr taken = feed->TakeInitial();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Value, "a1");
    EXPECT_EQ(feed->Initial(), nullptr);
    initial = taken;
  }
  feed->Open();
  EXPECT_TRUE(initial.expired());

  Put("/t/a", "a2");
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mu);
    return !handed.empty();
  }));
  // The stream's task lets go of its change set once it has handed it out.
  EXPECT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mu);
    return handed.front().expired();
  }));

  // No read of the store answers meanwhile.
  cluster_->Inject({.op = kOpGetRange,
                    .action = mds::Injection::Action::kCode,
                    .code = DWEX_ERR_IO,
                    .count = 1000});
  auto [b, berr] = watch_->Lookup("/t/b");
  ASSERT_EQ(berr, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Value, "b1");
  cluster_->ClearInjections();
  auto [a, aerr] = watch_->Lookup("/t/a");
  ASSERT_EQ(aerr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Value, "a2");
  feed->Close();
}

}  // namespace
}  // namespace watcher
