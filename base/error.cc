/*
 * Builds error chains and walks them. Each wrapping kind writes its own part of the message and
 * leaves the rest to ErrText, so a chain's text forms by recursion from the outermost error to the
 * root cause. Matching goes the same way: each link is compared by pointer first, then asked
 * through its own Is, where a system error number meets the generic file errors.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace base {

std::string ErrText(const Error& err) { return err ? err->Text() : "<nil>"; }

void PrintTo(const Error& err, std::ostream* os) { *os << ErrText(err); }

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e->Unwrap()) {
    if (e == target) return true;
    if (target && e->Is(target.get())) return true;
  }
  // Reached when no link matched: two nulls are equal, but a real error never matches a null
  // target.
  return err == nullptr && target == nullptr;
}

std::string WrapError::Text() const { return text_ + ": " + ErrText(cause_); }

Error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Error Wrap(Error cause, std::string text) {
  return std::make_shared<WrapError>(std::move(text), std::move(cause));
}

std::string Errno::Text() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(code_, buf, sizeof buf);
  // Lowers a lone capital, so "No such file" becomes "no such file", but leaves a first word that
  // opens with two capitals as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool Errno::Is(const ErrorBase* target) const {
  // Two values of the same number are the same error, as a bare ENOENT is matched by number.
  if (auto* other = dynamic_cast<const Errno*>(target)) return other->code_ == code_;
  // The generic errors are compared by address, so another error with the same text does not match
  // here.
  if (target == fs::ErrExist.get()) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == fs::ErrNotExist.get()) return code_ == ENOENT;
  if (target == fs::ErrPermission.get()) return code_ == EACCES || code_ == EPERM;
  return false;
}

Error ErrnoError(int code) { return std::make_shared<Errno>(code); }

std::string PathError::Text() const { return op + " " + path + ": " + ErrText(cause); }

std::string LinkError::Text() const {
  return op + " " + old_path + " " + new_path + ": " + ErrText(cause);
}

std::string SyscallError::Text() const { return name + ": " + ErrText(cause); }

Error PathErr(std::string op, std::string path, int code) {
  return std::make_shared<PathError>(std::move(op), std::move(path), ErrnoError(code));
}

// 0 also comes back for a non-null error without an Errno in its chain, so it does not prove
// success.
int ErrnoOf(const Error& err) {
  auto e = As<Errno>(err);
  return e ? e->code() : 0;
}

namespace fs {
const Error ErrExist = NewError("file already exists");
const Error ErrNotExist = NewError("file does not exist");
const Error ErrPermission = NewError("permission denied");
}  // namespace fs

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

}  // namespace base
