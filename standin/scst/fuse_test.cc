// The FUSE front end as the programs meet it: real errnos from write(), consistent pieces of a
// read, links, the blkio writer check, and a clean unmount on SIGTERM. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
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
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "standin/common/control.h"
#include "standin/nodebox/child.h"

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

// The system call a thread sleeps in, with its arguments (from .../syscall): empty while it runs
// or sleeps outside one.
std::vector<unsigned long long> SleepingCall(const std::string& task) {
  std::istringstream in(Slurp(task + "/syscall"));
  std::string nr;
  if (!(in >> nr) || nr == "running" || nr[0] == '-') return {};
  std::vector<unsigned long long> call = {std::stoull(nr)};
  for (std::string arg; call.size() < 7 && in >> arg;) {
    call.push_back(std::stoull(arg, nullptr, 16));
  }
  return call;
}

// Whether `sig`, sent to the process, still waits for one of its threads to take it.
bool Pending(pid_t pid, int sig) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Runs its function on every way out of a scope, a failed ASSERT's included.
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { f_(); }

 private:
  std::function<void()> f_;
};

class FuseFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    dir_ = std::filesystem::temp_directory_path() / ("standin-scst-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "mnt");
    std::filesystem::create_directories(dir_ / "state");
    mnt_ = (dir_ / "mnt").string();
    out_ = (dir_ / "out").string();
    err_ = (dir_ / "err").string();
    // Its output goes to files of its own, and its death signal ends it with this program.
    auto child = nodebox::StartChild(
        {{g_binary, "--mount", mnt_, "--state", (dir_ / "state").string()}, out_, err_});
    ASSERT_EQ(child.err, nullptr) << base::ErrText(child.err);
    pid_ = child.value;
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(base::Eventually([&] {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return ended || Slurp(out_).find("ready") != std::string::npos;
    })) << "standin-scst did not get ready";
    if (ended) {
      pid_ = 0;
      FAIL() << "standin-scst ended before it was ready: " << nodebox::DescribeStatus(status);
    }
    auto [client, err] = common::ControlClient::Dial((dir_ / "state/ctl.sock").string());
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    control_ = std::move(client);
  }

  void TearDown() override {
    control_.reset();
    if (pid_ > 0) {
      const auto [on_term, status] = EndEmulator();
      EXPECT_TRUE(on_term) << "standin-scst did not end on SIGTERM";
      EXPECT_TRUE(on_term && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << nodebox::DescribeStatus(status);
      EXPECT_FALSE(Mounted(mnt_)) << "still mounted after SIGTERM";
    }
    if (!mnt_.empty() && Mounted(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (HasFailure() && !err_.empty()) {
      const std::string said = Slurp(err_);
      if (!said.empty()) std::cerr << "standin-scst's standard error:\n" << said;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  nlohmann::json Call(const nlohmann::json& req) {
    auto [answer, err] = control_->Call(req);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return answer;
  }

  // Holds the serving thread (the emulator's main thread) wherever it is, until LetGo.
  ::testing::AssertionResult HoldServer() {
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) != 0) {
      return ::testing::AssertionFailure() << "ptrace seize: " << strerror(errno);
    }
    held_ = true;
    if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) {
      return ::testing::AssertionFailure() << "ptrace interrupt: " << strerror(errno);
    }
    int status = 0;
    if (::waitpid(pid_, &status, __WALL) != pid_) {
      return ::testing::AssertionFailure() << "wait for the stop: " << strerror(errno);
    }
    if (!WIFSTOPPED(status)) {
      pid_ = 0;  // reaped
      held_ = false;
      return ::testing::AssertionFailure()
             << "standin-scst ended: " << nodebox::DescribeStatus(status);
    }
    return ::testing::AssertionSuccess();
  }

  void LetGo() {
    if (held_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    held_ = false;
  }

  // Waits for the emulator's end. When it does not come, cuts the connection (which answers
  // every call waiting on it, so no thread of it stays in the kernel) and kills it; false then.
  bool Reap(int* status) {
    const bool ended = base::Eventually([&] { return ::waitpid(pid_, status, WNOHANG) == pid_; });
    if (!ended) {
      ::umount2(mnt_.c_str(), MNT_FORCE);
      ::kill(pid_, SIGKILL);
      if (!base::Eventually([&] { return ::waitpid(pid_, status, WNOHANG) == pid_; })) {
        ADD_FAILURE() << "standin-scst " << pid_ << " outlived SIGKILL";
      }
    }
    pid_ = 0;
    return ended;
  }

  // Ends the emulator however the case went: lets the serving thread go and stops it with
  // SIGTERM, or failing that, as Reap does. Whether SIGTERM was enough, and the wait status.
  struct Ended {
    bool on_term = false;
    int status = 0;
  };
  Ended EndEmulator() {
    Ended e;
    if (pid_ <= 0) return e;
    LetGo();
    ::kill(pid_, SIGTERM);
    e.on_term = Reap(&e.status);
    return e;
  }

  // A thread of the emulator other than the serving one sleeps writing to its FUSE device: a
  // notice the kernel holds back.
  bool NoticeWaits() {
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/task", ec)) {
      if (e.path().filename() == std::to_string(pid_)) continue;
      const auto call = SleepingCall(e.path().string());
      if (call.size() < 2 || (call[0] != SYS_write && call[0] != SYS_writev)) continue;
      if (std::filesystem::read_symlink(proc + "/fd/" + std::to_string(call[1]), ec) ==
          "/dev/fuse") {
        return true;
      }
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string mnt_, out_, err_;
  pid_t pid_ = 0;
  bool held_ = false;  // the serving thread, by ptrace
  std::unique_ptr<common::ControlClient> control_;
};

// The emulator writes to files of its own: a caller reading this program's output through a pipe
// sees its end, whatever became of the emulator.
TEST_F(FuseFrontEnd, TheEmulatorHoldsNoneOfTheTestsOutput) {
  EXPECT_EQ(nodebox::HeldOutput(pid_), 0);
}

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

// A target's CHAP users are root's alone, as the kernel's IncomingUser attributes: mode 0600,
// and another user's open is refused; the target's other attributes stay readable by anyone.
TEST_F(FuseFrontEnd, IncomingUserIsRootsAlone) {
  const std::string t = "iqn.2020-01.x:redirect";
  ASSERT_EQ(WriteErrno(mnt_ + "/targets/iscsi/mgmt", "add_target " + t), 0);
  ASSERT_EQ(WriteErrno(mnt_ + "/targets/iscsi/mgmt",
                       "add_target_attribute " + t + " IncomingUser joe s3cret-of-joe"),
            0);
  const std::string user = mnt_ + "/targets/iscsi/" + t + "/IncomingUser";
  const std::string open = mnt_ + "/targets/iscsi/" + t + "/enabled";
  struct stat st {};
  ASSERT_EQ(::stat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Slurp(user), "joe s3cret-of-joe\n[key]\n");
  // The errno of an open by another user, from a child that became that user.
  auto errno_as_nobody = [](const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(255);
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(errno_as_nobody(user), EACCES);
  EXPECT_EQ(errno_as_nobody(open), 0);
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

// A name dropped from the kernel's cache waits for the lookups under way in its directory, and
// only the serving thread answers them. Here a stop arrives while a drop waits so: the end must
// still come, with the lookup answered. The serving thread (the main one) is held with ptrace,
// so the lookup stays unanswered until the stop has been taken.
TEST_F(FuseFrontEnd, AStopWhileADropWaitsForALookupStillEnds) {
  const std::string absent = mnt_ + "/absent";
  // The serving thread also answers the opening of the connection, and a lookup sent before that
  // would wait for the opening, outside the directory.
  struct stat st;
  ASSERT_NE(::lstat(absent.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOENT);

  std::atomic<pid_t> looker{0};
  std::atomic<int> lookup_errno{0};
  std::atomic<bool> looked{false}, reset_answered{false};
  std::thread lookup, reset;
  // However the case ends: the emulator first, whose end answers or cuts both calls.
  const Finally end_all([&] {
    EndEmulator();
    if (lookup.joinable()) lookup.join();
    if (reset.joinable()) reset.join();
  });
  ASSERT_TRUE(HoldServer());

  // A lookup in the root, which holds the root while it waits for its answer.
  lookup = std::thread([&] {
    looker = static_cast<pid_t>(::syscall(SYS_gettid));
    struct stat s;
    const long r = ::syscall(SYS_newfstatat, AT_FDCWD, absent.c_str(), &s, AT_SYMLINK_NOFOLLOW);
    lookup_errno = r == 0 ? 0 : errno;
    looked = true;
  });
  ASSERT_TRUE(base::Eventually([&] {
    if (looked) return true;
    const pid_t tid = looker;
    if (tid == 0) return false;
    const auto call = SleepingCall("/proc/self/task/" + std::to_string(tid));
    return !call.empty() && call[0] == SYS_newfstatat;
  })) << "the lookup did not wait";
  ASSERT_FALSE(looked) << "the lookup was answered while the server was held: "
                       << strerror(lookup_errno);

  // A reset drops every name of the root: its notice waits for the lookup.
  reset = std::thread([&] {
    base::IgnoreError(control_->Call({{"cmd", "reset"}}));  // the end may cut the answer
    reset_answered = true;
  });
  ASSERT_TRUE(base::Eventually([&] { return reset_answered || NoticeWaits(); }))
      << "the drop did not wait";
  ASSERT_FALSE(reset_answered) << "the drop did not wait for the lookup";

  // The stop arrives, and is taken, while the drop waits; only then does the server go on.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(base::Eventually([&] { return !Pending(pid_, SIGTERM); }))
      << "the stop was not taken";
  LetGo();
  int status = 0;
  const bool ended = Reap(&status);
  lookup.join();
  reset.join();
  EXPECT_TRUE(ended) << "the emulator hung in its end";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << nodebox::DescribeStatus(status);
  EXPECT_EQ(lookup_errno, ENOENT) << "the lookup was not answered";
  EXPECT_FALSE(Mounted(mnt_)) << "still mounted after SIGTERM";
}

}  // namespace
}  // namespace standin::scst

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) standin::scst::g_binary = argv[1];
  // The emulators mount in a mount namespace of this program's own: however it ends (its
  // emulators end with it by their death signal), none of their mounts stays on the host.
  if (::geteuid() == 0 && (::unshare(CLONE_NEWNS) != 0 ||
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
    std::cerr << "a mount namespace of our own: " << strerror(errno)
              << "; the cases unmount what they mounted\n";
  }
  return RUN_ALL_TESTS();
}
