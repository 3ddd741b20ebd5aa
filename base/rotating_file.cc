/*
 * Appends log lines to a file, renames it to a time-stamped backup when the next line would pass
 * the size limit, and leaves compression and pruning to one worker thread. Write and rotation
 * share mu_, which guards the descriptor and the size. Rotation hands the backup name to the
 * worker through a queue under work_mu_. The worker does not take mu_, so slow compression does
 * not hold up writers. Open must succeed in opening the file before the worker is started, and the
 * destructor lets the queue drain before it closes the descriptor.
 */
#include "base/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/sprintf.h"

namespace base {
namespace {

constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".tmp";
// "2019-06-01T10-20-30.000"
constexpr size_t kStampLen = 23;

// stderr is the last place to tell: its own failure goes nowhere.
void Note(const std::string& text) { IgnoreError(StderrWriter()->Write(text + "\n")); }

// lstat does not follow links, so a dangling symlink still counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Checks the shape only: each 'd' in kShape stands for one digit and the rest must match
// literally, so month 99 would pass.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

// Compresses src into src.gz through a temporary file, then removes src. A complete src.gz left
// by an earlier run means only src is left to remove.
Error Compress(const std::string& src) {
  const std::string dst = src + std::string(kGz);
  if (Exists(dst)) {
    if (::unlink(src.c_str()) != 0 && errno != ENOENT) return PathErr("remove", src, errno);
    return nullptr;
  }
  // Backups() does not take names ending in ".gz.tmp" after the extension, so a half-written
  // archive is not listed as a backup.
  const std::string tmp = dst + std::string(kTmp);
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // Already pruned while it waited in the queue.
    if (errno == ENOENT) return nullptr;
    return PathErr("open", src, errno);
  }
  struct stat st;
  // The archive is created with the permission bits of the log it replaces, less the umask; 0640
  // applies when fstat fails.
  mode_t mode = 0640;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 0777;
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return PathErr("open", tmp, e);
  }
  // On success gz owns out and gzclose closes it; on failure out is still ours to close.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return PathErr("gzip", tmp, ENOMEM);
  }
  Error err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathErr("read", src, errno);
      break;
    }
    if (n == 0) break;
    // n is at most 65536, the buffer size, so the casts lose nothing.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      const char* text = gzerror(gz, &zerr);
      err = Wrap(NewError(text ? text : "gzip write failed"), "gzip " + tmp);
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still holds, so it can fail after every gzwrite succeeded. It
  // runs on the error path too, since it also closes out; the first error is the one kept.
  if (gzclose(gz) != Z_OK && !err) err = Wrap(NewError("gzip close failed"), "gzip " + tmp);
  // The rename makes the finished archive appear in one step, and src is removed only after it. A
  // stop in between leaves both names, which the check at the top resolves on the next run.
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = std::make_shared<LinkError>("rename", tmp, dst, ErrnoError(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return PathErr("remove", src, errno);
  return nullptr;
}

}  // namespace

// Splits the file name at its last dot: "a.b.log" gives "a.b" and ".log", "plain" gives "plain"
// and an empty extension. BackupName splits the same way; if the two differed, Backups() would not
// find what rotation made.
RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = &Time::Now;
  const std::filesystem::path p(options_.path);
  dir_ = p.parent_path().string();
  if (dir_.empty()) dir_ = ".";
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    stem_ = name;
  } else {
    stem_ = name.substr(0, dot);
    ext_ = name.substr(dot);
  }
}

Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(RotatingFileOptions options) {
  if (options.path.empty()) return {nullptr, NewError("log file path is empty")};
  std::shared_ptr<RotatingFile> f(new RotatingFile(std::move(options)));
  {
    std::lock_guard lock(f->mu_);
    if (Error err = f->OpenFile()) return {nullptr, err};
  }
  // The thread gets a raw pointer: a shared_ptr held by the worker would keep the object alive,
  // and the destructor that stops the worker would not run.
  f->worker_ = std::thread([raw = f.get()] { raw->Worker(); });
  if (f->options_.compress) {
    for (const std::string& b : f->Backups()) {
      if (!b.ends_with(kGz)) f->Enqueue(b);
    }
  }
  // An empty entry makes the worker prune even when there is nothing to compress.
  f->Enqueue("");
  return {f, nullptr};
}

RotatingFile::~RotatingFile() {
  {
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard lock(work_mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, const Time& t) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const Time::Civil c = t.UTC().ToCivil();
  // Zero-padded fields of fixed width, largest unit first, make the text order of stamps their
  // time order. Backups() and Prune() rely on that.
  const std::string stamp = Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day,
                                    c.hour, c.minute, c.second, c.nsec / 1'000'000);
  std::filesystem::path out = p.parent_path() / (stem + "-" + stamp + ext);
  return out.string();
}

