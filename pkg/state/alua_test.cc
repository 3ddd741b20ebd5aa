#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/state/group_testing.h"
#include "pkg/state/state.h"

namespace state {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace state::testing;  // NOLINT: the fixture's names

constexpr auto AO = core::ActiveOptimized;
constexpr auto ANO = core::ActiveNonOptimized;
constexpr auto SB = core::Standby;
constexpr auto OFF = core::Offline;

class AluaTest : public GroupFixture {
 protected:
  // The state whose applied record the checks read: the record handed in stays as it was, and a
  // switch replaces the state's with a changed copy.
  std::unique_ptr<State> Started(Options o) {
    auto st = GroupFixture::Started(std::move(o));
    st_ = st.get();
    return st;
  }
  std::unique_ptr<State> Started() { return Started(Opts()); }
  std::shared_ptr<const core::Volume> Current() const {
    if (st_ == nullptr) return vols_.at(kV1);
    base::ReaderMutexLock lock(st_->Mutex);
    auto it = st_->Volumes.find(kV1);
    if (it == st_->Volumes.end()) return vols_.at(kV1);
    return it->second->Record();
  }
  // The kernel's state writes and the image swaps, in the order they happened.
  void Record() {
    kernel_->ClearCalls();
    swaps_.clear();
    blokk_.OnSwap([this](const base::Argv& argv) {
      bool to_stub = false;
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-i") to_stub = argv[i + 1] == StubImage(kV1);
      }
      swaps_.emplace_back(kernel_->Calls().size(), to_stub ? "swap-stub" : "swap-real");
    });
  }
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    auto calls = kernel_->CallNames();
    size_t s = 0;
    for (size_t i = 0; i <= calls.size(); ++i) {
      while (s < swaps_.size() && swaps_[s].first == i) out.push_back(swaps_[s++].second);
      if (i == calls.size()) break;
      if (calls[i] == "SetVolumeAccessState") out.push_back("set");
      if (calls[i] == "SetVolumePreferredBit") out.push_back("preferred");
      if (calls[i] == "BlockDevice") out.push_back("block");
      if (calls[i] == "UnblockDevice") out.push_back("unblock");
    }
    return out;
  }
  // The stored record's next version, with one port group in a new state.
  core::Volume Next(const std::string& tpg, core::AluaAccessState state) const {
    core::Volume next = *Current();
    next.Epoch = Current()->Epoch + 1;
    next.GetTPG(tpg)->AccessState = state;
    return next;
  }
  core::AluaAccessState Stored(const std::string& tpg) const {
    return Current()->GetTPG(tpg)->AccessState;
  }

  std::vector<std::pair<size_t, std::string>> swaps_;
  State* st_ = nullptr;
};

