/*
 * Adds or removes one line of a shared text file by reading it whole, deciding from its lines and
 * writing through the same descriptor. Register and Unregister each open their own locked file
 * object, whose destructor closes it on every return path, so the decision and the write it leads
 * to fall under one lock. Reading splits the content into lines for the search and also hands back
 * the raw bytes. A failure is logged here and returned to the caller as well.
 */
#include "pkg/monitor/ha_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/log.h"

namespace monitor {
namespace {

// An open, exclusively locked HA key file; closing it ends the lock.
class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Error Open(const std::string& fname, int flags) {
    // O_CLOEXEC matters for the lock too: a flock belongs to the open file description, so a
    // program started meanwhile that inherited the descriptor could keep the file locked after our
    // close.
    fd_ = ::open(fname.c_str(), flags | O_CLOEXEC, 0770);
    if (fd_ < 0) {
      base::Error err = base::PathErr("open", fname, errno);
      core::Log().Errorf("Failed to open file %s: %v", fname, err);
      return err;
    }
    // LOCK_EX waits for the current holder, and a signal can interrupt that wait; only then is it
    // tried again.
    int r;
    do {
      r = ::flock(fd_, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      // The error is built before the close, which may overwrite errno.
      base::Error err = base::PathErr("flock", fname, errno);
      core::Log().Errorf("Failed to lock file %s: %v", fname, err);
      ::close(fd_);
      fd_ = -1;
      return err;
    }
    return nullptr;
  }

  // The whole file: nothing has moved the offset since Open.
  base::Result<std::string> ReadAll(const std::string& fname) { return base::ReadAll(fd_, fname); }

  // One pwrite may take only part of the data, so the rest follows at the advanced offset: if 60
  // of 100 bytes go out at offset 0, the next call writes 40 at offset 60.
  base::Error WriteAt(const std::string& fname, std::string_view data, off_t off) {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathErr("write", fname, errno);
      data.remove_prefix(static_cast<size_t>(n));
      off += n;
    }
    return nullptr;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The file's lines without their line ends; a last line without one counts too.
base::Result<std::vector<std::string>> SplitLines(std::string_view data) {
  std::vector<std::string> lines;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    // The length is taken before a '\r' is dropped, so that byte counts. A line of 65536 bytes
    // passes; one more byte fails the whole read, and callers then write nothing.
    if (line.size() > kHAKeyMaxLine) {
      return {{}, base::Errorf("line longer than %d bytes", kHAKeyMaxLine)};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return {std::move(lines), nullptr};
}

// The file's content as lines, with the log line of a failure.
base::Result<std::vector<std::string>> ReadLines(LockedFile& f, const std::string& fname,
                                                 std::string* raw) {
  auto [data, err] = f.ReadAll(fname);
  if (!err) {
    // The raw bytes go back beside the lines because the lines no longer tell whether the last one
    // had its line end, which Register must know.
    auto split = SplitLines(data);
    if (!split.err) {
      *raw = std::move(data);
      return split;
    }
    err = split.err;
  }
  core::Log().Errorf("File reading error: %v", err);
  return {{}, err};
}

}  // namespace

std::string HeartbeatKey(std::string_view node_id) {
  return base::Sprintf("/ha/orvane-target-monitor/%s/0/heartbeat", node_id);
}

// The space after the key is what Register and Unregister search for, so this format and their
// needle must change together.
std::string HAKey::Line() const { return base::Sprintf("%s %d # %s\n", key, ttl, description); }

base::Error HAKey::Register() const {
  LockedFile f;
  if (auto err = f.Open(fname, O_RDWR | O_CREAT)) {
    core::Log().Errorf("Failed to open file %s: %v", fname, err);
    return err;
  }
  std::string raw;
  auto [lines, err] = ReadLines(f, fname, &raw);
  if (err) return err;
  // With the space, a key ending in "/heartbeat" does not match a line whose key goes on as
  // "/heartbeat2".
  const std::string needle = key + " ";
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return nullptr;
  }
  // A last line left without its line end would otherwise run into ours.
  std::string add = Line();
  if (!raw.empty() && raw.back() != '\n') add = "\n" + add;
  off_t end = ::lseek(f.fd(), 0, SEEK_END);
  if (end < 0) {
    base::Error serr = base::PathErr("seek", fname, errno);
    core::Log().Errorf("File seeking error: %v", serr);
    return serr;
  }
  if (auto werr = f.WriteAt(fname, add, end)) {
    core::Log().Errorf("Failed to write to file %s: %v", fname, werr);
    return werr;
  }
  return nullptr;
}

base::Error HAKey::Unregister() const {
  LockedFile f;
  if (auto err = f.Open(fname, O_RDWR)) {
    core::Log().Errorf("Failed to open file %s: %v", fname, err);
    return err;
  }
  std::string raw;
  auto [lines, err] = ReadLines(f, fname, &raw);
  if (err) return err;
  const std::string needle = key + " ";
  bool found = false;
  std::string kept;
  for (const auto& line : lines) {
    // Comment lines are passed over before the key is looked for, so a comment that mentions the
    // key does not count as its registration.
    if (line.rfind("#", 0) == 0) continue;
    if (line.find(needle) != std::string::npos) {
      found = true;
      continue;
    }
    if (!kept.empty()) kept += "\n";
    kept += line;
  }
  if (!found) {
    core::Log().Errorf("HA key was not registered");
    return dwex_io::dwexerr::ErrNotFound;
  }
  kept += "\n";
  if (::lseek(f.fd(), 0, SEEK_SET) < 0) {
    base::Error serr = base::PathErr("seek", fname, errno);
    core::Log().Errorf("File seeking error: %v", serr);
    return serr;
  }
  if (auto werr = f.WriteAt(fname, kept, 0)) {
    core::Log().Errorf("File writing error: %v", werr);
    return werr;
  }
  // The new content is shorter than the old, so the old tail must be cut off after the write. With
  // "a 1\nk 5\nb 1\n" and key "k", 8 bytes are written over 12, and without the cut "b 1" would
  // stand there twice.
  if (::ftruncate(f.fd(), static_cast<off_t>(kept.size())) != 0) {
    base::Error terr = base::PathErr("truncate", fname, errno);
    core::Log().Errorf("File truncating error: %v", terr);
    return terr;
  }
  return nullptr;
}

base::Result<HAKey> NewHAKey(std::string_view cluster_name, std::string key,
                             std::string description, int64_t ttl, std::string_view mounts_file) {
  auto [fname, err] = core::ResolveAbsolute(cluster_name, kHAKeysFile, mounts_file);
  if (err) {
    core::Log().Errorf("%v", err);
    return {{}, err};
  }
  return {HAKey{.key = std::move(key),
                .description = std::move(description),
                .ttl = ttl,
                .fname = std::move(fname)},
          nullptr};
}

}  // namespace monitor
