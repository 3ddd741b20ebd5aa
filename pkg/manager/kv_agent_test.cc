// The key-value agent over a session connected to the in-process stand-in metadata service.
#include "pkg/manager/kv_agent.h"

#include <functional>
#include <thread>

#include "pkg/manager/agent_testing.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using testing::CapturedProgramLog;
using ::testing::ElementsAre;
using testing::Group;
using ::testing::IsEmpty;
using testing::NodeName;
using ::testing::UnorderedElementsAre;
namespace mds = standin::mds;

using KvAgentTest = testing::AgentFixture;

TEST_F(KvAgentTest, FirstLoadFillsTheRegistryWithoutEvents) {
  Group g = PutGroup(core::ImplicitAP, 2);
  Group e = PutGroup(core::Explicit, 2);
  PutVolume(g, "ao", {core::Standby, core::ActiveOptimized}, /*preferred=*/0);
  PutVolume(g, "off", {core::Offline, core::Offline});
  PutVolume(e, "exp", {core::ActiveOptimized, core::Standby});
  PutMonitor(0, "10.0.0.1", 7000);
  core::NodeInfo mgr;
  mgr.NodeId = std::string(core::ManagerNodeId);
  mgr.MonitoringAddr = {.Ip = "10.9.9.9", .Port = 1};
  ASSERT_EQ(engine_->Replace(mgr), nullptr);
  core::VolumeReservation pr;
  pr.VolumeID = "ao";
  pr.Data = "held";
  ASSERT_EQ(engine_->Put(pr), nullptr);

  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  EXPECT_THAT(reg_.VolumeListUnassigned(), ElementsAre("off"));
  EXPECT_THAT(reg_.VolumeListMisassigned(), ElementsAre("ao")) << "AO on a node not preferred";
  EXPECT_THAT(reg_.VolumeListInTransition(), UnorderedElementsAre("ao", "off"));
  EXPECT_EQ(metrics_.offline_volumes->Value(), 2);
  EXPECT_THAT(reg_.VolumeListAO(NodeName(1)), ElementsAre("ao"));
  EXPECT_EQ(metrics_.path_state->Value("ao", NodeName(1)).value_or(-1), 0);
  EXPECT_EQ(metrics_.path_state->Value("off", NodeName(0)).value_or(-1), 14);
  auto ao = agent_->GetVolume("ao");
  ASSERT_NE(ao, nullptr);
  {
    base::MutexLock lock(ao->PRMutex);
    EXPECT_EQ(ao->PR.Data, "held");
  }
  {
    auto exp = agent_->GetVolume("exp");
    base::MutexLock lock(exp->PRMutex);
    EXPECT_EQ(exp->PR.VolumeID, "exp") << "an empty reservation of its own";
  }
  // Monitors: the node's liveness and address; the manager's own record changes nothing.
  auto client = reg_.NodeMonitorClient(NodeName(0), "manager");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Addr(), "10.0.0.1:7000");
  EXPECT_FALSE(reg_.IsNodeMonitorUp(std::string(core::ManagerNodeId), 16s));
  // No event for anything of the load: the first one is a later change.
  ExpectNoEventBefore(g);
}

