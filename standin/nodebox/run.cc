// A run: its directory, the cluster mount, the harness-side processes, teardown and the sweeper.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/file.h"
#include "base/path.h"
#include "base/runner.h"
#include "base/sprintf.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/nodebox.h"

#ifndef ORV_BUILD_DIR
#define ORV_BUILD_DIR ""
#endif

namespace standin::nodebox {
namespace {

constexpr char kCgroupRoot[] = "/sys/fs/cgroup/blkio";
constexpr char kNftTable[] = "orvane_e2e";
constexpr long kCgroupMagic = 0x27e0eb;

// Set once this process has private mount and network namespaces; mounts made before would land
// in the host's.
std::atomic<bool> g_harness_ready{false};

// The group name carries the run name after an 11-character prefix, which Sweep matches and cuts
// off again to get the run name back, so the two must change together. Run "4242.2" gives
// "/sys/fs/cgroup/blkio/orvane-e2e-4242.2".
std::string CgroupOf(const std::string& run_name) {
  return std::string(kCgroupRoot) + "/orvane-e2e-" + run_name;
}

// Tells whether blkio throttling can be used here: the path must be a mounted cgroup file system,
// not a plain directory, and must also offer the throttle file. Init creates the run's group only
// when both hold.
bool RealBlkio() {
  struct statfs fs;
  if (statfs(kCgroupRoot, &fs) < 0 || fs.f_type != kCgroupMagic) return false;
  return access((std::string(kCgroupRoot) + "/blkio.throttle.read_bps_device").c_str(), F_OK) == 0;
}

// Removes a group and its subgroups, deepest first, after killing what is still in them.
base::Error RemoveCgroup(const std::string& path) {
  DIR* d = opendir(path.c_str());
  // A group that does not exist counts as removed, so callers need not know whether the run ever
  // made one.
  if (d == nullptr) return errno == ENOENT ? nullptr : base::PathErr("opendir", path, errno);
  std::vector<std::string> subs;
  while (dirent* e = readdir(d)) {
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      subs.push_back(path + "/" + e->d_name);
    }
  }
  // The names are gathered and the directory closed before recursing, so no descriptor stays open
  // per level and the listing is not read while entries vanish.
  closedir(d);
  base::Error first;
  for (const auto& s : subs) {
    // rmdir refuses a group that still has child groups, hence children first. An error is
    // remembered but does not stop the rest, so as much as possible gets removed.
    if (auto err = RemoveCgroup(s); err && !first) first = err;
  }
  if (auto procs = base::ReadFile(path + "/cgroup.procs"); !procs.err) {
    std::istringstream in(procs.value);
    for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
  }
  // A killed process leaves its group only once it is reaped.
  for (int i = 0; i < 3000; i++) {
    // Retries every 10 ms, up to 3000 times, so about 30 seconds at most. Only EBUSY, a group
    // still populated, is worth waiting for; any other errno ends the loop at once, and ENOENT
    // means someone else removed it.
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return first;
    if (errno != EBUSY) break;
    usleep(10000);
  }
  return first ? first : base::PathErr("rmdir", path, errno);
}

// Each line is a device, a space and its backing file. The split is at the first space, so the
// backing path may itself contain spaces: "/dev/loop3 /a/b c" gives "/dev/loop3" and "/a/b c".
// Lines without a space are skipped.
std::vector<std::pair<std::string, std::string>> ParseLoops(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

// The kernel shows a backing file by its path in the reader's namespace; once the attaching
// namespace is gone, only the part below the vanished mount is left.
bool SameBacking(std::string shown, const std::string& recorded) {
  const std::string deleted = " (deleted)";
  // The kernel appends this suffix when the backing file has been unlinked. The strict size
  // comparison keeps a string that is nothing but the suffix from being cut down to empty.
  if (shown.size() > deleted.size() &&
      shown.compare(shown.size() - deleted.size(), deleted.size(), deleted) == 0) {
    shown.resize(shown.size() - deleted.size());
  }
  if (shown.empty() || recorded.empty()) return false;
  if (shown == recorded) return true;
  // The leading slash makes the suffix match start at a path component: a shown "/disk.img"
  // matches a recorded "/run/n1/disk.img" but not "/run/n1/mydisk.img".
  return shown[0] == '/' && recorded.size() > shown.size() &&
         recorded.compare(recorded.size() - shown.size(), shown.size(), shown) == 0;
}

// Shared by Teardown and Sweep for what a run leaves outside its own directory. It must run while
// run_dir still exists, because the list of loops to detach is read from there. A failing step
// does not keep the later ones from running; the first error is returned.
base::Error CleanRunLeftovers(const std::string& run_dir, const std::string& run_name) {
  base::Error first;
  if (auto loops = base::ReadFile(run_dir + "/shared/loops"); !loops.err) {
    first = DetachLoops(ParseLoops(loops.value));
  }
  if (auto err = RemoveTree("/dev/orvane-standin/" + run_name); err && !first) first = err;
  if (auto err = RemoveCgroup(CgroupOf(run_name)); err && !first) first = err;
  return first;
}

}  // namespace

// Pairs a place below the run's layer/usr with a path below the build directory; Init turns each
// pair into a symlink. Init makes only usr/bin and usr/sbin, so an entry for another directory
// needs that directory created there too.
const std::vector<LayerProgram>& LayerPrograms() {
  static const std::vector<LayerProgram> programs = {
      {"sbin/blokk", "standin/blokk/blokk"},
      {"bin/orvane", "standin/orvane/orvane"},
      {"bin/targetcli", "standin/targetcli/targetcli"},
      {"sbin/iscsiadm", "standin/iscsi/iscsiadm"},
      {"bin/lsscsi", "standin/iscsi/lsscsi"},
      {"bin/standin-fsclient", "standin/clusterfs/standin-fsclient"},
      {"bin/orvane-target", "cmd/orvane-target/orvane-target"},
      {"bin/orvane-target-monitor", "cmd/orvane-target-monitor/orvane-target-monitor"},
      {"bin/orvane-target-manager", "cmd/orvane-target-manager/orvane-target-manager"},
  };
  return programs;
}

// The index is added to a fixed base and printed as 16 hex digits: index 1 gives
// "0b0c500000000001" and index 200 gives "0b0c5000000000c8".
std::string NodeId(int index) {
  return base::Sprintf("%016x", 0x0b0c500000000000ULL + static_cast<uint64_t>(index));
}

base::Error DetachLoops(const std::vector<std::pair<std::string, std::string>>& loops) {
  // Returning early keeps a run without loops from failing on a host that has no
  // /dev/loop-control.
  if (loops.empty()) return nullptr;
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) return base::PathErr("open", "/dev/loop-control", errno);
  // Host-wide: a loop freed here must not be taken and configured by another run meanwhile.
  flock(ctl, LOCK_EX);
  base::Error first;
  for (const auto& [dev, backing] : loops) {
    const std::string name = base::Base(dev);
    // Only a plain loop device name goes on to be used in the /sys and /dev paths below; other
    // entries are passed over without an error.
    if (name.rfind("loop", 0) != 0 || name.find('/') != std::string::npos) continue;
    auto shown = base::ReadFile("/sys/block/" + name + "/loop/backing_file");
    if (shown.err) continue;  // detached already
    std::string s = shown.value;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    if (!SameBacking(s, backing)) continue;  // the loop serves someone else now
    std::string path = "/dev/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (!first) first = base::PathErr("open", path, errno);
      continue;
    }
    // ENXIO means the loop has no backing file any more, which is the state wanted, so it is not
    // reported.
    if (ioctl(fd, LOOP_CLR_FD, 0) < 0 && errno != ENXIO && !first) {
      first = base::PathErr("LOOP_CLR_FD", path, errno);
    }
    close(fd);
  }
  flock(ctl, LOCK_UN);
  close(ctl);
  return first;
}

