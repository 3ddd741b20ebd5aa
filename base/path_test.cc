/*
 * Runs tables of inputs through the path functions and prints the quoted input when a row fails.
 * The rows cover empty, rooted and relative paths, with ".." both inside and beyond the start.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/./c/../", "a/b"},
      {"/abc/def/..", "/abc"},
      {"abc/./../def", "def"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"../../x/..", "../.."},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"./..", ".."},
      {"a/..", "."},
      {"/a/..", "/"},
      {"///a///b///", "/a/b"},
      {"/var/run/orvane-target/", "/var/run/orvane-target"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "\"" << c.in << "\"";
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want) << "\"" << c.in << "\"";
  }
}

TEST(PathTest, DirBaseJoin) {
  struct {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},         {"/", "/", "/"},        {"a", ".", "a"},
      {"/a", "/", "a"},       {"/a/b", "/a", "b"},    {"/a/b/", "/a/b", "b"},
      {"a/b//c", "a/b", "c"}, {"x/../y/z", "y", "z"}, {"///", "/", "/"},
  };
  // Dir and Base treat a trailing slash differently: for "/a/b/" Dir gives "/a/b" while Base gives
  // "b", so joining the two does not restore the input.
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "\"" << c.in << "\"";
    EXPECT_EQ(Base(c.in), c.base) << "\"" << c.in << "\"";
  }
  // The empty element adds no slash, and the ".." inside the third element removes "vols".
  EXPECT_EQ(JoinPath({"/mnt/orvane", "", "vols/../v1", "img"}), "/mnt/orvane/v1/img");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // A skipped leading element must not leave a slash behind, which would turn "a" into the
  // absolute "/a".
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x/"));
  EXPECT_FALSE(IsAbsPath(""));
}

}  // namespace
}  // namespace base
