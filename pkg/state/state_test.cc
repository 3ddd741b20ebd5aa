/*
 * Tests the state against fakes: a kernel targeter that logs its calls and fails on request, and
 * an image tool and throttle files kept by the fixtures. A test builds a state, drives it directly
 * or through group operations, then compares three views: what the state holds, what devices and
 * targets the fake kernel has, and which images are mounted. Much of it turns on cleaning up after
 * failure, where an image must stay mounted as long as its backing store may still exist. Methods
 * such as loadVolume, unloadVolume, addVolume and putVolume are called here with st->Mutex held
 * for writing.
 */
#include "pkg/state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "pkg/core/errors.h"
#include "pkg/state/group_testing.h"
#include "pkg/state/state_testing.h"

namespace state {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kNode;

constexpr char kV1[] = "11111111-0000-4000-8000-000000000001";
constexpr char kV2[] = "11111111-0000-4000-8000-000000000002";

class StateTest : public testing::StateFixture {};

// A proxy that records what the state tells it.
class RecordingProxy : public RedirectProxy {
 public:
  void Update(const core::TargetGroup& group) override { updates.push_back(group.Id); }
  base::Error SetPortal(std::string_view node_id, const core::Portal& portal) override {
    portals.push_back(std::string(node_id) + " " + portal.Addr + ":" + std::to_string(portal.Port));
    return nullptr;
  }
  void Destroy() override { destroyed = true; }
  void SetChap(const core::RedirectChap&) override {}

