// The command table: every command's verbs, options and handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/kvio.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"

namespace cmd::orvane_target {

using Handler = std::function<base::Error(Invocation&)>;

struct CommandDef {
  std::string name;
  std::vector<std::string> verbs;  // empty: the command takes no verb
  std::vector<OptionDef> options;
  Handler handler;
};

// Every command, in the order of the usage text's groups.
const std::vector<CommandDef>& Commands();
const CommandDef* FindCommand(const std::string& name);

// The required-option tests of a parsed command, in their order. The first failing test
// prints its texts and gives the run error; null when every test passed.
base::Error CheckRequired(Invocation& inv);

// Handlers, by the file that holds them.
base::Error GetConfig(Invocation& inv);
base::Error KvDump(Invocation& inv);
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

// "explicit" or "implicit" (active/active or active/passive); "Unknown mode" (17) otherwise.
base::Result<core::AluaMode> ParseModeFlag(const std::string& mode, bool active_active);
// A portal that can be written to the kernel target: an address without white space, control
// characters or "/", a port within 1-65535 (0 stands for 3260). 17 otherwise.
base::Error CheckPortal(const core::Portal& portal);
// No group of `groups` has a target of that name (compared lower-cased, as stored); 17.
base::Error CheckTargetUnique(const core::TargetGroupsList& groups, const std::string& wwn);
// A new target of the input on its node of the group, with the next free port id.
base::Error AddTargetToGroup(core::TargetGroup& group, core::TargetIDs& ids, TargetInput& t);

}  // namespace cmd::orvane_target
