/*
 * Registers three bash completion functions while the program starts: one offers a fixed word
 * list, two ask the tool for its status at the moment the user completes a word. Only their text
 * is built here; the shell runs it later.
 */
#include "tolmar2/pkg/tolmar/commandline/cliflags/cliflags.h"

#include "tolmar2/pkg/tolmar/commandline/bashcomp/bashcomp.h"

namespace tolmar2::tolmar::commandline::cliflags {

namespace {

constexpr char kCur[] = "\tlocal cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";

// Words from the tool's JSON status, picked by a jq filter; nothing when the tool fails.
std::string fromStatus(const std::string& filter) {
  // The shell text declares status before assigning it, because local returns its own exit status
  // and would hide a failed tolmar call from the || return. The filter lands between single
  // quotes, so it must contain none.
  return std::string(kCur) +
         "\tlocal status words\n"
         "\tstatus=$(tolmar stat -j 2>/dev/null) || return\n"
         "\twords=$(printf '%s' \"${status}\" | jq -r '" +
         filter +
         "')\n"
         "\tCOMPREPLY=( $(compgen -W \"${words}\" -- \"${cur}\") )\n";
}

const bool kPackageStarted = [] {
  std::string colors;
  for (const auto& w : validColorWhen()) colors += (colors.empty() ? "" : " ") + w;
  bashcomp::Register(
      "__tolmar_get_color_when",
      std::string(kCur) + "\tCOMPREPLY=( $(compgen -W \"" + colors + "\" -- \"${cur}\") )\n");
  bashcomp::Register("__tolmar_get_node_ids", fromStatus(".status.nodes | keys[]"));
  bashcomp::Register("__tolmar_get_node_ips", fromStatus(".status.nodes[].address"));
  return true;
}();

}  // namespace

const std::vector<std::string>& validColorWhen() {
  static const std::vector<std::string>* v =
      new std::vector<std::string>{"auto", "never", "always"};
  return *v;
}

}  // namespace tolmar2::tolmar::commandline::cliflags
