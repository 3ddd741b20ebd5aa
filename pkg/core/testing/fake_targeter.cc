/*
 * Keeps an in-memory model of a kernel target: devices by volume id, targets by WWN, and a set of
 * SCSI disk addresses. Public methods take the one mutex, and the private helpers that touch
 * shared state run with it already held. An operation normally passes through Enter first, which
 * logs it and may answer an injected failure, then through name checks and lookups, and only then
 * changes state. LUNs and devices are tied by volume id, while port groups inside a device list
 * their member targets, so attaching and detaching touch both sides. Backing stores therefore come
 * before the LUNs that use them, and those LUNs must go before the store can be removed. The Read
 * methods and the test accessors return copies of that same state.
 */
#include "pkg/core/testing/fake_targeter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "pkg/core/errors.h"
#include "pkg/core/names.h"

namespace core {

namespace {

// The NotExist code is what lets a caller tell an absent object from a rejected name or an
// unsupported fabric, which fail without passing through here.
base::Error Missing(std::string_view what, std::string_view name) {
  return ErrorfWithCode(ExitCode::NotExist, "%s %s doesn't exists", what, name);
}

// The checks every backend makes before it writes: FCoE has no kernel directory, and the names
// that become path elements must be usable.
base::Error CheckTarget(const Target& target) {
  if (target.Fabric == FabricFCoE) return base::NewError("Unsupported fabric: " + target.Fabric);
  return CheckName("target name", target.WWN);
}

// The portal and user adds use this to answer success for FC right after logging, before the
// target is even looked up.
bool IsFC(const Target& target) { return target.Fabric == FabricFC; }

}  // namespace

void FakeTargeter::FailCall(std::string op, base::Error err, int times, std::string args_prefix) {
  base::MutexLock lock(mu_);
  // One failure is kept per operation name, so a second FailCall for the same operation replaces
  // the first, including what is left of its count and its prefix.
  failures_[std::move(op)] = Failure{std::move(err), times, std::move(args_prefix)};
}

std::vector<FakeTargeter::Call> FakeTargeter::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeTargeter::CallNames() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& c : calls_) names.push_back(c.op);
  return names;
}

void FakeTargeter::ClearCalls() {
  base::MutexLock lock(mu_);
  calls_.clear();
}

std::map<std::string, FakeTargeter::Device> FakeTargeter::Devices() const {
  base::MutexLock lock(mu_);
  // The stored map has a transparent comparator and so is a different type from the returned one.
  // The iterator range rebuilds it as a plain map, copied while the lock is held.
  return {devices_.begin(), devices_.end()};
}

std::map<std::string, FakeTargeter::TargetState> FakeTargeter::Targets() const {
  base::MutexLock lock(mu_);
  return {targets_.begin(), targets_.end()};
}

std::set<std::string> FakeTargeter::SCSIDisks() const {
  base::MutexLock lock(mu_);
  return {disks_.begin(), disks_.end()};
}

bool FakeTargeter::ISCSIEnabled() const {
  base::MutexLock lock(mu_);
  return iscsi_enabled_;
}

std::string FakeTargeter::NodeId() const {
  base::MutexLock lock(mu_);
  return node_id_;
}

std::string FakeTargeter::LogLevel() const {
  base::MutexLock lock(mu_);
  return log_level_;
}

int64_t FakeTargeter::WatchdogResets() const {
  base::MutexLock lock(mu_);
  return watchdog_resets_;
}

void FakeTargeter::AddFCPort(std::string_view wwn) {
  base::MutexLock lock(mu_);
  // The hardware's port is a kernel target from the start, not configured (port id 0).
  TargetState& t = targets_[std::string(wwn)];
  // The lookup above creates the entry or finds the existing one, so adding a known WWN again
  // rewrites only these two fields and leaves its LUNs, ACLs and port id alone.
  t.target.WWN = std::string(wwn);
  t.target.Fabric = std::string(FabricFC);
}

void FakeTargeter::AddSession(std::string_view target_wwn, Session session) {
  base::MutexLock lock(mu_);
  // A session for an unknown target is dropped silently. For a known one, the session's own Target
  // field is overwritten so that it matches the target holding it.
  if (auto* t = FindTarget(target_wwn)) {
    session.Target = std::string(target_wwn);
    t->sessions.push_back(std::move(session));
  }
}

