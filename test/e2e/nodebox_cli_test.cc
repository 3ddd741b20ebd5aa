// The node-box command line as the demo drives it: a program run with `exec` is inside the box
// in every namespace the box's own processes have, the network included, so it reaches the
// metadata service the supervisor started.
#include <gtest/gtest.h>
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

TEST(NodeboxCliTest, ExecRunsInTheBoxNamespacesIncludingItsNetwork) {
  if (geteuid() != 0) GTEST_SKIP() << "node boxes need root";
  const std::string nb = std::string(ORV_E2E_TEST_BUILD_DIR) + "/standin/nodebox/standin-nodebox";
  char tmpl[] = "/tmp/orvane-nodebox-cli.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto [ready, status] = Shell(nb + " create --dir " + dir + " --nodes 1");
  ASSERT_EQ(status, 0) << ready;
  auto holder =
      standin::nodebox::ControlCall(dir + "/nodebox.sock", {{"cmd", "holder"}, {"node", "n1"}});
  ASSERT_EQ(holder.err, nullptr) << base::ErrText(holder.err);
  const int pid = holder.value["holder"];
  for (const char* ns : {"net", "mnt", "pid", "uts"}) {
    SCOPED_TRACE(ns);
    char want[128] = {};
    ASSERT_GT(readlink(base::Sprintf("/proc/%d/ns/%s", pid, ns).c_str(), want, sizeof want - 1), 0);
    auto [got, st] =
        Shell(nb + " exec --dir " + dir + " --node n1 -- readlink /proc/self/ns/" + ns);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got, std::string(want) + "\n");
  }
  auto [hostname, st] = Shell(nb + " exec --dir " + dir + " --node n1 -- hostname");
  EXPECT_EQ(hostname, "n1\n");
  EXPECT_EQ(Shell(nb + " destroy --dir " + dir).second, 0);
  EXPECT_EQ(Shell("rm -rf " + dir).second, 0);
}

}  // namespace
}  // namespace e2e
