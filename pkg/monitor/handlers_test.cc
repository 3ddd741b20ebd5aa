#include "pkg/monitor/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/test_hook.h"
#include "base/time.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "pkg/rest/refusal_log.h"
#include "pkg/state/group_testing.h"
#include "standin/dwex/local_cluster.h"

namespace monitor {
namespace {

using namespace state::testing;  // NOLINT: the fixture's names
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto AO = core::ActiveOptimized;
constexpr auto SB = core::Standby;
constexpr auto OFF = core::Offline;
// Where the store says the active manager is, and a peer there.
constexpr char kManagerIp[] = "127.0.0.5";
constexpr char kManagerPeer[] = "127.0.0.5:45000";
const std::string kOwnTPG = core::TPGName(0);
const std::string kOtherTPG = core::TPGName(1);

// A group apply's hold of the state, on a thread of its own from its making to its end.
class ApplyHold {
 public:
  explicit ApplyHold(state::State& st)
      : thread_([&st, done = release_.get_future(), this] {
          base::WriterMutexLock lock(st.Mutex);
          held_.set_value();
          done.wait();
        }) {
    held_.get_future().wait();
  }
  ~ApplyHold() {
    release_.set_value();
    thread_.join();
  }
  ApplyHold(const ApplyHold&) = delete;
  ApplyHold& operator=(const ApplyHold&) = delete;

 private:
  std::promise<void> held_, release_;
  std::thread thread_;
};

class RecordingRevoker : public volmgr::VolumeRevoker {
 public:
  base::Error RevokeVolume(const core::Volume& vol) const override {
    revoked.push_back(vol.VolumeID);
    if (on_revoke) on_revoke();
    return fail;
  }
  mutable std::vector<std::string> revoked;
  base::Error fail;                 // the answer of every revocation
  std::function<void()> on_revoke;  // runs inside each revocation
};

// A manager that answers volume reads with a fixed record.
class FakeManager : public rest::ManagerListener {
 public:
  explicit FakeManager(core::Volume vol) : vol_(std::move(vol)) {
    server_ = rest::NewManagerServer(*this);
    auto [port, err] = server_->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    port_ = port;
  }
  ~FakeManager() override { base::IgnoreError(server_->Shutdown()); }

  void GetVolume(rest::ResponseWriter& w, rest::Request& r) override {
    ++reads;
    {
      std::lock_guard lock(mu_);
      agents.push_back(r.Header("User-Agent"));
    }
    // A volume in transition.
    if (busy.fetch_sub(1) > 0) return rest::ReplyErr(w, core::ErrBusy);
    rest::Reply(w, vol_);
  }
  void DetachVolume(rest::ResponseWriter& w, rest::Request&) override { Refuse(w); }
  void Dump(rest::ResponseWriter& w, rest::Request&) override { Refuse(w); }
  void PrRead(rest::ResponseWriter& w, rest::Request&) override { Refuse(w); }
  void PrWriteLock(rest::ResponseWriter& w, rest::Request&) override { Refuse(w); }
  void PrWriteUnlock(rest::ResponseWriter& w, rest::Request&) override { Refuse(w); }

  core::NodeInfo Info() const {
    core::NodeInfo ni;
    ni.NodeId = std::string(core::ManagerNodeId);
    ni.MonitoringAddr = {.Ip = "127.0.0.1", .Port = port_};
    return ni;
  }

  std::atomic<int> reads{0};
  std::atomic<int> busy{0};  // answers busy this many times first
  std::mutex mu_;
  std::vector<std::string> agents;

 private:
  static void Refuse(rest::ResponseWriter& w) { rest::ReplyErr(w, base::NewError("no")); }
  core::Volume vol_;
  std::unique_ptr<rest::Server> server_;
  int port_ = 0;
};

// A fake clock whose wall time can be set apart from its steady time, as an administrator or a
// time daemon sets a node's clock.
class SettableWallClock : public base::FakeClock {
 public:
  base::TimePoint Now() const override { return FakeClock::Now() + wall_.load(); }
  // The wall clock `by` away from where the steady time alone would have it.
  void SetWall(std::chrono::nanoseconds by) { wall_ = by; }

 private:
  std::atomic<std::chrono::nanoseconds> wall_{std::chrono::nanoseconds(0)};
};

class HandlersTest : public GroupFixture {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    cluster_ = std::make_unique<standin::LocalCluster>("handlers");
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    eng_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{0x0a0b0c0d0e0f1011}, config);
    ASSERT_EQ(eng_->Start(), nullptr);
    old_log_ = core::Log().GetOutput();
    core::Log().SetOutput(log_);
  }
  void TearDown() override {
    routes_.reset();
    handlers_.reset();
    st_.reset();
    eng_->Stop();
    core::Log().SetOutput(old_log_);
    cluster_.reset();
    GroupFixture::TearDown();
  }

  // A started state with kV1 attached in a group of the mode, the volume stored with the port
  // groups' states given (this node's first).
  void Begin(core::AluaMode mode, core::AluaAccessState own, core::AluaAccessState other) {
    Begin(mode, {{kOwnTPG, own}, {kOtherTPG, other}});
  }
  // The same with the states of the port groups named, the others standby; a node for each of
  // the first three.
  void Begin(core::AluaMode mode, const std::map<std::string, core::AluaAccessState>& states) {
    Desc d;
    d.mode = mode;
    if (states.size() > 2 || !states.count(kOwnTPG) || !states.count(kOtherTPG)) {
      d.nodes = {kNode, kOther, kThird};
    }
    state::Options o = Opts();
    o.clock = &unblock_clock_;
    st_ = Started(std::move(o));
    // The kernel starts from the stored states.
    vols_[kV1] = Vol(kV1, SB);
    vols_[kV1]->TargetGroup = d.id;
    for (const auto& [name, state] : states) vols_[kV1]->GetTPG(name)->AccessState = state;
    ASSERT_EQ(Add(*st_, d), nullptr) << log_->Text();
    core::Volume stored = *vols_.at(kV1);
    stored.SetGeneration(0);
    ASSERT_EQ(eng_->Put(stored), nullptr);
    handlers_ = std::make_unique<Handlers>(*st_, *eng_,
                                           HandlersOptions{.node_id = kNode,
                                                           .get_timeout = std::chrono::seconds(5),
                                                           .revoker = &revoker_,
                                                           .client = {.clock = &client_clock_},
                                                           .clock = &clock_});
    routes_ = rest::NewMonitorServer(*handlers_);
    // The active manager's discovery record, as the node-info watcher hands it over.
    core::NodeInfo manager;
    manager.NodeId = std::string(core::ManagerNodeId);
    manager.MonitoringAddr.Ip = kManagerIp;
    manager.MonitoringAddr.Port = 9000;
    st_->SetNodeInfo(manager);
    since_ = Stored().GetGeneration();
    kernel_->ClearCalls();
  }

