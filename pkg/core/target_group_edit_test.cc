/*
 * Exercises the in-memory edits of a target group: its nodes, volumes attached as LUNs, targets,
 * initiators with their views, and fabric type. Each test builds a fresh group, applies edits
 * through it, and checks the error text, the exit code derived from it and the State left on the
 * records. Build replaces tg_ but leaves volumes_ alone, so a test that builds again must clear
 * the volume table before attaching. New records start Dirty, so tests set them to Synced first
 * where they need to see whether an edit marked them. Several refused edits are also checked for
 * what they left behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "pkg/core/errors.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace core {
namespace {

// Copies the views into an ordered map, so that a test can compare them with a literal whatever
// container LunViews is.
std::map<int, int> ViewsOf(const Initiator& in) { return {in.Views.begin(), in.Views.end()}; }

// Pads to 16 hex digits, the length of a node id: NodeIdOf(3) is "00000000000000a3". An index
// beyond the built nodes gives a well-formed id that the group doesn't hold.
std::string NodeIdOf(int i) { return base::Sprintf("%016x", static_cast<uint64_t>(0xa0 + i)); }

// A fresh group of `nodes` enabled nodes, as the administration tool builds it before writing.
class EditTest : public ::testing::Test {
 protected:
  // Nodes are added in order, so node i gets index i and port group i. An ASSERT macro needs a
  // void function and returns from Build alone, so the group is handed over through tg_. Pointers
  // taken from an earlier group must not be used after a second Build.
  void Build(AluaMode mode, int nodes) {
    auto res = NewTargetGroup("tg", "ISCSI", mode, false);
    ASSERT_EQ(res.err, nullptr);
    tg_ = std::move(res.value);
    for (int i = 0; i < nodes; i++) {
      auto n = NewNode(NodeIdOf(i), static_cast<uint16_t>(100 + i));
      ASSERT_EQ(n.err, nullptr);
      ASSERT_EQ(tg_->AddNode(std::move(n.value)), nullptr);
    }
  }

  std::unique_ptr<Volume> NewVol(const std::string& id) {
    auto v = std::make_unique<Volume>();
    v->VolumeID = id;
    return v;
  }

  // Attaches a new volume and keeps it in volumes_.
  base::Error Attach(const std::string& id, int lun, const std::string& preferred) {
    // An unknown id inserts a null entry, filled on the next line; a known id reuses its volume.
    // The entry stays even when the attach is refused: in the first test vol-b fails at LUN 5, and
    // the same object is attached later.
    auto& v = volumes_[id];
    if (v == nullptr) v = NewVol(id);
    return tg_->AttachVolume(*v, lun, preferred);
  }

  // Uses EXPECT because a function that returns a value can't use ASSERT. The pointer belongs to
  // the group and stays usable after DeleteInitiator, which only marks the record Deleted.
  Initiator* AddInit(const std::string& wwn) {
    auto in = NewInitiator(wwn, "alias-" + wwn, "ISCSI");
    EXPECT_EQ(in.err, nullptr);
    EXPECT_EQ(tg_->AddInitiator(std::move(in.value)), nullptr);
    return tg_->Initiators.at(wwn).get();
  }

  std::unique_ptr<TargetGroup> tg_;
  VolumesMap volumes_;
};

TEST_F(EditTest, LunZeroComesFirstAndGoesLast) {
  Build(ImplicitAP, 2);
  base::Error err = Attach("vol-b", 5, NodeIdOf(0));
  EXPECT_EQ(base::ErrText(err), "LUN number must starts at zero");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::ZeroLun);
  // The refusal comes before a LUN is made on either node.
  EXPECT_TRUE(tg_->GetLuns().empty());

  ASSERT_EQ(Attach("vol-a", 0, NodeIdOf(1)), nullptr);
  ASSERT_EQ(Attach("vol-b", 5, NodeIdOf(0)), nullptr);  // any free number once LUN 0 is there
  EXPECT_EQ(tg_->GetLuns2VolsMap(), (std::map<int, std::string>{{0, "vol-a"}, {5, "vol-b"}}));
  err = Attach("vol-c", 5, NodeIdOf(0));
  EXPECT_EQ(base::ErrText(err), "LUN #5 already attached");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::LunExist);

  // LUN 5 is still attached, so LUN 0 can't go yet.
  err = tg_->DetachVolume(*volumes_["vol-a"]);
  EXPECT_EQ(base::ErrText(err), "LUN #0 must be delete last");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::ZeroLun);

  // Detaching in the right order, each on a fresh copy as a caller would.
  Build(ImplicitAP, 2);
  volumes_.clear();
  ASSERT_EQ(Attach("vol-a", 0, NodeIdOf(1)), nullptr);
  ASSERT_EQ(Attach("vol-b", 5, NodeIdOf(0)), nullptr);
  // The pointers lead to the group's own LUN records, so this changes their state in place.
  // Without it, LUN 0 would still be Dirty from the attach and the check below couldn't show that
  // the detach left it alone.
  for (auto* kv : tg_->GetLuns()) kv->SetState(ItemState::Synced);
  ASSERT_EQ(tg_->DetachVolume(*volumes_["vol-b"]), nullptr);
  // A detach leaves the LUN records in place and marks them on every node, so FindLunById still
  // finds number 5 afterwards.
  for (const auto& n : tg_->Nodes) {
    EXPECT_EQ(n->FindLunById(5)->State, ItemState::Deleted);
    EXPECT_EQ(n->FindLunById(0)->State, ItemState::Synced);
  }
  EXPECT_EQ(volumes_["vol-b"]->State, ItemState::Deleted);

  // A second group with only LUN 0 detaches it.
  Build(ImplicitAP, 2);
  volumes_.clear();
  ASSERT_EQ(Attach("vol-a", 0, NodeIdOf(1)), nullptr);
  ASSERT_EQ(tg_->DetachVolume(*volumes_["vol-a"]), nullptr);
  // The temporary volume lives until the end of this statement, long enough for the call. It sits
  // on no LUN of the group, which gives NotAttached rather than a LUN 0 error.
  err = tg_->DetachVolume(*NewVol("vol-x"));
  EXPECT_EQ(base::ErrText(err), "Volume(vol-x) not attached");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::NotAttached);
}

// The LUNs are made with CreateLun on single nodes, because AttachVolume would put them on both
// and the nodes could not differ. LUN 0 on node 1 alone doesn't count; on node 0 it does.
TEST_F(EditTest, ZeroLunLooksAtTheFirstNodeOnly) {
  Build(ImplicitAP, 2);
  EXPECT_FALSE(tg_->ZeroLunExists());
  auto v = NewVol("v");
  ASSERT_EQ(tg_->Nodes[1]->CreateLun(*v, 0), nullptr);
  EXPECT_FALSE(tg_->ZeroLunExists());
  ASSERT_EQ(tg_->Nodes[0]->CreateLun(*v, 0), nullptr);
  EXPECT_TRUE(tg_->ZeroLunExists());
}

TEST_F(EditTest, AttachRefusesBadInput) {
  struct Case {
    int nodes;
    int lun;
    std::string preferred;
    std::string text;
    ExitCode code;
  };
  // The rows also fix the order of the checks. With no nodes the preferred host is missing too,
  // yet the missing hosts are reported. LUNs -1 and 256 come before any LUN 0 exists, yet the
  // range error is given and not the one about starting at zero.
  const Case cases[] = {
      {0, 0, NodeIdOf(0), "Target Group doesn't have hosts", ExitCode::Unknown},
      {2, 0, NodeIdOf(7), "Preferred host is not attached", ExitCode::Unknown},
      {2, -1, NodeIdOf(0), "Invalid LUN number -1. Number should be in range [0:255]",
       ExitCode::InvParams},
      {2, 256, NodeIdOf(0), "Invalid LUN number 256. Number should be in range [0:255]",
       ExitCode::InvParams},
  };
  for (const Case& c : cases) {
    Build(Explicit, c.nodes);
    volumes_.clear();
    base::Error err = Attach("v", c.lun, c.preferred);
    EXPECT_EQ(base::ErrText(err), c.text);
    EXPECT_EQ(Err2ExitCode(err), c.code) << c.text;
    // Plain errors carry no code at all.
    if (c.code == ExitCode::Unknown) {
      EXPECT_EQ(base::As<TcmError>(err), nullptr);
    }
  }
}

TEST_F(EditTest, AttachStatesFollowTheMode) {
  struct Case {
    AluaMode mode;
    bool second_enabled;
    std::vector<AluaAccessState> states;  // by index 0..7
  };
  // Short names keep each row of eight states readable as one line.
  const auto O = Offline, S = Standby, A = ActiveOptimized;
  // In explicit mode the preferred node's group is active, another enabled node's is Standby, and
  // the group of a disabled node or an index without a node is Offline. With node 1 enabled this
  // gives A, S and six O; with it disabled, A and seven O. In the implicit modes the attach leaves
  // all eight Offline.
  const Case cases[] = {
      {Explicit, false, {A, O, O, O, O, O, O, O}},
      {Explicit, true, {A, S, O, O, O, O, O, O}},
      {ImplicitAP, true, {O, O, O, O, O, O, O, O}},
      {ImplicitAA, false, {O, O, O, O, O, O, O, O}},
  };
  for (const Case& c : cases) {
    Build(c.mode, 2);
    tg_->Nodes[1]->Enabled = c.second_enabled;
    volumes_.clear();
    auto& v = volumes_["v"] = NewVol("v");
    v->Epoch = 7;
    v->AddTPG(3, ActiveOptimized);  // stale group from an earlier attach is reset
    ASSERT_EQ(tg_->AttachVolume(*v, 0, NodeIdOf(0)), nullptr);
    // There is one group for each possible node index, 0 to 7, although the target group has only
    // two nodes.
    ASSERT_EQ(v->TPGS.size(), 8u);
    for (int i = 0; i < 8; i++) {
      const TargetPortGroup* tpg = v->GetTPG(TPGName(i));
      ASSERT_NE(tpg, nullptr);
      // Group ids start at 1, so index 0 has id 1 and index 7 has id 8.
      EXPECT_EQ(tpg->Id, i + 1);
      EXPECT_EQ(tpg->AccessState, c.states[i]) << "mode " << c.mode << " index " << i;
      // The preferred mark follows the chosen node in the implicit modes too, where the access
      // state stays Offline.
      EXPECT_EQ(tpg->Preferred, i == 0);
    }
    EXPECT_EQ(v->TargetGroup, tg_->Id);
    EXPECT_EQ(v->State, ItemState::Dirty);
    // The attach must raise the epoch above the 7 set before it; the exact step is left open.
    EXPECT_GT(v->Epoch, 7u);
    // Each node has its own LUN record for the one volume, and each record names that node's port
    // group.
    for (const auto& n : tg_->Nodes) {
      Lun* lun = n->FindLunById(0);
      ASSERT_NE(lun, nullptr);
      EXPECT_EQ(lun->VolumeID, "v");
      EXPECT_EQ(lun->TPGName, n->GetNodeTPG());
      EXPECT_EQ(lun->State, ItemState::Dirty);
    }
  }
}

// Being preferred outweighs the Enabled flag: node 1 is disabled but its group becomes
// ActiveOptimized, while the enabled node 0 gets Standby. A disabled node that isn't preferred
// gets Offline, as in the table above.
TEST_F(EditTest, AttachToADisabledPreferredNodeStillMakesItActive) {
  Build(Explicit, 2);
  tg_->Nodes[1]->Enabled = false;
  ASSERT_EQ(Attach("v", 0, NodeIdOf(1)), nullptr);
  EXPECT_EQ(volumes_["v"]->GetTPG(TPGName(1))->AccessState, ActiveOptimized);
  EXPECT_EQ(volumes_["v"]->GetTPG(TPGName(0))->AccessState, Standby);
}

TEST_F(EditTest, NinthNodeIsRefusedWithNothingChanged) {
  Build(Explicit, 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(tg_->Nodes[i]->Ind, static_cast<uint32_t>(i));
  for (const auto& n : tg_->Nodes) {
    EXPECT_EQ(n->State, ItemState::Dirty);
    EXPECT_EQ(n->TargetGroup, tg_.get());
  }
  // Adding eight nodes left the group Dirty. From Synced, the check below can show that the
  // refused node didn't mark it.
  tg_->State = ItemState::Synced;

  auto ninth = NewNode(NodeIdOf(8), 1);
  ASSERT_EQ(ninth.err, nullptr);
  base::Error err = tg_->AddNode(std::move(ninth.value));
  EXPECT_EQ(base::ErrText(err), "cannot get a node index");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::InvParams);
  ASSERT_EQ(tg_->Nodes.size(), 8u);
  EXPECT_EQ(tg_->FindNodeById(NodeIdOf(8)), nullptr);
  EXPECT_EQ(tg_->State, ItemState::Synced);

  // The group is still full, yet the answer is Exist and not the index error: the id is compared
  // before a free index is looked for.
  auto dup = NewNode(NodeIdOf(2), 1);
  err = tg_->AddNode(std::move(dup.value));
  EXPECT_EQ(base::ErrText(err), base::Sprintf("Node %s already exists", NodeIdOf(2)));
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Exist);

  // A deleted node keeps its index until the group is read again without it.
  tg_->Nodes[3]->Enabled = false;
  ASSERT_EQ(tg_->DelNode(NodeIdOf(3)), nullptr);
  auto again = NewNode(NodeIdOf(9), 1);
  EXPECT_NE(tg_->AddNode(std::move(again.value)), nullptr);

  // Rebuilds the group as a read would, without the deleted node. addNode keeps the Ind set by the
  // caller, whereas AddNode picks one itself. Indexes 0 to 2 and 4 to 7 are taken, so the new node
  // can only get 3.
  TargetGroup reread;
  reread.Id = tg_->Id;
  for (int i = 0; i < 8; i++) {
    if (i == 3) continue;
    auto n = NewNode(NodeIdOf(i), 1);
    n.value->Ind = i;
    reread.addNode(std::move(n.value));
  }
  auto next = NewNode(NodeIdOf(9), 1);
  ASSERT_EQ(reread.AddNode(std::move(next.value)), nullptr);
  EXPECT_EQ(reread.FindNodeById(NodeIdOf(9))->Ind, 3u);
}

// Walks through the refusals one by one: an unknown id, an enabled node, then a disabled node with
// active paths. Each step removes the previous obstacle, so the order of the steps matters.
TEST_F(EditTest, DelNodeRules) {
  Build(Explicit, 2);
  ASSERT_EQ(Attach("v", 0, NodeIdOf(1)), nullptr);
  std::vector<Portal> portals;
  auto t = NewTarget("iqn.2020-01.lab:t1", 1, NodeIdOf(1), "ISCSI", portals);
  ASSERT_EQ(tg_->AddTarget(std::move(t.value)), nullptr);
  Node* n1 = tg_->Nodes[1].get();

  base::Error err = tg_->DelNode(NodeIdOf(5));
  EXPECT_EQ(base::ErrText(err),
            base::Sprintf("TG(%s): Node %s doesn't exists", tg_->Id, NodeIdOf(5)));
  EXPECT_EQ(Err2ExitCode(err), ExitCode::NotExist);

  err = tg_->DelNode(NodeIdOf(1));
  EXPECT_EQ(base::ErrText(err),
            base::Sprintf("TG(%s): Not allowed to delete enabled node.", tg_->Id));
  EXPECT_EQ(Err2ExitCode(err), ExitCode::ObjectInUse);

  // Disabled, but its path is still active/optimized once counted.
  n1->Enabled = false;
  // Fills the counter that DelNode looks at. The volume prefers node 1, so its group 1 is
  // ActiveOptimized and counts one path there, while node 0 has only a Standby group and counts
  // none.
  tg_->CalculateActivePaths(volumes_);
  EXPECT_EQ(n1->ActivePaths, 1);
  EXPECT_EQ(tg_->Nodes[0]->ActivePaths, 0);
  err = tg_->DelNode(NodeIdOf(1));
  EXPECT_EQ(
      base::ErrText(err),
      base::Sprintf("TG(%s): Not allowed to delete node with ActiveOptimized paths.", tg_->Id));
  EXPECT_EQ(Err2ExitCode(err), ExitCode::ObjectInUse);
  EXPECT_EQ(n1->State, ItemState::Dirty);

  // DelNode goes by the stored counter and doesn't look at the volumes: the port group is still
  // ActiveOptimized here, yet the delete now passes. A caller must therefore run
  // CalculateActivePaths first.
  n1->ActivePaths = 0;
  ASSERT_EQ(tg_->DelNode(NodeIdOf(1)), nullptr);
  // The mark spreads from the node to its LUNs and targets, so that they are removed along with
  // it.
  EXPECT_EQ(n1->State, ItemState::Deleted);
  EXPECT_EQ(n1->Luns[0]->State, ItemState::Deleted);
  EXPECT_EQ(n1->Targets[0]->State, ItemState::Deleted);
  ASSERT_EQ(tg_->Nodes.size(), 2u);  // kept so that the keys can still be built
  // The key ends in the LUN number as one raw byte, here zero. It has to be built with an explicit
  // length, since a "\0" literal would convert to an empty string.
  EXPECT_EQ(n1->Luns[0]->GetKey(),
            tg_->LunsPrefix() + "/" + NodeIdOf(1) + "/" + std::string(1, '\0'));
  EXPECT_EQ(tg_->Nodes[0]->State, ItemState::Dirty);
}

// A LUN whose volume is absent from the table, is null there, or has no port groups is a broken
// invariant. It throws BugPanic instead of returning an error, so callers must pass a complete
// table.
TEST_F(EditTest, CalculateActivePathsNeedsEveryVolume) {
  Build(Explicit, 1);
  ASSERT_EQ(Attach("v", 0, NodeIdOf(0)), nullptr);
  VolumesMap none;
  EXPECT_THROW(tg_->CalculateActivePaths(none), base::BugPanic);
  none["v"] = nullptr;
  EXPECT_THROW(tg_->CalculateActivePaths(none), base::BugPanic);
  volumes_["v"]->TPGS.clear();
  EXPECT_THROW(tg_->CalculateActivePaths(volumes_), base::BugPanic);
}

TEST_F(EditTest, EnableNodeSwitchesPortGroupsOnlyInExplicitMode) {
  Build(Explicit, 2);
  ASSERT_EQ(Attach("v", 0, NodeIdOf(0)), nullptr);
  ASSERT_EQ(Attach("w", 1, NodeIdOf(1)), nullptr);
  Node* n0 = tg_->Nodes[0].get();
  // Synced nodes let the checks below tell a refused switch, which leaves the state alone, from
  // one that was carried out.
  for (auto* kv : tg_->GetNodes()) kv->SetState(ItemState::Synced);
  Volume& v = *volumes_["v"];
  const uint64_t epoch = v.Epoch;

  // Node 0 holds v's active path: refused unless forced, and the node stays enabled.
  base::Error err = tg_->EnableNode(n0, false, false, volumes_);
  EXPECT_EQ(base::ErrText(err),
            "Can't toogle node; error: Volume(v): not allowed to disable ActiveOptimized "
            "TPG(orvane_tpg_0)");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Permission);
  EXPECT_TRUE(n0->Enabled);
  EXPECT_EQ(n0->State, ItemState::Synced);

  // Force takes the active path away. Group 0 goes Offline on both volumes, from ActiveOptimized
  // on v and from Standby on w, and v's group also loses its preferred mark.
  ASSERT_EQ(tg_->EnableNode(n0, false, true, volumes_), nullptr);
  EXPECT_FALSE(n0->Enabled);
  EXPECT_EQ(n0->State, ItemState::Dirty);
  EXPECT_EQ(v.GetTPG(TPGName(0))->AccessState, Offline);
  EXPECT_FALSE(v.GetTPG(TPGName(0))->Preferred);
  EXPECT_GT(v.Epoch, epoch);
  EXPECT_EQ(volumes_["w"]->GetTPG(TPGName(0))->AccessState, Offline);

  // Volumes absent from the table are left alone.
  VolumesMap only_w;
  // The move leaves a null entry for w in volumes_. The reference v stays valid, because its
  // volume is still owned there.
  only_w["w"] = std::move(volumes_["w"]);
  ASSERT_EQ(tg_->EnableNode(n0, true, false, only_w), nullptr);
  EXPECT_TRUE(n0->Enabled);
  EXPECT_EQ(v.GetTPG(TPGName(0))->AccessState, Offline);
  // Enabling the node brings its group on w back to Standby.
  EXPECT_EQ(only_w["w"]->GetTPG(TPGName(0))->AccessState, Standby);

  // Implicit modes only flip the flag; the same value marks nothing.
  Build(ImplicitAP, 1);
  volumes_.clear();
  ASSERT_EQ(Attach("v", 0, NodeIdOf(0)), nullptr);
  tg_->Nodes[0]->State = ItemState::Synced;
  // The volume is Dirty from the attach; from Synced, the last checks can show that an
  // implicit-mode switch doesn't touch it.
  volumes_["v"]->State = ItemState::Synced;
  ASSERT_EQ(tg_->EnableNode(tg_->Nodes[0].get(), true, false, volumes_), nullptr);
  EXPECT_EQ(tg_->Nodes[0]->State, ItemState::Synced);
  ASSERT_EQ(tg_->EnableNode(tg_->Nodes[0].get(), false, false, volumes_), nullptr);
  EXPECT_EQ(tg_->Nodes[0]->State, ItemState::Dirty);
  EXPECT_EQ(volumes_["v"]->State, ItemState::Synced);
  EXPECT_EQ(volumes_["v"]->GetTPG(TPGName(0))->AccessState, Offline);
}

TEST_F(EditTest, Targets) {
  Build(Explicit, 1);
  // The group's type is set directly, to differ from the "ISCSI" the targets are made with.
  // AddTarget must overwrite the target's Fabric with the group's type.
  tg_->Type = "FC";
  std::vector<Portal> portals = {{"10.0.0.1", 3260}};
  auto orphan = NewTarget("iqn.2020-01.lab:t0", 1, NodeIdOf(4), "ISCSI", portals);
  base::Error err = tg_->AddTarget(std::move(orphan.value));
  EXPECT_EQ(base::ErrText(err),
            base::Sprintf("Can't add target to not existing node(%s)", NodeIdOf(4)));
  EXPECT_EQ(Err2ExitCode(err), ExitCode::InvParams);

  auto t = NewTarget("iqn.2020-01.lab:t1", 9, NodeIdOf(0), "ISCSI", portals);
  ASSERT_EQ(tg_->AddTarget(std::move(t.value)), nullptr);
  Target* added = tg_->FindTargetByWWN("iqn.2020-01.lab:t1");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Fabric, "FC");
  EXPECT_EQ(added->Node, tg_->Nodes[0].get());
  EXPECT_EQ(added->State, ItemState::Dirty);
  added->State = ItemState::Synced;

  Target change;
  change.WWN = "iqn.2020-01.lab:t1";
  change.RTPI = 77;
  change.Portals = {{"10.0.0.2", 3261}, {"10.0.0.3", 3260}};
  // SetTarget finds the record by WWN and takes over the portals; the RTPI of 77 is ignored and 9
  // stays.
  ASSERT_EQ(tg_->SetTarget(change), nullptr);
  EXPECT_EQ(added->Portals, change.Portals);
  EXPECT_EQ(added->RTPI, 9);
  EXPECT_EQ(added->State, ItemState::Dirty);

  // The unary plus turns each lambda into a plain function pointer, giving both the same type so
  // that the list can be deduced. This works only while the lambdas capture nothing.
  for (auto* op : {+[](TargetGroup& g) { return g.DeleteTarget("iqn.none"); },
                   +[](TargetGroup& g) {
                     Target none;
                     none.WWN = "iqn.none";
                     return g.SetTarget(none);
                   }}) {
    err = op(*tg_);
    EXPECT_EQ(base::ErrText(err), "Can't find target iqn.none");
    EXPECT_EQ(Err2ExitCode(err), ExitCode::NotExist);
  }
  // The record is only marked, so the pointer taken earlier can still be read.
  ASSERT_EQ(tg_->DeleteTarget("iqn.2020-01.lab:t1"), nullptr);
  EXPECT_EQ(added->State, ItemState::Deleted);
}

TEST_F(EditTest, InitiatorsAndViews) {
  Build(ImplicitAP, 1);
  ASSERT_EQ(Attach("v0", 0, NodeIdOf(0)), nullptr);
  ASSERT_EQ(Attach("v1", 1, NodeIdOf(0)), nullptr);
  ASSERT_EQ(Attach("v2", 2, NodeIdOf(0)), nullptr);
  Initiator* in = AddInit("iqn.2020-01.lab:h1");
  EXPECT_EQ(in->State, ItemState::Dirty);
  EXPECT_EQ(in->TargetGroup, tg_.get());

  auto dup = NewInitiator("iqn.2020-01.lab:h1", "", "ISCSI");
  base::Error err = tg_->AddInitiator(std::move(dup.value));
  EXPECT_EQ(base::ErrText(err), "Initiator iqn.2020-01.lab:h1 already exists");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Exist);

  struct Case {
    std::string views;
    std::string text;  // empty: accepted
    ExitCode code;
    std::map<int, int> after;  // views left in the table
  };
  // SetViews drops the old views first, then adds the list from left to right and stops at the
  // first bad item. What was added before the error stays: "2,,1" keeps LUN 2 and never reaches 1.
  // The starting view of LUN 0 is gone in each row, refused or not. An accepted number maps the
  // LUN to itself.
  const Case cases[] = {
      {"1,2", "", ExitCode::Ok, {{1, 1}, {2, 2}}},
      {"", "", ExitCode::Ok, {}},
      {"2,,1",
       "Can't parse : strconv.Atoi: parsing \"\": invalid syntax",
       ExitCode::InvParams,
       {{2, 2}}},
      {"1,x",
       "Can't parse x: strconv.Atoi: parsing \"x\": invalid syntax",
       ExitCode::InvParams,
       {{1, 1}}},
      {"300",
       "Invalid LUN mapping 300. Number should be in range [0:255]",
       ExitCode::InvParams,
       {}},
      {"-1", "Invalid LUN mapping -1. Number should be in range [0:255]", ExitCode::InvParams, {}},
      {"5", "LUN #5 doesn't exists", ExitCode::NotExist, {}},
  };
  for (const Case& c : cases) {
    // Starts each row from a view that none of the lists contains, so that a leftover would show.
    in->Views = LunViews{{0, 0}};
    in->State = ItemState::Synced;
    err = tg_->SetViews("iqn.2020-01.lab:h1", c.views);
    EXPECT_EQ(err ? base::ErrText(err) : "", c.text) << c.views;
    EXPECT_EQ(Err2ExitCode(err), c.code) << c.views;
    EXPECT_EQ(ViewsOf(*in), c.after) << c.views;
    if (c.text.empty()) {
      EXPECT_EQ(in->State, ItemState::Dirty) << c.views;
    }
  }

  in->Views = LunViews{{1, 1}};
  err = tg_->AddView("iqn.2020-01.lab:h1", 9, 9);
  EXPECT_EQ(base::ErrText(err), "LUN #9 doesn't exists");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::NotExist);
  // Views are keyed by LUN: LUN 1 already has one, so a second is refused even though the shown
  // number 4 is free.
  err = tg_->AddView("iqn.2020-01.lab:h1", 1, 4);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Exist);
  ASSERT_EQ(tg_->AddView("iqn.2020-01.lab:h1", 2, 7), nullptr);
  in->State = ItemState::Synced;
  // The initiator is marked Dirty even though there was no view to remove.
  ASSERT_EQ(tg_->DeleteView("iqn.2020-01.lab:h1", 200), nullptr);  // absent: no error
  EXPECT_EQ(in->State, ItemState::Dirty);
  EXPECT_EQ(ViewsOf(*in), (std::map<int, int>{{1, 1}, {2, 7}}));

  for (auto* op : {+[](TargetGroup& g) { return g.AddView("iqn.none", 0, 0); },
                   +[](TargetGroup& g) { return g.SetViews("iqn.none", ""); },
                   +[](TargetGroup& g) { return g.DeleteView("iqn.none", 0); }}) {
    err = op(*tg_);
    EXPECT_EQ(base::ErrText(err), "Initiator with WWN iqn.none doesn't exists");
    EXPECT_EQ(Err2ExitCode(err), ExitCode::NotExist);
  }

  // The account fields are taken over; alias and views stay.
  Initiator change;
  change.WWN = "iqn.2020-01.lab:h1";
  change.Alias = "other";
  change.User = "u";
  change.Description = "d";
  change.Tags = {"t"};
  in->State = ItemState::Synced;
  ASSERT_EQ(tg_->SetInitiator(change), nullptr);
  EXPECT_EQ(in->User, "u");
  EXPECT_EQ(in->Description, "d");
  EXPECT_EQ(in->Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(in->Alias, "alias-iqn.2020-01.lab:h1");
  EXPECT_EQ(in->Views.size(), 2u);
  EXPECT_EQ(in->State, ItemState::Dirty);
  change.WWN = "iqn.none";
  EXPECT_EQ(base::ErrText(tg_->SetInitiator(change)), "Initiator iqn.none doesn't exists");
  EXPECT_EQ(base::ErrText(tg_->DeleteInitiator("iqn.none")), "Initiator iqn.none doesn't exists");

  // Detaching a volume drops its views from every initiator, and marks only those.
  Initiator* other = AddInit("iqn.2020-01.lab:h2");
  // This initiator sees LUN 1 only, so detaching v2 at LUN 2 must pass it by. The first initiator
  // loses its view of LUN 2, which is matched by LUN and not by its shown number 7.
  other->Views = LunViews{{1, 1}};
  in->State = other->State = ItemState::Synced;
  ASSERT_EQ(tg_->DetachVolume(*volumes_["v2"]), nullptr);
  EXPECT_EQ(ViewsOf(*in), (std::map<int, int>{{1, 1}}));
  EXPECT_EQ(in->State, ItemState::Dirty);
  EXPECT_EQ(other->State, ItemState::Synced);

  ASSERT_EQ(tg_->DeleteInitiator("iqn.2020-01.lab:h2"), nullptr);
  EXPECT_EQ(other->State, ItemState::Deleted);
}

// A refused name leaves the type as it was. An accepted one changes the type but doesn't mark the
// group Dirty.
TEST_F(EditTest, SetFabricIsCaseSensitive) {
  Build(Explicit, 0);
  base::Error err = tg_->SetFabric("iscsi");
  EXPECT_EQ(base::ErrText(err), "Unknown Target Group Type iscsi");
  EXPECT_EQ(Err2ExitCode(err), ExitCode::InvParams);
  EXPECT_EQ(tg_->Type, "ISCSI");
  tg_->State = ItemState::Synced;
  ASSERT_EQ(tg_->SetFabric("FCoE"), nullptr);
  EXPECT_EQ(tg_->Type, "FCoE");
  EXPECT_EQ(tg_->State, ItemState::Synced);
}

}  // namespace
}  // namespace core
