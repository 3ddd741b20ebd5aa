/*
 * Runs the targetcli program as a separate process for each command and checks its exit status,
 * its standard error and the files it leaves under a temporary root. That root stands for the
 * machine: the configfs tree, the module parameters and the logs all live below it. Nothing is
 * kept in memory between two commands, so a later command sees an earlier one only through those
 * files, and the order of commands within a test matters. Each test starts from an empty root of
 * its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/runner.h"
#include "base/test_files.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using json = nlohmann::json;

constexpr char kIQN[] = "iqn.2020-01.io.orvane:tgt";
constexpr char kIni[] = "iqn.1994-05.com.example:host1";
constexpr char kFC[] = "naa.5001405abcdef012";
// The directory for kFC: the sixteen digits after "naa." split into pairs by colons, so
// 5001405a... becomes 50:01:40:5a:..., followed by the one port group, tpgt_1.
constexpr char kFCDir[] = "qla2xxx/50:01:40:5a:bc:de:f0:12/tpgt_1";

// The members are public because the row checks below are lambdas that reach them through a
// TargetcliTest reference, which protected access would not allow from a derived test class.
class TargetcliTest : public ::testing::Test {
 public:
  // Puts the program and its root option before the caller's words, so a test spells a command
  // just as a user would type it. A failing command is not a test failure here; the caller looks
  // at err and err_text.
  base::RunResult Run(const Argv& args) {
    Argv argv = {TARGETCLI_BIN, "--standin-root", root_};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::ProcessRunner().Run(argv, base::Stdout::kCapture);
  }
  // ASSERT_EQ returns only from this helper, so after a failed command the test is marked failed
  // but its body still goes on to the next line.
  void MustRun(const Argv& args) {
    auto r = Run(args);
    ASSERT_EQ(r.err, nullptr) << r.err_text;
  }
  std::string Cfs(const std::string& rel) const {
    return root_ + "/sys/kernel/config/target/" + rel;
  }
  bool Exists(const std::string& rel) const { return fs::exists(Cfs(rel)); }
  // A value as the kernel shows it, without its line end; "(absent)" when missing.
  std::string Value(const std::string& rel) const {
    // The marker keeps a missing file apart from an empty one: a new ACL's password is expected to
    // be "", which must not pass when the file is not there.
    if (!Exists(rel)) return "(absent)";
    std::string v = base::ReadText(Cfs(rel));
    // Only one line end is dropped, so a value of several lines, such as kHist, keeps its inner
    // breaks.
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  void WriteSys(const std::string& abs, const std::string& text) {
    // A file stream does not create directories, so the parents have to exist first. The unnamed
    // stream closes at the end of its statement, so the text is on disk before the next command
    // starts.
    fs::create_directories(fs::path(root_ + abs).parent_path());
    std::ofstream(root_ + abs) << text;
  }
  // What the driver's Init sets.
  void Init() {
    // These settings have to outlive the process that sets them, since each later command is a new
    // one. With the default portal off, a target has just the portals a test creates. The log path
    // is taken below the root, where the password test reads it.
    MustRun({"set", "global", "auto_add_default_portal=false", "auto_enable_tpgt=false",
             "auto_save_on_exit=false", "auto_cd_after_create=false",
             "logfile=/var/log/orvane/targetcli.log"});
  }
  // Must stay above root_: members are initialised in the order they are declared, and root_ takes
  // its value from this one.
  base::TempDir tmp_{"targetcli_test"};
  const std::string root_ = tmp_.dir();
};

// The shell path and the configfs path of one port group differ: commands say "/iscsi/.../tpg1",
// while the directory is "iscsi/.../tpgt_1". kTpg is for arguments, kTree for Value() and
// Exists().
const std::string kTpg = std::string("/iscsi/") + kIQN + "/tpg1";
const std::string kTree = std::string("iscsi/") + kIQN + "/tpgt_1";
const std::string kAcl = kTpg + "/acls/" + kIni;
// Expected text of a fresh histogram: one zero plus the 36 added by the loop makes 37 on the first
// line, then a lone zero on the second. It has no final line end because Value() removes that.
const std::string kHist = [] {
  std::string z = "0";
  for (int i = 1; i < 37; ++i) z += " 0";
  return z + "\n0";
}();

// Each row runs after the rows above it, on one tree.
TEST_F(TargetcliTest, CommandsChangeTheTreeOrAreRefused) {
  // One command with its expected outcome. check looks at the tree after the command and is null
  // where the exit status and the message say enough.
  struct Row {
    Argv args;
    int exit;
    std::string err;  // standard error, exactly
    std::function<void(TargetcliTest&)> check;
  };
  using T = TargetcliTest;
  const std::string vol = "/backstores/block/vol1";
  const std::string bs = "core/iblock_0/vol1";
  const Row rows[] = {
      {{"set", "global", "colour=yes"}, 1, "targetcli: Unknown parameter colour\n", nullptr},
      {{"set", "global", "auto_add_default_portal=maybe"},
       1,
       "targetcli: Invalid value \"maybe\" for auto_add_default_portal: expected true or false\n",
       nullptr},
      {{"set", "global", "loglevel_file=info"}, 0, "", nullptr},
      {{"/iscsi", "set", "discovery_auth", "enable=0"},
       0,
       "",
       [](T& t) { EXPECT_EQ(t.Value("iscsi/discovery_auth/enforce_discovery_auth"), "0"); }},
      {{"/backstores/block", "create", "name=vol1", "dev=/dev/null", "wwn=0123456789abcdef"},
       0,
       "",
       [&](T& t) {
         EXPECT_EQ(t.Value(bs + "/udev_path"), "/dev/null");
         EXPECT_EQ(t.Value(bs + "/wwn/vpd_unit_serial"), "0123456789abcdef");
         // Creating the backstore also creates its default group, with id 0. That is why the group
         // made below uses tag 1 and why tag 0 is refused.
         EXPECT_EQ(t.Value(bs + "/alua/default_tg_pt_gp/tg_pt_gp_id"), "0");
         EXPECT_TRUE(t.Exists(bs + "/param/blkio_cgroup"));
         EXPECT_TRUE(t.Exists(bs + "/alua_user_helper"));
         EXPECT_TRUE(t.Exists("core/alua"));
       }},
      {{"/backstores/block", "create", "name=vol1", "dev=/dev/null", "wwn=0123456789abcdef"},
       1,
       "targetcli: Storage object block/vol1 exists\n",
       nullptr},
      {{"/backstores/block", "create", "name=vol2", "dev=/nonexistent/dev", "wwn=1"},
       1,
       "targetcli: Device \"/nonexistent/dev\" does not exist\n",
       [](T& t) { EXPECT_FALSE(t.Exists("core/iblock_1")); }},
      {{vol + "/alua", "create", "name=orvane_tpg_0", "tag=1"},
       0,
       "",
       [&](T& t) {
         const std::string g = bs + "/alua/orvane_tpg_0/";
         // The tag given on the command line becomes the group's id, so tag=1 reads back as 1.
         EXPECT_EQ(t.Value(g + "tg_pt_gp_id"), "1");
         // Starts at 0, so the later row that sets the state to 2 shows a real change.
         EXPECT_EQ(t.Value(g + "alua_access_state"), "0");
         EXPECT_EQ(t.Value(g + "alua_access_type"), "3");
         EXPECT_EQ(t.Value(g + "preferred"), "0");
         EXPECT_EQ(t.Value(g + "alua_support_transitioning"), "1");
       }},
      {{vol + "/alua", "create", "name=orvane_tpg_1", "tag=0"},
       1,
       "targetcli: The TPG Tag must be between 1 and 65535\n",
       [&](T& t) { EXPECT_FALSE(t.Exists(bs + "/alua/orvane_tpg_1")); }},
      {{vol + "/alua/orvane_tpg_0", "set", "alua", "alua_access_state=2"},
       0,
       "",
       [&](T& t) { EXPECT_EQ(t.Value(bs + "/alua/orvane_tpg_0/alua_access_state"), "2"); }},
      {{vol + "/alua/orvane_tpg_0", "set", "alua", "alua_access_state=7"},
       1,
       "targetcli: Invalid ALUA access state \"7\"\n",
       nullptr},
      {{vol + "/alua/orvane_tpg_9", "set", "alua", "alua_access_state=0"},
       1,
       "targetcli: No such path " + vol + "/alua/orvane_tpg_9\n",
       nullptr},
      {{"/iscsi", "create", kIQN},
       0,
       "",
       [](T& t) {
         // A new target starts disabled; a later row runs "enable" and expects 1 in this same
         // file.
         EXPECT_EQ(t.Value(kTree + "/enable"), "0");
         // The starting value matters to the row that sets this attribute to 0: had it been 0
         // already, that row would prove nothing.
         EXPECT_EQ(t.Value(kTree + "/attrib/demo_mode_write_protect"), "1");
         EXPECT_TRUE(t.Exists(kTree + "/np"));
         EXPECT_FALSE(t.Exists(kTree + "/np/0.0.0.0:3260"));  // the default portal is off
       }},
      {{"/iscsi", "create", kIQN},
       1,
       "targetcli: This Target already exists in configFS\n",
       nullptr},
      {{"/iscsi", "create", "iqn.2020-01.io.orvane:a/../b"},
       1,
       "targetcli: WWN not valid as: iqn, naa, eui: iqn.2020-01.io.orvane:a/../b\n",
       nullptr},
      {{kTpg, "set", "attribute", "demo_mode_write_protect=0", "authentication=1"},
       0,
       "",
       [](T& t) {
         // Both parameters came in one command, so each is checked to show that the command does
         // not stop after the first.
         EXPECT_EQ(t.Value(kTree + "/attrib/demo_mode_write_protect"), "0");
         EXPECT_EQ(t.Value(kTree + "/attrib/authentication"), "1");
       }},
      {{kTpg, "set", "attribute", "colour=1"}, 1, "targetcli: Unknown parameter colour\n", nullptr},
      {{kTpg + "/portals", "create", "10.0.0.1", "3260"},
       0,
       "",
       [](T& t) { EXPECT_TRUE(t.Exists(kTree + "/np/10.0.0.1:3260")); }},
      {{kTpg + "/portals", "create", "10.0.0.1", "3260"},
       1,
       "targetcli: This NetworkPortal already exists in configFS\n",
       nullptr},
      {{kTpg + "/portals", "delete", "0.0.0.0", "3260"},
       1,
       "targetcli: No such NetworkPortal in configfs: /sys/kernel/config/target/" + kTree +
           "/np/0.0.0.0:3260\n",
       nullptr},
      {{kTpg + "/luns", "create", vol, "lun3", "false"},
       0,
       "",
       [](T& t) {
         // The argument "lun3" becomes the directory lun_3. The later rows rely on this number:
         // the mapped LUN points at 3, and "lun3" is what gets deleted.
         const std::string lun = kTree + "/lun/lun_3/";
         EXPECT_EQ(t.Value(lun + "storage_object"), "/backstores/block/vol1");
         // A LUN begins in the default group; a later row moves it to orvane_tpg_0 and reads this
         // file again.
         EXPECT_EQ(t.Value(lun + "alua_tg_pt_gp"), "default_tg_pt_gp");
         EXPECT_EQ(t.Value(lun + "statistics/scsi_tgt_port/write_cmds"), "0");
         EXPECT_EQ(t.Value(lun + "statistics/scsi_tgt_port/sync_hist"), kHist);
       }},
      {{kTpg + "/luns", "create", vol, "lun4", "false"},
       1,
       "targetcli: lun for storage object block/vol1 already exists\n",
       nullptr},
      {{kTpg + "/luns", "create", "/backstores/block/nope", "lun5", "false"},
       1,
       "targetcli: No storage object named nope.\n",
       nullptr},
      {{kTpg + "/luns/lun3", "set", "alua", "alua_tg_pt_gp_name=orvane_tpg_0"},
       0,
       "",
       [](T& t) { EXPECT_EQ(t.Value(kTree + "/lun/lun_3/alua_tg_pt_gp"), "orvane_tpg_0"); }},
      {{kTpg + "/luns/lun3", "set", "alua", "alua_tg_pt_gp_name=orvane_tpg_5"},
       1,
       "targetcli: No such ALUA Target Port Group orvane_tpg_5\n",
       nullptr},
      {{kTpg + "/acls", "create", kIni, "false"},
       0,
       "",
       [](T& t) { EXPECT_EQ(t.Value(kTree + "/acls/" + kIni + "/auth/password"), ""); }},
      {{kTpg + "/acls", "create", kIni, "false"},
       1,
       "targetcli: This NodeACL already exists in configFS\n",
       nullptr},
      {{kAcl, "set", "auth", "password=Pa55-w0rd", "userid=alice"},
       0,
       "",
       [](T& t) {
         // The password was empty right after the ACL was created, so this value can only come
         // from the command just run.
         EXPECT_EQ(t.Value(kTree + "/acls/" + kIni + "/auth/password"), "Pa55-w0rd");
         EXPECT_EQ(t.Value(kTree + "/acls/" + kIni + "/auth/userid"), "alice");
       }},
      {{kAcl, "create", "0", "3"},
       0,
       "",
       [](T& t) { EXPECT_EQ(t.Value(kTree + "/acls/" + kIni + "/lun_0/tpg_lun"), "3"); }},
      {{kAcl, "create", "0", "3"}, 1, "targetcli: Mapped LUN 0 already exists\n", nullptr},
      {{kAcl, "create", "1", "9"}, 1, "targetcli: No TPG LUN 9\n", nullptr},
      {{kAcl + "/mapped_lun0", "ls"}, 0, "", nullptr},
      {{kAcl + "/mapped_lun1", "ls"},
       1,
       "targetcli: No such path " + kAcl + "/mapped_lun1\n",
       nullptr},
      {{"/backstores/block", "delete", "vol1"},
       1,
       "targetcli: Storage object block/vol1 is in use by a LUN\n",
       nullptr},
      {{kTpg, "enable"}, 0, "", [](T& t) { EXPECT_EQ(t.Value(kTree + "/enable"), "1"); }},
      {{"/qla2xxx", "create", kFC}, 1, "targetcli: No such path /qla2xxx\n", nullptr},
      {{}, 2, "targetcli: usage: targetcli [PATH] COMMAND [ARGS...]\n", nullptr},
      {{"/iscsi"}, 2, "targetcli: usage: targetcli PATH COMMAND [ARGS...]\n", nullptr},
      {{kTpg, "frobnicate"}, 2, "targetcli: no command \"frobnicate\" at " + kTpg + "\n", nullptr},
      // A LUN takes its views with it.
      {{kTpg + "/luns", "delete", "lun3"},
       0,
       "",
       [](T& t) {
         EXPECT_FALSE(t.Exists(kTree + "/lun/lun_3"));
         // Mapped LUN 0 pointed at TPG LUN 3, so it goes too, and the row that deletes it by hand
         // is then refused. With the LUN gone, vol1 is no longer in use and its deletion, refused
         // earlier, succeeds at the end.
         EXPECT_FALSE(t.Exists(kTree + "/acls/" + kIni + "/lun_0"));
       }},
      {{kTpg + "/luns", "delete", "lun3"},
       1,
       "targetcli: No such LUN in configfs: /sys/kernel/config/target/" + kTree + "/lun/lun_3\n",
       nullptr},
      {{kAcl, "delete", "0"}, 1, "targetcli: No such mapped LUN 0\n", nullptr},
      {{kTpg + "/acls", "delete", kIni},
       0,
       "",
       [](T& t) { EXPECT_FALSE(t.Exists(kTree + "/acls/" + kIni)); }},
      {{kTpg + "/acls", "delete", kIni},
       1,
       "targetcli: No such NodeACL in configfs: /sys/kernel/config/target/" + kTree + "/acls/" +
           kIni + "\n",
       nullptr},
      {{"/iscsi", "delete", kIQN},
       0,
       "",
       [](T& t) { EXPECT_FALSE(t.Exists(std::string("iscsi/") + kIQN)); }},
      {{"/iscsi", "delete", kIQN},
       1,
       std::string("targetcli: No such Target in configfs: /sys/kernel/config/target/iscsi/") +
           kIQN + "\n",
       nullptr},
      {{std::string("/iscsi/") + kIQN, "ls"},
       1,
       std::string("targetcli: No such path /iscsi/") + kIQN + "\n",
       nullptr},
      {{"/backstores/block", "delete", "vol1"},
       0,
       "",
       [](T& t) { EXPECT_FALSE(t.Exists("core/iblock_0")); }},
      {{"/backstores/block", "delete", "vol1"},
       1,
       "targetcli: No storage object named vol1.\n",
       nullptr},
  };
  Init();
  for (const Row& row : rows) {
    std::string name;
    for (const auto& a : row.args) name += a + " ";
    // All rows share the same expectations below, so the trace is what tells which command failed.
    SCOPED_TRACE(name);
    auto r = Run(row.args);
    EXPECT_EQ(base::ExitStatusOf(r.err), row.exit);
    // Compared for successes as well, so a command that works must print nothing to standard
    // error.
    EXPECT_EQ(r.err_text, row.err);
    // Calling an empty std::function throws, so rows without a check are skipped here.
    if (row.check) row.check(*this);
  }
}

// Switches off two access states in a group's own files and checks that the command obeys them,
// then checks how backstores are numbered as they come and go.
TEST_F(TargetcliTest, AluaStatesAGroupDoesNotSupportAreRefused) {
  Init();
  MustRun({"/backstores/block", "create", "name=v", "dev=/dev/null", "wwn=1"});
  MustRun({"/backstores/block/v/alua", "create", "name=g", "tag=2"});
  // What the driver does to every group: only the optimized and standby states stay.
  const std::string g = Cfs("core/iblock_0/v/alua/g/");
  // Written straight to the file, without the tool. The next command is a new process and has to
  // read the flag from the tree to refuse the state.
  std::ofstream(g + "alua_support_active_nonoptimized") << "0";
  std::ofstream(g + "alua_support_unavailable") << "0";
  struct Case {
    const char* state;
    int exit;
  };
  // States 1 and 3 belong to the two flags just cleared and fail; 2, 0 and 14 are still accepted.
  // The order matters, because the last accepted state is the one read back after the loop.
  for (const Case& c : {Case{"1", 1}, Case{"3", 1}, Case{"2", 0}, Case{"0", 0}, Case{"14", 0}}) {
    auto r = Run(
        {"/backstores/block/v/alua/g", "set", "alua", std::string("alua_access_state=") + c.state});
    EXPECT_EQ(base::ExitStatusOf(r.err), c.exit) << c.state << ": " << r.err_text;
  }
  EXPECT_EQ(Value("core/iblock_0/v/alua/g/alua_access_state"), "14");
  // The next backstore takes the lowest free HBA.
  MustRun({"/backstores/block", "create", "name=w", "dev=/dev/null", "wwn=2"});
  // v holds iblock_0, so w gets iblock_1. Once v is deleted, x takes the freed 0 and not 2.
  EXPECT_TRUE(Exists("core/iblock_1/w"));
  MustRun({"/backstores/block", "delete", "v"});
  MustRun({"/backstores/block", "create", "name=x", "dev=/dev/null", "wwn=3"});
  EXPECT_TRUE(Exists("core/iblock_0/x"));
}

// Leaves out Init() on purpose, so the shell's own defaults apply, then takes a Fibre Channel
// target from creation to deletion.
TEST_F(TargetcliTest, DefaultPortalAndFibreChannel) {
  // Without preferences the shell adds the default portal, as the real one does.
  MustRun({"/iscsi", "create", kIQN});
  EXPECT_TRUE(Exists(kTree + "/np/0.0.0.0:3260"));
  MustRun({kTpg + "/portals", "delete", "0.0.0.0", "3260"});
  EXPECT_FALSE(Exists(kTree + "/np/0.0.0.0:3260"));

  // "/qla2xxx" is there while the FC driver is out of initiator mode.
  WriteSys("/sys/module/qla2xxx/parameters/qlini_mode", "enabled\n");
  // The same command is run before and after the parameter changes, so the mode alone decides
  // whether the path exists.
  EXPECT_EQ(base::ExitStatusOf(Run({"/qla2xxx", "ls"}).err), 1);
  WriteSys("/sys/module/qla2xxx/parameters/qlini_mode", "disabled\n");
  MustRun({"/qla2xxx", "ls"});
  MustRun({"/qla2xxx", "create", kFC});
  EXPECT_EQ(Value(std::string(kFCDir) + "/enable"), "0");
  // Fibre Channel targets have no network portals, so the directory is missing and the "/portals"
  // path further down is refused.
  EXPECT_FALSE(Exists(std::string(kFCDir) + "/np"));
  MustRun({std::string("/qla2xxx/") + kFC, "ls"});
  EXPECT_EQ(Run({"/qla2xxx", "create", kFC}).err_text,
            "targetcli: This Target already exists in configFS\n");
  auto r = Run({"/qla2xxx", "create", "naa.12"});
  EXPECT_EQ(base::ExitStatusOf(r.err), 1);
  // Too few digits after "naa.". The message lists naa alone, while the iSCSI one offers iqn, naa
  // and eui.
  EXPECT_EQ(r.err_text, "targetcli: WWN not valid as: naa: naa.12\n");
  EXPECT_EQ(base::ExitStatusOf(Run({std::string("/qla2xxx/") + kFC + "/portals", "ls"}).err), 1);
  MustRun({"/qla2xxx", "delete", kFC});
  // Looks at the target's directory, one level above tpgt_1, so an emptied but remaining target
  // would fail.
  EXPECT_FALSE(Exists("qla2xxx/50:01:40:5a:bc:de:f0:12"));
}

TEST_F(TargetcliTest, PasswordsAreMaskedInTheLogs) {
  Init();
  MustRun({"/iscsi", "create", kIQN});
  MustRun({kTpg + "/acls", "create", kIni, "false"});
  MustRun({kAcl, "set", "auth", "mutual_password=Mutual-S3cret"});
  MustRun({kTpg, "set", "auth", "userid=bob", "password=Tpg-S3cret"});
  // Refused for its unknown parameter, yet it carries a password too: a command that fails must
  // not put one in the logs either.
  auto r = Run({kAcl, "set", "auth", "password=Refused-S3cret", "colour=1"});
  EXPECT_EQ(r.err_text, "targetcli: Unknown parameter colour\n");

  const std::string logfile = base::ReadText(root_ + "/var/log/orvane/targetcli.log");
  // The line must match up to its end, so nothing may follow the star. In the next check
  // userid=bob stays readable: just the password values are hidden.
  EXPECT_NE(logfile.find("targetcli " + kAcl + " set auth mutual_password=*\n"), std::string::npos)
      << logfile;
  EXPECT_NE(logfile.find("targetcli " + kTpg + " set auth userid=bob password=*\n"),
            std::string::npos)
      << logfile;
  // A second log, kept apart from the one set in Init(), with each argument in quotes.
  const std::string commands =
      base::ReadText(root_ + "/var/lib/orvane-standin/targetcli/commands.log");
  EXPECT_NE(commands.find("\"mutual_password=*\""), std::string::npos) << commands;
  for (const std::string& text : {logfile, commands}) {
    for (const char* secret : {"Mutual-S3cret", "Tpg-S3cret", "Refused-S3cret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

// Builds a tree with the parts a saved file can hold, each after what it depends on: the volume
// before its group and LUN, the LUN before the mapped LUN.
TEST_F(TargetcliTest, SaveconfigWritesTheTree) {
  Init();
  WriteSys("/sys/module/qla2xxx/parameters/qlini_mode", "disabled");
  MustRun({"/backstores/block", "create", "name=vol1", "dev=/dev/null", "wwn=0123456789abcdef"});
  MustRun({"/backstores/block/vol1/alua", "create", "name=orvane_tpg_0", "tag=1"});
  MustRun({"/backstores/block/vol1/alua/orvane_tpg_0", "set", "alua", "alua_access_state=2"});
  // Set in the file and not by a command, so "preferred": 1 in the result shows that saveconfig
  // reads the tree itself.
  std::ofstream(Cfs("core/iblock_0/vol1/alua/orvane_tpg_0/preferred")) << "1";
  MustRun({"/iscsi", "create", kIQN});
  MustRun({kTpg + "/portals", "create", "10.0.0.1", "3260"});
  MustRun({kTpg + "/luns", "create", "/backstores/block/vol1", "lun10", "false"});
  MustRun({kTpg + "/luns/lun10", "set", "alua", "alua_tg_pt_gp_name=orvane_tpg_0"});
  MustRun({kTpg + "/acls", "create", kIni, "false"});
  MustRun({kAcl, "set", "auth", "password=never-saved"});
  MustRun({kAcl, "create", "0", "10"});
  MustRun({kTpg, "enable"});
  MustRun({"/qla2xxx", "create", kFC});
  // The path already contains the root and is used as given, so the tool does not put the root in
  // front of it again.
  const std::string file = root_ + "/core.json";
  MustRun({"saveconfig", file});

  // Compared as parsed JSON, so spacing and the order of keys do not matter, but the order of
  // array elements does: the iscsi target must come before the qla2xxx one.
  const json want = json::parse(R"({
    "storage_objects": [
      {"name": "vol1", "dev": "/dev/null", "wwn": "0123456789abcdef", "plugin": "block",
       "alua_tpgs": [
         {"name": "default_tg_pt_gp", "tg_pt_gp_id": 0, "alua_access_state": 0, "preferred": 0},
         {"name": "orvane_tpg_0", "tg_pt_gp_id": 1, "alua_access_state": 2, "preferred": 1}]}],
    "targets": [
      {"wwn": "iqn.2020-01.io.orvane:tgt", "fabric": "iscsi",
       "tpgs": [{"tag": 1, "enable": true,
                 "luns": [{"index": 10, "storage_object": "/backstores/block/vol1",
                           "alua_tg_pt_gp_name": "orvane_tpg_0"}],
                 "node_acls": [{"node_wwn": "iqn.1994-05.com.example:host1",
                                "mapped_luns": [{"index": 0, "tpg_lun": 10,
                                                 "write_protect": false}]}],
                 "portals": [{"ip_address": "10.0.0.1", "port": 3260}]}]},
      {"wwn": "naa.5001405abcdef012", "fabric": "qla2xxx",
       "tpgs": [{"tag": 1, "enable": false, "luns": [], "node_acls": [], "portals": []}]}],
    "fabric_modules": []
  })");
  const std::string text = base::ReadText(file);
  // With exceptions off, text that is not JSON gives a discarded value, which differs from want,
  // so the test fails and prints the text instead of throwing.
  EXPECT_EQ(json::parse(text, nullptr, false), want) << text;
  EXPECT_EQ(text.find("never-saved"), std::string::npos);
  // A file that cannot be written is refused.
  auto r = Run({"saveconfig", root_ + "/missing/core.json"});
  EXPECT_EQ(base::ExitStatusOf(r.err), 1);
  EXPECT_EQ(r.err_text, "targetcli: Could not write " + root_ + "/missing/core.json\n");
}

}  // namespace