  // A fresh fixture for the next case of a table.
  void Reset() {
    TearDown();
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    proxies_.clear();
    revoker_.revoked.clear();
    SetUp();
  }

  rest::ResponseWriter Serve(const std::string& method, const std::string& path,
                             const std::string& body = "",
                             const std::string& remote = "127.0.0.1:40000",
                             const std::string& local = "127.0.0.1:8080") {
    rest::Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.remote_addr = remote;
    r.local_addr = local;
    rest::ResponseWriter w;
    routes_->ServeHTTP(w, r);
    return w;
  }
  rest::ResponseWriter Stpg(const std::string& tpg, core::AluaAccessState to,
                            const std::string& vol = kV1) {
    core::STPG req{.VolumeID = vol, .TPG = tpg, .OldState = SB, .NewState = to};
    return Serve("POST", "/stpg", rest::EncodeJSON(req).value);
  }
  // The manager's push: committed to the store first, as the manager does, then sent from the
  // manager's published address. Store writes are counted from after the commit.
  rest::ResponseWriter Push(const core::Volume& vol, const std::string& path_id = kV1) {
    if (vol.VolumeID == kV1 && path_id == kV1) Commit(vol);
    return Forged(vol, kManagerPeer, path_id);
  }
  // A push as sent, committed or not, from any peer.
  rest::ResponseWriter Forged(const core::Volume& vol, const std::string& from,
                              const std::string& path_id = kV1) {
    return Serve("POST", "/volume/" + path_id, rest::EncodeJSON(vol).value, from);
  }
  void Commit(const core::Volume& vol) {
    core::Volume c = vol;
    c.SetGeneration(Stored().GetGeneration());
    ASSERT_EQ(eng_->Put(c), nullptr);
    since_ = c.GetGeneration();
  }
  // POST "/" of a ping whose GET was answered just now.
  rest::ResponseWriter PingPost(const std::string& from) {
    rest::Request r;
    r.method = "POST";
    r.path = "/";
    r.remote_addr = from;
    r.local_addr = "127.0.0.12:8080";
    r.headers.emplace(
        "Cookie",
        "tstamp=" +
            base::Time::FromTimePoint(std::chrono::system_clock::now()).FormatRFC3339Nano());
    rest::ResponseWriter w;
    routes_->ServeHTTP(w, r);
    return w;
  }

  // This node's LUN of the volume in the group, as an attach writes it: a new generation each time.
  void StoreAttach(const std::string& vol) {
    attach_group_ = Build(Desc{});
    attach_ = std::make_unique<core::Lun>();
    attach_->Id = 1;
    attach_->VolumeID = vol;
    attach_->NodeId = kNode;
    attach_->Node = attach_group_->FindNodeById(kNode);
    attach_->TPGName = kOwnTPG;
    ASSERT_EQ(eng_->Replace(*attach_), nullptr);
  }
  void DeleteAttach() { ASSERT_EQ(eng_->Delete(*attach_), nullptr); }

  core::Volume Stored() {
    core::Volume v;
    v.VolumeID = kV1;
    EXPECT_EQ(eng_->Get(v), nullptr);
    return v;
  }
  size_t StoreWrites() { return cluster_->History("/tcm/vols/", since_).size(); }
  int KernelSets() const {
    int n = 0;
    for (const auto& c : kernel_->CallNames()) n += c == "SetVolumeAccessState";
    return n;
  }
  static std::string Message(const rest::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.body(), nullptr, false);
    return j.is_object() ? j.value("message", std::string()) : w.body();
  }
  static int64_t Code(const rest::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.body(), nullptr, false);
    return j.is_object() ? j.value("code", int64_t{0}) : 0;
  }
  // A refusal with the code and a message holding `message`, which changed nothing in the kernel.
  // It is logged; a Busy one, which the caller asks again, not as an error.
  void ExpectRefused(const rest::ResponseWriter& w, int64_t code, const std::string& message) {
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(Code(w), code) << w.body();
    EXPECT_THAT(Message(w), HasSubstr(message));
    EXPECT_EQ(KernelSets(), 0);
    EXPECT_EQ(LastLevelOf(message), code == 23 ? "info" : "error") << log_->Text();
  }
  // The level of the last line logged that holds `part`; empty when none does.
  std::string LastLevelOf(const std::string& part) const {
    const std::vector<std::string> levels = log_->LevelsOf(part);
    return levels.empty() ? "" : levels.back();
  }
  // The volume's lock as if `holders` requests held or waited for it.
  void SetLockHolders(int holders) {
    base::ReaderMutexLock lock(st_->Mutex);
    st_->Volumes.at(kV1)->Locks = holders;
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> eng_;
  std::unique_ptr<state::State> st_;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<rest::Server> routes_;
  RecordingRevoker revoker_;
  std::unique_ptr<core::TargetGroup> attach_group_;
  std::unique_ptr<core::Lun> attach_;
  // Time of the manager client's retry pauses.
  base::FakeClock client_clock_;
  // Time of the state's retries of the unblocks a switch could not make.
  base::FakeClock unblock_clock_;
  // Time of the grace of pushes for volumes not seen here.
  SettableWallClock clock_;
  uint64_t since_ = 0;
  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
};

TEST_F(HandlersTest, StpgToTheStateItHasChangesNothing) {
  Begin(core::Explicit, AO, SB);
  auto w = Stpg(kOwnTPG, AO);
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(StoreWrites(), 0u);
  EXPECT_TRUE(revoker_.revoked.empty());
  EXPECT_EQ(KernelSets(), 0);
}

