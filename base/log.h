// Leveled key=value logging.
//
// One line per call: time="..." level=... msg="..." then the line's fields sorted by name. A
// value is quoted (Go %q escapes) when it holds anything but letters, digits and -._/@^+, so a
// message can never break a line in two. Every line reaches the writer whole, from any thread.
//
// The same core serves every logger of the process (the program log, the HA library's own
// standard-error logger); each is a Logger instance, and an Entry adds fixed fields to it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/time.h"

namespace base {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug };

// "panic", "fatal", "error", "warning", "info", "debug".
std::string_view LevelName(Level level);

// Where whole lines go.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // data is one or more whole lines, each ending in a newline.
  virtual Error Write(std::string_view data) = 0;
  virtual Error Flush() { return nullptr; }
};

// Writes to a file descriptor it does not own (unbuffered, so nothing is lost on _exit). Writes
// through one writer never interleave: a pipe splits a write past PIPE_BUF, so each write
// holds the writer's lock to its end.
class FdWriter : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
  std::mutex mu_;
};

// The process's standard error.
std::shared_ptr<LogWriter> StderrWriter();

// Sorted by name, as the line shows them.
using LogFields = std::map<std::string, std::string, std::less<>>;

// True when the value must be written quoted.
bool NeedsQuoting(std::string_view value);
// One formatted line with its newline. Fields named "time", "level" or "msg" are shown as
// "fields.time" etc. so they cannot pass for the line's own.
std::string FormatLogLine(const Time& time, Level level, std::string_view msg,
                          const LogFields& fields);

class Entry;

struct LoggerOptions {
  Level level = Level::kInfo;
  std::shared_ptr<LogWriter> output;  // null: standard error
  std::function<Time()> now;          // null: Time::Now
};

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level);
  Level GetLevel() const;
  // Panic and fatal lines are always written.
  bool Enabled(Level level) const;

  // The previous output is kept alive by lines being written to it and released after them.
  void SetOutput(std::shared_ptr<LogWriter> output);
  std::shared_ptr<LogWriter> GetOutput() const;
  void SetNow(std::function<Time()> now);
  Error Flush() const;

  Entry WithField(std::string key, const Arg& value) const;
  Entry WithFields(LogFields fields) const;
  Entry WithError(const Error& err) const;  // the field "error"

  // Writes the line when its level is enabled. Never ends anything, even at panic or fatal level
  // (the caller does that: Bug writes its line and then aborts the task itself).
  void Print(Level level, std::string_view msg) const;

  // A panic line aborts the calling task (base::AbortTask) after it is written.
  template <class... A>
  [[noreturn]] void Panicf(std::string_view fmt, const A&... args) const;
  // A fatal line ends the process with status 1 after it is written and the output flushed.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... args) const;
  template <class... A>
  void Errorf(std::string_view fmt, const A&... args) const;
  template <class... A>
  void Warningf(std::string_view fmt, const A&... args) const;
  template <class... A>
  void Infof(std::string_view fmt, const A&... args) const;
  template <class... A>
  void Debugf(std::string_view fmt, const A&... args) const;

 private:
  friend class Entry;
  void Emit(Level level, const LogFields& fields, std::string_view msg) const;
  [[noreturn]] void EmitPanic(const LogFields& fields, const std::string& msg) const;
  [[noreturn]] void EmitFatal(const LogFields& fields, const std::string& msg) const;

  std::atomic<Level> level_;
  mutable std::mutex mu_;  // guards output_ and now_
  std::shared_ptr<LogWriter> output_;
  std::shared_ptr<const std::function<Time()>> now_;
};

// A logger with fixed fields. Must not outlive its Logger.
class Entry {
 public:
  Entry(const Logger* logger, LogFields fields) : logger_(logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, const Arg& value) const;
  Entry WithFields(const LogFields& fields) const;
  Entry WithError(const Error& err) const;
  const LogFields& fields() const { return fields_; }
  const Logger& logger() const { return *logger_; }
  bool Enabled(Level level) const { return logger_->Enabled(level); }

  void Print(Level level, std::string_view msg) const;

  template <class... A>
  [[noreturn]] void Panicf(std::string_view fmt, const A&... args) const {
    logger_->EmitPanic(fields_, Sprintf(fmt, args...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... args) const {
    logger_->EmitFatal(fields_, Sprintf(fmt, args...));
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... args) const {
    Logf(Level::kError, fmt, args...);
  }
  template <class... A>
  void Warningf(std::string_view fmt, const A&... args) const {
    Logf(Level::kWarning, fmt, args...);
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... args) const {
    Logf(Level::kInfo, fmt, args...);
  }
  template <class... A>
  void Debugf(std::string_view fmt, const A&... args) const {
    Logf(Level::kDebug, fmt, args...);
  }

 private:
  template <class... A>
  void Logf(Level level, std::string_view fmt, const A&... args) const {
    if (logger_->Enabled(level)) logger_->Emit(level, fields_, Sprintf(fmt, args...));
  }

  const Logger* logger_;
  LogFields fields_;
};

template <class... A>
void Logger::Panicf(std::string_view fmt, const A&... args) const {
  EmitPanic({}, Sprintf(fmt, args...));
}
template <class... A>
void Logger::Fatalf(std::string_view fmt, const A&... args) const {
  EmitFatal({}, Sprintf(fmt, args...));
}
template <class... A>
void Logger::Errorf(std::string_view fmt, const A&... args) const {
  if (Enabled(Level::kError)) Emit(Level::kError, {}, Sprintf(fmt, args...));
}
template <class... A>
void Logger::Warningf(std::string_view fmt, const A&... args) const {
  if (Enabled(Level::kWarning)) Emit(Level::kWarning, {}, Sprintf(fmt, args...));
}
template <class... A>
void Logger::Infof(std::string_view fmt, const A&... args) const {
  if (Enabled(Level::kInfo)) Emit(Level::kInfo, {}, Sprintf(fmt, args...));
}
template <class... A>
void Logger::Debugf(std::string_view fmt, const A&... args) const {
  if (Enabled(Level::kDebug)) Emit(Level::kDebug, {}, Sprintf(fmt, args...));
}

}  // namespace base