void FakeTargeter::SetFCTargetEnabled(bool on) {
  base::MutexLock lock(mu_);
  fc_enabled_ = on;
}

void FakeTargeter::SetPRSupport(bool on) {
  base::MutexLock lock(mu_);
  pr_support_ = on;
}

// Every operation that can return an error calls this before it checks or changes anything, so an
// injected failure leaves the model as it was and takes precedence over validation errors.
base::Error FakeTargeter::Enter(std::string_view op, std::string args) {
  // Logging comes before the failure lookup, so calls that fail, by injection or by a later check,
  // still appear in Calls().
  calls_.push_back(Call{std::string(op), std::move(args)});
  auto it = failures_.find(op);
  if (it == failures_.end()) return nullptr;
  // The arguments were moved into the log entry, so the prefix is compared there. A call that does
  // not match leaves the count unspent, and an empty prefix matches any call.
  if (!calls_.back().args.starts_with(it->second.args_prefix)) return nullptr;
  // The error is copied out first because the erase below destroys the entry that holds it. With
  // times = 2, the first match lowers the count to 1 and keeps the entry, the second lowers it to
  // 0 and removes it, and the third call goes through. A count of zero or less still fails one
  // call.
  base::Error err = it->second.err;
  if (--it->second.times <= 0) failures_.erase(it);
  return err;
}

// The pointer refers to the map's own node. Inserting other targets does not move it, but erasing
// this one ends it, and it must not be used after mu_ is released.
FakeTargeter::TargetState* FakeTargeter::FindTarget(std::string_view wwn) {
  auto it = targets_.find(wwn);
  return it == targets_.end() ? nullptr : &it->second;
}

// For operations that cannot work without the target. Deletes that tolerate an absent target call
// CheckTarget and FindTarget separately instead. The fabric and name are checked first, so an
// unusable target gets that error and not NotExist.
base::Result<FakeTargeter::TargetState*> FakeTargeter::NeedTarget(const Target& target) {
  if (auto err = CheckTarget(target)) return {nullptr, err};
  auto* t = FindTarget(target.WWN);
  if (t == nullptr) return {nullptr, Missing("Target", target.WWN)};
  return {t, nullptr};
}

base::Result<FakeTargeter::Device*> FakeTargeter::NeedDevice(std::string_view volume_id) {
  if (auto err = CheckName("volume id", volume_id)) return {nullptr, err};
  auto it = devices_.find(volume_id);
  if (it == devices_.end()) return {nullptr, Missing("Device", volume_id)};
  return {&it->second, nullptr};
}

// The returned group lies inside the stored device, so writing through the pointer changes what
// ReadDeviceTPGS and ReadVolumes report.
base::Result<TargetPortGroup*> FakeTargeter::NeedTPG(std::string_view volume_id,
                                                     std::string_view name) {
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return {nullptr, err};
  // The device is resolved before the group name is checked, so a missing device is reported even
  // when the group name is bad too.
  if (auto nerr = CheckName("port group name", name)) return {nullptr, nerr};
  auto* tpg = dev->volume.GetTPG(name);
  if (tpg == nullptr) return {nullptr, Missing("TPG", name)};
  return {tpg, nullptr};
}

// Only the LUN tables count as use. An initiator's view of the volume, or a port group membership
// made by AttachNonLocalLun, does not hold the device.
bool FakeTargeter::DeviceInUse(std::string_view volume_id) const {
  for (const auto& [wwn, t] : targets_) {
    for (const auto& [id, vol] : t.luns) {
      if (vol == volume_id) return true;
    }
  }
  return false;
}

// Must run after each change of a group's access state, since the peak cannot be rebuilt later. If
// group a is active/optimized and b becomes so before a is demoted, n is 2 and the peak stays 2
// after the demotion. Demoting a first keeps the peak at 1.
void FakeTargeter::NoteActiveOptimized(Device& dev) {
  int n = 0;
  for (const auto& [name, tpg] : dev.volume.TPGS) n += tpg.AccessState == ActiveOptimized;
  dev.most_active_optimized = std::max(dev.most_active_optimized, n);
}

