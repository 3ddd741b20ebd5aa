// Errors are values: a shared pointer to an immutable error, null for success.
// Causes are wrapped, never flattened, so callers can match a sentinel or a kind anywhere in the
// chain (Is / As), the way the error codes of the system are resolved.
//
// Error and Result are [[nodiscard]]: a call whose error nobody looks at does not build. Drop one
// on purpose with base::IgnoreError(expr) and say why beside it.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace base {

class ErrorBase;

// A shared pointer to an immutable error, used as one: compared with nullptr, dereferenced with
// ->, shared, cast with std::dynamic_pointer_cast. It adds only the [[nodiscard]].
class [[nodiscard]] Error : public std::shared_ptr<const ErrorBase> {
 public:
  using Ptr = std::shared_ptr<const ErrorBase>;
  using Ptr::Ptr;
  Error() = default;
  Error(const Ptr& p) : Ptr(p) {}        // NOLINT: implicit, like the pointer it stands for
  Error(Ptr&& p) : Ptr(std::move(p)) {}  // NOLINT
};

// Test output shows the error's text.
void PrintTo(const Error& err, std::ostream* os);

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or null.
  virtual Error Unwrap() const { return nullptr; }
  // Lets an error claim equality with a sentinel it is not identical to (Errno(ENOENT) is
  // fs::ErrNotExist).
  virtual bool Is(const ErrorBase* /*target*/) const { return false; }
};

// Go-style pair of a value and an error. Several operations return both (a partial value plus the
// error that cut it short), so this is not an "expected".
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
  bool ok() const { return err == nullptr; }
};

// Marks an error dropped on purpose, so that a reader (and grep) finds every such place. Say why
// beside it:
//   base::IgnoreError(kv_->Close(ctx));  // shutting down: nobody to tell
inline void IgnoreError(const Error& /*err*/) {}
template <class T>
void IgnoreError(const Result<T>& /*r*/) {}

// Text of an error, "<nil>" for none.
std::string ErrText(const Error& err);

// True when target is err or any of its causes (identity, or the error's own Is).
bool Is(const Error& err, const Error& target);

// The first error in the chain of the given kind, or null.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  for (Error e = err; e; e = e->Unwrap()) {
    if (auto p = std::dynamic_pointer_cast<const T>(e)) return p;
  }
  return nullptr;
}

// Plain text error, no code.
class PlainError : public ErrorBase {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// "text: cause".
class WrapError : public ErrorBase {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

Error NewError(std::string text);
Error Wrap(Error cause, std::string text);

// A bare system error number. Its text is the C library's, starting in lower case. It matches
// (Is) any Errno of the same number and the generic file-layer errors of its kind.
class Errno : public ErrorBase {
 public:
  explicit Errno(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Text() const override;
  bool Is(const ErrorBase* target) const override;

 private:
  int code_;
};

Error ErrnoError(int code);

// "op path: cause" (file operation).
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op(std::move(op)), path(std::move(path)), cause(std::move(cause)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause; }
  std::string op, path;
  Error cause;
};

// "op old new: cause" (link or rename).
class LinkError : public ErrorBase {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error cause)
      : op(std::move(op)),
        old_path(std::move(old_path)),
        new_path(std::move(new_path)),
        cause(std::move(cause)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause; }
  std::string op, old_path, new_path;
  Error cause;
};

// "name: cause" (a system call outside a file operation).
class SyscallError : public ErrorBase {
 public:
  SyscallError(std::string name, Error cause) : name(std::move(name)), cause(std::move(cause)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause; }
  std::string name;
  Error cause;
};

// Shorthands for the file layer: PathError{op, path, Errno(code)}.
Error PathErr(std::string op, std::string path, int code);

// The first system error number in the chain, or 0.
int ErrnoOf(const Error& err);

namespace fs {
// Generic file-layer errors; Errno values match them through Is.
extern const Error ErrExist;       // "file already exists"
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrPermission;  // "permission denied"
}  // namespace fs

// Errors of a cancelled or expired context.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace base
