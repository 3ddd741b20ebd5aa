#include "pkg/manager/lun_volumes.h"

#include <gtest/gtest.h>

namespace manager {
namespace {

// Keys as the tool writes them, a LUN whose character is "/" among them, and one whose last
// element is longer than any LUN character.
TEST(LunVolumesTest, EachKeyGivesBackItsLastVolume) {
  const std::string n0 = "/tcm/tg/g/luns/00000000000000a0/";
  const std::string n1 = "/tcm/tg/g/luns/00000000000000a1/";
  struct Set {
    std::string key, volume;
  };
  const std::vector<Set> sets = {
      {n0 + "A", "v"},         {n1 + "A", "v"},
      {n0 + "/", "w"},         {n0 + "B", "x"},
      {n0 + "B", "y"},         {n0 + std::string(1, '\0'), "z"},
      {n0 + "not-a-lun", "o"}, {n1 + "\xef\xbf\xbd", "u"},
  };
  LunVolumes luns;
  for (const Set& s : sets) luns.Set(s.key, s.volume);
  EXPECT_EQ(luns.size(), 7u);
  struct Take {
    std::string key, volume;
  };
  const std::vector<Take> takes = {
      {n0 + "A", "v"},
      {n0 + "A", ""},
      {n1 + "A", "v"},
      {n0 + "/", "w"},
      {n0 + "B", "y"},
      {n0 + "C", ""},
      {n0 + std::string(1, '\0'), "z"},
      {n0 + "not-a-lun", "o"},
      {n1 + "\xef\xbf\xbd", "u"},
      {"/tcm/tg/g/luns/unknown/A", ""},
  };
  for (const Take& t : takes) EXPECT_EQ(luns.Take(t.key), t.volume) << t.key;
  EXPECT_EQ(luns.size(), 0u);
}

// A node whose last LUN went, filled again, and another node's LUNs in between: each is kept as
// its own, whatever node the index looked up last.
TEST(LunVolumesTest, ANodeEmptiedAndFilledAgain) {
  const std::string n0 = "/tcm/tg/g/luns/00000000000000a0/";
  const std::string n1 = "/tcm/tg/g/luns/00000000000000a1/";
  LunVolumes luns;
  luns.Set(n0 + "A", "v");
  EXPECT_EQ(luns.Take(n0 + "A"), "v");
  luns.Set(n0 + "B", "w");
  luns.Set(n1 + "B", "x");
  luns.Set(n0 + "A", "y");
  luns.Clear();
  luns.Set(n1 + "A", "z");
  EXPECT_EQ(luns.size(), 1u);
  EXPECT_EQ(luns.Take(n0 + "B"), "");
  EXPECT_EQ(luns.Take(n1 + "A"), "z");
  luns.Set(n0 + "C", "u");
  EXPECT_EQ(luns.Take(n0 + "C"), "u");
  EXPECT_EQ(luns.size(), 0u);
}

// Whether a LUN of a key's node names a volume: its packed LUNs and those that do not pack, not
// another node's.
TEST(LunVolumesTest, NamesLooksAtTheKeysNodeOnly) {
  const std::string n0 = "/tcm/tg/g/luns/00000000000000a0/";
  const std::string n1 = "/tcm/tg/g/luns/00000000000000a1/";
  LunVolumes luns;
  luns.Set(n0 + "A", "v");
  luns.Set(n0 + "/", "w");
  luns.Set(n0 + "not-a-lun", "o");
  luns.Set(n1 + "A", "x");
  luns.Set(n1 + "also-not-a-lun", "y");
  struct Case {
    std::string key, volume;
    bool named;
  };
  const std::vector<Case> cases = {
      {n0 + "B", "v", true},           {n0 + "B", "w", true},
      {n0 + "B", "o", true},           {n0 + "not-a-lun-either", "v", true},
      {n0 + "B", "x", false},          {n0 + "B", "y", false},
      {n1 + "B", "v", false},          {n1 + "B", "y", true},
      {"/tcm/tg/g/other", "v", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(luns.Names(c.key, c.volume), c.named) << c.key << " " << c.volume;
}

}  // namespace
}  // namespace manager
