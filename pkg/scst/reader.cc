/*
 * Turns the SCST sysfs tree into core records: volumes, port groups, targets, LUNs, ACLs, users,
 * portals and sessions. Most listings go through Walk, which hands directory entries to a lambda
 * that fills one record and stops at the first error; values come from the key readers, which
 * build on readKey. Methods that take a target first get its directory from rootOf, so an
 * unsupported fabric or unusable name fails before a path is built. A failed listing returns the
 * error with an empty result, not the records gathered so far. ReadACLs builds on ReadLuns, and
 * VisitVolumes on ReadDeviceTPGS.
 */
#include "pkg/scst/reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "pkg/core/errors.h"
#include "pkg/core/names.h"
#include "pkg/core/settings.h"

namespace scst {

namespace {

// substr clamps the length, so an `s` shorter than `p` compares unequal instead of reading past
// its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Matches the whole text, case included, so the caller passes a value already freed of its
// newline, as readTPG does through readKey.
core::AluaAccessState scstState2Alua(std::string_view text) {
  if (text == "active") return core::ActiveOptimized;
  if (text == "nonoptimized") return core::ActiveNonOptimized;
  if (text == "standby") return core::Standby;
  if (text == "unavailable") return core::Unavailable;
  if (text == "offline") return core::Offline;
  if (text == "transitioning") return core::Transitioning;
  // No return follows: the function relies on Bug not coming back, since no state stands for an
  // unknown text.
  core::Bug("Unknown state %s", std::string(text));
}

// The authority is copied into the prefix here, so settings installed later do not change an
// existing Reader. With "io.orvane" the prefix is "iqn.2014-06.io.orvane.proxy."; when an
// authority is given the settings are not consulted.
Reader::Reader(Options options, std::string naming_authority)
    : fs_(options),
      prefix_("iqn.2014-06." +
              (naming_authority.empty() ? core::GetSettings().RedirectNamingAuthority
                                        : naming_authority) +
              ".proxy.") {}

// Walk semantics: entries in name order, links not followed; an unreadable directory gives
// nothing; an item's failure ends the walk with "walk err <dir>".
namespace {

using Visit = std::function<base::Error(const base::DirEntry&, const std::string& path)>;

// `dirs` picks what is visited: true for subdirectories, false for regular files.
base::Error Walk(base::FileTree& tree, const std::string& dir, bool dirs, const Visit& visit) {
  std::vector<base::DirEntry> entries;
  // Through Walk a missing directory looks like an empty one; ReadSessions, which has to tell them
  // apart, calls ReadDir itself.
  if (tree.ReadDir(dir, &entries) != 0) return nullptr;
  for (const auto& e : entries) {
    const bool is_dir = e.type == base::FileType::Directory;
    // A symlink is of neither type, so it is passed over in both modes. So is a stray file such as
    // "luns/mgmt" when directories are wanted.
    if (dirs != is_dir || (!dirs && e.type != base::FileType::Regular)) continue;
    // When walks are nested, as in ReadACLs, the inner one wraps the error with its directory
    // first and the outer one adds its own.
    if (auto err = visit(e, dir + "/" + e.name)) return core::Errorf(err, "walk err %s", dir);
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> Reader::readKey(const std::string& path) const {
  auto [text, err] = fs_.ReadValue(path);
  if (err) return {"", core::Errorf(err, "can't read key %s", path)};
  return {std::move(text), nullptr};
}

base::Result<int64_t> Reader::readIntKey(const std::string& path) const {
  auto [text, err] = readKey(path);
  if (err) return {0, core::Errorf(err, "can't read int key %s", path)};
  // A parse failure is returned as Atoi made it, without the path; a read failure names the file.
  return base::Atoi(text);
}

base::Result<bool> Reader::readBoolKey(const std::string& path) const {
  auto [text, err] = readKey(path);
  if (err) return {false, core::Errorf(err, "can't read bool key %s", path)};
  auto [n, nerr] = base::Atoi(text);
  if (nerr) return {false, core::Errorf(nerr, "can't read bool key %s", path)};
  // Just 1 means true: 0, 2 or a negative number reads as false without an error.
  return {n == 1, nullptr};
}

base::Result<std::pair<std::string, std::string>> Reader::readAccountKey(
    const std::string& path) const {
  auto [text, err] = readKey(path);
  if (err) return {{}, core::Errorf(err, "can't read account key %s", path)};
  // Fields splits at white space, so a password holding a space yields three fields and is refused
  // rather than cut short.
  auto f = base::Fields(text);
  if (f.size() != 2) {
    // The text holds a password: only the path is named.
    return {{}, core::Errorf(nullptr, "Invalid account format %s", path)};
  }
  return {{f[0], f[1]}, nullptr};
}

base::Result<std::pair<int64_t, int64_t>> Reader::readPairKey(const std::string& path) const {
  auto [text, err] = readKey(path);
  if (err) return {{}, core::Errorf(err, "can't read pair key %s", path)};
  auto f = base::Fields(text);
  // Unlike readAccountKey, this quotes the text in the error. Both fields must then parse as
  // numbers, even for a caller that uses one of them.
  if (f.size() != 2) return {{}, core::Errorf(nullptr, "Invalid pair format %s", text)};
  auto [a, aerr] = base::Atoi(f[0]);
  if (aerr) return {{}, aerr};
  auto [b, berr] = base::Atoi(f[1]);
  if (berr) return {{}, berr};
  return {{a, b}, nullptr};
}

// The fabric is checked before the name, and both before targetRoot, since the name becomes a path
// element.
base::Result<std::string> Reader::rootOf(const core::Target& target) const {
  if (auto err = fabric2Driver(target.Fabric).err) return {"", err};
  if (auto err = core::CheckName("target name", target.WWN)) return {"", err};
  return {fs_.targetRoot(target), nullptr};
}

base::Result<std::string> Reader::linkedDevice(const std::string& link) const {
  std::string to;
  // The link's own text is read, not what it points to, so a dangling link still gives a device
  // name.
  if (const int code = fs_.Tree().ReadLink(link, &to)) {
    return {"", base::PathErr("readlink", link, code)};
  }
  while (!to.empty() && to.back() == '/') to.pop_back();
  // "../../devices/vol-0/" has lost its last slash by now and gives "vol-0"; a text without a
  // slash is the name already.
  const size_t slash = to.rfind('/');
  return {slash == std::string::npos ? to : to.substr(slash + 1), nullptr};
}

base::Result<std::map<std::string, core::Volume>> Reader::ReadVolumes() {
  std::map<std::string, core::Volume> out;
  auto err = VisitVolumes([&](core::Volume& v) {
    // The id is copied out first because `v` itself is moved into the map. Taking the volume over
    // is allowed: VisitVolumes does not use it after the visit.
    std::string id = v.VolumeID;
    out.emplace(std::move(id), std::move(v));
    return base::Error();
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

// Reads one volume, hands it over, then goes on to the next, so a caller need not hold them all.
// The visitor may change or move from the volume; its error ends the walk and later devices are
// not read.
base::Error Reader::VisitVolumes(const std::function<base::Error(core::Volume&)>& visit) {
  const std::string dir = fs_.Path("devices");
  return Walk(fs_.Tree(), dir, true, [&](const base::DirEntry& e, const std::string& path) {
    // Pass-through disks and foreign devices are no volumes.
    if (e.name.size() != 36 || base::ParseUUID(e.name).err) return base::Error();
    core::Volume v;
    v.VolumeID = e.name;
    auto [dev, derr] = readKey(path + "/filename");
    if (derr) return derr;
    v.Dev = std::move(dev);
    auto [tpgs, terr] = ReadDeviceTPGS(e.name);
    if (terr) return terr;
    v.TPGS = std::move(tpgs);
    return visit(v);
  });
}

// group_id, preferred and state are all required; a missing one fails the group. The member
// targets are subdirectories of the same directory, so walking directories leaves the attribute
// files out.
base::Result<core::TargetPortGroup> Reader::readTPG(const std::string& dir,
                                                    const std::string& name) const {
  core::TargetPortGroup tpg;
  tpg.Name = name;
  auto [id, ierr] = readIntKey(dir + "/group_id");
  if (ierr) return {{}, ierr};
  tpg.Id = id;
  auto [pref, perr] = readBoolKey(dir + "/preferred");
  if (perr) return {{}, perr};
  tpg.Preferred = pref;
  auto [state, serr] = readKey(dir + "/state");
  if (serr) return {{}, serr};
  tpg.AccessState = scstState2Alua(state);
  auto err = Walk(fs_.Tree(), dir, true, [&](const base::DirEntry& e, const std::string& path) {
    core::Target t;
    auto [rtpi, rerr] = readIntKey(path + "/rel_tgt_id");
    if (rerr) return rerr;
    t.RTPI = static_cast<uint16_t>(rtpi);
    // validIQN returns an error, so a true condition means the name is no IQN:
    // "21:00:00:1b:32:a1:b2:c3" becomes FC, "iqn.2020-01.io.orvane:tgt" iSCSI. The fabric must be
    // set before the next line, which converts the name by it.
    t.Fabric = std::string(core::validIQN(e.name) ? core::FabricFC : core::FabricISCSI);
    t.WWN = core::WWNFromSysfs(e.name, t.Fabric);
    // Keyed by the converted name, so the FC target above is found as "naa.2100001b32a1b2c3".
    tpg.Targets.emplace(t.WWN, std::move(t));
    return base::Error();
  });
  if (err) return {{}, err};
  return {std::move(tpg), nullptr};
}

// Looks at device_groups alone: a volume with no group directory gives an empty map and no error.
// The id is checked first because it becomes a path element.
base::Result<core::TPGMap> Reader::ReadDeviceTPGS(std::string_view volume_id) {
  if (auto err = core::CheckName("volume id", volume_id)) return {{}, err};
  core::TPGMap out;
  const std::string dir = fs_.Path("device_groups/" + std::string(volume_id) + "/target_groups");
  auto err = Walk(fs_.Tree(), dir, true, [&](const base::DirEntry& e, const std::string& path) {
    auto [tpg, terr] = readTPG(path, e.name);
    if (terr) return terr;
    out.emplace(e.name, std::move(tpg));
    return base::Error();
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

// A block file of "2 0" gives 2; the second number must parse but is dropped.
base::Result<int64_t> Reader::ReadVolumeBlocks(std::string_view volume_id) {
  if (auto err = core::CheckName("volume id", volume_id)) return {0, err};
  auto [pair, err] = readPairKey(fs_.Path("devices/" + std::string(volume_id) + "/block"));
  if (err) return {0, err};
  return {pair.first, nullptr};
}

// One bad entry, be it an invalid name or an unreadable rel_tgt_id, fails the driver's whole
// listing. A driver without a directory gives an empty list.
base::Result<std::vector<core::Target>> Reader::doReadTargets(std::string_view driver) const {
  std::vector<core::Target> out;
  const std::string dir = fs_.Path("targets/" + std::string(driver));
  const core::Fabric fabric = driver2Fabric(driver);
  auto err = Walk(fs_.Tree(), dir, true, [&](const base::DirEntry& e, const std::string& path) {
    // These names are not targets; without the skip they would go on to the name check below and
    // fail the listing.
    if (e.name == "ini_groups" || e.name == "luns" || e.name == "sessions") return base::Error();
    core::Target t;
    t.Fabric = fabric;
    t.WWN = core::WWNFromSysfs(e.name, fabric);
    // Lower-cased before the name check and the prefix comparison, so both see the same form. The
    // lambda takes unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(t.WWN.begin(), t.WWN.end(), t.WWN.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Checked as a new target is, but a port id still 0 (a target not configured yet) is read.
    if (auto verr = fabric == core::FabricFC ? core::validNAA(t.WWN) : core::validIQN(t.WWN)) {
      return verr;
    }
    auto [rtpi, rerr] = readIntKey(path + "/rel_tgt_id");
    if (rerr) return rerr;
    t.RTPI = static_cast<uint16_t>(rtpi);
    // Strictly longer: a target named exactly like the prefix is an ordinary one, and its
    // forwarding file is not read. For a longer name that file is required, and a missing one
    // fails the listing.
    if (t.WWN.size() > prefix_.size() && StartsWith(t.WWN, prefix_)) {
      auto [fwd, ferr] = readBoolKey(path + "/forwarding");
      if (ferr) return core::Errorf(ferr, "Failed read forwarding mode");
      t.Redirect = fwd;
    }
    out.push_back(std::move(t));
    return base::Error();
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

// iSCSI targets come first, then FC, each part in name order. If either driver's read fails,
// neither list is returned.
base::Result<std::vector<core::Target>> Reader::ReadTargets() {
  auto [iscsi, err] = doReadTargets(DriverISCSI);
  if (err) return {{}, err};
  auto [fc, ferr] = doReadTargets(DriverFC);
  if (ferr) return {{}, ferr};
  for (auto& t : fc) iscsi.push_back(std::move(t));
  return {std::move(iscsi), nullptr};
}

// The directory name is the LUN id, and name order is not numeric: ids 0, 2 and 10 come back as 0,
// 10, 2. A LUN whose device link cannot be read fails the listing.
base::Result<std::vector<core::Lun>> Reader::ReadLuns(const core::Target& target) {
  auto [root, rerr] = rootOf(target);
  if (rerr) return {{}, rerr};
  std::vector<core::Lun> out;
  auto err =
      Walk(fs_.Tree(), root + "/luns", true, [&](const base::DirEntry& e, const std::string& path) {
        core::Lun lun;
        auto [id, ierr] = base::Atoi(e.name);
        if (ierr) return core::Errorf(ierr, "Failed read lun id");
        lun.Id = static_cast<int>(id);
        auto [vol, verr] = linkedDevice(path + "/device");
        if (verr) return core::Errorf(verr, "Failed read lun volume id");
        lun.VolumeID = std::move(vol);
        out.push_back(std::move(lun));
        return base::Error();
      });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<std::map<std::string, core::Initiator>> Reader::ReadACLs(const core::Target& target) {
  auto [root, rerr] = rootOf(target);
  if (rerr) return {{}, rerr};
  // A view names a device; the target's LUN of that device gives the view's LUN id, so a
  // remapped view (LUN 3 shown as 0) reads back as it was made.
  auto [luns, lerr] = ReadLuns(target);
  if (lerr) return {{}, lerr};
  std::map<std::string, int> lun_of_device;
  // emplace keeps the first entry: if LUNs 2 and 10 export the same device, "10" is visited first
  // and its id stays.
  for (const auto& l : luns) lun_of_device.emplace(l.VolumeID, l.Id);

  std::map<std::string, core::Initiator> out;
  auto err = Walk(fs_.Tree(), root + "/ini_groups", true,
                  [&](const base::DirEntry& g, const std::string& group) {
                    core::Initiator ini;
                    ini.WWN = g.name;
                    auto verr =
                        Walk(fs_.Tree(), group + "/luns", true,
                             [&](const base::DirEntry& e, const std::string& path) {
                               auto [shown, ierr] = base::Atoi(e.name);
                               if (ierr) return core::Errorf(ierr, "Failed read lun id");
                               // The shown number is the fallback when the link cannot be read or
                               // the target has no LUN of that device. If LUN 3 exports the device
                               // shown as 0, `lun` becomes 3 and the view is added as (3, 0).
                               int64_t lun = shown;
                               auto [dev, derr] = linkedDevice(path + "/device");
                               if (!derr) {
                                 auto it = lun_of_device.find(dev);
                                 if (it != lun_of_device.end()) lun = it->second;
                               }
                               // AddView can refuse a pair; its error ends both walks, and no ACLs
                               // are returned.
                               return ini.AddView(static_cast<int>(lun), static_cast<int>(shown));
                             });
                    if (verr) return core::Errorf(verr, "Failed read ACLs");
                    // A group without a luns directory still yields an initiator, with no views
                    // added.
                    out.emplace(g.name, std::move(ini));
                    return base::Error();
                  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<std::map<std::string, core::ChapUser>> Reader::ReadUsers(const core::Target& target) {
  auto [root, rerr] = rootOf(target);
  if (rerr) return {{}, rerr};
  std::map<std::string, core::ChapUser> out;
  auto err = Walk(fs_.Tree(), root, false, [&](const base::DirEntry& e, const std::string& path) {
    // Accounts are files in the target's own directory, among its other attributes. The prefix
    // match takes in numbered ones such as "IncomingUser1".
    if (!StartsWith(e.name, "IncomingUser")) return base::Error();
    auto [account, aerr] = readAccountKey(path);
    if (aerr) return core::Errorf(aerr, "Failed to read user of target %s", target.WWN);
    core::ChapUser u;
    u.User = account.first;
    base::IgnoreError(u.SetPassword(account.second));  // unsealable: the password stays empty
    // Of two files with the same user, the later in name order stays. std::move is just a cast, so
    // u.User is still intact when the map looks it up.
    out[u.User] = std::move(u);
    return base::Error();
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<std::vector<core::Portal>> Reader::ReadPortals(const core::Target& target) {
  auto [root, rerr] = rootOf(target);
  if (rerr) return {{}, rerr};
  std::vector<core::Portal> out;
  auto err = Walk(fs_.Tree(), root, false, [&](const base::DirEntry& e, const std::string& path) {
    // Each matching file holds one address, so a target without such files has an empty list.
    if (!StartsWith(e.name, "allowed_portal")) return base::Error();
    auto [addr, kerr] = readKey(path);
    if (kerr) return core::Errorf(kerr, "Failed to read portal of target %s", target.WWN);
    // The driver keeps no port per portal.
    out.push_back(core::Portal{std::move(addr), core::DefaultPort});
    return base::Error();
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<std::string> Reader::doReadSession(const std::string& dir) const {
  std::string addr;
  base::Error failure;
  // Returns true when the rest of `d` is to be skipped.
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    std::vector<base::DirEntry> entries;
    if (fs_.Tree().ReadDir(d, &entries) != 0) return;
    for (const auto& e : entries) {
      // walk returns nothing, so a failure set in a nested call is noticed here and stops the
      // outer loops too.
      if (failure) return;
      const std::string path = d + "/" + e.name;
      const bool is_dir = e.type == base::FileType::Directory;
      // LUN directories are not descended into, and a non-directory entry whose name starts with
      // "lun" ends the scan of its directory.
      if (StartsWith(e.name, "lun")) {
        if (is_dir) continue;
        return;
      }
      if (is_dir) {
        walk(path);
        continue;
      }
      if (e.name == "ip") {
        auto [ip, err] = readKey(path);
        if (err) {
          failure = core::Errorf(err, "Failed to read IP address");
          return;
        }
        addr = std::move(ip);
        return;
      }
    }
  };
  walk(dir);
  if (failure) return {"", failure};
  return {std::move(addr), nullptr};
}

base::Result<std::vector<core::Session>> Reader::ReadSessions(const core::Target& target) {
  auto [root, rerr] = rootOf(target);
  if (rerr) return {{}, rerr};
  const std::string dir = root + "/sessions";
  std::vector<base::DirEntry> entries;
  // Walk would turn a missing sessions directory into an empty list. Here it is an error, worded
  // like one of Walk's.
  if (const int code = fs_.Tree().ReadDir(dir, &entries)) {
    return {{},
            core::Errorf(core::Errorf(base::PathErr("open", dir, code),
                                      "Failed to read session for %s", target.WWN),
                         "walk err %s", dir)};
  }
  std::vector<core::Session> out;
  for (const auto& e : entries) {
    if (e.type != base::FileType::Directory) continue;
    core::Session s;
    s.Target = target.WWN;
    s.WWN = core::WWNFromSysfs(e.name, target.Fabric);
    // Just iSCSI sessions are searched for an address; an FC session keeps the Addr it was
    // constructed with.
    if (target.Fabric == core::FabricISCSI) {
      auto [addr, err] = doReadSession(dir + "/" + e.name);
      if (err) {
        return {{},
                core::Errorf(core::Errorf(err, "Failed to read session %s", s.WWN), "walk err %s",
                             dir)};
      }
      s.Addr = std::move(addr);
    }
    out.push_back(std::move(s));
  }
  return {std::move(out), nullptr};
}

}  // namespace scst
