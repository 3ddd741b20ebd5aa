/*
 * Keeps one process-wide table of completion functions, filled through Register and handed out by
 * registry. The table is built on first use, so an initialiser elsewhere may register before the
 * one here has run, and it is never destroyed.
 */
#include "tolmar2/pkg/tolmar/commandline/bashcomp/bashcomp.h"

#include <mutex>

namespace tolmar2::tolmar::commandline::bashcomp {

namespace {

struct table {
  std::mutex mu;
  std::map<std::string, std::string> functions;
};

// Filled during program start by the packages' initialisers, whatever their order.
table& functions() {
  static table* t = new table;
  return *t;
}

const bool kPackageStarted = [] {
  Register("__tolmar_get_cluster_names",
           std::string("\tlocal cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                       "\tlocal words\n"
                       "\twords=$(ls -1 ") +
               kClusterConfigDir +
               " 2>/dev/null)\n"
               "\tCOMPREPLY=( $(compgen -W \"${words}\" -- \"${cur}\") )\n");
  return true;
}();

}  // namespace

void Register(const std::string& name, const std::string& body) {
  std::lock_guard lock(functions().mu);
  functions().functions[name] = body;
}

// The copy lets callers walk the entries, sorted by name, without holding the lock.
std::map<std::string, std::string> registry() {
  std::lock_guard lock(functions().mu);
  return functions().functions;
}

}  // namespace tolmar2::tolmar::commandline::bashcomp
