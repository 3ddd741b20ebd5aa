// orvane: the node's cluster tool. Cluster attributes of files (kept as "trusted.orvane.<key>"
// extended attributes, which tmpfs keeps for root) and the revocation of an image file.
//
//   orvane get-attr PATH
//   orvane set-attr [-R] PATH key=value
//   orvane help set-attr
//   orvane -c CLUSTER revoke -t SECONDS -p PATH_IN_CLUSTER
//
// Every revoke adds a line to the shared revocation log before the tool exits, so the line is
// there before the caller sees the outcome.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "standin/common/state.h"
#include "standin/common/tool.h"

namespace {

using json = nlohmann::json;
using standin::common::Tool;

// Reads and writes prefixed extended attributes on one path or a whole tree, and checks a
// revocation request against the cluster's mount and the image file. ToolMain is given Orvane,
// which picks a handler by the first arguments, and LogRevocation, which receives the exit code.
// Handlers throw Refused for failures that Orvane turns into exit status 1, while malformed
// command lines go through Usage. Revoke leaves its outcome in the global revocation, which
// LogRevocation reads, so Revoke has to record each step before it returns or throws.
constexpr std::string_view kPrefix = "trusted.orvane.";
constexpr const char* kSetAttrHelp =
    "usage: orvane set-attr [-R] PATH key=value\n"
    "  key:   letters, digits, '.', '_' and '-'\n"
    "  value: not empty, no blanks\n"
    "  -R:    also every file and directory below PATH (symbolic links are left alone)\n";

struct Refused {
  std::string what;
};

int GetAttr(Tool& t) {
  if (t.args().size() != 2) return t.Usage("usage: get-attr PATH");
  const std::string& path = t.args()[1];
  // The first call, with size 0, only asks how much room the names need. The l variants look at a
  // symbolic link itself, not its target. A list that grew in between makes the second call fail,
  // and the command is refused.
  ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
  if (n < 0) throw Refused{base::ErrText(base::PathErr("get-attr", path, errno))};
  std::string names(static_cast<size_t>(n), '\0');
  n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n < 0) throw Refused{base::ErrText(base::PathErr("get-attr", path, errno))};
  std::map<std::string, std::string> attrs;
  // Names lie one after another, each ended by a NUL: with "trusted.foreign" first, its 15
  // characters move i to 16, the start of the next name.
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.rfind(kPrefix, 0) != 0) continue;
    ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    // An attribute that cannot be read, for instance because it was removed since the listing, is
    // left out instead of failing the command.
    if (len < 0) continue;
    std::string value(static_cast<size_t>(len), '\0');
    len = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) continue;
    // The value may have shrunk between the two calls, so only the bytes really read are kept.
    value.resize(static_cast<size_t>(len));
    attrs[name.substr(kPrefix.size())] = value;
  }
  // The map puts the output in key order, whatever order the file system listed the names in.
  for (const auto& [k, v] : attrs) std::cout << k << "=" << v << "\n";
  return 0;
}

bool ValidKey(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Blanks and line breaks are kept out so that each attribute stays one line in get-attr's output.
// An '=' is allowed.
bool ValidValue(const std::string& value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
  });
}

// Flag 0 creates the attribute or replaces its value, so repeating a set-attr is harmless.
void SetOne(const std::string& path, const std::string& name, const std::string& value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    throw Refused{base::ErrText(base::PathErr("set-attr", path, errno))};
  }
}

// Every entry below dir; symbolic links are neither followed nor changed.
void SetBelow(const std::string& dir, const std::string& name, const std::string& value) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw Refused{base::ErrText(base::PathErr("open", dir, errno))};
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    std::string path = dir + "/" + entry;
    struct stat st;
    // An entry that vanished since readdir is skipped like a link. lstat is needed here, as stat
    // would report the link's target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // The directory stream has no owner that closes it, so it is closed before the error leaves.
    // The first failure ends the walk, and entries already changed keep the new value.
    try {
      SetOne(path, name, value);
    } catch (...) {
      ::closedir(d);
      throw;
    }
    if (S_ISDIR(st.st_mode)) subdirs.push_back(path);
  }
  ::closedir(d);
  // Descending only after closedir keeps one directory open at a time, however deep the tree is.
  for (const auto& s : subdirs) SetBelow(s, name, value);
}

int SetAttr(Tool& t) {
  std::vector<std::string> a(t.args().begin() + 1, t.args().end());
  // -R counts only directly after the command name; elsewhere it is taken as an ordinary argument.
  bool recursive = !a.empty() && a[0] == "-R";
  if (recursive) a.erase(a.begin());
  if (a.size() != 2) return t.Usage("usage: set-attr [-R] PATH key=value");
  const std::string& path = a[0];
  const std::string& attr = a[1];
  size_t eq = attr.find('=');
  // The first '=' splits, so "a.b_c-1=x=y" gives key "a.b_c-1" and value "x=y". Without any '='
  // both stay empty and ValidKey refuses them.
  std::string key = eq == std::string::npos ? "" : attr.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : attr.substr(eq + 1);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    throw Refused{base::ErrText(base::PathErr("set-attr", path, errno))};
  }
  if (!ValidKey(key) || !ValidValue(value)) {
    throw Refused{base::Sprintf("invalid attribute %q", attr)};
  }
  const std::string name = std::string(kPrefix) + key;
  SetOne(path, name, value);
  // st comes from lstat, so a PATH that is a link to a directory is not descended into.
  if (recursive && S_ISDIR(st.st_mode)) SetBelow(path, name, value);
  return 0;
}

