/*
 * Checks the defaults left by an empty option list, the effect of two options applied together,
 * and the fields of the package's log entry.
 */
#include "tolmar2/pkg/scripting/scripting.h"

#include <gtest/gtest.h>

namespace tolmar2::scripting {
namespace {

TEST(ScriptOps, Apply) {
  ScriptOps o;
  o.Apply({});
  EXPECT_EQ(o.ScriptsDir, "/usr/share/tolmar");
  EXPECT_FALSE(o.OutputHandler);
  EXPECT_TRUE(o.Args.empty());
  EXPECT_TRUE(o.Environment.empty());
  EXPECT_FALSE(o.IgnoreMissingScript);
  EXPECT_FALSE(o.ExecuteAll);

  std::string got;
  ScriptOps p;
  // Any callable on ScriptOps serves as an option; the directory set here is not empty, so the
  // default must not replace it.
  p.Apply({[](ScriptOps& s) { s.ScriptsDir = "/opt/x"; },
           WithOutputHandler([&](std::string_view out) { got = out; })});
  EXPECT_EQ(p.ScriptsDir, "/opt/x");
  ASSERT_TRUE(p.OutputHandler);
  p.OutputHandler("done");
  EXPECT_EQ(got, "done");
}

TEST(ScriptOps, PackageLogger) {
  EXPECT_EQ(PackageLog().fields().at("component"), "scripting");
  EXPECT_FALSE(PackageLog().fields().at("instance_id").empty());
}

}  // namespace
}  // namespace tolmar2::scripting
