// The two faces of a node's kernel SCSI target: Targeter changes its configuration, StateReader
// reads it back as core records. The kernel's configuration is the only state; a restarted
// monitor reads it back instead of building it anew.
//
// Shared by every implementation:
// - WWNs cross in the stored form (IQN, or "naa." and 16 hex digits); the kernel form is the
//   backend's business.
// - A volume's device and device group are named by its volume id, a port group by its Name, a
//   pass-through disk by its SCSI address "H:C:T:L".
// - Backends take no locks: configuration changes come serialized by the monitor's state.
//   WatchdogReset, InvalidatePrCache and the SCSI disk calls come from other tasks and touch only
//   their own kernel files.
// - Codes callers test: Exist (AddLunView), NotExist (DeleteLunView, DeleteTarget,
//   RemoveBackingStore, InvalidatePrCache) as success; NotSupported for what a backend lacks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/chap.h"
#include "pkg/core/codec.h"
#include "pkg/core/node.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace core {

// Which backend drives the node's kernel target: the configuration's Subsystem.
inline constexpr std::string_view TargetSubsystemSCST = "SCST";
inline constexpr std::string_view TargetSubsystemTCM = "TCM";

// Port groups of a volume by name, as in Volume::TPGS.
using TPGMap = Table<std::string, TargetPortGroup>;

// Operations in the order of the driver contract; the comments give what callers rely on.
class Targeter {
 public:
  virtual ~Targeter() = default;

  // The initiator is allowed on the target with no views yet; an existing ACL is success.
  virtual base::Error AddAclForTarget(const Target& target, const Initiator& initiator) = 0;
  // The volume is seen by the initiator as `mapped_lun`; an existing view may answer Exist.
  virtual base::Error AddLunView(const Target& target, std::string_view initiator_wwn,
                                 std::string_view volume_id, int lun, int mapped_lun) = 0;
  // An existing portal is success; FC: nothing to do.
  virtual base::Error AddTargetPortal(const Target& target, const Portal& portal) = 0;
  // The account (user, unsealed password) becomes an incoming CHAP user; FC: nothing to do. The
  // password reaches no log.
  virtual base::Error AddTargetUser(const Target& target, const ChapUser& user) = 0;
  // The same with the secret in the clear: a redirect target's user, whose secret is derived
  // from the cluster's key and stored nowhere (redirect_chap.h). The secret reaches no log.
  virtual base::Error AddIncomingUser(const Target& target, std::string_view user,
                                      std::string_view secret) = 0;
  // The volume (its backing store made) is LUN lun.Id of the target, and the target's port is in
  // the volume's port group lun.TPGName.
  virtual base::Error AttachLun(const Target& target, const Lun& lun) = 0;
  // Another node's target (WWN, RTPI) joins the volume's port group lun.TPGName.
  virtual base::Error AttachNonLocalLun(const Target& target, const Lun& lun) = 0;
  // Holds back new I/O of the volume's device; always followed by UnblockDevice.
  virtual base::Error BlockDevice(std::string_view volume_id) = 0;
  // The volume's mounted Dev as a kernel device named by its id, with its SCSI identity and one
  // ALUA port group per TPGS entry; explicit ALUA only in mode Explicit. A failure leaves nothing.
  virtual base::Error CreateBackingStore(const Volume& volume, AluaMode mode,
                                         int64_t block_cache_size) = 0;
  // The target with its RTPI (a Redirect target forwarding); an existing target is success.
  virtual base::Error CreateTarget(const Target& target) = 0;
  // The ACL and its views are gone.
  virtual base::Error DelAclForTarget(const Target& target, std::string_view initiator_wwn) = 0;
  // One view is gone; an absent view may answer NotExist.
  virtual base::Error DeleteLunView(const Target& target, std::string_view initiator_wwn,
                                    int mapped_lun) = 0;
  // The target is gone, its sessions closed first. `luns` are its LUNs as read back (or none).
  virtual base::Error DeleteTarget(const Target& target, const std::vector<Lun>& luns) = 0;
  virtual base::Error DeleteTargetPortal(const Target& target, const Portal& portal) = 0;
  // The incoming user named by user.User is gone; an absent user is success.
  virtual base::Error DeleteTargetUser(const Target& target, const ChapUser& user) = 0;
  // The target's port leaves the port group, then the LUN goes.
  virtual base::Error DetachLun(const Target& target, const Lun& lun) = 0;
  virtual base::Error DetachNonLocalLun(const Target& target, const Lun& lun) = 0;
  // The whole iSCSI service on or off.
  virtual base::Error EnableISCSI(bool on) = 0;
  // The device's cluster-wide persistent-reservation mode.
  virtual base::Error EnablePR(const Volume& volume, bool on) = 0;
  // First call after construction; the node id is 16 hex digits.
  virtual base::Error Init(std::string_view node_id) = 0;
  // The kernel forgets the volume's cached reservation state; NotExist when there is no device.
  virtual base::Error InvalidatePrCache(std::string_view volume_id) = 0;
  virtual bool IsFCTargetEnabled() = 0;
  // A local disk (address "H:C:T:L") becomes a pass-through device of the kernel target.
  virtual base::Error RegisterSCSIDisk(std::string_view address) = 0;
  // Inverse of CreateBackingStore by volume id.
  virtual base::Error RemoveBackingStore(const Volume& volume) = 0;
  // The device behind LUN lun.Id becomes the disk, without a unit attention.
  virtual base::Error ReplaceLunDisk(const Target& target, const Lun& lun,
                                     std::string_view address) = 0;
  // The kernel re-reads the device's size.
  virtual base::Error ResyncVolumeSize(std::string_view volume_id) = 0;
  // An existing ACL takes the initiator's current settings.
  virtual base::Error SetAclForTarget(const Target& target, const Initiator& initiator) = 0;
  virtual base::Error SetLogLevel(std::string_view level) = 0;
  virtual base::Error SetTargetAuth(const Target& target, bool chap, bool acl) = 0;
  // Logins accepted or refused; disabling closes the sessions.
  virtual base::Error SetTargetEnabled(const Target& target, bool enabled) = 0;
  virtual base::Error SetVolumeAccessState(std::string_view volume_id,
                                           const TargetPortGroup& tpg) = 0;
  virtual base::Error SetVolumePreferredBit(std::string_view volume_id,
                                            const TargetPortGroup& tpg) = 0;
  // One call undoes one BlockDevice.
  virtual base::Error UnblockDevice(std::string_view volume_id) = 0;
  virtual base::Error UnregisterSCSIDisk(std::string_view address) = 0;
  // Restarts the kernel watchdog's time to live; failures are only logged.
  virtual void WatchdogReset() = 0;
};

