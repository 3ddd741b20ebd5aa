/*
 * Runs the status-key parsing, the plain membership and the master-change delay against the
 * in-memory store and a fake clock. The delay tests write status keys, start the delay with one
 * subscriber, then change keys and compare the delivered snapshots with what GetMaster says. A
 * withheld mastership delivers nothing, so these tests wait until the grace timer shows up as a
 * waiter on the fake clock, which tells them that the change has been handled. The last test puts
 * a wrapper around the store to break a running watch. The five-second limits run in real time and
 * just keep a missing snapshot from hanging the test.
 */
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/membership.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::keyvalue::backend::orvane_kv {
namespace {

using std::chrono::seconds;

// Passed to the delay as its own node id and written as host_id in status values; a status counts
// as local when the two strings match, so both need the same form.
constexpr char kLocal[] = "00000000000000a1";
constexpr char kB[] = "00000000000000b2";
constexpr char kC[] = "00000000000000c3";

std::string Status(uint64_t id, const std::string& host) {
  return base::Sprintf(R"({"id":%d,"host_id":"%s","ipaddr":"10.0.0.%d"})", id, host, id);
}

// Leader's node id of a snapshot ("" for none).
std::string LeaderOf(const MemberEvent& e) {
  auto l = e.GetLeader();
  return l ? l->NodeId : "";
}

// Keys written before Start form the first snapshot, and those written after it arrive as changes.
// The grace period is 20 seconds of the fake clock, so it passes only through Advance.
class DelayTest : public ::testing::Test {
 public:
  void Server(uint64_t id, const std::string& host) {
    ASSERT_EQ(kv_->Put(ctx_, base::Sprintf("_/cluster/c1/mds/s%d", id), Status(id, host), {}),
              nullptr);
  }
  void Master(uint64_t id, const std::string& host) {
    ASSERT_EQ(kv_->Put(ctx_, "_/cluster/master", Status(id, host), {}), nullptr);
  }
  // The delay has to be started before the subscription: by then it has a cached snapshot, which
  // the subscriber gets first. A test therefore reads that one with Next before it looks for the
  // effect of a change.
  void Start() {
    d_ = std::make_shared<masterChangeDelay>(kv_, kLocal, seconds(20),
                                             masterChangeDelayOptions{.clock = &clock_});
    ASSERT_EQ(d_->start(ctx_), nullptr);
    sub_ = d_->NewMemberWatcher(ctx_);
    ASSERT_EQ(sub_->Watch(), nullptr);
  }
  // On a timeout the test is marked as failed and an empty event comes back, so the caller goes on
  // and sees no leader instead of reading a missing value.
  MemberEvent Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(5));
    auto r = sub_->Chan()->Recv(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << "no snapshot";
    return r.ok() ? *r.value : MemberEvent{};
  }
  // Without arguments this asks the delay for the leader it presents; the overload with arguments
  // writes the master key.
  std::string Master() { return d_->GetMaster(ctx_).value; }
  // Either pointer may be null here, since a test can reset them itself or stop before they are
  // set.
  void TearDown() override {
    if (sub_) sub_->Close();
    if (d_) d_->Close();
  }

  // Declared before d_ and so destroyed after it, because the delay keeps a plain pointer to this
  // clock.
  base::FakeClock clock_;
  std::shared_ptr<fake::KV> kv_ = fake::NewKV();
  logging::Context ctx_;
  std::shared_ptr<masterChangeDelay> d_;
  std::shared_ptr<MemberWatcher> sub_;
};

TEST(StatusKeyTest, Parse) {
  struct Case {
    std::string key, value;
    bool ok, master;
  };
  // The rejected keys are near misses: a cluster name with a dash, one path part too many, and an
  // unknown name below the prefix. The rejected values are an empty one, a JSON array, and a
  // negative number for the unsigned id.
  const Case cases[] = {
      {"_/cluster/master", Status(2, "h"), true, true},
      {"_/cluster/c1/mds/s2", Status(2, "h"), true, false},
      {"_/cluster/c-1/mds/s2", Status(2, "h"), false, false},
      {"_/cluster/c1/mds/s2/x", Status(2, "h"), false, false},
      {"_/cluster/other", Status(2, "h"), false, false},
      {"_/cluster/master", "", false, false},
      {"_/cluster/master", "[1]", false, false},
      {"_/cluster/master", R"({"id":-1})", false, false},
  };
  for (const auto& c : cases) {
    auto s = getMdsStatus(c.key, c.value);
    EXPECT_EQ(s.has_value(), c.ok) << c.key << " " << c.value;
    if (s) {
      EXPECT_EQ(s->master, c.master);
      EXPECT_EQ(s->Id, 2u);
      EXPECT_EQ(s->HostId, "h");
      EXPECT_EQ(s->Address, "10.0.0.2");
    }
  }
  // Field names match without regard to case, unknown fields are ignored, and a missing host_id
  // leaves the string empty instead of failing the decode.
  auto extra = getMdsStatus("_/cluster/master", R"({"ID":7,"other":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Id, 7u);
  EXPECT_EQ(extra->HostId, "");
}

TEST(ClassifyTest, RestartCodes) {
  for (uint32_t code : {4u, 10u, 12u, 200u}) {
    auto err = ClassifyError(dwex_io::dwexerr::New(code));
    auto kv = base::As<keyvalue::Error>(err);
    ASSERT_TRUE(kv) << code;
    EXPECT_TRUE(kv->NeedsRestart());
  }
  // An error outside the restart set has to come back as the very same error, so the comparison is
  // with the object that went in.
  auto other = dwex_io::dwexerr::New(8);
  EXPECT_EQ(ClassifyError(other), other);
}

TEST(MembershipTest, SnapshotsFollowTheStatusKeys) {
  auto kv = fake::NewKV();
  logging::Context ctx;
  membership m(kv);
  EXPECT_EQ(m.GetMaster(ctx).value, "");
  for (uint64_t id : {1, 2, 3}) {
    ASSERT_EQ(kv->Put(ctx, base::Sprintf("_/cluster/c1/mds/s%d", id),
                      Status(id, base::Sprintf("h%d", id)), {}),
              nullptr);
  }
  ASSERT_EQ(kv->Put(ctx, "_/cluster/master", Status(2, "h2"), {}), nullptr);
  EXPECT_EQ(m.GetMaster(ctx).value, "h2");

  auto w = m.NewMemberWatcher(ctx);
  ASSERT_EQ(w->Watch(), nullptr);
  auto next = [&] {
    auto [c, cancel] = base::WithTimeout(base::Background(), seconds(5));
    auto r = w->Chan()->Recv(c);
    cancel();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r.value : MemberEvent{};
  };
  // Four keys give three members: the master key and s2 both carry id 2 and count as one server.
  MemberEvent e = next();
  EXPECT_EQ(e.Epoch, 1);
  EXPECT_EQ(e.Members.size(), 3u);
  EXPECT_EQ(LeaderOf(e), "h2");

  // The steps build on each other, so their order matters. Each act must lead to one snapshot,
  // even when the table stays as it was, because the loop reads one per step; a missing one would
  // time out and an extra one would shift all later checks.
  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t epoch;
    size_t members;
    std::string leader;
  };
  // The epoch follows writes of the master key: 1 at the start, 2 when server 3 takes over, 3 when
  // the same master is written again. Changes to other keys leave it alone. Deleting the master
  // key takes server 3 out, so the members go 3, 2, 1 and 0, and the empty table falls back to
  // epoch 0.
  const Step steps[] = {
      {"master moves",
       [&] { EXPECT_EQ(kv->Put(ctx, "_/cluster/master", Status(3, "h3"), {}), nullptr); }, 2, 3,
       "h3"},
      {"leader's own key keeps it leader",
       [&] { EXPECT_EQ(kv->Put(ctx, "_/cluster/c1/mds/s3", Status(3, "h3"), {}), nullptr); }, 2, 3,
       "h3"},
      {"same master again raises the epoch",
       [&] { EXPECT_EQ(kv->Put(ctx, "_/cluster/master", Status(3, "h3"), {}), nullptr); }, 3, 3,
       "h3"},
      {"bad value on deletion changes nothing",
       [&] { EXPECT_EQ(kv->Put(ctx, "_/cluster/c1/mds/s9", "junk", {}), nullptr); }, 3, 3, "h3"},
      {"deleting the master key removes that member",
       [&] { EXPECT_EQ(kv->Delete(ctx, "_/cluster/master", {}), nullptr); }, 3, 2, ""},
      {"expiry removes a member", [&] { kv->Expire("_/cluster/c1/mds/s1"); }, 3, 1, ""},
      {"empty table has epoch 0",
       [&] { EXPECT_EQ(kv->Delete(ctx, "_/cluster/c1/mds/s2", {}), nullptr); }, 0, 0, ""},
  };
  for (const auto& s : steps) {
    s.act();
    MemberEvent got = next();
    EXPECT_EQ(got.Epoch, s.epoch) << s.name;
    EXPECT_EQ(got.Members.size(), s.members) << s.name;
    EXPECT_EQ(LeaderOf(got), s.leader) << s.name;
  }
  w->Close();
}

TEST_F(DelayTest, LeaderMovesToTheLocalNode) {
  Server(1, kLocal);
  Server(2, kB);
  Master(2, kB);
  Start();
  EXPECT_EQ(LeaderOf(Next()), kB);

  Master(1, kLocal);  // withheld
  // Without this wait the next write could be made before the move was handled, and the checks
  // below would not show that a later change is adjusted while the grace runs.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  Server(2, kB);  // a later change: delivered, adjusted
  MemberEvent e = Next();
  EXPECT_EQ(LeaderOf(e), kB);
  EXPECT_EQ(e.Epoch, 1);  // real epoch 2, one lower
  EXPECT_EQ(e.Members.size(), 2u);
  EXPECT_EQ(Master(), kB);

  // A new subscriber starts with the adjusted view too.
  auto other = d_->NewMemberWatcher(ctx_);
  // TryRecv does not wait, so this also checks that Watch itself has queued the cached snapshot.
  ASSERT_EQ(other->Watch(), nullptr);
  EXPECT_EQ(LeaderOf(*other->Chan()->TryRecv().value), kB);
  other->Close();

  // The write at 19 seconds must not start the grace again. One more second completes the 20, and
  // the local node then appears as leader with the real epoch 2, though no key changed at that
  // moment.
  clock_.Advance(seconds(19));
  Server(1, kLocal);
  EXPECT_EQ(LeaderOf(Next()), kB) << "still in grace at 19 s";
  clock_.Advance(seconds(1));
  e = Next();
  EXPECT_EQ(LeaderOf(e), kLocal);
  EXPECT_EQ(e.Epoch, 2);
  EXPECT_EQ(Master(), kLocal);
}

// Runs each kind of master change through a fresh store and delay. When the local node was leader
// before and is elected again, there is no other node to present, so the snapshot comes at once
// without a leader and the local node returns after 20 seconds.
TEST_F(DelayTest, GraceRules) {
  struct Case {
    const char* name;
    std::function<void(DelayTest&)> before;  // before start
    std::function<void(DelayTest&)> change;
    bool withheld;
    std::string delivered_leader;  // of the snapshot that follows (adjusted)
    std::string master;            // GetMaster afterwards
    std::string after_expiry;      // leader delivered at expiry; "-" for no grace
  };
  const Case cases[] = {
      {"none to local", [](DelayTest& t) { t.Server(1, kLocal); },
       [](DelayTest& t) { t.Master(1, kLocal); }, true, "", "", kLocal},
      {"between other nodes",
       [](DelayTest& t) {
         t.Server(2, kB);
         t.Server(3, kC);
         t.Master(2, kB);
       },
       [](DelayTest& t) { t.Master(3, kC); }, false, kC, kC, "-"},
      {"same node, not local", [](DelayTest& t) { t.Master(2, kB); },
       [](DelayTest& t) { t.Master(2, kB); }, false, kB, kB, "-"},
      {"re-election on the local node", [](DelayTest& t) { t.Master(1, kLocal); },
       [](DelayTest& t) { t.Master(1, kLocal); }, false, "", "", kLocal},
      {"another server of the local node", [](DelayTest& t) { t.Master(1, kLocal); },
       [](DelayTest& t) {
         ASSERT_EQ(t.kv_->Put(t.ctx_, "_/cluster/master",
                              R"({"id":4,"host_id":"00000000000000a1","ipaddr":"10.0.0.1"})", {}),
                   nullptr);
       },
       false, "", "", kLocal},
      {"local to another node", [](DelayTest& t) { t.Master(1, kLocal); },
       [](DelayTest& t) { t.Master(2, kB); }, false, kB, kB, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys left from the case before would otherwise be part of the first snapshot. The clock is
    // shared by the cases, and that works because a case with a grace runs it to the end and
    // leaves no timer behind.
    kv_ = fake::NewKV();
    c.before(*this);
    Start();
    MemberEvent first = Next();
    // The first snapshot is taken as it is, even with the local node already leader.
    EXPECT_EQ(d_->GetMaster(ctx_).value, LeaderOf(first));
    c.change(*this);
    if (c.withheld) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(1));
      // Without this write Next would run into its time limit, as the withheld move puts nothing
      // in the subscriber's queue.
      Server(9, kC);  // probe: the next delivered snapshot
    }
    MemberEvent e = Next();
    EXPECT_EQ(LeaderOf(e), c.delivered_leader);
    EXPECT_EQ(Master(), c.master);
    if (c.after_expiry != "-") {
      ASSERT_TRUE(clock_.BlockUntilWaiters(1));
      clock_.Advance(seconds(20));
      EXPECT_EQ(LeaderOf(Next()), c.after_expiry);
    } else {
      // No waiter on the clock means that no grace timer was started for this change.
      EXPECT_EQ(clock_.Waiters(), 0);
    }
    sub_->Close();
    d_->Close();
    sub_.reset();
    d_.reset();
  }
}

