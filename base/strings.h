// Splitting texts the way the kernel's and the tools' one-line formats are split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text split around runs of ASCII white space, without empty fields (Go's strings.Fields
// for ASCII input).
std::vector<std::string> Fields(std::string_view text);

// The text without leading and trailing ASCII white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view text);
// The text without leading and trailing characters of the cut set (Go's strings.Trim).
std::string_view Trim(std::string_view text, std::string_view cutset);

}  // namespace base
