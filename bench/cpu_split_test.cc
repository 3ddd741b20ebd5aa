#include "bench/cpu_split.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {
namespace {

// A group of two processes read at the window's two ends and at the samples between: its CPU in
// the window is what the group itself used, whatever became of a pid in between, and it knows
// which of its processes ended in the window (their use up to their end is not all counted).
TEST(CpuSplit, AGroupCountsOnlyItsOwnProcesses) {
  using R = std::optional<ProcessTicks>;
  const R none;
  struct Case {
    std::string name;
    std::vector<R> second;   // the second process's pid at each sample; the first runs on
    size_t from;             // the window: from this sample to the last
    int64_t self, children;  // the group's use in it
    int ended;               // its processes that ended in it
  };
  const std::vector<Case> cases = {
      {"both run on (control)", {R{{7, 100, 40}}, R{{7, 130, 50}}, R{{7, 150, 60}}}, 0, 60, 20, 0},
      {"ends inside the window", {R{{7, 100, 40}}, R{{7, 130, 50}}, none}, 0, 40, 10, 1},
      {"pid taken by a smaller process", {R{{7, 100, 40}}, none, R{{9, 2, 1}}}, 0, 10, 0, 1},
      {"pid taken by a larger process",
       {R{{7, 100, 40}}, R{{9, 5000, 900}}, R{{9, 5100, 950}}},
       0,
       10,
       0,
       1},
      {"pid taken before the window", {R{{7, 100, 40}}, R{{9, 2, 1}}, R{{9, 8, 3}}}, 1, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FollowedProcess> group(2);
    std::vector<GroupTicks> sums;
    for (size_t k = 0; k < c.second.size(); k++) {
      group[0].Take(ProcessTicks{3, 1000 + 5 * static_cast<int64_t>(k), 10});
      group[1].Take(c.second[k]);
      sums.push_back(Sum(group));
    }
    EXPECT_EQ(sums.back().self - sums[c.from].self, c.self);
    EXPECT_EQ(sums.back().children - sums[c.from].children, c.children);
    EXPECT_EQ(sums.back().ended - sums[c.from].ended, c.ended);
  }
}

}  // namespace
}  // namespace bench
