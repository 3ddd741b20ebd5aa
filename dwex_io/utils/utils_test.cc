/*
 * Takes the wait table through registration, wake-up and reuse of a key, then checks that misuse
 * ends the process.
 */
#include "dwex_io/utils/utils.h"

#include <gtest/gtest.h>

#include <thread>

namespace dwex_io::utils {
namespace {

TEST(WaitClusterTest, WakeupRaisesTheEventAndFreesTheKey) {
  WaitCluster table;
  int obj = 0;
  auto ev = table.NewEvent(&obj);
  EXPECT_EQ(ev->key(), &obj);
  EXPECT_FALSE(ev->WaitChan().IsSet());
  // Woken from a second thread, as a library completion would be.
  std::thread t([&] { table.Wakeup(&obj); });
  ev->Wait();
  t.join();
  // A late waiter passes at once; the key can be registered again.
  EXPECT_TRUE(ev->WaitChan().IsSet());
  ev->Wait();
  // Works only because Wakeup removed the first entry; the new event starts unset.
  auto again = table.NewEvent(&obj);
  EXPECT_FALSE(again->WaitChan().IsSet());
  table.Wakeup(&obj);
  EXPECT_TRUE(again->WaitChan().IsSet());
}

TEST(WaitClusterTest, EventsOfDifferentKeysAreIndependent) {
  WaitCluster table;
  int a = 0, b = 0;
  auto ea = table.NewEvent(&a);
  auto eb = table.NewEvent(&b);
  // Woken in the opposite order to registration, so order cannot matter.
  table.Wakeup(&b);
  EXPECT_FALSE(ea->WaitChan().IsSet());
  EXPECT_TRUE(eb->WaitChan().IsSet());
  table.Wakeup(&a);
  EXPECT_TRUE(ea->WaitChan().IsSet());
}

TEST(WaitClusterDeathTest, MisuseStopsTheProcess) {
  int obj = 0;
  EXPECT_DEATH(
      {
        WaitCluster table;
        table.NewEvent(&obj);
        table.NewEvent(&obj);
      },
      "Wait event already exists");
  EXPECT_DEATH(
      {
        WaitCluster table;
        table.Wakeup(&obj);
      },
      "Wait event not found");
  // The first wake-up uses up the entry, so the second finds none and dies.
  EXPECT_DEATH(
      {
        WaitCluster table;
        table.NewEvent(&obj);
        table.Wakeup(&obj);
        table.Wakeup(&obj);
      },
      "Wait event not found");
}

}  // namespace
}  // namespace dwex_io::utils
