// Typed record I/O against the in-process stand-in metadata service.
#include "pkg/core/kvio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace mds = standin::mds;

// Sixteen hex digits, zero-padded: i = 1 gives 00000000000000a1.
std::string NodeIdOf(int i) { return base::Sprintf("%016x", static_cast<uint64_t>(0xa0 + i)); }

// Gives each test its own cluster, an engine connected to it and a KVIO over that engine. Tests
// write through kvio_ or engine_ and check the outcome in cluster_, which shows the stored entries
// and the requests that arrived.
class KVIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mds::ClusterOptions o;
    cluster_ = std::make_unique<standin::LocalCluster>("kvio", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    Config config;
    config.ClusterName = "c1";
    // The cluster has to be running before the engine starts, and KVIO keeps only a raw pointer to
    // the engine, so the three are built in this order.
    engine_ = std::make_unique<Engine>(dwex_io::types::NodeId{0xab}, config);
    ASSERT_EQ(engine_->Start(), nullptr);
    kvio_ = std::make_unique<KVIO>(engine_.get());
  }

  void TearDown() override {
    // The engine goes first, while the cluster it talks to is still up. The reset also copes with
    // a SetUp that stopped before creating the engine.
    engine_.reset();
    cluster_->Stop();
  }

  void SetPageItems(uint32_t n) {
    // Starts from the current settings so that only the page size changes.
    mds::Settings s = cluster_->GetSettings();
    s.page_items = n;
    cluster_->Set(s);
  }

  // Stores a new group with `nodes` nodes (redirect ids from rtpi), one target per node and
  // volume v0 attached as LUN 0; returns its id.
  std::string StoreGroup(int nodes, uint16_t rtpi = 0, const std::string& volume = "v0") {
    auto [g, err] = NewTargetGroup("tg", "ISCSI", ImplicitAP, false);
    EXPECT_EQ(err, nullptr);
    for (int i = 0; i < nodes; i++) {
      // A node takes an even offset and its target the odd one after it: from 60000, the nodes get
      // 60000, 60002, 60004 and the targets 60001, 60003, 60005. With rtpi 0 the nodes hold no id
      // and every target has id 1.
      auto n = NewNode(NodeIdOf(i), rtpi == 0 ? 0 : static_cast<uint16_t>(rtpi + 2 * i));
      EXPECT_EQ(g->AddNode(std::move(n.value)), nullptr);
      std::vector<Portal> portals = {{"10.0.0.1", 3260}};
      auto t = NewTarget("iqn.2020-01.lab:t" + std::to_string(i), rtpi == 0 ? 1 : rtpi + 2 * i + 1,
                         NodeIdOf(i), "ISCSI", portals);
      EXPECT_EQ(g->AddTarget(std::move(t.value)), nullptr);
    }
    VolumesMap vols;
    if (nodes > 0) {
      // The volume is built new with generation 0, so its write can only create the key. A second
      // group in the same test must therefore name another volume, or the whole write fails.
      auto& v = vols[volume] = std::make_unique<Volume>();
      v->VolumeID = volume;
      EXPECT_EQ(g->AttachVolume(*v, 0, NodeIdOf(0)), nullptr);
    }
    EXPECT_EQ(kvio_->PutTargetGroup(*g, &vols, nullptr), nullptr);
    // A successful put must leave every record it sent marked Synced, or the next put would send
    // it again.
    EXPECT_EQ(g->State, ItemState::Synced);
    for (const auto& list : {g->GetNodes(), g->GetTargets(), g->GetLuns()}) {
      for (KVer* r : list) EXPECT_EQ(r->GetState(), ItemState::Synced);
    }
    return g->Id;
  }

  // Keys and generations of the live entries under "/tcm". Two equal snapshots show that nothing
  // was added, removed or rewritten in between.
  std::vector<std::pair<std::string, uint64_t>> Snapshot() const {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& e : cluster_->Dump("/tcm")) {
      if (e.live()) out.emplace_back(e.key, e.generation);
    }
    return out;
  }

  size_t Count(uint32_t op) const {
    size_t n = 0;
    // The comparison adds 1 for a matching request and 0 otherwise.
    for (const auto& r : cluster_->Requests()) n += r.op == op;
    return n;
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<KVIO> kvio_;
};

