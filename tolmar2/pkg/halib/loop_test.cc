/*
 * Drives a halib loop against an in-memory key-value store and checks the events its user
 * receives. Tests change membership and heartbeat keys on the fake store; the loop sees them
 * through a wrapping client that can refuse or break watches, and its events arrive on a channel
 * of capacity 0 that the tests read one at a time. Back-off pauses run on a fake clock, so a test
 * waits until a timer is pending before it advances the time. The last tests do without the
 * fixture and check misuse, which ends the process, and the choice of a storage backend.
 */
#include "tolmar2/pkg/halib/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/process.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/membership.h"

namespace tolmar2::halib {
namespace {

using keyvalue::Member;
using keyvalue::MemberStatusFollower;
using keyvalue::MemberStatusLeader;
using std::chrono::seconds;
namespace fake = keyvalue::backend::fake;

// SetUp gives the fake this id as its own node, so a leader entry that carries it is what makes
// the loop master.
constexpr char kLocal[] = "00000000000000a1";
constexpr char kOther[] = "00000000000000b2";
// HbKey spells the same prefix out again; change both together, or the loop watches a prefix under
// which no test key lies.
constexpr char kPrefix[] = "/ha/orvane-target-monitor";

// The client id is fixed at 0, so a node has a single key here: HbKey("n1") gives
// /ha/orvane-target-monitor/n1/0/heartbeat.
std::string HbKey(const std::string& node) {
  return base::Sprintf("/ha/orvane-target-monitor/%s/0/heartbeat", node);
}

// The in-memory client with failures a test can switch on: key watches and member watches
// that fail to start, and queues into which a test injects watch errors.
class TestClient : public keyvalue::Interface {
 public:
  // The fake is shared, not owned alone: a second TestClient over it sees the same keys and
  // members.
  explicit TestClient(std::shared_ptr<fake::Client> inner) : inner_(std::move(inner)) {}

  class MemberWatcher : public keyvalue::MemberWatcher {
   public:
    // The client pointer is not owned, so the TestClient must outlive the watchers it hands out.
    MemberWatcher(std::shared_ptr<keyvalue::MemberWatcher> w, TestClient* c) : w_(w), c_(c) {}
    keyvalue::MemberEventChan Chan() override { return w_->Chan(); }
    void Close() override { w_->Close(); }
    // Replaces the wrapped watcher's error queue, so a reader sees the errors BreakMemberWatch
    // sends and none from the fake.
    keyvalue::ErrorChan Error() override { return errors_; }
    base::Error Watch() override {
      // Each refused call uses up one planned failure: with failMemberWatch at 2, two calls fail
      // and the third reaches the fake, even if different watchers make them.
      if (c_->failMemberWatch > 0) {
        --c_->failMemberWatch;
        return base::NewError("member watch refused");
      }
      return w_->Watch();
    }
    // Room for one error lets BreakMemberWatch leave it here without waiting for a reader.
    keyvalue::ErrorChan errors_ = std::make_shared<base::Chan<base::Error>>(1);

   private:
    std::shared_ptr<keyvalue::MemberWatcher> w_;
    TestClient* c_;
  };

  class KeyWatcher : public keyvalue::Watcher {
   public:
    KeyWatcher(std::shared_ptr<keyvalue::Watcher> w, TestClient* c) : w_(w), c_(c) {}
    void Close() override { w_->Close(); }
    keyvalue::GetAndWatchResult GetAndWatch(const std::string& key,
                                            const std::vector<keyvalue::KVOption>& opts) override {
      // A refused watch returns before keyEvents_ is touched, which then still refers to the
      // previous queue.
      if (c_->failKeyWatch > 0) {
        --c_->failKeyWatch;
        return {{}, nullptr, base::NewError("key watch refused")};
      }
      auto r = w_->GetAndWatch(key, opts);
      // Remembers the queue the caller is about to read, so that an error sent into it by
      // BreakKeyWatch arrives like one from the store. The lock is taken after the inner call and
      // so is not held during it.
      std::lock_guard lock(c_->mu_);
      c_->keyEvents_ = r.events;
      return r;
    }
    // Not counted against failKeyWatch and not remembered: BreakKeyWatch reaches queues that came
    // from GetAndWatch.
    keyvalue::KeyEventChan Watch(const std::string& key,
                                 const std::vector<keyvalue::KVOption>& opts) override {
      return w_->Watch(key, opts);
    }

