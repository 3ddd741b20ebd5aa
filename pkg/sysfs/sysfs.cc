/*
 * Moves whole values between a file and memory through a base::FileTree handle. Fd is the shared
 * state: at 0, Read and Write open the file themselves and close it again, otherwise they use the
 * caller's handle and leave it open. Offsets are passed explicitly, so a kept handle needs no
 * rewinding. The number methods are decimal conversions on top of Read and Write.
 */
#include "pkg/sysfs/sysfs.h"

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

// The result is a view into the caller's text, which must outlive it. For " 12\n" b is 1 and the
// last kept index 2, so the length is 2-1+1=2.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Moving from an attribute sets its Fd to 0, so only the new owner closes the handle.
Attribute::~Attribute() {
  base::IgnoreError(Close());  // nobody to tell here: a caller who cares closes first
}

bool Attribute::Exists() const {
  base::FileStat st;
  // Other failures, such as a directory that may not be searched, count as existing.
  return tree_->Stat(Path, &st) != ENOENT;
}

base::Error Attribute::OpenMode(base::FileTree::Mode mode) {
  int handle = 0;
  if (const int code = tree_->Open(Path, mode, &handle)) {
    Fd = 0;
    return base::PathErr("open", Path, code);
  }
  // The tree must not hand out 0, which would read as closed.
  Fd = handle;
  return nullptr;
}

base::Error Attribute::Open() { return OpenMode(base::FileTree::Mode::ReadWrite); }
base::Error Attribute::OpenRO() { return OpenMode(base::FileTree::Mode::Read); }
base::Error Attribute::OpenWO() { return OpenMode(base::FileTree::Mode::Write); }

base::Error Attribute::Close() {
  if (Fd == 0) return nullptr;
  const int code = tree_->Close(Fd);
  // Cleared before the code is checked, so a failed close is not repeated on a number that may by
  // then belong to another file.
  Fd = 0;
  if (code != 0) return base::PathErr("close", Path, code);
  return nullptr;
}

base::Result<std::string> Attribute::Read(Until until) {
  const bool opened_here = Fd == 0;
  if (opened_here) {
    if (auto err = OpenRO()) return {"", err};
  }
  std::string out;
  base::Error err;
  char buf[kAttributePage];
  const size_t piece = until == Until::kShortRead ? sizeof(buf) : minRead;
  while (true) {
    size_t n = 0;
    // The text gathered so far gives the next offset: 1543 bytes arrive in minRead pieces as 512,
    // 512, 512, 7 and then 0.
    if (const int code = tree_->ReadAt(Fd, static_cast<int64_t>(out.size()), buf, piece, &n)) {
      err = base::PathErr("read", Path, code);
      break;
    }
    out.append(buf, n);
    // With kShortRead a text of exactly 4096 bytes fills the buffer and needs another read; one of
    // 4101 ends after the 5-byte piece.
    if (n == 0 || (until == Until::kShortRead && n < piece)) break;
  }
  if (opened_here) {
    auto cerr = Close();
    // The first error wins; a close error counts only if the reading went well.
    if (!err) err = cerr;
  }
  return {std::move(out), err};
}

base::Result<int64_t> Attribute::ReadInt() {
  auto [text, err] = Read();
  if (err) return {0, err};
  std::string_view digits = text;
  // from_chars takes no leading plus, so it is removed by hand.
  const bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // One sign at most: "+-5" is no number.
  if (digits.empty() || (digits[0] == '-' && (plus || digits.size() == 1))) {
    ec = std::errc::invalid_argument;
  }
  // from_chars stops at the first non-digit and calls that success: "0x10" would give 0 without
  // this check.
  if (ec == std::errc() && ptr != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return {0, NumError("ReadInt", text, ec)};
  return {v, nullptr};
}

base::Result<uint64_t> Attribute::ReadUint64() {
  auto [text, err] = Read();
  if (err) return {0, err};
  std::string_view digits = TrimSpace(text);
  uint64_t v = 0;
  // Unlike in ReadInt, a plus is not removed, so "+7" is refused.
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
  base::Error err;
  size_t n = 0;
  if (const int code = tree_->WriteAt(Fd, 0, value, &n)) {
    err = base::PathErr("write", Path, code);
  } else if (n < value.size()) {
    // The rest is not sent in a second call, which a kernel attribute would take as a new value.
    // No system error number exists here, so the error is built by hand.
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