  std::vector<std::string> updates, portals;
  bool destroyed = false;
};

// Each row breaks one step of construction through the options or the fake kernel, and expects a
// null state together with an error that tells which step failed.
TEST_F(StateTest, ConstructionFailuresHandOutNoState) {
  struct Case {
    const char* name;
    std::function<void(Options&, core::FakeTargeter&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"init", [](Options&, core::FakeTargeter& k) { k.FailCall("Init", core::ErrBusy); },
       "Failed to init targeter; error: Resource busy or locked"},
      {"log level",
       [](Options&, core::FakeTargeter& k) { k.FailCall("SetLogLevel", core::ErrNotSupported); },
       "Failed to set log level; error: Not supported"},
      {"reader",
       [](Options& o, core::FakeTargeter&) {
         // The factory itself fails here, with a null reader beside the error, so NewState has to
         // look at the error before it uses the reader.
         o.new_reader = [](std::string_view) {
           return base::Result<std::shared_ptr<core::StateReader>>{
               nullptr, base::NewError("no configuration saved")};
         };
       },
       "Failed to create reader; error: no configuration saved"},
      {"backend",
       [](Options& o, core::FakeTargeter&) {
         o.new_targeter = [](std::string_view) {
           return base::Result<std::shared_ptr<core::Targeter>>{nullptr, core::ErrNotSupported};
         };
       },
       "Not supported"},
      {"no cluster file system",
       [this](Options& o, core::FakeTargeter&) {
         // The stream is a temporary that closes at the end of this statement, so the mount table
         // is fully written before NewState can read it. It lists only a proc mount, which leaves
         // no cluster file system to find.
         std::ofstream(dir_ + "/mounts2") << "proc /proc proc rw 0 0\n";
         o.volmgr.mounts_file = dir_ + "/mounts2";
       },
       "Cannot locate mounted cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kernel per row keeps a failure injected for one row from reaching the next.
    kernel_ = std::make_shared<core::FakeTargeter>();
    Options o = Opts();
    c.setup(o, *kernel_);
    auto [st, err] = NewState(Cfg(), o);
    EXPECT_EQ(st, nullptr);
    EXPECT_THAT(base::ErrText(err), ::testing::HasSubstr(c.want));
  }
}

TEST_F(StateTest, ConstructionInitialisesTheBackend) {
  auto st = New();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(kernel_->NodeId(), kNode);
  EXPECT_EQ(kernel_->LogLevel(), "info");
  // ElementsAre also checks the order and that nothing else was called: construction makes just
  // these two calls on the kernel.
  EXPECT_THAT(kernel_->CallNames(), ElementsAre("Init", "SetLogLevel"));
}

// A reader that answers from a snapshot is taken afresh for a read that follows a change the
// state made, and only then: a start that changes nothing reads the kernel once.
TEST_F(StateTest, SnapshotReaderIsTakenAfreshAfterEveryChangeOfTheState) {
  // Counts the readers built. The factory holds it by reference, so it is declared before the
  // state and outlives it.
  std::atomic<int> built = 0;
  Options o = Opts();
  auto kernel = kernel_;
  // The reader handed out is the fake kernel itself, so its answers are current either way; only
  // the count shows whether a new snapshot was taken. The kernel is captured through a local copy
  // of the pointer, which keeps it alive with the factory.
  o.new_reader = [&built, kernel](std::string_view) {
    ++built;
    return base::Result<std::shared_ptr<core::StateReader>>{kernel, nullptr};
  };
  o.snapshot_reader = true;
  auto [st, err] = NewState(Cfg(), o);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(built, 1);
  core::Target t;
  t.WWN = "iqn.2024-01.io.test:t1";
  t.Fabric = "ISCSI";
  base::IgnoreError(st->reader().ReadLuns(t));  // only the snapshot count matters
  EXPECT_EQ(built, 1);
  // The change alone need not build a reader; the read after it does. The count goes from 1 to 2
  // at ReadTargets and stays at 2 for the next read, as nothing changed in between.
  ASSERT_EQ(st->targeter().CreateTarget(t), nullptr);
  auto [targets, terr] = st->reader().ReadTargets();
  ASSERT_EQ(terr, nullptr);
  EXPECT_EQ(targets.size(), 1u);
  EXPECT_EQ(built, 2);
  base::IgnoreError(st->reader().ReadLuns(t));
  EXPECT_EQ(built, 2);
  // A call that failed may have changed the kernel part-way.
  kernel_->FailCall("AttachLun", core::ErrBusy);
  EXPECT_NE(st->targeter().AttachLun(t, core::Lun{}), nullptr);
  base::IgnoreError(st->reader().ReadLuns(t));
  EXPECT_EQ(built, 3);
}

TEST_F(StateTest, LoadVolumeMountsTheImageOfTheStateAndSetsItUp) {
  struct Case {
    core::AluaAccessState own;
    bool active;
    core::AluaMode mode;
    bool pr;
  };
  // The active case must mount the real image and the standby case the stub image. Mode and
  // reservation flag differ too, so a value that was fixed instead of passed on would show.
  for (const Case& c : {Case{core::ActiveOptimized, true, core::ImplicitAP, true},
                        Case{core::Standby, false, core::Explicit, false}}) {
    SCOPED_TRACE(c.active);
    kernel_ = std::make_shared<core::FakeTargeter>();
    auto st = New();
    auto vol = Vol(kV1, c.own);
    // Declared after the state, the lock is released before the state and its mutex are destroyed.
    base::WriterMutexLock lock(st->Mutex);
    // Drops the calls made by construction, so that the exact list checked below holds only those
    // of the load.
    kernel_->ClearCalls();
    ASSERT_EQ(st->loadVolume(*vol, c.active, c.mode, c.pr), nullptr);

    const std::string image = c.active ? RealImage(kV1) : StubImage(kV1);
    EXPECT_THAT(blokk_.Mounted(), ElementsAre(::testing::Pair(image, "null")));
    // The device is named to the backing store; the record handed in stays as it was (it is
    // shared with its watcher).
    EXPECT_EQ(vol->Dev, "");
    EXPECT_THAT(kernel_->CallNames(), ElementsAre("CreateBackingStore", "EnablePR"));
    auto dev = kernel_->Devices().at(kV1);
    EXPECT_EQ(dev.mode, c.mode);
    EXPECT_EQ(dev.block_cache_size, 4096);
    EXPECT_EQ(dev.pr, c.pr);
    EXPECT_EQ(dev.volume.Dev, "/dev/null");
    // The image is mounted as device "null", and /dev/null has device number 1:3 on Linux. A
    // throttle line is that number followed by the limit.
    EXPECT_EQ(Throttle("blkio.throttle.read_bps_device"), "1:3 1000");
    EXPECT_EQ(Throttle("blkio.throttle.write_iops_device"), "1:3 40");

    st->unloadVolume(*vol);
    EXPECT_THAT(blokk_.Mounted(), IsEmpty());
    EXPECT_THAT(kernel_->Devices(), IsEmpty());
  }
}

// Whichever step fails, loadVolume has to undo the ones before it: a failed reservation, for
// example, comes after the mount and the creation of the backing store, and both must be gone
// afterwards.
TEST_F(StateTest, FailedLoadStepLeavesNeitherImageNorBackingStore) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"mount",
       [this] {
         runner_.On({testing::kBlokk, "mount"}, {.err_text = "no loop\n", .exit = 1},
                    base::Match::kPrefix, 1);
       }},
      {"backing store", [this] { kernel_->FailCall("CreateBackingStore", core::ErrBusy); }},
      {"reservation", [this] { kernel_->FailCall("EnablePR", core::ErrBusy); }},
      // The device cannot be looked at, so its limits cannot be written.
      {"limits", [this] { blokk_.SetDevice(RealImage(kV1), "no-such-device"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    auto st = New();
    auto vol = Vol(kV1);
    // Armed only after New(), so the failure is met by the load. The functions reach kernel_
    // through the fixture when they run, and so act on the kernel made for this round.
    c.fail();
    base::WriterMutexLock lock(st->Mutex);
    EXPECT_NE(st->loadVolume(*vol, true, core::Explicit, true), nullptr);
    EXPECT_THAT(blokk_.Mounted(), IsEmpty());
    EXPECT_THAT(kernel_->Devices(), IsEmpty());
  }
}

TEST_F(StateTest, UnloadKeepsTheImageWhileTheBackingStoreMayUseIt) {
  struct Case {
    base::Error remove_err;
    bool mounted_after;
  };
  // ErrNotExist means that the backing store is already gone, so the image can be unmounted.
  // ErrBusy means that the kernel may still be using the image, and unmounting it would pull the
  // file from under the device.
  for (const Case& c : {Case{core::ErrNotExist, false}, Case{core::ErrBusy, true}}) {
    SCOPED_TRACE(base::ErrText(c.remove_err));
    kernel_ = std::make_shared<core::FakeTargeter>();
    auto st = New();
    auto vol = Vol(kV1);
    base::WriterMutexLock lock(st->Mutex);
    ASSERT_EQ(st->loadVolume(*vol, true, core::Explicit, false), nullptr);
    kernel_->FailCall("RemoveBackingStore", c.remove_err);
    st->unloadVolume(*vol);
    EXPECT_EQ(blokk_.Mounted().count(RealImage(kV1)), c.mounted_after ? 1u : 0u);
    if (c.mounted_after) st->unloadVolume(*vol);  // cleans up the image for the next case
  }
}

TEST_F(StateTest, ReferenceCountUnloadsOnTheLastRelease) {
  auto st = New();
  base::WriterMutexLock lock(st->Mutex);
  // Without this, addVolume would put the record into Init.Volumes, and the lookup in Volumes
  // below would throw.
  st->Started = true;
  st->addVolume(Vol(kV1));
  auto av = st->Volumes.at(kV1);
  ASSERT_EQ(st->loadVolume(*av->Record(), true, core::Explicit, false), nullptr);
  // Set by hand, as if two users held the volume. The first putVolume takes it to 1 and leaves
  // everything loaded; the second takes it to 0 and unloads.
  av->RefCnt = 2;

  st->putVolume(*av);
  EXPECT_EQ(av->RefCnt, 1);
  EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
  EXPECT_EQ(blokk_.Mounted().count(RealImage(kV1)), 1u);

  st->putVolume(*av);
  EXPECT_EQ(av->RefCnt, 0);
  EXPECT_THAT(kernel_->Devices(), IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
  EXPECT_EQ(st->Volumes.count(kV1), 1u);  // known, not loaded, until the clean-up

  // A release without a matching reference is a programming error and panics. The count must stay
  // at 0 and not become -1.
  EXPECT_THROW(st->putVolume(*av), base::BugPanic);
  EXPECT_EQ(av->RefCnt, 0);

  st->cleanupUnusedVolume();
  EXPECT_THAT(st->Volumes, IsEmpty());
}

// A throttle file that refuses its line leaves the device serving without its limits: the load
// goes on (the limits are no reason to refuse the volume), but hands the device out as holding
// no known limits, so that the volume's first record writes them again.
TEST_F(StateTest, LimitsTheDeviceDidNotTakeAreNotRecordedAsHeld) {
  auto st = New();
  auto vol = Vol(kV1);
  base::WriterMutexLock lock(st->Mutex);
  // With its file gone this one limit cannot be written, while the read limit checked below still
  // arrives.
  std::filesystem::remove(dir_ + "/cgroup/blkio.throttle.write_bps_device");
  ASSERT_EQ(st->loadVolume(*vol, true, core::Explicit, false), nullptr);
  EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
  EXPECT_EQ(Throttle("blkio.throttle.read_bps_device"), "1:3 1000");
  // Gives the size and limits the device is known to hold. Limits that are absent mean unknown,
  // which differs from a device without limits.
  auto held = st->TakeHeldDevice(kV1);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Size, testing::kSize);
  // The streamed text is evaluated only when the expectation fails, that is when Limits has a
  // value, so the dereference does not touch an empty optional.
  EXPECT_FALSE(held->Limits.has_value()) << held->Limits->ToString();

  // A re-apply after a crash: what it could not write is not taken as held either.
  std::ofstream(dir_ + "/cgroup/blkio.throttle.write_bps_device") << "";
  // Loading again with the throttle files in place starts the second half from a device whose
  // limits could be written. Only then is another file removed, so the missing limits below come
  // from updateVolume and not from the load.
  st->unloadVolume(*vol);
  ASSERT_EQ(st->loadVolume(*vol, true, core::Explicit, false), nullptr);
  std::filesystem::remove(dir_ + "/cgroup/blkio.throttle.read_iops_device");
  vol->Limits.ReadIOPS = 31;
  st->updateVolume(*vol);
  held = st->TakeHeldDevice(kV1);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->Limits.has_value()) << held->Limits->ToString();
}

// A backing store the kernel does not let go of stays known: every later clean-up pass tries
// again, and so does a new load of the volume, until it is gone with its image.
TEST_F(StateTest, ABackingStoreThatStaysIsRemovedByALaterPass) {
  auto st = New();
  base::WriterMutexLock lock(st->Mutex);
  st->Started = true;
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "load again" : "clean-up");
    st->addVolume(Vol(kV1));
    auto av = st->Volumes.at(kV1);
    ASSERT_EQ(st->loadVolume(*av->Record(), true, core::Explicit, false), nullptr);
    av->RefCnt = 1;
    // Two failures: the first meets the unload in putVolume, the second the clean-up pass right
    // after it. The third attempt, by a reload or another pass, gets through.
    kernel_->FailCall("RemoveBackingStore", core::ErrBusy, 2);
    st->putVolume(*av);
    st->cleanupUnusedVolume();
    // The entry is dropped although its device is still there, so the state has to remember the
    // leftover apart from Volumes.
    EXPECT_THAT(st->Volumes, IsEmpty());
    EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
    EXPECT_EQ(blokk_.Mounted().count(RealImage(kV1)), 1u);
    if (reload) {
      auto again = Vol(kV1);
      ASSERT_EQ(st->loadVolume(*again, true, core::Explicit, false), nullptr);
      // The load must end with a single device for the volume, not fail on the one left behind.
      EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
      st->unloadVolume(*again);
    } else {
      st->cleanupUnusedVolume();
    }
    EXPECT_THAT(kernel_->Devices(), IsEmpty());
    EXPECT_THAT(blokk_.Mounted(), IsEmpty());
  }
}