TEST_F(DelayTest, LossOfMastershipEndsTheGraceAtOnce) {
  Server(1, kLocal);
  Server(2, kB);
  Master(2, kB);
  Start();
  Next();
  Master(1, kLocal);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The move to the local node took epoch 2 and was withheld, so this one is epoch 3. It ends the
  // grace without any advance of the clock.
  Master(2, kB);
  MemberEvent e = Next();
  EXPECT_EQ(LeaderOf(e), kB);
  EXPECT_EQ(e.Epoch, 3) << "delivered unadjusted";
  EXPECT_EQ(clock_.Waiters(), 0) << "timer stopped";
  EXPECT_EQ(Master(), kB);
}

// Next is deliberately not called after Start, so the first snapshot stays in the queue and the
// subscriber looks like one whose reader has gone.
TEST_F(DelayTest, CloseOfASubscriberThatStoppedReading) {
  Master(2, kB);
  Start();
  // The queue (capacity 1) now holds the first snapshot; a further one waits for room.
  Server(2, kB);
  ASSERT_TRUE(clock_.BlockUntilWaiters(0));
  sub_->Close();  // must not wait behind that delivery
  sub_.reset();
  // The delay goes on for others.
  auto other = d_->NewMemberWatcher(ctx_);
  ASSERT_EQ(other->Watch(), nullptr);
  auto [c, cancel] = base::WithTimeout(base::Background(), seconds(5));
  EXPECT_TRUE(other->Chan()->Recv(c).ok());
  cancel();
  other->Close();
}

