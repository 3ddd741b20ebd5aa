#include "standin/clusterfs/ha_keys.h"

#include <gtest/gtest.h>

namespace standin::clusterfs {
namespace {

TEST(HaKeysTest, ParseAndPeriod) {
  struct Case {
    std::string text;
    std::map<std::string, int64_t> keys;
    size_t malformed;
    int64_t period_ms;
  };
  const Case cases[] = {
      {"", {}, 0, 1000},
      {"/ha/m/0000000000000001/0/heartbeat 5 # orvane-target node HA key\n",
       {{"/ha/m/0000000000000001/0/heartbeat", 5}},
       0,
       1000},
      {"# comment\n\n   \n/a 2 # x\n/b 1\n", {{"/a", 2}, {"/b", 1}}, 0, 333},
      // A line without a usable time to live is skipped, the rest still count.
      {"/a\n/b x # y\n/c 0\n/d -1\n/e 3\n", {{"/e", 3}}, 4, 1000},
      {"/a 1\n/a 2\n", {{"/a", 2}}, 0, 666},
      // The period stays within 200 ms.
      {"\t/a\t1\n/b 1 # first of many\n", {{"/a", 1}, {"/b", 1}}, 0, 333},
  };
  for (const auto& c : cases) {
    HaKeys k = ParseHaKeys(c.text);
    EXPECT_EQ(k.ttl_s, c.keys) << c.text;
    EXPECT_EQ(k.malformed.size(), c.malformed) << c.text;
    EXPECT_EQ(RenewalPeriod(k).count(), c.period_ms) << c.text;
  }
  HaKeys tiny;
  tiny.ttl_s["/a"] = 0;
  EXPECT_EQ(RenewalPeriod(tiny).count(), 200);
}

}  // namespace
}  // namespace standin::clusterfs
