// The manager's REST handlers on an active manager: reservations with their per-volume order and
// the other monitors' cache invalidation, volume reads, detaches and the dump.
#include <future>

#include "base/event.h"
#include "pkg/manager/manager_testing.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/cluster_key.h"
#include "pkg/rest/json.h"

namespace manager {
namespace {

using namespace manager::testing;  // NOLINT
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

const std::string kA = NodeName(0);
const std::string kB = NodeName(1);

std::string LockBody(const std::string& node, uint64_t uid) {
  core::ReservationLock l;
  l.NodeId = node;
  l.Uid = uid;
  return rest::EncodeJSON(l).value;
}

std::string UnlockBody(const std::string& vol, const std::string& node, uint64_t uid,
                       const std::string& data) {
  core::VolumeReservation r;
  r.VolumeID = vol;
  r.WrLock.NodeId = node;
  r.WrLock.Uid = uid;
  r.Data = data;
  return rest::EncodeJSON(r).value;
}

core::VolumeReservation Decode(const rest::ResponseWriter& w) {
  core::VolumeReservation r;
  EXPECT_EQ(rest::DecodeJSON(w.body(), &r), nullptr) << w.body();
  return r;
}

// The error record's code of an answer, 0 for a success.
int64_t Code(const rest::ResponseWriter& w) {
  if (w.status() == 200) return 0;
  auto doc = nlohmann::json::parse(w.body(), nullptr, false);
  return doc.is_discarded() ? -100 : doc.value("code", int64_t{-100});
}

// A monitor's invalidation route: counts the calls, fails them while asked, and holds each one
// until released while asked. Pushes are taken. It answers no ping, so the manager's pings leave
// its last ping at the time its entry was made.
class FakeMonitor {
 public:
  FakeMonitor() {
    srv_.r()
        .Handle("/volume_pr_invalidate/{id}",
                [this](rest::ResponseWriter& w, rest::Request&) {
                  calls_.fetch_add(1);
                  if (hold_.load()) (void)release_.Wait(base::Background());
                  if (fail_.load()) return rest::ReplyErr(w, base::NewError("kernel says no"));
                  rest::ReplyOk(w);
                })
        .Methods({"POST"});
    srv_.r()
        .Handle("/volume/{id}", [](rest::ResponseWriter& w, rest::Request&) { rest::ReplyOk(w); })
        .Methods({"POST"});
    auto [port, err] = srv_.Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr);
    port_ = port;
  }
  ~FakeMonitor() {
    release_.Set();
    base::IgnoreError(srv_.Shutdown());  // a test server: nothing to tell
  }
  int port() const { return port_; }
  int calls() const { return calls_.load(); }
  void Fail(bool f) { fail_.store(f); }
  void Hold() { hold_.store(true); }
  void Release() { release_.Set(); }

 private:
  rest::Server srv_;
  int port_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<bool> fail_{false};
  std::atomic<bool> hold_{false};
  base::Event release_;
};

class HandlersTest : public ManagerFixture {
 protected:
  static std::string Heartbeat(int i) {
    return "/ha/orvane-target-monitor/" + NodeName(i) + "/0/heartbeat";
  }
  // An active manager with a group of two nodes and volume v1 on both, in explicit mode so that
  // no assignment changes it.
  void ActivateWithVolume() {
    group_ = W().PutGroup(core::Explicit, 2);
    W().PutVolume(group_, "v1", {core::ActiveOptimized, core::Standby});
    // The reservation calls of the tests come from the first node's published address.
    Publish(0, "127.0.0.1");
    Activate();
    ASSERT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v1") != nullptr; }));
  }
  // Monitor i of the group is at m, with a liveness record: the registry gives it a client.
  void AddMonitor(int i, const FakeMonitor& m) {
    W().PutMonitor(i, "127.0.0.1", m.port());
    ASSERT_TRUE(base::Eventually(
        [&] { return mgr_->registry().NodeMonitorClient(NodeName(i), "test") != nullptr; }));
  }
  // Node i publishes its address, with no liveness record: the registry makes no client of it.
  void Publish(int i, const std::string& ip) {
    core::NodeInfo info;
    info.NodeId = NodeName(i);
    info.MonitoringAddr = {.Ip = ip, .Port = 1};
    ASSERT_EQ(store_->Replace(info), nullptr);
  }
  bool Published(int i, const std::string& ip) {
    return base::Eventually(
        [&] { return mgr_->registry().NodeMonitorAddr(NodeName(i)).starts_with(ip + ":"); });
  }
  // Records stored under the prefix (deleted ones leave a tombstone in the stand-in).
  size_t LiveKeys(const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : cluster_->Dump(prefix)) n += e.live();
    return n;
  }
  std::optional<kvstore::KV> StoredPR(const std::string& vol) {
    auto r = cluster_->Get(std::string(core::ReservationsPrefix) + vol);
    if (r.err) return std::nullopt;
    return kvstore::KV{r.value.key, r.value.value, r.value.generation};
  }