TEST_F(HandlersTest, StpgToActiveOptimized) {
  struct Case {
    std::string name;
    core::AluaAccessState own, other;
    size_t writes;  // the other node's demotion comes first when it is active/optimized
    int kernel_sets;
  };
  const Case cases[] = {
      {"another node is active/optimized", SB, AO, 2, 2},
      {"no node is active/optimized", SB, SB, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::Explicit, c.own, c.other);
    auto w = Stpg(kOwnTPG, AO);
    EXPECT_EQ(w.status(), 200) << w.body() << log_->Text();
    EXPECT_EQ(StoreWrites(), c.writes);
    EXPECT_THAT(revoker_.revoked, ::testing::ElementsAre(kV1));
    core::Volume v = Stored();
    EXPECT_EQ(v.GetTPG(kOwnTPG)->AccessState, AO);
    EXPECT_EQ(v.GetTPG(kOtherTPG)->AccessState, SB);
    EXPECT_EQ(KernelSets(), c.kernel_sets);
    Reset();
  }
}

// A group apply that takes the state between the request's reset and its own switch answers the
// switch Busy. The other node was already told to leave active/optimized and the image revoked
// from it: the promotion is committed all the same, so that the volume keeps one active/optimized
// path (this node's watcher applies it once the apply ends), and the caller hears Busy.
TEST_F(HandlersTest, StpgBusyPastItsRevocationCommitsThePromotion) {
  const std::pair<const char*, core::AluaAccessState> cases[] = {
      {"another node is active/optimized", AO},
      {"no node is active/optimized", SB},
  };
  for (const auto& [name, other] : cases) {
    SCOPED_TRACE(name);
    Begin(core::Explicit, SB, other);
    std::optional<ApplyHold> apply;
    revoker_.on_revoke = [&] { apply.emplace(*st_); };
    auto w = Stpg(kOwnTPG, AO);
    apply.reset();
    revoker_.on_revoke = nullptr;
    EXPECT_EQ(w.status(), 500) << w.body();
    EXPECT_EQ(Code(w), 23) << w.body();
    core::Volume v = Stored();
    EXPECT_EQ(v.GetTPG(kOwnTPG)->AccessState, AO) << "the promotion is in the store";
    EXPECT_EQ(v.GetTPG(kOtherTPG)->AccessState, SB);
    EXPECT_EQ(KernelSets(), 0) << "the apply held the kernel";
    // The caller's repeat finds its request done.
    EXPECT_EQ(Stpg(kOwnTPG, AO).status(), 200);
    Reset();
  }
}

// A write of the volume lands between the reset and the promotion that a group apply answered
// Busy: the owed write is conditional and loses. The tool sends a lost write again (15), but the
// apply refuses that at the volume's lock for as long as it runs. The store keeps one
// active/optimized path: the newer record's, or this node's where that record kept the reset.
TEST_F(HandlersTest, StpgBusyPastItsRevocationBesideANewerRecord) {
  struct Case {
    std::string name;
    std::function<void(core::Volume&)> lands;  // a change of the stored record; none: no write
    int64_t first_code;
    core::AluaAccessState own, other;  // stored after the caller's second request
    size_t revocations;                // a promotion made again revokes again first
    int64_t read_bps_added;            // the newer record's change stays
  };
  const Case cases[] = {
      {"nothing lands", nullptr, 23, AO, SB, 1, 0},
      {"another node's promotion",
       [](core::Volume& v) { ASSERT_EQ(v.SetStateTPG(kOtherTPG, AO, SB).err, nullptr); }, 15, SB,
       AO, 1, 0},
      {"a change of the limits", [](core::Volume& v) { v.Limits.ReadBPS += 1; }, 23, AO, SB, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::Explicit, SB, AO);
    const int64_t read_bps = Stored().Limits.ReadBPS;
    std::promise<void> held, release;
    std::thread apply;
    revoker_.on_revoke = [&] {
      if (apply.joinable()) return;  // held already
      apply = std::thread([&, done = release.get_future()]() mutable {
        base::WriterMutexLock lock(st_->Mutex);
        held.set_value();
        done.wait();
      });
      held.get_future().wait();
      if (!c.lands) return;
      core::Volume v = Stored();
      c.lands(v);
      ASSERT_EQ(eng_->Put(v), nullptr);
    };
    auto first = Stpg(kOwnTPG, AO);
    EXPECT_EQ(first.status(), 500);
    EXPECT_EQ(Code(first), c.first_code) << first.body();
    auto again = Stpg(kOwnTPG, AO);
    EXPECT_EQ(Code(again), 23) << again.body();
    core::Volume v = Stored();
    EXPECT_EQ(v.GetTPG(kOwnTPG)->AccessState, c.own) << log_->Text();
    EXPECT_EQ(v.GetTPG(kOtherTPG)->AccessState, c.other);
    EXPECT_EQ(v.Limits.ReadBPS, read_bps + c.read_bps_added);
    EXPECT_EQ(revoker_.revoked.size(), c.revocations);
    EXPECT_EQ(KernelSets(), 0) << "the apply held the kernel";
    release.set_value();
    apply.join();
    revoker_.on_revoke = nullptr;
    Reset();
  }
}

// The store holds this node's promotion (a request answered Busy committed it) before this node's
// watcher applied it: the caller's repeat is answered 200 only with the kernel switched, not on
// the store's word alone.
TEST_F(HandlersTest, StpgRepeatOfAStoredPromotionSwitchesTheKernel) {
  struct Case {
    std::string name;
    core::AluaAccessState kernel_own, kernel_other;  // the store has this node's path promoted
    bool apply_holds_state;
    int status, code;
  };
  const Case cases[] = {
      {"the kernel holds the promotion already", AO, SB, false, 200, 0},
      {"the kernel is behind the store", SB, AO, false, 200, 0},
      {"the kernel is behind, a group apply holds the state", SB, AO, true, 500, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::Explicit, c.kernel_own, c.kernel_other);
    if (c.kernel_own != AO) {
      core::Volume promoted = Stored();
      promoted.Epoch += 2;
      promoted.GetTPG(kOwnTPG)->AccessState = AO;
      promoted.GetTPG(kOtherTPG)->AccessState = SB;
      Commit(promoted);
    }
    std::optional<ApplyHold> apply;
    if (c.apply_holds_state) apply.emplace(*st_);
    auto w = Stpg(kOwnTPG, AO);
    apply.reset();
    EXPECT_EQ(w.status(), c.status) << w.body() << log_->Text();
    EXPECT_EQ(Code(w), c.code) << w.body();
    EXPECT_EQ(StoreWrites(), 0u) << "the store has the request done";
    const auto dev = kernel_->Devices().at(kV1);
    const bool switched = c.status == 200;
    EXPECT_EQ(dev.volume.TPGS.at(kOwnTPG).AccessState, switched ? AO : c.kernel_own);
    EXPECT_EQ(dev.volume.TPGS.at(kOtherTPG).AccessState, switched ? SB : c.kernel_other);
    EXPECT_LE(dev.most_active_optimized, 1);
    Reset();
  }
}