class StateGroupTest : public testing::GroupFixture {};

// The group whose volume left it while its backing store stayed is not applied: its watcher
// reports the failure and tries again, and the next apply removes what was left.
TEST_F(StateGroupTest, AGroupWhoseVolumeStaysLoadedIsNotApplied) {
  auto st = Started();
  testing::Desc d;
  ASSERT_EQ(Add(*st, d), nullptr);
  testing::Desc without = d;
  without.luns.clear();
  without.initiators = {{testing::kIni, {}}};
  kernel_->FailCall("RemoveBackingStore", core::ErrBusy, 2);
  // The error has to name the volume that stayed, as that is what tells the watcher's log which
  // one blocks the group.
  const base::Error err = Set(*st, without);
  EXPECT_THAT(base::ErrText(err), ::testing::HasSubstr(testing::kV1));
  EXPECT_EQ(kernel_->Devices().count(testing::kV1), 1u);
  ASSERT_EQ(Set(*st, without), nullptr);
  EXPECT_THAT(kernel_->Devices(), IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
}

// A backing store the kernel kept at its group's removal counts as a leftover: the monitor's tick
// removes it, with its image, without waiting for another apply, a load or a restart.
TEST_F(StateGroupTest, ABackingStoreKeptAtAGroupsRemovalIsRetriedByTheTick) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "the kernel keeps the backing store once" : "control: removed at once");
    // Both rounds use the same ids, so the kernel and the fixture's volumes start afresh.
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    auto st = Started();
    testing::Desc d;
    ASSERT_EQ(Add(*st, d), nullptr);
    if (kept) kernel_->FailCall("RemoveBackingStore", core::ErrBusy, 2);  // its clean-up pass too
    // ErrText gives "<nil>" for no error, so one matcher serves both rounds: the kept volume's id
    // in the error, or success.
    EXPECT_THAT(base::ErrText(st->DeleteTargetGroup(testing::Build(d))),
                ::testing::HasSubstr(kept ? testing::kV1 : "<nil>"));
    EXPECT_EQ(st->HasLeftovers(), kept);
    EXPECT_EQ(kernel_->Devices().count(testing::kV1), kept ? 1u : 0u);
    // In the control round there is nothing left to retry, and the call must then change nothing.
    st->RetryLeftovers();
    EXPECT_FALSE(st->HasLeftovers());
    EXPECT_THAT(kernel_->Devices(), IsEmpty());
    EXPECT_THAT(blokk_.Mounted(), IsEmpty());
  }
}

