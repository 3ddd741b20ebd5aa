// The FUSE front end as the programs meet it: real errnos from write(), consistent pieces of a
// read, links, the blkio writer check, and a clean unmount on SIGTERM. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "standin/common/control.h"

extern char** environ;

namespace standin::scst {
namespace {

std::string g_binary;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Mounted(const std::string& dir) {
  return Slurp("/proc/mounts").find(" " + dir + " ") != std::string::npos;
}

// write() of the text in one call: 0 or the errno.
int WriteErrno(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int e = n < 0 ? errno : 0;
  ::close(fd);
  return e;
}

class FuseFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    dir_ = std::filesystem::temp_directory_path() / ("standin-scst-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "mnt");
    std::filesystem::create_directories(dir_ / "state");
    mnt_ = (dir_ / "mnt").string();
    const std::string out = (dir_ / "out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {g_binary, "--mount", mnt_, "--state",
                                     (dir_ / "state").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, g_binary.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(base::Eventually([&] { return Slurp(out).find("ready") != std::string::npos; }))
        << "standin-scst did not get ready";
    auto [client, err] = common::ControlClient::Dial((dir_ / "state/ctl.sock").string());
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    control_ = std::move(client);
  }

  void TearDown() override {
    control_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_FALSE(Mounted(mnt_)) << "still mounted after SIGTERM";
      if (Mounted(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  nlohmann::json Call(const nlohmann::json& req) {
    auto [answer, err] = control_->Call(req);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return answer;
  }

  std::filesystem::path dir_;
  std::string mnt_;
  pid_t pid_ = 0;
  std::unique_ptr<common::ControlClient> control_;
};

TEST_F(FuseFrontEnd, WritesGetTheKernelsErrnos) {
  EXPECT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "create g1 "), 0);
  EXPECT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "create g1 "), EEXIST);
  EXPECT_TRUE(std::filesystem::is_directory(mnt_ + "/device_groups/g1/target_groups"));
  EXPECT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "frobnicate"), EINVAL);

  Call({{"cmd", "set"}, {"eagain_mgmt", 4}, {"pending_reads", 1}});
  EXPECT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "create g2"), EAGAIN);
  const int fd = ::open((mnt_ + "/last_sysfs_mgmt_res").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[64];
  EXPECT_EQ(::read(fd, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EAGAIN);  // the pending read
  ::close(fd);
  EXPECT_EQ(Slurp(mnt_ + "/last_sysfs_mgmt_res"), "0\n");
  const auto log = Call({{"cmd", "log"}})["log"];
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back()["eagain"].get<bool>());
}

TEST_F(FuseFrontEnd, ReadsAndLinks) {
  ASSERT_EQ(WriteErrno(mnt_ + "/handlers/vdisk_blockio/mgmt", "add_device v1 filename=/dev/null"),
            0);
  ASSERT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "create v1"), 0);
  ASSERT_EQ(WriteErrno(mnt_ + "/device_groups/v1/devices/mgmt", "add v1"), 0);
  const std::string link = mnt_ + "/device_groups/v1/devices/v1";
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).filename(), "v1");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(link) / "naa_id"));

  const std::string big(2000, 'q');
  Call({{"cmd", "set_stats"}, {"stats", {{"devices/v1/usn", big}}}});
  const int fd = ::open((mnt_ + "/devices/v1/usn").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, big + "\n");
}

