/*
 * Runs the built orvane binary as a separate process and checks its exit status, output, the
 * attributes it leaves and its logs. SetUp builds a small root directory with a mount table, node
 * information and a file tree, and Run points the tool at it with --standin-root. Faults scripts
 * the outcome of later runs through a file in that root. The attributes are real ones on the
 * temporary directory's file system, so the tests are skipped without root rights.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/runner.h"
#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

using base::ReadText;
using base::WriteText;

class OrvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted.* attributes need root";
    fs::create_directories(dir_ + "/root/proc");
    fs::create_directories(dir_ + "/root/var/lib/orvane-standin/orvane");
    fs::create_directories(dir_ + "/mnt/vols/v1/sub");
    WriteText(dir_ + "/root/proc/mounts",
              "/dev/vda / ext4 rw 0 0\norvane://c1 " + dir_ + "/mnt tmpfs rw 0 0\n");
    WriteText(dir_ + "/root/var/lib/orvane-standin/node.json", R"({"name":"n1","run":"r"})");
    WriteText(dir_ + "/mnt/vols/v1/blokk", "");
    WriteText(dir_ + "/mnt/vols/v1/sub/file", "");
    // The target is never created, so the link dangles, and a recursion that followed it would
    // fail.
    fs::create_symlink(dir_ + "/outside", dir_ + "/mnt/vols/v1/link");
  }
  base::RunResult Run(Argv args) {
    Argv argv = {ORVANE_BIN, "--standin-root", dir_ + "/root"};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::ProcessRunner().Run(argv, base::Stdout::kCapture);
  }
  std::string Attr(const std::string& path, const std::string& key) {
    char buf[256];
    ssize_t n = ::lgetxattr(path.c_str(), ("trusted.orvane." + key).c_str(), buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  // Replaces the whole file, so an empty string clears the faults of the case before.
  void Faults(const std::string& lines) {
    WriteText(dir_ + "/root/var/lib/orvane-standin/orvane/faults", lines);
  }
  // Must stay above dir_, which is initialised from it.
  base::TempDir tmp_{"orvane_test"};
  const std::string dir_ = tmp_.dir();
};

TEST_F(OrvaneTest, AttributesRoundTripAndRecursion) {
  const std::string v1 = dir_ + "/mnt/vols/v1";
  ASSERT_EQ(Run({"set-attr", v1 + "/blokk", "tier=gold"}).err, nullptr);
  // Set after "tier" but expected before it in the output, which shows the sorting; the value's
  // own '=' must survive the split.
  ASSERT_EQ(Run({"set-attr", v1 + "/blokk", "a.b_c-1=x=y"}).err, nullptr);
  // An attribute outside the tool's prefix, set directly, which get-attr must not list.
  ASSERT_EQ(::lsetxattr((v1 + "/blokk").c_str(), "trusted.foreign", "z", 1, 0), 0);
  auto r = Run({"get-attr", v1 + "/blokk"});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  EXPECT_EQ(r.out, "a.b_c-1=x=y\ntier=gold\n");
  EXPECT_EQ(Run({"get-attr", v1 + "/sub"}).out, "");

  ASSERT_EQ(Run({"set-attr", "-R", v1, "immediate-write=1"}).err, nullptr);
  // The empty string stands for v1 itself: -R covers the starting directory as well as everything
  // below it.
  for (const char* p : {"", "/blokk", "/sub", "/sub/file"}) {
    EXPECT_EQ(Attr(v1 + p, "immediate-write"), "1") << p;
  }
  EXPECT_EQ(Attr(v1 + "/link", "immediate-write"), "<none>");
  // Without -R only the path itself.
  ASSERT_EQ(Run({"set-attr", v1, "mds-storage=1"}).err, nullptr);
  EXPECT_EQ(Attr(v1, "mds-storage"), "1");
  EXPECT_EQ(Attr(v1 + "/blokk", "mds-storage"), "<none>");

  EXPECT_NE(Run({"help", "set-attr"}).out.find("set-attr [-R] PATH key=value"), std::string::npos);
}

TEST_F(OrvaneTest, RefusedAttributes) {
  const std::string f = dir_ + "/mnt/vols/v1/blokk";
  struct Case {
    Argv args;
    int status;
    std::string err;
  };
  // Refusals exit with 1 and a wrong argument count with 2. The expected text is the complete
  // error output, so an extra line would fail the case too.
  const Case cases[] = {
      {{"get-attr", dir_ + "/none"},
       1,
       "orvane: get-attr " + dir_ + "/none: no such file or directory\n"},
      {{"set-attr", dir_ + "/none", "k=v"},
       1,
       "orvane: set-attr " + dir_ + "/none: no such file or directory\n"},
      {{"set-attr", f, "k v=1"}, 1, "orvane: invalid attribute \"k v=1\"\n"},
      {{"set-attr", f, "k!=1"}, 1, "orvane: invalid attribute \"k!=1\"\n"},
      {{"set-attr", f, "k="}, 1, "orvane: invalid attribute \"k=\"\n"},
      {{"set-attr", f, "k=a b"}, 1, "orvane: invalid attribute \"k=a b\"\n"},
      {{"set-attr", f, "=v"}, 1, "orvane: invalid attribute \"=v\"\n"},
      {{"set-attr", f}, 2, "orvane: usage: set-attr [-R] PATH key=value\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(base::ExitStatusOf(r.err), c.status) << c.args.back();
    EXPECT_EQ(r.err_text, c.err);
  }
  // None of the refused calls may have left an attribute on the file.
  EXPECT_EQ(Run({"get-attr", f}).out, "");
}

TEST_F(OrvaneTest, RevokeOutcomesAndTheirLog) {
  // The expected text is taken from the error library, not spelled out, so the test follows its
  // wording for code 8.
  const std::string code8 = dwex_io::dwexerr::New(8)->Text();
  struct Case {
    const char* name;
    std::string faults;
    Argv args;
    int status;
    std::string err;
    std::string result;
  };
  const std::string rel = "vols/v1/blokk";
  // Each case pairs what the caller sees with the logged result. The time-out case asks for 0
  // seconds so that the injected wait costs nothing. The "escape" path names a file that does
  // exist, so only the check against the mount can refuse it. The "fail" fault matches any command
  // and brings its own status 3, yet a log line is still expected.
  const Case cases[] = {
      {"ok", "", {"-c", "c1", "revoke", "-t", "5", "-p", rel}, 0, "", "ok"},
      {"missing",
       "",
       {"-c", "c1", "revoke", "-t", "5", "-p", "vols/v2/blokk"},
       1,
       "orvane: revoke vols/v2/blokk: " + code8 + "\n",
       "notfound"},
      {"notfound fault",
       R"({"match":"revoke","action":"notfound"})",
       {"-c", "c1", "revoke", "-t", "5", "-p", rel},
       1,
       "orvane: revoke " + rel + ": " + code8 + "\n",
       "notfound"},
      {"timeout fault",
       R"({"match":"revoke","action":"timeout"})",
       {"-c", "c1", "revoke", "-t", "0", "-p", rel},
       1,
       "orvane: revoke " + rel + ": timeout after 0 s\n",
       "timeout"},
      {"fail fault",
       R"({"match":"*","action":"fail","exit":3,"stderr":"orvane: broken"})",
       {"-c", "c1", "revoke", "-t", "5", "-p", rel},
       3,
       "orvane: broken\n",
       "fail"},
      {"escape",
       "",
       {"-c", "c1", "revoke", "-t", "5", "-p", "../root/proc/mounts"},
       1,
       "orvane: revoke ../root/proc/mounts: path leaves the cluster\n",
       "fail"},
      {"not mounted",
       "",
       {"-c", "c2", "revoke", "-t", "5", "-p", rel},
       1,
       "orvane: cluster c2 is not mounted\n",
       "fail"},
  };
  const std::string log = dir_ + "/root/var/lib/orvane-standin/shared/revoke.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults(c.faults);
    // With the old log gone, the file must hold exactly this run's line; two lines would not parse
    // as one JSON value.
    fs::remove(log);
    auto r = Run(c.args);
    EXPECT_EQ(base::ExitStatusOf(r.err), c.status);
    EXPECT_EQ(r.err_text, c.err);
    // Parsing without exceptions turns a missing or broken line into a non-object, which the next
    // check reports with the file's text.
    auto line = nlohmann::json::parse(ReadText(log), nullptr, false);
    ASSERT_TRUE(line.is_object()) << ReadText(log);
    EXPECT_EQ(line["result"], c.result);
    EXPECT_EQ(line["node"], "n1");
    EXPECT_EQ(line["cluster"], c.args[1]);
    EXPECT_EQ(line["path"], c.args[6]);
    EXPECT_LE(line["t_start"].get<int64_t>(), line["t_end"].get<int64_t>());
  }
  // The loop does not look at the image, so one plain run checks that it is the mount directory
  // joined with the path in the cluster.
  Faults("");
  fs::remove(log);
  ASSERT_EQ(Run({"-c", "c1", "revoke", "-t", "5", "-p", rel}).err, nullptr);
  EXPECT_EQ(nlohmann::json::parse(ReadText(log))["image"], dir_ + "/mnt/" + rel);
}

// A success and a failure must both be recorded, in the order they ran. The fixture starts with a
// new directory, so exactly two lines are expected.
TEST_F(OrvaneTest, CommandLogRecordsEachRun) {
  Run({"get-attr", dir_ + "/mnt/vols/v1/blokk"});
  Run({"set-attr", dir_ + "/none", "k=v"});
  std::stringstream in(ReadText(dir_ + "/root/var/lib/orvane-standin/orvane/commands.log"));
  std::vector<nlohmann::json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(lines.size(), 2u);
  // The logged arguments begin at the command: neither the program nor the --standin-root option
  // that Run adds appears in them.
  EXPECT_EQ(lines[0]["argv"], (Argv{"get-attr", dir_ + "/mnt/vols/v1/blokk"}));
  EXPECT_EQ(lines[0]["exit"], 0);
  EXPECT_EQ(lines[1]["exit"], 1);
  EXPECT_EQ(lines[1]["stderr"], "orvane: set-attr " + dir_ + "/none: no such file or directory\n");
}

}  // namespace
