/*
 * Takes a snapshot of the LIO configuration through the shell and turns its JSON into core types.
 * NewReader calls readState for the text and hands it to a Reader, whose reads parse it afresh
 * through TopArray. ReadVolumes walks "storage_objects" and ReadTargets walks "targets", while the
 * ACL, LUN and portal reads go through doReadTarget and differ only in the callback that collects
 * their items. Broken top-level structure is an error, but a bad item inside is skipped or read
 * with empty or zero values, so one odd entry does not hide the rest.
 */
#include "pkg/tcm/reader.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/tcm/tcm.h"

namespace tcm {

namespace {

using json = nlohmann::json;

// The prefix a LUN's "storage_object" carries before the volume id.
constexpr size_t kBackstorePrefixLength = sizeof("/backstores/block/") - 1;

// A missing or mistyped text reads as empty, a number as 0.
std::string Text(const json& obj, const char* key) {
  // On a value that is not an object, find returns end() rather than throwing, so stray array
  // items read as having no keys.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}
bool HasText(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}
int64_t Number(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Unsigned integers pass this test too. A float such as 1.0 or a quoted "1" does not, and reads
  // as 0.
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}
// Tells a real 0 from a missing number, which Number alone cannot do.
bool HasNumber(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer();
}
// The array under key; an empty one for anything else.
const json& Array(const json& obj, const char* key) {
  // Static, because the function returns a reference that must outlive the call. Otherwise the
  // reference points into obj, which the caller has to keep alive while iterating.
  static const json kEmpty = json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmpty;
}

// The document's top-level array.
base::Result<json> TopArray(const std::string& data, const char* key) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into an error.
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded()) return {json(), base::NewError("saved configuration is not JSON")};
  // A document that is valid JSON but not an object, such as [], also ends here as a missing key.
  auto it = doc.find(key);
  if (it == doc.end()) return {json(), base::NewError(base::Sprintf("key %q not found", key))};
  if (!it->is_array())
    return {json(), base::NewError(base::Sprintf("key %q is not an array", key))};
  // Moves the array out of the local document, so the caller owns it and no deep copy is made.
  return {std::move(*it), nullptr};
}

// Calls fn for every TPG of every target whose "wwn" is the wanted one.
template <class F>
base::Error doReadTarget(const std::string& data, const std::string& wwn, F fn) {
  auto [targets, err] = TopArray(data, "targets");
  if (err) return err;
  for (const auto& t : targets) {
    // The HasText test matters when the wanted wwn is empty: Text gives "" for a missing key,
    // which would then match. The loop does not stop at a match, so entries sharing a wwn are all
    // visited.
    if (!HasText(t, "wwn") || Text(t, "wwn") != wwn) continue;
    for (const auto& tpg : Array(t, "tpgs")) fn(tpg);
  }
  // A wwn that matches nothing is no error; fn was simply not called and the caller's result stays
  // empty.
  return nullptr;
}

}  // namespace

base::Logger& Reader::Log() const { return log_ != nullptr ? *log_ : core::Log(); }

base::Result<std::map<std::string, core::Volume>> Reader::ReadVolumes() {
  std::map<std::string, core::Volume> out;
  auto [objects, err] = TopArray(Data, "storage_objects");
  if (err) return {{}, err};
  for (const auto& so : objects) {
    // An empty group array keeps the volume; a missing or mistyped one drops it.
    auto groups = so.find("alua_tpgs");
    if (groups == so.end() || !groups->is_array()) continue;
    core::Volume v;
    v.VolumeID = Text(so, "name");
    v.Dev = Text(so, "dev");
    v.Serial = Text(so, "wwn");
    // Makes the group map empty rather than nil, so a volume without groups still shows that its
    // groups were read.
    v.TPGS.SetEmpty();
    for (const auto& g : *groups) {
      core::TargetPortGroup tpg;
      tpg.Name = Text(g, "name");
      tpg.Id = Number(g, "tg_pt_gp_id");
      tpg.Preferred = Number(g, "preferred") == 1;
      // A group without a state reads as 0, which is ActiveOptimized; 2 is Standby.
      tpg.AccessState = static_cast<core::AluaAccessState>(Number(g, "alua_access_state"));
      v.TPGS[tpg.Name] = std::move(tpg);
    }
    out[v.VolumeID] = std::move(v);
  }
  return {std::move(out), nullptr};
}

