/*
 * Checks the key classification, the id extraction and the rebuilding of records and group trees.
 * The fixture builds a group through its own methods, and Listing turns it into the pairs a store
 * would hold. The tree tests change or mix those pairs, run them through Keys2TargetGroups and
 * compare the result with what went in. The remaining tests feed hand-written keys and values to
 * the restore functions, both broken ones that must panic and short ones that show which parts
 * come from the key.
 */
#include "pkg/core/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"

namespace core {
namespace {

using namespace std::string_literals;

// Sorts before kOtherId, so after sorting by Id this group is at index 0.
const std::string kGroupId = "0b6f4a4e-1111-4c3a-9a55-3f2b8c1d2e01";
const std::string kOtherId = "7d1e2f3a-2222-4b5c-8d6e-9f0a1b2c3d4e";
// Sorts before kNodeB, which makes it the first node in key order.
const std::string kNodeA = "00000000000000a1";
const std::string kNodeB = "00000000000000b2";

kvstore::KVPtr Pair(std::string key, std::string value, uint64_t generation = 1) {
  auto kv = std::make_shared<kvstore::KV>();
  kv->Key = std::move(key);
  kv->Value = std::move(value);
  kv->Generation = generation;
  return kv;
}

// Takes both key and value from the record itself, so the pair is what that record would store.
// EXPECT is used because a googletest ASSERT cannot return from a function that has a result.
kvstore::KVPtr PairOf(const KVer& record, uint64_t generation) {
  auto data = record.GetData();
  EXPECT_EQ(data.err, nullptr) << record.GetKey();
  return Pair(record.GetKey(), data.value, generation);
}

// std::string compares its characters as unsigned bytes. The key of LUN 200, ending in C3 88,
// therefore sorts after that of LUN 47, ending in 2F.
void SortByKey(kvstore::KVList& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a->Key < b->Key; });
}

TEST(KeysTest, KeyClassification) {
  const std::string tg = "/tcm/tg/" + kGroupId;
  struct Case {
    std::string key;
    KeyType type;
  };
  // A LUN key ends in the LUN's number written as a character, so number 47 makes the key end in
  // "//" and number 0 in a NUL byte. The NUL row needs the s suffix, as a plain literal would stop
  // at that byte. The last element is removed before the path is cleaned, so a final "/.." still
  // leaves a parent under "/luns".
  const Case cases[] = {
      {tg, TargetGroupKey},
      {tg + "/nodes/" + kNodeA, NodeKey},
      {tg + "/initiators/iqn.2020-01.lab:h1", InitiatorKey},
      {tg + "/targets/" + kNodeA + "/iqn.2020-01.lab:t1", TargetKey},
      {tg + "/luns/" + kNodeA + "/A", LunKey},
      {tg + "/luns/" + kNodeA + "/" + "\0"s, LunKey},
      {tg + "/luns/" + kNodeA + "//", LunKey},   // LUN 47
      {tg + "/luns/" + kNodeA + "/.", LunKey},   // LUN 46
      {tg + "/luns/" + kNodeA + "/..", LunKey},  // never a real key, but no climbing out
      {"/tcm/vols/5f0c", VolumeKey},
      {"/tcm/nodes/ttl/" + kNodeA, NodeStatusKey},
      {"/tcm/nodes/info/" + kNodeA, NodeInfoKey},  // "/info" wins over "/nodes"
      {"/tcm/nodes/info/000000000000000", NodeInfoKey},
      {"/tcm/accounts/admin", AccountKey},
      {"/tcm/pr/5f0c", ReservationKey},
      {"/tcm/targets/ids", TargetKey},
      {"/tcm/tg", UnknownKey},
      {"/tcm/whatever", UnknownKey},
      {"/tcm", UnknownKey},
      {"/tcm/accounts/team/admin", UnknownKey},
      {"/ha/orvane-target-monitor/x/0/heartbeat", UnknownKey},
      {"", UnknownKey},
  };
  for (const Case& c : cases) {
    // Printed quoted, since some of these keys hold bytes that would not show in a plain message.
    EXPECT_EQ(GetKeyType(c.key), c.type) << base::Sprintf("%q", c.key);
    EXPECT_EQ(GetKeyType(*Pair(c.key, "")), c.type);
  }
}

