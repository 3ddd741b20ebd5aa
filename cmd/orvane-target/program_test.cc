// The built program inside a node box, where it finds its host id, its configuration and its log
// directory at the fixed paths: what it prints and how it ends when there is nothing to do, and
// when what it starts from is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/sprintf.h"
#include "cmd/orvane-target/tool.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/nodebox.h"

namespace cmd::orvane_target {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace nodebox = standin::nodebox;

std::string g_skip;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto run = nodebox::Run::Create({});
    ASSERT_EQ(run.err, nullptr) << base::ErrText(run.err);
    run_ = std::move(run.value);
    ASSERT_FALSE(run_->Program("cmd/orvane-target/orvane-target").empty());
    // No metadata service: none of these cases gets as far as the store.
    auto node = run_->AddNode({.emulator = false});
    ASSERT_EQ(node.err, nullptr) << base::ErrText(node.err);
    node_ = node.value;
  }
  void TearDown() override {
    if (run_) {
      EXPECT_EQ(run_->Teardown(HasFailure()), nullptr);
    }
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };
  Ran Tool(std::vector<std::string> args) {
    args.insert(args.begin(), "orvane-target");
    const std::string out = node_->dir() + "/logs/tool.out";
    const std::string err = node_->dir() + "/logs/tool.err";
    Ran r;
    // The box appends to these files.
    unlink(out.c_str());
    unlink(err.c_str());
    auto st = node_->Exec(args, {.stdout_file = out, .stderr_file = err});
    EXPECT_EQ(st.err, nullptr) << base::ErrText(st.err);
    if (st.err) return r;
    EXPECT_TRUE(WIFEXITED(st.value)) << nodebox::DescribeStatus(st.value);
    if (WIFEXITED(st.value)) r.status = WEXITSTATUS(st.value);
    r.out = base::ReadFile(out).value;
    r.err = base::ReadFile(err).value;
    return r;
  }

  // Renames a file of the box from inside it: the node's directories are the upper layers of
  // its mounts, which must not change under them.
  void Move(const std::string& from, const std::string& to) {
    auto st = node_->Exec({"mv", from, to});
    ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
    ASSERT_EQ(st.value, 0) << nodebox::DescribeStatus(st.value);
  }

  std::unique_ptr<nodebox::Run> run_;
  nodebox::Node* node_ = nullptr;
};

TEST_F(ProgramTest, UsageAndStartUpFailures) {
  struct Case {
    std::string name;
    std::string missing;  // a path of the box taken away for the case
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;      // standard error
    bool prefix = false;  // ... or only its start
  };
  const std::string host_id = "/etc/orvane/host_id";
  const std::string config = "/etc/orvane/iscsi/config.json";
  const Case cases[] = {
      {"no arguments", "", {}, 17, kUsage, "Invalid arguments\n"},
      {"unknown command", "", {"frob"}, 17, "", "\"frob\" is not valid command.\n"},
      {"no host id", host_id, {"tg-list"}, 255, "", "Failed to load host id\n", true},
      {"no configuration", config, {"tg-list"}, 18, "", "Can't read orvane-target config: ", true},
      // Help needs neither: a node that is not configured yet gets it too.
      {"no host id, no arguments", host_id, {}, 17, kUsage, "Invalid arguments\n"},
      {"no host id, unknown command",
       host_id,
       {"frob"},
       17,
       "",
       "\"frob\" is not valid command.\n"},
      {"no host id, --help", host_id, {"--help"}, 0, kUsage, ""},
      {"no configuration, help", config, {"help"}, 0, kUsage, ""},
      {"no host id, -h", host_id, {"-h"}, 0, kUsage, ""},
      {"no configuration, a command's options",
       config,
       {"tg-create", "-h"},
       2,
       "",
       "Usage of tg-create:\n",
       true},
      {"no host id, no verb", host_id, {"tg-chap"}, 255, "", "  -id string\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.missing.empty()) Move(c.missing, c.missing + ".away");
    const Ran r = Tool(c.args);
    if (!c.missing.empty()) Move(c.missing + ".away", c.missing);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.prefix) {
      EXPECT_THAT(r.err, StartsWith(c.err));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The typo is answered before the host id and the configuration are read; with the
  // configuration there it is logged too, as the operator's: a warning, no error line.
  auto log = base::ReadFile(node_->HostPath("/var/log/orvane/orvane-target.log"));
  ASSERT_EQ(log.err, nullptr) << base::ErrText(log.err);
  EXPECT_THAT(log.value, HasSubstr("level=warning msg=\"Command [orvane-target frob] failed: "
                                   "\\\"frob\\\" is not valid command.\""));
  EXPECT_THAT(log.value, Not(HasSubstr("level=error")));
}

// Output that cannot be written (here a full disk) fails the run, also where the usage is all
// there is to print: a listing cut short must not end as a success.
TEST_F(ProgramTest, OutputThatCannotBeWrittenFailsTheRun) {
  const std::string err = node_->dir() + "/logs/tool.err";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"orvane-target", "help"},
        std::vector<std::string>{"orvane-target", "get-config"}}) {
    SCOPED_TRACE(args[1]);
    unlink(err.c_str());
    auto st = node_->Exec(args, {.stdout_file = "/dev/full", .stderr_file = err});
    ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
    ASSERT_TRUE(WIFEXITED(st.value)) << nodebox::DescribeStatus(st.value);
    EXPECT_EQ(WEXITSTATUS(st.value), 255);
    EXPECT_THAT(base::ReadFile(err).value, HasSubstr("Can't write to standard output"));
  }
}

}  // namespace
}  // namespace cmd::orvane_target

int main(int argc, char** argv) {
  cmd::orvane_target::g_skip = standin::nodebox::PrepareHarnessProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
