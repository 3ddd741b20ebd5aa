// What every short-lived stand-in tool shares: the root prefix, fault rules, the command log and
// the one-line error on standard error.
//
//   int main(int argc, char** argv) {
//     return standin::common::ToolMain("blokk", argc, argv, [](standin::common::Tool& t) {
//       if (t.args().empty()) return t.Usage("no command");
//       ...
//       return t.Fail(1, "image missing");   // "blokk: image missing" on standard error
//     });
//   }
//
// Faults: <tool dir>/faults holds JSON lines {"match","action","count","exit","stderr","ms"}.
// "match" is a substring of the blank-joined arguments, or "*". The actions "fail" (wait ms,
// print stderr, exit with exit, default 1), "hang" (until killed) and "delay" (wait ms, then run
// normally) are applied here; any other action is the tool's own, handed to it in fault(). A
// rule applies count times (default 1, 0 = always); the first matching rule with runs left
// applies and is counted down under the file's lock.
//
// Command log: <tool dir>/commands.log gets one JSON line per run,
// {"t_start","t_end","argv","exit","stderr"}: realtime nanoseconds, the arguments after the
// program name (and after "--standin-root R"), with every password shown as "*".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "standin/common/paths.h"

namespace standin::common {

struct Fault {
  std::string match;
  std::string action;
  int count = 1;
  int exit = 1;
  std::string stderr_text;
  int64_t ms = 0;
};

// Takes the rule that applies to this run from a faults file, counting it down; none when the
// file is missing or no rule matches.
base::Result<std::optional<Fault>> TakeFault(const std::string& faults_file,
                                             const std::vector<std::string>& args);

class Tool {
 public:
  Tool(std::string name, ToolArgs args) : name_(std::move(name)), args_(std::move(args)) {}

  const std::string& name() const { return name_; }
  const std::string& root() const { return args_.root; }
  const std::vector<std::string>& args() const { return args_.args; }
  // A path the tool reaches by itself, under the root.
  std::string Path(std::string_view abs) const { return Rooted(args_.root, abs); }
  // /var/lib/orvane-standin/<tool> (under the root).
  std::string Dir() const { return ToolDir(args_.root, name_); }
  std::string Shared() const { return SharedDir(args_.root); }
  // A rule of the tool's own that applies to this run.
  const std::optional<Fault>& fault() const { return fault_; }

  // "<tool>: <what>" on standard error; returns code.
  int Fail(int code, const std::string& what);
  int Usage(const std::string& what) { return Fail(2, what); }
  // Writes text to standard error as it is, and keeps it for the command log.
  void Stderr(const std::string& text);
  const std::string& stderr_text() const { return stderr_; }
  // Realtime nanoseconds when the run started.
  int64_t t_start() const { return t_start_; }

 private:
  friend int ToolMain(std::string_view, int, char**, const std::function<int(Tool&)>&,
                      const std::function<void(Tool&, int)>&);
  int64_t t_start_ = 0;
  std::string name_;
  ToolArgs args_;
  std::optional<Fault> fault_;
  std::string stderr_;
};

// after, when given, runs once the exit status is known (also after a "fail" rule), before the
// command log line is written.
int ToolMain(std::string_view name, int argc, char** argv, const std::function<int(Tool&)>& body,
             const std::function<void(Tool&, int)>& after = nullptr);

// Blocks the calling thread for ms milliseconds.
void SleepMs(int64_t ms);

}  // namespace standin::common