TEST(KeysTest, IdsFromKeys) {
  const std::string tg = "/tcm/tg/" + kGroupId;
  EXPECT_EQ(GetTargetGroupIdFromKey(tg), kGroupId);
  EXPECT_EQ(GetTargetGroupIdFromKey(tg + "/luns/" + kNodeA + "/" + "\0"s), kGroupId);
  // Exactly as long as the prefix, so it passes the length check and leaves nothing to cut; the
  // key after it is shorter and is stopped by the check itself.
  EXPECT_EQ(GetTargetGroupIdFromKey("/tcm/tg/"), "");
  EXPECT_EQ(GetTargetGroupIdFromKey("/tcm"), "");

  EXPECT_EQ(GetNodeIdFromKey(tg + "/nodes/" + kNodeA), kNodeA);
  EXPECT_EQ(GetNodeIdFromKey("/tcm/nodes/info/" + kNodeB), kNodeB);
  EXPECT_THROW(GetNodeIdFromKey("/tcm/vols/x"), base::BugPanic);
}

// A group as the administration tool leaves it: two nodes, targets, LUNs (0, 47 and 200, whose
// keys end in a NUL byte, a slash and two bytes) and initiators.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group_ = std::make_unique<TargetGroup>();
    group_->Id = kGroupId;
    group_->Name = "tg";
    group_->Type = "ISCSI";
    group_->Mode = ImplicitAP;
    group_->Running = true;
    // Node A gets 11 and node B 12, different values so that the restored nodes can be told apart
    // by RRTPI.
    for (const std::string& id : {kNodeA, kNodeB}) {
      auto n = NewNode(id, id == kNodeA ? 11 : 12);
      ASSERT_EQ(group_->AddNode(std::move(n.value)), nullptr);
    }
    // Only kNodeA is passed to AttachVolume, yet both nodes end up with all three LUNs; the
    // restore test finds 0, 47 and 200 under each.
    for (auto [id, lun] : {std::pair{"v0", 0}, {"v47", 47}, {"v200", 200}}) {
      Volume v;
      v.VolumeID = id;
      ASSERT_EQ(group_->AttachVolume(v, lun, kNodeA), nullptr);
      // These generations are 50, 97 and 250, clear of the 100 to 112 that Listing gives the
      // thirteen records of this group.
      volumes_.push_back(PairOf(v, 50 + lun));
    }
    std::vector<Portal> portals = {{"10.0.0.1", 3260}};
    // Node B's target is added first, and below h2 goes in before h1, so the order of creation
    // differs from key order.
    for (const std::string& id : {kNodeB, kNodeA}) {
      auto t = NewTarget("iqn.2020-01.lab:t-" + id, id == kNodeA ? 21 : 22, id, "ISCSI", portals);
      ASSERT_EQ(group_->AddTarget(std::move(t.value)), nullptr);
    }
    for (const char* wwn : {"iqn.2020-01.lab:h2", "iqn.2020-01.lab:h1"}) {
      auto in = NewInitiator(wwn, "", "ISCSI");
      ASSERT_EQ(group_->AddInitiator(std::move(in.value)), nullptr);
    }
    // Gives one initiator a view, LUN 47 seen as 3, so that the restore test has a non-empty map
    // to find again.
    ASSERT_EQ(group_->AddView("iqn.2020-01.lab:h1", 47, 3), nullptr);
  }

  // Every record of the tree as the store lists it, generations counting from 100.
  kvstore::KVList Listing(const TargetGroup& g) {
    kvstore::KVList pairs;
    // Each record gets a number of its own, the group 100, so a generation that ends up on the
    // wrong record is noticed.
    uint64_t gen = 100;
    pairs.push_back(PairOf(g, gen++));
    // The records come out by kind, not by key; tests that depend on key order sort the list
    // afterwards.
    for (const auto& list : {g.GetNodes(), g.GetTargets(), g.GetLuns(), g.GetInitiators()}) {
      for (KVer* r : list) pairs.push_back(PairOf(*r, gen++));
    }
    return pairs;
  }

  std::unique_ptr<TargetGroup> group_;
  kvstore::KVList volumes_;
};