TEST_F(AluaTest, SwitchTable) {
  struct Case {
    core::AluaMode mode;
    bool own;
    core::AluaAccessState from, to;
    bool fail_swap;
    std::vector<std::string> want;
    std::string want_err;  // "" for success
  };
  const Case cases[] = {
      // One active path: leaving active/optimized writes the state, swaps, writes again.
      {core::Explicit, true, AO, SB, false, {"set", "swap-stub", "set"}, ""},
      {core::ImplicitAP, true, AO, SB, true, {"set", "set"}, ""},
      {core::Explicit, true, AO, SB, true, {"set", "set"}, ""},
      {core::ImplicitAP, true, AO, OFF, false, {"set", "swap-stub"}, ""},
      {core::Explicit, true, SB, AO, false, {"swap-real", "set"}, ""},
      {core::ImplicitAP, true, SB, AO, true, {}, "exit status 1"},
      {core::Explicit, true, SB, AO, true, {}, "exit status 1"},
      {core::Explicit, true, SB, OFF, false, {}, ""},
      {core::Explicit, true, OFF, SB, false, {"set"}, ""},
      {core::ImplicitAP, true, SB, ANO, false, {}, "Unsupported TPG state 1"},
      // Active/active.
      {core::ImplicitAA, true, AO, ANO, false, {"set", "swap-stub"}, ""},
      {core::ImplicitAA, true, AO, ANO, true, {"set"}, "exit status 1"},
      {core::ImplicitAA, true, ANO, AO, false, {"swap-real", "set"}, ""},
      {core::ImplicitAA, true, ANO, AO, true, {}, "exit status 1"},
      // Between non-optimized and offline only the state changes, but the kernel must show it.
      {core::ImplicitAA, true, ANO, OFF, false, {"set"}, ""},
      {core::ImplicitAA, true, OFF, ANO, false, {"set"}, ""},
      {core::ImplicitAA, true, ANO, SB, false, {}, "Unsupported TPG state 2"},
      // Another node's port group: written as it comes, whatever the mode.
      {core::Explicit, false, SB, AO, false, {"set"}, ""},
      {core::ImplicitAA, false, ANO, OFF, false, {"set"}, ""},
  };
  for (const auto& c : cases) {
    const std::string tpg = c.own ? "orvane_tpg_0" : "orvane_tpg_1";
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " " << tpg << " " << c.from << " -> "
                                      << c.to << (c.fail_swap ? " failing swap" : ""));
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    auto st = Started();
    Desc d;
    d.mode = c.mode;
    vols_[kV1] = Vol(kV1, c.own ? c.from : SB);
    vols_[kV1]->TargetGroup = kGroup;
    vols_[kV1]->GetTPG(tpg)->AccessState = c.from;
    ASSERT_EQ(Add(*st, d), nullptr);
    const std::string image_before =
        blokk_.Mounted().count(RealImage(kV1)) ? RealImage(kV1) : StubImage(kV1);
    if (c.fail_swap) {
      runner_.On({kBlokk, "replace"}, {.err_text = "busy\n", .exit = 1}, base::Match::kPrefix, 1);
    }
    Record();

    auto err = st->SetVolumeState(Next(tpg, c.to));
    EXPECT_THAT(Events(), ElementsAreArray(c.want));
    if (c.want_err.empty()) {
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
      EXPECT_EQ(Stored(tpg), c.to);
      EXPECT_EQ(Current()->Epoch, 1u);
    } else {
      EXPECT_THAT(base::ErrText(err), HasSubstr(c.want_err));
      EXPECT_EQ(Current()->Epoch, 0u);
    }
    // The image under the device follows the own path's state, unless its swap failed.
    if (c.own && !c.fail_swap && c.want_err.empty()) {
      EXPECT_EQ(blokk_.Mounted().count(c.to == AO ? RealImage(kV1) : StubImage(kV1)), 1u);
    } else {
      EXPECT_EQ(blokk_.Mounted().count(image_before), 1u);
    }
    blokk_.OnSwap(nullptr);
  }
}

// A path that moves in one record (one port group demoted, another promoted) never shows two
// active/optimized port groups in the kernel, whichever of the two names sorts first, on both
// switching paths and with this node's own port group on either side of the move.
TEST_F(AluaTest, MoveDemotesBeforeItPromotes) {
  const std::string own = core::TPGName(0), second = core::TPGName(1), third = core::TPGName(2);
  const std::pair<std::string, std::string> moves[] = {
      {own, second}, {second, own}, {second, third}, {third, second}};
  for (const core::AluaMode mode : {core::Explicit, core::ImplicitAA}) {
    const core::AluaAccessState demoted = mode == core::ImplicitAA ? ANO : SB;
    for (const auto& [from, to] : moves) {
      for (const bool blocked : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << " " << from << " -> " << to
                                          << (blocked ? " blocked" : ""));
        kernel_ = std::make_shared<core::FakeTargeter>();
        vols_.clear();
        auto st = Started();
        Desc d;
        d.mode = mode;
        d.nodes = {kNode, kOther, kThird};
        vols_[kV1] = Vol(kV1, demoted);
        vols_[kV1]->TargetGroup = kGroup;
        for (auto& [name, tpg] : vols_[kV1]->TPGS) tpg.AccessState = demoted;
        vols_[kV1]->GetTPG(from)->AccessState = AO;
        ASSERT_EQ(Add(*st, d), nullptr);
        core::Volume next = Next(from, demoted);
        next.GetTPG(to)->AccessState = AO;
        ASSERT_EQ(blocked ? st->SetVolumeStateWithBlock(next) : st->SetVolumeState(next), nullptr);
        const auto dev = kernel_->Devices().at(kV1);
        EXPECT_EQ(dev.volume.TPGS.at(from).AccessState, demoted);
        EXPECT_EQ(dev.volume.TPGS.at(to).AccessState, AO);
        EXPECT_EQ(dev.most_active_optimized, 1);
      }
    }
  }
}

