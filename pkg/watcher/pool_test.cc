// The work pool and its strands: order within a strand, the worker bound, holding a strand while
// its work waits elsewhere, and closing.
#include "pkg/watcher/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/process.h"
#include "base/test_hook.h"

namespace watcher {
namespace {

// Items that wait for the test: each says it started, then waits for its gate.
struct Gates {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  base::Event open;

  std::function<void()> Item(std::function<void()> body = nullptr) {
    return [this, body] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      open.Wait();
      if (body) body();
      --running;
    };
  }
};

TEST(WorkPool, StrandsRunInOrderOneAtATimeOnAtMostTheWorkers) {
  constexpr int kStrands = 20, kItems = 30, kWorkers = 3;
  // What the items touch outlives the pool, whose end waits for them.
  std::mutex mu;
  std::vector<std::vector<int>> order(kStrands);
  std::set<std::thread::id> threads;
  std::vector<std::atomic<int>> inside(kStrands);
  std::atomic<bool> overlapped{false};
  Gates gates;
  WorkPool pool("test-pool", kWorkers);
  std::vector<std::unique_ptr<Strand>> strands;
  for (int s = 0; s < kStrands; ++s) strands.push_back(std::make_unique<Strand>(pool));
  for (int i = 0; i < kItems; ++i) {
    for (int s = 0; s < kStrands; ++s) {
      ASSERT_TRUE(strands[s]->Post(gates.Item([&, s, i] {
        if (++inside[s] != 1) overlapped = true;
        {
          std::lock_guard lock(mu);
          order[s].push_back(i);
          threads.insert(std::this_thread::get_id());
        }
        --inside[s];
      })));
    }
  }
  // Every worker stands in an item; nothing else starts while they do.
  ASSERT_TRUE(base::Eventually([&] { return gates.running.load() == kWorkers; }));
  if (base::TestHooks::kEnabled) {
    ASSERT_TRUE(base::WaitTasksIdle());
    EXPECT_EQ(gates.running.load(), kWorkers);
  }
  gates.open.Set();
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& o : order) n += o.size();
    return n == kStrands * kItems;
  }));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(gates.most.load(), kWorkers);
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), static_cast<size_t>(kWorkers));
  for (int s = 0; s < kStrands; ++s) {
    std::vector<int> want(kItems);
    for (int i = 0; i < kItems; ++i) want[i] = i;
    EXPECT_EQ(order[s], want) << "strand " << s;
  }
}

// An item whose work must wait for something held elsewhere holds its strand and hands the work
// on: its strand's next item waits for Resume, while the one worker serves the other strands.
TEST(WorkPool, AHeldStrandWaitsWhileTheWorkerServesTheOthers) {
  base::Event lock_released, handed_on;
  std::vector<std::string> done;
  std::mutex mu;
  WorkPool pool("test-pool", 1);
  WorkPool waiters("test-wait", 1);
  Strand held(pool), other(pool);
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    done.push_back(what);
  };
  ASSERT_TRUE(held.Post([&] {
    held.Hold();
    ASSERT_TRUE(waiters.Post([&] {
      lock_released.Wait();
      note("held 1");
      held.Resume();
    }));
    handed_on.Set();
  }));
  ASSERT_TRUE(held.Post([&] { note("held 2"); }));
  handed_on.Wait();
  base::Event other_ran;
  ASSERT_TRUE(other.Post([&] {
    note("other");
    other_ran.Set();
  }));
  other_ran.Wait();  // the only worker was free for it
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(done, std::vector<std::string>{"other"});
  }
  lock_released.Set();
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mu);
    return done.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(done, (std::vector<std::string>{"other", "held 1", "held 2"}));
}

// Close drops what has not started (destroying it unrun), waits for the running item and for a
// held strand's Resume, and refuses later posts.
TEST(WorkPool, CloseDropsPendingItemsAndWaitsForTheRunningOne) {
  WorkPool pool("test-pool", 2);
  WorkPool waiters("test-wait", 1);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "running");
    auto strand = std::make_unique<Strand>(pool);
    base::Event started, finish;
    std::atomic<bool> finished{false};
    std::atomic<int> ran{0};
    auto dropped = std::make_shared<int>(0);
    ASSERT_TRUE(strand->Post([&] {
      if (held) {
        strand->Hold();
        ASSERT_TRUE(waiters.Post([&] {
          started.Set();
          finish.Wait();
          finished = true;
          strand->Resume();
        }));
        return;
      }
      started.Set();
      finish.Wait();
      finished = true;
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(strand->Post([&, dropped] { ++ran; }));
    started.Wait();
    EXPECT_EQ(dropped.use_count(), 6);
    std::thread closer([&] { strand->Close(); });
    // The pending items go at once; the closer waits for the running one.
    ASSERT_TRUE(base::Eventually([&] { return dropped.use_count() == 1; }));
    EXPECT_FALSE(finished.load());
    finish.Set();
    closer.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(strand->Post([&] { ++ran; }));
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST(WorkPool, HoldOutsideAnItemAndCloseFromOwnItemAreBugs) {
  WorkPool pool("test-pool", 1);
  Strand strand(pool);
  EXPECT_THROW(strand.Hold(), base::BugPanic);
  std::atomic<bool> threw{false};
  base::Event done;
  ASSERT_TRUE(strand.Post([&] {
    try {
      strand.Close();
    } catch (const base::BugPanic&) {
      threw = true;
    }
    done.Set();
  }));
  done.Wait();
  EXPECT_TRUE(threw.load());
}

}  // namespace
}  // namespace watcher
