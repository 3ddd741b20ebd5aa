// iscsiadm and lsscsi under a root prefix, logging in to a kernel target that an emulator model
// serves on its control socket, as the other node's would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file.h"
#include "base/runner.h"
#include "base/test_files.h"
#include "standin/common/control.h"
#include "standin/common/state.h"
#include "standin/scst/control.h"
#include "standin/scst/model.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Names the target on both sides: SetUp adds it to the kernel model, and the tool gets it through
// -T.
const std::string kTarget = "iqn.2014-06.io.orvane.proxy.g1:0b0c500000000002-0";
// Goes into node.json, from where a login sends it to the target; RemoteSession looks for the
// session under this same name.
const std::string kInitiator = "iqn.1994-05.com.example:n1";
// Has no tag, which is the form the portals map and a login use; NewRecord appends ",1".
const std::string kPortal = "127.0.0.12:3260";

// Gives each test a fresh root directory for this node and an in-process kernel model for the
// other one. The tools run as separate processes, so what they remember between calls is in files
// under the root, while the target's side can be read and changed directly through kernel_.
class IscsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the parent directory of node.json as well as the one for the portals map.
    fs::create_directories(root_ + "/var/lib/orvane-standin/shared");
    // A login reads the initiator name and the address from here and refuses to run without an
    // initiator name.
    base::WriteText(
        root_ + "/var/lib/orvane-standin/node.json",
        R"({"name":"n1","run":"r","addr":"127.0.0.11","initiator":")" + kInitiator + "\"}");
    base::WriteText(dir_ + "/disk", "");
    // The other node's kernel: an enabled target with LUNs 0 and 3, the iSCSI service on.
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"handlers/vdisk_blockio/mgmt", "add_device v1 filename=" + dir_ + "/disk"},
             {"targets/iscsi/mgmt", "add_target " + kTarget},
             {"targets/iscsi/" + kTarget + "/luns/mgmt", "add v1 0"},
             {"targets/iscsi/" + kTarget + "/luns/mgmt", "add v1 3"},
             {"targets/iscsi/" + kTarget + "/enabled", "1"},
             {"targets/iscsi/enabled", "1"}}) {
      // The order of the writes matters: the device and the target must exist before a LUN can
      // join them.
      ASSERT_EQ(kernel_.Write(path, text, 0), 0) << path << " " << text;
    }
    // From here on the tool can reach kernel_ through the socket that the portals map below
    // assigns to kPortal.
    ASSERT_EQ(server_.Start(dir_ + "/ctl.sock"), nullptr);
    base::WriteText(
        root_ + "/var/lib/orvane-standin/shared/portals",
        "127.0.0.11:3260 n1 " + dir_ + "/none.sock\n" + kPortal + " n2 " + dir_ + "/ctl.sock\n");
  }
  void TearDown() override { server_.Stop(); }

  // Puts the root prefix ahead of the tool's own arguments and waits for the process to end.
  // Failure comes back in the result: err carries the exit status and err_text what the tool wrote
  // to standard error.
  base::RunResult Run(const std::string& bin, Argv args) {
    Argv argv = {bin, "--standin-root", root_};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::ProcessRunner().Run(argv, base::Stdout::kCapture);
  }
  base::RunResult Iscsiadm(Argv args) { return Run(ISCSIADM_BIN, std::move(args)); }
  base::RunResult Lsscsi(Argv args = {"-t"}) { return Run(LSSCSI_BIN, std::move(args)); }
  // Adds the tag because "-o new" refuses a portal without one. That tag 1 comes back as ",1" in
  // the session list and as "0x1" in lsscsi.
  void NewRecord(const std::string& portal = kPortal) {
    auto r = Iscsiadm({"-m", "node", "-o", "new", "-T", kTarget, "-p", portal + ",1"});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(r.err, nullptr) << r.err_text;
  }
  base::RunResult Login(const std::string& portal = kPortal) {
    return Iscsiadm({"-m", "node", "-T", kTarget, "-p", portal, "-l"});
  }
  // Tells whether this node shows the session: a login creates the directory, and a logout or a
  // rescan that finds the target gone removes it.
  bool ClassDir(int sid) {
    struct stat st;
    return ::stat((root_ + "/sys/class/iscsi_session/session" + std::to_string(sid)).c_str(),
                  &st) == 0;
  }
  // Tells whether the target's side holds a session of this initiator. It is also false when the
  // target itself does not exist.
  bool RemoteSession() {
    std::vector<base::DirEntry> entries;
    return kernel_.ReadDir("targets/iscsi/" + kTarget + "/sessions/" + kInitiator, &entries) == 0;
  }

  // Members are built in this order: the paths derive from tmp_, and server_ comes after kernel_
  // so that its handler never outlives the model it uses.
  base::TempDir tmp_{"iscsi_test"};
  const std::string dir_ = tmp_.dir();
  const std::string root_ = dir_ + "/root";
  standin::scst::Model kernel_;
  standin::common::ControlServer server_{
      [this](const nlohmann::json& req) { return standin::scst::Control(kernel_, req); }};
};

