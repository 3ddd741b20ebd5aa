/*
 * Drives the fake client through its public calls and checks generations, conditional writes,
 * TTLs, prefix reads, watch events and membership epochs. Writes queue their events before they
 * return, so the tests drain a queue without waiting and compare exact generations. Those numbers
 * follow from the order of the writes, so adding or moving a write in a test shifts the
 * expectations after it. One test uses a second thread, to show that Close releases a writer stuck
 * on a full queue.
 */
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace tolmar2::keyvalue::backend::fake {
namespace {

using std::chrono::seconds;

// A flat copy of an event, so that whole sequences compare with == and print readably on failure.
struct Ev {
  KeyWatchEventType type;
  std::string key;
  uint64_t generation;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << String(e.type) << " " << e.key << "@" << e.generation;
}

// Everything queued now.
std::vector<Ev> Drain(const KeyEventChan& ch) {
  std::vector<Ev> out;
  for (;;) {
    // TryRecv does not wait, and a failed receive means the queue is empty, which ends the loop.
    auto r = ch->TryRecv();
    if (!r.ok()) return out;
    out.push_back({r.value->Type, r.value->KV->Key, r.value->KV->Generation});
  }
}

// gtest builds a new fixture for each test, so every test starts with an empty store at generation
// 0.
class FakeKVTest : public ::testing::Test {
 protected:
  base::Error Put(const std::string& k, const std::string& v, std::vector<KVOption> o = {}) {
    return c_->Put(ctx_, k, v, o);
  }
  base::Error Del(const std::string& k, std::vector<KVOption> o = {}) {
    return c_->Delete(ctx_, k, o);
  }
  RangeResult Get(const std::string& k, std::vector<KVOption> o = {}) {
    auto [r, err] = c_->Get(ctx_, k, o);
    // A failure is recorded but does not stop the test; the possibly empty result is still
    // returned.
    EXPECT_EQ(err, nullptr);
    return r;
  }
  // Sets the condition for writes; on a single-key watch the same field asks for the current
  // state.
  static KVOption ItemGen(uint64_t g) {
    return [g](KVOperation& op) { op.ItemGeneration = g; };
  }
  static KVOption StoreGen(uint64_t g) {
    return [g](KVOperation& op) { op.StorageGeneration = g; };
  }
  static KVOption Create() {
    return [](KVOperation& op) { op.Create = true; };
  }

  std::shared_ptr<Client> c_ = NewClient();
  logging::Context ctx_;
};

TEST_F(FakeKVTest, GenerationsAndTombstones) {
  ASSERT_EQ(Put("a", "1"), nullptr);
  RangeResult r = Get("a");
  EXPECT_EQ(r.Generation, 1u);
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Generation, 1u);
  EXPECT_EQ(r.Kvs[0].Value, "1");

  ASSERT_EQ(Del("a"), nullptr);
  r = Get("a");
  EXPECT_TRUE(r.Kvs.empty());
  // The delete itself took generation 2, and the read reports it although no key is left.
  EXPECT_EQ(r.Generation, 2u);

  // A missing key: no change at all.
  ASSERT_EQ(Del("zz"), nullptr);
  EXPECT_EQ(c_->KV()->Generation(), 2u);
  c_->Expire("zz");
  EXPECT_EQ(c_->KV()->Generation(), 2u);
}

TEST_F(FakeKVTest, ConditionalWrites) {
  struct Case {
    const char* name;
    std::vector<KVOption> opts;
    const char* want_err;  // null: success
  };
  // "k" is live at generation 2 ("t" is a tombstone, "m" missing).
  ASSERT_EQ(Put("t", "x"), nullptr);
  // Generations so far: "t" takes 1, "k" takes 2, and the delete of "t" takes 3.
  ASSERT_EQ(Put("k", "x"), nullptr);
  ASSERT_EQ(Del("t"), nullptr);
  const Case on_live[] = {
      {"create on live key", {Create()}, "key already exists"},
      {"other item generation",
       {ItemGen(1)},
       "stored generation (2) differs from the provided one (1)"},
      {"matching item generation", {ItemGen(2)}, nullptr},
  };
  // The order of the cases matters: the first two are refused and leave "k" at 2, which the third
  // then matches, moving "k" to 4.
  for (const auto& c : on_live) {
    base::Error err = Put("k", "y", c.opts);
    EXPECT_EQ(base::ErrText(err), c.want_err ? c.want_err : "<nil>") << c.name;
  }
  EXPECT_EQ(Put("t", "y", {Create()}), nullptr) << "create on a tombstone";
  EXPECT_EQ(Put("m", "y", {ItemGen(9)}), nullptr) << "item generation on a missing key";
  // The generation is 4 because the refused writes used up none. The refused delete leaves the
  // value in place for the check below.
  EXPECT_EQ(base::ErrText(Del("k", {ItemGen(1)})),
            "stored e generation (4) differs from the provided one (1)");
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "y");

  auto cancelled = base::WithCancel(base::Background());
  // Cancelling up front shows that each call returns the context's error before it touches any
  // state.
  cancelled.cancel();
  logging::Context done(cancelled.ctx);
  EXPECT_EQ(c_->Put(done, "k", "z", {}), base::ErrCanceled);
  EXPECT_EQ(c_->Delete(done, "k", {}), base::ErrCanceled);
  EXPECT_EQ(c_->Get(done, "k", {}).err, base::ErrCanceled);
  EXPECT_EQ(c_->NewKeepalive(done, "k", seconds(1)).err, base::ErrCanceled);
  EXPECT_EQ(c_->GetMaster(done).err, base::ErrCanceled);
}