// Ties the keys the records build to the classifier that reads them: a layout changed on one side
// only fails here.
TEST_F(TreeTest, EveryRecordKeyClassifiesAsItsRecord) {
  EXPECT_EQ(GetKeyType(group_->GetKey()), TargetGroupKey);
  for (KVer* r : group_->GetNodes()) EXPECT_EQ(GetKeyType(r->GetKey()), NodeKey);
  for (KVer* r : group_->GetTargets()) EXPECT_EQ(GetKeyType(r->GetKey()), TargetKey);
  for (KVer* r : group_->GetLuns()) {
    EXPECT_EQ(GetKeyType(r->GetKey()), LunKey) << base::Sprintf("%q", r->GetKey());
    EXPECT_EQ(GetTargetGroupIdFromKey(r->GetKey()), kGroupId);
  }
  for (KVer* r : group_->GetInitiators()) EXPECT_EQ(GetKeyType(r->GetKey()), InitiatorKey);
  for (const auto& v : volumes_) EXPECT_EQ(GetKeyType(*v), VolumeKey);
}

TEST_F(TreeTest, RestoresGroupsFromAFlatListing) {
  kvstore::KVList pairs = Listing(*group_);
  // A second group with one node and nothing else.
  TargetGroup other;
  other.Id = kOtherId;
  other.Type = "FC";
  // The same node id as in the first group, so nodes have to be kept apart by group and not by
  // node id alone.
  auto n = NewNode(kNodeB, 5);
  ASSERT_EQ(other.AddNode(std::move(n.value)), nullptr);
  for (const auto& kv : Listing(other)) pairs.push_back(kv);
  // Keys that are no group of their own.
  pairs.push_back(Pair("/tcm/targets/ids", "\x00\x01"s));
  for (const auto& v : volumes_) pairs.push_back(v);
  pairs.push_back(Pair("/tcm/nodes/ttl/" + kNodeA, "{\"NodeId\":\"" + kNodeA + "\"}"));
  pairs.push_back(Pair("/tcm/nodes/info/" + kNodeA, "{}"));
  pairs.push_back(Pair("/tcm/accounts/admin", "{\"User\":\"admin\"}"));
  pairs.push_back(Pair("/tcm/pr/v0", "{}"));
  // A group's subtree without its record yields no group.
  const std::string orphan = "/tcm/tg/9c9c9c9c-3333-4d4d-8e8e-0f0f0f0f0f0f";
  pairs.push_back(Pair(orphan + "/nodes/" + kNodeA, "{\"NodeId\":\"" + kNodeA + "\"}"));
  pairs.push_back(Pair(orphan + "/luns/" + kNodeA + "/A", "{\"Id\":65}"));
  // In key order a group's "initiators" and "luns" come before its "nodes". The LUNs can find
  // their nodes only because the restore goes by type and not by position in the list.
  SortByKey(pairs);

  auto [groups, err] = Keys2TargetGroups(pairs);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(groups.size(), 2u);
  // The order of the returned groups is not promised, so they are sorted before being indexed.
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a->Id < b->Id; });
  const TargetGroup& g = *groups[0];
  ASSERT_EQ(g.Id, kGroupId);
  EXPECT_EQ(groups[1]->Id, kOtherId);
  EXPECT_EQ(groups[1]->Type, "FC");
  EXPECT_EQ(groups[1]->Nodes.size(), 1u);

  EXPECT_EQ(g.Name, "tg");
  EXPECT_TRUE(g.Running);
  EXPECT_EQ(g.Mode, ImplicitAP);
  EXPECT_EQ(g.State, ItemState::Synced);
  EXPECT_EQ(g.Generation, 100u);

  // Nodes in key order, each linked, with its targets and LUNs in key order.
  ASSERT_EQ(g.Nodes.size(), 2u);
  EXPECT_EQ(g.Nodes[0]->NodeId, kNodeA);
  EXPECT_EQ(g.Nodes[1]->NodeId, kNodeB);
  // Ind is the node's position in the group, counted from 0.
  EXPECT_EQ(g.Nodes[1]->Ind, 1u);
  EXPECT_EQ(g.Nodes[1]->RRTPI, 12);
  for (const auto& node : g.Nodes) {
    // Compares addresses: the links must lead to the rebuilt objects, not merely to equal ones.
    EXPECT_EQ(node->TargetGroup, &g);
    EXPECT_EQ(node->State, ItemState::Synced);
    ASSERT_EQ(node->Targets.size(), 1u);
    EXPECT_EQ(node->Targets[0]->Node, node.get());
    EXPECT_EQ(node->Targets[0]->WWN, "iqn.2020-01.lab:t-" + node->NodeId);
    std::vector<int> luns;
    for (const auto& l : node->Luns) {
      luns.push_back(l->Id);
      EXPECT_EQ(l->Node, node.get());
      EXPECT_EQ(l->State, ItemState::Synced);
      EXPECT_EQ(l->TPGName, node->GetNodeTPG());
    }
    EXPECT_EQ(luns, (std::vector<int>{0, 47, 200}));  // by key: NUL, "/", C3 88
  }
  // Every record keeps the generation of its own pair.
  for (const auto& list : {g.GetNodes(), g.GetTargets(), g.GetLuns(), g.GetInitiators()}) {
    for (KVer* r : list) {
      // Looked up by key, because the sorted pairs and the lists of the tree are in different
      // orders.
      auto it = std::find_if(pairs.begin(), pairs.end(),
                             [&](const auto& kv) { return kv->Key == r->GetKey(); });
      ASSERT_NE(it, pairs.end()) << base::Sprintf("%q", r->GetKey());
      EXPECT_EQ(r->GetGeneration(), (*it)->Generation);
    }
  }
  ASSERT_EQ(g.Initiators.size(), 2u);
  const Initiator& h1 = *g.Initiators.at("iqn.2020-01.lab:h1");
  EXPECT_EQ(h1.TargetGroup, &g);
  EXPECT_EQ(h1.Views.at(47), 3);

  // The rebuilt tree stores exactly what it was read from.
  kvstore::KVList again = Listing(g);
  // Keys and values are compared but not generations, since Listing numbers the records afresh.
  for (const auto& kv : again) {
    auto it =
        std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p->Key == kv->Key; });
    ASSERT_NE(it, pairs.end());
    EXPECT_EQ((*it)->Value, kv->Value) << base::Sprintf("%q", kv->Key);
  }
}