TEST_F(KvAgentTest, EventsOfChanges) {
  Group g = PutGroup(core::ImplicitAP, 3, /*running=*/false);
  Group other = PutGroup(core::ImplicitAP, 1);
  Group e = PutGroup(core::Explicit, 1, false);
  PutVolume(g, "a", {core::ActiveOptimized, core::Standby, core::Standby});
  PutVolume(g, "b", {core::ActiveOptimized, core::Standby, core::Standby});
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);

  // A new implicit volume; an explicit one raises nothing.
  PutVolume(e, "x", {core::ActiveOptimized});
  PutVolume(g, "c", {core::Offline, core::Offline, core::Offline});
  EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, "c");
  EXPECT_THAT(reg_.VolumeListUnassigned(), ::testing::Contains("c"));

  // Starting the implicit group once; starting it again or starting an explicit group: nothing.
  g.tg->Running = true;
  ASSERT_EQ(engine_->Put(*g.tg), nullptr);
  EXPECT_EQ(Expect<KVEventTGStarted>().tgId, g.id());
  ASSERT_EQ(engine_->Put(*g.tg), nullptr);
  e.tg->Running = true;
  ASSERT_EQ(engine_->Put(*e.tg), nullptr);
  ExpectNoEventBefore(other);
  AsTask([&] { EXPECT_EQ(agent_->GetTG(g.id())->Nodes.size(), 3u) << "nodes kept"; });

  // Disabling node 0, AO for a and b: both become unassigned, then the event.
  g.node(0)->Enabled = false;
  ASSERT_EQ(engine_->Put(*g.node(0)), nullptr);
  EXPECT_EQ(Expect<KVEventNodeDisabled>().nodeId, NodeName(0));
  EXPECT_THAT(reg_.VolumeListUnassigned(), ::testing::IsSupersetOf({"a", "b"}));
  // A rewrite with the same flag (a monitor's apply state): nothing.
  g.node(0)->NodeState = "synced";
  ASSERT_EQ(engine_->Put(*g.node(0)), nullptr);
  g.node(0)->Enabled = true;
  ASSERT_EQ(engine_->Put(*g.node(0)), nullptr);
  EXPECT_EQ(Expect<KVEventNodeEnabled>().nodeId, NodeName(0));

  // A removed volume names its AO node.
  ASSERT_EQ(cluster_->Delete(std::string(core::VolumesPrefix) + "b").err, nullptr);
  auto removed = Expect<KVEventVolumeRemoved>();
  EXPECT_EQ(removed.volume, "b");
  EXPECT_EQ(removed.nodeAO, "");  // the disable took it off node 0
  EXPECT_EQ(agent_->GetVolume("b"), nullptr);
  EXPECT_THAT(reg_.VolumeListUnassigned(), ::testing::Not(::testing::Contains("b")));

  // A node added after the load.
  auto [n, err] = core::NewNode(NodeName(7), 0);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(g.tg->AddNode(std::move(n)), nullptr);
  ASSERT_EQ(engine_->Put(*g.tg->Nodes.back()), nullptr);
  EXPECT_EQ(Expect<KVEventNodeEnabled>().nodeId, NodeName(7));
}

// A volume deleted while in transition is no longer offline; one already pushed counts nothing.
TEST_F(KvAgentTest, DeletedVolumesLeaveTheOfflineCount) {
  Group g = PutGroup(core::ImplicitAP, 2);
  PutVolume(g, "moving", {core::ActiveOptimized, core::Standby});
  PutVolume(g, "pushed", {core::ActiveOptimized, core::Standby});
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  ASSERT_EQ(metrics_.offline_volumes->Value(), 2);
  reg_.VolumesInTransitionReset({"pushed"});
  metrics_.offline_volumes->Dec();  // as its push did
  for (const char* id : {"moving", "pushed"}) {
    ASSERT_EQ(cluster_->Delete(std::string(core::VolumesPrefix) + id).err, nullptr);
    EXPECT_EQ(Expect<KVEventVolumeRemoved>().volume, id);
    EXPECT_EQ(metrics_.offline_volumes->Value(), 0) << id;
  }
}

TEST_F(KvAgentTest, UpdateOfflineTableAndEpochs) {
  for (core::AluaMode mode : {core::ImplicitAP, core::ImplicitAA}) {
    SCOPED_TRACE(mode);
    StartCluster(mds::ClusterOptions{});
    const core::AluaAccessState s =
        mode == core::ImplicitAA ? core::ActiveNonOptimized : core::Standby;
    const core::AluaAccessState other =
        mode == core::ImplicitAA ? core::Standby : core::ActiveNonOptimized;
    struct Row {
      core::AluaAccessState state;
      bool enabled;
      core::NodeStatus status;
      core::AluaAccessState want;
    };
    const std::vector<Row> rows = {
        {s, true, core::NodeDown, core::Offline},
        {core::Offline, true, balancer::NodeUpStable, s},
        {core::ActiveOptimized, false, balancer::NodeUpStable, core::ActiveOptimized},
        {s, false, balancer::NodeUpStable, core::Offline},
        {core::Offline, false, balancer::NodeUpStable, core::Offline},
        {core::Offline, true, core::NodeUp, core::Offline},
        {other, true, core::NodeDown, other},
        {s, true, core::NodeUp, s},
    };
    Group g = PutGroup(mode, static_cast<int>(rows.size()));
    std::vector<core::AluaAccessState> states;
    for (size_t i = 0; i < rows.size(); i++) {
      states.push_back(rows[i].state);
      if (!rows[i].enabled) {
        g.node(static_cast<int>(i))->Enabled = false;
        ASSERT_EQ(engine_->Put(*g.node(static_cast<int>(i))), nullptr);
      }
      if (rows[i].status != core::NodeDown)
        reg_.NodeSet(NodeName(static_cast<int>(i)), core::NodeUp);
      if (rows[i].status == balancer::NodeUpStable) {
        reg_.NodeSet(NodeName(static_cast<int>(i)), balancer::NodeUpStable);
      }
    }
    PutVolume(g, "v", states);
    CapturedProgramLog log;
    ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
    AsTask([&] { agent_->VolumesUpdateOffline(); });
    core::Volume v = agent_->GetVolume("v")->Copy();
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(v.GetTPG(core::TPGName(i))->AccessState, rows[i].want) << "row " << i;
    }
    EXPECT_EQ(v.Epoch, 5u + 3) << "one step per changed path";
    EXPECT_EQ(v.State, core::ItemState::Dirty);
    EXPECT_TRUE(log.Contains("Volume(v): disabled node(00000000000000a2) is in AO state"));
    EXPECT_TRUE(log.Contains("Volume(v): move node(00000000000000a0) to 14"));

    // Written once; a second pass changes nothing and commits nothing.
    ASSERT_EQ(Commit(), nullptr);
    EXPECT_EQ(Stored("v").Epoch, 8u);
    AsTask([&] { agent_->VolumesUpdateOffline(); });
    EXPECT_EQ(agent_->GetVolume("v")->Copy().State, core::ItemState::Synced);
    EXPECT_EQ(metrics_.requests_out->WithLabelValues({"KVStore", "n/a", "ok"})->Value(), 1);
    ASSERT_EQ(Commit(), nullptr);
    EXPECT_EQ(metrics_.requests_out->WithLabelValues({"KVStore", "n/a", "ok"})->Value(), 2)
        << "a commit with nothing to write still counts";
    metrics_.requests_out->Reset();
  }
}