TEST_F(AluaTest, OnlyNewerRecordsChangeAnything) {
  auto st = Started();
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  vols_[kV1]->Epoch = 5;  // the stored record (the test stands in for the volume's lock holder)
  Record();
  for (uint64_t epoch : {5u, 4u}) {
    core::Volume stale = Next("orvane_tpg_0", SB);
    stale.Epoch = epoch;
    EXPECT_EQ(st->SetVolumeState(stale), nullptr);
    EXPECT_EQ(st->SetVolumeStateWithBlock(stale), nullptr);
  }
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Stored("orvane_tpg_0"), AO);

  // Newer, with equal states: only the stored epoch moves on the blocking path, so a change of
  // the preferred flag alone reaches the kernel only through SetVolumeState.
  core::Volume same = Next("orvane_tpg_0", AO);
  same.GetTPG("orvane_tpg_1")->Preferred = true;
  EXPECT_EQ(st->SetVolumeStateWithBlock(same), nullptr);
  EXPECT_EQ(Current()->Epoch, 6u);
  EXPECT_THAT(kernel_->Calls(), IsEmpty());
  same.Epoch = 7;
  EXPECT_EQ(st->SetVolumeState(same), nullptr);
  EXPECT_THAT(Events(), ElementsAre("preferred"));
  EXPECT_TRUE(Current()->GetTPG("orvane_tpg_1")->Preferred);
}

// A volume detached and attached again while this node saw neither: the group's next apply
// names it with the new attach's record, whose epochs started again below the one applied. Its
// states reach the kernel all the same; an older record of the attach applied here (the control
// row) still changes nothing.
TEST_F(AluaTest, RecordOfANewAttachAppliesWhateverItsEpoch) {
  struct Case {
    const char* name;
    int lun;                  // this node's LUN of the volume in the next apply
    uint64_t lun_generation;  // of that LUN's record; the first apply's is 5
    bool applied;
  };
  const Case cases[] = {
      {"same attach, older epoch", 0, 5, false},
      {"attached again under another LUN", 3, 9, true},
      {"attached again under the same LUN", 0, 9, true},
  };
  auto group = [](int lun, uint64_t generation) {
    Desc d;
    d.luns = {{lun, kV1}};
    d.initiators = {{kIni, {{lun, lun}}}};
    auto g = Build(d);
    for (auto& n : g->Nodes) {
      for (auto& l : n->Luns) l->Generation = generation;
    }
    return g;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    auto st = Started();
    vols_[kV1] = Vol(kV1);  // this node's path active/optimized
    vols_[kV1]->TargetGroup = kGroup;
    vols_[kV1]->Epoch = 4;
    st->AddVolume(vols_[kV1]);
    ASSERT_EQ(st->AddTargetGroup(group(0, 5)), nullptr);

    // The other node's path preferred and active/optimized, at epoch 2.
    auto next = Vol(kV1, SB);
    next->TargetGroup = kGroup;
    next->GetTPG(core::TPGName(1))->AccessState = AO;
    next->Epoch = 2;
    ASSERT_EQ(st->SetTargetGroupAndVolumes(group(c.lun, c.lun_generation), {{kV1, next}}), nullptr);
    Record();
    EXPECT_EQ(st->SetVolumeStateWithBlock(*next), nullptr);
    const auto dev = kernel_->Devices().at(kV1);
    EXPECT_EQ(dev.volume.TPGS.at(core::TPGName(0)).AccessState, c.applied ? SB : AO);
    EXPECT_EQ(dev.volume.TPGS.at(core::TPGName(1)).AccessState, c.applied ? AO : SB);
    EXPECT_EQ(Stored(core::TPGName(0)), c.applied ? SB : AO);
    EXPECT_EQ(Current()->Epoch, c.applied ? 2u : 4u);
    if (c.applied) {
      EXPECT_THAT(Events(), ElementsAre("block", "set", "swap-stub", "set", "set", "unblock"));
    } else {
      EXPECT_THAT(Events(), IsEmpty());
    }
  }
}