base::Error FakeTargeter::AddAclForTarget(const Target& target, const Initiator& initiator) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AddAclForTarget", target.WWN + " " + initiator.WWN)) return err;
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  if (auto nerr = CheckName("initiator name", initiator.WWN)) return nerr;
  // An initiator that already has a group keeps its views, because try_emplace does not touch an
  // existing entry.
  t->acls.try_emplace(initiator.WWN);
  return nullptr;
}

base::Error FakeTargeter::AddLunView(const Target& target, std::string_view initiator_wwn,
                                     std::string_view volume_id, int lun, int mapped_lun) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AddLunView", base::Sprintf("%s %s %s %d %d", target.WWN, initiator_wwn,
                                                   volume_id, lun, mapped_lun))) {
    return err;
  }
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  // Only the error matters here: the view stores the volume id, not a pointer to the device.
  if (auto derr = NeedDevice(volume_id).err) return derr;
  auto acl = t->acls.find(std::string(initiator_wwn));
  if (acl == t->acls.end()) return Missing("Initiator group", initiator_wwn);
  // The first volume shown under a number stays, and a repeated add changes nothing. The lun
  // argument is only logged, as ReadACLs works out the LUN from the target's LUN table.
  acl->second.try_emplace(mapped_lun, std::string(volume_id));
  return nullptr;
}

base::Error FakeTargeter::AddTargetPortal(const Target& target, const Portal& portal) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AddTargetPortal", target.WWN + " " + portal.ToString())) return err;
  if (IsFC(target)) return nullptr;
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  if (auto nerr = CheckName("portal address", portal.Addr)) return nerr;
  // A portal equal to a stored one is not added twice, which keeps a repeated add harmless.
  if (std::find(t->portals.begin(), t->portals.end(), portal) == t->portals.end()) {
    t->portals.push_back(portal);
  }
  return nullptr;
}

base::Error FakeTargeter::AddTargetUser(const Target& target, const ChapUser& user) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AddTargetUser", target.WWN + " " + user.User)) return err;
  if (IsFC(target)) return nullptr;
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  if (auto nerr = CheckName("user name", user.User)) return nerr;
  // The kernel gets the plain password: an account that does not unseal cannot be added.
  if (auto perr = user.GetPassword().err) return Errorf(perr, "Can't add user %s", user.User);
  // A user that already exists keeps the record it was first added with, so a new password takes
  // effect only after DeleteTargetUser.
  t->users.try_emplace(user.User, user);
  return nullptr;
}

// Takes the secret as plain text and keeps it beside the user record, not in it. The ChapUser
// stored here carries just the name, so ReadUsers does not return this secret, while Targets()
// shows it under secrets.
base::Error FakeTargeter::AddIncomingUser(const Target& target, std::string_view user,
                                          std::string_view secret) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AddIncomingUser", target.WWN + " " + std::string(user))) return err;
  if (IsFC(target)) return nullptr;
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  if (auto nerr = CheckName("user name", user)) return nerr;
  ChapUser u;
  u.User = std::string(user);
  // The secret is written only when the user is new, so adding an existing user again changes
  // neither the record nor the secret.
  if (t->users.try_emplace(u.User, u).second) t->secrets[u.User] = std::string(secret);
  return nullptr;
}

// Records the LUN on the target and the target as a member of the volume's port group. Both
// lookups come before the first write, so a missing target, device or group leaves neither half
// behind.
base::Error FakeTargeter::AttachLun(const Target& target, const Lun& lun) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AttachLun", base::Sprintf("%s %d %s %s", target.WWN, lun.Id, lun.VolumeID,
                                                  lun.TPGName))) {
    return err;
  }
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  auto [tpg, terr] = NeedTPG(lun.VolumeID, lun.TPGName);
  if (terr) return terr;
  // A LUN id already in use keeps its mapping. ReplaceLunDisk is the operation that overwrites
  // one.
  t->luns.try_emplace(lun.Id, lun.VolumeID);
  if (tpg->Targets.find(target.WWN) == tpg->Targets.end()) {
    Target member;
    member.WWN = target.WWN;
    member.Fabric = target.Fabric;
    // The port id comes from the stored target, as CreateTarget last set it, and not from the
    // caller's argument.
    member.RTPI = t->target.RTPI;
    tpg->Targets.emplace(target.WWN, std::move(member));
  }
  return nullptr;
}

