/*
 * Drives a Registry through its public calls and checks what its lists, statuses and node choices
 * say afterwards. Several tests are tables of cases: a fresh registry is built, the case's steps
 * run on it, and one shared set of checks follows. Volume calls feed the unassigned, misassigned
 * and failed lists and the node loads, while node calls decide whether an active path counts as
 * failed. Monitor entries are a separate record of addresses, clients and ping times. Where time
 * matters, a fake clock is advanced by hand, so graces and windows are checked up to their last
 * instant.
 */
#include "pkg/balancer/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/log_capture.h"
#include "base/process.h"
#include "pkg/core/log.h"
#include "pkg/rest/client.h"

namespace balancer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Sixteen characters fill the Node column of the printed table exactly, and the ids sort in the
// order of their names, which the expected rows rely on.
const std::string kN1 = "00000000000000a1";
const std::string kN2 = "00000000000000a2";
const std::string kN3 = "00000000000000a3";

// Swaps the program log's output for a capture during its own lifetime. The destructor puts the
// old writer back, so a case that ends early does not leave later tests writing into the capture.
class CapturedProgramLog {
 public:
  // The old writer is read in the initializer list, before the body installs the sink. The other
  // way round, the destructor would restore the capture itself.
  CapturedProgramLog() : old_(core::Log().GetOutput()) { core::Log().SetOutput(sink_); }
  ~CapturedProgramLog() { core::Log().SetOutput(old_); }
  std::string Text() const { return sink_->Text(); }

 private:
  // Declared with its initializer, so the capture exists by the time the constructor body hands it
  // to the log.
  std::shared_ptr<base::LogCapture> sink_ = std::make_shared<base::LogCapture>();
  // Shared ownership keeps the previous writer alive while the log does not use it.
  std::shared_ptr<base::LogWriter> old_;
};