TEST_F(FakeKVTest, TTLKeptByPlainWritesAndDroppedByTombstones) {
  ASSERT_EQ(Put("k", "v", {WithTTL(seconds(5))}), nullptr);
  // This write names no TTL, so the five seconds of the first one stay.
  ASSERT_EQ(Put("k", "w"), nullptr);
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, seconds(5));
  EXPECT_EQ(c_->KV()->RecordedTTL("k"), seconds(5));
  c_->Expire("k");
  EXPECT_TRUE(Get("k").Kvs.empty());
  EXPECT_EQ(c_->KV()->RecordedTTL("k"), seconds(0));
  // Writing over an expired key starts a new entry, hence the TTL of zero below rather than the
  // old five seconds.
  ASSERT_EQ(Put("k", "again"), nullptr);
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, seconds(0));

  // A value is stored first to show that NewKeepalive overwrites it with an empty one.
  ASSERT_EQ(Put("ka", "value"), nullptr);
  auto [ka, err] = c_->NewKeepalive(ctx_, "ka", seconds(7));
  ASSERT_EQ(err, nullptr);
  // Neither SetTTL nor Stop touches the store, so the TTL read below is still seven seconds.
  EXPECT_EQ(ka->SetTTL(seconds(1)), nullptr);
  ka->Stop();
  RangeResult r = Get("ka");
  EXPECT_EQ(r.Kvs.at(0).Value, "");
  EXPECT_EQ(r.Kvs.at(0).TTL, seconds(7));
}

TEST_F(FakeKVTest, PrefixReads) {
  ASSERT_EQ(Put("/p/a", "1"), nullptr);
  ASSERT_EQ(Put("/p/b", "2"), nullptr);
  ASSERT_EQ(Put("/q", "3"), nullptr);
  ASSERT_EQ(Del("/p/b"), nullptr);
  RangeResult r = Get("/p", {WithPrefix()});
  // "/p/b" is a tombstone and is skipped, while "/q" lies outside the prefix.
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Key, "/p/a");
  // The empty prefix covers the whole store, which leaves "/p/a" and "/q" as live keys.
  EXPECT_EQ(Get("", {WithPrefix()}).Kvs.size(), 2u);
}

