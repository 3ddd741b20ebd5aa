/*
 * Exercises a volume manager against a throwaway directory tree and a runner that records command
 * lines and answers with prepared replies. The fixture lays out a mounts file and a volume root,
 * and the tests build a manager on them, call it, and compare the returned errors, the files left
 * on disk and the recorded commands. The temporary directory and the runner are shared by the
 * steps of a test, so many checks depend on what earlier steps left there. Tests that count runs
 * per case clear the runner or bring one of their own.
 */
#include "pkg/volmgr/volmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/process.h"
#include "base/recording_runner.h"
#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"

namespace volmgr {
namespace {

namespace fs = std::filesystem;
using base::Argv;
using base::FakeReply;
using core::ExitCode;

using base::ReadText;
using base::WriteText;

// Characters 24 to 35, "2b6d8e4c1a00", are the serial MakeVolume writes into info.json, the same
// relation between id and serial that the Create test checks.
constexpr char kId[] = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1a00";

// Just the sector count varies. Stat reports it times 512, so 32768 sectors stand for 16777216
// bytes, the smallest size BlokkInit accepts.
std::string Descriptor(int64_t sectors) {
  return "<StandinDisk><Disk_Parameters><Disk_size>" + std::to_string(sectors) +
         "</Disk_size><Cylinders>1</Cylinders><Heads>16</Heads><Sectors>63</Sectors>"
         "<Padding>0</Padding></Disk_Parameters><Image>blokk</Image></StandinDisk>";
}

class VolMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/mnt/vols");
    // Cluster c1 resolves to the mnt directory through this line. Tests use c2, which has no entry
    // here, to get a manager without a root.
    WriteText(dir_ + "/mounts", "orvane://c1 " + dir_ + "/mnt tmpfs rw 0 0\n");
    root_ = dir_ + "/mnt/vols";
    // A death test's child ends through the process's exit hooks, never reaching TearDown.
    hook_ = base::AddExitHook([dir = dir_] {
      // The error_code overload keeps a failed removal from throwing while the process is exiting.
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
  }
  // The hook belongs to one test's directory; left registered, it would stay behind in the process
  // for every test that ran after this one.
  void TearDown() override { base::RemoveExitHook(hook_); }

  // Every path lies under the test's own directory, so the host's mounts and cgroups are not
  // consulted. Callers change single fields of the returned copy, such as the runner or
  // keep_devices.
  Options Opts() {
    return {.runner = &runner_,
            .mounts_file = dir_ + "/mounts",
            .cgroup_dir = dir_ + "/cgroup",
            .stub_dir = dir_ + "/stubs"};
  }
  std::unique_ptr<VolumeMgr> New(VolumeMgrConfig c = {.ClusterName = "c1",
                                                      .RootDirRelative = "vols"}) {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    auto [vm, err] = NewVolumeMgr(c, Opts());
    EXPECT_EQ(err, nullptr);
    // A structured binding is not moved implicitly on return, and a unique_ptr can't be copied, so
    // the move has to be spelled out.
    return std::move(vm);
  }
  // The id alone is enough: the calls under test derive a volume's paths from it and the root.
  static core::Volume Vol(const std::string& id) {
    core::Volume v;
    v.VolumeID = id;
    return v;
  }
  // A volume directory as Create leaves it, without running anything.
  void MakeVolume(const std::string& id, int64_t sectors) {
    // Creating control makes the volume's directory as well, which the writes below need.
    fs::create_directories(root_ + "/" + id + "/control");
    WriteText(root_ + "/" + id + "/control/info.json",
              R"({"Serial":"2b6d8e4c1a00","USN":"u","Product":"p","Name":"db"})");
    WriteText(root_ + "/" + id + "/DiskDescriptor.xml", Descriptor(sectors));
    WriteText(root_ + "/" + id + "/blokk", "data");
  }

  // Must stay ahead of dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  base::TempDir tmp_{"volmgr_test"};
  const std::string dir_ = tmp_.dir();
  std::string root_;
  int hook_ = 0;
  // Managers hold a pointer to this runner through Opts, so it has to outlive them. The tests keep
  // their managers in local variables, which go before the fixture does.
  base::RecordingRunner runner_;
};

TEST_F(VolMgrTest, Construction) {
  struct Case {
    const char* name;
    std::string cluster;
    bool require;
    // An empty want_err stands for success and is compared as "<nil>", the text ErrText gives for
    // no error.
    std::string want_root, want_err;
  };
  const Case cases[] = {
      {"mounted", "c1", true, "", ""},
      {"not mounted, not required", "c2", false, "", ""},
      {"not mounted, required", "c2", true, "",
       "Cannot resolve volume root directory; error: Cannot locate mounted cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [vm, err] = NewVolumeMgr({.ClusterName = c.cluster,
                                   .RootDirRelative = "vols",
                                   .SupportSparse = true,
                                   .RequireMount = c.require},
                                  Opts());
    EXPECT_EQ(base::ErrText(err), c.want_err.empty() ? "<nil>" : c.want_err);
    // A refused construction leaves no manager to look at, so the field checks below are for the
    // successful cases.
    if (err) continue;
    // An unmounted cluster that is not required still gives a manager, with an empty root; its
    // volume calls then fail one by one, as UnresolvedRootAndRefusedIds shows.
    EXPECT_EQ(vm->RootDirAbsolute, c.cluster == "c1" ? root_ : "");
    // The configuration asked for true, yet the manager ends up with false. The format and timeout
    // below were not configured and show the defaults.
    EXPECT_FALSE(vm->SupportSparse);
    EXPECT_EQ(vm->BlokkFormat, "expanded");
    EXPECT_EQ(vm->RevokeTimeout, 5);
    EXPECT_TRUE(fs::is_directory(dir_ + "/cgroup"));
  }
  // Construction also prepares the directory in which Create builds new volumes before they get
  // their final name.
  EXPECT_TRUE(fs::is_directory(root_ + "/tmp"));
  auto o = Opts();
  // The parent "none" does not exist, and the cgroup directory is made with a single mkdir, not
  // with its parents, so this fails.
  o.cgroup_dir = dir_ + "/none/cgroup";
  auto [vm, err] = NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"}, o);
  EXPECT_EQ(base::ErrText(err), "Can't create orvane-target cgroup; error: mkdir " + o.cgroup_dir +
                                    ": no such file or directory");
  // The exit code is still found through the wrapping text of the error.
  EXPECT_EQ(core::Err2ExitCode(err), ExitCode::NotExist);
  EXPECT_TRUE(runner_.Calls().empty());
}

// Sizes are passed to the tool in 512-byte sectors: 16777216 / 512 is exactly 32768, while one
// byte more needs a further sector, 32769. One byte less is refused before anything runs, which is
// why two runs are recorded for three calls.
TEST_F(VolMgrTest, ImageSizeRoundsUpToSectorsAndHasAFloor) {
  auto vm = New();
  EXPECT_EQ(base::ErrText(vm->BlokkInit(16777215, "expanded", "/i")),
            "minimal allowed image size is 16777216");
  EXPECT_EQ(vm->BlokkInit(16777216, "expanded", "/i"), nullptr);
  EXPECT_EQ(vm->BlokkInit(16777217, "expanded", "/i"), nullptr);
  EXPECT_EQ(runner_.Calls(),
            (std::vector<Argv>{
                {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "32768", "-t", "none", "/i"},
                {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "32769", "-t", "none", "/i"},
            }));
}

TEST_F(VolMgrTest, CreateRunsEachStepAndLeavesTheVolume) {
  auto vm = New();
  // The surplus blanks are deliberate: attributes are split at runs of whitespace and set one per
  // command, in the order given.
  auto [vol, err] = vm->Create("db", 16777216, "  tier=gold   pool=a ");
  ASSERT_EQ(err, nullptr);
  auto calls = runner_.Calls();
  // Fatal, since the next line indexes into the calls.
  ASSERT_EQ(calls.size(), 6u);
  // The staging directory's name is not known beforehand, so it is taken from the first command,
  // whose third argument is its control directory.
  const std::string tmp = base::Dir(calls[0][2]);
  EXPECT_EQ(base::Dir(tmp), root_ + "/tmp");
  // 7 is the length of "new_vol"; what follows it must be digits and not empty.
  const std::string suffix = base::Base(tmp).substr(7);
  EXPECT_EQ(base::Base(tmp).substr(0, 7), "new_vol");
  EXPECT_FALSE(suffix.empty());
  EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos);
  // The order matters to the result: the caller's attributes are set recursively while the image
  // does not exist yet, and immediate-write goes on the image and the directory once the image has
  // been made.
  EXPECT_EQ(calls, (std::vector<Argv>{
                       {"/usr/bin/orvane", "set-attr", tmp + "/control", "mds-storage=1"},
                       {"/usr/bin/orvane", "set-attr", "-R", tmp, "tier=gold"},
                       {"/usr/bin/orvane", "set-attr", "-R", tmp, "pool=a"},
                       {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "32768", "-t", "none",
                        tmp + "/blokk"},
                       {"/usr/bin/orvane", "set-attr", tmp + "/blokk", "immediate-write=1"},
                       {"/usr/bin/orvane", "set-attr", tmp, "immediate-write=1"},
                   }));
  EXPECT_EQ(vol.Name, "db");
  EXPECT_EQ(vol.Size, 16777216);
  EXPECT_EQ(vol.VolumeID.size(), 36u);
  // The last 12 of the id's 36 characters.
  EXPECT_EQ(vol.Serial, vol.VolumeID.substr(24));
  const std::string dir = root_ + "/" + vol.VolumeID;
  EXPECT_EQ(ReadText(dir + "/control/info.json"),
            R"({"Serial":")" + vol.Serial + R"(","USN":"","Product":"","Name":"db"})");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. Others than the owner get no access to the volume.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The finished volume has left the staging area, so nothing remains there.
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
}

