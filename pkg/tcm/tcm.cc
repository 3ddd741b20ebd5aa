/*
 * Drives the kernel's LIO target by turning each call into targetcli runs and a few configfs
 * writes. Target calls go through PathsOf, which picks the shell paths for the fabric, and then
 * through Shell; backstore attributes go through setAluasysfsValue, which first searches configfs
 * for the volume's directory. The calls build on one another: AttachLun names the backstore and
 * port group made by CreateBackingStore, portals, ACLs and LUNs sit below a target made by
 * CreateTarget, and AddLunView works inside an ACL made by AddAclForTarget. Multi-step calls undo
 * or ignore a failed step only where noted; otherwise the first failure ends the call and is
 * returned.
 */
#include "pkg/tcm/tcm.h"

#include <cerrno>
#include <thread>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/names.h"
#include "pkg/core/node.h"
#include "pkg/sysfs/sysfs.h"

namespace tcm {

namespace {

// Parent of the block backstores in the shell: volume "vol1" is "/backstores/block/vol1", and its
// port group "g1" is "/backstores/block/vol1/alua/g1".
constexpr char kBlockRoot[] = "/backstores/block";

// The shell paths of a target.
struct Paths {
  std::string root;    // "/iscsi" or "/qla2xxx"
  std::string target;  // root + "/" + WWN
  std::string tpg;     // the TPG: "/tpg1" below an iSCSI target, the FC target itself
};

base::Error Unsupported(const core::Target& target) {
  return base::NewError("Unsupported fabric:" + target.Fabric);
}

// The fabric must be one LIO serves here and the WWN a usable path element.
base::Result<Paths> PathsOf(const core::Target& target) {
  // Callers must look at the error before the paths: on a refusal the struct comes back empty or
  // with only its root filled in.
  Paths p;
  if (target.Fabric == core::FabricISCSI) {
    p.root = "/iscsi";
  } else if (target.Fabric == core::FabricFC) {
    p.root = "/qla2xxx";
  } else {
    return {p, Unsupported(target)};
  }
  // The check comes before the WWN is joined into a path, so the target and tpg paths are built
  // only from a WWN that passed it.
  if (auto err = core::CheckName("target WWN", target.WWN)) return {p, err};
  p.target = p.root + "/" + target.WWN;
  // For WWN "w1" this gives "/iscsi/w1/tpg1" on iSCSI and "/qla2xxx/w1" on FC. Code below can
  // append "/luns" or "/acls" to tpg without asking for the fabric again.
  p.tpg = target.Fabric == core::FabricISCSI ? p.target + "/tpg1" : p.target;
  return {p, nullptr};
}

// The initiator's ACL below the TPG, its WWN checked.
base::Result<std::string> AclOf(const Paths& p, std::string_view initiator_wwn) {
  if (auto err = core::CheckName("initiator WWN", initiator_wwn)) return {"", err};
  return {p.tpg + "/acls/" + std::string(initiator_wwn), nullptr};
}

// Lun(5) is "lun5". The same text serves as the argument that creates or deletes a LUN and as its
// path element below "/luns", so the two must not drift apart.
std::string Lun(int id) { return "lun" + std::to_string(id); }

}  // namespace

// Runner and logger are borrowed pointers, so whatever the options point to must outlive the
// shell. A null runner is replaced here, a null logger at each Log() call.
Shell::Shell(const Options& options)
    : runner_(options.runner != nullptr ? options.runner : &base::SystemRunner()),
      log_(options.log) {}

base::Logger& Shell::Log() const { return log_ != nullptr ? *log_ : core::Log(); }

// Standard output is discarded, so callers can judge a run only by its error and its standard
// error text.
base::RunResult Shell::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kTargetcli};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_->Run(argv, base::Stdout::kDiscard);
}

// Shared body of the two checked runners. The flag controls only the trace line; a failure is
// logged either way, with the error text masked because commands with passwords come through here
// too.
base::Error Shell::Checked(const std::vector<std::string>& args, bool traced) const {
  // The mask only matters if a caller slips: commands with passwords are not traced.
  if (traced) Log().Debugf("# cli > %v", base::MaskSecrets(args));
  base::RunResult r = Run(args);
  if (r.err) {
    Log().Errorf("%s failed: %v %s", kTargetcli, r.err, base::MaskSecretsText(r.err_text));
  }
  return r.err;
}

