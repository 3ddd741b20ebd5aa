// The watchers over the in-process metadata service, applying to a state over the in-memory
// kernel target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/mutex.h"
#include "base/test_hook.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/monitor/group_watcher.h"
#include "pkg/monitor/handlers.h"
#include "pkg/monitor/node_info_watcher.h"
#include "pkg/monitor/root_watcher.h"
#include "pkg/monitor/volume_watcher.h"
#include "pkg/rest/json.h"
#include "pkg/rest/server.h"
#include "pkg/state/group_testing.h"
#include "pkg/state/scst_testing.h"
#include "pkg/watcher/fanout.h"
#include "pkg/watcher/pool.h"
#include "pkg/watcher/watcher.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/local_cluster.h"
#include "standin/transport/wire.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace state::testing;  // NOLINT: the fixture's names

constexpr char kGroupB[] = "4d9a2f70-1111-4222-8333-444455556666";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class WatchersTest : public GroupFixture {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    old_log_ = core::Log().GetOutput();
    old_level_ = core::Log().GetLevel();
    core::Log().SetOutput(log_);
    core::Log().SetLevel(base::Level::kDebug);
    cluster_ = std::make_unique<standin::LocalCluster>("monitor");
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    engine_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{1}, config);
    ASSERT_EQ(engine_->Start(), nullptr);
    hub_ =
        std::make_unique<VolumeHub>(engine_.get(), VolumeHubOptions{.watch = {.clock = &clock_}});
  }
  void TearDown() override {
    StopMonitor();
    hub_.reset();
    engine_->Stop();
    cluster_->Stop();
    core::Log().SetOutput(old_log_);
    core::Log().SetLevel(old_level_);
    GroupFixture::TearDown();
  }

  std::unique_ptr<state::State> NewSt() {
    state::Options o = scst_ ? scst_->Over(Opts()) : Opts();
    o.clock = &state_clock_;
    o.new_proxy = [this](const base::Context&, std::string_view, const core::TargetGroup&,
                         std::shared_ptr<core::Targeter>) {
      proxies_.push_back(std::make_shared<RecordingProxy>());
      return proxies_.back();
    };
    auto [st, err] = state::NewState(Cfg(), o);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    st->SetRedirectTargetPortal({"10.0.0.1", 3260});
    return std::move(st);
  }
  // The monitor's order: the root reads and hands in, the state reconciles, the watches start.
  void StartMonitor() {
    st_ = NewSt();
    root_ =
        NewRootWatcher(engine_.get(), st_.get(), kNode, {.clock = &clock_, .volumes = hub_.get()});
    ASSERT_EQ(root_->Init(), nullptr);
    ASSERT_EQ(st_->Start(), nullptr);
    ASSERT_EQ(root_->Start(), nullptr);
  }
  void StopMonitor() {
    if (root_) root_->Stop();
    root_.reset();
    st_.reset();
  }

  void Store(core::KVer& item) { ASSERT_EQ(engine_->Replace(item), nullptr) << item.GetKey(); }
  // Volumes first: the tool writes a LUN and its volume in one write.
  void StoreGroup(const Desc& d, bool running = true) {
    for (const auto& [id, v] : VolumesOf(d)) {
      core::Volume& vol = *vols_.at(id);
      if (vol.Epoch == 0) vol.Epoch = 1;  // as attached by the tool
      Store(vol);
    }
    auto g = Build(d);
    g->Running = running;
    Store(*g);
    for (auto* r : g->GetNodes()) Store(*r);
    for (auto* r : g->GetTargets()) Store(*r);
    for (auto* r : g->GetLuns()) Store(*r);
    for (auto* r : g->GetInitiators()) Store(*r);
  }
  // As the tool attaches: the LUNs on every node and the volume, in one write.
  void Attach(const std::string& vol_id, int lun_id) {
    core::KVIO kvio(engine_.get());
    auto [group, err] = kvio.GetTargetGroup(kGroup);
    ASSERT_EQ(err, nullptr);
    auto vol = Vol(vol_id);
    ASSERT_EQ(group->AttachVolume(*vol, lun_id, kNode), nullptr);
    ASSERT_EQ(kvio.AttachVolume(*group, *vol), nullptr);
  }
  // As the manager detaches: the LUNs on every node, the volume and its reservation in one delete.
  void Detach(const std::string& vol_id) {
    core::KVIO kvio(engine_.get());
    auto [group, err] = kvio.GetTargetGroup(kGroup);
    ASSERT_EQ(err, nullptr);
    auto [vol, verr] = kvio.GetVolume(vol_id);
    ASSERT_EQ(verr, nullptr);
    ASSERT_EQ(group->DetachVolume(*vol), nullptr);
    core::VolumeReservation reservation;
    reservation.VolumeID = vol_id;
    reservation.SetState(core::ItemState::Deleted);
    vol->SetGeneration(0);
    ASSERT_EQ(kvio.DetachVolume(*group, *vol, reservation), nullptr);
  }
  // A newer record of the volume, with this node's path in `s`.
  void StoreState(const std::string& vol_id, core::AluaAccessState s) {
    auto next = std::make_shared<core::Volume>(*vols_.at(vol_id));
    next->GetTPG("orvane_tpg_0")->AccessState = s;
    next->Epoch = vols_.at(vol_id)->Epoch + 1;
    vols_[vol_id] = next;
    Store(*next);
  }
  // A record of a change set, as the watch hands it over.
  static kvstore::KVPtr KV(const core::KVer& item, kvstore::ItemFlag flags = 0) {
    auto kv = std::make_shared<kvstore::KV>();
    kv->Key = item.GetKey();
    kv->Value = item.GetData().value;
    kv->Generation = 1;
    kv->Flags = flags;
    return kv;
  }
  static std::unique_ptr<core::Lun> LunOf(core::Node& node, int id, const std::string& vol) {
    auto l = std::make_unique<core::Lun>();
    l->Id = id;
    l->VolumeID = vol;
    l->NodeId = node.NodeId;
    l->Node = &node;
    return l;
  }
  std::unique_ptr<core::Node> ReadNode(const std::string& node_id = kNode,
                                       const std::string& group = kGroup) {
    core::TargetGroup key;
    key.Id = group;
    auto n = std::make_unique<core::Node>();
    n->NodeId = node_id;
    n->TargetGroup = &key;
    EXPECT_EQ(engine_->Get(*n), nullptr);
    n->TargetGroup = nullptr;
    return n;
  }
  void WriteNode(const std::string& node_id, const std::function<void(core::Node&)>& edit) {
    core::TargetGroup key;
    key.Id = kGroup;
    core::Node n;
    n.NodeId = node_id;
    n.TargetGroup = &key;
    ASSERT_EQ(engine_->Get(n), nullptr);
    edit(n);
    Store(n);
  }
  TargetGroupWatcher& Tg(const std::string& id = kGroup) {
    TargetGroupWatcher* w = root_->GroupWatcher(id);
    EXPECT_NE(w, nullptr) << id;
    return *w;
  }
  bool EventuallyState(ApplyState s, const std::string& id = kGroup) {
    return base::Eventually([&] {
      TargetGroupWatcher* w = root_->GroupWatcher(id);
      return w && w->CurrentState() == s && ReadNode(kNode, id)->NodeState == ApplyStateText(s);
    });
  }
  size_t Logged(const std::string& what) const { return Count(log_->Text(), what); }
  // This node's path of the volume as the kernel shows it.
  core::AluaAccessState KernelState(const std::string& vol) const {
    return kernel_->Devices().at(vol).volume.TPGS.at("orvane_tpg_0").AccessState;
  }
  std::string Applying(const std::string& id = kGroup) const {
    return "TG(" + id + "): Applying configuration";
  }

  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
  base::Level old_level_{};
  base::FakeClock clock_;
  // Time of the state's retries of unblocks.
  base::FakeClock state_clock_;
  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> engine_;
  std::unique_ptr<VolumeHub> hub_;
  // The kernel of the states made from now on, when not the in-memory one.
  std::unique_ptr<ScstKernel> scst_;
  std::unique_ptr<state::State> st_;
  std::unique_ptr<RootWatcher> root_;
};

TEST_F(WatchersTest, StartAppliesTheStoredGroupAndReportsSyncedInOwnRecordOnly) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  EXPECT_EQ(Tg().CurrentState(), ApplyState::Synced);
  auto own = ReadNode(kNode);
  EXPECT_EQ(own->NodeState, "synced");
  EXPECT_EQ(own->Error, "");
  EXPECT_EQ(ReadNode(kOther)->NodeState, "");
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode)), 1u);
  EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
  EXPECT_TRUE(Tg().HasVolumeWatcher(kV1));

  // A volume attached later: its watcher appears and the group's sync loads it.
  Attach(kV2, 1);
  ASSERT_TRUE(base::Eventually([&] { return kernel_->Devices().count(kV2) == 1; }));
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_TRUE(base::Eventually([&] { return Tg().HasVolumeWatcher(kV2); }));
}

// Which records of a change set make it sync; a node record after a LUN never cancels the LUN's
// sync (a set with another monitor's state write after an attach lost the LUN).
TEST_F(WatchersTest, ChangeSetFlagsFollowTheOrderOfTheSet) {
  Desc d;
  StoreGroup(d);
  Store(*(vols_[kV2] = Vol(kV2)));  // attached to nothing yet; a LUN below names it
  StartMonitor();
  auto group = Build(d);
  core::Node* own = group->FindNodeById(kNode);
  core::Node* other = group->FindNodeById(kOther);
  auto lun = LunOf(*own, 1, kV2);
  struct Case {
    std::string name;
    std::vector<kvstore::KVPtr> set;
    bool syncs;
  };
  const std::vector<Case> cases = {
      {"LUN then another node's record", {KV(*lun), KV(*other)}, true},
      {"LUN then the own enabled record", {KV(*lun), KV(*own)}, true},
      {"another node's record then LUN", {KV(*other), KV(*lun)}, true},
      {"own enabled record alone", {KV(*own)}, false},
      {"initiator", {KV(*group->Initiators.begin()->second)}, true},
      {"target", {KV(*own->Targets[0])}, true},
      {"group record", {KV(*group)}, true},
      {"volume record", {KV(*vols_[kV2])}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Logged(Applying());
    Tg().OnChange({.StorageGeneration = 7, .KVs = c.set});
    EXPECT_EQ(Logged(Applying()) - before, c.syncs ? 1u : 0u);
    EXPECT_EQ(Tg().CurrentState(), ApplyState::Synced);
  }
  // The LUN's volume watcher was added in both orders.
  EXPECT_TRUE(Tg().HasVolumeWatcher(kV2));
}

// Disabling and re-enabling this node in the group, through the store.
TEST_F(WatchersTest, DisableAndReenableThroughTheNodeRecord) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  WriteNode(kNode, [](core::Node& n) { n.Enabled = false; });
  ASSERT_TRUE(EventuallyState(ApplyState::Disabled));

  // Group changes still reach the state while disabled; the record keeps "disabled".
  Attach(kV2, 1);
  ASSERT_TRUE(base::Eventually([&] { return kernel_->Devices().count(kV2) == 1; }));
  EXPECT_EQ(Tg().CurrentState(), ApplyState::Disabled);
  EXPECT_EQ(ReadNode()->NodeState, "disabled");

  WriteNode(kNode, [](core::Node& n) { n.Enabled = true; });
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_EQ(ReadNode()->Error, "");
}

// A failed apply is reported with its error and retried once after 60 s on the injected clock;
// a further failure while a retry is pending schedules nothing more, and Stop ends the wait.
TEST_F(WatchersTest, FailedGroupRetriesOnTheClockAndStopCancelsTheWait) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  kernel_->FailCall("AttachLun", core::ErrBusy, 1000);
  Attach(kV2, 1);
  ASSERT_TRUE(EventuallyState(ApplyState::Failed));
  EXPECT_THAT(ReadNode()->Error, HasSubstr("Resource busy or locked"));
  // Not about to be served here: a push for it is refused, so that its path can move.
  EXPECT_EQ(core::Err2ExitCode(st_->TryLockVolume(kV2).err), core::ExitCode::NotExist);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_TRUE(Tg().RetryPending());

  // Failing again with the retry pending: still one wait.
  Tg().SyncTargetGroup();
  EXPECT_EQ(Tg().CurrentState(), ApplyState::Failed);
  EXPECT_EQ(Logged("schedule retry for sync TG configuration"), 1u);
  EXPECT_EQ(clock_.Waiters(), 1);

  clock_.Advance(59s);
  EXPECT_EQ(Logged("sync configuration retry"), 0u);
  clock_.Advance(1s);
  ASSERT_TRUE(base::Eventually(
      [&] { return Logged("TG(" + std::string(kGroup) + "): sync configuration retry") == 1; }));
  // The retry failed too and waits again.
  ASSERT_TRUE(base::Eventually([&] {
    return Logged("schedule retry for sync TG configuration") == 2 && clock_.Waiters() == 1;
  }));

  root_->Stop();
  EXPECT_EQ(clock_.Waiters(), 0);
  clock_.Advance(120s);
  EXPECT_EQ(Logged("TG(" + std::string(kGroup) + "): sync configuration retry"), 1u);
}

TEST_F(WatchersTest, RetryThatSucceedsReportsSynced) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  kernel_->FailCall("AttachLun", core::ErrBusy);
  Attach(kV2, 1);
  ASSERT_TRUE(EventuallyState(ApplyState::Failed));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(60s);
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_EQ(ReadNode()->Error, "");
  EXPECT_EQ(kernel_->Devices().count(kV2), 1u);
  EXPECT_FALSE(Tg().RetryPending());
  auto [held, err] = st_->TryLockVolume(kV2);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  st_->UnlockVolume(*held);
}

