// Typed reads and writes of the stored records over the cluster session.
//
// Reads return fresh copies, Synced with their store generations, owned by the caller. Writes
// send exactly the records marked for them (Dirty for puts, Deleted for deletes), each carrying
// the generation it was read with; related records go in one all-or-nothing multi-key write, so a
// concurrent writer makes the whole write fail with ExitCode::GenOutdated and changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/chap.h"
#include "pkg/core/keys.h"
#include "pkg/core/reservation.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace core {

class Engine;

// The id collection starts when more ids than this are in use (out of 65535).
inline constexpr uint64_t kTargetIDsGCThreshold = 58980;

using TargetGroupsList = std::vector<std::unique_ptr<TargetGroup>>;
// Group id -> group.
using TargetGroupsById = std::map<std::string, std::unique_ptr<TargetGroup>>;

struct TargetGroupsAndVolumes {
  TargetGroupsById Groups;
  VolumesMap Volumes;
};

struct TargetGroupAndVolumes {
  std::unique_ptr<TargetGroup> Group;
  // One entry per volume id with a LUN in the group; null when its record is missing.
  VolumesMap Volumes;
};

// Holds only the session; calls may come from any task.
class KVIO {
 public:
  explicit KVIO(Engine* engine) : engine_(engine) {}

  // Reads.
  base::Result<TargetGroupsList> GetTargetGroups() const;
  // Matches by key prefix; none is ErrNotExist, several ExitCode::InvParams, changing nothing.
  base::Result<std::unique_ptr<TargetGroup>> GetTargetGroup(std::string_view id) const;
  // One listing of "/tcm".
  base::Result<TargetGroupsAndVolumes> GetTargetGroupsAndVolumes() const;
  base::Result<TargetGroupAndVolumes> GetTargetGroupAndVolumes(std::string_view id) const;
  // Nodes of the group without a liveness record become "offline".
  base::Error GetNodeStatus(TargetGroup& group) const;
  // The set is never null; it is empty when the read fails.
  base::Result<std::unique_ptr<TargetIDs>> GetTargetsIDs() const;
  // As GetTargetsIDs; when nearly full, ids that no node or target holds are freed and the set
  // is written back. Null on failure.
  base::Result<std::unique_ptr<TargetIDs>> GetTargetsIDsWithGC() const;
  base::Result<std::vector<std::unique_ptr<Volume>>> GetVolumes() const;
  base::Result<VolumesMap> GetVolumesMap() const;
  // Never null: on failure the volume carries only its id.
  base::Result<std::unique_ptr<Volume>> GetVolume(std::string_view id) const;
  // As GetVolume; a read that outlasts the time-out fails with code Unknown.
  base::Result<std::unique_ptr<Volume>> GetVolumeWithTimeout(
      std::string_view id, std::chrono::milliseconds timeout) const;
  // Null on failure.
  base::Result<std::unique_ptr<ChapUser>> GetChapUser(std::string_view name) const;

  // Writes. volumes and ids may be null.
  base::Error PutTargetGroups(const std::vector<TargetGroup*>& groups, const VolumesMap* volumes,
                              TargetIDs* ids) const;
  base::Error PutTargetGroup(TargetGroup& group, const VolumesMap* volumes, TargetIDs* ids) const;
  // The group's Dirty LUNs and the volume, in one write.
  base::Error AttachVolume(TargetGroup& group, Volume& volume) const;
  // The group's Deleted LUNs, the volume and the reservation, in one delete.
  base::Error DetachVolume(TargetGroup& group, Volume& volume,
                           VolumeReservation& reservation) const;
  // Every record of the group and the given volumes, whatever their state.
  base::Error DeleteTargetGroup(TargetGroup& group, const VolumesMap* volumes) const;
  base::Error TargetGroupsFilterDeleted(const std::vector<TargetGroup*>& groups,
                                        const VolumesMap* volumes) const;
  base::Error TargetGroupFilterDeleted(TargetGroup& group, const VolumesMap* volumes) const;
  base::Error PutVolume(Volume& volume) const;
  base::Error PutTarget(Target& target) const;
  base::Error PutTargetIDs(TargetIDs& ids) const;
  base::Error DeleteVolume(Volume& volume) const;
  base::Error DeleteTarget(Target& target) const;

 private:
  Engine* engine_;
};

inline KVIO NewKVIO(Engine* engine) { return KVIO(engine); }

}  // namespace core
