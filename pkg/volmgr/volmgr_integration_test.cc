#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/volmgr/volmgr.h"
#include "standin/common/rooted_runner.h"

namespace volmgr {
namespace {

namespace fs = std::filesystem;

// The store against the stand-in tools under a root of their own.
class VolMgrIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in tools need root (trusted.* attributes)";
    fs::create_directories(dir_ + "/proc");
    fs::create_directories(dir_ + "/mnt/vols");
    fs::create_directories(dir_ + "/var/lib/orvane-standin/blokk");
    std::ofstream(dir_ + "/proc/mounts") << "orvane://c1 " << dir_ << "/mnt tmpfs rw 0 0\n";
    // The run name carries the process id, so parallel runs differ; teardown removes the device
    // directory of the same name.
    std::ofstream(dir_ + "/var/lib/orvane-standin/node.json")
        << R"({"name":"n1","run":"volmgr-it-)" << ::getpid() << R"("})";
    // The manager keeps its default tool paths; this map sends them to the test binaries.
    runner_ = std::make_unique<standin::common::RootedRunner>(
        dir_, std::map<std::string, std::string>{{"/usr/sbin/blokk", BLOKK_BIN},
                                                 {"/usr/bin/orvane", ORVANE_BIN}});
    auto [vm, err] = NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"},
                                  {.runner = runner_.get(),
                                   .mounts_file = dir_ + "/proc/mounts",
                                   .cgroup_dir = dir_ + "/cgroup",
                                   .stub_dir = dir_ + "/stubs"});
    ASSERT_EQ(err, nullptr);
    vm_ = std::move(vm);
  }
  void TearDown() override {
    // Teardown also runs after a skip, when the manager may never have been built.
    if (IsSkipped()) return;
    // Whatever the test left mounted, through the tool's own registry.
    if (vm_) {
      for (const auto& id : vm_->List().value) {
        core::Volume v;
        v.VolumeID = id;
        base::IgnoreError(vm_->Umount(v));  // teardown: the loop goes either way
      }
    }
    std::error_code ec;
    fs::remove_all("/dev/orvane-standin/volmgr-it-" + std::to_string(::getpid()), ec);
    // A plain remove fails on a directory that still has entries, and the error code swallows that
    // failure.
    fs::remove("/dev/orvane-standin", ec);  // only when no other run uses it
  }

  // Order matters: dir_ is initialised from tmp_, and vm_, declared last, is destroyed before the
  // runner it points to.
  base::TempDir tmp_{"volmgr_it"};
  const std::string dir_ = tmp_.dir();
  std::unique_ptr<standin::common::RootedRunner> runner_;
  std::unique_ptr<VolumeMgr> vm_;
};

TEST_F(VolMgrIntegrationTest, VolumeLifeCycle) {
  // One byte over 16 MiB, to show rounding up to whole 512-byte sectors: 16777217 bytes need 32769
  // sectors, so Stat reports 16777728.
  auto [vol, err] = vm_->Create("db", 16777217, "tier=gold");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  auto [ids, lerr] = vm_->List();
  ASSERT_EQ(lerr, nullptr);
  EXPECT_EQ(ids, std::vector<std::string>{vol.VolumeID});

  auto [st, serr] = vm_->Stat(vol.VolumeID);
  ASSERT_EQ(serr, nullptr) << base::ErrText(serr);
  EXPECT_EQ(st.Name, "db");
  EXPECT_EQ(st.Serial, vol.Serial);
  EXPECT_EQ(st.Size, 32769 * 512);
  EXPECT_EQ(st.UsedSpace, 0);

  // The image inherited the caller's attribute from its directory.
  auto [attrs, aerr] = vm_->GetVolumeAttrs(vol);
  ASSERT_EQ(aerr, nullptr) << base::ErrText(aerr);
  core::OrvaneAttrs want;
  // Not among the attributes passed to Create, yet expected; comparing whole maps also catches any
  // surplus attribute.
  want["immediate-write"] = "1";
  want["tier"] = "gold";
  EXPECT_EQ(attrs, want);
  ASSERT_EQ(vm_->SetVolumeAttr(vol, "tier=silver"), nullptr);
  EXPECT_EQ(vm_->GetVolumeAttrs(vol).value["tier"], "silver");
  auto bad = vm_->SetVolumeAttr(vol, "tier=");
  EXPECT_NE(base::ErrText(bad).find("orvane: invalid attribute"), std::string::npos)
      << base::ErrText(bad);

  EXPECT_FALSE(vm_->IsAttached(vol));
  vm_->Attach(vol);
  EXPECT_TRUE(vm_->IsAttached(vol));
  vm_->Detach(vol);

  EXPECT_EQ(vm_->RevokeVolume(vol), nullptr);
  EXPECT_EQ(vm_->GetVolumeDev(vol).value, "");
  ASSERT_EQ(vm_->Delete(vol), nullptr);
  EXPECT_EQ(core::Err2ExitCode(vm_->Stat(vol.VolumeID).err), core::ExitCode::NotExist);
  // The directory is gone, so the same call that succeeded above must now give the cluster's
  // not-found code, which also maps to the NotExist exit status.
  auto rerr = vm_->RevokeVolume(vol);
  EXPECT_TRUE(dwex_io::dwexerr::IsCode(rerr, dwex_io::dwexerr::ErrNotFound)) << base::ErrText(rerr);
  EXPECT_EQ(core::Err2ExitCode(rerr), core::ExitCode::NotExist);
}

