// orvane-target-monitor: the target monitor daemon of every storage node. Takes no arguments;
// mirrors the stored configuration into the node's kernel target and serves the manager and the
// tool until SIGINT or SIGTERM stops it, also while it starts. SIGHUP is logged and ignored: the
// settings are read at start only.
#include <cstdio>
#include <string>

#include "base/malloc.h"
#include "base/process.h"
#include "pkg/core/daemon_exit.h"
#include "pkg/core/log.h"
#include "pkg/core/stop_signals.h"
#include "pkg/monitor/monitor.h"

namespace {

constexpr char kUsage[] =
    "usage: orvane-target-monitor (no arguments: it reads /etc/orvane/host_id and "
    "/etc/orvane/iscsi/config.json)\n";

}  // namespace

int main(int argc, char**) {
  // Refused before anything starts, is made or is logged.
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    base::ExitProcess(2);
  }
  // Its connections and files are bounded by its own limits, not by the default soft one; where
  // it cannot be raised the daemon serves within it.
  base::IgnoreError(base::RaiseOpenFileLimit());
  base::BoundMallocArenas();  // before any thread takes an arena of its own
  // Before any task starts, so that every thread inherits the mask: no signal ends the daemon
  // without its clean-up (port file, heartbeat key).
  core::BlockStopSignals();

  core::StopSignals signals;
  core::LogExitOnFatal();
  auto [m, err] = monitor::NewMonitor();
  if (err) core::FailDaemon(err);
  m->BeginGracePeriod(signals.Startup());
  // A signal during the grace period: nothing was started.
  if (signals.Stopping()) core::ExitDaemon(0);
  if (auto serr = m->Start(signals.Startup())) {
    if (signals.Stopping()) {
      // Asked to stop while it waited for the cluster: the start undid what it had begun.
      core::Log().Infof("Start ended by the stop signal: %v", serr);
      core::ExitDaemon(0);
    }
    core::FailDaemon(serr);
  }
  signals.Started();
  signals.Wait();
  m->Stop();
  core::ExitDaemon(0);
}