TEST_F(KVIOTest, GroupRoundTripAndLookups) {
  const std::string id = StoreGroup(3);
  auto [g, err] = kvio_->GetTargetGroup(id);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(g->Nodes.size(), 3u);
  // One volume attached to a group of three nodes gives a LUN on each of them.
  EXPECT_EQ(g->GetLuns().size(), 3u);
  EXPECT_EQ(g->GetTargets().size(), 3u);
  EXPECT_EQ(g->State, ItemState::Synced);
  EXPECT_EQ(g->Generation, cluster_->Get(g->GetKey()).value.generation);

  // Matching is by key prefix: a leading part of the id is enough while it names one group.
  auto [byprefix, perr] = kvio_->GetTargetGroup(id.substr(0, 8));
  ASSERT_EQ(perr, nullptr);
  EXPECT_EQ(byprefix->Id, id);
  auto [none, nerr] = kvio_->GetTargetGroup("ffffffff");
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(base::Is(nerr, ErrNotExist));
  EXPECT_EQ(base::ErrText(nerr), "Target Group \"ffffffff\"; error: Entry doesn't exists");

  const std::string other = StoreGroup(1, 0, "v9");
  const auto before = Snapshot();
  // The empty id is a prefix of both groups, so the call must refuse to choose and leave the store
  // as it was.
  auto [both, aerr] = kvio_->GetTargetGroup("");
  EXPECT_EQ(both, nullptr);
  EXPECT_EQ(Err2ExitCode(aerr), ExitCode::InvParams) << base::ErrText(aerr);
  EXPECT_EQ(Snapshot(), before);

  auto [groups, gerr] = kvio_->GetTargetGroups();
  ASSERT_EQ(gerr, nullptr);
  EXPECT_EQ(groups.size(), 2u);

  // The group with its volumes from one listing; a LUN without its volume record still has an
  // entry.
  ASSERT_EQ(cluster_->Delete("/tcm/vols/v9").err, nullptr);
  auto [gv, verr] = kvio_->GetTargetGroupAndVolumes(other);
  ASSERT_EQ(verr, nullptr);
  ASSERT_EQ(gv.Volumes.size(), 1u);
  // The count comes before the index, since indexing a map would itself create the null entry
  // being tested for.
  EXPECT_EQ(gv.Volumes.count("v9"), 1u);
  EXPECT_EQ(gv.Volumes["v9"], nullptr);
  auto [gv0, v0err] = kvio_->GetTargetGroupAndVolumes(id);
  ASSERT_EQ(v0err, nullptr);
  ASSERT_NE(gv0.Volumes["v0"], nullptr);
  EXPECT_EQ(gv0.Volumes["v0"]->TargetGroup, id);
  auto [missing, merr] = kvio_->GetTargetGroupAndVolumes("nope");
  EXPECT_EQ(base::ErrText(merr), "Target Group nope doesn't exists");
  EXPECT_EQ(Err2ExitCode(merr), ExitCode::NotExist);

  auto [vols, vserr] = kvio_->GetVolumesMap();
  ASSERT_EQ(vserr, nullptr);
  // Only v0 is left, because the record of v9 was deleted above.
  EXPECT_EQ(vols.size(), 1u);
  auto [v, gverr] = kvio_->GetVolume("absent");
  EXPECT_EQ(Err2ExitCode(gverr), ExitCode::NotExist);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->VolumeID, "absent");
  EXPECT_EQ(v->Generation, 0u);
  auto [v0, v0e] = kvio_->GetVolumeWithTimeout("v0", 10s);  // reached only on failure
  ASSERT_EQ(v0e, nullptr);
  EXPECT_EQ(v0->TPGS.size(), 8u);
}

