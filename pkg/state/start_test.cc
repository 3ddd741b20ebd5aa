#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/process.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/state/cache.h"
#include "pkg/state/group_testing.h"
#include "pkg/state/state.h"

namespace state {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace state::testing;  // NOLINT: the fixture's names

class StartTest : public GroupFixture {
 protected:
  // One run of the monitor: a new state over the same kernel and images, handed the records as
  // the watchers do, then started.
  std::unique_ptr<State> Run(const std::vector<Desc>& groups, base::Error* start_err) {
    Options o = Opts();
    o.clock = clock_;
    o.new_proxy = [this](const base::Context&, std::string_view, const core::TargetGroup&,
                         std::shared_ptr<core::Targeter>) {
      proxies_.push_back(std::make_shared<RecordingProxy>());
      return proxies_.back();
    };
    auto [st, err] = NewState(Cfg(), o);
    EXPECT_EQ(err, nullptr);
    st->SetRedirectTargetPortal({"10.0.0.1", 3260});
    EXPECT_EQ(st->SetRedirectAuth({.Login = kTestChap, .Accepted = {kTestChap}}), nullptr);
    for (const Desc& d : groups) {
      for (const auto& [id, v] : VolumesOf(d)) st->AddVolume(v);
      EXPECT_EQ(st->AddTargetGroup(Build(d)), nullptr);
    }
    *start_err = st->Start();
    return std::move(st);
  }
  std::unique_ptr<State> Run(const std::vector<Desc>& groups) {
    base::Error err;
    auto st = Run(groups, &err);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return st;
  }
  size_t FirstCall(const std::string& op) const {
    auto names = kernel_->CallNames();
    return std::find(names.begin(), names.end(), op) - names.begin();
  }
  std::string CachePath() const { return dir_ + "/run/cache.json"; }

  // Paces the state's retries of unblocks; the system clock when null.
  base::Clock* clock_ = nullptr;
};

TEST_F(StartTest, RestartWithUnchangedConfigurationKeepsEverythingServed) {
  Desc d;
  d.mode = core::ImplicitAP;  // a restored group has no mode: it must not be refused for it
  d.luns = {{0, kV1}, {1, kV2}};
  auto st = Run({d});
  ExpectCountsMatchKernel(*st);
  st.reset();

  kernel_->ClearCalls();
  st = Run({d});
  EXPECT_EQ(st->GetTargetGroupError(*Build(d)), nullptr);
  ExpectCountsMatchKernel(*st);
  for (const char* op :
       {"DeleteTarget", "RemoveBackingStore", "DetachLun", "CreateBackingStore", "AttachLun"}) {
    EXPECT_THAT(kernel_->CallNames(), Not(Contains(op))) << op;
  }
  EXPECT_EQ(blokk_.Mounted().size(), 2u);
  Cache c = NewCache(kNode, dir_ + "/run");
  auto [groups, err] = c.Read();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(groups.size(), 1u);
}

TEST_F(StartTest, WithoutUsableCacheTheKernelIsClearedBeforeTheLoad) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"no cache", [this] { std::filesystem::remove(CachePath()); }},
      {"another node's cache",
       [this] {
         std::string text = base::ReadText(CachePath());
         text.replace(text.find(kNode), 16, "ffffffffffffffff");
         std::ofstream(CachePath()) << text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    Desc d;
    auto st = Run({d});
    st.reset();
    c.spoil();
    kernel_->ClearCalls();
    st = Run({d});
    ExpectCountsMatchKernel(*st);
    EXPECT_LT(FirstCall("DeleteTarget"), FirstCall("CreateTarget"));
    EXPECT_LT(FirstCall("RemoveBackingStore"), FirstCall("CreateBackingStore"));
    EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode)), 1u);
    EXPECT_THAT(base::ReadText(CachePath()), HasSubstr(kNode));
  }
}