  Group group_;
};

TEST_F(HandlersTest, InactiveManagerRefusesAndDumpsIdle) {
  const struct {
    const char* method;
    std::string path;
    std::string body;
    std::string requestor;
  } requests[] = {
      {"GET", "/volume_pr/v1", "", kA},
      {"POST", "/volume_pr_lock/v1", LockBody(kA, 1), ""},
      {"POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "x"), ""},
      {"GET", "/volume/v1", "", ""},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    auto w = Serve(r.method, r.path, r.body, r.requestor);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), R"({"message":"manager service is inactive","code":-1})");
  }
  EXPECT_EQ(In("PR read", kA, "failed"), 1);
  EXPECT_EQ(In("PR lock", kA, "failed"), 1);
  EXPECT_EQ(In("PR unlock", kA, "failed"), 1);
  EXPECT_EQ(In("GetVolume", "n/a", "failed"), 1);
  auto dump = Serve("GET", "/dump");
  EXPECT_EQ(dump.status(), 200);
  EXPECT_EQ(dump.body(), "\"idle\"");
  // A node label the metrics refuse (not UTF-8) is counted under "n/a", and trips nothing.
  EXPECT_EQ(Serve("GET", "/volume_pr/v1", "", "\xff\xfe").status(), 500);
  EXPECT_EQ(In("PR read", "n/a", "failed"), 1);
}

// A live lock of another holder is refused until it is strictly older than 10 s; the same
// holder again changes nothing, not even the time it was taken.
TEST_F(HandlersTest, LockPreemptedOnlyAfterTenSeconds) {
  ActivateWithVolume();
  Publish(1, "127.0.0.1");
  ASSERT_TRUE(Published(1, "127.0.0.1"));
  auto first = Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 7));
  ASSERT_EQ(first.status(), 200) << first.body();
  const core::VolumeReservation held = Decode(first);
  EXPECT_EQ(held.WrLock.NodeId, kA);
  auto stored = StoredPR("v1");
  ASSERT_TRUE(stored);

  clock_.Advance(seconds(6));
  auto again = Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 7));
  ASSERT_EQ(again.status(), 200);
  EXPECT_EQ(Decode(again).WrLock.Taken, held.WrLock.Taken);
  EXPECT_EQ(StoredPR("v1")->Generation, stored->Generation) << "stored again";

  clock_.Advance(seconds(4));  // exactly 10 s after the first lock
  EXPECT_EQ(Code(Serve("POST", "/volume_pr_lock/v1", LockBody(kB, 9))), 23);
  clock_.Advance(milliseconds(1));
  auto taken = Serve("POST", "/volume_pr_lock/v1", LockBody(kB, 9));
  ASSERT_EQ(taken.status(), 200) << taken.body();
  EXPECT_EQ(Decode(taken).WrLock.NodeId, kB);
  EXPECT_TRUE(Logged("Volume(v1): preempt reservation lock from " + kA + ":7"));
  EXPECT_EQ(Decode(Serve("GET", "/volume_pr/v1", "", kB)).WrLock.NodeId, kB);
  EXPECT_EQ(In("PR lock", kA, "ok"), 2);
  EXPECT_EQ(In("PR lock", kB, "failed"), 1);
  EXPECT_EQ(In("PR lock", kB, "ok"), 1);
}

