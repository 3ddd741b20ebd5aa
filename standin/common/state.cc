/*
 * Keeps small files that several processes share: JSON documents and line logs. Documents go
 * through LockedFile, whose flock lasts from Open until the object is destroyed; UpdateJsonFile
 * holds the exclusive one across its whole read, change and write, so concurrent updates through
 * it are not lost. AppendLine takes no lock and relies on a single appending write. The locks are
 * advisory and bind only processes that take them too.
 */
#include "standin/common/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"

namespace standin::common {

using json = nlohmann::json;

base::Result<std::unique_ptr<LockedFile>> LockedFile::Open(const std::string& path, Lock lock,
                                                           bool create) {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int op = lock == Lock::kShared ? LOCK_SH : LOCK_EX;
  while (true) {
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return {nullptr, base::PathErr("open", path, errno)};
    while (::flock(fd, op) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {nullptr, base::PathErr("flock", path, e)};
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return {nullptr, base::PathErr("stat", path, e)};
    }
    // A file unlinked while we waited has no links left, and its lock guards nothing, since others
    // open a new file at that path. With create the loop opens again.
    if (st.st_nlink > 0) return {std::unique_ptr<LockedFile>(new LockedFile(fd, path)), nullptr};
    // Removed by the holder we waited for.
    ::close(fd);
    if (!create) return {nullptr, base::PathErr("open", path, ENOENT)};
  }
}

LockedFile::~LockedFile() { ::close(fd_); }

base::Result<std::string> LockedFile::ReadAll() {
  std::string out;
  char buf[8192];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", base::PathErr("read", path_, errno)};
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return {out, nullptr};
}

namespace {

base::Error WriteAt(int fd, const std::string& path, std::string_view text, off_t off) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErr("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

}  // namespace

base::Error LockedFile::Replace(std::string_view text) {
  // A failure after this point leaves the file empty or partly written.
  if (::ftruncate(fd_, 0) != 0) return base::PathErr("truncate", path_, errno);
  return WriteAt(fd_, path_, text, 0);
}

base::Error LockedFile::Overwrite(std::string_view text) {
  // Written before the cut, so old content is not dropped up front: 4 bytes over 10 leave 6 old
  // ones until ftruncate removes them.
  if (auto err = WriteAt(fd_, path_, text, 0)) return err;
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
    return base::PathErr("truncate", path_, errno);
  }
  return nullptr;
}

base::Error LockedFile::Append(std::string_view text) {
  // The end holds only while nobody else writes, so appending needs the exclusive lock.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return base::PathErr("seek", path_, errno);
  return WriteAt(fd_, path_, text, end);
}

namespace {

base::Result<json> Parse(const std::string& path, const std::string& text) {
  // Open with create leaves a new file empty, which reads as null and not as an error.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {json(), nullptr};
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return {json(), base::Errorf("%s: not JSON", path)};
  return {j, nullptr};
}

}  // namespace

base::Result<json> ReadJsonFile(const std::string& path) {
  auto [f, err] = LockedFile::Open(path, LockedFile::Lock::kShared, false);
  if (err) {
    if (base::ErrnoOf(err) == ENOENT) return {json(), nullptr};
    return {json(), err};
  }
  auto [text, rerr] = f->ReadAll();
  if (rerr) return {json(), rerr};
  return Parse(path, text);
}

base::Error UpdateJsonFile(const std::string& path,
                           const std::function<base::Error(json&)>& change) {
  auto [f, err] = LockedFile::Open(path, LockedFile::Lock::kExclusive, true);
  if (err) return err;
  auto [text, rerr] = f->ReadAll();
  if (rerr) return rerr;
  auto [j, perr] = Parse(path, text);
  if (perr) return perr;
  // The callback sees null for a new file, and its error leaves the content as it was. It must not
  // open the same path through LockedFile: flock on a second open would wait for this one forever.
  if (auto cerr = change(j)) return cerr;
  return f->Replace(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

base::Error AppendLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathErr("open", path, errno);
  const std::string text = std::string(line) + "\n";
  ssize_t n;
  do {
    // O_APPEND finds the end and writes in one step, so writers do not overwrite each other. A
    // short write is reported and not continued, as the rest could land behind another writer's
    // line.
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  base::Error err;
  if (n < 0) {
    err = base::PathErr("write", path, errno);
  } else if (static_cast<size_t>(n) != text.size()) {
    err = base::Errorf("write %s: %d of %d bytes written", path, n, text.size());
  }
  ::close(fd);
  return err;
}

}  // namespace standin::common
