// How a daemon ends: the status its last log line names is the status it exits with, and a
// start that fails before the daemon has its log file says so on standard error only: that file
// may be another instance's (a second start refused by the node's lock).
//
//   if (auto err = m.Start(ctx)) core::FailDaemon(err);  // exits 255
//   core::ExitDaemon(0);
#pragma once

#include <functional>

#include "base/error.h"

namespace core {

// The exit status of a daemon that ends with `code`: 0 for 0, else 255.
int DaemonStatus(int code);

// Logs "Exited with code %d" with the status at info level and ends the process with it.
[[noreturn]] void ExitDaemon(int code);

// From now on a fatal log line, which ends the process with status 1, is followed by
// "Exited with code 1" as ExitDaemon logs it. Called once at a daemon's start.
void LogExitOnFatal();

// A failed start. With the log file set up (SetLogFile was called, whatever its outcome): the
// storage library's queued lines, then the error at error level, its text on standard error,
// `after_text` when given, and ExitDaemon(-1). Before that: the error's text on standard error,
// `after_text`, and status 255, nothing logged.
[[noreturn]] void FailDaemon(const base::Error& err, const std::function<void()>& after_text = {});

}  // namespace core
