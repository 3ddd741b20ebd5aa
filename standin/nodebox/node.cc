// A node's box: the holder (PID 1 of the box) and the processes spawned into it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "standin/blokk/registry.h"
#include "standin/common/state.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "standin/nodebox/nodebox.h"

extern char** environ;

namespace standin::nodebox {
namespace {

// The disk-image tool's state directory, as the box sees it.
constexpr const char* kBlokkState = "/var/lib/orvane-standin/blokk";

// One step of a box's set-up, run by the holder between its clone and its reaping loop, where
// only system calls are safe: every string is built before the clone.
struct Step {
  // A mount may use every field below, kMkdir uses only dst, and kWrite uses dst and data.
  enum Kind { kMount, kMkdir, kWrite } kind = kMount;
  std::string src, dst, type, data;
  unsigned long flags = 0;
};

// Lets a step leave out a mount argument: a bind mount has no type and no data.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Without MS_REC, mounts lying below src are not carried along.
Step Bind(std::string src, std::string dst) {
  return {Step::kMount, std::move(src), std::move(dst), "", "", MS_BIND};
}
// Hides what the host has at dst and gives the Mkdir steps after it an empty, writable place.
Step Tmpfs(std::string dst) {
  return {Step::kMount, "tmpfs", std::move(dst), "tmpfs", "mode=0755", MS_NOSUID | MS_NODEV};
}
Step Mkdir(std::string dst) { return {Step::kMkdir, "", std::move(dst), "", "", 0}; }

// Sent through the pipe in one small write, which the kernel keeps whole. -2 means sethostname
// failed; 0 and up is the index of the failed step.
struct Report {
  int32_t step;  // -1: ready
  int32_t err;
};

// Runs as PID 1 of the new namespaces and never returns. It reports either the first failure or
// readiness, once, then keeps the box alive by staying.
[[noreturn]] void HolderMain(const std::vector<Step>& steps, const std::string& hostname,
                             int report_fd, const char* harness_proc) {
  // getppid() would not show a lost harness: the parent is outside this PID namespace and reads as
  // 0. Hence the look at its /proc path.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The host's /proc is still mounted here: a harness gone before the line above is seen.
  if (access(harness_proc, F_OK) != 0) _exit(1);
  // Reads errno at once, so call it directly after the failing call.
  auto fail = [&](int32_t i) {
    Report r{i, errno};
    (void)!write(report_fd, &r, sizeof r);
    _exit(1);
  };
  if (sethostname(hostname.data(), hostname.size()) < 0) fail(-2);
  // The steps run in the order given, and later ones rely on earlier mounts and directories.
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    if (s.kind == Step::kMount) {
      if (mount(OrNull(s.src), s.dst.c_str(), OrNull(s.type), s.flags, OrNull(s.data)) < 0) {
        fail(static_cast<int32_t>(i));
      }
    } else if (s.kind == Step::kMkdir) {
      if (mkdir(s.dst.c_str(), 0755) < 0 && errno != EEXIST) fail(static_cast<int32_t>(i));
    } else {
      int fd = open(s.dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, s.data.data(), s.data.size()) < 0) fail(static_cast<int32_t>(i));
      close(fd);
    }
  }
  // Orphans of the box are reparented here; ignoring SIGCHLD reaps them.
  signal(SIGCHLD, SIG_IGN);
  // Sent only after the last step, so StartBox does not return success before the box is fully
  // mounted.
  Report ok{-1, 0};
  (void)!write(report_fd, &ok, sizeof ok);
  // Closes every descriptor, the report pipe and standard streams included, so a long-lived holder
  // keeps no reader of them waiting.
  close_range(0, ~0U, 0);
  // When PID 1 ends, the kernel kills the whole PID namespace, so the box lasts exactly as long as
  // this process.
  for (;;) pause();
}