TEST_F(StartTest, KernelHeldVolumeTakesStatesChangedWhileTheMonitorWasDown) {
  Desc d;
  vols_[kV1] = Vol(kV1, core::Standby);
  vols_[kV1]->Epoch = 5;
  vols_[kV1]->TargetGroup = kGroup;
  auto st = Run({d});
  EXPECT_EQ(blokk_.Mounted().count(StubImage(kV1)), 1u);
  st.reset();

  // The store moved this node's path to active/optimized meanwhile.
  auto moved = std::make_shared<core::Volume>(*vols_[kV1]);
  moved->GetTPG("orvane_tpg_0")->AccessState = core::ActiveOptimized;
  moved->Epoch = 6;
  vols_[kV1] = moved;
  st = Run({d});
  {
    auto [av, err] = st->LockVolume(kV1);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(av->Record()->Epoch, 0u);
    EXPECT_EQ(av->Record()->GetTPG("orvane_tpg_0")->AccessState, core::Standby);  // the kernel's
    st->UnlockVolume(*av);
  }
  core::Volume fresh = *moved;  // the watcher's own copy of the stored record
  fresh.GetTPG("orvane_tpg_0")->AccessState = core::ActiveOptimized;
  fresh.Epoch = 6;
  ASSERT_EQ(st->SetVolumeStateWithBlock(fresh), nullptr);
  EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at("orvane_tpg_0").AccessState,
            core::ActiveOptimized);
  EXPECT_EQ(blokk_.Mounted().count(RealImage(kV1)), 1u);
}

// A restart that changed nothing finds the stored states in the kernel: the stored record is the
// applied one, shared with its watcher, not a copy of it beside the record (a copy of every
// volume at the restart's peak). A newer record still switches the kernel.
TEST_F(StartTest, KernelHoldingTheStoredStatesAppliesTheStoredRecordItself) {
  Desc d;
  vols_[kV1] = Vol(kV1, core::Standby);
  vols_[kV1]->Epoch = 5;
  vols_[kV1]->TargetGroup = kGroup;
  auto st = Run({d});
  st.reset();
  st = Run({d});
  {
    auto [av, err] = st->LockVolume(kV1);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(av->Record(), vols_[kV1]);
    st->UnlockVolume(*av);
  }
  core::Volume moved = *vols_[kV1];
  moved.GetTPG("orvane_tpg_0")->AccessState = core::ActiveOptimized;
  moved.Epoch = 6;
  ASSERT_EQ(st->SetVolumeStateWithBlock(moved), nullptr);
  EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at("orvane_tpg_0").AccessState,
            core::ActiveOptimized);
  EXPECT_EQ(vols_[kV1]->GetTPG("orvane_tpg_0")->AccessState, core::Standby);  // not changed
}

TEST_F(StartTest, VolumeDetachedWhileTheMonitorWasDownGoesAtTheStart) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  auto st = Run({d});
  st.reset();
  d.luns = {{0, kV1}};
  st = Run({d});
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns.size(), 1u);
  EXPECT_EQ(kernel_->Devices().count(kV2), 0u);
  EXPECT_EQ(blokk_.Mounted().count(RealImage(kV2)), 0u);
}

TEST_F(StartTest, DeviceLeftHalfBuiltByAKilledApplyIsBuiltAgainFromTheStoredRecord) {
  Desc d;
  auto st = Run({d});
  st.reset();
  // Killed while attaching a second volume: its device is in the kernel, its port groups and
  // LUN are not, and the cache never heard of it.
  d.luns = {{0, kV1}, {1, kV2}};
  VolumesOf(d);
  const size_t tpgs = vols_[kV2]->TPGS.size();
  ASSERT_GT(tpgs, 0u);
  core::Volume half = *vols_[kV2];
  half.TPGS.clear();
  ASSERT_EQ(kernel_->CreateBackingStore(half, core::Explicit, 0), nullptr);

  st = Run({d});
  EXPECT_EQ(st->GetTargetGroupError(*Build(d)), nullptr);
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns.size(), 2u);
  const auto devices = kernel_->Devices();
  EXPECT_EQ(devices.at(kV2).volume.TPGS.size(), tpgs);
  // The other node's target joined the device made again, not the one the start found.
  EXPECT_EQ(devices.at(kV2).volume.TPGS.at("orvane_tpg_1").Targets.count(TargetOf(kOther)), 1u);
  EXPECT_EQ(vols_[kV2]->TPGS.size(), tpgs);  // the record handed in is not the kernel's copy
}