base::Error Shell::execTargetCli(const std::vector<std::string>& args) const {
  return Checked(args, true);
}

base::Error Shell::execTargetCliSilent(const std::vector<std::string>& args) const {
  return Checked(args, false);
}

base::RunResult Shell::execTargetCliNoCheck(const std::vector<std::string>& args) const {
  Log().Debugf("# cli > %v", base::MaskSecrets(args));
  return Run(args);
}

// Calls Run directly, not Checked, because a missing path is an ordinary answer here and must not
// leave an error line in the log.
bool Shell::isExist(const std::string& path) const { return !Run({path, "ls"}).err; }

// Tree and shell are set up from the member options_, since the parameter has been moved from by
// then. This relies on options_ being declared before tree_ and shell_ in the class.
TCM::TCM(Options options)
    : options_(std::move(options)),
      tree_(options_.tree != nullptr ? options_.tree : &base::RealFileTree()),
      shell_(options_) {}

std::unique_ptr<core::Targeter> NewTargeter(const Options& options) {
  return std::make_unique<TCM>(options);
}

// Tries each backstore directory in turn, because the number after "iblock_" is not known from the
// volume id. For volume "vol1" and attribute "alua/g1/preferred" it looks for
// core/iblock_0/vol1/alua/g1/preferred, then the same below the next entry, and returns the first
// path that exists.
base::Result<std::string> TCM::findAluaSysfsPath(std::string_view volume_id,
                                                 const std::string& attr) const {
  const std::string core_dir = options_.root + "/core";
  std::vector<base::DirEntry> entries;
  if (int e = tree_->ReadDir(core_dir, &entries)) {
    base::Error err = base::PathErr("open", core_dir, e);
    Log().Errorf("Can't open directory %s: %v", core_dir, err);
    return {"", err};
  }
  for (const auto& entry : entries) {
    if (entry.name.find("iblock_") == std::string::npos) continue;
    const std::string path =
        core_dir + "/" + entry.name + "/" + std::string(volume_id) + "/" + attr;
    base::FileStat st;
    int e = tree_->Stat(path, &st);
    if (e == 0) return {path, nullptr};
    // ENOENT only says that the volume is not under this entry, so the search goes on. Another
    // stat error ends it at once, as the volume could be right here.
    if (e == ENOENT) continue;
    base::Error err = base::PathErr("stat", path, e);
    Log().Errorf("Can't stat %s - %v", path, err);
    return {"", err};
  }
  // Reached when no entry holds the file. A volume that exists but lacks the attribute ends here
  // as well, with the same message.
  return {"", base::NewError(base::Sprintf("Can't find volume %s in sysfs", volume_id))};
}

// The path lookup has to succeed before anything is opened, so a missing attribute is reported as
// an error and is not created by the open mode below.
base::Error TCM::setAluasysfsValue(std::string_view volume_id, const std::string& attr,
                                   std::string_view value) const {
  auto [path, ferr] = findAluaSysfsPath(volume_id, attr);
  if (ferr) return ferr;
  Log().Debugf("write '%s' > %s", value, path);
  int h = 0;
  int e = tree_->Open(path, base::FileTree::Mode::CreateTruncate, &h);
  // Continues after short writes: if 4 of 10 bytes are taken, the next pass writes the remaining 6
  // at offset 4. An empty value skips the loop, leaving just the open and close.
  for (size_t done = 0; e == 0 && done < value.size();) {
    size_t n = 0;
    e = tree_->WriteAt(h, static_cast<int64_t>(done), value.substr(done), &n);
    // A write that reports success but takes no bytes would repeat forever, so it is turned into
    // an I/O error.
    if (e == 0 && n == 0) e = EIO;
    done += n;
  }
  // The handle keeps its initial 0 when the open fails, so only an opened file is closed. A close
  // error counts only if nothing failed before it, which keeps the first cause.
  if (h != 0) {
    int ce = tree_->Close(h);
    if (e == 0) e = ce;
  }
  if (e != 0) {
    base::Error err = base::PathErr("write", path, e);
    Log().Errorf("Unable to write info file: %v", err);
    return err;
  }
  return nullptr;
}

