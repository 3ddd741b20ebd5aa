#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/recording_runner.h"
#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/volmgr/volmgr.h"

namespace volmgr {
namespace {

// The manager revokes several volumes at once through one VolumeMgr; each revoke must get the
// outcome of its own run.
TEST(RevokeConcurrencyTest, ParallelRevokesKeepTheirOwnOutcomes) {
  base::TempDir tmp("revoke_test");
  const std::string dir = tmp.dir();
  std::ofstream(dir + "/mounts") << "orvane://c1 " << dir << " tmpfs rw 0 0\n";
  base::RecordingRunner runner;
  // The volume id decides the outcome: ids ending in 0 time out, in 1 are missing, others pass.
  runner.SetDefault([](const base::Argv& argv) {
    const char last = argv.back()[argv.back().size() - std::string("/blokk").size() - 1];
    if (last == '0') return base::FakeReply{.err_text = "orvane: timeout after 5 s", .exit = 1};
    if (last == '1') {
      return base::FakeReply{.err_text = "orvane: " + dwex_io::dwexerr::ErrNotFound->Text(),
                             .exit = 1};
    }
    return base::FakeReply{};
  });
  auto [vm, err] = NewVolumeMgr(
      {.ClusterName = "c1", .RootDirRelative = "vols"},
      {.runner = &runner, .mounts_file = dir + "/mounts", .cgroup_dir = dir + "/cgroup"});
  ASSERT_EQ(err, nullptr);
  constexpr int kThreads = 8, kEach = 30;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        core::Volume v;
        v.VolumeID = "vol-" + std::to_string(t) + "-" + std::to_string(i % 3);
        const uint32_t want = i % 3 == 0 ? 13 : i % 3 == 1 ? 8 : 0;
        if (dwex_io::dwexerr::CodeOf(vm->RevokeVolume(v)) != want) wrong[t]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(runner.Calls().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace volmgr
