/*
 * Applies script options and holds the package's log entry, which is created during static
 * initialization.
 */
#include "tolmar2/pkg/scripting/scripting.h"

#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::scripting {

void ScriptOps::Apply(const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    if (op) op(*this);
  }
  // Comes after the options, so a directory set by one of them is kept.
  if (ScriptsDir.empty()) ScriptsDir = kDefaultScriptsDir;
}

Op WithOutputHandler(OutputHandler handler) {
  return [handler = std::move(handler)](ScriptOps& o) { o.OutputHandler = handler; };
}

const base::Entry& PackageLog() {
  // Function-local, so it is built on first use, whatever the order of static initialization.
  static const base::Entry* e = new base::Entry(
      logging::NewComponent("scripting", reinterpret_cast<const void*>(&WithOutputHandler)));
  return *e;
}

namespace {
[[maybe_unused]] const bool kPackageStarted = (PackageLog(), true);
}  // namespace

}  // namespace tolmar2::scripting
