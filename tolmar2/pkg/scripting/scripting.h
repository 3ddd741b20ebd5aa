// Settings for running the HA library's scripts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tolmar2::scripting {

inline constexpr char kDefaultScriptsDir[] = "/usr/share/tolmar";

// Receives a script's output.
using OutputHandler = std::function<void(std::string_view output)>;

struct ScriptOps;
using Op = std::function<void(ScriptOps&)>;

struct ScriptOps {
  scripting::OutputHandler OutputHandler;
  std::vector<std::string> Args;
  std::vector<std::string> Environment;
  bool IgnoreMissingScript = false;
  std::string ScriptsDir;  // empty after Apply: kDefaultScriptsDir
  bool ExecuteAll = false;

  // Applies the options in order, then defaults an empty ScriptsDir.
  void Apply(const std::vector<Op>& ops);
};

Op WithOutputHandler(OutputHandler handler);

// The package's component logger "scripting".
const base::Entry& PackageLog();

}  // namespace tolmar2::scripting