// The unlock invalidates every other live monitor's cache before it stores; a lock of the volume
// meanwhile waits for the unlock and then sees its result. The requester's own monitor is left
// alone.
TEST_F(HandlersTest, UnlockInvalidatesOthersFirstAndHoldsTheVolume) {
  ActivateWithVolume();
  FakeMonitor mon_a, mon_b;
  AddMonitor(0, mon_a);
  AddMonitor(1, mon_b);
  ASSERT_EQ(Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)).status(), 200);
  mon_b.Hold();
  auto unlock = std::async(std::launch::async, [&] {
    return Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "state-1"));
  });
  ASSERT_TRUE(base::Eventually([&] { return mon_b.calls() == 1; }));
  auto lock = std::async(std::launch::async,
                         [&] { return Serve("POST", "/volume_pr_lock/v1", LockBody(kB, 2)); });
  mon_b.Release();
  auto u = unlock.get();
  EXPECT_EQ(u.status(), 200) << u.body();
  auto l = lock.get();
  ASSERT_EQ(l.status(), 200) << l.body();
  // Had the lock run first, it would have failed against A's lock.
  EXPECT_EQ(Decode(l).Data, "state-1");
  EXPECT_EQ(mon_a.calls(), 0);
  EXPECT_EQ(mon_b.calls(), 1);
  EXPECT_EQ(In("PR unlock", kA, "ok"), 1);
}

// A monitor that keeps counting as up but fails every invalidation holds the unlock, retried once
// a second, until its last ping is 16 s old.
TEST_F(HandlersTest, FailingMonitorHoldsTheUnlockUntilItsPingIsOld) {
  ActivateWithVolume();
  FakeMonitor mon_b;
  mon_b.Fail(true);
  AddMonitor(1, mon_b);
  const base::TimePoint seen = clock_.Now();  // the entry's creation: its "last ping"
  ASSERT_EQ(Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)).status(), 200);
  auto unlock = std::async(std::launch::async, [&] {
    return Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "s"));
  });
  int tries = 0;
  while (unlock.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         clock_.Now() - seen < seconds(30)) {
    ASSERT_TRUE(base::Eventually([&] {
      return mon_b.calls() > tries || unlock.wait_for(seconds(0)) == std::future_status::ready;
    }));
    tries = mon_b.calls();
    if (unlock.wait_for(seconds(0)) == std::future_status::ready) break;
    ASSERT_TRUE(clock_.BlockUntilWaiters(2, seconds(30)));  // the pinger and the retry's pause
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(unlock.get().status(), 200);
  EXPECT_EQ(mon_b.calls(), 16) << "one try a second while the last ping is younger than 16 s";
  EXPECT_TRUE(Logged("Skip invalidation(v1, node=" + kB + "): monitor down"));
}

// Unlocks waiting for a crashed node's monitor, which counts as up for a while yet but fails
// every invalidation, leave the failover its width: the crash's revocations run side by side,
// as many at once as a batch may, not one after the other on the task loop's own task. A few
// unlocks, and as many as the manager's REST server serves at once; and those waiting on two
// such monitors (two nodes lost together, the second's heartbeat not expired yet), each unlock
// with two slow items.
struct HeldUnlocks {
  size_t volumes;            // on node 0, each revoked when it crashes
  int unlocks;               // of as many volumes
  std::vector<int> failing;  // nodes whose monitors fail every invalidation; node 0 crashes
  // The shares of the budget each waiting unlock holds: none while one of its items is slow, one
  // while two are. Those that hold one arrive one after the other, each once the one before
  // waits, so that together they hold the whole budget.
  size_t held_each;
};

void PrintTo(const HeldUnlocks& h, std::ostream* os) {
  *os << h.volumes << " volumes, " << h.unlocks << " unlocks, " << h.failing.size()
      << " failing monitors";
}

class FailoverBesideUnlocksTest : public HandlersTest,
                                  public ::testing::WithParamInterface<HeldUnlocks> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, FailoverBesideUnlocksTest,
    ::testing::Values(HeldUnlocks{16, 5, {0}, 0},
                      HeldUnlocks{40, rest::ServerOptions{}.max_threads, {0}, 0},
                      HeldUnlocks{40, rest::ServerOptions{}.max_threads, {0, 2}, 1}));

