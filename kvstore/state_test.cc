/*
 * Checks the item list's merge, copy and difference without a client or a store. States are built
 * by hand from short item literals, and results are compared by value through Values, or by
 * pointer where sharing itself is the point. State does not sort, so the literals must already be
 * in key order for Update and Diff to work.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kvstore/kvstore.h"

namespace kvstore {
namespace {

using std::chrono::seconds;

KVPtr P(std::string key, uint64_t gen, ItemFlag flags = 0, seconds ttl = seconds(0),
        std::string value = "") {
  return std::make_shared<const KV>(KV{std::move(key), std::move(value), gen, flags, ttl});
}

GetResponse State(uint64_t sg, KVList kvs) {
  GetResponse r;
  r.StorageGeneration = sg;
  r.KVs = std::move(kvs);
  return r;
}

// Dereferences the items, since comparing two KVList objects would compare addresses and fail for
// equal items built separately.
std::vector<KV> Values(const KVList& l) {
  std::vector<KV> out;
  for (const auto& kv : l) out.push_back(*kv);
  return out;
}

TEST(StateTest, UpdateKeepsKeyOrderAndNewestGeneration) {
  GetResponse s = State(10, {P("b", 5), P("d", 7)});
  s.Update(P("c", 8));
  s.Update(P("a", 9));
  s.Update(P("e", 3));
  // Generation 6 is below the stored 7, so the value "older" must not show up in the expected
  // list.
  s.Update(P("d", 6, 0, seconds(0), "older"));  // not newer: ignored
  auto newer = P("b", 11, Deleted);
  s.Update(newer);
  EXPECT_EQ(Values(s.KVs),
            Values({P("a", 9), P("b", 11, Deleted), P("c", 8), P("d", 7), P("e", 3)}));
  EXPECT_EQ(s.KVs[1], newer);  // shared, not copied
}

TEST(StateTest, UpdateComparesKeysBytewise) {
  GetResponse s;
  // The explicit length keeps the zero byte; without it the literal would end after "a". The key
  // sorts just behind "a" because a shorter string comes before its own extensions.
  s.Update(P(std::string("a\0", 2), 2));
  s.Update(P("a", 1));
  // std::string compares characters as unsigned, so 0xFF sorts last even where char is signed.
  s.Update(P("\xff", 3));
  s.Update(P("B", 4));
  ASSERT_EQ(s.KVs.size(), 4u);
  EXPECT_EQ(s.KVs[0]->Key, "B");
  EXPECT_EQ(s.KVs[1]->Key, "a");
  EXPECT_EQ(s.KVs[2]->Key, std::string("a\0", 2));
  EXPECT_EQ(s.KVs[3]->Key, "\xff");
}

TEST(StateTest, CopyIsDeep) {
  GetResponse s = State(4, {P("a", 1, Expired, seconds(3), "v")});
  s.More = true;
  GetResponse c = s.Copy();
  EXPECT_EQ(c.StorageGeneration, 4u);
  EXPECT_TRUE(c.More);
  ASSERT_EQ(c.KVs.size(), 1u);
  // The pointers differ while the next check finds the contents equal.
  EXPECT_NE(c.KVs[0], s.KVs[0]);
  EXPECT_EQ(*c.KVs[0], *s.KVs[0]);
}

// Each case gives two optional states and the exact changes in order. In the case with c gone at 9
// and b gone at 8, c is the newest change and is raised to 30, while b keeps 8.
TEST(StateTest, Diff) {
  struct Case {
    const char* name;
    std::optional<GetResponse> older, newer;
    std::vector<KV> want;
  };
  std::vector<Case> cases = {
      {"no newer state", State(1, {P("a", 1)}), std::nullopt, {}},
      {"no older state gives newer's items untouched", std::nullopt,
       State(9, {P("a", 4, Deleted, seconds(5)), P("b", 2)}),
       Values({P("a", 4, Deleted, seconds(5)), P("b", 2)})},
      {"equal generations give nothing",
       State(5, {P("a", 3, 0, seconds(0), "x")}),
       State(6, {P("a", 3, 0, seconds(0), "changed")}),
       {}},
      {"changed and new keys sorted by generation", State(10, {P("a", 3), P("c", 4)}),
       State(20, {P("a", 15), P("b", 12), P("c", 4)}), Values({P("b", 12), P("a", 15)})},
      {"gone key is deleted, expired with a TTL; newest deletion takes the store generation",
       State(10, {P("a", 3), P("b", 8, 0, seconds(7)), P("c", 9)}), State(30, {P("a", 3)}),
       Values({P("b", 8, Deleted | Expired, seconds(7)), P("c", 30, Deleted)})},
      {"deletion that is not the newest keeps its generation", State(10, {P("a", 3), P("b", 4)}),
       State(30, {P("b", 25)}), Values({P("a", 3, Deleted), P("b", 25)})},
      {"a deleted item of the newer state with a TTL gains Expired",
       State(10, {P("a", 3, 0, seconds(2))}), State(12, {P("a", 11, Deleted, seconds(2))}),
       Values({P("a", 12, Deleted | Expired, seconds(2))})},
      // The older state keeps what a watch already reported gone; only new deletions count.
      {"a key already gone from the older state and absent from the newer is not reported",
       State(10, {P("a", 3, Deleted), P("b", 4, Expired, seconds(5)), P("c", 6)}),
       State(30, {P("c", 6)}),
       {}},
      {"a key already gone and stored again is reported as new", State(10, {P("a", 3, Deleted)}),
       State(30, {P("a", 20, 0, seconds(0), "back")}), Values({P("a", 20, 0, seconds(0), "back")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent state becomes a null pointer, the form in which Diff takes a missing side.
    const GetResponse* o = c.older ? &*c.older : nullptr;
    const GetResponse* n = c.newer ? &*c.newer : nullptr;
    EXPECT_EQ(Values(Diff(o, n)), c.want);
  }
}

TEST(StateTest, DiffChangesNeitherState) {
  GetResponse o = State(10, {P("a", 3, 0, seconds(4)), P("b", 5)});
  GetResponse n = State(20, {P("b", 6)});
  // Deep copies made before the call serve as the reference, since shared items would hide a
  // change made in place.
  GetResponse o_before = o.Copy(), n_before = n.Copy();
  KVList d = o.Diff(&n);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(Values(o.KVs), Values(o_before.KVs));
  EXPECT_EQ(Values(n.KVs), Values(n_before.KVs));
  // d[0] is the deletion of "a" at 3, so d[1] is "b" at 6.
  EXPECT_NE(d[1], n.KVs[0]);  // copies own their bytes
}

}  // namespace
}  // namespace kvstore
