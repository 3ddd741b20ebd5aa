// The system's own error value, its numeric codes and the assertions.
//
// Every failure maps to an ExitCode: the administration tool exits with it and the REST error
// record carries it, so callers tell "not found", "busy" or "exists" apart by code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sprintf.h"

namespace core {

enum class ExitCode : int64_t {
  Ok = 0,
  Unknown = -1,
  Exist = 11,
  NotExist = 12,
  Attached = 13,
  NotAttached = 14,
  GenOutdated = 15,
  Permission = 16,
  InvParams = 17,
  EmptyConfig = 18,
  LunExist = 19,
  ObjectInUse = 20,
  ZeroLun = 21,
  Timeout = 22,
  Busy = 23,
  NotSupported = 24,
};

// The status a process ends with for a code: the code modulo 256 (Unknown gives 255).
int ExitStatus(ExitCode code);

// Message, code and wrapped cause. Immutable once made, so one value may be shared between
// tasks; an Unknown code is resolved from the cause on every call of Code(), never stored.
class TcmError final : public base::ErrorBase {
 public:
  TcmError(std::string s, ExitCode c, base::Error e) : S(std::move(s)), C(c), E(std::move(e)) {}

  // The message alone, or "%s; error: %v" with the cause.
  std::string Text() const override;
  base::Error Unwrap() const override { return E; }
  // The explicit code, or for Unknown the code of the cause.
  ExitCode Code() const;

  const std::string S;
  const ExitCode C;
  const base::Error E;
};

base::Error NewError(base::Error cause, ExitCode code, std::string text);
base::Error ErrorWithCode(ExitCode code, std::string text);
// Code Unknown: the error takes the code of its cause.
base::Error Error(base::Error cause, std::string text);

template <class... Args>
base::Error NewErrorf(base::Error cause, ExitCode code, std::string_view fmt, const Args&... args) {
  return NewError(std::move(cause), code, base::Sprintf(fmt, args...));
}
template <class... Args>
base::Error ErrorfWithCode(ExitCode code, std::string_view fmt, const Args&... args) {
  return NewError(nullptr, code, base::Sprintf(fmt, args...));
}
template <class... Args>
base::Error Errorf(base::Error cause, std::string_view fmt, const Args&... args) {
  return NewError(std::move(cause), ExitCode::Unknown, base::Sprintf(fmt, args...));
}

// Shared package errors, returned as they are (compare by identity or base::Is).
extern const base::Error ErrExist;         // 11 "Entry already exists"
extern const base::Error ErrNotExist;      // 12 "Entry doesn't exists"
extern const base::Error ErrBusy;          // 23 "Resource busy or locked"
extern const base::Error ErrNotSupported;  // 24 "Not supported"

// The exit code of any error: 0 for none, file and cluster errors by their numbers, a TcmError
// by Code(), everything else Unknown.
ExitCode Err2ExitCode(const base::Error& err);
inline ExitCode err2ExitCode(const base::Error& err) { return Err2ExitCode(err); }

bool IsNotExist(const base::Error& err);

// Writes "BUG: " and the message at the panic level of the program log, then aborts the calling
// task (base::AbortTask).
[[noreturn]] void BugMessage(const std::string& message);

template <class... Args>
[[noreturn]] void Bug(std::string_view fmt, const Args&... args) {
  BugMessage(base::Sprintf(fmt, args...));
}

template <class... Args>
void BugOn(bool cond, std::string_view fmt, const Args&... args) {
  if (cond) BugMessage(base::Sprintf(fmt, args...));
}

}  // namespace core
