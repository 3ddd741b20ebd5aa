/*
 * Runs CheckName over a table of refused names, each with part of its expected reason, and a list
 * of names that must pass.
 */
#include "pkg/core/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/core/errors.h"

namespace core {
namespace {

TEST(CheckName, RefusesNamesThatChangeAPathOrACommandLine) {
  // The explicit length keeps the zero byte and the "b"; built from the literal alone, the string
  // would end after "a".
  const std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {"", "is empty"},
           {".", "names a directory"},
           {"..", "names a directory"},
           {"../etc", "contains \"/\""},
           {"a/b", "contains \"/\""},
           {nul, "NUL"},
           {"a b", "white space"},
           {"a\tb", "white space"},
           {"a\n", "white space"},
           {"a\x01", "control character"},
           {"a\x7f", "control character"},
       }) {
    SCOPED_TRACE(c.name);
    const base::Error err = CheckName("volume id", c.name);
    EXPECT_EQ(Err2ExitCode(err), ExitCode::InvParams);
    // The closing quote mark in the prefix checks that the name itself is quoted.
    EXPECT_THAT(base::ErrText(err), ::testing::StartsWith("Invalid volume id \""));
    EXPECT_THAT(base::ErrText(err), ::testing::HasSubstr(c.why));
  }
}

TEST(CheckName, TakesTheNamesTheSystemUses) {
  // "..." passes because only one or two dots are special, and the last name shows that bytes
  // above 0x7f are accepted.
  for (const char* name :
       {"0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8", "iqn.2020-01.io.orvane:tgt-1", "21:00:00:1b",
        "orvane_tpg_3", "...", ".hidden", "10.0.0.1", "fe80::1", "3:0:0:1", "na\xc3\xafve"}) {
    EXPECT_EQ(CheckName("name", name), nullptr) << name;
  }
}

}  // namespace
}  // namespace core