base::Result<std::unique_ptr<Run>> Run::Create(RunOptions options) {
  if (options.build_dir.empty()) options.build_dir = ORV_BUILD_DIR;
  std::unique_ptr<Run> run(new Run(std::move(options)));
  if (auto err = run->Init()) {
    // Teardown copes with a half-made run and marks it torn down, so the destructor that follows
    // finds nothing left to do.
    base::IgnoreError(run->Teardown(false));  // the set-up failure is the error to report
    return {nullptr, err};
  }
  return {std::move(run), nullptr};
}

base::Error Run::Init() {
  if (!g_harness_ready.load()) {
    return base::NewError("the harness needs a mount namespace of its own: PrepareHarnessProcess");
  }
  if (auto err = MakeDirs(opts_.base_dir)) return err;
  const std::string pid = std::to_string(getpid());
  // mkdir both tests and claims the name, so two runs cannot end up with the same directory. In
  // process 4242 the first run is "4242", the next "4242.2", then "4242.3"; any failure other than
  // EEXIST ends the search.
  for (int k = 1;; k++) {
    name_ = k == 1 ? pid : pid + "." + std::to_string(k);
    dir_ = opts_.base_dir + "/" + name_;
    if (mkdir(dir_.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return base::PathErr("mkdir", dir_, errno);
  }
  // The start time goes in beside the pid because pids are reused; Sweep takes the owner for alive
  // only when both match. Until this file exists, Sweep passes the directory by.
  if (auto err = WriteFile(dir_ + "/owner",
                           base::Sprintf("%d %d\n", getpid(), ProcessStartTime(getpid())))) {
    return err;
  }
  for (const char* d : {"layer/usr/bin", "layer/usr/sbin", "shared", "logs"}) {
    if (auto err = MakeDirs(dir_ + "/" + d)) return err;
  }
  for (const auto& p : LayerPrograms()) {
    std::string target = Program(p.build_path);
    // A program that is not built is left out of the layer rather than failing the run.
    if (target.empty()) continue;
    std::string link = dir_ + "/layer/usr/" + p.usr_path;
    if (symlink(target.c_str(), link.c_str()) < 0) return base::PathErr("symlink", link, errno);
  }
  const std::string mnt = ClusterMount();
  if (auto err = MakeDirs(mnt)) return err;
  if (mount(("orvane://" + opts_.cluster).c_str(), mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755") < 0) {
    return base::PathErr("mount", mnt, errno);
  }
  // Set right after the mount succeeds, so that Teardown undoes it even if one of the next steps
  // fails.
  have_cluster_mount_ = true;
  // Each box binds its node's own directory here.
  const std::string info = mnt + "/.orvane.info";
  if (mkdir(info.c_str(), 0755) < 0) return base::PathErr("mkdir", info, errno);
  // Binding the directory onto itself turns it into a mount point of its own, which Teardown
  // detaches before the cluster mount around it.
  if (mount(info.c_str(), info.c_str(), nullptr, MS_BIND, nullptr) < 0) {
    return base::PathErr("mount", info, errno);
  }
  real_blkio_ = RealBlkio();
  if (real_blkio_) {
    if (auto err = MakeDirs(CgroupOf(name_))) return err;
  }
  return nullptr;
}

// Returns an empty string, not an error, when no build directory is set or the file is missing or
// not executable; callers have to test for that.
std::string Run::Program(const std::string& build_path) const {
  if (opts_.build_dir.empty()) return "";
  std::string path = opts_.build_dir + "/" + build_path;
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

// Brings a node up in order: prepare, emulator, portals list, box. The run keeps ownership, and
// the returned pointer is good until Teardown clears the nodes.
base::Result<Node*> Run::AddNode(NodeOptions options) {
  if (options.index < 1 || options.index > 200) {
    return {nullptr, base::Errorf("node index %d: want 1 … 200", options.index)};
  }
  std::unique_ptr<Node> node(new Node(*this, std::move(options)));
  for (const auto& n : nodes_) {
    if (n->name() == node->name() || n->addr() == node->addr()) {
      return {nullptr, base::Errorf("node %s: name or address in use", node->name())};
    }
  }
  Node* raw = node.get();
  // Stored before it is started, so that Teardown also stops a node that failed half-way. Such a
  // node keeps its name and address taken.
  nodes_.push_back(std::move(node));
  if (auto err = raw->Prepare()) return {nullptr, err};
  if (auto err = raw->StartEmulator()) return {nullptr, err};
  // The list is in place, with the new node in it, before the box starts.
  if (auto err = WritePortals()) return {nullptr, err};
  if (auto err = raw->StartBox()) return {nullptr, err};
  return {raw, nullptr};
}

base::Error Run::WritePortals() {
  std::string text;
  for (const auto& n : nodes_) {
    text += base::Sprintf("%s:3260 %s %s\n", n->addr(), n->name(), n->dir() + "/scst/ctl.sock");
  }
  return WriteFile(SharedDir() + "/portals", text);
}

Node* Run::node(const std::string& name) {
  for (const auto& n : nodes_) {
    if (n->name() == name) return n.get();
  }
  return nullptr;
}

std::vector<Node*> Run::nodes() {
  std::vector<Node*> out;
  for (const auto& n : nodes_) out.push_back(n.get());
  return out;
}

// Starts a process with its output in the run's logs and waits up to 60 seconds for a line with
// ready_prefix in its standard output, which is then returned. With an empty prefix it returns at
// once with an empty string.
base::Result<std::string> Run::StartDaemon(const std::string& name,
                                           const std::vector<std::string>& argv,
                                           const std::string& ready_prefix) {
  if (daemons_.count(name)) return {"", base::Errorf("daemon %s already running", name)};
  const std::string out = dir_ + "/logs/" + name + ".out";
  auto pid = StartChild({argv, out, dir_ + "/logs/" + name + ".err"});
  if (pid.err) return {"", pid.err};
  // Recorded before the wait, because StopDaemon finds the process through this map when the ready
  // line does not come.
  daemons_[name] = pid.value;
  if (ready_prefix.empty()) return {"", nullptr};
  auto line = WaitForLine(pid.value, out, ready_prefix, std::chrono::seconds(60));
  if (line.err) {
    StopDaemon(name);
    return {"", base::Wrap(line.err, name)};
  }
  return line;
}

// Gives 0 for a name that is not recorded. The pid is the one noted at start; whether the process
// still lives is not checked.
pid_t Run::DaemonPid(const std::string& name) const {
  auto it = daemons_.find(name);
  return it == daemons_.end() ? 0 : it->second;
}

void Run::StopDaemon(const std::string& name) {
  auto it = daemons_.find(name);
  if (it == daemons_.end()) return;
  KillChild(it->second);
  daemons_.erase(it);
}

// Runs a script from its own numbered file in the run directory. ENOENT is the agreed sign that
// nft is not installed, on which CutOff falls back to stopping processes. If both paths exist, the
// later one is used.
base::Error Run::Nft(const std::string& script) {
  std::string nft;
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (access(p, X_OK) == 0) nft = p;
  }
  if (nft.empty()) return base::ErrnoError(ENOENT);
  const std::string file = base::Sprintf("%s/nft-%d.conf", dir_, ++nft_seq_);
  if (auto err = WriteFile(file, script)) return err;
  auto r = base::SystemRunner().Run({nft, "-f", file});
  if (r.err) return base::Errorf("nft -f %s: %v %s", file, r.err, r.err_text);
  return nullptr;
}

// Silences a node, either by packet filter or by stopping its processes. cut_ remembers which:
// true for nft, false for SIGSTOP, so that Reconnect undoes the right one. Cutting off a node
// twice changes nothing.
base::Error Run::CutOff(Node& node) {
  if (cut_.count(node.name())) return nullptr;
  // Loading a table that exists adds to it, so every cut node has a chain of its own in one shared
  // table. The two rules cover what the node sends and what is sent to it.
  auto err = Nft(base::Sprintf(
      "table inet %s {\n  chain cut_%s {\n    type filter hook output priority 0;\n"
      "    ip saddr %s counter drop\n    ip daddr %s counter drop\n  }\n}\n",
      kNftTable, node.name(), node.addr(), node.addr()));
  if (!err) {
    cut_[node.name()] = true;
    return nullptr;
  }
  if (base::ErrnoOf(err) != ENOENT) return err;
  // No nft here: a node whose processes stand still is as silent.
  for (auto& [name, proc] : node.procs_) {
    // A finished process is skipped, since its pid may by now belong to something else.
    if (!proc.done) kill(proc.pid, SIGSTOP);
  }
  cut_[node.name()] = false;
  return nullptr;
}

base::Error Run::Reconnect(Node& node) {
  auto it = cut_.find(node.name());
  if (it == cut_.end()) return nullptr;
  bool by_nft = it->second;
  cut_.erase(it);
  // Removes only this node's chain; the table stays for other nodes that are still cut off.
  if (by_nft) return Nft(base::Sprintf("delete chain inet %s cut_%s\n", kNftTable, node.name()));
  for (auto& [name, proc] : node.procs_) {
    if (!proc.done) kill(proc.pid, SIGCONT);
  }
  return nullptr;
}

// Takes the run down in reverse: boxes and emulators, daemons, filter table, mounts, loops,
// leftovers, directory. Only the first call does anything. Errors do not stop it; the first is
// returned. With keep, the directory stays for inspection.
base::Error Run::Teardown(bool keep) {
  if (torn_down_) return nullptr;
  torn_down_ = true;
  base::Error first;
  auto note = [&](base::Error err) {
    if (err && !first) first = err;
  };
  for (auto& n : nodes_) {
    n->StopBox();
    n->StopEmulator();
  }
  for (auto& [name, pid] : daemons_) KillChild(pid);
  daemons_.clear();
  // Deleting the table drops the chains of all nodes at once. It is skipped when no node is cut
  // off by nft, as then the table may not exist.
  if (std::any_of(cut_.begin(), cut_.end(), [](const auto& c) { return c.second; })) {
    note(Nft(base::Sprintf("delete table inet %s\n", kNftTable)));
  }
  cut_.clear();
  if (have_cluster_mount_) {
    const std::string mnt = ClusterMount();
    // The inner mount goes first. Its result is ignored because Init may have failed before making
    // it; MNT_DETACH lets both go even while something still holds them.
    umount2((mnt + "/.orvane.info").c_str(), MNT_DETACH);
    if (umount2(mnt.c_str(), MNT_DETACH) < 0) note(base::PathErr("umount", mnt, errno));
    have_cluster_mount_ = false;
  }
  // Needs the node objects, so it comes before nodes_ is cleared.
  for (auto& n : nodes_) note(n->DetachRegistryLoops());
  note(CleanRunLeftovers(dir_, name_));
  nodes_.clear();
  if (dir_.empty()) return first;
  if (keep) {
    // The sweeper leaves a run without an owner alone.
    unlink((dir_ + "/owner").c_str());
    std::cerr << "nodebox: run directory kept: " << dir_ << "\n";
  } else {
    note(RemoveTree(dir_));
  }
  return first;
}

// Covers runs that were not torn down explicitly. A destructor cannot return the error, so it is
// printed.
Run::~Run() {
  if (auto err = Teardown(false)) std::cerr << "nodebox: teardown: " << base::ErrText(err) << "\n";
}

base::Error Sweep(const std::string& base_dir) {
  DIR* d = opendir(base_dir.c_str());
  if (d == nullptr) return errno == ENOENT ? nullptr : base::PathErr("opendir", base_dir, errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  base::Error first;
  for (const auto& name : names) {
    const std::string dir = base_dir + "/" + name;
    auto owner = base::ReadFile(dir + "/owner");
    if (owner.err) continue;  // kept after a failure, or still being made
    std::istringstream in(owner.value);
    pid_t pid = 0;
    unsigned long long start = 0;
    in >> pid >> start;
    // With owner "4242 9000", a process 4242 that started at 9500 is a stranger which got the
    // number later, and the run is cleaned up.
    if (pid > 0 && start != 0 && ProcessStartTime(pid) == start) continue;
    base::Error err = CleanRunLeftovers(dir, name);
    // The directory goes only after its leftovers did. Otherwise it stays, with the list of loops
    // in it, and a later sweep can try again.
    if (!err) err = RemoveTree(dir);
    if (err && !first) first = err;
  }
  // Groups whose run directory went while they stayed.
  if (DIR* c = opendir(kCgroupRoot)) {
    std::vector<std::string> groups;
    while (dirent* e = readdir(c)) {
      std::string g = e->d_name;
      if (g.rfind("orvane-e2e-", 0) == 0) groups.push_back(g.substr(11));
    }
    closedir(c);
    for (const auto& run : groups) {
      struct stat st;
      // atoi stops at the dot, so both "4242" and "4242.2" give 4242.
      pid_t pid = atoi(run.c_str());
      // With the owner file gone, only the pid is left to go by; signal 0 merely asks whether the
      // process exists. This also spares the groups of a live process whose runs are under another
      // base directory.
      if (stat((base_dir + "/" + run).c_str(), &st) == 0 || (pid > 0 && kill(pid, 0) == 0)) {
        continue;
      }
      if (auto err = RemoveCgroup(CgroupOf(run)); err && !first) first = err;
    }
  }
  return first;
}

// Must succeed before Run::Create is used. Returns an empty string on success, otherwise the
// reason in words.
std::string PrepareHarnessProcess(const std::string& base_dir) {
  if (geteuid() != 0) return "node boxes need root";
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) < 0) {
    return base::Sprintf("unshare mount and network namespaces: %s", strerror(errno));
  }
  // A new mount namespace starts with the propagation settings of the old one, so without this,
  // mounts made here could still spread to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return base::Sprintf("make / private: %s", strerror(errno));
  }
  // A new network namespace has its loopback interface down. Any socket will do for the interface
  // ioctls; the flags are read first so that IFF_UP is added to them rather than replacing them.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  // Saved before close, which may overwrite errno.
  int e = errno;
  if (s >= 0) close(s);
  if (!up) return base::Sprintf("bring lo up: %s", strerror(e));
  g_harness_ready = true;
  // Trouble with leftovers of earlier runs is only printed; it does not keep this process from
  // making its own.
  if (auto err = Sweep(base_dir)) {
    std::cerr << "nodebox: sweeping " << base_dir << ": " << base::ErrText(err) << "\n";
  }
  return "";
}

}  // namespace standin::nodebox
