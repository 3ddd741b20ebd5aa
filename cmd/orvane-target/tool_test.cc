// Whole command lines run in process against the stand-in metadata service.
#include "cmd/orvane-target/tool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/base64.h"
#include "base/log_capture.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/tool_testing.h"
#include "pkg/core/engine.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "pkg/rest/cluster_key.h"
#include "standin/dwex/local_cluster.h"

namespace cmd::orvane_target {
namespace {

using ToolTest = testing::ToolFixture;

// What an operator types to find out what the tool does. A refused command line is the
// operator's typo, not a failure of the system: logged below error.
TEST_F(ToolTest, UsageAndHelp) {
  // The empty list still carries the program name, because the log line below shows the command as
  // "orvane-target" with nothing after it. The test asks for the refusal's status 17 although the
  // full usage is printed.
  auto r = Run({});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.out, kUsage);
  // 41 is the length of the usage's first line with its newline, so a change of that line's
  // wording has to change this count too.
  EXPECT_EQ(r.out.substr(0, 41), "usage: orvane-target <command> [options]\n");
  EXPECT_EQ(r.err, "Invalid arguments\n");
  EXPECT_NE(r.log.find("level=warning msg=\"Command [orvane-target] failed: Invalid arguments\""),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("level=error"), std::string::npos) << r.log;