TEST_F(KvAgentTest, SetAndClearAO) {
  Group g = PutGroup(core::ImplicitAP, 3);
  PutVolume(g, "v", {core::Offline, core::Offline, core::Offline}, /*preferred=*/1);
  SetStable(2);  // node 2 stays down
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  auto v = agent_->GetVolume("v");
  AsTask([&] {
    EXPECT_THAT(agent_->GetVolumeNodes(v, core::NodeUp),
                UnorderedElementsAre(NodeName(0), NodeName(1)));
    EXPECT_EQ(agent_->GetVolumePreferredNode(v, balancer::NodeUpStable), NodeName(1));
    agent_->SetAO(v, NodeName(0));
  });
  core::Volume c = v->Copy();
  EXPECT_EQ(c.GetTPG("orvane_tpg_0")->AccessState, core::ActiveOptimized);
  EXPECT_EQ(c.GetTPG("orvane_tpg_1")->AccessState, core::Standby);
  EXPECT_EQ(c.GetTPG("orvane_tpg_2")->AccessState, core::Offline);
  EXPECT_EQ(c.Epoch, 7u);
  EXPECT_THAT(reg_.VolumeListUnassigned(), IsEmpty());
  EXPECT_THAT(reg_.VolumeListMisassigned(), ElementsAre("v"));
  AsTask(
      [&] { EXPECT_THAT(agent_->GetVolumesMisassigned(balancer::NodeUpStable), ElementsAre(v)); });

  // Node 0 down: its AO path goes offline, the volume is unassigned and failed no more.
  reg_.NodeSet(NodeName(0), core::NodeDown);
  AsTask([&] {
    EXPECT_THAT(agent_->GetVolumesFailed(), ElementsAre(v));
    agent_->ClearAO(v);
    EXPECT_THAT(agent_->GetVolumesFailed(), IsEmpty());
    EXPECT_THAT(agent_->GetVolumesUnassigned(), ElementsAre(v));
  });
  EXPECT_EQ(v->Copy().GetTPG("orvane_tpg_0")->AccessState, core::Offline);
  EXPECT_EQ(v->Copy().Epoch, 8u);
  // An up node's AO path takes the secondary state.
  AsTask([&] { agent_->SetAO(v, NodeName(1)); });
  AsTask([&] { agent_->ClearAO(v); });
  EXPECT_EQ(v->Copy().GetTPG("orvane_tpg_1")->AccessState, core::Standby);
  AsTask([&] {
    auto tpgs = agent_->GetVolumeTPGs(v);
    EXPECT_EQ(tpgs.size(), 3u);
    agent_->ClearAO(v);  // no AO path: left alone
  });
}

