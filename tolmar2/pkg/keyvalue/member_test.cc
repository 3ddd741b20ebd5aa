/*
 * Tests the membership types with tables of cases and the key-value helpers with single calls. The
 * diff table runs each pair of snapshots through Diff and compares the added, deleted and modified
 * members and the leader change, so a new situation needs just one more row. Further tests cover
 * copies, sorting, option order, contradictory options and the error wrapper.
 */
#include "tolmar2/pkg/keyvalue/member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "tolmar2/pkg/keyvalue/keyvalue.h"

namespace tolmar2::keyvalue {
namespace {

// Members default to followers, so a leader stands out in the tables by being built with L.
Member M(std::string node, std::vector<std::string> eps, MemberStatus s = MemberStatusFollower) {
  return Member{std::move(eps), s, std::move(node)};
}
Member L(std::string node, std::vector<std::string> eps) {
  return M(std::move(node), std::move(eps), MemberStatusLeader);
}

TEST(MemberTest, Comparisons) {
  struct Case {
    const char* name;
    Member m, o;
    bool identical, equals;
  };
  const Case cases[] = {
      {"same", M("a", {"1", "2"}), M("a", {"2", "1"}), true, true},
      {"other node", M("a", {"1"}), M("b", {"1"}), false, false},
      {"no common endpoint", M("a", {"1"}), M("a", {"2"}), false, false},
      {"status differs", M("a", {"1"}), L("a", {"1"}), true, false},
      {"fewer endpoints", M("a", {"1"}), M("a", {"1", "2"}), true, false},
      {"one endpoint replaced", M("a", {"1", "2"}), M("a", {"1", "3"}), true, false},
      // Repetitions count: m's endpoint "1" matches both of o's.
      {"repeated endpoint", M("a", {"1", "2"}), M("a", {"1", "1"}), true, true},
      {"node id is bytes", M("A", {"1"}), M("a", {"1"}), false, false},
  };
  // The case name is streamed into both expectations because a failure inside the loop would
  // otherwise not tell which row it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.IsIdentical(c.o), c.identical) << c.name;
    EXPECT_EQ(c.m.Equals(c.o), c.equals) << c.name;
  }
}

TEST(MemberTest, StatusText) {
  EXPECT_EQ(String(MemberStatusDown), "MemberStatusDown");
  EXPECT_EQ(String(MemberStatusFollower), "MemberStatusFollower");
  EXPECT_EQ(String(MemberStatusLeader), "MemberStatusLeader");
  // 7 is no named value, but the enum has a fixed underlying type, so the cast is well defined and
  // String falls through its switch to the fallback text.
  EXPECT_EQ(String(MemberStatus(7)), "Undefined");
  EXPECT_EQ(String(KeyWatchEventType(3)), "WatchError");
  EXPECT_EQ(String(KeyWatchEventType(9)), "Unknown");
}

TEST(MemberEventTest, DiffAndLeaderChange) {
  struct Case {
    const char* name;
    MemberEvent older, newer;
    std::vector<Member> add, del;
    std::vector<ModifiedMember> mod;
    // Only the node ids are compared, so a row need not repeat the leader's endpoints; nullopt
    // stands for no leader.
    std::optional<std::string> old_leader, new_leader;  // node ids
    bool changed;
  };
  const MemberEvent three{1, {L("a", {"1"}), M("b", {"2"}), M("c", {"3"})}};
  // When the leader moves, a and b keep their endpoints but change status, so both land in mod and
  // nothing in add or del; the two leaders are not identical, so changed stays true whatever the
  // epoch. When the leader replaces all endpoints, 1 and 9 have nothing in common, so a is deleted
  // and added again and counts as a new leader at the same epoch.
  const Case cases[] = {
      {"identical snapshots", three, three, {}, {}, {}, "a", "a", false},
      {"no leaders, same epoch",
       MemberEvent{0, {M("a", {"1"})}},
       MemberEvent{0, {M("a", {"1"})}},
       {},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false},
      {"no leaders, epoch grows",
       MemberEvent{0, {M("a", {"1"})}},
       MemberEvent{1, {M("a", {"1"})}},
       {},
       {},
       {},
       std::nullopt,
       std::nullopt,
       true},
      {"leader moves",
       three,
       MemberEvent{2, {M("a", {"1"}), L("b", {"2"}), M("c", {"3"})}},
       {},
       {},
       {{L("a", {"1"}), M("a", {"1"})}, {M("b", {"2"}), L("b", {"2"})}},
       "a",
       "b",
       true},
      {"leader appears",
       MemberEvent{0, {M("a", {"1"})}},
       MemberEvent{0, {L("a", {"1"})}},
       {},
       {},
       {{M("a", {"1"}), L("a", {"1"})}},
       std::nullopt,
       "a",
       true},
      {"leader disappears",
       MemberEvent{1, {L("a", {"1"})}},
       MemberEvent{1, {}},
       {},
       {L("a", {"1"})},
       {},
       "a",
       std::nullopt,
       true},
      {"leader replaced all endpoints",
       MemberEvent{1, {L("a", {"1"})}},
       MemberEvent{1, {L("a", {"9"})}},
       {L("a", {"9"})},
       {L("a", {"1"})},
       {},
       "a",
       "a",
       true},
      {"leader keeps one endpoint, epoch grows",
       MemberEvent{1, {L("a", {"1", "2"})}},
       MemberEvent{2, {L("a", {"1", "3"})}},
       {},
       {},
       {{L("a", {"1", "2"}), L("a", {"1", "3"})}},
       "a",
       "a",
       true},
      {"leader keeps one endpoint, same epoch",
       MemberEvent{1, {L("a", {"1", "2"})}},
       MemberEvent{1, {L("a", {"1", "3"})}},
       {},
       {},
       {{L("a", {"1", "2"}), L("a", {"1", "3"})}},
       "a",
       "a",
       false},
      {"follower added and removed",
       three,
       MemberEvent{1, {L("a", {"1"}), M("c", {"3"}), M("d", {"4"})}},
       {M("d", {"4"})},
       {M("b", {"2"})},
       {},
       "a",
       "a",
       false},
      // The last leader of each snapshot counts.
      {"several leaders",
       MemberEvent{1, {L("a", {"1"}), L("b", {"2"})}},
       MemberEvent{1, {L("b", {"2"}), L("a", {"1"})}},
       {},
       {},
       {},
       "b",
       "a",
       true},
      // Matching marks the member object: the second of two equal new members is added.
      {"match by object",
       MemberEvent{0, {M("a", {"1"})}},
       MemberEvent{0, {M("a", {"1"}), M("a", {"1"})}},
       {M("a", {"1"})},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the newer snapshot with the older one as argument; swapped, added and deleted
    // members would trade places.
    MemberEventDiff d = c.newer.Diff(c.older);
    EXPECT_EQ(d.Added(), c.add);
    EXPECT_EQ(d.Modified(), c.mod);
    auto lc = d.LeaderChange();
    EXPECT_EQ(lc.old_leader ? std::optional(lc.old_leader->NodeId) : std::nullopt, c.old_leader);
    EXPECT_EQ(lc.new_leader ? std::optional(lc.new_leader->NodeId) : std::nullopt, c.new_leader);
    EXPECT_EQ(lc.changed, c.changed);
    // A changed leader does not make a diff non-empty: the row with several leaders has changed
    // true and yet three empty lists.
    EXPECT_EQ(d.IsEmpty(), c.add.empty() && c.del.empty() && c.mod.empty());
    EXPECT_EQ(d.Deleted(), c.del);
  }
}

TEST(MemberEventTest, HelpersAndCopies) {
  MemberEvent e{3, {M("a", {"1"}), L("b", {"2"}), L("c", {"3"})}};
  ASSERT_TRUE(e.GetLeader());
  // Both b and c are leaders, and the first in member order wins.
  EXPECT_EQ(e.GetLeader()->NodeId, "b");
  EXPECT_FALSE(MemberEvent{}.GetLeader());
  // IsEmpty needs a zero epoch and no members, so the two checks that follow break one condition
  // each.
  EXPECT_TRUE(MemberEvent{}.IsEmpty());
  EXPECT_FALSE((MemberEvent{1, {}}).IsEmpty());
  EXPECT_FALSE((MemberEvent{0, {M("a", {"1"})}}).IsEmpty());

  MemberEvent c = e.Clone();
  EXPECT_EQ(c, e);
  // Writes into the nested vector, since a copy that shared it would still pass the equality check
  // above.
  c.Members[0].Endpoints[0] = "x";
  EXPECT_EQ(e.Members[0].Endpoints[0], "1");

  // A diff holds copies: changing the sources afterwards does not reach it.
  MemberEvent newer{4, {M("a", {"1"}), M("b", {"2"}), L("c", {"3"})}};
  // Only b differs, going from leader to follower, so Modified holds this one pair, which must
  // survive the clearing of newer.
  auto d = newer.Diff(e);
  newer.Members.clear();
  ASSERT_EQ(d.Modified().size(), 1u);
  EXPECT_EQ(d.Modified()[0].After.NodeId, "b");
}

TEST(RangeResultTest, SortIsStable) {
  // x and z share generation 5, so their order after the sort shows the stability; y with
  // generation 3 moves to the front.
  RangeResult r{9, {{5, "x", "", {}, {}}, {3, "y", "", {}, {}}, {5, "z", "", {}, {}}}};
  r.Sort();
  ASSERT_EQ(r.Kvs.size(), 3u);
  EXPECT_EQ(r.Kvs[0].Key, "y");
  EXPECT_EQ(r.Kvs[1].Key, "x");
  EXPECT_EQ(r.Kvs[2].Key, "z");
}

TEST(KVOperationTest, AppliesInOrder) {
  KVOperation op;
  // TTL is set twice with another option in between; the 5 seconds win because that option runs
  // last.
  op.ApplyOptions(
      {WithTTL(std::chrono::seconds(3)), WithPrefix(), WithTTL(std::chrono::seconds(5))});
  EXPECT_TRUE(op.Prefix);
  EXPECT_EQ(op.TTL, std::chrono::seconds(5));
  EXPECT_FALSE(op.Create);
}

TEST(KVOperationDeathTest, ContradictionsStop) {
  auto gens = [](KVOperation& op) {
    op.StorageGeneration = 1;
    op.ItemGeneration = 2;
  };
  auto create = [](KVOperation& op) {
    op.Create = true;
    op.ItemGeneration = 2;
  };
  // In a program every caller runs inside a task body, which turns the abort into process end.
  auto apply = [](KVOption o) { base::RunTaskBody("t", [&] { KVOperation{}.ApplyOptions({o}); }); };
  // EXPECT_DEATH runs the statement in a child process and matches the text against that child's
  // standard error, where Stop prints its message before it aborts.
  EXPECT_DEATH(apply(gens), "both item and storage generation cannot be set simultaneously");
  EXPECT_DEATH(apply(create), "a key cannot be created along with ensuring its item generation");
}

TEST(ErrorTest, WrapsOriginal) {
  auto orig = base::NewError("boom");
  Error e(orig, true);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(e.OriginalError(), orig);
  EXPECT_TRUE(e.NeedsRestart());
  EXPECT_FALSE(Error(orig, false).NeedsRestart());
}

}  // namespace
}  // namespace tolmar2::keyvalue
