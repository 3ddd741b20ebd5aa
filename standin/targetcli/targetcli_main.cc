// targetcli: the node's LIO shell over a configfs that is a plain directory tree. One command per
// run, given as the argument list:
//
//   targetcli set global KEY=VALUE...
//   targetcli SHELL-PATH VERB ARGS...     (create, delete, set, enable, disable, ls)
//   targetcli saveconfig FILE
//
// Shell paths and the tree:
//   /backstores/block/V[/alua/T]   core/iblock_<n>/V[/alua/T]
//   /iscsi/W/tpg1                  iscsi/W/tpgt_1
//   /qla2xxx/naa.X                 qla2xxx/<X in colon pairs>/tpgt_1 (only while the FC driver
//                                  is out of initiator mode)
//   <TPG>/luns/lunN, <TPG>/portals/A:P, <TPG>/acls/I[/mapped_lunM]
//
// Every run holds an exclusive lock on its state directory's "lock", so a saveconfig never
// sees half of another run's change. With the logfile preference set, each run appends its
// argument list, passwords masked, to that file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/runner.h"
#include "base/sprintf.h"
#include "standin/common/state.h"
#include "standin/common/tool.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using standin::common::Tool;

constexpr char kConfigfs[] = "/sys/kernel/config/target";
constexpr char kQliniMode[] = "/sys/module/qla2xxx/parameters/qlini_mode";
// BlockCommand creates this group with each backstore and CreateLun binds new LUNs to it by name,
// so the two must use the same string.
constexpr char kDefaultGroup[] = "default_tg_pt_gp";
// A LUN's storage_object file holds this prefix plus the backstore name, and UsedByLun and
// CreateLun compare that whole string. The array size counts the closing NUL, hence the "sizeof -
// 1" where the prefix is cut off.
constexpr char kBlockPrefix[] = "/backstores/block/";

// A refusal: the exit status (1, or 2 for a usage error) and one line on standard error.
struct Refused {
  int code;
  std::string what;
};
// Both helpers throw, and Targetcli turns the exception into the exit status. Being noreturn, they
// let handlers go on using a checked optional, or end without a return statement, after a call.
[[noreturn]] void Refuse(std::string what) { throw Refused{1, std::move(what)}; }
[[noreturn]] void BadUsage(std::string what) { throw Refused{2, std::move(what)}; }

// The preferences and their defaults (those of the real shell; "" logfile: no log).
const std::map<std::string, std::string>& PrefDefaults() {
  // The table is also the list of accepted keys: SetGlobal refuses a key that is not in it, and
  // treats a key whose default is "true" as a boolean.
  static const std::map<std::string, std::string> defaults = {
      {"auto_add_default_portal", "true"},
      {"auto_enable_tpgt", "true"},
      {"auto_save_on_exit", "true"},
      {"auto_cd_after_create", "true"},
      {"logfile", ""},
      {"loglevel_file", "info"},
  };
  return defaults;
}

// The ALUA access states by code, with the group attribute that says whether it is supported.
const std::map<int, std::string>& AluaSupport() {
  // Codes 4 to 13 have no entry, and SetGroupState refuses a code that is missing here. MakeGroup
  // walks the same table to create the attribute files, so a new entry reaches both.
  static const std::map<int, std::string> support = {
      {0, "alua_support_active_optimized"}, {1, "alua_support_active_nonoptimized"},
      {2, "alua_support_standby"},          {3, "alua_support_unavailable"},
      {14, "alua_support_offline"},         {15, "alua_support_transitioning"},
  };
  return support;
}