// The kernel keeps names and their attributes. Whatever removes a name (a command, the control
// line, a delayed close), it is gone for the next look after the change returns, also where the
// kernel saw it and what lay below it; made again, it reads anew.
TEST_F(FuseFrontEnd, RemovedNamesAreGoneAtOnce) {
  const std::string w = "iqn.2020-01.x:t";
  const std::string session = "targets/iscsi/" + w + "/sessions/iqn.i:h";
  auto make = [&] {
    ASSERT_EQ(WriteErrno(mnt_ + "/handlers/vdisk_blockio/mgmt", "add_device v1 filename=/dev/null"),
              0);
    ASSERT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "create g1"), 0);
    ASSERT_EQ(WriteErrno(mnt_ + "/device_groups/g1/target_groups/mgmt", "create tg"), 0);
    ASSERT_EQ(WriteErrno(mnt_ + "/targets/iscsi/mgmt", "add_target " + w), 0);
    ASSERT_EQ(WriteErrno(mnt_ + "/targets/iscsi/" + w + "/luns/mgmt", "add v1 0"), 0);
    ASSERT_EQ(
        Call(
            {{"cmd", "add_session"}, {"target", w}, {"initiator", "iqn.i:h"}, {"luns", {0}}})["ok"],
        true);
  };
  // Looks each path up, so the kernel keeps it. Only looks: a read or a listing would make the
  // kernel ask again at the next look (for the access time), whatever it keeps.
  auto look = [&](const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      struct stat st;
      ASSERT_EQ(::lstat((mnt_ + "/" + p).c_str(), &st), 0) << p;
    }
  };
  auto gone = [&](const std::string& p) {
    struct stat st;
    return ::lstat((mnt_ + "/" + p).c_str(), &st) != 0 && errno == ENOENT;
  };
  auto listed = [&](const std::string& p) {
    const auto path = std::filesystem::path(mnt_ + "/" + p);
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
      if (e.path().filename() == path.filename()) return true;
    }
    return false;
  };
  const struct {
    std::string what;
    std::function<void()> remove;
    std::vector<std::string> removed;  // with what lies below
  } cases[] = {
      {"LUN deleted",
       [&] { ASSERT_EQ(WriteErrno(mnt_ + "/targets/iscsi/" + w + "/luns/mgmt", "del 0"), 0); },
       {"targets/iscsi/" + w + "/luns/0", "targets/iscsi/" + w + "/luns/0/device"}},
      {"device group deleted",
       [&] { ASSERT_EQ(WriteErrno(mnt_ + "/device_groups/mgmt", "del g1"), 0); },
       {"device_groups/g1", "device_groups/g1/target_groups/tg/state"}},
      {"target deleted",
       [&] { ASSERT_EQ(WriteErrno(mnt_ + "/targets/iscsi/mgmt", "del_target " + w), 0); },
       {"targets/iscsi/" + w, "targets/iscsi/" + w + "/enabled", session + "/read_cmd_count"}},
      {"session closed",
       [&] { ASSERT_EQ(WriteErrno(mnt_ + "/" + session + "/force_close", "1"), 0); },
       {session, session + "/lun0/hist_read"}},
      {"session dropped by the control line",
       [&] {
         ASSERT_EQ(Call({{"cmd", "del_session"}, {"target", w}, {"initiator", "iqn.i:h"}})["ok"],
                   true);
       },
       {session, session + "/write_cmd_count"}},
      {"power lost",
       [&] {
         ASSERT_EQ(Call({{"cmd", "reset"}})["ok"], true);
       },
       {"devices/v1", "devices/v1/filename", "targets/iscsi/" + w}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    look(c.removed);
    c.remove();
    for (const auto& p : c.removed) {
      EXPECT_TRUE(gone(p)) << p;
    }
    EXPECT_FALSE(listed(c.removed.front()));
    // Made again, it is there and reads what the new one holds.
    ASSERT_EQ(Call({{"cmd", "reset"}})["ok"], true);
    make();
    for (const auto& p : c.removed) EXPECT_FALSE(gone(p)) << p;
    EXPECT_EQ(Slurp(mnt_ + "/devices/v1/filename"), "/dev/null\n[key]\n");
    ASSERT_EQ(Call({{"cmd", "reset"}})["ok"], true);
  }

  // A close that takes a while ends on the model's timer, not in a request.
  ASSERT_EQ(Call({{"cmd", "set"}, {"close_delay_ms", 50}})["ok"], true);
  make();
  look({session});
  ASSERT_EQ(WriteErrno(mnt_ + "/" + session + "/force_close", "1"), 0);
  EXPECT_TRUE(base::Eventually([&] { return gone(session); }));
}

