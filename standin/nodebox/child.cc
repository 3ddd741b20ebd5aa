/*
 * Starts, watches and ends child processes, looks up facts about processes in /proc, and writes
 * and removes files for the harness. StartChild returns once the exec has succeeded or failed;
 * WaitForLine can then poll the child's output file until it reports itself ready, and KillChild
 * ends it. A child can be reaped only once, and WaitForLine does so when the child ends early, so
 * its pid must not be used as a child's afterwards. The file helpers stand apart from this and
 * return the first error they meet.
 */
#include "standin/nodebox/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/sprintf.h"

extern char** environ;

namespace standin::nodebox {
namespace {

// Opens for appending, so the output of a child started again follows that of the earlier one.
int OpenOut(const std::string& path) {
  if (path.empty()) return open("/dev/null", O_WRONLY | O_CLOEXEC);
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

// A close-on-exec pipe tells the outcome: a successful exec closes the child's write end and the
// parent reads end of stream, while a failed one sends its errno through it.
base::Result<pid_t> StartChild(const ChildOptions& options) {
  if (options.argv.empty()) return {0, base::NewError("start: no program")};
  // Built before the fork, because allocating in the child of a threaded process can deadlock. The
  // pointers lead into options.argv, which outlives the call.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = OpenOut(options.stdout_file);
  int err = OpenOut(options.stderr_file);
  int p[2] = {-1, -1};
  if (in < 0 || out < 0 || err < 0 || pipe2(p, O_CLOEXEC) < 0) {
    // Saved first, since the close calls below may overwrite errno.
    int e = errno;
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
    return {0, base::PathErr("start", options.argv[0], e)};
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The signal is sent only for a parent that dies after this call. If it died before, getppid()
    // already names another process, and the child leaves by itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The signal mask survives an exec, so signals blocked in the harness would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 do not inherit close-on-exec, so these three stay open across the
    // exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Nothing else of the harness, whatever its caller left inheritable: a child that outlives a
    // harness would hold it, and whoever reads the harness's output would wait for the child.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!write(p[1], &e, sizeof e);
    _exit(127);
  }
  int fork_errno = errno;
  // While the parent held its own write end, the read below would never see end of stream.
  close(p[1]);
  for (int fd : {in, out, err}) close(fd);
  if (pid < 0) {
    close(p[0]);
    return {0, base::PathErr("fork", options.argv[0], fork_errno)};
  }
  int e = 0;
  ssize_t n;
  do {
    n = read(p[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n == sizeof e) {
    base::IgnoreError(WaitChild(pid));  // the exec failure is the error to report
    return {0, base::PathErr("exec", options.argv[0], e)};
  }
  return {pid, nullptr};
}

// Returns the raw wait status, not an exit code; DescribeStatus turns it into text.
base::Result<int> WaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return {status, nullptr};
    if (r < 0 && errno == EINTR) continue;
    return {0, base::Wrap(base::ErrnoError(errno), base::Sprintf("wait for %d", pid))};
  }
}

void KillChild(pid_t pid) {
  // kill() takes 0 as the caller's process group and -1 as every process it may signal, so neither
  // may get through.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  base::IgnoreError(WaitChild(pid));  // ECHILD: somebody reaped it already
}

namespace {

// Blank lines at the end do not count: "a\nb\n\n" gives "b".
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

// Rereads the whole file on each round. A file that cannot be read yet only means no match so far.
base::Result<std::string> WaitForLine(pid_t pid, const std::string& file, const std::string& prefix,
                                      std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto text = base::ReadFile(file);
    if (!text.err) {
      std::istringstream in(text.value);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) return {line, nullptr};
      }
    }
    int status = 0;
    // WNOHANG only looks, but if the child has ended, this reaps it.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return {"", base::Errorf("%s before %q: %s", DescribeStatus(status), prefix,
                               LastLine(text.value))};
    }
    // Tested after a read, so even a bound of zero looks at the file once.
    if (std::chrono::steady_clock::now() > deadline) {
      return {"", base::Errorf("no %q line in %s", prefix, file)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Sprintf("signal %d", WTERMSIG(status));
  return base::Sprintf("wait status %d", status);
}

// Descriptor numbers mean nothing across processes, so open files are compared by device and
// inode. A process whose fd directory cannot be opened counts as holding nothing.
int HeldOutput(pid_t pid) {
  struct stat null;
  if (stat("/dev/null", &null) < 0) return 0;
  for (int fd : {1, 2}) {
    struct stat mine;
    if (fstat(fd, &mine) < 0 || (mine.st_dev == null.st_dev && mine.st_ino == null.st_ino)) {
      continue;
    }
    const std::string dir = base::Sprintf("/proc/%d/fd", pid);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    bool held = false;
    while (dirent* e = readdir(d)) {
      struct stat theirs;
      if (e->d_name[0] == '.' || stat((dir + "/" + e->d_name).c_str(), &theirs) < 0) continue;
      if (theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) held = true;
    }
    closedir(d);
    if (held) return fd;
  }
  return 0;
}

// Pids are reused; a pid together with its start time tells one process from a later one.
unsigned long long ProcessStartTime(pid_t pid) {
  auto stat = base::ReadFile(base::Sprintf("/proc/%d/stat", pid));
  if (stat.err) return 0;
  // The command name may hold blanks and parentheses: count fields after the last ')'.
  auto close = stat.value.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") " and so begins at field 3. For "12 (a b) S 1 ..." the first read gives "S", and the
  // twentieth is field 22.
  std::istringstream in(stat.value.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(in >> field)) return 0;
  }
  return std::stoull(field);
}

