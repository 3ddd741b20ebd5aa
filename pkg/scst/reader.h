// The StateReader for the SCST kernel target: rebuilds core records from the sysfs tree on every
// call; it never writes and keeps nothing but the redirect-target prefix. Walks go in name order
// and do not follow links. Concurrent changes by the driver may be seen half done.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/targeter.h"
#include "pkg/scst/sysfs.h"

namespace scst {

class Reader final : public core::StateReader {
 public:
  // The prefix comes from the installed settings' naming authority unless one is given.
  explicit Reader(Options options = {}, std::string naming_authority = "");

  base::Result<std::map<std::string, core::Initiator>> ReadACLs(
      const core::Target& target) override;
  base::Result<core::TPGMap> ReadDeviceTPGS(std::string_view volume_id) override;
  base::Result<std::vector<core::Lun>> ReadLuns(const core::Target& target) override;
  base::Result<std::vector<core::Portal>> ReadPortals(const core::Target& target) override;
  base::Result<std::vector<core::Session>> ReadSessions(const core::Target& target) override;
  base::Result<std::vector<core::Target>> ReadTargets() override;
  base::Result<std::map<std::string, core::ChapUser>> ReadUsers(
      const core::Target& target) override;
  base::Result<int64_t> ReadVolumeBlocks(std::string_view volume_id) override;
  base::Result<std::map<std::string, core::Volume>> ReadVolumes() override;
  base::Error VisitVolumes(const std::function<base::Error(core::Volume&)>& visit) override;

  // "iqn.2014-06." + naming authority + ".proxy.".
  const std::string& RedirectPrefix() const { return prefix_; }

  // Sysfs::ReadValue; a failure is named as the key's.
  base::Result<std::string> readKey(const std::string& path) const;
  base::Result<int64_t> readIntKey(const std::string& path) const;
  base::Result<bool> readBoolKey(const std::string& path) const;
  // User and password; errors name the file, never its text.
  base::Result<std::pair<std::string, std::string>> readAccountKey(const std::string& path) const;
  base::Result<std::pair<int64_t, int64_t>> readPairKey(const std::string& path) const;

 private:
  base::Result<std::vector<core::Target>> doReadTargets(std::string_view driver) const;
  base::Result<core::TargetPortGroup> readTPG(const std::string& dir,
                                              const std::string& name) const;
  base::Result<std::string> doReadSession(const std::string& dir) const;
  // Kernel device name behind a "device" link, by the link's last path element.
  base::Result<std::string> linkedDevice(const std::string& link) const;
  // Name of the target directory, refusing unsupported fabrics first.
  base::Result<std::string> rootOf(const core::Target& target) const;

  Sysfs fs_;
  std::string prefix_;
};

// The access state of a kernel state text; any other text is a broken invariant.
core::AluaAccessState scstState2Alua(std::string_view text);

}  // namespace scst
