/*
 * Checks the node choice on groups and volumes held in memory. The fixture's helpers keep nodes,
 * LUNs and volume port groups consistent with each other, and Choose turns the result into a node
 * id, or "none" for null, so that expectations compare plain strings.
 */
#include "pkg/balancer/least_loaded.h"

#include <gtest/gtest.h>

namespace balancer {
namespace {

// Groups built in memory: node id -> list of (volume id, port group preferred?).
class LoadTest : public ::testing::Test {
 protected:
  core::TargetGroup& Group() {
    // Each group is allocated separately, so references returned earlier stay valid when the list
    // grows.
    groups_.push_back(std::make_unique<core::TargetGroup>());
    return *groups_.back();
  }
  core::Node* AddNode(core::TargetGroup& g, const std::string& id, bool enabled,
                      const std::vector<std::pair<std::string, bool>>& luns) {
    auto n = std::make_unique<core::Node>();
    n->NodeId = id;
    // The index is the node's position in its group, taken before the node is added. Node "a" can
    // thus have different indexes in two groups.
    n->Ind = static_cast<uint32_t>(g.Nodes.size());
    n->Enabled = enabled;
    // The group takes ownership, so the returned pointer is usable only while the group keeps the
    // node.
    core::Node* node = g.addNode(std::move(n));
    for (const auto& [vol, preferred] : luns) {
      // A volume named again is reused and gains another port group instead of being replaced.
      auto& v = volumes_[vol];
      if (!v) {
        v = std::make_unique<core::Volume>();
        v->VolumeID = vol;
      }
      v->AddTPG(node->Ind, core::Standby);
      // The port group just added must be found under the node's own group name. The LUN below
      // stores the same name, which is how the load count reaches the Preferred mark.
      v->GetTPG(node->GetNodeTPG())->Preferred = preferred;
      auto lun = std::make_unique<core::Lun>();
      lun->Id = static_cast<int>(node->Luns.size());
      lun->NodeId = id;
      lun->VolumeID = vol;
      lun->TPGName = node->GetNodeTPG();
      node->addLun(std::move(lun));
    }
    return node;
  }
  std::string Choose(const std::vector<core::Node*>& candidates) {
    core::Node* n = ChooseLeastLoaded(candidates, groups_, volumes_);
    return n == nullptr ? "none" : n->NodeId;
  }

  core::TargetGroupsList groups_;
  core::VolumesMap volumes_;
};

TEST_F(LoadTest, PreferredPathsWeighMost) {
  auto& g = Group();
  auto* a = AddNode(g, "a", true, {{"v1", true}, {"v2", false}});
  auto* b = AddNode(g, "b", true, {{"v3", false}, {"v4", false}, {"v5", false}});
  EXPECT_EQ(Choose({a, b}), "b");  // 3 against 1002
}

TEST_F(LoadTest, TiesAndDisabledNodes) {
  auto& g = Group();
  auto* a = AddNode(g, "a", true, {{"v1", false}});
  auto* b = AddNode(g, "b", true, {{"v2", false}});
  auto* c = AddNode(g, "c", false, {});
  EXPECT_EQ(Choose({a, b}), "a");
  // Both loads are 1, so reversing the candidates reverses the answer.
  EXPECT_EQ(Choose({b, a}), "b");
  EXPECT_EQ(Choose({c, b}), "b");  // the idle node is disabled
  c->Enabled = false;
  a->Enabled = b->Enabled = false;
  EXPECT_EQ(Choose({a, b, c}), "none");
  EXPECT_EQ(Choose({}), "none");
}

TEST_F(LoadTest, LoadIsSummedOverGroupsAndUnknownVolumesCountOnce) {
  auto& g1 = Group();
  auto* a = AddNode(g1, "a", true, {{"v1", false}});
  auto* b = AddNode(g1, "b", true, {{"v2", false}, {"v3", false}});
  // The same node "a" in another group, where it holds a preferred path.
  auto& g2 = Group();
  AddNode(g2, "a", true, {{"v4", true}});
  EXPECT_EQ(Choose({a, b}), "b");  // 2 against 1002
  // Without v4's record its LUN still counts, but not its weight.
  volumes_.erase("v4");
  EXPECT_EQ(Choose({a, b}), "a");  // 2 against 2: the earlier one
  // A null record is treated like a missing one: v1 still counts once, leaving "a" and "b" at 2
  // each, and "b" wins by coming first.
  volumes_["v1"] = nullptr;
  EXPECT_EQ(Choose({b, a}), "b");
}

}  // namespace
}  // namespace balancer