TEST_F(VolMgrTest, FailedCreateLeavesNothing) {
  struct Case {
    const char* name;
    // Picks the command that is to fail; the others succeed with empty output.
    std::function<bool(const Argv&)> fails;
    int64_t size = 16777216;
    // Runs up to and including the failing one. With "a=1 b=2" these are control 1, a=1 2, b=2 3,
    // init 4, image attribute 5, directory attribute 6. A size that is too small gives 3, because
    // it is noticed just before init would run.
    size_t want_runs;
    std::string want_err;
  };
  const Case cases[] = {
      {"control attribute", [](const Argv& a) { return a.back() == "mds-storage=1"; }, 16777216, 1,
       "Failed to set-attr [TMP/control mds-storage=1] - orvane: no\n; error: exit status 1"},
      {"caller's attribute", [](const Argv& a) { return a.back() == "b=2"; }, 16777216, 3,
       "Failed to set-attr [-R TMP b=2] - orvane: no\n; error: exit status 1"},
      {"too small", [](const Argv&) { return false; }, 16777215, 3,
       "minimal allowed image size is 16777216"},
      {"image", [](const Argv& a) { return a[1] == "init"; }, 16777216, 4, "exit status 1"},
      {"image attribute",
       [](const Argv& a) { return a.back() == "immediate-write=1" && a[2].ends_with("/blokk"); },
       16777216, 5,
       "Failed to set-attr [TMP/blokk immediate-write=1] - orvane: no\n; error: exit status 1"},
      {"directory attribute",
       [](const Argv& a) { return a.back() == "immediate-write=1" && !a[2].ends_with("/blokk"); },
       16777216, 6,
       "Failed to set-attr [TMP immediate-write=1] - orvane: no\n; error: exit status 1"},
  };
  auto vm = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner is shared by the cases, so the count must start from zero again for want_runs to
    // hold.
    runner_.ClearCalls();
    runner_.SetDefault([&](const Argv& a) {
      return c.fails(a) ? FakeReply{.err_text = "orvane: no\n", .exit = 1} : FakeReply{};
    });
    auto [vol, err] = vm->Create("db", c.size, "a=1 b=2");
    auto calls = runner_.Calls();
    ASSERT_EQ(calls.size(), c.want_runs);
    std::string text = base::ErrText(err);
    const std::string tmp = base::Dir(calls[0][2]);
    // The staging path differs between runs; replacing it with TMP lets the table hold fixed
    // texts.
    if (auto at = text.find(tmp); at != std::string::npos) text.replace(at, tmp.size(), "TMP");
    EXPECT_EQ(text, c.want_err);
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
    // This also needs a failed Create to return the id it had chosen: with an empty id the path
    // would be the root itself, which exists.
    EXPECT_FALSE(fs::exists(root_ + "/" + vol.VolumeID));
  }
}