TEST_F(KvAgentTest, ReadVolume) {
  Group g = PutGroup(core::ImplicitAP, 1);
  Group e = PutGroup(core::Explicit, 1);
  PutVolume(g, "v", {core::ActiveOptimized});
  PutVolume(e, "x", {core::ActiveOptimized});
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  struct Case {
    std::string id;
    core::ExitCode code;
  };
  for (const auto& c : std::vector<Case>{{"v", core::ExitCode::Busy},
                                         {"nope", core::ExitCode::NotExist},
                                         {"x", core::ExitCode::Ok}}) {
    auto [vol, err] = agent_->ReadVolume(c.id);
    EXPECT_EQ(core::Err2ExitCode(err), c.code) << c.id;
  }
  reg_.VolumesInTransitionReset();
  auto [vol, err] = agent_->ReadVolume("v");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(vol.GetTPG("orvane_tpg_0")->AccessState, core::ActiveOptimized);
  vol.GetTPG("orvane_tpg_0")->AccessState = core::Offline;  // a copy of its own
  EXPECT_EQ(agent_->GetVolume("v")->Copy().GetTPG("orvane_tpg_0")->AccessState,
            core::ActiveOptimized);
}

// Another program rewrites records the agent holds: the tool grows a volume, a monitor serves a
// set-port-group request.
TEST_F(KvAgentTest, ForeignWritesAreTakenOver) {
  Group g = PutGroup(core::ImplicitAP, 2);
  Group e = PutGroup(core::Explicit, 2);
  PutVolume(g, "pending", {core::ActiveOptimized, core::Standby});
  PutVolume(g, "idle", {core::ActiveOptimized, core::Standby}, /*preferred=*/0);
  PutVolume(e, "exp", {core::ActiveOptimized, core::Standby}, 0);
  SetStable(2);
  CapturedProgramLog log;
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  auto pending = agent_->GetVolume("pending");
  AsTask([&] { agent_->ClearAO(pending); });  // a change of the agent's, not yet written

  auto rewrite = [&](const std::string& id, const std::function<void(core::Volume&)>& change) {
    core::Volume v = Stored(id);
    change(v);
    ASSERT_EQ(engine_->Put(v), nullptr);
    ASSERT_TRUE(base::Eventually([&] {
      return agent_->GetVolume(id)->GetGeneration() == v.Generation;
    })) << id;
  };
  rewrite("pending", [](core::Volume& v) {
    v.Size = 1 << 30;  // vol-grow
    v.Epoch = 40;
  });
  core::Volume p = pending->Copy();
  EXPECT_EQ(p.Size, 1 << 30);
  EXPECT_EQ(p.Epoch, 41u) << "above the adopted epoch";
  EXPECT_EQ(p.GetTPG("orvane_tpg_0")->AccessState, core::Standby) << "the pending change stays";
  ASSERT_EQ(Commit(), nullptr);
  core::Volume stored = Stored("pending");
  EXPECT_EQ(stored.Epoch, 41u);
  EXPECT_EQ(stored.Size, 1 << 30);
  EXPECT_EQ(stored.GetTPG("orvane_tpg_0")->AccessState, core::Standby);

  // A set-port-group version of an untouched implicit volume moves the registry's AO node.
  rewrite("idle", [](core::Volume& v) {
    ASSERT_EQ(v.SetStateTPG("orvane_tpg_1", core::ActiveOptimized, core::Standby).err, nullptr);
  });
  EXPECT_THAT(reg_.VolumeListAO(NodeName(1)), ::testing::Contains("idle"));
  EXPECT_THAT(reg_.VolumeListAO(NodeName(0)), ::testing::Not(::testing::Contains("idle")));
  EXPECT_THAT(reg_.VolumeListMisassigned(), ::testing::Contains("idle"));
  EXPECT_THAT(reg_.VolumeListUnassigned(), ::testing::Not(::testing::Contains("idle")));
  EXPECT_EQ(agent_->GetVolume("idle")->Copy().Epoch, 6u);
  // A set-port-group request that failed after its first write leaves no active path: the
  // volume waits for an assign, and asks for one.
  auto idle = agent_->GetVolume("idle");
  rewrite("idle", [](core::Volume& v) {
    ASSERT_EQ(v.SetStateTPG("orvane_tpg_1", core::Standby).err, nullptr);
  });
  EXPECT_EQ(Expect<KVEventVolumeUnassigned>().volume, "idle");
  EXPECT_THAT(reg_.VolumeListUnassigned(), ::testing::Contains("idle"));
  AsTask([&] { EXPECT_THAT(agent_->GetVolumesUnassigned(), ::testing::Contains(idle)); });
  // The same for an explicit volume: taken, but no set of the registry sees it.
  rewrite("exp", [](core::Volume& v) {
    ASSERT_EQ(v.SetStateTPG("orvane_tpg_1", core::ActiveOptimized, core::Standby).err, nullptr);
  });
  EXPECT_EQ(agent_->GetVolume("exp")->Copy().GetTPG("orvane_tpg_1")->AccessState,
            core::ActiveOptimized);
  for (const auto& set : {reg_.VolumeListUnassigned(), reg_.VolumeListMisassigned()}) {
    EXPECT_THAT(set, ::testing::Not(::testing::Contains("exp")));
  }

  // The echo of the agent's own commit takes nothing over.
  AsTask([&] { agent_->SetAO(idle, NodeName(0)); });
  log.Clear();
  ASSERT_EQ(Commit(), nullptr);
  const core::Volume mine = idle->Copy();
  ASSERT_TRUE(base::Eventually([&] { return log.Contains("Update volume(idle)"); }));
  EXPECT_FALSE(log.Contains("took over"));
  const core::Volume after = idle->Copy();
  EXPECT_EQ(after.Generation, mine.Generation);
  EXPECT_EQ(after.Epoch, mine.Epoch);
  EXPECT_EQ(after.State, core::ItemState::Synced);
}

