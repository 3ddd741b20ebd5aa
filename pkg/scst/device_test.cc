/*
 * Runs the SCST driver against an in-process model of the kernel's sysfs tree and checks both what
 * the model ends up holding and which writes reached it. Most tests build a fresh Kernel, call the
 * driver, then read attributes back or compare the model's write log, which they clear between
 * phases to look at one step alone. Failures, EAGAIN answers and missing reservation support are
 * set up in the model beforehand, and a fake clock stands in for real waiting. The last test puts
 * the driver and a reader over one model and runs the shared contract on them.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/log_capture.h"
#include "pkg/core/errors.h"
#include "pkg/core/testing/targeter_contract.h"
#include "pkg/scst/reader.h"
#include "pkg/scst/scst.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace scst {
namespace {

using standin::scst::Model;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kVol[] = "0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8";

// The in-process kernel with a driver over it.
struct Kernel {
  explicit Kernel(standin::scst::Options o = {}) : model(o), tree(model) {}
  Model model;
  standin::scst::ModelTree tree;
  base::FakeClock clock;
  std::shared_ptr<base::LogCapture> capture = std::make_shared<base::LogCapture>();
  base::Logger log{{.level = base::Level::kDebug, .output = capture}};
  // Declared last because its options point to tree, clock and log: members are built in order of
  // declaration and destroyed in reverse, so those three outlive the driver.
  SCST driver{Options{.tree = &tree, .clock = &clock, .log = &log}};

  // A failed read comes back as "errno N" and not as an empty text, so a mismatch in EXPECT_EQ
  // shows why the read failed.
  std::string Read(const std::string& rel) {
    std::string text;
    const int e = model.Read(rel, &text);
    return e == 0 ? text : "errno " + std::to_string(e);
  }
  bool Exists(const std::string& rel) {
    base::FileStat st;
    return model.Lstat(rel, &st) == 0;
  }
  // Gives the writes since the last ClearLog in the order they came, as "path < text". Commands
  // the model refused are in the list too.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& e : model.Log()) out.push_back(e.path + " < " + e.text);
    return out;
  }
};

// USN and product are emptied so that the driver has to fall back on the serial and its default
// product. Tests that need other values set them on the copy.
core::Volume MakeVolume() {
  core::Volume v = core::contract::MakeVolume("/dev/null", kVol);
  v.USN = "";
  v.Product = "";
  return v;
}

TEST(SCSTDevices, InitRegistersTheNodeAndArmsTheWatchdog) {
  Kernel k;
  ASSERT_EQ(k.driver.Init("00000000000000ff"), nullptr);
  // Hex ff is 255. Values the driver has set read back with a second "[key]" line, which the
  // comparisons throughout these tests include.
  EXPECT_EQ(k.Read("node_id"), "255\n[key]\n");
  EXPECT_EQ(k.model.WatchdogTTL(), 15);
  EXPECT_TRUE(k.driver.prSupport());
  k.driver.WatchdogReset();
  EXPECT_EQ(k.model.WatchdogResets(), 1);
  EXPECT_THAT(k.capture->Text(), Not(HasSubstr("reset")));  // no trace with every ping

  Kernel bad;
  const base::Error err = bad.driver.Init("not-hex");
  EXPECT_THAT(base::ErrText(err), HasSubstr("Can't convert node id for SCST"));
  // The id is parsed before the kernel is looked at, so a bad one leaves the write log empty.
  EXPECT_THAT(bad.Writes(), IsEmpty());
}

// A started monitor finds its values in the kernel: the node id and a device's reservation flag
// are written only when they differ. The watchdog is armed at every start.
TEST(SCSTDevices, ValueAttributesAreWrittenOnlyWhenTheyDiffer) {
  Kernel k;
  ASSERT_EQ(k.driver.Init("00000000000000ff"), nullptr);
  ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0), nullptr);
  ASSERT_EQ(k.driver.EnablePR(MakeVolume(), true), nullptr);
  // The first round gave the kernel its values. Clearing the log here leaves only what the second,
  // identical round writes.
  k.model.ClearLog();
  ASSERT_EQ(k.driver.Init("00000000000000ff"), nullptr);
  ASSERT_EQ(k.driver.EnablePR(MakeVolume(), true), nullptr);
  EXPECT_THAT(k.Writes(), ElementsAre("watchdog < ttl 15"));
  k.model.ClearLog();
  ASSERT_EQ(k.driver.EnablePR(MakeVolume(), false), nullptr);
  ASSERT_EQ(k.driver.Init("0000000000000100"), nullptr);
  // Now both values differ: the flag goes from 1 to 0 and the node id from 255 to 256, which is
  // hex 100. ElementsAre checks the order as well.
  EXPECT_THAT(k.Writes(), ElementsAre(std::string("devices/") + kVol + "/cluster_mode < 0",
                                      "node_id < 256", "watchdog < ttl 15"));
}

TEST(SCSTDevices, AKernelWithoutReservationSupport) {
  // The model is built without the node_id attribute, which the driver takes as missing support.
  // Init still succeeds and only warns.
  Kernel k({.no_pr = true});
  ASSERT_EQ(k.driver.Init("00000000000000ff"), nullptr);
  EXPECT_THAT(k.capture->Text(), HasSubstr("SCST version doesn't support persistent reservation"));
  EXPECT_FALSE(k.driver.prSupport());
  ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0), nullptr);
  k.model.ClearLog();
  EXPECT_EQ(k.driver.EnablePR(MakeVolume(), true), nullptr);
  // EnablePR reports success yet writes nothing, so callers need not ask for support first.
  EXPECT_THAT(k.Writes(), IsEmpty());
  k.capture->Clear();
  k.driver.WatchdogReset();  // still tried; the kernel has no such file, which is logged
  EXPECT_THAT(k.capture->Text(), HasSubstr("/sys/kernel/scst_tgt/watchdog"));
}

TEST(SCSTDevices, CreateBackingStoreBuildsTheDeviceAndItsGroups) {
  struct Case {
    core::AluaMode mode;
    const char* expl;
    bool pr;
  };
  // The cases vary the ALUA mode and whether Init runs. In the ImplicitAP case it does not, so
  // prSupport_ stays unset and the reservation helper must be left out.
  for (const Case& c : {Case{core::Explicit, "1", true}, Case{core::ImplicitAP, "0", false},
                        Case{core::ImplicitAA, "0", true}}) {
    SCOPED_TRACE(c.mode);
    Kernel k;
    if (c.pr) {
      ASSERT_EQ(k.driver.Init("0000000000000001"), nullptr);
    }
    ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), c.mode, 16), nullptr);
    const std::string d = std::string("devices/") + kVol + "/";
    EXPECT_EQ(k.Read(d + "filename"), "/dev/null\n[key]\n");
    EXPECT_EQ(k.Read(d + "usn"), "0123456789abcdef\n[key]\n");  // the serial stands in
    EXPECT_EQ(k.Read(d + "prod_id"), "ORVANE-DISK\n[key]\n");
    EXPECT_EQ(k.Read(d + "t10_vend_id"), "ORVANE\n[key]\n");
    EXPECT_EQ(k.Read(d + "naa_id"), "60000000000000000123456789abcdef\n[key]\n");
    EXPECT_EQ(k.Read(d + "bind_alua_state"), "0\n[key]\n");
    EXPECT_EQ(k.Read(d + "expl_alua"), std::string(c.expl) + "\n[key]\n");
    // Without Init the helper was not written, and the attribute reads as a bare line end with no
    // "[key]" line.
    EXPECT_EQ(k.Read(d + "pr_user_helper"), c.pr ? "/usr/bin/orvane-target\n[key]\n" : "\n");
    const std::string g = std::string("device_groups/") + kVol + "/";
    EXPECT_TRUE(k.Exists(g + "devices/" + kVol));
    EXPECT_EQ(k.Read(g + "devices/user_helper"),
              "/usr/libexec/orvane-iscsi/orvane-scst-helper.sh\n[key]\n");
    // The group id comes from the volume's data and not from the number in the name: orvane_tpg_0
    // has id 1 and orvane_tpg_1 has id 2.
    EXPECT_EQ(k.Read(g + "target_groups/orvane_tpg_0/group_id"), "1\n[key]\n");
    EXPECT_EQ(k.Read(g + "target_groups/orvane_tpg_0/preferred"), "1\n[key]\n");
    EXPECT_EQ(k.Read(g + "target_groups/orvane_tpg_0/state"), "active\n[key]\n");
    EXPECT_EQ(k.Read(g + "target_groups/orvane_tpg_1/group_id"), "2\n[key]\n");
    EXPECT_EQ(k.Read(g + "target_groups/orvane_tpg_1/state"), "standby\n[key]\n");
    EXPECT_EQ(k.model.BlkioBindings().count(kVol), 1u);
  }
  // A given USN and product win.
  Kernel k;
  core::Volume v = MakeVolume();
  v.USN = "usn-1";
  v.Product = "P";
  ASSERT_EQ(k.driver.CreateBackingStore(v, core::Explicit, 0), nullptr);
  EXPECT_EQ(k.Read(std::string("devices/") + kVol + "/usn"), "usn-1\n[key]\n");
  EXPECT_EQ(k.Read(std::string("devices/") + kVol + "/prod_id"), "P\n[key]\n");
}

TEST(SCSTDevices, AFailedCreateLeavesNothingButWhatWasThereBefore) {
  struct Case {
    std::string name;
    std::function<void(core::Volume&, core::AluaMode&)> edit;
    std::string message;
  };
  // Both inputs pass the early checks and fail only once the device exists: the serial when naa_id
  // is prepared, the mode just before expl_alua is written. So both go through the cleanup.
  const std::vector<Case> cases = {
      {"bad serial", [](core::Volume& v, core::AluaMode&) { v.Serial = "xyz"; },
       std::string("Can't convert serial ") + kVol},
      {"mode 3", [](core::Volume&, core::AluaMode& m) { m = core::AluaMode(3); },
       "Unsupported alua mode 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    core::Volume v = MakeVolume();
    core::AluaMode mode = core::Explicit;
    c.edit(v, mode);
    const base::Error err = k.driver.CreateBackingStore(v, mode, 0);
    EXPECT_THAT(base::ErrText(err), HasSubstr(c.message));
    EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Unknown);
    EXPECT_FALSE(k.Exists(std::string("devices/") + kVol));
    EXPECT_FALSE(k.Exists(std::string("device_groups/") + kVol));
    // It got as far as the device before failing.
    EXPECT_THAT(k.Writes().front(), HasSubstr("add_device"));
  }

  // A failure in the middle (the port-group state write) takes the group away too.
  Kernel mid;
  // Fails one write with EIO. By then orvane_tpg_1 exists and has its id and preferred bit, so the
  // cleanup has a partly filled group to remove.
  mid.model.Fail(std::string("device_groups/") + kVol + "/target_groups/orvane_tpg_1/state", EIO,
                 1);
  EXPECT_THAT(base::ErrText(mid.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0)),
              HasSubstr("Can't set state standby orvane_tpg_1"));
  EXPECT_FALSE(mid.Exists(std::string("devices/") + kVol));
  EXPECT_FALSE(mid.Exists(std::string("device_groups/") + kVol));

  // An existing device stays, and nothing after the first command is written.
  Kernel k;
  ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0), nullptr);
  k.model.ClearLog();
  const base::Error err = k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0);
  EXPECT_THAT(base::ErrText(err),
              HasSubstr(std::string("Can't add device ") + kVol + " /dev/null"));
  // The Exist code survives the added message, so a caller can tell this from other failures.
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Exist);
  EXPECT_TRUE(k.Exists(std::string("devices/") + kVol));
  // The refused add_device is the only entry. A second one would mean the driver had gone on to
  // change or remove the device that was there before.
  EXPECT_EQ(k.Writes().size(), 1u);
}

TEST(SCSTDevices, SwitchesWriteOnlyOnChangeAndRemovalOfNothingWritesNothing) {
  Kernel k;
  // A new driver takes iSCSI as off, so switching it off writes nothing. Of the three calls only
  // the second reaches the kernel.
  ASSERT_EQ(k.driver.EnableISCSI(false), nullptr);
  ASSERT_EQ(k.driver.EnableISCSI(true), nullptr);
  ASSERT_EQ(k.driver.EnableISCSI(true), nullptr);
  EXPECT_THAT(k.Writes(), ElementsAre("targets/iscsi/enabled < 1"));
  k.model.ClearLog();
  ASSERT_EQ(k.driver.RemoveBackingStore(MakeVolume()), nullptr);
  EXPECT_THAT(k.Writes(), IsEmpty());

  // A failed switch keeps the flag: the next call tries again.
  k.model.Fail("targets/iscsi/enabled", EIO, 1);
  EXPECT_THAT(base::ErrText(k.driver.EnableISCSI(false)), HasSubstr("Can't toggle iscsi false"));
  // The failed call left enabled_ at true, so this one writes again. Reading "0" below proves that
  // it did not just return early.
  EXPECT_EQ(k.driver.EnableISCSI(false), nullptr);
  EXPECT_EQ(k.Read("targets/iscsi/enabled"), "0\n[key]\n");
}

TEST(SCSTDevices, StatesBlocksAndTheReservationCache) {
  Kernel k;
  ASSERT_EQ(k.driver.Init("0000000000000001"), nullptr);
  ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0), nullptr);
  core::TargetPortGroup g;
  // Names the volume's second group, which was created as standby and not preferred, so both
  // setters have something to change.
  g.Name = core::TPGName(1);
  g.AccessState = core::Transitioning;
  g.Preferred = true;
  ASSERT_EQ(k.driver.SetVolumeAccessState(kVol, g), nullptr);
  ASSERT_EQ(k.driver.SetVolumePreferredBit(kVol, g), nullptr);
  const std::string tg = std::string("device_groups/") + kVol + "/target_groups/orvane_tpg_1/";
  EXPECT_EQ(k.Read(tg + "state"), "transitioning\n[key]\n");
  EXPECT_EQ(k.Read(tg + "preferred"), "1\n[key]\n");
  ASSERT_EQ(k.driver.BlockDevice(kVol), nullptr);
  ASSERT_EQ(k.driver.EnablePR(MakeVolume(), true), nullptr);
  ASSERT_EQ(k.driver.ResyncVolumeSize(kVol), nullptr);
  ASSERT_EQ(k.driver.InvalidatePrCache(kVol), nullptr);
  const std::string d = std::string("devices/") + kVol + "/";
  // The block attribute reads back as two numbers and not as the "1" that was written.
  EXPECT_EQ(k.Read(d + "block"), "1 0\n[key]\n");
  EXPECT_EQ(k.Read(d + "cluster_mode"), "1\n[key]\n");
  ASSERT_EQ(k.driver.UnblockDevice(kVol), nullptr);
  // The device was unblocked just above, so a second unblock has nothing to release and the kernel
  // refuses it.
  EXPECT_THAT(base::ErrText(k.driver.UnblockDevice(kVol)),
              HasSubstr(std::string("Can't unblock device ") + kVol));
  // A missing device shows as NotExist, which the monitor takes as done.
  EXPECT_EQ(core::Err2ExitCode(k.driver.InvalidatePrCache("1b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8")),
            core::ExitCode::NotExist);

  // An out-of-table state writes an empty text, which the kernel refuses.
  g.AccessState = core::AluaAccessState(9);
  // The two blanks in the expected text are deliberate: the state between them is empty.
  EXPECT_THAT(base::ErrText(k.driver.SetVolumeAccessState(kVol, g)),
              HasSubstr("Can't set state  orvane_tpg_1"));
}

TEST(SCSTDevices, TryAgainTakesTheOutcomeFromTheResultFile) {
  struct Case {
    std::string name;
    bool registered_before;
    core::ExitCode code;
  };
  for (const Case& c : {Case{"a command that succeeded", false, core::ExitCode::Ok},
                        Case{"a command that failed with EEXIST", true, core::ExitCode::Exist}}) {
    SCOPED_TRACE(c.name);
    Kernel k;
    // Registering the disk beforehand makes the later command fail with EEXIST. It is done before
    // the knobs are set, so this call does not have to wait.
    if (c.registered_before) {
      ASSERT_EQ(k.driver.RegisterSCSIDisk("3:0:0:1"), nullptr);
    }
    standin::scst::Knobs knobs;
    knobs.eagain_mgmt = 4;
    knobs.pending_reads = 2;
    k.model.SetKnobs(knobs);
    base::Error err;
    // The driver waits on the fake clock while the result is pending, so it runs on a thread of
    // its own and the test moves the time from here.
    std::thread op([&] { err = k.driver.RegisterSCSIDisk("3:0:0:1"); });
    // Two rounds match pending_reads = 2: the driver waits 500 ms after each read that finds the
    // command still pending.
    for (int i = 0; i < 2; ++i) {
      // The clock may move only once the driver is waiting on it. Advancing earlier would be lost,
      // and the driver would then wait for a step that does not come.
      ASSERT_TRUE(k.clock.BlockUntilWaiters(1, std::chrono::seconds(60)));
      k.clock.Advance(std::chrono::milliseconds(500));
    }
    op.join();
    EXPECT_EQ(core::Err2ExitCode(err), c.code) << base::ErrText(err);
    // Makes sure that the command really was answered with EAGAIN, so that the code above came by
    // way of the result file.
    EXPECT_TRUE(k.model.Log().back().eagain);
  }

  // EAGAIN on a plain attribute is returned as it is, without a log line.
  Kernel k;
  ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0), nullptr);
  k.model.EagainAttr(std::string("devices/") + kVol + "/block", 1);
  k.capture->Clear();
  const base::Error err = k.driver.BlockDevice(kVol);
  // BlockDevice wraps the error in its own message, and the errno can still be found through it.
  EXPECT_EQ(base::ErrnoOf(err), EAGAIN);
  EXPECT_THAT(k.capture->Text(), Not(HasSubstr("level=error")));
}

TEST(SCSTDevices, TheBlkioBindingComesFromOneShortLivedThread) {
  Kernel k;
  standin::scst::Knobs knobs;
  knobs.require_blkio_writer = true;  // a writer outside the group is refused
  k.model.SetKnobs(knobs);
  ASSERT_EQ(k.driver.CreateBackingStore(MakeVolume(), core::Explicit, 0), nullptr);
  const auto binding = k.model.BlkioBindings().at(kVol);
  // Linux thread ids are compared here, since the model records the id of the thread that wrote
  // the binding.
  const int64_t me = static_cast<int64_t>(::syscall(SYS_gettid));
  EXPECT_NE(binding.tid, me);
  EXPECT_EQ(binding.cgroup, "/orvane-target");
  EXPECT_EQ(k.model.BlkioGroupOf(me), "");  // the caller stayed outside
  struct stat st;
  const std::string task = "/proc/self/task/" + std::to_string(binding.tid);
  // A thread has an entry under /proc/self/task only while it lives, so stat has to fail.
  // bindBlkio joins its thread before CreateBackingStore returns.
  EXPECT_NE(::stat(task.c_str(), &st), 0) << "the binding thread is still alive";
}

TEST(SCSTDevices, NamesThatWouldChangeAPathAreRefusedBeforeAnyWrite) {
  Kernel k;
  core::Volume blank = MakeVolume();
  // The blank would split the id in two within the add_device command, while ".." below would
  // climb out of the devices directory.
  blank.VolumeID = "a b";
  core::Volume dots = MakeVolume();
  dots.VolumeID = "..";
  core::Volume bad_tpg = MakeVolume();
  // Only the map key is bad here. It is checked before the device is added, so this case leaves
  // nothing to clean up.
  bad_tpg.TPGS["x/y"] = core::TargetPortGroup{};
  core::Volume bad_dev = MakeVolume();
  bad_dev.Dev = "/dev/null;blk_cache_size=1";
  core::TargetPortGroup g;
  g.Name = "../../devices";
  // The list is built in full before the loop starts, so all the calls have been made by the time
  // the log is checked below.
  for (const base::Error& err :
       {k.driver.CreateBackingStore(blank, core::Explicit, 0),
        k.driver.CreateBackingStore(dots, core::Explicit, 0),
        k.driver.CreateBackingStore(bad_tpg, core::Explicit, 0),
        k.driver.CreateBackingStore(bad_dev, core::Explicit, 0), k.driver.RemoveBackingStore(dots),
        k.driver.SetVolumeAccessState(kVol, g), k.driver.BlockDevice("a/b")}) {
    EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::InvParams) << base::ErrText(err);
  }
  EXPECT_THAT(k.Writes(), IsEmpty());
}

// The driver and the reader over one in-process kernel join the contract every backend passes.
class SCSTKernel : public core::contract::Kernel {
 public:
  // Driver and reader share one tree over one model, so the reader sees what the driver wrote.
  SCSTKernel() : tree_(model_), driver_({.tree = &tree_}), reader_({.tree = &tree_}) {}
  core::Targeter& T() override { return driver_; }
  core::StateReader& R() override { return reader_; }
  std::string Device() override { return "/dev/null"; }

 private:
  // The order matters: tree_ refers to model_, and driver_ and reader_ hold pointers to tree_.
  Model model_;
  standin::scst::ModelTree tree_;
  SCST driver_;
  Reader reader_;
};

TEST(SCSTDevices, PassesTheContract) {
  // Takes a factory and not an object: each call builds a new model, so no state carries over from
  // one kernel to the next.
  core::contract::Run([] { return std::make_unique<SCSTKernel>(); });
}

}  // namespace
}  // namespace scst