base::Error TCM::setBackstoreCGroup(std::string_view volume_id) const {
  // A thread of its own joins the group (writing "0" to "tasks" moves only the writer) and binds
  // the backstore from there, so no other thread of the monitor ends up in the group.
  base::Error err;
  std::thread binder([&] {
    sysfs::Attribute tasks(options_.blkio_dir + "/tasks", tree_);
    Log().Debugf("write '%s' > %s", "0", tasks.Path);
    err = tasks.Write("0");
    // The binding is written only after the join worked; otherwise the backstore would be tied to
    // whatever group this thread started in.
    if (!err) err = setAluasysfsValue(volume_id, "param/blkio_cgroup", "1");
  });
  // The thread uses err and volume_id by reference, so it must end before they are read or go out
  // of scope. The join also makes its result visible here without a lock.
  binder.join();
  if (err)
    return base::NewError(base::Sprintf("Can't set cgroup for backstore: %s", base::ErrText(err)));
  return nullptr;
}

// Adding an ACL that is already there is not an error: the call goes on to SetAclForTarget, so an
// existing initiator gets its credentials written again.
base::Error TCM::AddAclForTarget(const core::Target& target, const core::Initiator& initiator) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (auto err = core::CheckName("initiator WWN", initiator.WWN)) return err;
  // The last argument, "false", keeps the shell from mapping the target's existing LUNs into the
  // new ACL. Views are added one by one through AddLunView.
  base::RunResult r =
      shell_.execTargetCliNoCheck({p.tpg + "/acls", "create", initiator.WWN, "false"});
  if (r.err && r.err_text.find("This NodeACL already exists") == std::string::npos) {
    base::Error err = base::NewError(
        base::Sprintf("Can't add acl %s for %s - %v", initiator.WWN, target.WWN, r.err));
    Log().Errorf("%v", err);
    return err;
  }
  if (auto err = SetAclForTarget(target, initiator)) {
    base::Error wrapped = base::NewError(base::Sprintf("Can't set auth for initiator %s of %s - %v",
                                                       initiator.WWN, target.WWN, err));
    Log().Errorf("%v", wrapped);
    return wrapped;
  }
  return nullptr;
}

// The mapped number, which the initiator sees, comes first in the command and the target's own LUN
// second: mapped_lun 3 for lun 7 runs "create 3 7" in the ACL. A number already mapped gives
// ErrExist without comparing which LUN it shows.
base::Error TCM::AddLunView(const core::Target& target, std::string_view initiator_wwn,
                            std::string_view /*volume_id*/, int lun, int mapped_lun) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  auto [acl, aerr] = AclOf(p, initiator_wwn);
  if (aerr) return aerr;
  if (shell_.isExist(acl + base::Sprintf("/mapped_lun%d", mapped_lun))) return core::ErrExist;
  if (auto err =
          shell_.execTargetCli({acl, "create", std::to_string(mapped_lun), std::to_string(lun)})) {
    // The apply must learn of it: with node ACLs the initiator would not see the LUN at all.
    Log().Errorf("Can't create lun mapping %d from %d: %v", mapped_lun, lun, err);
    return err;
  }
  return nullptr;
}

// The command is "create" or "delete". Both can be repeated: creating a portal that is present and
// deleting one that is gone end in success, recognised by the shell's error text. Other failures
// are logged here and returned.
base::Error TCM::ctlTargetPortal(const core::Target& target, const core::Portal& portal,
                                 const std::string& command) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (auto err = core::CheckName("portal address", portal.Addr)) return err;
  const std::string port = std::to_string(portal.Port);
  base::RunResult r = shell_.execTargetCliNoCheck({p.tpg + "/portals", command, portal.Addr, port});
  if (!r.err || r.err_text.find("This NetworkPortal already exists") != std::string::npos ||
      r.err_text.find("No such NetworkPortal") != std::string::npos) {
    return nullptr;
  }
  Log().Errorf("Can't %s portal { %s:%s } for %s", command, portal.Addr, port, p.tpg);
  return r.err;
}

base::Error TCM::AddTargetPortal(const core::Target& target, const core::Portal& portal) {
  // FC targets have no network portals, so there is nothing to do and the portal is not even
  // checked.
  if (target.Fabric == core::FabricFC) return nullptr;
  return ctlTargetPortal(target, portal, "create");
}