// A volume detached from one group and attached to another while this node saw neither: the
// new group's apply comes first, with the new attach's record (epochs started again), and the
// old group's apply that drops its LUN after it. The new attach's states reach the kernel.
TEST_F(AluaTest, RecordOfAnAttachToAnotherGroupAppliesWhateverItsEpoch) {
  const std::string kNewGroup = "5d1e7a90-2222-4333-8444-555566667777";
  auto st = Started();
  vols_[kV1] = Vol(kV1);  // this node's path active/optimized
  vols_[kV1]->TargetGroup = kGroup;
  vols_[kV1]->Epoch = 50;
  st->AddVolume(vols_[kV1]);
  ASSERT_EQ(st->AddTargetGroup(Build(Desc{})), nullptr);
  Desc empty{.id = kNewGroup, .luns = {}, .initiators = {}};
  ASSERT_EQ(st->AddTargetGroup(Build(empty)), nullptr);

  // The other node's path active/optimized, at epoch 2 of the attach to the new group.
  auto next = Vol(kV1, SB);
  next->TargetGroup = kNewGroup;
  next->GetTPG(core::TPGName(1))->AccessState = AO;
  next->Epoch = 2;
  Desc moved{.id = kNewGroup};
  ASSERT_EQ(st->SetTargetGroupAndVolumes(Build(moved), {{kV1, next}}), nullptr);
  Desc left{.luns = {}, .initiators = {}};
  ASSERT_EQ(st->SetTargetGroupAndVolumes(Build(left), {}), nullptr);
  EXPECT_EQ(st->SetVolumeStateWithBlock(*next), nullptr);
  ASSERT_TRUE(kernel_->Devices().count(kV1));
  const auto dev = kernel_->Devices().at(kV1);
  EXPECT_EQ(dev.volume.TPGS.at(core::TPGName(0)).AccessState, SB);
  EXPECT_EQ(dev.volume.TPGS.at(core::TPGName(1)).AccessState, AO);
  EXPECT_EQ(Current()->TargetGroup, kNewGroup);
  EXPECT_EQ(Current()->Epoch, 2u);
}

TEST_F(AluaTest, BlockedSwitch) {
  auto st = Started();
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  Record();
  ASSERT_EQ(st->SetVolumeStateWithBlock(Next("orvane_tpg_0", SB)), nullptr);
  EXPECT_THAT(Events(), ElementsAre("block", "set", "swap-stub", "set", "unblock"));
  EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 0);

  Record();
  kernel_->FailCall("BlockDevice", core::ErrBusy);
  EXPECT_NE(st->SetVolumeStateWithBlock(Next("orvane_tpg_0", AO)), nullptr);
  EXPECT_THAT(Events(), ElementsAre("block"));  // refused: nothing to undo
  EXPECT_EQ(Stored("orvane_tpg_0"), SB);

  // A failing switch is still unblocked.
  Record();
  kernel_->FailCall("SetVolumeAccessState", core::ErrBusy);
  EXPECT_NE(st->SetVolumeStateWithBlock(Next("orvane_tpg_1", AO)), nullptr);
  EXPECT_THAT(Events(), ElementsAre("block", "set", "unblock"));
}

