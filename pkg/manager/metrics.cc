/*
 * Keeps the manager's counters and gauges and turns reported events into changes of them. Metrics
 * owns the collectors and registers them with a registry as a unit. Label values pass through a
 * check on the way in, so one the library refuses is counted under "n/a" instead of being lost.
 * Path states have a collector of their own, PathStates, which stores compact entries under one
 * mutex and builds full samples only when it is collected.
 */
#include "pkg/manager/metrics.h"

#include <vector>

#include "pkg/core/errors.h"

namespace manager {

namespace bm = base::metrics;

namespace {

bm::Opts O(const char* name, const char* help) {
  return bm::Opts{.Namespace = kMetricsNamespace, .Name = name, .Help = help};
}

// Each value the library refuses replaced by "n/a".
std::vector<std::string> Accepted(const bm::Desc& desc, std::vector<std::string> values) {
  for (size_t i = 0; i < values.size(); i++) {
    // Each value is tried alone among placeholders the library accepts, so a refusal can only be
    // due to that value. With a bad node in {"ping", bad, "ok"} the result is {"ping", "n/a",
    // "ok"}.
    std::vector<std::string> probe(values.size(), kNoNode);
    probe[i] = values[i];
    if (bm::ValidateLabelValues(desc, probe)) values[i] = kNoNode;
  }
  return values;
}

// The child of the label values, each value the library refuses replaced by "n/a".
template <class Vec>
auto Child(Vec& vec, std::vector<std::string> values) {
  // Valid labels, the usual case, cost one lookup; the value by value check runs only after a
  // refusal.
  auto [child, err] = vec.GetMetricWithLabelValues(values);
  if (!err) return child;
  return vec.WithLabelValues(Accepted(*vec.desc(), std::move(values)));
}

const char* Result(const base::Error& err) { return err ? "failed" : "ok"; }

// A monitor's busy answer is no failure: it works through its applies, and the manager asks again.
const char* OutResult(const base::Error& err) {
  return err && core::Err2ExitCode(err) == core::ExitCode::Busy ? "busy" : Result(err);
}

}  // namespace

// The label order here, volume then node, is the one Set, Value and CollectEach build their label
// lists in.
PathStates::PathStates(const bm::Opts& opts)
    : desc_(bm::NewDesc(bm::BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help,
                        {"volume_id", "node_id"}, opts.ConstLabels)) {}

// The caller must hold mu_. The pointer leads into the volume's vector, and a later Set that
// appends a path to that volume can invalidate it. An unknown volume or node gives null.
const PathStates::Path* PathStates::Find(std::string_view volume_id,
                                         std::string_view node_id) const {
  auto node = node_index_.find(node_id);
  auto vol = volumes_.find(volume_id);
  if (node == node_index_.end() || vol == volumes_.end()) return nullptr;
  for (const Path& p : vol->second) {
    if (p.node == node->second) return &p;
  }
  return nullptr;
}

void PathStates::Set(const std::string& volume_id, const std::string& node_id, double value) {
  base::MutexLock lock(mu_);
  // Tried with the names as given, so repeated updates of a known path skip validation. A refused
  // name is never stored, so it misses here and goes on to the check below.
  if (const Path* p = Find(volume_id, node_id)) {
    const_cast<Path*>(p)->value = value;
    return;
  }
  std::vector<std::string> labels = {volume_id, node_id};
  if (bm::ValidateLabelValues(*desc_, labels)) labels = Accepted(*desc_, std::move(labels));
  // Looked up again because a replaced name may already have an entry: two refused nodes of one
  // volume share "n/a", and the last write wins. Without this the same labels would be collected
  // twice.
  if (const Path* p = Find(labels[0], labels[1])) {
    const_cast<Path*>(p)->value = value;
    return;
  }
  // A new node gets the next index, 0 for the first and 1 for the second; a known one keeps its
  // own. nodes_ points at the key inside node_index_, so that map must keep its keys in place and
  // its entries must not be erased.
  auto [node, added] = node_index_.try_emplace(labels[1], static_cast<uint32_t>(nodes_.size()));
  if (added) nodes_.push_back(&node->first);
  std::vector<Path>& paths = volumes_[labels[0]];
  // A volume's nodes are few and known from its first record: no room to spare.
  paths.reserve(paths.size() + 1);
  paths.push_back({node->second, value});
}

std::optional<double> PathStates::Value(const std::string& volume_id,
                                        const std::string& node_id) const {
  base::MutexLock lock(mu_);
  std::vector<std::string> labels = {volume_id, node_id};
  if (bm::ValidateLabelValues(*desc_, labels)) labels = Accepted(*desc_, std::move(labels));
  // Refused names were replaced as in Set, so they read the shared "n/a" entry. The value is
  // copied out before the lock is released.
  const Path* p = Find(labels[0], labels[1]);
  return p ? std::optional<double>(p->value) : std::nullopt;
}

void PathStates::Describe(std::vector<bm::DescPtr>& descs) const { descs.push_back(desc_); }

void PathStates::Collect(std::vector<bm::Metric>& metrics) const {
  // Moving from m is fine because CollectEach sets its fields anew before each call.
  CollectEach([&metrics](bm::Metric& m) { metrics.push_back(std::move(m)); });
}

// fn runs with mu_ held, so it must not call Set or Value, and a slow one keeps writers waiting.
// One sample object is reused for all paths; fn has to copy or move what it wants to keep.
void PathStates::CollectEach(const std::function<void(bm::Metric&)>& fn) const {
  base::MutexLock lock(mu_);
  bm::Metric m;
  for (const auto& [volume_id, paths] : volumes_) {
    for (const Path& p : paths) {
      m.desc = desc_;
      m.type = bm::MetricType::kGauge;
      m.label_values = {volume_id, *nodes_[p.node]};
      m.value = p.value;
      fn(m);
    }
  }
}

// Label values are later passed by position, so the order of names given here must match the lists
// in the Count and Set methods.
Metrics::Metrics()
    : is_active(std::make_shared<bm::Gauge>(
          O("is_active", "Set to 1 when running in active mode, 0 - otherwise."))),
      offline_volumes(std::make_shared<bm::Gauge>(
          O("offline_volumes", "Number of volumes that have no active path on live node"))),
      path_state(std::make_shared<PathStates>(
          O("path_state", "ALUA state of the path to @volume_id on @node_id"))),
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

// Register and Unregister both work from this list; a collector left out of it would not be
// exported.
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
      // Takes back just what this call registered: if the fourth collector fails, the first three
      // are removed and the registry is left as it was found.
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
  // A null error counts as "ok", a busy exit code as "busy", any other error as "failed".
  Child(*requests_out, {type, node_id, OutResult(err)})->Inc();
}

void Metrics::CountIn(const std::string& type, const std::string& node_id, const base::Error& err) {
  // Incoming requests know no "busy": each error counts as "failed".
  Child(*requests_in, {type, node_id, Result(err)})->Inc();
}

void Metrics::SetPathState(const std::string& volume_id, const std::string& node_id, int state) {
  path_state->Set(volume_id, node_id, state);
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

// Created on the first call, and C++ runs the initializer once even if several threads arrive
// together. Nothing is registered here; that takes a separate call to Register.
Metrics& stats() {
  static Metrics* m = new Metrics();  // never destroyed: tasks may count while the process ends
  return *m;
}

}  // namespace manager
