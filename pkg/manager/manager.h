// The target manager daemon as a whole: it waits idle until the HA agent says this node's metadata
// server is the cluster's master, then activates (connects its session to that server, serves its
// REST routes on a free port, publishes the address in the discovery record, loads and watches
// "/tcm", pings the monitors) and turns key-value and HA events into assignment tasks until
// mastership goes; then it returns to idle.
//
//   manager::Manager m;                 // production paths and the system clock
//   if (auto err = m.Start(startup)) ...  // exit 255; 0 when startup ended (a stop signal)
//   ... a signal ...
//   m.Stop();                           // exit 0
//
// Tasks: one mode task runs the idle loop and the active loop in turn (each ends by handing over
// to the other), so exactly one of them runs; the HA agent's task; while active the task loop,
// the key-value agent's watch task, the pinger and the REST server's request tasks. The mode task
// owns the session's connection, the REST server and the agents' active state; Stop touches them
// only after the mode task ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/balancer/registry.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/instance_lock.h"
#include "pkg/core/kvio.h"
#include "pkg/core/node.h"
#include "pkg/manager/assign.h"
#include "pkg/manager/ha_agent.h"
#include "pkg/manager/kv_agent.h"
#include "pkg/manager/metrics.h"
#include "pkg/manager/parallel.h"
#include "pkg/rest/server.h"
#include "pkg/volmgr/volmgr.h"

namespace manager {

inline constexpr char kManagerLogFile[] = "orvane-target-manager.log";
// Read at activation to see that the store answers; no key lives there.
inline constexpr char kProbePrefix[] = "/nosuchprefix";
inline constexpr auto kActivationRetry = std::chrono::seconds(1);
// How long an unlock keeps retrying a monitor's cache invalidation at most between two tries.
inline constexpr auto kInvalidateRetry = std::chrono::seconds(1);

// What the reservation handlers and the volume read answer while the manager is not active.
extern const base::Error inactiveErr;

// What the active loop schedules for an event, in order. Distribute is scheduleDistribute (assign,
// then distribute), AssignAsap scheduleAssignAsap (the running task gives up first).
enum class Scheduled { Assign, AssignAsap, Distribute, UpdateOffline };
std::vector<Scheduled> ScheduleFor(const KVEvent& ev);
// EventCeaseMaster schedules nothing (the loop deactivates); a heartbeat other than OK is a
// broken invariant.
std::vector<Scheduled> ScheduleFor(const HaEvent& ev);

// The discovery record's "Ip" of the session's local address ("10.0.0.5:45678" -> "10.0.0.5";
// an IPv6 address loses its brackets).
std::string ManagerIp(std::string_view local_addr);

// Construction settings; the defaults are the production ones.
struct ManagerOptions {
  // Host id and configuration files, the cluster clients' settings.
  core::EngineOptions engine;
  std::string log_file = kManagerLogFile;
  HaAgentOptions ha;
  // The volume image manager's paths and runner.
  volmgr::Options volumes;
  // Replaces the volume image manager when set (tests). Not owned.
  const VolumeRevoker* revoker = nullptr;
  // Where the metrics are registered and which "/metrics" serves; the default registry when
  // null. Not owned.
  base::metrics::Registry* metrics_registry = nullptr;
  // The manager's metrics record; stats() when null. Not owned.
  Metrics* metrics = nullptr;
  // Activation retries, pings, task hold-offs, reservation times; the system clock when null.
  // Not owned.
  base::Clock* clock = nullptr;
  // Where the REST server listens while active.
  std::string listen_addr = ":0";
  // Where the node's manager lock is taken (core::TakeInstanceLock), made when missing.
  std::string run_dir = core::kRunDir;
};

class Manager : public rest::ManagerListener {
 public:
  explicit Manager(ManagerOptions options = {});
  // Stop, when started.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds the parts, starts the HA agent and the idle loop; the log file is opened only once the
  // node's manager lock is held (before it the program log stays on standard error). The end of
  // ctx ends a start that waits for the cluster at once, with a failure (the daemon asked to
  // stop while it starts); ended later, it ends the HA loop. Once.
  base::Error Start(const base::Context& ctx = base::Background());
  // Stops the HA agent and the mode task, deactivates when active, unregisters the metrics.
  void Stop();

  bool IsActive() const { return is_active_.load(); }

  // REST handlers.
  void DetachVolume(rest::ResponseWriter& w, rest::Request& r) override;
  void Dump(rest::ResponseWriter& w, rest::Request& r) override;
  void GetVolume(rest::ResponseWriter& w, rest::Request& r) override;
  void PrRead(rest::ResponseWriter& w, rest::Request& r) override;
  void PrWriteLock(rest::ResponseWriter& w, rest::Request& r) override;
  void PrWriteUnlock(rest::ResponseWriter& w, rest::Request& r) override;

