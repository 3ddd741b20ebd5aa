#include "pkg/core/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sprintf.h"
#include "base/strconv.h"

namespace core {
namespace {

constexpr mode_t kRunDirMode = 0755;
constexpr mode_t kLockFileMode = 0644;

base::Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), kRunDirMode) == 0) {
    // The creation mask may have taken bits the directory needs, and mkdir never adds any.
    if (::chmod(path.c_str(), kRunDirMode) != 0) return base::PathErr("chmod", path, errno);
    return nullptr;
  }
  if (errno != EEXIST) return base::PathErr("mkdir", path, errno);
  return nullptr;
}

struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// The holder as the kernel names it; where it cannot (a holder in another process namespace
// shows as 0), the id the holder wrote. 0 when neither tells.
pid_t Holder(int fd) {
  struct flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) return fl.l_pid;
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto [pid, err] = base::Atoi(text);
  return err || pid <= 0 ? 0 : static_cast<pid_t>(pid);
}

}  // namespace

base::Error MakeRunDir(const std::string& dir) {
  if (dir.empty()) return base::NewError("empty run directory");
  // Parents first, as far as they are missing.
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    struct stat st {};
    const std::string parent = dir.substr(0, at);
    if (::stat(parent.c_str(), &st) == 0) continue;
    if (auto err = MakeDir(parent)) return err;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathErr("lstat", dir, errno);
    if (auto err = MakeDir(dir)) return err;
    if (::lstat(dir.c_str(), &st) != 0) return base::PathErr("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::PathErr("mkdir", dir, ENOTDIR);
  }
  // Others must not be able to swap the files the tool and the next start trust.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), kRunDirMode) != 0) {
    return base::PathErr("chmod", dir, errno);
  }
  return nullptr;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

base::Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(const std::string& dir,
                                                             const std::string& file,
                                                             const std::string& program) {
  const std::string path = dir + "/" + file;
  // No link followed: the directory is root's, but a planted link must not make us truncate
  // another file.
  auto cannot = [&](base::Error cause) {
    return base::Wrap(std::move(cause), program + ": can't take this node's lock");
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
  if (fd < 0) return {nullptr, cannot(base::PathErr("open", path, errno))};
  struct flock fl = WholeFile(F_WRLCK);
  int rc;
  do {
    rc = ::fcntl(fd, F_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    if (code != EAGAIN && code != EACCES) {
      ::close(fd);
      return {nullptr, cannot(base::PathErr("lock", path, code))};
    }
    const pid_t holder = Holder(fd);
    ::close(fd);
    const std::string who =
        holder > 0 ? base::Sprintf("process %d", static_cast<int>(holder)) : "another process";
    return {nullptr, base::NewError(base::Sprintf(
                         "%s runs on this node already: %s holds the lock %s; this one exits "
                         "with status 255 and changes nothing",
                         program, who, path))};
  }
  // Ours now: the process id for whoever reads it, in place of a previous holder's.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    base::Error err = cannot(base::PathErr("write", path, errno));
    ::close(fd);
    return {nullptr, err};
  }
  return {std::make_unique<InstanceLock>(fd), nullptr};
}

}  // namespace core
