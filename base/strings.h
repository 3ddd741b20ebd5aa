// Splitting texts the way the kernel's and the tools' one-line formats are split, and the one
// UTF-8 encoder.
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

// Appends the rune in UTF-8 (Go's utf8.AppendRune): a value that is no code point (a surrogate
// or past U+10FFFF) is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
