/*
 * Takes a command line of the tool from its words to an exit status. ParseCommandLine sorts it
 * into a few kinds without needing configuration or a session; RunWithoutContext answers the kinds
 * that need neither, and Run starts the session, checks the required options and calls the handler
 * from the command table. Handlers read their options through Options and return an error, which
 * Run's `report` turns into a log line, a message and the exit status. Both ways flush standard
 * output and check it, so a listing that could not be written does not end as a success.
 */
#include "cmd/orvane-target/tool.h"

#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "base/sprintf.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/stream.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace cmd::orvane_target {

// Multipliers of the size suffixes, as powers of two: "K" is 1024 and "T" is 1099511627776. They
// are shifted as int64_t because 1 << 40 does not fit a 32-bit int. Only capital letters are keys.
std::map<std::string, int64_t> UnitMap() {
  return {{"K", int64_t{1} << 10},
          {"M", int64_t{1} << 20},
          {"G", int64_t{1} << 30},
          {"T", int64_t{1} << 40}};
}

// Registers each option with the flag set and keeps the handle to its value in a map by type. The
// values are read through these handles later, so the accessors give the defaults before Parse and
// the operator's values after it.
Options::Options(const std::string& command, const std::vector<OptionDef>& defs) : fs_(command) {
  for (const auto& d : defs) {
    switch (d.type) {
      case OptType::kText:
        texts_[d.name] = fs_.String(d.name, d.def, d.help);
        break;
      case OptType::kBool:
        bools_[d.name] = fs_.Bool(d.name, d.def == "true", d.help);
        break;
      case OptType::kInt:
        // Defaults are texts in the table. An empty one means 0; one that is not a number makes
        // stoll throw here, when the command's options are built.
        ints_[d.name] = fs_.Int(d.name, d.def.empty() ? 0 : std::stoll(d.def), d.help);
        break;
      case OptType::kInt64:
        // Shares the map with kInt, so Int() reads both kinds.
        ints_[d.name] = fs_.Int64(d.name, d.def.empty() ? 0 : std::stoll(d.def), d.help);
        break;
      case OptType::kUint64:
        uints_[d.name] = fs_.Uint64(d.name, d.def.empty() ? 0 : std::stoull(d.def), d.help);
        break;
    }
  }
}

namespace {

// Finds an option's value in the map of one type. A name that is missing there is a mistake in the
// program, not in the input, hence the exception: asking Text() for an option defined as kInt
// throws as well.
template <class M>
auto& Lookup(const M& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) throw std::logic_error("option " + name + " is not defined");
  return *it->second;
}

}  // namespace

// The reference stays valid as long as the Options object does; handlers hold such references
// while they run, and Run keeps the object until they return.
const std::string& Options::Text(const std::string& name) const { return Lookup(texts_, name); }
bool Options::Bool(const std::string& name) const { return Lookup(bools_, name); }
int64_t Options::Int(const std::string& name) const { return Lookup(ints_, name); }
uint64_t Options::Uint(const std::string& name) const { return Lookup(uints_, name); }

void Invocation::PrintOptions() const { opts.Flags().PrintDefaults(err); }