// The node record is written conditionally on the generation just read: a writer in between
// wins, the state text is lost and an error is logged.
TEST_F(WatchersTest, NodeRecordWriteLosesToAConcurrentChange) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  StoreGroup(d);
  StartMonitor();
  base::TestHooks hooks;
  hooks.OnReach("monitor.node_state.read",
                [&] { WriteNode(kNode, [](core::Node& n) { n.Error = "written by the tool"; }); });
  Tg().SyncTargetGroup();  // "syncing", then "synced": both writes lose
  EXPECT_EQ(hooks.Count("monitor.node_state.read"), 2);
  EXPECT_EQ(Logged("failed to write node state"), 2u);
  auto own = ReadNode();
  EXPECT_EQ(own->Error, "written by the tool");
  EXPECT_EQ(own->NodeState, "synced");  // from the start, not rewritten
}

// A store read that fails (other than a record gone) is not taken for nothing to do: the new
// LUN's volume is watched all the same, made by the sync that follows.
TEST_F(WatchersTest, VolumeOfANewLunWhoseReadFailedIsWatchedByTheSync) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGet),
                    .key_prefix = std::string(core::VolumesPrefix) + kV2,
                    .action = standin::mds::Injection::Action::kCode,
                    .code = DWEX_ERR_IO});
  Attach(kV2, 1);
  EXPECT_TRUE(base::Eventually([&] {
    return Tg().HasVolumeWatcher(kV2) && Tg().CurrentState() == ApplyState::Synced;
  })) << log_->Text();
  EXPECT_EQ(Logged("failed to read volume " + std::string(kV2)), 1u) << "the read did not fail";
}

// A group set running whose read failed is read again (at the next change set, or the monitor's
// tick) rather than left unserved.
TEST_F(WatchersTest, GroupWhoseReadFailedIsReadAgain) {
  Desc d;
  StoreGroup(d, /*running=*/false);
  StartMonitor();
  ASSERT_EQ(root_->GroupWatcher(kGroup), nullptr);
  core::KVIO kvio(engine_.get());
  auto [stored, err] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(err, nullptr);
  stored->Running = true;
  cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGetRange),
                    .key_prefix = std::string(core::TargetGroupsPrefix) + kGroup,
                    .action = standin::mds::Injection::Action::kCode,
                    .code = DWEX_ERR_IO});
  cluster_->ClearRequests();
  ASSERT_EQ(engine_->Put(*stored), nullptr);  // one record, one change set
  // The root's read of the group, refused.
  ASSERT_TRUE(base::Eventually([&] {
    for (const auto& r : cluster_->Requests()) {
      if (r.op == static_cast<uint32_t>(standin::transport::Op::kGetRange) && !r.items.empty() &&
          r.items[0].key.starts_with(std::string(core::TargetGroupsPrefix) + kGroup)) {
        return true;
      }
    }
    return false;
  }));
  root_->RetryUnread();  // the monitor's tick
  EXPECT_TRUE(EventuallyState(ApplyState::Synced)) << log_->Text();
}

// A read refused when a watcher is made (a group's own records at the monitor's start, a
// node-information record, a group switched on later) is read again with a growing pause until it
// holds, without a change of the records or the monitor's tick, and is logged as a failed read.
// Control: nothing refused.
TEST_F(WatchersTest, FailedReadsAreReadAgainUntilTheyHold) {
  struct Case {
    std::string name;
    std::string refused;  // the prefix whose reads fail; empty: none
    int times;
    bool later;  // the group is switched on once the monitor runs
  };
  const std::string group_prefix = std::string(core::TargetGroupsPrefix) + kGroup;
  const std::string info_prefix = std::string(core::NodeInfoPrefix) + kOther;
  const std::vector<Case> cases = {
      {"nothing refused", "", 0, false},
      {"the group's own read at the start", group_prefix, 1, false},
      {"a node-information record's read at the start", info_prefix, 1, false},
      {"a group switched on later, its reads refused three times", group_prefix, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Desc d;
    StoreGroup(d, /*running=*/!c.later);
    core::NodeInfo info;
    info.NodeId = kOther;
    info.MonitoringAddr = {.Ip = "10.0.0.7", .Port = 9090};
    Store(info);
    if (!c.refused.empty() && !c.later) {
      cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGetRange),
                        .key_prefix = c.refused,
                        .action = standin::mds::Injection::Action::kCode,
                        .code = DWEX_ERR_IO,
                        .count = c.times});
    }
    StartMonitor();
    if (c.later) {
      core::KVIO kvio(engine_.get());
      auto [stored, err] = kvio.GetTargetGroup(kGroup);
      ASSERT_EQ(err, nullptr);
      stored->Running = true;
      cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGetRange),
                        .key_prefix = c.refused,
                        .action = standin::mds::Injection::Action::kCode,
                        .code = DWEX_ERR_IO,
                        .count = c.times});
      ASSERT_EQ(engine_->Put(*stored), nullptr);
    }
    // Only the pauses of the injected clock pass: no tick of the monitor, no change.
    EXPECT_TRUE(base::Eventually([&] {
      if (root_->HasNodeInfoWatcher(kOther) && root_->GroupWatcher(kGroup) &&
          root_->GroupWatcher(kGroup)->CurrentState() == ApplyState::Synced) {
        return true;
      }
      clock_.Advance(5s);
      return false;
    })) << log_->Text();
    EXPECT_TRUE(EventuallyState(ApplyState::Synced));
    {
      base::ReaderMutexLock lock(st_->Mutex);
      EXPECT_EQ(st_->Nodes.count(kOther), 1u);
    }
    EXPECT_EQ(Logged("Failed to parse TargetGroup"), 0u);
    if (c.refused == group_prefix && !c.later) {
      EXPECT_EQ(Logged("Failed to read TargetGroup(" + group_prefix), 1u) << log_->Text();
    }
    StopMonitor();
    // The next case starts from an empty store.
    ASSERT_EQ(engine_->DeleteWithPrefix(core::TcmPrefix), nullptr);
    kernel_ = std::make_shared<core::FakeTargeter>();
    std::filesystem::remove(dir_ + "/run/cache.json");
    vols_.clear();
  }
}

// A group whose read at the monitor's start keeps failing, owed a read, and then deleted, set not
// running, or the monitor stopped: the retries end with it, no watcher is made for it, nothing
// of it reaches the kernel, and no read of it follows. Control: the read holds and the group is
// served.
TEST_F(WatchersTest, AReadOwedEndsWithItsGroupOrTheMonitor) {
  enum Then { kHolds, kDeleted, kNotRunning, kMonitorStopped };
  const std::map<Then, std::string> cases = {{kHolds, "the read holds"},
                                             {kDeleted, "the group deleted"},
                                             {kNotRunning, "the group set not running"},
                                             {kMonitorStopped, "the monitor stopped"}};
  const std::string prefix = std::string(core::TargetGroupsPrefix) + kGroup;
  auto reads = [&] {
    size_t n = 0;
    for (const auto& r : cluster_->Requests()) {
      if (r.op == static_cast<uint32_t>(standin::transport::Op::kGetRange) && !r.items.empty() &&
          r.items[0].key.starts_with(prefix)) {
        ++n;
      }
    }
    return n;
  };
  for (const auto& [then, name] : cases) {
    SCOPED_TRACE(name);
    log_->Clear();
    Desc d;
    StoreGroup(d);
    cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGetRange),
                      .key_prefix = prefix,
                      .action = standin::mds::Injection::Action::kCode,
                      .code = DWEX_ERR_IO,
                      .count = 1000});
    StartMonitor();
    // Refused at the start and by a retry.
    ASSERT_TRUE(base::Eventually([&] {
      if (Logged("RootWatcher: failed to read TG(") >= 1) return true;
      clock_.Advance(1s);
      return false;
    })) << log_->Text();
    switch (then) {
      case kHolds:
        break;
      case kDeleted:
        // Past the refused reads, as another client deletes it.
        for (const auto& e : cluster_->Dump(prefix)) {
          if (e.live()) {
            ASSERT_EQ(cluster_->Delete(e.key).err, nullptr) << e.key;
          }
        }
        break;
      case kNotRunning: {
        // Written over the store's records: the refusal is for reads only.
        auto g = Build(d);
        g->Running = false;
        Store(*g);
        break;
      }
      case kMonitorStopped:
        StopMonitor();
        break;
    }
    // The change set the root's watch brings (a read again, refused) is done before the
    // refusals end.
    if (then == kDeleted || then == kNotRunning) {
      const size_t before = reads();
      ASSERT_TRUE(base::Eventually([&] { return reads() > before; }));
      ASSERT_EQ(root_->GroupWatcher(kGroup), nullptr);
    }
    cluster_->ClearInjections();
    if (then == kHolds) {
      EXPECT_TRUE(base::Eventually([&] {
        if (root_->GroupWatcher(kGroup) &&
            root_->GroupWatcher(kGroup)->CurrentState() == ApplyState::Synced) {
          return true;
        }
        clock_.Advance(1s);
        return false;
      })) << log_->Text();
      EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
    } else {
      // Longer than any pause: a retry reads the group once more, finds it gone or not running,
      // and the retries end (no wait of theirs left on the clock).
      for (int i = 0; i < 200; ++i) clock_.Advance(1s);
      EXPECT_TRUE(base::Eventually([&] { return clock_.Waiters() == 0; }))
          << clock_.Waiters() << " waiting";
      if (root_) {
        EXPECT_EQ(root_->GroupWatcher(kGroup), nullptr) << log_->Text();
      }
      EXPECT_EQ(kernel_->Devices().count(kV1), 0u);
    }
    StopMonitor();
    cluster_->ClearInjections();
    ASSERT_EQ(engine_->DeleteWithPrefix(core::TcmPrefix), nullptr);
    kernel_ = std::make_shared<core::FakeTargeter>();
    std::filesystem::remove(dir_ + "/run/cache.json");
    vols_.clear();
  }
}

// A group switched on once the monitor runs whose volume record does not decode: its watcher's
// start fails and is reported in its node record. That report, like any other change the root's
// watch brings, does not start the watcher again: it waits for its pause, so that a start that
// keeps failing does not write the node record over and over. Once the record decodes, the next
// try holds.
TEST_F(WatchersTest, AGroupWhoseStartFailedWaitsForItsPauseNotTheNextChange) {
  Desc d;
  StoreGroup(d, /*running=*/false);
  ASSERT_EQ(engine_->PutRaw(std::string(core::VolumesPrefix) + kV1, "not json"), nullptr);
  StartMonitor();
  core::KVIO kvio(engine_.get());
  auto [stored, err] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(err, nullptr);
  stored->Running = true;
  ASSERT_EQ(engine_->Put(*stored), nullptr);
  const std::string failed = "Failed to get Volume(" + std::string(kV1);
  ASSERT_TRUE(base::Eventually([&] { return Logged(failed) >= 1; })) << log_->Text();
  ASSERT_TRUE(base::Eventually([&] { return ReadNode()->NodeState == "failed"; }));
  // A change the root's watch brings after the report: once handled, no start was tried again.
  core::NodeInfo info;
  info.NodeId = kOther;
  info.MonitoringAddr = {.Ip = "10.0.0.7", .Port = 9090};
  Store(info);
  ASSERT_TRUE(base::Eventually([&] { return root_->HasNodeInfoWatcher(kOther); }));
  EXPECT_EQ(Logged(failed), 1u) << log_->Text();

  Store(*vols_.at(kV1));
  EXPECT_TRUE(base::Eventually([&] {
    if (root_->GroupWatcher(kGroup) &&
        root_->GroupWatcher(kGroup)->CurrentState() == ApplyState::Synced) {
      return true;
    }
    clock_.Advance(1s);
    return false;
  })) << log_->Text();
}

// The pauses between reads done again grow only while reads keep failing: once every read owed
// held (here through a change of its group, not a retry of its own), a read that fails later is
// done again after the first pause, not after the minute the pauses had grown to.
TEST_F(WatchersTest, AReadOwedAfterTheOthersHeldWaitsOnlyTheFirstPause) {
  Desc a, b;
  b.id = kGroupB;
  b.luns = {{0, kV2}};
  StoreGroup(a);
  StoreGroup(b, /*running=*/false);
  auto refuse = [&](const std::string& group, int times) {
    cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGetRange),
                      .key_prefix = std::string(core::TargetGroupsPrefix) + group,
                      .action = standin::mds::Injection::Action::kCode,
                      .code = DWEX_ERR_IO,
                      .count = times});
  };
  const std::string failed_a = "RootWatcher: failed to read TG(" + std::string(kGroup);
  refuse(kGroup, 1000);
  StartMonitor();
  // A dozen reads of a refused: the pauses have grown to a minute.
  ASSERT_TRUE(base::Eventually([&] {
    if (Logged(failed_a) >= 12) return true;
    clock_.Advance(10s);
    return false;
  })) << log_->Text();
  ASSERT_EQ(root_->GroupWatcher(kGroup), nullptr);  // the retry that logged is done
  cluster_->ClearInjections();
  core::KVIO kvio(engine_.get());
  auto [stored_a, err] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(engine_->Put(*stored_a), nullptr);  // its change set reads it
  ASSERT_TRUE(EventuallyState(ApplyState::Synced)) << log_->Text();

  // b switched on, its first read refused.
  auto [stored_b, berr] = kvio.GetTargetGroup(kGroupB);
  ASSERT_EQ(berr, nullptr);
  stored_b->Running = true;
  refuse(kGroupB, 1);
  ASSERT_EQ(engine_->Put(*stored_b), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return Logged("RootWatcher: failed to read TG(" + std::string(kGroupB)) >= 1; }));
  ASSERT_EQ(root_->GroupWatcher(kGroupB), nullptr);  // the change set that logged is done
  clock_.Advance(1s);  // the first pause is 0.5 s, drawn within +-50 %
  EXPECT_TRUE(EventuallyState(ApplyState::Synced, kGroupB)) << log_->Text();
}

