// A kernel target in memory, for the monitor's tests: one object is both the Targeter and the
// StateReader, so what the driver built is what the reader answers.
//
// It keeps to the contract as the SCST backend does: an add of what exists and a delete of what
// is absent succeed, objects that an operation needs and that are missing answer NotExist, and
// CreateBackingStore leaves nothing behind when it fails. Every call is logged in order (the
// password of a CHAP user never), and a named call can be told to fail.
//
//   core::FakeTargeter kernel;
//   kernel.FailCall("AttachLun", core::ErrBusy);   // the next AttachLun fails, once
//   ... run the monitor ...
//   EXPECT_THAT(kernel.CallNames(), ElementsAre("CreateTarget", ...));
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pkg/core/targeter.h"

namespace core {

class FakeTargeter final : public Targeter, public StateReader {
 public:
  struct Call {
    std::string op;
    std::string args;  // blank-separated, as the log shows them
  };

  // A volume's device with its port groups.
  struct Device {
    Volume volume;  // VolumeID, Dev, USN, Serial, Product, TPGS with member targets
    AluaMode mode = Explicit;
    int64_t block_cache_size = 0;
    bool pr = false;
    int64_t blocks = 0;
    int64_t invalidations = 0;
    int64_t resyncs = 0;
    // The most port groups it showed active/optimized at once since it was made.
    int most_active_optimized = 0;
  };

  struct TargetState {
    Target target;  // WWN, RTPI, Fabric, Redirect
    bool enabled = false;
    bool chap = false;
    bool acl = false;
    std::vector<Portal> portals;
    std::map<int, std::string> luns;  // LUN id -> volume id or disk address
    // Initiator WWN -> shown number -> volume id.
    std::map<std::string, std::map<int, std::string>> acls;
    std::map<std::string, ChapUser> users;
    // The plain secrets of the users AddIncomingUser added, by user.
    std::map<std::string, std::string> secrets;
    std::vector<Session> sessions;
  };

  // The next `times` calls of the operation (its name in Targeter or StateReader) fail with err
  // before doing anything; with args_prefix, only calls whose logged arguments begin with it
  // (the target's WWN, say) count.
  void FailCall(std::string op, base::Error err, int times = 1, std::string args_prefix = "");

  std::vector<Call> Calls() const;
  std::vector<std::string> CallNames() const;
  void ClearCalls();

  // What the kernel holds now.
  std::map<std::string, Device> Devices() const;
  std::map<std::string, TargetState> Targets() const;
  std::set<std::string> SCSIDisks() const;
  bool ISCSIEnabled() const;
  std::string NodeId() const;
  std::string LogLevel() const;
  int64_t WatchdogResets() const;

  // Kernel-side events and platform facts.
  // An FC port the hardware provides: a target (port id 0) that CreateTarget of an FC target
  // configures and DeleteTarget leaves, disabled.
  void AddFCPort(std::string_view wwn);
  void AddSession(std::string_view target_wwn, Session session);
  void SetFCTargetEnabled(bool on);
  // A kernel without reservation support: EnablePR does nothing.
  void SetPRSupport(bool on);

