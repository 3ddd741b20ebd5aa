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

}  // namespace
}  // namespace base
