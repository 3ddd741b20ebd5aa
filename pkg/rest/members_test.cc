#include "pkg/rest/members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rest {
namespace {

// A member's address is kept as the server names a peer, and a record gone forgets it.
TEST(ClusterMembersTest, KeepsEachMembersAddressAsThePeerIsNamed) {
  struct Case {
    std::string name, who, addr;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a node's ip:port", "n1", "10.0.0.1:8080", {"10.0.0.1"}},
      {"the manager's IPv4 mapped into IPv6", "mgr", "[::ffff:10.0.0.9]:8080",
       {"10.0.0.1", "10.0.0.9"}},
      {"a bare IPv6 address", "n2", "fd00::2", {"10.0.0.1", "10.0.0.9", "fd00::2"}},
      {"a node that moved", "n1", "10.0.0.3:8080", {"10.0.0.3", "10.0.0.9", "fd00::2"}},
      {"a record gone", "n2", "", {"10.0.0.3", "10.0.0.9"}},
      {"no IP address forgets it too", "mgr", "manager.example:80", {"10.0.0.3"}},
  };
  ClusterMembers members;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    members.Set(c.who, c.addr);
    EXPECT_EQ(*members.Snapshot(), c.want);
  }
}

}  // namespace
}  // namespace rest
