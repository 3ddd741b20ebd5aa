#include "pkg/sysfs/sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/sprintf.h"

namespace sysfs {

namespace {

base::Error NumError(const char* fn, std::string_view text, std::errc ec) {
  return base::NewError(base::Sprintf(
      "%s: parsing %q: %s", fn, text,
      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Attribute::~Attribute() {
  if (Fd != 0) ::close(Fd);
}

bool Attribute::Exists() const {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Error Attribute::OpenMode(int flags) {
  int fd;
  do {
    fd = ::open(Path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fd = 0;
    return base::PathErr("open", Path, errno);
  }
  if (fd == 0) {
    // 0 means closed here: a process without standard input would otherwise leak the file and
    // read another one in its place.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int code = errno;
    ::close(fd);
    if (moved < 0) {
      Fd = 0;
      return base::PathErr("open", Path, code);
    }
    fd = moved;
  }
  Fd = fd;
  return nullptr;
}

base::Error Attribute::Open() { return OpenMode(O_RDWR); }
base::Error Attribute::OpenRO() { return OpenMode(O_RDONLY); }
base::Error Attribute::OpenWO() { return OpenMode(O_WRONLY); }

base::Error Attribute::Close() {
  if (Fd == 0) return nullptr;
  const int rc = ::close(Fd);
  Fd = 0;
  if (rc != 0) return base::PathErr("close", Path, errno);
  return nullptr;
}

base::Result<std::string> Attribute::Read() {
  const bool opened_here = Fd == 0;
  if (opened_here) {
    if (auto err = OpenRO()) return {"", err};
  }
  (void)::lseek(Fd, 0, SEEK_SET);
  std::string out;
  base::Error err;
  char buf[minRead];
  while (true) {
    const ssize_t n = ::read(Fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    err = base::PathErr("read", Path, errno);
    break;
  }
  if (opened_here) {
    auto cerr = Close();
    if (!err) err = cerr;
  }
  return {std::move(out), err};
}

base::Result<int64_t> Attribute::ReadInt() {
  auto [text, err] = Read();
  if (err) return {0, err};
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // One sign at most: "+-5" is no number.
  if (digits.empty() || (digits[0] == '-' && (plus || digits.size() == 1))) {
    ec = std::errc::invalid_argument;
  }
  if (ec == std::errc() && ptr != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return {0, NumError("ReadInt", text, ec)};
  return {v, nullptr};
}

base::Result<uint64_t> Attribute::ReadUint64() {
  auto [text, err] = Read();
  if (err) return {0, err};
  std::string_view digits = TrimSpace(text);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits[0] == '-') ec = std::errc::invalid_argument;
  if (ec == std::errc() && ptr != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return {0, NumError("ReadUint64", digits, ec)};
  return {v, nullptr};
}

base::Error Attribute::Write(std::string_view value) {
  const bool opened_here = Fd == 0;
  if (opened_here) {
    if (auto err = OpenWO()) return err;
  }
  (void)::lseek(Fd, 0, SEEK_SET);
  base::Error err;
  ssize_t n;
  do {
    n = ::write(Fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err = base::PathErr("write", Path, errno);
  } else if (static_cast<size_t>(n) < value.size()) {
    err = std::make_shared<base::PathError>("write", Path, base::NewError("short write"));
  }
  if (opened_here) {
    auto cerr = Close();
    if (!err) err = cerr;
  }
  return err;
}

base::Error Attribute::WriteInt(int64_t value) { return Write(std::to_string(value)); }
base::Error Attribute::WriteUint64(uint64_t value) { return Write(std::to_string(value)); }

}  // namespace sysfs
