// The daemons as an operator starts them, in node boxes: an argument, a missing or malformed
// file, a cluster that is unknown or unreachable, or a bad setting each end the program with the
// status its conventions give and say on standard error what was wrong and where; SIGHUP leaves
// a running daemon as it is, and SIGTERM or SIGINT then stops it with its clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/file.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/nodebox.h"
#include "test/e2e/cluster.h"
#include "test/e2e/suite.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace nodebox = standin::nodebox;

// Reached only when something is broken, also on a loaded machine.
constexpr auto kBound = std::chrono::seconds(120);

constexpr char kHostId[] = "/etc/orvane/host_id";
constexpr char kConfig[] = "/etc/orvane/iscsi/config.json";
constexpr char kPortFile[] = "/run/orvane-target/.monitor_port";

std::string LogPath(const std::string& program) { return "/var/log/orvane/" + program + ".log"; }

std::string ReadOr(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.err ? "" : text.value;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
  void TearDown() override {
    if (run_) {
      EXPECT_EQ(run_->Teardown(HasFailure()), nullptr);
    }
    if (cluster_) {
      EXPECT_EQ(cluster_->Teardown(HasFailure()), nullptr);
    }
  }

  struct Ran {
    int status = -1;
    std::string out;
    std::string err;
  };
  // Runs argv to its end; with a signal, sends it once the log file holds `when` past `seen`.
  Ran Exec(nodebox::Node& n, const std::vector<std::string>& argv, int sig = 0,
           const std::string& log = "", size_t seen = 0, const std::string& when = "") {
    const std::string out = n.dir() + "/logs/case.out";
    const std::string err = n.dir() + "/logs/case.err";
    unlink(out.c_str());  // the box appends
    unlink(err.c_str());
    Ran r;
    base::Result<int> st;
    if (sig == 0) {
      st = n.Exec(argv, {.stdout_file = out, .stderr_file = err});
    } else {
      auto pid = n.Spawn("case", argv, {.stdout_file = out, .stderr_file = err});
      EXPECT_EQ(pid.err, nullptr) << base::ErrText(pid.err);
      if (pid.err) return r;
      EXPECT_TRUE(base::Eventually(
          [&] { return ReadOr(log).find(when, seen) != std::string::npos; }, kBound))
          << ReadOr(log).substr(std::min(seen, ReadOr(log).size()));
      EXPECT_EQ(n.KillProcess("case", sig), nullptr);
      st = n.Wait("case");
    }
    EXPECT_EQ(st.err, nullptr) << base::ErrText(st.err);
    if (st.err) return r;
    EXPECT_TRUE(WIFEXITED(st.value)) << nodebox::DescribeStatus(st.value);
    if (WIFEXITED(st.value)) r.status = WEXITSTATUS(st.value);
    r.out = ReadOr(out);
    r.err = ReadOr(err);
    return r;
  }

  std::unique_ptr<nodebox::Run> run_;
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(StartupTest, EveryStartUpFailureSaysWhatAndWhere) {
  auto run = nodebox::Run::Create({});
  ASSERT_EQ(run.err, nullptr) << base::ErrText(run.err);
  run_ = std::move(run.value);
  // A metadata-server address where nothing listens: the cluster is known but unreachable.
  auto node = run_->AddNode({.mds = {"127.0.0.1:1"}});
  ASSERT_EQ(node.err, nullptr) << base::ErrText(node.err);
  nodebox::Node& n = *node.value;
  const std::string good_config = R"({"ClusterName": "c1"})";

  const std::string usage_tail =
      " (no arguments: it reads /etc/orvane/host_id and /etc/orvane/iscsi/config.json)\n";
  const std::string want_id = "; want 16 lower-case hexadecimal digits\n";
  const std::string cluster_nosuch =
      "cluster \"nosuch\" (ClusterName in /etc/orvane/iscsi/config.json)";
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string host_id;  // "-": no file
    std::string config;   // "-": no file (else written with mode 0600)
    int status;
    std::string err;     // standard error begins with these lines: the cause comes first
    bool exact = false;  // ... and holds nothing else
    // The program's log file gains these lines, in this order, and not `log_not`.
    std::vector<std::string> log = {};
    std::string log_not = "";
    std::string out = "";  // standard output begins with this
    // Sent once the log file gains the line `signal_when`; the program runs until then.
    int signal = 0;
    std::string signal_when = "";
    std::string config_mode = "600";
  };
  const std::string id = n.id() + "\n";
  // 63 digits: one short of a key.
  const std::string short_key(63, 'a');
  const std::string bad_key_config =
      R"({"ClusterName": "c1", "ChapSealingKey": ")" + short_key + "\"}";
  const std::string bad_key_err =
      "Can't read orvane-target config: Can't unmarshal config; error: "
      "/etc/orvane/iscsi/config.json: ChapSealingKey must be 64 hexadecimal digits (a 32-byte "
      "key)\n";
  // Where the storage library takes the cluster's metadata servers from, as standard error says.
  const std::string c1_servers =
      "cluster \"c1\" (ClusterName in /etc/orvane/iscsi/config.json; metadata servers "
      "127.0.0.1:1 from /etc/orvane/clusters/c1/mds.list)";
  const std::string nosuch_list =
      "cluster \"nosuch\" (ClusterName in /etc/orvane/iscsi/config.json; no address list "
      "/etc/orvane/clusters/nosuch/mds.list)";
  const std::string empty_name =
      "cluster \"\" (ClusterName is empty in /etc/orvane/iscsi/config.json)";
  auto out_of_range = [](const std::string& key, const std::string& value,
                         const std::string& range) {
    return "Can't read orvane-target config: Can't unmarshal config; error: "
           "/etc/orvane/iscsi/config.json: " +
           key + " " + value + " is out of range: want " + range + "\n";
  };
  const std::string no_address_list =
      "level=error msg=\"cluster nosuch: no address list /etc/orvane/clusters/nosuch/mds.list\" "
      "component=orvane";
  const Case cases[] = {
      // First, while the box has no log file: an argument starts nothing and logs nothing.
      {"manager --help",
       "orvane-target-manager",
       {"--help"},
       id,
       good_config,
       2,
       "usage: orvane-target-manager" + usage_tail,
       true},
      {"monitor with an argument",
       "orvane-target-monitor",
       {"start"},
       id,
       good_config,
       2,
       "usage: orvane-target-monitor" + usage_tail,
       true},
      {"no host id",
       "orvane-target-manager",
       {},
       "-",
       good_config,
       255,
       "Failed to load host id\nopen /etc/orvane/host_id: no such file or directory\n",
       true},
      {"empty host id",
       "orvane-target-monitor",
       {},
       "",
       good_config,
       255,
       "Failed to load host id\n/etc/orvane/host_id: empty" + want_id,
       true},
      {"malformed host id",
       "orvane-target-manager",
       {},
       "node-1\n",
       good_config,
       255,
       "Failed to load host id\n/etc/orvane/host_id: \"node-1\" is not a host id" + want_id,
       true},
      {"no configuration",
       "orvane-target-monitor",
       {},
       id,
       "-",
       18,
       "Can't read orvane-target config: open /etc/orvane/iscsi/config.json: no such file or "
       "directory\n",
       true},
      // Root reads any file: the program runs as nobody.
      {"configuration not readable",
       "setpriv",
       {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/orvane-target-manager"},
       id,
       good_config,
       16,
       "Can't read orvane-target config: Can't read config; error: open "
       "/etc/orvane/iscsi/config.json: permission denied\n",
       true},
      // Readable, but the daemon is not root: it does not run without its lock, and says so in
      // one line on standard error, before it would open its log.
      {"manager as nobody",
       "setpriv",
       {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/orvane-target-manager"},
       id,
       good_config,
       255,
       "orvane-target-manager: can't take this node's lock: open "
       "/var/run/orvane-target/manager.lock: permission denied\n",
       true,
       {},
       "Exited with code",
       "",
       0,
       "",
       "644"},
      {"malformed configuration",
       "orvane-target-manager",
       {},
       id,
       R"({"ClusterName": c1})",
       255,
       "Can't read orvane-target config: Can't unmarshal config; error: "
       "/etc/orvane/iscsi/config.json: invalid JSON at byte 17\n",
       true},
      // Refused at start by every program that reads it, named and never shown.
      {"manager, malformed sealing key",
       "orvane-target-manager",
       {},
       id,
       bad_key_config,
       255,
       bad_key_err,
       true},
      {"monitor, malformed sealing key",
       "orvane-target-monitor",
       {},
       id,
       bad_key_config,
       255,
       bad_key_err,
       true},
      {"tool, malformed sealing key",
       "orvane-target",
       {"tg-list"},
       id,
       bad_key_config,
       255,
       bad_key_err,
       true},
      // A setting outside the range in which it can work is refused by every program at start.
      {"monitor, heartbeat time to live 0",
       "orvane-target-monitor",
       {},
       id,
       R"({"ClusterName": "c1", "HANodeAliveTimeout": 0})",
       255,
       out_of_range("HANodeAliveTimeout", "0", "1 to 86400 (seconds)"),
       true},
      {"manager, negative down grace period",
       "orvane-target-manager",
       {},
       id,
       R"({"ClusterName": "c1", "HANodeDownGracePeriod": -1})",
       255,
       out_of_range("HANodeDownGracePeriod", "-1", "0 to 86400 (seconds)"),
       true},
      {"tool, request time limit 0",
       "orvane-target",
       {"tg-list"},
       id,
       R"({"ClusterName": "c1", "GetTimeout": 0})",
       255,
       out_of_range("GetTimeout", "0", "1 to 86400000 (milliseconds)"),
       true},
      {"bad subsystem",
       "orvane-target-monitor",
       {},
       id,
       R"({"ClusterName": "c1", "Subsystem": "FOO"})",
       1,
       "level=fatal msg=\"Invalid target subsystem FOO\" file=/etc/orvane/iscsi/config.json "
       "key=Subsystem want=\"SCST or TCM\"\n"},
      {"monitor, unknown cluster",
       "orvane-target-monitor",
       {},
       id,
       R"({"ClusterName": "nosuch"})",
       255,
       "No mount in /proc/mounts of " + cluster_nosuch +
           "; error: Cannot resolve volume root directory; error: Cannot locate mounted cluster\n",
       true},
      // Only the storage library says which file it missed: its line reaches the log before
      // the program ends.
      // Standard error names the file the storage library missed.
      {"manager, unknown cluster",
       "orvane-target-manager",
       {},
       id,
       R"({"ClusterName": "nosuch"})",
       255,
       "Can't connect to " + nosuch_list + "; error: can't initialize MDS client: 35\n",
       false,
       {no_address_list, "Exited with code 255"}},
      {"tool, unknown cluster",
       "orvane-target",
       {"tg-list"},
       id,
       R"({"ClusterName": "nosuch"})",
       255,
       "TCM Engine: not connected\nCan't connect to " + nosuch_list +
           "; error: TCM Engine: can't initialize MDS client: 35\n",
       true,
       {no_address_list}},
      {"manager, empty ClusterName",
       "orvane-target-manager",
       {},
       id,
       R"({"ClusterName": ""})",
       255,
       "Can't connect to " + empty_name + "; error: can't initialize MDS client: 30\n"},
      {"monitor, empty ClusterName",
       "orvane-target-monitor",
       {},
       id,
       "{}",
       255,
       "No mount in /proc/mounts of " + empty_name +
           "; error: Cannot resolve volume root directory; error: Cannot locate mounted cluster\n",
       true},
      {"tool, empty ClusterName",
       "orvane-target",
       {"tg-list"},
       id,
       "{}",
       255,
       "TCM Engine: not connected\nCan't connect to " + empty_name +
           "; error: TCM Engine: can't initialize MDS client: 30\n",
       true},
      {"monitor, unreachable cluster",
       "orvane-target-monitor",
       {},
       id,
       good_config,
       255,
       "Can't write to the store of " + c1_servers +
           "; error: Failed to PUT with TTL key=/tcm/nodes/ttl/" + n.id() +
           "; error: dwex error 4: network error\n",
       true},
      {"tool, unreachable cluster",
       "orvane-target",
       {"tg-list"},
       id,
       good_config,
       255,
       "Failed to get with prefix; error: dwex error 4: network error\nCan't reach the metadata "
       "servers of " +
           c1_servers + "\n",
       true},
      {"manager, unreachable cluster",
       "orvane-target-manager",
       {},
       id,
       good_config,
       255,
       "Can't connect to " + c1_servers + "; error: dwex error 4: network error\n"},
      // A stop while the start waits for the cluster ends it at once: with status 0, nothing
      // on standard error, and before the connection gave up (which would say "network error").
      {"manager, SIGTERM while it waits for the cluster",
       "orvane-target-manager",
       {},
       id,
       good_config,
       0,
       "",
       true,
       {"Signal received: Terminated", "Exited with code 0"},
       "network error",
       "",
       SIGTERM,
       "Starting orvane target manager"},
      {"monitor, SIGINT while it waits for the cluster",
       "orvane-target-monitor",
       {},
       id,
       good_config,
       0,
       "",
       true,
       {"Signal received: Interrupt", "Exited with code 0"},
       "network error",
       "",
       SIGINT,
       "Starting target monitor on host"},
      // The tool's usage, and a command's options.
      {"tool without arguments",
       "orvane-target",
       {},
       id,
       good_config,
       17,
       "Invalid arguments\n",
       true,
       {},
       "",
       "usage: orvane-target <command> [options]\nTarget Group related commands: \n"},
      {"tool, a command's options",
       "orvane-target",
       {"tg-create", "-h"},
       id,
       good_config,
       2,
       "Usage of tg-create:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] : {std::pair{kHostId, c.host_id}, {kConfig, c.config}}) {
      // Written and removed inside the box: the node's directories are the upper layers of its
      // mounts, which must not change under them.
      auto st = content == "-"
                    ? n.Exec({"rm", "-f", path})
                    : n.Exec({"sh", "-c", "printf '%s' \"$1\" >$2 && chmod $3 $2", "sh", content,
                              path, path == std::string(kConfig) ? c.config_mode : "644"});
      ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
      ASSERT_EQ(st.value, 0) << nodebox::DescribeStatus(st.value);
    }
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string log = n.HostPath(LogPath(c.program));
    const size_t seen = ReadOr(log).size();
    const Ran r = Exec(n, argv, c.signal, log, seen, c.signal_when);
    EXPECT_EQ(r.status, c.status);
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // A log line's time is no part of what it says.
      const std::string said =
          std::regex_replace(r.err, std::regex("(^|\n)time=\"[^\"]*\" "), "$1");
      EXPECT_THAT(said, ::testing::StartsWith(c.err)) << r.err;
    }
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    const std::string logged = ReadOr(log).substr(std::min(seen, ReadOr(log).size()));
    size_t at = 0;
    for (const std::string& line : c.log) {
      at = logged.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << logged;
      if (at == std::string::npos) break;
    }
    if (!c.log_not.empty()) {
      EXPECT_THAT(logged, Not(HasSubstr(c.log_not)));
    }
    if (c.status == 2) {
      EXPECT_EQ(logged, "");
      // A daemon does not even make its log file.
      if (c.program != "orvane-target") {
        EXPECT_NE(access(log.c_str(), F_OK), 0) << c.program << " made its log";
      }
    }
  }
}