// The last argument of VolumeSet tells whether the node is the preferred one for the volume. An
// active path on a node that is not preferred makes the volume misassigned, and losing the active
// path makes it unassigned.
TEST(VolumeSetTest, SetsFollowTheStates) {
  struct Case {
    std::string name;
    std::function<void(Registry&)> steps;
    bool unassigned;
    bool misassigned;
  };
  const std::vector<Case> cases = {
      {"first non-AO state on a known node reads as a demotion",
       [](Registry& r) {
         // Adding another volume gives kN1 a table, so the missing entry for v is read as a lost
         // state. The next case drops this one line and expects no unassigned volume.
         r.VolumeAdd(kN1, "other");
         r.VolumeSet(kN1, "v", core::Standby, true);
       },
       true, false},
      {"first non-AO state on a node without a table is not",
       [](Registry& r) { r.VolumeSet(kN1, "v", core::Standby, true); }, false, false},
      {"AO on a node without a table leaves unassigned, not preferred is misassigned",
       [](Registry& r) {
         // VolumeNew lists v as unassigned. The active path then takes it off that list, and the
         // false puts it on the misassigned one.
         r.VolumeNew("v");
         r.VolumeSet(kN1, "v", core::ActiveOptimized, false);
       },
       false, true},
      {"AO on the preferred node ends the misassignment",
       [](Registry& r) {
         // Three stages: misassigned on kN1, then without an active path, then active on the
         // preferred kN2. The last call has to clear what both earlier ones left behind.
         r.VolumeSet(kN1, "v", core::ActiveOptimized, false);
         r.VolumeSet(kN1, "v", core::Offline, false);
         r.VolumeSet(kN2, "v", core::ActiveOptimized, true);
       },
       false, false},
      {"AO demoted to offline is unassigned again",
       [](Registry& r) {
         // The first two calls leave both lists empty, so the unassigned entry expected at the end
         // can only come from the demotion.
         r.VolumeNew("v");
         r.VolumeSet(kN1, "v", core::ActiveOptimized, true);
         r.VolumeSet(kN1, "v", core::Offline, true);
       },
       true, false},
      {"an existing offline state stays under VolumeAdd",
       [](Registry& r) {
         // The path is already active when VolumeAdd runs, and the Standby that follows must still
         // end with v unassigned.
         r.VolumeSet(kN1, "v", core::ActiveOptimized, true);
         r.VolumeAdd(kN1, "v");
         r.VolumeSet(kN1, "v", core::Standby, true);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    c.steps(r);
    // Only whether each list is empty is compared, so a case may use helper volumes as long as
    // they enter neither list.
    EXPECT_EQ(!r.VolumeListUnassigned().empty(), c.unassigned);
    EXPECT_EQ(!r.VolumeListMisassigned().empty(), c.misassigned);
  }
}

TEST(VolumeSetTest, AddKeepsAStateAndListsFollowTheTables) {
  Registry r;
  r.VolumeSet(kN1, "a", core::ActiveOptimized, true);
  r.VolumeAdd(kN1, "a");  // stays AO
  r.VolumeAdd(kN1, "b");  // offline
  r.VolumeSet(kN2, "c", core::ActiveOptimized, true);
  EXPECT_THAT(r.VolumeListAO(kN1), ElementsAre("a"));
  // A node without a table gives an empty list, not an error.
  EXPECT_THAT(r.VolumeListAO(kN3), IsEmpty());
  // Nodes without a status are down, so every AO volume has failed until its node is up.
  EXPECT_THAT(r.VolumeListFailed(), UnorderedElementsAre("a", "c"));
  // Bringing kN1 up takes a off the failed list without touching its path.
  r.NodeSet(kN1, core::NodeUp);
  EXPECT_THAT(r.VolumeListFailed(), ElementsAre("c"));
  // The failed list follows the tables as well as the statuses: kN2 still has no status, but with
  // its path gone there is nothing left to fail.
  r.VolumeDel(kN2, "c");
  EXPECT_THAT(r.VolumeListFailed(), IsEmpty());
}

// VolumePurge returns the node that held the active path, or an empty string when there was none,
// as for w, which was only announced with VolumeNew.
TEST(VolumeSetTest, PurgeForgetsTheVolumeEverywhere) {
  Registry r;
  r.VolumeNew("v");
  r.VolumeSet(kN1, "v", core::ActiveOptimized, false);  // misassigned
  r.VolumeAdd(kN2, "v");
  r.VolumeNew("w");  // unassigned
  // These calls also set the marks, which gives the in-transition check after the purge something
  // to find missing.
  EXPECT_TRUE(r.VolumeInTransition("v"));
  EXPECT_TRUE(r.VolumeInTransition("w"));

  EXPECT_EQ(r.VolumePurge("v"), kN1);
  EXPECT_EQ(r.VolumePurge("w"), "");
  EXPECT_THAT(r.VolumeListUnassigned(), IsEmpty());
  EXPECT_THAT(r.VolumeListMisassigned(), IsEmpty());
  EXPECT_THAT(r.VolumeListInTransition(), IsEmpty());
  EXPECT_THAT(r.VolumeListAO(kN1), IsEmpty());
  // With both loads at zero the tie goes to kN2, the first in the list. An offline entry of v left
  // there would weigh 1 and hand the choice to kN1.
  EXPECT_EQ(r.NodeGetLeastLoaded({kN2, kN1}), kN2) << "no state of v is left on either node";
}

// VolumeInTransition tests and sets in one call: true means the caller has just made the mark,
// false that it was already there.
TEST(InTransitionTest, MarkOnceUntilReset) {
  Registry r;
  EXPECT_TRUE(r.VolumeInTransition("v"));
  EXPECT_FALSE(r.VolumeInTransition("v"));
  EXPECT_TRUE(r.VolumeInTransition("w"));
  r.VolumesInTransitionReset({"v"});
  EXPECT_THAT(r.VolumeListInTransition(), ElementsAre("w"));
  EXPECT_TRUE(r.VolumeInTransition("v"));
  // An explicit empty list differs from the call without an argument below, which clears all
  // marks.
  r.VolumesInTransitionReset(std::vector<std::string>{});
  EXPECT_EQ(r.VolumeListInTransition().size(), 2u) << "an empty list removes nothing";
  r.VolumesInTransitionReset();
  EXPECT_THAT(r.VolumeListInTransition(), IsEmpty());

  std::vector<std::pair<std::string, bool>> seen;
  // Only w is marked again after the full reset, so the two callbacks must report different flags.
  r.VolumeInTransition("w");
  for (const char* id : {"v", "w"}) {
    // The callback gets the id and whether it is marked. It writes to a local by reference, so the
    // test relies on it having run before the call returns.
    r.VolumeExecLocked(id, [&](const std::string& v, bool in) { seen.emplace_back(v, in); });
  }
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"v", false},
                                std::pair<std::string, bool>{"w", true}));
}