// An unblock the kernel refuses after a switch would hold every I/O of the volume on this node:
// the caller learns of it (a push is not answered as done), the state unblocks the device again
// on the clock until it holds, and the volume's next switch first undoes what is left.
TEST_F(AluaTest, AFailedUnblockIsReportedAndRetriedUntilItHolds) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  base::FakeClock clock;
  Options o = Opts();
  o.clock = &clock;
  auto st = Started(std::move(o));
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  auto unblocks = [&] {
    auto names = kernel_->CallNames();
    return std::count(names.begin(), names.end(), "UnblockDevice");
  };
  kernel_->ClearCalls();
  kernel_->FailCall("UnblockDevice", core::ErrBusy, 5);
  const base::Error err = st->SetVolumeStateWithBlock(Next("orvane_tpg_0", SB));
  EXPECT_THAT(base::ErrText(err), HasSubstr("stays blocked"));
  EXPECT_EQ(Stored("orvane_tpg_0"), SB);  // the switch itself is done
  EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 1);
  const auto tried = unblocks();
  for (int advances = 0; kernel_->Devices().at(kV1).blocks != 0; ++advances) {
    ASSERT_LT(advances, 5);
    ASSERT_TRUE(clock.BlockUntilWaiters(1, base::kEventuallyBound));
    clock.Advance(std::chrono::minutes(2));
    ASSERT_TRUE(base::WaitTasksIdle());
  }
  EXPECT_EQ(unblocks(), tried + 3);
  EXPECT_EQ(clock.Waiters(), 0);  // it holds: nothing tries again

  // Refused only while the switch runs: the next switch of the volume undoes the block first.
  kernel_->FailCall("UnblockDevice", core::ErrBusy, 3);
  EXPECT_NE(st->SetVolumeStateWithBlock(Next("orvane_tpg_0", AO)), nullptr);
  EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 1);
  ASSERT_EQ(st->SetVolumeStateWithBlock(Next("orvane_tpg_0", SB)), nullptr);
  EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 0);
  EXPECT_EQ(Stored("orvane_tpg_0"), SB);
}

// A block an earlier switch left, which the kernel still refuses to undo, never holds up a later
// switch: the demotion by which this node leaves active/optimized reaches the kernel whatever
// the leftover does. The answer tells that the device still holds the volume's I/O (Busy: the
// switch stands, the caller asks again), and the block goes on the clock once the kernel lets
// it.
TEST_F(AluaTest, ALeftoverBlockNeverRefusesASwitch) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  struct Case {
    std::string name;
    core::AluaMode mode;
    core::AluaAccessState to;
    bool leftover;
  };
  const Case cases[] = {
      {"explicit: own path active/optimized -> standby", core::Explicit, SB, true},
      {"implicit active/passive: own path active/optimized -> offline", core::ImplicitAP, OFF,
       true},
      {"active/active: own path active/optimized -> non-optimized", core::ImplicitAA, ANO, true},
      {"control: no leftover", core::Explicit, SB, false},
  };
  const base::Error refused = std::make_shared<base::Errno>(EIO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    base::FakeClock clock;
    Options o = Opts();
    o.clock = &clock;
    auto st = Started(std::move(o));
    Desc d;
    d.mode = c.mode;
    ASSERT_EQ(Add(*st, d), nullptr);
    if (c.leftover) {
      // Another node's path changes and the kernel refuses every unblock after it: one block
      // stays, owed.
      kernel_->FailCall("UnblockDevice", refused, 3);
      EXPECT_THAT(base::ErrText(st->SetVolumeStateWithBlock(Next("orvane_tpg_1", OFF))),
                  HasSubstr("stays blocked"));
      ASSERT_EQ(kernel_->Devices().at(kV1).blocks, 1);
      kernel_->FailCall("UnblockDevice", refused, 1);  // the leftover, still refused
    }
    const base::Error err = st->SetVolumeStateWithBlock(Next("orvane_tpg_0", c.to));
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at("orvane_tpg_0").AccessState, c.to);
    EXPECT_EQ(Stored("orvane_tpg_0"), c.to);
    EXPECT_EQ(blokk_.Mounted().count(StubImage(kV1)), 1u);
    if (!c.leftover) {
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
      EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 0);
      continue;
    }
    EXPECT_THAT(base::ErrText(err), HasSubstr("stays blocked"));
    EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Busy);
    EXPECT_EQ(kernel_->Devices().at(kV1).blocks, 1);
    for (int advances = 0; kernel_->Devices().at(kV1).blocks != 0; ++advances) {
      ASSERT_LT(advances, 5);
      ASSERT_TRUE(clock.BlockUntilWaiters(1, base::kEventuallyBound));
      clock.Advance(std::chrono::minutes(2));
      ASSERT_TRUE(base::WaitTasksIdle());
    }
    EXPECT_EQ(kernel_->Devices().at(kV1).volume.TPGS.at("orvane_tpg_0").AccessState, c.to);
  }
}

