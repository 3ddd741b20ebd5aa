/*
 * Carries out the FileTree operations with direct system calls. Methods return 0 or an errno
 * value, and write their results through the output pointers only on success, so a failed call
 * leaves the caller's variables as they were. Handles are plain file descriptors, kept above 0 by
 * Open, and the caller must give each one back to Close. The tree holds no state of its own, so
 * one shared instance serves the whole process.
 */
#include "base/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

void Fill(const struct stat& s, FileStat* st) {
  st->type = TypeOf(s.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 gives
  // type Regular and mode 0644.
  st->mode = s.st_mode & 07777;
  st->size = s.st_size;
}

class RealTree final : public FileTree {
 public:
  int Open(const std::string& path, Mode mode, int* handle) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case Mode::Read:
        flags |= O_RDONLY;
        break;
      case Mode::Write:
        flags |= O_WRONLY;
        break;
      case Mode::ReadWrite:
        flags |= O_RDWR;
        break;
      case Mode::CreateTruncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    }
    int fd;
    do {
      // 0644 matters only when the call creates the file, and the process umask still narrows it.
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    if (fd == 0) {
      // 0 means "no file" to the callers: a process without standard input would otherwise
      // leak the file and read another one in its place.
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
      // Saved before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      if (moved < 0) return code;
      fd = moved;
    }
    *handle = fd;
    return 0;
  }

  int ReadAt(int handle, int64_t offset, char* buf, size_t len, size_t* n) override {
    ssize_t r;
    do {
      r = ::pread(handle, buf, len, offset);
    } while (r < 0 && errno == EINTR);
    // Pipes and the like have no offsets and fail with ESPIPE. They are read in stream order
    // instead, and offset is ignored.
    if (r < 0 && errno == ESPIPE) {
      do {
        r = ::read(handle, buf, len);
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0) return errno;
    *n = static_cast<size_t>(r);
    return 0;
  }

  // Makes one successful write at most: *n may be less than data.size(), and the caller has to
  // send the rest.
  int WriteAt(int handle, int64_t offset, std::string_view data, size_t* n) override {
    ssize_t r;
    do {
      r = ::pwrite(handle, data.data(), data.size(), offset);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ESPIPE) {
      do {
        r = ::write(handle, data.data(), data.size());
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0) return errno;
    *n = static_cast<size_t>(r);
    return 0;
  }

  // Not retried on EINTR: Linux has already released the descriptor by then, and a second close
  // could hit a file another thread just opened.
  int Close(int handle) override { return ::close(handle) == 0 ? 0 : errno; }

  int Stat(const std::string& path, FileStat* st) override {
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) return errno;
    Fill(s, st);
    return 0;
  }

  int Lstat(const std::string& path, FileStat* st) override {
    struct stat s;
    if (::lstat(path.c_str(), &s) != 0) return errno;
    Fill(s, st);
    return 0;
  }

  int ReadDir(const std::string& path, std::vector<DirEntry>* entries) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errno;
    std::vector<DirEntry> out;
    int code = 0;
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared each round because fstatat below may have set it.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        code = errno;
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{name, FileType::Other};
      struct stat s;
      // Links are not followed, so they are listed as Symlink. An entry that cannot be examined,
      // for instance because it was just deleted, stays in the list as Other.
      if (::fstatat(::dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.type = TypeOf(s.st_mode);
      }
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    if (code != 0) return code;
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    *entries = std::move(out);
    return 0;
  }

  int ReadLink(const std::string& path, std::string* target) override {
    std::string buf(256, '\0');
    while (true) {
      const ssize_t r = ::readlink(path.c_str(), buf.data(), buf.size());
      if (r < 0) return errno;
      // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
      // target of exactly 256 bytes is read again with 512.
      if (static_cast<size_t>(r) < buf.size()) {
        buf.resize(static_cast<size_t>(r));
        *target = std::move(buf);
        return 0;
      }
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

FileTree& RealFileTree() {
  static RealTree tree;
  return tree;
}

}  // namespace base
