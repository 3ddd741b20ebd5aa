#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/core/errors.h"
#include "pkg/core/settings.h"
#include "pkg/core/testing/targeter_contract.h"
#include "pkg/tcm/reader.h"
#include "pkg/tcm/shell_testing.h"

namespace tcm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
namespace contract = core::contract;

constexpr char kFC[] = "naa.5001405abcdef012";

// Lists names directly under the root's "tmp", which ShellLIO creates. Since each snapshot
// directory is made there, an empty list shows that they were all removed.
std::vector<std::string> TmpEntries(const testing::ShellLIO& lio) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(lio.root() + "/tmp")) {
    out.push_back(e.path().filename());
  }
  return out;
}

// Round trip: what the driver was told to create must come back from the reads with the same ids,
// names and links.
TEST(ReaderShell, ReadsBackWhatTheDriverApplied) {
  testing::ShellLIO lio;
  TCM& t = lio.driver();
  const core::Target tgt = contract::MakeTarget();
  const core::Target fc = contract::MakeTarget(kFC, 9, std::string(core::FabricFC));
  // The driver's qlini_mode option points at this file, so it is put in place before the driver's
  // first call.
  lio.Write("/sys/module/qla2xxx/parameters/qlini_mode", "disabled\n");
  ASSERT_EQ(t.Init("00000000000000ff"), nullptr);
  ASSERT_EQ(t.CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0), nullptr);
  ASSERT_EQ(t.CreateTarget(tgt), nullptr);
  ASSERT_EQ(t.AddTargetPortal(tgt, core::Portal{"10.0.0.1", 3260}), nullptr);
  // LUN 3 is bound to group 1, not group 0, so that a read that lost the group name would show up
  // below.
  ASSERT_EQ(t.AttachLun(tgt, contract::MakeLun(3, core::TPGName(1))), nullptr);
  core::Initiator ini;
  ini.WWN = contract::kIni;
  ASSERT_EQ(t.AddAclForTarget(tgt, ini), nullptr);
  ASSERT_EQ(t.AddLunView(tgt, contract::kIni, contract::kVol, 3, 0), nullptr);
  ASSERT_EQ(t.CreateTarget(fc), nullptr);
  ASSERT_EQ(t.SetTargetEnabled(tgt, true), nullptr);

  // Taken after the last driver call; anything applied later would be missing from this reader.
  auto reader = lio.Snapshot();
  ASSERT_NE(reader, nullptr);
  auto [vols, verr] = reader->ReadVolumes();
  ASSERT_EQ(verr, nullptr);
  ASSERT_THAT(vols, ElementsAre(Pair(contract::kVol, ::testing::_)));
  const core::Volume& v = vols.at(contract::kVol);
  EXPECT_EQ(v.Dev, "/dev/null");
  EXPECT_EQ(v.Serial, "0123456789abcdef");
  ASSERT_EQ(v.TPGS.size(), 3u);  // with the shell's default group
  EXPECT_EQ(v.TPGS.at("default_tg_pt_gp").Id, 0);
  const auto& g0 = v.TPGS.at(core::TPGName(0));
  // The default group holds id 0, so the group numbered 0 in its name has id 1 and the next one id
  // 2.
  EXPECT_EQ(g0.Id, 1);
  EXPECT_TRUE(g0.Preferred);
  EXPECT_EQ(g0.AccessState, core::ActiveOptimized);
  const auto& g1 = v.TPGS.at(core::TPGName(1));
  EXPECT_EQ(g1.Id, 2);
  EXPECT_FALSE(g1.Preferred);
  EXPECT_EQ(g1.AccessState, core::Standby);

  auto [targets, terr] = reader->ReadTargets();
  ASSERT_EQ(terr, nullptr);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].WWN, contract::kIQN);
  EXPECT_EQ(targets[0].Fabric, core::FabricISCSI);
  EXPECT_EQ(targets[0].RTPI, 0);  // LIO keeps WWN and fabric only
  EXPECT_EQ(targets[1].WWN, kFC);
  EXPECT_EQ(targets[1].Fabric, core::FabricFC);

  auto [luns, lerr] = reader->ReadLuns(tgt);
  ASSERT_EQ(lerr, nullptr);
  ASSERT_EQ(luns.size(), 1u);
  EXPECT_EQ(luns[0].Id, 3);
  EXPECT_EQ(luns[0].VolumeID, contract::kVol);
  EXPECT_EQ(luns[0].TPGName, core::TPGName(1));
  auto [acls, aerr] = reader->ReadACLs(tgt);
  ASSERT_EQ(aerr, nullptr);
  ASSERT_EQ(acls.count(contract::kIni), 1u);
  // The view was added with 3 and 0 and returns as key 3, value 0, which pins down which side of
  // the mapping is the key.
  EXPECT_THAT(acls.at(contract::kIni).Views, ElementsAre(Pair(3, 0)));
  auto [portals, perr] = reader->ReadPortals(tgt);
  ASSERT_EQ(perr, nullptr);
  EXPECT_THAT(portals, ElementsAre(core::Portal{"10.0.0.1", 3260}));
  auto [users, uerr] = reader->ReadUsers(tgt);
  EXPECT_EQ(uerr, nullptr);
  EXPECT_THAT(users, IsEmpty());
  auto [sessions, serr] = reader->ReadSessions(tgt);
  EXPECT_EQ(serr, nullptr);
  EXPECT_THAT(sessions, IsEmpty());
  // The reads above worked from memory, as the saved file was already gone when Snapshot returned.
  EXPECT_THAT(TmpEntries(lio), IsEmpty());
}

