/*
 * Feeds hand-written manager logs to LostPaths and compares the clears it reports with the
 * expected ones. Small helpers build log lines in the manager's format, and a table pairs whole
 * logs with the losses they should yield. The clears look alike in the log, so the lines around
 * them have to tell a planned move from a lost path.
 */
#include "test/e2e/cleared_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

// A manager log line as the daemon writes it.
std::string L(const std::string& level, const std::string& msg) {
  // The message goes between the quotes as given, so a text that holds quotes must arrive already
  // escaped, as push_failed does.
  return "time=\"2025-03-01T10:00:00.000000Z\" level=" + level + " msg=\"" + msg + "\"";
}

const std::string kA = "00000000000000a1";
const std::string kB = "00000000000000b2";

// The clear line carries no reason, the same in a planned move as in a failover; that is why the
// cases need the lines before it.
std::string Clear(const std::string& vol, const std::string& node) {
  return L("info", "Volume(" + vol + "): clear AO state for node(" + node + ")");
}

// The manager's clears told apart by the task that made them: a distribute's move back to the
// preferred node is planned; a failover's clear and a clear after a failed push are paths lost,
// in whichever task the push failed.
TEST(LostPathsTest, PlannedMovesAreLeftOut) {
  const std::string push_failed =
      L("error", "Post \\\"http://10.0.0.2:4000/volume/v1\\\": context deadline exceeded");
  // The order of the lines within a case matters. In the second case the clear of v1 on kA follows
  // "Misassigned volumes" and is planned, while the clear on kB follows push_failed and is
  // expected as a loss. An empty want means that no clear of the case may be reported.
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // "<reason> <volume> <node>"
  } cases[] = {
      {"a distribute's move back to the preferred node",
       {L("info", "Assign:"), L("info", "No volumes to assign"), L("info", "Distribute:"),
        L("debug", "Misassigned volumes: [v1 v2]"), Clear("v1", kA), Clear("v2", kA),
        L("info", "Revoking volume(v1).."), L("info", "Revoking volume(v2).."),
        L("info", "Revoked volume(v1)"), L("info", "Revoked volume(v2)"),
        L("info", "Volume(v1): choose preferred node(" + kB + ")")},
       {}},
      {"a distribute whose push then fails",
       {L("info", "Distribute:"), L("debug", "Misassigned volumes: [v1]"), Clear("v1", kA),
        L("info", "Revoking volume(v1).."), L("info", "Revoked volume(v1)"),
        L("info", "Volume(v1): choose preferred node(" + kB + ")"), push_failed, Clear("v1", kB)},
       {"after a failed push v1 " + kB}},
      {"a failover",
       {L("info", "Assign:"), L("debug", "Failed volumes: [v1]"), Clear("v1", kA),
        L("info", "Revoking volume(v1)..")},
       {"failover v1 " + kA}},
      {"an offline update's push failing after a distribute",
       {L("info", "Distribute:"), L("debug", "Misassigned volumes: [v1]"), Clear("v1", kA),
        L("info", "Revoking volume(v1).."), L("info", "Revoked volume(v1)"),
        L("info", "Update Offline statuses:"), push_failed, Clear("v2", kB)},
       {"after a failed push v2 " + kB}},
      {"an assign with nothing to assign, pushing what is in transition",
       {L("info", "Distribute:"), L("debug", "Misassigned volumes: [v1]"), Clear("v1", kA),
        L("info", "Assign:"), L("info", "No volumes to assign"), push_failed, Clear("v1", kB)},
       {"after a failed push v1 " + kB}},
      {"a clear no task announced", {Clear("v1", kA)}, {"after a failed push v1 " + kA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const auto& p : LostPaths(c.lines)) {
      got.push_back(std::string(ClearReasonName(p.reason)) + " " + p.volume + " " + p.node);
      EXPECT_THAT(p.line, ::testing::HasSubstr("clear AO state"));
    }
    // Compares whole lists in order, so a planned move wrongly reported fails a case just as a
    // missed loss does.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace e2e
