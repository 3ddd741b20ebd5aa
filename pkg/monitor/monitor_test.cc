/*
 * Exercises MakeRunDir, WritePortFile and HostOfAddr on their own, against a temporary directory
 * and without building a monitor. The directory and port-file tests run under a umask of 077, so
 * the 0755 and 0644 they expect appear only if the code under test sets those modes itself. The
 * address test is a plain table and needs no fixture.
 */
#include "pkg/monitor/monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_files.h"

namespace monitor {
namespace {

class RunDirTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(077); }
  // The mask belongs to the whole process, so it is put back for the tests that run later.
  void TearDown() override { ::umask(old_mask_); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // Not stat: a link left in place has to show as a link, or the S_ISREG check on the port file
    // would pass on its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  base::TempDir tmp_{"monitor_test"};
  // Initialised from tmp_, which therefore has to be declared first.
  const std::string dir_ = tmp_.dir();
  mode_t old_mask_ = 0;
};

TEST_F(RunDirTest, RunDirIsMadeAndKeptAt0755) {
  const std::string run = dir_ + "/var/run/orvane-target";
  ASSERT_EQ(MakeRunDir(run), nullptr);
  EXPECT_EQ(Mode(run) & 07777, 0755u);
  EXPECT_EQ(Mode(dir_ + "/var") & 07777, 0755u);
  // Again, with one that others could write.
  ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
  ASSERT_EQ(MakeRunDir(run), nullptr);
  EXPECT_EQ(Mode(run) & 07777, 0755u);
  // One without write bits for others keeps its mode.
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(MakeRunDir(run), nullptr);
  EXPECT_EQ(Mode(run) & 07777, 0700u);
}

TEST_F(RunDirTest, RunDirThatIsNotADirectoryIsRefused) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link").c_str()), 0);
  // The link leads to a real directory, so its refusal below is for being a link and not for
  // dangling.
  std::filesystem::create_directories(dir_ + "/elsewhere");
  EXPECT_NE(MakeRunDir(dir_ + "/file"), nullptr);
  EXPECT_NE(MakeRunDir(dir_ + "/link"), nullptr);
  EXPECT_NE(MakeRunDir(""), nullptr);
}

TEST_F(RunDirTest, PortFileHoldsOnlyTheDigitsAndReplacesAPlantedLink) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  const std::string port_file = dir_ + "/" + kPortFileName;
  ASSERT_EQ(::symlink(victim.c_str(), port_file.c_str()), 0);

  ASSERT_EQ(WritePortFile(dir_, 45678), nullptr);
  EXPECT_EQ(base::ReadText(port_file), "45678");
  EXPECT_TRUE(S_ISREG(Mode(port_file)));
  EXPECT_EQ(Mode(port_file) & 07777, 0644u);
  EXPECT_EQ(base::ReadText(victim), "precious");
  // A restart rewrites it; no temporary file stays behind.
  ASSERT_EQ(WritePortFile(dir_, 7), nullptr);
  EXPECT_EQ(base::ReadText(port_file), "7");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);  // the victim and the port file

  // A failure names the port file, which the fatal line shows, not the temporary one beside it.
  EXPECT_EQ(base::ErrText(WritePortFile(dir_ + "/missing", 1)),
            "create " + dir_ + "/missing/.monitor_port: no such file or directory");
}

TEST(HostOfAddrTest, Table) {
  // Brackets go together with the port, and an input with no port comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:45678", "10.0.0.5"},
      {"[fd00::5]:45678", "fd00::5"},
      {"127.0.0.11:1", "127.0.0.11"},
      {"host", "host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOfAddr(in), want) << in;
}

}  // namespace
}  // namespace monitor
