/*
 * Keeps the one logger behind Log(), built on first use, and the flag that says a log file was
 * asked for. The setters reach the logger through Log(), so whichever runs first creates it, and
 * program and library levels both go through LogLevelOf.
 */
#include "pkg/core/log.h"

#include <atomic>
#include <utility>

#include "base/process.h"
#include "pkg/core/errors.h"

namespace core {
namespace {

std::atomic<bool> log_file_set_up{false};

}  // namespace

base::Logger& Log() {
  // Never destroyed: tasks may log until the process ends with _exit.
  static base::Logger* logger = [] {
    auto* l = new base::Logger(base::LoggerOptions{});
    // Added on the first Log() call. Exit hooks run latest first, so code whose own hook still
    // writes lines must call Log() before adding it.
    base::AddExitHook([l] { base::IgnoreError(l->Flush()); });  // exiting: nobody to tell
    return l;
  }();
  return *logger;
}

base::Error SetLogFile(const std::string& path, base::RotatingFileOptions rotation) {
  log_file_set_up = true;
  rotation.path = path;
  auto [file, err] = base::RotatingFile::Open(std::move(rotation));
  if (err) return Errorf(err, "Failed to open log file %s", path);
  // Reached only with an open file, so a failed open leaves the previous output untouched.
  Log().SetOutput(std::move(file));
  return nullptr;
}

bool LogFileSetUp() { return log_file_set_up; }

base::Level LogLevelOf(int64_t n) {
  switch (n) {
    case 0:
      return base::Level::kError;
    case 1:
      return base::Level::kWarning;
    case 2:
      return base::Level::kInfo;
    default:
      return base::Level::kDebug;
  }
}

void SetLogLevel(int64_t n) { Log().SetLevel(LogLevelOf(n)); }

base::Level FailureLevel(const base::Error& err) {
  return Err2ExitCode(err) == ExitCode::Busy ? base::Level::kInfo : base::Level::kError;
}

base::Entry LibraryLogEntry() { return Log().WithField("component", "orvane"); }

base::Level LibraryLevelOf(int64_t library_level) { return LogLevelOf(library_level); }

}  // namespace core