// What a revoke ended with, for the revocation log.
struct Revocation {
  bool is_revoke = false;
  std::string cluster, rel, image;
  // Stands for every way out of Revoke that sets no result of its own, such as a thrown Refused.
  std::string result = "fail";
};
Revocation revocation;

int Revoke(Tool& t) {
  // -c C revoke -t T -p REL
  const auto& a = t.args();
  // Order and number of arguments are fixed, which is why the indexes below need no further
  // checks.
  if (a.size() != 7 || a[0] != "-c" || a[2] != "revoke" || a[3] != "-t" || a[5] != "-p") {
    return t.Usage("usage: -c CLUSTER revoke -t SECONDS -p PATH");
  }
  revocation.cluster = a[1];
  revocation.rel = a[6];
  const std::string& timeout = a[4];
  // At most six digits: 999999 s becomes 999999000 ms below without overflow, and stoll cannot
  // throw. Signs and blanks are refused, "0" is accepted.
  if (timeout.empty() || timeout.size() > 6 ||
      timeout.find_first_not_of("0123456789") != std::string::npos) {
    return t.Usage(base::Sprintf("bad time-out %q", timeout));
  }
  auto [mount, merr] = standin::common::ClusterMount(t.Path("/proc/mounts"), revocation.cluster);
  if (merr) throw Refused{base::ErrText(merr)};
  if (mount.empty()) throw Refused{base::Sprintf("cluster %s is not mounted", revocation.cluster)};
  const std::string root = base::CleanPath(mount);
  const std::string image = base::CleanPath(root + "/" + revocation.rel);
  // The slash matters: with root "/mnt", "../mnt2/x" cleans to "/mnt2/x", which begins with "/mnt"
  // but not with "/mnt/". Root "/" is exempt because "//" would match no cleaned path.
  if (root != "/" && image != root && image.rfind(root + "/", 0) != 0) {
    throw Refused{base::Sprintf("revoke %s: path leaves the cluster", revocation.rel)};
  }
  // Set only once the path is accepted, so earlier refusals are logged with an empty image.
  revocation.image = image;
  const std::string not_found =
      base::Sprintf("revoke %s: %s", revocation.rel, dwex_io::dwexerr::ErrNotFound->Text());
  const std::string action = t.fault() ? t.fault()->action : "";
  // An injected time-out really waits the requested time, 5 giving 5000 ms, before it fails.
  if (action == "timeout") {
    standin::common::SleepMs(std::stoll(timeout) * 1000);
    revocation.result = "timeout";
    return t.Fail(1, base::Sprintf("revoke %s: timeout after %s s", revocation.rel, timeout));
  }
  struct stat st;
  if (action == "notfound" || ::stat(image.c_str(), &st) != 0) {
    revocation.result = "notfound";
    return t.Fail(1, not_found);
  }
  revocation.result = "ok";
  return 0;
}

int Orvane(Tool& t) {
  const auto& a = t.args();
  if (a.empty()) return t.Usage("usage: orvane get-attr|set-attr|help|-c CLUSTER revoke ...");
  try {
    if (a[0] == "get-attr") return GetAttr(t);
    if (a[0] == "set-attr") return SetAttr(t);
    if (a[0] == "help" && a.size() == 2 && a[1] == "set-attr") {
      std::cout << kSetAttrHelp;
      return 0;
    }
    // Anything starting with -c goes to Revoke, which answers other subcommands with its usage
    // text.
    if (a[0] == "-c") return Revoke(t);
  } catch (const Refused& r) {
    return t.Fail(1, r.what);
  }
  return t.Usage(base::Sprintf("unknown command %q", a[0]));
}

// The test for a revoke is looser than the one in Revoke, so a revoke with missing or surplus
// arguments is logged too, as "fail". Other commands write nothing.
void LogRevocation(Tool& t, int code) {
  const auto& a = t.args();
  if (a.size() < 3 || a[0] != "-c" || a[2] != "revoke") return;
  // Keeps the line from claiming success when the tool exits with an error.
  if (code != 0 && revocation.result == "ok") revocation.result = "fail";
  auto [node, nerr] = standin::common::ReadNodeInfo(t.root());
  json line = {{"t_start", t.t_start()},
               {"t_end", standin::common::RealtimeNs()},
               {"node", nerr ? "" : node.name},
               {"cluster", a[1]},
               {"path", a.size() == 7 ? a[6] : ""},
               {"image", revocation.image},
               {"result", revocation.result}};
  base::Error err = standin::common::MakeDirs(t.Shared());
  if (!err) {
    // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; replace
    // substitutes them so the line still gets written.
    err = standin::common::AppendLine(t.Shared() + "/revoke.log",
                                      line.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // A log that cannot be written is only reported; the exit status stays as it was.
  if (err) std::cerr << "orvane: revocation log: " << base::ErrText(err) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  return standin::common::ToolMain("orvane", argc, argv, Orvane, LogRevocation);
}