TEST_F(KVIOTest, VolumeReadEndsAtItsTimeOut) {
  StoreGroup(1);
  // Holds only reads of keys under the volume prefix, so other traffic of the engine is still
  // answered.
  mds::Injection hold;
  hold.op = kvstore::opGet;
  hold.key_prefix = "/tcm/vols/";
  hold.action = mds::Injection::Action::kHold;
  cluster_->Inject(hold);
  // The held request never returns on its own: only the time-out ends the read.
  auto [v, err] = kvio_->GetVolumeWithTimeout("v0", 100ms);
  // Released before the first fatal assertion, so a failing test does not reach TearDown with a
  // request still held.
  cluster_->ReleaseHeld();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Unknown) << base::ErrText(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->VolumeID, "v0");
  // The stored v0 does have entries here, so an empty list shows that the caller got the bare
  // volume with just its id.
  EXPECT_TRUE(v->TPGS.empty());
}

TEST_F(KVIOTest, NodeStatusMarksNodesWithoutLivenessOffline) {
  const std::string id = StoreGroup(2);
  auto [g, err] = kvio_->GetTargetGroup(id);
  ASSERT_EQ(err, nullptr);
  // Both nodes start from the same state, in memory only, so any difference afterwards comes from
  // GetNodeStatus.
  for (const auto& n : g->Nodes) n->SetNodeState(NodeStateSynced);
  NodeTTL alive;
  // Only the second node gets a liveness record.
  alive.NodeId = NodeIdOf(1);
  ASSERT_EQ(engine_->PutWithTTL(alive), nullptr);
  ASSERT_EQ(kvio_->GetNodeStatus(*g), nullptr);
  EXPECT_EQ(g->Nodes[0]->NodeState, NodeStateOffline);
  EXPECT_EQ(g->Nodes[1]->NodeState, NodeStateSynced);
}

TEST_F(KVIOTest, WriteThatLosesAGenerationRaceChangesNothing) {
  const std::string id = StoreGroup(2);
  // Both copies are read before either is written, so they carry the same generations.
  auto [first, e1] = kvio_->GetTargetGroup(id);
  auto [second, e2] = kvio_->GetTargetGroup(id);
  ASSERT_EQ(e1, nullptr);
  ASSERT_EQ(e2, nullptr);

  // Two editors disable the same node from their own copies; the second one is late.
  first->Nodes[1]->Enabled = false;
  first->Nodes[1]->State = ItemState::Dirty;
  ASSERT_EQ(kvio_->PutTargetGroup(*first, nullptr, nullptr), nullptr);
  const auto before = Snapshot();

  // The late write mixes a new node, which could be created on its own, with a node whose
  // generation is outdated. Only an all-or-nothing write leaves the first one out as well.
  auto n = NewNode(NodeIdOf(5), 0);
  ASSERT_EQ(second->AddNode(std::move(n.value)), nullptr);
  second->Nodes[1]->Enabled = false;
  second->Nodes[1]->State = ItemState::Dirty;
  const uint64_t gen = second->Nodes[1]->Generation;
  base::Error err = kvio_->PutTargetGroup(*second, nullptr, nullptr);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::GenOutdated) << base::ErrText(err);
  EXPECT_EQ(Snapshot(), before);  // the new node was not written either
  // A failed write must not touch the generations or the marks, so the copy still shows which
  // edits were never stored.
  EXPECT_EQ(second->Nodes[1]->Generation, gen);
  EXPECT_EQ(second->Nodes[1]->State, ItemState::Dirty);
  EXPECT_EQ(second->Nodes[2]->State, ItemState::Dirty);
}

