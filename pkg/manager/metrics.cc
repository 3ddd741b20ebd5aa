#include "pkg/manager/metrics.h"

#include <vector>

#include "pkg/core/errors.h"

namespace manager {

namespace bm = base::metrics;

namespace {

bm::Opts O(const char* name, const char* help) {
  return bm::Opts{.Namespace = kMetricsNamespace, .Name = name, .Help = help};
}

// The child of the label values, each value the library refuses replaced by "n/a".
template <class Vec>
auto Child(Vec& vec, std::vector<std::string> values) {
  auto [child, err] = vec.GetMetricWithLabelValues(values);
  if (!err) return child;
  for (size_t i = 0; i < values.size(); i++) {
    std::vector<std::string> probe(values.size(), kNoNode);
    probe[i] = values[i];
    if (bm::ValidateLabelValues(*vec.desc(), probe)) values[i] = kNoNode;
  }
  return vec.WithLabelValues(values);
}

const char* Result(const base::Error& err) { return err ? "failed" : "ok"; }

// A monitor's busy answer is no failure: it works through its applies, and the manager asks again.
const char* OutResult(const base::Error& err) {
  return err && core::Err2ExitCode(err) == core::ExitCode::Busy ? "busy" : Result(err);
}

}  // namespace

Metrics::Metrics()
    : is_active(std::make_shared<bm::Gauge>(
          O("is_active", "Set to 1 when running in active mode, 0 - otherwise."))),
      offline_volumes(std::make_shared<bm::Gauge>(
          O("offline_volumes", "Number of volumes that have no active path on live node"))),
      path_state(std::make_shared<bm::GaugeVec>(
          O("path_state", "ALUA state of the path to @volume_id on @node_id"),
          std::vector<std::string>{"volume_id", "node_id"})),
      node_state(std::make_shared<bm::GaugeVec>(
          O("node_state", "States of target nodes; 1 - up, 0 - down"),
          std::vector<std::string>{"node_id"})),
      implicit_active_path_switches(std::make_shared<bm::CounterVec>(
          O("implicit_active_path_switches",
            "Overall number of implicit mode volumes active path switches"),
          std::vector<std::string>{"volume_id"})),
      node_heartbeats_lost(std::make_shared<bm::CounterVec>(
          O("node_heartbeats_lost", "Number of node heartbeat losses detected by HA agent"),
          std::vector<std::string>{"node_id"})),
      node_crashes(std::make_shared<bm::CounterVec>(
          O("node_crashes", "Number of node crashes detected by HA agent"),
          std::vector<std::string>{"node_id"})),
      requests_in(
          std::make_shared<bm::CounterVec>(O("requests_in", "Number of incoming requests"),
                                           std::vector<std::string>{"type", "node_id", "result"})),
      requests_out(std::make_shared<bm::CounterVec>(
          O("requests_out", "Number of outgoing requests"),
          std::vector<std::string>{"type", "node_id", "result"})) {}

std::vector<std::shared_ptr<bm::Collector>> Metrics::All() const {
  return {is_active,
          offline_volumes,
          path_state,
          node_state,
          implicit_active_path_switches,
          node_heartbeats_lost,
          node_crashes,
          requests_in,
          requests_out};
}

base::Error Metrics::Register(bm::Registry& registry) {
  std::vector<std::shared_ptr<bm::Collector>> done;
  for (const auto& c : All()) {
    if (base::Error err = registry.Register(c)) {
      for (const auto& d : done) registry.Unregister(d);
      return err;
    }
    done.push_back(c);
  }
  return nullptr;
}

void Metrics::Unregister(bm::Registry& registry) {
  for (const auto& c : All()) registry.Unregister(c);
}

void Metrics::CountOut(const std::string& type, const std::string& node_id,
                       const base::Error& err) {
  Child(*requests_out, {type, node_id, OutResult(err)})->Inc();
}

void Metrics::CountIn(const std::string& type, const std::string& node_id, const base::Error& err) {
  Child(*requests_in, {type, node_id, Result(err)})->Inc();
}

void Metrics::SetPathState(const std::string& volume_id, const std::string& node_id, int state) {
  Child(*path_state, {volume_id, node_id})->Set(state);
}

void Metrics::SetNodeState(const std::string& node_id, double value) {
  Child(*node_state, {node_id})->Set(value);
}

void Metrics::CountPathSwitch(const std::string& volume_id) {
  Child(*implicit_active_path_switches, {volume_id})->Inc();
}

void Metrics::CountHeartbeatLost(const std::string& node_id) {
  Child(*node_heartbeats_lost, {node_id})->Inc();
}

void Metrics::CountCrash(const std::string& node_id) { Child(*node_crashes, {node_id})->Inc(); }

Metrics& stats() {
  static Metrics* m = new Metrics();  // never destroyed: tasks may count while the process ends
  return *m;
}

}  // namespace manager
