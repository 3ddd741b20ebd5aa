// The command table: every command's verbs, options and handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/orvane-target/tool.h"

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

}  // namespace cmd::orvane_target
