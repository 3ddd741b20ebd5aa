#include "cmd/orvane-target/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace cmd::orvane_target {
namespace {

// A requirement that reads an option its row does not define would end the run with a logic
// error instead of a message; the tool's tests reach only the rows they run.
TEST(CommandTable, RequirementsReadOnlyTheirRowsOptions) {
  auto same_kind = [](OptType read, OptType defined) {
    auto kind = [](OptType t) { return t == OptType::kInt64 ? OptType::kInt : t; };
    return kind(read) == kind(defined);
  };
  std::set<std::string> names;
  for (const CommandDef& c : Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "listed twice";
    EXPECT_TRUE(c.handler);
    std::map<std::string, OptType> defined;
    for (const OptionDef& o : c.options) defined.emplace(o.name, o.type);
    for (const Requirement& r : c.required) {
      EXPECT_TRUE(r.unmet.test);
      for (const auto& [name, type] : r.unmet.reads) {
        auto it = defined.find(name);
        ASSERT_NE(it, defined.end()) << name;
        EXPECT_TRUE(same_kind(type, it->second)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace cmd::orvane_target