TEST_P(FailoverBesideUnlocksTest, UnlocksHeldByACrashedNodeLeaveTheFailoverItsWidth) {
  constexpr int kNodes = 8;
  const size_t volumes = GetParam().volumes;
  const int held = GetParam().unlocks;
  const size_t width = std::min(volumes, kMaxParallelTasks);
  group_ = W().PutGroup(core::ImplicitAP, kNodes);
  std::vector<core::AluaAccessState> states(kNodes, core::Standby);
  states[0] = core::ActiveOptimized;
  for (size_t i = 0; i < volumes; i++) W().PutVolume(group_, "v" + std::to_string(i), states);
  std::vector<std::unique_ptr<FakeMonitor>> mons;
  for (int i = 0; i < kNodes; i++) {
    mons.push_back(std::make_unique<FakeMonitor>());
    W().PutMonitor(i, "127.0.0.1", mons.back()->port());
    ASSERT_EQ(fake_->Put(tolmar2::logging::Context(), Heartbeat(i), "", {}), nullptr);
  }
  Activate();
  // Settled: every volume on node 0, pushed there.
  ASSERT_TRUE(base::Eventually([&] {
    for (int i = 0; i < kNodes; i++) {
      if (!mgr_->registry().NodeMonitorClient(NodeName(i), "test")) return false;
    }
    for (size_t i = 0; i < volumes; i++) {
      if (!mgr_->kva()->GetVolume("v" + std::to_string(i))) return false;
    }
    return mgr_->registry().VolumeListInTransition().empty();
  })) << log_->Text();

  for (int n : GetParam().failing) mons[n]->Fail(true);
  std::vector<std::future<rest::ResponseWriter>> unlocks;
  // Leaving active mode ends the unlocks' retries, which the fake clock would keep waiting: on
  // every way out, before the futures wait for them.
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } idle_on_exit{[this] {
    Follower(Mds());
    EXPECT_TRUE(WaitIdle());
  }};
  for (int i = 0; i < held; i++) {
    const std::string vol = "v" + std::to_string(i);
    ASSERT_EQ(Serve("POST", "/volume_pr_lock/" + vol, LockBody(kB, 1)).status(), 200);
    unlocks.push_back(std::async(std::launch::async, [this, vol] {
      return Serve("POST", "/volume_pr_unlock/" + vol, UnlockBody(vol, kB, 1, "s"));
    }));
    const size_t each = GetParam().held_each;
    if (each == 0) continue;
    const bool waits = base::Eventually([&] {
      for (int n : GetParam().failing) {
        if (mons[n]->calls() != i + 1) return false;
      }
      return mgr_->budget().InUse() == static_cast<size_t>(i + 1) * each;
    });
    ASSERT_TRUE(waits) << "unlock " << i << ": " << mgr_->budget().InUse() << " shares held";
  }
  // Every unlock waits to try node 0 again once the clock moves on. An unlock's batch that got no
  // helper, its caller stuck on node 0, tries the nodes after it then too.
  ASSERT_TRUE(base::Eventually([&] { return mons[0]->calls() == held; })) << mons[0]->calls();
  if (GetParam().held_each == 0) {
    EXPECT_TRUE(base::Eventually([&] { return mgr_->budget().InUse() == 0; }))
        << "shares held by the waiting unlocks: " << mgr_->budget().InUse();
  }

  // Each revocation waits until a batch's width of them run at once, or until the test gives up.
  // Shared with the hook, which may outlive a failed test body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, most = 0;
    bool give_up = false;
    void GiveUp() {
      std::lock_guard lock(mu);
      give_up = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  no_revoke_.Hook([gate, width](const core::Volume&) {
    std::unique_lock lock(gate->mu);
    gate->most = std::max(gate->most, ++gate->running);
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->most == width || gate->give_up; });
    gate->running--;
  });
  struct GiveUpOnExit {
    std::shared_ptr<Gate> gate;
    ~GiveUpOnExit() { gate->GiveUp(); }
  } give_up_on_exit{gate};

  const int waiters = policy_clock_.Waiters();
  fake_->Expire(Heartbeat(0));
  ASSERT_TRUE(policy_clock_.BlockUntilWaiters(waiters + 1));  // the down grace
  policy_clock_.Advance(seconds(2));
  const bool wide = base::Eventually([&] {
    std::lock_guard lock(gate->mu);
    return gate->most == width;
  });
  {
    std::lock_guard lock(gate->mu);
    EXPECT_TRUE(wide) << "at most " << gate->most << " of " << width << " revocations at once";
  }
  gate->GiveUp();
  EXPECT_TRUE(WaitLogged("Revoked volume(v", volumes));
  // Idle, the revocations are over and the unlocks answered.
  Follower(Mds());
  ASSERT_TRUE(WaitIdle());
  no_revoke_.Hook(nullptr);
  for (auto& u : unlocks) {
    ASSERT_EQ(u.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_THAT(u.get().body(), HasSubstr("manager service is inactive"));
  }
}

