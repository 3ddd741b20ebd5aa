#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/eventually.h"

namespace base {
namespace {

// A counter whose updates are only correct when the lock excludes the other writers.
struct Counter {
  Mutex mu;
  CondVar cv;
  int n ORV_GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ExcludesAndHandsOverThroughTheCondition) {
  Counter c;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        MutexLock lock(c.mu);
        int v = c.n;  // a torn update loses increments
        c.n = v + 1;
        c.cv.SignalAll();
      }
    });
  }
  {
    MutexLock lock(c.mu);
    while (c.n < kThreads * kEach) c.cv.Wait(c.mu);
    EXPECT_EQ(c.n, kThreads * kEach);
  }
  for (auto& t : ts) t.join();
}

TEST(MutexTest, ScopedLockLetsGoForAStretchAndTakesItBack) {
  Mutex mu;
  MutexLock lock(mu);
  EXPECT_FALSE(mu.TryLock());
  lock.Unlock();
  std::thread other([&] {
    MutexLock l(mu);  // would deadlock if Unlock had not let go
  });
  other.join();
  lock.Lock();
  std::atomic<bool> took{false};
  std::thread again([&] { took = mu.TryLock(); });
  again.join();
  EXPECT_FALSE(took.load());
}  // the destructor releases the retaken lock: a leak would hang the next test's TryLock

TEST(MutexTest, TimedWaitReportsTheDeadline) {
  Counter c;
  MutexLock lock(c.mu);
  // Nobody signals: the wait must come back, and say the deadline passed.
  EXPECT_FALSE(c.cv.WaitFor(c.mu, std::chrono::milliseconds(1)));
  EXPECT_FALSE(c.cv.WaitUntil(c.mu, std::chrono::steady_clock::now()));
}

TEST(MutexTest, ReadersShareWritersExclude) {
  struct {
    SharedMutex mu;
    int value ORV_GUARDED_BY(mu) = 0;
  } g;
  std::atomic<int> readers_in{0};
  std::atomic<bool> both_seen{false};
  auto reader = [&] {
    ReaderMutexLock lock(g.mu);
    ++readers_in;
    // Both readers are inside at once, or this never comes true and the test fails at the bound.
    both_seen = Eventually([&] { return readers_in.load() == 2; });
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  EXPECT_TRUE(both_seen.load());
  {
    WriterMutexLock lock(g.mu);
    g.value = 1;
  }
  std::thread w([&] {
    WriterMutexLock lock(g.mu);
    ++g.value;
  });
  w.join();
  ReaderMutexLock lock(g.mu);
  EXPECT_EQ(g.value, 2);
}

}  // namespace
}  // namespace base
