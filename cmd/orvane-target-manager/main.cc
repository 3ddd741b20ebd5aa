// orvane-target-manager: the target manager daemon. Takes no arguments; waits idle until its
// node's metadata server is the cluster's master, then manages the volumes' active paths and
// reservations until mastership goes or SIGINT or SIGTERM stops it, also while it starts.
// SIGHUP is logged and ignored: the settings are read at start only.
#include <cstdio>
#include <string>

#include "base/process.h"
#include "pkg/core/log.h"
#include "pkg/core/log_bridge.h"
#include "pkg/core/stop_signals.h"
#include "pkg/manager/manager.h"

namespace {

constexpr char kUsage[] =
    "usage: orvane-target-manager (no arguments: it reads /etc/orvane/host_id and "
    "/etc/orvane/iscsi/config.json)\n";

[[noreturn]] void Exit(int code) {
  core::Log().Infof("Exited with code %d", code);
  base::ExitProcess(code == 0 ? 0 : 255);
}

}  // namespace

int main(int argc, char**) {
  // Refused before anything starts or is logged: on a configured node a mistyped option would
  // otherwise make this node's manager the active one.
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    base::ExitProcess(2);
  }
  // Its connections and files are bounded by its own limits, not by the default soft one; where
  // it cannot be raised the daemon serves within it.
  base::IgnoreError(base::RaiseOpenFileLimit());
  // Before any task starts, so that every thread inherits the mask.
  core::BlockStopSignals();
  core::StopSignals signals;

  manager::Manager m;
  if (auto err = m.Start(signals.Startup())) {
    if (signals.Stopping()) {
      m.Stop();
      // Asked to stop while it waited for the cluster: a stop like any other.
      core::Log().Infof("Start ended by the stop signal: %v", err);
      Exit(0);
    }
    // The storage library's account of the failure goes first.
    core::DrainLibraryLog();
    core::Log().Errorf("%v", err);
    std::fputs((err->Text() + "\n").c_str(), stderr);
    Exit(-1);
  }
  signals.Started();
  signals.Wait();
  m.Stop();
  Exit(0);
}