TEST_F(KVIOTest, WritesSendExactlyTheMarkedRecords) {
  const std::string id = StoreGroup(1);
  auto [tgv, err] = kvio_->GetTargetGroupAndVolumes(id);
  ASSERT_EQ(err, nullptr);
  TargetGroup& g = *tgv.Group;
  const uint64_t group_gen = g.Generation;

  // A node added with its target, a LUN of the attached volume on it, and the id set.
  auto [ids, ierr] = kvio_->GetTargetsIDs();
  // No id set has been stored yet: the read reports not found but still returns an empty set, from
  // which the next lines draw ids.
  EXPECT_TRUE(IsNotExist(ierr));
  ASSERT_NE(ids, nullptr);
  auto n = NewNode(NodeIdOf(1), ids->GenTargetId());
  ASSERT_EQ(g.AddNode(std::move(n.value)), nullptr);
  std::vector<Portal> portals;
  auto t = NewTarget("iqn.2020-01.lab:new", ids->GenTargetId(), NodeIdOf(1), "ISCSI", portals);
  ASSERT_EQ(g.AddTarget(std::move(t.value)), nullptr);
  Volume& v0 = *tgv.Volumes["v0"];
  ASSERT_EQ(g.Nodes[1]->CreateLun(v0, 0), nullptr);
  // CreateLun works on the node, so the volume is marked by hand to have it join the write.
  v0.State = ItemState::Dirty;

  cluster_->ClearRequests();
  ASSERT_EQ(kvio_->PutTargetGroup(g, &tgv.Volumes, ids.get()), nullptr);
  auto reqs = cluster_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : reqs[0].items) keys.push_back(item.key);
  // Five keys in one request, in the order in which the records were gathered: node, target, LUN,
  // volume, id set. The first node and its records are unchanged and must not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{g.Nodes[1]->GetKey(), g.Nodes[1]->Targets[0]->GetKey(),
                                            g.Nodes[1]->Luns[0]->GetKey(), v0.GetKey(),
                                            std::string(TargetIDsKey)}));
  // Adding a node does not rewrite the group record itself, so its generation stays.
  EXPECT_EQ(cluster_->Get(g.GetKey()).value.generation, group_gen);
  EXPECT_EQ(ids->State, ItemState::Synced);
  EXPECT_EQ(ids->Generation, cluster_->Get(std::string(TargetIDsKey)).value.generation);

  // Detach: only the LUNs marked Deleted go, with the volume and its reservation; the
  // initiators are not part of it.
  auto in = NewInitiator("iqn.2020-01.lab:h", "", "ISCSI");
  ASSERT_EQ(g.AddInitiator(std::move(in.value)), nullptr);
  ASSERT_EQ(g.AddView("iqn.2020-01.lab:h", 0, 0), nullptr);
  // Stores the initiator now, so that there is a record whose survival can be checked after the
  // detach.
  ASSERT_EQ(kvio_->PutTargetGroup(g, nullptr, nullptr), nullptr);
  VolumeReservation pr;
  pr.VolumeID = "v0";
  ASSERT_EQ(engine_->Put(pr), nullptr);
  // This call only marks records in memory; the deletion happens in the KVIO call of the same
  // name. The reservation is not part of the group and needs its own mark.
  ASSERT_EQ(g.DetachVolume(v0), nullptr);
  pr.State = ItemState::Deleted;
  ASSERT_EQ(kvio_->DetachVolume(g, v0, pr), nullptr);
  EXPECT_NE(cluster_->Get(g.Nodes[0]->Luns[0]->GetKey()).err, nullptr);
  EXPECT_NE(cluster_->Get("/tcm/vols/v0").err, nullptr);
  EXPECT_NE(cluster_->Get("/tcm/pr/v0").err, nullptr);
  EXPECT_EQ(cluster_->Get(g.Initiators.begin()->second->GetKey()).err, nullptr);
  ASSERT_EQ(kvio_->PutTargetGroup(g, nullptr, nullptr), nullptr);  // the views' removal

  // A fresh copy has nothing marked: nothing is sent.
  auto [fresh, ferr] = kvio_->GetTargetGroup(id);
  ASSERT_EQ(ferr, nullptr);
  EXPECT_EQ(fresh->GetLuns().size(), 0u);
  // Cleared here so that the count below covers only the two filtered calls, which must not send
  // even an empty request.
  cluster_->ClearRequests();
  ASSERT_EQ(kvio_->TargetGroupFilterDeleted(*fresh, nullptr), nullptr);
  ASSERT_EQ(kvio_->PutTargetGroup(*fresh, nullptr, nullptr), nullptr);
  EXPECT_EQ(cluster_->Requests().size(), 0u);

  // Deleting the whole group takes every record, whatever its state.
  ASSERT_EQ(kvio_->DeleteTargetGroup(*fresh, nullptr), nullptr);
  for (const auto& e : cluster_->Dump("/tcm/tg/")) EXPECT_FALSE(e.live()) << e.key;
}

