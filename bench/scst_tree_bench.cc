// The SCST emulator's whole tree read through its FUSE mount, as the monitor reads it at its start:
// every directory listed with each entry's lstat, every attribute opened and read in one read of a
// page (the monitor stops at a read that does not fill it), every link read; with the CPU time
// each side spent. --to-end reads each attribute to its end in 512-byte reads instead, as a
// program that knows nothing of sysfs would. Run as root (it mounts) on an optimised build:
//
//   cmake --build build/bench --target scst_tree_bench standin-scst
//   build/bench/bench/scst_tree_bench [--devices 1000] [--luns 2048] [--walks 3] [--to-end]
//                                     [--emulator P]
//
// The kernel gets --devices devices, each in a device group of two port groups with a target as
// member, and --luns LUNs (default 2.048 per device) on targets of 256 LUNs each, all made through
// the mount's management files. Each walk prints its time, what it read and the time per attribute.
// The first walk meets a tree the kernel has not looked at yet; later ones find what it cached.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/sprintf.h"
#include "bench/usage.h"

namespace {

namespace fs = std::filesystem;

// A failure: main reports it once the emulator and its mount are gone.
struct Failed {
  std::string what;
};

[[noreturn]] void Die(const std::string& what) { throw Failed{what}; }

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The emulator, mounted until destroyed.
class Emulator {
 public:
  Emulator(const std::string& binary, const std::string& dir) : mount_(dir + "/mnt") {
    fs::create_directories(mount_);
    fs::create_directories(dir + "/state");
    int out[2];
    if (pipe(out) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string state = dir + "/state";
      execl(binary.c_str(), binary.c_str(), "--mount", mount_.c_str(), "--state", state.c_str(),
            nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line != "ready") Die("the emulator did not start");
  }
  ~Emulator() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    umount2(mount_.c_str(), MNT_DETACH);  // left by an emulator that died
  }
  const std::string& mount() const { return mount_; }
  pid_t pid() const { return pid_; }
  // User and system time of the emulator so far, in ns.
  int64_t CpuNs() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (utime, stime) follow the command's closing parenthesis.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
  }

  void Write(const std::string& rel, const std::string& text) const {
    const std::string path = mount_ + "/" + rel;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      Die(base::Sprintf("%s <- %q: %s", path, text, strerror(errno)));
    }
    close(fd);
  }

 private:
  std::string mount_;
  pid_t pid_ = -1;
};

// User and system time of this process so far, in ns.
int64_t CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Walk {
  int64_t dirs = 0, attrs = 0, links = 0, bytes = 0;
};