// A node's load is one for each volume in its table plus 1000 for each active path, and the least
// loaded candidate wins.
TEST(LeastLoadedTest, LoadCountsVolumesAndWeighsAOPaths) {
  Registry r;
  // No candidates gives an empty id, which callers must tell apart from a node.
  EXPECT_EQ(r.NodeGetLeastLoaded({}), "");
  // Equal loads: the earlier node of the list.
  r.VolumeAdd(kN1, "x");
  r.VolumeAdd(kN2, "y");
  EXPECT_EQ(r.NodeGetLeastLoaded({kN2, kN1}), kN2);
  EXPECT_EQ(r.NodeGetLeastLoaded({kN1, kN2}), kN1);

  // One AO path (1 + 1000) weighs more than 999 offline paths.
  Registry w;
  w.VolumeSet(kN1, "ao", core::ActiveOptimized, true);
  // kN2 reaches 999 against 1001 on kN1 and wins although it stands second in the list.
  for (int i = 0; i < 999; i++) w.VolumeAdd(kN2, "v" + std::to_string(i));
  EXPECT_EQ(w.NodeGetLeastLoaded({kN1, kN2}), kN2);
  // Three more volumes are needed, from 999 to 1002. At 1001 the loads would tie and kN2, now
  // listed first, would still win.
  w.VolumeAdd(kN2, "one-more");
  w.VolumeAdd(kN2, "two-more");
  w.VolumeAdd(kN2, "three-more");
  EXPECT_EQ(w.NodeGetLeastLoaded({kN2, kN1}), kN1) << "1002 against 1001";

  // A choice recorded through VolumeSet counts for the next one.
  Registry c;
  c.VolumeAdd(kN1, "a");
  c.VolumeAdd(kN2, "a");
  c.VolumeAdd(kN1, "b");
  c.VolumeAdd(kN2, "b");
  // Both nodes carry two volumes, so the first choice is a tie. Making a active there raises that
  // node to 2 + 1000 = 1002, and the other one, still at 2, must come next.
  const std::string first = c.NodeGetLeastLoaded({kN1, kN2});
  c.VolumeSet(first, "a", core::ActiveOptimized, true);
  EXPECT_NE(c.NodeGetLeastLoaded({kN1, kN2}), first);
}

