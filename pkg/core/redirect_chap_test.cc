#include "pkg/core/redirect_chap.h"

#include <gtest/gtest.h>

#include <set>

namespace core {
namespace {

std::string Key(char first) {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(first + i);
  return k;
}

// Every node derives the same credentials from the same key, whatever its build: the values are
// pinned.
TEST(RedirectChap, DerivedAlikeOnEveryNode) {
  const RedirectChap c = DeriveRedirectChap(7, Key(0));
  EXPECT_EQ(c.User, "orvane-proxy-7-099c31494675f8de");
  EXPECT_EQ(c.Secret, "2429011d7a2365ad70b9c18bb2d2c68f");
  EXPECT_EQ(DeriveRedirectChap(7, Key(0)), c);
}

// Another key or another id gives another user and another secret; neither shows the other.
TEST(RedirectChap, EachKeyHasItsOwn) {
  const RedirectChap cases[] = {DeriveRedirectChap(7, Key(0)), DeriveRedirectChap(8, Key(0)),
                                DeriveRedirectChap(7, Key(1)), DeriveRedirectChap(1, Key(9))};
  std::set<std::string> seen;
  for (const RedirectChap& c : cases) {
    EXPECT_TRUE(seen.insert(c.User).second) << c.User;
    EXPECT_TRUE(seen.insert(c.Secret).second) << c.User;
    EXPECT_EQ(c.Secret.size(), 32u);
    EXPECT_EQ(c.User.find(c.Secret.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace core