// Changes the port group only. The target need not exist in this model, so just its fabric and
// name are checked, and no LUN is recorded that would keep the device from being removed.
base::Error FakeTargeter::AttachNonLocalLun(const Target& target, const Lun& lun) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("AttachNonLocalLun", base::Sprintf("%s %d %s %s", target.WWN, lun.Id,
                                                          lun.VolumeID, lun.TPGName))) {
    return err;
  }
  if (auto err = CheckTarget(target)) return err;
  auto [tpg, terr] = NeedTPG(lun.VolumeID, lun.TPGName);
  if (terr) return terr;
  if (tpg->Targets.find(target.WWN) == tpg->Targets.end()) {
    Target member;
    member.WWN = target.WWN;
    member.Fabric = target.Fabric;
    // With no stored target to consult, the port id has to come from the caller, unlike in
    // AttachLun.
    member.RTPI = target.RTPI;
    tpg->Targets.emplace(target.WWN, std::move(member));
  }
  return nullptr;
}

base::Error FakeTargeter::BlockDevice(std::string_view volume_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("BlockDevice", std::string(volume_id))) return err;
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return Errorf(err, "Can't block device %s", volume_id);
  // Blocks are counted, so they nest: two calls need two UnblockDevice calls before the count
  // returns to 0.
  ++dev->blocks;
  return nullptr;
}

// All checks run before the device is built and inserted last, so a failure at any of them leaves
// the device map unchanged.
base::Error FakeTargeter::CreateBackingStore(const Volume& volume, AluaMode mode,
                                             int64_t block_cache_size) {
  base::MutexLock lock(mu_);
  if (auto err = Enter(
          "CreateBackingStore",
          base::Sprintf("%s %s %d %d", volume.VolumeID, volume.Dev, int(mode), block_cache_size))) {
    return err;
  }
  if (auto err = CheckName("volume id", volume.VolumeID)) return err;
  for (const auto& [name, tpg] : volume.TPGS) {
    if (auto err = CheckName("port group name", name)) return err;
  }
  // An existing volume id is an error here, not a silent success as with a repeated LUN, portal or
  // user.
  if (devices_.count(volume.VolumeID) != 0) {
    return Errorf(ErrExist, "Can't add device %s %s", volume.VolumeID, volume.Dev);
  }
  // The serial only has to parse as hexadecimal: "1f" passes and "xyz" does not. The parsed number
  // is discarded and the text is what gets stored.
  if (auto err = base::ParseUint(volume.Serial, 16).err) {
    return Errorf(err, "Can't convert serial %s", volume.VolumeID);
  }
  if (mode != Explicit && mode != ImplicitAP && mode != ImplicitAA) {
    return base::NewError(base::Sprintf("Unsupported alua mode %v", int(mode)));
  }
  Device dev;
  dev.volume.VolumeID = volume.VolumeID;
  dev.volume.Dev = volume.Dev;
  dev.volume.USN = volume.USN.empty() ? volume.Serial : volume.USN;
  dev.volume.Serial = volume.Serial;
  dev.volume.Product = volume.Product.empty() ? "ORVANE-DISK" : volume.Product;
  dev.volume.TPGS = volume.TPGS;
  // The groups are copied with their states, but membership starts empty whatever the caller
  // passed. Members appear only through AttachLun and AttachNonLocalLun.
  for (auto& [name, tpg] : dev.volume.TPGS) tpg.Targets.clear();
  dev.mode = mode;
  dev.block_cache_size = block_cache_size;
  // The initial states count too: a volume created with two active/optimized groups starts with a
  // peak of 2.
  NoteActiveOptimized(dev);
  devices_.emplace(volume.VolumeID, std::move(dev));
  return nullptr;
}

// Creates the target or, if it exists, reconfigures it. A new target starts disabled, and
// SetTargetEnabled has to switch it on.
base::Error FakeTargeter::CreateTarget(const Target& target) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("CreateTarget", base::Sprintf("%s %d", target.WWN, target.RTPI))) {
    return err;
  }
  if (auto err = CheckTarget(target)) return err;
  auto* t = FindTarget(target.WWN);
  if (t == nullptr) {
    // An FC target can only be configured on a port that AddFCPort made known earlier.
    if (IsFC(target)) {
      return base::NewError(
          base::Sprintf("Can't create target. FC target %s doesn't exists", target.WWN));
    }
    t = &targets_[target.WWN];
  }
  // Only identity and configuration are overwritten. On an existing target the enabled flag, LUNs,
  // portals, ACLs, users and sessions survive.
  t->target.WWN = target.WWN;
  t->target.Fabric = target.Fabric;
  t->target.NodeId = target.NodeId;
  t->target.RTPI = target.RTPI;
  t->target.Redirect = target.Redirect;
  return nullptr;
}

