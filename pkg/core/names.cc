/*
 * Refusal returns the reason for the first rule a name breaks, and CheckName turns that reason
 * into an InvParams error.
 */
#include "pkg/core/names.h"

#include "pkg/core/errors.h"

namespace core {

namespace {

// Why the name cannot be used, or null.
const char* Refusal(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "names a directory of its own";
  for (const char c : name) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall under the
    // 0x20 test below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/') return "contains \"/\"";
    if (u == 0) return "contains a NUL byte";
    // Tested before the control characters, which would otherwise claim tab and newline.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      return "contains white space";
    }
    if (u < 0x20 || u == 0x7f) return "contains a control character";
  }
  return nullptr;
}

}  // namespace

base::Error CheckName(std::string_view what, std::string_view name) {
  if (const char* why = Refusal(name)) {
    return ErrorfWithCode(ExitCode::InvParams, "Invalid %s %q: %s", what, name, why);
  }
  return nullptr;
}

}  // namespace core