// A name that becomes one element of the tree.
bool PlainName(const std::string& s) {
  // An empty name, "." or ".." would make a joined path point at the parent directory or above it,
  // which matters most where the result goes to Remove.
  if (s.empty() || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    // The cast keeps bytes from 0x80 up out of the "<= ' '" test where char is signed, so UTF-8
    // names pass. Colons pass too, as iqn names and IPv6 addresses need them.
    return c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

// A decimal number in [lo, hi], or nothing.
std::optional<int64_t> Number(const std::string& s, int64_t lo, int64_t hi) {
  // Nine digits at most keep stoll from overflowing, so a value above 999999999 is refused
  // whatever hi says. Signs and blanks are refused, but leading zeros pass: "007" gives 7.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int64_t n = std::stoll(s);
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// "naa." + 16 hex digits -> "xx:xx:...", or "" when it is not such a name.
std::string ColonWWN(const std::string& naa) {
  // The length 20 is the 4 characters of "naa." plus 16 digits. "naa.2100001b32a1b2c3" becomes
  // "21:00:00:1b:32:a1:b2:c3". The case of the digits is kept, so the same WWN typed in another
  // case yields a different directory name.
  if (naa.size() != 20 || naa.rfind("naa.", 0) != 0) return "";
  const std::string hex = naa.substr(4);
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// The inverse of ColonWWN, by which SaveConfig gets the shell's form of a name back from an FC
// target's directory.
std::string NaaWWN(const std::string& colon) {
  std::string hex;
  for (char c : colon) {
    if (c != ':') hex += c;
  }
  return "naa." + hex;
}

// The configfs directory tree under its root. Values are kept as the kernel shows them, with a
// line end; reads drop it.
class Configfs {
 public:
  // Holds nothing but the root path. Each call goes to the file system again, so the tree on disk
  // is the whole state and a later run carries on from it.
  explicit Configfs(std::string root) : root_(std::move(root)) {}

  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }
  bool Exists(const std::string& rel) const { return fs::exists(Abs(rel)); }
  // Parents are made as needed and an existing directory is no error, so a caller that must refuse
  // duplicates has to ask Exists first.
  void Mkdir(const std::string& rel) const { fs::create_directories(Abs(rel)); }
  // Takes the whole subtree, and a missing path is no error. Callers check Exists first where they
  // owe the user a refusal.
  void Remove(const std::string& rel) const { fs::remove_all(Abs(rel)); }

  void Put(const std::string& rel, const std::string& value) const {
    // Creating the parent here means that writing an object's first attribute also creates the
    // object. CreateLun, MapLun and MakeGroup rely on this and never call Mkdir.
    fs::create_directories(fs::path(Abs(rel)).parent_path());
    std::ofstream out(Abs(rel), std::ios::trunc);
    out << value << "\n";
    // The stream reports a failed open or write through its state, not by an exception, so this
    // one check after the flush covers both.
    if (!out.flush()) Refuse(base::Sprintf("write %s: failed", Abs(rel)));
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Abs(rel));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Drops just the one line end that Put added, so a value that itself has several lines keeps
    // its inner ones. A missing file reads as "", the same as an empty value.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  int64_t GetNumber(const std::string& rel) const {
    // Missing, empty and malformed files all come back as 0, which is also a valid LUN number. A
    // caller that must tell them apart has to check the directory or file itself.
    auto n = Number(Get(rel), 0, INT32_MAX);
    return n ? *n : 0;
  }
  // Subdirectory names in name order.
  std::vector<std::string> Dirs(const std::string& rel) const {
    std::vector<std::string> out;
    // With an error code, a directory that cannot be opened gives an empty list instead of an
    // exception. Callers count on it, for example for "qla2xxx" when it was never made or "np"
    // under an FC target.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Abs(rel), ec)) {
      if (e.is_directory()) out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The tree directory of block backstore V, or nothing.
  std::optional<std::string> Backstore(const std::string& name) const {
    if (!PlainName(name)) return std::nullopt;
    for (const auto& hba : Dirs("core")) {
      // The prefix test skips "core/alua", which Prepare creates beside the iblock directories.
      // BlockCommand refuses a name that is already found here, so a name leads to one backstore
      // at most.
      if (hba.rfind("iblock_", 0) == 0 && Exists("core/" + hba + "/" + name)) {
        return "core/" + hba + "/" + name;
      }
    }
    return std::nullopt;
  }

 private:
  std::string root_;
};

// Run picks the handler by kind. Root, Backstores, Backstore, Target, Portal and MappedLun have no
// commands of their own beyond ls.
enum class Kind {
  Root,
  Backstores,
  BlockRoot,
  Backstore,
  AluaList,
  AluaGroup,
  FabricRoot,
  Target,
  Tpg,
  Luns,
  Lun,
  Portals,
  Portal,
  Acls,
  Acl,
  MappedLun,
};

// Where a shell path leads. dir is its tree directory; none when it cannot exist.
struct Place {
  Kind kind = Kind::Root;
  // An empty optional means the path has no possible place in the tree, while a set one may still
  // name a directory that is absent. Run answers both with the same refusal.
  std::optional<std::string> dir;
  bool fc = false;
  // Set for a TPG and for what lies below it, so handlers for LUNs, portals and ACLs can reach
  // sibling directories without parsing the path again.
  std::string tpg;        // the TPG's tree directory
  std::string backstore;  // the backstore's tree directory
  std::string acl;        // the ACL's tree directory
};

// Carries out one command: Run resolves the shell path to a Place, checks that its directory
// exists and hands it to a handler, which validates its arguments and changes the tree through
// Configfs. Handlers return 0 or throw Refused, and none of them takes the lock, which Targetcli
// must hold already.
class Shell {
 public:
  Shell(Tool& tool, const Configfs& cfs) : t_(tool), cfs_(cfs) {}

  int Run() {
    const auto& a = t_.args();
    if (a.empty()) BadUsage("usage: targetcli [PATH] COMMAND [ARGS...]");
    // Must come before the presence check below, or "/iscsi" and "/backstores/block" would be
    // refused as missing on a fresh tree.
    Prepare();
    if (a[0] == "set") return SetGlobal(Rest(1));
    if (a[0] == "saveconfig") return SaveConfig(Rest(1));
    if (a[0].empty() || a[0][0] != '/') BadUsage(base::Sprintf("unknown command %q", a[0]));
    if (a.size() < 2) BadUsage("usage: targetcli PATH COMMAND [ARGS...]");
    const std::string& path = a[0];
    const std::string& verb = a[1];
    const std::vector<std::string> args = Rest(2);
    const Place p = Resolve(path);
    // The presence check is made once here for all kinds, so handlers may dereference p.dir and
    // assume that the object they act on exists.
    const bool present = p.dir && cfs_.Exists(*p.dir);
    if (verb == "ls") {
      if (!args.empty()) BadUsage("usage: PATH ls");
      if (!present) Refuse("No such path " + path);
      for (const auto& d : cfs_.Dirs(*p.dir)) std::cout << "o- " << d << "\n";
      return 0;
    }
    if (!present) Refuse("No such path " + path);
    switch (p.kind) {
      case Kind::FabricRoot:
        return FabricCommand(verb, args, p.fc);
      case Kind::BlockRoot:
        return BlockCommand(verb, args);
      case Kind::AluaList:
        if (verb == "create") return CreateGroup(p, args);
        break;
      case Kind::AluaGroup:
        if (verb == "set") return SetGroupState(p, args);
        break;
      case Kind::Tpg:
        return TpgCommand(p, verb, args);
      case Kind::Portals:
        if (verb == "create" || verb == "delete") return PortalCommand(p, verb, args);
        break;
      case Kind::Luns:
        if (verb == "create") return CreateLun(p, args);
        if (verb == "delete") return DeleteLun(p, args);
        break;
      case Kind::Lun:
        if (verb == "set") return BindLun(p, args);
        break;
      case Kind::Acls:
        if (verb == "create") return CreateAcl(p, args);
        if (verb == "delete") return DeleteAcl(p, args);
        break;
      case Kind::Acl:
        return AclCommand(p, verb, args);
      default:
        break;
    }
    // Reached when the kind does not know the verb. BadUsage does not return, so the function
    // needs no final return value.
    BadUsage(base::Sprintf("no command %q at %s", verb, path));
  }

 private:
  // Counts from the start of the full argument list, not of a handler's args. In "/iscsi set
  // discovery_auth enable=1", args starts at index 2 with "discovery_auth", so handlers use
  // Rest(3) to get the pairs after that keyword.
  std::vector<std::string> Rest(size_t from) const {
    const auto& a = t_.args();
    return from >= a.size() ? std::vector<std::string>{}
                            : std::vector<std::string>(a.begin() + from, a.end());
  }

  // The directories the loaded modules always have.
  void Prepare() {
    // Creating this also creates "core", so the backstore paths are present before the first
    // backstore is.
    cfs_.Mkdir("core/alua");
    if (FCEnabled()) cfs_.Mkdir("qla2xxx");
    // Written only when missing, because Prepare runs for each command and would otherwise reset a
    // value set by an earlier run.
    if (!cfs_.Exists("iscsi/discovery_auth/enforce_discovery_auth")) {
      cfs_.Put("iscsi/discovery_auth/enforce_discovery_auth", "0");
    }
  }

  bool FCEnabled() const {
    // The file is read at each call, so a change of mode takes effect at once. If it cannot be
    // read, mode stays empty and FC counts as off.
    std::ifstream in(t_.Path(kQliniMode));
    std::string mode;
    std::getline(in, mode);
    return mode.rfind("disabled", 0) == 0;
  }

  // The key must be one of PrefDefaults, since at() throws for others. An unreadable file, a
  // missing key and a value that is not a string all fall back to the default.
  std::string Pref(const std::string& key) const {
    auto [prefs, err] = standin::common::ReadJsonFile(t_.Dir() + "/prefs.json");
    if (!err && prefs.is_object() && prefs.contains(key) && prefs[key].is_string()) {
      return prefs[key].get<std::string>();
    }
    return PrefDefaults().at(key);
  }

  // Splits the path and maps it to a tree directory mostly by its text; only the backstore lookup
  // and the FC mode read the disk. The object itself need not exist, as Run checks that.
  Place Resolve(const std::string& path) const {
    std::vector<std::string> s;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/')) {
      // Empty parts are dropped, so "//iscsi/" means the same as "/iscsi", and "/" alone leaves an
      // empty list, the root.
      if (!part.empty()) s.push_back(part);
    }
    Place p;
    // Fills in the shared p and returns a copy, so fields set earlier, such as tpg or acl, go
    // along with the result.
    auto at = [&p](Kind k, std::optional<std::string> dir) {
      p.kind = k;
      p.dir = std::move(dir);
      return p;
    };
    // The kind given here has no effect on the outcome, because Run refuses a place without a
    // directory before it looks at the kind.
    auto none = [&at](Kind k) { return at(k, std::nullopt); };
    if (s.empty()) return at(Kind::Root, "");
    if (s[0] == "backstores") {
      if (s.size() == 1) return at(Kind::Backstores, "core");
      if (s[1] != "block") return none(Kind::Root);
      if (s.size() == 2) return at(Kind::BlockRoot, "core");
      auto bs = cfs_.Backstore(s[2]);
      p.backstore = bs.value_or("");
      if (s.size() == 3) return at(Kind::Backstore, bs);
      // The test of bs has to stay ahead of the lines below, which dereference it.
      if (s[3] != "alua" || s.size() > 5 || !bs) return none(Kind::Root);
      if (s.size() == 4) return at(Kind::AluaList, *bs + "/alua");
      if (!PlainName(s[4])) return none(Kind::AluaGroup);
      return at(Kind::AluaGroup, *bs + "/alua/" + s[4]);
    }
    // Index of the first part after the TPG. iSCSI paths spell out "tpg1" and FC paths do not, so
    // it is 3 or 2. "/iscsi/W/tpg1/luns/lun3" leaves 2 parts and gives iscsi/W/tpgt_1/lun/lun_3.
    size_t next = 0;
    if (s[0] == "iscsi") {
      if (s.size() == 1) return at(Kind::FabricRoot, "iscsi");
      if (!PlainName(s[1])) return none(Kind::Target);
      if (s.size() == 2) return at(Kind::Target, "iscsi/" + s[1]);
      if (s[2] != "tpg1") return none(Kind::Tpg);
      p.tpg = "iscsi/" + s[1] + "/tpgt_1";
      next = 3;
    } else if (s[0] == "qla2xxx") {
      p.fc = true;
      if (!FCEnabled()) return none(Kind::FabricRoot);
      if (s.size() == 1) return at(Kind::FabricRoot, "qla2xxx");
      const std::string colon = ColonWWN(s[1]);
      if (colon.empty()) return none(Kind::Tpg);
      p.tpg = "qla2xxx/" + colon + "/tpgt_1";
      next = 2;
    } else {
      return none(Kind::Root);
    }
    const size_t left = s.size() - next;
    if (left == 0) return at(Kind::Tpg, p.tpg);
    const std::string& group = s[next];
    // Only an ACL has a further level, its mapped LUNs. Refusing deeper paths here keeps surplus
    // parts from being silently ignored below.
    if (left > 3 || (left == 3 && group != "acls")) return none(Kind::Root);
    if (group == "luns") {
      if (left == 1) return at(Kind::Luns, p.tpg + "/lun");
      auto n =
          s[next + 1].rfind("lun", 0) == 0 ? Number(s[next + 1].substr(3), 0, 65535) : std::nullopt;
      if (!n) return none(Kind::Lun);
      // The directory name is built from the parsed number, so "lun007" and "lun7" lead to the
      // same lun_7.
      return at(Kind::Lun, p.tpg + "/lun/lun_" + std::to_string(*n));
    }
    // Under FC this group leads nowhere, in line with FabricCommand, which makes no "np" directory
    // for an FC target.
    if (group == "portals" && !p.fc) {
      if (left == 1) return at(Kind::Portals, p.tpg + "/np");
      if (!PlainName(s[next + 1])) return none(Kind::Portal);
      return at(Kind::Portal, p.tpg + "/np/" + s[next + 1]);
    }
    if (group == "acls") {
      if (left == 1) return at(Kind::Acls, p.tpg + "/acls");
      if (!PlainName(s[next + 1])) return none(Kind::Acl);
      p.acl = p.tpg + "/acls/" + s[next + 1];
      if (left == 2) return at(Kind::Acl, p.acl);
      const std::string& m = s[next + 2];
      // 10 is the length of "mapped_lun"; the rest must be a number, so "mapped_lun" alone is
      // refused.
      auto n = m.rfind("mapped_lun", 0) == 0 ? Number(m.substr(10), 0, 65535) : std::nullopt;
      if (!n) return none(Kind::MappedLun);
      return at(Kind::MappedLun, p.acl + "/lun_" + std::to_string(*n));
    }
    return none(Kind::Root);
  }

  // "k=v" arguments in order; one without "=" is a usage error.
  static std::vector<std::pair<std::string, std::string>> Pairs(
      const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : args) {
      // The split is at the first "=", so a value may contain more of them: "password=a=b" gives
      // the value "a=b". An empty key is a usage error, an empty value is not.
      size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0) {
        // The argument is echoed through MaskSecrets, as it may come from a command that sets
        // passwords.
        BadUsage(base::Sprintf("expected KEY=VALUE, got %q", base::MaskSecrets({a})[0]));
      }
      out.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
    return out;
  }
  // Turns pairs into a map limited to the given keys. A repeated key keeps its last value, and an
  // unknown one is refused with status 1, where a malformed pair gives status 2. Callers that
  // index the map get "" for a key that was not given, and use count where absent and empty
  // differ.
  static std::map<std::string, std::string> Named(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& keys) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : Pairs(args)) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
        Refuse("Unknown parameter " + k);
      }
      out[k] = v;
    }
    return out;
  }

  int SetGlobal(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "global") BadUsage("usage: set global KEY=VALUE...");
    auto pairs = Pairs(Rest(2));
    // All pairs are checked before the file is touched, so one bad value leaves the stored
    // preferences as they were.
    for (const auto& [k, v] : pairs) {
      if (!PrefDefaults().count(k)) Refuse("Unknown parameter " + k);
      const std::string& def = PrefDefaults().at(k);
      if ((def == "true") && v != "true" && v != "false") {
        Refuse(base::Sprintf("Invalid value %q for %s: expected true or false", v, k));
      }
      if (k == "loglevel_file" && v != "debug" && v != "info" && v != "warning" && v != "error" &&
          v != "critical") {
        Refuse(base::Sprintf("Invalid log level %q", v));
      }
      // An empty value is let through because it is how logging is turned off again.
      if (k == "logfile" && !v.empty() && v[0] != '/') {
        Refuse(base::Sprintf("Invalid logfile %q: not an absolute path", v));
      }
    }
    auto err = standin::common::UpdateJsonFile(t_.Dir() + "/prefs.json", [&](json& prefs) {
      // A document of another type, such as an array, would make the string index below throw, so
      // it is replaced by an empty object first.
      if (!prefs.is_object()) prefs = json::object();
      for (const auto& [k, v] : pairs) prefs[k] = v;
      return base::Error();
    });
    if (err) Refuse(base::ErrText(err));
    return 0;
  }

  // Serves both fabrics: create and delete of targets, and for iSCSI also the discovery setting.
  // An FC "set" falls through to the usage error.
  int FabricCommand(const std::string& verb, const std::vector<std::string>& args, bool fc) {
    if (!fc && verb == "set") {
      if (args.empty() || args[0] != "discovery_auth") BadUsage("usage: /iscsi set discovery_auth");
      auto kv = Named(Rest(3), {"enable"});
      if (kv.count("enable")) {
        const std::string& v = kv["enable"];
        if (v != "0" && v != "1") Refuse(base::Sprintf("Invalid value %q for enable", v));
        cfs_.Put("iscsi/discovery_auth/enforce_discovery_auth", v);
      }
      return 0;
    }
    if ((verb != "create" && verb != "delete") || args.size() != 1) {
      BadUsage(base::Sprintf("usage: /%s create|delete WWN", fc ? "qla2xxx" : "iscsi"));
    }
    const std::string& wwn = args[0];
    std::string target;
    if (fc) {
      const std::string colon = ColonWWN(wwn);
      if (colon.empty()) Refuse(base::Sprintf("WWN not valid as: naa: %s", wwn));
      // The colon form must match what Resolve builds for the same name, or the new target could
      // not be reached by its shell path.
      target = "qla2xxx/" + colon;
    } else {
      const bool named =
          wwn.rfind("iqn.", 0) == 0 || wwn.rfind("eui.", 0) == 0 || wwn.rfind("naa.", 0) == 0;
      if (!named || !PlainName(wwn))
        Refuse(base::Sprintf("WWN not valid as: iqn, naa, eui: %s", wwn));
      target = "iscsi/" + wwn;
    }
    if (verb == "delete") {
      if (!cfs_.Exists(target)) Refuse("No such Target in configfs: " + Shown(target));
      cfs_.Remove(target);
      return 0;
    }
    if (cfs_.Exists(target)) Refuse("This Target already exists in configFS");
    const std::string tpg = target + "/tpgt_1";
    // A new target gets its one TPG at once, in the disabled state; TpgCommand's enable switches
    // it on.
    cfs_.Put(tpg + "/enable", "0");
    cfs_.Put(tpg + "/attrib/authentication", "0");
    cfs_.Put(tpg + "/attrib/generate_node_acls", "0");
    cfs_.Put(tpg + "/attrib/demo_mode_write_protect", "1");
    cfs_.Put(tpg + "/auth/userid", "");
    cfs_.Put(tpg + "/auth/password", "");
    // These directories must exist while still empty. Run refuses a path whose directory is
    // missing, so without them the first "luns create" or "acls create" would fail.
    cfs_.Mkdir(tpg + "/acls");
    cfs_.Mkdir(tpg + "/lun");
    if (!fc) {
      cfs_.Mkdir(tpg + "/np");
      if (Pref("auto_add_default_portal") == "true") cfs_.Mkdir(tpg + "/np/0.0.0.0:3260");
    }
    return 0;
  }

  // A tree path as the kernel shows it.
  std::string Shown(const std::string& rel) const { return std::string(kConfigfs) + "/" + rel; }

  // Creates and deletes block backstores. Each gets an iblock_<n> directory of its own, and both
  // verbs keep to that one-to-one layout.
  int BlockCommand(const std::string& verb, const std::vector<std::string>& args) {
    if (verb == "delete") {
      if (args.size() != 1) BadUsage("usage: /backstores/block delete NAME");
      auto bs = cfs_.Backstore(args[0]);
      if (!bs) Refuse("No storage object named " + args[0] + ".");
      // LUNs refer to the backstore by its name alone, so deleting one in use would leave them
      // pointing at nothing.
      if (UsedByLun(kBlockPrefix + args[0])) {
        Refuse("Storage object block/" + args[0] + " is in use by a LUN");
      }
      // Removes the iblock_<n> parent, not just the backstore inside it. An empty parent left
      // behind would keep its number taken for the search in create.
      cfs_.Remove(base::Dir(*bs));
      return 0;
    }
    if (verb != "create") BadUsage(base::Sprintf("no command %q at /backstores/block", verb));
    auto kv = Named(args, {"name", "dev", "wwn"});
    const std::string name = kv["name"], dev = kv["dev"], wwn = kv["wwn"];
    if (!PlainName(name)) Refuse(base::Sprintf("Invalid storage object name %q", name));
    if (cfs_.Backstore(name)) Refuse("Storage object block/" + name + " exists");
    std::error_code ec;
    // The device is looked up at the path as given, without Tool::Path, so it has to exist in the
    // file system this process sees.
    if (dev.empty() || !fs::exists(dev, ec)) Refuse(base::Sprintf("Device %q does not exist", dev));
    // Takes the lowest free number, so gaps are filled: with iblock_0 and iblock_2 present, the
    // new one is iblock_1.
    int n = 0;
    while (cfs_.Exists("core/iblock_" + std::to_string(n))) ++n;
    const std::string dir = "core/iblock_" + std::to_string(n) + "/" + name;
    cfs_.Put(dir + "/udev_path", dev);
    cfs_.Put(dir + "/wwn/vpd_unit_serial", wwn);
    cfs_.Put(dir + "/enable", "1");
    cfs_.Put(dir + "/alua_user_helper", "");
    cfs_.Put(dir + "/param/blkio_cgroup", "0");
    // The default group has id 0, which CreateGroup does not accept as a tag, so no group made by
    // command can share it.
    MakeGroup(dir, kDefaultGroup, 0);
    return 0;
  }

  // Compares whole storage_object strings over the LUNs of both fabrics, so the argument must
  // carry the "/backstores/block/" prefix.
  bool UsedByLun(const std::string& object) const {
    for (const auto& tpg : AllTpgs()) {
      for (const auto& lun : cfs_.Dirs(tpg + "/lun")) {
        if (cfs_.Get(tpg + "/lun/" + lun + "/storage_object") == object) return true;
      }
    }
    return false;
  }

  std::vector<std::string> AllTpgs() const {
    std::vector<std::string> out;
    for (const char* fabric : {"iscsi", "qla2xxx"}) {
      for (const auto& t : cfs_.Dirs(fabric)) {
        // The check for tpgt_1 leaves out "iscsi/discovery_auth", which is a directory beside the
        // targets but not one of them.
        if (cfs_.Exists(std::string(fabric) + "/" + t + "/tpgt_1")) {
          out.push_back(std::string(fabric) + "/" + t + "/tpgt_1");
        }
      }
    }
    return out;
  }

  // Writes a full set of group attributes, starting in state 0 with each state marked as
  // supported. It would overwrite an existing group, so CreateGroup checks for one first.
  void MakeGroup(const std::string& backstore, const std::string& name, int64_t id) {
    const std::string g = backstore + "/alua/" + name;
    cfs_.Put(g + "/tg_pt_gp_id", std::to_string(id));
    cfs_.Put(g + "/alua_access_state", "0");
    cfs_.Put(g + "/alua_access_type", "3");
    cfs_.Put(g + "/preferred", "0");
    for (const auto& [code, file] : AluaSupport()) cfs_.Put(g + "/" + file, "1");
  }

  int CreateGroup(const Place& p, const std::vector<std::string>& args) {
    auto kv = Named(args, {"name", "tag"});
    const std::string name = kv["name"];
    if (!PlainName(name)) Refuse(base::Sprintf("Invalid ALUA group name %q", name));
    if (cfs_.Exists(p.backstore + "/alua/" + name)) {
      Refuse("ALUA Target Port Group " + name + " already exists");
    }
    // A tag that was not given arrives as "" and fails here too, which makes it a required
    // argument.
    auto tag = Number(kv["tag"], 1, 65535);
    if (!tag) Refuse("The TPG Tag must be between 1 and 65535");
    MakeGroup(p.backstore, name, *tag);
    return 0;
  }

  int SetGroupState(const Place& p, const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "alua") BadUsage("usage: set alua alua_access_state=N");
    auto kv = Named(Rest(3), {"alua_access_state"});
    if (!kv.count("alua_access_state")) return 0;
    const std::string& v = kv["alua_access_state"];
    auto code = Number(v, 0, 255);
    // Two steps: Number bounds the value so that the cast to int fits, then the table decides. 4
    // passes the first and is refused by the second.
    if (!code || !AluaSupport().count(static_cast<int>(*code))) {
      Refuse(base::Sprintf("Invalid ALUA access state %q", v));
    }
    // Only an explicit "0" blocks the state; a missing support file reads as "" and lets it
    // through.
    if (cfs_.Get(*p.dir + "/" + AluaSupport().at(static_cast<int>(*code))) == "0") {
      Refuse(base::Sprintf("ALUA access state %s is not supported by this group", v));
    }
    cfs_.Put(*p.dir + "/alua_access_state", v);
    return 0;
  }

  int TpgCommand(const Place& p, const std::string& verb, const std::vector<std::string>& args) {
    if ((verb == "enable" || verb == "disable") && args.empty()) {
      cfs_.Put(p.tpg + "/enable", verb == "enable" ? "1" : "0");
      return 0;
    }
    if (verb == "set" && !args.empty() && args[0] == "attribute") {
      // Named has refused unknown keys before the first write. The values are then checked and
      // written one by one in key order.
      for (const auto& [k, v] :
           Named(Rest(3), {"authentication", "generate_node_acls", "demo_mode_write_protect"})) {
        if (v != "0" && v != "1") Refuse(base::Sprintf("Invalid value %q for %s", v, k));
        cfs_.Put(p.tpg + "/attrib/" + k, v);
      }
      return 0;
    }
    if (verb == "set" && !args.empty() && args[0] == "auth") {
      // Credentials are stored as given, without a check; an empty value clears the field.
      for (const auto& [k, v] : Named(Rest(3), {"userid", "password"})) {
        cfs_.Put(p.tpg + "/auth/" + k, v);
      }
      return 0;
    }
    BadUsage(base::Sprintf("no command %q at %s", verb, t_.args()[0]));
  }

  int PortalCommand(const Place& p, const std::string& verb, const std::vector<std::string>& args) {
    if (args.size() != 2) BadUsage(base::Sprintf("usage: portals %s ADDRESS PORT", verb));
    const std::string& addr = args[0];
    auto port = Number(args[1], 1, 65535);
    if (!PlainName(addr) || !port) {
      Refuse(base::Sprintf("Invalid portal %s:%s", addr, args[1]));
    }
    // An IPv6 address is bracketed so that its colons stay apart from the port: "fe80::1" and
    // "3260" give "[fe80::1]:3260". ADDRESS is expected without brackets, and SaveTpg takes them
    // off again.
    const std::string shown = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    const std::string np = p.tpg + "/np/" + shown + ":" + std::to_string(*port);
    if (verb == "create") {
      if (cfs_.Exists(np)) Refuse("This NetworkPortal already exists in configFS");
      cfs_.Mkdir(np);
    } else {
      if (!cfs_.Exists(np)) Refuse("No such NetworkPortal in configfs: " + Shown(np));
      cfs_.Remove(np);
    }
    return 0;
  }

  // "lun12" gives 12; "lun" alone gives nothing, because Number refuses an empty string.
  static std::optional<int64_t> LunName(const std::string& s) {
    return s.rfind("lun", 0) == 0 ? Number(s.substr(3), 0, 65535) : std::nullopt;
  }

  int CreateLun(const Place& p, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3 ||
        (args.size() == 3 && args[2] != "false" && args[2] != "true")) {
      BadUsage("usage: luns create STORAGE_OBJECT lunN [true|false]");
    }
    const std::string& object = args[0];
    // Without the prefix, the name is the whole object as typed; it then serves just for the
    // refusal that follows.
    const std::string name =
        object.rfind(kBlockPrefix, 0) == 0 ? object.substr(sizeof(kBlockPrefix) - 1) : object;
    if (object.rfind(kBlockPrefix, 0) != 0 || !cfs_.Backstore(name)) {
      Refuse("No storage object named " + name + ".");
    }
    auto n = LunName(args[1]);
    if (!n) Refuse(base::Sprintf("Invalid LUN name %q", args[1]));
    // A backstore may appear once per TPG. Other TPGs are not searched, so several targets can
    // export the same one.
    for (const auto& lun : cfs_.Dirs(p.tpg + "/lun")) {
      if (cfs_.Get(p.tpg + "/lun/" + lun + "/storage_object") == object) {
        Refuse("lun for storage object block/" + name + " already exists");
      }
    }
    const std::string dir = p.tpg + "/lun/lun_" + std::to_string(*n);
    if (cfs_.Exists(dir)) Refuse(base::Sprintf("LUN %d already exists", *n));
    cfs_.Put(dir + "/storage_object", object);
    cfs_.Put(dir + "/alua_tg_pt_gp", kDefaultGroup);
    const std::string stats = dir + "/statistics/scsi_tgt_port/";
    for (const char* c :
         {"aborts", "bidi_cmds", "bidi_errors", "queue_cmds", "read_bytes", "read_cmds",
          "read_errors", "write_bytes", "write_cmds", "write_errors"}) {
      cfs_.Put(stats + c, "0");
    }
    std::string zeros = "0";
    // Gives a first line of 37 zeros, the initial one plus 36. Together with the "\n0" added
    // below, each histogram file has two lines.
    for (int i = 1; i < 37; ++i) zeros += " 0";
    for (const char* h : {"read_hist", "write_hist", "sync_hist"})
      cfs_.Put(stats + h, zeros + "\n0");
    if (args.size() == 3 && args[2] == "true") {
      for (const auto& acl : cfs_.Dirs(p.tpg + "/acls")) {
        // Each ACL gets the LUN at its own lowest free mapped number, which may differ from the
        // TPG's. With lun_0 and lun_1 taken, TPG LUN 5 becomes mapped LUN 2. CreateAcl, by
        // contrast, keeps the numbers equal.
        int64_t m = 0;
        while (cfs_.Exists(p.tpg + "/acls/" + acl + "/lun_" + std::to_string(m))) ++m;
        MapLun(p.tpg + "/acls/" + acl, m, *n);
      }
    }
    return 0;
  }

  int DeleteLun(const Place& p, const std::vector<std::string>& args) {
    if (args.size() != 1) BadUsage("usage: luns delete lunN");
    auto n = LunName(args[0]);
    // The -1 only gives the refusal a path to show for an unusable name; the test of n below stops
    // before anything is looked up or removed.
    const std::string dir = p.tpg + "/lun/lun_" + std::to_string(n.value_or(-1));
    if (!n || !cfs_.Exists(dir)) Refuse("No such LUN in configfs: " + Shown(dir));
    cfs_.Remove(dir);
    // The kernel drops the views of a LUN with it.
    for (const auto& acl : cfs_.Dirs(p.tpg + "/acls")) {
      const std::string a = p.tpg + "/acls/" + acl;
      for (const auto& m : cfs_.Dirs(a)) {
        // The prefix test is needed because an ACL also holds "auth". That directory has no
        // tpg_lun file, so GetNumber would return 0 for it, and deleting LUN 0 would take the
        // credentials along.
        if (m.rfind("lun_", 0) == 0 && cfs_.GetNumber(a + "/" + m + "/tpg_lun") == *n) {
          cfs_.Remove(a + "/" + m);
        }
      }
    }
    return 0;
  }

  // Binds a LUN to an ALUA group by name. The group must belong to the backstore behind this LUN;
  // one of the same name elsewhere does not count.
  int BindLun(const Place& p, const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "alua") BadUsage("usage: set alua alua_tg_pt_gp_name=NAME");
    auto kv = Named(Rest(3), {"alua_tg_pt_gp_name"});
    if (!kv.count("alua_tg_pt_gp_name")) return 0;
    const std::string& group = kv["alua_tg_pt_gp_name"];
    const std::string object = cfs_.Get(*p.dir + "/storage_object");
    // substr throws when the start lies past the end, so the start is held to the string's length.
    // An empty or short object then gives the name "", which Backstore turns down.
    auto bs = cfs_.Backstore(object.substr(std::min(object.size(), sizeof(kBlockPrefix) - 1)));
    if (!bs || !PlainName(group) || !cfs_.Exists(*bs + "/alua/" + group)) {
      Refuse("No such ALUA Target Port Group " + group);
    }
    cfs_.Put(*p.dir + "/alua_tg_pt_gp", group);
    return 0;
  }

  // Writes without checking for an existing mapping, so callers pick a free number or refuse
  // first. New mappings are writable.
  void MapLun(const std::string& acl, int64_t mapped, int64_t tpg_lun) {
    const std::string dir = acl + "/lun_" + std::to_string(mapped);
    cfs_.Put(dir + "/tpg_lun", std::to_string(tpg_lun));
    cfs_.Put(dir + "/write_protect", "0");
  }

  int CreateAcl(const Place& p, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2 ||
        (args.size() == 2 && args[1] != "false" && args[1] != "true")) {
      BadUsage("usage: acls create WWN [true|false]");
    }
    if (!PlainName(args[0])) Refuse(base::Sprintf("Invalid NodeACL name %q", args[0]));
    const std::string acl = p.tpg + "/acls/" + args[0];
    if (cfs_.Exists(acl)) Refuse("This NodeACL already exists in configFS");
    // Writing these empty files is also what creates the ACL's directory.
    for (const char* f : {"userid", "password", "mutual_userid", "mutual_password"}) {
      cfs_.Put(acl + "/auth/" + f, "");
    }
    if (args.size() == 2 && args[1] == "true") {
      for (const auto& lun : cfs_.Dirs(p.tpg + "/lun")) {
        // Relies on directories under "lun" being named lun_<n>, as CreateLun makes them; 4 is the
        // length of "lun_". The ACL is new, so equal numbers cannot collide.
        auto n = Number(lun.substr(4), 0, 65535);
        if (n) MapLun(acl, *n, *n);
      }
    }
    return 0;
  }

  int DeleteAcl(const Place& p, const std::vector<std::string>& args) {
    if (args.size() != 1) BadUsage("usage: acls delete WWN");
    const std::string acl = p.tpg + "/acls/" + args[0];
    // The name check guards the Remove below: "" would stand for the whole acls directory and ".."
    // for the TPG, and both exist.
    if (!PlainName(args[0]) || !cfs_.Exists(acl)) {
      Refuse("No such NodeACL in configfs: " + Shown(acl));
    }
    cfs_.Remove(acl);
    return 0;
  }

  // Sets an ACL's credentials and manages its mapped LUNs. Numbers are given bare here: "create 0
  // 5" shows TPG LUN 5 to the initiator as LUN 0.
  int AclCommand(const Place& p, const std::string& verb, const std::vector<std::string>& args) {
    if (verb == "set" && !args.empty() && args[0] == "auth") {
      for (const auto& [k, v] :
           Named(Rest(3), {"userid", "password", "mutual_userid", "mutual_password"})) {
        cfs_.Put(p.acl + "/auth/" + k, v);
      }
      return 0;
    }
    if (verb == "create" && args.size() == 2) {
      auto m = Number(args[0], 0, 65535);
      auto l = Number(args[1], 0, 65535);
      if (!m || !l) Refuse(base::Sprintf("Invalid mapped LUN %s %s", args[0], args[1]));
      // The TPG LUN must exist first, and DeleteLun removes the mappings with it, so no mapping is
      // left without its LUN.
      if (!cfs_.Exists(p.tpg + "/lun/lun_" + std::to_string(*l))) {
        Refuse(base::Sprintf("No TPG LUN %d", *l));
      }
      if (cfs_.Exists(p.acl + "/lun_" + std::to_string(*m))) {
        Refuse(base::Sprintf("Mapped LUN %d already exists", *m));
      }
      MapLun(p.acl, *m, *l);
      return 0;
    }
    if (verb == "delete" && args.size() == 1) {
      auto m = Number(args[0], 0, 65535);
      const std::string dir = p.acl + "/lun_" + std::to_string(m.value_or(-1));
      if (!m || !cfs_.Exists(dir)) Refuse(base::Sprintf("No such mapped LUN %s", args[0]));
      cfs_.Remove(dir);
      return 0;
    }
    BadUsage(base::Sprintf("no command %q at %s", verb, t_.args()[0]));
  }

  // Builds the whole document from the tree, then writes it out. The ordered JSON type keeps keys
  // in the order they are set here, so an unchanged tree gives the same text each time.
  int SaveConfig(const std::vector<std::string>& args) {
    if (args.size() != 1) BadUsage("usage: saveconfig FILE");
    ordered_json doc;
    doc["storage_objects"] = ordered_json::array();
    for (const auto& hba : cfs_.Dirs("core")) {
      if (hba.rfind("iblock_", 0) != 0) continue;
      for (const auto& name : cfs_.Dirs("core/" + hba)) {
        const std::string dir = "core/" + hba + "/" + name;
        ordered_json so;
        so["name"] = name;
        so["dev"] = cfs_.Get(dir + "/udev_path");
        so["wwn"] = cfs_.Get(dir + "/wwn/vpd_unit_serial");
        so["plugin"] = "block";
        so["alua_tpgs"] = ordered_json::array();
        for (const auto& g : cfs_.Dirs(dir + "/alua")) {
          const std::string gd = dir + "/alua/" + g;
          so["alua_tpgs"].push_back(
              {{"name", g},
               {"tg_pt_gp_id", cfs_.GetNumber(gd + "/tg_pt_gp_id")},
               {"alua_access_state", cfs_.GetNumber(gd + "/alua_access_state")},
               {"preferred", cfs_.GetNumber(gd + "/preferred")}});
        }
        doc["storage_objects"].push_back(so);
      }
    }
    doc["targets"] = ordered_json::array();
    for (const char* fabric : {"iscsi", "qla2xxx"}) {
      const bool fc = std::string(fabric) == "qla2xxx";
      for (const auto& t : cfs_.Dirs(fabric)) {
        const std::string tpg = std::string(fabric) + "/" + t + "/tpgt_1";
        // Drops "iscsi/discovery_auth", which is listed among the targets but has no TPG.
        if (!cfs_.Exists(tpg)) continue;
        ordered_json target;
        target["wwn"] = fc ? NaaWWN(t) : t;
        target["fabric"] = fabric;
        target["tpgs"] = ordered_json::array({SaveTpg(tpg)});
        doc["targets"].push_back(target);
      }
    }
    doc["fabric_modules"] = ordered_json::array();
    const std::string& file = args[0];
    std::ofstream out(file, std::ios::trunc);
    // Names may hold bytes that are not valid UTF-8, since PlainName lets them through. The
    // replace handler substitutes them, where the default one would throw an exception that
    // Targetcli does not catch.
    out << doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
    if (!out.flush()) Refuse(base::Sprintf("Could not write %s", file));
    return 0;
  }

  // Dirs sorts by text, which puts lun_10 before lun_2; this order compares the numbers. A name
  // without "_", such as "auth", is parsed whole, because npos + 1 wraps to 0. It counts as -1 and
  // sorts first.
  static bool ByNumber(const std::string& a, const std::string& b) {
    auto na = Number(a.substr(a.find('_') + 1), 0, 65535).value_or(-1);
    auto nb = Number(b.substr(b.find('_') + 1), 0, 65535).value_or(-1);
    return na < nb;
  }

  ordered_json SaveTpg(const std::string& tpg) const {
    ordered_json out;
    // Fixed, because Resolve accepts no TPG other than tpg1.
    out["tag"] = 1;
    out["enable"] = cfs_.Get(tpg + "/enable") == "1";
    out["luns"] = ordered_json::array();
    auto luns = cfs_.Dirs(tpg + "/lun");
    std::sort(luns.begin(), luns.end(), ByNumber);
    for (const auto& lun : luns) {
      const std::string d = tpg + "/lun/" + lun;
      out["luns"].push_back({{"index", Number(lun.substr(4), 0, 65535).value_or(0)},
                             {"storage_object", cfs_.Get(d + "/storage_object")},
                             {"alua_tg_pt_gp_name", cfs_.Get(d + "/alua_tg_pt_gp")}});
    }
    out["node_acls"] = ordered_json::array();
    for (const auto& acl : cfs_.Dirs(tpg + "/acls")) {
      ordered_json a;
      a["node_wwn"] = acl;
      a["mapped_luns"] = ordered_json::array();
      auto mapped = cfs_.Dirs(tpg + "/acls/" + acl);
      std::sort(mapped.begin(), mapped.end(), ByNumber);
      for (const auto& m : mapped) {
        // Skips the ACL's "auth" directory, which is listed together with the mapped LUNs.
        if (m.rfind("lun_", 0) != 0) continue;
        const std::string d = tpg + "/acls/" + acl + "/" + m;
        a["mapped_luns"].push_back({{"index", Number(m.substr(4), 0, 65535).value_or(0)},
                                    {"tpg_lun", cfs_.GetNumber(d + "/tpg_lun")},
                                    {"write_protect", cfs_.Get(d + "/write_protect") == "1"}});
      }
      out["node_acls"].push_back(a);
    }
    out["portals"] = ordered_json::array();
    for (const auto& np : cfs_.Dirs(tpg + "/np")) {
      // The last colon separates the port even for IPv6: "[fe80::1]:3260" splits into "[fe80::1]"
      // and "3260", and the brackets are then removed.
      const size_t colon = np.rfind(':');
      if (colon == std::string::npos) continue;
      std::string addr = np.substr(0, colon);
      if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
        addr = addr.substr(1, addr.size() - 2);
      }
      out["portals"].push_back(
          {{"ip_address", addr}, {"port", Number(np.substr(colon + 1), 0, 65535).value_or(0)}});
    }
    return out;
  }

  // Both are references, so the tool and the tree object must outlive the shell; in Targetcli they
  // do.
  Tool& t_;
  const Configfs& cfs_;
};

