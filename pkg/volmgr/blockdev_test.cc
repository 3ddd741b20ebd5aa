/*
 * Runs the volume manager against a scripted command runner, a temporary directory tree and a fake
 * clock, so no real tool, device or control group is touched. The fixture lays out one volume
 * twice, as a real image under the mounted cluster root and as a stub, both with descriptors of
 * the same size. Tests feed the manager a "list" output, call one operation and compare the exact
 * sequence of recorded command lines, the error text and the device it reports. The limit tests
 * instead compare the text of throttle files in the temporary control group directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/recording_runner.h"
#include "base/test_files.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/volmgr/volmgr.h"

namespace volmgr {
namespace {

namespace fs = std::filesystem;
using base::Argv;
using base::FakeReply;

// Serves as the directory name under both the real and the stub root, so the two images differ in
// their root and nothing else.
constexpr char kId[] = "6a1f0c3e-7b2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr int64_t kSize = 16777216;  // 32768 sectors

using base::ReadText;
using base::WriteText;

// Holds the one element the manager takes the size from, Disk_size under Disk_Parameters. The
// value counts 512-byte sectors, so 32768 reads back as 16777216 bytes, which is kSize.
std::string Descriptor(int64_t sectors) {
  return "<StandinDisk><Disk_Parameters><Disk_size>" + std::to_string(sectors) +
         "</Disk_size></Disk_Parameters><Image>blokk</Image></StandinDisk>";
}

// Each test gets a fresh instance and with it a fresh directory tree, so files changed by one test
// do not reach the next.
class BlockDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/mnt/vols/" + kId);
    fs::create_directories(dir_ + "/stubs/" + kId);
    // This line ties cluster c1 to the mnt directory, which is how the relative root "vols"
    // resolves to mnt/vols, the parent of the real image's directory.
    WriteText(dir_ + "/mounts", "orvane://c1 " + dir_ + "/mnt tmpfs rw 0 0\n");
    real_ = dir_ + "/mnt/vols/" + kId + "/blokk";
    stub_ = dir_ + "/stubs/" + kId + "/blokk";
    real_desc_ = dir_ + "/mnt/vols/" + kId + "/DiskDescriptor.xml";
    stub_desc_ = dir_ + "/stubs/" + kId + "/DiskDescriptor.xml";
    // Both descriptors start at the stored size. A test that asks for more bytes than that
    // therefore expects a grow, whichever image it works on.
    WriteText(real_desc_, Descriptor(32768));
    WriteText(stub_desc_, Descriptor(32768));
    vol_.VolumeID = kId;
    vol_.Size = kSize;
  }

  // Builds a manager that runs "list" on each lookup, since keep_devices is left at its default.
  // The runner is passed by address and must outlive the manager.
  std::unique_ptr<VolumeMgr> New(base::Runner& runner) {
    auto [vm, err] = NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"},
                                  {.runner = &runner,
                                   .mounts_file = dir_ + "/mounts",
                                   .cgroup_dir = dir_ + "/cgroup",
                                   .stub_dir = dir_ + "/stubs",
                                   .clock = &clock_});
    // An ASSERT macro returns void on failure and would not compile in a function that returns a
    // value, hence EXPECT.
    EXPECT_EQ(err, nullptr);
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move has to be spelled out.
    return std::move(vm);
  }
  Argv List() const { return {"/usr/sbin/blokk", "list"}; }
  // The expected command line of a grow: the new total size in sectors, not the difference, and
  // the descriptor's path rather than the image's.
  Argv Grow(int64_t sectors, const std::string& desc) const {
    return {"/usr/sbin/blokk", "grow", "-s", std::to_string(sectors), desc};
  }

  // Must stay declared before dir_, which is initialised from it; members are built in order of
  // declaration.
  base::TempDir tmp_{"blockdev_test"};
  const std::string dir_ = tmp_.dir();
  std::string real_, stub_, real_desc_, stub_desc_;
  core::Volume vol_;
  base::FakeClock clock_;
};

// Walks Mount through the states it can find: nothing mounted, the wanted image mounted, or the
// other image of the same volume mounted. In the last state the other image has to be unmounted
// before anything is done to the wanted one.
TEST_F(BlockDevTest, MountTransitions) {
  // The device name sits on the second line, so Mount has to search the output rather than take
  // its first line.
  const std::string mounted = "Mounting x\nAdding delta dev=/dev/loop9 img=x (rw)\n";
  struct Case {
    const char* name;
    std::string listed;  // output of "list"
    bool stub;
    // Bytes asked for, against 16777216 stored. One byte more rounds up to a whole sector:
    // (16777217 + 511) / 512 = 32769.
    int64_t size;
    // What the tool prints for a mount. The device must come from a line that has both "Adding
    // delta" and a dev= field: in the noisy case the first line lacks the phrase, the second lacks
    // the field, and the third supplies its first dev= value.
    std::string mount_out;
    std::vector<Argv> want_calls;
    // An expected error of "<nil>" means success. The device is checked in failing cases too,
    // because a refused shrink of a mounted image still reports the device.
    std::string want_dev, want_err;
  };
  // A stub is made anew by "init" before it is mounted, while a real image is grown if needed and
  // then mounted. When the wanted image is already mounted, neither "init" nor "mount" may appear.
  const Case cases[] = {
      {"stub, nothing mounted",
       "",
       true,
       kSize,
       mounted,
       {List(),
        {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "32768", "-t", "none", stub_},
        {"/usr/sbin/blokk", "mount", stub_desc_}},
       "/dev/loop9",
       "<nil>"},
      {"real of the stored size",
       "",
       false,
       kSize,
       mounted,
       {List(), {"/usr/sbin/blokk", "mount", real_desc_}},
       "/dev/loop9",
       "<nil>"},
      {"real, grown first",
       "",
       false,
       kSize + 1,
       mounted,
       {List(), Grow(32769, real_desc_), {"/usr/sbin/blokk", "mount", real_desc_}},
       "/dev/loop9",
       "<nil>"},
      {"real while the stub is mounted",
       "loop2 " + stub_ + "\n",
       false,
       kSize * 2,
       mounted,
       {List(),
        {"/usr/sbin/blokk", "umount", stub_desc_},
        Grow(65536, real_desc_),
        {"/usr/sbin/blokk", "mount", real_desc_}},
       "/dev/loop9",
       "<nil>"},
      {"stub while the real image is mounted",
       "loop2 " + real_ + "\n",
       true,
       kSize,
       mounted,
       {List(),
        {"/usr/sbin/blokk", "umount", real_desc_},
        {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "32768", "-t", "none", stub_},
        {"/usr/sbin/blokk", "mount", stub_desc_}},
       "/dev/loop9",
       "<nil>"},
      // Mounted as asked: nothing is mounted, the image only grows, and Dev is set either way.
      {"real already mounted, larger",
       "loop2 " + real_ + "\n",
       false,
       kSize * 2,
       "",
       {List(), Grow(65536, real_desc_)},
       "/dev/loop2",
       "<nil>"},
      {"real already mounted, smaller",
       "loop2 " + real_ + "\n",
       false,
       kSize - 512,
       "",
       {List()},
       "/dev/loop2",
       "Can't decrease volume size"},
      {"stub already mounted, same size",
       "loop3 " + stub_ + "\n",
       true,
       kSize,
       "",
       {List()},
       "/dev/loop3",
       "<nil>"},
      {"device taken from the first dev= field",
       "",
       false,
       kSize,
       "noise dev=/dev/no\nAdding delta here\nx Adding delta dev=/dev/orvane-standin/r/4 dev=y\n",
       {List(), {"/usr/sbin/blokk", "mount", real_desc_}},
       "/dev/orvane-standin/r/4",
       "<nil>"},
      {"no device line",
       "",
       false,
       kSize,
       "Mounting x\nsomething else\n",
       {List(), {"/usr/sbin/blokk", "mount", real_desc_}},
       "",
       "Unexpected output of '/usr/sbin/blokk mount' command: Mounting x\nsomething else\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner answers "init" with a canned reply and writes no files, so the stub's directory
    // and descriptor are put back here and no case depends on what the one before left.
    fs::create_directories(dir_ + "/stubs/" + kId);
    WriteText(stub_desc_, Descriptor(32768));
    base::RecordingRunner runner;
    runner.On(List(), {.out = c.listed});
    // The prefix match answers a mount of either descriptor; which one was really asked for is
    // checked through the recorded calls.
    runner.On({"/usr/sbin/blokk", "mount"}, {.out = c.mount_out}, base::Match::kPrefix);
    auto vm = New(runner);
    // Mount stores the device in the volume it is given, so each case works on its own copy and
    // vol_ keeps no device from an earlier one.
    core::Volume vol = vol_;
    vol.Size = c.size;
    auto err = vm->Mount(vol, c.stub);
    EXPECT_EQ(base::ErrText(err), c.want_err);
    // Picks out the case whose mount output names no device. The refused shrink also returns an
    // error, but it has a device and carries a different exit code, checked after the loop.
    if (err && c.want_dev.empty()) {
      EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Unknown);
    }
    // Compares the whole sequence, so an extra lookup, a missing unmount or a swapped order fails
    // the case.
    EXPECT_EQ(runner.Calls(), c.want_calls);
    EXPECT_EQ(vol.Dev, c.want_dev);
  }
  base::RecordingRunner runner;
  runner.On(List(), {.out = "loop2 " + real_ + "\n"});
  core::Volume vol = vol_;
  // One byte is far below the stored size, so Mount must refuse with the code for invalid
  // parameters.
  vol.Size = 1;
  EXPECT_EQ(core::Err2ExitCode(New(runner)->Mount(vol, false)), core::ExitCode::InvParams);
}

// Replace swaps the image beneath a device that stays in use: the device found by the lookup is
// passed with -d, the image now behind it with -o and the new one with -i.
TEST_F(BlockDevTest, ReplaceAndUmount) {
  struct Case {
    const char* name;
    std::string listed;
    // The direction of the swap. Going to the stub needs an "init" first, while the real image
    // already exists and must not be initialised, which would put its data at risk.
    bool to_stub;
    std::vector<Argv> want_calls;
    // A line of three fields, "a b c", is not a valid listing, so the lookup itself fails; a
    // listing without the volume gives the separate "not mounted" error.
    std::string want_err;
  };
  const Case cases[] = {
      {"to the stub",
       "loop4 " + real_ + "\n",
       true,
       {List(),
        {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "32768", "-t", "none", stub_},
        {"/usr/sbin/blokk", "replace", "--read-write", "-d", "/dev/loop4", "-o", real_, "-i", stub_,
         "-f", "expanded"}},
       "<nil>"},
      {"to the real image",
       "loop4 " + stub_ + "\n",
       false,
       {List(),
        {"/usr/sbin/blokk", "replace", "--read-write", "-d", "/dev/loop4", "-o", stub_, "-i", real_,
         "-f", "expanded"}},
       "<nil>"},
      // Already on the target: the stub is not made afresh.
      {"stub already", "loop4 " + stub_ + "\n", true, {List()}, "<nil>"},
      {"real already", "loop4 " + real_ + "\n", false, {List()}, "<nil>"},
      {"not mounted", "", true, {List()}, std::string("Volume ") + kId + " not mounted"},
      {"lookup fails",
       "a b c\n",
       true,
       {List()},
       "Can't get blokk device: Unexpected output of '/usr/sbin/blokk list' command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::RecordingRunner runner;
    runner.On(List(), {.out = c.listed});
    auto vm = New(runner);
    EXPECT_EQ(base::ErrText(vm->Replace(vol_, c.to_stub)), c.want_err);
    EXPECT_EQ(runner.Calls(), c.want_calls);
  }
  base::RecordingRunner runner;
  // The count of 1 uses this reply up with the first lookup. The second Umount gets the runner's
  // default reply and sees no device.
  runner.On(List(), {.out = "loop4 " + stub_ + "\n"}, base::Match::kExact, 1);
  runner.On({"/usr/sbin/blokk", "umount"}, {.err_text = "blokk: busy\n", .exit = 1},
            base::Match::kPrefix);
  auto vm = New(runner);
  // The returned error carries the exit status, not the tool's own message.
  EXPECT_EQ(base::ErrText(vm->Umount(vol_)), "exit status 1");
  EXPECT_EQ(vm->Umount(vol_), nullptr);  // nothing listed any more: nothing to do
  // One "umount" between two lookups shows that a busy device is not retried within the call.
  EXPECT_EQ(runner.Calls(),
            (std::vector<Argv>{List(), {"/usr/sbin/blokk", "umount", stub_desc_}, List()}));
}

// The tool's mounts in memory, for the kept devices: "list" shows them, "mount", "umount" and
// "replace" change them; `fail` makes the next run of a command fail without a change.
class FakeMounts {
 public:
  // The runner keeps a callback that points at this object, so the object must not move and must
  // live as long as commands are run.
  explicit FakeMounts(base::RecordingRunner& runner) {
    runner.SetDefault([this](const Argv& argv) { return Answer(argv); });
  }
  std::map<std::string, std::string> mounted;  // image -> device name
  // Names of subcommands, such as "replace". An entry is used up by the run it fails, so the
  // following run of that command works again.
  std::set<std::string> fail;

 private:
  FakeReply Answer(const Argv& argv) {
    if (argv.size() < 2) return {};
    // erase returns the number of entries removed, so testing for the failure and using it up are
    // a single step, taken before any state changes.
    if (fail.erase(argv[1])) return {.err_text = "blokk: " + argv[1] + " failed\n", .exit = 1};
    if (argv[1] == "list") {
      std::string out;
      for (const auto& [image, dev] : mounted) out += dev + " " + image + "\n";
      return {.out = out};
    }
    if (argv[1] == "mount") {
      // Mount is given the descriptor's path, while the listing shows images, so the path is
      // turned into the "blokk" file beside the descriptor.
      const std::string image = fs::path(argv[2]).parent_path().string() + "/blokk";
      // Numbers are not reused after an unmount. A remounted image thus gets a new name, and a
      // device remembered from before would show up as a wrong answer.
      const std::string dev = "loop" + std::to_string(next_++);
      mounted[image] = dev;
      return {.out = "Adding delta dev=/dev/" + dev + " img=" + image + " (rw)\n"};
    }
    if (argv[1] == "umount") mounted.erase(fs::path(argv[2]).parent_path().string() + "/blokk");
    if (argv[1] == "replace") {
      // Positions follow the replace command line: argv[6] comes after -o and is the image in use,
      // argv[8] comes after -i and is the one to put in.
      auto it = mounted.find(argv[6]);
      if (it == mounted.end()) return {.exit = 1};
      // The new image takes over the same device name. Inserting into a std::map leaves the
      // iterator valid, so the old entry can be erased afterwards.
      mounted[argv[8]] = it->second;
      mounted.erase(it);
    }
    // Commands with nothing to track, such as "init" and "grow", succeed without output.
    return {};
  }
  int next_ = 1;
};

// With the devices kept, the one "list" is the first lookup's (or the one after a run whose
// outcome is unknown); mounts, swaps and unmounts keep them right without asking the tool, and a
// new manager (a restarted monitor) reads them again once.
TEST_F(BlockDevTest, KeptDevicesFollowTheManagersOwnRuns) {
  base::RecordingRunner runner;
  FakeMounts tool(runner);
  // Same setup as New, but with keep_devices on. It can be called again on the same runner to act
  // as a restarted process.
  auto keeping = [&] {
    auto [vm, err] = NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"},
                                  {.runner = &runner,
                                   .mounts_file = dir_ + "/mounts",
                                   .cgroup_dir = dir_ + "/cgroup",
                                   .stub_dir = dir_ + "/stubs",
                                   .clock = &clock_,
                                   .keep_devices = true});
    EXPECT_EQ(err, nullptr);
    return std::move(vm);
  };
  // Counts the "list" runs recorded so far, failed ones included. This total is what shows whether
  // an answer came from memory or from the tool.
  auto lists = [&] {
    int n = 0;
    for (const auto& c : runner.Calls()) n += c == List();
    return n;
  };
  // Reduces a lookup to its path and stub flag; an empty path with no error means the volume is
  // not mounted.
  auto device = [](VolumeMgr& vm, const core::Volume& v) {
    auto [dev, err] = vm.GetDevice(v);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return std::pair(dev.path, dev.stub);
  };
  core::Volume other = vol_;
  other.VolumeID = "7b2e1d4f-8c3e-4f6a-9bac-1d2e3f4a5b6c";
  fs::create_directories(dir_ + "/mnt/vols/" + other.VolumeID);
  WriteText(dir_ + "/mnt/vols/" + other.VolumeID + "/DiskDescriptor.xml", Descriptor(32768));
  // Mounted without the manager's involvement, so it can learn of this device through "list" and
  // in no other way.
  tool.mounted[dir_ + "/mnt/vols/" + other.VolumeID + "/blokk"] = "loop0";  // before the start

  auto vm = keeping();
  // The first lookup happens inside this Mount and runs the one "list"; the new mount is then
  // added to what that listing showed.
  ASSERT_EQ(vm->Mount(vol_, true), nullptr);
  EXPECT_EQ(vol_.Dev, "/dev/loop1");
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop1"), true));
  EXPECT_EQ(device(*vm, other), std::pair(std::string("/dev/loop0"), false));
  // A swap keeps loop1 and changes which image is behind it, so the stub flag must flip while the
  // path stays.
  ASSERT_EQ(vm->Replace(vol_, false), nullptr);
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop1"), false));
  ASSERT_EQ(vm->Replace(vol_, true), nullptr);
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop1"), true));
  // Here the stub is unmounted and the real image mounted, which takes a new device, loop2, unlike
  // the swaps above.
  ASSERT_EQ(vm->Mount(vol_, false), nullptr);  // the stub goes, the real image comes
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop2"), false));
  // The device node need not exist here: only the lookup counts.
  base::IgnoreError(vm->SetLimits(vol_));
  ASSERT_EQ(vm->Umount(other), nullptr);
  EXPECT_EQ(device(*vm, other), std::pair(std::string(), false));
  // Three device changes, an unmount and the lookups between them were answered from the first
  // listing.
  EXPECT_EQ(lists(), 1);

  // A run that failed may have left either image: the next lookup asks the tool.
  tool.fail.insert("replace");
  EXPECT_NE(vm->Replace(vol_, true), nullptr);
  // The fake changed nothing when it failed, so the fresh listing still shows the real image on
  // loop2.
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop2"), false));
  EXPECT_EQ(lists(), 2);
  tool.fail.insert("umount");
  EXPECT_NE(vm->Umount(vol_), nullptr);
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop2"), false));
  EXPECT_EQ(lists(), 3);
  tool.fail.insert("mount");
  // A failed mount discards the kept devices too, which the two lookups that follow depend on.
  EXPECT_NE(vm->Mount(other, true), nullptr);
  // A list that fails is read again by the next lookup.
  tool.fail.insert("list");
  EXPECT_NE(vm->GetDevice(other).err, nullptr);
  EXPECT_EQ(device(*vm, other), std::pair(std::string(), false));
  // The failed "list" is the fourth run and the repeated one the fifth.
  EXPECT_EQ(lists(), 5);
  ASSERT_EQ(vm->Umount(vol_), nullptr);
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string(), false));
  // The unmount succeeded, so its effect was recorded and the count stays at five.
  EXPECT_EQ(lists(), 5);

  // A restarted monitor reads the node's devices once more.
  ASSERT_EQ(vm->Mount(vol_, true), nullptr);
  // The replacement manager starts with no kept devices, although the stub has just been mounted
  // as loop3 through the old one.
  vm = keeping();
  EXPECT_EQ(device(*vm, vol_), std::pair(std::string("/dev/loop3"), true));
  EXPECT_EQ(device(*vm, other), std::pair(std::string(), false));
  EXPECT_EQ(lists(), 6);
}

// A tool that keeps failing: retried on the back-off until 10 s after the first run.
TEST_F(BlockDevTest, GrowRetriesWithinItsBudget) {
  base::RecordingRunner runner;
  runner.On(List(), {});
  runner.On({"/usr/sbin/blokk", "grow"}, {.err_text = "blokk: locked\n", .exit = 3},
            base::Match::kPrefix);
  auto vm = New(runner);
  const auto start = clock_.Now();
  // Tells the clock loop when to stop. The error itself is read after the join, so it needs no
  // synchronisation of its own.
  std::atomic<bool> done{false};
  base::Error err;
  // Grow sleeps on the fake clock between tries, so it needs its own thread while this one moves
  // the time on.
  std::thread t([&] {
    err = vm->Grow(vol_, kSize * 2);
    done = true;
  });
  while (!done) {
    // The 50 ms limit is real time. Without it the loop could wait forever for a sleeper after
    // Grow has returned.
    if (clock_.BlockUntilWaiters(1, std::chrono::milliseconds(50))) {
      // Small steps keep the overshoot of a pause below 250 ms, so the number of tries stays near
      // what the back-off alone would give.
      clock_.Advance(std::chrono::milliseconds(250));
    }
  }
  t.join();
  EXPECT_EQ(base::ErrText(err), "exit status 3");
  auto grows = runner.CallsOf("/usr/sbin/blokk");
  grows.erase(grows.begin());  // the lookup
  // 0.5 s growing by 1.5 (+-50 %) passes 10 s after at least four pauses and at most fifteen.
  EXPECT_GE(grows.size(), 5u);
  // Fifteen pauses lie between sixteen runs, and four between five, which gives the two bounds.
  EXPECT_LE(grows.size(), 16u);
  // Each retry repeats the same total, 33554432 / 512 = 65536 sectors, so running it again after a
  // partial success would not add size twice.
  for (const auto& g : grows) EXPECT_EQ(g, Grow(65536, real_desc_));
  EXPECT_GT(clock_.Now() - start, std::chrono::seconds(10));

  // A later success ends the retries.
  base::RecordingRunner flaky;
  flaky.On(List(), {});
  // Fails twice, after which the reply registered below takes over.
  flaky.On({"/usr/sbin/blokk", "grow"}, {.exit = 1}, base::Match::kPrefix, 2);
  flaky.On({"/usr/sbin/blokk", "grow"}, {}, base::Match::kPrefix);
  auto vm2 = New(flaky);
  done = false;
  std::thread t2([&] {
    err = vm2->Grow(vol_, kSize * 2);
    done = true;
  });
  while (!done) {
    if (clock_.BlockUntilWaiters(1, std::chrono::milliseconds(50))) {
      // The two pauses last at most 0.75 s and 1.125 s, so a single 2 s step ends either of them.
      clock_.Advance(std::chrono::seconds(2));
    }
  }
  t2.join();
  EXPECT_EQ(err, nullptr);
  // One lookup, two failed grows and the one that succeeds.
  EXPECT_EQ(flaky.CallsOf("/usr/sbin/blokk").size(), 4u);

  // Shrinking is refused and the current size needs nothing.
  base::RecordingRunner quiet;
  quiet.On(List(), {});
  auto vm3 = New(quiet);
  // One byte less still rounds up to 32768 sectors, so this refusal shows that sizes are compared
  // in bytes, before rounding.
  EXPECT_EQ(core::Err2ExitCode(vm3->Grow(vol_, kSize - 1)), core::ExitCode::InvParams);
  EXPECT_EQ(vm3->Grow(vol_, kSize), nullptr);
  // Both calls look the device up and neither reaches the tool's "grow".
  EXPECT_EQ(quiet.Calls(), (std::vector<Argv>{List(), List()}));
}

TEST_F(BlockDevTest, DeviceNumberSplit) {
  struct Case {
    uint64_t dev;
    uint32_t major, minor;
  };
  // Low bits hold a small number: 64512 is 252 * 256, so major 252 and minor 0. Larger parts are
  // split: major 4096 adds 2^44 and minor 256 adds 2^20, together 17592187092992. The last value
  // fills both 32-bit halves, so a split that drops high bits fails.
  for (const Case& c : {Case{64512, 252, 0}, Case{17592187092992ull, 4096, 256}, Case{0x0703, 7, 3},
                        Case{makedev(0x12345678u, 0x9abcdef0u), 0x12345678u, 0x9abcdef0u}}) {
    auto n = SplitDevNumber(c.dev);
    EXPECT_EQ(n.major, c.major) << c.dev;
    EXPECT_EQ(n.minor, c.minor) << c.dev;
  }
}

TEST_F(BlockDevTest, ThrottleLines) {
  fs::create_directories(dir_ + "/cgroup");
  // The order matters: it matches the fields of Limits used below and the order in which the log
  // must name the files.
  const std::vector<std::string> files = {
      "blkio.throttle.read_bps_device", "blkio.throttle.write_bps_device",
      "blkio.throttle.read_iops_device", "blkio.throttle.write_iops_device"};
  base::RecordingRunner runner;
  // /dev/null stands for the volume's device: character device 1:3.
  runner.On(List(), {.out = "null " + real_ + "\n"}, base::Match::kExact, 2);
  runner.On(List(), {});
  auto vm = New(runner);
  auto capture = std::make_shared<base::LogCapture>();
  // The log is shared by the whole process, so the test has to detach its capture again at the
  // end.
  core::Log().SetOutput(capture);
  core::Log().SetLevel(base::Level::kDebug);

  // The files must exist beforehand, as the kernel would provide them; the removal below shows
  // that SetLimits does not create them.
  for (const auto& f : files) WriteText(dir_ + "/cgroup/" + f, "");
  vol_.Limits = {.ReadBPS = 0, .WriteBPS = 0, .ReadIOPS = 0, .WriteIOPS = 0};
  ASSERT_EQ(vm->SetLimits(vol_), nullptr);
  // A limit of 0 is written out like any other value and not skipped.
  for (const auto& f : files) EXPECT_EQ(ReadText(dir_ + "/cgroup/" + f), "1:3 0") << f;

  // A file that cannot be written is logged and the rest still get their line; the caller
  // learns that the device does not hold the limits.
  fs::remove(dir_ + "/cgroup/" + files[1]);
  capture->Clear();
  vol_.Limits = {.ReadBPS = 100, .WriteBPS = 200, .ReadIOPS = 30, .WriteIOPS = 40};
  const base::Error err = vm->SetLimits(vol_);
  // The error has its own type, so a caller can tell limits that were not written from a failed
  // lookup, and it still yields the file name and the errno.
  EXPECT_NE(base::As<LimitsNotWritten>(err), nullptr) << base::ErrText(err);
  EXPECT_THAT(base::ErrText(err), ::testing::HasSubstr(files[1]));
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_EQ(ReadText(dir_ + "/cgroup/" + files[0]), "1:3 100");
  EXPECT_FALSE(fs::exists(dir_ + "/cgroup/" + files[1]));
  EXPECT_EQ(ReadText(dir_ + "/cgroup/" + files[2]), "1:3 30");
  EXPECT_EQ(ReadText(dir_ + "/cgroup/" + files[3]), "1:3 40");
  const std::string log = capture->Text();
  size_t at = 0;
  for (size_t i = 0; i < files.size(); i++) {
    // The search goes on from the previous hit, so the names must appear in the order of the
    // files.
    at = log.find(files[i], at);
    EXPECT_NE(at, std::string::npos) << files[i] << " in order";
  }
  EXPECT_NE(log.find("Failed to set limit"), std::string::npos);
  // Not at error: the caller logs the refusal SetLimits returns, once for a device that keeps it.
  EXPECT_THAT(capture->LevelsOf("Failed to set limit"), ::testing::Each("debug"));

  // Not mounted: nothing is written.
  EXPECT_EQ(base::ErrText(vm->SetLimits(vol_)), std::string("Volume(") + kId + ") not mounted");
  core::Log().SetOutput(nullptr);
}

// A start reads back what the control group holds: each file's limit in its own field, for
// every device a file lists.
TEST_F(BlockDevTest, ThrottleLimitsReadBack) {
  const std::string cg = dir_ + "/cgroup/";
  const std::vector<std::string> files = {
      "blkio.throttle.read_bps_device", "blkio.throttle.write_bps_device",
      "blkio.throttle.read_iops_device", "blkio.throttle.write_iops_device"};
  base::RecordingRunner runner;
  runner.On(List(), {.out = "null " + real_ + "\n"});  // /dev/null: character device 1:3
  auto vm = New(runner);
  auto null = DevNumberOf("/dev/null");
  ASSERT_EQ(null.err, nullptr) << base::ErrText(null.err);
  EXPECT_EQ(null.value.major, 1u);
  EXPECT_EQ(null.value.minor, 3u);

  // What SetLimits wrote.
  for (const auto& f : files) WriteText(cg + f, "");
  vol_.Limits = {.ReadBPS = 100, .WriteBPS = 200, .ReadIOPS = 30, .WriteIOPS = 40};
  ASSERT_EQ(vm->SetLimits(vol_), nullptr);
  auto [mine, err] = vm->ReadLimits();
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  // The four files each hold one line for 1:3, and they must be merged into a single entry.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[null.value].ToString(), vol_.Limits.ToString());

  // As the kernel lists several devices; what names no device is passed over.
  WriteText(cg + files[0], "8:0 100\n253:16 5\n");
  WriteText(cg + files[1], "");
  // "sda 9" has no device number and "8:0 7 7" has a field too many. Both are skipped without
  // failing the read, and the 7 from the first line stands.
  WriteText(cg + files[2], "8:0 7\nsda 9\n8:0 7 7\n");
  // The last line has no line end and must still be read.
  WriteText(cg + files[3], "253:16 9");
  auto [listed, lerr] = vm->ReadLimits();
  ASSERT_EQ(lerr, nullptr) << base::ErrText(lerr);
  std::map<std::string, std::string> got;
  for (const auto& [num, limits] : listed) {
    got[std::to_string(num.major) + ":" + std::to_string(num.minor)] = limits.ToString();
  }
  // A device missing from one file keeps the default in that field: 8:0 has no write limit on
  // operations, 253:16 no read limit.
  const core::Limits sda{.ReadBPS = 100, .ReadIOPS = 7}, dm{.ReadBPS = 5, .WriteIOPS = 9};
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"8:0", sda.ToString()},
                                                     {"253:16", dm.ToString()}}));

  // A limit that is no number, or a file that cannot be read, fails the read.
  WriteText(cg + files[1], "8:0 lots\n");
  // Bad text behind a valid device number is an error, unlike the lines above that are passed
  // over.
  EXPECT_NE(vm->ReadLimits().err, nullptr);
  fs::remove(cg + files[1]);
  // A missing file is reported with its errno instead of being taken as "no limits".
  EXPECT_EQ(base::ErrnoOf(vm->ReadLimits().err), ENOENT);
}

}  // namespace
}  // namespace volmgr
