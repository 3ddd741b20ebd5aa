/*
 * Checks Reader against small sysfs-like trees written to a temporary directory: the key formats,
 * the listings built from them and the errors they give. ReaderFixture makes the files and links,
 * and reader() points a new Reader at that root. A test lays out its tree, reads it and compares;
 * some change a file midway to see the next read differ. Tests that install settings put default
 * ones back at the end, because the settings are shared by the whole process.
 */
#include "pkg/scst/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/test_files.h"
#include "pkg/core/errors.h"
#include "pkg/core/settings.h"

namespace scst {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Has the 36-character UUID form that VisitVolumes asks of a device name; a shorter name would be
// passed over.
constexpr char kVol[] = "0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8";
constexpr char kIQN[] = "iqn.2020-01.io.orvane:tgt";

// A kernel tree laid out by hand on the real file system, for the forms the emulator does not
// make.
class ReaderFixture : public ::testing::Test {
 protected:
  // Opening the stream truncates, so a second call for the same path replaces the text. The
  // temporary stream is closed at the end of the statement, so a read that follows sees the whole
  // text.
  void File(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void Dir(const std::string& rel) { std::filesystem::create_directories(root_ / rel); }
  // `to` is taken relative to the root and need not exist: Reader uses the link's text, so a
  // dangling link will do. Creating the parent directories is what makes the LUN directory itself.
  void Link(const std::string& rel, const std::string& to) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::filesystem::create_symlink(root_ / to, root_ / rel);
  }
  // Path of the test target's directory, or of something in it, relative to the root as File, Dir
  // and Link expect.
  std::string T(const std::string& rel = "") {
    return std::string("targets/iscsi/") + kIQN + (rel.empty() ? "" : "/" + rel);
  }
  core::Target Target() {
    core::Target t;
    t.WWN = kIQN;
    t.Fabric = std::string(core::FabricISCSI);
    return t;
  }