TEST_F(KVIOTest, IdCollectionThresholdsOverAPagedListing) {
  // Live ids on records spread over several groups, read back in pages of a few keys.
  std::set<uint16_t> live;
  for (int g = 0; g < 4; g++) {
    // Bases 60000, 60100, 60200 and 60300, with six ids each, make 24 live ids.
    const uint16_t base = static_cast<uint16_t>(60000 + 100 * g);
    StoreGroup(3, base, "v" + std::to_string(g));
    for (int i = 0; i < 3; i++) {
      live.insert(static_cast<uint16_t>(base + 2 * i));
      live.insert(static_cast<uint16_t>(base + 2 * i + 1));
    }
  }
  // Four groups of ten records each are at least 40 keys, so a listing in pages of four cannot fit
  // in one reply.
  SetPageItems(4);

  struct Case {
    uint64_t stale;  // ids set beside the live ones
    bool collects;
  };
  // With 24 live ids the cases add 58956 and 58957 stale ones, for totals of 58980, which is left
  // alone, and 58981, which is collected.
  for (Case c : {Case{kTargetIDsGCThreshold - live.size(), false},
                 Case{kTargetIDsGCThreshold + 1 - live.size(), true}}) {
    TargetIDs ids;
    for (uint16_t id : live) ids.SetTargetId(id);
    for (uint64_t i = 1; i <= c.stale; i++) ids.SetTargetId(static_cast<uint16_t>(i));
    // The stale ids run up from 1 and end below 60000, so they never overlap the live ones and the
    // counts add up.
    ASSERT_EQ(ids.Set.Count(), c.stale + live.size());
    // In the second case the key already exists, while this fresh set carries generation 0, with
    // which a plain put could only create it.
    ASSERT_EQ(engine_->Replace(ids), nullptr);
    const uint64_t gen = ids.Generation;

    cluster_->ClearRequests();
    auto [got, err] = kvio_->GetTargetsIDsWithGC();
    ASSERT_EQ(err, nullptr);
    ASSERT_NE(got, nullptr);
    if (!c.collects) {
      // At the threshold the groups are not even listed, and the stored set keeps its generation.
      EXPECT_EQ(Count(kvstore::opGetRange), 0u);
      EXPECT_EQ(Count(kvstore::opPut), 0u);
      EXPECT_EQ(got->Set, ids.Set);
      EXPECT_EQ(cluster_->Get(std::string(TargetIDsKey)).value.generation, gen);
      continue;
    }
    EXPECT_GT(Count(kvstore::opGetRange), 1u);  // the listing took several replies
    EXPECT_EQ(Count(kvstore::opPut), 1u);
    TargetIDs want;
    for (uint16_t id : live) want.SetTargetId(id);
    EXPECT_EQ(got->Set.Count(), live.size());
    // Empty differences in both directions mean the two sets are equal: no stale id was kept and
    // no live one freed.
    EXPECT_TRUE(got->Set.Difference(want.Set).None());
    EXPECT_TRUE(want.Set.Difference(got->Set).None());
    // Read back from the store, to show that the collected set was written and that the returned
    // copy carries the new generation, ready for a further put.
    TargetIDs stored;
    ASSERT_EQ(engine_->Get(stored), nullptr);
    EXPECT_EQ(stored.Set.Count(), live.size());
    EXPECT_EQ(got->Generation, stored.Generation);
  }
}

}  // namespace
}  // namespace core
