#include "pkg/core/log_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "dwex_io/log/log.h"
#include "pkg/core/log.h"
#include "standin/dwex/dwex_standin.h"

namespace core {
namespace {

struct Line {
  base::Level level;
  std::string text;
  bool operator==(const Line&) const = default;
};

class Recorder {
 public:
  LibraryLogBridge::Writer Writer() {
    return [this](base::Level level, const std::string& text) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, text});
    };
  }
  std::vector<Line> WaitFor(size_t n) {
    base::Eventually([&] {
      std::lock_guard lock(mu_);
      return lines_.size() >= n;
    });
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

TEST(LibraryLogBridgeTest, FullQueueCountsDropsAndReportsThemAfterTheNextLine) {
  Recorder rec;
  LibraryLogBridge bridge(rec.Writer());
  // Not started: the queue fills at 16 and the rest is counted.
  for (int i = 0; i < 20; i++) bridge.Handle(2, "line " + std::to_string(i));
  EXPECT_EQ(bridge.Dropped(), 4u);
  bridge.Start();
  auto lines = rec.WaitFor(17);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], (Line{base::Level::kInfo, "line 0"}));
  EXPECT_EQ(lines[1], (Line{base::Level::kError, "dropped 4 messages"}));
  EXPECT_EQ(lines[16], (Line{base::Level::kInfo, "line 15"}));
  EXPECT_EQ(bridge.Dropped(), 0u);
}

TEST(LibraryLogBridgeTest, LibraryLevelsMapToProgramLevels) {
  Recorder rec;
  LibraryLogBridge bridge(rec.Writer());
  bridge.Start();
  struct Case {
    int library;
    base::Level program;
  };
  const Case cases[] = {{0, base::Level::kError}, {1, base::Level::kWarning},
                        {2, base::Level::kInfo},  {3, base::Level::kDebug},
                        {7, base::Level::kDebug}, {9, base::Level::kDebug}};
  for (const Case& c : cases) bridge.Handle(c.library, "x");
  auto lines = rec.WaitFor(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(lines[i].level, cases[i].program);
}

using Capture = base::LogCapture;

TEST(LibraryLogBridgeTest, InstalledBridgeWritesLibraryLinesToTheProgramLog) {
  auto capture = std::make_shared<Capture>();
  Log().SetOutput(capture);
  Log().SetLevel(base::Level::kDebug);
  InstallLibraryLogBridge();
  InstallLibraryLogBridge();  // once only
  // Level 0x102 is the library's INFO with flags above the low byte; the text holds a zero.
  dwex_standin_emit_log(0x102, "ab\0cd", 5);
  base::Eventually([&] { return capture->Text().find("ab") != std::string::npos; });
  const std::string out = capture->Text();
  EXPECT_THAT(out, ::testing::HasSubstr("level=info"));
  EXPECT_THAT(out, ::testing::HasSubstr(R"(msg="ab\x00cd")"));
  EXPECT_THAT(out, ::testing::HasSubstr("component=orvane"));
  Log().SetOutput(nullptr);
}

}  // namespace
}  // namespace core