// A failed apply is reported in the node's record even when a read of that record fails once:
// it does not keep saying "synced".
TEST_F(WatchersTest, FailedApplyIsReportedPastAFailedReadOfTheNodeRecord) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  core::TargetGroup key;
  key.Id = kGroup;
  core::Node own;
  own.NodeId = kNode;
  own.TargetGroup = &key;
  kernel_->FailCall("AttachLun", core::ErrBusy, 1000);
  // The reads before "syncing" and before "failed" each fail once.
  cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGet),
                    .key_prefix = own.GetKey(),
                    .action = standin::mds::Injection::Action::kCode,
                    .code = DWEX_ERR_IO,
                    .count = 2});
  Attach(kV2, 1);
  ASSERT_TRUE(base::Eventually([&] { return Tg().CurrentState() == ApplyState::Failed; }));
  EXPECT_TRUE(base::Eventually([&] { return ReadNode()->NodeState == "failed"; })) << log_->Text();
  EXPECT_THAT(ReadNode()->Error, HasSubstr("Resource busy or locked"));
}

// What an apply that loses its group says: a group deleted under it (the tool's tg-delete while
// the monitor syncs) is the tool's doing, and every line of the lost apply stays below error; a
// lost session is a fault, and its lines are errors.
TEST_F(WatchersTest, ApplyThatLosesItsGroupLogsErrorsOnlyForFaults) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  const struct {
    std::string name;
    std::function<void()> act;  // between the read of the node record and its write
    std::string level;          // of every line below
  } cases[] = {
      {"group deleted",
       [&] {
         core::KVIO kvio(engine_.get());
         auto [group, err] = kvio.GetTargetGroup(kGroup);
         ASSERT_EQ(err, nullptr);
         ASSERT_EQ(kvio.DeleteTargetGroup(*group, nullptr), nullptr);
       },
       "info"},
      {"session lost", [&] { engine_->Stop(); }, "error"},
  };
  const std::string lines[] = {"failed to write node state syncing", "failed to read target group",
                               "Failed to apply configuration"};
  Desc d;  // without volumes: the lines are the group's
  d.luns.clear();
  d.initiators.clear();
  st_ = NewSt();
  ASSERT_EQ(st_->Start(), nullptr);
  // The group's share of a root's watch that only the test feeds, with a full read: the syncs
  // below are the test's own.
  watcher::WorkPool pool("watchers", 1);
  watcher::Fanout fanout(pool, {std::string(core::TargetGroupsPrefix)},
                         [&](const std::string& prefix) { return engine_->ReadPrefix(prefix); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!engine_->IsStarted()) {
      ASSERT_EQ(engine_->Start(), nullptr);
    }
    StoreGroup(d);
    TargetGroupWatcher w(engine_.get(), st_.get(), kNode, Build(d),
                         {.clock = &clock_, .volumes = hub_.get(), .fanout = &fanout});
    ASSERT_EQ(w.Init(), nullptr);
    w.SyncTargetGroup();
    ASSERT_EQ(w.CurrentState(), ApplyState::Synced) << log_->Text();
    log_->Clear();
    base::TestHooks hooks;
    bool acted = false;
    hooks.OnReach("monitor.node_state.read", [&] {
      if (!std::exchange(acted, true)) c.act();
    });
    w.SyncTargetGroup();
    EXPECT_EQ(w.CurrentState(), ApplyState::Failed);
    for (const std::string& line : lines) {
      EXPECT_EQ(log_->LevelsOf(line), std::vector<std::string>{c.level}) << line << "\n"
                                                                         << log_->Text();
    }
    // Nor does the session's own account of the lost write pass for a fault.
    for (const std::string& level : log_->LevelsOf("Failed to PUT key=")) {
      EXPECT_EQ(level, c.level);
    }
    w.Stop();
  }
}

// An attach followed at once by a detach: the LUN record may be read after its volume is gone.
TEST_F(WatchersTest, AttachFollowedAtOnceByDetach) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  core::KVIO kvio(engine_.get());
  auto [group, gerr] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(gerr, nullptr);
  auto vol = Vol(kV2);
  ASSERT_EQ(group->AttachVolume(*vol, 1, kNode), nullptr);
  ASSERT_EQ(kvio.AttachVolume(*group, *vol), nullptr);
  ASSERT_EQ(group->DetachVolume(*vol), nullptr);
  core::VolumeReservation none;
  ASSERT_EQ(kvio.DetachVolume(*group, *vol, none), nullptr);

  // However the watch split (or folded) the changes, the group ends without the volume. A later
  // write marks where they all were handed over.
  WriteNode(kOther, [](core::Node& n) { n.Error = "sentinel-after-detach"; });
  ASSERT_TRUE(base::Eventually([&] { return Logged("sentinel-after-detach") > 0; }));
  ASSERT_TRUE(base::Eventually(
      [&] { return !Tg().HasVolumeWatcher(kV2) && kernel_->Devices().count(kV2) == 0; }));
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  // The written LUN record arriving after the volume went: handled as a detach.
  auto lun = LunOf(*group->FindNodeById(kNode), 1, kV2);
  Tg().OnChange({.StorageGeneration = 9, .KVs = {KV(*lun)}});
  EXPECT_FALSE(Tg().HasVolumeWatcher(kV2));
  EXPECT_THAT(log_->Text(), HasSubstr("volume " + std::string(kV2) + " is gone, detaching"));
  EXPECT_TRUE(EventuallyState(ApplyState::Synced));
  // Neither loaded nor watched: not served here.
  EXPECT_EQ(core::Err2ExitCode(st_->TryLockVolume(kV2).err), core::ExitCode::NotExist);
}

// The root's watch keeps keys, not values: a deletion it finds by reading the tree again (after
// its generation was compacted) comes without the record. Each watcher follows it from the key:
// a LUN's through the group's sync, a node's and a node-information record's through the root,
// which stops their watchers.
TEST_F(WatchersTest, DeletionsWithoutTheirRecordAreFollowedFromTheKey) {
  Desc d;
  StoreGroup(d);
  core::NodeInfo info;
  info.NodeId = kOther;
  info.MonitoringAddr = {.Ip = "10.0.0.7", .Port = 9090};
  Store(info);
  st_ = NewSt();
  ASSERT_EQ(st_->Start(), nullptr);
  ASSERT_EQ(hub_->Start(), nullptr);
  // A share of a root's watch that only the test feeds: the deletions come as the test hands them.
  watcher::WorkPool pool("watchers", 1);
  watcher::Fanout fanout(pool,
                         {std::string(core::TargetGroupsPrefix), std::string(core::NodeInfoPrefix)},
                         [&](const std::string& prefix) { return engine_->ReadPrefix(prefix); });
  TargetGroupWatcher w(engine_.get(), st_.get(), kNode, Build(d),
                       {.clock = &clock_, .volumes = hub_.get(), .fanout = &fanout});
  ASSERT_EQ(w.Init(), nullptr);
  ASSERT_EQ(w.Start(), nullptr);
  ASSERT_TRUE(w.HasVolumeWatcher(kV1));
  NodeInfoWatcher ni(engine_.get(), st_.get(), kOther, fanout);
  ASSERT_EQ(ni.Init(), nullptr);

  // As a re-read reports them: the key, its generation as read, no value.
  auto stubs = [&](const std::string& prefix) {
    auto [kvs, err] = engine_->GetWithPrefix(prefix);
    EXPECT_EQ(err, nullptr);
    kvstore::KVList out;
    for (const auto& kv : kvs) {
      out.push_back(std::make_shared<kvstore::KV>(
          kvstore::KV{.Key = kv->Key, .Generation = kv->Generation, .Flags = kvstore::Deleted}));
    }
    return out;
  };
  const std::string group_prefix = std::string(core::TargetGroupsPrefix) + kGroup;
  const kvstore::KVList luns = stubs(group_prefix + "/luns/");
  ASSERT_FALSE(luns.empty());
  Detach(kV1);
  w.OnChange({.StorageGeneration = 20, .KVs = luns});
  EXPECT_FALSE(w.HasVolumeWatcher(kV1));
  EXPECT_EQ(w.CurrentState(), ApplyState::Synced) << log_->Text();
  EXPECT_EQ(kernel_->Devices().count(kV1), 0u);

  w.OnChange({.StorageGeneration = 21, .KVs = stubs(group_prefix + "/nodes/")});
  EXPECT_EQ(w.CurrentState(), ApplyState::Synced);
  ni.OnChange({.StorageGeneration = 22, .KVs = stubs(std::string(core::NodeInfoPrefix) + kOther)});
  {
    base::ReaderMutexLock lock(st_->Mutex);
    auto it = st_->Nodes.find(kOther);
    ASSERT_NE(it, st_->Nodes.end());
    EXPECT_EQ(it->second.MonitoringAddr.Ip, "10.0.0.7");
  }
  ni.Stop();
  w.Stop();
}

// A volume detached and attached again at the same LUN while its group's watcher starts: the
// root's watch (keys only) saw the detach before the attach, but hands both over only after the
// new watcher read its group, attached again. The watcher keeps the volume's watcher, and a later
// record of the volume reaches the kernel.
TEST_F(WatchersTest, AVolumeDetachedAndAttachedAgainWhileItsGroupStartsStaysWatched) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  d.luns = {{0, kV2}, {1, kV1}};  // LUN 0 goes last
  StoreGroup(d, /*running=*/false);
  StartMonitor();
  ASSERT_EQ(root_->GroupWatcher(kGroup), nullptr);
  base::TestHooks hooks;
  // The root's watch task stops after it handed the change set that sets the group running on,
  // before it makes the group's watcher.
  hooks.Hold("monitor.root.dispatched");
  core::KVIO kvio(engine_.get());
  auto [stored, err] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(err, nullptr);
  stored->Running = true;
  ASSERT_EQ(engine_->Put(*stored), nullptr);
  ASSERT_TRUE(hooks.WaitFor("monitor.root.dispatched", 1));
  // The watch brings the detach on its own, then waits with the attach for the task.
  auto root_watch_from = [&] {
    uint64_t from = 0;
    for (const auto& r : cluster_->Requests()) {
      if (r.op == static_cast<uint32_t>(standin::transport::Op::kWatchRange) && !r.items.empty() &&
          r.items[0].key == core::TcmPrefix) {
        from = std::max(from, r.storage_generation);
      }
    }
    return from;
  };
  const uint64_t before_detach = root_watch_from();
  Detach(kV1);
  ASSERT_TRUE(base::Eventually([&] { return root_watch_from() > before_detach; }));
  Attach(kV1, 1);
  hooks.Release("monitor.root.dispatched");
  ASSERT_TRUE(EventuallyState(ApplyState::Synced)) << log_->Text();
  // Both of the watch's change sets handed over.
  ASSERT_TRUE(hooks.WaitFor("monitor.root.dispatched", 3));
  ASSERT_TRUE(base::Eventually([&] { return Tg().CurrentState() == ApplyState::Synced; }));
  EXPECT_TRUE(Tg().HasVolumeWatcher(kV1)) << log_->Text();
  // Another node's move of the path, written over the record of the attach.
  auto [vol, verr] = kvio.GetVolume(kV1);
  ASSERT_EQ(verr, nullptr);
  vol->GetTPG("orvane_tpg_0")->AccessState = core::Standby;
  vol->Epoch += 1;
  Store(*vol);
  EXPECT_TRUE(base::Eventually([&] {
    return kernel_->Devices().count(kV1) && KernelState(kV1) == core::Standby;
  })) << log_->Text();
}

// A volume detached and attached again under another LUN, with this node's path leaving
// active/optimized, while the node's watch was held (cut off): the new attach's epoch is below
// the one applied, and its states still reach the kernel once the watch goes on.
TEST_F(WatchersTest, AVolumeAttachedAgainUnseenTakesTheNewAttachsStates) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  d.luns = {{0, kV2}, {1, kV1}};
  vols_[kV1] = Vol(kV1);  // this node's path active/optimized
  vols_[kV1]->TargetGroup = kGroup;
  vols_[kV1]->Epoch = 50;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced)) << log_->Text();
  ASSERT_EQ(KernelState(kV1), core::ActiveOptimized);

  base::TestHooks hooks;
  hooks.Hold("monitor.root.dispatched");
  WriteNode(kOther, [](core::Node& n) { n.RRTPI++; });  // any change set, to hold the watch
  ASSERT_TRUE(hooks.WaitFor("monitor.root.dispatched", 1));
  Detach(kV1);
  Attach(kV1, 2);
  core::KVIO kvio(engine_.get());
  auto [vol, err] = kvio.GetVolume(kV1);
  ASSERT_EQ(err, nullptr);
  ASSERT_LT(vol->Epoch + 1, 50u);
  vol->GetTPG("orvane_tpg_0")->AccessState = core::Standby;
  vol->GetTPG("orvane_tpg_1")->AccessState = core::ActiveOptimized;
  vol->Epoch += 1;
  Store(*vol);
  hooks.Release("monitor.root.dispatched");
  EXPECT_TRUE(base::Eventually([&] {
    return kernel_->Devices().count(kV1) && KernelState(kV1) == core::Standby;
  })) << log_->Text();
}

