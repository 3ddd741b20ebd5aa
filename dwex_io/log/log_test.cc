/*
 * Checks the log bridge by emitting lines from the library side and collecting what the installed
 * handler gets, then checks level filtering and the rotation spec.
 */
#include "dwex_io/log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/dwex_standin.h"

namespace dwex_io::log {
namespace {

struct Got {
  int level;
  std::string text;
};

TEST(LibraryLogTest, HandlerGetsTheLowByteOfTheLevelAndTheWholeText) {
  std::vector<Got> got;
  SetHandler([&](int level, const std::string& text) { got.push_back({level, text}); });
  // 0x102 & 0xFF is 2, and the explicit length of 5 carries the text past its zero byte.
  dwex_standin_emit_log(0x102, "ab\0cd", 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 2);
  EXPECT_EQ(got[0].text, std::string("ab\0cd", 5));

  // A later handler replaces the first.
  std::vector<Got> second;
  SetHandler([&](int level, const std::string& text) { second.push_back({level, text}); });
  dwex_standin_emit_log(0, "x", 1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
}

TEST(LibraryLogTest, LevelIsWrittenIntoTheLibraryAndFilters) {
  std::vector<Got> got;
  SetHandler([&](int level, const std::string& text) { got.push_back({level, text}); });
  SetLevel(WARN);
  EXPECT_EQ(GetLevel(), WARN);
  EXPECT_EQ(__dwex_log_level, WARN);
  // INFO is 2 and lies above WARN, which is 1, so this line is dropped; the next two have levels 0
  // and 1 and pass.
  PutMsg(INFO, "hidden");
  TraceFunc(ERR, "fn", "shown");
  TraceLine(WARN, "f.c", 12, "also");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "fn: shown");
  EXPECT_EQ(got[1].text, "f.c#12: also");
  // The level is global to the process, so it is raised again for whatever runs next.
  SetLevel(TRACE);
}

TEST(LibraryLogTest, RotateSpec) {
  struct Case {
    std::string spec;
    int want;
  };
  for (const Case& c : {Case{"10x50M", 0}, Case{"3x1024", 0}, Case{"0x50M", -1}, Case{"10x0", -1},
                        Case{"10", -1}, Case{"x5", -1}, Case{"5x5Q", -1}}) {
    EXPECT_EQ(SetRotateSpec(c.spec), c.want) << c.spec;
  }
}

}  // namespace
}  // namespace dwex_io::log
