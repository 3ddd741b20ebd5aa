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

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"

namespace manager {

inline constexpr char kMetricsNamespace[] = "orvane_target_manager";
// The node label of requests that concern no monitor.
inline constexpr char kNoNode[] = "n/a";

// The path_state family: a series per volume and node, as a gauge vector labelled volume_id,
// node_id exposes them. At 4,000 volumes on 8 nodes a gauge vector's 32,000 children held 6.6 MB
// (each its own object with its packed label values and an index entry); here a volume's id is
// held once with one number per node, and each node id once for all volumes.
class PathStates : public base::metrics::Collector {
 public:
  explicit PathStates(const base::metrics::Opts& opts);

  // Creates the series when new. A value the library refuses (not UTF-8) is set under "n/a",
  // as the vectors' helpers below do.
  void Set(const std::string& volume_id, const std::string& node_id, double value);
  // The series' value; nullopt when it was never set.
  std::optional<double> Value(const std::string& volume_id, const std::string& node_id) const;
  const base::metrics::DescPtr& desc() const { return desc_; }

  void Describe(std::vector<base::metrics::DescPtr>& descs) const override;
  void Collect(std::vector<base::metrics::Metric>& metrics) const override;
  // One metric at a time: a scrape holds no list of the 32,000 series.
  void CollectEach(const std::function<void(base::metrics::Metric&)>& fn) const override;

 private:
  struct Path {
    uint32_t node;  // index into nodes_
    double value;
  };
  // Null when a series is absent.
  const Path* Find(std::string_view volume_id, std::string_view node_id) const ORV_REQUIRES(mu_);

  const base::metrics::DescPtr desc_;
  mutable base::Mutex mu_;
  std::map<std::string, uint32_t, std::less<>> node_index_ ORV_GUARDED_BY(mu_);
  std::vector<const std::string*> nodes_ ORV_GUARDED_BY(mu_);  // keys of node_index_
  std::map<std::string, std::vector<Path>, std::less<>> volumes_ ORV_GUARDED_BY(mu_);
};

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
  const std::shared_ptr<PathStates> path_state;               // volume_id, node_id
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
