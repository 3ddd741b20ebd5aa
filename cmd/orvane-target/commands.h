// The command table: every command's verbs, options and handler.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/kvio.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"

namespace cmd::orvane_target {

using Handler = std::function<base::Error(Invocation&)>;

// A test of a parsed command line that holds when a requirement is not met. `reads` names the
// options it looks at, with their types, so that a test can hold every row to its own options.
struct Unmet {
  std::function<bool(const Invocation&)> test;
  std::vector<std::pair<std::string, OptType>> reads;
  bool operator()(const Invocation& inv) const { return test(inv); }
};

// One required-option test of a command. When it is unmet, the run prints `message` (if any) on
// standard output and the option list (if `list`) on standard error, and ends with `error` as a
// plain error (ExitCode::Unknown), or else with ExitCode::InvParams "Invalid arguments".
struct Requirement {
  Unmet unmet;
  const char* message = nullptr;
  bool list = true;
  const char* error = nullptr;
};

struct CommandDef {
  std::string name;
  std::vector<std::string> verbs;  // empty: the command takes no verb
  std::vector<OptionDef> options;
  // Tested in order once the options parsed and the session started.
  std::vector<Requirement> required;
  Handler handler;
};

// Every command, in the order of the usage text's groups.
const std::vector<CommandDef>& Commands();
const CommandDef* FindCommand(const std::string& name);

// The command's requirements in their order. The first unmet one prints its texts and gives
// the run error; null when every one is met.
base::Error CheckRequired(const CommandDef& def, Invocation& inv);

// Handlers, by the file that holds them.
base::Error GetConfig(Invocation& inv);
base::Error KvDump(Invocation& inv);
// A new key for the proofs the programs' requests carry; the one it replaces is still taken for
// a grace. Shows no key.
base::Error ClusterKeyRotate(Invocation& inv);
base::Error ClusterKeyShow(Invocation& inv);
base::Error KvDelete(Invocation& inv);
base::Error DumpMgr(Invocation& inv);

// The prefix below "/tcm" that kv-dump and kv-delete work on.
std::string KvPrefix(const Invocation& inv);

// Target groups (tg.cc).
base::Error CreateTargetGroup(Invocation& inv);
base::Error DeleteTargetGroup(Invocation& inv);
base::Error SetTargetGroupMode(Invocation& inv, const std::string& id, const std::string& mode,
                               bool active_active);
base::Error SetTargetGroupRunning(Invocation& inv, const std::string& id, bool running);
base::Error ListTargetGroups(Invocation& inv);
base::Error StatusTargetGroup(Invocation& inv);
base::Error InitiatorAction(Invocation& inv);
base::Error SetAuthTargetGroup(Invocation& inv);
base::Error SetChapTargetGroup(Invocation& inv);
base::Error SetPRTargetGroup(Invocation& inv);
base::Error AttachVolume(Invocation& inv);
base::Error DetachVolume(Invocation& inv);

// Accounts (accounts.cc).
base::Error CreateAccount(Invocation& inv);
base::Error ListAccount(Invocation& inv);
base::Error StatAccount(Invocation& inv);
base::Error SetAccount(Invocation& inv);
base::Error DeleteAccount(Invocation& inv);
base::Error GetPass(Invocation& inv);
base::Error TagAccount(Invocation& inv);
// Account names become store keys and kernel fields: no blanks, control characters or "/"
// (ExitCode::InvParams).
base::Error CheckUserName(const std::string& name);
// Secrets without blanks or control characters (ExitCode::InvParams); the message never quotes
// the secret.
base::Error CheckPassword(const std::string& password);

// Targets, portals and views (targets.cc).
base::Error CreateTarget(Invocation& inv);
base::Error DeleteTarget(Invocation& inv);
base::Error PortalAction(Invocation& inv);
base::Error ViewAdd(Invocation& inv);
base::Error ViewSet(Invocation& inv);
base::Error ViewDel(Invocation& inv);
base::Error ViewList(Invocation& inv);

// Volumes (vol.cc).
base::Error ListVolumes(Invocation& inv);
base::Error CreateVolume(Invocation& inv);
base::Error DeleteVolume(Invocation& inv);
base::Error StatVolume(Invocation& inv);
base::Error GrowVolume(Invocation& inv);
base::Error VolumeAttrs(Invocation& inv);
base::Error SetVolumeLimits(Invocation& inv);
base::Error SetVolume(Invocation& inv);
base::Error GetVolume(Invocation& inv);

// Kernel sessions (status.cc).
base::Error SessionList(Invocation& inv);

// Nodes (node.cc).
base::Error NodeSet(Invocation& inv);
base::Error NodeAdd(Invocation& inv);
base::Error NodeDel(Invocation& inv);

// One target of a targets input: the members the tool uses, matched without regard to case.
struct TargetInput {
  std::string WWN;
  std::string NodeId;
  std::vector<core::Portal> Portals;
  static const std::vector<core::codec::Field<TargetInput>>& Schema();
};
base::Result<std::vector<TargetInput>> DecodeTargets(const std::string& data);

// "explicit" or "implicit" (active/active or active/passive); "Unknown mode"
// (ExitCode::InvParams) otherwise.
base::Result<core::AluaMode> ParseModeFlag(const std::string& mode, bool active_active);
// A portal that can be written to the kernel target: an address without white space, control
// characters or "/", a port within 1-65535 (0 stands for 3260). ExitCode::InvParams otherwise.
base::Error CheckPortal(const core::Portal& portal);
// No group of `groups` has a target of that name (compared lower-cased, as stored);
// ExitCode::InvParams otherwise.
base::Error CheckTargetUnique(const core::TargetGroupsList& groups, const std::string& wwn);
// A new target of the input on its node of the group, with the next free port id.
base::Error AddTargetToGroup(core::TargetGroup& group, core::TargetIDs& ids, TargetInput& t);

}  // namespace cmd::orvane_target