// A port the monitor cannot listen on comes from the configuration file: the fatal line, which
// reaches standard error, names both settings and the file.
TEST_F(StartupTest, APortThatCannotBeListenedOnNamesItsSettings) {
  auto c = Cluster::Start({.nodes = 1});
  ASSERT_EQ(c.err, nullptr) << base::ErrText(c.err);
  cluster_ = std::move(c.value);
  nodebox::Node& n = cluster_->node(1);
  // The metadata server's own address: reachable, and its port taken.
  const std::string taken = cluster_->mds_addresses().front();
  const size_t colon = taken.rfind(':');
  nlohmann::json settings = nlohmann::json::parse(NodeSettings(cluster_->options(), 1));
  settings["MonitoringIp"] = taken.substr(0, colon);
  settings["MonitoringPort"] = std::stoi(taken.substr(colon + 1));
  auto st = n.Exec(
      {"sh", "-c", "printf '%s' \"$1\" >$2 && chmod 600 $2", "sh", settings.dump(), kConfig});
  ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
  ASSERT_EQ(st.value, 0) << nodebox::DescribeStatus(st.value);

  const Ran r = Exec(n, {"orvane-target-monitor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("level=fatal msg=\"Failed to listen addr " + taken + ": "));
  EXPECT_THAT(r.err, HasSubstr(" file=/etc/orvane/iscsi/config.json "
                               "key=\"MonitoringIp, MonitoringPort\"\n"));
}