// A group apply that leaves the state's record of a volume behind its watcher's (a new attach
// taken with epoch 0 after the watcher's record came, and was refused as not newer) has the
// watcher apply its record again: no other record may come.
TEST_F(WatchersTest, GroupSyncThatLeavesAVolumeBehindItsWatcherAppliesItAgain) {
  Desc d;
  vols_[kV1] = Vol(kV1, core::Standby);
  vols_[kV1]->TargetGroup = kGroup;
  vols_[kV1]->Epoch = 50;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced)) << log_->Text();
  {
    base::WriterMutexLock lock(st_->Mutex);
    auto& av = *st_->Volumes.at(kV1);
    auto adopted = std::make_shared<core::Volume>(*av.Record());
    adopted->GetTPG("orvane_tpg_0")->AccessState = core::ActiveOptimized;
    adopted->Epoch = 0;
    av.SetRecord(std::move(adopted));
  }
  // A sync of the group.
  core::KVIO kvio(engine_.get());
  auto [group, err] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(engine_->Put(*group), nullptr);
  EXPECT_TRUE(base::Eventually([&] { return st_->AppliedEpoch(kV1) == 50; })) << log_->Text();
  EXPECT_EQ(KernelState(kV1), core::Standby);
}

// A group held at the monitor's start (a volume record that did not decode) whose LUN deletion
// comes without its record (found by the root's watch reading again) before the retry applies
// it: that apply stops the watcher of the volume the group no longer names, as any sync does.
TEST_F(WatchersTest, HeldGroupsApplyStopsTheWatchersOfVolumesItNoLongerNames) {
  Desc d;
  d.luns = {{0, kV2}, {1, kV1}};  // LUN 0 goes last
  StoreGroup(d);
  ASSERT_EQ(engine_->PutRaw(std::string(core::VolumesPrefix) + kV2, "not json"), nullptr);
  st_ = NewSt();
  ASSERT_EQ(hub_->Start(), nullptr);
  // A share of a root's watch that only the test feeds.
  watcher::WorkPool pool("watchers", 1);
  watcher::Fanout fanout(pool, {std::string(core::TargetGroupsPrefix)},
                         [&](const std::string& prefix) { return engine_->ReadPrefix(prefix); });
  TargetGroupWatcher w(engine_.get(), st_.get(), kNode, Build(d),
                       {.clock = &clock_, .volumes = hub_.get(), .fanout = &fanout});
  ASSERT_NE(w.Init(), nullptr);
  ASSERT_TRUE(w.Held());
  ASSERT_TRUE(w.HasVolumeWatcher(kV1));
  ASSERT_EQ(st_->Start(), nullptr);
  ASSERT_NE(w.Start(), nullptr);
  w.ResumeAfterFailedStart();

  Store(*vols_.at(kV2));
  const std::string luns = std::string(core::TargetGroupsPrefix) + kGroup + "/luns/";
  auto [lun_kvs, err] = engine_->GetWithPrefix(luns);
  ASSERT_EQ(err, nullptr);
  kvstore::KVList gone;
  for (const auto& kv : lun_kvs) {
    if (kv->Value.find(kV1) == std::string::npos) continue;
    gone.push_back(std::make_shared<kvstore::KV>(
        kvstore::KV{.Key = kv->Key, .Generation = kv->Generation, .Flags = kvstore::Deleted}));
  }
  ASSERT_FALSE(gone.empty());
  Detach(kV1);
  w.OnChange({.StorageGeneration = 50, .KVs = gone});
  EXPECT_EQ(w.CurrentState(), ApplyState::Synced) << log_->Text();
  EXPECT_TRUE(w.HasVolumeWatcher(kV2));
  EXPECT_FALSE(w.HasVolumeWatcher(kV1));
  EXPECT_EQ(kernel_->Devices().count(kV1), 0u);
  w.Stop();
}

// A new volume's record that the watch delivers after the group's apply read the store, but
// before that apply loaded the volume (the manager naming the first states of a volume just
// attached): the watcher keeps it, and the group applies it once the volume is loaded.
TEST_F(WatchersTest, RecordOfANewVolumeArrivingDuringItsLoadIsApplied) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  StoreGroup(d);
  StartMonitor();
  const std::string waits = "Volume(" + std::string(kV2) + "): not loaded yet";
  base::TestHooks hooks;
  std::atomic<bool> armed{true};
  hooks.OnReach("monitor.group_sync.read", [&] {
    if (!armed.exchange(false)) return;
    auto [vol, err] = core::KVIO(engine_.get()).GetVolume(kV2);
    ASSERT_EQ(err, nullptr);
    vol->GetTPG("orvane_tpg_0")->AccessState = core::Standby;
    ++vol->Epoch;
    Store(*vol);
    // Its first record (read before this one was written) waits already.
    ASSERT_TRUE(base::Eventually([&] { return Logged(waits) >= 2; }));
    // Until the apply loads it, a request for the volume is told to ask again, not that this
    // node does not serve it (on which the manager would clear the path).
    auto [av, lerr] = st_->TryLockVolume(kV2);
    EXPECT_EQ(av, nullptr);
    EXPECT_EQ(base::ErrText(lerr),
              "volume " + std::string(kV2) + " busy: its group is not applied yet");
  });
  Attach(kV2, 1);  // stored active/optimized on this node
  ASSERT_TRUE(base::Eventually([&] { return !armed; }));
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  ASSERT_EQ(kernel_->Devices().count(kV2), 1u);
  EXPECT_EQ(KernelState(kV2), core::Standby);
  EXPECT_EQ(Logged("failed to lock volume"), 0u);
}

// A record that found its volume not loaded, while the group's apply loaded it and looked for
// waiting records before this one was kept: the watcher sees the volume loaded and applies it.
TEST_F(WatchersTest, RecordThatMissesTheGroupsLookIsAppliedByItsWatcher) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  StoreGroup(d);
  StartMonitor();
  auto v2 = Vol(kV2);
  v2->TargetGroup = kGroup;
  Store(*v2);
  VolumeWatcher w(engine_.get(), st_.get(), kV2, *hub_);
  ASSERT_EQ(w.Init(), nullptr);
  base::TestHooks hooks;
  hooks.Hold("monitor.volume.not_loaded");
  core::Volume standby = w.Kept();
  standby.GetTPG("orvane_tpg_0")->AccessState = core::Standby;
  ++standby.Epoch;
  w.Received(KV(standby), 7);
  ASSERT_TRUE(hooks.WaitFor("monitor.volume.not_loaded", 1));
  Desc with_v2;
  with_v2.luns = {{0, kV1}, {1, kV2}};
  ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(with_v2), VolumesOf(with_v2)), nullptr);
  w.ApplyWaiting(0);  // nothing waits yet
  ASSERT_EQ(KernelState(kV2), core::ActiveOptimized);
  hooks.Release("monitor.volume.not_loaded");
  ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == standby.Epoch; }));
  EXPECT_EQ(KernelState(kV2), core::Standby);
  EXPECT_EQ(Logged("Volume(" + std::string(kV2) + "): not loaded yet"), 0u);
}

// A volume's first record that found the volume not loaded is applied in full (states and
// limits) when the group then loads it from an older read of the store (a retry's sync that read
// before the watcher did), and dropped when the load read that record itself.
TEST_F(WatchersTest, WaitingFirstRecordIsAppliedOnlyOverAnOlderLoad) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  Desc with_v2;
  with_v2.luns = {{0, kV1}, {1, kV2}};
  for (const bool older_load : {true, false}) {
    SCOPED_TRACE(older_load ? "load from an older read" : "load from the same read");
    auto v2 = Vol(kV2, core::Standby);
    v2->TargetGroup = kGroup;
    v2->Epoch = 1;
    v2->Limits.ReadBPS = 7777;
    Store(*v2);
    // The watcher starts from the record as the shared watch knows it, which may lag behind this
    // write; it would then hand the write over later, as any newer record.
    ASSERT_TRUE(base::Eventually([&] {
      auto [kv, err] = hub_->records().Lookup(std::string(core::VolumesPrefix) + kV2);
      return !err && kv && kv->Generation >= v2->Generation;
    }));
    VolumeWatcher w(engine_.get(), st_.get(), kV2, *hub_);
    ASSERT_EQ(w.Init(), nullptr);
    ASSERT_EQ(w.Start(), nullptr);  // not loaded: the record waits
    const uint64_t read = w.Kept().Generation;
    vols_.erase(kV2);  // loaded as first attached: active/optimized, the default limits
    ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(with_v2), VolumesOf(with_v2)), nullptr);
    ASSERT_EQ(KernelState(kV2), core::ActiveOptimized);
    w.ApplyWaiting(older_load ? read - 1 : read);
    EXPECT_EQ(KernelState(kV2), older_load ? core::Standby : core::ActiveOptimized);
    EXPECT_EQ(Throttle("blkio.throttle.read_bps_device").find("7777") != std::string::npos,
              older_load);
    w.Stop();
    ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(d), VolumesOf(d)), nullptr);  // unloads it
    ASSERT_EQ(kernel_->Devices().count(kV2), 0u);
  }
}

// A deleted group arrives with its deleted children in one set: the watcher stops, and the
// children (whose group reads fail) make no new one.
TEST_F(WatchersTest, DeletedGroupWithItsChildrenStopsTheWatcher) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  core::KVIO kvio(engine_.get());
  auto [group, gerr] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(gerr, nullptr);
  auto [vols, verr] = kvio.GetVolumesMap();
  ASSERT_EQ(verr, nullptr);
  ASSERT_EQ(kvio.DeleteTargetGroup(*group, &vols), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return root_->GroupWatcher(kGroup) == nullptr && kernel_->Targets().empty(); }));
  EXPECT_EQ(Logged("RootWatcher: add TG(" + std::string(kGroup) + ") watcher"), 1u);
}

// A group that starts running while a volume is attached to it: the root's read of the group
// already has the new LUN that the root's watch has not brought yet. The watcher loads the group
// as its own records show it, with every volume they name, and takes the attach as a change.
TEST_F(WatchersTest, GroupStartedBehindTheRootsReadTakesTheRestAsAChange) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  StoreGroup(d, /*running=*/false);
  StartMonitor();
  ASSERT_EQ(root_->GroupWatcher(kGroup), nullptr);
  base::TestHooks hooks;
  hooks.Hold("monitor.root.dispatched");
  {
    core::KVIO kvio(engine_.get());
    auto [group, err] = kvio.GetTargetGroup(kGroup);
    ASSERT_EQ(err, nullptr);
    group->Running = true;
    Store(*group);
  }
  // The root's watch brought the start; the attach is written before the root reads the group.
  ASSERT_TRUE(hooks.WaitFor("monitor.root.dispatched", 1));
  Attach(kV2, 1);
  hooks.Release("monitor.root.dispatched");
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  // The group's first apply may report synced before the attach's change set has run.
  EXPECT_TRUE(base::Eventually([&] {
    return kernel_->Devices().count(kV2) == 1 && Tg().HasVolumeWatcher(kV2) &&
           kernel_->Targets().at(TargetOf(kNode)).luns.size() == 2u;
  }));
  EXPECT_TRUE(EventuallyState(ApplyState::Synced));
}

// The store reads since the requests were last cleared: whole-tree range reads of "/tcm" (its
// prefix's end is "/tcn") and reads of one volume's record (the volume watch's read of them all
// aside).
struct Reads {
  size_t whole_tree = 0;
  size_t volumes = 0;
};
Reads ReadsOf(const std::vector<standin::mds::RequestRecord>& requests) {
  using standin::transport::Op;
  Reads r;
  for (const auto& req : requests) {
    if (req.items.empty()) continue;
    const auto& first = req.items.front();
    if (req.op == static_cast<uint32_t>(Op::kGetRange) && first.key == "/tcm" &&
        first.value == "/tcn") {
      ++r.whole_tree;
    }
    if ((req.op == static_cast<uint32_t>(Op::kGet) ||
         req.op == static_cast<uint32_t>(Op::kGetRange)) &&
        first.key.size() > core::VolumesPrefix.size() &&
        first.key.rfind(core::VolumesPrefix, 0) == 0) {
      ++r.volumes;
    }
  }
  return r;
}

// A group's sync reads the group's own records, not the whole tree, and takes its volumes from
// the volume watch; an attach whose volume record that watch has not brought yet reads that
// record from the store, so the group loads the volume as attached. Every change still lands.
TEST_F(WatchersTest, GroupSyncReadsItsOwnRecordsAndSeesEveryChange) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  // Created, not attached yet: the volume watch holds this record when the attach comes.
  auto created = Vol(kV2);
  created->TPGS.SetEmpty();
  created->TargetGroup.clear();
  created->Epoch = 0;
  Store(*created);
  ASSERT_TRUE(base::Eventually([&] {
    auto [kv, err] = hub_->records().Lookup(std::string(core::VolumesPrefix) + kV2);
    return !err && kv && kv->Generation >= created->Generation;
  }));
  cluster_->ClearRequests();

  // The volume watch is held before it hands out the attach: the group's read is ahead of it.
  base::TestHooks hooks;
  hooks.Hold("watcher.shared.dispatch");
  {
    // As the tool attaches a volume it created: over the record it read.
    core::KVIO kvio(engine_.get());
    auto [group, err] = kvio.GetTargetGroup(kGroup);
    ASSERT_EQ(err, nullptr);
    auto vol = Vol(kV2);
    vol->SetGeneration(created->Generation);
    ASSERT_EQ(group->AttachVolume(*vol, 1, kNode), nullptr);
    ASSERT_EQ(kvio.AttachVolume(*group, *vol), nullptr);
    vols_[kV2] = vol;
  }
  ASSERT_TRUE(base::Eventually([&] { return kernel_->Devices().count(kV2) == 1; }));
  EXPECT_EQ(KernelState(kV2), core::ActiveOptimized);
  hooks.Release("watcher.shared.dispatch");
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_TRUE(base::Eventually([&] { return Tg().HasVolumeWatcher(kV2); }));

  // A state change of the volume reaches the kernel; a detach unloads it.
  StoreState(kV2, core::Standby);
  ASSERT_TRUE(base::Eventually([&] { return KernelState(kV2) == core::Standby; }));
  Detach(kV2);
  ASSERT_TRUE(base::Eventually(
      [&] { return kernel_->Devices().count(kV2) == 0 && !Tg().HasVolumeWatcher(kV2); }));
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_EQ(kernel_->Devices().count(kV1), 1u);

  const Reads reads = ReadsOf(cluster_->Requests());
  EXPECT_EQ(reads.whole_tree, 0u);
}

