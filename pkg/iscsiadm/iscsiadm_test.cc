/*
 * Checks the parsing of iscsiadm and lsscsi text and the exact command lines the initiator issues,
 * without starting either program. The parsers get literal text. Tests of commands give the
 * Initiator a RecordingRunner, which answers with scripted output or exit statuses and keeps the
 * argument lists for comparison; a run with no script succeeds. Only the IsActive test works on
 * the file system, inside a temporary directory. The CHAP test redirects the shared logger and has
 * to put its output and level back.
 */
#include "pkg/iscsiadm/iscsiadm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/log_capture.h"
#include "base/recording_runner.h"
#include "base/test_files.h"
#include "pkg/core/log.h"

namespace iscsiadm {
namespace {

using ::testing::HasSubstr;

// The id is printed in lower-case hex without padding: 255 gives 0xff and 10 gives 0xa. String
// keeps it decimal.
TEST(DiscoveredTarget, TagAndText) {
  struct Case {
    int32_t id;
    std::string tag;
  };
  for (const Case& c :
       {Case{1, "iqn.x,t,0x1"}, Case{255, "iqn.x,t,0xff"}, Case{10, "iqn.x,t,0xa"}}) {
    DiscoveredTarget t{"10.1.1.1:3260", c.id, "iqn.x"};
    EXPECT_EQ(t.Tag(), c.tag);
  }
  EXPECT_EQ((DiscoveredTarget{"10.1.1.1:3260", 1, "iqn.x"}.String()), "10.1.1.1:3260,1 iqn.x");
}

// Eleven lines go in and three sessions come out, in input order, so a bad line costs only itself.
// The last line has a tab, runs of spaces, surplus words and no final newline, and still parses.
TEST(ParseSessions, KeepsTheLinesThatParse) {
  const std::string out =
      "tcp: [3] 10.1.1.1:3260,1 iqn.x (non-flash)\n"
      "tcp: [12] [fe80::1]:3260,1 iqn.y\n"
      "iser: [4] 10.1.1.1:3260,1 iqn.z (non-flash)\n"  // another protocol, four fields
      "tcp: [5] 10.1.1.1:3260,1\n"                     // too short
      "tcp: [x] 10.1.1.1:3260,1 iqn.z\n"               // bad session number
      "tcp: [4294967296] 10.1.1.1:3260,1 iqn.z\n"      // beyond 32 bits
      "tcp: [6] 10.1.1.1:3260 iqn.z\n"                 // no portal group tag
      "tcp: [7] 10.1.1.1:3260,1,2 iqn.z\n"             // two commas
      "tcp: [8] 10.1.1.1:3260,q iqn.z\n"               // tag not a number
      "\n"
      "tcp:\t[9]   10.2.2.2:3261,255   iqn.w extra words here";
  // The IPv6 portal keeps its brackets, because only the session number is trimmed of them.
  EXPECT_THAT(ParseSessions(out),
              ::testing::ElementsAre(Session{"tcp", 3, {"10.1.1.1:3260", 1, "iqn.x"}},
                                     Session{"tcp", 12, {"[fe80::1]:3260", 1, "iqn.y"}},
                                     Session{"tcp", 9, {"10.2.2.2:3261", 255, "iqn.w"}}));
  EXPECT_THAT(ParseSessions(""), ::testing::IsEmpty());
}

// Wrong shapes give the parser's own message, while a bad id passes on the number parser's error
// unchanged. 2147483648 is one more than a signed 32-bit id can hold.
TEST(NewDiscoveredTarget, Refusals) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"10.1.1.1:3260,1", "bad target format"},
      {"10.1.1.1:3260,1 iqn.x more", "bad target format"},
      {"10.1.1.1:3260 iqn.x", "bad target format"},
      {"a,1,2 iqn.x", "bad target format"},
      {"a,one iqn.x", "strconv.ParseInt: parsing \"one\": invalid syntax"},
      {"a,2147483648 iqn.x", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
  };
  for (const Case& c : cases) {
    auto [t, err] = NewDiscoveredTarget(c.text);
    EXPECT_EQ(base::ErrText(err), c.error) << c.text;
  }
}