base::Error FakeTargeter::DelAclForTarget(const Target& target, std::string_view initiator_wwn) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DelAclForTarget", target.WWN + " " + std::string(initiator_wwn))) {
    return err;
  }
  if (auto err = CheckTarget(target)) return err;
  // Removing the group drops all of the initiator's views with it. An absent target or group
  // counts as already deleted.
  if (auto* t = FindTarget(target.WWN)) t->acls.erase(std::string(initiator_wwn));
  return nullptr;
}

base::Error FakeTargeter::DeleteLunView(const Target& target, std::string_view initiator_wwn,
                                        int mapped_lun) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DeleteLunView",
                       base::Sprintf("%s %s %d", target.WWN, initiator_wwn, mapped_lun))) {
    return err;
  }
  // Here a missing target is an error, while a missing initiator group or view is not.
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  auto acl = t->acls.find(std::string(initiator_wwn));
  if (acl != t->acls.end()) acl->second.erase(mapped_lun);
  return nullptr;
}

// The LUN list contributes only its size to the log. Port group memberships are not undone here;
// DetachLun does that, and it still works once the target is gone.
base::Error FakeTargeter::DeleteTarget(const Target& target, const std::vector<Lun>& luns) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DeleteTarget", base::Sprintf("%s %d", target.WWN, int(luns.size())))) {
    return err;
  }
  if (auto err = CheckTarget(target)) return err;
  auto* t = FindTarget(target.WWN);
  if (t == nullptr) return nullptr;
  // This matters for an FC port, whose entry survives the call. Its LUNs, ACLs and port id stay as
  // well. Whether to erase is decided by the stored fabric, not the caller's.
  t->sessions.clear();
  t->enabled = false;
  // FC ports belong to the hardware: they stay, disabled.
  if (!IsFC(t->target)) targets_.erase(target.WWN);
  return nullptr;
}

base::Error FakeTargeter::DeleteTargetPortal(const Target& target, const Portal& portal) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DeleteTargetPortal", target.WWN + " " + portal.ToString())) return err;
  if (IsFC(target)) return nullptr;
  if (auto err = CheckTarget(target)) return err;
  // Adding compares whole portals but deleting compares the address alone, so one delete removes
  // every stored portal that shares the address.
  if (auto* t = FindTarget(target.WWN)) {
    // The kernel keeps addresses only.
    std::erase_if(t->portals, [&](const Portal& p) { return p.Addr == portal.Addr; });
  }
  return nullptr;
}

base::Error FakeTargeter::DeleteTargetUser(const Target& target, const ChapUser& user) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DeleteTargetUser", target.WWN + " " + user.User)) return err;
  if (auto err = CheckTarget(target)) return err;
  if (auto* t = FindTarget(target.WWN)) {
    // Both maps are cleared together so that no secret outlives its user. For a user added by
    // AddTargetUser the second erase finds nothing, which is harmless.
    t->users.erase(user.User);
    t->secrets.erase(user.User);
  }
  return nullptr;
}

// Undoes the two halves of AttachLun independently. A missing device, group or target skips only
// its own half, so a detach can be repeated or run after DeleteTarget.
base::Error FakeTargeter::DetachLun(const Target& target, const Lun& lun) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DetachLun", base::Sprintf("%s %d %s %s", target.WWN, lun.Id, lun.VolumeID,
                                                  lun.TPGName))) {
    return err;
  }
  if (auto err = CheckTarget(target)) return err;
  auto dev = devices_.find(lun.VolumeID);
  if (dev != devices_.end()) {
    if (auto* tpg = dev->second.volume.GetTPG(lun.TPGName)) tpg->Targets.erase(target.WWN);
  }
  // The LUN is removed by id alone, and the volume it maps to is not compared with lun.VolumeID.
  if (auto* t = FindTarget(target.WWN)) t->luns.erase(lun.Id);
  return nullptr;
}