// A group's start takes its volumes' records from the volume watch: no read of a volume record
// from the store, and the state's applied volume is the watcher's record itself. A newer record
// replaces both, and the record first shared stays as it was.
TEST_F(WatchersTest, GroupStartSharesTheWatchersVolumeRecordWithTheState) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  StoreGroup(d);
  // Written after their LUNs, as the tool's attach (one write) or the manager's assignment do:
  // the volume watch's records are as new as the group read.
  for (const char* vol : {kV1, kV2}) Store(*vols_.at(vol));
  cluster_->ClearRequests();
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  // Nor does the root read them: its watch leaves the volume records to the volume watch.
  const Reads reads = ReadsOf(cluster_->Requests());
  EXPECT_EQ(reads.volumes, 0u);
  EXPECT_EQ(reads.whole_tree, 0u);
  auto applied = [&](const std::string& vol) {
    auto [av, err] = st_->LockVolume(vol);
    EXPECT_EQ(err, nullptr);
    if (err) return std::shared_ptr<const core::Volume>();
    auto record = av->Record();
    st_->UnlockVolume(*av);
    return record;
  };
  for (const char* vol : {kV1, kV2}) {
    EXPECT_EQ(applied(vol), Tg().VolumeRecordOf(vol)) << vol;
  }

  const std::shared_ptr<const core::Volume> first = applied(kV1);
  StoreState(kV1, core::Standby);
  ASSERT_TRUE(base::Eventually([&] { return KernelState(kV1) == core::Standby; }));
  ASSERT_TRUE(base::Eventually([&] { return applied(kV1) == Tg().VolumeRecordOf(kV1); }));
  const auto now = applied(kV1);
  EXPECT_EQ(now->Epoch, vols_.at(kV1)->Epoch);
  EXPECT_EQ(now->GetTPG("orvane_tpg_0")->AccessState, core::Standby);
  EXPECT_EQ(first->GetTPG("orvane_tpg_0")->AccessState, core::ActiveOptimized);
  EXPECT_EQ(first->Epoch + 1, now->Epoch);
}

// The volume watch keeps no record its watcher has decoded: a group's sync takes its volumes from
// their watchers, so it reads none from the store and decodes none again, and the watchers'
// records stay the state's.
TEST_F(WatchersTest, GroupSyncTakesItsVolumesFromTheirWatchers) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  StoreGroup(d);
  for (const char* vol : {kV1, kV2}) Store(*vols_.at(vol));
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  cluster_->ClearRequests();
  Tg().SyncTargetGroup();
  EXPECT_EQ(Tg().CurrentState(), ApplyState::Synced);
  EXPECT_EQ(ReadsOf(cluster_->Requests()).volumes, 0u);
  for (const char* vol : {kV1, kV2}) {
    auto [av, err] = st_->LockVolume(vol);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(av->Record(), Tg().VolumeRecordOf(vol)) << vol;
    st_->UnlockVolume(*av);
  }
  // A lookup of a watched volume finds no value in the watch: it reads the store.
  auto [kv, err] = hub_->records().Lookup(std::string(core::VolumesPrefix) + kV1);
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(ReadsOf(cluster_->Requests()).volumes, 1u);
}

// A set with many records of one group (attaches written together) reads and starts the group
// once; a stop inside the set makes the next record of the group take it up again.
TEST_F(WatchersTest, RootReadsAGroupOncePerChangeSet) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  auto g = Build(d);
  const std::string started = "RootWatcher: start TG(" + std::string(kGroup) + ") watcher";
  const size_t before = Logged(started);
  std::vector<kvstore::KVPtr> many;
  for (auto* r : g->GetLuns()) many.push_back(KV(*r));
  for (auto* r : g->GetTargets()) many.push_back(KV(*r));
  many.push_back(KV(*g));
  ASSERT_GT(many.size(), 3u);
  root_->OnChange({.StorageGeneration = 9, .KVs = many});
  EXPECT_EQ(Logged(started), before + 1);

  auto* other = g->FindNodeById(kOther);
  auto* lun = g->GetLuns()[0];
  root_->OnChange({.StorageGeneration = 10,
                   .KVs = {KV(*lun), KV(*other, kvstore::Deleted), KV(*lun), KV(*lun)}});
  EXPECT_EQ(Logged(started), before + 3);
  EXPECT_EQ(Logged("RootWatcher: stop TG(" + std::string(kGroup) + ") watcher"), 1u);
  ASSERT_NE(root_->GroupWatcher(kGroup), nullptr);
  EXPECT_TRUE(EventuallyState(ApplyState::Synced));
}

// The manager's node-information prefix also matches the key of a host whose id begins with
// fifteen zeros; each watcher takes only its own record.
TEST_F(WatchersTest, NodeInfoWatcherTakesOnlyItsOwnKey) {
  core::NodeInfo mgr;
  mgr.NodeId = std::string(core::ManagerNodeId);
  mgr.MonitoringAddr = {.Ip = "10.0.0.9", .Port = 8080};
  core::NodeInfo low;
  low.NodeId = std::string(core::ManagerNodeId) + "f";
  low.MonitoringAddr = {.Ip = "10.0.0.7", .Port = 9090};
  Store(mgr);
  Store(low);
  StartMonitor();
  EXPECT_TRUE(root_->HasNodeInfoWatcher(mgr.NodeId));
  EXPECT_TRUE(root_->HasNodeInfoWatcher(low.NodeId));
  auto [addr, err] = st_->GetManagerAddr();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(addr, "10.0.0.9:8080");

  // The low host's address changes: the manager's watcher sees the key and leaves it.
  low.MonitoringAddr.Ip = "10.0.0.8";
  Store(low);
  ASSERT_TRUE(base::Eventually([&] {
    base::ReaderMutexLock lock(st_->Mutex);
    auto it = st_->Nodes.find(low.NodeId);
    return it != st_->Nodes.end() && it->second.MonitoringAddr.Ip == "10.0.0.8";
  }));
  auto [after, aerr] = st_->GetManagerAddr();
  EXPECT_EQ(after, "10.0.0.9:8080");

  // Directly, without a running watch.
  NodeInfoWatcher w(engine_.get(), st_.get(), mgr.NodeId, root_->fanout());
  ASSERT_EQ(w.Init(), nullptr);
  w.OnChange({.StorageGeneration = 3, .KVs = {KV(low)}});
  EXPECT_EQ(st_->GetManagerAddr().value, "10.0.0.9:8080");
  w.Stop();
}

TEST_F(WatchersTest, NodeInfoWatcherOfAGoneRecordFailsInitWithNotExist) {
  StartMonitor();
  NodeInfoWatcher w(engine_.get(), st_.get(), "2222222222222222", root_->fanout());
  EXPECT_EQ(core::Err2ExitCode(w.Init()), core::ExitCode::NotExist);
}

// A volume the kernel kept across the monitor's restart comes back with epoch 0; its watcher
// applies the stored record once at start. A watcher over an equal epoch changes nothing.
TEST_F(WatchersTest, VolumeWatcherAppliesItsFirstRecordOverAnEpochZeroEntry) {
  Desc d;
  vols_[kV1] = Vol(kV1, core::Standby);
  vols_[kV1]->Epoch = 5;
  vols_[kV1]->TargetGroup = kGroup;
  {
    // The previous run of the monitor loaded the volume.
    auto prev = NewSt();
    for (const auto& [id, v] : VolumesOf(d)) prev->AddVolume(v);
    ASSERT_EQ(prev->AddTargetGroup(Build(d)), nullptr);
    ASSERT_EQ(prev->Start(), nullptr);
  }
  // Meanwhile the store moved this node's path to active/optimized.
  auto moved = std::make_shared<core::Volume>(*vols_[kV1]);
  moved->GetTPG("orvane_tpg_0")->AccessState = core::ActiveOptimized;
  moved->Epoch = 6;
  vols_[kV1] = moved;
  StoreGroup(d);

  StartMonitor();
  EXPECT_EQ(KernelState(kV1), core::ActiveOptimized);
  {
    auto [av, err] = st_->LockVolume(kV1);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(av->Record()->Epoch, 6u);
    st_->UnlockVolume(*av);
  }

  kernel_->ClearCalls();
  VolumeWatcher again(engine_.get(), st_.get(), kV1, *hub_);
  ASSERT_EQ(again.Init(), nullptr);
  ASSERT_EQ(again.Start(), nullptr);
  again.Stop();
  for (const std::string& call : kernel_->CallNames()) {
    EXPECT_NE(call, "SetVolumeAccessState");
    EXPECT_NE(call, "BlockDevice");
  }
}

// A group whose load failed at start is reported "failed" and retried; the other groups start,
// and so does the monitor.
TEST_F(WatchersTest, GroupThatFailsAtStartDoesNotStopTheMonitor) {
  Desc a, b;
  b.id = kGroupB;
  b.luns = {{0, kV2}};
  StoreGroup(a);
  StoreGroup(b);
  kernel_->FailCall("SetTargetEnabled", core::ErrBusy);  // the first group's load fails
  StartMonitor();
  EXPECT_EQ(Tg(kGroupB).CurrentState(), ApplyState::Synced);
  EXPECT_EQ(Tg(kGroup).CurrentState(), ApplyState::Failed);
  auto failed = ReadNode(kNode, kGroup);
  EXPECT_EQ(failed->NodeState, "failed");
  EXPECT_THAT(failed->Error, HasSubstr("Can't load target group(" + std::string(kGroup)));
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode)), 0u);

  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(60s);
  ASSERT_TRUE(EventuallyState(ApplyState::Synced, kGroup));
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode)), 1u);
  ASSERT_EQ(kernel_->Devices().count(kV1), 1u);
  // Its volume came up with the stored states, as those of a group that started at once.
  EXPECT_EQ(KernelState(kV1), core::ActiveOptimized);
  EXPECT_EQ(KernelState(kV2), core::ActiveOptimized);
}

// A monitor killed and restarted while one volume record of its group does not decode: the group
// keeps what the kernel serves (its target, every LUN and device) and is reported failed and
// retried; once the record reads again, the retry applies the group against the kernel, and the
// volume's states reach it again.
TEST_F(WatchersTest, UnreadableVolumeRecordAtRestartKeepsTheGroupServed) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  const std::map<int, std::string> luns = {{0, kV1}, {1, kV2}};
  for (const char* bad : {kV2, kV1}) {
    SCOPED_TRACE(bad);
    kernel_ = std::make_shared<core::FakeTargeter>();
    std::filesystem::remove(dir_ + "/run/cache.json");
    StoreGroup(d);
    StartMonitor();
    ASSERT_TRUE(EventuallyState(ApplyState::Synced));
    root_.reset();  // killed: the kernel and the cache stay
    st_.reset();
    ASSERT_EQ(engine_->PutRaw(std::string(core::VolumesPrefix) + bad, "not json"), nullptr);

    StartMonitor();
    ASSERT_NE(root_->GroupWatcher(kGroup), nullptr);
    EXPECT_TRUE(EventuallyState(ApplyState::Failed));
    EXPECT_THAT(ReadNode()->Error, HasSubstr("Failed to get Volume(" + std::string(bad)));
    ASSERT_EQ(kernel_->Targets().count(TargetOf(kNode)), 1u);
    EXPECT_TRUE(kernel_->Targets().at(TargetOf(kNode)).enabled);
    EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns, luns);
    ExpectCountsMatchKernel(*st_);

    Store(*vols_.at(bad));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(60s);
    ASSERT_TRUE(EventuallyState(ApplyState::Synced));
    EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns, luns);
    ExpectCountsMatchKernel(*st_);
    ASSERT_TRUE(base::Eventually([&] { return Tg().HasVolumeWatcher(bad); }));
    auto moved = std::make_shared<core::Volume>(*vols_.at(bad));
    moved->GetTPG("orvane_tpg_0")->AccessState = core::Standby;
    moved->Epoch += 1;
    Store(*moved);
    EXPECT_TRUE(base::Eventually([&] { return KernelState(bad) == core::Standby; }));
    StopMonitor();
    vols_.clear();
  }
}

