// The model is shared by the FUSE threads, the control line and the close timers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/clock.h"
#include "pkg/sysfs/sysfs.h"
#include "standin/scst/control.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace standin::scst {
namespace {

// Four writers, a session maker and a clock thread share one model. Each writer w works in its own
// group "g0" to "g3", so no create or del can collide and each must succeed. The target is added
// first because AddSession needs it.
TEST(ModelConcurrency, WritersReadersControlAndTimers) {
  base::FakeClock clock;
  Model m({.clock = &clock});
  ModelTree tree(m);
  ASSERT_EQ(m.Write("targets/iscsi/mgmt", "add_target iqn.a:t", 0), 0);
  Knobs k;
  k.close_delay_ms = 10;
  m.SetKnobs(k);
  const std::string root = kDefaultRoot;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const std::string g = "g" + std::to_string(w);
      for (int i = 0; i < 50; ++i) {
        // Each write goes through the tree, so handles are opened and closed by several threads at
        // once; a null error means success.
        sysfs::Attribute mgmt(root + "/device_groups/mgmt", &tree);
        EXPECT_EQ(mgmt.Write("create " + g), nullptr);
        sysfs::Attribute tgs(root + "/device_groups/" + g + "/target_groups/mgmt", &tree);
        EXPECT_EQ(tgs.Write("create t"), nullptr);
        sysfs::Attribute state(root + "/device_groups/" + g + "/target_groups/t/state", &tree);
        EXPECT_EQ(state.Write(i % 2 ? "standby" : "active"), nullptr);
        EXPECT_EQ(state.Read().err, nullptr);
        EXPECT_EQ(mgmt.Write("del " + g), nullptr);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      const std::string ini = "iqn.i:h" + std::to_string(i);
      EXPECT_TRUE(m.AddSession({.target = "iqn.a:t", .initiator = ini}));
      // With the 10 ms delay, the session goes only when the clock moves.
      EXPECT_EQ(m.Write("targets/iscsi/iqn.a:t/sessions/" + ini + "/force_close", "1", 0), 0);
      EXPECT_EQ(Control(m, {{"cmd", "dump"}})["ok"], true);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) clock.Advance(std::chrono::milliseconds(10));
  });
  for (auto& t : threads) t.join();
  // Closes requested after the clock thread's last step are still pending. Each is due at most 10
  // ms after the present fake time, so one more step completes them all.
  clock.Advance(std::chrono::milliseconds(10));
  std::vector<base::DirEntry> left;
  ASSERT_EQ(m.ReadDir("targets/iscsi/iqn.a:t/sessions", &left), 0);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(tree.OpenHandles(), 0u);
}

}  // namespace
}  // namespace standin::scst