// Two readers around one change: the older must keep answering without the second target.
TEST(ReaderShell, EachReaderKeepsItsOwnSnapshot) {
  testing::ShellLIO lio;
  const core::Target first = contract::MakeTarget("iqn.2020-01.io.orvane:first");
  const core::Target second = contract::MakeTarget("iqn.2020-01.io.orvane:second");
  ASSERT_EQ(lio.driver().CreateTarget(first), nullptr);
  auto before = lio.Snapshot();
  ASSERT_EQ(lio.driver().CreateTarget(second), nullptr);
  auto after = lio.Snapshot();
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  // Keeps the order in which ReadTargets returns the targets, so the checks below also cover
  // order.
  auto names = [](Reader& r) {
    auto [targets, err] = r.ReadTargets();
    EXPECT_EQ(err, nullptr);
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.WWN);
    return out;
  };
  EXPECT_THAT(names(*before), ElementsAre(first.WWN));
  EXPECT_THAT(names(*after), ElementsAre(first.WWN, second.WWN));
  // Listing the targets ran no shell command, so the save for the second snapshot is still the
  // last call.
  EXPECT_EQ(lio.tap().Calls().back()[0], "saveconfig");
  EXPECT_THAT(TmpEntries(lio), IsEmpty());
}

// Covers two ways a snapshot can fail: the shell refuses to save, and the temporary directory
// cannot be made.
TEST(ReaderShell, FailedSnapshotsLeaveNothingBehind) {
  testing::ShellLIO lio;
  lio.Faults(R"({"match":"saveconfig","action":"fail","exit":5,"stderr":"targetcli: full"})");
  auto [reader, err] = NewReader(lio.ReaderOpts());
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(base::ErrText(err), "Can't save tcm configuration; error: exit status 5");
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Unknown);
  EXPECT_THAT(TmpEntries(lio), IsEmpty());
  // Exactly one call means that a failed save is not tried again.
  ASSERT_EQ(lio.tap().Calls().size(), 1u);
  EXPECT_EQ(lio.tap().Calls()[0][0], "saveconfig");
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // name is chosen by mkdtemp.
  EXPECT_TRUE(lio.tap().Calls()[0][1].rfind(lio.root() + "/tmp/orvane-tcm", 0) == 0);

  ReaderOptions no_tmp = lio.ReaderOpts();
  // mkdtemp does not create parent directories, so a missing parent makes it fail before the shell
  // is called.
  no_tmp.tmp_dir = lio.root() + "/missing";
  auto [r2, err2] = NewReader(no_tmp);
  EXPECT_EQ(r2, nullptr);
  EXPECT_EQ(base::ErrText(err2).rfind("Can't create temp directory", 0), 0u) << base::ErrText(err2);
}

}  // namespace
}  // namespace tcm