base::Error TCM::DeleteTargetPortal(const core::Target& target, const core::Portal& portal) {
  if (target.Fabric == core::FabricFC) return nullptr;
  return ctlTargetPortal(target, portal, "delete");
}

base::Error TCM::AddTargetUser(const core::Target& target, const core::ChapUser& user) {
  if (target.Fabric != core::FabricISCSI) return nullptr;
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  // The password is fetched before the shell runs, so a failure to get it leaves the TPG's current
  // user in place.
  auto [password, err] = user.GetPassword();
  if (err) return err;
  Log().Debugf("# cli > %s set auth userid=%s password=*", p.tpg, user.User);
  return shell_.execTargetCliSilent(
      {p.tpg, "set", "auth", "userid=" + user.User, "password=" + password});
}

base::Error TCM::AddIncomingUser(const core::Target& target, std::string_view, std::string_view) {
  return core::ErrorfWithCode(core::ExitCode::NotSupported,
                              "Can't add an incoming user with a plain secret to %s on LIO",
                              target.WWN);
}

base::Error TCM::DeleteTargetUser(const core::Target& target, const core::ChapUser&) {
  if (target.Fabric != core::FabricISCSI && target.Fabric != core::FabricFC) {
    return Unsupported(target);
  }
  return nullptr;
}

// Two steps: create the LUN, then bind it to its port group. Volume "vol1" as LUN 5 in group "g1"
// runs "create /backstores/block/vol1 lun5 false" in the TPG's "luns", then sets
// alua_tg_pt_gp_name=g1 on "luns/lun5". The "false" again keeps the shell from mapping the LUN
// into existing ACLs.
base::Error TCM::AttachLun(const core::Target& target, const core::Lun& lun) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (auto err = core::CheckName("volume id", lun.VolumeID)) return err;
  if (auto err = core::CheckName("port group name", lun.TPGName)) return err;
  if (auto err = shell_.execTargetCli({p.tpg + "/luns", "create",
                                       std::string(kBlockRoot) + "/" + lun.VolumeID, Lun(lun.Id),
                                       "false"})) {
    Log().Errorf("Can't attach volume %s as LUN %d for %s", lun.VolumeID, lun.Id, p.tpg);
    return err;
  }
  // The group must already exist on the volume's backstore. If the binding fails, the new LUN is
  // deleted again so that it is not left serving outside its group.
  if (auto err = shell_.execTargetCli(
          {p.tpg + "/luns/" + Lun(lun.Id), "set", "alua", "alua_tg_pt_gp_name=" + lun.TPGName})) {
    Log().Errorf("Can't connect lun %d to tpg %s", lun.Id, lun.TPGName);
    // The binding failure is the one to report.
    base::IgnoreError(shell_.execTargetCli({p.tpg + "/luns", "delete", Lun(lun.Id)}));
    return err;
  }
  // The LUN exists and is bound by now: a caller told of a failure here would drop its volume
  // reference while the kernel still serves the LUN, so the bounds are only logged.
  const std::string stats = options_.root + p.root + "/" + core::WWN2sysfs(target) +
                            "/tpgt_1/lun/lun_" + std::to_string(lun.Id) +
                            "/statistics/scsi_tgt_port/";
  // The same bounds go to all three histograms. Their directory always uses "tpgt_1", the configfs
  // counterpart of the single TPG this driver works with.
  const std::string bounds = core::GetHistogramItems();
  for (const char* file : {"write_hist", "read_hist", "sync_hist"}) {
    sysfs::Attribute attr(stats + file, tree_);
    if (auto err = attr.Write(bounds)) {
      Log().Errorf("Can't write attribute %s: %v", attr.Path, err);
    }
  }
  return nullptr;
}

