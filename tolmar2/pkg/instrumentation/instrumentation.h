// Metrics of the HA library, kept in a registry of its own that no program exposes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/metrics/metrics.h"

namespace tolmar2::instrumentation {

// Kind of a key-value request, as counted under the label "req".
using KvRequest = std::string_view;
inline constexpr KvRequest kKvRequestGet = "get";
inline constexpr KvRequest kKvRequestPut = "put";
inline constexpr KvRequest kKvRequestDelete = "delete";
inline constexpr KvRequest kKvRequestWatch = "watch";

// The library's metrics, created and registered (in this order) on first use; a registration
// failure stops the process.
struct Metrics {
  std::shared_ptr<base::metrics::Gauge> isMaster;
  std::shared_ptr<base::metrics::GaugeVec> isOnline;
  std::shared_ptr<base::metrics::CounterVec> scriptExecutionsTotal;
  std::shared_ptr<base::metrics::CounterVec> kvstoreRequestsTotal;
  std::shared_ptr<base::metrics::CounterVec> heartbeatExpirationsTotal;
  std::shared_ptr<base::metrics::GaugeVec> lockoutStatus;
  std::shared_ptr<base::metrics::GaugeVec> registeredResources;
};

const Metrics& GetMetrics();
// The library's own default registry (not the one the daemons serve).
base::metrics::Registry& Registry();

void SetNodeOnline(const std::string& node_id);
void SetNodeOffline(const std::string& node_id);
// Counts under "err" = "ok" without an error, else the error's text.
void IncKVRequests(KvRequest kind, const base::Error& err);
void IncHeartbeatExpirations(const std::string& node_id);

}  // namespace tolmar2::instrumentation
