// Targets, their sessions, CHAP users and portals, ACLs with their views, LUNs with their
// port-group membership, other nodes' targets, and pass-through disks.
#include <cerrno>

#include "base/context.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/names.h"
#include "pkg/scst/scst.h"

namespace scst {

namespace {

// The CHAP secret is the second blank-separated field of what the kernel keeps.
base::Error CheckPassword(std::string_view password) {
  // Blanks and control bytes would split or end the command line that carries the secret, so they
  // are refused before it is built. The message does not quote the password.
  for (const char c : password) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would compare as -61 and be
    // refused as if it were a control character.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return core::ErrorfWithCode(core::ExitCode::InvParams,
                                  "Invalid CHAP password: white space or control characters");
    }
  }
  return nullptr;
}

}  // namespace

// Runs before paths and commands are built. The fabric must have a driver because targetRoot does
// not report a missing one, and the name becomes both a path component and a field of
// blank-separated commands.
base::Error SCST::checkTarget(const core::Target& target) const {
  if (auto err = fabric2Driver(target.Fabric).err) return err;
  return core::CheckName("target name", target.WWN);
}

// Can be repeated: an existing target is kept and only its attributes are brought in line. An
// iSCSI target is made on demand, while an FC target must already be in the tree.
base::Error SCST::CreateTarget(const core::Target& target) {
  if (auto err = checkTarget(target)) return err;
  const std::string root = fs_.targetRoot(target);
  if (target.Fabric == core::FabricISCSI) {
    if (!fs_.isExists(root)) {
      // The look above saves a needless command; AllButExist covers a target that appears between
      // the look and the command.
      if (auto err = Reported(fs_.scstSysfsMgmtWrite(fs_.Path("targets/iscsi/mgmt"),
                                                     base::Sprintf("add_target %s ", target.WWN)),
                              Report::AllButExist)) {
        return core::Errorf(err, "Can't create target %s", target.WWN);
      }
    }
  } else if (!fs_.isExists(root)) {
    // There is no add command for FC: the target stands for a port, so a missing directory can't
    // be mended here and is an error.
    return core::NewError(
        nullptr, core::ExitCode::Unknown,
        base::Sprintf("Can't create target. FC target %s doesn't exists", target.WWN));
  }
  // Done for existing targets too, so a changed id is corrected: with 8 stored and RTPI 9 it
  // writes "9", with 8 and 8 it writes nothing.
  if (auto err = fs_.scstSysfsSet(root + "/rel_tgt_id", std::to_string(target.RTPI))) {
    return core::Errorf(err, "Can't set rel_tgt_id=%d for target %s", target.RTPI, target.WWN);
  }
  if (target.Redirect) {
    if (auto err = fs_.scstSysfsSet(root + "/forwarding", "1")) {
      return core::Errorf(err, "Can't set forwarding mode for target %s", target.WWN);
    }
  }
  return nullptr;
}

// Enabling is one write at most. Disabling writes "0" and then closes the sessions, so it can
// block for as long as closeSessions waits.
base::Error SCST::SetTargetEnabled(const core::Target& target, bool enabled) {
  if (auto err = checkTarget(target)) return err;
  // Switching off always writes: it also ends what the target serves.
  const std::string path = fs_.targetRoot(target) + "/enabled";
  // A failed write returns here, before any session is closed. The message says "enable" for both
  // directions.
  if (auto err = enabled ? fs_.scstSysfsSet(path, "1") : fs_.scstSysfsWrite(path, "0")) {
    return core::Errorf(err, "Can't enable target %s", target.WWN);
  }
  if (!enabled) {
    // A session that will not go does not make the switch-off fail; the caller gets null once "0"
    // has been written.
    base::IgnoreError(closeSessions(target));  // DeleteTarget closes again and looks at that result
  }
  return nullptr;
}

// Asks the kernel to end one session, named by its directory under sessions. It does not wait for
// the session to go; closeSessions does that.
base::Error SCST::closeSession(const core::Target& target, const std::string& session) {
  if (auto err = fs_.scstSysfsWrite(
          fs_.targetRoot(target) + "/sessions/" + session + "/force_close", "1")) {
    return core::Errorf(err, "Can't close session %s for target %s", session, target.WWN);
  }
  return nullptr;
}

