/*
 * Checks that the helper functions change the right labelled series and that the metrics live in
 * the library's own registry, not in the default one. All tests here share the same process-wide
 * metrics, so values carry over from one to the next.
 */
#include "tolmar2/pkg/instrumentation/instrumentation.h"

#include <gtest/gtest.h>

namespace tolmar2::instrumentation {
namespace {

double KV(const std::string& req, const std::string& err) {
  return GetMetrics().kvstoreRequestsTotal->WithLabelValues({req, err})->Value();
}

TEST(InstrumentationTest, SettersChangeTheirSeries) {
  SetNodeOnline("n1");
  EXPECT_EQ(GetMetrics().isOnline->WithLabelValues({"n1"})->Value(), 1);
  SetNodeOffline("n1");
  EXPECT_EQ(GetMetrics().isOnline->WithLabelValues({"n1"})->Value(), 0);

  IncHeartbeatExpirations("n2");
  IncHeartbeatExpirations("n2");
  // Exact counts work only while no other test in this program uses the same labels.
  EXPECT_EQ(GetMetrics().heartbeatExpirationsTotal->WithLabelValues({"n2"})->Value(), 2);

  IncKVRequests(kKvRequestGet, nullptr);
  IncKVRequests(kKvRequestGet, base::NewError("boom"));
  EXPECT_EQ(KV("get", "ok"), 1);
  EXPECT_EQ(KV("get", "boom"), 1);
}

TEST(InstrumentationTest, RegistryIsTheLibrarysOwn) {
  // Creates and registers the metrics if nothing has yet, so the test also works alone, and sets
  // the 1 expected below.
  GetMetrics().isMaster->Set(1);
  std::string text = Registry().Expose();
  EXPECT_NE(text.find("# HELP tolmar_is_master Set to 1 when running in master node, 0 - "
                      "otherwise.\n# TYPE tolmar_is_master gauge\ntolmar_is_master 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(base::metrics::DefaultRegistry().Expose().find("tolmar_"), std::string::npos);
  // Every name is taken in the library's registry, the unused ones included.
  for (const char* name :
       {"is_master", "node_online", "script_executions_total", "kvstore_requests_total",
        "heartbeat_expirations_total", "lockout_status", "registered_resources"}) {
    // A plain gauge is enough, even against counters and labelled metrics.
    auto dup = std::make_shared<base::metrics::Gauge>(
        base::metrics::Opts{.Namespace = "tolmar", .Name = name, .Help = "x"});
    EXPECT_NE(Registry().Register(dup), nullptr) << name;
  }
}

}  // namespace
}  // namespace tolmar2::instrumentation
