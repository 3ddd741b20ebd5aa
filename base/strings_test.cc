#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Fields, SplitsAroundRunsOfWhiteSpace) {
  EXPECT_THAT(Fields(""), IsEmpty());
  EXPECT_THAT(Fields(" \t\n "), IsEmpty());
  EXPECT_THAT(Fields("add_device v1 filename=/dev/x"),
              ElementsAre("add_device", "v1", "filename=/dev/x"));
  EXPECT_THAT(Fields("  joe \t s3cret\n"), ElementsAre("joe", "s3cret"));
  EXPECT_THAT(Fields("a\vb\fc\rd"), ElementsAre("a", "b", "c", "d"));
}

TEST(Trim, CutsOnlyBothEnds) {
  struct Case {
    std::string_view in, space, brackets;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", " \t\n"},
      {"  iqn.x \n", "iqn.x", "  iqn.x \n"},
      {"[12]", "[12]", "12"},
      {"[[fe80::1]]:3260", "[[fe80::1]]:3260", "fe80::1]]:3260"},
      {"a b", "a b", "a b"},
      {"[]", "[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(Trim(c.in, "[]"), c.brackets) << c.in;
  }
}

}  // namespace
}  // namespace base
