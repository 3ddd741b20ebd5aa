// Placeholder so the skeleton links; the formatter lands with the base toolkit.
#include "base/sprintf.h"

namespace base {
void Arg::Format(std::string& out, std::string_view) const { out += s_; }
std::string Arg::TypeName() const { return ""; }
std::string FormatArgs(std::string_view fmt, const Arg*, size_t) { return std::string(fmt); }
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
}  // namespace base
