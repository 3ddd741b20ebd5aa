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

// Many peers write no more lines than one: 1,024 addresses refused 6 times each (one of them 500
// times) write a few dozen lines within the second, then one line that counts the rest and names
// the peers refused most. Control: one address.
TEST(RefusalLogTest, LinesAreBoundedAcrossPeers) {
  struct Case {
    std::string name;
    int peers;
    int lines;         // written before the count line
    std::string told;  // in the count line
  };
  const std::vector<Case> cases = {
      {"1,024 peers", 1024, kRefusalLinesAll, "more refused from p7 (500), "},
      {"control: one peer", 1, kRefusalLines, "495 more refused from p0 in the last 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::LogCapture>();
    base::Logger logger{base::LoggerOptions{.level = base::Level::kDebug, .output = sink}};
    base::FakeClock clock;
    RefusalLog log(logger, clock);
    for (int i = 0; i < c.peers; ++i) {
      const std::string peer = "p" + std::to_string(i);
      for (int k = 0; k < (i == 7 || c.peers == 1 ? 500 : 6); ++k) log.Refused(peer, "line");
    }
    EXPECT_EQ(Lines(sink->Text(), "line"), c.lines);
    clock.Advance(kRefusalWindow);
    log.Flush();
    const std::string text = sink->Text();
    EXPECT_EQ(Lines(text, "more refused"), 1) << text;
    EXPECT_NE(text.find(c.told), std::string::npos) << text;
    EXPECT_LT(text.size(), 4096u) << text;
    EXPECT_EQ(log.total(), c.peers == 1 ? 500u : 1023u * 6 + 500);
  }
}

// Addresses that each come once cannot push out of the count line a peer refused more than all
// of them: the heavy peer arriving after 10,000 such addresses, or among them, is named first with
// its own count, and the line stays one short line. Control: the heavy peer alone.
TEST(RefusalLogTest, ChurningAddressesDoNotHideTheHeaviestPeer) {
  struct Case {
    std::string name;
    int before, among;  // one-time addresses before the heavy peer's refusals, and between each
  };
  const std::vector<Case> cases = {
      {"10,000 addresses, then the heavy peer", 10000, 0},
      {"the heavy peer among 10,000 addresses", 0, 10},
      {"control: the heavy peer alone", 0, 0},
  };
  const std::string heavy = "2001:db8:ffff:ffff:ffff:ffff:ffff:1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::LogCapture>();
    base::Logger logger{base::LoggerOptions{.level = base::Level::kDebug, .output = sink}};
    base::FakeClock clock;
    RefusalLog log(logger, clock);
    int n = 0;
    auto once = [&] { log.Refused("2001:db8::" + std::to_string(n++), "line"); };
    for (int i = 0; i < c.before; ++i) once();
    for (int k = 0; k < 1000; ++k) {
      log.Refused(heavy, "line");
      for (int i = 0; i < c.among; ++i) once();
    }
    clock.Advance(kRefusalWindow);
    log.Flush();
    const std::string text = sink->Text();
    const size_t count = text.find("more refused from ");
    ASSERT_NE(count, std::string::npos) << text;
    const std::string line = text.substr(count, text.find('\n', count) - count);
    EXPECT_TRUE(line.starts_with("more refused from " + heavy)) << line;
    EXPECT_LT(line.size(), 400u) << line;
  }
}

}  // namespace
}  // namespace rest