TEST_F(VolMgrTest, AttributeOutputParse) {
  auto vm = New();
  // Attributes are read from the image's path, not from the volume's directory, while
  // SetVolumeAttr below works recursively on the directory.
  runner_.On({"/usr/bin/orvane", "get-attr", root_ + "/" + kId + "/blokk"},
             {.out = " tier =  gold \nnoequals\na=b=c\nk=\ntier=silver\r\n\n x y = 1\n"});
  auto [attrs, err] = vm->GetVolumeAttrs(Vol(kId));
  ASSERT_EQ(err, nullptr);
  // A later line of the same key wins, so tier is silver, with its carriage return stripped. Lines
  // without "=" or with more than one, such as a=b=c, are skipped, and k= gives an empty value.
  // Blanks around a key go, but those after "=" stay: " x y = 1" becomes key "x y" with value "
  // 1".
  core::OrvaneAttrs want;
  want["tier"] = "silver";
  want["k"] = "";
  want["x y"] = " 1";
  EXPECT_EQ(attrs, want);

  // Answers get-attr for whichever path follows, here the image of the volume "other".
  runner_.On({"/usr/bin/orvane", "get-attr"}, {.err_text = "orvane: gone", .exit = 1},
             base::Match::kPrefix);
  auto [none, gerr] = vm->GetVolumeAttrs(Vol("other"));
  EXPECT_EQ(base::ErrText(gerr),
            "Failed to get-attr " + root_ + "/other/blokk - orvane: gone; error: exit status 1");
  EXPECT_EQ(core::Err2ExitCode(gerr), ExitCode::Unknown);

  // A tab separates attributes as a space does. The blank string on the next line is accepted and
  // runs nothing.
  ASSERT_EQ(vm->SetVolumeAttr(Vol(kId), " a=1\tb=2 "), nullptr);
  ASSERT_EQ(vm->SetVolumeAttr(Vol(kId), "   "), nullptr);
  // Two get-attr runs and two set-attr runs, a=1 and b=2; the blank string added none.
  EXPECT_EQ(runner_.CallsOf("/usr/bin/orvane").size(), 4u);
  EXPECT_EQ(runner_.Calls().back(),
            (Argv{"/usr/bin/orvane", "set-attr", "-R", root_ + "/" + kId, "b=2"}));
}