// Written by hand, not derived from the command table, so a new or renamed command needs its line
// here too.
const char* const kUsage =
    "usage: orvane-target <command> [options]\n"
    "Target Group related commands: \n"
    " tg-create                  Create new target group\n"
    " tg-delete                  Delete existing target group\n"
    " tg-set-mode                Change the ALUA mode of a target group\n"
    " tg-start                   Start a target group\n"
    " tg-stop                    Stop a target group\n"
    " tg-list                    List existing target groups\n"
    " tg-attach                  Attach volume to target group\n"
    " tg-detach                  Detach volume from target group\n"
    " tg-status                  Print status of target group\n"
    " tg-initiator [add|del]     Add or delete initiator of target group\n"
    " tg-auth                    Enable or disable authentication for target group\n"
    " tg-chap [set|del]          Set/delete CHAP user for target group\n"
    " tg-pr                      Enable/disable PR for target group\n"
    "\n"
    "Volume related commands: \n"
    " vol-create                 Create new volume\n"
    " vol-delete                 Delete volume\n"
    " vol-stat                   Stat volume\n"
    " vol-list                   List volumes\n"
    " vol-set                    Set volume (local command)\n"
    " vol-get                    Have the local monitor apply the volume's state (local command)\n"
    " vol-grow                   Increase size of volume\n"
    " vol-attr [set|get]         Set or get Orvane attributes of volume\n"
    " vol-limits                 Set IO/IOPS limits\n"
    "\n"
    "View related commands: \n"
    " view-add                   Add LUN view for initiator\n"
    " view-set                   Set LUN views for initiator\n"
    " view-del                   Delete LUN view from initiator\n"
    " view-list                  List LUN views\n"
    "\n"
    "Node related commands: \n"
    " node-set                   Set node state\n"
    " node-add                   Add new node to target group\n"
    " node-del                   Delete node from target group\n"
    "\n"
    "Target related commands: \n"
    " target-create              Create new target\n"
    " target-delete              Delete target\n"
    " target-portal [add|del]    Target Portal commands\n"
    "\n"
    "Account related commands: \n"
    " account-create             Create new CHAP account\n"
    " account-delete             Delete existing account\n"
    " account-set [password|description] Change existing account\n"
    " account-list               List existing CHAP accounts\n"
    " account-stat               Show CHAP account\n"
    " account-getpass            Print the password of a CHAP account\n"
    " account-tag [add|del]      Add or delete a tag of a CHAP account\n"
    "\n"
    "Session related commands: \n"
    " session-list               List sessions\n"
    "\n"
    "Configuration related commands: \n"
    " get-config                 Print orvane-target config\n"
    " cluster-key-rotate         Replace the key that proves the programs' requests (the old one\n"
    "                            is still taken for 10 minutes)\n"
    " cluster-key-show           Print which key signs the programs' requests and which one is\n"
    "                            still taken (their ids, never a key)\n"
    "\n"
    "Debugging commands: \n"
    " kv-dump                    Print the stored records under /tcm/<prefix>\n"
    " kv-delete                  Delete the stored records under /tcm/<prefix> (all of them\n"
    "                            without --prefix; no confirmation)\n"
    " mgr-dump                   Print the active manager's state\n"
    "\n"
    "Run by the kernel target: \n"
    " pr                         Persistent-reservation helper of SCST\n"
    "\n"
    "orvane-target <command> -h prints the command's options.\n";

// Gives 0 when the configured subsystem is one of the two known ones; otherwise it writes the
// complaint and returns a status to exit with.
int CheckSubsystem(const core::Config& config, std::ostream& err, const std::string& config_file) {
  if (config.Subsystem == core::SubsystemSCST || config.Subsystem == core::SubsystemTCM) return 0;
  // Where to mend it, as the monitor's fatal line says.
  err << base::Sprintf("Invalid target subsystem %s (the key Subsystem in %s; want SCST or TCM)",
                       config.Subsystem, config_file)
      << "\n";
  return core::ExitStatus(core::ExitCode::InvParams);
}

