/*
 * Creates the library's metrics on first use, registers them in a private registry, and offers
 * short functions that change a single labelled series. Those functions go through GetMetrics, so
 * no set-up call is needed and whichever caller comes first triggers creation. The metrics and the
 * registry are both function-local statics, which the language initializes once even with several
 * threads.
 */
#include "tolmar2/pkg/instrumentation/instrumentation.h"

#include <cstdio>

#include "base/process.h"

namespace tolmar2::instrumentation {

namespace {

namespace m = base::metrics;

// Put before each name with an underscore: "is_master" is exposed as "tolmar_is_master".
constexpr char kNamespace[] = "tolmar";

m::Opts O(const char* name, const char* help) {
  return m::Opts{.Namespace = kNamespace, .Name = name, .Help = help};
}

// Register refuses, for one, a name that is already taken. The process then ends with status 2,
// from within whichever call used the metrics first.
void MustRegister(m::Registry& r, std::shared_ptr<m::Collector> c) {
  if (base::Error err = r.Register(std::move(c))) {
    std::string text = "tolmar metrics: " + base::ErrText(err);
    std::fprintf(stderr, "%s\n", text.c_str());
    base::ExitProcess(2);
  }
}

// The label lists fix how many values WithLabelValues takes and in which order:
// kvstoreRequestsTotal wants the request kind first, then the outcome.
Metrics Create(m::Registry& r) {
  Metrics x;
  x.isMaster = std::make_shared<m::Gauge>(
      O("is_master", "Set to 1 when running in master node, 0 - otherwise."));
  x.isOnline = std::make_shared<m::GaugeVec>(
      O("node_online", "Set to 1 if the node is online (i.e. storage is mounted), 0 - otherwise."),
      std::vector<std::string>{"client_node"});
  x.scriptExecutionsTotal = std::make_shared<m::CounterVec>(
      O("script_executions_total", "Total amount of script executions."),
      std::vector<std::string>{"type", "err"});
  x.kvstoreRequestsTotal = std::make_shared<m::CounterVec>(
      O("kvstore_requests_total", "Total amount of kvstore requests."),
      std::vector<std::string>{"req", "err"});
  x.heartbeatExpirationsTotal = std::make_shared<m::CounterVec>(
      O("heartbeat_expirations_total",
        "Total amount of heartbeat keys expiration events, seen on the current node."),
      std::vector<std::string>{"client_node"});
  x.lockoutStatus = std::make_shared<m::GaugeVec>(
      O("lockout_status",
        "Current HA cluster lockout status is set to 1, other possible statuses are set to 0."),
      std::vector<std::string>{"status"});
  x.registeredResources = std::make_shared<m::GaugeVec>(
      O("registered_resources", "The amount of resources, registered in the HA cluster."),
      std::vector<std::string>{"type"});
  // The registry gets a copy of each shared pointer, so it exposes the same objects that callers
  // change through Metrics.
  MustRegister(r, x.isMaster);
  MustRegister(r, x.isOnline);
  MustRegister(r, x.scriptExecutionsTotal);
  MustRegister(r, x.kvstoreRequestsTotal);
  MustRegister(r, x.heartbeatExpirationsTotal);
  MustRegister(r, x.lockoutStatus);
  MustRegister(r, x.registeredResources);
  return x;
}

}  // namespace

// Doesn't create the metrics: the registry stays empty until GetMetrics has run.
base::metrics::Registry& Registry() {
  static base::metrics::Registry* registry = new base::metrics::Registry();
  return *registry;
}

const Metrics& GetMetrics() {
  // Never destroyed: tasks may still count while the process ends.
  static const Metrics* metrics = new Metrics(Create(Registry()));
  return *metrics;
}

void SetNodeOnline(const std::string& node_id) {
  GetMetrics().isOnline->WithLabelValues({node_id})->Set(1);
}

void SetNodeOffline(const std::string& node_id) {
  // Writes 0 and keeps the series, so an offline node remains visible.
  GetMetrics().isOnline->WithLabelValues({node_id})->Set(0);
}

void IncKVRequests(KvRequest kind, const base::Error& err) {
  // The text becomes a label value, so each different error text gets its own series: "get"
  // failing with "boom" counts under {"get", "boom"}.
  std::string outcome = err ? base::ErrText(err) : "ok";
  GetMetrics().kvstoreRequestsTotal->WithLabelValues({std::string(kind), outcome})->Inc();
}

void IncHeartbeatExpirations(const std::string& node_id) {
  GetMetrics().heartbeatExpirationsTotal->WithLabelValues({node_id})->Inc();
}

}  // namespace tolmar2::instrumentation