  // Declared before root_, which is initialized from it; members are initialized in declaration
  // order.
  base::TempDir tmp_{"scst-reader"};
  const std::filesystem::path root_ = tmp_.dir();
  // The authority is given, so these readers do not depend on the installed settings.
  Reader reader() { return Reader(Options{.root = root_.string()}, "io.orvane"); }
};

TEST_F(ReaderFixture, KeyForms) {
  struct Case {
    std::string text;
    std::string key;
  };
  // The "[key]" mark is dropped when it stands on a line after the value, along with trailing
  // newlines. A text that is nothing but "[key]" is kept as the value, and an empty file reads as
  // an empty key.
  for (const Case& c : {Case{"1\n[key]\n", "1"}, Case{"x\n\n", "x"}, Case{"a b\n", "a b"},
                        Case{"v\n[key]\n\n", "v"}, Case{"[key]\n", "[key]"}, Case{"", ""}}) {
    File("k", c.text);
    EXPECT_EQ(reader().readKey((root_ / "k").string()).value, c.key) << c.text;
  }
  // Longer than the one read that takes a whole attribute.
  const std::string text(10000, 'a');
  File("long", text + "\n");
  EXPECT_EQ(reader().readKey((root_ / "long").string()).value, text);
  EXPECT_THAT(base::ErrText(reader().readKey((root_ / "absent").string()).err),
              HasSubstr("can't read key"));
  // The mark must be gone before the number is parsed, or "1" would not be read as an integer or
  // as true.
  File("n", "1\n[key]\n");
  EXPECT_EQ(reader().readIntKey((root_ / "n").string()).value, 1);
  EXPECT_TRUE(reader().readBoolKey((root_ / "n").string()).value);
  // A number other than 1 is false, not an error; a text that is no number, as below, is an error.
  File("b", "2\n");
  EXPECT_FALSE(reader().readBoolKey((root_ / "b").string()).value);
  File("x", "yes\n");
  EXPECT_THAT(base::ErrText(reader().readBoolKey((root_ / "x").string()).err),
              HasSubstr("can't read bool key"));
  EXPECT_THAT(base::ErrText(reader().readIntKey((root_ / "x").string()).err),
              HasSubstr("strconv.Atoi: parsing \"yes\": invalid syntax"));
  EXPECT_THAT(base::ErrText(reader().readIntKey((root_ / "absent").string()).err),
              HasSubstr("can't read int key"));
  File("p", "3 0\n");
  EXPECT_EQ(reader().readPairKey((root_ / "p").string()).value,
            std::make_pair(int64_t{3}, int64_t{0}));
  // A third field is refused rather than ignored, and the message quotes the text.
  File("p3", "3 0 1\n");
  EXPECT_THAT(base::ErrText(reader().readPairKey((root_ / "p3").string()).err),
              HasSubstr("Invalid pair format 3 0 1"));
}

TEST_F(ReaderFixture, TargetsLunsPortalsAndUsers) {
  core::Settings s;
  // ReadUsers stores passwords sealed, so a sealing key has to be installed before it runs.
  s.ChapSealingKey = std::string(64, 'd');
  core::InstallSettings(s);
  File(T("rel_tgt_id"), "0\n");  // not configured yet: still read
  File(T("enabled"), "1\n");
  for (const char* n : {"0", "10", "2"})
    Link(T(std::string("luns/") + n + "/device"), "devices/vol-" + std::string(n));
  // A regular file among the LUN directories. If it were visited, its name would fail to parse as
  // a LUN id and ReadLuns would return an error.
  File(T("luns/mgmt"), "usage\n");
  File(T("allowed_portal"), "10.0.0.1\n[key]\n");
  File(T("IncomingUser"), "joe secret-one\n[key]\n");
  // The space in the password makes three fields, which readAccountKey refuses.
  File(T("IncomingUser1"), "ann secret two\n[key]\n");
  const std::string prefix = "iqn.2014-06.io.orvane.proxy.";
  // A target named exactly like the prefix, with forwarding on. It must still not count as a
  // redirect target, since that takes a longer name.
  File("targets/iscsi/" + prefix + "/rel_tgt_id", "3\n");
  File("targets/iscsi/" + prefix + "/forwarding", "1\n");
  File("targets/iscsi/" + prefix + "g1:n-1/rel_tgt_id", "4\n");
  File("targets/iscsi/" + prefix + "g1:n-1/forwarding", "1\n[key]\n");
  // Longer than the prefix but with forwarding off: the file is read and Redirect stays false.
  File("targets/iscsi/" + prefix + "g1:n-2/rel_tgt_id", "5\n");
  File("targets/iscsi/" + prefix + "g1:n-2/forwarding", "0\n");
  File("targets/qla2x00t/21:00:00:1b:32:a1:b2:c3/rel_tgt_id", "9\n");
  Dir("targets/iscsi/sessions");  // not a target

  auto [targets, terr] = reader().ReadTargets();
  ASSERT_EQ(terr, nullptr);
  std::vector<std::string> got;
  for (const auto& t : targets) {
    got.push_back(t.WWN + " " + std::to_string(t.RTPI) + " " + t.Fabric +
                  (t.Redirect ? " redirect" : ""));
  }
  // iSCSI targets come in name order, so "iqn.2014-06" goes before "iqn.2020-01", and the FC
  // target follows them. Its name is given in the stored "naa." form, not as the directory is
  // spelled.
  EXPECT_THAT(got, ElementsAre(prefix + " 3 ISCSI", prefix + "g1:n-1 4 ISCSI redirect",
                               prefix + "g1:n-2 5 ISCSI", std::string(kIQN) + " 0 ISCSI",
                               "naa.2100001b32a1b2c3 9 FC"));

  auto [luns, lerr] = reader().ReadLuns(Target());
  ASSERT_EQ(lerr, nullptr);
  std::vector<std::string> ids;
  for (const auto& l : luns) ids.push_back(std::to_string(l.Id) + "=" + l.VolumeID);
  // Name order, in which "10" comes before "2".
  EXPECT_THAT(ids, ElementsAre("0=vol-0", "10=vol-10", "2=vol-2"));

  auto [portals, perr] = reader().ReadPortals(Target());
  ASSERT_EQ(perr, nullptr);
  EXPECT_THAT(portals, ElementsAre(core::Portal{"10.0.0.1", 3260}));

  // Three fields: the error names the file, never its text.
  auto users = reader().ReadUsers(Target());
  EXPECT_THAT(base::ErrText(users.err),
              HasSubstr("Invalid account format " + (root_ / T("IncomingUser1")).string()));
  // Covers both accounts, as each password in the tree contains "secret".
  EXPECT_THAT(base::ErrText(users.err), Not(HasSubstr("secret")));
  // One malformed account fails the whole listing, so it has to go before "joe" can be read.
  std::filesystem::remove(root_ / T("IncomingUser1"));
  users = reader().ReadUsers(Target());
  ASSERT_EQ(users.err, nullptr);
  ASSERT_EQ(users.value.count("joe"), 1u);
  EXPECT_NE(users.value.at("joe").Password, "secret-one");  // sealed
  // Reading the password back needs the sealing key, so the default settings are restored after
  // this.
  EXPECT_EQ(users.value.at("joe").GetPassword().value, "secret-one");
  core::InstallSettings(core::Settings{});

  // No luns directory: no LUNs; no sessions directory: a failure.
  core::Target bare = Target();
  // This target has just its rel_tgt_id and forwarding files, so both directories are missing.
  bare.WWN = prefix + "g1:n-2";
  EXPECT_THAT(reader().ReadLuns(bare).value, IsEmpty());
  EXPECT_EQ(reader().ReadLuns(bare).err, nullptr);
  EXPECT_THAT(base::ErrText(reader().ReadSessions(bare).err),
              HasSubstr("Failed to read session for " + bare.WWN));
}

TEST_F(ReaderFixture, RedirectPrefixComesFromTheSettings) {
  core::Settings s;
  s.RedirectNamingAuthority = "com.example";
  core::InstallSettings(s);
  // Without an authority argument the constructor takes the one from the settings installed above.
  EXPECT_EQ(Reader(Options{.root = root_.string()}).RedirectPrefix(),
            "iqn.2014-06.com.example.proxy.");
  core::InstallSettings(core::Settings{});
}

TEST_F(ReaderFixture, ViewsVolumesAndPortGroups) {
  // LUN 3 of the target exports vol; the initiator sees it as 0. Another view's device is no
  // LUN of the target and keeps its shown number.
  Link(T("luns/3/device"), std::string("devices/") + kVol);
  Link(T("ini_groups/iqn.i:h/luns/0/device"), std::string("devices/") + kVol);
  Link(T("ini_groups/iqn.i:h/luns/5/device"), "devices/other");
  // ReadACLs looks into the group's luns directory and ignores initiators; the initiator's name
  // comes from the group directory.
  File(T("ini_groups/iqn.i:h/initiators/iqn.i:h"), "");
  auto [acls, aerr] = reader().ReadACLs(Target());
  ASSERT_EQ(aerr, nullptr);
  ASSERT_EQ(acls.count("iqn.i:h"), 1u);
  // The first number is the target's LUN, the second the one shown. The device shown as 0 is found
  // under LUN 3; the one shown as 5 is not found, so 5 stands for both.
  EXPECT_THAT(acls.at("iqn.i:h").Views, ElementsAre(Pair(3, 0), Pair(5, 5)));

  // The number parses and the link is readable, so it is AddView that refuses 300. One refused
  // view fails the whole read.
  Link(T("ini_groups/iqn.i:h/luns/300/device"), "devices/other");
  EXPECT_THAT(base::ErrText(reader().ReadACLs(Target()).err), HasSubstr("Failed read ACLs"));

  const std::string d = std::string("devices/") + kVol;
  File(d + "/filename", "/dev/loop3\n[key]\n");
  File(d + "/block", "2 0\n");
  File("devices/3:0:0:1/type", "0\n");  // a pass-through disk: no volume
  const std::string g = std::string("device_groups/") + kVol + "/target_groups/orvane_tpg_0/";
  File(g + "group_id", "1\n[key]\n");
  File(g + "preferred", "1\n[key]\n");
  File(g + "state", "nonoptimized\n[key]\n");
  // A regular file in the group directory, which must not be taken for a member target.
  File(g + "mgmt", "");
  File(g + std::string(kIQN) + "/rel_tgt_id", "7\n");
  // No IQN, so readTPG takes it for an FC target and stores it under its "naa." name.
  File(g + "21:00:00:1b:32:a1:b2:c3/rel_tgt_id", "9\n[key]\n");

  auto [vols, verr] = reader().ReadVolumes();
  ASSERT_EQ(verr, nullptr);
  // Two device directories exist, but "3:0:0:1" is not a UUID and is left out.
  ASSERT_EQ(vols.size(), 1u);
  const core::Volume& v = vols.at(kVol);
  EXPECT_EQ(v.Dev, "/dev/loop3");
  const core::TargetPortGroup& tpg = v.TPGS.at("orvane_tpg_0");
  EXPECT_EQ(tpg.Id, 1);
  EXPECT_TRUE(tpg.Preferred);
  EXPECT_EQ(tpg.AccessState, core::ActiveNonOptimized);
  ASSERT_EQ(tpg.Targets.size(), 2u);
  EXPECT_EQ(tpg.Targets.at(kIQN).Fabric, core::FabricISCSI);
  EXPECT_EQ(tpg.Targets.at(kIQN).RTPI, 7);
  EXPECT_EQ(tpg.Targets.at("naa.2100001b32a1b2c3").Fabric, core::FabricFC);
  EXPECT_EQ(tpg.Targets.at("naa.2100001b32a1b2c3").RTPI, 9);
  // The first number of "2 0".
  EXPECT_EQ(reader().ReadVolumeBlocks(kVol).value, 2);
  // A volume without a device group has no port groups.
  EXPECT_THAT(reader().ReadDeviceTPGS("1b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8").value, IsEmpty());
}

// Each device is handed on as it is read, before the next one is: a start that keeps a little
// of each never holds them all.
TEST_F(ReaderFixture, VolumesAreVisitedEachAsItIsRead) {
  // Sorts after kVol, "1" after "0", so it is the second one visited; the test depends on that
  // order.
  const std::string second = "1b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8";
  for (const std::string& id : {std::string(kVol), second}) {
    File("devices/" + id + "/filename", "/dev/loop1\n[key]\n");
    File("device_groups/" + id + "/target_groups/orvane_tpg_0/" + kIQN + "/rel_tgt_id", "7\n");
    File("device_groups/" + id + "/target_groups/orvane_tpg_0/group_id", "1\n");
    File("device_groups/" + id + "/target_groups/orvane_tpg_0/preferred", "0\n");
    File("device_groups/" + id + "/target_groups/orvane_tpg_0/state", "active\n");
  }
  std::vector<std::pair<std::string, std::string>> seen;  // id, device
  auto r = reader();
  auto err = r.VisitVolumes([&](core::Volume& v) {
    seen.emplace_back(v.VolumeID, v.Dev);
    // The port groups are already filled in when the visitor is called.
    EXPECT_EQ(v.TPGS.at("orvane_tpg_0").Targets.at(kIQN).RTPI, 7);
    // Changed after the first one's visit: the second is read only now.
    File("devices/" + second + "/filename", "/dev/loop2\n[key]\n");
    return base::Error();
  });
  ASSERT_EQ(err, nullptr);
  // "/dev/loop2" shows that the second filename was read after the first visit; had both been read
  // up front, it would be "/dev/loop1".
  EXPECT_THAT(seen, ElementsAre(Pair(kVol, "/dev/loop1"), Pair(second, "/dev/loop2")));

  // A visit's error ends the read.
  int visits = 0;
  err = r.VisitVolumes([&](core::Volume&) {
    ++visits;
    // Walk wraps the visitor's error with the directory, so the check below looks for the text
    // within the message.
    return base::NewError("enough");
  });
  EXPECT_THAT(base::ErrText(err), HasSubstr("enough"));
  // Two volumes exist, so a single visit shows that the second was not reached.
  EXPECT_EQ(visits, 1);
}

TEST_F(ReaderFixture, SessionsAndTheirAddresses) {
  const std::string s = T("sessions/iqn.i:h1/");
  File(s + "read_cmd_count", "0\n");
  // Two connections in one session. Both ip files are read, and the later in name order replaces
  // the earlier.
  File(s + "10.0.0.5/ip", "10.0.0.5\n");
  File(s + "10.0.0.6/ip", "10.0.0.6\n");
  File(s + "lun0/active_commands", "0\n");
  // A session with no connection directory: it is still listed, with an empty address.
  File(T("sessions/iqn.i:h2/write_cmd_count"), "0\n");
  auto [sessions, err] = reader().ReadSessions(Target());
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].WWN, "iqn.i:h1");
  EXPECT_EQ(sessions[0].Addr, "10.0.0.6");  // the last connection's
  EXPECT_EQ(sessions[0].Target, kIQN);
  EXPECT_EQ(sessions[1].Addr, "");

  // FC sessions are named in the stored form and have no address.
  File("targets/qla2x00t/21:00:00:1b:32:a1:b2:c3/sessions/21:00:00:24:ff:00:00:01/x", "0\n");
  core::Target fc;
  fc.WWN = "naa.2100001b32a1b2c3";
  fc.Fabric = std::string(core::FabricFC);
  auto fcs = reader().ReadSessions(fc);
  ASSERT_EQ(fcs.err, nullptr);
  ASSERT_EQ(fcs.value.size(), 1u);
  EXPECT_EQ(fcs.value[0].WWN, "naa.21000024ff000001");
}

}  // namespace
}  // namespace scst