// A listing read in several requests serves its first request's names: one removed in between
// is left out of the later ones, or the kernel would keep it for a day.
TEST_F(FuseFrontEnd, ANameRemovedWhileAListingIsReadIsNotKept) {
  const std::string dir = mnt_ + "/handlers/vdisk_blockio";
  const std::string devices = mnt_ + "/devices";
  for (int i = 0; i < 300; ++i) {
    char name[8];
    std::snprintf(name, sizeof(name), "v%03d", i);
    ASSERT_EQ(WriteErrno(dir + "/mgmt", std::string("add_device ") + name + " filename=/dev/null"),
              0);
  }
  const int fd = ::open(devices.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  char buf[512];  // far less than the listing: each call asks the file system again
  ASSERT_GT(::syscall(SYS_getdents64, fd, buf, sizeof(buf)), 0);
  ASSERT_EQ(WriteErrno(dir + "/mgmt", "del_device v299"), 0);
  long n;
  while ((n = ::syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
  struct stat st;
  EXPECT_NE(::lstat((devices + "/v299").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FuseFrontEnd, TheBlkioWriterMustBeInTheGroup) {
  struct statfs fs;
  if (::statfs("/sys/fs/cgroup/blkio", &fs) != 0 ||
      fs.f_type != 0x27e0eb /* CGROUP_SUPER_MAGIC */) {
    GTEST_SKIP() << "/sys/fs/cgroup/blkio is not a cgroup-v1 blkio hierarchy";
  }
  ASSERT_EQ(WriteErrno(mnt_ + "/handlers/vdisk_blockio/mgmt", "add_device v1 filename=/dev/null"),
            0);
  // A group of our own whose path ends like the service's.
  const std::string outer = "/sys/fs/cgroup/blkio/orvane-scst-test-" + std::to_string(getpid());
  const std::string group = outer + "/orvane-target";
  ASSERT_TRUE(std::filesystem::create_directories(group));
  EXPECT_EQ(WriteErrno(mnt_ + "/devices/v1/blkio_cgroup", "1"), EPERM);  // from outside
  int inside = -1;
  std::thread([&] {
    if (WriteErrno(group + "/tasks", "0") != 0) return;
    inside = WriteErrno(mnt_ + "/devices/v1/blkio_cgroup", "1");
  }).join();
  EXPECT_EQ(inside, 0);
  const auto dump = Call({{"cmd", "dump"}});
  EXPECT_THAT(dump["blkio"]["v1"]["cgroup"].get<std::string>(),
              ::testing::EndsWith("/orvane-target"));
  // The thread has ended, so the groups are empty and can go.
  EXPECT_TRUE(base::Eventually([&] { return ::rmdir(group.c_str()) == 0; }));
  ::rmdir(outer.c_str());
}

// The state letter of each thread of a process ("R", "S", "D", "t"...), by thread id.
std::map<pid_t, char> TaskStates(pid_t pid) {
  std::map<pid_t, char> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string stat = Slurp(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    out[std::stoi(e.path().filename().string())] = stat[close + 2];
  }
  return out;
}

// A name dropped from the kernel's cache waits for the lookups under way in its directory, and
// only the serving thread answers them. Here a stop arrives while a drop waits so: the end must
// still come, with the lookup answered. The serving thread (the main one) is held with ptrace,
// so the lookup stays unanswered until the stop has arrived.
TEST_F(FuseFrontEnd, AStopWhileADropWaitsForALookupStillEnds) {
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr), 0) << strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr), 0) << strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, __WALL), pid_);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;

  // A lookup in the root, which holds the root while it waits.
  std::atomic<pid_t> looker{0};
  int lookup_errno = 0;
  std::thread lookup([&] {
    looker = static_cast<pid_t>(::syscall(SYS_gettid));
    struct stat st;
    lookup_errno = ::lstat((mnt_ + "/absent").c_str(), &st) == 0 ? 0 : errno;
  });
  // Its thread sleeps waiting for the answer (a symbol name, but the only sign from outside).
  ASSERT_TRUE(base::Eventually([&] {
    return looker != 0 &&
           Slurp("/proc/self/task/" + std::to_string(looker) + "/wchan").find("wait_answer") !=
               std::string::npos;
  })) << "the lookup did not wait";
  // A reset drops every name of the root: its thread waits for the lookup.
  std::thread reset([&] {
    base::IgnoreError(control_->Call({{"cmd", "reset"}}));  // the end may cut the answer
  });
  const bool dropping = base::Eventually([&] {
    for (const auto& [tid, state] : TaskStates(pid_)) {
      if (tid != pid_ && state == 'D') return true;
    }
    return false;
  });
  EXPECT_TRUE(dropping) << "the drop did not wait";

  ::kill(pid_, SIGTERM);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr), 0) << strerror(errno);
  const bool ended = base::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    // The drop's thread cannot die while it waits for the lookup: the connection goes first.
    ::umount2(mnt_.c_str(), MNT_FORCE);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = 0;
  lookup.join();
  reset.join();
  EXPECT_TRUE(ended) << "the emulator hung in its end";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lookup_errno, ENOENT) << "the lookup was not answered";
  EXPECT_FALSE(Mounted(mnt_)) << "still mounted after SIGTERM";
  if (Mounted(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace standin::scst

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) standin::scst::g_binary = argv[1];
  return RUN_ALL_TESTS();
}
