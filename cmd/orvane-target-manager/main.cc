// orvane-target-manager: the target manager daemon. Takes no arguments; waits idle until its
// node's metadata server is the cluster's master, then manages the volumes' active paths and
// reservations until mastership goes or SIGINT or SIGTERM stops it, also while it starts.
// SIGHUP is logged and ignored: the settings are read at start only.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/malloc.h"
#include "base/process.h"
#include "pkg/core/daemon_exit.h"
#include "pkg/core/log.h"
#include "pkg/core/stop_signals.h"
#include "pkg/manager/manager.h"
#include "tolmar2/pkg/logging/logging.h"

namespace {

constexpr char kUsage[] =
    "usage: orvane-target-manager (no arguments: it reads /etc/orvane/host_id and "
    "/etc/orvane/iscsi/config.json)\n";

// Holds the HA library's standard-error lines while the daemon starts, so that a failed start
// says its cause (which names the cluster and the file) before the library's lines about it,
// which name only an error code. Bounded: past kHeldLines the lines go out as they come.
class HeldWriter : public base::LogWriter {
 public:
  explicit HeldWriter(std::shared_ptr<base::LogWriter> out) : out_(std::move(out)) {}
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (holding_ && lines_ < kHeldLines) {
      held_.append(data);
      lines_++;
      return nullptr;
    }
    return out_->Write(data);
  }
  // Writes what was held and lets every later line through.
  void Release() {
    std::lock_guard lock(mu_);
    if (!held_.empty()) base::IgnoreError(out_->Write(held_));  // stderr: nowhere else to tell
    held_.clear();
    holding_ = false;
  }

 private:
  static constexpr int kHeldLines = 256;
  const std::shared_ptr<base::LogWriter> out_;
  std::mutex mu_;
  std::string held_;
  int lines_ = 0;
  bool holding_ = true;
};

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
  base::BoundMallocArenas();  // before any thread takes an arena of its own
  // Before any task starts, so that every thread inherits the mask.
  core::BlockStopSignals();
  core::StopSignals signals;
  core::LogExitOnFatal();

  auto held = std::make_shared<HeldWriter>(tolmar2::logging::Logger().GetOutput());
  tolmar2::logging::Logger().SetOutput(held);
  manager::Manager m;
  if (auto err = m.Start(signals.Startup())) {
    if (signals.Stopping()) {
      held->Release();
      m.Stop();
      // Asked to stop while it waited for the cluster: a stop like any other.
      core::Log().Infof("Start ended by the stop signal: %v", err);
      core::ExitDaemon(0);
    }
    core::FailDaemon(err, [&] { held->Release(); });
  }
  held->Release();
  signals.Started();
  signals.Wait();
  m.Stop();
  core::ExitDaemon(0);
}
