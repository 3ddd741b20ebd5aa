// The administration tool: its process context and its command dispatch.
//
// One run of the program is one call of Run: it picks the command, parses its options, starts
// the cluster session, tests the required options, runs the command's handler and returns the
// exit status. Everything a handler may touch comes in through Env and the three streams, so a
// run can happen inside a test process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/flags.h"
#include "pkg/core/engine.h"
#include "pkg/core/kvio.h"
#include "pkg/core/targeter.h"
#include "pkg/rest/client.h"
#include "pkg/volmgr/volmgr.h"

namespace cmd::orvane_target {

inline constexpr std::string_view kMonitorPortFile = "/var/run/orvane-target/.monitor_port";

// Multipliers of the size suffixes: upper case only.
std::map<std::string, int64_t> UnitMap();

// The process context, built once at start and never changed by a handler (get-config changes
// the in-memory monitor port of the engine's settings only).
struct Env {
  std::map<std::string, int64_t> unitMap = UnitMap();
  core::Engine* engine = nullptr;
  core::KVIO* kvio = nullptr;
  // The volume directories and images on the cluster file system.
  volmgr::VolumeMgr* vm = nullptr;
  // The kernel target's configuration as this node's kernel has it.
  core::StateReader* reader = nullptr;
  // Where the local monitor writes its REST port.
  std::string monitor_port_file{kMonitorPortFile};
  // Options of every REST client the handlers make (tests shorten the limits).
  rest::ClientOptions rest;
  // The time base of retries; the system clock when null.
  base::Clock* clock = nullptr;
};

// The types an option can have.
enum class OptType { kText, kBool, kInt, kInt64, kUint64 };

struct OptionDef {
  std::string name;
  OptType type;
  std::string def;  // default as text; empty for the type's zero value
  std::string help;
};

// The parsed option set of one command.
class Options {
 public:
  Options(const std::string& command, const std::vector<OptionDef>& defs);
  base::FlagSet& Flags() { return fs_; }
  const base::FlagSet& Flags() const { return fs_; }
  // The value of a defined option; asking for an undefined one is a programming error.
  const std::string& Text(const std::string& name) const;
  bool Bool(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  uint64_t Uint(const std::string& name) const;

 private:
  base::FlagSet fs_;
  std::map<std::string, std::string*> texts_;
  std::map<std::string, bool*> bools_;
  std::map<std::string, int64_t*> ints_;
  std::map<std::string, uint64_t*> uints_;
};

// One run of a command: the context, the command line and the streams.
struct Invocation {
  Env& env;
  const std::vector<std::string>& args;  // the whole argument list, program name first
  std::string command;
  std::string action;  // the verb of a command that takes one
  Options& opts;
  int in;  // standard input (a descriptor: the helpers ask whether it is a pipe or a terminal)
  std::ostream& out;
  std::ostream& err;

  // The command's option list, as the parser prints it.
  void PrintOptions() const;
};

// Runs one command line (args[0] is the program name) and returns the process's exit status.
// Logs through the program log; writes results to out and messages to err.
int Run(const std::vector<std::string>& args, Env& env, int in, std::ostream& out,
        std::ostream& err);

// The command lines that end before the process context is built, so that the tool helps on a
// node whose host id or configuration is not there yet: no command (the usage, status 17), a
// request for the usage ("help", "-h", "-help", "--help": status 0), a wrong verb (255) and
// options that do not parse or ask for the command's help (2), and an unknown command (17).
// Writes what Run would, but logs nothing, and returns the exit status; nothing for a command
// line that is to run.
std::optional<int> RunWithoutContext(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

// Logs an unknown command as Run would, at warning level, in the tool's log named by the
// configuration file; nothing when the configuration cannot be read (the answer on standard
// error is all there is then) or the command is known.
void LogMistypedCommand(const std::vector<std::string>& args,
                        const std::string& config_file = std::string(core::kConfigFile));

// The usage text, printed when no command is given or the usage is asked for.
extern const char* const kUsage;

// Refuses a Subsystem setting other than "SCST" and "TCM": writes "Invalid target subsystem %s"
// with the key and the file to err and returns the exit status; 0 when the setting is valid.
int CheckSubsystem(const core::Config& config, std::ostream& err,
                   const std::string& config_file = std::string(core::kConfigFile));

}  // namespace cmd::orvane_target