// An unlock that changes nothing stores nothing and invalidates nothing; one that conflicts is
// busy; a failed store leaves the reservation as it was.
TEST_F(HandlersTest, UnlockEdgeCases) {
  ActivateWithVolume();
  FakeMonitor mon_b;
  AddMonitor(1, mon_b);
  auto same = Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, ""));
  EXPECT_EQ(same.status(), 200);
  EXPECT_FALSE(StoredPR("v1"));
  EXPECT_EQ(In("PR unlock", kA, "failed"), 1);
  EXPECT_EQ(Code(Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "other"))), 23);
  EXPECT_EQ(mon_b.calls(), 0);

  ASSERT_EQ(Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)).status(), 200);
  standin::mds::Injection inj;
  inj.op = static_cast<uint32_t>(standin::transport::Op::kPut);
  inj.key_prefix = std::string(core::ReservationsPrefix);
  inj.action = standin::mds::Injection::Action::kCode;
  inj.code = DWEX_ERR_IO;
  inj.count = 1000;
  cluster_->Inject(inj);
  auto failed = Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "new"));
  cluster_->ClearInjections();
  EXPECT_EQ(failed.status(), 500);
  auto now = Decode(Serve("GET", "/volume_pr/v1", "", kA));
  EXPECT_EQ(now.WrLock.NodeId, kA) << "the lock stays with the releasing node";
  EXPECT_EQ(now.Data, "");
  EXPECT_EQ(mon_b.calls(), 1) << "invalidated before the store failed";
}

// The manager is the one writer of the reservation records: a write of one that the store
// refuses, a lost generation check included, fails every later request of the volume alike and
// is the manager's fault, an error in its own log (not only in the requesting tool's).
TEST_F(HandlersTest, AReservationWriteTheStoreRefusesIsAnError) {
  ActivateWithVolume();
  ASSERT_EQ(Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)).status(), 200);
  for (const uint32_t code : {uint32_t{DWEX_ERR_IO}, uint32_t{DWEX_ERR_MDS_KVSTORE_GEN_OUTDATED}}) {
    SCOPED_TRACE(code);
    standin::mds::Injection inj;
    inj.op = static_cast<uint32_t>(standin::transport::Op::kPut);
    inj.key_prefix = std::string(core::ReservationsPrefix);
    inj.action = standin::mds::Injection::Action::kCode;
    inj.code = code;
    inj.count = 1000;
    cluster_->Inject(inj);
    log_->Clear();
    auto w = Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "new"));
    cluster_->ClearInjections();
    EXPECT_EQ(w.status(), 500);
    EXPECT_THAT(log_->LevelsOf("Failed to PUT"), ::testing::Contains("error")) << log_->Text();
  }
}

TEST_F(HandlersTest, GetVolume) {
  ActivateWithVolume();
  // The activation's own tasks first: v1's node has no monitor, so they clear its path, which
  // puts v1 in transition and takes it out again beside the test's own marks (failed a loaded
  // run). Their retry then waits on the fake clock.
  ASSERT_TRUE(WaitLogged("): done"));
  EXPECT_EQ(Code(Serve("GET", "/volume/nosuch")), 12);
  mgr_->registry().VolumeInTransition("v1");
  EXPECT_EQ(Code(Serve("GET", "/volume/v1")), 23);
  mgr_->registry().VolumesInTransitionReset({"v1"});
  auto w = Serve("GET", "/volume/v1");
  ASSERT_EQ(w.status(), 200) << w.body();
  core::Volume v;
  ASSERT_EQ(rest::DecodeJSON(w.body(), &v), nullptr);
  EXPECT_EQ(v.VolumeID, "v1");
  EXPECT_EQ(In("GetVolume", "n/a", "failed"), 2);
  EXPECT_EQ(In("GetVolume", "n/a", "ok"), 1);
}

