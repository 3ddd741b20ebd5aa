// Slash-separated path texts, cleaned lexically the way the stored paths and keys were written:
// repeated "/" collapse, "." elements go, ".." removes the element before it, ".." at the root
// is dropped, a trailing "/" goes and an empty path is ".". Unlike
// std::filesystem::lexically_normal, "a//b/./c/../" is "a/b" and "" is ".".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest path equal to path by lexical processing alone.
std::string CleanPath(std::string_view path);

// All but the last element, cleaned: "/a/b" gives "/a", "a" gives ".", "/" gives "/".
std::string Dir(std::string_view path);

// The last element, trailing slashes ignored: "/a/b/" gives "b", "/" gives "/", "" gives ".".
std::string Base(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

bool IsAbsPath(std::string_view path);

}  // namespace base
