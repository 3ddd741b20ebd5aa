#include "pkg/manager/metrics.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace manager