// Removes just the group membership, the counterpart of AttachNonLocalLun. The target's own LUN
// table is left untouched.
base::Error FakeTargeter::DetachNonLocalLun(const Target& target, const Lun& lun) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("DetachNonLocalLun", base::Sprintf("%s %d %s %s", target.WWN, lun.Id,
                                                          lun.VolumeID, lun.TPGName))) {
    return err;
  }
  if (auto err = CheckTarget(target)) return err;
  auto dev = devices_.find(lun.VolumeID);
  if (dev != devices_.end()) {
    if (auto* tpg = dev->second.volume.GetTPG(lun.TPGName)) tpg->Targets.erase(target.WWN);
  }
  return nullptr;
}

base::Error FakeTargeter::EnableISCSI(bool on) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("EnableISCSI", on ? "true" : "false")) return err;
  iscsi_enabled_ = on;
  return nullptr;
}

base::Error FakeTargeter::EnablePR(const Volume& volume, bool on) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("EnablePR", volume.VolumeID + (on ? " true" : " false"))) return err;
  // Placed after Enter so that the call is still logged and can still be made to fail, and before
  // the device lookup, so without reservation support even an unknown volume succeeds.
  if (!pr_support_) return nullptr;
  auto [dev, err] = NeedDevice(volume.VolumeID);
  if (err) return Errorf(err, "Can't change cluster_mode for %s", volume.VolumeID);
  dev->pr = on;
  return nullptr;
}

base::Error FakeTargeter::Init(std::string_view node_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("Init", std::string(node_id))) return err;
  // The id must parse as hexadecimal, but it is stored as the text given. A failed call keeps the
  // previous id.
  if (auto err = base::ParseUint(node_id, 16).err) {
    return Errorf(err, "Can't convert node id for SCST");
  }
  node_id_ = std::string(node_id);
  return nullptr;
}

base::Error FakeTargeter::InvalidatePrCache(std::string_view volume_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("InvalidatePrCache", std::string(volume_id))) return err;
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return err;
  ++dev->invalidations;
  return nullptr;
}

bool FakeTargeter::IsFCTargetEnabled() {
  base::MutexLock lock(mu_);
  // Logged directly and not through Enter, because a bool result has no room for an injected
  // error. FailCall has no effect on this operation.
  calls_.push_back(Call{"IsFCTargetEnabled", ""});
  return fc_enabled_;
}

base::Error FakeTargeter::RegisterSCSIDisk(std::string_view address) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("RegisterSCSIDisk", std::string(address))) return err;
  if (auto err = CheckName("disk address", address)) return err;
  // Registering an address twice is an error, and the set is left as it was.
  if (!disks_.emplace(address).second) {
    return Errorf(ErrExist, "Can't add device %s", address);
  }
  return nullptr;
}

base::Error FakeTargeter::RemoveBackingStore(const Volume& volume) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("RemoveBackingStore", volume.VolumeID)) return err;
  if (auto err = CheckName("volume id", volume.VolumeID)) return err;
  // An absent device counts as already removed, so this is answered before the check for use.
  if (devices_.find(volume.VolumeID) == devices_.end()) return nullptr;
  // The kernel refuses to drop a device a LUN still exports.
  if (DeviceInUse(volume.VolumeID)) return Errorf(ErrBusy, "Can't del device %s", volume.VolumeID);
  devices_.erase(volume.VolumeID);
  return nullptr;
}

base::Error FakeTargeter::ReplaceLunDisk(const Target& target, const Lun& lun,
                                         std::string_view address) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReplaceLunDisk", base::Sprintf("%s %d %s", target.WWN, lun.Id, address))) {
    return err;
  }
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  // The new disk must have been registered through RegisterSCSIDisk first. Otherwise the LUN keeps
  // its present mapping.
  if (disks_.count(address) == 0) return Missing("Device", address);
  // Overwrites the mapping, or creates it if the id is new. If LUN 0 mapped vol1, it now holds the
  // disk address, so DeviceInUse no longer finds vol1 through it and RemoveBackingStore can
  // succeed. The port group membership is not changed.
  t->luns[lun.Id] = std::string(address);
  return nullptr;
}

