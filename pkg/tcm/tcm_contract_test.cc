#include <gtest/gtest.h>

#include "pkg/core/testing/targeter_contract.h"
#include "pkg/tcm/shell_testing.h"

namespace tcm {
namespace {

namespace contract = core::contract;

class ShellKernel : public contract::Kernel {
 public:
  core::Targeter& T() override { return lio_.driver(); }
  // The reader answers from a snapshot, so every look takes a new one.
  core::StateReader& R() override {
    reader_ = lio_.Snapshot();
    if (!reader_) reader_ = std::make_unique<Reader>("{}");
    return *reader_;
  }
  std::string Device() override { return "/dev/null"; }

 private:
  testing::ShellLIO lio_;
  std::unique_ptr<Reader> reader_;
};

TEST(TCMContract, RowsLIOServes) {
  contract::Run([] { return std::make_unique<ShellKernel>(); },
                {
                    // Backstores also hold the shell's default_tg_pt_gp (tcm_test covers them).
                    "CreateBackingStore makes the device with its port groups",
                    // The shell's refusal of an existing backstore is returned as its own failure.
                    "CreateBackingStore of an existing device answers Exist and keeps it",
                    // LIO takes any text as the unit serial.
                    "CreateBackingStore with a bad serial leaves nothing",
                    // LIO refuses the non-optimized state, and cannot read port-group members.
                    "SetVolumeAccessState and SetVolumePreferredBit change one port group",
                    "DetachLun removes the LUN and the port-group membership",
                    // LIO does not test for an existing LUN.
                    "AttachLun twice exports the volume once and joins the port group",
                    // No-ops or NotSupported on LIO (tcm_test covers each).
                    "BlockDevice twice and UnblockDevice once leave one block",
                    "AttachNonLocalLun twice adds another node's target once",
                    "DetachNonLocalLun of an absent member succeeds",
                    "AddTargetUser twice keeps one user whose password unseals",
                    "InvalidatePrCache of an absent device answers NotExist",
                    "RegisterSCSIDisk of a registered disk answers Exist",
                    "UnregisterSCSIDisk of an unregistered disk answers NotExist",
                    // The user name reaches the shell as one argument, never a path element.
                    "AddTargetUser of a name with a blank is refused",
                });
}

}  // namespace
}  // namespace tcm