// Works in two phases: every session directory found gets a force_close, then the sessions
// directory is polled until it is empty or kSessionCloseTimeout has passed. Sessions that appear
// after the listing are not asked to close, but the poll still waits for them.
base::Error SCST::closeSessions(const core::Target& target) {
  const std::string dir = fs_.targetRoot(target) + "/sessions";
  std::vector<base::DirEntry> entries;
  // A failed listing is not reported here; the poll below reads the same directory and looks at
  // the error.
  if (fs_.Tree().ReadDir(dir, &entries) == 0) {
    for (const auto& e : entries) {
      if (e.type != base::FileType::Directory) continue;
      // The first session that can't be closed ends the call, without closing the rest or waiting.
      if (auto err = closeSession(target, e.name)) {
        return core::Errorf(err, "Can't close sessions for target %s", target.WWN);
      }
    }
  }
  base::Clock& clock = fs_.Clock();
  const auto start = clock.Now();
  while (true) {
    // The pause comes before the first look, so even a target without sessions costs one poll
    // period per call.
    base::IgnoreError(
        clock.Sleep(base::Background(), kSessionPollPeriod));  // Background never ends
    auto [empty, err] = fs_.isDirEmpty(dir);
    if (err && core::Err2ExitCode(err) != core::ExitCode::NotExist) {
      return core::Errorf(err, "Can't close sessions for target %s", target.WWN);
    }
    if (!err && empty) return nullptr;
    // Tested after the look at the directory, so sessions that go during the last pause still
    // count as closed. The total can pass the timeout by up to about one period.
    if (clock.Now() - start >= kSessionCloseTimeout) {
      return core::NewError(
          nullptr, core::ExitCode::Unknown,
          base::Sprintf("Can't close sessions for target %s: timeout!", target.WWN));
    }
  }
}

// The order is disable, close sessions, delete. The LUN list is not used. Sessions are waited for
// twice, once inside SetTargetEnabled and once here, so a stuck session can cost two timeouts
// before the error comes back.
base::Error SCST::DeleteTarget(const core::Target& target, const std::vector<core::Lun>&) {
  if (auto err = checkTarget(target)) return err;
  // A target that is already gone is success, without any write or wait.
  if (!fs_.isExists(fs_.targetRoot(target))) return nullptr;
  // It closes the sessions; they are closed again below.
  const base::Error disable = SetTargetEnabled(target, false);
  // The result of disabling is held in the variable above rather than returned at once, so that
  // the sessions are closed even when the switch-off was refused. If they stay, this error wins
  // over the held one and the target is not deleted.
  if (auto err = closeSessions(target)) return err;
  // An FC port stays: one that could not be switched off would go on serving its initiators.
  // An iSCSI target goes with its deletion below anyway.
  if (target.Fabric != core::FabricISCSI) return disable;
  // No Reported here: existence was checked at the top, so every failure of the deletion goes to
  // the caller.
  if (auto err = fs_.scstSysfsMgmtWrite(fs_.Path("targets/iscsi/mgmt"),
                                        base::Sprintf("del_target %s ", target.WWN))) {
    return core::Errorf(err, "Can't delete target %s", target.WWN);
  }
  return nullptr;
}

base::Error SCST::targetAttribute(const core::Target& target, bool add, const char* attribute,
                                  const char* label, std::string_view kind,
                                  const std::string& value,
                                  const std::function<base::Result<std::string>()>& secret) {
  // The order of the checks matters: an unknown fabric is an error, FC succeeds without doing
  // anything since these attributes belong to iSCSI, and only then are the names checked.
  if (auto err = fabric2Driver(target.Fabric).err) return err;
  if (target.Fabric != core::FabricISCSI) return nullptr;
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName(kind, value)) return err;
  const char* verb = add ? "add" : "del";
  const std::string mgmt = fs_.Path("targets/iscsi/mgmt");
  // Kept apart from line so that there is a form of the command without the secret for the trace.
  const std::string cmd =
      base::Sprintf("%s_target_attribute %s %s %s", verb, target.WWN, attribute, value);
  std::string line = cmd;
  // The secret is fetched only after the checks have passed. Portals and deletions give no
  // function, and their command has no further field.
  if (secret) {
    auto [text, err] = secret();
    if (err) return err;
    line += " " + text;
  }
  // The secret goes to the kernel only, never to the log.
  fs_.Log().Debugf("[ echo %q > %s ]", cmd, mgmt);
  // Calls doScstSysfsWrite directly because scstSysfsMgmtWrite would trace the whole line, secret
  // included. An add that finds the entry and a delete that does not are both success, which makes
  // repeats harmless.
  if (auto err = Reported(fs_.doScstSysfsWrite(mgmt, line, true),
                          add ? Report::AllButExist : Report::AllButNotExist)) {
    return core::Errorf(err, "Can't %s %s=%s for target %s", verb, label, value, target.WWN);
  }
  return nullptr;
}