  // Targeter.
  base::Error AddAclForTarget(const Target& target, const Initiator& initiator) override;
  base::Error AddLunView(const Target& target, std::string_view initiator_wwn,
                         std::string_view volume_id, int lun, int mapped_lun) override;
  base::Error AddTargetPortal(const Target& target, const Portal& portal) override;
  base::Error AddTargetUser(const Target& target, const ChapUser& user) override;
  base::Error AddIncomingUser(const Target& target, std::string_view user,
                              std::string_view secret) override;
  base::Error AttachLun(const Target& target, const Lun& lun) override;
  base::Error AttachNonLocalLun(const Target& target, const Lun& lun) override;
  base::Error BlockDevice(std::string_view volume_id) override;
  base::Error CreateBackingStore(const Volume& volume, AluaMode mode,
                                 int64_t block_cache_size) override;
  base::Error CreateTarget(const Target& target) override;
  base::Error DelAclForTarget(const Target& target, std::string_view initiator_wwn) override;
  base::Error DeleteLunView(const Target& target, std::string_view initiator_wwn,
                            int mapped_lun) override;
  base::Error DeleteTarget(const Target& target, const std::vector<Lun>& luns) override;
  base::Error DeleteTargetPortal(const Target& target, const Portal& portal) override;
  base::Error DeleteTargetUser(const Target& target, const ChapUser& user) override;
  base::Error DetachLun(const Target& target, const Lun& lun) override;
  base::Error DetachNonLocalLun(const Target& target, const Lun& lun) override;
  base::Error EnableISCSI(bool on) override;
  base::Error EnablePR(const Volume& volume, bool on) override;
  base::Error Init(std::string_view node_id) override;
  base::Error InvalidatePrCache(std::string_view volume_id) override;
  bool IsFCTargetEnabled() override;
  base::Error RegisterSCSIDisk(std::string_view address) override;
  base::Error RemoveBackingStore(const Volume& volume) override;
  base::Error ReplaceLunDisk(const Target& target, const Lun& lun,
                             std::string_view address) override;
  base::Error ResyncVolumeSize(std::string_view volume_id) override;
  base::Error SetAclForTarget(const Target& target, const Initiator& initiator) override;
  base::Error SetLogLevel(std::string_view level) override;
  base::Error SetTargetAuth(const Target& target, bool chap, bool acl) override;
  base::Error SetTargetEnabled(const Target& target, bool enabled) override;
  base::Error SetVolumeAccessState(std::string_view volume_id, const TargetPortGroup& tpg) override;
  base::Error SetVolumePreferredBit(std::string_view volume_id,
                                    const TargetPortGroup& tpg) override;
  base::Error UnblockDevice(std::string_view volume_id) override;
  base::Error UnregisterSCSIDisk(std::string_view address) override;
  void WatchdogReset() override;

  // StateReader.
  base::Result<std::map<std::string, Initiator>> ReadACLs(const Target& target) override;
  base::Result<TPGMap> ReadDeviceTPGS(std::string_view volume_id) override;
  base::Result<std::vector<Lun>> ReadLuns(const Target& target) override;
  base::Result<std::vector<Portal>> ReadPortals(const Target& target) override;
  base::Result<std::vector<Session>> ReadSessions(const Target& target) override;
  base::Result<std::vector<Target>> ReadTargets() override;
  base::Result<std::map<std::string, ChapUser>> ReadUsers(const Target& target) override;
  base::Result<int64_t> ReadVolumeBlocks(std::string_view volume_id) override;
  base::Result<std::map<std::string, Volume>> ReadVolumes() override;

 private:
  struct Failure {
    base::Error err;
    int times = 0;
    std::string args_prefix;
  };

  // Logs the call and answers an injected failure of it.
  base::Error Enter(std::string_view op, std::string args) ORV_REQUIRES(mu_);
  TargetState* FindTarget(std::string_view wwn) ORV_REQUIRES(mu_);
  base::Result<TargetState*> NeedTarget(const Target& target) ORV_REQUIRES(mu_);
  base::Result<Device*> NeedDevice(std::string_view volume_id) ORV_REQUIRES(mu_);
  base::Result<TargetPortGroup*> NeedTPG(std::string_view volume_id, std::string_view name)
      ORV_REQUIRES(mu_);
  bool DeviceInUse(std::string_view volume_id) const ORV_REQUIRES(mu_);
  static void NoteActiveOptimized(Device& dev);

  mutable base::Mutex mu_;
  std::vector<Call> calls_ ORV_GUARDED_BY(mu_);
  std::map<std::string, Failure, std::less<>> failures_ ORV_GUARDED_BY(mu_);
  std::map<std::string, Device, std::less<>> devices_ ORV_GUARDED_BY(mu_);
  std::map<std::string, TargetState, std::less<>> targets_ ORV_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> disks_ ORV_GUARDED_BY(mu_);
  bool iscsi_enabled_ ORV_GUARDED_BY(mu_) = false;
  bool fc_enabled_ ORV_GUARDED_BY(mu_) = true;
  bool pr_support_ ORV_GUARDED_BY(mu_) = true;
  std::string node_id_ ORV_GUARDED_BY(mu_);
  std::string log_level_ ORV_GUARDED_BY(mu_);
  int64_t watchdog_resets_ ORV_GUARDED_BY(mu_) = 0;
};

}  // namespace core