// Runs in the harness once the holder has reported an index, so building strings is allowed here.
std::string StepText(const Step& s) {
  switch (s.kind) {
    case Step::kMount:
      return base::Sprintf("mount %s on %s (%s)", s.src.empty() ? "-" : s.src, s.dst,
                           s.type.empty() ? "bind" : s.type);
    case Step::kMkdir:
      return "mkdir " + s.dst;
    case Step::kWrite:
      return "write " + s.dst;
  }
  return "?";
}

// overlayfs stops merging the lower directory into one marked this way in the upper layer. Setting
// a trusted.* attribute needs CAP_SYS_ADMIN.
base::Error SetOpaque(const std::string& dir) {
  if (setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) < 0) {
    return base::PathErr("setxattr", dir, errno);
  }
  return nullptr;
}

// Upper directories a node owns outright: nothing of the host shows through them.
const char* const kOpaque[] = {"etc/orvane", "var/lib/orvane-target", "var/log/orvane",
                               "run/orvane-target", "var/lib/orvane-standin"};

}  // namespace

Node::Node(Run& run, NodeOptions opts) : run_(run), opts_(std::move(opts)) {
  if (opts_.name.empty()) opts_.name = base::Sprintf("n%d", opts_.index);
  if (opts_.id.empty()) opts_.id = NodeId(opts_.index);
  if (opts_.initiator.empty()) {
    opts_.initiator = base::Sprintf("iqn.2020-01.io.orvane.standin:%s", opts_.name);
  }
  addr_ = base::Sprintf("127.0.0.%d", 10 + opts_.index);
  dir_ = run.dir() + "/" + opts_.name;
}

// The box goes first, as it has the emulator's mount bound inside it.
Node::~Node() {
  StopBox();
  StopEmulator();
}

// Leads into the upper layer of the box's overlays, so it finds what the node wrote or was given,
// not host files that merely show through.
std::string Node::HostPath(const std::string& box_path) const {
  return base::CleanPath(dir_ + "/root/" + box_path);
}

std::string Node::EmulatorSocket() const { return emulator_ > 0 ? dir_ + "/scst/ctl.sock" : ""; }

// Lays out the host side of what StartBox mounts: root/ holds the overlays' upper directories,
// work/ their work directories, and most of the others are bound into the box. StartBox creates
// none of them, so this must come first.
base::Error Node::Prepare() {
  for (const char* d :
       {"root/etc/orvane/iscsi", "root/var/lib/orvane-target", "root/var/log/orvane",
        "root/run/orvane-target", "root/var/lib/orvane-standin/shared", "work/etc", "work/var",
        "work/run", "orvane.info", "scst", "scst-mount", "configfs", "iscsi_session", "logs",
        "blkio/orvane-target"}) {
    if (auto err = MakeDirs(dir_ + "/" + d)) return err;
  }
  for (const char* d : kOpaque) {
    if (auto err = SetOpaque(dir_ + "/root/" + d)) return err;
  }
  const std::string cdir = HostPath("/etc/orvane/clusters/" + run_.cluster());
  if (auto err = MakeDirs(cdir)) return err;
  std::string mds;
  for (const auto& m : opts_.mds) mds += m + "\n";
  nlohmann::json node_json = {
      {"name", opts_.name}, {"run", run_.name()}, {"addr", addr_}, {"initiator", opts_.initiator}};
  // Each entry is a path, its content and its mode.
  const std::pair<std::string, std::pair<std::string, mode_t>> files[] = {
      {HostPath("/etc/orvane/host_id"), {opts_.id + "\n", 0644}},
      {HostPath("/etc/orvane/iscsi/config.json"), {opts_.iscsi_config, 0600}},
      {cdir + "/mds.list", {mds, 0644}},
      {cdir + "/local_ip", {addr_ + "\n", 0644}},
      {HostPath("/var/lib/orvane-standin/node.json"), {node_json.dump() + "\n", 0644}},
  };
  for (const auto& [path, content] : files) {
    if (auto err = WriteFile(path, content.first, content.second)) return err;
  }
  if (run_.real_blkio_) {
    // A non-empty cgroup_ is also what makes StartBox bind the real group instead of the plain
    // files made below.
    cgroup_ = base::Sprintf("/sys/fs/cgroup/blkio/orvane-e2e-%s/%s", run_.name(), opts_.name);
    if (auto err = MakeDirs(cgroup_)) return err;
  } else {
    // Empty ordinary files under the controller's names: programs in the box can open and write
    // them, but they throttle nothing.
    for (const char* f : {"tasks", "blkio.throttle.read_bps_device",
                          "blkio.throttle.write_bps_device", "blkio.throttle.read_iops_device",
                          "blkio.throttle.write_iops_device"}) {
      if (auto err = WriteFile(dir_ + "/blkio/orvane-target/" + f, "")) return err;
    }
  }
  return nullptr;
}

