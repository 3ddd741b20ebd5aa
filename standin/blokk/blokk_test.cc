/*
 * Runs the blokk binary as a child process against throwaway state roots and checks its exit
 * status, its output, and the files and devices it leaves behind. The fixture holds two nodes that
 * share a run name but not a registry, so what one attaches must stay out of the other's list. The
 * longer tests follow one life cycle in order: init, mount a stub, replace it with the real image
 * under the same device, unmount; later steps need the state the earlier ones left. Fallback tests
 * use bare block nodes, while the loop test also moves bytes through a real loop device.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/runner.h"
#include "base/sprintf.h"
#include "base/test_files.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

using base::ReadText;
using base::WriteText;

// One simulated node: its own state root, so its registry is its own.
class Node {
 public:
  explicit Node(const std::string& dir, const std::string& run) : root_(dir) {
    fs::create_directories(root_ + "/var/lib/orvane-standin/blokk");
    // blokk reads the run from node.json and uses its last path part as the directory for block
    // nodes under /dev/orvane-standin, so nodes given the same run share that directory and its
    // numbers.
    WriteText(root_ + "/var/lib/orvane-standin/node.json",
              nlohmann::json{{"name", "n"}, {"run", run}, {"addr", "127.0.0.2"}, {"initiator", "i"}}
                  .dump());
  }
  // Starts a fresh process per call, so nothing carries over between calls except what blokk wrote
  // to disk. The root option goes before the command and its arguments.
  base::RunResult Run(Argv args) const {
    Argv argv = {BLOKK_BIN, "--standin-root", root_};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::ProcessRunner().Run(argv, base::Stdout::kCapture);
  }
  std::string List() const { return Run({"list"}).out; }
  void UseNodes() const {
    // blokk consults this setting only where /dev/loop-control exists; without that file it falls
    // back to nodes anyway. Writing it makes the fallback tests behave alike on both kinds of
    // host.
    WriteText(root_ + "/var/lib/orvane-standin/blokk/settings.json", R"({"devices":"nodes"})");
  }
  // Detaches whatever the registry still names, whatever blokk itself does.
  void Teardown() const {
    // With an error code the iterator does not throw: a node that never mounted anything has no
    // devices directory, and the loop then runs zero times.
    std::error_code ec;
    for (const auto& f :
         fs::directory_iterator(root_ + "/var/lib/orvane-standin/blokk/devices", ec)) {
      // The record's text begins with the device.
      std::string dev = fs::read_symlink(f.path(), ec).string();
      // A record is a symlink whose target is the text itself, so "/dev/loop7 /x/blokk ..." is cut
      // at the first blank to "/dev/loop7". An unreadable link gives an empty string, which fails
      // the prefix test below.
      dev = dev.substr(0, dev.find(' '));
      // Fallback nodes are skipped here, since there is nothing to detach; TearDown removes them
      // with the run's directory.
      if (dev.rfind("/dev/loop", 0) == 0) {
        int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          ::ioctl(fd, LOOP_CLR_FD);
          ::close(fd);
        }
      }
    }
  }

 private:
  std::string root_;
};

class BlokkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, leaving a_ null. TearDown still runs after it and
    // relies on that null to know there is nothing to undo.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: trusted.* attributes, block nodes, loops";
    // The process id keeps test processes running at the same time out of each other's device
    // directory, which lies in /dev and not in the temporary directory.
    run_ = "blokk-test-" + std::to_string(::getpid());
    a_ = std::make_unique<Node>(dir_ + "/a", run_);
    b_ = std::make_unique<Node>(dir_ + "/b", run_);
    fs::create_directories(dir_ + "/vols/v1");
    fs::create_directories(dir_ + "/stubs/v1");
  }
  void TearDown() override {
    if (!a_) return;
    // Loops must be detached while the registry files still exist, because those files are the
    // only record of which loops to clear. The temporary directory goes later, with tmp_.
    a_->Teardown();
    b_->Teardown();
    std::error_code ec;
    fs::remove_all("/dev/orvane-standin/" + run_, ec);
    fs::remove("/dev/orvane-standin", ec);  // only when no other run uses it
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  base::TempDir tmp_{"blokk_test"};
  const std::string dir_ = tmp_.dir();
  std::string run_;
  std::unique_ptr<Node> a_, b_;
};

// What init must write for 32768 sectors and an image called blokk. Cylinders are sectors / 1008
// (16 heads times 63 sectors) rounded down: 32768 / 1008 = 32.5, so 32.
const char* kDescriptor64 =
    "<StandinDisk><Disk_Parameters><Disk_size>32768</Disk_size><Cylinders>32</Cylinders>"
    "<Heads>16</Heads><Sectors>63</Sectors><Padding>0</Padding></Disk_Parameters>"
    "<Image>blokk</Image><Format>expanded</Format></StandinDisk>";

TEST_F(BlokkTest, InitMakesASparseImageWithItsDescriptorAndTheDirectorysAttributes) {
  ASSERT_EQ(::setxattr(Path("vols/v1").c_str(), "trusted.orvane.tier", "gold", 4, 0), 0);
  // Lies outside the trusted.orvane. prefix, so it checks that init copies only attributes under
  // that prefix from the directory to the image.
  ASSERT_EQ(::setxattr(Path("vols/v1").c_str(), "trusted.other", "x", 1, 0), 0);
  auto r = a_->Run({"init", "-f", "expanded", "-s", "32768", "-t", "none", Path("vols/v1/blokk")});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  struct stat st;
  ASSERT_EQ(::stat(Path("vols/v1/blokk").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32768 * 512);
  // ftruncate sets the length without writing data, so the file reports 16777216 bytes but no
  // allocated blocks.
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(ReadText(Path("vols/v1/DiskDescriptor.xml")), kDescriptor64);
  // The attribute is stored as four bytes without a terminator; the zeroed buffer supplies the one
  // that the string comparison needs.
  char value[16] = {};
  EXPECT_EQ(::getxattr(Path("vols/v1/blokk").c_str(), "trusted.orvane.tier", value, sizeof value),
            4);
  EXPECT_STREQ(value, "gold");
  EXPECT_LT(::getxattr(Path("vols/v1/blokk").c_str(), "trusted.other", value, sizeof value), 0);
}

TEST_F(BlokkTest, RefusedCommands) {
  // The cases below need this image: the repeated init must collide with it, grow must find a
  // larger current size, and replace must get past its check that the new image exists.
  ASSERT_EQ(
      a_->Run({"init", "-f", "expanded", "-s", "32768", "-t", "none", Path("vols/v1/blokk")}).err,
      nullptr);
  fs::create_directories(Path("vols/a b"));
  struct Case {
    Argv args;
    int status;
    std::string err_start;
  };
  // Status 1 is a refusal, 2 a usage error. Messages are given only as far as they are fixed,
  // since paths or system error text may follow. The replace case names a real host device, yet is
  // refused at the registry lookup, before the loop would be cleared.
  const Case cases[] = {
      {{"init", "-f", "expanded", "-s", "32768", "-t", "none", Path("vols/v1/blokk")},
       1,
       "blokk: create "},
      {{"init", "-f", "expanded", "-s", "8", "-t", "none", Path("vols/none/blokk")},
       1,
       "blokk: directory "},
      {{"init", "-f", "expanded", "-s", "0", "-t", "none", Path("vols/v1/x")},
       1,
       "blokk: bad size \"0\""},
      {{"init", "-f", "plain", "-s", "8", "-t", "none", Path("vols/v1/x")},
       1,
       "blokk: format \"plain\" not supported"},
      {{"init", "-f", "expanded", "-s", "8", "-t", "sparse", Path("vols/v1/x")},
       1,
       "blokk: -t \"sparse\" not supported"},
      {{"init", "-f", "expanded", "-s", "8", "-t", "none", Path("vols/a b/blokk")},
       1,
       "blokk: path "},
      {{"init", "-f", "expanded", "-s", "8", Path("vols/v1/x")}, 2, "blokk: usage: init"},
      {{"mount", Path("vols/none/DiskDescriptor.xml")}, 1, "blokk: descriptor "},
      {{"umount", Path("vols/v1/DiskDescriptor.xml")},
       1,
       "blokk: " + Path("vols/v1/DiskDescriptor.xml") + " is not mounted"},
      {{"grow", "-s", "100", Path("vols/v1/DiskDescriptor.xml")},
       1,
       "blokk: size 100 is below the current size 32768"},
      {{"replace", "--read-write", "-d", "/dev/loop0", "-o", Path("vols/v1/blokk"), "-i",
        Path("vols/v1/blokk"), "-f", "expanded"},
       1,
       "blokk: " + Path("vols/v1/blokk") + " is not mounted on /dev/loop0"},
      {{"frob"}, 2, "blokk: unknown command \"frob\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = a_->Run(c.args);
    EXPECT_EQ(base::ExitStatusOf(r.err), c.status);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err_text.rfind(c.err_start, 0), 0u) << r.err_text;
    EXPECT_EQ(std::count(r.err_text.begin(), r.err_text.end(), '\n'), 1) << r.err_text;
  }
  // The cases naming this image fail on size, format or options, which init checks before it
  // creates the file.
  EXPECT_FALSE(fs::exists(Path("vols/v1/x")));
  EXPECT_EQ(a_->List(), "");
}

// Without loop devices: block nodes stand for them and only the registry changes.
TEST_F(BlokkTest, FallbackNodes) {
  a_->UseNodes();
  b_->UseNodes();
  for (const char* d : {"vols/v1", "stubs/v1"}) {
    ASSERT_EQ(
        a_->Run({"init", "-f", "expanded", "-s", "32768", "-t", "none", Path(d) + "/blokk"}).err,
        nullptr);
  }
  auto r = a_->Run({"mount", Path("stubs/v1/DiskDescriptor.xml")});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  // The run's directory is new and holds no hint file, so numbering starts at 0.
  const std::string dev = "/dev/orvane-standin/" + run_ + "/0";
  EXPECT_EQ(r.out, "Mounting " + Path("stubs/v1/blokk") + "\nAdding delta dev=" + dev +
                       " img=" + Path("stubs/v1/blokk") + " (rw)\n");
  struct stat st;
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 240u);
  // list drops the leading "/dev/" from the device, five characters.
  EXPECT_EQ(a_->List(), "orvane-standin/" + run_ + "/0 " + Path("stubs/v1/blokk") + "\n");
  EXPECT_EQ(b_->List(), "");
  EXPECT_EQ(base::ExitStatusOf(a_->Run({"mount", Path("stubs/v1/DiskDescriptor.xml")}).err), 1);

  // With block nodes, replace leaves the device alone and rewrites its record: the image becomes
  // the new one, and the descriptor becomes DiskDescriptor.xml in the new image's directory. The
  // later umount calls depend on that second change.
  ASSERT_EQ(a_->Run({"replace", "--read-write", "-d", dev, "-o", Path("stubs/v1/blokk"), "-i",
                     Path("vols/v1/blokk"), "-f", "expanded"})
                .err,
            nullptr);
  EXPECT_EQ(a_->List(), "orvane-standin/" + run_ + "/0 " + Path("vols/v1/blokk") + "\n");
  ASSERT_EQ(a_->Run({"grow", "-s", "40000", Path("vols/v1/DiskDescriptor.xml")}).err, nullptr);
  EXPECT_EQ(fs::file_size(Path("vols/v1/blokk")), 40000u * 512);
  EXPECT_NE(ReadText(Path("vols/v1/DiskDescriptor.xml")).find("<Disk_size>40000</Disk_size>"),
            std::string::npos);
  // The registry names the real image's descriptor now.
  EXPECT_EQ(base::ExitStatusOf(a_->Run({"umount", Path("stubs/v1/DiskDescriptor.xml")}).err), 1);
  ASSERT_EQ(a_->Run({"umount", Path("vols/v1/DiskDescriptor.xml")}).err, nullptr);
  EXPECT_FALSE(fs::exists(dev));
  EXPECT_EQ(a_->List(), "");
}

// Calls about different images run side by side, each touching only its own image's state: all
// succeed, and the list names every image once, on a device of its own.
TEST_F(BlokkTest, CallsOnDifferentImagesRunSideBySide) {
  a_->UseNodes();
  constexpr int kImages = 12;
  auto image = [&](const char* kind, int i) {
    return Path(base::Sprintf("%s/c%d/blokk", kind, i));
  };
  auto desc = [&](const char* kind, int i) {
    return Path(base::Sprintf("%s/c%d/DiskDescriptor.xml", kind, i));
  };
  for (int i = 0; i < kImages; i++) {
    for (const char* kind : {"vols", "stubs"}) {
      fs::create_directories(Path(base::Sprintf("%s/c%d", kind, i)));
      ASSERT_EQ(a_->Run({"init", "-f", "expanded", "-s", "2048", "-t", "none", image(kind, i)}).err,
                nullptr);
    }
  }
  // Runs one call per image at once; the standard output of each.
  auto all = [&](const std::function<Argv(int)>& args) {
    // Sized up front so that each thread stores into its own slot and the vector never reallocates
    // under them.
    std::vector<base::RunResult> results(kImages);
    std::vector<std::thread> threads;
    for (int i = 0; i < kImages; i++) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] { results[i] = a_->Run(args(i)); });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kImages; i++) {
      EXPECT_EQ(results[i].err, nullptr) << i << ": " << results[i].err_text;
    }
    return results;
  };
  // Each image's device, from the list.
  auto devices = [&](const char* kind) {
    std::map<std::string, std::string> by_image;
    std::set<std::string> devs;
    std::istringstream lines(a_->List());
    std::string dev, img;
    // Splitting on white space is enough, because blokk refuses paths that contain blanks.
    while (lines >> dev >> img) {
      EXPECT_TRUE(devs.insert(dev).second) << dev << " listed twice";
      EXPECT_TRUE(by_image.emplace(img, "/dev/" + dev).second) << img << " listed twice";
    }
    EXPECT_EQ(by_image.size(), static_cast<size_t>(kImages));
    // Together with the size check this makes the list exactly the expected images: twelve
    // entries, and every expected one among them.
    for (int i = 0; i < kImages; i++) EXPECT_TRUE(by_image.count(image(kind, i))) << i;
    return by_image;
  };

  // These calls may read the same number hint and try the same node; mknod lets one win and the
  // others step to the next number. The duplicate check in devices would show a shared one.
  all([&](int i) { return Argv{"mount", desc("stubs", i)}; });
  auto stubs = devices("stubs");
  all([&](int i) {
    return Argv{"replace", "--read-write",    "-d", stubs[image("stubs", i)],
                "-o",      image("stubs", i), "-i", image("vols", i),
                "-f",      "expanded"};
  });
  auto reals = devices("vols");
  for (int i = 0; i < kImages; i++) {
    EXPECT_EQ(reals[image("vols", i)], stubs[image("stubs", i)]) << "the device changed";
  }
  // A second mount of any of them is refused, whichever descriptor names it.
  EXPECT_EQ(base::ExitStatusOf(a_->Run({"mount", desc("vols", 3)}).err), 1);
  all([&](int i) { return Argv{"umount", desc("vols", i)}; });
  EXPECT_EQ(a_->List(), "");
  for (const auto& [img, dev] : reals) EXPECT_FALSE(fs::exists(dev)) << dev;
}

bool HaveLoops() { return ::geteuid() == 0 && fs::exists("/dev/loop-control"); }

// Reads or writes one aligned block straight through the device, past its page cache.
std::string DeviceRead(const std::string& dev, size_t n) {
  // O_DIRECT wants buffer, length and offset aligned, hence the 4096-byte block at offset 0 even
  // for a ten-byte answer. Failures come back as text that differs from the expected bytes, so the
  // caller's comparison reports them.
  int fd = ::open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return "open failed";
  void* buf = nullptr;
  if (::posix_memalign(&buf, 4096, 4096) != 0) return "no memory";
  ssize_t got = ::pread(fd, buf, 4096, 0);
  std::string out = got == 4096 ? std::string(static_cast<char*>(buf), n) : "read failed";
  std::free(buf);
  ::close(fd);
  return out;
}

bool DeviceWrite(const std::string& dev, const std::string& text) {
  int fd = ::open(dev.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return false;
  void* buf = nullptr;
  if (::posix_memalign(&buf, 4096, 4096) != 0) return false;
  // The whole block is written, so bytes after the text become zeros on the device. The text must
  // fit in 4096 bytes.
  std::memset(buf, 0, 4096);
  std::memcpy(buf, text.data(), text.size());
  bool ok = ::pwrite(fd, buf, 4096, 0) == 4096;
  std::free(buf);
  ::close(fd);
  return ok;
}

// A stub written through its loop, then the real image swapped under the same loop.
TEST_F(BlokkTest, LoopSwapKeepsTheDeviceAndGrowReachesIt) {
  if (!HaveLoops()) GTEST_SKIP() << "needs root and /dev/loop-control";
  for (const char* d : {"vols/v1", "stubs/v1"}) {
    ASSERT_EQ(
        a_->Run({"init", "-f", "expanded", "-s", "32768", "-t", "none", Path(d) + "/blokk"}).err,
        nullptr);
  }
  {
    // Opening for both reading and writing keeps the file's length; output mode alone would
    // truncate the image to nothing. The enclosing block closes the stream, so the bytes are
    // flushed before blokk attaches the file.
    std::fstream real(Path("vols/v1/blokk"), std::ios::in | std::ios::out | std::ios::binary);
    real << "real bytes";
  }
  auto r = a_->Run({"mount", Path("stubs/v1/DiskDescriptor.xml")});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  auto at = r.out.find("dev=");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Takes the text between "dev=" and the next blank. For "dev=/dev/loop7 img=" the blank is 14
  // characters after at, and 14 - 4 leaves the ten of "/dev/loop7".
  const std::string dev = r.out.substr(at + 4, r.out.find(' ', at) - at - 4);
  EXPECT_EQ(a_->List(), dev.substr(5) + " " + Path("stubs/v1/blokk") + "\n");
  EXPECT_EQ(b_->List(), "");

  ASSERT_TRUE(DeviceWrite(dev, "stub bytes"));
  // Reads the backing file rather than the device, to show that the write went through the loop
  // into the stub.
  EXPECT_EQ(ReadText(Path("stubs/v1/blokk")).substr(0, 10), "stub bytes");
  struct stat before, after;
  ASSERT_EQ(::stat(dev.c_str(), &before), 0);

  // A swap that fails leaves the old image under the device.
  r = a_->Run({"replace", "--read-write", "-d", dev, "-o", Path("stubs/v1/blokk"), "-i",
               Path("vols/v1"), "-f", "expanded"});
  // The new image given is a directory: it passes the existence check but cannot be opened for
  // writing. The refusal therefore comes after the loop was cleared, and the checks below show
  // that the old image was attached again and the record left unchanged.
  EXPECT_EQ(base::ExitStatusOf(r.err), 1) << r.err_text;
  EXPECT_EQ(DeviceRead(dev, 10), "stub bytes");
  EXPECT_EQ(a_->List(), dev.substr(5) + " " + Path("stubs/v1/blokk") + "\n");

  r = a_->Run({"replace", "--read-write", "-d", dev, "-o", Path("stubs/v1/blokk"), "-i",
               Path("vols/v1/blokk"), "-f", "expanded"});
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  ASSERT_EQ(::stat(dev.c_str(), &after), 0);
  // Whoever holds the device by number must not notice the swap, so the number has to stay the
  // same while the content changes.
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(DeviceRead(dev, 10), "real bytes");
  EXPECT_EQ(a_->List(), dev.substr(5) + " " + Path("vols/v1/blokk") + "\n");

  ASSERT_EQ(a_->Run({"grow", "-s", "65536", Path("vols/v1/DiskDescriptor.xml")}).err, nullptr);
  int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  // Asks the kernel for the size in bytes. Growing the file alone does not change it; grow must
  // also tell the loop to take up the new capacity.
  EXPECT_EQ(::ioctl(fd, BLKGETSIZE64, &size), 0);
  ::close(fd);
  EXPECT_EQ(size, 65536u * 512);

  ASSERT_EQ(a_->Run({"umount", Path("vols/v1/DiskDescriptor.xml")}).err, nullptr);
  EXPECT_EQ(a_->List(), "");
  // Read after umount on purpose: lines are added on mount and on a completed swap, and umount
  // does not take them out, so both images still appear beside the same loop.
  const std::string loops = ReadText(dir_ + "/a/var/lib/orvane-standin/shared/loops");
  EXPECT_NE(loops.find(dev.substr(5) + " " + Path("stubs/v1/blokk") + "\n"), std::string::npos);
  EXPECT_NE(loops.find(dev.substr(5) + " " + Path("vols/v1/blokk") + "\n"), std::string::npos);
}

}  // namespace
