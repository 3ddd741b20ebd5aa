/*
 * Checks the written text of a lockout state and, from a table, which texts are read and which are
 * refused.
 */
#include "tolmar2/pkg/tolmar/proto/lockout.h"

#include <gtest/gtest.h>

namespace tolmar2::tolmar::proto {
namespace {

TEST(LockoutStateTest, JSONRoundTrip) {
  EXPECT_EQ(LockoutState{}.ToJSON(), "{}");
  EXPECT_EQ(LockoutState{kLockoutSoft}.ToJSON(), R"({"type":"soft"})");

  struct Case {
    const char* json;
    std::string type;
    bool ok;
  } cases[] = {
      {R"({"type":"hard"})", "hard", true},
      {R"({"TYPE":"soft","other":1})", "soft", true},
      {R"({"type":null})", "", true},
      {"{}", "", true},
      {R"({"type":3})", "", false},
      {"[]", "", false},
      {"{", "", false},
  };
  for (const auto& c : cases) {
    auto [s, err] = LockoutState::FromJSON(c.json);
    EXPECT_EQ(err == nullptr, c.ok) << c.json;
    // Type is compared only on success; a refused text is judged by its error alone.
    if (c.ok) { EXPECT_EQ(s.Type, c.type) << c.json; }
  }
}

}  // namespace
}  // namespace tolmar2::tolmar::proto