// A path move through each request never shows two active/optimized port groups in this node's
// kernel, whichever of the two names sorts first: the tool's /stpg and refresh of an explicit
// group, the manager's push to an implicit one.
TEST_F(HandlersTest, MovesDemoteBeforeTheyPromote) {
  const std::string third = core::TPGName(2);
  const std::pair<std::string, std::string> moves[] = {
      {kOwnTPG, kOtherTPG}, {kOtherTPG, kOwnTPG}, {kOtherTPG, third}, {third, kOtherTPG}};
  for (const std::string request : {"POST /stpg", "GET /volume", "POST /volume"}) {
    for (const auto& [from, to] : moves) {
      SCOPED_TRACE(request + " " + from + " -> " + to);
      Begin(request == "POST /volume" ? core::ImplicitAP : core::Explicit,
            {{from, AO}, {to, SB}, {third, SB}});
      core::Volume next = Stored();
      next.Epoch++;
      next.GetTPG(from)->AccessState = SB;
      next.GetTPG(to)->AccessState = AO;
      rest::ResponseWriter w;
      if (request == "POST /stpg") {
        w = Stpg(to, AO);
      } else if (request == "GET /volume") {
        ASSERT_EQ(eng_->Put(next), nullptr);
        w = Serve("GET", "/volume/" + std::string(kV1));
      } else {
        w = Push(next);
      }
      EXPECT_EQ(w.status(), 200) << w.body() << log_->Text();
      const auto dev = kernel_->Devices().at(kV1);
      EXPECT_EQ(dev.volume.TPGS.at(from).AccessState, SB);
      EXPECT_EQ(dev.volume.TPGS.at(to).AccessState, AO);
      EXPECT_EQ(dev.most_active_optimized, 1);
      Reset();
    }
  }
}

TEST_F(HandlersTest, StpgRefusals) {
  struct Case {
    std::string name;
    core::AluaAccessState own;
    std::string tpg, vol;
    int locks;  // holders of the volume's lock already
    int status;
    int64_t code;
    std::string message;
    std::string level;  // of its log line: the initiator asks again after a busy answer
    std::string body;   // sent in place of the request of tpg and vol when set
  };
  // A malformed request is the caller's error: 400 and a warning; so is a well-formed one naming
  // a volume or a port group this node does not have: 404 and a warning.
  const std::string empty_field = "STPG request without a volume id (VolumeID) or a port group";
  const Case cases[] = {
      {"empty object", SB, "", "", 0, 400, 17, empty_field, "warning", "{}"},
      {"no volume id", SB, kOwnTPG, "", 0, 400, 17, empty_field, "warning"},
      {"no port group", SB, "", kV1, 0, 400, 17, empty_field, "warning"},
      {"not JSON", SB, "", "", 0, 400, 17, "Failed to decode STPG", "warning", "{not json"},
      {"offline may not become active/optimized", OFF, kOwnTPG, kV1, 0, 500, -1,
       "Not allowed to change state 14 -> 0", "error"},
      {"unknown port group", SB, "orvane_tpg_9", kV1, 0, 404, 12,
       "failed to find tpg  orvane_tpg_9", "warning"},
      {"volume not attached here", SB, kOwnTPG, kV2, 0, 404, 12, "not attached", "warning"},
      {"too many waiting for the lock", SB, kOwnTPG, kV1, 6, 500, 23, "too many locks for volume",
       "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::Explicit, c.own, SB);
    SetLockHolders(c.locks);
    auto w = c.body.empty() ? Stpg(c.tpg, AO, c.vol) : Serve("POST", "/stpg", c.body);
    SetLockHolders(0);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(Code(w), c.code) << w.body();
    EXPECT_THAT(Message(w), HasSubstr(c.message));
    EXPECT_EQ(LastLevelOf(c.message), c.level) << log_->Text();
    EXPECT_EQ(StoreWrites(), 0u);
    EXPECT_TRUE(revoker_.revoked.empty());
    EXPECT_EQ(KernelSets(), 0);
    Reset();
  }
  // The refresh of a volume not attached here alike.
  Begin(core::Explicit, SB, SB);
  auto w = Serve("GET", "/volume/" + std::string(kV2));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(Code(w), 12) << w.body();
  EXPECT_EQ(LastLevelOf("not attached"), "warning") << log_->Text();
  EXPECT_EQ(KernelSets(), 0);
}

// A step of the switch this node fails is its own fault, not the caller's, even when the
// storage's answer is "not found": answered 500 with an error line, never 404.
TEST_F(HandlersTest, StpgStepsThatFailAreTheDaemonsFaults) {
  const base::Error not_found = core::Error(dwex_io::dwexerr::ErrNotFound, "revoke failed");
  const base::Error io = core::Error(dwex_io::dwexerr::New(6), "revoke failed");
  for (const base::Error& fail : {io, not_found}) {
    SCOPED_TRACE(base::ErrText(fail));
    Begin(core::Explicit, SB, SB);
    revoker_.fail = fail;
    auto w = Stpg(kOwnTPG, AO);
    revoker_.fail = nullptr;
    EXPECT_EQ(w.status(), 500) << w.body();
    EXPECT_EQ(Code(w), core::ExitStatus(core::Err2ExitCode(fail)) == 255 ? -1 : 12) << w.body();
    EXPECT_EQ(LastLevelOf("revoke failed"), "error") << log_->Text();
    EXPECT_EQ(KernelSets(), 0);
    Reset();
  }
}

TEST_F(HandlersTest, ToolRoutesServeOnlyThisHost) {
  struct Case {
    std::string remote, local;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1:40000", "127.0.0.1:8080", true},
      {"127.0.0.9:40000", "10.0.0.5:8080", true},
      {"[::1]:40000", "[::1]:8080", true},
      {"::ffff:127.0.0.1:40000", "::ffff:10.0.0.5:8080", true},
      // A tool reaching a monitor bound to the node's own address through it.
      {"10.0.0.5:40000", "10.0.0.5:8080", true},
      {"::ffff:10.0.0.5:40000", "10.0.0.5:8080", true},
      {"10.0.0.6:40000", "10.0.0.5:8080", false},
      {"::ffff:10.0.0.6:40000", "::ffff:10.0.0.5:8080", false},
      {"", "10.0.0.5:8080", false},
  };
  Begin(core::Explicit, AO, SB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " -> " + c.local);
    core::STPG req{.VolumeID = kV1, .TPG = kOwnTPG, .OldState = AO, .NewState = AO};
    for (auto w : {Serve("POST", "/stpg", rest::EncodeJSON(req).value, c.remote, c.local),
                   Serve("GET", "/volume/" + std::string(kV1), "", c.remote, c.local)}) {
      if (c.served) {
        EXPECT_EQ(w.status(), 200) << w.body();
      } else {
        EXPECT_EQ(w.status(), 500);
        EXPECT_EQ(Code(w), 16) << w.body();
        EXPECT_THAT(w.body(), HasSubstr("request allowed only from the local node"));
      }
    }
  }
}