namespace {

// The store's failures that mean no metadata server could be reached.
bool Unreachable(const base::Error& err) {
  // Code 0 is ruled out first, so an error without a store code does not count as a network
  // failure.
  const uint32_t code = dwex_io::dwexerr::CodeOf(err);
  namespace dwexerr = dwex_io::dwexerr;
  return code != 0 && (code == dwexerr::ErrNet->Code() || code == dwexerr::ErrNetAbort->Code() ||
                       code == dwexerr::ErrConnectTimeout->Code());
}

// The invocations whose start and success lines would drown what they print in the log.
bool Quiet(const std::string& command, const Options& opts) {
  return command == "tg-status" || command == "get-config" ||
         (command == "tg-list" && opts.Bool("all"));
}

// What the option parser takes as a request for a command's help.
bool IsHelpFlag(const std::string& word) {
  return word == "-h" || word == "-help" || word == "--help";
}

// The plain word "help" is taken only in the command's place. After a command just the flags
// count, so "help" in a verb's place is a wrong verb.
bool IsHelpRequest(const std::string& word) { return word == "help" || IsHelpFlag(word); }

// What a command line asks for, as far as that is told without the process context.
struct CommandLine {
  // `def` and `opts` are both set for kEnded and kCommand; for the other kinds they are null and
  // must not be used.
  enum Kind {
    kNoCommand,
    kHelp,     // the usage, asked for
    kUnknown,  // not a command
    kEnded,    // a wrong verb or options that do not parse: written, `status` is the exit status
    kCommand,  // to run
  };
  Kind kind = kNoCommand;
  int status = 0;
  const CommandDef* def = nullptr;
  std::string action;
  std::unique_ptr<Options> opts;
};

// Looks the command up, takes its verb and parses its options; a wrong verb and options that do
// not parse write their complaint on err.
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine cl;
  // args[0] is the program's name, so fewer than two words means no command.
  if (args.size() < 2) return cl;
  const std::string& command = args[1];
  if (IsHelpRequest(command)) {
    cl.kind = CommandLine::kHelp;
    return cl;
  }
  cl.def = FindCommand(command);
  if (cl.def == nullptr) {
    cl.kind = CommandLine::kUnknown;
    return cl;
  }
  cl.opts = std::make_unique<Options>(command, cl.def->options);
  // The parser's complaints and the command's help go to the caller's stream, which lets
  // LogMistypedCommand parse again without showing anything.
  cl.opts->Flags().SetOutput(&err);
  // Set ahead of the checks, so each early return below already says "ended"; only a line that
  // passes them all becomes kCommand.
  cl.kind = CommandLine::kEnded;
  size_t first_option = 2;
  // A request for the command's help in the verb's place is one, not a wrong verb.
  const bool help_for_verbs = args.size() > 2 && IsHelpFlag(args[2]);
  // For "tg-initiator add --tg x" the action is "add" and the options start at word 3. For
  // "tg-initiator -h" the verb is skipped and the options start at word 2, so the parser sees -h
  // and prints the help.
  if (!cl.def->verbs.empty() && !help_for_verbs) {
    // A missing verb becomes an empty action and is refused below like a wrong one.
    cl.action = args.size() > 2 ? args[2] : "";
    bool known = false;
    for (const auto& v : cl.def->verbs) known = known || v == cl.action;
    if (!known) {
      cl.opts->Flags().PrintDefaults(err);
      err << base::Sprintf("Not valid action '%s'. Use %v action ", cl.action, cl.def->verbs)
          << "\n";
      cl.status = core::ExitStatus(core::ExitCode::Unknown);
      return cl;
    }
    first_option = 3;
  }
  std::vector<std::string> rest;
  // The check keeps the iterator within the vector when no words are left; the options are then
  // parsed from an empty list.
  if (args.size() > first_option) rest.assign(args.begin() + first_option, args.end());
  if (cl.opts->Flags().Parse(rest)) {
    cl.status = base::FlagSet::kExitStatus;
    return cl;
  }
  cl.kind = CommandLine::kCommand;
  return cl;
}

// The status of a run whose output is complete: a listing cut short by a failed write to standard
// output must not end as a success.
int OutputStatus(std::ostream& out, std::ostream& err, int status) {
  // The stream is buffered, so a failed write may show up only at the flush; asking StreamError
  // before it could miss the loss of the last part.
  out.flush();
  // A status that already tells of a failure is kept; the output error must not replace it.
  if (status != 0) return status;
  base::Error werr = StreamError(out);
  if (!werr) return 0;
  err << core::Errorf(werr, "Can't write to standard output")->Text() << "\n";
  err.flush();
  const int code = core::ExitStatus(core::Err2ExitCode(werr));
  // An error whose code would map to 0 still has to end as a failure.
  return code != 0 ? code : core::ExitStatus(core::ExitCode::Unknown);
}

}  // namespace

// Answers what can be told from the words alone: no command, help, an unknown command, a wrong
// verb or bad options. An empty result means a real command, for which the caller has to prepare
// the context and call Run.
std::optional<int> RunWithoutContext(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
  std::optional<int> status;
  CommandLine cl = ParseCommandLine(args, err);
  switch (cl.kind) {
    case CommandLine::kNoCommand:
      out << kUsage;
      err << "Invalid arguments\n";
      status = core::ExitStatus(core::ExitCode::InvParams);
      break;
    case CommandLine::kHelp:
      out << kUsage;
      status = 0;
      break;
    case CommandLine::kEnded:
      status = cl.status;
      break;
    case CommandLine::kUnknown:
      // The typo is the answer, also on a node that has no host id or configuration yet.
      err << base::Sprintf("%q is not valid command.", args[1]) << "\n";
      status = core::ExitStatus(core::ExitCode::InvParams);
      break;
    case CommandLine::kCommand:
      break;
  }
  // Usage that could not be written turns a status of 0 into a failure; a run that goes on has no
  // status yet and skips this.
  if (status) status = OutputStatus(out, err, *status);
  out.flush();
  err.flush();
  return status;
}