TEST_F(FakeKVTest, WatchersReceiveChangesOfTheirKeys) {
  auto exact = c_->NewWatcher(ctx_);
  auto prefix = c_->NewWatcher(ctx_);
  auto root = c_->NewWatcher(ctx_);
  KeyEventChan e = exact->Watch("/a/b", {});
  KeyEventChan p = prefix->Watch("/a", {WithPrefix()});
  KeyEventChan all = root->Watch("", {WithPrefix()});

  ASSERT_EQ(Put("/a/b", "1"), nullptr);  // 1
  ASSERT_EQ(Put("/a/c", "2"), nullptr);  // 2
  ASSERT_EQ(Del("/a/b"), nullptr);       // 3
  ASSERT_EQ(Del("/a/b"), nullptr);       // 4: a second delete is a change too
  ASSERT_EQ(Del("/a/none"), nullptr);    // no change
  c_->Expire("/a/c");                    // 5
  ASSERT_EQ(Put("/b", "3"), nullptr);    // 6

  // The exact watch skips generation 2, which went to "/a/c". Both deletes of "/a/b" appear, each
  // with its own generation.
  EXPECT_EQ(Drain(e), (std::vector<Ev>{
                          {KeyPut, "/a/b", 1}, {KeyDeleted, "/a/b", 3}, {KeyDeleted, "/a/b", 4}}));
  EXPECT_EQ(Drain(p), (std::vector<Ev>{{KeyPut, "/a/b", 1},
                                       {KeyPut, "/a/c", 2},
                                       {KeyDeleted, "/a/b", 3},
                                       {KeyDeleted, "/a/b", 4},
                                       {KeyExpired, "/a/c", 5}}));
  // One event for each of the six numbered changes; deleting the missing key produced none.
  EXPECT_EQ(Drain(all).size(), 6u);

  // After Close nothing more arrives; the queue stays open.
  exact->Close();
  ASSERT_EQ(Put("/a/b", "4"), nullptr);
  EXPECT_TRUE(Drain(e).empty());
  EXPECT_FALSE(e->IsClosed());
  prefix->Close();
  root->Close();
}

TEST_F(FakeKVTest, WatchReplays) {
  ASSERT_EQ(Put("/p/old", "x"), nullptr);   // 1
  ASSERT_EQ(Put("/p/gone", "x"), nullptr);  // 2
  ASSERT_EQ(Put("/p/d", "x"), nullptr);     // 3
  ASSERT_EQ(Put("/p/old", "y"), nullptr);   // 4
  ASSERT_EQ(Put("/p/new", "x"), nullptr);   // 5
  ASSERT_EQ(Put("/p/gone", "y"), nullptr);  // 6
  ASSERT_EQ(Del("/p/d"), nullptr);          // 7
  ASSERT_EQ(Put("/q/x", "x"), nullptr);     // 8

  auto w = c_->NewWatcher(ctx_);
  // From generation 5, "/p/old" at 4 and "/p/new" at 5 are too old, "/p/gone" at 6 and "/p/d" at 7
  // qualify, and "/q/x" at 8 fails the prefix.
  KeyEventChan p = w->Watch("/p", {WithPrefix(), StoreGen(5)});
  auto got = Drain(p);
  // A set keeps the check independent of the replay order, which follows the keys and not the
  // generations.
  std::set<std::pair<std::string, uint64_t>> keys;
  for (const auto& ev : got) keys.insert({ev.key, ev.generation});
  EXPECT_EQ(keys, (std::set<std::pair<std::string, uint64_t>>{{"/p/gone", 6}, {"/p/d", 7}}));
  for (const auto& ev : got) {
    EXPECT_EQ(ev.type, ev.key == "/p/d" ? KeyDeleted : KeyPut);
  }
  w->Close();

  // A single-key watch with an item generation sends the current state at once.
  auto s = c_->NewWatcher(ctx_);
  EXPECT_EQ(Drain(s->Watch("/p/old", {ItemGen(4)})), (std::vector<Ev>{{KeyPut, "/p/old", 4}}));
  s->Close();
  auto t = c_->NewWatcher(ctx_);
  // The 1 given here matches nothing stored, yet the tombstone arrives with its own generation 7.
  EXPECT_EQ(Drain(t->Watch("/p/d", {ItemGen(1)})), (std::vector<Ev>{{KeyDeleted, "/p/d", 7}}));
  t->Close();
}

TEST_F(FakeKVTest, GetAndWatch) {
  ASSERT_EQ(Put("/h/a", "1"), nullptr);
  auto w = c_->NewWatcher(ctx_);
  GetAndWatchResult r = w->GetAndWatch("/h", {WithPrefix()});
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.result.Kvs.size(), 1u);
  EXPECT_EQ(r.result.Generation, 1u);
  ASSERT_EQ(Put("/h/b", "2"), nullptr);
  // "/h/a" was in the read result and is not repeated, because the options name no generation to
  // replay from.
  EXPECT_EQ(Drain(r.events), (std::vector<Ev>{{KeyPut, "/h/b", 2}}));
  w->Close();
}