TEST(ParseScsiDevices, SelectsTheTagsDisks) {
  const std::string tag = "iqn.x,t,0x1";
  struct Case {
    std::string name, out;
    // Compared only when the row expects success; failing rows leave it empty.
    std::map<std::string, ISCSIDevice> want;
    // "<nil>" is the text ErrText gives for no error.
    std::string error;
  };
  // The five-field row is a cd/dvd line, which the type filter would have skipped: its failure
  // shows that fields are counted before filtering. The iqn.xy row shows that the tag is matched
  // whole and not as a prefix.
  const Case cases[] = {
      {"the disk of the tag",
       "[7:0:0:12] disk iqn.x,t,0x1 /dev/sdc\n",
       {{"7:0:0:12", {"7:0:0:12", "/dev/sdc", 12}}},
       "<nil>"},
      {"other types and tags passed over",
       "[7:0:0:1]  cd/dvd  iqn.x,t,0x1  /dev/sr0\n"
       "[7:0:0:2] enclosu iqn.x,t,0x1 -\n"
       "[8:0:0:3] disk iqn.x,t,0x2 /dev/sdd\n"
       "[9:0:0:4] disk iqn.xy,t,0x1 /dev/sde\n"
       "[7:0:0:5] disk iqn.x,t,0x1 /dev/sdf",
       {{"7:0:0:5", {"7:0:0:5", "/dev/sdf", 5}}},
       "<nil>"},
      {"nothing", "", {}, "<nil>"},
      {"five fields of any type",
       "[7:0:0:1] cd/dvd iqn.x,t,0x1 /dev/sr0 x\n",
       {},
       "unexpected output from lsscsi"},
      {"three fields", "[7:0:0:12] disk /dev/sdc\n", {}, "unexpected output from lsscsi"},
      {"a blank line",
       "[7:0:0:12] disk iqn.x,t,0x1 /dev/sdc\n\n",
       {},
       "unexpected output from lsscsi"},
      {"an address of three parts",
       "[7:0:12] disk iqn.x,t,0x1 /dev/sdc\n",
       {},
       "Bad format of device ID"},
      {"a LUN that is no number",
       "[7:0:0:x] disk iqn.x,t,0x1 /dev/sdc\n",
       {},
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto [devices, err] = ParseScsiDevices(c.out, tag);
    EXPECT_EQ(base::ErrText(err), c.error) << c.name;
    if (err == nullptr) {
      EXPECT_EQ(devices, c.want) << c.name;
    }
  }
  auto [dev, err] = NewISCSIDevice("7:0:3:12", "/dev/sdc");
  ASSERT_EQ(err, nullptr);
  // The target part is 3 here, so the prefix shows that just the LUN is cut off.
  EXPECT_EQ(dev.GetPrefix(), "7:0:3");
  EXPECT_EQ(dev.Lun, 12u);
}

TEST(ParseScsiDevices, StopsAtAnOverlongLine) {
  // 70000 characters exceed the limit of 64 * 1024 = 65536. Were the long line parsed, its single
  // field would fail the whole listing; instead reading ends there, so the disk before it is kept
  // and the one after it is never reached.
  const std::string out = "[7:0:0:1] disk iqn.x,t,0x1 /dev/sdb\n" + std::string(70000, 'x') +
                          "\n[7:0:0:2] disk iqn.x,t,0x1 /dev/sdc\n";
  auto [devices, err] = ParseScsiDevices(out, "iqn.x,t,0x1");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(devices.size(), 1u);
}

class InitiatorTest : public ::testing::Test {
 protected:
  // Declared before ini_, which keeps a reference to it, so that it is built first and destroyed
  // last.
  base::RecordingRunner runner_;
  // The class directory is one that should not exist, which keeps these tests independent of the
  // host's own sessions.
  Initiator ini_{{.session_class = "/nonexistent-class", .runner = &runner_}};
};

TEST_F(InitiatorTest, AddTargetTrimsTheName) {
  auto [t, err] = ini_.AddTarget(base::Background(), "  iqn.x:a \t", "10.0.0.2:3260", 1);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(t, (DiscoveredTarget{"10.0.0.2:3260", 1, "iqn.x:a"}));
  // Deleting trims the name again, since a target may be built by hand and not by AddTarget. The
  // expected commands also differ in scope: the record is created for "portal,id", but deleted
  // with no portal at all.
  ASSERT_EQ(ini_.DeleteTarget(base::Background(), {"10.0.0.2:3260", 1, " iqn.x:a "}), nullptr);
  EXPECT_EQ(runner_.Calls(),
            (std::vector<base::Argv>{
                {"/usr/sbin/iscsiadm", "-m", "node", "-o", "new", "-T", "iqn.x:a", "-p",
                 "10.0.0.2:3260,1"},
                {"/usr/sbin/iscsiadm", "-m", "node", "-o", "delete", "-T", "iqn.x:a"}}));
}

TEST_F(InitiatorTest, LoginFindsTheSessionByTag) {
  const DiscoveredTarget target{"10.0.0.2:3260", 1, "iqn.x:a"};
  // The login names the portal without its group tag, unlike the command that creates the record.
  const base::Argv login = {"/usr/sbin/iscsiadm", "-m", "node", "-T", "iqn.x:a", "-p",
                            "10.0.0.2:3260",      "-l"};
  const base::Argv list = {"/usr/sbin/iscsiadm", "-m", "session"};
  struct Case {
    std::string name, sessions;
    // A failed login returns a default Session, whose ID is 0, so the same comparison serves both
    // outcomes.
    int32_t want_id;    // 0: the login fails
    std::string error;  // "<nil>": none
    int login_exit = 0;
  };
  const Case cases[] = {
      // Another address of the same target and tag still counts: the tag is what matters.
      {"found under another portal",
       "tcp: [1] 10.9.9.9:3260,2 iqn.x:a (non-flash)\n"
       "tcp: [4] 10.0.0.3:3260,1 iqn.x:a (non-flash)\n",
       4, "<nil>"},
      {"only another tag", "tcp: [1] 10.0.0.2:3260,2 iqn.x:a (non-flash)\n", 0,
       "Can't find active session for target :iqn.x:a,t,0x1"},
      // The kernel kept the session of a monitor that restarted.
      {"session exists", "tcp: [3] 10.0.0.2:3260,1 iqn.x:a (non-flash)\n", 3, "<nil>", 15},
      {"session exists but not listed", "", 0,
       "Can't find active session for target :iqn.x:a,t,0x1", 15},
  };
  for (const Case& c : cases) {
    // A fresh runner for each case, so that no script or recorded call carries over from the one
    // before.
    base::RecordingRunner runner;
    runner.On(list, {.out = c.sessions});
    // A login without a script succeeds, so only the cases with status 15 need one.
    if (c.login_exit != 0) {
      runner.On(login, {.err_text = "iscsiadm: session exists\n", .exit = c.login_exit});
    }
    Initiator ini({.runner = &runner});
    auto [s, err] = ini.Login(base::Background(), target);
    EXPECT_EQ(base::ErrText(err), c.error) << c.name;
    EXPECT_EQ(s.ID, c.want_id) << c.name;
    // The list follows the login in every case: status 15 does not end the call, and success alone
    // does not prove that a session is there.
    EXPECT_EQ(runner.Calls(), (std::vector<base::Argv>{login, list})) << c.name;
    // The last run is the list, whose output must be captured to be parsed.
    EXPECT_EQ(runner.StdoutModes().back(), base::Stdout::kCapture);
  }
}

TEST_F(InitiatorTest, FailuresOfTheRunsAreReturned) {
  // Matching by prefix lets a script cover several commands. This one catches the login, and the
  // next catches the session list, the rescan and the logout alike.
  runner_.On({"/usr/sbin/iscsiadm", "-m", "node", "-T"},
             {.err_text = "iscsiadm: No records found\n", .exit = 21}, base::Match::kPrefix);
  runner_.On({"/usr/sbin/iscsiadm", "-m", "session"},
             {.err_text = "iscsiadm: No active sessions.\n", .exit = 21}, base::Match::kPrefix);
  runner_.On({"/usr/bin/lsscsi"}, {.exit = 1}, base::Match::kPrefix);
  const DiscoveredTarget target{"10.0.0.2:3260", 1, "iqn.x:a"};
  // Status 21 is not the "session exists" status, so Login returns at once and never asks for the
  // list.
  EXPECT_EQ(base::ExitStatusOf(ini_.Login(base::Background(), target).err), 21);
  EXPECT_EQ(base::ExitStatusOf(ini_.ListSessions().err), 21);
  const Session s{"tcp", 7, target};
  EXPECT_EQ(base::ExitStatusOf(ini_.Rescan(base::Background(), s)), 21);
  EXPECT_EQ(base::ExitStatusOf(ini_.Close(base::Background(), s)), 21);
  EXPECT_EQ(base::ExitStatusOf(ini_.ListDevices(target.Tag()).err), 1);
  // Login and ListSessions made one call each, at 0 and 1, which puts the rescan at 2 and the
  // logout at 3. A login that went on to list would shift these positions.
  EXPECT_EQ(runner_.Calls()[2],
            (base::Argv{"/usr/sbin/iscsiadm", "-m", "session", "-r", "7", "-R"}));
  EXPECT_EQ(runner_.Calls()[3],
            (base::Argv{"/usr/sbin/iscsiadm", "-m", "session", "-r", "7", "-u"}));
}

// The CHAP credentials go into the target's node record before a login; the secret is in no
// trace and no error line.
TEST_F(InitiatorTest, SetChapWritesTheRecordAndHidesTheSecret) {
  auto log = std::make_shared<base::LogCapture>();
  auto old = core::Log().GetOutput();
  core::Log().SetOutput(log);
  const base::Level level = core::Log().GetLevel();
  // Commands are traced at debug level, so a higher level would leave the masked command out of
  // the captured text.
  core::Log().SetLevel(base::Level::kDebug);
  const DiscoveredTarget target{"10.0.0.2:3260", 1, "iqn.x:a"};
  const base::Argv update = {"/usr/sbin/iscsiadm", "-m", "node",   "-T", "iqn.x:a", "-p",
                             "10.0.0.2:3260",      "-o", "update", "-n"};
  // Builds the full command expected for one setting; the three differ only in name and value.
  auto with = [&](std::string name, std::string value) {
    base::Argv a = update;
    a.push_back("node.session.auth." + name);
    a.push_back("-v");
    a.push_back(value);
    return a;
  };
  ASSERT_EQ(ini_.SetChap(base::Background(), target, "proxy-1-ab", "s3cret-s3cret"), nullptr);
  // One run per setting, in this order. The runner receives the real password, as masking applies
  // to the log alone.
  EXPECT_EQ(runner_.Calls(),
            (std::vector<base::Argv>{with("authmethod", "CHAP"), with("username", "proxy-1-ab"),
                                     with("password", "s3cret-s3cret")}));

  // Scripted for the password command only: the first two settings succeed again and the third
  // fails, which produces an error line to inspect as well.
  runner_.On(with("password", "s3cret-s3cret"),
             {.err_text = "iscsiadm: Cannot modify node.session.auth.password\n", .exit = 7});
  EXPECT_EQ(
      base::ExitStatusOf(ini_.SetChap(base::Background(), target, "proxy-1-ab", "s3cret-s3cret")),
      7);
  // The logger is shared, so its output and level are restored before the captured text is
  // examined.
  core::Log().SetOutput(old);
  core::Log().SetLevel(level);
  EXPECT_THAT(log->Text(), HasSubstr("node.session.auth.password -v *"));
  // Shows that the error line was captured, so the absence of the secret below is not due to an
  // empty log.
  EXPECT_THAT(log->Text(), HasSubstr("Cannot modify"));
  EXPECT_THAT(log->Text(), ::testing::Not(HasSubstr("s3cret")));
}

TEST(Initiator, IsActiveFollowsTheClassDirectory) {
  base::TempDir tmp("iscsiadm_test");
  const std::string dir = tmp.dir();
  // No runner is given, since IsActive runs no command.
  Initiator ini({.session_class = dir});
  const Session s{"tcp", 3, {"10.0.0.2:3260", 1, "iqn.x:a"}};
  EXPECT_FALSE(ini.IsActive(s));
  // The name is "session" followed by the ID of s, 3.
  std::filesystem::create_directory(dir + "/session3");
  EXPECT_TRUE(ini.IsActive(s));
  std::filesystem::remove(dir + "/session3");
  // Each call looks at the directory anew, so its removal shows at once on the same Initiator.
  EXPECT_FALSE(ini.IsActive(s));
}

}  // namespace
}  // namespace iscsiadm
