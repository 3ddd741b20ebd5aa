/*
 * Formats log records as single lines and passes them to a replaceable writer, and carries out the
 * endings that panic and fatal records require. A record passes the level check, then Emit takes
 * the current writer and clock under the logger's lock, and formats and writes with the lock
 * released. Entries hold a copy of their fields and go through the same path. A fatal record also
 * runs a process-wide hook before the process exits.
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "base/fatal_epilogue.h"
#include "base/process.h"

namespace base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

// write may take only part of the data, so the loop goes on with the remainder, and a call
// interrupted by a signal is repeated. The lock spans the whole loop to keep other lines out of
// the gaps.
Error FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::make_shared<SyscallError>("write", ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

std::shared_ptr<LogWriter> StderrWriter() {
  // Allocated once and never destroyed, so logging still works while static objects are being torn
  // down. Every caller gets the same writer, which EmitFatal relies on when it compares pointers.
  static const auto* writer = new std::shared_ptr<LogWriter>(std::make_shared<FdWriter>(2));
  return *writer;
}

// Spaces, "=", quotes, control characters and all non-ASCII bytes call for quoting. An empty value
// does not, and appears as "key=" with nothing after it.
bool NeedsQuoting(std::string_view value) {
  for (const char ch : value) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                       ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

namespace {

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

}  // namespace

std::string FormatLogLine(const Time& time, Level level, std::string_view msg,
                          const LogFields& fields) {
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  AppendField(out, "time", time.FormatRFC3339Nano());
  // Comes after the time, so it is preceded by a space: LogCapture::LevelsOf searches for "
  // level=" and takes the first match.
  AppendField(out, "level", LevelName(level));
  if (!msg.empty()) AppendField(out, "msg", msg);
  LogFields renamed;
  const LogFields* shown = &fields;
  // The map is copied only when a reserved name is present; otherwise the caller's fields are used
  // as they are.
  if (fields.contains("time") || fields.contains("level") || fields.contains("msg")) {
    for (const auto& [k, v] : fields) {
      const bool reserved = k == "time" || k == "level" || k == "msg";
      renamed.emplace(reserved ? "fields." + k : k, v);
    }
    shown = &renamed;
  }
  for (const auto& [k, v] : *shown) AppendField(out, k, v);
  out += '\n';
  return out;
}

// Null options are replaced by defaults here and in the setters, so output_ and now_ are never
// null and Emit can use them unchecked.
Logger::Logger(LoggerOptions options)
    : level_(options.level),
      output_(options.output ? std::move(options.output) : StderrWriter()),
      now_(std::make_shared<const std::function<Time()>>(
          options.now ? std::move(options.now) : std::function<Time()>(&Time::Now))) {}

void Logger::SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

Level Logger::GetLevel() const { return level_.load(std::memory_order_relaxed); }

bool Logger::Enabled(Level level) const {
  // Levels grow less severe as their value rises: with kInfo set, kWarning passes and kDebug does
  // not. The first test keeps fatal lines even when the level is kPanic.
  return level <= Level::kFatal || level <= level_.load(std::memory_order_relaxed);
}

void Logger::SetOutput(std::shared_ptr<LogWriter> output) {
  if (!output) output = StderrWriter();
  std::lock_guard lock(mu_);
  // After the swap the parameter holds the old writer, which is released only once the lock is
  // gone, so its destructor does not run under mu_.
  output_.swap(output);
}

std::shared_ptr<LogWriter> Logger::GetOutput() const {
  std::lock_guard lock(mu_);
  return output_;
}

void Logger::SetNow(std::function<Time()> now) {
  auto fn = std::make_shared<const std::function<Time()>>(now ? std::move(now)
                                                              : std::function<Time()>(&Time::Now));
  std::lock_guard lock(mu_);
  now_ = std::move(fn);
}

Error Logger::Flush() const { return GetOutput()->Flush(); }

Entry Logger::WithField(std::string key, const Arg& value) const {
  return Entry(this, {}).WithField(std::move(key), value);
}

Entry Logger::WithFields(LogFields fields) const { return Entry(this, std::move(fields)); }

Entry Logger::WithError(const Error& err) const { return Entry(this, {}).WithError(err); }

void Logger::Print(Level level, std::string_view msg) const {
  if (Enabled(level)) Emit(level, {}, msg);
}

// Does not check the level; callers do that first. The shared pointers copied under the lock keep
// the writer and clock alive if another thread replaces them meanwhile, and a slow write does not
// block the setters.
void Logger::Emit(Level level, const LogFields& fields, std::string_view msg) const {
  std::shared_ptr<LogWriter> out;
  std::shared_ptr<const std::function<Time()>> now;
  {
    std::lock_guard lock(mu_);
    out = output_;
    now = now_;
  }
  const std::string line = FormatLogLine((*now)(), level, msg, fields);
  if (Error err = out->Write(line)) {
    // The line is lost; say so where someone may still see it.
    const std::string note = "Failed to write to log, " + ErrText(err) + "\n";
    IgnoreError(StderrWriter()->Write(note));  // stderr was the last place to tell
  }
}

void Logger::EmitPanic(const LogFields& fields, const std::string& msg) const {
  Emit(Level::kPanic, fields, msg);
  IgnoreError(Flush());  // the task ends next: nobody left to tell
  AbortTask(msg);
}

namespace {

std::mutex fatal_epilogue_mu;
std::shared_ptr<const std::function<void(int)>> fatal_epilogue;

}  // namespace

void SetFatalEpilogue(std::function<void(int status)> fn) {
  auto shared = fn ? std::make_shared<const std::function<void(int)>>(std::move(fn)) : nullptr;
  std::lock_guard lock(fatal_epilogue_mu);
  fatal_epilogue = std::move(shared);
}

namespace internal {

void RunFatalEpilogue(int status) {
  std::shared_ptr<const std::function<void(int)>> fn;
  {
    std::lock_guard lock(fatal_epilogue_mu);
    fn = fatal_epilogue;
  }
  // Called with the lock released, so the hook may itself call SetFatalEpilogue without deadlock.
  if (fn) (*fn)(status);
}

}  // namespace internal

// The hook runs before the flush, so that lines it logs through this logger are flushed too.
void Logger::EmitFatal(const LogFields& fields, const std::string& msg) const {
  constexpr int kStatus = 1;
  Emit(Level::kFatal, fields, msg);
  internal::RunFatalEpilogue(kStatus);
  IgnoreError(Flush());  // the process ends next: nobody left to tell
  // Whoever started the program sees why it ended, not only a reader of its log file.
  std::shared_ptr<LogWriter> out = GetOutput();
  // Skipped when the log already goes to the shared standard error writer, which would show the
  // line twice.
  if (out != StderrWriter()) {
    std::shared_ptr<const std::function<Time()>> now;
    {
      std::lock_guard lock(mu_);
      now = now_;
    }
    IgnoreError(StderrWriter()->Write(FormatLogLine((*now)(), Level::kFatal, msg, fields)));
  }
  ExitProcess(kStatus);
}

Entry Entry::WithField(std::string key, const Arg& value) const {
  // Works on a copy, so the original entry keeps its fields and can be reused. A key that is
  // already present gets the new value.
  Entry e = *this;
  e.fields_[std::move(key)] = FormatArgs("%v", &value, 1);
  return e;
}

Entry Entry::WithFields(const LogFields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.fields_[k] = v;
  return e;
}

Entry Entry::WithError(const Error& err) const { return WithField("error", Arg(err)); }

void Entry::Print(Level level, std::string_view msg) const {
  if (logger_->Enabled(level)) logger_->Emit(level, fields_, msg);
}

}  // namespace base