// Volumes holds shared pointers, so a holder that copied one before the clean-up can still lock
// the entry's own mutex and read its record. With plain ownership by the map this would be a use
// after free.
TEST_F(StateTest, EntryStaysValidForItsHolderAfterTheStateDroppedIt) {
  auto st = New();
  std::shared_ptr<AttachedVolume> held;
  {
    base::WriterMutexLock lock(st->Mutex);
    st->Started = true;
    st->addVolume(Vol(kV1));
    held = st->Volumes.at(kV1);
    // Nothing raised the entry's count from 0, so the pass drops it.
    st->cleanupUnusedVolume();
    EXPECT_THAT(st->Volumes, IsEmpty());
  }
  held->Mutex.Lock();
  EXPECT_EQ(held->Record()->VolumeID, kV1);
  held->Mutex.Unlock();
}

TEST_F(StateTest, AddVolumeBeforeAndAfterTheStart) {
  auto st = New();
  base::WriterMutexLock lock(st->Mutex);
  auto first = Vol(kV1), second = Vol(kV1);
  second->Epoch = 7;
  // Before the start, records are gathered in Init.Volumes by volume id and nothing becomes
  // attached.
  st->addVolume(first);
  st->addVolume(second);
  EXPECT_THAT(st->Volumes, IsEmpty());
  EXPECT_EQ(st->Init.Volumes.at(kV1), second);  // the later record replaces the earlier

  st->Started = true;
  st->addVolume(first);
  st->Volumes.at(kV1)->RefCnt = 3;
  // After the start a known id is left alone: neither the newer record nor a fresh count of 0 may
  // replace what is in use. Only an unknown id, such as kV2, gets a new entry.
  st->addVolume(second);
  st->addVolume(Vol(kV2));
  EXPECT_EQ(st->Volumes.at(kV1)->Record(), first);  // the applied record stays
  EXPECT_EQ(st->Volumes.at(kV1)->RefCnt, 3);
  EXPECT_EQ(st->Volumes.at(kV2)->RefCnt, 0);
}