base::Error FakeTargeter::ResyncVolumeSize(std::string_view volume_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ResyncVolumeSize", std::string(volume_id))) return err;
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return Errorf(err, "Can't resync size %s", volume_id);
  ++dev->resyncs;
  return nullptr;
}

base::Error FakeTargeter::SetAclForTarget(const Target& target, const Initiator& initiator) {
  base::MutexLock lock(mu_);
  // Nothing in the model changes: the call is only logged, or fails if told to.
  return Enter("SetAclForTarget", target.WWN + " " + initiator.WWN);
}

base::Error FakeTargeter::SetLogLevel(std::string_view level) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("SetLogLevel", std::string(level))) return err;
  log_level_ = std::string(level);
  return nullptr;
}

base::Error FakeTargeter::SetTargetAuth(const Target& target, bool chap, bool acl) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("SetTargetAuth", base::Sprintf("%s %t %t", target.WWN, chap, acl))) {
    return err;
  }
  // An unknown target is ignored and the call succeeds, unlike SetTargetEnabled, which answers
  // NotExist.
  if (auto* t = FindTarget(target.WWN)) {
    t->chap = chap;
    t->acl = acl;
  }
  return nullptr;
}

base::Error FakeTargeter::SetTargetEnabled(const Target& target, bool enabled) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("SetTargetEnabled", base::Sprintf("%s %t", target.WWN, enabled))) {
    return err;
  }
  auto [t, err] = NeedTarget(target);
  if (err) return err;
  t->enabled = enabled;
  // Disabling ends the target's sessions, and enabling it again does not bring them back.
  if (!enabled) t->sessions.clear();
  return nullptr;
}

base::Error FakeTargeter::SetVolumeAccessState(std::string_view volume_id,
                                               const TargetPortGroup& tpg) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("SetVolumeAccessState",
                       base::Sprintf("%s %s %d", volume_id, tpg.Name, int(tpg.AccessState)))) {
    return err;
  }
  auto [g, err] = NeedTPG(volume_id, tpg.Name);
  if (err) return err;
  g->AccessState = tpg.AccessState;
  // This second lookup cannot fail: NeedTPG has just found the same device and the lock is still
  // held. It is needed because NeedTPG returns the group and not the device that owns it.
  NoteActiveOptimized(*NeedDevice(volume_id).value);
  return nullptr;
}

base::Error FakeTargeter::SetVolumePreferredBit(std::string_view volume_id,
                                                const TargetPortGroup& tpg) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("SetVolumePreferredBit",
                       base::Sprintf("%s %s %t", volume_id, tpg.Name, tpg.Preferred))) {
    return err;
  }
  auto [g, err] = NeedTPG(volume_id, tpg.Name);
  if (err) return err;
  g->Preferred = tpg.Preferred;
  return nullptr;
}

base::Error FakeTargeter::UnblockDevice(std::string_view volume_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("UnblockDevice", std::string(volume_id))) return err;
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return Errorf(err, "Can't unblock device %s", volume_id);
  // The count must not drop below zero, so an unblock without a matching block is reported as an
  // error.
  if (dev->blocks == 0) {
    return Errorf(base::NewError("no block to undo"), "Can't unblock device %s", volume_id);
  }
  --dev->blocks;
  return nullptr;
}

base::Error FakeTargeter::UnregisterSCSIDisk(std::string_view address) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("UnregisterSCSIDisk", std::string(address))) return err;
  if (auto err = CheckName("disk address", address)) return err;
  // Unlike most deletes here, removing a disk that is not registered fails. LUN tables are not
  // consulted, so a LUN may still name the address afterwards.
  if (disks_.erase(std::string(address)) == 0)
    return Errorf(ErrNotExist, "Can't delete device %s", address);
  return nullptr;
}

// Bypasses Enter, so FailCall cannot affect it and ClearCalls does not reset its count.
void FakeTargeter::WatchdogReset() {
  base::MutexLock lock(mu_);
  // Comes with every manager ping: counted, not logged as a call.
  ++watchdog_resets_;
}

