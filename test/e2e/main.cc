// The main of every end-to-end program: the harness needs its own namespaces before any thread
// starts; where it cannot have them, every case is skipped with the reason.
#include <gtest/gtest.h>

#include "standin/nodebox/child.h"
#include "test/e2e/suite.h"

namespace e2e {
std::string g_skip;
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::g_skip = standin::nodebox::PrepareHarnessProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