   private:
    std::shared_ptr<keyvalue::Watcher> w_;
    TestClient* c_;
  };

  // Records the call and leaves the fake open, so a test can check that the loop closed its client
  // and still use the same store afterwards.
  void Close() override { closed = true; }
  keyvalue::config::Backend Config() override { return inner_->Config(); }
  base::Error Delete(const logging::Context& ctx, const std::string& key,
                     const std::vector<keyvalue::KVOption>& opts) override {
    return inner_->Delete(ctx, key, opts);
  }
  base::Result<keyvalue::RangeResult> Get(const logging::Context& ctx, const std::string& key,
                                          const std::vector<keyvalue::KVOption>& opts) override {
    return inner_->Get(ctx, key, opts);
  }
  base::Result<std::string> GetMaster(const logging::Context& ctx) override {
    // GetMaster and NewMemberWatcher switch to the replacement together, so that both answer from
    // the same membership.
    return membership ? membership->GetMaster(ctx) : inner_->GetMaster(ctx);
  }
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Result<std::shared_ptr<keyvalue::Keepalive>> NewKeepalive(
      const logging::Context& ctx, const std::string& key, std::chrono::nanoseconds ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context& ctx) override {
    auto w = std::make_shared<MemberWatcher>(
        membership ? membership->NewMemberWatcher(ctx) : inner_->NewMemberWatcher(ctx), this);
    std::lock_guard lock(mu_);
    // Keeps the newest watcher, since after a restart an error sent to an older one would reach
    // nobody.
    memberWatcher_ = w;
    return w;
  }
  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context& ctx) override {
    return std::make_shared<KeyWatcher>(inner_->NewWatcher(ctx), this);
  }
  base::Error Put(const logging::Context& ctx, const std::string& key, const std::string& value,
                  const std::vector<keyvalue::KVOption>& opts) override {
    return inner_->Put(ctx, key, value, opts);
  }

  // Fails the heartbeat watcher's current key watch.
  void BreakKeyWatch() {
    std::lock_guard lock(mu_);
    // Needs a key watch that has started, as keyEvents_ is null before that. The event carries no
    // key, just the error.
    keyEvents_->Send(
        keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("watch broke")});
  }
  // Fails the current member watcher.
  void BreakMemberWatch() {
    std::lock_guard lock(mu_);
    // Needs a member watcher to exist already, so a test first waits for an event that proves the
    // loop is running.
    memberWatcher_->errors_->Send(base::NewError("membership broke"));
  }

  // Not guarded by mu_, so it has to be set before the loop starts.
  std::shared_ptr<keyvalue::Membership> membership;  // replaces the fake's when set
  // Failures still to come. Atomic because the test sets them while the loop's tasks may be
  // counting them down.
  std::atomic<int> failKeyWatch{0};
  std::atomic<int> failMemberWatch{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<fake::Client> inner_;
  // Guards keyEvents_ and memberWatcher_, which the loop's side replaces and the test's thread
  // uses.
  std::mutex mu_;
  keyvalue::KeyEventChan keyEvents_;
  std::shared_ptr<MemberWatcher> memberWatcher_;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pending() needs the idle accounting of a build with test hooks.
    if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks of a debug build";
    fake_->SetNode(kLocal, "10.0.0.1");
    settings_.clock = &clock_;
    settings_.backoff.initial = seconds(1);
    // Without randomization the first pause is exactly 1 s, so advancing the clock by seconds(1)
    // is sure to end it.
    settings_.backoff.randomization = 0;
  }
  void TearDown() override {
    // Stopping a stopped loop ends the process, so a test that calls Stop itself sets stopped_.
    // The loop is null when SetUp skipped the test.
    if (loop_ && !stopped_) loop_->Stop();
  }