// The running monitor refuses a volume record that does not decode, in its volume watcher and in
// its group's sync, and goes on serving what it applied; the record written again applies.
TEST_F(WatchersTest, RunningMonitorRefusesAnUndecodableVolumeRecord) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  ASSERT_EQ(engine_->PutRaw(std::string(core::VolumesPrefix) + kV2, "not json"), nullptr);
  ASSERT_TRUE(base::Eventually([&] { return Logged("Can't decode Volume(") == 1; }));
  Store(*Build(d)->FindNodeById(kNode)->Targets[0]);  // asks for a sync
  ASSERT_TRUE(EventuallyState(ApplyState::Failed));
  EXPECT_THAT(ReadNode()->Error, HasSubstr("Can't decode Volume(" + std::string(kV2) + ")"));
  EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns.size(), 2u);
  ExpectCountsMatchKernel(*st_);

  auto moved = std::make_shared<core::Volume>(*vols_.at(kV2));
  moved->GetTPG("orvane_tpg_0")->AccessState = core::Standby;
  moved->Epoch += 1;
  Store(*moved);
  EXPECT_TRUE(base::Eventually([&] { return KernelState(kV2) == core::Standby; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(60s);
  EXPECT_TRUE(EventuallyState(ApplyState::Synced));
}

// A path move that the volume's watcher applies never shows two active/optimized port groups in
// this node's kernel, whichever of the two names sorts first.
TEST_F(WatchersTest, VolumeWatcherMoveDemotesBeforeItPromotes) {
  const std::string own = core::TPGName(0), second = core::TPGName(1), third = core::TPGName(2);
  const std::pair<std::string, std::string> moves[] = {
      {own, second}, {second, own}, {second, third}, {third, second}};
  Desc d;
  d.nodes = {kNode, kOther, kThird};
  for (const auto& [from, to] : moves) {
    SCOPED_TRACE(from + " -> " + to);
    vols_[kV1] = Vol(kV1, core::Standby);
    vols_[kV1]->TargetGroup = kGroup;
    vols_[kV1]->GetTPG(from)->AccessState = core::ActiveOptimized;
    StoreGroup(d);
    StartMonitor();
    ASSERT_TRUE(EventuallyState(ApplyState::Synced));
    auto next = std::make_shared<core::Volume>(*vols_[kV1]);
    next->GetTPG(from)->AccessState = core::Standby;
    next->GetTPG(to)->AccessState = core::ActiveOptimized;
    next->Epoch += 1;
    Store(*next);
    ASSERT_TRUE(base::Eventually([&] {
      return kernel_->Devices().at(kV1).volume.TPGS.at(to).AccessState == core::ActiveOptimized;
    }));
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at(from).AccessState, core::Standby);
    EXPECT_EQ(kernel_->Devices().at(kV1).most_active_optimized, 1);
    StopMonitor();
    vols_.clear();
  }
}

// A set-target-port-group request whose switch a group apply answers Busy after the other node's
// path was reset and the image revoked commits the promotion: this node's watcher applies it once
// the apply lets the state go, with the real image under the device, and the volume never shows
// two active/optimized paths here.
TEST_F(WatchersTest, APromotionCommittedPastABusySwitchIsAppliedOnceTheGroupApplyEnds) {
  class HoldingRevoker : public volmgr::VolumeRevoker {
   public:
    base::Error RevokeVolume(const core::Volume&) const override {
      if (on_revoke) on_revoke();
      return nullptr;
    }
    std::function<void()> on_revoke;
  };
  const std::string own = core::TPGName(0), other = core::TPGName(1);
  struct Case {
    std::string name;
    bool apply_holds_state;  // from the revocation until the request is answered
  };
  const Case cases[] = {{"the state is free", false}, {"a group apply holds the state", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vols_[kV1] = Vol(kV1, core::Standby);
    vols_[kV1]->TargetGroup = kGroup;
    vols_[kV1]->GetTPG(other)->AccessState = core::ActiveOptimized;
    StoreGroup(Desc{});
    StartMonitor();
    ASSERT_TRUE(EventuallyState(ApplyState::Synced)) << log_->Text();
    ASSERT_EQ(KernelState(kV1), core::Standby);
    ASSERT_EQ(blokk_.Mounted().count(StubImage(kV1)), 1u);
    HoldingRevoker revoker;
    Handlers handlers(*st_, *engine_, {.node_id = kNode, .revoker = &revoker});
    auto routes = rest::NewMonitorServer(handlers);
    std::promise<void> held, release;
    std::thread apply;
    if (c.apply_holds_state) {
      revoker.on_revoke = [&] {
        apply = std::thread([&, done = release.get_future()]() mutable {
          base::WriterMutexLock lock(st_->Mutex);
          held.set_value();
          done.wait();
        });
        held.get_future().wait();
      };
    }
    core::STPG req{
        .VolumeID = kV1, .TPG = own, .OldState = core::Standby, .NewState = core::ActiveOptimized};
    rest::Request r;
    r.method = "POST";
    r.path = "/stpg";
    r.body = rest::EncodeJSON(req).value;
    r.remote_addr = "127.0.0.1:40000";
    r.local_addr = "127.0.0.1:8080";
    rest::ResponseWriter w;
    routes->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.apply_holds_state ? 500 : 200) << w.body();
    if (c.apply_holds_state) {
      // Nothing applies while the group apply runs, however long.
      clock_.Advance(10min);
      EXPECT_EQ(KernelState(kV1), core::Standby);
      release.set_value();
      apply.join();
    }
    EXPECT_TRUE(base::Eventually([&] { return KernelState(kV1) == core::ActiveOptimized; }))
        << log_->Text();
    const auto dev = kernel_->Devices().at(kV1);
    EXPECT_EQ(dev.volume.TPGS.at(other).AccessState, core::Standby);
    EXPECT_EQ(dev.most_active_optimized, 1);
    EXPECT_EQ(blokk_.Mounted().count(RealImage(kV1)), 1u);
    EXPECT_EQ(blokk_.Mounted().count(StubImage(kV1)), 0u);
    StopMonitor();
    vols_.clear();
  }
}

// The responder of a volume watcher: a larger size grows and resyncs, changed limits are written,
// each only when needed; a step that fails keeps the record it had, so the next change retries.
TEST_F(WatchersTest, VolumeWatcherAppliesSizeAndLimitsOnlyWhenTheyChange) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  VolumeWatcher w(engine_.get(), st_.get(), kV1, *hub_);
  ASSERT_EQ(w.Init(), nullptr);
  auto limits = [&] {
    std::string all;
    for (const char* f : kThrottleFiles) all += Throttle(f);
    return all;
  };
  auto grows = [&] {
    size_t n = 0;
    for (const auto& argv : runner_.CallsOf(kBlokk)) n += argv.size() > 1 && argv[1] == "grow";
    return n;
  };
  auto resyncs = [&] {
    auto names = kernel_->CallNames();
    return std::count(names.begin(), names.end(), "ResyncVolumeSize");
  };
  struct Case {
    std::string name;
    std::function<void(core::Volume&)> edit;
    bool grow;
    bool new_limits;
  };
  const std::vector<Case> cases = {
      {"smaller size and new limits",
       [](core::Volume& v) {
         v.Size -= 4096;
         v.Limits.ReadBPS = 5555;
       },
       false, true},
      {"larger size, same limits", [](core::Volume& v) { v.Size += 1 << 20; }, true, false},
      {"only the epoch", [](core::Volume&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Volume next = w.Kept();
    ++next.Epoch;
    c.edit(next);
    const std::string before = limits();
    runner_.ClearCalls();
    kernel_->ClearCalls();
    w.Received(KV(next), 4);
    ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == next.Epoch; }));
    EXPECT_EQ(grows(), c.grow ? 1u : 0u);
    EXPECT_EQ(resyncs(), c.grow ? 1 : 0);
    EXPECT_EQ(limits() != before, c.new_limits);
    EXPECT_EQ(w.Kept().Size, next.Size);
    EXPECT_EQ(w.Kept().Limits.ReadBPS, next.Limits.ReadBPS);
  }

  // A deleted record changes nothing; the record after it, of the kept size, is applied once
  // the deletion was handled.
  core::Volume same = w.Kept();
  ++same.Epoch;
  core::Volume next = same;
  ++next.Epoch;
  next.Size += 1 << 20;
  const int64_t kept = same.Size;
  kernel_->ClearCalls();
  w.Received(KV(next, kvstore::Deleted), 5);
  w.Received(KV(same), 6);
  ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == same.Epoch; }));
  EXPECT_EQ(resyncs(), 0);
  EXPECT_EQ(w.Kept().Size, kept);

  // A failed resync keeps the old record: the same size comes round again and is applied.
  const std::string failed = "Failed to resync size " + std::string(kV1);
  kernel_->FailCall("ResyncVolumeSize", core::ErrBusy);
  w.Received(KV(next), 7);
  ASSERT_TRUE(base::Eventually([&] { return Logged(failed) == 1; }));
  EXPECT_EQ(w.Kept().Size, kept);
  EXPECT_EQ(w.Kept().Epoch, same.Epoch);
  ++next.Epoch;
  w.Received(KV(next), 8);
  ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == next.Epoch; }));
  EXPECT_EQ(resyncs(), 2);
  EXPECT_EQ(w.Kept().Size, next.Size);
  w.Stop();
}

// A record whose switch or size did not hold is applied again by its watcher, on the clock,
// until it holds. A switch made while the kernel would not undo a block (one an earlier switch
// left, or its own) holds: this node leaves active/optimized, and the rest of the record (size,
// limits) is applied with it. Every block goes on the state's clock.
TEST_F(WatchersTest, VolumeWatcherAppliesAgainARecordThatDidNotHold) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks (WaitTasksIdle)";
  const base::Error refused = std::make_shared<base::Errno>(EIO);
  struct Case {
    std::string name;
    bool leftover;       // an earlier record left a block the kernel still keeps
    std::string refuse;  // the kernel call refused while the record is applied
    int times;
    bool on_clock;  // held only once its watcher applied it again
  };
  const Case cases[] = {
      {"control: nothing refused", false, "", 0, false},
      {"a block an earlier record left", true, "UnblockDevice", 1, false},
      {"its own unblock refused", false, "UnblockDevice", 3, false},
      {"the state write refused once", false, "SetVolumeAccessState", 1, true},
      {"the resync refused once", false, "ResyncVolumeSize", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/run/cache.json");
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    Desc d;
    StoreGroup(d);
    StartMonitor();
    ASSERT_TRUE(EventuallyState(ApplyState::Synced));
    ASSERT_EQ(KernelState(kV1), core::ActiveOptimized);
    VolumeWatcher w(engine_.get(), st_.get(), kV1, *hub_);
    ASSERT_EQ(w.Init(), nullptr);
    core::Volume next = w.Kept();
    if (c.leftover) {
      // Another node's path changes; the kernel refuses every unblock after it.
      ++next.Epoch;
      next.GetTPG("orvane_tpg_1")->AccessState = core::Offline;
      kernel_->FailCall("UnblockDevice", refused, 3);
      w.Received(KV(next), 4);
      ASSERT_TRUE(base::Eventually([&] { return kernel_->Devices().at(kV1).blocks == 1; }));
    }
    // The path goes to the other node, with a larger size and new limits.
    ++next.Epoch;
    next.GetTPG("orvane_tpg_0")->AccessState = core::Standby;
    next.GetTPG("orvane_tpg_1")->AccessState = core::ActiveOptimized;
    next.Size += 1 << 20;
    next.Limits.ReadBPS = 5555;
    if (c.times > 0) kernel_->FailCall(c.refuse, refused, c.times);
    w.Received(KV(next), 5);
    if (c.on_clock) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(1));
      EXPECT_NE(w.Kept().Epoch, next.Epoch);
      clock_.Advance(61s);
    }
    EXPECT_TRUE(base::Eventually([&] { return w.Kept().Epoch == next.Epoch; }));
    EXPECT_EQ(KernelState(kV1), core::Standby);
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at("orvane_tpg_1").AccessState,
              core::ActiveOptimized);
    EXPECT_EQ(w.Kept().Size, next.Size);
    EXPECT_THAT(Throttle("blkio.throttle.read_bps_device"), HasSubstr(" 5555"));
    EXPECT_EQ(clock_.Waiters(), 0);  // held: nothing is tried again
    for (int advances = 0; kernel_->Devices().at(kV1).blocks != 0; ++advances) {
      ASSERT_LT(advances, 5);
      ASSERT_TRUE(state_clock_.BlockUntilWaiters(1));
      state_clock_.Advance(std::chrono::minutes(2));
      ASSERT_TRUE(base::WaitTasksIdle());
    }
    w.Stop();
    StopMonitor();
  }
}

// A record waiting for its volume's load (the group's apply unloaded it and loads it again) is
// newer than the record whose retry the clock still holds: that retry, whether it comes before or
// after the load, never takes the waiting record's place, and the load's watcher applies the
// newer one.
TEST_F(WatchersTest, ARetryNeverReplacesANewerRecordWaitingForTheLoad) {
  struct Case {
    std::string name;
    bool refuse;             // the older record's switch refused once: its retry is armed
    bool retry_before_load;  // the retry's pause ends while the volume is still away
  };
  const Case cases[] = {
      {"the retry comes while the volume is away", true, true},
      {"the retry comes after the load", true, false},
      {"control: the older record held", false, false},
  };
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  Desc with_v2;
  with_v2.luns = {{0, kV1}, {1, kV2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v2 = Vol(kV2);
    v2->TargetGroup = kGroup;
    v2->Epoch = 1;
    vols_[kV2] = v2;
    Store(*v2);
    ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(with_v2), VolumesOf(with_v2)), nullptr);
    VolumeWatcher w(engine_.get(), st_.get(), kV2, *hub_);
    ASSERT_EQ(w.Init(), nullptr);
    core::Volume older = *v2;
    ++older.Epoch;
    older.GetTPG("orvane_tpg_0")->AccessState = core::Standby;
    if (c.refuse) {
      kernel_->FailCall("SetVolumeAccessState", std::make_shared<base::Errno>(EIO), 1);
    }
    const size_t failed = Logged("Failed to set state for " + std::string(kV2));
    w.Received(KV(older), 4);
    if (c.refuse) {
      ASSERT_TRUE(base::Eventually(
          [&] { return Logged("Failed to set state for " + std::string(kV2)) > failed; }));
      ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    } else {
      ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == older.Epoch; }));
    }
    ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(d), VolumesOf(d)), nullptr);  // unloads it
    ASSERT_EQ(kernel_->Devices().count(kV2), 0u);
    core::Volume newer = older;
    ++newer.Epoch;
    newer.GetTPG("orvane_tpg_0")->AccessState = core::Offline;
    const std::string waits = "Volume(" + std::string(kV2) + "): not loaded yet";
    const size_t waited = Logged(waits);
    w.Received(KV(newer), 5);
    ASSERT_TRUE(base::Eventually([&] { return Logged(waits) > waited; }));
    if (c.retry_before_load) {
      clock_.Advance(61s);
      w.ApplyWaiting(0);  // behind the retry on the strand: the volume is still away
    }
    ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(with_v2), VolumesOf(with_v2)), nullptr);
    if (!c.retry_before_load) clock_.Advance(61s);
    w.ApplyWaiting(0);  // what the group's apply does once it loaded the volume
    EXPECT_EQ(KernelState(kV2), core::Offline);
    EXPECT_EQ(w.Kept().Epoch, newer.Epoch);
    w.Stop();
    ASSERT_EQ(st_->SetTargetGroupAndVolumes(Build(d), VolumesOf(d)), nullptr);
    ASSERT_EQ(kernel_->Devices().count(kV2), 0u);
  }
}