  // For tests and the dump: the parts as Start built them.
  balancer::Registry& registry() { return *reg_; }
  HaAgent& ha() { return ha_; }
  core::Engine* engine() { return eng_.get(); }
  kvAgent* kva() { return kva_.get(); }
  TaskBudget& budget() { return budget_; }
  // The port the REST server listens on while active, 0 otherwise.
  int port() const { return port_.load(); }

 private:
  // The mode task: idle and active in turn until stopped.
  void Run(const base::Context& ctx);
  // True when it handed over to the active loop, false when stopped.
  bool idle_process(const base::Context& ctx);
  // True when it handed over to the idle loop, false when stopped (still active then).
  bool process(const base::Context& ctx);
  void Apply(const std::vector<Scheduled>& todo);
  base::Error becomeActive(const std::string& mds_addr);
  void becomeIdle();
  int listen();
  // No new requests; running ones go on.
  void ShutdownServer();
  // ShutdownServer, then releases the server, which waits for its running handlers.
  void ReleaseServer();
  void StopEngine();
  void logPing(const std::string& node_id, const base::Error& err);
  std::string getHaStatus();
  void putHaStatus(const std::string& status);

  // A call of a request on the session: refused with inactiveErr once deactivation began (a
  // request may outlive the active period by its last second, and must not write for a manager
  // that is no longer the master's).
  template <class F>
  base::Error Store(F&& fn) {
    base::ReaderMutexLock lock(store_mu_);
    if (!store_open_) return inactiveErr;
    return fn();
  }

  // Reservation service.
  // Waits until every other live monitor dropped its cache or counts as down.
  void invalidateReservationCache(const std::string& volume_id, const std::string& requestor);
  void invalidateOnNode(const base::Context& ctx, const std::string& node_id,
                        const std::string& volume_id);
  base::Error doInvalidateOnNode(const std::string& node_id, const std::string& volume_id);
  // Null for a reservation request from the address the store publishes for node, the node it
  // names; Permission otherwise.
  base::Error FromNode(const rest::Request& r, const std::string& node);
  base::Time Now() const;

  // Constant after construction.
  const ManagerOptions options_;
  base::Clock& clock_;
  Metrics& metrics_;
  base::metrics::Registry& metrics_registry_;
  // The servers' refused requests, registered beside metrics_.
  const std::shared_ptr<base::metrics::Counter> refused_ =
      rest::NewRefusedRequestsCounter(kMetricsNamespace);

  // The helper tasks of every fan-out: revocations, pushes and cache invalidations.
  TaskBudget budget_;

  // Built by Start, constant after it (their active state belongs to the mode task).
  std::shared_ptr<core::Engine> eng_;
  std::unique_ptr<volmgr::VolumeMgr> vm_;
  const VolumeRevoker* revoker_ = nullptr;
  std::unique_ptr<kvAgent> kva_;
  std::unique_ptr<core::KVIO> kvio_;
  std::unique_ptr<Assignment> assign_;
  // Reset (not replaced) when leaving active mode; the agents hold it by reference.
  const std::shared_ptr<balancer::Registry> reg_;
  HaAgent ha_;

  // Signs the requests to the monitors and checks those the server takes; made by Start, its
  // keys read at every activation.
  std::shared_ptr<rest::Authenticator> auth_;
  // Mode task only (Stop uses them after the task ended).
  std::unique_ptr<rest::Server> server_;
  bool server_shut_ = false;
  std::optional<core::NodeInfo> ni_;

  // Read by the REST handlers while the mode task writes them.
  std::atomic<bool> is_active_{false};
  std::atomic<int> port_{0};

  // The active period's context: cancelled when deactivation begins, so that nothing a request
  // waits for outlasts the period (an unlock's invalidation retries).
  base::Mutex period_mu_;
  base::Context period_ctx_ ORV_GUARDED_BY(period_mu_);
  base::CancelFunc period_cancel_ ORV_GUARDED_BY(period_mu_);
  base::Context PeriodContext() {
    base::MutexLock lock(period_mu_);
    return period_ctx_;
  }
  // Closes the store to requests (waiting for the calls in flight), then ends the context.
  void EndPeriod() {
    {
      base::WriterMutexLock lock(store_mu_);
      store_open_ = false;
    }
    base::MutexLock lock(period_mu_);
    period_cancel_();
  }

  // Open while the session is connected.
  base::SharedMutex store_mu_;
  bool store_open_ ORV_GUARDED_BY(store_mu_) = false;

  base::Mutex start_mu_;
  bool started_ ORV_GUARDED_BY(start_mu_) = false;
  // This node's one manager, from Start to the process's end.
  std::unique_ptr<core::InstanceLock> lock_ ORV_GUARDED_BY(start_mu_);
  bool registered_ ORV_GUARDED_BY(start_mu_) = false;
  base::Task mode_task_;
};

}  // namespace manager
