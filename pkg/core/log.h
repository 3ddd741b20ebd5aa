// The program log: one process-wide logger every part of a program writes through.
//
// It writes to standard error until SetLogFile points it at a rotating file. Ending the process
// through base::ExitProcess flushes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/rotating_file.h"
#include "base/sprintf.h"

namespace core {

base::Logger& Log();

// Sends the program log to path, rotated at 50 MB into 10 gzip-compressed backups. On failure
// the log stays where it was and the error says why. rotation carries the size, backup count
// and clock; its path is replaced by path.
base::Error SetLogFile(const std::string& path, base::RotatingFileOptions rotation = {});
// Whether SetLogFile was called, whatever its outcome (on failure the log stays where it was).
bool LogFileSetUp();

// The program log's level for a configured level: 0 error, 1 warning, 2 info, anything else
// (the default 7 and negative values included) debug.
base::Level LogLevelOf(int64_t n);
// Sets the program log's level from a configured level (see LogLevelOf).
void SetLogLevel(int64_t n);

// The level of a failure that is answered or handed back to a caller: a Busy refusal is the
// normal flow of callers that ask again (info), anything else an error.
base::Level FailureLevel(const base::Error& err);
// Logs such a failure at its FailureLevel; the line is the format and its arguments.
template <class... A>
void LogFailure(const base::Error& err, std::string_view fmt, const A&... args) {
  const base::Level level = FailureLevel(err);
  if (Log().Enabled(level)) Log().Print(level, base::Sprintf(fmt, args...));
}

// Lines the storage library hands over are written through this entry (component="orvane"),
// at the program level LibraryLevelOf gives for the library's own level.
base::Entry LibraryLogEntry();
base::Level LibraryLevelOf(int64_t library_level);

}  // namespace core