TEST_F(StartTest, RestartReadsTheKeptDevicesOnlyOnce) {
  Desc d;
  d.nodes = {kNode, kOther, kThird};
  d.luns = {{0, kV1}, {1, kV2}};
  auto st = Run({d});
  st.reset();

  // Meanwhile the third node's target changed its port id.
  auto count = [&](const std::string& name) {
    auto calls = kernel_->CallNames();
    return std::count(calls.begin(), calls.end(), name);
  };
  auto renumbered = Build(d);
  renumbered->FindNodeById(kThird)->Targets[0]->RTPI = 9;
  kernel_->ClearCalls();
  Options o = Opts();
  auto [next, err] = NewState(Cfg(), o);
  ASSERT_EQ(err, nullptr);
  for (const auto& [id, v] : VolumesOf(d)) next->AddVolume(v);
  ASSERT_EQ(next->AddTargetGroup(std::move(renumbered)), nullptr);
  ASSERT_EQ(next->Start(), nullptr);
  ExpectCountsMatchKernel(*next);
  EXPECT_EQ(count("ReadDeviceTPGS"), 0);
  EXPECT_EQ(count("AttachNonLocalLun"), 2);  // the renumbered target, once per device
  EXPECT_EQ(count("DetachNonLocalLun"), 0);
  next.reset();

  // A LUN moved while the monitor was down: its device is made again, and the other nodes join
  // the new one rather than being taken for members of the one the start found.
  Desc moved = d;
  moved.luns = {{0, kV1}, {5, kV2}};
  kernel_->ClearCalls();
  st = Run({moved});
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(count("CreateBackingStore"), 1);
  const auto devices = kernel_->Devices();
  EXPECT_EQ(devices.at(kV2).volume.TPGS.at("orvane_tpg_1").Targets.count(TargetOf(kOther)), 1u);
  EXPECT_EQ(devices.at(kV2).volume.TPGS.at("orvane_tpg_2").Targets.count(TargetOf(kThird)), 1u);
}

TEST_F(StartTest, GroupGoneWhileTheMonitorWasDownIsUnloaded) {
  Desc a, b;
  b.id = "4d9a2f70-1111-4222-8333-444455556666";
  b.luns = {{0, kV2}};
  auto st = Run({a, b});
  EXPECT_EQ(kernel_->Targets().size(), 2u);
  st.reset();
  st = Run({a});
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode, b.id)), 0u);
  EXPECT_EQ(kernel_->Devices().count(kV2), 0u);
}

// An unwanted target the start could not delete does not end the start, and is taken out by the
// retry of leftovers after it; one the load made its own meanwhile (a redirect target) stays.
TEST_F(StartTest, UnwantedTargetTheStartCouldNotDeleteIsRetried) {
  Desc aa;
  aa.mode = core::ImplicitAA;
  const std::string rt = core::GetRedirectWWN(kNode, kGroup, 1);
  const std::string stray = "iqn.2024-01.io.test:stray";
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "made again by the load" : "unwanted");
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    std::filesystem::remove(CachePath());
    auto st = Run({aa});
    st.reset();
    const std::string stays = wanted ? rt : stray;
    if (!wanted) {
      core::Target t;
      t.WWN = stray;
      t.RTPI = 9;
      t.Fabric = "ISCSI";
      ASSERT_EQ(kernel_->CreateTarget(t), nullptr);
      core::Lun lun;
      lun.Id = 5;
      lun.VolumeID = kV1;
      lun.TPGName = core::TPGName(0);
      ASSERT_EQ(kernel_->AttachLun(t, lun), nullptr);
    }
    kernel_->FailCall("DeleteTarget", core::ErrBusy, 1, stays);
    st = Run({aa});
    EXPECT_EQ(st->GetTargetGroupError(*Build(aa)), nullptr);
    ASSERT_EQ(kernel_->Targets().count(stays), 1u);
    EXPECT_EQ(st->HasLeftovers(), !wanted);
    ExpectCountsMatchKernel(*st);
    st->RetryLeftovers();
    EXPECT_EQ(kernel_->Targets().count(stays), wanted ? 1u : 0u);
    EXPECT_FALSE(st->HasLeftovers());
    ExpectCountsMatchKernel(*st);
  }
}

// A reservation flag changed while the monitor was down reaches the devices the kernel kept, in
// both directions: the cache does not tell the flag the devices were given.
TEST_F(StartTest, ReservationFlagChangedWhileTheMonitorWasDownReachesKeptDevices) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  auto st = Run({d});
  st.reset();
  for (const bool pr : {true, false}) {
    SCOPED_TRACE(pr ? "switched on" : "switched off");
    d.pr = pr;
    st = Run({d});
    st.reset();
    for (const char* vol : {kV1, kV2}) EXPECT_EQ(kernel_->Devices().at(vol).pr, pr) << vol;
  }
}

TEST_F(StartTest, LeftoverBlocksAreUndone) {
  Desc d;
  auto st = Run({d});
  st.reset();
  ASSERT_EQ(kernel_->BlockDevice(kV1), nullptr);
  ASSERT_EQ(kernel_->BlockDevice(kV1), nullptr);
  kernel_->ClearCalls();
  st = Run({d});
  auto names = kernel_->CallNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "UnblockDevice"), 2);
  EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 0);
}