  // Passes the whole member list in one call, so the local node gains the leadership in the same
  // step in which the other loses it.
  void Leader() {
    fake_->SetMembers(
        {{{"10.0.0.1"}, MemberStatusLeader, kLocal}, {{"10.0.0.2"}, MemberStatusFollower, kOther}});
  }
  void Follower() {
    fake_->SetMembers(
        {{{"10.0.0.1"}, MemberStatusFollower, kLocal}, {{"10.0.0.2"}, MemberStatusLeader, kOther}});
  }
  // Writes to the fake directly, so heartbeats can exist before the loop does. A failed ASSERT
  // here leaves this helper, not the calling test.
  void PutHb(const std::string& node) {
    ASSERT_EQ(fake_->Put(logging::Context(), HbKey(node), "", {}), nullptr);
  }

  void Start(std::vector<LoopOp> extra = {}) {
    loop_ = NewLoop(NewMountClientHeartbeatLocator(kPrefix, "heartbeat"), settings_);
    std::vector<LoopOp> ops{WithClient(client_)};
    // The loop accepts either a callback or an event channel, not both, so events_ is the default
    // just when the test passes no options. A test that does must name its own receiver.
    if (extra.empty()) extra.push_back(WithEventChannel(events_));
    for (auto& op : extra) ops.push_back(op);
    ASSERT_EQ(loop_->Start(logging::Context(), ops), nullptr);
  }

  Event Next() {
    // The 5 s are real time, independent of clock_, so a missing event fails the test instead of
    // blocking it for ever.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(5));
    auto r = events_->Recv(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << "no event";
    return r.ok() ? *r.value : Event{};
  }
  // The statuses the user knows once it is master: the snapshot of EventBecomeMaster, brought
  // up to date by the heartbeat events that follow. A change made just before the mastership
  // may reach the user either way, depending on which the loop took first, so the events are
  // taken until the view is the expected one, and then while more keep coming.
  HeartbeatCache MasterView(const HeartbeatCache& want) {
    Event ev = Next();
    auto* bm = std::get_if<EventBecomeMaster>(&ev);
    EXPECT_TRUE(bm) << "first event is not EventBecomeMaster";
    // EXPECT_TRUE does not leave the function, so the wrong kind of event has to be handled before
    // bm is used.
    if (!bm) return {};
    EXPECT_EQ(bm->MasterEndpoint, "10.0.0.1");
    HeartbeatCache view = bm->Cache;
    while (true) {
      // Late repeats of what the snapshot already holds are taken too, until nothing more
      // comes.
      base::RecvResult<Event> r;
      // While the view differs, an event must still be on its way and a blocking wait is right;
      // once it matches, Pending tells whether the loop has more. With want {n1: OK} and an empty
      // snapshot, Recv takes the OK of n1, the view matches, Pending finds nothing and the view is
      // returned.
      if (view == want) {
        r = Pending();
      } else {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(5));
        r = events_->Recv(ctx);
        cancel();
      }
      // Reached after a timeout too; the view then still differs from want, and the caller's
      // comparison fails.
      if (!r.ok()) return view;
      auto* hb = std::get_if<EventHeartbeat>(&*r.value);
      EXPECT_TRUE(hb) << "unexpected event after EventBecomeMaster";
      if (hb) view[hb->NodeId] = hb->Status;
    }
  }
  // The next event past late repeats of statuses the user already has in view (see MasterView:
  // the loop may take a heartbeat event only after the snapshot that holds it).
  Event NextBeyond(const HeartbeatCache& view) {
    while (true) {
      Event ev = Next();
      auto* hb = std::get_if<EventHeartbeat>(&ev);
      if (!hb) return ev;
      auto it = view.find(hb->NodeId);
      // With n1 OK in view, an OK for n1 is skipped, while a Lost for n1 or an event for an
      // unknown node is returned. The view itself is not updated.
      if (it == view.end() || it->second != hb->Status) return ev;
    }
  }
  // The event on offer once the loop and everything feeding it wait for the test, if any.
  base::RecvResult<Event> Pending() {
    // TryRecv alone could look just before the loop makes its offer; after the wait for idle
    // tasks, an empty result means that no event is coming.
    EXPECT_TRUE(base::WaitTasksIdle()) << "the loop never came to rest";
    return events_->TryRecv();
  }
  // Nothing is on offer, nor on its way.
  bool Quiet() { return !Pending().ok(); }