TEST_F(FakeKVTest, CloseEndsADeliveryWaitingForRoom) {
  auto w = c_->NewWatcher(ctx_);
  KeyEventChan ch = w->Watch("k", {});
  // Nobody reads ch, so these writes fill the queue exactly.
  for (size_t i = 0; i < kQueueCapacity; ++i) ASSERT_EQ(Put("k", "x"), nullptr);
  // The next write waits for room in the full queue until the watcher is closed.
  std::thread writer([&] { EXPECT_EQ(Put("k", "last"), nullptr); });
  // The thread may or may not have reached its write by now. Either way the last event finds no
  // room and is dropped, so the checks below hold for both orders.
  w->Close();
  writer.join();
  // The value is stored before delivery starts, so it survives the dropped event.
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "last");
  EXPECT_EQ(ch->Len(), kQueueCapacity);
}

TEST(FakeInfrastructureTest, MembershipAndEpochs) {
  auto c = NewClient();
  logging::Context ctx;
  EXPECT_EQ(c->Config().Fake, true);
  EXPECT_FALSE(c->Config().OrvaneKV);
  c->SetNode("00000000000000a1", "10.0.0.1");
  EXPECT_EQ(c->GetNodeId(), "00000000000000a1");
  EXPECT_EQ(c->GetNodeAddress(), "10.0.0.1");

  Member a{{"1"}, MemberStatusLeader, "a"};
  Member b{{"2"}, MemberStatusLeader, "b"};
  Member af{{"1"}, MemberStatusFollower, "a"};

  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_EQ(mw->Watch(), nullptr);
  // The snapshot sent by Watch has to be taken here, or each step below would receive the event of
  // the step before it.
  auto first = mw->Chan()->TryRecv();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value->IsEmpty());

  struct Step {
    const char* name;
    bool with_epoch;
    std::vector<Member> members;
    int64_t want_epoch;
    std::string want_master;
  };
  // The steps build on each other: the epoch runs from 1 to 5 because every step raises it by one.
  const Step steps[] = {
      {"leader appears", false, {a}, 1, "a"},
      // Once the epoch is not 0 the stored and the new snapshot's epochs differ, so every call
      // counts as a change.
      {"same leader, epoch not 0", false, {a}, 2, "a"},
      {"two leaders: first wins", false, {b, a}, 3, "b"},
      {"no leader", false, {af}, 4, ""},
      {"forced", true, {af}, 5, ""},
  };
  for (const auto& s : steps) {
    if (s.with_epoch) {
      c->SetMembersAndEpoch(s.members);
    } else {
      c->SetMembers(s.members);
    }
    auto got = mw->Chan()->TryRecv();
    ASSERT_TRUE(got.ok()) << s.name;
    EXPECT_EQ(got.value->Epoch, s.want_epoch) << s.name;
    EXPECT_EQ(got.value->Members, s.members) << s.name;
    EXPECT_EQ(c->GetMaster(ctx).value, s.want_master) << s.name;
  }
  mw->Close();
  c->SetMembers({a});
  // The closed watcher is no longer registered, so the change just made does not reach its queue.
  EXPECT_FALSE(mw->Chan()->TryRecv().ok());
  EXPECT_FALSE(mw->Error()->TryRecv().ok());

  // From epoch 0 an unchanged leader keeps epoch 0; SetMembersAndEpoch always counts.
  auto d = NewClient();
  // Even two empty memberships count, giving epochs 1 and 2.
  d->SetMembersAndEpoch({});
  d->SetMembersAndEpoch({});
  EXPECT_EQ(d->Infrastructure()->Members().Epoch, 2);
  auto f = NewClient();
  // No leader before or after and epoch 0 on both sides means no change, so the epoch stays 0
  // through both calls.
  f->SetMembers({af});
  f->SetMembers({af});
  EXPECT_EQ(f->Infrastructure()->Members().Epoch, 0);
}

}  // namespace
}  // namespace tolmar2::keyvalue::backend::fake