TEST_F(KvAgentTest, NodeDeletedInTheRoundOfItsDisable) {
  Group g = PutGroup(core::ImplicitAP, 2);
  PutVolume(g, "v", {core::ActiveOptimized, core::Standby});
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  // The deletion alone, carrying the disabled record.
  g.node(0)->Enabled = false;
  auto [data, err] = g.node(0)->GetData();
  ASSERT_EQ(err, nullptr);
  kvstore::WatchResponse resp;
  resp.KVs.push_back(std::make_shared<const kvstore::KV>(kvstore::KV{
      .Key = g.node(0)->GetKey(), .Value = data, .Generation = 99, .Flags = kvstore::Deleted}));
  std::thread responder([&] { agent_->Respond(resp); });
  EXPECT_EQ(Expect<KVEventNodeDisabled>().nodeId, NodeName(0));
  responder.join();
  EXPECT_THAT(reg_.VolumeListUnassigned(), ElementsAre("v"));
  AsTask([&] {
    core::Node* n = agent_->GetTG(g.id())->FindNodeById(NodeName(0));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->State, core::ItemState::Deleted);
  });

  // A node added at the freed index replaces the deleted one.
  auto [n, nerr] = core::NewNode(NodeName(5), 0);
  ASSERT_EQ(nerr, nullptr);
  n->Ind = 0;
  n->TargetGroup = g.tg.get();
  ASSERT_EQ(engine_->Put(*n), nullptr);
  EXPECT_EQ(Expect<KVEventNodeEnabled>().nodeId, NodeName(5));
  AsTask([&] {
    EXPECT_EQ(agent_->GetTG(g.id())->Nodes.size(), 2u);
    EXPECT_THAT(agent_->GetVolumeNodes(agent_->GetVolume("v"), core::NodeDown),
                UnorderedElementsAre(NodeName(5), NodeName(1)));
  });
}

// A node added, disabled and deleted while the responder waited for the agent's lock arrives as
// the deletion alone: the agent never saw the node, and has nothing to do.
TEST_F(KvAgentTest, NodeAddedAndDeletedInOneRound) {
  Group g = PutGroup(core::ImplicitAP, 1);
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  auto [n, err] = core::NewNode(NodeName(5), 0);
  ASSERT_EQ(err, nullptr);
  n->Ind = 1;
  n->Enabled = false;
  n->TargetGroup = g.tg.get();
  auto [data, derr] = n->GetData();
  ASSERT_EQ(derr, nullptr);
  kvstore::WatchResponse resp;
  resp.KVs.push_back(std::make_shared<const kvstore::KV>(
      kvstore::KV{.Key = n->GetKey(), .Value = data, .Generation = 99, .Flags = kvstore::Deleted}));
  agent_->Respond(resp);
  AsTask([&] { EXPECT_EQ(agent_->GetTG(g.id())->Nodes.size(), 1u); });
  ExpectNoEventBefore(g);
}

