// The keep-alive task of the monitor's liveness and node-information records: renews the
// liveness record every 4 s and the node-information record every 300 s, and writes either
// anew when it expired or was deleted meanwhile.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/task.h"
#include "pkg/core/engine.h"
#include "pkg/core/kver.h"
#include "pkg/core/node.h"

namespace monitor {

inline constexpr std::chrono::seconds kNodeKeepAlivePeriod{4};
inline constexpr std::chrono::seconds kNodeInfoKeepAlivePeriod{300};

// One renewal: KeepAlive, and for a key that is gone (exit code 12) a new write with the time to
// live. Failures are logged; the next tick tries again.
void KeepRecordAlive(core::Engine& eng, core::KVer& record);

struct KeepAliveOptions {
  base::Clock* clock = nullptr;  // the system clock when null; not owned
  std::chrono::nanoseconds node_period = kNodeKeepAlivePeriod;
  std::chrono::nanoseconds info_period = kNodeInfoKeepAlivePeriod;
};

class KeepAlive {
 public:
  // After Start the task is the only user of the records until Stop returns. after_node_tick
  // runs in the task after each liveness renewal (the monitor checks its address there).
  KeepAlive(core::Engine& eng, core::NodeTTL& node, core::NodeInfo& info,
            std::function<void()> after_node_tick, KeepAliveOptions options = {});
  ~KeepAlive() { Stop(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  void Start();
  // Ends the task and waits for it.
  void Stop() { task_.Stop(); }

 private:
  void Run(const base::Context& ctx);

  core::Engine& eng_;
  core::NodeTTL& node_;
  core::NodeInfo& info_;
  std::function<void()> after_node_tick_;
  KeepAliveOptions options_;
  base::Clock& clock_;
  base::Task task_;
};

}  // namespace monitor