// Lets a test fail the key watch, which the in-memory backend never does.
class FailingKV : public KV {
 public:
  explicit FailingKV(std::shared_ptr<fake::KV> kv) : kv_(std::move(kv)) {}
  // Passes calls on to the real watcher and remembers the event channel of the latest GetAndWatch.
  // Fail can then put an error into the same channel that the delay reads. Watches begun with
  // Watch are not recorded.
  class W : public Watcher {
   public:
    W(std::shared_ptr<Watcher> w, FailingKV* owner) : w_(std::move(w)), owner_(owner) {}
    void Close() override { w_->Close(); }
    GetAndWatchResult GetAndWatch(const std::string& k, const std::vector<KVOption>& o) override {
      auto r = w_->GetAndWatch(k, o);
      std::lock_guard lock(owner_->mu);
      owner_->last = r.events;
      owner_->watches++;
      owner_->cv.notify_all();
      return r;
    }
    KeyEventChan Watch(const std::string& k, const std::vector<KVOption>& o) override {
      return w_->Watch(k, o);
    }

   private:
    std::shared_ptr<Watcher> w_;
    // Not owned: the FailingKV has to live as long as its watchers are used.
    FailingKV* owner_;
  };
  base::Error Delete(const logging::Context& c, const std::string& k,
                     const std::vector<KVOption>& o) override {
    return kv_->Delete(c, k, o);
  }
  base::Result<RangeResult> Get(const logging::Context& c, const std::string& k,
                                const std::vector<KVOption>& o) override {
    return kv_->Get(c, k, o);
  }
  base::Result<std::shared_ptr<Keepalive>> NewKeepalive(const logging::Context& c,
                                                        const std::string& k,
                                                        std::chrono::nanoseconds t) override {
    return kv_->NewKeepalive(c, k, t);
  }
  std::shared_ptr<Watcher> NewWatcher(const logging::Context& c) override {
    return std::make_shared<W>(kv_->NewWatcher(c), this);
  }
  base::Error Put(const logging::Context& c, const std::string& k, const std::string& v,
                  const std::vector<KVOption>& o) override {
    return kv_->Put(c, k, v, o);
  }
  // The channel is copied under the lock and used outside it, because Send may wait for the reader
  // and GetAndWatch needs the same lock.
  void Fail(base::Error err) {
    KeyEventChan ch;
    {
      std::lock_guard lock(mu);
      ch = last;
    }
    ch->Send(KeyWatchEvent{WatchError, std::nullopt, err});
  }

