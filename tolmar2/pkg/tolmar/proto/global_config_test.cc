/*
 * Checks the capability list operations, the exact JSON text of a record and its way back, and
 * that a refused text leaves the record unchanged.
 */
#include "tolmar2/pkg/tolmar/proto/global_config.h"

#include <gtest/gtest.h>

namespace tolmar2::tolmar::proto {
namespace {

TEST(Capabilities, ListOperations) {
  const Capabilities ab{"a", "b"}, b{"b"}, aa{"a", "a"}, none;
  EXPECT_EQ(ab.ToString(), "a,b");
  EXPECT_EQ(none.ToString(), "");
  EXPECT_TRUE(ab.Contain("b"));
  EXPECT_FALSE(b.Contain("a"));
  EXPECT_TRUE(ab.Include(b));
  EXPECT_FALSE(b.Include(ab));
  EXPECT_TRUE(b.Include(none));
  // Equality is length and inclusion only.
  EXPECT_TRUE(ab.Equal(aa));
  // Both have two elements, but "b" does not occur in {"a", "a"}.
  EXPECT_FALSE(aa.Equal(ab));
  // The left list is walked in order: "a" stays, "c" goes, the second "a" and "b" stay.
  EXPECT_EQ(Capabilities({"a", "c", "a", "b"}).Intersection(ab), Capabilities({"a", "a", "b"}));
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(CurrentCapabilities(), Capabilities({"basic", "gc:rsp", "ob:nsag"}));
}

TEST(GlobalConfig, JSON) {
  GlobalConfig g;
  EXPECT_EQ(g.ToJSON(), R"({"capabilities":[]})");
  g.Capabilities = {"basic", "gc:rsp"};
  g.LockoutThreshold = 3;
  // Set to zero rather than left absent, so the key must appear in the text.
  g.ResourceSyncPeriod = 0;
  EXPECT_EQ(
      g.ToJSON(),
      R"({"capabilities":["basic","gc:rsp"],"lockout_threshold":3,"resource_sync_period":0})");

  GlobalConfig back;
  ASSERT_EQ(back.UnmarshalJSON(g.ToJSON()), nullptr);
  EXPECT_EQ(back, g);

  GlobalConfig h;
  // Two keys differ from the stored names only in case, and "x" is unknown.
  ASSERT_EQ(h.UnmarshalJSON(R"({"Capabilities":["basic"],"WATCHDOG_TIMEOUT":30,"x":1})"), nullptr);
  EXPECT_EQ(h.Capabilities, Capabilities({"basic"}));
  EXPECT_EQ(h.WatchdogTimeout, 30u);
  EXPECT_FALSE(h.ResourceSyncPeriod);
}

TEST(GlobalConfig, RefusedValuesChangeNothing) {
  // 18446744073709551616 is one above the largest 64-bit value. The last entry has a number too
  // large for a double under a key that is never looked up: the whole text must parse.
  const char* bad[] = {
      R"({"lockout_threshold":-1})",
      R"({"lockout_threshold":1.5})",
      R"({"lockout_threshold":"3"})",
      R"({"watchdog_timeout":18446744073709551616})",
      R"({"capabilities":"basic"})",
      R"({"capabilities":[1]})",
      R"([1,2])",
      R"({"soft_lockout_period":)",
      R"({"lockout_threshold":1e400})",
      R"({"unread":-1e309})",
  };
  for (const char* text : bad) {
    GlobalConfig g;
    g.Capabilities = {"basic"};
    g.LockoutThreshold = 4;
    const GlobalConfig before = g;
    EXPECT_NE(g.UnmarshalJSON(text), nullptr) << text;
    EXPECT_EQ(g, before) << text;
  }
}

}  // namespace
}  // namespace tolmar2::tolmar::proto
