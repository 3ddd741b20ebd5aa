// A second daemon started by hand on a running node, beside the one the node runs: the monitor
// and the manager each hold the node's lock, so the second exits at once with status 255 and a
// line that names the lock and the running one's process id, and changes nothing of what the
// first one publishes: its port file, its heartbeat key's line, its mastership and its paths. Its
// refusal goes to standard error only: the log file is the running one's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "standin/nodebox/child.h"
#include "test/e2e/cluster.h"
#include "test/e2e/fault_support.h"

namespace e2e::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace nodebox = standin::nodebox;

// How long a refused second daemon may take to end: a refusal takes milliseconds; a daemon that
// was not refused runs until `timeout` stops it.
constexpr int kRefusalSeconds = 60;

std::string ReadOr(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.err ? "" : text.value;
}

// The process id a process of the box sees for the host's `pid` (the last of "NSpid:").
std::string BoxPid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::string last;
    for (std::string f; fields >> f;) last = f;
    return last;
  }
  return "";
}

class SecondInstance : public SeededCluster<SecondInstance> {
 protected:
  static void SetUpTestSuite() {
    StartSeeded({.nodes = 2, .monitors = true, .managers = 1}, "si", 4);
  }
};

TEST_F(SecondInstance, IsRefusedAndTheFirstKeepsServing) {
  Cluster& c = *cluster_;
  nodebox::Node& n = c.node(1);
  const std::string port_file = n.HostPath("/run/orvane-target/.monitor_port");
  const std::string ha_keys = n.dir() + "/orvane.info/ha_keys";
  const std::string port = ReadOr(port_file);
  ASSERT_FALSE(port.empty());
  ASSERT_THAT(ReadOr(ha_keys), HasSubstr(HeartbeatKey(n.id())));
  const auto paths = AOMap(c, seeded_);
  ASSERT_EQ(c.Observe(), nullptr);
  const size_t seen = c.history().size();

  struct Case {
    std::string program;
    std::string running;  // the box's name of the running one
    std::string lock;
  };
  for (const Case& k : {Case{"orvane-target-monitor", "monitor", "monitor.lock"},
                        Case{"orvane-target-manager", "manager", "manager.lock"}}) {
    SCOPED_TRACE(k.program);
    const pid_t first = n.Pid(k.running);
    ASSERT_NE(first, 0);
    const std::string err_file = n.dir() + "/logs/second.err";
    ::unlink(err_file.c_str());
    const std::string log = n.HostPath("/var/log/orvane/" + k.program + ".log");
    const std::string before = ReadOr(log);
    ASSERT_FALSE(before.empty()) << log;
    auto st =
        n.Exec({"timeout", std::to_string(kRefusalSeconds), k.program}, {.stderr_file = err_file});
    ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
    ASSERT_TRUE(WIFEXITED(st.value)) << nodebox::DescribeStatus(st.value);
    EXPECT_EQ(WEXITSTATUS(st.value), 255) << ReadOr(err_file);
    EXPECT_EQ(ReadOr(err_file), k.program + " runs on this node already: process " + BoxPid(first) +
                                    " holds the lock /var/run/orvane-target/" + k.lock +
                                    "; this one exits with status 255 and changes "
                                    "nothing\n");
    // The first one's log only grew by what the first one wrote meanwhile (if anything).
    const std::string after = ReadOr(log);
    ASSERT_EQ(after.substr(0, before.size()), before) << log;
    EXPECT_THAT(after.substr(before.size()), Not(HasSubstr("runs on this node already")));
    EXPECT_THAT(after.substr(before.size()), Not(HasSubstr("Exited with code")));
    EXPECT_EQ(n.Pid(k.running), first) << "the first one ended";
    EXPECT_EQ(::kill(first, 0), 0) << "the first one ended";
    // What the first monitor published stays.
    EXPECT_EQ(ReadOr(port_file), port);
    EXPECT_THAT(ReadOr(ha_keys), HasSubstr(HeartbeatKey(n.id())));
  }

  // The node stayed up: its heartbeat key was neither deleted nor left to expire, no path moved.
  ASSERT_EQ(CheckAndSettle(c), nullptr);
  for (size_t i = seen; i < c.history().size(); i++) {
    const Change& ch = c.history()[i];
    EXPECT_FALSE(ch.key == HeartbeatKey(n.id()) && ch.flags != kWritten)
        << "heartbeat key " << (ch.flags == kDeleted ? "deleted" : "expired");
  }
  EXPECT_EQ(AOMap(c, seeded_), paths);
  // The manager never saw the node go down ("Node(<id>) switches 3->0").
  for (const std::string& line : c.ManagerLogLines("Node(" + n.id() + ") switches")) {
    EXPECT_EQ(line.find("->0\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace e2e::faults