// The watch keeps keys only: a deletion that a re-read finds comes without the key's last value,
// and must undo what the record did all the same, as a deletion that carries it does.
TEST_F(KvAgentTest, DeletionsWithoutTheirValue) {
  struct Case {
    std::string name;
    // The deleted record's key and value, after what came before it.
    std::function<std::pair<std::string, std::string>(const Group&)> record;
    // The event the deletion raises, if any; then what it did.
    std::function<void()> event;
    std::function<void(const Group&)> check;
  };
  auto data = [](const core::KVer& r) {
    auto [d, err] = r.GetData();
    EXPECT_EQ(err, nullptr);
    return d;
  };
  auto node_deleted = [&](const Group& g) {
    AsTask([&] {
      core::Node* n = agent_->GetTG(g.id())->FindNodeById(NodeName(1));
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->State, core::ItemState::Deleted);
    });
  };
  const std::vector<Case> cases = {
      {"LUN of the node holding the path",
       [&](const Group& g) {
         const core::Lun& lun = *g.node(0)->Luns.back();
         return std::pair(lun.GetKey(), data(lun));
       },
       nullptr,
       [&](const Group&) {
         AsTask([&] { EXPECT_THAT(reg_.VolumeListAO(NodeName(0)), IsEmpty()); });
       }},
      {"volume",
       [&](const Group&) {
         core::Volume v = Stored("v");
         return std::pair(v.GetKey(), data(v));
       },
       [&] {
         auto removed = Expect<KVEventVolumeRemoved>();
         EXPECT_EQ(removed.volume, "v");
         EXPECT_EQ(removed.nodeAO, NodeName(0));
       },
       [&](const Group&) { EXPECT_EQ(agent_->GetVolume("v"), nullptr); }},
      {"node disabled before",
       [&](const Group& g) {
         g.node(1)->Enabled = false;
         EXPECT_EQ(engine_->Put(*g.node(1)), nullptr);
         EXPECT_EQ(Expect<KVEventNodeDisabled>().nodeId, NodeName(1));
         return std::pair(g.node(1)->GetKey(), data(*g.node(1)));
       },
       nullptr, node_deleted},
      // The store's deletion carries the disabled record; a re-read's, nothing: the node cannot
      // have been deleted enabled.
      {"node disabled and deleted in one round",
       [&](const Group& g) {
         g.node(1)->Enabled = false;
         return std::pair(g.node(1)->GetKey(), data(*g.node(1)));
       },
       [&] { EXPECT_EQ(Expect<KVEventNodeDisabled>().nodeId, NodeName(1)); }, node_deleted},
      {"group", [&](const Group& g) { return std::pair(g.tg->GetKey(), data(*g.tg)); }, nullptr,
       [&](const Group& g) { AsTask([&] { EXPECT_EQ(agent_->GetTG(g.id()), nullptr); }); }},
  };
  for (const Case& c : cases) {
    for (bool with_value : {true, false}) {
      SCOPED_TRACE(c.name + (with_value ? ", with its value" : ", without its value"));
      StartCluster(mds::ClusterOptions{});
      Group g = PutGroup(core::ImplicitAP, 2);
      PutVolume(g, "v", {core::ActiveOptimized, core::Standby});
      ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
      auto [key, value] = c.record(g);
      kvstore::WatchResponse resp;
      resp.KVs.push_back(
          std::make_shared<const kvstore::KV>(kvstore::KV{.Key = key,
                                                          .Value = with_value ? value : "",
                                                          .Generation = 99,
                                                          .Flags = kvstore::Deleted}));
      std::thread responder([&] { EXPECT_NO_THROW(agent_->Respond(resp)); });
      if (c.event) c.event();
      responder.join();
      c.check(g);
    }
  }
}

// The watch reports a key's newest record only: a LUN detached and its key taken by another
// volume between two of its rounds comes as the new record alone. The node no longer has a path
// of the old volume there. Control: the LUN's record written again for its own volume.
TEST_F(KvAgentTest, ALunKeyTakenByAnotherVolumeDropsTheOldOnesPath) {
  for (const std::string now : {"v", "w"}) {
    SCOPED_TRACE("the LUN of v now names " + now);
    StartCluster(mds::ClusterOptions{});
    Group g = PutGroup(core::ImplicitAP, 2);
    PutVolume(g, "v", {core::ActiveOptimized, core::Standby});
    PutVolume(g, "w", {core::Standby, core::ActiveOptimized}, /*preferred=*/1);
    ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
    AsTask([&] { EXPECT_EQ(reg_.VolumeListAO(NodeName(0)), std::vector<std::string>{"v"}); });
    core::Lun lun = *g.node(0)->Luns.front();
    ASSERT_EQ(lun.VolumeID, "v");
    lun.VolumeID = now;
    auto [data, err] = lun.GetData();
    ASSERT_EQ(err, nullptr);
    kvstore::WatchResponse resp;
    resp.KVs.push_back(std::make_shared<const kvstore::KV>(
        kvstore::KV{.Key = lun.GetKey(), .Value = data, .Generation = 99}));
    agent_->Respond(resp);
    AsTask([&] {
      EXPECT_EQ(reg_.VolumeListAO(NodeName(0)),
                now == "v" ? std::vector<std::string>{"v"} : std::vector<std::string>{});
    });
  }
}

