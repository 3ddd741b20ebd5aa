/*
 * Checks the completion registry as program start left it. The test registers nothing itself, so
 * the four names and their bodies come from the initialisers of the linked packages.
 */
#include "tolmar2/pkg/tolmar/commandline/cliflags/cliflags.h"

#include <gtest/gtest.h>

#include "tolmar2/pkg/tolmar/commandline/bashcomp/bashcomp.h"

namespace tolmar2::tolmar::commandline::cliflags {
namespace {

TEST(Completion, RegistryAfterStart) {
  auto reg = bashcomp::registry();
  std::vector<std::string> names;
  for (const auto& [name, body] : reg) names.push_back(name);
  // The registry is a sorted map, so the names come alphabetically whatever the order of
  // registration; one more registered function fails this check.
  EXPECT_EQ(names,
            (std::vector<std::string>{"__tolmar_get_cluster_names", "__tolmar_get_color_when",
                                      "__tolmar_get_node_ids", "__tolmar_get_node_ips"}));
  for (const auto& [name, body] : reg) {
    ASSERT_FALSE(body.empty()) << name;
    // Every line starts with a tab, and the words are offered for the current word.
    for (size_t pos = 0; pos < body.size(); pos = body.find('\n', pos) + 1) {
      EXPECT_EQ(body[pos], '\t') << name;
      if (body.find('\n', pos) == std::string::npos) break;
    }
    EXPECT_NE(body.find("compgen -W"), std::string::npos) << name;
  }
  EXPECT_NE(reg["__tolmar_get_cluster_names"].find("/etc/orvane/clusters"), std::string::npos);
  EXPECT_NE(reg["__tolmar_get_color_when"].find("\"auto never always\""), std::string::npos);
  EXPECT_NE(reg["__tolmar_get_node_ids"].find("tolmar stat -j 2>/dev/null) || return"),
            std::string::npos);
  EXPECT_NE(reg["__tolmar_get_node_ids"].find("keys[]"), std::string::npos);
  EXPECT_NE(reg["__tolmar_get_node_ips"].find(".address"), std::string::npos);
  EXPECT_EQ(validColorWhen(), (std::vector<std::string>{"auto", "never", "always"}));
}

}  // namespace
}  // namespace tolmar2::tolmar::commandline::cliflags