// The monitor's way: a listing with an lstat per entry, then each entry by its full path.
void WalkTree(const std::string& dir, bool to_end, Walk* w) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) Die("opendir " + dir);
  w->dirs++;
  struct Entry {
    std::string name;
    mode_t mode;
  };
  std::vector<Entry> entries;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) Die("lstat " + name);
    entries.push_back({name, st.st_mode});
  }
  closedir(d);
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (S_ISDIR(e.mode)) {
      WalkTree(path, to_end, w);
    } else if (S_ISLNK(e.mode)) {
      char buf[256];
      if (readlink(path.c_str(), buf, sizeof buf) < 0) Die("readlink " + path);
      w->links++;
    } else {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Die("open " + path);
      char buf[4096];
      const size_t piece = to_end ? 512 : sizeof buf;
      ssize_t n;
      while ((n = read(fd, buf, piece)) > 0) {
        w->bytes += n;
        if (!to_end && static_cast<size_t>(n) < piece) break;
      }
      close(fd);
      w->attrs++;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("scst_tree_bench");
  int64_t* devices = flags.Int("devices", 1000, "devices in the kernel");
  int64_t* luns = flags.Int("luns", -1, "LUNs on the targets (default 2.048 per device)");
  int64_t* walks = flags.Int("walks", 3, "whole-tree reads");
  bool* to_end = flags.Bool("to-end", false, "read each attribute to its end in 512-byte reads");
  std::string* binary = flags.String("emulator", SCST_BIN, "the emulator program");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return base::FlagSet::kExitStatus;
  }
  if (!flags.Args().empty()) {
    return bench::UsageError(flags, "unexpected argument " + flags.Args().front());
  }
  // Bounded so that the default LUN count cannot overflow.
  if (*devices < 1 || *devices > 1'000'000) {
    return bench::UsageError(flags, "--devices must be 1 … 1000000");
  }
  if (*luns < -1 || *luns > 10'000'000) {
    return bench::UsageError(flags, "--luns must be 0 … 10000000 (-1: the default)");
  }
  if (*walks < 1) return bench::UsageError(flags, "--walks must be positive");
  if (*luns < 0) *luns = *devices * 2048 / 1000;
  if (geteuid() != 0) {
    std::cerr << "scst_tree_bench: needs root (it mounts)\n";
    return 1;
  }

  char tmpl[] = "/tmp/scst_tree_bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::cerr << "scst_tree_bench: mkdtemp: " << strerror(errno) << "\n";
    return 1;
  }
  const std::string dir = tmpl;
  std::ofstream(dir + "/backing") << "x";
  std::optional<std::string> failure;
  try {
    Emulator emu(*binary, dir);
    const int64_t t0 = NowNs();
    const int64_t targets = (*luns + 255) / 256 > 0 ? (*luns + 255) / 256 : 1;
    auto target = [](int64_t t) { return base::Sprintf("iqn.2020-01.io.orvane:bench-%d", t); };
    for (int64_t t = 0; t < targets; t++)
      emu.Write("targets/iscsi/mgmt", "add_target " + target(t));
    auto vol = [](int64_t i) { return base::Sprintf("0b0c5e00-0000-4000-8000-%012d", i); };
    for (int64_t i = 0; i < *devices; i++) {
      const std::string v = vol(i);
      emu.Write("handlers/vdisk_blockio/mgmt", "add_device " + v + " filename=" + dir + "/backing");
      emu.Write("device_groups/mgmt", "create " + v);
      emu.Write("device_groups/" + v + "/devices/mgmt", "add " + v);
      for (int k = 0; k < 2; k++) {
        const std::string tg = base::Sprintf("device_groups/%s/target_groups/orvane_tpg_%d", v, k);
        emu.Write("device_groups/" + v + "/target_groups/mgmt",
                  base::Sprintf("create orvane_tpg_%d", k));
        emu.Write(tg + "/mgmt", "add " + target((i + k) % targets));
        emu.Write(tg + "/group_id", std::to_string(k + 1));
        emu.Write(tg + "/state", k == 0 ? "active" : "standby");
      }
    }
    for (int64_t j = 0; j < *luns; j++) {
      emu.Write("targets/iscsi/" + target(j / 256) + "/luns/mgmt",
                base::Sprintf("add %s %d", vol(j % *devices), j % 256));
    }
    std::cout << base::Sprintf(
        "%d devices, %d LUNs on %d targets made in %.1f s; emulator pid %d, mounted at %s\n",
        *devices, *luns, targets, (NowNs() - t0) / 1e9, emu.pid(), emu.mount());
    for (int64_t i = 0; i < *walks; i++) {
      Walk w;
      const int64_t t = NowNs(), walker = CpuNs(), emulator = emu.CpuNs();
      WalkTree(emu.mount(), *to_end, &w);
      const double s = (NowNs() - t) / 1e9;
      const double per = 1e3 * static_cast<double>(w.attrs);
      std::cout << base::Sprintf(
          "walk %d: %.3f s; %d directories, %d attributes (%d bytes), %d links; per attribute "
          "%.1f µs, CPU %.1f µs in the walker and %.1f µs in the emulator\n",
          i + 1, s, w.dirs, w.attrs, w.bytes, w.links, s * 1e6 / static_cast<double>(w.attrs),
          (CpuNs() - walker) / per, (emu.CpuNs() - emulator) / per);
    }
  } catch (const Failed& f) {
    failure = f.what;
  } catch (const std::exception& e) {  // the file system's, or a number /proc did not give
    failure = e.what();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failure) {
    std::cerr << "scst_tree_bench: " << *failure << "\n";
    return 1;
  }
  return 0;
}
