/*
 * Runs the HA key code against real files in a temporary directory, where a made-up mount table
 * places cluster "c1". The fixture captures the log, and its helpers write the key file before a
 * call and read it back afterwards. A table of cases compares the file's exact content and the
 * error's exit code; the other tests cover path lookup, repeated registration and what gets logged
 * on failure.
 */
#include "pkg/monitor/ha_keys.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/log_capture.h"
#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace monitor {
namespace {

// The same id is spelled out in kLine, so the two must change together.
constexpr char kNode[] = "0a0b0c0d0e0f1011";

class HAKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/mnt/.orvane.info");
    std::ofstream(dir_ + "/mounts") << "proc /proc proc rw 0 0\n"
                                    << "orvane://c1 " << dir_ << "/mnt tmpfs rw 0 0\n";
    // The logger is shared by the whole process, so its former output is kept here and put back in
    // TearDown.
    old_log_ = core::Log().GetOutput();
    core::Log().SetOutput(log_);
  }
  void TearDown() override { core::Log().SetOutput(old_log_); }

  HAKey Key() {
    auto [key, err] = NewHAKey("c1", HeartbeatKey(kNode), kHAKeyDescription, 5, dir_ + "/mounts");
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return key;
  }
  std::string File() const { return dir_ + "/mnt/.orvane.info/ha_keys"; }
  // A missing file gives nullopt and an empty one gives "", so a case can tell "not created" from
  // "created empty".
  std::optional<std::string> Read() const {
    std::ifstream in(File());
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole content. The stream is a temporary, closed at the end of the statement, so
  // the text is in the file before the code under test opens it.
  void Write(const std::string& text) const { std::ofstream(File()) << text; }

  // Declared before dir_, which is initialized from it; members are initialized in declaration
  // order.
  base::TempDir tmp_{"ha_keys_test"};
  const std::string dir_ = tmp_.dir();
  std::shared_ptr<base::LogCapture> log_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_log_;
};

// Written out rather than built with Line(), so that a change of the line's format makes the tests
// fail.
const std::string kLine =
    "/ha/orvane-target-monitor/0a0b0c0d0e0f1011/0/heartbeat 5 # orvane-target node HA key\n";
const std::string kOtherLine = "/ha/orvane-target-monitor/1111111111111111/0/heartbeat 5 # x\n";

TEST_F(HAKeyTest, ResolvesTheFileBelowTheClusterMount) {
  EXPECT_EQ(Key().fname, File());
  auto [key, err] = NewHAKey("other", "k", "d", 5, dir_ + "/mounts");
  EXPECT_NE(err, nullptr);
}

TEST_F(HAKeyTest, RegisterAndUnregister) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    bool unregister;
    std::optional<std::string> after;
    // The two cases with 12 get there differently: one finds no line with the key, the other
    // cannot open the file.
    int code;  // exit code of the error, 0 for none
  };
  const Case cases[] = {
      {"register creates the file", std::nullopt, false, kLine, 0},
      {"register appends", kOtherLine, false, kOtherLine + kLine, 0},
      {"register after a crash writes nothing", kOtherLine + kLine, false, kOtherLine + kLine, 0},
      // The last line's missing end must not glue it to ours.
      {"register after an unfinished line", "a 1 # b", false, "a 1 # b\n" + kLine, 0},
      {"unregister leaves the others", kOtherLine + kLine, true, kOtherLine, 0},
      {"unregister drops comments", "# note\n" + kLine + kOtherLine, true, kOtherLine, 0},
      {"unregister of the only line", kLine, true, "\n", 0},
      {"unregister of an absent key", kOtherLine + "# note\n", true, kOtherLine + "# note\n", 12},
      {"unregister without a file", std::nullopt, true, std::nullopt, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so nothing left by the case before it can count as its
    // content.
    std::filesystem::remove(File());
    if (c.before) Write(*c.before);
    HAKey key = Key();
    base::Error err = c.unregister ? key.Unregister() : key.Register();
    EXPECT_EQ(static_cast<int>(core::Err2ExitCode(err)), c.code) << base::ErrText(err);
    EXPECT_EQ(Read(), c.after);
  }
}

// The second call can take the lock only because the first released it on return. After Unregister
// a lone line end remains, since one is added even when no line is kept.
TEST_F(HAKeyTest, RegisterTwiceWritesOneLine) {
  HAKey key = Key();
  ASSERT_EQ(key.Register(), nullptr);
  ASSERT_EQ(key.Register(), nullptr);
  EXPECT_EQ(Read(), kLine);
  ASSERT_EQ(key.Unregister(), nullptr);
  EXPECT_EQ(Read(), "\n");
}

TEST_F(HAKeyTest, FailuresAreLogged) {
  HAKey key = Key();
  // Unregister opens without O_CREAT, so a missing file stays missing and the open fails with
  // ENOENT.
  base::Error err = key.Unregister();
  EXPECT_EQ(base::ErrnoOf(err), ENOENT) << base::ErrText(err);
  // Once where the file is opened, once by the caller.
  std::string text = log_->Text();
  size_t first = text.find("Failed to open file");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Failed to open file", first + 1), std::string::npos) << text;

  Write(kOtherLine);
  log_->Clear();
  err = key.Unregister();
  EXPECT_TRUE(dwex_io::dwexerr::IsCode(err, dwex_io::dwexerr::ErrNotFound));
  EXPECT_NE(log_->Text().find("HA key was not registered"), std::string::npos);

  // One byte over the limit, so reading fails before anything is appended. The size checked below
  // is those 65537 bytes plus the line end, 65538, which shows that the file was left as it was.
  Write(std::string(kHAKeyMaxLine + 1, 'x') + "\n");
  log_->Clear();
  EXPECT_NE(key.Register(), nullptr);
  EXPECT_NE(log_->Text().find("File reading error"), std::string::npos);
  EXPECT_EQ(Read()->size(), kHAKeyMaxLine + 2);
}

}  // namespace
}  // namespace monitor