// The map orders by stamp, hence oldest first. No lock is taken: the name parts read here are set
// in the constructor only. A directory that cannot be read from the start gives an empty list.
std::vector<std::string> RotatingFile::Backups() const {
  // stamp -> names; a backup being compressed shows under both of its names.
  std::map<std::string, std::vector<std::string>> found;
  // The error_code forms throughout: this runs on the compression thread, where an exception
  // would end the process.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view rest = name;
    const std::string prefix = stem_ + "-";
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    // The stamp must follow the prefix directly. For stem "app", the file "app-monitor-2017-..."
    // leaves "monitor-2017-...", which is no stamp, so another program's backups are left alone.
    if (rest.size() < kStampLen || !IsStamp(rest.substr(0, kStampLen))) continue;
    std::string_view tail = rest.substr(kStampLen);
    if (tail != ext_ && tail != ext_ + std::string(kGz)) continue;
    found[std::string(rest.substr(0, kStampLen))].push_back(
        (std::filesystem::path(dir_) / name).string());
  }
  std::vector<std::string> out;
  for (auto& [stamp, names] : found) {
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back(std::move(n));
  }
  return out;
}

// Needs mu_ held. fd_ and size_ change only on success, and size_ starts at the length already on
// disk so that old content counts towards the limit.
Error RotatingFile::OpenFile() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return PathErr("mkdir", dir_, ec.value());
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return PathErr("open", options_.path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return PathErr("stat", options_.path, e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return nullptr;
}

// Needs mu_ held. The rename comes before the close, so when it fails fd_ is still open and Write
// can go on with the current file. If the reopen fails, fd_ stays -1 and the next Write tries
// again.
Error RotatingFile::RotateLocked() {
  Time t = options_.now();
  std::string backup = BackupName(options_.path, t);
  // Two rotations within one millisecond (or a clock set back) must not overwrite a backup.
  for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + std::string(kGz))); ++i) {
    t = t.Add(std::chrono::milliseconds(1));
    backup = BackupName(options_.path, t);
  }
  if (Exists(backup) || Exists(backup + std::string(kGz))) {
    return Errorf("no free backup name for %s", options_.path);
  }
  if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
    if (errno != ENOENT) {
      return std::make_shared<LinkError>("rename", options_.path, backup, ErrnoError(errno));
    }
    // Removed or moved away under us: nothing is left to keep, and lines written on to the old
    // descriptor would reach no one. Start the file anew where it was.
    backup.clear();
  }
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  Error err = OpenFile();
  // Queued even when the reopen failed, since the old file has already been moved aside.
  if (!backup.empty()) Enqueue(options_.compress ? backup : "");
  return err;
}

// The whole of data is written under one hold of mu_, so lines from several threads do not mix and
// a rotation falls between calls.
Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (Error err = OpenFile()) return err;
  }
  const auto len = static_cast<int64_t>(data.size());
  // An empty file takes a line of any length; without the size_ > 0 test an oversized line would
  // move aside an empty file first.
  if (size_ > 0 && size_ + len > options_.max_size) {
    if (Error err = RotateLocked()) {
      // Keep writing to the current file rather than lose the line.
      Note("Failed to rotate log file, " + ErrText(err));
      if (fd_ < 0) return err;
    }
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", options_.path, errno);
    }
    // A write may take only part of the data; the loop goes on with the rest and counts what was
    // really written.
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Lines go straight to the kernel, so there is nothing buffered to flush.
Error RotatingFile::Flush() { return nullptr; }

void RotatingFile::Enqueue(std::string backup) {
  {
    std::lock_guard lock(work_mu_);
    queue_.push_back(std::move(backup));
  }
  work_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(work_mu_);
  // busy_ covers the entry that has left the queue but is still being worked on.
  work_cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void RotatingFile::Worker() {
  std::unique_lock lock(work_mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left to do
    std::string backup = std::move(queue_.front());
    queue_.pop_front();
    // Set in the same hold of the lock as the pop, so WaitIdle cannot see an empty queue and an
    // idle worker in between.
    busy_ = true;
    lock.unlock();
    if (!backup.empty()) {
      if (Error err = Compress(backup)) Note("Failed to compress log file, " + ErrText(err));
    }
    Prune();
    lock.lock();
    busy_ = false;
    // Worker and WaitIdle callers sleep on the same condition variable, so all are woken and test
    // their own condition.
    work_cv_.notify_all();
  }
}

void RotatingFile::Prune() {
  // Zero or less keeps every backup.
  if (options_.max_backups <= 0) return;
  std::vector<std::string> all = Backups();
  // Count backups by their time, not by file: one being compressed has two names.
  std::vector<std::string> stamps;
  const size_t stamp_at = stem_.size() + 1;
  for (const auto& b : all) {
    std::string stamp = std::filesystem::path(b).filename().string().substr(stamp_at, kStampLen);
    // The list is sorted by stamp, so equal stamps are neighbours and comparing with the last one
    // is enough.
    if (stamps.empty() || stamps.back() != stamp) stamps.push_back(std::move(stamp));
  }
  if (stamps.size() <= static_cast<size_t>(options_.max_backups)) return;
  // With 12 stamps and a limit of 10, the first two are dropped. The return above keeps the
  // subtraction within the range.
  const std::set<std::string> drop(stamps.begin(), stamps.end() - options_.max_backups);
  for (const auto& b : all) {
    const std::string stamp =
        std::filesystem::path(b).filename().string().substr(stamp_at, kStampLen);
    if (drop.contains(stamp) && ::unlink(b.c_str()) != 0 && errno != ENOENT) {
      Note("Failed to remove old log file, " + ErrText(PathErr("remove", b, errno)));
    }
  }
}

}  // namespace base