// A detach refused by the group writes nothing.
TEST_F(HandlersTest, DetachRefusals) {
  group_ = W().PutGroup(core::Explicit, 2);
  W().PutVolume(group_, "v1", {core::ActiveOptimized, core::Standby});  // LUN 0 on both
  W().PutVolume(group_, "v2", {core::ActiveOptimized, core::Standby});  // LUN 1 on both
  // v3 has a LUN on the first node only.
  core::Volume v3;
  v3.VolumeID = "v3";
  v3.TargetGroup = group_.id();
  v3.AddTPG(0, core::ActiveOptimized);
  ASSERT_EQ(store_->Put(v3), nullptr);
  ASSERT_EQ(group_.node(0)->CreateLun(v3, 2), nullptr);
  ASSERT_EQ(store_->Put(*group_.node(0)->Luns.back()), nullptr);
  Activate();
  ASSERT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v3") != nullptr; }));
  const uint64_t before = cluster_->GetStatus().generation;
  EXPECT_EQ(Code(Serve("DELETE", "/volume/v3")), 14);
  EXPECT_EQ(Code(Serve("DELETE", "/volume/v1")), 21);
  EXPECT_EQ(Code(Serve("DELETE", "/volume/nosuch")), 12);
  EXPECT_EQ(cluster_->GetStatus().generation, before);
}

// A detach whose delete fails changes nothing of the manager's entry: the holder's release, later
// commits and a repeated detach all go on as before.
TEST_F(HandlersTest, FailedDeleteLeavesTheEntry) {
  ActivateWithVolume();
  ASSERT_EQ(Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)).status(), 200);
  VolumePtr vol = mgr_->kva()->GetVolume("v1");
  const core::Volume before = vol->Copy();
  standin::mds::Injection inj;
  inj.op = static_cast<uint32_t>(standin::transport::Op::kDelete);
  inj.action = standin::mds::Injection::Action::kCode;
  inj.code = DWEX_ERR_IO;
  cluster_->Inject(inj);
  EXPECT_EQ(Serve("DELETE", "/volume/v1").status(), 500);
  const core::Volume after = vol->Copy();
  EXPECT_EQ(after.Generation, before.Generation);
  EXPECT_EQ(after.State, before.State);
  EXPECT_FALSE(vol->Deleted.load());

  auto unlock = Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "s"));
  EXPECT_EQ(unlock.status(), 200) << unlock.body();
  EXPECT_EQ(Decode(Serve("GET", "/volume_pr/v1", "", kA)).Data, "s");
  auto detach = Serve("DELETE", "/volume/v1");
  EXPECT_EQ(detach.status(), 200) << detach.body();
  EXPECT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v1") == nullptr; }));
  EXPECT_FALSE(StoredPR("v1"));
}

// A lock request that arrives during a detach waits for it and is then refused; the volume never
// had a reservation, and the watch takes it out of the agent's table.
TEST_F(HandlersTest, DetachHoldsTheReservationRequests) {
  ActivateWithVolume();
  // The volume's LUN records are there to be deleted: the checks at the end see the detach.
  ASSERT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kA + "/"), 1u);
  ASSERT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kB + "/"), 1u);
  standin::mds::Injection hold;
  hold.op = static_cast<uint32_t>(standin::transport::Op::kDelete);
  hold.action = standin::mds::Injection::Action::kHold;
  cluster_->Inject(hold);
  auto detach = std::async(std::launch::async, [&] { return Serve("DELETE", "/volume/v1"); });
  ASSERT_TRUE(base::Eventually([&] {
    for (const auto& r : cluster_->Requests()) {
      if (r.op == static_cast<uint32_t>(standin::transport::Op::kDelete)) return true;
    }
    return false;
  }));
  auto lock = std::async(std::launch::async,
                         [&] { return Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)); });
  cluster_->ReleaseHeld();
  auto d = detach.get();
  EXPECT_EQ(d.status(), 200) << d.body();
  EXPECT_EQ(Code(lock.get()), 12);
  EXPECT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v1") == nullptr; }));
  EXPECT_NE(cluster_->Get(std::string(core::VolumesPrefix) + "v1").err, nullptr);
  EXPECT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kA + "/"), 0u);
  EXPECT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kB + "/"), 0u);
}

// A detach of an implicitly managed volume while the activation's assign chooses its node: the
// two meet on the volume's entry (a ThreadSanitizer case).
TEST_F(HandlersTest, DetachBesideAnAssign) {
  group_ = W().PutGroup(core::ImplicitAP, 2);
  W().PutVolume(group_, "v1", {core::Offline, core::Offline});
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(fake_->Put(tolmar2::logging::Context(),
                         "/ha/orvane-target-monitor/" + NodeName(i) + "/0/heartbeat", "", {}),
              nullptr);
  }
  Activate();
  ASSERT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v1") != nullptr; }));
  ASSERT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kA + "/"), 1u);
  ASSERT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kB + "/"), 1u);
  auto d = Serve("DELETE", "/volume/v1");
  EXPECT_EQ(d.status(), 200) << d.body();
  ASSERT_TRUE(WaitLogged("Assign:"));
  EXPECT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kA + "/"), 0u);
  EXPECT_EQ(LiveKeys("/tcm/tg/" + group_.id() + "/luns/" + kB + "/"), 0u);
}