// Readers of the path see the old content or the new, never a part. The temporary file lies beside
// the target because rename cannot cross file systems.
base::Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    // write may take only a part of the data; the loop goes on from there.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return base::PathErr("write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // The mode given wins over the umask: the configuration file must stay 0600.
  if (fchmod(fd, mode) < 0 || close(fd) < 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::PathErr("close", tmp, e);
  }
  if (rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::PathErr("rename", path, e);
  }
  return nullptr;
}

base::Error MakeDirs(const std::string& path, mode_t mode) {
  std::string clean = base::CleanPath(path);
  // Starts at 1 so that a leading slash yields no empty part: "/a/b" makes "/a", then "/a/b".
  // Directories that exist keep their mode.
  for (size_t pos = 1; pos <= clean.size(); pos++) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string part = clean.substr(0, pos);
    if (mkdir(part.c_str(), mode) < 0 && errno != EEXIST) return base::PathErr("mkdir", part, errno);
  }
  return nullptr;
}

namespace {

// Takes over dirfd, closing it on every path. It carries on after a failure to remove as much as
// it can, and returns the first error.
base::Error RemoveBelow(int dirfd, const std::string& path, dev_t dev) {
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) {
    int e = errno;
    close(dirfd);
    return base::PathErr("opendir", path, e);
  }
  base::Error first;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      if (!first && errno != ENOENT) first = base::PathErr("stat", child, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Another device number marks a mount point. It is left alone and reported as EBUSY.
      if (st.st_dev != dev) {
        if (!first) first = base::PathErr("remove", child, EBUSY);
        continue;
      }
      // O_NOFOLLOW refuses a symbolic link put in the directory's place since the stat.
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!first) first = base::PathErr("open", child, errno);
        continue;
      }
      if (auto err = RemoveBelow(sub, child, dev); err && !first) first = err;
      if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT && !first) {
        first = base::PathErr("rmdir", child, errno);
      }
    } else if (unlinkat(dirfd, name.c_str(), 0) < 0 && errno != ENOENT && !first) {
      first = base::PathErr("unlink", child, errno);
    }
  }
  closedir(d);
  return first;
}

}  // namespace

// A missing path is a success, and a symbolic link is itself removed, not what it points to.
base::Error RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) < 0) {
    return errno == ENOENT ? nullptr : base::PathErr("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return unlink(path.c_str()) < 0 ? base::PathErr("unlink", path, errno) : nullptr;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  if (auto err = RemoveBelow(fd, path, st.st_dev)) return err;
  if (rmdir(path.c_str()) < 0 && errno != ENOENT) return base::PathErr("rmdir", path, errno);
  return nullptr;
}

}  // namespace standin::nodebox
