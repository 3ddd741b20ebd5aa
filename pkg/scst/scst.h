// The Targeter for the Linux SCST kernel target: everything is done by reading and writing its
// sysfs tree (see Sysfs); nothing is kept in memory but two flags.
//
// Errors are core::TcmError values whose message says what failed ("Can't ..."), with code -1
// and the cause, so the cause's code shows through Err2ExitCode. Every name that becomes a path
// element or a field of a management command is checked first (core::CheckName: code 17, nothing
// written). Fabric "FCoE" has no SCST driver: operations that need its directory fail with
// "Unsupported fabric: FCoE" before writing.
//
// No locks: configuration changes come serialized by the monitor's state; WatchdogReset,
// InvalidatePrCache and the disk registrations touch only their own files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/targeter.h"
#include "pkg/scst/sysfs.h"

namespace scst {

inline constexpr char kVendor[] = "ORVANE";
inline constexpr char kDefaultProduct[] = "ORVANE-DISK";
inline constexpr char kAluaHelper[] = "/usr/libexec/orvane-iscsi/orvane-scst-helper.sh";
inline constexpr char kPrHelper[] = "/usr/bin/orvane-target";
inline constexpr int kWatchdogTTL = 15;
inline constexpr std::chrono::seconds kSessionCloseTimeout{30};
inline constexpr std::chrono::milliseconds kSessionPollPeriod{100};

// The text of an access state in the kernel; "" for a value outside the six.
std::string_view alua2ScstState(core::AluaAccessState state);

class SCST final : public core::Targeter {
 public:
  explicit SCST(Options options = {});

  base::Error AddAclForTarget(const core::Target& target,
                              const core::Initiator& initiator) override;
  base::Error AddLunView(const core::Target& target, std::string_view initiator_wwn,
                         std::string_view volume_id, int lun, int mapped_lun) override;
  base::Error AddTargetPortal(const core::Target& target, const core::Portal& portal) override;
  base::Error AddTargetUser(const core::Target& target, const core::ChapUser& user) override;
  base::Error AddIncomingUser(const core::Target& target, std::string_view user,
                              std::string_view secret) override;
  base::Error AttachLun(const core::Target& target, const core::Lun& lun) override;
  base::Error AttachNonLocalLun(const core::Target& target, const core::Lun& lun) override;
  base::Error BlockDevice(std::string_view volume_id) override;
  base::Error CreateBackingStore(const core::Volume& volume, core::AluaMode mode,
                                 int64_t block_cache_size) override;
  base::Error CreateTarget(const core::Target& target) override;
  base::Error DelAclForTarget(const core::Target& target, std::string_view initiator_wwn) override;
  base::Error DeleteLunView(const core::Target& target, std::string_view initiator_wwn,
                            int mapped_lun) override;
  base::Error DeleteTarget(const core::Target& target, const std::vector<core::Lun>& luns) override;
  base::Error DeleteTargetPortal(const core::Target& target, const core::Portal& portal) override;
  base::Error DeleteTargetUser(const core::Target& target, const core::ChapUser& user) override;
  base::Error DetachLun(const core::Target& target, const core::Lun& lun) override;
  base::Error DetachNonLocalLun(const core::Target& target, const core::Lun& lun) override;
  base::Error EnableISCSI(bool on) override;
  base::Error EnablePR(const core::Volume& volume, bool on) override;
  base::Error Init(std::string_view node_id) override;
  base::Error InvalidatePrCache(std::string_view volume_id) override;
  bool IsFCTargetEnabled() override { return true; }
  base::Error RegisterSCSIDisk(std::string_view address) override;
  base::Error RemoveBackingStore(const core::Volume& volume) override;
  base::Error ReplaceLunDisk(const core::Target& target, const core::Lun& lun,
                             std::string_view address) override;
  base::Error ResyncVolumeSize(std::string_view volume_id) override;
  base::Error SetAclForTarget(const core::Target&, const core::Initiator&) override {
    return nullptr;
  }
  base::Error SetLogLevel(std::string_view) override { return nullptr; }
  base::Error SetTargetAuth(const core::Target&, bool, bool) override { return nullptr; }
  base::Error SetTargetEnabled(const core::Target& target, bool enabled) override;
  base::Error SetVolumeAccessState(std::string_view volume_id,
                                   const core::TargetPortGroup& tpg) override;
  base::Error SetVolumePreferredBit(std::string_view volume_id,
                                    const core::TargetPortGroup& tpg) override;
  base::Error UnblockDevice(std::string_view volume_id) override;
  base::Error UnregisterSCSIDisk(std::string_view address) override;
  void WatchdogReset() override;

  bool prSupport() const { return prSupport_; }

 private:
  std::string Dev(std::string_view volume_id, std::string_view attr) const;
  std::string TPGDir(std::string_view volume_id, std::string_view tpg) const;
  base::Error createTPG(const core::Volume& volume, const core::TargetPortGroup& tpg);
  base::Error bindBlkio(const core::Volume& volume);
  base::Error closeSession(const core::Target& target, const std::string& session);
  base::Error closeSessions(const core::Target& target);
  // The checks before anything is written for a target: a driver for its fabric, a usable name.
  base::Error checkTarget(const core::Target& target) const;
  // Adds or deletes an iSCSI target attribute ("<verb>_target_attribute <wwn> <attribute>
  // <value>" in the driver's management file); nothing for other fabrics. `value` must be a
  // usable `kind` of name; `secret`, when given, is read after every check and follows the value
  // on the line, never logged. A failure reads "Can't <verb> <label>=<value> for target <wwn>".
  base::Error targetAttribute(const core::Target& target, bool add, const char* attribute,
                              const char* label, std::string_view kind, const std::string& value,
                              const std::function<base::Result<std::string>()>& secret = {});

  Sysfs fs_;
  bool enabled_ = false;
  bool prSupport_ = false;
};

}  // namespace scst
