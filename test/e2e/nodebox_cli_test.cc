// The node-box command line as the demo drives it: a program run with `exec` is inside the box
// in every namespace the box's own processes have, the network included, so it reaches the
// metadata service the supervisor started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/sprintf.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "test/e2e/cluster.h"

namespace e2e {
namespace {

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// A supervisor started the way the demo starts one, from a caller that holds an inheritable pipe
// (as a shell's caller reading its output does); gone with its boxes however the case ends.
class NodeboxCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "node boxes need root";
    ASSERT_EQ(pipe(caller_), 0);
    char tmpl[] = "/tmp/orvane-nodebox-cli.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto [ready, status] = Shell(nb_ + " create --dir " + dir_ + " --nodes 1");
    ASSERT_EQ(status, 0) << ready;
    created_ = true;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // Also after a create that failed half-way: whatever it left goes.
      const int destroyed = Shell(nb_ + " destroy --dir " + dir_).second;
      if (created_) {
        EXPECT_EQ(destroyed, 0);
      }
      EXPECT_EQ(Shell("rm -rf " + dir_).second, 0);
    }
    for (int fd : caller_) {
      if (fd >= 0) close(fd);
    }
  }

  const std::string nb_ = std::string(ORV_E2E_TEST_BUILD_DIR) + "/standin/nodebox/standin-nodebox";
  int caller_[2] = {-1, -1};
  std::string dir_;
  bool created_ = false;
};

// The supervisor, the service and the boxes it started keep none of it: the caller's reader
// sees the end while they run.
TEST_F(NodeboxCliTest, TheCallersPipeEndsWhileTheSupervisorRuns) {
  close(caller_[1]);
  caller_[1] = -1;
  pollfd p = {caller_[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
}

TEST_F(NodeboxCliTest, ExecRunsInTheBoxNamespacesIncludingItsNetwork) {
  auto holder =
      standin::nodebox::ControlCall(dir_ + "/nodebox.sock", {{"cmd", "holder"}, {"node", "n1"}});
  ASSERT_EQ(holder.err, nullptr) << base::ErrText(holder.err);
  const int pid = holder.value["holder"];
  for (const char* ns : {"net", "mnt", "pid", "uts"}) {
    SCOPED_TRACE(ns);
    char want[128] = {};
    ASSERT_GT(readlink(base::Sprintf("/proc/%d/ns/%s", pid, ns).c_str(), want, sizeof want - 1), 0);
    auto [got, st] =
        Shell(nb_ + " exec --dir " + dir_ + " --node n1 -- readlink /proc/self/ns/" + ns);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got, std::string(want) + "\n");
  }
  auto [hostname, st] = Shell(nb_ + " exec --dir " + dir_ + " --node n1 -- hostname");
  EXPECT_EQ(hostname, "n1\n");
}

}  // namespace
}  // namespace e2e
