/*
 * Works on path text alone and never asks the file system, so symbolic links play no part. Dir and
 * JoinPath cut or join the text and leave the rest to CleanPath, while Base reads the raw text.
 */
#include "base/path.h"

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Where ".." may no longer back up: after the root, or after leading ".." elements.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // For "abc/def/../../..", the first ".." cuts to "abc" and the second to "". The third finds
      // nothing to remove, so it is kept and dotdot moves to 2.
      if (out.size() > dotdot) {
        size_t cut = out.rfind('/');
        // For "/a/.." the last slash is the root itself, at 0; cutting at dotdot, 1, keeps it.
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/a" gives "/" and not ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

// Does not clean first: "a/.." gives "..".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace base