// A push, a ping or an invalidation from any address but the one the store publishes for the
// active manager changes nothing: not the kernel's states, not the image, not the epoch applied
// (a real push after it still applies). Busy, so that a manager whose record has not arrived
// here yet asks again.
TEST_F(HandlersTest, OnlyThePublishedManagerPushesPingsAndInvalidates) {
  struct Case {
    std::string name, from;
    uint64_t epoch;  // 0: the next one
  };
  const Case cases[] = {
      {"a host outside the cluster, the next epoch", "127.0.0.99:40000", 0},
      {"a host outside the cluster, the last epoch", "127.0.0.99:40000", ~uint64_t{0}},
      {"another node of the cluster", "127.0.0.11:40000", 0},
      {"this host", "127.0.0.1:40000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::ImplicitAP, SB, AO);
    core::Volume forged = Stored();
    forged.Epoch = c.epoch ? c.epoch : forged.Epoch + 1;
    forged.GetTPG(kOwnTPG)->AccessState = AO;
    forged.GetTPG(kOtherTPG)->AccessState = SB;
    ExpectRefused(Forged(forged, c.from), 23, "not the address published for the active manager");
    EXPECT_TRUE(revoker_.revoked.empty());
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOtherTPG).AccessState, AO);
    // The manager's own push of the next epoch still applies.
    core::Volume real = Stored();
    real.Epoch++;
    real.GetTPG(kOwnTPG)->AccessState = AO;
    real.GetTPG(kOtherTPG)->AccessState = SB;
    EXPECT_EQ(Push(real).status(), 200) << log_->Text();
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOwnTPG).AccessState, AO);

    const int64_t resets = kernel_->WatchdogResets();
    auto ping = PingPost(c.from);
    EXPECT_EQ(Code(ping), 23) << ping.body();
    EXPECT_EQ(kernel_->WatchdogResets(), resets);
    EXPECT_EQ(PingPost(kManagerPeer).status(), 200);
    EXPECT_EQ(kernel_->WatchdogResets(), resets + 1);

    const std::string invalidate = "/volume_pr_invalidate/" + std::string(kV1);
    auto calls = [&] {
      auto names = kernel_->CallNames();
      return std::count(names.begin(), names.end(), "InvalidatePrCache");
    };
    auto w = Serve("POST", invalidate, "", c.from);
    EXPECT_EQ(Code(w), 23) << w.body();
    EXPECT_EQ(calls(), 0);
    EXPECT_EQ(Serve("POST", invalidate, "", kManagerPeer).status(), 200);
    EXPECT_EQ(calls(), 1);
    Reset();
  }
  // Before the manager's record arrives, nobody's push is taken, the manager's included.
  Begin(core::ImplicitAP, SB, AO);
  core::NodeInfo manager;
  manager.NodeId = std::string(core::ManagerNodeId);
  st_->ClearNodeInfo(manager);
  core::Volume next = Stored();
  next.Epoch++;
  next.GetTPG(kOwnTPG)->AccessState = AO;
  ExpectRefused(Push(next), 23, "no manager address is published yet");
}

// A manager that is not the published one (a new one whose record has not arrived here yet)
// pushes every volume and invalidates again and again: a few lines a second name it, and one line
// counts the rest once their second is over.
TEST_F(HandlersTest, RefusalsOfAnotherManagerAreLoggedAFewTimesASecond) {
  Begin(core::ImplicitAP, SB, AO);
  const std::string refused = "not the address published for the active manager";
  const std::string invalidate = "/volume_pr_invalidate/" + std::string(kV1);
  core::Volume next = Stored();
  next.Epoch++;
  for (int i = 0; i < 100; ++i) {
    ExpectRefused(Forged(next, "127.0.0.11:" + std::to_string(40000 + i)), 23, refused);
    EXPECT_EQ(Code(Serve("POST", invalidate, "", "127.0.0.11:40000")), 23);
  }
  EXPECT_EQ(log_->LevelsOf(refused).size(), size_t{rest::kRefusalLines}) << log_->Text();
  clock_.Advance(rest::kRefusalWindow);
  ExpectRefused(Forged(next, "127.0.0.11:40000"), 23, refused);
  EXPECT_THAT(log_->Text(), HasSubstr("195 more refused from 127.0.0.11 in the last 1 s"));
  EXPECT_EQ(log_->LevelsOf(refused).size(), size_t{rest::kRefusalLines} + 1);
  // The manager's own push still applies.
  next.GetTPG(kOwnTPG)->AccessState = AO;
  next.GetTPG(kOtherTPG)->AccessState = SB;
  EXPECT_EQ(Push(next).status(), 200) << log_->Text();
}