  // Declared before loop_, because members are destroyed in reverse order and the loop uses this
  // clock through settings_.
  base::FakeClock clock_;
  LoopSettings settings_;
  std::shared_ptr<fake::Client> fake_ = fake::NewClient();
  // The initializer reads fake_, so it must stay below it.
  std::shared_ptr<TestClient> client_ = std::make_shared<TestClient>(fake_);
  // With capacity 0 the loop's send completes only when the test takes the event, so no event can
  // lie unnoticed in a buffer.
  EventChannel events_ = std::make_shared<base::Chan<Event>>(0);
  std::unique_ptr<Loop> loop_;
  bool stopped_ = false;
};

// Returns the Event variant, so that EXPECT_EQ against Next() compares the kind of event as well
// as its fields.
Event BecomeMaster(std::string endpoint, HeartbeatCache cache) {
  return EventBecomeMaster{std::move(endpoint), std::move(cache)};
}
Event Heartbeat(HeartbeatStatus s, std::string node) { return EventHeartbeat{s, std::move(node)}; }

TEST_F(LoopTest, HeartbeatsReachTheUserOnlyWhileMaster) {
  // Both keys exist before the mastership, so they must arrive inside its snapshot and not as
  // events of their own.
  PutHb("n1");
  PutHb("n2");
  Follower();
  Start();
  Leader();
  EXPECT_EQ(Next(), BecomeMaster("10.0.0.1", {{"n1", HeartbeatOK}, {"n2", HeartbeatOK}}));
  PutHb("n3");
  EXPECT_EQ(Next(), Heartbeat(HeartbeatOK, "n3"));
  fake_->Expire(HbKey("n1"));
  EXPECT_EQ(Next(), Heartbeat(HeartbeatLost, "n1"));
  // Deletion and expiry are told apart: the expired n1 became Lost, the deleted n2 becomes
  // NotFound.
  ASSERT_EQ(fake_->Delete(logging::Context(), HbKey("n2"), {}), nullptr);
  EXPECT_EQ(Next(), Heartbeat(HeartbeatNotFound, "n2"));
  PutHb("n1");
  EXPECT_EQ(Next(), Heartbeat(HeartbeatOK, "n1"));
  // A new endpoint of the same leader is no event of its own.
  fake_->SetMembers({{{"10.0.0.9"}, MemberStatusLeader, kLocal}});
  Follower();
  // Also proves the line before last: an event for the changed endpoint would have come ahead of
  // this one.
  EXPECT_EQ(Next(), Event(EventCeaseMaster{}));
  // Not master: dropped; the user learns of it with the mastership.
  fake_->Expire(HbKey("n3"));
  Leader();
  // The deleted n2 stays in the snapshot as NotFound instead of vanishing, and n3 shows the expiry
  // that happened while the other node led.
  const HeartbeatCache want{{"n1", HeartbeatOK}, {"n2", HeartbeatNotFound}, {"n3", HeartbeatLost}};
  EXPECT_EQ(MasterView(want), want);
}

TEST_F(LoopTest, AbsentFromTheMembershipNothingHappens) {
  // The list lacks the local node altogether, which is not the same as listing it as a follower;
  // neither mastership events nor the heartbeat of n1 may come out.
  fake_->SetMembers({{{"10.0.0.2"}, MemberStatusLeader, kOther}});
  PutHb("n1");
  Start();
  EXPECT_TRUE(Quiet());
}