  // Counts from the creation of the store, so with one watch from start(), waiting for 2 means
  // waiting for the first restart. The condition also holds when the watch came before the wait.
  bool WaitWatches(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(5), [&] { return watches >= n; });
  }

  std::shared_ptr<fake::KV> kv_;
  std::mutex mu;
  std::condition_variable cv;
  KeyEventChan last;
  int watches = 0;
};

TEST_F(DelayTest, WatchErrorIsReportedAndTheDelayGoesOn) {
  auto failing = std::make_shared<FailingKV>(kv_);
  Server(1, kLocal);
  Server(2, kB);
  Master(2, kB);
  d_ = std::make_shared<masterChangeDelay>(failing, kLocal, seconds(20),
                                           masterChangeDelayOptions{.clock = &clock_});
  ASSERT_EQ(d_->start(ctx_), nullptr);
  sub_ = d_->NewMemberWatcher(ctx_);
  ASSERT_EQ(sub_->Watch(), nullptr);
  EXPECT_EQ(LeaderOf(Next()), kB);

  failing->Fail(base::NewError("watch broke"));
  auto [c, cancel] = base::WithTimeout(base::Background(), seconds(5));
  auto err = sub_->Error()->Recv(c);
  cancel();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(base::ErrText(*err.value), "watch broke");

  // As the HA loop does: a new subscriber; it sees the unchanged leader without a spurious
  // grace, then a later mastership move with the grace rules. The first snapshot of the
  // restarted watch comes before or after the new subscription; either way it shows the same
  // leader in the same epoch.
  sub_->Close();
  sub_ = d_->NewMemberWatcher(ctx_);
  ASSERT_EQ(sub_->Watch(), nullptr);
  MemberEvent first = Next();
  EXPECT_EQ(LeaderOf(first), kB);
  EXPECT_EQ(first.Epoch, 1);
  // The move must reach the delay as a change on the new watch. Written earlier, it could already
  // be part of that watch's first snapshot, and the grace would not be tested.
  ASSERT_TRUE(failing->WaitWatches(2)) << "the watch was not restarted";
  Master(1, kLocal);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(Master(), kB);
  clock_.Advance(seconds(20));
  MemberEvent e = Next();
  if (LeaderOf(e) == kB) {  // the restarted watch's snapshot, delivered late
    EXPECT_EQ(e.Epoch, 1);
    e = Next();
  }
  EXPECT_EQ(LeaderOf(e), kLocal);
  // The broken watch leaves no trace in the count: epoch 1 before it, and 2 for the single real
  // move.
  EXPECT_EQ(e.Epoch, 2);
}

}  // namespace
}  // namespace tolmar2::keyvalue::backend::orvane_kv
