// The system's figures on node boxes: the real manager, monitors and tool against the stand-ins.
// Run by hand as root (it makes its own namespaces, like the end-to-end tests):
//
//   system_bench --figure failover --volumes 1000            failover share (3 nodes), each
//                                                            moved volume's revocations and
//                                                            record writes, where the CPU went,
//                                                            daemons' peaks
//   system_bench --figure apply --volumes 1000 --nodes 8     apply of the last volume
//   system_bench --figure restart --volumes 1000 --nodes 8   monitor restart
//   system_bench --figure footprint --volumes 1000 --nodes 8 VmRSS, threads, memory by kind,
//                                                            at rest and at a failover's peak
//   system_bench --figure all --volumes 1000 --nodes 8       the four in turn on one cluster
//
//   system_bench --check-seeding --nodes 3                   the bench's seeding against the tool's
//   system_bench --outsider 1024 --volumes 50 --nodes 3      n1's monitor and the manager: VmRSS
//                                                            around an outsider's made-up paths
//                                                            and methods, no figure after
//
// Every volume prefers node 2, so node 2 holds every active/optimized path. Volumes are seeded
// from this process with the tool's own library code (a tool run per volume costs seconds):
// the images in parallel, the records of many volumes of a group in one write.
// Times come from the metadata service's history, the emulators' command logs and the
// revocation log, all stamped with the host's real-time clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/sprintf.h"
#include "bench/cpu_split.h"
#include "bench/usage.h"
#include "dwex_io/types/types.h"
#include "pkg/core/config.h"
#include "pkg/core/engine.h"
#include "pkg/core/kvio.h"
#include "pkg/core/node.h"
#include "pkg/core/volume.h"
#include "pkg/volmgr/volmgr.h"
#include "standin/common/rooted_runner.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "test/e2e/seed.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using e2e::Change;
using e2e::Cluster;

constexpr int kVictim = 2;          // the node holding every active/optimized path
constexpr int kLunsPerGroup = 250;  // a group holds LUN numbers 0 to 255
constexpr auto kBound = 600s;       // reached only when something is broken
constexpr const char* kMonitorLog = "/var/log/orvane/orvane-target-monitor.log";  // on a node
constexpr double kDownGrace = 1.0;  // HANodeDownGracePeriod of the fixture, seconds
constexpr int kCreators = 4;        // images made at once
constexpr int kBatch = 50;          // volumes per record write (a message holds 1 MiB)

struct Flags {
  std::string figure = "all";
  int volumes = 100;
  int nodes = 0;            // 0: 3 for failover, 8 otherwise
  bool loops = false;       // loop devices instead of the disk-image tool's device nodes
  bool keep = false;        // keep the run directory
  bool check = false;       // compare one volume seeded by the tool and by the bench, then stop
  int settle_bound = 1800;  // seconds the seeded cluster may take to settle
  std::string heap_profile;  // where a heap profile of n1's monitor goes; empty: none
  std::string manager_heap_profile;  // where a heap profile of n1's manager goes; empty: none
  int heap_profile_node = 0;  // with heap_profile: this node's monitor, at rest; 0: n1's restart
  std::string manager_failover_profile;  // the same, of a manager through the failover
  int manager_restarts = 1;              // the restart figure's restarts of n1's manager
  std::vector<std::string> managers;     // their programs in turn; empty: the tree's
  // Made-up requests of each shape after the settle, then the run ends; 0: none.
  int outsider = 0;
};

// With --keep, where a failed run's logs are copied: its run directory is swept by the next
// harness that starts.
std::string g_run_dir, g_keep_dir;

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "system_bench: " << what << "\n";
  if (!g_run_dir.empty() && !g_keep_dir.empty()) {
    // Only where logs live: the emulators' FUSE trees and the stubs take minutes to walk.
    const std::string copy = base::Sprintf(
        "mkdir -p '%s' && cd '%s' && find logs shared n*/logs n*/root/var/log "
        "n*/root/var/lib/orvane-standin -type f -print0 2>/dev/null | "
        "xargs -0 -r cp --parents -t '%s'",
        g_keep_dir, g_run_dir, g_keep_dir);
    if (std::system(copy.c_str()) == 0)
      std::cerr << "system_bench: logs kept in " << g_keep_dir << "\n";
  }
  std::exit(1);
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double Sec(int64_t ns) { return static_cast<double>(ns) / 1e9; }

void Say(const std::string& line) { std::cout << line << std::endl; }

// Where a process's resident memory lies, in kB, from /proc/<pid>/smaps: mapped files (the
// programs and their libraries, shared with every process that maps them), thread stacks
// (anonymous mappings of the default stack size, less its guard page, which the daemons inherit
// from this process) and the rest of the anonymous memory (the heaps).
struct RssParts {
  long files = 0, stacks = 0, other = 0;
};

RssParts ReadRssParts(pid_t pid) {
  RssParts parts;
  rlimit lim{};
  const long stack_kb = getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                            ? static_cast<long>(lim.rlim_cur / 1024)
                            : 0;
  auto smaps = base::ReadFile(base::Sprintf("/proc/%d/smaps", pid));
  std::istringstream in(smaps.value);
  long* into = nullptr;
  for (std::string line; std::getline(in, line);) {
    unsigned long lo = 0, hi = 0;
    char path[512] = "";
    // A mapping's header: "lo-hi perms offset dev inode [path]".
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %511s", &lo, &hi, path) >= 2) {
      const long kb = static_cast<long>((hi - lo) / 1024);
      if (path[0] == '/') {
        into = &parts.files;
      } else if (path[0] == 0 && stack_kb > 0 && (kb == stack_kb || kb == stack_kb - 4)) {
        into = &parts.stacks;
      } else {
        into = &parts.other;
      }
    } else if (into && line.rfind("Rss:", 0) == 0) {
      *into += atol(line.c_str() + 4);
    }
  }
  return parts;
}

// `every`: whole-store dumps and emulator logs are big at 1,000 volumes, so polls that read them
// go slowly, to keep their load off the cluster being measured.
bool WaitFor(const std::function<bool()>& done, std::chrono::nanoseconds bound = kBound,
             std::chrono::milliseconds every = 100ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

struct Vol {
  std::string name, id, group;
  int lun = 0;
};

// The tool's library code in this process, with node 1's identity and settings: its volume
// manager (the stand-in tools run under a root of their own) and a store session.
class Session {
 public:
  explicit Session(Cluster& c)
      : runner_(c.run().dir() + "/bench-root",
                {{"/usr/sbin/blokk", c.run().Program("standin/blokk/blokk")},
                 {"/usr/bin/orvane", c.run().Program("standin/orvane/orvane")}}),
        clusters_(c.node(1).HostPath("/etc/orvane/clusters")),
        host_id_(c.node(1).HostPath("/etc/orvane/host_id")) {
    if (auto err = standin::nodebox::MakeDirs(runner_.root())) Die(base::ErrText(err));
    dwex_standin_set_config_root(clusters_.c_str());
    dwex_standin_set_host_id_file(host_id_.c_str());
    dwex_io::types::NodeId id;
    if (!id.LoadHostId(host_id_)) Die("cannot load node 1's host id");
    auto config = core::ReadConfig(c.node(1).HostPath("/etc/orvane/iscsi/config.json"));
    if (config.err) Die(base::ErrText(config.err));
    auto vm = volmgr::NewVolumeMgr({.ClusterName = config.value.ClusterName,
                                    .RootDirRelative = config.value.VolumesRoot,
                                    .HostId = id.String(),
                                    .SupportSparse = true,
                                    .RequireMount = true},
                                   {.runner = &runner_,
                                    .cgroup_dir = runner_.root() + "/cgroup",
                                    .stub_dir = runner_.root() + "/stubs"});
    if (vm.err) Die(base::ErrText(vm.err));
    vm_ = std::move(vm.value);
    engine_ = std::make_unique<core::Engine>(id, config.value);
    if (auto err = engine_->Start()) Die(base::ErrText(err));
  }
  ~Session() { engine_->Stop(); }

  const volmgr::VolumeMgr& vm() const { return *vm_; }

  // tg-attach of every volume of the batch, the records in one write.
  void Attach(const std::string& group_id, const std::vector<Vol*>& batch,
              const std::string& preferred) {
    core::KVIO kvio(engine_.get());
    auto group = kvio.GetTargetGroup(group_id);
    if (group.err) Die(base::ErrText(group.err));
    std::vector<std::unique_ptr<core::Volume>> vols;
    for (Vol* v : batch) {
      auto vol = vm_->Stat(v->id);
      if (vol.err) Die(base::ErrText(vol.err));
      if (vm_->IsAttached(vol.value)) Die(v->id + " already attached");
      vols.push_back(std::make_unique<core::Volume>(std::move(vol.value)));
      if (auto err = group.value->AttachVolume(*vols.back(), v->lun, preferred)) {
        Die(base::ErrText(err));
      }
      vm_->Attach(*vols.back());
    }
    std::vector<core::KVer*> items = group.value->GetLuns();
    for (const auto& v : vols) items.push_back(v.get());
    if (auto err = engine_->MultiPut(items, {core::FilterDirty})) Die(base::ErrText(err));
    for (Vol* v : batch) v->group = group_id;
  }

 private:
  standin::common::RootedRunner runner_;
  const std::string clusters_, host_id_;
  std::unique_ptr<volmgr::VolumeMgr> vm_;
  std::unique_ptr<core::Engine> engine_;
};

// VmRSS (kB) and thread count of a process, from /proc/<pid>/status; zeros once it is gone.
struct DaemonSize {
  long rss_kb = 0, threads = 0;
  long hwm_kb = 0;  // the largest resident size since the process started
};

DaemonSize ReadDaemonSize(pid_t pid) {
  DaemonSize fp;
  auto status = base::ReadFile(base::Sprintf("/proc/%d/status", pid));
  std::istringstream in(status.value);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) fp.rss_kb = atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) fp.hwm_kb = atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) fp.threads = atol(line.c_str() + 8);
  }
  return fp;
}

