/*
 * One task serves both records: it waits on two tickers, renews whichever record is due through
 * KeepRecordAlive, and waits again. The renewals run one after another, so a slow one holds up the
 * other. Errors end in the log and the loop goes on; Run returns only when its wait is cancelled.
 */
#include "pkg/monitor/keepalive.h"

#include <utility>

#include "base/select.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace monitor {

void KeepRecordAlive(core::Engine& eng, core::KVer& record) {
  base::Error err = eng.KeepAlive(record);
  if (!err) return;
  if (core::Err2ExitCode(err) == core::ExitCode::NotExist) {
    if (auto perr = eng.PutWithTTL(record)) {
      core::Log().Errorf("Failed to set key(%s): %v", record.GetKey(), perr);
    }
    return;
  }
  core::Log().Errorf("Can't keepalive node %s: %v", record.GetKey(), err);
}

// Members are initialised in declaration order, so options_ must stay declared before clock_,
// which reads it.
KeepAlive::KeepAlive(core::Engine& eng, core::NodeTTL& node, core::NodeInfo& info,
                     std::function<void()> after_node_tick, KeepAliveOptions options)
    : eng_(eng),
      node_(node),
      info_(info),
      after_node_tick_(std::move(after_node_tick)),
      options_(options),
      clock_(options_.clock ? *options_.clock : base::SystemClock()) {}

void KeepAlive::Start() {
  task_.Start("keepalive", [this](const base::Context& ctx) { Run(ctx); });
}

void KeepAlive::Run(const base::Context& ctx) {
  auto node_tick = clock_.NewTicker(options_.node_period);
  auto info_tick = clock_.NewTicker(options_.info_period);
  ORV_TEST_HOOK("monitor.keepalive.armed");
  while (true) {
    bool node = false, info = false;
    base::Select sel(ctx);
    sel.OnTicker(*node_tick, [&] { node = true; });
    sel.OnTicker(*info_tick, [&] { info = true; });
    if (sel.Wait().cancelled) return;
    if (node) {
      KeepRecordAlive(eng_, node_);
      // Runs even when the renewal failed; an empty function is skipped because calling it would
      // throw.
      if (after_node_tick_) after_node_tick_();
    }
    if (info) KeepRecordAlive(eng_, info_);
  }
}

}  // namespace monitor