TEST_F(TreeTest, RecordsWithoutTheirNodeAreDropped) {
  kvstore::KVList pairs = Listing(*group_);
  // Leave node B's own record out: its targets and LUNs have nowhere to go.
  const std::string node_b_key = group_->FindNodeById(kNodeB)->GetKey();
  // Only the node's own record goes; the pairs of its target and its LUNs stay in the list.
  std::erase_if(pairs, [&](const auto& kv) { return kv->Key == node_b_key; });
  SortByKey(pairs);
  auto [groups, err] = Keys2TargetGroups(pairs);
  ASSERT_EQ(groups.size(), 1u);
  const TargetGroup& g = *groups[0];
  ASSERT_EQ(g.Nodes.size(), 1u);
  // Of six LUNs and two targets, node A's three and one are left. Both initiators stay, as they
  // hang from the group and not from a node.
  EXPECT_EQ(g.GetLuns().size(), 3u);
  EXPECT_EQ(g.GetTargets().size(), 1u);
  EXPECT_EQ(g.Initiators.size(), 2u);
}

TEST_F(TreeTest, SeveralRecordsForOneIdAreNoGroup) {
  kvstore::KVList pairs = Listing(*group_);
  // The same id twice can only come from a hand-made list, never from one listing.
  pairs.push_back(PairOf(*group_, 7));
  auto [groups, err] = Keys2TargetGroups(pairs);
  // Both pairs are filed as the group record of one id, and a count other than one skips the whole
  // group instead of choosing between generations 100 and 7.
  EXPECT_TRUE(groups.empty());
}