// A stub and the real image swapped under one loop device, whose number stays the same.
TEST_F(VolMgrIntegrationTest, ImagesSwapUnderOneLoopDevice) {
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices";
  auto [vol, err] = vm_->Create("db", 16777216, "");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  ASSERT_EQ(vm_->Mount(vol, /*stub=*/true), nullptr);
  ASSERT_EQ(vol.Dev.rfind("/dev/loop", 0), 0u) << vol.Dev;
  auto [num, nerr] = vm_->GetDevNumber(vol);
  ASSERT_EQ(nerr, nullptr);
  // 7 is the Linux major number of loop devices.
  EXPECT_EQ(num.major, 7u);
  EXPECT_EQ(vm_->GetDevice(vol).value.stub, true);

  // Only the copy asks for 33554432 bytes; vol keeps its old size and still finds the device,
  // since lookups go by id.
  core::Volume grown = vol;
  grown.Size = 2 * 16777216;
  ASSERT_EQ(vm_->Replace(grown, /*stub=*/false), nullptr);
  auto [dev, derr] = vm_->GetDevice(vol);
  ASSERT_EQ(derr, nullptr);
  EXPECT_EQ(dev.path, vol.Dev);
  EXPECT_FALSE(dev.stub);
  auto [after, aerr] = vm_->GetDevNumber(vol);
  ASSERT_EQ(aerr, nullptr);
  // Throttle limits are keyed by major:minor, so a changed number would leave them on the wrong
  // device.
  EXPECT_EQ(after.major, num.major);
  EXPECT_EQ(after.minor, num.minor);
  // The real image was grown to the stored size before it went under the device.
  EXPECT_EQ(vm_->ReadVolumeSize(vol, false).value, 2 * 16777216);

  // In a real blkio group the kernel supplies these files; this plain directory needs them made.
  for (const char* f : {"read_bps", "write_bps", "read_iops", "write_iops"}) {
    std::ofstream(dir_ + "/cgroup/blkio.throttle." + f + "_device");
  }
  grown.Limits.WriteIOPS = 77;
  ASSERT_EQ(vm_->SetLimits(grown), nullptr);
  std::ifstream in(dir_ + "/cgroup/blkio.throttle.write_iops_device");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "7:" + std::to_string(num.minor) + " 77");

  ASSERT_EQ(vm_->Replace(grown, /*stub=*/true), nullptr);
  EXPECT_TRUE(vm_->GetDevice(vol).value.stub);
  // A mounted stub counts as in use just like the real image, so deletion succeeds only after the
  // unmount.
  EXPECT_EQ(core::Err2ExitCode(vm_->Delete(vol)), core::ExitCode::Busy);
  ASSERT_EQ(vm_->Umount(vol), nullptr);
  EXPECT_EQ(vm_->GetVolumeDev(vol).value, "");
  EXPECT_EQ(vm_->Delete(vol), nullptr);
}

}  // namespace
}  // namespace volmgr