base::Error SCST::AddTargetUser(const core::Target& target, const core::ChapUser& user) {
  // The lambda captures by reference, which holds because targetAttribute calls it before
  // returning. A password that can't be obtained or fails CheckPassword stops the call before
  // anything is written.
  return targetAttribute(target, true, "IncomingUser", "IncomingUser", "user name", user.User,
                         [&]() -> base::Result<std::string> {
                           auto [password, perr] = user.GetPassword();
                           if (perr) return {"", core::Errorf(perr, "Can't set target auth")};
                           if (auto err = CheckPassword(password)) return {"", err};
                           return {password, nullptr};
                         });
}

// Sends the same command as AddTargetUser, but for a secret given in plain form rather than taken
// from a ChapUser.
base::Error SCST::AddIncomingUser(const core::Target& target, std::string_view user,
                                  std::string_view secret) {
  return targetAttribute(target, true, "IncomingUser", "IncomingUser", "user name",
                         std::string(user), [&]() -> base::Result<std::string> {
                           if (auto err = CheckPassword(secret)) return {"", err};
                           return {std::string(secret), nullptr};
                         });
}

base::Error SCST::DeleteTargetUser(const core::Target& target, const core::ChapUser& user) {
  return targetAttribute(target, false, "IncomingUser", "IncomingUser", "user name", user.User);
}

base::Error SCST::AddTargetPortal(const core::Target& target, const core::Portal& portal) {
  // Only the address is sent; the port of the portal does not reach the kernel.
  return targetAttribute(target, true, "allowed_portal", "portal", "portal address", portal.Addr);
}

base::Error SCST::DeleteTargetPortal(const core::Target& target, const core::Portal& portal) {
  return targetAttribute(target, false, "allowed_portal", "portal", "portal address", portal.Addr);
}

// An ACL is a group named after the initiator with that initiator as its member. Both steps accept
// Exist, so a call that failed between them can be repeated to finish the job.
base::Error SCST::AddAclForTarget(const core::Target& target, const core::Initiator& initiator) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("initiator name", initiator.WWN)) return err;
  const std::string groups = fs_.targetRoot(target) + "/ini_groups";
  if (auto err = Reported(
          fs_.scstSysfsMgmtWrite(groups + "/mgmt", base::Sprintf("create %s", initiator.WWN)),
          Report::AllButExist)) {
    return core::Errorf(err, "Can't create ini group %s", initiator.WWN);
  }
  // Must follow the create command: this mgmt file lies inside the group's directory.
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(groups + "/" + initiator.WWN + "/initiators/mgmt",
                                                 base::Sprintf("add %s", initiator.WWN)),
                          Report::AllButExist)) {
    return core::Errorf(err, "Can't create initiator %s", initiator.WWN);
  }
  return nullptr;
}

// Removes the whole group with one command; there is no separate removal of the initiator or its
// views. A missing group is success.
base::Error SCST::DelAclForTarget(const core::Target& target, std::string_view initiator_wwn) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("initiator name", initiator_wwn)) return err;
  const std::string groups = fs_.targetRoot(target) + "/ini_groups";
  if (!fs_.isExists(groups + "/" + std::string(initiator_wwn))) return nullptr;
  if (auto err = fs_.scstSysfsMgmtWrite(groups + "/mgmt", base::Sprintf("del %s", initiator_wwn))) {
    return core::Errorf(err, "Can't delete ini group %s", initiator_wwn);
  }
  return nullptr;
}