TEST_F(LoopTest, MastershipAfterTheDelayLossAtOnce) {
  auto kv = fake_->KV();
  // The id doubles as the last part of the address, so id 1 yields the endpoint that MasterView
  // expects of the local node.
  auto status = [&](const std::string& key, int id, const std::string& host) {
    ASSERT_EQ(
        kv->Put(logging::Context(), key,
                base::Sprintf(R"({"id":%d,"host_id":"%s","ipaddr":"10.0.0.%d"})", id, host, id),
                {}),
        nullptr);
  };
  status("_/cluster/c1/mds/s1", 1, kLocal);
  status("_/cluster/c1/mds/s2", 2, kOther);
  // The other node is master at first, so the later switch to the local one is a real change and
  // starts the delay.
  status("_/cluster/master", 2, kOther);
  namespace okv = keyvalue::backend::orvane_kv;
  // Runs on the test's clock, so its 20 s pass only when the test advances them.
  auto delay = std::make_shared<okv::masterChangeDelay>(
      kv, kLocal, seconds(20), okv::masterChangeDelayOptions{.clock = &clock_});
  ASSERT_EQ(delay->start(logging::Context()), nullptr);
  client_->membership = delay;
  Start();

  status("_/cluster/master", 1, kLocal);  // hidden for the delay
  // The change reaches the delay through another task; advancing before its timer is set would not
  // count towards the 20 s.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Stops one nanosecond short of the delay, so that the next single nanosecond shows the exact
  // boundary.
  clock_.Advance(seconds(20) - std::chrono::nanoseconds(1));
  PutHb("n1");  // dropped: not master yet, but in the snapshot
  EXPECT_TRUE(Quiet());
  clock_.Advance(std::chrono::nanoseconds(1));
  const HeartbeatCache want{{"n1", HeartbeatOK}};
  EXPECT_EQ(MasterView(want), want);

  status("_/cluster/master", 2, kOther);  // no clock needed
  // The OK of n1 may be repeated after the snapshot that held it, so such a repeat is skipped
  // here.
  EXPECT_EQ(NextBeyond(want), Event(EventCeaseMaster{}));
  // The loop goes before the delay is closed, since its member watcher comes from there.
  loop_->Stop();
  stopped_ = true;
  delay->Close();
}

