// Exported volumes with their ALUA target port groups, and the set-target-port-group request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/codec.h"
#include "pkg/core/kver.h"
#include "pkg/core/target.h"

namespace core {

// SCSI ALUA access-state codes; logs print them as numbers.
enum AluaAccessState : int {
  ActiveOptimized = 0,
  ActiveNonOptimized = 1,
  Standby = 2,
  Unavailable = 3,
  Offline = 14,
  Transitioning = 15,
};

inline constexpr std::string_view VolumesPrefix = "/tcm/vols/";

// "orvane_tpg_%d" with the node index.
std::string TPGName(uint64_t index);

struct TargetPortGroup {
  std::string Name;
  int64_t Id = 0;
  bool Preferred = false;
  AluaAccessState AccessState = ActiveOptimized;
  // Targets as read back from a kernel target.
  Table<std::string, Target> Targets;

  static const std::vector<codec::Field<TargetPortGroup>>& Schema();
  std::string ToString() const;
};

struct Limits {
  int64_t ReadBPS = 0;
  int64_t WriteBPS = 0;
  int64_t ReadIOPS = 0;
  int64_t WriteIOPS = 0;

  static const std::vector<codec::Field<Limits>>& Schema();
  std::string ToString() const;
};

// The storage cluster's attributes of the image file.
using OrvaneAttrs = Table<std::string, std::string>;

class Volume : public KVItem {
 public:
  std::string VolumeID;
  std::string Name;
  std::string USN;
  std::string Serial;
  std::string Product;
  std::string Dev;
  int64_t Size = 0;
  int64_t UsedSpace = 0;
  core::Limits Limits;
  OrvaneAttrs Attrs;
  Table<std::string, TargetPortGroup> TPGS;
  std::string TargetGroup;
  uint64_t Epoch = 0;

  // "/tcm/vols/" and VolumeID.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;

  // Port group "orvane_tpg_<index>" with Id index + 1, not preferred, no targets, replacing one of
  // the same name. Neither the item state nor the epoch changes.
  void AddTPG(uint64_t index, AluaAccessState state);
  TargetPortGroup* GetTPG(std::string_view name);
  const TargetPortGroup* GetTPG(std::string_view name) const;
  // Every group not Offline becomes Standby; the epoch becomes 0; the item state stays.
  Volume& Reset();
  // Demotes the first ActiveOptimized group to Standby (epoch + 1); ErrNotExist when none.
  base::Error ResetAO();
  // Sets the group's state, first demoting every ActiveOptimized group to the demotion state
  // when the new state is ActiveOptimized and one is given. Returns the previous state.
  base::Result<AluaAccessState> SetStateTPG(std::string_view name, AluaAccessState state,
                                            std::optional<AluaAccessState> demotion = {});
  base::Error EnableTPG(std::string_view name, bool enable, bool force);
  // Exactly the group of that name becomes preferred; the volume is marked Dirty.
  void SetPreferred(std::string_view name);

  static const std::vector<codec::Field<Volume>>& Schema();
  std::string ToString() const;
};

// A volume with a new random id, its serial the id's last group, an empty port-group table and
// item state None.
Volume NewVolumeWithSerial();

// A request to set a volume's port-group state.
struct STPG {
  std::string VolumeID;
  std::string TPG;
  AluaAccessState OldState = ActiveOptimized;
  AluaAccessState NewState = ActiveOptimized;

  static const std::vector<codec::Field<STPG>>& Schema();
  std::string ToString() const;
};

}  // namespace core
