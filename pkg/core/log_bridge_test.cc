#include "pkg/core/log_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/process.h"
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
    return Lines();
  }
  std::vector<Line> Lines() {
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

// The drain is what keeps the library's last lines when the process ends: whatever was queued
// before it is written when it returns, without polling.
TEST(LibraryLogBridgeTest, DrainReturnsOnceEveryLineQueuedBeforeItIsWritten) {
  Recorder rec;
  base::Event gate;
  auto record = rec.Writer();
  // The first line waits for the gate: the drain must wait for it and for the lines behind it.
  LibraryLogBridge bridge([&](base::Level level, const std::string& text) {
    if (text == "first") gate.Wait();
    record(level, text);
  });
  for (const char* text : {"first", "second", "third"}) bridge.Handle(2, text);
  bridge.Start();
  auto drained =
      std::async(std::launch::async, [&] { return bridge.Drain(std::chrono::hours(1)); });
  gate.Set();
  ASSERT_TRUE(drained.get());
  // Read at once: no waiting for the task after the drain said it is done.
  auto lines = rec.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].text, "third");
  // Nothing queued: done at once.
  EXPECT_TRUE(bridge.Drain(std::chrono::hours(1)));
}

// A process that ends must not hang on its log bridge: the drain gives up after its bound, on
// the bridge's clock.
TEST(LibraryLogBridgeTest, DrainGivesUpAfterItsBoundWhenTheTaskDoesNotWrite) {
  struct Case {
    const char* name;
    bool start;  // the writing task runs (and hangs in the writer)
  };
  const Case cases[] = {{"writer hangs", true}, {"task never started", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    base::Event release;
    std::atomic<int> written{0};
    {
      LibraryLogBridge bridge(
          [&](base::Level, const std::string&) {
            release.Wait();
            written++;
          },
          &clock);
      bridge.Handle(0, "stuck");
      bridge.Handle(0, "behind it");
      if (c.start) bridge.Start();
      auto drained =
          std::async(std::launch::async, [&] { return bridge.Drain(std::chrono::seconds(2)); });
      ASSERT_TRUE(clock.BlockUntilWaiters(1, std::chrono::seconds(60)));
      clock.Advance(std::chrono::seconds(1));
      EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      clock.Advance(std::chrono::seconds(1));
      EXPECT_FALSE(drained.get());
      EXPECT_EQ(written.load(), 0);
      release.Set();  // the bridge can stop now
    }
  }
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

// The end of the process drains the installed bridge before the log is flushed: a daemon that
// ends on a start-up error keeps the library's line that says why.
void EmitLibraryLineAndExit() {
  Log().SetOutput(base::StderrWriter());
  InstallLibraryLogBridge();
  const char line[] = "cluster c9: no address list /etc/orvane/clusters/c9/mds.list";
  dwex_standin_emit_log(0, line, std::strlen(line));
  base::ExitProcess(3);
}

TEST(LibraryLogBridgeDeathTest, ExitProcessWritesTheQueuedLibraryLines) {
  // A fresh process: the bridge of this one (and its task) is not inherited by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EmitLibraryLineAndExit(), ::testing::ExitedWithCode(3),
              "level=error msg=.cluster c9: no address list "
              "/etc/orvane/clusters/c9/mds.list. component=orvane");
}

}  // namespace
}  // namespace core