// The manager stores a volume's states before it pushes them: a push ahead of the store is not
// the manager's, and its epoch never becomes the one applied (which would make the manager's
// later pushes at or below it be ignored).
TEST_F(HandlersTest, APushAheadOfTheStoreIsRefused) {
  for (const uint64_t ahead : {uint64_t{1}, uint64_t{1000}, ~uint64_t{0}}) {
    SCOPED_TRACE(ahead);
    Begin(core::ImplicitAP, SB, AO);
    core::Volume forged = Stored();
    const uint64_t stored = forged.Epoch;
    forged.Epoch = ahead == ~uint64_t{0} ? ahead : stored + ahead;
    forged.GetTPG(kOwnTPG)->AccessState = AO;
    forged.GetTPG(kOtherTPG)->AccessState = SB;
    auto w = Forged(forged, kManagerPeer);
    EXPECT_EQ(w.status(), 500) << w.body();
    EXPECT_EQ(Code(w), 16) << w.body();
    EXPECT_THAT(Message(w), HasSubstr("ahead of the stored epoch"));
    EXPECT_EQ(KernelSets(), 0);
    EXPECT_TRUE(revoker_.revoked.empty());
    // The manager's next commit and push apply.
    core::Volume real = Stored();
    real.Epoch = stored + 1;
    real.GetTPG(kOwnTPG)->AccessState = AO;
    real.GetTPG(kOtherTPG)->AccessState = SB;
    EXPECT_EQ(Push(real).status(), 200) << log_->Text();
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOwnTPG).AccessState, AO);
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOtherTPG).AccessState, SB);
    Reset();
  }
}

// A new attach of the volume taken here with the device's states and epoch 0, before its volume
// watcher applied the store's record: a push of the old attach, still in flight, at an epoch the
// new attach's record also has, must not become the applied record (the watcher's record at that
// epoch would be ignored, and the old attach's states kept). The stored record still applies.
TEST_F(HandlersTest, APushOfAnOldAttachDoesNotReplaceANewAttachsRecord) {
  Begin(core::ImplicitAP, SB, AO);
  core::Volume stored = Stored();  // the new attach: the other node's path active/optimized
  stored.Epoch = 2;
  Commit(stored);
  stored = Stored();
  {
    base::WriterMutexLock lock(st_->Mutex);
    auto& av = *st_->Volumes.at(kV1);
    auto adopted = std::make_shared<core::Volume>(*av.Record());
    adopted->Epoch = 0;
    av.SetRecord(std::move(adopted));
  }
  core::Volume old = stored;  // the old attach's push at the same epoch: this node's path
  old.GetTPG(kOwnTPG)->AccessState = AO;
  old.GetTPG(kOtherTPG)->AccessState = SB;
  auto w = Forged(old, kManagerPeer);
  EXPECT_NE(w.status(), 200) << w.body() << log_->Text();
  EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOwnTPG).AccessState, SB);
  // The volume watcher's apply of the stored record.
  EXPECT_EQ(st_->SetVolumeStateWithBlock(stored), nullptr);
  EXPECT_EQ(st_->AppliedEpoch(kV1), stored.Epoch);
  EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOwnTPG).AccessState, SB);
  EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOtherTPG).AccessState, AO);
  // The manager's pushes apply again.
  core::Volume next = Stored();
  next.Epoch++;
  next.GetTPG(kOwnTPG)->AccessState = AO;
  next.GetTPG(kOtherTPG)->AccessState = SB;
  EXPECT_EQ(Push(next).status(), 200) << log_->Text();
  EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOwnTPG).AccessState, AO);
}

TEST_F(HandlersTest, PushAppliesTheManagersStates) {
  Begin(core::ImplicitAP, SB, AO);
  core::Volume push = Stored();
  push.Epoch++;
  push.GetTPG(kOwnTPG)->AccessState = AO;
  push.GetTPG(kOtherTPG)->AccessState = SB;
  auto w = Push(push);
  EXPECT_EQ(w.status(), 200) << w.body() << log_->Text();
  EXPECT_EQ(KernelSets(), 2);    // both port groups changed
  EXPECT_EQ(StoreWrites(), 0u);  // the manager stored it already
  EXPECT_THAT(log_->Text(), HasSubstr("SET VOLUME REQUEST volumeid=" + std::string(kV1)));
}

TEST_F(HandlersTest, PushRefusals) {
  struct Case {
    std::string name;
    core::AluaMode mode;
    std::string body_id, path_id;
    int locks;
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"explicit group", core::Explicit, kV1, kV1, 0, -1, "Volume attached to TG in explicit mode"},
      {"body names another volume", core::ImplicitAP, kV2, kV1, 0, 17, "differs"},
      {"lock queue full", core::ImplicitAP, kV1, kV1, 6, 23, "too many locks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(c.mode, SB, AO);
    core::Volume push = Stored();
    push.VolumeID = c.body_id;
    push.Epoch++;
    push.GetTPG(kOwnTPG)->AccessState = AO;
    SetLockHolders(c.locks);
    auto w = Push(push, c.path_id);
    SetLockHolders(0);
    ExpectRefused(w, c.code, c.message);
    Reset();
  }
  Begin(core::ImplicitAP, SB, AO);
  auto w = Serve("POST", "/volume/" + std::string(kV1), "[1,2]", kManagerPeer);
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr("Failed to decode volume"));
}

// A push whose switch was made while the kernel refused to unblock the device after it: the
// answer is Busy, whatever the kernel's error, so that the manager pushes again rather than take
// the path away from the node that now holds it; once the kernel lets go, the same push is done.
TEST_F(HandlersTest, APushWhoseSwitchHeldIsNotTakenForRefused) {
  struct Case {
    std::string name;
    base::Error refusal;  // of every unblock after the switch; none for the control
  };
  const Case cases[] = {
      {"unblock refused with an I/O error", std::make_shared<base::Errno>(EIO)},
      {"unblock refused busy", std::make_shared<base::Errno>(EBUSY)},
      {"control: unblocked", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::ImplicitAP, SB, AO);
    core::Volume push = Stored();
    push.Epoch++;
    push.GetTPG(kOwnTPG)->AccessState = AO;
    push.GetTPG(kOtherTPG)->AccessState = SB;
    if (c.refusal) kernel_->FailCall("UnblockDevice", c.refusal, 3);
    auto w = Push(push);
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(kOwnTPG).AccessState, AO);
    if (c.refusal) {
      EXPECT_EQ(w.status(), 500);
      EXPECT_EQ(Code(w), 23) << w.body();
      EXPECT_THAT(Message(w), HasSubstr("stays blocked"));
      EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 1);
      w = Push(push);  // the manager's next push, the kernel letting go
    }
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 0);
    Reset();
  }
}

