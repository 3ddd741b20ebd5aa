// The key-value agent over a session connected to the in-process stand-in metadata service, with
// helpers that write a target group, its nodes, volumes and monitors to the store.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/log.h"
#include "pkg/manager/kv_agent.h"
#include "pkg/rest/client.h"
#include "standin/dwex/local_cluster.h"

namespace manager::testing {

namespace mds = standin::mds;

inline std::string NodeName(int i) { return "00000000000000a" + std::to_string(i); }

class CapturedProgramLog {
 public:
  CapturedProgramLog() : old_(core::Log().GetOutput()) { core::Log().SetOutput(sink_); }
  ~CapturedProgramLog() { core::Log().SetOutput(old_); }
  bool Contains(std::string_view s) const { return sink_->Text().find(s) != std::string::npos; }
  // The level names of the lines holding s, in order.
  std::vector<std::string> LevelsOf(std::string_view s) const { return sink_->LevelsOf(s); }
  std::string Text() const { return sink_->Text(); }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<base::LogCapture> sink_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_;
};

// A group written to the store with its nodes.
struct Group {
  std::unique_ptr<core::TargetGroup> tg;
  std::string id() const { return tg->Id; }
  core::Node* node(int i) const { return tg->Nodes[i].get(); }
};

// Writes a target group, its nodes, volumes and monitors to the store, as the tool and the
// monitors do.
struct StoreWriter {
  core::Engine* eng;

  Group PutGroup(core::AluaMode mode, int nodes, bool running = true) {
    Group g;
    auto [tg, err] = core::NewTargetGroup("g", "ISCSI", mode, false);
    EXPECT_EQ(err, nullptr);
    g.tg = std::move(tg);
    g.tg->Running = running;
    EXPECT_EQ(eng->Put(*g.tg), nullptr);
    for (int i = 0; i < nodes; i++) {
      auto [n, nerr] = core::NewNode(NodeName(i), 0);
      EXPECT_EQ(nerr, nullptr);
      EXPECT_EQ(g.tg->AddNode(std::move(n)), nullptr);
      EXPECT_EQ(eng->Put(*g.tg->Nodes.back()), nullptr);
    }
    return g;
  }
  // A volume with one port group per node of the group in the given states, a LUN on every node.
  core::Volume PutVolume(const Group& g, const std::string& id,
                         const std::vector<core::AluaAccessState>& states, int preferred = 0) {
    core::Volume v;
    v.VolumeID = id;
    v.TargetGroup = g.id();
    v.Epoch = 5;
    for (size_t i = 0; i < states.size(); i++) v.AddTPG(i, states[i]);
    v.SetPreferred(core::TPGName(preferred));
    EXPECT_EQ(eng->Put(v), nullptr);
    for (size_t i = 0; i < states.size(); i++) {
      core::Node* n = g.node(static_cast<int>(i));
      EXPECT_EQ(n->CreateLun(v, static_cast<int>(n->Luns.size())), nullptr);
      EXPECT_EQ(eng->Put(*n->Luns.back()), nullptr);
    }
    return v;
  }
  void PutMonitor(int i, const std::string& ip, int port) {
    core::NodeTTL ttl;
    ttl.NodeId = NodeName(i);
    EXPECT_EQ(eng->PutWithTTL(ttl), nullptr);
    core::NodeInfo info;
    info.NodeId = NodeName(i);
    info.MonitoringAddr = {.Ip = ip, .Port = port};
    EXPECT_EQ(eng->Replace(info), nullptr);
  }
  core::Volume Stored(const std::string& id) {
    core::Volume v;
    v.VolumeID = id;
    EXPECT_EQ(eng->Get(v), nullptr);
    return v;
  }
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartCluster(mds::ClusterOptions{}); }
  void StartCluster(mds::ClusterOptions o) {
    if (agent_) agent_->Stop();
    if (engine_) engine_->Stop();
    cluster_ = std::make_unique<standin::LocalCluster>("kvagent", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    engine_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{1}, config);
    ASSERT_EQ(engine_->Start(), nullptr);
    agent_ = newKvAgentWithWatcher(engine_.get(), reg_, KeysOnlyWatcher(), &metrics_);
  }
  void TearDown() override {
    agent_->Stop();
    engine_->Stop();
    cluster_->Stop();
  }

  Group PutGroup(core::AluaMode mode, int nodes, bool running = true) {
    return Writer().PutGroup(mode, nodes, running);
  }
  // A volume with one port group per node of the group in the given states, a LUN on every node.
  core::Volume PutVolume(const Group& g, const std::string& id,
                         const std::vector<core::AluaAccessState>& states, int preferred = 0) {
    return Writer().PutVolume(g, id, states, preferred);
  }
  void PutMonitor(int i, const std::string& ip, int port) { Writer().PutMonitor(i, ip, port); }
  void SetStable(int nodes) {
    for (int i = 0; i < nodes; i++) {
      reg_.NodeSet(NodeName(i), core::NodeUp);
      reg_.NodeSet(NodeName(i), balancer::NodeUpStable);
    }
  }
  core::Volume Stored(const std::string& id) { return Writer().Stored(id); }
  StoreWriter Writer() { return StoreWriter{engine_.get()}; }

  std::optional<KVEvent> NextEvent() {
    auto ch = agent_->Channel();
    if (!ch) return std::nullopt;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kEventuallyBound);
    auto r = ch->Recv(ctx);
    cancel();
    return r.value;
  }
  template <class E>
  E Expect() {
    auto ev = NextEvent();
    EXPECT_TRUE(ev.has_value()) << "no event";
    if (!ev) return E{};
    EXPECT_TRUE(std::holds_alternative<E>(*ev)) << KVEventTypeName(*ev);
    return std::holds_alternative<E>(*ev) ? std::get<E>(*ev) : E{};
  }
  // Ordering probe: a volume record of an unknown group is ignored by nobody, so instead the
  // probe is a change that must be the next event after whatever was to be ignored.
  void ExpectNoEventBefore(const Group& probe_group) {
    core::Volume probe =
        PutVolume(probe_group, "probe-" + std::to_string(probes_++), {core::Offline});
    EXPECT_EQ(Expect<KVEventVolumeAdded>().volume, probe.VolumeID);
  }

  // Runs fn under the agent's read lock, as the assignment tasks do.
  template <class F>
  void AsTask(F&& fn) {
    agent_->RLock();
    fn();
    agent_->RUnlock();
  }
  base::Error Commit() {
    base::Error err;
    AsTask([&] { err = agent_->CommitStates(); });
    return err;
  }

  Metrics metrics_;
  balancer::Registry reg_;
  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> engine_;
  std::unique_ptr<kvAgent> agent_;
  int probes_ = 0;
};

}  // namespace manager::testing
