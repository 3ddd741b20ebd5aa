/*
 * Turns errors of several kinds into one numeric code and builds the error value that carries it.
 * Err2ExitCode picks a branch by the dynamic type of the outermost error: file and link errors go
 * by their cause, cluster errors by comparison with known values, and a TcmError answers for
 * itself. That last branch can call back into Err2ExitCode, so a code travels up through a chain
 * of wrappers.
 */
#include "pkg/core/errors.h"

#include <cerrno>

#include "base/process.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/log.h"

namespace core {

namespace {

// The error inside a file, link or system-call error; any other error is its own.
base::Error UnderlyingError(const base::Error& err) {
  if (auto p = std::dynamic_pointer_cast<const base::PathError>(err)) return p->cause;
  if (auto l = std::dynamic_pointer_cast<const base::LinkError>(err)) return l->cause;
  if (auto s = std::dynamic_pointer_cast<const base::SyscallError>(err)) return s->cause;
  return err;
}

// The code stays 0 when the cause is not an Errno, so only the comparisons with the base::fs
// values can match then. ENOTEMPTY counts as Exist: removing a directory that still has entries
// gives 11.
ExitCode OsErr2ExitCode(const base::Error& err) {
  base::Error u = UnderlyingError(err);
  int code = 0;
  if (auto e = std::dynamic_pointer_cast<const base::Errno>(u)) code = e->code();
  if (code == EEXIST || code == ENOTEMPTY || u == base::fs::ErrExist) return ExitCode::Exist;
  if (code == ENOENT || u == base::fs::ErrNotExist) return ExitCode::NotExist;
  if (code == EACCES || code == EPERM || u == base::fs::ErrPermission) {
    return ExitCode::Permission;
  }
  if (code == EBUSY) return ExitCode::Busy;
  return ExitCode::Unknown;
}

ExitCode DwexErr2ExitCode(const dwex_io::dwexerr::Error& err) {
  namespace dw = dwex_io::dwexerr;
  if (err == *dw::ErrExists) return ExitCode::Exist;
  if (err == *dw::ErrNotFound) return ExitCode::NotExist;
  if (err == *dw::ErrMDSKVStoreGenOutdated) return ExitCode::GenOutdated;
  return ExitCode::Unknown;
}

}  // namespace

int ExitStatus(ExitCode code) { return static_cast<int>(static_cast<uint64_t>(code) & 0xff); }

std::string TcmError::Text() const {
  if (E == nullptr) return S;
  return base::Sprintf("%s; error: %v", S, E);
}

// An explicit code hides the cause's code. Two Unknown wrappers around a PathError with ENOENT
// recurse down to it and give 12; Unknown without a cause stays Unknown.
ExitCode TcmError::Code() const {
  if (C == ExitCode::Unknown && E != nullptr) return Err2ExitCode(E);
  return C;
}

base::Error NewError(base::Error cause, ExitCode code, std::string text) {
  return std::make_shared<const TcmError>(std::move(text), code, std::move(cause));
}

base::Error ErrorWithCode(ExitCode code, std::string text) {
  return NewError(nullptr, code, std::move(text));
}

base::Error Error(base::Error cause, std::string text) {
  return NewError(std::move(cause), ExitCode::Unknown, std::move(text));
}

// These are built during static initialisation, so initialisers in other source files must not
// depend on them.
const base::Error ErrExist = ErrorWithCode(ExitCode::Exist, "Entry already exists");
const base::Error ErrNotExist = ErrorWithCode(ExitCode::NotExist, "Entry doesn't exists");
const base::Error ErrBusy = ErrorWithCode(ExitCode::Busy, "Resource busy or locked");
const base::Error ErrNotSupported = ErrorWithCode(ExitCode::NotSupported, "Not supported");

ExitCode Err2ExitCode(const base::Error& err) {
  if (err == nullptr) return ExitCode::Ok;
  const base::ErrorBase* e = err.get();
  if (dynamic_cast<const base::PathError*>(e) != nullptr ||
      dynamic_cast<const base::LinkError*>(e) != nullptr) {
    return OsErr2ExitCode(err);
  }
  if (auto t = dynamic_cast<const TcmError*>(e)) return t->Code();
  if (auto d = dynamic_cast<const dwex_io::dwexerr::Error*>(e)) return DwexErr2ExitCode(*d);
  return ExitCode::Unknown;
}

// False for null, which maps to Ok, and for a not-found cause wrapped under a different explicit
// code.
bool IsNotExist(const base::Error& err) { return Err2ExitCode(err) == ExitCode::NotExist; }

void BugMessage(const std::string& message) {
  std::string line = "BUG: " + message;
  // The program log writes to standard error until its file is set up.
  Log().Print(base::Level::kPanic, line);
  // Must come after the log call, since control does not return from here.
  base::AbortTask(line);
}

}  // namespace core