// The manager may see an attach in the store before this node's watch does: a push for a volume
// not known here is answered Busy, so that its path stays, until the grace since the first push
// of that attach ends on the steady clock, or its group fails here; then NotExist, so that the
// path moves. A volume that the store does not attach to this node is NotExist at once.
TEST_F(HandlersTest, PushForAVolumeNotSeenHereYet) {
  struct Case {
    std::string name;
    bool grouped = true;            // the pushed record names a group
    bool failing = false;           // the group failed to apply here
    bool attached = true;           // the store holds this node's LUN of the volume
    std::chrono::seconds after{0};  // from the first push, on the steady clock
    std::chrono::seconds wall{0};   // the wall clock set by this much meanwhile
    bool reattached = false;        // the attach undone and made again meanwhile
    int64_t code = 0;
    std::string message;
  };
  const std::string unseen = "attach is not seen here yet";
  const std::string unknown = "not attached";
  const Case cases[] = {
      {.name = "attach on its way", .code = 23, .message = unseen},
      {.name = "still within the grace",
       .after = kUnseenAttachGrace - std::chrono::seconds(1),
       .code = 23,
       .message = unseen},
      {.name = "grace over", .after = kUnseenAttachGrace, .code = 12, .message = unknown},
      {.name = "group failing here", .failing = true, .code = 12, .message = unknown},
      {.name = "record names no group", .grouped = false, .code = 12, .message = unknown},
      {.name = "not attached to this node", .attached = false, .code = 12, .message = unknown},
      {.name = "attach undone and made again 20 s later",
       .after = std::chrono::seconds(20),
       .reattached = true,
       .code = 23,
       .message = unseen},
      {.name = "wall clock set back an hour",
       .after = kUnseenAttachGrace,
       .wall = -std::chrono::hours(1),
       .code = 12,
       .message = unknown},
      {.name = "wall clock set forward an hour",
       .wall = std::chrono::hours(1),
       .code = 23,
       .message = unseen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(core::ImplicitAP, SB, AO);
    if (c.attached) StoreAttach(kV2);
    core::Volume push = Stored();
    push.VolumeID = kV2;
    push.GetTPG(kOwnTPG)->AccessState = AO;
    if (!c.grouped) push.TargetGroup.clear();
    if (c.failing) st_->GroupFailing(push.TargetGroup, true);
    if (c.after.count() > 0 || c.wall.count() != 0 || c.reattached) {
      EXPECT_EQ(Code(Push(push, kV2)), 23);
      if (c.reattached) {
        DeleteAttach();
        StoreAttach(kV2);
      }
      clock_.SetWall(c.wall);
      clock_.Advance(c.after);
    }
    ExpectRefused(Push(push, kV2), c.code, c.message);
    clock_.SetWall(std::chrono::seconds(0));
    Reset();
  }
  // Once known, the volume's pushes apply, and a later unknown push starts a grace of its own.
  Begin(core::ImplicitAP, SB, AO);
  StoreAttach(kV2);
  core::Volume push = Stored();
  push.GetTPG(kOwnTPG)->AccessState = AO;
  push.GetTPG(kOtherTPG)->AccessState = SB;
  core::Volume unknown_push = push;
  unknown_push.VolumeID = kV2;
  EXPECT_EQ(Code(Push(unknown_push, kV2)), 23);
  clock_.Advance(kUnseenAttachGrace);
  EXPECT_EQ(Code(Push(unknown_push, kV2)), 12);
  push.Epoch++;
  auto w = Push(push);
  EXPECT_EQ(w.status(), 200) << w.body();
  clock_.Advance(6 * kUnseenAttachGrace + std::chrono::seconds(1));
  EXPECT_EQ(Code(Push(unknown_push, kV2)), 23) << "a grace long past is forgotten";
}

// No request waits, whatever holds what it needs: a switch of the volume's watcher holds its
// lock, a group apply holds the state. Each is answered Busy (23) at once, which tells the
// manager to push again rather than clear the path, and logged as the normal flow it is, not as
// an error; once the holder let go, the push applies.
TEST_F(HandlersTest, RequestsAreAnsweredBusyRatherThanWaiting) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  Begin(core::ImplicitAP, SB, AO);
  core::Volume push = Stored();
  push.Epoch++;
  push.GetTPG(kOwnTPG)->AccessState = AO;
  push.GetTPG(kOtherTPG)->AccessState = SB;
  const std::vector<std::pair<std::string, std::function<rest::ResponseWriter()>>> requests = {
      {"push", [&] { return Push(push); }},
      {"stpg", [&] { return Stpg(kOwnTPG, AO); }},
      {"refresh", [&] { return Serve("GET", "/volume/" + std::string(kV1)); }},
  };
  // Each request on a thread of its own, so that one that waits fails the test instead of
  // hanging it; `release` lets the holder go in either case.
  auto expect_busy = [&](const std::string& holder, const std::function<void()>& release) {
    for (const auto& [name, serve] : requests) {
      SCOPED_TRACE(holder + ": " + name);
      log_->Clear();
      auto answer = std::async(std::launch::async, serve);
      if (answer.wait_for(base::kEventuallyBound) != std::future_status::ready) {
        ADD_FAILURE() << "the request waits";
        release();
        answer.wait();
        return;
      }
      rest::ResponseWriter w = answer.get();
      EXPECT_EQ(w.status(), 500);
      EXPECT_EQ(Code(w), 23) << w.body();
      EXPECT_THAT(log_->LevelsOf(Message(w)), Contains("info")) << log_->Text();
      EXPECT_THAT(log_->Text(), Not(HasSubstr("level=error")));
    }
  };

  {
    // The volume's watcher switches it, held with the device blocked.
    base::TestHooks hooks;
    hooks.Hold("state.switch.blocked");
    core::Volume watched = push;
    std::thread watcher([&] {
      auto [av, err] = st_->LockVolume(kV1);
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(st_->SetVolumeStateWithBlock(watched), nullptr);
      st_->UnlockVolume(*av);
    });
    ASSERT_TRUE(hooks.WaitFor("state.switch.blocked", 1));
    expect_busy("switch", [&] { hooks.Release("state.switch.blocked"); });
    hooks.Release("state.switch.blocked");
    watcher.join();
  }
  EXPECT_EQ(KernelSets(), 2) << "only the watcher's switch reached the kernel";

  {
    // A group apply holds the state.
    std::promise<void> held, release;
    std::once_flag released;
    auto let_go = [&] { std::call_once(released, [&] { release.set_value(); }); };
    std::thread apply([&, done = release.get_future()] {
      base::WriterMutexLock lock(st_->Mutex);
      held.set_value();
      done.wait();
    });
    held.get_future().wait();
    expect_busy("apply", let_go);
    let_go();
    apply.join();
  }
  EXPECT_EQ(StoreWrites(), 0u) << "a refused request wrote nothing";
  EXPECT_TRUE(revoker_.revoked.empty());
  push.Epoch++;
  push.GetTPG(kOwnTPG)->AccessState = SB;
  push.GetTPG(kOtherTPG)->AccessState = AO;
  auto w = Push(push);
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(KernelSets(), 5) << "the push leaves active/optimized: state, stub, state again";
}