TEST(RestoreTest, BrokenRecordsEndTheReader) {
  const std::string tg = "/tcm/tg/" + kGroupId;
  const std::string lun_key = tg + "/luns/" + kNodeA + "/A";
  // The text is valid JSON, but Id holds a string where a number belongs.
  EXPECT_THROW(RestoreLun(*Pair(lun_key, "{\"Id\":\"x\"}")), base::BugPanic);
  EXPECT_THROW(RestoreVolume(*Pair("/tcm/vols/v", "not json")), base::BugPanic);
  // Numbers past a double end the reader the same way, not with the parser's own exception.
  EXPECT_THROW(RestoreVolume(*Pair("/tcm/vols/v", "{\"Size\":1e400}")), base::BugPanic);
  EXPECT_THROW(RestoreLun(*Pair(lun_key, "{\"Id\":-1e309}")), base::BugPanic);
  EXPECT_THROW(RestoreNode(*Pair(tg + "/nodes/" + kNodeA, "[]")), base::BugPanic);
  // A group record filed under another group's id.
  kvstore::KVList misfiled = {Pair("/tcm/tg/" + kOtherId, "{\"Id\":\"" + kGroupId + "\"}")};
  // The table id is kOtherId from the key, while the decoded record says kGroupId, so the id check
  // in Keys2TargetGroups fires. The cast discards a result that is never produced.
  EXPECT_THROW(static_cast<void>(Keys2TargetGroups(misfiled)), base::BugPanic);
  TargetGroup g;
  g.Id = kGroupId;
  // The bare group is enough here: Views is no map, so decoding fails before anything is attached.
  EXPECT_THROW(restoreInitiator(&g, *Pair(tg + "/initiators/x", "{\"Views\":3}")), base::BugPanic);
}

TEST(RestoreTest, RecordsTakeGenerationAndKeyParts) {
  auto info = RestoreNodeInfo(*Pair("/tcm/nodes/info/" + kNodeA,
                                    "{\"MonitoringAddr\":{\"Ip\":\"10.1.1.1\",\"Port\":8080}}", 9));
  EXPECT_EQ(info->NodeId, kNodeA);
  EXPECT_EQ(info->GetMonitoringAddr(), "10.1.1.1:8080");
  EXPECT_EQ(info->Generation, 9u);
  EXPECT_EQ(info->State, ItemState::Synced);
  // The key says node A and the value says "other"; the value is decoded last and wins.
  auto named = RestoreNodeInfo(*Pair("/tcm/nodes/info/" + kNodeA, "{\"NodeId\":\"other\"}"));
  EXPECT_EQ(named->NodeId, "other");

  auto ttl =
      RestoreNodeTTL(*Pair("/tcm/nodes/ttl/" + kNodeB, "{\"NodeId\":\"" + kNodeB + "\"}", 4));
  EXPECT_EQ(ttl->NodeId, kNodeB);
  EXPECT_EQ(ttl->Generation, 4u);
  // An empty object leaves the id taken from the key in place.
  EXPECT_EQ(RestoreNodeTTL(*Pair("/tcm/nodes/ttl/" + kNodeA, "{}"))->NodeId, kNodeA);
  auto pr = RestoreVolumeReservation(*Pair("/tcm/pr/v", "{\"VolumeID\":\"v\"}", 3));
  EXPECT_EQ(pr->VolumeID, "v");
  EXPECT_FALSE(pr->IsLocked());

  // The pairs are deliberately out of key order, v2 before v1 and node B before node A, so the
  // checks below show that both functions keep the order of the list. The ttl pair also lies under
  // "/tcm/nodes" but must not be counted as node info.
  kvstore::KVList pairs = {
      Pair("/tcm/nodes/info/" + kNodeB, "{}", 2),
      Pair("/tcm/nodes/ttl/" + kNodeB, "{}", 2),
      Pair("/tcm/vols/v2", "{\"VolumeID\":\"v2\",\"Size\":10}", 6),
      Pair("/tcm/nodes/info/" + kNodeA, "{}", 1),
      Pair("/tcm/vols/v1", "{\"VolumeID\":\"v1\"}", 5),
  };
  auto [vols, err] = Keys2Volumes(pairs);
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0]->VolumeID, "v2");
  EXPECT_EQ(vols[0]->Size, 10);
  EXPECT_EQ(vols[0]->Generation, 6u);
  EXPECT_EQ(vols[1]->VolumeID, "v1");
  auto infos = Keys2Nodes(pairs);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]->NodeId, kNodeB);
  EXPECT_EQ(infos[1]->NodeId, kNodeA);
  EXPECT_TRUE(Keys2Nodes({}).empty());
}

}  // namespace
}  // namespace core