TEST_F(AluaTest, RefusedRecords) {
  auto [unstarted, err] = NewState(Cfg(), Opts());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(base::ErrText(unstarted->SetVolumeState(*Vol(kV1))), "State not ready");
  EXPECT_EQ(base::ErrText(unstarted->SetVolumeStateWithBlock(*Vol(kV1))),
            "Failed to SetVolumeStateWithBlock; error: State not ready");

  auto st = Started();
  vols_[kV1] = Vol(kV1);
  vols_[kV1]->TargetGroup = kGroup;
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  core::Volume unknown = *Vol(kV2);
  EXPECT_EQ(base::ErrText(st->SetVolumeState(unknown)),
            std::string("Volume ") + kV2 + " does not exist");
  core::Volume moved = Next("orvane_tpg_1", AO);
  moved.TargetGroup = "elsewhere";
  EXPECT_EQ(base::ErrText(st->SetVolumeState(moved)),
            std::string("volume has wrong group elsewhere, expected ") + kGroup);

  // A port group the stored record lacks: the ones before it are applied, the epoch stays.
  core::Volume extra = Next("orvane_tpg_1", AO);
  extra.TPGS["orvane_tpg_9"] = extra.TPGS.at("orvane_tpg_1");
  Record();
  EXPECT_EQ(base::ErrText(st->SetVolumeState(extra)),
            std::string("TPG orvane_tpg_9 not found for volume ") + kV1);
  EXPECT_THAT(Events(), ElementsAre("set"));
  EXPECT_EQ(Stored("orvane_tpg_1"), AO);
  EXPECT_EQ(Current()->Epoch, 0u);
}

TEST_F(AluaTest, PassThroughsAndLookups) {
  auto st = Started();
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  EXPECT_EQ(st->InvalidatePrCache("no-such-volume"), nullptr);
  EXPECT_EQ(st->InvalidatePrCache(kV1), nullptr);
  EXPECT_EQ(kernel_->Devices().at(kV1).invalidations, 1);
  EXPECT_EQ(st->ResyncVolumeSize(*vols_[kV1]), nullptr);
  st->WatchdogReset();
  EXPECT_EQ(kernel_->WatchdogResets(), 1);

  auto [none, nerr] = st->GetTargetGroupForVolume(kV2);
  EXPECT_EQ(core::Err2ExitCode(nerr), core::ExitCode::NotExist);
  vols_[kV1]->TargetGroup = kGroup;
  auto [group, gerr] = st->GetTargetGroupForVolume(kV1);
  ASSERT_EQ(gerr, nullptr);
  EXPECT_EQ(group->Id, kGroup);
}

}  // namespace
}  // namespace state
