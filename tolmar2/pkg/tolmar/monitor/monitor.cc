// The package's constructors live here with its start-up values: every program that uses the
// package calls one of them, which links this file and so runs its start-up.
#include "tolmar2/pkg/tolmar/monitor/monitor.h"

#include "tolmar2/pkg/tolmar/monitor/crash_processor.h"
#include "tolmar2/pkg/tolmar/monitor/local_storage_monitor.h"

namespace tolmar2::tolmar::monitor {

const std::shared_ptr<config::global::Monitor>& globalConfigMonitor() {
  // Never destroyed: a package value lives as long as the process.
  static const auto* m = new std::shared_ptr<config::global::Monitor>(config::global::NewMonitor());
  return *m;
}

namespace {
[[maybe_unused]] const bool kPackageStarted = (globalConfigMonitor(), true);
}  // namespace

std::unique_ptr<CrashProcessor> NewCrashProcessor() { return std::make_unique<CrashProcessor>(); }

std::unique_ptr<CrashProcessor> NewCrashProcessorWithClock(base::Clock* clock) {
  return std::make_unique<CrashProcessor>(clock);
}

std::unique_ptr<LocalStorageMonitor> NewStorageMonitor(
    std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<LocalStorageMonitor>(std::move(client));
}

}  // namespace tolmar2::tolmar::monitor
