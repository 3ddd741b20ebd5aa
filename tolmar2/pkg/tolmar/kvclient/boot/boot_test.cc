/*
 * Checks which member keys the boot timestamp pattern accepts and which name it extracts, and that
 * the package logger carries its component name.
 */
#include "tolmar2/pkg/tolmar/kvclient/boot/boot.h"

#include <gtest/gtest.h>

namespace tolmar2::tolmar::kvclient::boot {
namespace {

TEST(TimestampKey, Pattern) {
  struct Case {
    std::string key;
    bool match;
    std::string name;
  };
  // The name must be one non-empty run of letters and digits up to the end of the key, so a
  // further level, a hyphen and an empty name fail.
  const Case cases[] = {
      {"/ha/tolmar/members/boot/abc1", true, "abc1"}, {"/ha/tolmar/members/boot/abc1/x", false, ""},
      {"/ha/tolmar/members/boot/ab-c", false, ""},    {"/ha/tolmar/members/boot/", false, ""},
      {"/ha/tolmar/members/bootabc", false, ""},      {"x/ha/tolmar/members/boot/abc", false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(re2::RE2::FullMatch(c.key, timestampKeyRe(), &name), c.match) << c.key;
    EXPECT_EQ(name, c.name) << c.key;
  }
  EXPECT_EQ(PackageLog().fields().at("component"), "boot_timestamp");
}

}  // namespace
}  // namespace tolmar2::tolmar::kvclient::boot