// A volume detached, attached again at another LUN of the node, and its old LUN taken by another
// volume, while the watch lags: the old key's new record comes after the volume's new LUN, in
// one round or two. The node keeps the volume's path, which its new LUN names. Control: the
// volume not attached again loses it.
TEST_F(KvAgentTest, ALunKeyTakenByAnotherVolumeKeepsAPathAnotherLunNames) {
  struct Case {
    std::string name;
    bool attached_again;
    bool one_round;
  };
  for (const Case& c :
       {Case{"not attached again", false, true}, Case{"attached again, one round", true, true},
        Case{"attached again, two rounds", true, false}}) {
    SCOPED_TRACE(c.name);
    StartCluster(mds::ClusterOptions{});
    Group g = PutGroup(core::ImplicitAP, 2);
    PutVolume(g, "v", {core::ActiveOptimized, core::Standby});
    PutVolume(g, "w", {core::Standby, core::ActiveOptimized}, /*preferred=*/1);
    ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
    AsTask([&] { EXPECT_EQ(reg_.VolumeListAO(NodeName(0)), std::vector<std::string>{"v"}); });
    auto record = [](core::Lun lun, int id, const std::string& volume, uint64_t generation) {
      lun.Id = id;
      lun.VolumeID = volume;
      auto [data, err] = lun.GetData();
      EXPECT_EQ(err, nullptr);
      return std::make_shared<const kvstore::KV>(
          kvstore::KV{.Key = lun.GetKey(), .Value = data, .Generation = generation});
    };
    const core::Lun& lun0 = *g.node(0)->Luns.front();
    ASSERT_EQ(lun0.VolumeID, "v");
    std::vector<kvstore::WatchResponse> rounds(1);
    if (c.attached_again) rounds.back().KVs.push_back(record(lun0, 2, "v", 98));
    if (!c.one_round) rounds.emplace_back();
    rounds.back().KVs.push_back(record(lun0, lun0.Id, "x", 99));
    for (const auto& r : rounds) agent_->Respond(r);
    AsTask([&] {
      EXPECT_EQ(reg_.VolumeListAO(NodeName(0)),
                c.attached_again ? std::vector<std::string>{"v"} : std::vector<std::string>{});
    });
  }
}

// The same through the store: the watch lags while the store forgets the changes it missed, and
// its re-read reports the deletions without values.
TEST_F(KvAgentTest, DeletionsFoundByAReread) {
  constexpr uint32_t kOpWatch = 5;
  Group g = PutGroup(core::ImplicitAP, 2);
  PutVolume(g, "v", {core::ActiveOptimized, core::Standby});
  PutVolume(g, "w", {core::Standby, core::ActiveOptimized}, /*preferred=*/1);
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  cluster_->Inject({.op = kOpWatch, .action = mds::Injection::Action::kHold, .count = 1000});
  ASSERT_EQ(cluster_->Delete(g.node(0)->Luns.front()->GetKey()).err, nullptr);  // v's on node 0
  ASSERT_EQ(cluster_->Delete(std::string(core::VolumesPrefix) + "w").err, nullptr);
  cluster_->Compact();
  cluster_->ClearInjections();
  cluster_->ReleaseHeld();
  auto removed = Expect<KVEventVolumeRemoved>();
  EXPECT_EQ(removed.volume, "w");
  EXPECT_EQ(removed.nodeAO, NodeName(1));
  EXPECT_TRUE(base::Eventually([&] {
    bool gone = false;
    AsTask([&] { gone = reg_.VolumeListAO(NodeName(0)).empty(); });
    return gone;
  }));
  EXPECT_NE(agent_->GetVolume("v"), nullptr);
}

