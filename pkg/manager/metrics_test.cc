#include "pkg/manager/metrics.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/metrics/conformance_testing.h"
#include "pkg/core/errors.h"

namespace manager {
namespace {

TEST(MetricsTest, FamiliesAndRefusedLabelValues) {
  Metrics m;
  base::metrics::Registry reg;
  ASSERT_EQ(m.Register(reg), nullptr);
  m.is_active->Set(1);
  m.CountOut("SetVolume", "00000000000000a1", nullptr);
  m.CountOut("Revoke", kNoNode, base::NewError("x"));
  m.CountIn("PR read", "bad\xff", nullptr);  // a requester's name that is no UTF-8
  m.SetPathState("v1", "00000000000000a1", 14);
  const std::string page = reg.Expose();
  for (const char* want : {
           "# HELP orvane_target_manager_is_active Set to 1 when running in active mode, 0 - "
           "otherwise.\n# TYPE orvane_target_manager_is_active gauge\n"
           "orvane_target_manager_is_active 1\n",
           "# TYPE orvane_target_manager_offline_volumes gauge\n",
           "orvane_target_manager_requests_out{node_id=\"00000000000000a1\",result=\"ok\","
           "type=\"SetVolume\"} 1\n",
           "orvane_target_manager_requests_out{node_id=\"n/a\",result=\"failed\",type=\"Revoke\"} "
           "1\n",
           "orvane_target_manager_requests_in{node_id=\"n/a\",result=\"ok\",type=\"PR read\"} 1\n",
           "orvane_target_manager_path_state{node_id=\"00000000000000a1\",volume_id=\"v1\"} 14\n",
           "# HELP orvane_target_manager_path_state ALUA state of the path to @volume_id on "
           "@node_id\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
  }

  // A second record of the same names is refused as a whole and leaves nothing behind.
  Metrics twin;
  EXPECT_NE(twin.Register(reg), nullptr);
  m.Unregister(reg);
  EXPECT_EQ(reg.Expose(), "");
  EXPECT_EQ(twin.Register(reg), nullptr);
}

// The path_state family keeps a volume's id once for all its nodes; its page is the one a gauge
// vector of the same series gives, refused label values and overwritten values included.
TEST(MetricsTest, PathStatesPageAsAGaugeVector) {
  Metrics m;
  base::metrics::Registry reg;
  ASSERT_EQ(m.Register(reg), nullptr);
  base::metrics::Registry want_reg;
  auto want = std::make_shared<base::metrics::GaugeVec>(
      base::metrics::Opts{.Namespace = kMetricsNamespace,
                          .Name = "path_state",
                          .Help = "ALUA state of the path to @volume_id on @node_id"},
      std::vector<std::string>{"volume_id", "node_id"});
  want_reg.MustRegister(want);
  struct Set {
    std::string volume, node, want_volume, want_node;
    int state;
  };
  const std::vector<Set> sets = {
      {"v2", "00000000000000a2", "v2", "00000000000000a2", 1},
      {"v1", "00000000000000a2", "v1", "00000000000000a2", 0},
      {"v1", "00000000000000a1", "v1", "00000000000000a1", 14},
      {"v1", "00000000000000a2", "v1", "00000000000000a2", 1},  // overwritten
      {"bad\xff", "00000000000000a1", "n/a", "00000000000000a1", 4},
      {"v2", "bad\xfe", "v2", "n/a", 2},
      {"bad\xfd", "00000000000000a1", "n/a", "00000000000000a1", 5},  // the same series again
  };
  for (const Set& s : sets) {
    m.SetPathState(s.volume, s.node, s.state);
    want->WithLabelValues({s.want_volume, s.want_node})->Set(s.state);
  }
  auto family = [](const std::string& page) {
    std::string lines;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
      if (line.find("orvane_target_manager_path_state") != std::string::npos) lines += line + "\n";
    }
    return lines;
  };
  const std::string page = family(reg.Expose());
  EXPECT_EQ(page, family(want_reg.Expose()));
  EXPECT_NE(page.find("path_state{node_id=\"n/a\",volume_id=\"v2\"} 2\n"), std::string::npos)
      << page;
  EXPECT_EQ(m.path_state->Value("v1", "00000000000000a2"), 1);
  EXPECT_EQ(m.path_state->Value("bad\xfc", "00000000000000a1"), 5) << "as the series n/a";
  EXPECT_EQ(m.path_state->Value("v3", "00000000000000a1"), std::nullopt);
}

// The counters keep the names dashboards know, without "_total" (README, "Metrics"); every
// other rule of the format holds for them, and every other name keeps the naming rules too.
const std::vector<std::string> kKeptNames = {
    "orvane_target_manager_implicit_active_path_switches",
    "orvane_target_manager_node_heartbeats_lost", "orvane_target_manager_node_crashes",
    "orvane_target_manager_requests_in", "orvane_target_manager_requests_out"};

TEST(MetricsTest, PageKeepsTheFormatsRules) {
  Metrics m;
  base::metrics::Registry reg;
  ASSERT_EQ(m.Register(reg), nullptr);
  // A sample in every family, as an active manager's page has after a failover.
  m.is_active->Set(1);
  m.offline_volumes->Set(0);
  m.SetPathState("v1", "00000000000000a1", 0);
  m.SetNodeState("00000000000000a1", 1);
  m.CountPathSwitch("v1");
  m.CountHeartbeatLost("00000000000000a2");
  m.CountCrash("00000000000000a2");
  m.CountIn("PR read", kNoNode, nullptr);
  m.CountOut("SetVolume", "00000000000000a1", nullptr);
  const std::string page = reg.Expose();
  auto c = base::metrics::CheckConformance(page, kKeptNames);
  EXPECT_EQ(c.status, 0) << c.output << "\n---\n" << page;
  // The checker does refuse what it should: the kept names are the only exceptions.
  auto strict = base::metrics::CheckConformance(page, {});
  EXPECT_EQ(strict.status, 1) << strict.output;
  for (const std::string& name : kKeptNames) {
    EXPECT_NE(strict.output.find(name + ": counters should end in '_total'"), std::string::npos)
        << strict.output;
  }
}

// A monitor that answers busy is working through its applies; the manager asks again. That is no
// failed request.
TEST(MetricsTest, BusyIsCountedApartFromFailures) {
  Metrics m;
  base::metrics::Registry reg;
  ASSERT_EQ(m.Register(reg), nullptr);
  const std::string node = "00000000000000a1";
  m.CountOut("SetVolume", node, core::ErrorfWithCode(core::ExitCode::Busy, "state busy"));
  m.CountOut("SetVolume", node,
             core::Errorf(core::ErrorfWithCode(core::ExitCode::Busy, "locked"), "wrapped"));
  m.CountOut("SetVolume", node, core::ErrorfWithCode(core::ExitCode::Timeout, "timed out"));
  // An answer the manager gave busy stays a failed incoming request.
  m.CountIn("PR unlock", node, core::ErrBusy);
  const std::string page = reg.Expose();
  for (const char* want : {
           "orvane_target_manager_requests_out{node_id=\"00000000000000a1\",result=\"busy\","
           "type=\"SetVolume\"} 2\n",
           "orvane_target_manager_requests_out{node_id=\"00000000000000a1\",result=\"failed\","
           "type=\"SetVolume\"} 1\n",
           "orvane_target_manager_requests_in{node_id=\"00000000000000a1\",result=\"failed\","
           "type=\"PR unlock\"} 1\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
  }
}

}  // namespace
}  // namespace manager
