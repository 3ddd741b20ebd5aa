/*
 * Drives the client's watches and full reads against a scripted store and a fake clock. Tests
 * queue pages for reads and outcomes for watch cycles in Store; the transport calls it on the
 * thread that submits a request, and a cycle without an outcome blocks there. Progress is seen
 * through the recorded requests and the watch channel, while retry delays and the offer of a final
 * response move only when the fake clock is advanced. Scripting order matters: a page that a
 * re-read needs has to be queued before the cycle outcome that triggers it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "kvstore/kvstore.h"
#include "kvstore/test_transport.h"

namespace kvstore {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Outcome;
using testing::ReplyBytes;
using testing::ScriptedTransport;
using testing::SentRequest;
using testing::WireItem;
namespace dwexerr = dwex_io::dwexerr;

constexpr auto kWait = 30s;  // real-time bound, reached only on failure, not under load

// A store that answers reads from a list of pages and watch cycles from a script; a cycle with
// nothing scripted waits until its context ends.
class Store {
 public:
  // Records the request before answering it, so that a test can see a cycle that is still waiting.
  // A read is answered at once, while a watch cycle holds its calling thread here.
  Outcome Handle(const Bytes& req, const base::Context& ctx) {
    SentRequest s = testing::ParseSent(req);
    std::unique_lock lock(mu_);
    if (s.op == opWatchRange) {
      watches_.push_back(s);
      cv_.notify_all();
      while (true) {
        // Takes the oldest outcome that fits this key and leaves the others in place, so watches
        // on different keys can share one script.
        for (auto it = cycles_.begin(); it != cycles_.end(); ++it) {
          if (it->first.empty() || it->first == s.key) {
            // Copied out before the erase, which destroys the queued element.
            Outcome o = it->second;
            cycles_.erase(it);
            return o;
          }
        }
        // Checked only after the script was searched, so an outcome that is already queued wins
        // over a context that has ended.
        if (ctx.IsDone()) return {ctx.Err(), {}};
        // The end of a context does not notify cv_, so the wait is cut into short slices to notice
        // it. The lock is released meanwhile, which lets tests add outcomes.
        cv_.wait_for(lock, 2ms);
      }
    }
    reads_.push_back(s);
    cv_.notify_all();
    // Running out of pages is a network error to the client; some tests use this to make a re-read
    // fail.
    if (pages_.empty()) return {dwexerr::ErrNet, {}};
    Outcome o = pages_.front();
    // With repetition on, the last page stays and answers later reads too. With it off, a page
    // answers one read, and the read after the last page fails.
    if (pages_.size() > 1 || !repeat_last_page_) pages_.pop_front();
    return o;
  }

  void AddPage(Outcome o) {
    std::lock_guard lock(mu_);
    pages_.push_back(std::move(o));
  }
  void RepeatLastPage(bool on) {
    std::lock_guard lock(mu_);
    repeat_last_page_ = on;
  }
  // Answers the next watch cycle of `key` (any key when empty).
  void AddCycle(Outcome o, std::string key = "") {
    std::lock_guard lock(mu_);
    cycles_.emplace_back(std::move(key), std::move(o));
    cv_.notify_all();
  }
  // Waits until n watch requests arrived; returns them.
  std::vector<SentRequest> WaitWatches(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the list comes back shorter than n, so a caller that indexes it depends on the
    // requests having arrived.
    cv_.wait_for(lock, kWait, [&] { return watches_.size() >= n; });
    return watches_;
  }
  std::vector<SentRequest> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  size_t Watches() {
    std::lock_guard lock(mu_);
    return watches_.size();
  }

 private:
  // Guards the fields below, which the client's threads and the test thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> pages_;
  bool repeat_last_page_ = true;
  std::deque<std::pair<std::string, Outcome>> cycles_;
  std::vector<SentRequest> watches_;
  std::vector<SentRequest> reads_;
};

struct Fixture {
  Fixture() {
    transport = std::make_shared<ScriptedTransport>(
        [this](const Bytes& req, const base::Context& ctx) { return store.Handle(req, ctx); });
    ClientOptions o;
    o.clock = &clock;
    client = NewClient(transport, o);
  }
  // Destroys the client on a helper thread while this one keeps the fake clock moving. Resetting
  // it directly could block for good, because a watch waiting on the clock would have nobody to
  // advance it.
  ~Fixture() {
    // Watches whose final response nobody takes wait for the clock.
    std::atomic<bool> gone{false};
    std::thread t([&] {
      client.reset();
      gone = true;
    });
    while (!gone) {
      // The short real-time bound brings the loop back to check gone when no watch is waiting on
      // the clock.
      if (clock.BlockUntilWaiters(1, 10ms)) clock.Advance(250ms);
    }
    t.join();
  }

  // The client gets a raw pointer to the clock, and its transport calls into the store, so both
  // are declared before it and outlive it.
  base::FakeClock clock;
  Store store;
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<Client> client;
  base::Context ctx;
};

// Takes one response within the real-time bound. On a failure it records the error and returns a
// default response, so the caller's checks go on without reading an absent value.
WatchResponse Next(const WatchChan& ch) {
  auto [cctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto r = ch->Recv(cctx);
  cancel();
  EXPECT_TRUE(r.ok()) << "no response";
  return r.ok() ? *r.value : WatchResponse{};
}

// Expects the two steps of an ending: one last response marked Closed, without items and with the
// wanted error, and then a closed channel. Any response still in the queue has to be taken first,
// or it is mistaken for the last one.
void ExpectEnd(const WatchChan& ch, const base::Error& want) {
  WatchResponse last = Next(ch);
  EXPECT_TRUE(last.Closed);
  EXPECT_TRUE(last.KVs.empty());
  if (want == nullptr) {
    EXPECT_EQ(last.Error, nullptr) << base::ErrText(last.Error);
  } else {
    EXPECT_TRUE(base::Is(last.Error, want)) << base::ErrText(last.Error);
  }
  auto [cctx, cancel] = base::WithTimeout(base::Background(), kWait);
  EXPECT_EQ(ch->Recv(cctx).status, base::ChanStatus::kClosed);
  cancel();
}

std::vector<std::string> Keys(const KVList& l) {
  std::vector<std::string> out;
  for (const auto& kv : l) out.push_back(kv->Key);
  return out;
}

TEST(WatchTest, SingleKeyCyclesFromTheInitialRead) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(100, {{"k", "v1", 90}})});
  auto [ch, stop] = f.client->Watch(f.ctx, "k");
  // Read without waiting: the first read is finished by the time Watch returns.
  auto reads = f.store.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].op, opGetRange);
  // A single key is asked for as the range from "k" up to "k" plus a zero byte. No other key fits
  // in between, because that is the very next string in byte order.
  EXPECT_EQ(reads[0].end, std::string("k\0", 2));

  f.store.AddCycle({dwexerr::ErrResponseTimeout, {}});  // nothing new: repeat, same generation
  f.store.AddCycle({nullptr, ReplyBytes(102, {{"k", "v2", 101}})});
  // The three requests are the timed-out cycle, its repeat, which brings "v2", and the cycle after
  // it. The third is sent before the test has taken the response from the channel.
  auto w = f.store.WaitWatches(3);
  ASSERT_GE(w.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w[i].op, opWatchRange);
    EXPECT_EQ(w[i].key, "k");
    EXPECT_EQ(w[i].end, std::string("k\0", 2));
    EXPECT_EQ(w[i].storage_generation, 100u);
  }
  // The next cycle starts from the newest item's generation, 101, although the reply and the
  // response carry the store generation 102.
  EXPECT_EQ(w[2].storage_generation, 101u);

  WatchResponse r = Next(ch);
  EXPECT_FALSE(r.Closed);
  EXPECT_EQ(r.StorageGeneration, 102u);
  ASSERT_EQ(r.KVs.size(), 1u);
  EXPECT_EQ(*r.KVs[0], (KV{"k", "v2", 101, 0, {}}));

  stop();
  ExpectEnd(ch, nullptr);
  stop();  // again: nothing happens
}

TEST(WatchTest, OutdatedGenerationRereadsAndDeliversTheDifference) {
  Fixture f;
  // Each page must answer one read only, since the re-read has to see a different state from the
  // first read.
  f.store.RepeatLastPage(false);
  f.store.AddPage({nullptr, ReplyBytes(10, {{"a", "", 5}, {"b", "", 6, 10}, {"c", "", 7}})});
  f.store.AddPage({nullptr, ReplyBytes(20, {{"a", "", 5}, {"c", "", 12}, {"d", "", 15}})});
  auto [ch, stop] = f.client->Watch(f.ctx, "/p/", {WithPrefix()});
  // The second page is already queued, so the re-read that this outcome causes finds it.
  f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
  WatchResponse r = Next(ch);
  EXPECT_EQ(r.StorageGeneration, 20u);
  ASSERT_EQ(r.KVs.size(), 3u);
  // The order is by generation: "b" is gone and keeps 6, "c" went from 7 to 12, and "d" is new at
  // 15. "b" had a time to live, hence Expired as well; "a" is at 5 in both pages and is left out.
  EXPECT_EQ(*r.KVs[0], (KV{"b", "", 6, Deleted | Expired, 10s}));
  EXPECT_EQ(*r.KVs[1], (KV{"c", "", 12, 0, {}}));
  EXPECT_EQ(*r.KVs[2], (KV{"d", "", 15, 0, {}}));
  // The re-read holds every change up to its own generation: the watch goes on from there.
  auto w = f.store.WaitWatches(2);
  EXPECT_EQ(w[1].storage_generation, 20u);
  // The prefix "/p/" ends at "/p0", because '0' is the byte after '/'.
  EXPECT_EQ(w[1].end, "/p0");

  // A newest deletion continues from the re-read's store generation.
  f.store.AddPage({nullptr, ReplyBytes(40, {{"a", "", 5}, {"c", "", 12}})});
  f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
  r = Next(ch);
  ASSERT_EQ(r.KVs.size(), 1u);
  // "d" was stored at 15. Its deletion is the newest change and therefore carries 40, the
  // generation of the re-read.
  EXPECT_EQ(*r.KVs[0], (KV{"d", "", 40, Deleted, {}}));
  w = f.store.WaitWatches(3);
  EXPECT_EQ(w[2].storage_generation, 40u);
  stop();
  ExpectEnd(ch, nullptr);
}

// A deletion the watch delivered stays in its state; a later re-read, which no longer holds the
// key, must not report it a second time: a consumer that stops a group's watcher on a deleted
// node key would act on it again.
TEST(WatchTest, RereadDoesNotRepeatDeletionsAlreadyReported) {
  Fixture f;
  f.store.RepeatLastPage(false);
  f.store.AddPage({nullptr, ReplyBytes(10, {{"/p/a", "", 5}, {"/p/b", "", 6}})});
  auto [ch, stop] = f.client->Watch(f.ctx, "/p/", {WithPrefix()});
  // This leaves "/p/b" in the watch's state as a deleted item at 11.
  f.store.AddCycle({nullptr, ReplyBytes(11, {{"/p/b", "", 11, 0, Deleted}})});
  WatchResponse r = Next(ch);
  ASSERT_EQ(r.KVs.size(), 1u);
  EXPECT_EQ(r.KVs[0]->Flags, Deleted);

  std::vector<WireItem> live = {{"/p/a", "", 5}};
  for (uint64_t reread : {20, 30}) {
    SCOPED_TRACE(reread);
    // Neither re-read page holds "/p/b". The first equals the state apart from that key, so the
    // re-read itself yields no change and no response.
    f.store.AddPage({nullptr, ReplyBytes(reread, live)});
    // Prepares the next round's page: after the re-read at 20 the cycle below delivers "/p/c" at
    // 21, so the page at 30 has to hold it at 21 to show no difference.
    live = {{"/p/a", "", 5}, {"/p/c", "", reread + 1}};
    f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
    f.store.AddCycle({nullptr, ReplyBytes(reread + 1, {{"/p/c", "", reread + 1}})});
    r = Next(ch);
    // The first response of the round is already the one for "/p/c". A repeated deletion of "/p/b"
    // would arrive before it and fail here.
    EXPECT_EQ(Keys(r.KVs), (std::vector<std::string>{"/p/c"}));
  }
  // The requests start from 10, 11, 20, 21, 30 and 31. The third and the fifth are those that
  // follow a re-read, and they start from its store generation.
  auto w = f.store.WaitWatches(6);
  ASSERT_GE(w.size(), 6u);
  EXPECT_EQ(w[2].storage_generation, 20u);
  EXPECT_EQ(w[4].storage_generation, 30u);
  stop();
  ExpectEnd(ch, nullptr);
}

TEST(WatchTest, FailedRereadKeepsTheStateForTheNextOne) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(10, {{"a", "", 5}, {"b", "", 6}})});
  // Set before Watch, so the first read uses up the only page and the re-read finds none.
  f.store.RepeatLastPage(false);
  auto [ch, stop] = f.client->Watch(
      f.ctx, "/p/",
      {WithPrefix(), WithErrorHandler([](const base::Error&) { return base::Error(); })});
  f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});  // re-read fails: no pages
  // Once the watch waits on the clock, the re-read has failed. Adding the page any earlier could
  // let that re-read succeed.
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1, kWait));
  f.store.AddPage({nullptr, ReplyBytes(30, {{"a", "", 5}})});
  f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
  f.clock.Advance(10ms);
  WatchResponse r = Next(ch);
  ASSERT_EQ(r.KVs.size(), 1u);
  // "b" can only be reported if the state from the first read survived the failed re-read. It was
  // stored at 6, and as the newest change it takes 30.
  EXPECT_EQ(*r.KVs[0], (KV{"b", "", 30, Deleted, {}}));
  stop();
  ExpectEnd(ch, nullptr);
}

TEST(WatchTest, RetryDelaysGrowAndReset) {
  Fixture f;
  std::atomic<int> handled{0};
  f.store.AddPage({nullptr, ReplyBytes(10, {})});
  auto [ch, stop] = f.client->Watch(f.ctx, "k", {WithErrorHandler([&](const base::Error& e) {
                                      EXPECT_TRUE(base::Is(e, dwexerr::ErrNet));
                                      ++handled;
                                      return base::Error();
                                    })});
  // Each delay doubles the one before, from 10ms up to 5120ms; the next doubling would be 10240ms
  // and is held at 10000ms.
  const std::vector<std::chrono::milliseconds> want = {
      10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 5120ms, 10000ms, 10000ms};
  f.store.AddCycle({dwexerr::ErrNet, {}});
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(f.clock.BlockUntilWaiters(1, kWait));
    // Stops one nanosecond short of the delay, so the check below catches a wait that is too
    // short, and the last nanosecond catches one that is too long.
    f.clock.Advance(want[i] - 1ns);
    EXPECT_EQ(f.clock.Waiters(), 1) << "woke before its delay";
    // Queued while the watch still sleeps, so the retry fails as soon as it is sent.
    f.store.AddCycle({dwexerr::ErrNet, {}});
    f.clock.Advance(1ns);
    // One request came before the first delay and each round adds one, which makes i + 2. Waiting
    // for it keeps the next round from meeting the sleep that just ended.
    f.store.WaitWatches(i + 2);
  }
  // One good cycle starts the series again.
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1, kWait));
  // Both outcomes are queued before the clock moves: the retry after the 10s delay succeeds, and
  // the cycle following it fails at once.
  f.store.AddCycle({nullptr, ReplyBytes(12, {{"k", "", 11}})});
  f.store.AddCycle({dwexerr::ErrNet, {}});
  f.clock.Advance(10s);
  EXPECT_EQ(Next(ch).KVs.size(), 1u);
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1, kWait));
  // The success has reset the series, so this delay is 10ms again and not 10s.
  f.clock.Advance(10ms - 1ns);
  EXPECT_EQ(f.clock.Waiters(), 1);
  f.clock.Advance(1ns);
  // There are 13 failed cycles up to the end of the loop, then the good one, one more failure, and
  // the retry after it: 12 + 4 = 16 requests.
  f.store.WaitWatches(want.size() + 4);
  // The handler saw the 13 failures of the series and the one after the good cycle, which is 12 +
  // 2.
  EXPECT_EQ(handled.load(), static_cast<int>(want.size()) + 2);
  stop();
  ExpectEnd(ch, nullptr);
}

TEST(WatchTest, WaysAWatchEnds) {
  struct Case {
    const char* name;
    bool handler;
    base::Error handler_answer;
    base::Error cycle_err;
    base::Error want;
  };
  const base::Error refusal = base::NewError("enough");
  std::vector<Case> cases = {
      {"no handler: first failure", false, nullptr, dwexerr::ErrNet, dwexerr::ErrNet},
      {"no memory ends even with a handler", true, nullptr, dwexerr::ErrNoMem, dwexerr::ErrNoMem},
      {"handler refuses", true, refusal, dwexerr::ErrNet, refusal},
      {"protocol error without handler", false, nullptr, dwexerr::ErrProtocol,
       dwexerr::ErrProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store.AddPage({nullptr, ReplyBytes(10, {})});
    OpOpts opts;
    int calls = 0;
    if (c.handler) {
      opts.push_back(WithErrorHandler([&](const base::Error&) {
        ++calls;
        return c.handler_answer;
      }));
    }
    // Queued before the watch starts, so its first cycle already meets the error.
    f.store.AddCycle({c.cycle_err, {}});
    auto [ch, stop] = f.client->Watch(f.ctx, "k", opts);
    ExpectEnd(ch, c.want);
    // The handler runs once where it refuses. It is not asked about ErrNoMem, so that case counts
    // zero although a handler is set.
    EXPECT_EQ(calls, c.handler && c.handler_answer ? 1 : 0);
  }
}

TEST(WatchTest, MalformedCycleReplyIsAFailure) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(10, {})});
  Bytes bad = ReplyBytes(11, {{"k", "", 11}});
  // The item starts at 104, after 48 library bytes and a 56-byte header, and its key size lies 40
  // bytes into it. The whole reply has 161 bytes, so a key of 1000 cannot fit.
  testing::Set32(bad, 104 + 40, 1000);  // key beyond the reply
  f.store.AddCycle({nullptr, bad});
  auto [ch, stop] = f.client->Watch(f.ctx, "k");
  ExpectEnd(ch, dwexerr::ErrProtocol);
}

TEST(WatchTest, FailedFirstReadIsTheOnlyResponse) {
  Fixture f;
  f.store.AddPage({dwexerr::ErrMDSNotMaster, {}});
  auto [ch, stop] = f.client->Watch(f.ctx, "k");
  ExpectEnd(ch, dwexerr::ErrMDSNotMaster);
  // The watch ends before any cycle is sent.
  EXPECT_EQ(f.store.Watches(), 0u);
}

TEST(WatchTest, UnallocatableCycleEndsDespiteAHandler) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(10, {})});
  int calls = 0;
  // The read is served; every later allocation fails.
  auto transport = f.transport;
  auto [ch, stop] = [&] {
    f.transport->SetAllocError(nullptr);
    return f.client->Watch(f.ctx, "k",
                           {WithErrorHandler([&](const base::Error&) {
                              ++calls;
                              return base::Error();
                            }),
                            [transport](OpCtx& r) {
                              // The option is applied to the watch request too, and before its
                              // message is allocated. Setting the error at that point lets the
                              // first read through and fails the cycle.
                              if (r.op == opWatchRange) {
                                transport->SetAllocError(dwexerr::ErrUnavail);
                              }
                            }});
  }();
  ExpectEnd(ch, dwexerr::ErrUnavail);
  // A message that cannot be allocated ends the watch without asking the handler, unlike an error
  // that a cycle returns.
  EXPECT_EQ(calls, 0);
}

TEST(WatchTest, CancellingTheCallersContextEndsWithItsError) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(10, {})});
  auto [cctx, cancel] = base::WithCancel(base::Background());
  auto [ch, stop] = f.client->Watch(cctx, "k");
  // Makes sure that the cancellation meets a cycle already waiting in the store.
  f.store.WaitWatches(1);
  cancel();
  // The final response is offered only while the caller's context lives: it may be dropped.
  auto [tctx, tcancel] = base::WithTimeout(base::Background(), kWait);
  auto r = ch->Recv(tctx);
  if (r.ok()) {
    EXPECT_TRUE(r.value->Closed);
    EXPECT_TRUE(base::Is(r.value->Error, base::ErrCanceled));
    // With the final response taken, the next receive has to find the channel closed, the same
    // state as when it was dropped.
    r = ch->Recv(tctx);
  }
  EXPECT_EQ(r.status, base::ChanStatus::kClosed);
  tcancel();
}

// A consumer that keeps the queue empty always learns why the watch ended, even when the end
// is its own context's: the final response finds room at once.
TEST(WatchTest, FinalResponseWithRoomIsNeverDropped) {
  // Runs many rounds because the free room and the cancelled context compete: a choice that could
  // go either way might pass a single round by luck.
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    f.store.AddPage({nullptr, ReplyBytes(10, {})});
    auto [cctx, cancel] = base::WithCancel(base::Background());
    auto [ch, stop] = f.client->Watch(cctx, "k");
    f.store.WaitWatches(1);
    cancel();
    auto [tctx, tcancel] = base::WithTimeout(base::Background(), kWait);
    auto r = ch->Recv(tctx);
    // Unlike the test above, a missing final response is a failure here, because nothing was ever
    // put in the queue.
    ASSERT_TRUE(r.ok()) << "round " << round;
    EXPECT_TRUE(r.value->Closed);
    EXPECT_TRUE(base::Is(r.value->Error, base::ErrCanceled));
    EXPECT_EQ(ch->Recv(tctx).status, base::ChanStatus::kClosed);
    tcancel();
  }
}

TEST(WatchTest, CloseEndsWatchesWhoseConsumersDoNotRead) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(10, {})});
  auto [ch1, stop1] = f.client->Watch(f.ctx, "a");
  // The consumer leaves one response in the queue and the next one waiting for room.
  f.store.AddCycle({nullptr, ReplyBytes(11, {{"a", "", 11}})}, "a");
  // Both outcomes carry the key "a", so the watches on "b" and "c" further down cannot take them.
  f.store.AddCycle({nullptr, ReplyBytes(12, {{"a", "", 12}})}, "a");
  f.store.WaitWatches(2);

  // Starts with an error, so the later comparison with nullptr shows that Close really returned
  // success.
  base::Error closed = base::NewError("not returned");
  // Close waits for the watch to finish, and the watch waits for the clock, so it has to run
  // beside the thread that advances the clock.
  std::thread t([&] { closed = f.client->Close(f.ctx); });
  // The finishing watch offers its final response on the clock; advance past the offer.
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1, kWait));
  f.clock.Advance(250ms);
  t.join();
  EXPECT_EQ(closed, nullptr);
  // The response queued before Close, with the item at 11, is still delivered. The one at 12 that
  // waited for room is lost too, as the closed channel below shows.
  EXPECT_EQ(Next(ch1).KVs.size(), 1u);  // the final response was dropped
  auto [tctx, tcancel] = base::WithTimeout(base::Background(), kWait);
  EXPECT_EQ(ch1->Recv(tctx).status, base::ChanStatus::kClosed);
  tcancel();

  // The client stays usable.
  auto [ch2, stop2] = f.client->Watch(f.ctx, "b");
  stop2();
  ExpectEnd(ch2, nullptr);

  // A context that has ended: Close gives up with its error.
  auto [ch3, stop3] = f.client->Watch(f.ctx, "c");
  f.store.AddCycle({nullptr, ReplyBytes(13, {{"c", "", 13}})}, "c");
  f.store.AddCycle({nullptr, ReplyBytes(14, {{"c", "", 14}})}, "c");
  auto [dctx, dcancel] = base::WithCancel(base::Background());
  dcancel();
  // The watch on "c" may still be blocked on its full queue; the fixture's destructor ends it
  // while advancing the clock.
  EXPECT_EQ(f.client->Close(dctx), base::ErrCanceled);
}

// Three pages: generation 100, 103, 105; the catch-up runs from 100 up to 105.
void ScriptThreePages(Store& s, ItemFlag expiry_flags) {
  s.AddPage({nullptr, ReplyBytes(100, {{"/p/a1", "", 50}, {"/p/a2", "", 60}}, MoreData)});
  s.AddPage({nullptr, ReplyBytes(103, {{"/p/a3", "", 101}}, MoreData)});
  s.AddPage({nullptr, ReplyBytes(105, {{"/p/a4", "", 104}})});
  // With the end at 105, "/p/a6" at 106 is the first item beyond it and stops the merge. "/p/a7"
  // stays out as well, although its own generation is 104, because it comes after that item.
  s.AddCycle({nullptr, ReplyBytes(106, {{"/p/a2", "new", 102},
                                        {"/p/a5", "", 103},
                                        {"/p/a1", "", 105, 30, expiry_flags},
                                        {"/p/a6", "", 106},
                                        {"/p/a7", "", 104}})});
}

TEST(GetFullTest, ThreePagesCatchUpAndDropVanishedKeys) {
  // An item marked Expired, Deleted or both has to vanish from the result in the same way.
  for (ItemFlag flags : {Expired, Expired | Deleted, Deleted}) {
    SCOPED_TRACE(flags);
    Fixture f;
    ScriptThreePages(f.store, flags);
    auto [r, err] = f.client->GetFull(f.ctx, "/p/", {WithPrefix()});
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(r.StorageGeneration, 105u);
    EXPECT_EQ(Keys(r.KVs), (std::vector<std::string>{"/p/a2", "/p/a3", "/p/a4", "/p/a5"}));
    // The first page held "/p/a2" at 60; the catch-up replaced it with the item at 102.
    EXPECT_EQ(r.KVs[0]->Value, "new");

    auto reads = f.store.Reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].flags, 0u);
    // A further page starts from the last key of the page before, and SkipEqual keeps that key
    // from being returned twice.
    EXPECT_EQ(reads[1].key, "/p/a2");
    EXPECT_EQ(reads[1].flags, SkipEqual);
    // The end still comes from the prefix asked for. Derived from the new start key "/p/a2" it
    // would be "/p/a3" and cut the range short.
    EXPECT_EQ(reads[1].end, "/p0");
    EXPECT_EQ(reads[2].key, "/p/a3");
    auto w = f.store.WaitWatches(1);
    // The catch-up starts from the first page's generation, not the last one's: a change to
    // "/p/a1" after 100 shows in no later page.
    EXPECT_EQ(w[0].storage_generation, 100u);
    EXPECT_EQ(w[0].flags & NonBlocking, NonBlocking);
    EXPECT_EQ(w[0].end, "/p0");
  }
}

// The store compacted while the pages were read: the catch-up re-reads the range, and the result
// is that re-read, without the keys deleted meanwhile, whatever their place in the changes.
TEST(GetFullTest, CatchUpThatRereadsGivesExactlyTheLiveKeys) {
  struct Case {
    const char* name;
    std::vector<WireItem> reread;
    std::vector<std::string> want;
  };
  // The last page is at 105. In the first case the deletion of "/p/a1" is the newest change and is
  // raised to 110; in the second it keeps 50 and "/p/a3" at 108 follows it. Both lie partly beyond
  // 105, yet the deletion has to take effect.
  std::vector<Case> cases = {
      {"the deletion is the newest change",
       {{"/p/a2", "", 60}, {"/p/a3", "", 101}},
       {"/p/a2", "/p/a3"}},
      {"an older deletion before a newer change",
       {{"/p/a2", "", 60}, {"/p/a3", "new", 108}},
       {"/p/a2", "/p/a3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store.RepeatLastPage(false);
    f.store.AddPage({nullptr, ReplyBytes(100, {{"/p/a1", "", 50}, {"/p/a2", "", 60}}, MoreData)});
    f.store.AddPage({nullptr, ReplyBytes(105, {{"/p/a3", "", 101}})});
    f.store.AddPage({nullptr, ReplyBytes(110, c.reread)});
    f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
    auto [r, err] = f.client->GetFull(f.ctx, "/p/", {WithPrefix()});
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(Keys(r.KVs), c.want);
    // The result carries the re-read's generation instead of the last page's 105.
    EXPECT_EQ(r.StorageGeneration, 110u);
    EXPECT_EQ(f.store.Reads().size(), 3u);
  }
}

TEST(GetFullTest, CatchUpEndsAtAnEmptyResponse) {
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(7, {{"a", "", 3}}, MoreData)});
  f.store.AddPage({nullptr, ReplyBytes(9, {{"b", "", 8}})});
  // The pages are at 7 and 9, so the catch-up has to reach 9. An item at exactly 9 still belongs
  // to it and replaces "a" at 3, and a further cycle follows.
  f.store.AddCycle({nullptr, ReplyBytes(9, {{"a", "", 9}})});  // newer than 9? no: merged
  // An empty reply means that nothing is left to merge and ends the catch-up.
  f.store.AddCycle({nullptr, ReplyBytes(9, {})});
  auto [r, err] = f.client->GetFull(f.ctx, "a", {WithFromKey()});
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(r.KVs.size(), 2u);
  EXPECT_EQ(r.KVs[0]->Generation, 9u);
  EXPECT_EQ(f.store.WaitWatches(2)[1].storage_generation, 9u);
}

TEST(GetFullTest, OnePageNeedsNoCatchUp) {
  Fixture f;
  // Without MoreData the page is the whole range as of one generation, so there is nothing to
  // catch up on.
  f.store.AddPage({nullptr, ReplyBytes(7, {{"a", "", 3}})});
  auto [r, err] = f.client->GetFull(f.ctx, "a", {WithFromKey()});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.KVs.size(), 1u);
  EXPECT_EQ(f.store.Watches(), 0u);
}

TEST(GetFullTest, FailuresGiveNoPartialResult) {
  struct Case {
    const char* name;
    std::vector<Outcome> pages;
    std::vector<Outcome> cycles;
    base::Error want;
  };
  // A cut-short page without items leaves no last key from which to ask for the next page, so it
  // counts as a protocol error. In the last case the pages at 7 and 8 call for a catch-up, and its
  // first cycle fails.
  std::vector<Case> cases = {
      {"second page fails",
       {{nullptr, ReplyBytes(7, {{"a", "", 3}}, MoreData)}, {dwexerr::ErrNet, {}}},
       {},
       dwexerr::ErrNet},
      {"cut-short page without items would loop forever",
       {{nullptr, ReplyBytes(7, {}, MoreData)}},
       {},
       dwexerr::ErrProtocol},
      {"catch-up fails",
       {{nullptr, ReplyBytes(7, {{"a", "", 3}}, MoreData)}, {nullptr, ReplyBytes(8, {})}},
       {{dwexerr::ErrNet, {}}},
       dwexerr::ErrNet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store.RepeatLastPage(false);
    for (const auto& p : c.pages) f.store.AddPage(p);
    for (const auto& cy : c.cycles) f.store.AddCycle(cy);
    auto [r, err] = f.client->GetFull(f.ctx, "a", {WithFromKey()});
    EXPECT_TRUE(base::Is(err, c.want)) << base::ErrText(err);
    // Items of pages that were read before the failure are not handed out.
    EXPECT_TRUE(r.KVs.empty());
  }
  // A single key cannot go on to a next page.
  Fixture f;
  f.store.AddPage({nullptr, ReplyBytes(7, {{"a", "", 3}}, MoreData)});
  EXPECT_TRUE(base::Is(f.client->GetFull(f.ctx, "a").err, dwexerr::ErrProtocol));
}

// A full read whose catch-up waits on a service that does not answer ends when the client is
// closed, so that whoever waits for the reader is not held for as long as the service is away.
TEST(GetFullTest, CloseEndsACatchUpInProgress) {
  Fixture f;
  f.store.RepeatLastPage(false);
  f.store.AddPage({nullptr, ReplyBytes(7, {{"a", "", 3}}, MoreData)});
  f.store.AddPage({nullptr, ReplyBytes(8, {{"b", "", 8}})});
  std::promise<base::Error> read;
  std::thread reader([&] { read.set_value(f.client->GetFull(f.ctx, "a", {WithFromKey()}).err); });
  // Nothing is scripted for the cycle, so from here on the reader is blocked inside the catch-up.
  ASSERT_EQ(f.store.WaitWatches(1).size(), 1u) << "no catch-up";
  // f.ctx is still live, so only Close can end the read, which then reports ErrCanceled.
  EXPECT_EQ(f.client->Close(f.ctx), nullptr);
  auto got = read.get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready) << "the catch-up outlived Close";
  auto err = got.get();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << base::ErrText(err);
  reader.join();
}

TEST(GetFullTest, GetFullAndWatchContinuesFromTheResult) {
  Fixture f;
  f.store.RepeatLastPage(false);
  ScriptThreePages(f.store, Expired);
  auto res = f.client->GetFullAndWatch(f.ctx, "/p/", {WithPrefix()});
  ASSERT_EQ(res.Err, nullptr);
  EXPECT_EQ(Keys(res.Response.KVs), (std::vector<std::string>{"/p/a2", "/p/a3", "/p/a4", "/p/a5"}));
  // The catch-up's cycles (NonBlocking) come first; the watch's own follow.
  std::vector<SentRequest> w;
  // The number of catch-up cycles is not fixed, so this waits for one more request at a time until
  // the newest lacks NonBlocking and is the watch's own. It starts at two, as at least one
  // catch-up cycle comes before.
  for (size_t n = 2; n < 10; ++n) {
    w = f.store.WaitWatches(n);
    if (w.size() >= n && (w.back().flags & NonBlocking) == 0) break;
  }
  // The watch starts from the generation of the result, so it leaves no gap after the full read.
  EXPECT_EQ(w.back().storage_generation, 105u);
  EXPECT_EQ(w.back().flags & NonBlocking, 0u);
  // The watch's state kept the expired key: a re-read without it reports nothing for it.
  f.store.AddPage({nullptr, ReplyBytes(120, {{"/p/a2", "new", 102},
                                             {"/p/a3", "changed", 110},
                                             {"/p/a4", "", 104},
                                             {"/p/a5", "", 103}})});
  f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
  WatchResponse r = Next(res.Chan);
  EXPECT_EQ(Keys(r.KVs), (std::vector<std::string>{"/p/a3"}));
  // The cycle answered below is already in the list, so the request after the re-read lands at
  // this index.
  const size_t before = w.size();
  w = f.store.WaitWatches(before + 1);
  ASSERT_GT(w.size(), before);
  EXPECT_EQ(w[before].storage_generation, 120u);
  res.Stop();
  ExpectEnd(res.Chan, nullptr);
}

// A watch's state is only the base of a re-read's difference: with WithKeysOnlyState it holds no
// value, so that a caller that decodes what it is handed does not keep every record twice. The
// default state shares the caller's items, values and all.
TEST(GetFullTest, AKeysOnlyStateHoldsNoValue) {
  for (const bool keys_only : {false, true}) {
    SCOPED_TRACE(keys_only ? "keys only" : "default");
    Fixture f;
    f.store.RepeatLastPage(false);
    f.store.AddPage({nullptr, ReplyBytes(10, {{"/p/a", "va", 5}, {"/p/b", "vb", 6}})});
    OpOpts opts = {WithPrefix()};
    if (keys_only) opts.push_back(WithKeysOnlyState());
    auto res = f.client->GetFullAndWatch(f.ctx, "/p/", opts);
    ASSERT_EQ(res.Err, nullptr);
    ASSERT_EQ(res.Response.KVs.size(), 2u);
    const long holders = keys_only ? 1 : 2;  // the result's list, and the state's when shared
    // Counts the owners of the item: a keys-only state must not hold on to the one given to the
    // caller.
    EXPECT_EQ(res.Response.KVs[0].use_count(), holders);
    EXPECT_EQ(res.Response.KVs[0]->Value, "va");

    f.store.AddCycle({nullptr, ReplyBytes(11, {{"/p/a", "va2", 11}})});
    WatchResponse r = Next(res.Chan);
    ASSERT_EQ(r.KVs.size(), 1u);
    EXPECT_EQ(r.KVs[0]->Value, "va2");
    // A weak pointer does not keep the item alive. Once r lets go below, the item survives only if
    // the watch's state shares it.
    std::weak_ptr<const KV> handed = r.KVs[0];
    r = {};
    EXPECT_EQ(handed.expired(), keys_only);

    // The difference still tells what changed and what went; a deletion carries no value.
    f.store.AddPage({nullptr, ReplyBytes(20, {{"/p/a", "va2", 11}, {"/p/c", "vc", 15}})});
    f.store.AddCycle({dwexerr::ErrMDSKVStoreGenOutdated, {}});
    r = Next(res.Chan);
    ASSERT_EQ(r.KVs.size(), 2u);
    // A deletion is a copy of the item in the state, so the default state still gives "vb". It
    // keeps generation 6 because "/p/c" at 15 is the newest change.
    EXPECT_EQ(*r.KVs[0], (KV{"/p/b", keys_only ? "" : "vb", 6, Deleted, {}}));
    EXPECT_EQ(*r.KVs[1], (KV{"/p/c", "vc", 15, 0, {}}));
    res.Stop();
    ExpectEnd(res.Chan, nullptr);
  }
}

}  // namespace
}  // namespace kvstore