// Limits a throttle file refused are owed, not taken as applied: the volume's watcher writes
// them again on the clock although no later record asks for anything new.
TEST_F(WatchersTest, VolumeWatcherWritesAgainLimitsThatFailed) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  VolumeWatcher w(engine_.get(), st_.get(), kV1, *hub_);
  ASSERT_EQ(w.Init(), nullptr);
  const std::string file = "blkio.throttle.read_bps_device";
  std::filesystem::remove(dir_ + "/cgroup/" + file);
  ASSERT_EQ(w.Start(), nullptr);  // its first record: the device's limits are not known to it
  EXPECT_EQ(Logged("Failed to set limits for volume " + std::string(kV1)), 1u);
  std::ofstream(dir_ + "/cgroup/" + file) << "";
  core::Volume next = w.Kept();
  ++next.Epoch;
  w.Received(KV(next), 4);
  ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == next.Epoch; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(61s);
  EXPECT_TRUE(base::Eventually([&] { return Throttle(file.c_str()) == "1:3 1000"; }));
  w.Stop();
}

// Limits the kernel refused are owed to the watcher's retry on the clock, not to every later
// record: a record that changes only the path state writes none, a record with new limits writes
// them at once. A refusal is logged once, until the limits hold again or a new refusal comes.
TEST_F(WatchersTest, OwedLimitsGoToTheRetryAndTheirRefusalIsLoggedOnce) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  VolumeWatcher w(engine_.get(), st_.get(), kV1, *hub_);
  ASSERT_EQ(w.Init(), nullptr);
  ASSERT_EQ(w.Start(), nullptr);
  const std::string read_bps = "blkio.throttle.read_bps_device";
  const std::string write_bps = "blkio.throttle.write_bps_device";
  enum class Do { kPathState, kNewLimits, kRetry };
  struct Step {
    std::string name;
    std::vector<std::string> refusing;  // throttle files missing meanwhile
    Do what;
    size_t writes;      // limit lines tried
    size_t errors;      // error lines of the refusal
    size_t hold_again;  // lines telling that they hold again
    bool owed;          // a retry waits on the clock afterwards
  };
  const Step steps[] = {
      {"control: a path state record, nothing owed", {}, Do::kPathState, 0, 0, 0, false},
      {"control: new limits, nothing owed", {}, Do::kNewLimits, 4, 0, 0, false},
      {"new limits refused", {read_bps}, Do::kNewLimits, 4, 1, 0, true},
      {"a path state record while they are owed", {read_bps}, Do::kPathState, 0, 0, 0, true},
      {"the retry, refused again the same way", {read_bps}, Do::kRetry, 4, 0, 0, true},
      {"newer limits, refused the same way", {read_bps}, Do::kNewLimits, 4, 0, 0, true},
      {"the retry, refused another way", {write_bps}, Do::kRetry, 4, 1, 0, true},
      // A refusal that alternates between two causes is not logged at every retry.
      {"the retry, refused the first way again", {read_bps}, Do::kRetry, 4, 0, 0, true},
      {"the retry, refused the second way again", {write_bps}, Do::kRetry, 4, 0, 0, true},
      {"a path state record once the files take them", {}, Do::kPathState, 0, 0, 0, true},
      {"the retry: they hold", {}, Do::kRetry, 4, 0, 1, false},
      {"control: a path state record after", {}, Do::kPathState, 0, 0, 0, false},
  };
  auto errors = [&] {
    auto levels = log_->LevelsOf("Failed to set limit");
    return static_cast<size_t>(std::count(levels.begin(), levels.end(), "error"));
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (const char* f : kThrottleFiles) {
      const std::string path = dir_ + "/cgroup/" + f;
      if (std::find(s.refusing.begin(), s.refusing.end(), f) != s.refusing.end()) {
        std::filesystem::remove(path);
      } else if (!std::filesystem::exists(path)) {
        std::ofstream(path) << "";
      }
    }
    const size_t writes = Logged("set limit "), errs = errors(), hold = Logged("hold again");
    core::Volume next = w.Kept();
    if (s.what == Do::kRetry) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(1));
      // A second at a time until the retry's apply ended (its writes, what it logged, its timer
      // armed again): one long advance would also fire the next retry it arms meanwhile.
      ASSERT_TRUE(base::Eventually([&] {
        if (Logged("set limit ") >= writes + s.writes &&
            Logged("hold again") >= hold + s.hold_again && clock_.Waiters() == (s.owed ? 1 : 0)) {
          return true;
        }
        clock_.Advance(1s);
        return false;
      }));
    } else {
      ++next.Epoch;
      core::AluaAccessState& other = next.GetTPG("orvane_tpg_1")->AccessState;
      other = other == core::Offline ? core::Standby : core::Offline;
      if (s.what == Do::kNewLimits) next.Limits.ReadBPS += 100;
      w.Received(KV(next), 4);
      ASSERT_TRUE(base::Eventually([&] { return w.Kept().Epoch == next.Epoch; }));
    }
    EXPECT_EQ(w.Kept().Epoch, next.Epoch);  // after the apply, which holds the record
    EXPECT_EQ(Logged("set limit ") - writes, s.writes);
    EXPECT_EQ(errors() - errs, s.errors);
    EXPECT_EQ(Logged("hold again") - hold, s.hold_again);
    EXPECT_EQ(clock_.Waiters(), s.owed ? 1 : 0);
    if (!s.owed) {
      EXPECT_EQ(Throttle(read_bps.c_str()), "1:3 " + std::to_string(next.Limits.ReadBPS));
    }
  }
  w.Stop();
}

// The root's responder: a deleted node record of any node of the group stops this node's
// watcher; a later group-level change makes a new one; a group that stops running loses it.
TEST_F(WatchersTest, RootFollowsNodeDeletionAndRunningFlag) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  core::TargetGroup key;
  key.Id = kGroup;
  core::Node other;
  other.NodeId = kOther;
  other.TargetGroup = &key;
  ASSERT_EQ(engine_->Get(other), nullptr);
  ASSERT_EQ(engine_->Delete(other), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return root_->GroupWatcher(kGroup) == nullptr && kernel_->Targets().empty(); }));

  // This node's target record changes: a new watcher applies the group again.
  auto g = Build(d);
  Store(*g->FindNodeById(kNode)->Targets[0]);
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_TRUE(base::Eventually([&] { return kernel_->Targets().count(TargetOf(kNode)) == 1; }));

  // The group stops running.
  core::KVIO kvio(engine_.get());
  auto [stored, err] = kvio.GetTargetGroup(kGroup);
  ASSERT_EQ(err, nullptr);
  stored->Running = false;
  ASSERT_EQ(engine_->Put(*stored), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return root_->GroupWatcher(kGroup) == nullptr && kernel_->Targets().empty(); }));
}

// A group watcher stopped while its removal fails part-way (the target already disabled): the
// next watcher of the group reports "synced" only over a target that serves again.
TEST_F(WatchersTest, GroupWhoseRemovalFailedIsServedAgainByItsNextWatcher) {
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  kernel_->FailCall("ReadACLs", core::ErrBusy);
  core::TargetGroup key;
  key.Id = kGroup;
  core::Node other;
  other.NodeId = kOther;
  other.TargetGroup = &key;
  ASSERT_EQ(engine_->Get(other), nullptr);
  ASSERT_EQ(engine_->Delete(other), nullptr);
  ASSERT_TRUE(base::Eventually([&] { return root_->GroupWatcher(kGroup) == nullptr; }));
  ASSERT_FALSE(kernel_->Targets().at(TargetOf(kNode)).enabled);
  EXPECT_TRUE(st_->HasLeftovers());  // for the monitor's tick, unless a watcher comes back

  Store(*Build(d)->FindNodeById(kNode)->Targets[0]);
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_TRUE(kernel_->Targets().at(TargetOf(kNode)).enabled);
  EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns.size(), 1u);
  ExpectCountsMatchKernel(*st_);
  EXPECT_FALSE(st_->HasLeftovers());
}

// A monitor killed and started again over the kernel it configured, with nothing changed in the
// store: the start reads the kernel and finds every value in place. It writes nothing (but the
// watchdog's time to live, which every start arms) and runs no disk-image tool.
TEST_F(WatchersTest, RestartWithNothingChangedWritesNothingAndRunsNoTool) {
  scst_ = std::make_unique<ScstKernel>();
  Desc d;
  d.mode = core::ImplicitAP;
  d.pr = true;
  d.luns = {{0, kV1}, {1, kV2}};
  vols_[kV2] = Vol(kV2, core::Standby);
  vols_[kV2]->TargetGroup = kGroup;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  ASSERT_FALSE(scst_->model.Log().empty());
  {
    // Killed: the watchers go, the kernel keeps what they applied.
    base::WriterMutexLock lock(st_->Mutex);
    st_->Started = false;
  }
  StopMonitor();

  scst_->model.ClearLog();
  runner_.ClearCalls();
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_TRUE(Tg().HasVolumeWatcher(kV1));
  EXPECT_TRUE(Tg().HasVolumeWatcher(kV2));
  for (const auto& e : scst_->model.Log()) {
    if (e.path == "watchdog") continue;
    ADD_FAILURE() << "kernel write " << e.path << " <- " << e.text;
  }
  EXPECT_THAT(runner_.CallsOf(kBlokk), ::testing::IsEmpty());
  EXPECT_EQ(Logged("Resync volume"), 0u);

  // A volume whose record changed while the monitor was down still gets what changed.
  {
    base::WriterMutexLock lock(st_->Mutex);
    st_->Started = false;
  }
  StopMonitor();
  vols_[kV2]->Limits.ReadBPS = 4242;
  Store(*vols_[kV2]);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  EXPECT_NE(Throttle("blkio.throttle.read_bps_device").find("4242"), std::string::npos);
}

// A volume lock held by a request does not stand a worker still: with one worker, the other
// volume's record is applied while the first waits for its lock, and the first is applied once
// the lock is free, in order.
TEST_F(WatchersTest, AVolumeLockHeldElsewhereDoesNotStopTheOtherVolumes) {
  hub_ = std::make_unique<VolumeHub>(engine_.get(), VolumeHubOptions{.apply_workers = 1});
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  auto [held, err] = st_->LockVolume(kV1);  // as a request switching it would
  ASSERT_EQ(err, nullptr);
  auto to = [&](const std::string& id, core::AluaAccessState s) {
    auto next = std::make_shared<core::Volume>(*vols_[id]);
    next->GetTPG("orvane_tpg_0")->AccessState = s;
    next->Epoch = vols_[id]->Epoch + 1;
    vols_[id] = next;
    Store(*next);
  };
  // The watch may skip a record that a newer one follows: whichever of these arrive, the kernel
  // ends standby, and only the last one gets it there from the first one's offline.
  to(kV1, core::Offline);
  to(kV1, core::ActiveOptimized);
  to(kV1, core::Standby);
  to(kV2, core::Standby);
  ASSERT_TRUE(base::Eventually([&] { return KernelState(kV2) == core::Standby; }));
  EXPECT_EQ(KernelState(kV1), core::ActiveOptimized);  // still as loaded
  st_->UnlockVolume(*held);
  ASSERT_TRUE(base::Eventually([&] { return KernelState(kV1) == core::Standby; }));
  // One record after the other: never both paths active at once, and the last one stays.
  EXPECT_EQ(kernel_->Devices().at(kV1).most_active_optimized, 1);
}

// A first apply that a request's lock sends to a lock waiter is still the watcher's start: the
// start ends only once that apply is done, so a group reports synced after its volumes.
TEST_F(WatchersTest, StartWaitsForAFirstApplyFinishedByALockWaiter) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  hub_ = std::make_unique<VolumeHub>(engine_.get(), VolumeHubOptions{.apply_workers = 1});
  Desc d;
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  VolumeWatcher w(engine_.get(), st_.get(), kV1, *hub_);
  ASSERT_EQ(w.Init(), nullptr);
  auto [held, err] = st_->LockVolume(kV1);  // as a request switching it would
  ASSERT_EQ(err, nullptr);
  base::TestHooks hooks;
  std::shared_ptr<base::Event> started = w.StartAsync();
  ASSERT_TRUE(hooks.WaitFor("monitor.volume.lock_busy", 1));
  // The one worker takes this only after the start's item has ended and been dropped.
  auto worked = std::make_shared<base::Event>();
  ASSERT_TRUE(hub_->workers().Post([worked] { worked->Set(); }));
  worked->Wait();
  EXPECT_FALSE(started->IsSet());
  st_->UnlockVolume(*held);
  started->Wait();
  w.Stop();
}