TEST_F(IscsiTest, LoginListRescanLogout) {
  NewRecord();
  NewRecord();  // the same target and portal: replaced, not doubled
  auto r = Login();
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  EXPECT_TRUE(ClassDir(1));
  EXPECT_TRUE(RemoteSession());
  std::string ip;
  // The directory is named after the address in node.json, which the login sends as "ip".
  EXPECT_EQ(
      kernel_.Read("targets/iscsi/" + kTarget + "/sessions/" + kInitiator + "/127.0.0.11/ip", &ip),
      0);
  EXPECT_EQ(ip, "127.0.0.11\n");

  r = Iscsiadm({"-m", "session"});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  EXPECT_EQ(r.out, "tcp: [1] 127.0.0.12:3260,1 " + kTarget + " (non-flash)\n");
  r = Lsscsi();
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  // For session 1, LUN 3 is listed as [11:0:0:3] with the device sd1_3.
  EXPECT_EQ(r.out, "[11:0:0:0] disk " + kTarget + ",t,0x1 /dev/standin/sd1_0\n" +
                       "[11:0:0:3] disk " + kTarget + ",t,0x1 /dev/standin/sd1_3\n");

  // A LUN added on the other side shows after a rescan.
  ASSERT_EQ(kernel_.Write("targets/iscsi/" + kTarget + "/luns/mgmt", "add v1 7", 0), 0);
  // The tool saved the LUN list at login, so the new LUN stays hidden until a rescan fetches the
  // list again.
  EXPECT_EQ(Lsscsi().out.find(":7]"), std::string::npos);
  r = Iscsiadm({"-m", "session", "-r", "1", "-R"});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  EXPECT_THAT(Lsscsi().out, ::testing::HasSubstr("[11:0:0:7] disk " + kTarget + ",t,0x1 "));

  // A logout ends the session on both sides, so both are checked.
  r = Iscsiadm({"-m", "session", "-r", "1", "-u"});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  EXPECT_FALSE(ClassDir(1));
  EXPECT_FALSE(RemoteSession());
  r = Iscsiadm({"-m", "session"});
  EXPECT_EQ(base::ExitStatusOf(r.err), 21);
  EXPECT_EQ(r.err_text, "iscsiadm: No active sessions.\n");
  EXPECT_EQ(Lsscsi().out, "");

  // The next login takes the next session number.
  ASSERT_EQ(Login().err, nullptr);
  // A logout does not give its number back: the counter went from 1 to 2 at the first login and
  // stayed there.
  EXPECT_TRUE(ClassDir(2));
  EXPECT_EQ(Iscsiadm({"-m", "session"}).out,
            "tcp: [2] 127.0.0.12:3260,1 " + kTarget + " (non-flash)\n");

  // Without -p the records of the target at every portal go. Session 2 is still logged in, as
  // deletion touches records only.
  ASSERT_EQ(Iscsiadm({"-m", "node", "-o", "delete", "-T", kTarget}).err, nullptr);
  r = Iscsiadm({"-m", "node", "-o", "delete", "-T", kTarget});
  EXPECT_EQ(base::ExitStatusOf(r.err), 21);
  EXPECT_EQ(r.err_text, "iscsiadm: No records found\n");
}