// Creates the backstore, then sets its helper, its cgroup and its port groups. The volume is
// either left complete or, after a failure in the later steps, removed again on a best-effort
// basis.
base::Error TCM::CreateBackingStore(const core::Volume& volume, core::AluaMode /*mode*/,
                                    int64_t /*block_cache_size*/) {
  const std::string& id = volume.VolumeID;
  if (auto err = core::CheckName("volume id", id)) return err;
  // All group names are checked before the first command, so a bad name is refused while there is
  // still nothing to undo.
  for (const auto& [name, tpg] : volume.TPGS) {
    if (auto err = core::CheckName("port group name", tpg.Name)) return err;
  }
  // A failure here returns without cleanup. If the shell refused because a backstore of that name
  // already exists, removing it would take away one this call did not make.
  if (auto err = shell_.execTargetCli(
          {kBlockRoot, "create", "name=" + id, "dev=" + volume.Dev, "wwn=" + volume.Serial})) {
    Log().Errorf("Failed to attach volume %s: %v", id, err);
    return err;
  }
  // The remaining steps run inside a lambda called on the spot, so that each early return reaches
  // the one cleanup below. They need the configfs directory that the create command has just made.
  base::Error err = [&]() -> base::Error {
    if (auto err = setAluasysfsValue(id, "alua_user_helper", kAluaHelper)) {
      Log().Errorf("Unable to set alua_user_helper: %v", err);
      return err;
    }
    // Outside the group the device's I/O escapes its throttle limits.
    if (auto err = setBackstoreCGroup(id)) {
      Log().Errorf("%v", err);
      return err;
    }
    for (const auto& [name, tpg] : volume.TPGS) {
      if (auto err = addVolumeTPG(id, tpg)) {
        Log().Errorf("%v", err);
        return err;
      }
    }
    return nullptr;
  }();
  if (err) {
    // The first failure is the one to report.
    base::IgnoreError(RemoveBackingStore(volume));
  }
  return err;
}

// The group is created first because the attribute files written next live in its own directory.
// For group "g1" they are "alua/g1/preferred" and its neighbours.
base::Error TCM::addVolumeTPG(std::string_view volume_id, const core::TargetPortGroup& tpg) {
  const std::string alua = std::string(kBlockRoot) + "/" + std::string(volume_id) + "/alua";
  if (auto err = shell_.execTargetCli(
          {alua, "create", "name=" + tpg.Name, "tag=" + std::to_string(tpg.Id)})) {
    Log().Errorf("Failed to create TPG for volume %s: %v", volume_id, err);
    return err;
  }
  const std::string dir = "alua/" + tpg.Name + "/";
  // The flag is advice to initiators; the group works without it.
  base::IgnoreError(setAluasysfsValue(volume_id, dir + "preferred", tpg.Preferred ? "1" : "0"));
  // Unlike the preferred flag, these two writes must succeed. An error in either goes back to
  // CreateBackingStore, which then removes the new backstore.
  if (auto err = setAluasysfsValue(volume_id, dir + "alua_support_active_nonoptimized", "0")) {
    return err;
  }
  if (auto err = setAluasysfsValue(volume_id, dir + "alua_support_unavailable", "0")) return err;
  return SetVolumeAccessState(volume_id, tpg);
}

// Only a newly created target gets the steps after the create command; on FC the create command is
// all there is.
base::Error TCM::CreateTarget(const core::Target& target) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  base::RunResult r = shell_.execTargetCliNoCheck({p.root, "create", target.WWN});
  if (r.err) {
    // An existing target keeps its attributes, portals and state.
    if (r.err_text.find("This Target already exists") != std::string::npos) return nullptr;
    Log().Errorf("Can't create target %s at %s stderr='%s'", target.WWN, p.root, r.err_text);
    return r.err;
  }
  if (target.Fabric == core::FabricFC) return nullptr;
  // With generated node ACLs, LIO write-protects the LUNs by default. Clearing this lets
  // initiators write when SetTargetAuth is called with acl false.
  if (auto err = shell_.execTargetCli({p.tpg, "set", "attribute", "demo_mode_write_protect=0"})) {
    return err;
  }
  // Drops the wildcard portal the shell may have added, so the target listens only where
  // AddTargetPortal says. If there is none, ctlTargetPortal accepts the shell's refusal and
  // creation goes on.
  if (auto err = ctlTargetPortal(target, core::Portal{"0.0.0.0", 3260}, "delete")) return err;
  // The apply enables the target again as its last step.
  base::IgnoreError(SetTargetEnabled(target, true));
  return nullptr;
}

