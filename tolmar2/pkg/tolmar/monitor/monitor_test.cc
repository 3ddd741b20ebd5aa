#include "tolmar2/pkg/tolmar/monitor/monitor.h"

#include <gtest/gtest.h>

namespace tolmar2::tolmar::monitor {
namespace {

TEST(PackageStart, IdleGlobalConfigMonitor) {
  const auto& m = globalConfigMonitor();
  ASSERT_NE(m, nullptr);
  // One package value, not a new monitor per call.
  EXPECT_EQ(m.get(), globalConfigMonitor().get());
  // Never started: it holds the default settings.
  EXPECT_EQ(m->Current(), config::global::NewConfig());
  EXPECT_EQ(m->Value(config::global::ParamLockoutThreshold).Uint(), 2u);
  EXPECT_EQ(m->Value(config::global::ParamResourceSyncPeriod).Uint(),
            config::global::DefaultResourceSyncPeriod);
}

}  // namespace
}  // namespace tolmar2::tolmar::monitor