core::NodeInfo Info(std::string id, std::string ip, int64_t port, std::string rp_addr,
                    int64_t rp_port) {
  core::NodeInfo n;
  n.NodeId = std::move(id);
  n.MonitoringAddr = {.Ip = std::move(ip), .Port = port};
  n.RedirectPortal = {std::move(rp_addr), rp_port};
  return n;
}

// A proxy is told of a node only if it is neither the manager nor this node, and its redirect
// portal has a numeric address and a port other than 0. The node is recorded in any case.
TEST_F(StateTest, NodeInfoReachesProxiesOnlyWithAUsableRedirectPortal) {
  struct Case {
    const char* name;
    core::NodeInfo info;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"manager", Info("000000000000000", "10.0.0.9", 8080, "10.0.0.9", 3260), {}},
      {"this node", Info(kNode, "10.0.0.1", 8080, "10.0.0.1", 3260), {}},
      {"host name", Info("1111111111111111", "10.0.0.2", 8080, "node2", 3260), {}},
      {"port 0", Info("1111111111111111", "10.0.0.2", 8080, "10.0.0.2", 0), {}},
      {"usable",
       Info("1111111111111111", "10.0.0.2", 8080, "10.0.0.2", 3261),
       {"1111111111111111 10.0.0.2:3261"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = New();
    auto proxy = std::make_shared<RecordingProxy>();
    {
      // The block ends the write lock, so SetNodeInfo is called without the mutex held.
      base::WriterMutexLock lock(st->Mutex);
      st->Proxy["g1"] = proxy;
    }
    st->SetNodeInfo(c.info);
    EXPECT_EQ(proxy->portals, c.want);
    base::ReaderMutexLock lock(st->Mutex);
    EXPECT_EQ(st->Nodes.count(c.info.NodeId), 1u);  // recorded in every case
  }
}

TEST_F(StateTest, ManagerAddress) {
  auto st = New();
  auto [none, err] = st->GetManagerAddr();
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::NotExist);

  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  st->SetNodeInfo(Info("000000000000000", "fd00::5", 41000, "", 0));
  auto [addr, aerr] = st->GetManagerAddr();
  EXPECT_EQ(aerr, nullptr);
  EXPECT_EQ(addr, "[fd00::5]:41000");  // a URL can hold it

  // Only the id is filled in, so clearing goes by the id and does not need the address that was
  // recorded.
  st->ClearNodeInfo(Info("000000000000000", "", 0, "", 0));
  EXPECT_EQ(core::Err2ExitCode(st->GetManagerAddr().err), core::ExitCode::NotExist);
}

