#include "cmd/orvane-target/tool.h"

#include <ostream>
#include <stdexcept>

#include "base/sprintf.h"
#include "cmd/orvane-target/commands.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace cmd::orvane_target {

std::map<std::string, int64_t> UnitMap() {
  return {{"K", int64_t{1} << 10}, {"M", int64_t{1} << 20}, {"G", int64_t{1} << 30},
          {"T", int64_t{1} << 40}};
}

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
        ints_[d.name] = fs_.Int(d.name, d.def.empty() ? 0 : std::stoll(d.def), d.help);
        break;
      case OptType::kInt64:
        ints_[d.name] = fs_.Int64(d.name, d.def.empty() ? 0 : std::stoll(d.def), d.help);
        break;
      case OptType::kUint64:
        uints_[d.name] = fs_.Uint64(d.name, d.def.empty() ? 0 : std::stoull(d.def), d.help);
        break;
    }
  }
}

namespace {

template <class M>
auto& Lookup(const M& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) throw std::logic_error("option " + name + " is not defined");
  return *it->second;
}

}  // namespace

const std::string& Options::Text(const std::string& name) const { return Lookup(texts_, name); }
bool Options::Bool(const std::string& name) const { return Lookup(bools_, name); }
int64_t Options::Int(const std::string& name) const { return Lookup(ints_, name); }
uint64_t Options::Uint(const std::string& name) const { return Lookup(uints_, name); }

void Invocation::PrintOptions() const { opts.Flags().PrintDefaults(err); }

const char* const kUsage =
    "usage: orvane-target <command> [options]\n"
    "Target Group related commands: \n"
    " tg-create                  Create new target group\n"
    " tg-delete                  Delete existing target group\n"
    " tg-start                   Start a target group\n"
    " tg-stop                    Stop a target group\n"
    " tg-list                    List existing target groups\n"
    " tg-attach                  Attach volume to target group\n"
    " tg-detach                  Detach volume from target group\n"
    " tg-status                  Print status of target group\n"
    " tg-initiator [add|del|set-user|del-user] Add, delete or update initiator to target group\n"
    " tg-auth                    Enable or disable authentication for target group\n"
    " tg-chap [set|del]          Set/delete CHAP user for target group\n"
    " tg-pr                      Enable/disable PR for target group\n"
    "\n"
    "Volume related commands: \n"
    " vol-create              Create new volume\n"
    " vol-delete              Delete volume\n"
    " vol-stat                Stat volume\n"
    " vol-list                List volumes\n"
    " vol-set                 Set volume (local command)\n"
    " vol-grow                Increase size of volume\n"
    " vol-attr [set|get]      Set or get Orvane attributes of volume\n"
    " vol-limits              Set IO/IOPS limits\n"
    "\n"
    "View related commands: \n"
    " view-add                Add LUN view for initiator\n"
    " view-set                Set LUN views for initiator\n"
    " view-del                Delete LUN view from initiator\n"
    " view-list               List LUN views\n"
    "\n"
    "Node related commands: \n"
    " node-set                Set node state\n"
    " node-add                Add new node to target group\n"
    " node-del                Delete node from target group\n"
    "\n"
    "Target related commands: \n"
    " target-create            Create new target\n"
    " target-delete            Delete target\n"
    " target-portal  [add|del] Target Portal commands\n"
    "\n"
    "Account related commands: \n"
    " account-create            Create new CHAP account\n"
    " account-delete            Delete existing account\n"
    " account-set               Change existing account\n"
    " account-list              List existing CHAP accounts\n"
    " account-stat              Show CHAP account\n"
    "\n"
    "Session related commands: \n"
    " session-list              List sessions\n"
    "\n"
    "Configuration related commands: \n"
    " get-config               Print orvane-target config\n";

int CheckSubsystem(const core::Config& config, std::ostream& err) {
  if (config.Subsystem == core::SubsystemSCST || config.Subsystem == core::SubsystemTCM) return 0;
  err << base::Sprintf("Invalid target subsystem %s", config.Subsystem) << "\n";
  return core::ExitStatus(core::ExitCode::InvParams);
}

namespace {

// The store's failures that mean no metadata server could be reached.
bool Unreachable(const base::Error& err) {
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

}  // namespace

int Run(const std::vector<std::string>& args, Env& env, int in, std::ostream& out,
        std::ostream& err) {
  base::Error run_err = core::ErrorWithCode(core::ExitCode::InvParams, "Invalid arguments");
  base::Error session_err;
  auto report = [&] {
    if (run_err) {
      core::Log().Errorf("Command %v failed: %s", args, run_err);
      err << run_err->Text() << "\n";
      // The command's words say only that there was no session: say why, and which cluster.
      if (session_err && core::IsNotConnected(run_err)) {
        err << env.engine->ClusterError(session_err, "Can't connect to")->Text() << "\n";
      } else if (Unreachable(run_err)) {
        err << env.engine->ClusterError(nullptr, "Can't reach the metadata servers of")->Text()
            << "\n";
      }
    } else {
      core::Log().Infof("Command %v completed", args);
    }
    err.flush();
    out.flush();
    return core::ExitStatus(core::Err2ExitCode(run_err));
  };

  if (args.size() < 2) {
    out << kUsage;
    return report();
  }
  const std::string& command = args[1];
  const CommandDef* def = FindCommand(command);
  if (def == nullptr) {
    run_err = core::ErrorfWithCode(core::ExitCode::InvParams, "%q is not valid command.", command);
    return report();
  }
  Options opts(command, def->options);
  opts.Flags().SetOutput(&err);
  Invocation inv{env, args, command, "", opts, in, out, err};
  size_t first_option = 2;
  if (!def->verbs.empty()) {
    inv.action = args.size() > 2 ? args[2] : "";
    bool known = false;
    for (const auto& v : def->verbs) known = known || v == inv.action;
    if (!known) {
      inv.PrintOptions();
      err << base::Sprintf("Not valid action '%s'. Use %v action ", inv.action, def->verbs) << "\n";
      err.flush();
      return core::ExitStatus(core::ExitCode::Unknown);
    }
    first_option = 3;
  }
  std::vector<std::string> rest;
  if (args.size() > first_option) rest.assign(args.begin() + first_option, args.end());
  if (opts.Flags().Parse(rest)) {
    err.flush();
    return base::FlagSet::kExitStatus;
  }

  if (Quiet(command, opts)) env.engine->SetLogLevel(1);
  core::Log().Debugf("started %v", args);
  // Commands that never touch the store run without a session; those that do fail with the
  // session's own error.
  if (auto serr = env.engine->Start()) {
    core::Log().Errorf("Failed to start the cluster session: %v", serr);
    session_err = serr;
  }
  run_err = CheckRequired(*def, inv);
  if (!run_err) run_err = def->handler(inv);
  return report();
}

}  // namespace cmd::orvane_target