base::Error TCM::DelAclForTarget(const core::Target& target, std::string_view initiator_wwn) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (auto err = core::CheckName("initiator WWN", initiator_wwn)) return err;
  // Absence is reported as ErrNotExist before the delete, so a caller can tell "already gone" from
  // a failed removal. The other delete calls follow the same pattern.
  if (!shell_.isExist(p.tpg + "/acls/" + std::string(initiator_wwn))) return core::ErrNotExist;
  if (auto err = shell_.execTargetCli({p.tpg + "/acls", "delete", std::string(initiator_wwn)})) {
    Log().Errorf("Can't delete acl %s for %s - %v", initiator_wwn, target.WWN, err);
    return err;
  }
  return nullptr;
}

base::Error TCM::DeleteLunView(const core::Target& target, std::string_view initiator_wwn,
                               int mapped_lun) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  auto [acl, aerr] = AclOf(p, initiator_wwn);
  if (aerr) return aerr;
  if (!shell_.isExist(acl + base::Sprintf("/mapped_lun%d", mapped_lun))) return core::ErrNotExist;
  if (auto err = shell_.execTargetCli({acl, "delete", std::to_string(mapped_lun)})) {
    // A view left over shows the old volume when its number comes back with another one.
    Log().Errorf("Can't delete lun mapping %d: %v", mapped_lun, err);
    return err;
  }
  return nullptr;
}

// Takes the LUNs off first and the target last. A LUN that is already gone or will not detach does
// not stop the rest.
base::Error TCM::DeleteTarget(const core::Target& target, const std::vector<core::Lun>& luns) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (!shell_.isExist(p.target)) return core::ErrNotExist;
  for (const auto& lun : luns) {
    // Deleting the target takes what is left of its LUNs with it.
    base::IgnoreError(DetachLun(target, lun));
  }
  if (auto err = shell_.execTargetCli({p.root, "delete", target.WWN})) {
    Log().Errorf("Can't delete target %s at %s", target.WWN, p.root);
    return err;
  }
  return nullptr;
}

base::Error TCM::DetachLun(const core::Target& target, const core::Lun& lun) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (!shell_.isExist(p.tpg + "/luns/" + Lun(lun.Id))) return core::ErrNotExist;
  if (auto err = shell_.execTargetCli({p.tpg + "/luns", "delete", Lun(lun.Id)})) {
    Log().Errorf("Can't detach lun %d from %s", lun.Id, target.WWN);
    return err;
  }
  return nullptr;
}

// Sets the shell's global preferences, then turns off discovery authentication. Each command is a
// shell run of its own, so with auto_save_on_exit left on, every change could also rewrite the
// saved configuration. The two automatic portal and enable settings are off because this driver
// makes those changes itself.
base::Error TCM::Init(std::string_view /*node_id*/) {
  if (auto err =
          shell_.execTargetCli({"set", "global", "auto_add_default_portal=false",
                                "auto_enable_tpgt=false", "auto_save_on_exit=false",
                                "auto_cd_after_create=false", "logfile=" + options_.log_file})) {
    return err;
  }
  return shell_.execTargetCli({"/iscsi", "set", "discovery_auth", "enable=0"});
}

base::Error TCM::InvalidatePrCache(std::string_view /*volume_id*/) {
  return base::NewError("Operation not supported");
}

// The qla2xxx ports serve as targets when the driver's initiator mode is disabled, so "disabled"
// means true here. An unreadable parameter, as when the module is not loaded, means false.
bool TCM::IsFCTargetEnabled() {
  sysfs::Attribute mode(options_.qlini_mode, tree_);
  auto [text, err] = mode.Read();
  if (err) return false;
  // The trimmed copy is for the log line only. The test below works on the raw text and compares
  // just its beginning, so "disabled" followed by a newline still matches.
  std::string shown = text;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
  Log().Infof("qla2xxx: initiator mode = %s", shown);
  return text.rfind("disabled", 0) == 0;
}

// Also serves as the undo step of CreateBackingStore, so it has to cope with a volume that is only
// partly set up; it needs nothing but the volume id.
base::Error TCM::RemoveBackingStore(const core::Volume& volume) {
  const std::string& id = volume.VolumeID;
  if (auto err = core::CheckName("volume id", id)) return err;
  if (!shell_.isExist(std::string(kBlockRoot) + "/" + id)) return core::ErrNotExist;
  if (auto err = shell_.execTargetCli({kBlockRoot, "delete", id})) {
    Log().Errorf("Failed to detach volume %s", id);
    return err;
  }
  return nullptr;
}