TEST_F(StateTest, RedirectPortalBeforeAnyGroupOnlyRecordsIt) {
  auto st = New();
  // Leaves out the calls of construction, so that the check sees only what setting the portal
  // does, which without groups is nothing.
  kernel_->ClearCalls();
  st->SetRedirectTargetPortal({"10.0.0.1", 3260});
  EXPECT_THAT(kernel_->Calls(), IsEmpty());
}

TEST_F(StateTest, RedirectPortalMovesOnEveryRedirectTarget) {
  auto st = New();
  st->SetRedirectTargetPortal({"10.0.0.1", 3260});
  auto group = std::make_unique<core::TargetGroup>();
  group->Id = "g1";
  group->Mode = core::ImplicitAA;
  auto [local, lerr] = core::NewNode(kNode, 0);
  auto [other, oerr] = core::NewNode("1111111111111111", 9);
  ASSERT_EQ(group->AddNode(std::move(local)), nullptr);
  ASSERT_EQ(group->AddNode(std::move(other)), nullptr);
  core::Node* remote = group->FindNodeById("1111111111111111");
  // The redirect target stands for the remote node and starts on the portal set above, so the
  // later change has an old portal to replace.
  auto [rt, rerr] =
      core::NewRedirectTarget(*group, kNode, remote->Ind, 9, {core::Portal{"10.0.0.1", 3260}});
  ASSERT_EQ(rerr, nullptr);
  remote->RTarget = std::move(rt);
  // The group is put together by hand, so the kernel must be given the same target and portal;
  // otherwise there would be nothing there to move.
  ASSERT_EQ(kernel_->CreateTarget(*remote->RTarget), nullptr);
  ASSERT_EQ(kernel_->AddTargetPortal(*remote->RTarget, {"10.0.0.1", 3260}), nullptr);
  {
    base::WriterMutexLock lock(st->Mutex);
    st->Groups["g1"] = std::move(group);
  }
  kernel_->ClearCalls();

  st->SetRedirectTargetPortal({"10.0.0.7", 3270});
  // The old portal goes before the new one is added. The checks below want the move both in the
  // state's record of the target and in the kernel, with the old portal left in neither.
  EXPECT_THAT(kernel_->CallNames(), ElementsAre("DeleteTargetPortal", "AddTargetPortal"));
  base::ReaderMutexLock lock(st->Mutex);
  const core::Target& moved = *st->Groups.at("g1")->FindNodeById("1111111111111111")->RTarget;
  EXPECT_THAT(moved.Portals, ElementsAre(core::Portal{"10.0.0.7", 3270}));
  EXPECT_THAT(kernel_->Targets().at(moved.WWN).portals,
              ElementsAre(core::Portal{"10.0.0.7", 3270}));
}

}  // namespace
}  // namespace state
