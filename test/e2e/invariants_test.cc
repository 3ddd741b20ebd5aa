/*
 * Feeds hand-built histories of one volume record, with matching revocation logs, to an
 * InvariantChecker and compares the violations it reports with those expected. Small builders turn
 * a generation number into both a change's place in the history and its commit time, so a revoke
 * can be placed before, between or after two versions by picking a number. A table covers the
 * rules and their exemptions. The later tests split the history over several calls, change the log
 * between checks, mix keys within a generation and store a text that does not decode.
 */
#include "test/e2e/invariants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/volume.h"

namespace e2e {
namespace {

// Version and Gone both store under this id, so a history built from them is the life of a single
// record.
constexpr char kId[] = "0b0c5e00-0000-4000-8000-000000000001";

// A stored version of the volume at generation `gen`, committed at gen µs.
struct V {
  uint64_t gen;
  // Empty while the volume is attached to no target group.
  std::string target_group;
  uint64_t epoch;
  std::map<int, core::AluaAccessState> tpgs;  // node index -> state
  // The default fits an int, but twice as much would not, hence the int64_t{2} << 30 in the case
  // that grows the volume.
  int64_t size = 1 << 30;
};

// Encodes a real core::Volume, so the checker decodes the stored form. Commit times are in
// nanoseconds: generation 5 is committed at 5000.
Change Version(const V& v) {
  core::Volume vol;
  vol.VolumeID = kId;
  vol.TargetGroup = v.target_group;
  vol.Epoch = v.epoch;
  vol.Size = v.size;
  // The map is ordered by node index, so port groups are added in that order however a case lists
  // them.
  for (const auto& [index, state] : v.tpgs) vol.AddTPG(static_cast<uint64_t>(index), state);
  auto data = vol.GetData();
  EXPECT_EQ(data.err, nullptr);
  return {v.gen, std::string(core::VolumesPrefix) + kId, data.value, kWritten,
          0,     static_cast<int64_t>(v.gen) * 1000};
}

// The end of a record's life, with no value; the flags say whether it was deleted or expired.
Change Gone(uint64_t gen, uint32_t flags) {
  return {gen, std::string(core::VolumesPrefix) + kId, "", flags,
          0,   static_cast<int64_t>(gen) * 1000};
}

// The revoke lasts 500 ns and ends at end_us: RevokeOf(kId, 4) runs from 3500 to 4000 ns. The
// volume's id appears only in the two paths, so only they can tie the revoke to a volume.
Revoke RevokeOf(const std::string& id, int64_t end_us, const std::string& result = "ok") {
  return {end_us * 1000 - 500,
          end_us * 1000,
          "n1",
          "c1",
          "vols/" + id + "/blokk",
          "/tmp/orvane-e2e/1/mnt/c1/vols/" + id + "/blokk",
          result};
}

constexpr auto AO = core::ActiveOptimized;
constexpr auto SB = core::Standby;
constexpr auto ANO = core::ActiveNonOptimized;

// Created, attached with node 0 active/optimized, cleared, revoked at 4.5, node 1 named.
std::vector<Change> Failover() {
  // Node 0 is named at 2000 ns and node 1 at 5000 ns, so a revoke clears the move only if it ends
  // between them: 4 does, 1 is too early and 6 too late. Generation 3 is left free for another
  // key's change.
  return {Version({1, "", 0, {}}), Version({2, "tg", 1, {{0, AO}, {1, SB}}}),
          Version({4, "tg", 2, {{0, SB}, {1, SB}}}), Version({5, "tg", 3, {{0, SB}, {1, AO}}})};
}

TEST(InvariantCheckerTest, RulesAndExemptions) {
  // A history whose first version already has a target group begins at its attach, so a node named
  // there needs no revoke and the case shows only the rule it is about.
  const struct {
    const char* name;
    std::vector<Change> history;
    std::vector<Revoke> revokes;
    std::vector<std::string> rules;  // expected violations, in order
  } cases[] = {
      {"failover with its revoke", Failover(), {RevokeOf(kId, 4)}, {}},
      {"two paths active/optimized",
       {Version({1, "tg", 1, {{0, AO}, {1, SB}}}), Version({2, "tg", 2, {{0, AO}, {1, AO}}})},
       {},
       {"two-ao"}},
      {"epoch falls",
       {Version({1, "tg", 5, {{0, AO}, {1, SB}}}), Version({2, "tg", 4, {{0, AO}, {1, SB}}})},
       {},
       {"epoch-fell"}},
      {"states change, epoch stays",
       {Version({1, "tg", 5, {{0, AO}, {1, SB}}}), Version({2, "tg", 5, {{0, AO}, {1, ANO}}})},
       {},
       {"epoch-flat"}},
      {"new node named without a revoke", Failover(), {}, {"no-revoke"}},
      {"the only revoke failed", Failover(), {RevokeOf(kId, 4, "timeout")}, {"no-revoke"}},
      {"the revoke was another volume's",
       Failover(),
       {RevokeOf("0b0c5e00-0000-4000-8000-000000000002", 4)},
       {"no-revoke"}},
      {"the revoke ended before the old node's version",
       Failover(),
       {RevokeOf(kId, 1)},
       {"no-revoke"}},
      {"the revoke ended after the new node was named",
       Failover(),
       {RevokeOf(kId, 6)},
       {"no-revoke"}},
      {"the first naming after create, not at the attach",
       {Version({1, "tg", 1, {{0, SB}, {1, SB}}}), Version({2, "tg", 2, {{0, AO}, {1, SB}}})},
       {},
       {"no-revoke"}},
      // Exemptions.
      {"the attach names the preferred node directly",
       {Version({1, "", 0, {}}), Version({2, "tg", 1, {{0, SB}, {1, AO}}})},
       {},
       {}},
      {"a grow rewrites the record without changing states",
       {Version({1, "tg", 3, {{0, AO}, {1, SB}}}),
        Version({2, "tg", 3, {{0, AO}, {1, SB}}, int64_t{2} << 30})},
       {},
       {}},
      {"the same node named again after a clear",
       {Version({1, "tg", 1, {{0, AO}, {1, SB}}}), Version({2, "tg", 2, {{0, SB}, {1, SB}}}),
        Version({3, "tg", 3, {{0, AO}, {1, SB}}})},
       {},
       {}},
      {"a deleted record lives again from epoch 0",
       {Version({1, "tg", 7, {{0, AO}, {1, SB}}}), Gone(2, kDeleted), Version({3, "", 0, {}}),
        Version({4, "tg", 1, {{0, AO}, {1, SB}}})},
       {},
       {}},
      {"an expired record likewise",
       {Version({1, "tg", 7, {{0, AO}, {1, SB}}}), Gone(2, kExpired),
        Version({3, "tg", 0, {{0, AO}, {1, SB}}})},
       {},
       {}},
      {"a detach resets the epoch",
       {Version({1, "tg", 7, {{0, AO}, {1, SB}}}), Version({2, "", 0, {{0, SB}, {1, SB}}}),
        Version({3, "tg2", 1, {{1, AO}, {0, SB}}})},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh checker: the histories all start again at generation 1, and a used
    // checker skips changes it has already taken.
    InvariantChecker checker;
    checker.Add(c.history);
    std::vector<std::string> rules;
    for (const auto& v : checker.Check(c.revokes)) rules.push_back(v.rule);
    // The streamed text, with its second Check, is evaluated only when the comparison fails; the
    // log is the same, so it describes the same violations.
    EXPECT_EQ(rules, c.rules) << ToString(checker.Check(c.revokes));
  }
}

TEST(InvariantCheckerTest, TakesTheHistoryInPiecesAndIgnoresOtherKeys) {
  auto h = Failover();
  InvariantChecker checker;
  checker.Add({h[0], h[1]});
  checker.Add({h[1], {3, "/tcm/tg/tg/nodes/n1", "{}", kWritten, 0, 3000}, h[2]});  // h[1] again
  checker.Add({h[3]});
  EXPECT_TRUE(checker.Check({RevokeOf(kId, 4)}).empty());
  // An empty log does not continue the one just checked, so the checks start afresh and the move
  // to node 1 loses its revoke.
  auto v = checker.Check({});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].generation, 5u);
  EXPECT_THAT(v[0].what, ::testing::HasSubstr("orvane_tpg_1"));
}

// A soak checks after every round: each check takes only what came since, and finds what one
// check of the whole history finds, a revoke logged after its version was first checked included.
TEST(InvariantCheckerTest, ChecksAfterEveryPieceFindWhatOneCheckFinds) {
  auto h = Failover();
  h.push_back(Version({6, "tg", 4, {{0, SB}, {1, AO}, {2, AO}}}));  // two-ao
  h.push_back(Version({7, "tg", 4, {{0, SB}, {1, AO}, {2, SB}}}));  // epoch-flat
  // Node 1 was last named at 7000 ns and this version commits at 9000, so r8, ending at 8000,
  // falls between them.
  h.push_back(Version({9, "tg", 5, {{0, AO}, {1, SB}, {2, SB}}}));  // no-revoke but for one at 8
  struct Case {
    const char* name;
    std::vector<std::vector<Revoke>> logs;  // the log at each check, one check per version
    std::vector<std::string> rules;         // at the last check
  };
  const Revoke r4 = RevokeOf(kId, 4), r8 = RevokeOf(kId, 8);
  // Generation 5 depends on r4 and generation 9 on r8. In the last case the final log drops r4, so
  // generation 5 is reported, ahead of the others because violations come in version order.
  const std::vector<Case> cases = {
      {"control: every revoke logged from the start",
       {{r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}},
       {"two-ao", "epoch-flat"}},
      {"the log grows", {{}, {}, {}, {r4}, {r4}, {r4}, {r4, r8}}, {"two-ao", "epoch-flat"}},
      {"the last revoke never logged",
       {{}, {}, {}, {r4}, {r4}, {r4}, {r4}},
       {"two-ao", "epoch-flat", "no-revoke"}},
      {"a log that is no continuation of the last",
       {{r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}, {r4, r8}, {r8}},
       {"no-revoke", "two-ao", "epoch-flat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InvariantChecker whole, pieces;
    whole.Add(h);
    std::vector<Violation> last;
    for (size_t i = 0; i < h.size(); i++) {
      pieces.Add({h[i]});
      // Check returns every violation so far, so the last result replaces the earlier ones. The
      // index stays at the final log if a case has fewer logs than versions; a case needs at least
      // one.
      last = pieces.Check(c.logs[std::min(i, c.logs.size() - 1)]);
    }
    std::vector<std::string> rules;
    for (const auto& v : last) rules.push_back(v.rule);
    EXPECT_EQ(rules, c.rules) << ToString(last);
    // Compares the full printed violations, not just the rule names, with a checker that saw the
    // whole history and the final log at once.
    EXPECT_EQ(ToString(last), ToString(whole.Check(c.logs.back())));
  }
}

// One request writes several keys under one generation (a batch of volumes, a LUN with its
// volume): every key's change counts, whatever key comes first.
TEST(InvariantCheckerTest, EveryKeyOfAMultiKeyRequestCounts) {
  const Change lun{4, "/tcm/tg/tg/luns/n1/x", "{}", kWritten, 0, 4000};
  const Change lun_gone{3, "/tcm/tg/tg/luns/n1/x", "", kDeleted, 0, 3000};
  {
    InvariantChecker checker;
    // The LUN's change comes first in generation 4. Skipping repeats by generation alone would
    // drop the volume's change after it and miss the two active paths.
    checker.Add({Version({2, "tg", 1, {{0, AO}, {1, SB}}}), lun,
                 Version({4, "tg", 2, {{0, AO}, {1, AO}}})});
    auto v = checker.Check({});
    ASSERT_EQ(v.size(), 1u) << ToString(v);
    EXPECT_EQ(v[0].rule, "two-ao");
  }
  {
    // Detached with its LUNs, attached again: a new life, whose epoch starts afresh.
    InvariantChecker checker;
    // If the deletion were lost behind lun_gone, the epoch would seem to fall from 7 to 0; the
    // target group stays "tg", so nothing else would excuse that.
    checker.Add({Version({2, "tg", 7, {{0, AO}, {1, SB}}}), lun_gone, Gone(3, kDeleted)});
    checker.Add({lun, Version({4, "tg", 0, {{0, SB}, {1, SB}}}),
                 Version({5, "tg", 1, {{0, AO}, {1, SB}}})});
    EXPECT_TRUE(checker.Check({RevokeOf(kId, 4)}).empty())
        << ToString(checker.Check({RevokeOf(kId, 4)}));
  }
}

TEST(InvariantCheckerTest, AnUndecodableVersionIsReported) {
  InvariantChecker checker;
  // Built by hand, since Version can only store what a core::Volume encodes. The key and the
  // written flag make it count as a volume version, so the bad text must be reported, not passed
  // over.
  checker.Add({{1, std::string(core::VolumesPrefix) + kId, "{not json", kWritten, 0, 1000}});
  auto v = checker.Check({});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rule, "undecodable");
}

}  // namespace
}  // namespace e2e