int Targetcli(Tool& t) {
  try {
    // Makes the root on the first run, so that the path "/" is present and the handlers have a
    // tree to work in.
    if (auto err = standin::common::MakeDirs(t.Path(kConfigfs))) Refuse(base::ErrText(err));
    // The lock object has to stay in scope until Run returns, since reads and writes of the tree
    // are separate steps that another run could otherwise come between.
    auto [lock, lerr] = standin::common::LockedFile::Open(
        t.Dir() + "/lock", standin::common::LockedFile::Lock::kExclusive, true);
    if (lerr) Refuse(base::ErrText(lerr));
    const Configfs cfs(t.Path(kConfigfs));
    return Shell(t, cfs).Run();
  } catch (const Refused& r) {
    return t.Fail(r.code, r.what);
  } catch (const fs::filesystem_error& e) {
    return t.Fail(1, e.what());
  }
}

// Appends the run's masked argument list to the shell's own log file, when one is set.
void LogRun(Tool& t, int /*code*/) {
  auto [prefs, err] = standin::common::ReadJsonFile(t.Dir() + "/prefs.json");
  if (err || !prefs.is_object() || !prefs.contains("logfile") || !prefs["logfile"].is_string()) {
    return;
  }
  const std::string logfile = prefs["logfile"].get<std::string>();
  if (logfile.empty()) return;
  std::string line = "targetcli";
  for (const auto& a : base::MaskSecrets(t.args())) line += " " + a;
  // The preference holds an absolute path as the user sees it, and Tool::Path maps it as it does
  // the configfs root.
  const std::string path = t.Path(logfile);
  base::Error werr = standin::common::MakeDirs(base::Dir(path));
  if (!werr) werr = standin::common::AppendLine(path, line);
  // A log that cannot be written is only reported. The function returns nothing, so it cannot
  // change the command's result.
  if (werr) std::cerr << "targetcli: log file: " << base::ErrText(werr) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  return standin::common::ToolMain("targetcli", argc, argv, Targetcli, LogRun);
}
