// The failover of one node that held the active/optimized path of 1,000 volumes: one assign clears,
// commits, revokes, chooses among the two survivors, commits again and pushes every volume, over
// the in-process metadata service and monitor servers on the loopback address. Revocations and
// pushes answer at once, so the figure is the manager's own cost plus the store and REST round
// trips.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "pkg/balancer/registry.h"
#include "pkg/core/engine.h"
#include "pkg/core/log.h"
#include "pkg/core/target_group.h"
#include "pkg/manager/assign.h"
#include "pkg/manager/kv_agent.h"
#include "pkg/rest/server.h"
#include "standin/dwex/local_cluster.h"

namespace {

constexpr int kVolumes = 1000;
constexpr int kNodes = 3;

void Check(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", base::ErrText(err).c_str());
    std::abort();
  }
}

class Revoker : public manager::VolumeRevoker {
 public:
  base::Error RevokeVolume(const core::Volume&) const override { return nullptr; }
};

class Monitor : public rest::MonitorListener {
 public:
  Monitor() {
    auto [port, err] = server_->Listen("127.0.0.1:0");
    Check(err);
    port_ = port;
  }
  ~Monitor() override { base::IgnoreError(server_->Shutdown()); }  // the run is over
  void UpdateVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void GetVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void Ping(std::chrono::nanoseconds) override {}
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void STPG(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  int port() const { return port_; }

 private:
  std::unique_ptr<rest::Server> server_ = rest::NewMonitorServer(*this);
  int port_ = 0;
};

std::string NodeName(int i) { return base::Sprintf("00000000000000b%d", i); }

// One cluster whose node 0 holds every path, loaded by a fresh agent.
struct Setup {
  Setup() {
    Check(cluster.Start());
    core::Config config;
    config.ClusterName = "c1";
    engine = std::make_unique<core::Engine>(dwex_io::types::NodeId{1}, config);
    Check(engine->Start());
    auto [tg, err] = core::NewTargetGroup("g", "ISCSI", core::ImplicitAP, false);
    Check(err);
    tg->Running = true;
    Check(engine->Put(*tg));
    for (int i = 0; i < kNodes; i++) {
      auto [n, nerr] = core::NewNode(NodeName(i), 0);
      Check(nerr);
      Check(tg->AddNode(std::move(n)));
      Check(engine->Put(*tg->Nodes.back()));
      monitors.push_back(std::make_unique<Monitor>());
      core::NodeTTL ttl;
      ttl.NodeId = NodeName(i);
      Check(engine->PutWithTTL(ttl));
      core::NodeInfo info;
      info.NodeId = NodeName(i);
      info.MonitoringAddr = {.Ip = "127.0.0.1", .Port = monitors.back()->port()};
      Check(engine->Replace(info));
      reg.NodeSet(NodeName(i), core::NodeUp);
      reg.NodeSet(NodeName(i), balancer::NodeUpStable);
    }
    for (int v = 0; v < kVolumes; v++) {
      core::Volume vol;
      vol.VolumeID = base::Sprintf("vol-%04d", v);
      vol.TargetGroup = tg->Id;
      vol.Epoch = 1;
      vol.AddTPG(0, core::ActiveOptimized);
      for (int i = 1; i < kNodes; i++) vol.AddTPG(i, core::Standby);
      vol.SetPreferred(core::TPGName(0));
      Check(engine->Put(vol));
    }
    Check(agent->Start(engine.get()));
    reg.VolumesInTransitionReset();  // as if every path had been pushed already
  }
  ~Setup() {
    assignment.reset();
    agent->Stop();
    engine->Stop();
  }

  standin::LocalCluster cluster{"assign-bench"};
  std::unique_ptr<core::Engine> engine;
  balancer::Registry reg{balancer::RegistryOptions{.client_timeout = std::chrono::seconds(30)}};
  manager::Metrics metrics;
  std::unique_ptr<manager::kvAgent> agent = manager::newKvAgentWithWatcher(
      nullptr, reg, manager::KeysOnlyWatcher(), &metrics);
  Revoker revoker;
  std::vector<std::unique_ptr<Monitor>> monitors;
  std::unique_ptr<manager::Assignment> assignment = std::make_unique<manager::Assignment>(
      *agent, reg, revoker, manager::AssignmentOptions{.metrics = &metrics});
};

void BM_FailoverOf1000Volumes(benchmark::State& state) {
  core::Log().SetLevel(base::Level::kError);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Setup>();
    s->reg.NodeSet(NodeName(0), core::NodeDown);
    state.ResumeTiming();
    Check(s->assignment->assign());
    state.PauseTiming();
    if (!s->reg.VolumeListAO(NodeName(0)).empty()) std::abort();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kVolumes);
}
BENCHMARK(BM_FailoverOf1000Volumes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
