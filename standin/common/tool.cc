/*
 * Carries one tool run from argument parsing to the command log. ToolMain builds a Tool, creates
 * its directory, lets TakeFault pick and count down a rule, and then fails, hangs, or calls the
 * body, at once or after a delay. Text written through Fail, Usage or Stderr is also gathered in
 * the Tool, so the log line at the end can repeat it. The optional hook runs after the exit status
 * is known and before that line.
 */
#include "standin/common/tool.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/runner.h"
#include "base/sprintf.h"
#include "standin/common/state.h"

namespace standin::common {

using json = nlohmann::json;

namespace {

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += " ";
    out += a;
  }
  return out;
}

}  // namespace

base::Result<std::optional<Fault>> TakeFault(const std::string& faults_file,
                                             const std::vector<std::string>& args) {
  // Exclusive from the first read: the count is read and written back under one lock, or two runs
  // could both take a rule's last use.
  auto [f, err] = LockedFile::Open(faults_file, LockedFile::Lock::kExclusive, false);
  if (err) {
    if (base::ErrnoOf(err) == ENOENT) return {std::nullopt, nullptr};
    return {std::nullopt, err};
  }
  auto [text, rerr] = f->ReadAll();
  if (rerr) return {std::nullopt, rerr};
  const std::string joined = Join(args);
  std::vector<json> rules;
  std::istringstream in(text);
  std::string line;
  std::optional<Fault> taken;
  bool changed = false;
  // Reading goes on after a rule is taken, because Replace rewrites the whole file and needs the
  // later rules too. Blank lines are skipped here, so a rewrite drops them.
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json r = json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
      return {std::nullopt, base::Errorf("%s: bad rule %q", faults_file, line)};
    }
    if (!taken) try {
        Fault fault;
        fault.match = r.value("match", std::string("*"));
        fault.action = r.value("action", std::string("fail"));
        fault.count = r.value("count", 1);
        fault.exit = r.value("exit", 1);
        fault.stderr_text = r.value("stderr", std::string());
        fault.ms = r.value("ms", int64_t{0});
        bool matches = fault.match == "*" || joined.find(fault.match) != std::string::npos;
        // A counted rule that ran out stays in the file with count -1, so the file keeps its
        // history and the rule never applies again.
        if (matches && fault.count >= 0) {
          taken = fault;
          if (fault.count > 0) {
            // Storing 0 would turn a spent rule into one that applies forever, hence -1: a count
            // of 2 becomes 1, then -1. A count of 0 is left as it is and causes no rewrite.
            r["count"] = fault.count > 1 ? fault.count - 1 : -1;
            changed = true;
          }
        }
      } catch (const json::exception& e) {
        return {std::nullopt, base::Errorf("%s: bad rule %q: %s", faults_file, line, e.what())};
      }
    rules.push_back(std::move(r));
  }
  if (changed) {
    std::string out;
    for (const auto& r : rules) out += r.dump() + "\n";
    if (auto werr = f->Replace(out)) return {std::nullopt, werr};
  }
  return {taken, nullptr};
}

int Tool::Fail(int code, const std::string& what) {
  Stderr(name_ + ": " + what + "\n");
  return code;
}

void Tool::Stderr(const std::string& text) {
  stderr_ += text;
  std::cerr << text << std::flush;
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int ToolMain(std::string_view name, int argc, char** argv, const std::function<int(Tool&)>& body,
             const std::function<void(Tool&, int)>& after) {
  const int64_t t_start = RealtimeNs();
  auto [parsed, perr] = ParseToolArgs(argc, argv);
  Tool tool{std::string(name), parsed};
  tool.t_start_ = t_start;
  if (perr) return tool.Usage(base::ErrText(perr));

  int code = 0;
  const std::string dir = tool.Dir();
  // Without the directory there is nowhere to log, so this failure skips both the hook and the log
  // line.
  if (auto err = MakeDirs(dir)) {
    code = tool.Fail(1, base::ErrText(err));
  } else {
    auto [fault, ferr] = TakeFault(dir + "/faults", tool.args());
    if (ferr) {
      code = tool.Fail(1, base::ErrText(ferr));
    } else if (fault && fault->action == "fail") {
      SleepMs(fault->ms);
      std::string text = fault->stderr_text;
      if (!text.empty() && text.back() != '\n') text += "\n";
      tool.Stderr(text);
      code = fault->exit;
    } else if (fault && fault->action == "hang") {
      while (true) ::pause();
    } else {
      if (fault && fault->action == "delay") {
        SleepMs(fault->ms);
      } else {
        tool.fault_ = fault;
      }
      code = body(tool);
    }
    std::cout << std::flush;
    if (after) after(tool, code);
    json line = {{"t_start", t_start},
                 {"t_end", RealtimeNs()},
                 {"argv", base::MaskSecrets(tool.args())},
                 {"exit", code},
                 {"stderr", base::MaskSecretsText(tool.stderr_text())}};
    // By default dump throws on bytes that are not valid UTF-8, which arguments may hold; replace
    // substitutes them, so the line is still written. A failed append is reported but leaves the
    // exit status alone.
    if (auto err = AppendLine(dir + "/commands.log",
                              line.dump(-1, ' ', false, json::error_handler_t::replace))) {
      std::cerr << name << ": command log: " << base::ErrText(err) << "\n";
    }
  }
  return code;
}

}  // namespace standin::common
