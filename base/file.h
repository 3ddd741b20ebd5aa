// Whole files read in one call, for the files of our own and the kernel's small text files.
//
//   auto [text, err] = base::ReadFile(dir + "/control/info.json");
//   if (err) return err;  // "open <path>: ..." or "read <path>: ..."
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The bytes from the descriptor's current offset to its end, read with read(2), so pipes and
// files whose size stat does not tell (/proc, sysfs) read whole too. `name` names the file in the
// error, PathErr("read", name, errno); the descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& name);

// The file's bytes: PathErr "open" or "read" with the path otherwise.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