// The tool asks "list" at every lookup, the monitor once and keeps what it read: both read the
// output alike. A list cut short by a malformed line answers the lookups of the lines before it
// and is not kept (`lists`: the runs of "list" for two lookups with the devices kept).
TEST_F(VolMgrTest, MountLookupParse) {
  // A volume can be mounted from its image under the root or from its stub under stub_dir. A
  // lookup has to recognise both paths and tell which one it found.
  const std::string real = root_ + "/" + kId + "/blokk";
  const std::string stub = dir_ + "/stubs/" + kId + "/blokk";
  const std::string bad = "Unexpected output of '/usr/sbin/blokk list' command";
  struct Case {
    const char* name;
    FakeReply list;
    std::string dev;
    bool stub;
    std::string err;
    int lists;
  };
  // A volume that is not listed in well-formed output is no error: the device is empty and the
  // error nil. Fields may be separated by blanks or a tab, and the last line needs no line end.
  const Case cases[] = {
      {"nothing mounted", {}, "", false, "<nil>", 1},
      {"real", {.out = "loop0 /x/blokk\nloop3 " + real + "\n"}, "/dev/loop3", false, "<nil>", 1},
      {"stub",
       {.out = "orvane-standin/r/2 " + stub + "\n"},
       "/dev/orvane-standin/r/2",
       true,
       "<nil>",
       1},
      {"no line end", {.out = "  loop1\t" + real}, "/dev/loop1", false, "<nil>", 1},
      {"three fields before the volume",
       {.out = "loop0 /x/blokk extra\nloop3 " + real + "\n"},
       "",
       false,
       bad,
       2},
      {"empty line", {.out = "\nloop3 " + real + "\n"}, "", false, bad, 2},
      // The scan ends at the volume's line: what follows it is not read.
      {"three fields after the volume",
       {.out = "loop3 " + real + "\nloop0 /x/blokk extra\n"},
       "/dev/loop3",
       false,
       "<nil>",
       2},
      {"empty line after the volume",
       {.out = "loop3 " + stub + "\n\nloop4 /x/blokk\n"},
       "/dev/loop3",
       true,
       "<nil>",
       2},
      {"malformed, the volume not listed", {.out = "loop0 /x/blokk\nloop1\n"}, "", false, bad, 2},
      // Both images listed: the earlier line counts, whichever kind it names.
      {"stub before real",
       {.out = "loop5 " + stub + "\nloop3 " + real + "\n"},
       "/dev/loop5",
       true,
       "<nil>",
       1},
      {"real before stub",
       {.out = "loop3 " + real + "\nloop5 " + stub + "\n"},
       "/dev/loop3",
       false,
       "<nil>",
       1},
      {"an image listed twice",
       {.out = "loop3 " + real + "\nloop4 " + real + "\n"},
       "/dev/loop3",
       false,
       "<nil>",
       1},
      {"list fails", {.err_text = "blokk: broken\n", .exit = 1}, "", false, "exit status 1", 2},
  };
  for (bool keep : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", devices kept" : ""));
      // A runner per case keeps the recorded runs of one case out of the next one's count.
      base::RecordingRunner runner;
      runner.On({"/usr/sbin/blokk", "list"}, c.list);
      auto o = Opts();
      o.runner = &runner;
      o.keep_devices = keep;
      auto [v, err] = NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"}, o);
      ASSERT_EQ(err, nullptr);
      // Both lookups must give the same answer, whether the second reads the list again or uses
      // what was kept.
      for (int i = 0; i < 2; i++) {
        auto [dev, derr] = v->GetDevice(Vol(kId));
        EXPECT_EQ(base::ErrText(derr), c.err);
        EXPECT_EQ(dev.path, c.dev);
        EXPECT_EQ(dev.stub, c.stub);
      }
      // One entry per run, so this checks the number of runs and the capturing of output together.
      // For "real" that is two runs without kept devices and one with them; for "empty line" it is
      // two either way.
      EXPECT_EQ(runner.StdoutModes(),
                std::vector<base::Stdout>(keep ? c.lists : 2, base::Stdout::kCapture));
    }
  }
}

