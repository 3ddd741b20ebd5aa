// A command line the option parser took but a bench cannot run with: the complaint in the parser's
// own shape, so a bad argument ends every bench alike.
//
//   if (*walks < 1) return bench::UsageError(flags, "--walks must be positive");
#pragma once

#include <iostream>
#include <string>

#include "base/flags.h"

namespace bench {

// Writes "<name>: <complaint>", "Usage of <name>:" and the option list to standard error; the
// status to end with, as for a malformed option.
inline int UsageError(const base::FlagSet& flags, const std::string& complaint) {
  std::cerr << flags.Name() << ": " << complaint << "\nUsage of " << flags.Name() << ":\n";
  flags.PrintDefaults(std::cerr);
  return base::FlagSet::kExitStatus;
}

}  // namespace bench
