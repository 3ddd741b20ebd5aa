// Splitting texts the way the kernel's and the tools' one-line formats are split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text split around runs of ASCII white space, without empty fields (Go's strings.Fields
// for ASCII input).
std::vector<std::string> Fields(std::string_view text);

}  // namespace base