// Maps a volume into the initiator's group under mapped_lun. The unnamed int, the LUN number on
// the target, is not part of the command: LUN 3 mapped to 0 sends "add <volume> 0". The group must
// exist already, since the mgmt file is inside it.
base::Error SCST::AddLunView(const core::Target& target, std::string_view initiator_wwn,
                             std::string_view volume_id, int, int mapped_lun) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("initiator name", initiator_wwn)) return err;
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(fs_.iniGroupLunsMgmtFile(target, initiator_wwn),
                                                 base::Sprintf("add %s %d", volume_id, mapped_lun)),
                          Report::AllButExist)) {
    return core::Errorf(err, "Can't add view target=%s ini=%s vol=%s mapped=%d", target.WWN,
                        initiator_wwn, volume_id, mapped_lun);
  }
  return nullptr;
}

// Looks in the initiator's own group, not in the target's luns, so the number is the mapped one.
// Nothing mapped there means success without a write.
base::Error SCST::DeleteLunView(const core::Target& target, std::string_view initiator_wwn,
                                int mapped_lun) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("initiator name", initiator_wwn)) return err;
  if (!fs_.isExists(fs_.iniGroupLunRoot(target, initiator_wwn, mapped_lun))) return nullptr;
  if (auto err = fs_.scstSysfsMgmtWrite(fs_.iniGroupLunsMgmtFile(target, initiator_wwn),
                                        base::Sprintf("del %d", mapped_lun))) {
    return core::Errorf(err, "Can't delete view target=%s ini=%s mapped=%d", target.WWN,
                        initiator_wwn, mapped_lun);
  }
  return nullptr;
}

// Two entries make an attached LUN: the volume in the target's luns and the target in the volume's
// port group. If the second step fails the first stays, and a repeated call passes over it through
// AllButExist.
base::Error SCST::AttachLun(const core::Target& target, const core::Lun& lun) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("volume id", lun.VolumeID)) return err;
  if (auto err = core::CheckName("port group name", lun.TPGName)) return err;
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(fs_.targetRoot(target) + "/luns/mgmt",
                                                 base::Sprintf("add %s %d", lun.VolumeID, lun.Id)),
                          Report::AllButExist)) {
    return core::Errorf(err, "Can't attach LUN#%d (%s) to %s", lun.Id, lun.VolumeID, target.WWN);
  }
  // The group lists targets by their sysfs name, which for FC differs from the WWN:
  // naa.2100001b32a1b2c3 is entered as 21:00:00:1b:32:a1:b2:c3.
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(TPGDir(lun.VolumeID, lun.TPGName) + "/mgmt",
                                                 base::Sprintf("add %s ", core::WWN2sysfs(target))),
                          Report::AllButExist)) {
    return core::Errorf(err, "Can't add target %s to TPG %s (%s)", target.WWN, lun.TPGName,
                        lun.VolumeID);
  }
  return nullptr;
}

// Undoes AttachLun in reverse, group membership first. Each half has its own existence check, so a
// LUN that is only half attached or half detached is still cleaned up.
base::Error SCST::DetachLun(const core::Target& target, const core::Lun& lun) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("volume id", lun.VolumeID)) return err;
  if (auto err = core::CheckName("port group name", lun.TPGName)) return err;
  const std::string tpg = TPGDir(lun.VolumeID, lun.TPGName);
  const std::string member = core::WWN2sysfs(target);
  if (fs_.isExists(tpg + "/" + member)) {
    if (auto err = fs_.scstSysfsMgmtWrite(tpg + "/mgmt", base::Sprintf("del %s ", member))) {
      return core::Errorf(err, "Can't del target %s from TPG %s (%s)", target.WWN, lun.TPGName,
                          lun.VolumeID);
    }
  }
  if (fs_.isExists(fs_.lunRoot(target, lun.Id))) {
    if (auto err = fs_.scstSysfsMgmtWrite(fs_.targetRoot(target) + "/luns/mgmt",
                                          base::Sprintf("del %d", lun.Id))) {
      return core::Errorf(err, "Can't detach LUN#%d(%s) to %s", lun.Id, lun.VolumeID, target.WWN);
    }
  }
  return nullptr;
}

