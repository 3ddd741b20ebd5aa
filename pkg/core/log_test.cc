/*
 * Checks the level mapping, the lines written to a file, a failed change of file and the exit on a
 * fatal line. The tests share the process-wide logger: the fixture pins its clock and afterwards
 * resets clock and output, but not the level. Tests that depend on a level therefore set it
 * themselves.
 */
#include "pkg/core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_files.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class ProgramLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1559384430 seconds and 250,000,000 nanoseconds give 2019-06-01T10:20:30.25Z, the stamp the
    // expected lines carry.
    Log().SetNow([] { return base::Time::Unix(1559384430, 250'000'000); });
  }
  void TearDown() override {
    // Runs before tmp_ is destroyed, so the shared logger no longer writes to a file in that
    // directory.
    Log().SetOutput(nullptr);
    Log().SetNow(nullptr);
  }
  base::TempDir tmp_{"programlog"};
  // Must stay below tmp_: members are initialized in declaration order and this one reads tmp_.
  const fs::path dir_ = tmp_.dir();
};

TEST(ProgramLogLevelTest, ConfiguredLevels) {
  struct Case {
    int64_t n;
    base::Level level;
  };
  const Case cases[] = {
      {0, base::Level::kError},    {1, base::Level::kWarning}, {2, base::Level::kInfo},
      {3, base::Level::kDebug},    {7, base::Level::kDebug},   {-1, base::Level::kDebug},
      {1000, base::Level::kDebug},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLevelOf(c.n), c.level) << c.n;
    EXPECT_EQ(LibraryLevelOf(c.n), c.level) << c.n;
    SetLogLevel(c.n);
    EXPECT_EQ(Log().GetLevel(), c.level) << c.n;
  }
}

TEST_F(ProgramLogTest, FileGetsTheLinesAtTheConfiguredLevel) {
  // The test does not create "new", so opening the log has to.
  const fs::path file = dir_ / "new" / "orvane-target-monitor.log";
  ASSERT_EQ(SetLogFile(file.string()), nullptr);
  SetLogLevel(2);
  Log().Debugf("hidden %d", 1);
  Log().Infof("shown %d", 2);
  LibraryLogEntry().Debugf("library detail");
  LibraryLogEntry().Errorf("library failure");
  SetLogLevel(0);
  Log().Warningf("hidden too");
  Log().WithField("volume", "v1").Errorf("Failed to PUT");
  EXPECT_EQ(base::ReadText(file),
            "time=\"2019-06-01T10:20:30.25Z\" level=info msg=\"shown 2\"\n"
            "time=\"2019-06-01T10:20:30.25Z\" level=error msg=\"library failure\" "
            "component=orvane\n"
            "time=\"2019-06-01T10:20:30.25Z\" level=error msg=\"Failed to PUT\" volume=v1\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
}

TEST_F(ProgramLogTest, FailedSetLogFileKeepsTheOldOutput) {
  const fs::path good = dir_ / "a.log";
  ASSERT_EQ(SetLogFile(good.string()), nullptr);
  std::ofstream(dir_ / "plainfile") << "x";
  // A regular file cannot be a parent directory, so this open fails whatever rights the test runs
  // with.
  base::Error err = SetLogFile((dir_ / "plainfile" / "b.log").string());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().rfind("Failed to open log file " + (dir_ / "plainfile").string(), 0), 0u)
      << err->Text();
  SetLogLevel(7);
  Log().Infof("still here");
  EXPECT_NE(base::ReadText(good).find("msg=\"still here\""), std::string::npos);
}

TEST(ProgramLogDeathTest, FatalEndsTheProgramWithOne) {
  // The statement runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(Log().Fatalf("Failed to listen: %v", base::NewError("address in use")),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed to listen: address in use\"");
}

}  // namespace
}  // namespace core