// A daemon's signal: whether it runs on, and else its exit status.
struct SignalCase {
  std::string name;
  std::string process;  // "monitor" or "manager"
  int sig;
  bool runs_on;
  int status = 0;
};

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  return stat >> pid_field >> comm >> state && state != "Z";
}

TEST_F(StartupTest, SighupIsIgnoredAndTheStopSignalsCleanUp) {
  auto c = Cluster::Start({.nodes = 1, .monitors = true, .managers = 1});
  ASSERT_EQ(c.err, nullptr) << base::ErrText(c.err);
  cluster_ = std::move(c.value);
  auto& n = cluster_->node(1);
  const std::string port_file = n.HostPath(kPortFile);
  const std::string ha_keys = n.dir() + "/orvane.info/ha_keys";
  ASSERT_TRUE(base::Eventually(
      [&] { return ReadOr(ha_keys).find(HeartbeatKey(n.id())) != std::string::npos; }, kBound));

  const SignalCase cases[] = {
      {"monitor, SIGHUP", "monitor", SIGHUP, true},
      {"manager, SIGHUP", "manager", SIGHUP, true},
      {"monitor, SIGTERM", "monitor", SIGTERM, false, 0},
      {"manager, SIGINT", "manager", SIGINT, false, 0},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = n.HostPath(LogPath("orvane-target-" + c.process));
    const pid_t pid = n.Pid(c.process);
    ASSERT_NE(pid, 0);
    const size_t seen = ReadOr(log).size();
    ASSERT_EQ(n.KillProcess(c.process, c.sig), nullptr);
    if (c.runs_on) {
      // Taken and logged, in the same words by both: the daemon goes on with everything it
      // published.
      const std::string line =
          "msg=\"Signal received: Hangup; ignored (the settings are read at start only)\"";
      ASSERT_TRUE(base::Eventually(
          [&] { return ReadOr(log).find("ignored", seen) != std::string::npos; }, kBound))
          << ReadOr(log).substr(seen);
      EXPECT_THAT(ReadOr(log).substr(seen), HasSubstr(line));
      EXPECT_TRUE(Alive(pid));
      EXPECT_EQ(access(port_file.c_str(), F_OK), 0);
      EXPECT_THAT(ReadOr(ha_keys), HasSubstr(HeartbeatKey(n.id())));
      continue;
    }
    auto st = n.Wait(c.process);
    ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
    EXPECT_TRUE(WIFEXITED(st.value) && WEXITSTATUS(st.value) == c.status)
        << nodebox::DescribeStatus(st.value);
    EXPECT_THAT(ReadOr(log).substr(seen), HasSubstr("Exited with code 0"));
    if (c.process == "monitor") {
      // Its clean-up: the tool and the manager no longer find it.
      EXPECT_NE(access(port_file.c_str(), F_OK), 0) << "the port file stayed";
      EXPECT_THAT(ReadOr(ha_keys), Not(HasSubstr(HeartbeatKey(n.id()))));
    }
  }
  // Standard error has nothing to report: no fatal line, nothing from the monitor.
  EXPECT_EQ(ReadOr(n.dir() + "/logs/monitor.err"), "");
  EXPECT_THAT(ReadOr(n.dir() + "/logs/manager.err"), Not(HasSubstr("level=fatal")));
}

}  // namespace
}  // namespace e2e