// A detach while an assign revokes the volume: the assign leaves the detached volume alone, and
// its commit neither writes the record back nor fails.
TEST_F(HandlersTest, DetachDuringTheRevocationOfAnAssign) {
  group_ = W().PutGroup(core::ImplicitAP, 2);
  W().PutVolume(group_, "v1", {core::Offline, core::Offline});
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(fake_->Put(tolmar2::logging::Context(),
                         "/ha/orvane-target-monitor/" + NodeName(i) + "/0/heartbeat", "", {}),
              nullptr);
  }
  base::Event revoking, go_on;
  no_revoke_.Hook([&](const core::Volume&) {
    revoking.Set();
    go_on.Wait();
  });
  Activate();
  ASSERT_TRUE(base::Eventually([&] { return revoking.IsSet(); }));
  auto d = Serve("DELETE", "/volume/v1");
  EXPECT_EQ(d.status(), 200) << d.body();
  no_revoke_.Hook(nullptr);
  go_on.Set();
  // The watch takes the volume out once the assign released the agent's lock.
  ASSERT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v1") == nullptr; }));
  EXPECT_NE(cluster_->Get(std::string(core::VolumesPrefix) + "v1").err, nullptr) << "written back";
  EXPECT_FALSE(Logged("Volume(v1); new AO"));
  EXPECT_FALSE(Logged("task failed"));
  EXPECT_EQ(metrics_.offline_volumes->Value(), 0);
}

// Mastership lost while an unlock keeps retrying a failing monitor: deactivation ends the
// retries, the unlock fails, and the agent gets its answer.
TEST_F(HandlersTest, CeaseDuringAnUnlock) {
  ActivateWithVolume();
  FakeMonitor mon_b;
  mon_b.Fail(true);
  AddMonitor(1, mon_b);
  ASSERT_EQ(Serve("POST", "/volume_pr_lock/v1", LockBody(kA, 1)).status(), 200);
  auto unlock = std::async(std::launch::async, [&] {
    return Serve("POST", "/volume_pr_unlock/v1", UnlockBody("v1", kA, 1, "s"));
  });
  ASSERT_TRUE(base::Eventually([&] { return mon_b.calls() >= 1; }));
  // The fake clock stands still: without the period's end the retries would never stop.
  Follower(Mds());
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(mgr_->IsActive());
  ASSERT_EQ(unlock.wait_for(seconds(30)), std::future_status::ready);
  auto u = unlock.get();
  EXPECT_EQ(u.status(), 500);
  EXPECT_THAT(u.body(), HasSubstr("manager service is inactive"));
  // The agent had its answer: the next mastership activates the manager again.
  Leader(Mds());
  EXPECT_TRUE(WaitActive());
}

