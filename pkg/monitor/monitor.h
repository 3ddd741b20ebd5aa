// The target monitor daemon as a whole: the cluster session, the node's applied kernel state,
// the root watcher and the REST server, with the liveness and node-information records it keeps
// alive, the port file the tool reads and the heartbeat key the cluster file system's client
// keeps alive.
//
//   auto [m, err] = monitor::NewMonitor();                      // exit 255
//   m->BeginGracePeriod(ctx);                                   // a signal: exit 0, no start
//   if (auto err = m->Start(startup)) ...                       // exit 255; 0 when stopped
//   ... a signal ...
//   m->Stop();                                                  // exit 0
//
// Tasks: the caller's (construction, grace period, start, stop), the keep-alive task, the REST
// server's request tasks, the watchers' tasks and the session's event loop. After Start the
// keep-alive task is the only writer of the two records.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/metrics/metrics.h"
#include "base/task.h"
#include "pkg/core/engine.h"
#include "pkg/core/instance_lock.h"
#include "pkg/core/node.h"
#include "pkg/monitor/ha_keys.h"
#include "pkg/monitor/handlers.h"
#include "pkg/monitor/keepalive.h"
#include "pkg/monitor/redirect_auth.h"
#include "pkg/monitor/root_watcher.h"
#include "pkg/rest/members.h"
#include "pkg/rest/server.h"
#include "pkg/state/state.h"

namespace monitor {

inline constexpr char kMonitorLogFile[] = "orvane-target-monitor.log";
inline constexpr char kPortFileName[] = ".monitor_port";
// How often what a group's removal left in the kernel is taken out again, and a group whose
// read failed read again.
inline constexpr std::chrono::seconds kLeftoverRetryPeriod{60};
// How soon the grace period tries again to set offline the paths that did not go.
inline constexpr std::chrono::seconds kGraceRetryPeriod{5};

using core::MakeRunDir;

// Writes the port's decimal digits, and nothing else, to dir/.monitor_port with mode 0644: a
// temporary file in dir renamed over it, so that a link planted there is replaced, never
// followed.
base::Error WritePortFile(const std::string& dir, int port);

// "10.0.0.5:45678" -> "10.0.0.5"; "[fd00::5]:45678" -> "fd00::5".
std::string HostOfAddr(const std::string& addr);

// Construction settings; the defaults are the node's.
struct MonitorOptions {
  core::EngineOptions engine;
  std::string log_file = kMonitorLogFile;
  state::Options state;
  // The port file's directory; the state's run directory when empty.
  std::string run_dir;
  // Where the cluster file system's mount point is found (the HA key file).
  std::string mounts_file = std::string(core::kProcMounts);
  // The grace period, keep-alive and the watchers' retries; the system clock when null.
  base::Clock* clock = nullptr;
  // Where the kernel statistics are registered and which "/metrics" serves; the default
  // registry when null. Not owned.
  base::metrics::Registry* metrics_registry = nullptr;
};

class Monitor {
 public:
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Returns when the configured grace period has passed or ctx ended; every known path is
  // offline meanwhile. Nothing happens with no grace period.
  void BeginGracePeriod(const base::Context& ctx);
  // Connects, publishes, reconciles, watches and registers the heartbeat key. On failure the
  // steps' clean-up ran; the process is meant to exit. The end of ctx ends a start that waits
  // for the cluster at once, with a failure (the daemon asked to stop while it starts); the port
  // file then goes too, as at a stop. The session runs under ctx: ended after a successful
  // start, it ends the session's calls, and Stop is to follow.
  base::Error Start(const base::Context& ctx = base::Background());
  // The reverse of a successful Start.
  void Stop();

  // For tests.
  core::Engine& engine() { return *eng_; }
  state::State& state() { return *state_; }
  int port() const { return port_; }

 private:
  friend base::Result<std::unique_ptr<Monitor>> NewMonitor(MonitorOptions options);
  explicit Monitor(MonitorOptions options);

  // ctx: the start's, whose end is the daemon's own stop.
  base::Error start(const base::Context& ctx);
  int listen(const std::string& addr);
  void updateMonitoringAddr();
  std::string RunDir() const;
  // So that the tool finds no port of a monitor that is gone.
  void removePortFile() const;

  // Constant after construction.
  const MonitorOptions options_;
  // Held for the process's life: this node's one monitor.
  std::unique_ptr<core::InstanceLock> lock_;
  base::Clock& clock_;
  base::metrics::Registry& metrics_registry_;
  // The nodes' and the manager's published addresses, which the state tells it and the server
  // serves first at its connection bound; outlives both.
  rest::ClusterMembers members_;

  std::unique_ptr<core::Engine> eng_;
  std::optional<HAKey> haKey_;
  std::unique_ptr<state::State> state_;
  // Written by start; then by the keep-alive task only.
  core::NodeTTL node_;
  core::NodeInfo nodeinfo_;
  std::unique_ptr<RootWatcher> w_;
  // Before the server, which is destroyed first and waits for its handlers.
  std::unique_ptr<Handlers> handlers_;
  // Checks the proofs of the requests the server takes; made at Start.
  std::unique_ptr<rest::Authenticator> auth_;
  // The redirect targets' CHAP users and the proxies' logins, after the cluster key; made at
  // Start, before the state starts.
  std::unique_ptr<RedirectAuthKeeper> redirect_auth_;
  std::unique_ptr<rest::Server> server_;
  int port_ = 0;
  std::unique_ptr<KeepAlive> keepalive_;
  // Retries what removals left in the kernel and the group reads that failed: a task of its
  // own, since a target's deletion may wait for its sessions and must not hold up the
  // keep-alive.
  base::Task leftovers_;
  std::shared_ptr<base::metrics::Collector> collector_;
  // The server's refused requests, registered from start to stop.
  const std::shared_ptr<base::metrics::Counter> refused_ =
      rest::NewRefusedRequestsCounter("orvane_target_monitor");
  bool refused_registered_ = false;
  bool started_ = false;
};

// Loads the host id and configuration (ending the process when either cannot be read), makes
// the run directory (MakeRunDir), takes the node's monitor lock in it (core::TakeInstanceLock:
// refused while another monitor holds it), opens the log and builds the node's state. No Monitor
// is handed out when the directory, the lock or the state fails; before the lock the program
// log is left where it was (standard error).
base::Result<std::unique_ptr<Monitor>> NewMonitor(MonitorOptions options = {});

}  // namespace monitor
