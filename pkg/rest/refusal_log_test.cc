#include "pkg/rest/refusal_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_capture.h"

namespace rest {
namespace {

TEST(ClientTextTest, QuotesABoundedEscapedPrefix) {
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"short text whole", "/volume/x", "\"/volume/x\""},
      {"control characters, quotes and bytes past ASCII escaped", "a\r\nb\"c\\d\xff",
       "\"a\\x0d\\x0ab\\\"c\\\\d\\xff\""},
      {"long text cut, with its length", std::string(8000, 'h'),
       "\"" + std::string(64, 'h') + "\"... (8000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientText(c.text), c.want);
  }
}

int Lines(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A few lines a second for each peer; the rest counted and told once the second is over.
TEST(RefusalLogTest, WritesAFewLinesAPeerAndCountsTheRest) {
  auto sink = std::make_shared<base::LogCapture>();
  base::Logger logger{base::LoggerOptions{.level = base::Level::kDebug, .output = sink}};
  base::FakeClock clock;
  RefusalLog log(logger, clock);
  for (int i = 0; i < 1000; ++i) log.Refused("10.0.0.1", "refused a");
  EXPECT_EQ(Lines(sink->Text(), "refused a"), kRefusalLines);
  // Another peer is not silenced by the first one's flood.
  log.Refused("10.0.0.2", "refused b");
  EXPECT_EQ(Lines(sink->Text(), "refused b"), 1);
  // Within the second nothing more is written, not even the count.
  clock.Advance(std::chrono::milliseconds(500));
  log.Refused("10.0.0.1", "refused a");
  EXPECT_EQ(Lines(sink->Text(), "more refused"), 0);
  // Once it is over, the next refusal of any peer writes the count first.
  clock.Advance(kRefusalWindow * 2);
  log.Refused("10.0.0.3", "refused c");
  const std::string text = sink->Text();
  EXPECT_NE(text.find("996 more refused from 10.0.0.1 in the last 3 s"), std::string::npos)
      << text;
  EXPECT_EQ(Lines(text, "more refused from 10.0.0.2"), 0);  // it wrote every one
  EXPECT_LT(text.find("more refused"), text.find("refused c"));
  // A new window for the flooding peer.
  log.Refused("10.0.0.1", "refused a");
  EXPECT_EQ(Lines(sink->Text(), "refused a"), kRefusalLines + 1);
  EXPECT_EQ(log.total(), 1004u);
  // What is still counted is told when the server shuts down.
  for (int i = 0; i < 10; ++i) log.Refused("10.0.0.1", "refused a");
  log.Flush();
  EXPECT_NE(sink->Text().find("6 more refused from 10.0.0.1 in the last 1 s"), std::string::npos)
      << sink->Text();
}

// Peers past the table's bound share one count.
TEST(RefusalLogTest, ManyPeersShareOneCount) {
  auto sink = std::make_shared<base::LogCapture>();
  base::Logger logger{base::LoggerOptions{.level = base::Level::kDebug, .output = sink}};
  base::FakeClock clock;
  RefusalLog log(logger, clock);
  for (size_t i = 0; i < kRefusalPeers + 100; ++i) log.Refused("p" + std::to_string(i), "line");
  EXPECT_EQ(Lines(sink->Text(), "line"), static_cast<int>(kRefusalPeers + kRefusalLines));
  clock.Advance(kRefusalWindow);
  log.Refused("p", "line");
  EXPECT_NE(sink->Text().find("95 more refused from other peers"), std::string::npos);
}

}  // namespace
}  // namespace rest
