// Test fixture of the monitor's state: a State over the in-memory kernel target, a disk-image
// tool that keeps its mounts in memory, and a temporary directory for the cluster file system,
// the stub images, the throttle files and the run directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/recording_runner.h"
#include "base/test_files.h"
#include "pkg/core/testing/fake_targeter.h"
#include "pkg/state/fake_blokk.h"
#include "pkg/state/state.h"

namespace state::testing {

inline constexpr char kNode[] = "0a0b0c0d0e0f1011";
inline constexpr int64_t kSize = 16777216;

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/mnt/vols");
    fs::create_directories(dir_ + "/cgroup");
    fs::create_directories(dir_ + "/run");
    std::ofstream(dir_ + "/mounts") << "orvane://c1 " << dir_ << "/mnt tmpfs rw 0 0\n";
    for (const char* f : kThrottleFiles) std::ofstream(dir_ + "/cgroup/" + f) << "";
  }

  static constexpr const char* kThrottleFiles[] = {
      "blkio.throttle.read_bps_device", "blkio.throttle.write_bps_device",
      "blkio.throttle.read_iops_device", "blkio.throttle.write_iops_device"};

  state::StateCfg Cfg() const {
    return {.Subsystem = "SCST",
            .NodeId = kNode,
            .ClusterName = "c1",
            .VolumeRootRelative = "vols",
            .LogLevel = "info",
            .BlockCacheSize = 4096};
  }
  Options Opts() {
    Options o;
    o.volmgr = {.runner = &runner_,
                .mounts_file = dir_ + "/mounts",
                .cgroup_dir = dir_ + "/cgroup",
                .stub_dir = dir_ + "/stubs"};
    auto kernel = kernel_;
    o.new_targeter = [kernel](std::string_view) {
      return base::Result<std::shared_ptr<core::Targeter>>{kernel, nullptr};
    };
    o.new_reader = [kernel](std::string_view) {
      return base::Result<std::shared_ptr<core::StateReader>>{kernel, nullptr};
    };
    o.run_dir = dir_ + "/run";
    return o;
  }
  std::unique_ptr<State> New() {
    auto [st, err] = NewState(Cfg(), Opts());
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return std::move(st);
  }

  // A stored volume whose image exists on the cluster file system; its port group of node
  // index 0 (this node's in the groups of the tests) has the given state, the others Standby.
  std::shared_ptr<core::Volume> Vol(const std::string& id,
                                    core::AluaAccessState own = core::ActiveOptimized) {
    namespace fs = std::filesystem;
    fs::create_directories(VolDir(id));
    std::ofstream(VolDir(id) + "/DiskDescriptor.xml")
        << "<StandinDisk><Disk_Parameters><Disk_size>32768</Disk_size></Disk_Parameters>"
           "<Image>blokk</Image></StandinDisk>";
    auto v = std::make_shared<core::Volume>();
    v->VolumeID = id;
    v->Size = kSize;
    v->Serial = id.substr(id.size() - 12);
    v->Limits = {.ReadBPS = 1000, .WriteBPS = 2000, .ReadIOPS = 30, .WriteIOPS = 40};
    for (uint64_t i = 0; i < 8; ++i) v->AddTPG(i, i == 0 ? own : core::Standby);
    return v;
  }
  std::string VolDir(const std::string& id) const { return dir_ + "/mnt/vols/" + id; }
  std::string RealImage(const std::string& id) const { return VolDir(id) + "/blokk"; }
  std::string StubImage(const std::string& id) const { return dir_ + "/stubs/" + id + "/blokk"; }
  std::string Throttle(const char* file) const { return base::ReadText(dir_ + "/cgroup/" + file); }

  base::TempDir tmp_{"state_test"};
  const std::string dir_ = tmp_.dir();
  base::RecordingRunner runner_;
  FakeBlokk blokk_{runner_};
  std::shared_ptr<core::FakeTargeter> kernel_ = std::make_shared<core::FakeTargeter>();
};

}  // namespace state::testing