constexpr char kV3[] = "11111111-0000-4000-8000-000000000003";

// Volume locks held as REST requests hold them. Whatever is still held at the end is let go, so
// that a failed check leaves no apply parked behind for the teardown.
class RequestLocks {
 public:
  explicit RequestLocks(state::State& st) : st_(st) {}
  ~RequestLocks() {
    base::MutexLock lock(mu_);
    for (auto& [id, av] : held_) st_.UnlockVolume(*av);
  }
  RequestLocks(const RequestLocks&) = delete;
  RequestLocks& operator=(const RequestLocks&) = delete;

  // Any task.
  void Take(const std::string& id) {
    auto [av, err] = st_.TryLockVolume(id);
    ASSERT_EQ(err, nullptr) << id << ": " << base::ErrText(err);
    base::MutexLock lock(mu_);
    held_[id] = std::move(av);
  }
  // The entry stays readable after the release.
  std::shared_ptr<state::AttachedVolume> Release(const std::string& id) {
    std::shared_ptr<state::AttachedVolume> av;
    {
      base::MutexLock lock(mu_);
      auto it = held_.find(id);
      if (it == held_.end()) return nullptr;
      av = std::move(it->second);
      held_.erase(it);
    }
    st_.UnlockVolume(*av);
    return av;
  }

 private:
  state::State& st_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<state::AttachedVolume>> held_ ORV_GUARDED_BY(mu_);
};

// With the monitor's defaults, two volumes locked by long requests (a refresh, a set-target-port
// group request) do not hold up a third whose request ended: each parked apply resumes when its
// own volume's lock is let go, and the others still run once theirs are.
// A group that starts while another group's apply runs: that apply drops the volumes no LUN
// uses, and must not take the starting group's, read for its first apply, for such (the
// monitor died on the first apply's missing volume).
TEST_F(WatchersTest, AGroupStartingBesideAnotherGroupsApplyKeepsItsVolumes) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc a;
  Desc b;
  b.id = kGroupB;
  b.luns = {{0, kV2}};
  StoreGroup(a);
  StoreGroup(b, /*running=*/false);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  ASSERT_EQ(root_->GroupWatcher(kGroupB), nullptr);
  const std::string applied_a = "TG(" + std::string(kGroup) + "): Configuration applied";
  const size_t a_applies = Logged(applied_a);
  base::TestHooks hooks;
  hooks.Hold("monitor.group.init_volumes_read");
  // One change set: B set running (the root starts its watcher) and a volume attached to A
  // (A's watcher applies it meanwhile).
  {
    core::KVIO kvio(engine_.get());
    auto [ga, aerr] = kvio.GetTargetGroup(kGroup);
    ASSERT_EQ(aerr, nullptr);
    auto v3 = Vol(kV3);
    v3->Epoch = 1;
    ASSERT_EQ(ga->AttachVolume(*v3, 1, kNode), nullptr);
    auto [gb, berr] = kvio.GetTargetGroup(kGroupB);
    ASSERT_EQ(berr, nullptr);
    gb->Running = true;
    std::vector<core::KVer*> items = ga->GetLuns();
    items.push_back(v3.get());
    items.push_back(gb.get());
    ASSERT_EQ(engine_->MultiPut(items), nullptr);
  }
  ASSERT_TRUE(hooks.WaitFor("monitor.group.init_volumes_read", 1));
  ASSERT_TRUE(base::Eventually([&] { return Logged(applied_a) > a_applies; }));
  hooks.Release("monitor.group.init_volumes_read");
  ASSERT_TRUE(EventuallyState(ApplyState::Synced, kGroupB));
  EXPECT_EQ(kernel_->Devices().count(kV2), 1u);
  EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode, kGroupB)).luns.size(), 1u);
  EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns.size(), 2u);
  ExpectCountsMatchKernel(*st_);
}

TEST_F(WatchersTest, AParkedApplyResumesWhenItsOwnLockIsReleased) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}, {2, kV3}};
  StoreGroup(d);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  base::TestHooks hooks;
  RequestLocks requests(*st_);
  int parked = 0;
  for (const char* id : {kV1, kV2, kV3}) {
    requests.Take(id);
    StoreState(id, core::Standby);
    ASSERT_TRUE(hooks.WaitFor("monitor.volume.lock_busy", ++parked)) << id;
  }
  requests.Release(kV3);
  ASSERT_TRUE(base::Eventually([&] { return KernelState(kV3) == core::Standby; }))
      << "the third volume waits behind the other two";
  EXPECT_EQ(KernelState(kV1), core::ActiveOptimized);
  EXPECT_EQ(KernelState(kV2), core::ActiveOptimized);
  requests.Release(kV1);
  requests.Release(kV2);
  EXPECT_TRUE(base::Eventually(
      [&] { return KernelState(kV1) == core::Standby && KernelState(kV2) == core::Standby; }));
}

// A group that starts while other groups' applies wait for long-held locks reports "synced" once
// its own volume's lock is free, while the others are still held.
TEST_F(WatchersTest, AGroupStartingBesideParkedAppliesWaitsOnlyForItsOwnVolumes) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc a;
  Desc b;
  b.id = kGroupB;
  b.luns = {{0, kV2}, {1, kV3}};
  StoreGroup(a, /*running=*/false);
  StoreGroup(b);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced, kGroupB));
  ASSERT_EQ(root_->GroupWatcher(kGroup), nullptr);
  base::TestHooks hooks;
  RequestLocks requests(*st_);
  int parked = 0;
  for (const char* id : {kV2, kV3}) {
    requests.Take(id);
    StoreState(id, core::Standby);
    ASSERT_TRUE(hooks.WaitFor("monitor.volume.lock_busy", ++parked)) << id;
  }
  // A request takes the volume's lock once the group loaded it, before its first apply.
  hooks.OnReach("monitor.group.volumes_starting", [&] { requests.Take(kV1); });
  {
    core::KVIO kvio(engine_.get());
    auto [group, err] = kvio.GetTargetGroup(kGroup);
    ASSERT_EQ(err, nullptr);
    group->Running = true;
    Store(*group);
  }
  ASSERT_TRUE(hooks.WaitFor("monitor.volume.lock_busy", ++parked));
  requests.Release(kV1);
  // Decided on the node record: the root's lock is held while the group starts.
  ASSERT_TRUE(base::Eventually([&] { return ReadNode(kNode, kGroup)->NodeState == "synced"; }))
      << "the group's start waits behind the other group's volumes";
  EXPECT_EQ(Tg(kGroup).CurrentState(), ApplyState::Synced);
  EXPECT_EQ(KernelState(kV2), core::ActiveOptimized);
  EXPECT_EQ(KernelState(kV3), core::ActiveOptimized);
}

// A volume detached while its apply waits for the lock a request holds: its watcher stops
// without waiting for that lock or any other (the waiting record goes with it), the detach is
// applied while every lock is still held, and nobody is left queued on the lock.
TEST_F(WatchersTest, DetachStopsAWatcherWhoseApplyIsParked) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}, {2, kV3}};
  for (const bool own_held : {true, false}) {
    SCOPED_TRACE(own_held ? "its own lock still held" : "its own lock let go");
    kernel_ = std::make_shared<core::FakeTargeter>();
    std::filesystem::remove(dir_ + "/run/cache.json");
    StoreGroup(d);
    StartMonitor();
    ASSERT_TRUE(EventuallyState(ApplyState::Synced));
    {
      base::TestHooks hooks;
      RequestLocks requests(*st_);
      int parked = 0;
      for (const char* id : {kV1, kV2, kV3}) {
        requests.Take(id);
        StoreState(id, core::Standby);
        ASSERT_TRUE(hooks.WaitFor("monitor.volume.lock_busy", ++parked)) << id;
      }
      std::shared_ptr<state::AttachedVolume> v3;
      if (!own_held) v3 = requests.Release(kV3);
      Detach(kV3);
      // Decided on the kernel: the group's lock of its watchers is held while one stops.
      ASSERT_TRUE(base::Eventually([&] { return kernel_->Devices().count(kV3) == 0; }))
          << "the watcher's stop waits for a lock";
      EXPECT_FALSE(Tg().HasVolumeWatcher(kV3));
      EXPECT_EQ(KernelState(kV1), core::ActiveOptimized);
      EXPECT_EQ(KernelState(kV2), core::ActiveOptimized);
      if (own_held) v3 = requests.Release(kV3);
      EXPECT_EQ(v3->Locks.load(), 0);
      requests.Release(kV1);
      requests.Release(kV2);
      EXPECT_TRUE(base::Eventually(
          [&] { return KernelState(kV1) == core::Standby && KernelState(kV2) == core::Standby; }));
    }
    StopMonitor();
    vols_.clear();
  }
}

// The volume watchers of a group run on the hub's workers: a group of many volumes starts no
// thread per volume.
TEST_F(WatchersTest, ManyVolumesRunOnABoundedNumberOfThreads) {
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  Desc one;
  StoreGroup(one);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  const size_t with_one = threads();
  StopMonitor();

  Desc many;
  many.luns.clear();
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(100 + i);
    many.luns[i] = "11111111-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
  }
  StoreGroup(many);
  StartMonitor();
  ASSERT_TRUE(EventuallyState(ApplyState::Synced));
  for (const auto& [lun, vid] : many.luns) EXPECT_TRUE(Tg().HasVolumeWatcher(vid)) << vid;
  EXPECT_LE(threads(), with_one + 2);
}

// The names of this process's threads, each with how many run.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    ++names[name];
  }
  return names;
}

std::string Describe(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + "; ";
  return out;
}

int Total(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

// A monitor of sixteen groups and nine node-information records runs as many threads as one of
// a single group and record: the watchers share their watch and their workers. Also while every
// group failed and waits for its retry, and while every group's read failed and waits to be read
// again. The store client runs a thread for a while beside its watches (the catch-up of a read of
// many pages; a closed watch whose last response waits for room), so the count waits, bounded, for
// those to end: what grows with the groups never ends.
TEST_F(WatchersTest, ThreadsDoNotGrowWithGroupsOrNodes) {
  auto group = [](int i) {
    Desc d;
    d.id = base::Sprintf("%08x-1111-4222-8333-444455556666", 0x5a000000 + i);
    d.luns = {{0, base::Sprintf("22222222-0000-4000-8000-%012d", i)}};
    return d;
  };
  auto node_info = [this](int i) {
    core::NodeInfo info;
    info.NodeId = base::Sprintf("%016x", 0xa000 + i);
    info.MonitoringAddr = {.Ip = "10.0.1." + std::to_string(i + 1), .Port = 8080};
    Store(info);
  };
  enum Kind { kSynced, kFailed, kUnread };
  const std::map<Kind, std::string> kinds = {{kSynced, "every group synced"},
                                             {kFailed, "every group failed"},
                                             {kUnread, "every group's read failed"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    const ApplyState want = kind == kFailed ? ApplyState::Failed : ApplyState::Synced;
    if (kind == kFailed) kernel_->FailCall("SetTargetEnabled", core::ErrBusy, 1000);
    if (kind == kUnread) {
      cluster_->Inject({.op = static_cast<uint32_t>(standin::transport::Op::kGetRange),
                        .key_prefix = std::string(core::TargetGroupsPrefix),
                        .action = standin::mds::Injection::Action::kCode,
                        .code = DWEX_ERR_IO,
                        .count = 1000});
    }
    // Counted once every group reached its state and the retries wait on the clock.
    auto settle = [&](int groups) {
      if (kind == kUnread) {
        EXPECT_TRUE(base::Eventually(
            [&] { return Logged("Failed to read TargetGroup(") >= static_cast<size_t>(groups); }));
        EXPECT_TRUE(clock_.BlockUntilWaiters(1));  // one retry of them all
        // A round of retries, refused again.
        clock_.Advance(1s);
        EXPECT_TRUE(base::Eventually([&] {
          return Logged("RootWatcher: failed to read TG(") >= static_cast<size_t>(groups);
        }));
        EXPECT_TRUE(clock_.BlockUntilWaiters(1));
        return ThreadNames();
      }
      for (int i = 0; i < groups; ++i) {
        EXPECT_TRUE(EventuallyState(want, group(i).id)) << group(i).id;
      }
      if (kind == kFailed) {
        EXPECT_TRUE(clock_.BlockUntilWaiters(groups));
      }
      return ThreadNames();
    };
    log_->Clear();
    StoreGroup(group(0));
    node_info(0);
    StartMonitor();
    const auto one = settle(1);
    StopMonitor();

    log_->Clear();
    for (int i = 1; i < 16; ++i) StoreGroup(group(i));
    for (int i = 1; i < 9; ++i) node_info(i);
    StartMonitor();
    auto many = settle(16);
    EXPECT_TRUE(base::Eventually([&] {
      many = ThreadNames();
      return Total(many) <= Total(one);
    })) << "1 group: "
        << Describe(one) << "\n16 groups: " << Describe(many);
    StopMonitor();
    cluster_->ClearInjections();
    // The next case starts from an empty store.
    ASSERT_EQ(engine_->DeleteWithPrefix(core::TcmPrefix), nullptr);
    kernel_ = std::make_shared<core::FakeTargeter>();
    std::filesystem::remove(dir_ + "/run/cache.json");
    vols_.clear();
  }
}

}  // namespace
}  // namespace monitor