TEST_F(LoopTest, FailedStorageMonitorEndsMasterModeAndIsRestarted) {
  Leader();
  PutHb("n1");
  Start();
  EXPECT_EQ(Next(), BecomeMaster("10.0.0.1", {{"n1", HeartbeatOK}}));
  // The monitor's own restart of its member watcher fails too: the monitor gives up, the loop
  // tells the user, and starts a new monitor once the back-off pause is over.
  client_->failMemberWatch = 2;
  // The failure count is set first, because the restart may follow the error at once.
  client_->BreakMemberWatch();
  EXPECT_EQ(Next(), Event(EventCeaseMaster{}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(seconds(1));
  // Membership and keys never changed, so the new period of mastership opens with the same
  // snapshot.
  EXPECT_EQ(Next(), BecomeMaster("10.0.0.1", {{"n1", HeartbeatOK}}));
}

TEST_F(LoopTest, FailedHeartbeatWatcherIsReplacedAndTheGapReported) {
  Leader();
  PutHb("n1");
  PutHb("n2");
  PutHb("n3");
  Start();  // nobody reads the error queue
  EXPECT_EQ(Next(), BecomeMaster("10.0.0.1",
                                 {{"n1", HeartbeatOK}, {"n2", HeartbeatOK}, {"n3", HeartbeatOK}}));
  // Makes n3 Lost before the gap, so that its return during the gap counts as a change.
  fake_->Expire(HbKey("n3"));
  EXPECT_EQ(Next(), Heartbeat(HeartbeatLost, "n3"));

  client_->failKeyWatch = 1;  // the first replacement fails; a second error, dropped
  client_->BreakKeyWatch();
  // The pause after the refused replacement has begun, so the changes below happen while no key
  // watch is running.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The gap: n1 expires, n4 appears, n3 comes back.
  fake_->Expire(HbKey("n1"));
  PutHb("n4");
  PutHb("n3");
  clock_.Advance(seconds(1));
  // The user last knew n1 OK, n2 OK and n3 Lost, and the new watch finds n2, n3 and n4. The
  // difference is n1 Lost, n3 OK and n4 OK; n2 is unchanged and yields no event.
  EXPECT_EQ(Next(), Heartbeat(HeartbeatLost, "n1"));
  Event a = Next(), b = Next();
  // The two OK events may come in either order, so they are put into a fixed one before the
  // comparison.
  if (a != Heartbeat(HeartbeatOK, "n3")) std::swap(a, b);
  EXPECT_EQ(a, Heartbeat(HeartbeatOK, "n3"));
  EXPECT_EQ(b, Heartbeat(HeartbeatOK, "n4"));
  // The new watcher goes on as usual.
  fake_->Expire(HbKey("n2"));
  EXPECT_EQ(Next(), Heartbeat(HeartbeatLost, "n2"));

  auto err = loop_->Error()->TryRecv();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(base::ErrText(*err.value), "exiting after error in heartbeat watcher");
  // The failure of the refused replacement found the first error still unread and was not queued.
  EXPECT_FALSE(loop_->Error()->TryRecv().ok());
}

TEST_F(LoopTest, FailedStartUndoesEverythingAndAllowsAnother) {
  Leader();
  client_->failKeyWatch = 1;
  loop_ = NewLoop(NewMountClientHeartbeatLocator(kPrefix, "heartbeat"), settings_);
  base::Error err =
      loop_->Start(logging::Context(), {WithClient(client_), WithEventChannel(events_)});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::ErrText(err), "key watch refused");
  // A failed start closes the client it was given, which is why the next attempt brings a new one.
  EXPECT_TRUE(client_->closed);
  // Kept for comparison: the next start must come with an error queue of its own.
  auto first_errors = loop_->Error();

  auto again = std::make_shared<TestClient>(fake_);
  ASSERT_EQ(loop_->Start(logging::Context(), {WithClient(again), WithEventChannel(events_)}),
            nullptr);
  EXPECT_NE(loop_->Error(), first_errors);
  // The leader list is still in the shared fake, and the snapshot is empty because this test puts
  // no heartbeat.
  EXPECT_EQ(Next(), BecomeMaster("10.0.0.1", {}));
  loop_->Stop();
  EXPECT_TRUE(again->closed);
  // Stopped loops start again.
  ASSERT_EQ(loop_->Start(logging::Context(), {WithConfig(keyvalue::config::Backend{.Fake = true})}),
            nullptr);
  // This run was given neither a callback nor a channel, so it also shows that a loop starts and
  // stops without a receiver.
  loop_->Stop();
  stopped_ = true;
}

TEST_F(LoopTest, FilterAndCallback) {
  // Turns callbacks back into events on the channel, so both cases share the same expectations.
  // Send has no context here, so a callback waits until the test reads.
  struct Recorder : Callback {
    explicit Recorder(EventChannel ch) : ch(std::move(ch)) {}
    void OnBecomeMaster(EventBecomeMaster ev) override { ch->Send(ev); }
    void OnCeaseMaster() override { ch->Send(EventCeaseMaster{}); }
    void OnHeartbeatEvent(EventHeartbeat ev) override { ch->Send(ev); }
    EventChannel ch;
  };
  struct Case {
    const char* name;
    std::function<LoopOp(EventChannel)> op;
    bool heartbeats;
  } cases[] = {
      {"filter",
       [](EventChannel ch) {
         // The events stand for their kinds, whatever their fields hold: EventBecomeMaster still
         // arrives with endpoint and cache filled in.
         return WithEventChannel(ch, {EventBecomeMaster{}, EventCeaseMaster{}});
       },
       false},
      {"callback", [](EventChannel ch) { return WithCallback(std::make_shared<Recorder>(ch)); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, because the first one ends with n1 expired; the node must then be
    // set again, as SetUp did it on the old fake.
    fake_ = fake::NewClient();
    fake_->SetNode(kLocal, "10.0.0.1");
    client_ = std::make_shared<TestClient>(fake_);
    PutHb("n1");
    Leader();
    Start({c.op(events_)});
    EXPECT_EQ(Next(), BecomeMaster("10.0.0.1", {{"n1", HeartbeatOK}}));
    fake_->Expire(HbKey("n1"));
    if (c.heartbeats) { EXPECT_EQ(Next(), Heartbeat(HeartbeatLost, "n1")); }
    Follower();
    // In the filter case this also shows that the expiry of n1 was held back, since its event
    // would have come first.
    EXPECT_EQ(Next(), Event(EventCeaseMaster{}));
    loop_->Stop();
  }
  stopped_ = true;
}

TEST_F(LoopTest, StopWhileAnEventWaitsForTheUser) {
  Leader();
  Start();
  ASSERT_TRUE(client_);
  loop_->Stop();  // EventBecomeMaster is on offer and never taken
  stopped_ = true;
  EXPECT_TRUE(client_->closed);
  // The offer was withdrawn by Stop; otherwise the event would still be there to take.
  EXPECT_TRUE(Quiet());
}

TEST(LoopMisuseTest, StopsTheProcess) {
  auto client = fake::NewClient();
  auto ch = std::make_shared<base::Chan<Event>>(0);
  // Merely has to exist, as the start is refused before an event could reach it.
  struct NoCallback : Callback {
    void OnBecomeMaster(EventBecomeMaster) override {}
    void OnCeaseMaster() override {}
    void OnHeartbeatEvent(EventHeartbeat) override {}
  };
  struct Case {
    std::vector<LoopOp> ops;
    // A regular expression, hence the escaped parentheses.
    const char* message;
  } cases[] = {
      {{WithClient(client), WithConfig({})},
       "only one of WithClient\\(\\) or WithConfig\\(\\) must be provided at the same time"},
      {{WithEventChannel(ch)}, "one of WithClient\\(\\) or WithConfig\\(\\) must be provided"},
      {{WithClient(client), WithEventChannel(ch), WithCallback(std::make_shared<NoCallback>())},
       "only one of WithCallback\\(\\) or WithEventChannel\\(\\) must be provided at the same "
       "time"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so a loop that ends it leaves nothing behind for the
    // next case.
    EXPECT_DEATH(base::RunTaskBody("t",
                                   [&] {
                                     auto l = NewLoop(DefaultMountClientHeartbeatLocator());
                                     (void)l->Start(logging::Context(), c.ops);
                                   }),
                 c.message);
  }
  // A loop that was never started counts as stopped.
  EXPECT_DEATH(base::RunTaskBody("t",
                                 [&] {
                                   auto l = NewLoop(DefaultMountClientHeartbeatLocator());
                                   l->Stop();
                                 }),
               "already stopped");
  EXPECT_DEATH(base::RunTaskBody("t",
                                 [&] {
                                   auto l = NewLoop(DefaultMountClientHeartbeatLocator());
                                   (void)l->Start(logging::Context(), {WithClient(client)});
                                   (void)l->Start(logging::Context(), {WithClient(client)});
                                 }),
               "already started");
}

TEST(ClientFromConfigTest, Backends) {
  keyvalue::config::Backend both;
  // With both backends set, the error for Etcdv3 takes precedence and no client is made.
  both.OrvaneKV.emplace();
  both.Etcdv3.emplace();
  struct Case {
    keyvalue::config::Backend config;
    const char* error;  // null: a client
  } cases[] = {
      {both, "etcdv3 backend is not supported for now"},
      {keyvalue::config::Backend{.Fake = true}, nullptr},
      {keyvalue::config::Backend{}, "unknown storage backend"},
  };
  for (const auto& c : cases) {
    auto [client, err] = NewClientFromConfig(logging::Context(), c.config);
    if (c.error) {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(base::ErrText(err), c.error);
    } else {
      // Client and error exclude each other: one of the two is null in each case.
      EXPECT_NE(client, nullptr);
      EXPECT_EQ(err, nullptr);
    }
  }
}

}  // namespace
}  // namespace tolmar2::halib