  for (std::string word : {"help", "-h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    r = Run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.log, "");
    // A request for help ends before the cluster session is started, so it has to work when no
    // cluster can be reached. The empty log above is part of the same rule.
    EXPECT_FALSE(started_);
  }
}

// Every command an operator may type is in the usage, with exactly the verbs it takes.
TEST(UsageTest, ListsEveryCommandWithItsVerbs) {
  // Filled from the usage text first, then emptied command by command against Commands(). That way
  // both a command absent from the usage and a usage line without a command are found.
  std::map<std::string, std::string> listed;  // command -> its verbs as the usage shows them
  std::istringstream lines(kUsage);
  for (std::string line; std::getline(lines, line);) {
    // Only lines with exactly one leading space name a command. Unindented headings, deeper
    // indented continuation lines and lines too short to hold a name are passed over, so a new
    // command has to be indented by one space to be seen here.
    if (line.size() < 2 || line[0] != ' ' || line[1] == ' ') continue;
    std::istringstream words(line);
    std::string name, second;
    words >> name >> second;
    // Counted before the assignment below, which would otherwise replace the first entry and hide
    // the duplicate.
    EXPECT_EQ(listed.count(name), 0u) << name << " listed twice";
    // A second word counts as the verb list only if it opens with a bracket. From " tg-chap
    // [set|del]" this stores "[set|del]"; a line whose second word is anything else is stored with
    // no verbs.
    listed[name] = second.empty() || second[0] != '[' ? "" : second;
  }
  for (const CommandDef& def : Commands()) {
    SCOPED_TRACE(def.name);
    // Asked with count, because listed[def.name] would insert an empty entry for an absent
    // command, and a command without verbs would then compare equal and pass.
    if (listed.count(def.name) == 0) {
      ADD_FAILURE() << "not in the usage";
      continue;
    }
    std::string verbs;
    // The first verb gets the opening bracket and later ones a bar, so the verbs set and del give
    // "[set|del" and the next line closes it. A command without verbs stays empty, which is what
    // the parse above stores for it. The order of the verbs has to match as well.
    for (const auto& v : def.verbs) verbs += (verbs.empty() ? "[" : "|") + v;
    if (!verbs.empty()) verbs += "]";
    EXPECT_EQ(listed[def.name], verbs);
    // What has been matched is taken out, so anything left after the loop is in the usage but not
    // in Commands().
    listed.erase(def.name);
  }
  // The message is evaluated only when the expectation fails, so begin() is not dereferenced on an
  // empty map.
  EXPECT_TRUE(listed.empty()) << "listed but no command: " << listed.begin()->first;
}

// The command lines that end before the host id and the configuration are read: the tool must
// help on a node that is not configured yet. The others run (an unknown command is logged).
TEST(RunWithoutContextTest, EndsWhatNeedsNoContext) {
  // Spelled out instead of being taken from the program, so that the layout of the option list is
  // itself checked. Both verbs of tg-chap print this same list.
  const std::string tg_chap_list =
      "  -id string\n    \tTarget Group Id\n  -user string\n    \tSet CHAP name for target group\n";
  // A status of nullopt means the command line is to run; both streams must then still be empty,
  // since Run will do the writing.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out, err;
  };
  // The verb is judged before the options: "tg-chap frob --id x" ends with 255 for its verb. In
  // the verb's place "-h" and "--help" ask for the option list and end with 2, but a bare "help"
  // is taken as a verb and refused. "tg-chap set -id x" lacks its user and still yields nullopt,
  // because required options are tested only in Run, after the session has started.
  const Case cases[] = {
      {{}, 17, kUsage, "Invalid arguments\n"},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"tg-chap"}, 255, "", tg_chap_list + "Not valid action ''. Use [set del] action \n"},
      {{"tg-chap", "frob", "--id", "x"},
       255,
       "",
       tg_chap_list + "Not valid action 'frob'. Use [set del] action \n"},
      {{"tg-chap", "set", "-h"}, 2, "", "Usage of tg-chap:\n" + tg_chap_list},
      {{"tg-chap", "-h"}, 2, "", "Usage of tg-chap:\n" + tg_chap_list},
      {{"tg-chap", "--help"}, 2, "", "Usage of tg-chap:\n" + tg_chap_list},
      {{"tg-chap", "help"},
       255,
       "",
       tg_chap_list + "Not valid action 'help'. Use [set del] action \n"},
      {{"tg-chap", "set", "--help"}, 2, "", "Usage of tg-chap:\n" + tg_chap_list},
      {{"tg-chap", "set", "-frob"},
       2,
       "",
       "flag provided but not defined: -frob\nUsage of tg-chap:\n" + tg_chap_list},
      {{"frob"}, 17, "", "\"frob\" is not valid command.\n"},
      {{"tg-chap", "set", "-id", "x"}, std::nullopt, "", ""},
      {{"tg-list"}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // RunWithoutContext expects the program name in args[0], which the cases leave out; the copy
    // is needed because they are const.
    args.insert(args.begin(), "orvane-target");
    std::ostringstream out, err;
    EXPECT_EQ(RunWithoutContext(args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Command names are matched exactly, case included, so "TG-LIST" is refused although tg-list
// exists. The word with a quote in it checks that the message escapes what was typed instead of
// copying it raw.
TEST_F(ToolTest, UnknownCommand) {
  for (std::string word : {"frob", "TG-LIST", "a\"b"}) {
    auto r = Run({word});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, base::Sprintf("%q is not valid command.\n", word));
    EXPECT_NE(r.log.find("level=warning"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("level=error"), std::string::npos) << r.log;
  }
}

// The word right after the command is taken as its verb whatever it looks like: in "tg-chap -id x"
// the verb is "-id", and when nothing follows it is the empty string. The comparison is exact, so
// "Password" does not pass for "password". The option list comes before the complaint, and the run
// ends without a session or a log line.
TEST_F(ToolTest, MissingOrWrongVerb) {
  const std::string tg_chap_list =
      "  -id string\n    \tTarget Group Id\n  -user string\n    \tSet CHAP name for target group\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"tg-chap"}, tg_chap_list + "Not valid action ''. Use [set del] action \n"},
      {{"tg-chap", "set-user"},
       tg_chap_list + "Not valid action 'set-user'. Use [set del] action \n"},
      {{"tg-chap", "-id", "x"}, tg_chap_list + "Not valid action '-id'. Use [set del] action \n"},
      {{"tg-chap", "frob", "--id", "x"},
       tg_chap_list + "Not valid action 'frob'. Use [set del] action \n"},
      {{"tg-initiator", "set-user"},
       List("tg-initiator") + "Not valid action 'set-user'. Use [add del] action \n"},
      {{"account-set", "Password"},
       List("account-set") + "Not valid action 'Password'. Use [password description] action \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.log, "");
    EXPECT_FALSE(started_);
  }
}

// Options are parsed before the session starts, so a bad value costs no connection. A request for
// help takes the same path with an empty complaint: it also ends with 2 and prints the list to
// standard error.
TEST_F(ToolTest, MalformedOptionsEndBeforeTheSession) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // The "-1" after -lock is consumed as that option's value, not read as another option, and then
  // refused by the number parser. An option at the very end of the line with no value has its own
  // message.
  const Case cases[] = {
      {{"vol-stat", "-frob"}, "flag provided but not defined: -frob\n"},
      {{"tg-attach", "-lun", "x"}, "invalid value \"x\" for flag -lun: parse error\n"},
      {{"pr", "-cmd", "read", "-lock", "-1"}, "invalid value \"-1\" for flag -lock: parse error\n"},
      {{"tg-chap", "set", "-id"}, "flag needs an argument: -id\n"},
      {{"get-config", "-h"}, ""},
      {{"tg-list", "--help"}, ""},
      {{"tg-chap", "set", "-h"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The list is that of the command, args[0], also when a verb follows it; the verb is not part
    // of the "Usage of" line.
    EXPECT_EQ(r.err, c.complaint + "Usage of " + c.args[0] + ":\n" + List(c.args[0]));
    EXPECT_EQ(r.log, "");
    EXPECT_FALSE(started_);
  }
}

// These lines parse without complaint, so the session is started first and only then is the
// absence of a required option noticed. Where several things are missing or in conflict, the
// expected text fixes which one is reported.
TEST_F(ToolTest, RequiredOptionsInTheirOrder) {
  // The last two members have defaults, so a row names a status and an error text only where they
  // differ from the usual refusal, as the rows of pr do.
  struct Case {
    std::vector<std::string> args;
    std::string out;  // message line(s)
    bool list;        // the option list on standard error
    int status = 17;
    std::string error = "Invalid arguments";
  };
  const std::string tg_set = "Target Group ID (--tg) must be specified.\n";
  const std::string node = "Node ID (--node) must be specified.\n";
  const std::string view = "Target Group ID (--tg) and WWN(--wwn) must be specified.\n";
  // Some rows fix a precedence. For node-set, giving both -enable and -disable still asks for the
  // release timeout, so -enable does not lift what -disable requires. For pr, an unknown action is
  // reported although the volume is given. For target-portal, "-port 0" is refused in the same way
  // as a port left out.
  const Case cases[] = {
      {{"account-create", "-desc", "d"}, "", true},
      {{"account-stat"}, "", true},
      {{"account-set", "password"}, "", true},
      {{"account-delete"}, "", true},
      {{"account-getpass"}, "", false},
      {{"account-tag", "add", "-user", "u"}, "", false},
      {{"account-tag", "del", "-tag", "t"}, "", false},
      {{"tg-create", "-name", "g"}, "", true},
      {{"tg-create", "-type", "ISCSI"}, "", true},
      {{"tg-create", "-name", "g", "-type", "ISCSI", "-active-active"},
       "Active/active in explicit mode is not supported\n",
       false},
      // An empty name wins over the explicit mode.
      {{"tg-create", "-type", "ISCSI", "-active-active"}, "", true},
      {{"tg-delete"}, "Target Group ID (--id) must be specified.\n", true},
      {{"tg-set-mode", "-mode", "implicit"}, "Target Group ID (--id) must be specified.\n", false},
      {{"tg-start"}, "Target Group ID (--id) must be specified.\n", false},
      {{"tg-stop"}, "Target Group ID (--id) must be specified.\n", false},
      {{"tg-attach", "-lun", "0", "-volume", "v"}, "", true},
      {{"tg-attach", "-id", "g", "-volume", "v"}, "", true},
      {{"tg-attach", "-id", "g", "-lun", "1"}, "", true},
      {{"tg-detach", "-id", "g"}, "", true},
      {{"tg-detach", "-volume", "v"}, "", true},
      {{"tg-status"}, "", true},
      {{"tg-auth", "-enable-acl"}, "", true},
      {{"tg-pr", "-enable"}, "", true},
      {{"tg-initiator", "add", "-wwn", "w"}, "", true},
      {{"tg-initiator", "del", "-tg", "g"}, "", true},
      {{"tg-chap", "set", "-user", "u"}, "", true},
      {{"tg-chap", "set", "-id", "g"}, "", true},
      {{"tg-chap", "del", "-id", "g", "-user", "u"}, "", true},
      {{"vol-create", "-name", "v"}, "", true},
      {{"vol-create", "-size", "1G"}, "", true},
      {{"vol-delete"}, "Volume ID (--id) must be specified.\n", true},
      {{"vol-get"}, "Volume ID (--id) must be specified.\n", true},
      {{"vol-set", "-id", "v", "-tpg", "t"}, "", true},
      {{"vol-set", "-tpg", "t", "-state", "active"}, "", true},
      {{"vol-grow", "-id", "v"}, "", true},
      {{"vol-attr", "get"}, "Volume ID (--id) must be specified.\n", true},
      {{"vol-attr", "set", "-id", "v"},
       "Orvane attributes (--orvane-attr) must be specified.\n",
       true},
      {{"vol-limits", "-read-bps", "1"}, "Volume ID (--id) must be specified.\n", true},
      {{"vol-limits", "-id", "v"},
       "Limit flag (--read-bps, --read-iops, --write-bps, --write-iops) must be specified.\n",
       true},
      {{"pr"}, "", false, 255, "No or unknown action specified."},
      {{"pr", "-cmd", "write", "-volume", "v"}, "", false, 255, "No or unknown action specified."},
      {{"pr", "-cmd", "read"}, "", true, 255, "Volume ID (-volume) must be specified."},
      {{"view-add", "-tg", "g"}, view, true},
      {{"view-set", "-wwn", "w"}, view, true},
      {{"view-del", "-wwn", "w"}, tg_set, true},
      {{"view-list"}, tg_set, true},
      {{"node-set", "-node", "n", "-enable"},
       "Target Group ID (--tg) must be specified. Specify 'any' to apply to all target groups.\n",
       true},
      {{"node-set", "-tg", "any", "-enable"}, node, true},
      {{"node-set", "-tg", "any", "-node", "n"},
       "Node flag (--enable,--disable) must be specified.\n",
       true},
      {{"node-set", "-tg", "any", "-node", "n", "-disable"},
       "Node release timeout (-release-timeout) must be specified\n",
       true},
      {{"node-set", "-tg", "any", "-node", "n", "-enable", "-disable"},
       "Node release timeout (-release-timeout) must be specified\n",
       true},
      {{"node-add", "-node", "n"}, tg_set, true},
      {{"node-add", "-tg", "g"}, node, true},
      {{"node-del", "-node", "n"}, tg_set, true},
      {{"node-del", "-tg", "g"}, node, true},
      {{"target-create", "-json", "t.json"}, "", true},
      {{"target-delete", "-tg", "g"}, "", true},
      {{"target-portal", "add", "-tg", "g", "-wwn", "w"}, "", true},
      {{"target-portal", "del", "-tg", "g", "-wwn", "w", "-addr", "a", "-port", "0"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Two streams are involved: the explaining sentence goes to standard output, while the option
    // list, where there is one, and then the short error go to standard error in that order.
    EXPECT_EQ(r.err, (c.list ? List(c.args[0]) : "") + c.error + "\n");
    EXPECT_TRUE(started_);
    // The bracket is left open because the arguments follow the program name inside it.
    EXPECT_NE(r.log.find("Command [orvane-target"), std::string::npos);
    // The operator's typo, not a failure of the system.
    if (c.status == 17) {
      EXPECT_EQ(r.log.find("level=error"), std::string::npos) << r.log;
    }
  }
}

TEST_F(ToolTest, LogLinesOfARun) {
  // The temporary stream is closed at the end of this statement, so the port is on disk before the
  // command reads it.
  std::ofstream(dir_ + "/.monitor_port") << "4321";
  // Quiet invocations log neither their start nor their success, but still a failure.
  auto r = Run({"get-config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, "");
  // An id that names nothing: the entry is named, and the operator's typo is no error-level line.
  r = Run({"tg-status", "-id", "g"});
  EXPECT_EQ(r.status, 12);
  EXPECT_EQ(r.err, "Target Group(g) doesn't exists\n");
  EXPECT_EQ(r.log.find("started"), std::string::npos);
  EXPECT_NE(r.log.find("level=warning msg=\"Command [orvane-target tg-status -id g] failed: "),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("level=error"), std::string::npos) << r.log;
  // Only the absence of a start line is checked here; the listing's status and output do not
  // matter to this test.
  r = Run({"tg-list", "-all"});
  EXPECT_EQ(r.log.find("started"), std::string::npos);

  // kv-dump is not one of the quiet commands, so both its start and its completion are logged, at
  // debug and info level. A prefix that matches nothing is still a success.
  r = Run({"kv-dump", "-prefix", "/none"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.log.find("level=debug msg=\"started [orvane-target kv-dump -prefix /none]\""),
            std::string::npos)
      << r.log;
  EXPECT_NE(
      r.log.find("level=info msg=\"Command [orvane-target kv-dump -prefix /none] completed\""),
      std::string::npos)
      << r.log;
}

// A session that cannot be started is logged and the run goes on, so a command that needs no store
// still succeeds. One that does need it fails when it first asks the store, and only then does the
// operator see the reason.
TEST_F(ToolTest, FailedSessionOnlyFailsWhatUsesTheStore) {
  std::ofstream(dir_ + "/.monitor_port") << "4321";
  auto r = Run({"get-config"}, {.cluster = "no-such-cluster"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"MonitorPort\": 4321,"), std::string::npos) << r.out;
  EXPECT_NE(r.log.find("Failed to start the cluster session"), std::string::npos);

  // The command's own words, then why there is no session: which cluster, set where, and the
  // address list the storage library did not find.
  r = Run({"kv-dump"}, {.cluster = "no-such-cluster"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Failed to get with prefix; error: TCM Engine: not connected\n"
            "Can't connect to cluster \"no-such-cluster\" (ClusterName in "
            "/etc/orvane/iscsi/config.json; no address list " +
                cluster_->root().string() +
                "/no-such-cluster/mds.list); error: TCM Engine: can't initialize MDS "
                "client: 35\n");
  // A failure that does not come from the missing session says nothing more.
  r = Run({"account-stat"}, {.cluster = "no-such-cluster"});
  // This run is refused for its missing option, so naming the cluster would send the operator
  // after the wrong cause.
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err.find("no-such-cluster"), std::string::npos) << r.err;
}

// The whole text is compared, so the order of the keys, the indentation and the final newline are
// fixed. MonitorPort is 0 here because no port file has been written yet.
TEST_F(ToolTest, GetConfigShowsTheMonitorsPort) {
  auto r = Run({"get-config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ClusterName\": \"c1\",\n"
            "  \"DwexLogLevel\": 7,\n"
            "  \"LogPath\": \"/var/log/orvane\",\n"
            "  \"VolumesRoot\": \"\",\n"
            "  \"Subsystem\": \"SCST\",\n"
            "  \"TargetcliLogLevel\": \"info\",\n"
            "  \"BlockCacheSize\": 0,\n"
            "  \"MonitorPort\": 0,\n"
            "  \"GetTimeout\": 3000,\n"
            "  \"MonitoringIp\": \"\",\n"
            "  \"MonitoringPort\": 0,\n"
            "  \"RedirectPortal\": \"\",\n"
            "  \"HANodeAliveTimeout\": 5,\n"
            "  \"HANodeUpGracePeriod\": 10,\n"
            "  \"HANodeDownGracePeriod\": 2,\n"
            "  \"MonitorGracePeriod\": 0,\n"
            "  \"PrResponseTimeout\": 10\n"
            "}\n");
  // The trailing newline alone makes the content unusable: "4321" without one is taken in the
  // session test above, while this file leaves the port at 0 and the command still succeeds.
  std::ofstream(dir_ + "/.monitor_port") << "3260\n";  // not a plain number: ignored
  r = Run({"get-config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"MonitorPort\": 0,"), std::string::npos);
}

// A listing that never reached standard output (a full disk, a closed pipe) ends the run as a
// failure, with why on standard error; a run that failed keeps its own status.
TEST_F(ToolTest, FailedWriteToStandardOutputIsAFailure) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"help"}, 255},
      {{"get-config"}, 255},
      {{"tg-list"}, 255},
      {{}, 17},          // the usage, and the refusal's own status
      {{"frob"}, 17},    // nothing written to standard output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args, {.broken_out = true});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only the rows whose failure is the write itself must give the reason; the rows with 17 were
    // refused already and keep that status.
    if (c.status == 255) {
      EXPECT_THAT(r.err, ::testing::HasSubstr("no space left on device")) << r.err;
    }
  }
  // Before the context: the usage asked for.
  testing::RefusingWriter refusing;
  // Declared before the stream because std::ostream keeps only a pointer to its buffer, which has
  // to outlive it.
  WriterBuf refused(refusing);
  std::ostream out(&refused);
  std::ostringstream err;
  EXPECT_EQ(RunWithoutContext({"orvane-target", "help"}, out, err), 255);
  // The usage cannot be written here either, but the command line was already refused, so 17 is
  // kept and not replaced by 255.
  EXPECT_EQ(RunWithoutContext({"orvane-target"}, out, err), 17);
}

TEST_F(ToolTest, KvDumpAndDelete) {
  ASSERT_EQ(helper_->PutRaw("/tcm/tg/a", "{\"Name\":\"<a>\"}"), nullptr);
  // The explicit length 10 is the nine characters of "/tcm/tg/b" and the zero byte; without it the
  // string would end before that byte and the key would be a different one.
  ASSERT_EQ(helper_->PutRaw(std::string("/tcm/tg/b\x00", 10), "{}"), nullptr);
  ASSERT_EQ(helper_->PutRaw("/tcm/pr/v1", "{\"VolumeID\":\"v1\"}"), nullptr);
  // This key shares the text "/tcm/pr" but not "/tcm/pr/", so it shows whether a delete goes
  // beyond the prefix it was given.
  ASSERT_EQ(helper_->PutRaw("/tcm/prx", "x"), nullptr);

  // The prefix is given without "/tcm", which the command puts in front, while the dump prints the
  // full keys. The zero byte of a key is escaped in the output, but a value such as the one with
  // "<a>" is printed as it is stored.
  auto r = Run({"kv-dump", "-prefix", "/tg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "key=\"/tcm/tg/a\"\nvalue={\"Name\":\"<a>\"}\n\n"
            "key=\"/tcm/tg/b\\x00\"\nvalue={}\n\n");
  r = Run({"kv-dump", "-prefix", "/nothing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  // A prefix is plain text: "/pr" also takes "/tcm/prx".
  r = Run({"kv-delete", "-prefix", "/pr/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto [left, err] = helper_->GetWithPrefix("/tcm");
  ASSERT_EQ(err, nullptr);
  std::vector<std::string> keys;
  for (const auto& kv : left) keys.push_back(kv->Key);
  // The comparison is ordered, so it also relies on the store returning the keys sorted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/tcm/prx", "/tcm/tg/a", std::string("/tcm/tg/b\x00", 10)}));
  // Deleting again when nothing matches any more is a success, so the command can be repeated.
  r = Run({"kv-delete", "-prefix", "/pr/"});
  EXPECT_EQ(r.status, 0);
}

// The failure has to leave standard output empty, so that a script reading the dump does not take
// an error text for data.
TEST_F(ToolTest, ManagerDumpNeedsTheManagersRecord) {
  auto r = Run({"mgr-dump"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cannot get orvane-target-manager information\n");
}

// The rotation made here (the first key made on the way) shows ids and the grace, never a key;
// nor does the store's dump, which stays inside "/tcm".
TEST_F(ToolTest, ClusterKeyRotateShowsNoKey) {
  auto r = Run({"cluster-key-rotate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Cluster key 2 now signs the programs' requests; key 1 is still taken for 10m0s\n");
  auto [keys, err] = rest::LoadClusterKeys(*helper_);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(keys.current.id, 2u);
  // An assertion that ends the test, because the loop below dereferences the previous key.
  ASSERT_TRUE(keys.previous.has_value());
  // Kept in a variable of its own, since the output of the rotation in r is searched as well.
  auto dump = Run({"kv-dump"});
  EXPECT_EQ(dump.status, 0);
  for (const std::string* secret : {&keys.current.secret, &keys.previous->secret}) {
    // The search is for the Base64 text of each secret, in both streams of both commands.
    const std::string text = base::Base64Encode(*secret);
    for (const std::string* out : {&r.out, &r.err, &dump.out, &dump.err}) {
      EXPECT_EQ(out->find(text), std::string::npos);
    }
  }
  r = Run({"cluster-key-rotate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Cluster key 3 now signs"));
}

// A rotation within the last one's grace drops a key programs may still sign with: the tool
// says which and what that costs; one after the grace drops nothing still taken.
TEST_F(ToolTest, ClusterKeyRotateSaysWhatItDropped) {
  {
    rest::ClusterKeyRecord rec;
    // Get returns an error pointer, so a null result means a record was found. It is deleted so
    // that the numbering starts again at key 1, which the expected texts depend on.
    if (!helper_->Get(rec)) {
      ASSERT_EQ(helper_->Delete(rec), nullptr);  // a fresh key per test
    }
  }
  // One clock serves all the cases, and each rotation is judged by the time since the one before
  // it. The rows therefore build on each other and cannot be reordered or run alone.
  base::FakeClock clock;
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;  // the previous rotation
    std::string out;
  };
  // The grace is 10 minutes. After 125 s key 1 is still inside it, so the second rotation drops it
  // and says "2m5s ago". The third comes one second after key 2's grace has ended and has nothing
  // to report. The fourth drops key 3 after only 20 s; redirect logins are covered for 125 s from
  // the replacement, so 105 s remain, printed as 1m45s. At 125 s exactly, as in the second row,
  // nothing remains.
  const Case cases[] = {
      {"control: the first rotation", std::chrono::seconds(0),
       "Cluster key 2 now signs the programs' requests; key 1 is still taken for 10m0s\n"},
      {"the second, once every node has read the first", std::chrono::seconds(125),
       "Cluster key 3 now signs the programs' requests; key 2 is still taken for 10m0s\n"
       "Key 1, replaced 2m5s ago, is refused from now on: a request still signed with it is "
       "refused once and sent again under the newest key, and a redirect login with its CHAP "
       "user fails until the proxy's node reads the keys (within 1m0s)\n"},
      {"the third, after the second's grace", rest::kPreviousKeyGrace + std::chrono::seconds(1),
       "Cluster key 4 now signs the programs' requests; key 3 is still taken for 10m0s\n"},
      {"the fourth, 20 s after the third", std::chrono::seconds(20),
       "Cluster key 5 now signs the programs' requests; key 4 is still taken for 10m0s\n"
       "Key 3, replaced 20s ago, is refused from now on: a request still signed with it is "
       "refused once and sent again under the newest key; redirect logins with its CHAP user are "
       "still taken for 1m45s, until every node has read the keys\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(c.after);
    auto r = Run({"cluster-key-rotate"}, {.clock = &clock, .advance = false});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Which key is current, and whether the one it replaced is still taken: ids and times, never a
// key.
TEST_F(ToolTest, ClusterKeyShow) {
  {
    rest::ClusterKeyRecord rec;
    // The first case needs a store without any key, so a record left by an earlier test is
    // removed.
    if (!helper_->Get(rec)) {
      ASSERT_EQ(helper_->Delete(rec), nullptr);
    }
  }
  base::FakeClock clock;
  // The step in "before" changes the store or the clock, and its effect stays for the following
  // cases. It may be null when there is nothing to prepare.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string out;
  };
  const Case cases[] = {
      {"no key yet", nullptr, "No cluster key yet: the first program that starts makes one\n"},
      {"made, never rotated",
       [&] { ASSERT_EQ(rest::LoadClusterKeys(*helper_).err, nullptr); },
       "Cluster key 1 signs the programs' requests\n"},
      {"rotated 2 minutes ago",
       [&] {
         // The rotation is stamped with the fake clock's time, the same clock the command is
         // given, so the age it prints is exact: 2 minutes gone leaves 8 of the 10. The last case
         // adds 9 more, which makes 11 and puts key 1 past its grace.
         ASSERT_EQ(rest::RotateClusterKey(*helper_, clock.Now()).err, nullptr);
         clock.Advance(std::chrono::minutes(2));
       },
       "Cluster key 2 signs the programs' requests\n"
       "Key 1, replaced 2m0s ago, is still taken for 8m0s\n"},
      {"rotated 11 minutes ago", [&] { clock.Advance(std::chrono::minutes(9)); },
       "Cluster key 2 signs the programs' requests\nKey 1, replaced 11m0s ago, is refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty std::function throws when called, so the case without a preparation has to be
    // skipped.
    if (c.before) c.before();
    auto r = Run({"cluster-key-show"}, {.clock = &clock, .advance = false});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(CheckSubsystemTest, OnlyTheTwoKnownSubsystems) {
  // A valid setting returns 0 and must write nothing, so the caller can use the result directly as
  // an exit status.
  for (std::string good : {"SCST", "TCM"}) {
    core::Config config;
    config.Subsystem = good;
    std::ostringstream err;
    EXPECT_EQ(CheckSubsystem(config, err), 0);
    EXPECT_EQ(err.str(), "");
  }
  // The match is exact: lower case is refused, and an empty setting is not replaced by a default.
  for (std::string bad : {"LIO", "scst", ""}) {
    core::Config config;
    config.Subsystem = bad;
    std::ostringstream err;
    EXPECT_EQ(CheckSubsystem(config, err), 17);
    // The file named in the message is the default of the third argument, as the test passes none.
    EXPECT_EQ(err.str(), "Invalid target subsystem " + bad +
                             " (the key Subsystem in /etc/orvane/iscsi/config.json; want SCST or "
                             "TCM)\n");
  }
}

}  // namespace
}  // namespace cmd::orvane_target
