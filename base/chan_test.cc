#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/test_hook.h"

namespace base {
namespace {

// Bounds waits that only run out when the code under test is broken.
Context Bounded(CancelFunc* keep) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  *keep = cancel;
  return ctx;
}

// Reached once a thread is queued in a blocking wait: what the test does next takes the wake-up
// path.
constexpr char kBlocked[] = "base.wait.blocked";

TEST(ChanTest, HandOverSucceedsOnlyWhenTheReceiverTookTheItem) {
  // A sender racing its own cancellation against a receiver: kOk must mean "received", and a
  // cancelled send must leave nothing behind for a later receiver.
  for (int i = 0; i < 300; ++i) {
    Chan<int> ch(0);
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> got{-1};
    std::thread receiver([&] {
      auto [rctx, rcancel] = WithCancel(Background());
      std::thread stopper([&, rc = rcancel] {
        cancel();
        rc();
      });
      auto r = ch.Recv(rctx);
      if (r.ok()) got = *r.value;
      stopper.join();
    });
    ChanStatus st = ch.Send(i, ctx);
    receiver.join();
    if (st == ChanStatus::kOk) {
      EXPECT_EQ(got.load(), i);
    } else {
      EXPECT_EQ(st, ChanStatus::kCancelled);
      EXPECT_EQ(got.load(), -1);
      EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
    }
  }
}

TEST(ChanTest, CapacityZeroHasNoBuffer) {
  Chan<std::string> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend("x"));
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);

  CancelFunc keep;
  Context ctx = Bounded(&keep);
  std::thread sender([&] { EXPECT_EQ(ch.Send("hello", ctx), ChanStatus::kOk); });
  auto r = ch.Recv(ctx);
  sender.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "hello");
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, BufferedKeepsOrderAndPushesBack) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(99));
  EXPECT_EQ(ch.Len(), 3u);

  // A sender on the full queue waits; the place freed by a receive goes to it, behind the rest.
  CancelFunc keep;
  Context ctx = Bounded(&keep);
  std::thread sender([&] { EXPECT_EQ(ch.Send(3, ctx), ChanStatus::kOk); });
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    auto r = ch.Recv(ctx);
    ASSERT_TRUE(r.ok());
    got.push_back(*r.value);
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ChanTest, CloseWakesEveryWaiterAndDrainsFirst) {
  if (!TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks of a debug build";
  // Receivers blocked on an empty queue.
  {
    TestHooks hooks;
    Chan<int> ch(0);
    std::vector<std::thread> ts;
    std::atomic<int> closed{0};
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        if (ch.Recv().status == ChanStatus::kClosed) ++closed;
      });
    }
    ASSERT_TRUE(hooks.WaitFor(kBlocked, 4));
    EXPECT_TRUE(ch.Close());
    EXPECT_FALSE(ch.Close());
    for (auto& t : ts) t.join();
    EXPECT_EQ(closed.load(), 4);
  }
  // Senders blocked on a full queue; buffered items are still delivered after the close.
  {
    TestHooks hooks;
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(1));
    std::vector<std::thread> ts;
    std::atomic<int> closed{0};
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back([&, i] {
        if (ch.Send(10 + i) == ChanStatus::kClosed) ++closed;
      });
    }
    ASSERT_TRUE(hooks.WaitFor(kBlocked, 3));
    ch.Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(closed.load(), 3);
    auto r = ch.Recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, 1);
    EXPECT_EQ(ch.Recv().status, ChanStatus::kClosed);
    EXPECT_EQ(ch.Send(5), ChanStatus::kClosed);
    EXPECT_FALSE(ch.TrySend(5));
  }
}

TEST(ChanTest, CancellationEndsBlockedSendAndReceive) {
  if (!TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks of a debug build";
  TestHooks hooks;
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Chan<int> empty(0);
  auto [ctx, cancel] = WithCancel(Background());
  ChanStatus send_status = ChanStatus::kOk;
  ChanStatus recv_status = ChanStatus::kOk;
  std::thread s([&] { send_status = full.Send(1, ctx); });
  std::thread r([&] { recv_status = empty.Recv(ctx).status; });
  ASSERT_TRUE(hooks.WaitFor(kBlocked, 2));
  cancel();
  s.join();
  r.join();
  EXPECT_EQ(send_status, ChanStatus::kCancelled);
  EXPECT_EQ(recv_status, ChanStatus::kCancelled);
  // The cancelled send left the queue as it was.
  EXPECT_EQ(full.Len(), 1u);
  // An already-ended context refuses a wait that would block.
  EXPECT_EQ(empty.Recv(ctx).status, ChanStatus::kCancelled);
}

TEST(ChanTest, MoveOnlyItems) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  auto r = ch.Recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r.value, 7);
}

TEST(ChanTest, ManyProducersAndConsumersDeliverEachItemOnce) {
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
    std::vector<std::thread> producers, consumers;
    std::vector<std::vector<int>> got(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          EXPECT_EQ(ch.Send(p * kPerProducer + i), ChanStatus::kOk);
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (true) {
          auto r = ch.Recv();
          if (!r.ok()) return;
          got[c].push_back(*r.value);
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    std::multiset<int> all;
    for (auto& g : got) all.insert(g.begin(), g.end());
    ASSERT_EQ(all.size(), size_t{kProducers * kPerProducer});
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size());
  }
}

}  // namespace
}  // namespace base