// Writes the credentials in four runs, stopping at the first failure; values set before it stay.
// Splitting them lets the two user ids be traced while the two passwords go through the silent
// runner.
base::Error TCM::SetAclForTarget(const core::Target& target, const core::Initiator& initiator) {
  if (target.Fabric != core::FabricISCSI) return nullptr;
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  auto [acl, aerr] = AclOf(p, initiator.WWN);
  if (aerr) return aerr;
  // Fetched before the first command, so an unavailable password leaves the ACL's credentials
  // untouched.
  auto [password, err] = initiator.GetPassword();
  if (err) return err;
  Log().Debugf("# cli > %s set auth mutual_password=*", acl);
  if (auto err = shell_.execTargetCliSilent(
          {acl, "set", "auth", "mutual_password=" + initiator.MutualPassword})) {
    return err;
  }
  if (auto err =
          shell_.execTargetCli({acl, "set", "auth", "mutual_userid=" + initiator.MutualUser})) {
    return err;
  }
  Log().Debugf("# cli > %s set auth password=*", acl);
  if (auto err = shell_.execTargetCliSilent({acl, "set", "auth", "password=" + password})) {
    return err;
  }
  return shell_.execTargetCli({acl, "set", "auth", "userid=" + initiator.User});
}

base::Error TCM::SetLogLevel(std::string_view level) {
  return shell_.execTargetCli({"set", "global", "loglevel_file=" + std::string(level)});
}

// The two flags work in opposite directions: chap true sets authentication=1, while acl true sets
// generate_node_acls=0, so that only initiators with an ACL of their own get in. FC has no CHAP
// and takes only the second setting.
base::Error TCM::SetTargetAuth(const core::Target& target, bool chap, bool acl) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (target.Fabric == core::FabricISCSI) {
    if (auto err = shell_.execTargetCli(
            {p.tpg, "set", "attribute", std::string("authentication=") + (chap ? "1" : "0")})) {
      return err;
    }
  }
  return shell_.execTargetCli(
      {p.tpg, "set", "attribute", std::string("generate_node_acls=") + (acl ? "0" : "1")});
}

// FC targets have no enable step here and report success once their WWN passes the check. On iSCSI
// a missing TPG gives ErrNotExist and no command is run.
base::Error TCM::SetTargetEnabled(const core::Target& target, bool enabled) {
  auto [p, perr] = PathsOf(target);
  if (perr) return perr;
  if (target.Fabric == core::FabricFC) return nullptr;
  if (!shell_.isExist(p.tpg)) return core::ErrNotExist;
  const char* command = enabled ? "enable" : "disable";
  if (auto err = shell_.execTargetCli({p.tpg, command})) {
    Log().Errorf("Can't set state for target %s to %s", target.WWN, command);
    return err;
  }
  return nullptr;
}

// Goes through the shell, with the state passed as the number of its enum value. The group must
// already exist on the volume; addVolumeTPG calls this last, once the group's other attributes are
// written.
base::Error TCM::SetVolumeAccessState(std::string_view volume_id,
                                      const core::TargetPortGroup& tpg) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = core::CheckName("port group name", tpg.Name)) return err;
  if (auto err = shell_.execTargetCli(
          {std::string(kBlockRoot) + "/" + std::string(volume_id) + "/alua/" + tpg.Name, "set",
           "alua", "alua_access_state=" + std::to_string(static_cast<int>(tpg.AccessState))})) {
    Log().Errorf("Failed to set alua access state for volume %s", volume_id);
    return err;
  }
  return nullptr;
}

// Writes the flag straight into configfs without a shell run. Only a bad volume id or group name
// is returned as an error.
base::Error TCM::SetVolumePreferredBit(std::string_view volume_id,
                                       const core::TargetPortGroup& tpg) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = core::CheckName("port group name", tpg.Name)) return err;
  // The flag is advice to initiators; its failure was logged by the writer.
  base::IgnoreError(
      setAluasysfsValue(volume_id, "alua/" + tpg.Name + "/preferred", tpg.Preferred ? "1" : "0"));
  return nullptr;
}

}  // namespace tcm
