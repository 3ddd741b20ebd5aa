/*
 * Checks that Enable stores 0 and 1 in the library's own flag, which the test reads directly.
 */
#include "dwex_io/profiler/profiler.h"

#include <gtest/gtest.h>

#include "platform/dwex/dwex_platform.h"

namespace dwex_io::profiler {
namespace {

TEST(ProfilerTest, EnableWritesTheLibraryFlag) {
  Enable(false);
  EXPECT_EQ(__dwex_profiler_enabled, 0);
  Enable(true);
  EXPECT_EQ(__dwex_profiler_enabled, 1);
}

}  // namespace
}  // namespace dwex_io::profiler