// No emulator wanted, or no program for it, is not an error: emulator_ stays 0 and ResetKernel
// clears the configfs directory instead.
base::Error Node::StartEmulator() {
  std::string bin = run_.Program("standin/scst/standin-scst");
  if (!opts_.emulator || bin.empty()) return nullptr;
  std::vector<std::string> argv = {bin, "--mount", dir_ + "/scst-mount", "--state", dir_ + "/scst"};
  argv.insert(argv.end(), opts_.emulator_args.begin(), opts_.emulator_args.end());
  const std::string out = dir_ + "/logs/scst.out";
  auto pid = StartChild({argv, out, dir_ + "/logs/scst.err"});
  if (pid.err) return pid.err;
  emulator_ = pid.value;
  // Waits until the emulator says it is ready. Start it before the box: the box's mounts are
  // private, so a file system mounted on scst-mount later would not appear inside.
  auto ready = WaitForLine(emulator_, out, "ready", std::chrono::seconds(60));
  if (ready.err) {
    StopEmulator();
    return base::Wrap(ready.err, "emulator of " + opts_.name);
  }
  return nullptr;
}

// Clearing emulator_ makes a second call do nothing. The lazy unmount works even while something
// still uses the mount.
void Node::StopEmulator() {
  if (emulator_ <= 0) return;
  KillChild(emulator_);
  emulator_ = 0;
  // A FUSE mount outlives its killed server until it is unmounted.
  umount2((dir_ + "/scst-mount").c_str(), MNT_DETACH);
}

