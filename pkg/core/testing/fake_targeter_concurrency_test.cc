// The monitor reaches the fake from its state task, the ping handler and the proxy at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/core/testing/fake_targeter.h"
#include "pkg/core/testing/targeter_contract.h"

namespace core {
namespace {

// Four threads share one fake, each with its own target name, so no thread deletes a target
// another is using. The totals are read only after every thread has joined.
TEST(FakeTargeterConcurrency, CallsFromSeveralTasks) {
  FakeTargeter k;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const Target t = contract::MakeTarget("iqn.2020-01.io.orvane:t" + std::to_string(w));
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(k.CreateTarget(t), nullptr);
        EXPECT_EQ(k.AddTargetPortal(t, Portal{"10.0.0.1", 3260}), nullptr);
        EXPECT_EQ(k.ReadTargets().err, nullptr);
        EXPECT_EQ(k.DeleteTarget(t, {}), nullptr);
        k.WatchdogReset();
        // Worker and turn both go into the address, so all 200 disks differ and none is answered
        // with Exist.
        EXPECT_EQ(k.RegisterSCSIDisk("3:0:" + std::to_string(w) + ":" + std::to_string(i)),
                  nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(k.WatchdogResets(), 200);
  EXPECT_EQ(k.SCSIDisks().size(), 200u);
  EXPECT_TRUE(k.Targets().empty());
  // Five calls per turn reach the log, giving 4 * 50 * 5 = 1000; WatchdogReset has its own
  // counter.
  EXPECT_EQ(k.Calls().size(), 4u * 50 * 5);
}

}  // namespace
}  // namespace core