// The prepared list reply serves a single lookup. The second Delete asks again, gets an empty list
// and goes ahead, so the mount state is not remembered between the calls.
TEST_F(VolMgrTest, DeleteRefusesAMountedVolume) {
  MakeVolume(kId, 32768);
  auto vm = New();
  runner_.On({"/usr/sbin/blokk", "list"}, {.out = "loop7 " + root_ + "/" + kId + "/blokk\n"}, {},
             1);
  auto err = vm->Delete(Vol(kId));
  EXPECT_EQ(base::ErrText(err), std::string("Volume ") + kId + " is in use");
  EXPECT_EQ(core::Err2ExitCode(err), ExitCode::Busy);
  EXPECT_TRUE(fs::exists(root_ + "/" + kId + "/blokk"));

  ASSERT_EQ(vm->Delete(Vol(kId)), nullptr);
  EXPECT_FALSE(fs::exists(root_ + "/" + kId));
  // The image is removed first: a second delete fails there, with "does not exist".
  fs::create_directories(root_ + "/half");
  // "half" is a directory without an image, as an interrupted delete could leave it. The failure
  // comes before the directory is touched, so it is still there afterwards.
  EXPECT_EQ(core::Err2ExitCode(vm->Delete(Vol("half"))), ExitCode::NotExist);
  EXPECT_TRUE(fs::exists(root_ + "/half"));
}