// The cases share one fixture and run in order, so the records and kernel settings of one case
// carry over to the next.
TEST_F(IscsiTest, Refusals) {
  const Argv login = {"-m", "node", "-T", kTarget, "-p", kPortal, "-l"};
  struct Case {
    std::string name;
    // Runs just before the command and changes the state left by the earlier cases.
    std::function<void()> prepare;
    std::string program;
    Argv args;
    int status;
    std::string error;  // part of standard error
  };
  // The first case must come before any that makes a record. "-o new" checks only the form of a
  // portal, so the unmapped and the silent portal are accepted as records and fail at login.
  const std::vector<Case> cases = {
      {"login without a record", [] {}, ISCSIADM_BIN, login, 21, "iscsiadm: No records found\n"},
      {"a bad portal",
       [] {},
       ISCSIADM_BIN,
       {"-m", "node", "-o", "new", "-T", kTarget, "-p", "127.0.0.12:3260"},
       1,
       "invalid portal"},
      {"a portal that is no number",
       [] {},
       ISCSIADM_BIN,
       {"-m", "node", "-o", "new", "-T", kTarget, "-p", "127.0.0.12:x,1"},
       1,
       "invalid portal"},
      {"a portal off the map",
       [this] { NewRecord("127.0.0.99:3260"); },
       ISCSIADM_BIN,
       {"-m", "node", "-T", kTarget, "-p", "127.0.0.99:3260", "-l"},
       1,
       "no route to portal"},
      {"a kernel that does not answer",
       [this] { NewRecord("127.0.0.11:3260"); },
       ISCSIADM_BIN,
       {"-m", "node", "-T", kTarget, "-p", "127.0.0.11:3260", "-l"},
       1,
       "cannot reach portal"},
      {"target disabled",
       [this] {
         // This record for kPortal also serves the next two cases, which do not make their own.
         NewRecord();
         ASSERT_EQ(kernel_.Write("targets/iscsi/" + kTarget + "/enabled", "0", 0), 0);
       },
       ISCSIADM_BIN, login, 1, "target disabled"},
      {"service off",
       [this] {
         // Enables the target again, so that the service is the only thing left to refuse the
         // login.
         ASSERT_EQ(kernel_.Write("targets/iscsi/" + kTarget + "/enabled", "1", 0), 0);
         ASSERT_EQ(kernel_.Write("targets/iscsi/enabled", "0", 0), 0);
       },
       ISCSIADM_BIN, login, 1, "iSCSI service off"},
      {"target absent",
       [this] {
         // Turns the service back on, so that the refusal comes from the missing target.
         ASSERT_EQ(kernel_.Write("targets/iscsi/enabled", "1", 0), 0);
         ASSERT_EQ(kernel_.Write("targets/iscsi/mgmt", "del_target " + kTarget, 0), 0);
       },
       ISCSIADM_BIN, login, 1, "target not found"},
      {"rescan of an unknown session",
       [] {},
       ISCSIADM_BIN,
       {"-m", "session", "-r", "9", "-R"},
       21,
       "iscsiadm: No session found.\n"},
      {"logout of an unknown session",
       [] {},
       ISCSIADM_BIN,
       {"-m", "session", "-r", "9", "-u"},
       21,
       "iscsiadm: No session found.\n"},
      {"an unknown option", [] {}, ISCSIADM_BIN, {"-m", "node", "--frob"}, 2, "iscsiadm: "},
      {"an unknown mode", [] {}, ISCSIADM_BIN, {"-m", "iface"}, 2, "unsupported mode"},
      {"lsscsi without -t", [] {}, LSSCSI_BIN, {}, 1, "lsscsi: "},
      {"lsscsi with more", [] {}, LSSCSI_BIN, {"-t", "-L"}, 1, "lsscsi: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto r = Run(c.program, c.args);
    EXPECT_EQ(base::ExitStatusOf(r.err), c.status);
    EXPECT_THAT(r.err_text, ::testing::HasSubstr(c.error));
    // Exactly one newline means that the tool explains a refusal in a single line.
    EXPECT_EQ(std::count(r.err_text.begin(), r.err_text.end(), '\n'), 1) << r.err_text;
  }
  // Nothing was left behind by the refused logins.
  EXPECT_FALSE(ClassDir(1));
  EXPECT_FALSE(RemoteSession());
  EXPECT_EQ(base::ExitStatusOf(Iscsiadm({"-m", "session"}).err), 21);
}

TEST_F(IscsiTest, ASecondLoginIsRefusedAndAGoneTargetDropsTheSession) {
  NewRecord();
  ASSERT_EQ(Login().err, nullptr);
  // Refused from the saved session list before the other node is contacted, hence the special
  // status 15.
  auto r = Login();
  EXPECT_EQ(base::ExitStatusOf(r.err), 15);
  EXPECT_THAT(r.err_text, ::testing::HasSubstr("already present"));

  // Power loss on the other side: the next rescan fails and the session goes with its class
  // directory.
  kernel_.Reset();
  // The control server still answers and reports the target as absent. That differs from an
  // unreachable node, where the rescan would fail but the session would stay. Here the tool saves
  // its state despite the error, so the removal lasts.
  r = Iscsiadm({"-m", "session", "-r", "1", "-R"});
  EXPECT_EQ(base::ExitStatusOf(r.err), 1);
  EXPECT_THAT(r.err_text, ::testing::HasSubstr("is gone"));
  EXPECT_FALSE(ClassDir(1));
  EXPECT_EQ(base::ExitStatusOf(Iscsiadm({"-m", "session"}).err), 21);
  EXPECT_EQ(Lsscsi().out, "");
}

TEST_F(IscsiTest, FaultRulesApplyToLogins) {
  NewRecord();
  // Written after NewRecord, so the first command it can hit is the login, whose arguments contain
  // " -l".
  base::WriteText(
      root_ + "/var/lib/orvane-standin/iscsiadm/faults",
      R"({"match":" -l","action":"fail","exit":8,"stderr":"iscsiadm: connection timed out"})"
      "\n");
  auto r = Login();
  EXPECT_EQ(base::ExitStatusOf(r.err), 8);
  EXPECT_EQ(r.err_text, "iscsiadm: connection timed out\n");
  EXPECT_FALSE(ClassDir(1));
  // The rule was used up by the first login, so the same command now goes through.
  r = Login();
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  // The failed login took no session number, so this one is still 1.
  EXPECT_TRUE(ClassDir(1));
}

// A target with incoming users takes a login only with the CHAP credentials of one of them, which
// the initiator presents from its node record's auth settings; the secret shows in no log.
TEST_F(IscsiTest, ChapLogins) {
  const std::string kUser = "proxy-1-0123456789abcdef";
  const std::string kSecret = "0123456789abcdef0123456789abcdef";
  const std::string kOldSecret = "fedcba9876543210fedcba9876543210";
  // Two users are registered, a current and a previous one, and either may log in with its own
  // secret.
  ASSERT_EQ(kernel_.Write(
                "targets/iscsi/mgmt",
                "add_target_attribute " + kTarget + " IncomingUser " + kUser + " " + kSecret, 0),
            0);
  ASSERT_EQ(kernel_.Write(
                "targets/iscsi/mgmt",
                "add_target_attribute " + kTarget + " IncomingUser proxy-0-old " + kOldSecret, 0),
            0);
  // Changes one setting per command, on the record for kTarget at kPortal, which must exist
  // already.
  auto set = [&](const std::string& name, const std::string& value) {
    return Iscsiadm({"-m", "node", "-T", kTarget, "-p", kPortal, "-o", "update", "-n",
                     "node.session.auth." + name, "-v", value});
  };
  struct Case {
    std::string name;
    // Applied in order, so a later value replaces an earlier one: CHAP followed by None leaves the
    // method at None, and no credentials are offered.
    std::vector<std::pair<std::string, std::string>> settings;  // on a fresh record
    bool taken;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, false},
      {"credentials without CHAP as the method",
       {{"username", kUser}, {"password", kSecret}},
       false},
      {"a wrong secret", {{"authmethod", "CHAP"}, {"username", kUser}, {"password", "x"}}, false},
      {"an unknown user",
       {{"authmethod", "CHAP"}, {"username", "someone"}, {"password", kSecret}},
       false},
      {"another user's secret",
       {{"authmethod", "CHAP"}, {"username", "proxy-0-old"}, {"password", kSecret}},
       false},
      {"CHAP switched off again",
       {{"authmethod", "CHAP"}, {"username", kUser}, {"password", kSecret}, {"authmethod", "None"}},
       false},
      {"the current user",
       {{"authmethod", "CHAP"}, {"username", kUser}, {"password", kSecret}},
       true},
      {"the previous user",
       {{"authmethod", "CHAP"}, {"username", "proxy-0-old"}, {"password", kOldSecret}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the credentials that the previous one stored.
    base::IgnoreError(Iscsiadm({"-m", "node", "-o", "delete", "-T", kTarget}).err);  // may be none
    NewRecord();
    for (const auto& [name, value] : c.settings) {
      auto r = set(name, value);
      ASSERT_EQ(r.err, nullptr) << r.err_text;
    }
    auto r = Login();
    if (!c.taken) {
      // Status 24 is kept for refused credentials; other refusals by the target give 1.
      EXPECT_EQ(base::ExitStatusOf(r.err), 24);
      EXPECT_THAT(r.err_text, ::testing::HasSubstr("authorization failure"));
      EXPECT_FALSE(RemoteSession());
      EXPECT_EQ(base::ExitStatusOf(Iscsiadm({"-m", "session"}).err), 21);
      continue;
    }
    ASSERT_EQ(r.err, nullptr) << r.err_text;
    EXPECT_TRUE(RemoteSession());
    auto [sessions, serr] =
        standin::common::ReadJsonFile(root_ + "/var/lib/orvane-standin/iscsi/state.json");
    ASSERT_EQ(serr, nullptr);
    // Refused logins take no number, but each accepted one does, so the number is read from the
    // state file. Index 0 is enough because each accepted session is logged out before the next
    // case.
    const int sid = sessions["sessions"][0]["sid"].get<int>();
    // Without this logout the next accepted case would fail with status 15 for a session already
    // present.
    ASSERT_EQ(Iscsiadm({"-m", "session", "-r", std::to_string(sid), "-u"}).err, nullptr);
  }

  // The settings name a record; a name the tool does not know is refused.
  auto r = Iscsiadm({"-m", "node", "-T", "iqn.2000-01.x:none", "-p", kPortal, "-o", "update", "-n",
                     "node.session.auth.username", "-v", kUser});
  EXPECT_EQ(base::ExitStatusOf(r.err), 21);
  // The record of the last case still exists, so it is the name that gets refused and not a
  // missing record.
  r = set("frob", "1");
  EXPECT_NE(r.err, nullptr);
  EXPECT_THAT(r.err_text, ::testing::HasSubstr("node.session.auth.frob"));

  auto [log, lerr] = base::ReadFile(root_ + "/var/lib/orvane-standin/iscsiadm/commands.log");
  ASSERT_EQ(lerr, nullptr);
  // Shows that the password commands were logged at all; otherwise the two checks below would pass
  // on an empty log.
  EXPECT_THAT(log, ::testing::HasSubstr("node.session.auth.password"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(kSecret)));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(kOldSecret)));
}

}  // namespace
