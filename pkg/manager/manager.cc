#include "pkg/manager/manager.h"

#include <utility>
#include <variant>

#include "base/malloc.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/client.h"
#include "pkg/rest/cluster_key.h"
#include "pkg/watcher/watcher.h"

namespace manager {

namespace halib = tolmar2::halib;

const base::Error inactiveErr =
    core::ErrorWithCode(core::ExitCode::Unknown, "manager service is inactive");

namespace {

balancer::RegistryOptions RegistryOptionsOf(const ManagerOptions& o) {
  return {.client_timeout = std::chrono::seconds(1), .clock = o.clock};
}

HaAgentOptions HaOptionsOf(const ManagerOptions& o) {
  HaAgentOptions ha = o.ha;
  if (!ha.metrics) ha.metrics = o.metrics;
  return ha;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      metrics_(options_.metrics ? *options_.metrics : stats()),
      metrics_registry_(options_.metrics_registry ? *options_.metrics_registry
                                                  : base::metrics::DefaultRegistry()),
      reg_(std::make_shared<balancer::Registry>(RegistryOptionsOf(options_))),
      ha_(HaOptionsOf(options_)) {
  auto ended = base::WithCancel(base::Background());
  ended.cancel();
  period_ctx_ = ended.ctx;
  period_cancel_ = ended.cancel;
}

Manager::~Manager() { Stop(); }

base::Error Manager::Start(const base::Context& ctx) {
  base::MutexLock lock(start_mu_);
  if (started_) return base::NewError("manager: started already");
  started_ = true;
  // The log file only once the lock is ours: it belongs to the manager that holds it.
  eng_ = core::LoadEngine(options_.engine);
  // Before the store and the HA loop: a second manager on the node must not go active beside
  // the running one.
  if (auto err = core::MakeRunDir(options_.run_dir)) {
    return base::NewError(
        base::Sprintf("Failed to create directory %s - %v", options_.run_dir, err));
  }
  auto [held, lerr] =
      core::TakeInstanceLock(options_.run_dir, core::kManagerLockFile, "orvane-target-manager");
  if (lerr) return lerr;
  lock_ = std::move(held);
  eng_->OpenLogFile(options_.log_file);
  core::Log().Infof("Starting orvane target manager");
  if (auto err = metrics_.Register(metrics_registry_)) return err;
  if (auto err = metrics_registry_.Register(refused_)) {
    metrics_.Unregister(metrics_registry_);
    return err;
  }
  registered_ = true;
  if (options_.revoker) {
    revoker_ = options_.revoker;
  } else {
    auto [vm, err] = volmgr::NewVolumeMgr({.ClusterName = eng_->Config.ClusterName,
                                           .RootDirRelative = eng_->Config.VolumesRoot,
                                           .HostId = "",
                                           .SupportSparse = false,
                                           .RequireMount = false},
                                          options_.volumes);
    if (err) return err;
    vm_ = std::move(vm);
    revoker_ = vm_.get();
  }
  kva_ = newKvAgentWithWatcher(eng_.get(), *reg_, KeysOnlyWatcher(), &metrics_);
  kvio_ = std::make_unique<core::KVIO>(eng_.get());
  auth_ = std::make_shared<rest::Authenticator>(rest::StoreKeySource(*eng_), &clock_);
  assign_ = std::make_unique<Assignment>(
      *kva_, *reg_, *revoker_,
      AssignmentOptions{.clock = &clock_,
                        .metrics = &metrics_,
                        .budget = &budget_,
                        .failback_wait = std::chrono::seconds(eng_->Config.HANodeUpGracePeriod),
                        .on_idle = base::ReturnFreedMemory});
  if (auto err = ha_.Start(
          eng_->Config, reg_, [this] { return getHaStatus(); },
          [this](const std::string& s) { putHaStatus(s); }, ctx)) {
    // Asked to stop: the cluster is not to blame.
    if (ctx.IsDone()) return err;
    // The HA loop's connection failed: name the cluster and where it is set.
    return eng_->ClusterConnectError(err, "Can't connect to");
  }
  mode_task_.Start("mgr-mode", [this](const base::Context& ctx) { Run(ctx); });
  return nullptr;
}

void Manager::Stop() {
  base::MutexLock lock(start_mu_);
  if (!started_) return;
  ha_.Stop();
  mode_task_.Stop();
  if (is_active_.load()) becomeIdle();
  if (registered_) {
    metrics_.Unregister(metrics_registry_);
    metrics_registry_.Unregister(refused_);
    registered_ = false;
  }
  started_ = false;
}

void Manager::Run(const base::Context& ctx) {
  while (idle_process(ctx) && process(ctx)) {
  }
}

bool Manager::idle_process(const base::Context& ctx) {
  core::Log().Infof("Enter idle process");
  bool pending = false;
  std::optional<HaEvent> last;
  std::unique_ptr<base::Timer> tick;
  while (true) {
    std::optional<HaEvent> ev;
    bool ticked = false;
    base::Select sel(ctx);
    sel.Recv(ha_.Channel(), [&](HaEvent e) { ev = std::move(e); });
    if (tick) sel.OnTimer(*tick, [&](base::TimePoint) { ticked = true; });
    if (sel.Wait().cancelled) return false;
    if (ev) {
      core::Log().Infof("idle mode HA event: %s", HaEventTypeName(*ev));
      if (std::holds_alternative<halib::EventBecomeMaster>(*ev)) {
        if (!pending) tick = clock_.NewTimer(std::chrono::nanoseconds(0));
        pending = true;
        last = std::move(ev);
      } else if (std::holds_alternative<halib::EventCeaseMaster>(*ev)) {
        // A mastership that did not end active leaves no node status behind, as one that did:
        // a node that dies before the next mastership would stay up in the registry, and its
        // crash be dropped as recovered. The agent sets no status until it has the answer.
        reg_->Reset();
        // The agent waits for this answer before anything else, and the queue holds one.
        if (ha_.ResponseChannel().Send(halib::EventCeaseMaster{}, ctx) != base::ChanStatus::kOk) {
          return false;
        }
        last = std::move(ev);
      }
      continue;
    }
    if (!ticked) continue;
    tick.reset();
    if (auto* bm = last ? std::get_if<halib::EventBecomeMaster>(&*last) : nullptr) {
      if (auto err = becomeActive(bm->MasterEndpoint)) {
        core::Log().Errorf("Failed to become active: %v. Retry in 1 sec", err);
        tick = clock_.NewTimer(kActivationRetry);
        continue;
      }
      if (ha_.ResponseChannel().Send(*bm, ctx) != base::ChanStatus::kOk) return false;
      return true;
    }
    core::Log().Infof("Giving up becoming active");
    pending = false;
  }
}

bool Manager::process(const base::Context& ctx) {
  core::Log().Infof("Enter manager process");
  assign_->scheduleAssign();
  assign_->scheduleUpdateOffline();
  // The agent's event channel of this active period; closed by the agent's Stop.
  std::shared_ptr<KVEventChan> kvch = kva_->Channel();
  while (true) {
    std::optional<KVEvent> kv;
    std::optional<HaEvent> ha;
    base::Select sel(ctx);
    bool kv_closed = false;
    if (kvch) {
      sel.Recv(*kvch, [&](std::optional<KVEvent> e) {
        kv = std::move(e);
        kv_closed = !kv;
      });
    }
    sel.Recv(ha_.Channel(), [&](HaEvent e) { ha = std::move(e); });
    if (sel.Wait().cancelled) return false;
    if (kv_closed) kvch.reset();  // only our own deactivation closes it
    if (kv) {
      core::Log().Infof("KV event: %s", KVEventTypeName(*kv));
      Apply(ScheduleFor(*kv));
    }
    if (ha) {
      core::Log().Infof("HA event: %s", HaEventTypeName(*ha));
      Apply(ScheduleFor(*ha));
      if (std::holds_alternative<halib::EventCeaseMaster>(*ha)) {
        becomeIdle();
        if (ha_.ResponseChannel().Send(halib::EventCeaseMaster{}, ctx) != base::ChanStatus::kOk) {
          return false;
        }
        return true;
      }
    }
  }
}

void Manager::Apply(const std::vector<Scheduled>& todo) {
  for (Scheduled s : todo) {
    switch (s) {
      case Scheduled::Assign:
        assign_->scheduleAssign();
        break;
      case Scheduled::AssignAsap:
        assign_->scheduleAssignAsap();
        break;
      case Scheduled::Distribute:
        assign_->scheduleDistribute();
        break;
      case Scheduled::UpdateOffline:
        assign_->scheduleUpdateOffline();
        break;
    }
  }
}

std::vector<Scheduled> ScheduleFor(const KVEvent& ev) {
  using S = Scheduled;
  return std::visit(
      [](const auto& e) -> std::vector<Scheduled> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, KVEventVolumeAdded> ||
                      std::is_same_v<E, KVEventVolumeUnassigned>) {
          return {S::Assign};
        } else if constexpr (std::is_same_v<E, KVEventVolumeRemoved>) {
          return {};
        } else if constexpr (std::is_same_v<E, KVEventNodeDisabled>) {
          return {S::Assign, S::UpdateOffline};
        } else {  // a group started, a node enabled
          return {S::Distribute, S::UpdateOffline};
        }
      },
      ev);
}

std::vector<Scheduled> ScheduleFor(const HaEvent& ev) {
  using S = Scheduled;
  if (std::holds_alternative<CrashEvent>(ev)) return {S::AssignAsap, S::UpdateOffline};
  if (std::holds_alternative<NodeStableEvent>(ev)) return {S::Distribute, S::UpdateOffline};
  if (auto* hb = std::get_if<halib::EventHeartbeat>(&ev)) {
    if (hb->Status != halib::HeartbeatOK) {
      core::Bug("Unexpected HA event: {%d %s}", static_cast<int>(hb->Status), hb->NodeId);
    }
    return {S::Assign};
  }
  return {};
}

std::string ManagerIp(std::string_view local_addr) {
  auto [portal, err] = core::ParsePortal(local_addr);
  if (err) return std::string(local_addr.substr(0, local_addr.find(':')));
  return portal.Addr;
}

base::Error Manager::becomeActive(const std::string& mds_addr) {
  if (auto err = eng_->Start2(mds_addr)) return err;
  // Before listening: no request is taken without a proof checked against the cluster's key.
  if (auto err = auth_->Load()) {
    core::Log().Errorf("%v", err);
    eng_->Stop();
    return err;
  }
  {
    base::MutexLock lock(period_mu_);
    auto period = base::WithCancel(base::Background());
    period_ctx_ = period.ctx;
    period_cancel_ = period.cancel;
  }
  {
    base::WriterMutexLock lock(store_mu_);
    store_open_ = true;
  }
  ni_.emplace();
  ni_->NodeId = std::string(core::ManagerNodeId);
  const int port = listen();
  auto fail = [&](base::Error err) {
    ReleaseServer();
    StopEngine();
    return err;
  };
  auto probe = eng_->GetWithPrefix(kProbePrefix);
  if (probe.err && !core::IsNotExist(probe.err)) {
    core::Log().Errorf("Failed to connect to kvstore: %v", probe.err);
    return fail(probe.err);
  }
  auto [local, lerr] = eng_->GetLocalAddr();
  if (lerr) {
    core::Log().Errorf("Failed to get local address: %v", lerr);
    return fail(lerr);
  }
  ni_->MonitoringAddr.Ip = ManagerIp(local);
  ni_->MonitoringAddr.Port = port;
  // The monitors take pushes, pings and invalidations only from the published address.
  reg_->SetClientOptions(rest::ClientOptions{.signer = auth_, .local_ip = ni_->MonitoringAddr.Ip});
  if (auto err = eng_->Replace(*ni_)) return fail(err);
  if (auto err = kva_->Start(eng_.get())) return fail(err);
  reg_->PingerStart(core::PingPeriod, [this](const std::string& node, const base::Error& err) {
    logPing(node, err);
  });
  is_active_.store(true);
  metrics_.is_active->Set(1);
  return nullptr;
}

void Manager::becomeIdle() {
  is_active_.store(false);
  EndPeriod();
  metrics_.is_active->Set(0);
  // The event loop has ended: a responder still waiting to hand it an event holds the agent's
  // lock that the running task waits for, and the task loop's stop would wait for ever.
  kva_->CloseEvents();
  assign_->Stop();
  // No new requests from here on; the ones running end by themselves (an unlock's invalidations
  // once the registry is reset) before the server is released.
  ShutdownServer();
  kva_->Stop();
  // Only now: until the running task ended its pushes counted down, and until the watch ended
  // new volumes counted up.
  metrics_.offline_volumes->Set(0);
  // No ping falls due from here on, so none reads the cluster key from the ended session; the
  // session ends before the pings and handlers are waited for: a read the store no longer
  // answers (the store this mastership lost) ends only with it.
  reg_->PingerRequestStop();
  StopEngine();
  reg_->PingerStop();
  reg_->Reset();
  ReleaseServer();
  ORV_TEST_HOOK("manager.idle.engine_stopped");
}

int Manager::listen() {
  rest::ServerOptions o;
  o.clock = &clock_;
  o.members = &reg_->Members();
  server_ = rest::NewManagerServer(*this, std::move(o));
  server_->RequireAuth(auth_.get());
  server_->CountRefusals(refused_.get());
  // A page of every path's state is megabytes, gathered from many small pieces: their memory
  // goes back once it is written.
  server_->WithPrometheusHandler(
      [page = rest::PrometheusHandler(metrics_registry_)](rest::ResponseWriter& w,
                                                          rest::Request& r) {
        page(w, r);
        base::ReturnFreedMemory();
      });
  auto [port, err] = server_->Listen(options_.listen_addr);
  if (err) core::Log().Fatalf("Failed to listen: %v", err);
  port_.store(port);
  return port;
}

void Manager::ShutdownServer() {
  if (!server_ || server_shut_) return;
  server_shut_ = true;
  base::IgnoreError(server_->Shutdown());  // logged by the server; the release waits anyway
}

void Manager::ReleaseServer() {
  ShutdownServer();
  server_.reset();
  server_shut_ = false;
  port_.store(0);
}

void Manager::StopEngine() {
  EndPeriod();
  eng_->Stop();
}

void Manager::logPing(const std::string& node_id, const base::Error& err) {
  assign_->logOutRequest(node_id, "Ping", std::string(kNoNode), nullptr, err);
}

std::string Manager::getHaStatus() {
  return GetHaStatus(is_active_.load(), [this](std::string_view key) {
    base::Result<std::string> r;
    r.err = Store([&] {
      r = eng_->GetRaw(key);
      return r.err;
    });
    return r;
  });
}

void Manager::putHaStatus(const std::string& status) {
  PutHaStatus(
      is_active_.load(),
      [this](std::string_view key, std::string_view value) {
        return Store([&] { return eng_->PutRaw(key, value); });
      },
      status);
}

base::Time Manager::Now() const { return base::Time::FromTimePoint(clock_.Now()); }

}  // namespace manager
