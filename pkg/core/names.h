// The one check for names that become a path element of a kernel or cluster tree, or a field of a
// blank-separated command line. Every backend and the volume store run it before they write.
#pragma once

#include <string_view>

#include "base/error.h"

namespace core {

// Null for a usable name. "", ".", "..", and names holding "/", NUL, white space or another
// control character are refused with code InvParams; `what` says what the name is for ("volume
// id", "user name") and starts the message, which quotes the name with escapes.
base::Error CheckName(std::string_view what, std::string_view name);

}  // namespace core