TEST_F(VolMgrTest, RevokeOutcomes) {
  // Taken from the error itself so that the replies below carry exactly the text the
  // classification looks for.
  const std::string code8 = dwex_io::dwexerr::ErrNotFound->Text();
  struct Case {
    const char* name;
    FakeReply reply;
    uint32_t want_code;  // cluster code, 0 none
    std::string want_err;
  };
  // The outcome is read from the tool's error text. "timeout" is looked for first and anywhere in
  // the text, so a reply with both phrases gives 13 rather than 8, and "connecttimeout" counts
  // too. A failure with neither keeps the plain exit error and has no cluster code.
  const Case cases[] = {
      {"ok", {}, 0, "<nil>"},
      {"missing image", {.err_text = "orvane: revoke x: " + code8 + "\n", .exit = 1}, 8, code8},
      {"timeout ahead of not found",
       {.err_text = "orvane: revoke x: " + code8 + " after a timeout\n", .exit = 1},
       13,
       dwex_io::dwexerr::ErrResponseTimeout->Text()},
      {"timeout inside a word",
       {.err_text = "connecttimeout reached", .exit = 1},
       13,
       dwex_io::dwexerr::ErrResponseTimeout->Text()},
      {"other failure",
       {.err_text = "orvane: cluster c1 is not mounted\n", .exit = 1},
       0,
       "exit status 1"},
      {"killed", {.signal = 9}, 0, "signal: killed"},
  };
  auto vm = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::RecordingRunner runner;
    runner.On({"/usr/bin/orvane"}, c.reply, base::Match::kPrefix);
    auto o = Opts();
    o.runner = &runner;
    // The configured root ends in a slash, yet the path in the command below must have a single
    // one.
    auto [v, verr] = NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols/"}, o);
    auto err = v->RevokeVolume(Vol(kId));
    EXPECT_EQ(base::ErrText(err), c.want_err);
    EXPECT_EQ(dwex_io::dwexerr::CodeOf(err), c.want_code);
    // The path is relative to the cluster named by -c, not the absolute one under the mount; "5"
    // is the default timeout checked in Construction.
    EXPECT_EQ(runner.Calls(),
              (std::vector<Argv>{{"/usr/bin/orvane", "-c", "c1", "revoke", "-t", "5", "-p",
                                  std::string("vols/") + kId + "/blokk"}}));
    // Output on stdout plays no part in the result, so it is discarded and not captured.
    EXPECT_EQ(runner.StdoutModes(), std::vector<base::Stdout>{base::Stdout::kDiscard});
  }
  // Without a configured root there is no path to revoke.
  auto no_root = New({.ClusterName = "c1"});
  // Cluster c1 is mounted here, so the refusal comes from the missing relative root alone. The
  // cases above used their own runners, hence the shared one must still be empty.
  EXPECT_NE(no_root->RevokeVolume(Vol(kId)), nullptr);
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(VolMgrTest, ListAndStat) {
  auto vm = New();
  auto [empty, eerr] = vm->List();
  ASSERT_EQ(eerr, nullptr);
  // The staging directory tmp already exists under the root but is not reported as a volume.
  EXPECT_EQ(empty, std::vector<std::string>{});
  // "xtmpx" is left out of the result below: a name is skipped for having "tmp" inside it, not
  // just for being equal to it.
  for (const char* d : {"v1", "v2", "xtmpx"}) fs::create_directories(root_ + "/" + d);
  WriteText(root_ + "/file", "");
  // Neither a plain file nor a link to a directory counts as a volume, even though the link's
  // target does.
  fs::create_directory_symlink(root_ + "/v1", root_ + "/link");
  auto [ids, err] = vm->List();
  ASSERT_EQ(err, nullptr);
  // Directory entries come in no particular order, so they are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2"}));

  MakeVolume(kId, 32769);
  auto [vol, serr] = vm->Stat(kId);
  ASSERT_EQ(serr, nullptr);
  EXPECT_EQ(vol.VolumeID, kId);
  EXPECT_EQ(vol.Serial, "2b6d8e4c1a00");
  EXPECT_EQ(vol.USN, "u");
  EXPECT_EQ(vol.Product, "p");
  EXPECT_EQ(vol.Name, "db");
  // 32769 * 512 is 16777728 bytes, the size from the descriptor and not the four bytes in the
  // image file.
  EXPECT_EQ(vol.Size, 32769 * 512);
  // Stat does not look for a mounted device, in keeping with the empty list of calls at the end of
  // the test.
  EXPECT_EQ(vol.Dev, "");

  struct Case {
    const char* name;
    std::string id;
    std::function<void()> prepare;
    std::string text_start;
    ExitCode code;
  };
  // The order of the cases matters, as each prepare changes the tree for those after it. v1 and v2
  // were made above as bare directories, so v1 lacks its info file until the end.
  const Case cases[] = {
      {"missing volume", "none", [] {}, "open " + root_ + "/none: no such file",
       ExitCode::NotExist},
      {"missing info", "v1", [] {}, "Failed to read info file; error: open", ExitCode::NotExist},
      {"bad info", "v2",
       [&] {
         fs::create_directories(root_ + "/v2/control");
         WriteText(root_ + "/v2/control/info.json", "{");
       },
       "Can't parse info file", ExitCode::Unknown},
      {"bad descriptor", kId,
       [&] {
         WriteText(root_ + "/" + kId + "/DiskDescriptor.xml",
                   "<a><Disk_Parameters><Disk_size>x</Disk_size>"
                   "</Disk_Parameters></a>");
       },
       "Can't read volume size", ExitCode::Unknown},
      {"missing image", kId,
       [&] {
         // Restores the descriptor that the case before broke, so that the missing image is what
         // makes Stat fail.
         WriteText(root_ + "/" + kId + "/DiskDescriptor.xml", Descriptor(8));
         fs::remove(root_ + "/" + kId + "/blokk");
       },
       "Can't stat file " + root_ + "/" + kId + "/blokk; error: no such file", ExitCode::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto [v, e] = vm->Stat(c.id);
    // rfind with position 0 tests for a prefix; the rest of the message may vary. A missing volume
    // or info file maps to NotExist, but a missing image maps to Unknown although its text also
    // says "no such file".
    EXPECT_EQ(base::ErrText(e).rfind(c.text_start, 0), 0u) << base::ErrText(e);
    EXPECT_EQ(core::Err2ExitCode(e), c.code);
  }
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(VolMgrTest, UnresolvedRootAndRefusedIds) {
  auto no_root = New({.ClusterName = "c2", .RootDirRelative = "vols"});
  EXPECT_EQ(base::ErrText(no_root->Stat(kId).err), "Cannot resolve volume root directory");
  EXPECT_EQ(base::ErrText(no_root->List().err), "Cannot resolve volume root directory");
  EXPECT_EQ(base::ErrText(no_root->Create("db", 16777216, "").err),
            "Cannot resolve volume root directory");
  // Without a root the marker can't be looked up, and the answer is then "attached" rather than
  // "free".
  EXPECT_TRUE(no_root->IsAttached(Vol(kId)));

  auto vm = New();
  // Several of these would lead out of a volume's directory: "." and "../vols" name the root
  // itself and ".." its parent. The last id is built with an explicit length, as the string would
  // otherwise end at the NUL.
  for (const std::string& id :
       {std::string(""), std::string("."), std::string(".."), std::string("../vols"),
        std::string("a/b"), std::string("a b"), std::string("a\x01"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    const core::Volume v = Vol(id);
    // The list calls each operation for the id before the loop body starts, Delete included, and
    // every one of them has to refuse the id by itself.
    for (base::Error err :
         {vm->Stat(id).err, vm->Delete(v), vm->UsedSpace(v).err, vm->GetVolumeAttrs(v).err,
          vm->SetVolumeAttr(v, "a=1"), vm->RevokeVolume(v), vm->GetVolumeDev(v).err}) {
      EXPECT_EQ(core::Err2ExitCode(err), ExitCode::InvParams) << base::ErrText(err);
    }
    EXPECT_TRUE(vm->IsAttached(v));
  }
  for (const std::string& id : {std::string(""), std::string("..")}) {
    // A failing Attach or Detach ends the process with status 1 instead of returning an error, so
    // the refusal has to happen in a death test's child.
    EXPECT_EXIT(vm->Attach(Vol(id)), ::testing::ExitedWithCode(1), "Invalid volume id");
    EXPECT_EXIT(vm->Detach(Vol(id)), ::testing::ExitedWithCode(1), "Invalid volume id");
  }
  EXPECT_TRUE(runner_.Calls().empty());
  // Had Delete accepted "." or "../vols", the root itself would have been at stake.
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(VolMgrTest, AttachedMarker) {
  MakeVolume(kId, 32768);
  auto vm = New();
  const core::Volume v = Vol(kId);
  const std::string marker = root_ + "/" + kId + "/control/.attached";
  EXPECT_FALSE(vm->IsAttached(v));
  // Detaching a volume without a marker is not an error.
  vm->Detach(v);
  vm->Attach(v);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(vm->IsAttached(v));
  // Attaching twice is allowed and is not counted: the single Detach after it clears the marker.
  vm->Attach(v);
  vm->Detach(v);
  EXPECT_FALSE(fs::exists(marker));
  // What cannot be examined counts as attached.
  fs::remove_all(root_ + "/" + kId + "/control");
  // With a plain file in place of the control directory, looking up the marker fails with "not a
  // directory" instead of "no such file". That is why IsAttached says true here but false for the
  // volume "none" below, and why Detach ends the process.
  WriteText(root_ + "/" + kId + "/control", "");
  EXPECT_TRUE(vm->IsAttached(v));
  EXPECT_EXIT(vm->Detach(v), ::testing::ExitedWithCode(1), "remove");
  EXPECT_FALSE(vm->IsAttached(Vol("none")));
  // Attach does not create the directories on the way to the marker, so it fails for a volume that
  // does not exist.
  EXPECT_EXIT(vm->Attach(Vol("none")), ::testing::ExitedWithCode(1), "open");
  auto no_root = New({.ClusterName = "c2", .RootDirRelative = "vols"});
  EXPECT_EXIT(no_root->Attach(v), ::testing::ExitedWithCode(1), "Cannot resolve");
}

}  // namespace
}  // namespace volmgr