// Turns the stored views, shown number to volume, into the reader's form, LUN id to shown number,
// by looking each volume up in the target's LUN table.
base::Result<std::map<std::string, Initiator>> FakeTargeter::ReadACLs(const Target& target) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadACLs", target.WWN)) return {{}, err};
  auto [t, err] = NeedTarget(target);
  if (err) return {{}, err};
  std::map<std::string, Initiator> out;
  for (const auto& [wwn, views] : t->acls) {
    Initiator& ini = out[wwn];
    ini.WWN = wwn;
    for (const auto& [shown, volume] : views) {
      // A view is named by the LUN that exports the same volume on this target.
      int lun = shown;
      // The map is ordered by id, so the lowest matching LUN wins. With LUNs 1 and 3 both on volA
      // and volA shown as 5, the result is Views[1] = 5. If no LUN exports the volume, the shown
      // number serves as its own key, giving Views[5] = 5.
      for (const auto& [id, vol] : t->luns) {
        if (vol == volume) {
          lun = id;
          break;
        }
      }
      ini.Views[lun] = shown;
    }
  }
  return {std::move(out), nullptr};
}

base::Result<TPGMap> FakeTargeter::ReadDeviceTPGS(std::string_view volume_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadDeviceTPGS", std::string(volume_id))) return {{}, err};
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return {{}, err};
  // The groups come with their current states and members, as a copy that later calls do not
  // change.
  return {dev->volume.TPGS, nullptr};
}

base::Result<std::vector<Lun>> FakeTargeter::ReadLuns(const Target& target) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadLuns", target.WWN)) return {{}, err};
  auto [t, err] = NeedTarget(target);
  if (err) return {{}, err};
  std::vector<Lun> out;
  for (const auto& [id, vol] : t->luns) {
    // Only id and volume are filled in, because the LUN table does not keep the port group. After
    // ReplaceLunDisk, VolumeID holds the disk address.
    Lun& lun = out.emplace_back();
    lun.Id = id;
    lun.VolumeID = vol;
  }
  return {std::move(out), nullptr};
}

base::Result<std::vector<Portal>> FakeTargeter::ReadPortals(const Target& target) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadPortals", target.WWN)) return {{}, err};
  auto [t, err] = NeedTarget(target);
  if (err) return {{}, err};
  return {t->portals, nullptr};
}

base::Result<std::vector<Session>> FakeTargeter::ReadSessions(const Target& target) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadSessions", target.WWN)) return {{}, err};
  auto [t, err] = NeedTarget(target);
  if (err) return {{}, err};
  return {t->sessions, nullptr};
}

base::Result<std::vector<Target>> FakeTargeter::ReadTargets() {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadTargets", "")) return {{}, err};
  std::vector<Target> out;
  for (const auto& [wwn, t] : targets_) {
    // Node id and enabled state are not reported here; a test can see them through Targets().
    Target& r = out.emplace_back();
    r.WWN = wwn;
    r.Fabric = t.target.Fabric;
    r.RTPI = t.target.RTPI;
    r.Redirect = t.target.Redirect;
  }
  return {std::move(out), nullptr};
}

base::Result<std::map<std::string, ChapUser>> FakeTargeter::ReadUsers(const Target& target) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadUsers", target.WWN)) return {{}, err};
  auto [t, err] = NeedTarget(target);
  if (err) return {{}, err};
  std::map<std::string, ChapUser> out;
  for (const auto& [name, user] : t->users) {
    // Only name and password are copied. A user added by AddIncomingUser comes back without its
    // secret.
    ChapUser& u = out[name];
    u.User = user.User;
    u.Password = user.Password;
  }
  return {std::move(out), nullptr};
}

base::Result<int64_t> FakeTargeter::ReadVolumeBlocks(std::string_view volume_id) {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadVolumeBlocks", std::string(volume_id))) return {0, err};
  auto [dev, err] = NeedDevice(volume_id);
  if (err) return {0, err};
  // The number of blocks not yet undone, so 0 means the device is not blocked.
  return {dev->blocks, nullptr};
}

base::Result<std::map<std::string, Volume>> FakeTargeter::ReadVolumes() {
  base::MutexLock lock(mu_);
  if (auto err = Enter("ReadVolumes", "")) return {{}, err};
  std::map<std::string, Volume> out;
  for (const auto& [id, dev] : devices_) {
    // Only id, device path and port groups are filled in. Serial, USN and product are available
    // through Devices().
    Volume& v = out[id];
    v.VolumeID = id;
    v.Dev = dev.volume.Dev;
    v.TPGS = dev.volume.TPGS;
  }
  return {std::move(out), nullptr};
}

}  // namespace core