// Each node's load is kept as its paths change: a state set again, demoted, deleted or purged.
TEST(LeastLoadedTest, LoadsFollowEveryChangeOfAPath) {
  struct Case {
    std::string name;
    std::function<void(Registry&)> steps;
  };
  const std::vector<Case> cases = {
      {"AO set twice counts once",
       [](Registry& r) {
         // kN1 ends at 1002 with pad and a, kN2 at 1001 with b. Counting the repeated call again
         // would lift kN2 above 2000 and lose it the choice.
         r.VolumeSet(kN1, "a", core::ActiveOptimized, true);
         r.VolumeSet(kN2, "b", core::ActiveOptimized, true);
         r.VolumeSet(kN2, "b", core::ActiveOptimized, true);
       }},
      {"AO demoted",
       [](Registry& r) {
         // After the demotion kN2 weighs 1, the same as kN1 with pad, and wins the tie. A leftover
         // 1000 would turn the result.
         r.VolumeSet(kN2, "b", core::ActiveOptimized, true);
         r.VolumeSet(kN2, "b", core::Standby, true);
       }},
      {"AO deleted",
       [](Registry& r) {
         // Deleting must take away both the 1 and the 1000, leaving kN2 at 0 against 1.
         r.VolumeSet(kN2, "b", core::ActiveOptimized, true);
         r.VolumeDel(kN2, "b");
       }},
      {"AO purged",
       [](Registry& r) {
         // The purge removes b from both nodes, so kN1 falls back to pad alone and kN2 to nothing.
         r.VolumeSet(kN2, "b", core::ActiveOptimized, true);
         r.VolumeAdd(kN1, "b");
         r.VolumePurge("b");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    r.VolumeAdd(kN1, "pad");  // at most as loaded as kN1, kN2 wins as the list's first
    c.steps(r);
    EXPECT_EQ(r.NodeGetLeastLoaded({kN2, kN1}), kN2);
  }
}

// A volume named by the tables of several nodes keeps its id in each as long as one names it.
TEST(VolumeSetTest, IdsOutliveTheirRemovalFromOtherTables) {
  Registry r;
  // An id this long is stored on the heap. A table that merely pointed at another table's copy
  // would be left dangling once that copy is freed.
  const std::string id = "a-volume-id-longer-than-the-short-string-buffer";
  r.VolumeSet(kN1, id, core::ActiveOptimized, true);
  r.VolumeAdd(kN2, id);
  r.VolumeAdd(kN3, id);
  r.VolumeDel(kN2, id);
  r.VolumeDel(kN2, id);  // not there any more: nothing
  EXPECT_THAT(r.VolumeListAO(kN1), ElementsAre(id));
  // kN3 is now the last table naming the id, and its entry must still be usable when the path
  // turns active.
  r.VolumeDel(kN1, id);
  r.VolumeSet(kN3, id, core::ActiveOptimized, true);
  EXPECT_THAT(r.VolumeListAO(kN3), ElementsAre(id));
  EXPECT_THAT(r.VolumeListFailed(), ElementsAre(id));
  // The purge reports kN3, the present holder of the active path, not kN1, which held it earlier.
  EXPECT_EQ(r.VolumePurge(id), kN3);
  r.VolumeSet(kN2, id, core::ActiveOptimized, true);  // back after the purge
  EXPECT_THAT(r.VolumeListAO(kN2), ElementsAre(id));
  r.Reset();
  EXPECT_THAT(r.VolumeListAO(kN2), IsEmpty());
}

// Each case replays the earlier statuses, makes one more change and checks both the resulting
// status and the logged line. The logged numbers are the old status and the requested one.
TEST(NodeStatusTest, Transitions) {
  struct Case {
    std::vector<core::NodeStatus> before;
    core::NodeStatus set;
    core::NodeStatus want;
    std::string line;
  };
  // The requested status need not be the result: Up on a stable node logs 3->1 but leaves it
  // stable. A repeated Up changes nothing and is logged all the same.
  const std::vector<Case> cases = {
      {{}, core::NodeUp, core::NodeUp, "Node(00000000000000a1) switches 0->1"},
      {{core::NodeUp}, NodeUpStable, NodeUpStable, "switches 1->3"},
      {{core::NodeUp, NodeUpStable}, core::NodeUp, NodeUpStable, "switches 3->1"},
      {{core::NodeUp, NodeUpStable}, core::NodeDown, core::NodeDown, "switches 3->0"},
      {{core::NodeUp}, core::NodeUp, core::NodeUp, "switches 1->1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedProgramLog log;
    Registry r;
    for (auto s : c.before) r.NodeSet(kN1, s);
    r.NodeSet(kN1, c.set);
    EXPECT_EQ(r.NodeStatus(kN1), c.want);
    // The capture also holds the lines of the replayed statuses, hence a substring match and not
    // an exact one.
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(c.line));
    EXPECT_TRUE(r.NodeStatusCheck(kN1, c.want));
    EXPECT_EQ(r.NodeIsDown(kN1), c.want == core::NodeDown);
  }
  Registry r;
  // A node that was never set reads as down, without an entry having to exist.
  EXPECT_EQ(r.NodeStatus(kN2), core::NodeDown);
  EXPECT_FALSE(r.NodeStatusCheck(kN2, core::NodeUp));
  r.NodeSet(kN1, core::NodeUp);
  r.NodeSet(kN2, core::NodeUp);
  r.NodeSet(kN2, core::NodeDown);
  // Going down does not remove a node from the list; kN2 stays in it.
  EXPECT_THAT(r.Nodes(), UnorderedElementsAre(kN1, kN2));
  EXPECT_FALSE(r.NodeStatusCheck(kN1, NodeUpStable));
}

// A node seen up that goes down with a grace is down at once but its active paths do not count
// as failed until its crash is reported or the grace has passed; any other status ends the grace.
TEST(NodeStatusTest, DownGrace) {
  struct Case {
    std::string name;
    std::function<void(Registry&, base::FakeClock&)> steps;
    bool in_grace;
  };
  const std::vector<Case> cases = {
      {"lost", [](Registry& r, base::FakeClock&) { r.NodeSet(kN1, core::NodeDown, 2s); }, true},
      {"down already",
       [](Registry& r, base::FakeClock&) {
         // The grace is granted only on the step from up to down. Here the node is already down,
         // so the second call starts none.
         r.NodeSet(kN1, core::NodeDown);
         r.NodeSet(kN1, core::NodeDown, 2s);
       },
       false},
      {"a repeated loss does not extend it",
       [](Registry& r, base::FakeClock& c) {
         // The grace runs from the first loss. After 1s + 1s the 2s are used up; had the second
         // call restarted it, one second would remain.
         r.NodeSet(kN1, core::NodeDown, 2s);
         c.Advance(1s);
         r.NodeSet(kN1, core::NodeDown, 2s);
         c.Advance(1s);
       },
       false},
      {"just within it",
       [](Registry& r, base::FakeClock& c) {
         // At 1.999s the grace still holds, while the case above shows that it is over at exactly
         // 2s.
         r.NodeSet(kN1, core::NodeDown, 2s);
         c.Advance(2s - 1ms);
       },
       true},
      {"crash reported",
       [](Registry& r, base::FakeClock&) {
         r.NodeSet(kN1, core::NodeDown, 2s);
         r.NodeCrashed(kN1);
       },
       false},
      {"back, then down without a grace",
       [](Registry& r, base::FakeClock&) {
         // Coming back up ends the running grace, so the later plain down counts as a failure at
         // once, even though the first 2s have not passed.
         r.NodeSet(kN1, core::NodeDown, 2s);
         r.NodeSet(kN1, core::NodeUp);
         r.NodeSet(kN1, core::NodeDown);
       },
       false},
      {"reset",
       [](Registry& r, base::FakeClock&) {
         // Reset drops the volume as well, so the path is set again to give the failed list
         // something to report.
         r.NodeSet(kN1, core::NodeDown, 2s);
         r.Reset();
         r.VolumeSet(kN1, "v", core::ActiveOptimized, true);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Registry r(RegistryOptions{.clock = &clock});
    // The path and the up status come first: without the path nothing could fail, and without the
    // up status there would be no loss to grant a grace for.
    r.VolumeSet(kN1, "v", core::ActiveOptimized, true);
    r.NodeSet(kN1, core::NodeUp);
    c.steps(r, clock);
    EXPECT_EQ(r.NodeInDownGrace(kN1), c.in_grace);
    EXPECT_TRUE(r.NodeIsDown(kN1)) << "no new paths either way";
    if (c.in_grace) {
      EXPECT_THAT(r.VolumeListFailed(), IsEmpty());
    } else {
      EXPECT_THAT(r.VolumeListFailed(), ElementsAre("v"));
    }
  }
}

// A new mastership: a node without a status (its heartbeat not back yet) keeps its active paths
// until its crash is reported or one down grace after the policies started has passed.
TEST(NodeStatusTest, ActivationGrace) {
  struct Case {
    std::string name;
    std::function<void(Registry&, base::FakeClock&)> steps;
    bool in_grace;
  };
  const std::vector<Case> cases = {
      {"no mastership begun", [](Registry&, base::FakeClock&) {}, false},
      {"activating",
       [](Registry& r, base::FakeClock& c) {
         // Until ActivationGraceEnd is called the grace has no deadline, so even an hour later it
         // still holds.
         r.ActivationGraceBegin();
         c.Advance(1h);
       },
       true},
      {"just within it",
       [](Registry& r, base::FakeClock& c) {
         // The 2s count from ActivationGraceEnd, and at 1.999s the path is still spared.
         r.ActivationGraceBegin();
         r.ActivationGraceEnd(2s);
         c.Advance(2s - 1ms);
       },
       true},
      {"passed",
       [](Registry& r, base::FakeClock& c) {
         r.ActivationGraceBegin();
         r.ActivationGraceEnd(2s);
         c.Advance(2s);
       },
       false},
      {"crash reported",
       [](Registry& r, base::FakeClock&) {
         r.ActivationGraceBegin();
         r.ActivationGraceEnd(2s);
         // A crash report overrides the grace for that node although its time is not up.
         r.NodeCrashed(kN2);
       },
       false},
      {"reset",
       [](Registry& r, base::FakeClock&) {
         r.ActivationGraceBegin();
         // Reset cancels the activation grace too, so the path set afterwards counts as failed
         // immediately.
         r.Reset();
         r.VolumeSet(kN2, "v", core::ActiveOptimized, true);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Registry r(RegistryOptions{.clock = &clock});
    // kN2 gets a volume path but no status, the condition this grace is for.
    r.VolumeSet(kN2, "v", core::ActiveOptimized, true);
    c.steps(r, clock);
    EXPECT_EQ(r.NodeInDownGrace(kN2), c.in_grace);
    EXPECT_TRUE(r.NodeIsDown(kN2)) << "no new paths either way";
    EXPECT_THAT(r.NodesKnown(), ElementsAre(kN2)) << "known by its table alone";
    if (c.in_grace) {
      EXPECT_THAT(r.VolumeListFailed(), IsEmpty());
    } else {
      EXPECT_THAT(r.VolumeListFailed(), ElementsAre("v"));
    }
  }
}

TEST(NodeStatusDeathTest, DownToStableStopsTheProcess) {
  for (bool known : {false, true}) {
    // The statement runs in a child process, so the exit does not end the test run. The pattern is
    // a regular expression, which is why the brackets and the question mark are escaped. An
    // unknown node and one that went down must be refused alike.
    EXPECT_EXIT(
        {
          Registry r;
          if (known) {
            r.NodeSet(kN1, core::NodeUp);
            r.NodeSet(kN1, core::NodeDown);
          }
          base::RunTaskBody("ha", [&] { r.NodeSet(kN1, NodeUpStable); });
        },
        ::testing::ExitedWithCode(2),
        "BUG: odd status transition \\(00000000000000a1 goes Down->Stable\\?\\)");
  }
}

// A client is handed out only while the entry is up and has an address. It is then cached until
// the entry goes down or its address changes.
TEST(MonitorTest, ClientIsCachedDroppedAndRenewed) {
  Registry r(RegistryOptions{.client_timeout = 7s});
  EXPECT_EQ(r.NodeMonitorClient(kN1, "manager"), nullptr) << "no entry";
  r.NodeMonitorUp(kN1);
  EXPECT_EQ(r.NodeMonitorClient(kN1, "manager"), nullptr) << "no address";
  r.NodeMonitorAddrSet(kN1, "10.0.0.1:8080");
  auto c1 = r.NodeMonitorClient(kN1, "manager");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->Addr(), "10.0.0.1:8080");
  EXPECT_EQ(c1->UserAgent(), "manager");
  EXPECT_EQ(r.NodeMonitorClient(kN1, "manager.pinger"), c1) << "the first user agent stays";

  r.NodeMonitorDown(kN1);
  EXPECT_EQ(r.NodeMonitorClient(kN1, "manager"), nullptr);
  // The address is not set again: it outlives the down phase, and only the client is made anew.
  r.NodeMonitorUp(kN1);
  auto c2 = r.NodeMonitorClient(kN1, "manager.pinger");
  ASSERT_NE(c2, nullptr);
  EXPECT_NE(c2, c1) << "the cached client was dropped while down";
  EXPECT_EQ(c2->UserAgent(), "manager.pinger");
  EXPECT_EQ(c1->Addr(), "10.0.0.1:8080") << "a holder keeps its client";

  r.NodeMonitorAddrSet(kN1, "10.0.0.2:8080");
  auto c3 = r.NodeMonitorClient(kN1, "manager");
  ASSERT_NE(c3, nullptr);
  EXPECT_NE(c3, c2);
  EXPECT_EQ(c3->Addr(), "10.0.0.2:8080");

  // An empty address counts as no address, even with the entry up.
  r.NodeMonitorAddrSet(kN1, "");
  EXPECT_EQ(r.NodeMonitorClient(kN1, "manager"), nullptr);
  r.NodeMonitorDown(kN2);  // no entry: nothing made
  EXPECT_EQ(r.NodeMonitorClient(kN2, "manager"), nullptr);
}

// An entry counts as live while less than the window has passed since its last ping, and its
// creation counts as the first one.
TEST(MonitorTest, LivenessWindowStartsAtCreation) {
  base::FakeClock clock;
  Registry r(RegistryOptions{.clock = &clock});
  r.NodeMonitorAddrSet(kN1, "10.0.0.1:1");  // entry made, never up, never pinged
  clock.Advance(5s);
  r.NodeMonitorUp(kN2);
  EXPECT_FALSE(r.IsNodeMonitorUp(kN3, 16s));

  // The clock stands at 16s - 1ns. kN1, created at 0, has one nanosecond left; kN2, created at 5s,
  // has that and 5s more.
  clock.Advance(11s - 1ns);
  EXPECT_TRUE(r.IsNodeMonitorUp(kN1, 16s));
  EXPECT_THAT(r.NodeMonitorsList(16s), UnorderedElementsAre(kN1, kN2));
  clock.Advance(1ns);
  EXPECT_FALSE(r.IsNodeMonitorUp(kN1, 16s)) << "the window's end is not inside it";
  EXPECT_TRUE(r.IsNodeMonitorUp(kN2, 16s));
  EXPECT_THAT(r.NodeMonitorsList(16s), ElementsAre(kN2));
  r.NodeMonitorDown(kN2);
  EXPECT_TRUE(r.IsNodeMonitorUp(kN2, 16s)) << "the up flag is not consulted";
  // At 21s kN2 is exactly 16s old and drops out, which also shows that NodeMonitorDown did not
  // renew its time.
  clock.Advance(5s);
  EXPECT_THAT(r.NodeMonitorsList(16s), IsEmpty());
}

// A buffer without room of its own, so each character written reaches overflow and is refused. The
// stream on top of it then goes into a failed state.
class FailingBuf : public std::streambuf {
 protected:
  int overflow(int) override { return traits_type::eof(); }
};

TEST(NodeTableTest, RowsByteForByte) {
  // 2024-03-07T09:05:01Z shown one hour east of UTC.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1709802301)));
  // The offset of 3600 seconds turns 09:05:01 into the 10:05:01 of the first row, whatever the
  // time zone of the machine.
  Registry r(RegistryOptions{.clock = &clock, .display_utc_offset = 3600});
  r.NodeMonitorUp(kN1);
  r.NodeMonitorAddrSet(kN1, "192.168.100.100:34567");
  r.NodeSet(kN1, core::NodeUp);
  r.NodeSet(kN1, NodeUpStable);
  // A day and a second later, so the second row shows Mar 8 and 10:05:02 and proves that each
  // entry keeps its own ping time.
  clock.Advance(24h + 1s);
  r.NodeMonitorAddrSet(kN2, "10.1.1.2:80");     // down monitor, address known: shown
  r.NodeMonitorAddrSet(kN3, "");                // down, no address, node down: left out
  r.NodeSet("00000000000000b4", core::NodeUp);  // no monitor entry: shown
  r.NodeSet("00000000000000b5", core::NodeUp);
  r.NodeSet("00000000000000b5", core::NodeDown);  // no entry and down: left out

  std::ostringstream out;
  ASSERT_EQ(r.NodesPrint(out), nullptr);
  // The State column comes from the monitor and the HA state from NodeSet, so one node can be down
  // in one and up in the other. The last column is padded to the width of Up&Stable, which makes
  // the trailing spaces part of the expected text.
  EXPECT_EQ(out.str(),
            "Node             Monitor               Last ping       State - HA state \n"
            "00000000000000a1 192.168.100.100:34567 Mar  7 10:05:01 up    - Up&Stable\n"
            "00000000000000a2 10.1.1.2:80           Mar  8 10:05:02 down  - Down     \n"
            "00000000000000b4                       -               down  - Up       \n");

  FailingBuf bad;
  std::ostream broken(&bad);
  // A failed write must come back as an error and not pass for a printed table.
  EXPECT_NE(r.NodesPrint(broken), nullptr);

  r.Reset();
  std::ostringstream empty;
  ASSERT_EQ(r.NodesPrint(empty), nullptr);
  EXPECT_EQ(empty.str(),
            "Node             Monitor               Last ping       State - HA state \n");
}

TEST(ResetTest, ForgetsEverythingButTheClientTimeout) {
  Registry r(RegistryOptions{.client_timeout = 3s});
  // One entry of each kind is made, so that no check after the reset passes merely because nothing
  // was there.
  r.VolumeNew("v");
  r.VolumeSet(kN1, "w", core::ActiveOptimized, false);
  r.VolumeInTransition("v");
  r.NodeSet(kN1, core::NodeUp);
  r.NodeMonitorUp(kN1);
  r.NodeMonitorAddrSet(kN1, "h:1");
  r.Reset();
  EXPECT_THAT(r.VolumeListUnassigned(), IsEmpty());
  EXPECT_THAT(r.VolumeListMisassigned(), IsEmpty());
  EXPECT_THAT(r.VolumeListInTransition(), IsEmpty());
  // The reset also removed the status of kN1, so an active path of w that survived would show up
  // here as failed.
  EXPECT_THAT(r.VolumeListFailed(), IsEmpty());
  EXPECT_THAT(r.Nodes(), IsEmpty());
  EXPECT_EQ(r.NodeMonitorClient(kN1, "manager"), nullptr);
  EXPECT_FALSE(r.IsNodeMonitorUp(kN1, 16s));
  // Down -> Stable after a reset is still refused: the node's status is gone, not kept.
  EXPECT_THROW(r.NodeSet(kN1, NodeUpStable), base::BugPanic);
}

}  // namespace
}  // namespace balancer
