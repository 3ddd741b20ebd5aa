// Helpers the two halves of the volume manager share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace volmgr::internal {

// Blank-separated fields.
std::vector<std::string> Fields(std::string_view line);
// Lines as a line scanner yields them: no empty piece after a final line end.
std::vector<std::string> Lines(const std::string& text);
// Removes path and everything below it; a missing path is fine.
base::Error RemoveAll(const std::string& path);
// Creates path and its missing parents with mode (before the umask).
base::Error MkdirAll(const std::string& path, unsigned mode);
// The plain error "Cannot resolve volume root directory".
const base::Error& ErrNoRoot();

}  // namespace volmgr::internal