// Reads the kernel's configuration back. Every result is fresh and owned by the caller.
class StateReader {
 public:
  virtual ~StateReader() = default;

  // Initiator WWN -> ACL with WWN and Views (LUN id -> shown number).
  virtual base::Result<std::map<std::string, Initiator>> ReadACLs(const Target& target) = 0;
  // The volume's port groups with their member targets (WWN, Fabric, RTPI).
  virtual base::Result<TPGMap> ReadDeviceTPGS(std::string_view volume_id) = 0;
  // The target's LUNs with Id and VolumeID.
  virtual base::Result<std::vector<Lun>> ReadLuns(const Target& target) = 0;
  virtual base::Result<std::vector<Portal>> ReadPortals(const Target& target) = 0;
  virtual base::Result<std::vector<Session>> ReadSessions(const Target& target) = 0;
  // Every target with WWN, Fabric and RTPI (and Redirect).
  virtual base::Result<std::vector<Target>> ReadTargets() = 0;
  // User name -> account with its password sealed.
  virtual base::Result<std::map<std::string, ChapUser>> ReadUsers(const Target& target) = 0;
  // How many BlockDevice calls are not yet undone.
  virtual base::Result<int64_t> ReadVolumeBlocks(std::string_view volume_id) = 0;
  // Every volume device with VolumeID, Dev and TPGS.
  virtual base::Result<std::map<std::string, Volume>> ReadVolumes() = 0;
  // The devices of ReadVolumes handed to `visit` in volume id order, each as it is read where
  // the backend can, so that a caller keeping a little of each never holds them all at once
  // (with their port groups' member targets they are the largest thing a start reads). An
  // error of the read or of a visit ends it, and is returned.
  virtual base::Error VisitVolumes(const std::function<base::Error(Volume&)>& visit) {
    auto [vols, err] = ReadVolumes();
    if (err) return err;
    for (auto& [id, vol] : vols) {
      if (auto verr = visit(vol)) return verr;
    }
    return nullptr;
  }
};

}  // namespace core
