// The manager's metrics, namespace "orvane_target_manager", served at "/metrics" while active.
//
//   Metrics& m = stats();                      // the process's record
//   if (auto err = m.Register(base::metrics::DefaultRegistry())) ...
//   m.CountOut("SetVolume", node_id, err);
//   m.Unregister(base::metrics::DefaultRegistry());
//
// Label values come from the store and from requests, so the helpers never assert on them: a
// value the library refuses (not UTF-8) is counted under "n/a".
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/metrics/metrics.h"

namespace manager {

inline constexpr char kMetricsNamespace[] = "orvane_target_manager";
// The node label of requests that concern no monitor.
inline constexpr char kNoNode[] = "n/a";

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The two gauges, the two gauge vectors, then the five counter vectors. On a failure nothing
  // stays registered.
  base::Error Register(base::metrics::Registry& registry);
  void Unregister(base::metrics::Registry& registry);

  // +1 on requests_out / requests_in with result "ok" (no error) or "failed"; requests_out takes
  // "busy" for an error whose code is Busy (the monitor is asked again).
  void CountOut(const std::string& type, const std::string& node_id, const base::Error& err);
  void CountIn(const std::string& type, const std::string& node_id, const base::Error& err);
  void SetPathState(const std::string& volume_id, const std::string& node_id, int state);
  void SetNodeState(const std::string& node_id, double value);
  void CountPathSwitch(const std::string& volume_id);
  void CountHeartbeatLost(const std::string& node_id);
  void CountCrash(const std::string& node_id);

  const std::shared_ptr<base::metrics::Gauge> is_active;
  const std::shared_ptr<base::metrics::Gauge> offline_volumes;
  const std::shared_ptr<base::metrics::GaugeVec> path_state;  // volume_id, node_id
  const std::shared_ptr<base::metrics::GaugeVec> node_state;  // node_id
  const std::shared_ptr<base::metrics::CounterVec> implicit_active_path_switches;  // volume_id
  const std::shared_ptr<base::metrics::CounterVec> node_heartbeats_lost;           // node_id
  const std::shared_ptr<base::metrics::CounterVec> node_crashes;                   // node_id
  const std::shared_ptr<base::metrics::CounterVec> requests_in;   // type, node_id, result
  const std::shared_ptr<base::metrics::CounterVec> requests_out;  // type, node_id, result

 private:
  std::vector<std::shared_ptr<base::metrics::Collector>> All() const;
};

// The process's record (the package-level `stats`).
Metrics& stats();

}  // namespace manager