// For a target that lives on another node: it gets a port group entry but no LUN, since its
// directory is not in this tree.
base::Error SCST::AttachNonLocalLun(const core::Target& target, const core::Lun& lun) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("volume id", lun.VolumeID)) return err;
  if (auto err = core::CheckName("port group name", lun.TPGName)) return err;
  const std::string tpg = TPGDir(lun.VolumeID, lun.TPGName);
  const std::string member = core::WWN2sysfs(target);
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(tpg + "/mgmt", base::Sprintf("add %s ", member)),
                          Report::AllButExist)) {
    return core::Errorf(err, "Can't add non-local target %s to TPG %s (%s)", target.WWN,
                        lun.TPGName, lun.VolumeID);
  }
  // The entry has no local target to take its port id from, so the id is written by hand. It comes
  // after the add, which creates the entry's directory, and runs also when the entry existed, so a
  // changed RTPI is corrected.
  if (auto err =
          fs_.scstSysfsWrite(tpg + "/" + member + "/rel_tgt_id", std::to_string(target.RTPI))) {
    return core::Errorf(err, "Can't write rel_tgt_id for non-local target %s to TPG %s (%s)",
                        target.WWN, lun.TPGName, lun.VolumeID);
  }
  return nullptr;
}

// Drops only the port group entry; unlike DetachLun it touches no luns directory.
base::Error SCST::DetachNonLocalLun(const core::Target& target, const core::Lun& lun) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("volume id", lun.VolumeID)) return err;
  if (auto err = core::CheckName("port group name", lun.TPGName)) return err;
  const std::string tpg = TPGDir(lun.VolumeID, lun.TPGName);
  const std::string member = core::WWN2sysfs(target);
  if (!fs_.isExists(tpg + "/" + member)) return nullptr;
  if (auto err = fs_.scstSysfsMgmtWrite(tpg + "/mgmt", base::Sprintf("del %s ", member))) {
    return core::Errorf(err, "Can't del non-local target %s from TPG %s (%s)", target.WWN,
                        lun.TPGName, lun.VolumeID);
  }
  return nullptr;
}

// Report::Any makes a repeated registration an error, in contrast to the add operations above that
// accept Exist.
base::Error SCST::RegisterSCSIDisk(std::string_view address) {
  if (auto err = core::CheckName("disk address", address)) return err;
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(fs_.Path("handlers/dev_disk/mgmt"),
                                                 base::Sprintf("add_device %s", address)),
                          Report::Any)) {
    // Exist keeps its code: the disk is there, registered.
    return core::Errorf(err, "Can't add device %s", address);
  }
  return nullptr;
}

// Also strict: removing a disk that is not registered is an error, not success.
base::Error SCST::UnregisterSCSIDisk(std::string_view address) {
  if (auto err = core::CheckName("disk address", address)) return err;
  if (auto err = Reported(fs_.scstSysfsMgmtWrite(fs_.Path("handlers/dev_disk/mgmt"),
                                                 base::Sprintf("del_device %s", address)),
                          Report::Any)) {
    return core::Errorf(err, "Can't delete device %s", address);
  }
  return nullptr;
}

// Puts the disk at address behind an existing LUN number with one command, such as "replace_no_ua
// 3:0:0:1 3". Of lun only the Id is used, so its volume id and group name are not checked, and
// port groups are left alone.
base::Error SCST::ReplaceLunDisk(const core::Target& target, const core::Lun& lun,
                                 std::string_view address) {
  if (auto err = checkTarget(target)) return err;
  if (auto err = core::CheckName("disk address", address)) return err;
  if (auto err =
          Reported(fs_.scstSysfsMgmtWrite(fs_.targetRoot(target) + "/luns/mgmt",
                                          base::Sprintf("replace_no_ua %s %d", address, lun.Id)),
                   Report::AllButExist)) {
    return core::Errorf(err, "Can't replace disk for LUN#%d (%s) to %s", lun.Id, address,
                        target.WWN);
  }
  return nullptr;
}

}  // namespace scst
