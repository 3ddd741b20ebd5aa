#include "pkg/backends/backends.h"

#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/scst/reader.h"

namespace backends {

namespace {

// Stands where a subsystem's reader (LIO's) is not part of this build yet: every read fails with
// "Not supported", so only the commands that read the kernel's configuration fail.
class MissingReader final : public core::StateReader {
 public:
  base::Result<std::map<std::string, core::Initiator>> ReadACLs(const core::Target&) override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<core::TPGMap> ReadDeviceTPGS(std::string_view) override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<std::vector<core::Lun>> ReadLuns(const core::Target&) override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<std::vector<core::Portal>> ReadPortals(const core::Target&) override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<std::vector<core::Session>> ReadSessions(const core::Target&) override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<std::vector<core::Target>> ReadTargets() override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<std::map<std::string, core::ChapUser>> ReadUsers(const core::Target&) override {
    return {{}, core::ErrNotSupported};
  }
  base::Result<int64_t> ReadVolumeBlocks(std::string_view) override {
    return {0, core::ErrNotSupported};
  }
  base::Result<std::map<std::string, core::Volume>> ReadVolumes() override {
    return {{}, core::ErrNotSupported};
  }
};

}  // namespace

base::Result<std::unique_ptr<core::StateReader>> NewStateReader(std::string_view subsystem) {
  if (subsystem == core::SubsystemSCST) return {std::make_unique<scst::Reader>(), nullptr};
  if (subsystem == core::SubsystemTCM) return {std::make_unique<MissingReader>(), nullptr};
  return {nullptr, base::NewError(base::Sprintf("Invalid target subsystem %s", subsystem))};
}

}  // namespace backends