// A block the start could not undo (its unblock refused, or the count unreadable) is owed: the
// start answers success, and the retry task unblocks the device on the clock until its count is
// 0, so that it does not hold the volume's I/O for good.
TEST_F(StartTest, LeftoverBlocksTheStartCouldNotUndoAreOwed) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  struct Case {
    std::string name;
    std::string refuse;  // the kernel call refused once during the start
  };
  const Case cases[] = {
      {"the start's unblock refused once", "UnblockDevice"},
      {"its read of the count failing once", "ReadVolumeBlocks"},
      {"control: nothing refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    std::filesystem::remove(CachePath());
    base::FakeClock clock;
    clock_ = &clock;
    Desc d;
    auto st = Run({d});
    st.reset();
    ASSERT_EQ(kernel_->BlockDevice(kV1), nullptr);
    ASSERT_EQ(kernel_->BlockDevice(kV1), nullptr);
    if (!c.refuse.empty()) kernel_->FailCall(c.refuse, core::ErrBusy);
    st = Run({d});
    for (int advances = 0; kernel_->Devices().at(kV1).blocks != 0; ++advances) {
      ASSERT_LT(advances, 5);
      ASSERT_TRUE(clock.BlockUntilWaiters(1, base::kEventuallyBound));
      clock.Advance(std::chrono::minutes(2));
      ASSERT_TRUE(base::WaitTasksIdle());
    }
    // Paid: a switch blocks and unblocks once, and the count stays 0.
    core::Volume next = *vols_.at(kV1);
    next.Epoch = 7;
    next.GetTPG("orvane_tpg_1")->AccessState = core::Offline;
    EXPECT_EQ(st->SetVolumeStateWithBlock(next), nullptr);
    EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 0);
    EXPECT_EQ(clock.Waiters(), 0);
    st.reset();
    clock_ = nullptr;
  }
}

TEST_F(StartTest, GroupThatFailsToLoadIsRemovedAndReported) {
  Desc a, b;
  b.id = "4d9a2f70-1111-4222-8333-444455556666";
  b.luns = {{0, kV2}};
  kernel_->FailCall("SetTargetEnabled", core::ErrBusy);  // the first target's load fails
  auto st = Run({a, b});
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(
      base::ErrText(st->GetTargetGroupError(*Build(a))),
      "Can't load target group(" + std::string(kGroup) + ") on start: Resource busy or locked");
  EXPECT_EQ(st->GetTargetGroupError(*Build(b)), nullptr);
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode)), 0u);
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode, b.id)), 1u);
  EXPECT_EQ(kernel_->Devices().count(kV1), 0u);
  EXPECT_TRUE(kernel_->ISCSIEnabled());
}

TEST_F(StartTest, FCGroupWithoutFCIsSkipped) {
  kernel_->SetFCTargetEnabled(false);
  Desc d;
  d.type = "FC";
  d.nodes = {kNode};
  auto st = Run({d});
  EXPECT_THAT(kernel_->Targets(), IsEmpty());
  EXPECT_EQ(base::ErrText(st->GetTargetGroupError(*Build(d))),
            "Can't find TargetGroup(" + std::string(kGroup) + ")");
}

TEST_F(StartTest, UnreadableCacheFailsTheStart) {
  std::ofstream(CachePath()) << "not json";
  base::Error err;
  auto st = Run({Desc{}}, &err);
  EXPECT_THAT(base::ErrText(err), HasSubstr("Can't decode cache"));
  EXPECT_THROW(base::IgnoreError(st->GetTargetGroupError(*Build(Desc{}))), base::BugPanic);
}

TEST_F(StartTest, GraceSetsEveryKnownPathOfflineAndUnloadSwitchesISCSIOff) {
  auto st = Run({Desc{}});
  ASSERT_EQ(st->InGrace(), nullptr);
  const auto devices = kernel_->Devices();
  for (const auto& [name, tpg] : devices.at(kV1).volume.TPGS) {
    EXPECT_EQ(tpg.AccessState, core::Offline) << name;
  }
  ASSERT_EQ(st->unload(), nullptr);
  EXPECT_FALSE(kernel_->ISCSIEnabled());
  EXPECT_EQ(kernel_->Targets().size(), 1u);  // the configuration stays for the next start
}

}  // namespace
}  // namespace state
