// The Targeter for the Linux LIO kernel target: every change runs the target's shell once, with
// each value as an argument of its own (never through a command interpreter), and the few
// backstore attributes the shell does not reach are written straight into configfs. Nothing is
// kept between calls: what exists is asked of the shell each time.
//
// Errors: a failed shell run comes back as the run's own error (its exit status); four refusals
// of the shell count as success ("This Target already exists", "This NodeACL already exists",
// "This NetworkPortal already exists", "No such NetworkPortal", matched in its standard error).
// Every name that becomes a shell path or a configfs path element is checked first
// (core::CheckName: code 17, nothing run). Fabric "FCoE" is refused with "Unsupported fabric:FCoE"
// by every target operation but AddTargetUser and SetAclForTarget, which do nothing for it.
//
// Passwords go to the shell only through the quiet runner; their trace lines show "*".
// No locks: the monitor's state serializes the calls. The blkio binding is the only other thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_tree.h"
#include "base/log.h"
#include "base/runner.h"
#include "pkg/core/errors.h"
#include "pkg/core/targeter.h"
#include "pkg/tcm/collector.h"

namespace tcm {

inline constexpr char kTargetcli[] = "/usr/bin/targetcli";
inline constexpr char kQliniMode[] = "/sys/module/qla2xxx/parameters/qlini_mode";
inline constexpr char kBlkioDir[] = "/sys/fs/cgroup/blkio/orvane-target";
inline constexpr char kTargetcliLog[] = "/var/log/orvane/targetcli.log";
inline constexpr char kAluaHelper[] = "/usr/libexec/orvane-iscsi/orvane-alua-helper.sh";

// Where the kernel and the shell are. The defaults are the real ones.
struct Options {
  std::string root = kConfigfsRoot;
  std::string qlini_mode = kQliniMode;
  std::string blkio_dir = kBlkioDir;
  std::string log_file = kTargetcliLog;
  base::FileTree* tree = nullptr;  // the real file system
  base::Runner* runner = nullptr;  // real programs
  base::Logger* log = nullptr;     // the program log
};

// The shell, run once per command. Shared by the driver and the reader.
class Shell {
 public:
  explicit Shell(const Options& options);

  // Traced at debug level as "# cli > [args]"; a failure is logged with its standard error.
  base::Error execTargetCli(const std::vector<std::string>& args) const;
  // The same without the trace: for commands that carry a password (the caller traces masked).
  base::Error execTargetCliSilent(const std::vector<std::string>& args) const;
  // Traced; the failure comes back with its standard error and nothing is logged, so the caller
  // can accept a known answer.
  base::RunResult execTargetCliNoCheck(const std::vector<std::string>& args) const;
  // Whether the shell path exists ("PATH ls" succeeds); no trace.
  bool isExist(const std::string& path) const;

  base::Logger& Log() const;

 private:
  base::RunResult Run(const std::vector<std::string>& args) const;
  base::Error Checked(const std::vector<std::string>& args, bool traced) const;

  base::Runner* runner_;
  base::Logger* log_;
};

class TCM final : public core::Targeter {
 public:
  explicit TCM(Options options = {});

  base::Error AddAclForTarget(const core::Target& target,
                              const core::Initiator& initiator) override;
  base::Error AddLunView(const core::Target& target, std::string_view initiator_wwn,
                         std::string_view volume_id, int lun, int mapped_lun) override;
  base::Error AddTargetPortal(const core::Target& target, const core::Portal& portal) override;
  base::Error AddTargetUser(const core::Target& target, const core::ChapUser& user) override;
  // NotSupported: LIO's redirect targets take no initiator at all (no node ACL, none generated).
  base::Error AddIncomingUser(const core::Target& target, std::string_view user,
                              std::string_view secret) override;
  base::Error AttachLun(const core::Target& target, const core::Lun& lun) override;
  base::Error AttachNonLocalLun(const core::Target&, const core::Lun&) override {
    return core::ErrNotSupported;
  }
  base::Error BlockDevice(std::string_view) override { return nullptr; }
  base::Error CreateBackingStore(const core::Volume& volume, core::AluaMode mode,
                                 int64_t block_cache_size) override;
  base::Error CreateTarget(const core::Target& target) override;
  base::Error DelAclForTarget(const core::Target& target, std::string_view initiator_wwn) override;
  base::Error DeleteLunView(const core::Target& target, std::string_view initiator_wwn,
                            int mapped_lun) override;
  base::Error DeleteTarget(const core::Target& target, const std::vector<core::Lun>& luns) override;
  base::Error DeleteTargetPortal(const core::Target& target, const core::Portal& portal) override;
  // The TPG keeps its last user id and password until they are set again.
  base::Error DeleteTargetUser(const core::Target& target, const core::ChapUser& user) override;
  base::Error DetachLun(const core::Target& target, const core::Lun& lun) override;
  base::Error DetachNonLocalLun(const core::Target&, const core::Lun&) override {
    return core::ErrNotSupported;
  }
  base::Error EnableISCSI(bool) override { return nullptr; }
  base::Error EnablePR(const core::Volume&, bool) override { return nullptr; }
  base::Error Init(std::string_view node_id) override;
  base::Error InvalidatePrCache(std::string_view volume_id) override;
  bool IsFCTargetEnabled() override;
  base::Error RegisterSCSIDisk(std::string_view) override { return core::ErrNotSupported; }
  base::Error RemoveBackingStore(const core::Volume& volume) override;
  base::Error ReplaceLunDisk(const core::Target&, const core::Lun&, std::string_view) override {
    return core::ErrNotSupported;
  }
  base::Error ResyncVolumeSize(std::string_view) override { return nullptr; }
  base::Error SetAclForTarget(const core::Target& target,
                              const core::Initiator& initiator) override;
  base::Error SetLogLevel(std::string_view level) override;
  base::Error SetTargetAuth(const core::Target& target, bool chap, bool acl) override;
  base::Error SetTargetEnabled(const core::Target& target, bool enabled) override;
  base::Error SetVolumeAccessState(std::string_view volume_id,
                                   const core::TargetPortGroup& tpg) override;
  // Failures to write are logged, never reported.
  base::Error SetVolumePreferredBit(std::string_view volume_id,
                                    const core::TargetPortGroup& tpg) override;
  base::Error UnblockDevice(std::string_view) override { return nullptr; }
  base::Error UnregisterSCSIDisk(std::string_view) override { return core::ErrNotSupported; }
  void WatchdogReset() override {}

  // Writes value into attribute file `attr` of the volume's backstore directory in configfs
  // (the first "iblock_" entry of "core" that holds it).
  base::Error setAluasysfsValue(std::string_view volume_id, const std::string& attr,
                                std::string_view value) const;

 private:
  base::Result<std::string> findAluaSysfsPath(std::string_view volume_id,
                                              const std::string& attr) const;
  base::Error addVolumeTPG(std::string_view volume_id, const core::TargetPortGroup& tpg);
  base::Error setBackstoreCGroup(std::string_view volume_id) const;
  base::Error ctlTargetPortal(const core::Target& target, const core::Portal& portal,
                              const std::string& command);
  base::Logger& Log() const { return shell_.Log(); }

  Options options_;
  base::FileTree* tree_;
  Shell shell_;
};

// The driver as the monitor builds it.
std::unique_ptr<core::Targeter> NewTargeter(const Options& options = {});

}  // namespace tcm