TEST_F(KvAgentTest, StopReleasesAResponderWaitingToHandOver) {
  Group g = PutGroup(core::ImplicitAP, 1);
  CapturedProgramLog log;
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  PutVolume(g, "v", {core::Offline});  // nobody takes the event
  ASSERT_TRUE(base::Eventually([&] { return log.Contains("New volume(v)"); }));
  base::Event stopped;
  std::thread stopper([&] {
    agent_->Stop();
    stopped.Set();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kEventuallyBound);
  EXPECT_TRUE(stopped.Wait(ctx)) << "Stop never returned";
  cancel();
  stopper.join();
  EXPECT_EQ(agent_->GetVolume("v"), nullptr) << "tables forgotten";
  // A later activation loads afresh.
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  EXPECT_NE(agent_->GetVolume("v"), nullptr);
}

// tg-delete removes the group's record, then its nodes': the nodes of the group just deleted are
// the normal end of that command, not something an operator has to look at.
TEST_F(KvAgentTest, NodesOfADeletedGroupAreNoWarning) {
  Group g = PutGroup(core::ImplicitAP, 2);
  CapturedProgramLog log;
  const base::Level level = core::Log().GetLevel();
  core::Log().SetLevel(base::Level::kDebug);
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  ASSERT_EQ(cluster_->Delete(g.tg->GetKey()).err, nullptr);
  for (int i = 0; i < 2; i++) ASSERT_EQ(cluster_->Delete(g.node(i)->GetKey()).err, nullptr);
  const std::string ignored = "of an unknown group ignored";
  EXPECT_TRUE(base::Eventually([&] { return log.LevelsOf(ignored).size() == 2; })) << log.Text();
  EXPECT_EQ(log.LevelsOf(ignored), (std::vector<std::string>{"debug", "debug"})) << log.Text();
  agent_->Stop();
  core::Log().SetLevel(level);
}

// Deactivation: the event loop has ended and a task waits for the read lock that a responder,
// waiting to hand an event over, holds.
TEST_F(KvAgentTest, CloseEventsReleasesTheLockForATask) {
  Group g = PutGroup(core::ImplicitAP, 1);
  CapturedProgramLog log;
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  PutVolume(g, "v", {core::Offline});  // nobody takes the event
  ASSERT_TRUE(base::Eventually([&] { return log.Contains("New volume(v)"); }));
  base::Event locked;
  std::thread task([&] {
    agent_->RLock();
    locked.Set();
    agent_->RUnlock();
  });
  agent_->CloseEvents();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kEventuallyBound);
  EXPECT_TRUE(locked.Wait(ctx)) << "the responder kept the lock";
  cancel();
  task.join();
  agent_->Stop();
}

TEST_F(KvAgentTest, CommitLargerThanOneMessage) {
  mds::ClusterOptions o;
  o.max_msg_size = 64 << 10;
  StartCluster(o);
  Group g = PutGroup(core::ImplicitAP, 2);
  constexpr int kVolumes = 1000;
  for (int i = 0; i < kVolumes; i++) {
    core::Volume v;
    v.VolumeID = base::Sprintf("vol-%04d", i);
    v.TargetGroup = g.id();
    v.Epoch = 1;
    v.AddTPG(0, core::ActiveOptimized);
    v.AddTPG(1, core::Standby);
    ASSERT_EQ(engine_->Put(v), nullptr);
  }
  SetStable(2);
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  reg_.NodeSet(NodeName(0), core::NodeDown);
  AsTask([&] {
    for (const auto& v : agent_->GetVolumesFailed()) agent_->ClearAO(v);
    for (const auto& v : agent_->GetVolumesUnassigned()) agent_->SetAO(v, NodeName(1));
  });
  ASSERT_EQ(Commit(), nullptr);
  for (int i : {0, 499, 999}) {
    const std::string id = base::Sprintf("vol-%04d", i);
    core::Volume stored = Stored(id);
    EXPECT_EQ(stored.GetTPG("orvane_tpg_1")->AccessState, core::ActiveOptimized) << id;
    EXPECT_EQ(stored.Generation, agent_->GetVolume(id)->GetGeneration());
    EXPECT_EQ(agent_->GetVolume(id)->GetState(), core::ItemState::Synced);
  }
  // A record that fits no message fails the commit and stays pending.
  auto big = agent_->GetVolume("vol-0000");
  big->Update([](core::Volume& v) {
    v.Name = std::string(70 << 10, 'n');
    v.State = core::ItemState::Dirty;
  });
  EXPECT_NE(Commit(), nullptr);
  EXPECT_EQ(big->GetState(), core::ItemState::Dirty);
  EXPECT_EQ(metrics_.requests_out->WithLabelValues({"KVStore", "n/a", "failed"})->Value(), 1);
}

// The task changes an entry while REST readers copy it.
TEST_F(KvAgentTest, ConcurrentReadsOfAChangingEntry) {
  Group g = PutGroup(core::ImplicitAP, 2);
  PutVolume(g, "v", {core::ActiveOptimized, core::Standby});
  SetStable(2);
  ASSERT_EQ(agent_->Start(engine_.get()), nullptr);
  reg_.VolumesInTransitionReset();
  auto v = agent_->GetVolume("v");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      base::IgnoreError(agent_->ReadVolume("v"));  // busy or a copy: both fine here
      EXPECT_EQ(v->Copy().VolumeID, "v");
      EXPECT_EQ(agent_->GetVolume("v"), v);
    }
  });
  for (int i = 0; i < 50; i++) {
    AsTask([&] {
      agent_->ClearAO(v);
      agent_->SetAO(v, NodeName(i % 2));
    });
  }
  ASSERT_EQ(Commit(), nullptr);
  stop = true;
  reader.join();
  EXPECT_EQ(Stored("v").Epoch, v->Copy().Epoch);
}

}  // namespace
}  // namespace manager