TEST_F(HandlersTest, RefreshReadsTheStoreOfAnExplicitGroup) {
  Begin(core::Explicit, AO, SB);
  core::Volume next = Stored();
  next.Epoch++;
  next.GetTPG(kOwnTPG)->AccessState = SB;
  next.GetTPG(kOtherTPG)->AccessState = AO;
  ASSERT_EQ(eng_->Put(next), nullptr);
  auto w = Serve("GET", "/volume/" + std::string(kV1));
  ASSERT_EQ(w.status(), 200) << w.body() << log_->Text();
  core::Volume got;
  ASSERT_EQ(rest::DecodeJSON(w.body(), &got), nullptr);
  EXPECT_EQ(got.GetTPG(kOwnTPG)->AccessState, SB);
  EXPECT_GE(KernelSets(), 1);
}

TEST_F(HandlersTest, RefreshAsksTheManagerOfAnImplicitGroup) {
  Begin(core::ImplicitAP, SB, AO);
  // No manager known yet.
  core::NodeInfo manager;
  manager.NodeId = std::string(core::ManagerNodeId);
  st_->ClearNodeInfo(manager);
  auto w = Serve("GET", "/volume/" + std::string(kV1));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Code(w), 12) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("Can't get manager address"));

  core::Volume v = Stored();
  v.Epoch++;
  v.GetTPG(kOwnTPG)->AccessState = AO;
  v.GetTPG(kOtherTPG)->AccessState = SB;
  FakeManager first(v), second(v);
  st_->SetNodeInfo(first.Info());
  w = Serve("GET", "/volume/" + std::string(kV1));
  ASSERT_EQ(w.status(), 200) << w.body() << log_->Text();
  EXPECT_EQ(first.reads.load(), 1);
  EXPECT_EQ(first.agents, std::vector<std::string>{"node-" + std::string(kNode)});
  EXPECT_EQ(KernelSets(), 2);
  // The manager moved: the next refresh asks the new one.
  st_->SetNodeInfo(second.Info());
  EXPECT_EQ(Serve("GET", "/volume/" + std::string(kV1)).status(), 200);
  EXPECT_EQ(second.reads.load(), 1);
  EXPECT_EQ(first.reads.load(), 1);
}

TEST_F(HandlersTest, RefreshWaitsOutABusyManagerWithinItsBudget) {
  Begin(core::ImplicitAP, SB, AO);
  core::Volume v = Stored();
  v.Epoch++;
  v.GetTPG(kOwnTPG)->AccessState = AO;
  v.GetTPG(kOtherTPG)->AccessState = SB;
  struct Case {
    std::string name;
    int busy;
    int status;
    int64_t code;
  };
  const Case cases[] = {
      {"busy twice, then the record", 2, 200, 0},
      {"busy for longer than the budget", 1 << 20, 500, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager mgr(v);
    mgr.busy = c.busy;
    st_->SetNodeInfo(mgr.Info());
    std::atomic<bool> done{false};
    rest::ResponseWriter w;
    std::thread req([&] {
      w = Serve("GET", "/volume/" + std::string(kV1));
      done = true;
    });
    // Each pause passes at once; the budget of 5 s runs out after a few of them.
    while (!done) {
      if (client_clock_.BlockUntilWaiters(1, std::chrono::milliseconds(20))) {
        client_clock_.Advance(std::chrono::milliseconds(500));
      }
    }
    req.join();
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.code != 0) {
      EXPECT_EQ(Code(w), c.code) << w.body();
    }
    if (c.status == 200) {
      EXPECT_EQ(mgr.reads.load(), 3);
    }
    EXPECT_GE(mgr.reads.load(), 2);
  }
}

TEST_F(HandlersTest, ReservationCacheInvalidation) {
  Begin(core::Explicit, AO, SB);
  const std::string path = "/volume_pr_invalidate/" + std::string(kV1);
  EXPECT_EQ(Serve("POST", path, "", kManagerPeer).status(), 200);
  kernel_->FailCall("InvalidatePrCache", base::NewError("sysfs write failed"));
  auto w = Serve("POST", path, "", kManagerPeer);
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(),
              HasSubstr("Failed to invalidate volume(" + std::string(kV1) + ") reservation cache"));
  EXPECT_THAT(w.body(), HasSubstr("sysfs write failed"));
}

TEST_F(HandlersTest, PingResetsTheWatchdogWithinOneSecond) {
  Begin(core::Explicit, AO, SB);
  const int64_t before = kernel_->WatchdogResets();
  handlers_->Ping(std::chrono::seconds(1));
  EXPECT_EQ(kernel_->WatchdogResets(), before + 1);
  handlers_->Ping(std::chrono::seconds(1) + std::chrono::nanoseconds(1));
  EXPECT_EQ(kernel_->WatchdogResets(), before + 1);
  EXPECT_THAT(log_->Text(), HasSubstr("Manager ping took too long (1.000000001s)"));
}

}  // namespace
}  // namespace monitor