base::Result<std::vector<core::Target>> Reader::ReadTargets() {
  std::vector<core::Target> out;
  auto [targets, err] = TopArray(Data, "targets");
  if (err) return {{}, err};
  for (const auto& t : targets) {
    // The fabric is checked first, so an entry lacking both keys is logged for its fabric only.
    if (!HasText(t, "fabric")) {
      Log().Infof("Can't get fabric field for target: %v",
                  base::NewError("key \"fabric\" not found"));
      continue;
    }
    if (!HasText(t, "wwn")) {
      Log().Infof("Can't get wwn field for target: %v", base::NewError("key \"wwn\" not found"));
      continue;
    }
    core::Target target;
    const std::string fabric = Text(t, "fabric");
    // Any other fabric, such as "tcm_fc", leaves Fabric at its default, yet the target is still
    // returned.
    if (fabric == "iscsi") target.Fabric = std::string(core::FabricISCSI);
    if (fabric == "qla2xxx") target.Fabric = std::string(core::FabricFC);
    target.WWN = Text(t, "wwn");
    out.push_back(std::move(target));
  }
  return {std::move(out), nullptr};
}

base::Result<std::map<std::string, core::Initiator>> Reader::ReadACLs(const core::Target& target) {
  std::map<std::string, core::Initiator> out;
  auto err = doReadTarget(Data, target.WWN, [&](const json& tpg) {
    for (const auto& acl : Array(tpg, "node_acls")) {
      if (!HasText(acl, "node_wwn")) continue;
      core::Initiator ini;
      ini.WWN = Text(acl, "node_wwn");
      ini.Views.SetEmpty();
      for (const auto& m : Array(acl, "mapped_luns")) {
        // The key is the LUN number in the target's TPG and the value is the initiator's index:
        // {"index": 1, "tpg_lun": 3} gives Views[3] = 1.
        ini.Views[static_cast<int>(Number(m, "tpg_lun"))] = static_cast<int>(Number(m, "index"));
      }
      // emplace keeps an entry that already exists, so the old one goes first to let the last ACL
      // of a WWN win, also across TPGs.
      out.erase(ini.WWN);
      out.emplace(ini.WWN, std::move(ini));
    }
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<core::TPGMap> Reader::ReadDeviceTPGS(std::string_view) {
  return {{}, core::ErrNotSupported};
}

base::Result<std::vector<core::Lun>> Reader::ReadLuns(const core::Target& target) {
  std::vector<core::Lun> out;
  auto err = doReadTarget(Data, target.WWN, [&](const json& tpg) {
    for (const auto& l : Array(tpg, "luns")) {
      if (!HasText(l, "alua_tg_pt_gp_name")) continue;
      core::Lun lun;
      lun.Id = static_cast<int>(Number(l, "index"));
      // The shell always writes the whole backstore path; a shorter text names no volume.
      const std::string object = Text(l, "storage_object");
      // The prefix is 18 characters long, so "/backstores/block/v1" gives "v1", while "short"
      // gives an empty id and the LUN is still returned.
      lun.VolumeID =
          object.size() > kBackstorePrefixLength ? object.substr(kBackstorePrefixLength) : "";
      lun.TPGName = Text(l, "alua_tg_pt_gp_name");
      out.push_back(std::move(lun));
    }
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<std::vector<core::Portal>> Reader::ReadPortals(const core::Target& target) {
  std::vector<core::Portal> out;
  auto err = doReadTarget(Data, target.WWN, [&](const json& tpg) {
    for (const auto& p : Array(tpg, "portals")) {
      // A missing port would read as 0, so such a portal is left out. A missing address is kept as
      // empty text.
      if (!HasNumber(p, "port")) continue;
      out.push_back(core::Portal{Text(p, "ip_address"), Number(p, "port")});
    }
  });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

base::Result<std::string> readState(const ReaderOptions& options) {
  std::string tmpl = options.tmp_dir + "/orvane-tcmXXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer; afterwards
  // tmpl holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return {"", core::Errorf(base::PathErr("mkdtemp", tmpl, errno), "Can't create temp directory")};
  }
  const std::string dir = tmpl;
  // Declared only once the directory exists, and after dir, whose reference it holds, so it is
  // destroyed before dir. The error_code overload keeps a failed removal from throwing out of the
  // destructor, which would end the program.
  struct Remove {
    const std::string& dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};

  const std::string file = dir + "/core.json";
  Shell shell(Options{.runner = options.runner, .log = options.log});
  if (auto err = shell.execTargetCli({"saveconfig", file})) {
    return {"", core::Errorf(err, "Can't save tcm configuration")};
  }
  // The snapshot is a file of our own, not a kernel tree.
  auto [data, err] = base::ReadFile(file);
  if (err) return {"", core::Errorf(err, "Can't read file")};
  return {std::move(data), nullptr};
}

base::Result<std::unique_ptr<Reader>> NewReader(const ReaderOptions& options) {
  auto [data, err] = readState(options);
  if (err) return {nullptr, err};
  // The reader owns the text but only borrows the logger, which must outlive it. A null logger
  // falls back to the program log.
  return {std::make_unique<Reader>(std::move(data), options.log), nullptr};
}

}  // namespace tcm