// Puts an unknown command into the log file, if there is one to write to. The line is parsed a
// second time, with its messages thrown away, and other kinds are left alone. A configuration or
// log file that can't be opened ends it silently, as the operator gets the answer elsewhere.
void LogMistypedCommand(const std::vector<std::string>& args, const std::string& config_file) {
  std::ostringstream unused;
  if (ParseCommandLine(args, unused).kind != CommandLine::kUnknown) return;
  auto [file, err] = core::ReadConfigFile(config_file);
  if (err) return;
  // The level and the file come from the configuration and are set before the warning, which would
  // otherwise not reach the configured log.
  core::SetLogLevel(file.config.DwexLogLevel);
  if (core::SetLogFile(file.config.LogPath + "/" + std::string(core::kDefaultLogFileName))) return;
  core::Log().Warningf("Command %v failed: %s", args,
                       base::Sprintf("%q is not valid command.", args[1]));
}

// Runs one command within a prepared context. It parses the line itself and handles each kind, so
// it does not depend on RunWithoutContext having been called before.
int Run(const std::vector<std::string>& args, Env& env, int in, std::ostream& out,
        std::ostream& err) {
  // Starts as the error for a line without a command, which the kNoCommand case reports as it is;
  // for a real command the result of CheckRequired replaces it.
  base::Error run_err = core::ErrorWithCode(core::ExitCode::InvParams, "Invalid arguments");
  base::Error session_err;
  // The common end of a run: it captures run_err and session_err by reference, so it reports what
  // they hold when it is called, not what they held here.
  auto report = [&] {
    out.flush();
    // Output that failed becomes the command's error only when there is none yet; the first cause
    // is the one to report.
    if (auto werr = StreamError(out); werr && !run_err) {
      run_err = core::Errorf(werr, "Can't write to standard output");
    }
    if (run_err) {
      // Input refused as invalid (a command line, an id refused as a name, a value out of
      // range), or an id that names nothing, is the operator's typo, not a failure of the system.
      const core::ExitCode code = core::Err2ExitCode(run_err);
      if (code == core::ExitCode::InvParams || code == core::ExitCode::NotExist) {
        core::Log().Warningf("Command %v failed: %s", args, run_err);
      } else {
        core::Log().Errorf("Command %v failed: %s", args, run_err);
      }
      err << run_err->Text() << "\n";
      // The command's words say only that there was no session: say why, which cluster and
      // where its servers come from.
      if (session_err && core::IsNotConnected(run_err)) {
        // Needs both: a session that failed to start and a command that failed for lack of one. A
        // command that never used the store, or failed for another reason, does not mention the
        // session.
        err << env.engine->ClusterConnectError(session_err, "Can't connect to")->Text() << "\n";
      } else if (Unreachable(run_err)) {
        err << env.engine->ClusterConnectError(nullptr, "Can't reach the metadata servers of")
                   ->Text()
            << "\n";
      }
    } else {
      core::Log().Infof("Command %v completed", args);
    }
    err.flush();
    out.flush();
    // Taken from run_err after the output check above, so lost output changes the exit status as
    // well.
    return core::ExitStatus(core::Err2ExitCode(run_err));
  };

  CommandLine cl = ParseCommandLine(args, err);
  switch (cl.kind) {
    case CommandLine::kNoCommand:
      out << kUsage;
      return report();
    case CommandLine::kHelp:
      out << kUsage;
      return OutputStatus(out, err, 0);
    case CommandLine::kUnknown:
      run_err =
          core::ErrorfWithCode(core::ExitCode::InvParams, "%q is not valid command.", args[1]);
      return report();
    case CommandLine::kEnded:
      err.flush();
      // The complaint or help is already on err, so this leaves without `report`, which would add
      // a second message and a log line.
      return cl.status;
    case CommandLine::kCommand:
      break;
  }
  const std::string& command = args[1];
  const CommandDef& def = *cl.def;
  Options& opts = *cl.opts;
  // Holds references to `opts`, which `cl` owns; `cl` lives until Run returns and so outlasts the
  // handler.
  Invocation inv{env, args, command, cl.action, opts, in, out, err};

  // Comes before the "started" line, so that the level already applies to it.
  if (Quiet(command, opts)) env.engine->SetLogLevel(1);
  core::Log().Debugf("started %v", args);
  // Commands that never touch the store run without a session; those that do fail with the
  // session's own error.
  if (auto serr = env.engine->Start()) {
    core::Log().Errorf("Failed to start the cluster session: %v", serr);
    session_err = serr;
  }
  run_err = CheckRequired(def, inv);
  // The handler runs only when the required options are there, so it need not check them again.
  if (!run_err) run_err = def.handler(inv);
  return report();
}

}  // namespace cmd::orvane_target