// Builds the list of mounts, clones the holder into new mount, PID and UTS namespaces, and waits
// for its one Report. holder_ is set only when that report says ready.
base::Error Node::StartBox() {
  if (holder_ > 0) return base::NewError(opts_.name + ": box already running");
  const std::string root = dir_ + "/root";
  // Lays the node's own directory over the host's at the same path. For "etc" the lower layer is
  // /etc, the upper is root/etc and the work directory work/etc, the last two under dir_.
  auto overlay = [&](const std::string& d) {
    return Step{Step::kMount, "overlay", "/" + d, "overlay",
                base::Sprintf("lowerdir=/%s,upperdir=%s/%s,workdir=%s/work/%s", d, root, d, dir_,
                              d),
                0};
  };
  // Order matters. The tree is made private first, or the mounts would spread to the host; the
  // overlay on /var comes before the bind inside it; each tmpfs comes before the directories made
  // in it. The /usr overlay has lower layers only, the run's layer winning over the host's.
  std::vector<Step> steps = {
      {Step::kMount, "", "/", "", "", MS_REC | MS_PRIVATE},
      overlay("etc"),
      overlay("var"),
      overlay("run"),
      Bind(run_.SharedDir(), "/var/lib/orvane-standin/shared"),
      {Step::kMount, "proc", "/proc", "proc", "", MS_NOSUID | MS_NODEV | MS_NOEXEC},
      {Step::kMount, "overlay", "/usr", "overlay",
       "lowerdir=" + run_.dir() + "/layer/usr:/usr", MS_RDONLY},
      Tmpfs("/sys/kernel"),
      Mkdir("/sys/kernel/scst_tgt"),
      Bind(dir_ + "/scst-mount", "/sys/kernel/scst_tgt"),
      Mkdir("/sys/kernel/config"),
      Mkdir("/sys/kernel/config/target"),
      Bind(dir_ + "/configfs", "/sys/kernel/config/target"),
      Tmpfs("/sys/class"),
      Mkdir("/sys/class/iscsi_session"),
      Bind(dir_ + "/iscsi_session", "/sys/class/iscsi_session"),
      Tmpfs("/sys/module"),
      Mkdir("/sys/module/qla2xxx"),
      Mkdir("/sys/module/qla2xxx/parameters"),
      {Step::kWrite, "", "/sys/module/qla2xxx/parameters/qlini_mode", "", opts_.qlini_mode + "\n",
       0},
  };
  struct stat st;
  if (!cgroup_.empty()) {
    steps.push_back(Bind(cgroup_, "/sys/fs/cgroup/blkio"));
  } else {
    if (stat("/sys/fs/cgroup/blkio", &st) < 0) {
      // A cgroup v2 host: a directory made there would be a new group.
      steps.push_back(Tmpfs("/sys/fs/cgroup"));
      steps.push_back(Mkdir("/sys/fs/cgroup/blkio"));
    }
    steps.push_back(Bind(dir_ + "/blkio", "/sys/fs/cgroup/blkio"));
  }
  // Gives each node a directory of its own at this one place under the cluster mount.
  steps.push_back(Bind(dir_ + "/orvane.info", run_.ClusterMount() + "/.orvane.info"));

  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return base::Wrap(base::ErrnoError(errno), "pipe");
  // Formatted before the clone, as the holder must not allocate.
  const std::string harness_proc = base::Sprintf("/proc/%d", getpid());
  // With no stack given, the raw call behaves like fork: the child goes on from here on a copy of
  // the memory. It skips the C library's fork handling, which is why the holder keeps to system
  // calls. SIGCHLD lets waitpid collect it.
  long pid = syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | SIGCHLD, nullptr,
                     nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(p[0]);
    HolderMain(steps, opts_.name, p[1], harness_proc.c_str());
  }
  int clone_errno = errno;
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return base::Wrap(base::ErrnoError(clone_errno), "clone the box of " + opts_.name);
  }
  Report r{0, 0};
  ssize_t n;
  do {
    n = read(p[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n == sizeof r && r.step == -1) {
    holder_ = static_cast<pid_t>(pid);
    return nullptr;
  }
  // Without a ready report the holder is gone or about to exit, so this wait ends soon and leaves
  // no zombie.
  auto status = WaitChild(static_cast<pid_t>(pid));
  // A short read means the holder died without a word; otherwise the step number says which call
  // failed.
  std::string what = n != sizeof r ? "the holder ended: " + DescribeStatus(status.value)
                     : r.step == -2 ? "sethostname"
                                    : StepText(steps[static_cast<size_t>(r.step)]);
  return base::Wrap(n == sizeof r ? base::ErrnoError(r.err) : nullptr,
                    base::Sprintf("box of %s: %s", opts_.name, what));
}

// May be called on a stopped box. The records stay in procs_ with their final status, so Wait
// still answers for them.
void Node::StopBox() {
  if (holder_ > 0) {
    KillChild(holder_);
    holder_ = 0;
  }
  // With the holder gone the kernel kills everything in the box; each intermediate follows.
  for (auto& [name, proc] : procs_) {
    if (proc.done) continue;
    // The intermediate lives outside the box and is not killed with it, but it ends once its child
    // is dead.
    auto st = WaitChild(proc.mid);
    proc.done = true;
    proc.status = st.value;
  }
}

// Forks twice, because entering a PID namespace affects only children made afterwards. The first
// child joins the namespaces and stays as the harness's direct child; the second is in the box and
// execs the program. The first then ends the way the second did, so WaitChild on it gives the
// program's own status.
base::Result<pid_t> Node::Spawn(const std::string& name, const std::vector<std::string>& argv,
                                SpawnOptions options) {
  if (holder_ <= 0) return {0, base::Errorf("%s: node is down", opts_.name)};
  if (argv.empty()) return {0, base::Errorf("%s: spawn %s: no program", opts_.name, name)};
  // The name of a finished process can be used again; its record is then replaced.
  if (auto it = procs_.find(name); it != procs_.end() && !it->second.done) {
    return {0, base::Errorf("%s: spawn %s: already running", opts_.name, name)};
  }
  if (options.stdout_file.empty()) options.stdout_file = dir_ + "/logs/" + name + ".out";
  if (options.stderr_file.empty()) options.stderr_file = dir_ + "/logs/" + name + ".err";

  // The search is spelled out, because it must happen inside the box, whose /usr differs from the
  // harness's. A name with a slash is taken as it is.
  std::vector<std::string> candidates;
  if (argv[0].find('/') != std::string::npos) {
    candidates.push_back(argv[0]);
  } else {
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      candidates.push_back(d + argv[0]);
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[7] = {-1, -1, -1, -1, -1, -1, -1};  // uts pid mnt in out err devnull
  int p[2] = {-1, -1};
  // Sets each descriptor to -1 after closing it, so a second call closes nothing twice.
  auto close_all = [&] {
    for (int& fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  };
  const char* ns[] = {"uts", "pid", "mnt"};
  // Opened while still on the host, where /proc knows the holder by this pid.
  for (int i = 0; i < 3; i++) {
    std::string path = base::Sprintf("/proc/%d/ns/%s", holder_, ns[i]);
    fds[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) {
      int e = errno;
      close_all();
      return {0, base::PathErr("open", path, e)};
    }
  }
  // The log paths are host paths, so the files must be opened before the child enters the box's
  // mount namespace.
  fds[3] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  fds[4] = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  fds[5] = open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fds[3] < 0 || fds[4] < 0 || fds[5] < 0 || pipe2(p, O_CLOEXEC) < 0) {
    int e = errno;
    close_all();
    return {0, base::PathErr("open", options.stdout_file, e)};
  }
  const pid_t harness = getpid();
  // Two processes write these into one pipe. They are far below the size the kernel writes whole,
  // so they never mix.
  struct Msg {
    int32_t kind;  // 0: pid of the process, 1: set-up failed, 2: exec failed
    int32_t value;
  };
  pid_t mid = fork();
  if (mid == 0) {
    close(p[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Catches a harness that died before the death signal was armed.
    if (getppid() != harness) _exit(127);
    const int types[] = {CLONE_NEWUTS, CLONE_NEWPID, CLONE_NEWNS};
    for (int i = 0; i < 3; i++) {
      if (setns(fds[i], types[i]) < 0) {
        Msg m{1, errno};
        (void)!write(p[1], &m, sizeof m);
        _exit(127);
      }
    }
    (void)!chdir("/");
    // This child is the first process of the spawn that is inside the box's PID namespace.
    pid_t g = fork();
    if (g == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent lives outside the box's PID namespace (ppid 0); once it is gone the box's
      // init has adopted us.
      if (getppid() == 1) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(fds[3], 0);
      dup2(fds[4], 1);
      dup2(fds[5], 2);
      // Nothing else of the harness (see StartChild); the report pipe closes at the exec.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      // A path that does not exist moves on to the next candidate. Any other error is remembered:
      // EACCES in /usr/sbin followed by ENOENT elsewhere is reported as EACCES.
      int e = ENOENT;
      for (const auto& c : candidates) {
        execve(c.c_str(), args.data(), environ);
        if (errno != ENOENT) e = errno;
      }
      Msg m{2, e};
      (void)!write(p[1], &m, sizeof m);
      _exit(127);
    }
    // The intermediate itself stayed in the harness's PID namespace, so the pid fork gave it is
    // one the harness can signal.
    Msg m{g < 0 ? 1 : 0, g < 0 ? errno : g};
    (void)!write(p[1], &m, sizeof m);
    // Nothing of the harness stays open here: a kept pipe end would hold another spawn's reader.
    close_range(0, ~0U, 0);
    if (g < 0) _exit(127);
    int status = 0;
    while (waitpid(g, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    int sig = WTERMSIG(status);
    // Ends by the same signal as the program, so the harness sees a signal and not an exit code.
    // That needs the default action and an open mask; the exit with 128 + sig is for a raise that
    // does not end the process.
    signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  int fork_errno = errno;
  // The read loop ends only when no write end is left, the harness's own included.
  close(p[1]);
  close_all();
  if (mid < 0) {
    close(p[0]);
    return {0, base::Wrap(base::ErrnoError(fork_errno), "fork")};
  }
  // The intermediate's pid report and the grandchild's exec failure come in either order; the
  // end of stream means both are done (the grandchild's end closes at its exec).
  pid_t pid = 0;
  int setup_errno = 0, exec_errno = 0;
  for (;;) {
    Msg m{};
    ssize_t n = read(p[0], &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is the normal end of the loop.
    if (n != sizeof m) break;
    if (m.kind == 0) pid = m.value;
    if (m.kind == 1) setup_errno = m.value;
    if (m.kind == 2) exec_errno = m.value;
  }
  close(p[0]);
  // A pid alone does not prove success, as an exec failure can come besides it. With no report at
  // all the error is EPIPE.
  if (pid == 0 || setup_errno != 0 || exec_errno != 0) {
    base::IgnoreError(WaitChild(mid));  // the set-up failure is the error to report
    int e = setup_errno != 0 ? setup_errno : exec_errno != 0 ? exec_errno : EPIPE;
    return {0, base::Wrap(base::ErrnoError(e),
                          base::Sprintf("%s: spawn %s (%s)", opts_.name, name, argv[0]))};
  }
  // Stored only after a successful exec, so a failed spawn leaves an older record of that name as
  // it was. The options are kept with the log paths filled in, and RestartNode uses them again.
  Proc& proc = procs_[name];
  proc = Proc{mid, pid, false, 0, argv, options};
  // A process started again keeps its place: a restarted node brings up the client, the
  // monitor and the manager in the order they first came.
  if (options.restart && std::find(restart_order_.begin(), restart_order_.end(), name) ==
                             restart_order_.end()) {
    restart_order_.push_back(name);
  }
  return {pid, nullptr};
}

// Runs a program to its end and returns its raw wait status, not its exit code. The counter gives
// each call its own name and so its own log files: exec-1, exec-2.
base::Result<int> Node::Exec(const std::vector<std::string>& argv, SpawnOptions options) {
  std::string name = base::Sprintf("exec-%d", ++exec_seq_);
  auto pid = Spawn(name, argv, options);
  if (pid.err) return {0, pid.err};
  return Wait(name);
}

// A child can be waited for once, so the status is kept and later calls return it again.
base::Result<int> Node::Wait(const std::string& name) {
  auto it = procs_.find(name);
  if (it == procs_.end()) return {0, base::Errorf("%s: no process %s", opts_.name, name)};
  Proc& proc = it->second;
  if (!proc.done) {
    auto st = WaitChild(proc.mid);
    if (st.err) return st;
    proc.done = true;
    proc.status = st.value;
  }
  return {proc.status, nullptr};
}

// The pid as the harness sees it; 0 once Wait or StopBox has collected the end.
pid_t Node::Pid(const std::string& name) const {
  auto it = procs_.find(name);
  return it == procs_.end() || it->second.done ? 0 : it->second.pid;
}

// Signals the program itself and not the intermediate, which then passes the end on. Does not
// wait; Wait collects the status.
base::Error Node::KillProcess(const std::string& name, int sig) {
  pid_t pid = Pid(name);
  if (pid == 0) return base::Errorf("%s: no running process %s", opts_.name, name);
  if (kill(pid, sig) < 0) return base::Wrap(base::ErrnoError(errno), "kill " + name);
  return nullptr;
}

// Acts out a power loss: processes, kernel state, sessions and /run go, while the files under /etc
// and /var stay, apart from the session list and the device records. Every step runs even if one
// fails, and the first error is returned.
base::Error Node::KillNode() {
  if (holder_ <= 0) return base::Errorf("%s: node is down", opts_.name);
  StopBox();
  base::Error first = ResetKernel();
  if (auto err = DetachRegistryLoops(); err && !first) first = err;
  if (auto err = EndInitiatorSessions(); err && !first) first = err;
  // /run is a tmpfs on a real node: nothing of it survives a power loss.
  for (const char* d : {"/root/run", "/work/run"}) {
    if (auto err = RemoveTree(dir_ + d); err && !first) first = err;
  }
  // The overlay needs its upper and work directories, and the opaque mark went with the old tree,
  // so all are made again before the next StartBox.
  if (auto err = MakeDirs(dir_ + "/root/run/orvane-target"); err && !first) first = err;
  if (auto err = MakeDirs(dir_ + "/work/run"); err && !first) first = err;
  if (auto err = SetOpaque(dir_ + "/root/run/orvane-target"); err && !first) first = err;
  return first;
}

base::Error Node::EndInitiatorSessions() {
  // Sessions live in the kernel; the node records the initiator keeps on disk survive.
  base::Error first = RemoveTree(dir_ + "/iscsi_session");
  if (auto err = MakeDirs(dir_ + "/iscsi_session"); err && !first) first = err;
  const std::string state = HostPath("/var/lib/orvane-standin/iscsi/state.json");
  if (access(state.c_str(), F_OK) != 0) return first;
  // Only an existing "sessions" list is emptied; everything else in the file is kept.
  auto err = standin::common::UpdateJsonFile(state, [](nlohmann::json& j) -> base::Error {
    if (j.is_object() && j.contains("sessions")) j["sessions"] = nlohmann::json::array();
    return nullptr;
  });
  return first ? first : err;
}

// Brings back only the processes spawned with the restart option, in their first order. It stops
// at the first that fails, leaving the box and those already started running.
base::Error Node::RestartNode() {
  if (auto err = StartBox()) return err;
  for (const auto& name : std::vector<std::string>(restart_order_)) {
    // A copy, because Spawn replaces the record that argv and options would otherwise refer to.
    const Proc p = procs_[name];
    if (auto r = Spawn(name, p.argv, p.options); r.err) return r.err;
  }
  return nullptr;
}

// A running emulator is told to forget its state and is not restarted. Without one, the directory
// standing in for configfs is emptied.
base::Error Node::ResetKernel() {
  if (emulator_ > 0) return ControlCall(EmulatorSocket(), {{"cmd", "reset"}}).err;
  auto err = RemoveTree(dir_ + "/configfs");
  if (!err) err = MakeDirs(dir_ + "/configfs");
  return err;
}

// Records and error can both be set: those that could be read come back even when others failed.
base::Result<std::vector<Node::BlokkMount>> Node::BlokkMounts() const {
  auto [records, err] = standin::blokk::ReadRecords(HostPath(kBlokkState));
  std::vector<BlokkMount> out;
  for (auto& r : records) out.push_back({std::move(r.dev), std::move(r.image)});
  return {std::move(out), err};
}

base::Error Node::DetachRegistryLoops() {
  // A record that cannot be read still goes with the others: the run's list of loops names its
  // loop for the teardown.
  auto [mounts, err] = BlokkMounts();
  std::vector<std::pair<std::string, std::string>> loops;
  for (const auto& m : mounts) {
    // "/dev/loop7" becomes "loop7". Devices of other kinds are not detached here.
    std::string dev = base::Base(m.dev);
    if (dev.rfind("loop", 0) == 0) loops.emplace_back(dev, m.image);
  }
  if (auto derr = DetachLoops(loops); derr && !err) err = derr;
  const std::string dir = HostPath(kBlokkState);
  // The records go after the loops are detached, since they are what names those loops. They are
  // removed even when detaching failed.
  for (const char* sub : {"/devices", "/images"}) {
    if (auto rerr = RemoveTree(dir + sub); rerr && !err) err = rerr;
  }
  return err;
}

}  // namespace standin::nodebox
