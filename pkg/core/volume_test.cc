/*
 * Checks how the operations that change a volume's port groups move three things together: the
 * groups' access states, the epoch and the item state. A table runs one operation per row on a
 * volume built in memory and then compares all three, plus the exit code of the returned error.
 * Each row whose operation fails expects the epoch and item state it began with. Two smaller tests
 * cover what the table leaves out: the state a change hands back and the preferred mark.
 */
#include "pkg/core/volume.h"

#include <gtest/gtest.h>

#include "pkg/core/errors.h"

namespace core {
namespace {

// A volume read from the store with port groups 0..2 in the given states.
Volume ReadVolume(std::vector<AluaAccessState> states) {
  Volume v;
  v.VolumeID = "vol";
  v.TPGS.SetEmpty();
  for (size_t i = 0; i < states.size(); i++) v.AddTPG(i, states[i]);
  // Starting at 10 keeps the outcomes apart: untouched stays 10, one bump gives 11, and a reset
  // gives 0.
  v.Epoch = 10;
  v.State = ItemState::Synced;
  return v;
}

// The first row, traced: group 0 is ActiveOptimized and group 1 Standby. Promoting group 1 with
// Standby as the demotion state swaps them, and the two changed groups together cost one epoch
// step, 10 to 11.
TEST(VolumeTest, EpochTable) {
  struct Case {
    const char* name;
    std::vector<AluaAccessState> before;
    // Replaces the Synced that ReadVolume sets, for the row that needs a volume already Dirty.
    ItemState initial;
    std::function<base::Error(Volume&)> op;
    std::vector<AluaAccessState> after;
    uint64_t epoch;
    ItemState state;
    // A missing group maps to Unknown from SetStateTPG but to NotExist from EnableTPG.
    ExitCode code;
  };
  // The two "enable standby" rows differ only in the initial item state. Enabling a group that is
  // already enabled is a no-op on a Synced volume, but raises the epoch on a Dirty one.
  const Case cases[] = {
      {"set AO demotes the holder",
       {ActiveOptimized, Standby},
       ItemState::Synced,
       [](Volume& v) { return v.SetStateTPG("orvane_tpg_1", ActiveOptimized, Standby).err; },
       {Standby, ActiveOptimized},
       11,
       ItemState::Dirty,
       ExitCode::Ok},
      {"set same state",
       {ActiveOptimized, Standby},
       ItemState::Synced,
       [](Volume& v) { return v.SetStateTPG("orvane_tpg_1", Standby, Standby).err; },
       {ActiveOptimized, Standby},
       10,
       ItemState::Synced,
       ExitCode::Ok},
      {"set AO without demotion",
       {ActiveOptimized, Standby},
       ItemState::Synced,
       [](Volume& v) { return v.SetStateTPG("orvane_tpg_1", ActiveOptimized).err; },
       {ActiveOptimized, ActiveOptimized},
       11,
       ItemState::Dirty,
       ExitCode::Ok},
      {"set unknown group",
       {Standby},
       ItemState::Synced,
       [](Volume& v) { return v.SetStateTPG("orvane_tpg_7", Standby).err; },
       {Standby},
       10,
       ItemState::Synced,
       ExitCode::Unknown},
      {"reset AO",
       {Standby, ActiveOptimized},
       ItemState::Synced,
       [](Volume& v) { return v.ResetAO(); },
       {Standby, Standby},
       11,
       ItemState::Dirty,
       ExitCode::Ok},
      {"reset AO without one",
       {Standby, Offline},
       ItemState::Synced,
       [](Volume& v) { return v.ResetAO(); },
       {Standby, Offline},
       10,
       ItemState::Synced,
       ExitCode::NotExist},
      {"disable AO refused",
       {ActiveOptimized},
       ItemState::Synced,
       [](Volume& v) { return v.EnableTPG("orvane_tpg_0", false, false); },
       {ActiveOptimized},
       10,
       ItemState::Synced,
       ExitCode::Permission},
      {"disable AO forced",
       {ActiveOptimized},
       ItemState::Synced,
       [](Volume& v) { return v.EnableTPG("orvane_tpg_0", false, true); },
       {Offline},
       11,
       ItemState::Dirty,
       ExitCode::Ok},
      {"enable offline",
       {Offline},
       ItemState::Synced,
       [](Volume& v) { return v.EnableTPG("orvane_tpg_0", true, false); },
       {Standby},
       11,
       ItemState::Dirty,
       ExitCode::Ok},
      {"enable standby on synced",
       {Standby},
       ItemState::Synced,
       [](Volume& v) { return v.EnableTPG("orvane_tpg_0", true, false); },
       {Standby},
       10,
       ItemState::Synced,
       ExitCode::Ok},
      {"enable standby on dirty",
       {Standby},
       ItemState::Dirty,
       [](Volume& v) { return v.EnableTPG("orvane_tpg_0", true, false); },
       {Standby},
       11,
       ItemState::Dirty,
       ExitCode::Ok},
      {"enable unknown group",
       {Standby},
       ItemState::Synced,
       [](Volume& v) { return v.EnableTPG("orvane_tpg_3", true, false); },
       {Standby},
       10,
       ItemState::Synced,
       ExitCode::NotExist},
      {"reset",
       {ActiveOptimized, Offline, Transitioning},
       ItemState::Synced,
       [](Volume& v) {
         // Reset returns the volume and cannot fail, so the row supplies the success itself.
         // Transitioning becomes Standby here while Offline survives.
         v.Reset();
         return base::Error();
       },
       {Standby, Offline, Standby},
       0,
       ItemState::Synced,
       ExitCode::Ok},
      {"set preferred",
       {Standby},
       ItemState::Synced,
       [](Volume& v) {
         // The one operation in the table that leaves the volume Dirty without raising the epoch.
         v.SetPreferred("orvane_tpg_0");
         return base::Error();
       },
       {Standby},
       10,
       ItemState::Dirty,
       ExitCode::Ok},
  };
  for (const Case& c : cases) {
    Volume v = ReadVolume(c.before);
    v.State = c.initial;
    base::Error err = c.op(v);
    EXPECT_EQ(Err2ExitCode(err), c.code) << c.name;
    for (size_t i = 0; i < c.after.size(); i++) {
      // TPGName rebuilds the name AddTPG gave, so entry i is compared with the group of index i.
      EXPECT_EQ(v.GetTPG(TPGName(i))->AccessState, c.after[i]) << c.name << " group " << i;
    }
    EXPECT_EQ(v.Epoch, c.epoch) << c.name;
    EXPECT_EQ(v.State, c.state) << c.name;
  }
}

TEST(VolumeTest, SetStateReturnsPreviousState) {
  Volume v = ReadVolume({ActiveOptimized, Standby});
  auto res = v.SetStateTPG("orvane_tpg_1", ActiveOptimized, Standby);
  // This is the named group's own earlier state, not that of the group demoted along the way.
  EXPECT_EQ(res.value, Standby);
  res = v.SetStateTPG("orvane_tpg_9", Standby);
  // A missing group also yields a state, Offline, so a caller must look at the error to tell it
  // from a disabled group.
  EXPECT_EQ(res.value, Offline);
  EXPECT_EQ(base::ErrText(res.err), "Volume(vol): TPG (orvane_tpg_9) not found");
}

TEST(VolumeTest, PreferredMarks) {
  Volume v = ReadVolume({Standby, Standby});
  v.SetPreferred("orvane_tpg_1");
  EXPECT_FALSE(v.GetTPG("orvane_tpg_0")->Preferred);
  EXPECT_TRUE(v.GetTPG("orvane_tpg_1")->Preferred);
  // A forced disable also drops the mark.
  ASSERT_EQ(v.EnableTPG("orvane_tpg_1", false, true), nullptr);
  EXPECT_FALSE(v.GetTPG("orvane_tpg_1")->Preferred);
  // A name that no group has leaves every group unmarked, with no fallback to another one.
  v.SetPreferred("none");
  for (const auto& [name, tpg] : v.TPGS) EXPECT_FALSE(tpg.Preferred) << name;
  // Group 0 exists already and is replaced: its Id is again index + 1 = 1, and its state is the
  // new one.
  v.AddTPG(0, Offline);
  EXPECT_EQ(v.GetTPG("orvane_tpg_0")->Id, 1);
  EXPECT_EQ(v.GetTPG("orvane_tpg_0")->AccessState, Offline);
}

}  // namespace
}  // namespace core