// A reservation call is taken only from the address the store publishes for the node it names:
// a host outside the cluster, or another node naming the holder, can neither take the lock, nor
// read the holder and data, nor store data and release the lock; the reservation, the store and
// the monitors' caches stay as they were, and the holder's own calls still work.
TEST_F(HandlersTest, ReservationCallsOnlyFromTheNamedNode) {
  ActivateWithVolume();
  Publish(0, "127.0.0.10");
  Publish(1, "127.0.0.11");
  ASSERT_TRUE(Published(0, "127.0.0.10"));
  ASSERT_TRUE(Published(1, "127.0.0.11"));
  const std::string a = "127.0.0.10:40000";
  const std::string lock = "/volume_pr_lock/v1", unlock = "/volume_pr_unlock/v1";
  struct Case {
    std::string name, method, path, body, requestor, from;
  };
  const std::vector<Case> cases = {
      {"lock from outside", "POST", lock, LockBody(kA, 7), "", "127.0.0.99:1"},
      {"lock naming A from B", "POST", lock, LockBody(kA, 7), "", "127.0.0.11:1"},
      {"lock naming B from outside", "POST", lock, LockBody(kB, 7), "", "127.0.0.99:1"},
      {"lock naming an unknown node", "POST", lock, LockBody("00000000000000ff", 7), "",
       "127.0.0.99:1"},
      {"read naming A from outside", "GET", "/volume_pr/v1", "", kA, "127.0.0.99:1"},
      {"unlock naming A from outside", "POST", unlock, UnlockBody("v1", kA, 7, "forged"), "",
       "127.0.0.99:1"},
      {"unlock naming A from B", "POST", unlock, UnlockBody("v1", kA, 7, "forged"), "",
       "127.0.0.11:1"},
  };
  // A holds the lock with data of its own.
  ASSERT_EQ(Serve("POST", lock, LockBody(kA, 7), "", a).status(), 200);
  const auto stored = StoredPR("v1");
  ASSERT_TRUE(stored);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(c.method, c.path, c.body, c.requestor, c.from);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(Code(w), 16) << w.body();
    EXPECT_THAT(w.body(), HasSubstr("refused"));
    EXPECT_EQ(StoredPR("v1")->Generation, stored->Generation);
    EXPECT_EQ(mgr_->kva()->GetVolume("v1")->PRRead().WrLock.NodeId, kA);
  }
  // The holder's own calls. B's entry, made when its address arrived, counts as up for a while,
  // without a liveness record to give it a client: let it lapse, so the unlock asks nobody.
  clock_.Advance(core::PingKeepalivePeriod + seconds(1));
  EXPECT_EQ(Decode(Serve("GET", "/volume_pr/v1", "", kA, a)).WrLock.NodeId, kA);
  auto released = Serve("POST", unlock, UnlockBody("v1", kA, 7, "mine"), "", a);
  EXPECT_EQ(released.status(), 200) << released.body();
  EXPECT_EQ(Decode(Serve("GET", "/volume_pr/v1", "", kA, a)).Data, "mine");
  EXPECT_EQ(In("PR lock", kA, "failed"), 2);
}

// With the daemon's check in front, a detach (and every other state-changing route) without a
// proof of cluster membership is refused and removes nothing; the tool's signed detach goes
// through.
TEST_F(HandlersTest, DetachNeedsAProofOfMembership) {
  ActivateWithVolume();
  rest::Authenticator auth(rest::StoreKeySource(*store_));
  ASSERT_EQ(auth.Load(), nullptr);
  routes_->RequireAuth(&auth);
  const uint64_t before = cluster_->GetStatus().generation;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"DELETE", "/volume/v1"},
      {"POST", "/volume_pr_lock/v1"},
      {"POST", "/volume_pr_unlock/v1"},
      {"GET", "/volume_pr/v1"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    auto w = Serve(method, path, method == "POST" ? LockBody(kA, 1) : "", kA);
    EXPECT_EQ(Code(w), 16) << w.body();
    EXPECT_THAT(w.body(), HasSubstr("no proof of cluster membership"));
  }
  EXPECT_EQ(cluster_->GetStatus().generation, before);
  EXPECT_NE(mgr_->kva()->GetVolume("v1"), nullptr);
  // The reading routes stay open.
  EXPECT_EQ(Serve("GET", "/volume/v1").status(), 200);
  EXPECT_EQ(Serve("GET", "/dump").status(), 200);

  rest::Request r;
  r.method = "DELETE";
  r.path = "/volume/v1";
  r.remote_addr = "127.0.0.1:40000";
  r.local_addr = "127.0.0.1:8000";
  r.headers.emplace("Host", "127.0.0.1:8000");
  r.headers.emplace(std::string(rest::kAuthHeader),
                    auth.Sign("DELETE", "/volume/v1", "", "127.0.0.1:8000", "").value);
  rest::ResponseWriter w;
  routes_->ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(base::Eventually([&] { return mgr_->kva()->GetVolume("v1") == nullptr; }));
}

TEST_F(HandlersTest, DumpShowsTheTimeAndTheNodes) {
  ActivateWithVolume();
  FakeMonitor mon_b;
  AddMonitor(1, mon_b);
  auto w = Serve("GET", "/dump");
  ASSERT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), ::testing::MatchesRegex(
                            "Now: [A-Z][a-z][a-z] [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n"
                            "Node +Monitor +Last ping +State +- HA state *\n"
                            "(.|\n)*"));
  EXPECT_THAT(w.body(), HasSubstr(kB + " 127.0.0.1:" + std::to_string(mon_b.port())));
}

}  // namespace
}  // namespace manager