// One request on a connection of its own from 127.0.0.99 (no node's address), without
// credentials, read to its end: the answer's status, 0 when none came.
int OutsiderRequest(const std::string& ip, int port, const std::string& method,
                    const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{30, 0};  // reached only when no answer comes
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.99", &src.sin_addr);
  inet_pton(AF_INET, ip.c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + ip +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        if (out.size() < 64) out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  int status = 0;
  std::sscanf(out.c_str(), "HTTP/%*s %d", &status);
  return status;
}

// The largest resident size and thread count each daemon reaches while it runs, sampled every
// 50 ms on a thread of its own (reading a few small /proc files costs the cluster nothing).
class PeakSampler {
 public:
  explicit PeakSampler(std::vector<std::pair<std::string, pid_t>> daemons)
      : daemons_(std::move(daemons)), peaks_(daemons_.size()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (size_t i = 0; i < daemons_.size(); i++) {
          if (daemons_[i].second <= 0) continue;
          const DaemonSize fp = ReadDaemonSize(daemons_[i].second);
          peaks_[i].rss_kb = std::max(peaks_[i].rss_kb, fp.rss_kb);
          peaks_[i].threads = std::max(peaks_[i].threads, fp.threads);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  const std::vector<std::pair<std::string, pid_t>>& daemons() const { return daemons_; }
  const std::vector<DaemonSize>& peaks() const { return peaks_; }

 private:
  const std::vector<std::pair<std::string, pid_t>> daemons_;
  std::vector<DaemonSize> peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU time, in clock ticks, from /proc: the machine's busy time (every CPU's, idle and I/O wait
// left out), and a process's own time and that of its children it has reaped (the tools the
// daemons run).
int64_t MachineBusyTicks() {
  auto stat = base::ReadFile("/proc/stat");
  std::istringstream in(stat.value);
  std::string cpu;
  int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  if (cpu != "cpu") return -1;
  return user + nice + system + irq + softirq + steal;
}

std::optional<bench::ProcessTicks> ReadProcessTicks(pid_t pid) {
  auto stat = base::ReadFile(base::Sprintf("/proc/%d/stat", pid));
  const size_t paren = stat.value.rfind(')');
  if (stat.err || paren == std::string::npos || paren + 2 > stat.value.size()) return std::nullopt;
  // Fields 14-17 (utime, stime, cutime, cstime) and 22 (starttime) follow the command's closing
  // parenthesis.
  std::istringstream fields(stat.value.substr(paren + 2));
  std::string f;
  int64_t v[23] = {};
  for (int i = 3; i <= 22 && fields >> f; i++) v[i] = std::atoll(f.c_str());
  return bench::ProcessTicks{static_cast<uint64_t>(v[22]), v[14] + v[15], v[16] + v[17]};
}

// Where the CPU went over a stretch of time: the machine's busy time and that of named groups of
// processes, sampled every 20 ms on a thread of its own.
class CpuSampler {
 public:
  struct Group {
    std::string name;
    std::vector<pid_t> pids;
  };
  // CPU-seconds.
  struct GroupUsage {
    double self = 0, children = 0;
    int ended = 0;  // its processes that ended inside the window: its figure is then void
  };
  struct Usage {
    double seconds = 0;  // the window measured: from sample to sample
    double machine = 0;  // every CPU's busy time
    std::vector<GroupUsage> groups;
  };

  explicit CpuSampler(std::vector<Group> groups) : groups_(std::move(groups)) {
    for (const Group& g : groups_) followed_.emplace_back(g.pids.size());
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(20ms);
      }
      Sample();
    });
  }
  ~CpuSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop: the use from the last sample at or before `from` to the first at or after `to`
  // (real-time ns); nullopt when the samples do not cover both.
  std::optional<Usage> Between(int64_t from, int64_t to) const {
    const Point* a = nullptr;
    const Point* b = nullptr;
    for (const Point& p : points_) {
      if (p.t <= from) a = &p;
      if (p.t >= to && !b) b = &p;
    }
    if (!a || !b || a->machine < 0 || b->machine < 0) return std::nullopt;
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    Usage u;
    u.seconds = Sec(b->t - a->t);
    u.machine = static_cast<double>(b->machine - a->machine) * tick;
    for (size_t g = 0; g < groups_.size(); g++) {
      u.groups.push_back({static_cast<double>(b->groups[g].self - a->groups[g].self) * tick,
                          static_cast<double>(b->groups[g].children - a->groups[g].children) * tick,
                          b->groups[g].ended - a->groups[g].ended});
    }
    return u;
  }

 private:
  struct Point {
    int64_t t = 0;
    int64_t machine = 0;
    std::vector<bench::GroupTicks> groups;
  };

  void Sample() {
    Point p;
    p.t = NowNs();
    p.machine = MachineBusyTicks();
    for (size_t g = 0; g < groups_.size(); g++) {
      for (size_t k = 0; k < groups_[g].pids.size(); k++) {
        const pid_t pid = groups_[g].pids[k];
        followed_[g][k].Take(pid > 0 ? ReadProcessTicks(pid) : std::nullopt);
      }
      p.groups.push_back(bench::Sum(followed_[g]));
    }
    points_.push_back(std::move(p));
  }

  const std::vector<Group> groups_;
  std::vector<std::vector<bench::FollowedProcess>> followed_;  // per group, per process
  std::vector<Point> points_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "min/median/max" of counts.
std::string Spread(std::vector<int> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  return base::Sprintf("%d/%d/%d", v.front(), v[v.size() / 2], v.back());
}

class Bench {
 public:
  Bench(Flags flags, Cluster& c) : f_(std::move(flags)), c_(c) {}

  // Creates the images and attaches the volumes the way vol-create and tg-attach do, with the
  // tool's own library code from this process: the images in parallel, the records of up to
  // kBatch volumes of a group in one all-or-nothing write (so the monitors see few change sets).
  void Seed(int attached, int created) {
    WaitStable();
    const int groups = (created + kLunsPerGroup - 1) / kLunsPerGroup;
    std::vector<int> members;
    for (int i = 1; i <= c_.size(); i++) members.push_back(i);
    // The groups start once their volumes are in: each monitor then applies a whole group at
    // once, and the manager assigns its volumes together.
    for (int g = 0; g < groups; g++) {
      const std::string name = base::Sprintf("g%d", g);
      json targets = json::array();
      for (int i : members) {
        targets.push_back({{"WWN", e2e::TargetName(name, i)},
                           {"NodeId", c_.node(i).id()},
                           {"Portals", {{{"Addr", c_.node(i).addr()}, {"Port", 3260}}}}});
      }
      auto r =
          e2e::Tool(c_, 1, {"tg-create", "--name", name, "--type", "ISCSI", "--mode", "implicit"},
                    targets.dump());
      json id = json::parse(r.out, nullptr, false);
      if (r.status != 0 || !id.is_object() || !id.contains("Id")) Die("tg-create: " + r.Describe());
      groups_.push_back(id["Id"].get<std::string>());
    }
    Session s(c_);
    const auto t0 = std::chrono::steady_clock::now();
    vols_.resize(static_cast<size_t>(created));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kCreators; w++) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < created;) {
          Vol& v = vols_[static_cast<size_t>(i)];
          v.name = base::Sprintf("v%d", i);
          v.lun = i % kLunsPerGroup;
          auto vol = s.vm().Create(v.name, volmgr::kMinImageSize, "");
          if (vol.err) Die("vol-create " + v.name + ": " + base::ErrText(vol.err));
          v.id = vol.value.VolumeID;
        }
      });
    }
    for (auto& w : workers) w.join();
    const auto t1 = std::chrono::steady_clock::now();
    for (int g = 0; g < groups; g++) {
      const int from = g * kLunsPerGroup, to = std::min(attached, (g + 1) * kLunsPerGroup);
      for (int i = from; i < to; i += kBatch) {
        std::vector<Vol*> batch;
        for (int j = i; j < std::min(to, i + kBatch); j++) {
          batch.push_back(&vols_[static_cast<size_t>(j)]);
        }
        s.Attach(groups_[static_cast<size_t>(g)], batch, c_.node(kVictim).id());
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    Say(base::Sprintf(
        "seeded %d volumes (%d attached) in %d groups on %d nodes: images %.1f s (%d in "
        "parallel), records %.1f s (up to %d volumes per write)",
        created, attached, groups, c_.size(), secs(t1 - t0), kCreators, secs(t2 - t1), kBatch));
    const auto t3 = std::chrono::steady_clock::now();
    for (const std::string& id : groups_) {
      auto r = e2e::Tool(c_, 1, {"tg-start", "--id", id});
      if (r.status != 0) Die("tg-start: " + r.Describe());
    }
    WaitAssigned(kVictim, std::chrono::seconds(f_.settle_bound));
    Say(base::Sprintf("settled %.1f s later", secs(std::chrono::steady_clock::now() - t3)));
  }

  // One volume seeded by the tool and one by Seed's code, in a group of their own: the records
  // as first written and the images must match but for the volume's identity and LUN number.
  void CheckSeeding() {
    WaitStable();
    std::vector<int> members;
    for (int i = 1; i <= c_.size(); i++) members.push_back(i);
    auto group = e2e::CreateGroup(c_, "check", "implicit", members);
    if (group.err) Die(base::ErrText(group.err));
    const uint64_t since = Generation();
    auto by_tool = e2e::CreateVolume(c_, "same");
    if (by_tool.err) Die(base::ErrText(by_tool.err));
    if (auto err = e2e::Attach(c_, group.value, by_tool.value, 0, kVictim)) Die(base::ErrText(err));
    Session s(c_);
    auto vol = s.vm().Create("same", volmgr::kMinImageSize, "");
    if (vol.err) Die(base::ErrText(vol.err));
    Vol direct{"same", vol.value.VolumeID, "", 1};
    s.Attach(group.value, {&direct}, c_.node(kVictim).id());
    Observe();
    auto seeded = [&](const std::string& id) {
      auto stat = s.vm().Stat(id);
      if (stat.err) Die(base::ErrText(stat.err));
      const std::pair<std::string, std::string> masks[] = {{id, "<id>"},
                                                           {stat.value.Serial, "<serial>"}};
      auto mask = [&](std::string text) {
        for (const auto& [from, to] : masks) {
          for (size_t at; (at = text.find(from)) != std::string::npos;) {
            text.replace(at, from.size(), to);
          }
        }
        return text;
      };
      std::map<std::string, std::string> out;  // what -> content, masked
      for (const Change& ch : c_.history()) {
        if (ch.generation <= since || ch.flags != e2e::kWritten) continue;
        if (ch.key == std::string(core::VolumesPrefix) + id) {
          out.emplace("volume record", mask(ch.value));
        } else if (ch.key.rfind("/tcm/tg/" + group.value + "/luns/", 0) == 0) {
          json lun = json::parse(ch.value, nullptr, false);
          if (!lun.is_object() || lun.value("VolumeID", "") != id) continue;
          lun["Id"] = "<lun>";
          const std::string node = ch.key.substr(0, ch.key.rfind('/'));
          out.emplace("LUN record of " + node.substr(node.rfind('/') + 1), mask(lun.dump()));
        }
      }
      const std::string dir = c_.run().ClusterMount() + "/" + e2e::kVolumesRoot + "/" + id;
      for (const std::string rel : {"", "/control", "/control/info.json", "/control/.attached",
                                    "/blokk", "/DiskDescriptor.xml"}) {
        std::string& about = out["file <id>" + rel];
        struct stat st {};
        if (::stat((dir + rel).c_str(), &st) != 0) {
          about = "missing";
          continue;
        }
        about = base::Sprintf("mode %o", static_cast<int>(st.st_mode));
        if (S_ISREG(st.st_mode)) {
          about += base::Sprintf(", size %d", static_cast<int64_t>(st.st_size));
          if (rel != "/blokk") about += ", " + mask(base::ReadFile(dir + rel).value);
        }
        char names[4096];
        const ssize_t n = ::listxattr((dir + rel).c_str(), names, sizeof names);
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
          char value[256];
          const ssize_t v = ::getxattr((dir + rel).c_str(), names + at, value, sizeof value);
          about += base::Sprintf(", %s=%s", names + at,
                                 std::string(value, static_cast<size_t>(std::max<ssize_t>(v, 0))));
        }
      }
      return out;
    };
    const auto a = seeded(by_tool.value), b = seeded(direct.id);
    int differ = 0;
    for (const auto& [what, content] : a) {
      auto it = b.find(what);
      const std::string other = it == b.end() ? "(absent)" : it->second;
      const bool same = other == content;
      differ += !same;
      Say(base::Sprintf("check: %s %s\n  tool:   %s%s", what, same ? "same" : "DIFFERS", content,
                        same ? "" : "\n  direct: " + other));
    }
    for (const auto& [what, content] : b) {
      if (!a.count(what)) {
        differ++;
        Say("check: " + what + " only seeded directly: " + content);
      }
    }
    if (a.size() < 3 + static_cast<size_t>(c_.size())) Die("check: records missing");
    if (differ) Die(base::Sprintf("check: %d differences", differ));
    Say(base::Sprintf("check: %d records and files alike", static_cast<int>(a.size())));
  }

  // Attaches the last seeded volume, and times it from the attach's write to the last "synced"
  // of that group.
  void Apply() {
    const Vol& v = vols_.back();
    const std::string group = groups_.back();
    const uint64_t since = Generation();
    const auto r = e2e::Tool(c_, 1,
                             {"tg-attach", "--id", group, "--volume", v.id, "--lun",
                              std::to_string(v.lun), "--node", c_.node(kVictim).id()});
    if (r.status != 0) Die("tg-attach: " + r.Describe());
    vols_.back().group = group;
    WaitAssigned(kVictim);
    Quiet();
    Observe();
    int64_t attach_ns = 0, assigned_ns = 0, last_synced = 0;
    std::map<std::string, int64_t> first_synced;
    const std::string vol_key = std::string(core::VolumesPrefix) + v.id;
    const std::string nodes_prefix = "/tcm/tg/" + group + "/nodes/";
    for (const Change& ch : c_.history()) {
      if (ch.generation <= since) continue;
      if (ch.key == vol_key && ch.flags == e2e::kWritten) {
        if (attach_ns == 0) attach_ns = ch.time_ns;
        core::Volume vol;
        if (!assigned_ns && !vol.FromData(ch.value, ch.generation) && HasAO(vol)) {
          assigned_ns = ch.time_ns;
        }
      }
      if (ch.key.rfind(nodes_prefix, 0) == 0 && ch.flags == e2e::kWritten && Synced(ch.value)) {
        last_synced = ch.time_ns;
        first_synced.emplace(ch.key, ch.time_ns);
      }
    }
    if (!attach_ns || !last_synced) Die("apply: no attach or no synced in the history");
    int64_t first_round = 0;
    for (const auto& [key, t] : first_synced) first_round = std::max(first_round, t);
    Say(base::Sprintf(
        "apply: volume %d of %d attached on %d nodes: attach -> active/optimized "
        "named %.3f s, attach -> every node's first synced %.3f s, attach -> last "
        "synced of the group %.3f s (goal 1 s)",
        static_cast<int>(vols_.size()), static_cast<int>(vols_.size()), c_.size(),
        Sec(assigned_ns - attach_ns), Sec(first_round - attach_ns), Sec(last_synced - attach_ns)));
  }

  void Footprint() {
    double worst = 0;
    auto show = [&](const std::string& who, pid_t pid) {
      if (pid <= 0) return;
      const DaemonSize size = ReadDaemonSize(pid);
      worst = std::max(worst, size.rss_kb / 1024.0);
      const RssParts parts = ReadRssParts(pid);
      Say(base::Sprintf(
          "footprint: %-22s VmRSS %6.1f MB, %4d threads (files %.1f MB, thread stacks %.1f MB, "
          "other anonymous %.1f MB)",
          who, size.rss_kb / 1024.0, static_cast<int>(size.threads), parts.files / 1024.0,
          parts.stacks / 1024.0, parts.other / 1024.0));
    };
    for (int i = 1; i <= c_.size(); i++) {
      show(base::Sprintf("%s monitor", c_.node(i).name()), c_.node(i).Pid("monitor"));
    }
    show("n1 manager", c_.node(1).Pid("manager"));
    Say(base::Sprintf("footprint: %d volumes, largest daemon %.1f MB (goal under 50 MB)",
                      static_cast<int>(vols_.size()), worst));
  }

  // An outsider's `n` requests of made-up methods (one each) and `n` of long made-up paths (a
  // first segment of 60,000 bytes, each its own) to n1's monitor, then the manager: what a server
  // that remembers client text would keep.
  void Outsider(int n) {
    OutsiderAt("n1 monitor", c_.node(1).id(), c_.node(1).Pid("monitor"), n);
    OutsiderAt("n1 manager", e2e::kManagerId, c_.node(1).Pid("manager"), n);
  }

  void OutsiderAt(const std::string& who, const std::string& id, pid_t pid, int n) {
    auto r = c_.Mds({{"cmd", "get"}, {"key", "/tcm/nodes/info/" + id}});
    if (r.err) Die(base::ErrText(r.err));
    json rec = json::parse(r.value.value("value", ""), nullptr, false);
    if (!rec.is_object() || !rec.contains("MonitoringAddr")) Die(who + " published no address");
    const std::string ip = rec["MonitoringAddr"].value("Ip", "");
    const int port = rec["MonitoringAddr"].value("Port", 0);
    auto counts = [](const std::map<int, int>& statuses) {
      std::string out;
      for (const auto& [status, count] : statuses) {
        out += base::Sprintf("%s%s x%d", out.empty() ? "" : ", ",
                             status ? std::to_string(status) : "none", count);
      }
      return out;
    };
    // The methods go first: a table of the last routes seen that keeps the long paths would lose
    // them to the methods' routes.
    const long before = ReadDaemonSize(pid).rss_kb;
    const int64_t start = NowNs();
    std::map<int, int> methods, paths;
    for (int i = 0; i < n; i++) {
      const std::string path = i % 2 ? base::Sprintf("/page/%d", i) : "/metrics";
      methods[OutsiderRequest(ip, port, base::Sprintf("M%d", 17 + i), path)]++;
    }
    const long after_methods = ReadDaemonSize(pid).rss_kb;
    for (int i = 0; i < n; i++) {
      std::string segment = base::Sprintf("/%d-", i);
      segment.resize(60'001, 'x');
      paths[OutsiderRequest(ip, port, "GET", segment + "/x")]++;
    }
    const int64_t took = NowNs() - start;
    const long after = ReadDaemonSize(pid).rss_kb;
    std::this_thread::sleep_for(5s);
    const long later = ReadDaemonSize(pid).rss_kb;
    Say(base::Sprintf(
        "outsider: %s VmRSS %.1f MB before, %.1f MB after %d made-up methods (%s), %.1f MB right "
        "after %d made-up paths (%s), %.1f MB 5 s after; %.1f s of requests",
        who, before / 1024.0, after_methods / 1024.0, n, counts(methods), after / 1024.0, n,
        counts(paths), later / 1024.0, Sec(took)));
  }

  // The monitor of `node` killed and started again over its kernel state.
  void Restart(int node) {
    const std::string sock = c_.node(node).EmulatorSocket();
    Control(sock, {{"cmd", "clear_log"}});
    if (auto err = c_.CrashMonitor(node)) Die(base::ErrText(err));
    // Removed inside the box: an unlink in the overlay's upper directory behind the box's back
    // leaves the box a stale entry, and the monitor's rename over it fails with ESTALE.
    auto rm = c_.node(node).Exec({"rm", "-f", "/run/orvane-target/.monitor_port"});
    if (rm.err || rm.value != 0) Die("cannot remove the monitor's port file");
    const uint64_t since = Generation();
    const int64_t start_ns = NowNs();
    if (auto err = c_.StartMonitor(node)) Die(base::ErrText(err));
    const int64_t ready_ns = NowNs();
    std::map<std::string, int64_t> synced;
    for (const auto& g : groups_) synced["/tcm/tg/" + g + "/nodes/" + c_.node(node).id()] = 0;
    const bool done = WaitFor([&] {
      Observe();
      for (const Change& ch : c_.history()) {
        auto it = synced.find(ch.key);
        if (ch.generation <= since || it == synced.end() || it->second) continue;
        if (ch.flags == e2e::kWritten && Synced(ch.value)) it->second = ch.time_ns;
      }
      return std::all_of(synced.begin(), synced.end(), [](auto& e) { return e.second != 0; });
    });
    if (!done) Die("restart: the monitor did not report synced for every group");
    int64_t last = 0;
    for (const auto& [key, t] : synced) last = std::max(last, t);
    int deletes = 0, writes = 0;
    for (const json& e : Control(sock, {{"cmd", "log"}}).value("log", json::array())) {
      writes++;
      const std::string text = e.value("text", "");
      for (const char* verb : {"del_target ", "del_device ", "del "}) {
        if (text.rfind(verb, 0) == 0) deletes++;
      }
    }
    Say(
        base::Sprintf("restart: monitor of n%d with %d volumes: start -> port file and liveness "
                      "%.3f s, start -> synced in all %d groups %.3f s (goal 5 s); kernel writes "
                      "%d, deletes %d (goal 0)",
                      node, static_cast<int>(vols_.size()), Sec(ready_ns - start_ns),
                      static_cast<int>(groups_.size()), Sec(last - start_ns), writes, deletes));
    // Its memory through the restart: the peak since its start, and what it holds 5 s after
    // the last group's synced.
    std::this_thread::sleep_for(5s);
    const DaemonSize size = ReadDaemonSize(c_.node(node).Pid("monitor"));
    Say(base::Sprintf("restart: monitor of n%d: peak VmRSS %.1f MB from its start, VmRSS %.1f MB "
                      "5 s after synced, %d threads",
                      node, size.hwm_kb / 1024.0, size.rss_kb / 1024.0,
                      static_cast<int>(size.threads)));
  }

  // n1's manager killed and started again over the settled cluster: it reads all of "/tcm" at
  // its activation and pushes every volume to its monitor once more. Timed from its start to its
  // discovery record and to every path's series back with nothing in transition; its memory the
  // peak since its start and 5 s after. With `profile_dir` it runs under heaptrack instead and
  // is killed 10 s after that: what the profile holds then (heaptrack_print shows it as leaked)
  // is what a settled manager keeps.
  // `program`: the manager program to start (a path on the host, seen as well in the boxes)
  // instead of the tree's; two managers compared over one settled cluster, whose monitors and
  // store are the same for both.
  void RestartManager(const std::string& profile_dir = "", bool through_failover = false,
                      const std::string& program = "") {
    standin::nodebox::Node& n = c_.node(1);
    const bool profile = !profile_dir.empty();
    const long series = PathSeries();
    if (series <= 0) Die("manager restart: the manager shows no path_state series");
    if (auto err = n.KillProcess("manager", SIGKILL)) Die(base::ErrText(err));
    if (auto w = n.Wait("manager"); w.err) Die(base::ErrText(w.err));
    std::vector<std::string> argv = {program.empty() ? "orvane-target-manager" : program};
    if (profile) {
      auto rm = n.Exec({"rm", "-rf", "/var/tmp/heap"});
      auto mk = n.Exec({"mkdir", "-p", "/var/tmp/heap"});
      if (rm.err || rm.value != 0 || mk.err || mk.value != 0) {
        Die("cannot make the profile's directory");
      }
      argv = {"heaptrack", "-o", "/var/tmp/heap/manager", "/usr/bin/orvane-target-manager"};
    }
    const uint64_t since = Generation();
    const int64_t start_ns = NowNs();
    auto pid = n.Spawn("manager", argv, {.restart = !profile});
    if (pid.err) Die(base::ErrText(pid.err));
    const std::string record = std::string("/tcm/nodes/info/") + e2e::kManagerId;
    int64_t active_ns = 0;
    if (!WaitFor([&] {
          Observe();
          for (const Change& ch : c_.history()) {
            if (ch.generation > since && ch.key == record && ch.flags == e2e::kWritten) {
              active_ns = ch.time_ns;
              return true;
            }
          }
          return false;
        })) {
      Die("manager restart: no discovery record from the restarted manager");
    }
    // The series come back as the load reads the volumes, and the load counts what it puts in
    // transition before the page shows them all.
    if (!WaitFor([&] { return PathSeries() == series && InTransition() == 0; }, kBound, 1s)) {
      Die("manager restart: not every path back, or volumes still in transition");
    }
    const int64_t done_ns = NowNs();
    const pid_t manager = profile ? ChildOf(pid.value, "(orvane-target-m") : pid.value;
    if (manager <= 0) Die("manager restart: no manager under heaptrack");
    const DaemonSize at_done = ReadDaemonSize(manager);
    std::this_thread::sleep_for(profile ? 10s : 5s);
    const DaemonSize later = ReadDaemonSize(manager);
    Say(base::Sprintf(
        "restart: manager of n1 with %d volumes%s%s: start -> discovery record %.3f s, start -> "
        "every path back, none in transition %.3f s; peak VmRSS %.1f MB from its start, VmRSS "
        "%.1f MB %d s after, %d threads",
        static_cast<int>(vols_.size()), profile ? " (under heaptrack)" : "",
        program.empty() ? "" : " (" + program + ")",
        Sec(active_ns - start_ns), Sec(done_ns - start_ns), at_done.hwm_kb / 1024.0,
        later.rss_kb / 1024.0, profile ? 10 : 5, static_cast<int>(later.threads)));
    if (!profile) return;
    if (through_failover) {
      profiled_manager_ = manager;
      return;
    }
    EndManagerProfile(profile_dir, manager);
  }

  // The profiled manager killed, its profile copied into `profile_dir`.
  void EndManagerProfile(const std::string& profile_dir, pid_t manager = 0) {
    standin::nodebox::Node& n = c_.node(1);
    if (manager == 0) {
      manager = profiled_manager_;
      std::this_thread::sleep_for(10s);
    }
    kill(manager, SIGKILL);
    if (auto w = n.Wait("manager"); w.err) Die(base::ErrText(w.err));
    const std::string copy = base::Sprintf("mkdir -p '%s' && cp %s/* '%s'/", profile_dir,
                                           n.HostPath("/var/tmp/heap"), profile_dir);
    if (std::system(copy.c_str()) != 0) Die("heap profile: cannot copy it to " + profile_dir);
    Say("heap profile: in " + profile_dir);
  }

  // The monitor of `node` started again under heaptrack, and killed once it has been synced in
  // every group for 10 s: what the profile holds at the kill is what a settled monitor keeps
  // (heaptrack_print shows it as leaked). The profile is copied into `dir`.
  void HeapProfile(int node, const std::string& dir) {
    standin::nodebox::Node& n = c_.node(node);
    const uint64_t since = SpawnMonitorUnderHeaptrack(node);
    WaitSynced(n, since, "heap profile: the monitor did not report synced for every group");
    std::this_thread::sleep_for(10s);
    KillProfiledMonitor(n, base::Sprintf("n%d", node), dir);
  }

  // The monitor of `node` started again under heaptrack before the seeding, so that its profile
  // (HeapProfileAtRest) holds what a monitor that served the settle keeps, not a restart's.
  void HeapProfileFromStart(int node) {
    standin::nodebox::Node& n = c_.node(node);
    SpawnMonitorUnderHeaptrack(node);
    const std::string port = n.HostPath("/run/orvane-target/.monitor_port");
    if (!WaitFor([&] { return access(port.c_str(), F_OK) == 0; })) {
      Die("heap profile: the monitor under heaptrack wrote no port file");
    }
  }

  // The monitor HeapProfileFromStart started, killed at rest (its profile copied into `dir`),
  // and started again as the cluster starts it, synced in every group before this returns.
  void HeapProfileAtRest(int node, const std::string& dir) {
    standin::nodebox::Node& n = c_.node(node);
    KillProfiledMonitor(n, base::Sprintf("n%d, under heaptrack since before the seeding, at rest",
                                         node), dir);
    const uint64_t since = Generation();
    if (auto err = c_.StartMonitor(node)) Die(base::ErrText(err));
    WaitSynced(n, since,
               "heap profile: the monitor started again did not report synced for every group");
  }

  // Crashes the monitor of `node` and starts it again under heaptrack, its port file removed: the
  // store's generation just before the start.
  uint64_t SpawnMonitorUnderHeaptrack(int node) {
    standin::nodebox::Node& n = c_.node(node);
    if (auto err = c_.CrashMonitor(node)) Die(base::ErrText(err));
    auto rm = n.Exec({"rm", "-rf", "/run/orvane-target/.monitor_port", "/var/tmp/heap"});
    if (rm.err || rm.value != 0) Die("cannot remove the monitor's port file");
    if (auto mk = n.Exec({"mkdir", "-p", "/var/tmp/heap"}); mk.err || mk.value != 0) {
      Die("cannot make the profile's directory");
    }
    const uint64_t since = Generation();
    auto pid = n.Spawn("monitor", {"heaptrack", "-o", "/var/tmp/heap/monitor",
                                   "/usr/bin/orvane-target-monitor"});
    if (pid.err) Die(base::ErrText(pid.err));
    return since;
  }

  // Until the monitor of `n` has reported synced in every group after generation `since`.
  void WaitSynced(standin::nodebox::Node& n, uint64_t since, const std::string& failure) {
    std::map<std::string, bool> synced;
    for (const auto& g : groups_) synced["/tcm/tg/" + g + "/nodes/" + n.id()] = false;
    if (!WaitFor([&] {
          Observe();
          for (const Change& ch : c_.history()) {
            auto it = synced.find(ch.key);
            if (ch.generation <= since || it == synced.end()) continue;
            if (ch.flags == e2e::kWritten) it->second = Synced(ch.value);
          }
          return std::all_of(synced.begin(), synced.end(), [](auto& e) { return e.second; });
        })) {
      Die(failure);
    }
  }

  // Kills the monitor of `n` that runs under heaptrack, saying its size, and copies its profile
  // into `dir`.
  void KillProfiledMonitor(standin::nodebox::Node& n, const std::string& which,
                           const std::string& dir) {
    const pid_t monitor = ChildOf(n.Pid("monitor"), "(orvane-target-m");
    if (monitor <= 0) Die("heap profile: no monitor under heaptrack");
    const DaemonSize size = ReadDaemonSize(monitor);
    Say(base::Sprintf("heap profile: monitor of %s, VmRSS %.1f MB, killed", which,
                      size.rss_kb / 1024.0));
    kill(monitor, SIGKILL);
    if (auto w = n.Wait("monitor"); w.err) Die(base::ErrText(w.err));
    const std::string copy = base::Sprintf("mkdir -p '%s' && cp %s/* '%s'/", dir,
                                           n.HostPath("/var/tmp/heap"), dir);
    if (std::system(copy.c_str()) != 0) Die("heap profile: cannot copy it to " + dir);
    Say("heap profile: in " + dir);
  }

  // Power loss of the node holding every active/optimized path.
  void Failover() {
    std::vector<int> survivors;
    for (int i = 1; i <= c_.size(); i++) {
      if (i != kVictim) survivors.push_back(i);
    }
    for (int i : survivors) Control(c_.node(i).EmulatorSocket(), {{"cmd", "clear_log"}});
    const uint64_t since = Generation();
    const size_t revokes_before = Revocations().size();
    std::vector<std::pair<std::string, pid_t>> daemons;
    for (int i = 1; i <= c_.size(); i++) {
      daemons.emplace_back(base::Sprintf("%s monitor", c_.node(i).name()),
                           c_.node(i).Pid("monitor"));
    }
    daemons.emplace_back("n1 manager", c_.node(1).Pid("manager"));
    PeakSampler peaks(daemons);
    std::vector<CpuSampler::Group> cpu_groups = {{"manager", {c_.node(1).Pid("manager")}},
                                                 {"monitors", {}},
                                                 {"SCST emulators", {}}};
    for (int i = 1; i <= c_.size(); i++) {
      cpu_groups[1].pids.push_back(c_.node(i).Pid("monitor"));
      cpu_groups[2].pids.push_back(c_.node(i).emulator());
    }
    CpuSampler cpu(std::move(cpu_groups));
    std::vector<std::pair<std::string, uintmax_t>> monitor_logs;  // each survivor's, its size now
    for (int i : survivors) {
      const std::string log = c_.node(i).HostPath(kMonitorLog);
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(log, ec);
      monitor_logs.emplace_back(log, ec ? 0 : size);
    }
    const int64_t kill_ns = NowNs();
    if (auto err = c_.node(kVictim).KillNode()) Die(base::ErrText(err));
    // Every volume's new active/optimized port group, from the store.
    std::map<std::string, std::string> want;  // volume id -> port group
    if (!WaitFor(
            [&] {
              want.clear();
              auto store = Store();
              for (const Vol& v : vols_) {
                if (v.group.empty()) continue;
                auto it = store.vols.find(v.id);
                if (it == store.vols.end()) return false;
                int ao = AONodeOf(store, it->second);
                if (ao == 0 || ao == kVictim) return false;
                want[v.id] = AOName(*it->second);
              }
              return true;
            },
            kBound, 1s)) {
      Die("failover: not every volume moved");
    }
    // The kernel writes that switched those port groups to active, on every survivor.
    std::map<std::pair<int, std::string>, int64_t> applied;
    int64_t first_kernel = 0;
    if (!WaitFor(
            [&] {
              for (int i : survivors) {
                for (const json& e : Control(c_.node(i).EmulatorSocket(), {{"cmd", "log"}})
                                         .value("log", json::array())) {
                  const std::string path = e.value("path", "");
                  const std::string text = e.value("text", "");
                  auto at = path.find("device_groups/");
                  if (at == std::string::npos || text.rfind("active", 0) != 0 ||
                      e.value("errno", 0) != 0) {
                    continue;
                  }
                  // device_groups/<vol>/target_groups/<tpg>/state
                  std::vector<std::string> parts;
                  std::istringstream in(path.substr(at));
                  for (std::string p; std::getline(in, p, '/');) parts.push_back(p);
                  if (parts.size() != 5 || parts[2] != "target_groups" || parts[4] != "state")
                    continue;
                  auto w = want.find(parts[1]);
                  if (w == want.end() || w->second != parts[3]) continue;
                  const int64_t t = e.value("t", int64_t{0});
                  if (!first_kernel || t < first_kernel) first_kernel = t;
                  applied[{i, parts[1]}] = t;
                }
              }
              return applied.size() == want.size() * survivors.size();
            },
            kBound, 1s)) {
      Die(base::Sprintf("failover: %d of %d kernel paths applied", static_cast<int>(applied.size()),
                        static_cast<int>(want.size() * survivors.size())));
    }
    int64_t last_kernel = 0;
    for (const auto& [k, t] : applied) last_kernel = std::max(last_kernel, t);
    // The counts below include whatever the manager still does after the last apply (a retry
    // that moves volumes again): they are taken once it holds nothing in transition and the
    // store is quiet.
    if (!WaitFor([&] { return InTransition() == 0; }, kBound, 1s)) {
      Say("note: the manager still holds volumes in transition; counts are taken anyway");
    }
    Quiet();
    peaks.Stop();
    cpu.Stop();
    Observe();
    int64_t expiry = 0, first_write = 0, last_write = 0;
    const std::string hb = e2e::HeartbeatKey(c_.node(kVictim).id());
    for (const Change& ch : c_.history()) {
      if (ch.generation <= since) continue;
      if (ch.key == hb && ch.flags == e2e::kExpired && !expiry) expiry = ch.time_ns;
      if (ch.key.rfind(core::VolumesPrefix, 0) == 0 && ch.flags == e2e::kWritten && expiry) {
        if (!first_write) first_write = ch.time_ns;
        last_write = ch.time_ns;
      }
    }
    if (!expiry) Die("failover: no expiry of the heartbeat key in the history");
    auto revokes = Revocations();
    int64_t first_revoke = 0, last_revoke = 0;
    for (size_t i = revokes_before; i < revokes.size(); i++) {
      if (!first_revoke) first_revoke = revokes[i].t_start;
      last_revoke = std::max(last_revoke, revokes[i].t_end);
    }
    // Per moved volume: how often its image was revoked and its record written since the kill.
    std::map<std::string, int> revoked, written;
    for (const auto& [id, tpg] : want) revoked[id] = written[id] = 0;
    for (size_t i = revokes_before; i < revokes.size(); i++) {
      const std::string& path = revokes[i].path;  // <root>/<id>/blokk
      const size_t end = path.rfind('/');
      const size_t begin = end == std::string::npos ? end : path.rfind('/', end - 1);
      if (begin == std::string::npos) continue;
      auto it = revoked.find(path.substr(begin + 1, end - begin - 1));
      if (it != revoked.end()) it->second++;
    }
    for (const Change& ch : c_.history()) {
      if (ch.generation <= since || ch.flags != e2e::kWritten ||
          ch.key.rfind(core::VolumesPrefix, 0) != 0) {
        continue;
      }
      auto it = written.find(ch.key.substr(std::string_view(core::VolumesPrefix).size()));
      if (it != written.end()) it->second++;
    }
    std::vector<int> revoked_n, written_n;
    int revoked_once = 0, written_within = 0;
    for (const auto& [id, n] : revoked) {
      revoked_n.push_back(n);
      revoked_once += n == 1;
    }
    for (const auto& [id, n] : written) {
      written_n.push_back(n);
      written_within += n <= 3;
    }
    const double total = Sec(last_kernel - expiry);
    Say(base::Sprintf(
        "failover: %d volumes, %d nodes: kill -> expiry %.3f s; after the expiry: first revoke "
        "%.3f s, last revoke %.3f s (%d revokes), first volume write %.3f s, last %.3f s, first "
        "kernel apply %.3f s, last %.3f s",
        static_cast<int>(want.size()), c_.size(), Sec(expiry - kill_ns), Sec(first_revoke - expiry),
        Sec(last_revoke - expiry), static_cast<int>(revokes.size() - revokes_before),
        Sec(first_write - expiry), Sec(last_write - expiry), Sec(first_kernel - expiry), total));
    Say(
        base::Sprintf("failover: %d volumes: system share after the %.0f s down grace %.3f s "
                      "(goal 0.5 s)",
                      static_cast<int>(want.size()), kDownGrace, total - kDownGrace));
    Say(base::Sprintf(
        "failover: %d moved volumes: revoked once %d, record written at most 3 times %d (goal: "
        "all); per volume min/median/max: revocations %s, record writes %s",
        static_cast<int>(want.size()), revoked_once, written_within, Spread(revoked_n),
        Spread(written_n)));
    SayCpu(cpu, expiry + static_cast<int64_t>(kDownGrace * 1e9), last_kernel,
           static_cast<int>(want.size()));
    // Where the kernel refuses every volume's throttle limits (the disk images' device nodes are
    // no devices it knows), a monitor logs a volume's refusal once and writes the limits again on
    // its retry's clock: a share of the monitors' CPU that a node whose kernel takes them does not
    // spend. The lines counted are the refusals logged, not the writes.
    int refused = 0;
    for (const auto& [log, from] : monitor_logs) {
      refused += CountLines(log, from, "Failed to set limits for volume ");
    }
    Say(
        base::Sprintf("failover: refusals of throttle limits the survivors' monitors logged "
                      "since the kill: %d (%.1f per moved volume)",
                      refused, static_cast<double>(refused) / static_cast<double>(want.size())));
    for (size_t i = 0; i < peaks.daemons().size(); i++) {
      const DaemonSize& fp = peaks.peaks()[i];
      if (!fp.rss_kb) continue;
      Say(base::Sprintf("footprint at the failover's peak: %-22s VmRSS %6.1f MB, %4d threads",
                        peaks.daemons()[i].first, fp.rss_kb / 1024.0,
                        static_cast<int>(fp.threads)));
    }
  }

 private:
  // A daemon under heaptrack is the script's child: the one process whose parent is `parent`
  // and whose command starts as `comm` (its "(name" in /proc/<pid>/stat); 0 when none.
  static pid_t ChildOf(pid_t parent, const std::string& comm) {
    pid_t child = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = base::ReadFile("/proc/" + name + "/stat");
      const size_t paren = stat.value.rfind(')');
      if (stat.err || paren == std::string::npos) continue;
      std::istringstream fields(stat.value.substr(paren + 2));
      std::string state;
      long ppid = 0;
      fields >> state >> ppid;
      if (ppid == parent && stat.value.find(comm) != std::string::npos) {
        child = static_cast<pid_t>(std::atol(name.c_str()));
      }
    }
    return child;
  }

  // The lines of a file from byte `from` on that hold `what`; from its start when the file is
  // shorter (rotated meanwhile).
  static int CountLines(const std::string& path, uintmax_t from, const std::string& what) {
    auto text = base::ReadFile(path);
    if (text.err) return 0;
    size_t at = from <= text.value.size() ? static_cast<size_t>(from) : 0;
    int n = 0;
    while ((at = text.value.find(what, at)) != std::string::npos) {
      n++;
      at += what.size();
    }
    return n;
  }

  // Where the CPU went during the share, and the shortest share the machine's CPUs allow for
  // that much work.
  static void SayCpu(const CpuSampler& cpu, int64_t from, int64_t to, int moved) {
    auto u = cpu.Between(from, to);
    if (!u || u->seconds <= 0 || moved <= 0) {
      Say("failover: CPU in the share: not measured (no samples around it)");
      return;
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const auto& mgr = u->groups[0];
    const auto& mon = u->groups[1];
    const auto& emu = u->groups[2];
    // The machine's and the processes' counts come from different clocks' ticks: a small
    // remainder may come out below zero.
    const double rest = std::max(0.0, u->machine - mgr.self - mgr.children - mon.self -
                                          mon.children - emu.self - emu.children);
    // A group whose process ended inside the share (a daemon restarted, an emulator died) lost
    // that process's last moments and its successor's work: its figures, and the rest, are void.
    std::string void_groups;
    const std::pair<const char*, CpuSampler::GroupUsage> groups[] = {
        {"manager", mgr}, {"monitors", mon}, {"SCST emulators", emu}};
    for (const auto& [name, g] : groups) {
      if (!g.ended) continue;
      void_groups += base::Sprintf("%s%s (%d)", void_groups.empty() ? "" : ", ", name, g.ended);
    }
    auto per = [moved](double s) { return s * 1e3 / moved; };
    auto fig = [&](const CpuSampler::GroupUsage& g, double s) {
      return g.ended ? std::string("void") : base::Sprintf("%.2f", per(s));
    };
    const std::string rest_fig = void_groups.empty() ? base::Sprintf("%.2f", per(rest)) : "void";
    Say(base::Sprintf(
        "failover: CPU in the share (%.3f s measured, %d CPUs): %.2f CPU-s busy (%.0f %%), per "
        "moved volume %.2f ms: tools run by the manager %s, tools run by the monitors %s, "
        "manager %s, monitors %s, SCST emulators %s, the rest %s (kernel, metadata "
        "service, this bench)",
        u->seconds, static_cast<int>(cpus), u->machine,
        100 * u->machine / (u->seconds * static_cast<double>(cpus)), per(u->machine),
        fig(mgr, mgr.children).c_str(), fig(mon, mon.children).c_str(), fig(mgr, mgr.self).c_str(),
        fig(mon, mon.self).c_str(), fig(emu, emu.self + emu.children).c_str(), rest_fig.c_str()));
    if (!void_groups.empty()) {
      Say("failover: CPU in the share: void for the groups with a process that ended inside it "
          "(how many): " +
          void_groups);
    }
    Say(base::Sprintf("failover: that work on every CPU at once would still take %.3f s",
                      u->machine / static_cast<double>(cpus)));
  }

  struct StoreView {
    std::map<std::string, core::Volume*> vols;  // id -> record
    std::vector<std::unique_ptr<core::Volume>> owned;
    std::map<std::string, std::map<std::string, int64_t>> ind;        // group -> node id -> Ind
    std::map<std::string, std::map<std::string, std::string>> state;  // group -> node -> state
  };

  StoreView Store() {
    StoreView s;
    auto dump = c_.Dump("/tcm/");
    if (dump.err) Die(base::ErrText(dump.err));
    for (const auto& [key, value] : dump.value) {
      if (key.rfind(core::VolumesPrefix, 0) == 0) {
        auto v = std::make_unique<core::Volume>();
        if (v->FromData(value, 0)) continue;
        s.vols[v->VolumeID] = v.get();
        s.owned.push_back(std::move(v));
        continue;
      }
      const std::string prefix = "/tcm/tg/";
      auto slash = key.find("/nodes/", prefix.size());
      if (key.rfind(prefix, 0) != 0 || slash == std::string::npos) continue;
      const std::string group = key.substr(prefix.size(), slash - prefix.size());
      const std::string id = key.substr(slash + 7);
      json rec = json::parse(value, nullptr, false);
      if (!rec.is_object() || id.find('/') != std::string::npos) continue;
      s.ind[group][id] = rec.value("Ind", int64_t{-1});
      s.state[group][id] = rec.value("NodeState", "");
    }
    return s;
  }

  static std::string AOName(const core::Volume& v) {
    for (const auto& [name, tpg] : v.TPGS) {
      if (tpg.AccessState == core::ActiveOptimized) return name;
    }
    return "";
  }
  static bool HasAO(const core::Volume& v) { return !AOName(v).empty(); }

  int AONodeOf(const StoreView& s, const core::Volume* v) {
    const std::string ao = AOName(*v);
    auto g = s.ind.find(v->TargetGroup);
    if (ao.empty() || g == s.ind.end()) return 0;
    for (int i = 1; i <= c_.size(); i++) {
      auto it = g->second.find(c_.node(i).id());
      if (it != g->second.end() && it->second >= 0 &&
          core::TPGName(static_cast<uint64_t>(it->second)) == ao) {
        return i;
      }
    }
    return 0;
  }

  static bool Synced(const std::string& value) {
    json rec = json::parse(value, nullptr, false);
    return rec.is_object() && rec.value("NodeState", "") == core::NodeStateSynced;
  }

  // Every attached volume active/optimized on `node` with its other paths standby, every live
  // node synced in every group, and no volume in transition at the manager.
  void WaitAssigned(int node, std::chrono::nanoseconds bound = kBound) {
    std::string apart;
    if (!WaitFor(
            [&] {
              auto s = Store();
              for (const Vol& v : vols_) {
                if (v.group.empty()) continue;
                auto it = s.vols.find(v.id);
                if (it == s.vols.end()) return apart = v.name + " missing", false;
                if (AONodeOf(s, it->second) != node) {
                  return apart = v.name + " not active/optimized on its node", false;
                }
                for (const auto& [id, ind] : s.ind[v.group]) {
                  auto tpg = it->second->TPGS.find(core::TPGName(static_cast<uint64_t>(ind)));
                  if (tpg == it->second->TPGS.end() ||
                      (tpg->second.AccessState != core::ActiveOptimized &&
                       tpg->second.AccessState != core::Standby)) {
                    return apart = v.name + " has a path neither active nor standby", false;
                  }
                }
              }
              for (const auto& [group, nodes] : s.state) {
                for (const auto& [id, state] : nodes) {
                  if (state != core::NodeStateSynced) {
                    return apart = id + " in " + group + ": " + state, false;
                  }
                }
              }
              // The store can look settled while the manager still pushes paths the monitors
              // answered busy: a fault injected then meets an assignment under way, and the
              // figure taken after it measures that too.
              if (const long n = InTransition(); n > 0) {
                return apart = base::Sprintf("the manager holds %d volumes in transition", n),
                       false;
              }
              return true;
            },
            bound, 1s)) {
      Die("not settled: " + apart);
    }
    if (InTransition() < 0) {
      Say("note: the manager's count of volumes in transition could not be read");
    }
  }

  // The series of the manager's path_state family; -1 when its page cannot be read.
  long PathSeries() {
    const std::string m = e2e::ManagerMetrics(c_);
    if (m.empty()) return -1;
    const std::string series = "\norvane_target_manager_path_state{";
    long n = 0;
    for (size_t at = m.find(series); at != std::string::npos; at = m.find(series, at + 1)) n++;
    return n;
  }

  // The manager's count of volumes in transition; -1 when it cannot be read.
  long InTransition() {
    const std::string m = e2e::ManagerMetrics(c_);
    const std::string gauge = "\norvane_target_manager_offline_volumes ";
    const size_t at = m.find(gauge);
    if (at == std::string::npos) return -1;
    return std::strtol(m.c_str() + at + gauge.size(), nullptr, 10);
  }

  // Waits until nothing under the group and its volumes changed for a second.
  void Quiet() {
    uint64_t last = 0;
    auto since = std::chrono::steady_clock::now();
    WaitFor([&] {
      Observe();
      uint64_t g = 0;
      for (const Change& ch : c_.history()) {
        if (ch.key.rfind("/tcm/", 0) == 0) g = std::max(g, ch.generation);
      }
      if (g != last) {
        last = g;
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since > 1s;
    });
  }

  void WaitStable() {
    if (!WaitFor([&] {
          const std::string m = e2e::ManagerMetrics(c_);
          for (int i = 1; i <= c_.size(); i++) {
            if (m.find(base::Sprintf("orvane_target_manager_node_state{node_id=\"%s\"} 1",
                                     c_.node(i).id())) == std::string::npos) {
              return false;
            }
          }
          return true;
        })) {
      Die("the manager does not count every node as stable");
    }
  }

  void Observe() {
    if (auto err = c_.Observe()) Die(base::ErrText(err));
  }
  uint64_t Generation() {
    Observe();
    return c_.history().empty() ? 0 : c_.history().back().generation;
  }
  std::vector<e2e::Revoke> Revocations() {
    auto r = c_.Revocations();
    if (r.err) Die(base::ErrText(r.err));
    return r.value;
  }
  static json Control(const std::string& sock, const json& request) {
    auto r = standin::nodebox::ControlCall(sock, request);
    if (r.err) Die(base::ErrText(r.err));
    return r.value;
  }

  Flags f_;
  Cluster& c_;
  std::vector<std::string> groups_;
  std::vector<Vol> vols_;
  pid_t profiled_manager_ = 0;  // a manager under heaptrack through the failover
};

Flags Parse(int argc, char** argv) {
  Flags f;
  base::FlagSet fs("system_bench");
  std::string* figure = fs.String("figure", f.figure, "failover, apply, restart, footprint or all");
  int64_t* volumes = fs.Int("volumes", f.volumes, "volumes to seed");
  int64_t* nodes = fs.Int("nodes", f.nodes, "nodes (0: 3 for failover, 8 otherwise)");
  bool* loops = fs.Bool("loops", f.loops, "loop devices instead of the device nodes");
  bool* keep = fs.Bool("keep", f.keep, "keep a failed run's logs");
  int64_t* settle_bound =
      fs.Int("settle-bound", f.settle_bound, "seconds the seeded cluster may take to settle");
  bool* check = fs.Bool("check-seeding", f.check, "compare the bench's seeding with the tool's");
  std::string* heap = fs.String("heap-profile", f.heap_profile,
                                "at the end, a heap profile of n1's monitor (heaptrack) into DIR");
  int64_t* heap_node =
      fs.Int("heap-profile-node", f.heap_profile_node,
             "with --heap-profile: node N's monitor under heaptrack from before the seeding, "
             "profiled at rest after the footprint (0: n1's, after a restart at the end)");
  std::string* manager_heap =
      fs.String("manager-heap-profile", f.manager_heap_profile,
                "at the end, a heap profile of n1's manager (heaptrack) into DIR");
  std::string* manager_failover = fs.String(
      "manager-failover-profile", f.manager_failover_profile,
      "a heap profile of n1's manager (heaptrack) from before the failover to 10 s after, into DIR");
  int64_t* manager_restarts = fs.Int("manager-restarts", f.manager_restarts,
                                     "the restart figure's restarts of n1's manager");
  std::string* managers =
      fs.String("managers", "",
                "the manager programs (paths on the host, comma-separated) the restarts of "
                "--manager-restarts run in turn; empty: the tree's");
  int64_t* outsider =
      fs.Int("outsider", f.outsider,
             "after the settle, N made-up paths and N made-up methods to n1's monitor and the "
             "manager, their VmRSS around them, then the run ends (0: none)");
  if (fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) exit(base::FlagSet::kExitStatus);
  auto bad = [&fs](const std::string& complaint) { exit(bench::UsageError(fs, complaint)); };
  if (!fs.Args().empty()) bad("unexpected argument " + fs.Args().front());
  if (*volumes < 1 || *volumes > 100'000) bad("--volumes must be 1 … 100000");
  if (*settle_bound < 1 || *settle_bound > 86'400) bad("--settle-bound must be 1 … 86400");
  if (*nodes < 0 || *nodes > 200) bad("--nodes must be 2 … 200");
  f.figure = *figure;
  f.volumes = static_cast<int>(*volumes);
  f.nodes = static_cast<int>(*nodes);
  f.loops = *loops;
  f.keep = *keep;
  f.settle_bound = static_cast<int>(*settle_bound);
  f.check = *check;
  f.heap_profile = *heap;
  f.manager_heap_profile = *manager_heap;
  f.heap_profile_node = static_cast<int>(*heap_node);
  f.manager_failover_profile = *manager_failover;
  if (*manager_restarts < 1 || *manager_restarts > 100) bad("--manager-restarts must be 1 … 100");
  f.manager_restarts = static_cast<int>(*manager_restarts);
  if (*outsider < 0 || *outsider > 100'000) bad("--outsider must be 0 … 100000");
  f.outsider = static_cast<int>(*outsider);
  for (std::string_view rest = *managers; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string program(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    if (access(program.c_str(), X_OK) != 0) bad("--managers: no program " + program);
    f.managers.push_back(std::move(program));
  }
  static const std::set<std::string> kFigures = {"failover", "apply", "restart", "footprint",
                                                 "all"};
  if (!kFigures.count(f.figure)) bad("unknown figure " + f.figure);
  if (f.nodes == 0) f.nodes = f.figure == "failover" ? 3 : 8;
  if (f.nodes < 2 || f.nodes > 200) bad("--nodes must be 2 … 200");
  if (f.heap_profile_node < 0 || f.heap_profile_node > f.nodes) {
    bad("--heap-profile-node must be 0 … the nodes");
  }
  if (f.heap_profile_node && f.heap_profile.empty()) bad("--heap-profile-node needs --heap-profile");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f = Parse(argc, argv);
  const std::string skip = standin::nodebox::PrepareHarnessProcess();
  if (!skip.empty()) Die(skip);
  if (!e2e::Built("cmd/orvane-target-monitor/orvane-target-monitor")) {
    Die("orvane-target-monitor is not built");
  }
  const int64_t t0 = NowNs();
  auto started = Cluster::Start({.nodes = f.nodes, .monitors = true, .managers = 1});
  if (started.err) Die(base::ErrText(started.err));
  Cluster& c = *started.value;
  if (!f.loops) {
    for (int i = 1; i <= c.size(); i++) {
      const std::string dir = c.node(i).HostPath("/var/lib/orvane-standin/blokk");
      if (auto err = standin::nodebox::MakeDirs(dir)) Die(base::ErrText(err));
      if (auto err =
              standin::nodebox::WriteFile(dir + "/settings.json", R"({"devices":"nodes"})")) {
        Die(base::ErrText(err));
      }
    }
  }
  g_run_dir = c.run().dir();
  if (f.keep) g_keep_dir = "/tmp/system_bench-" + c.run().name();
  Say(base::Sprintf("cluster of %d nodes up in %.1f s; disk images: %s; run %s", c.size(),
                    Sec(NowNs() - t0),
                    f.loops ? "loop devices" : "device nodes (the fallback without loop devices)",
                    c.run().dir()));
  Bench b(f, c);
  if (f.check) {
    b.CheckSeeding();
    if (auto err = c.Teardown(f.keep)) Die(base::ErrText(err));
    return 0;
  }
  const bool all = f.figure == "all";
  const bool apply = !f.outsider && (all || f.figure == "apply");
  const int at_rest = f.heap_profile_node;
  if (at_rest) b.HeapProfileFromStart(at_rest);
  b.Seed(apply ? f.volumes - 1 : f.volumes, f.volumes);
  if (f.outsider) {
    b.Outsider(f.outsider);
    if (auto err = c.Teardown(f.keep)) Die(base::ErrText(err));
    return 0;
  }
  if (apply) b.Apply();
  if (all || f.figure == "footprint") b.Footprint();
  if (at_rest) b.HeapProfileAtRest(at_rest, f.heap_profile);
  if (all || f.figure == "restart") {
    b.Restart(kVictim);
    for (size_t i = 0; i < static_cast<size_t>(f.manager_restarts); i++) {
      b.RestartManager("", false, f.managers.empty() ? "" : f.managers[i % f.managers.size()]);
    }
  }
  // The footprint's peak is sampled during a failover.
  const bool failover = all || f.figure == "failover" || f.figure == "footprint";
  const std::string& fp = f.manager_failover_profile;
  if (failover && !fp.empty()) b.RestartManager(fp, /*through_failover=*/true);
  if (failover) b.Failover();
  if (failover && !fp.empty()) b.EndManagerProfile(fp);
  if (!f.heap_profile.empty() && !at_rest) b.HeapProfile(1, f.heap_profile);
  if (!f.manager_heap_profile.empty()) b.RestartManager(f.manager_heap_profile);
  if (auto err = c.Teardown(f.keep)) Die(base::ErrText(err));
  return 0;
}
