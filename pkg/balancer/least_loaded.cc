/*
 * Sums a load per candidate node id across the groups, then scans the candidates in their given
 * order for the smallest.
 */
#include "pkg/balancer/least_loaded.h"

#include <map>
#include <string>

#include "pkg/core/volume.h"

namespace balancer {

core::Node* ChooseLeastLoaded(const std::vector<core::Node*>& candidates,
                              const core::TargetGroupsList& groups,
                              const core::VolumesMap& volumes) {
  std::map<std::string, int64_t> load;
  // Seeding gives a candidate found in no group a load of zero, and the map then filters out other
  // nodes below.
  for (const core::Node* c : candidates) load[c->NodeId] = 0;
  for (const auto& group : groups) {
    for (const auto& node : group->Nodes) {
      auto it = load.find(node->NodeId);
      if (it == load.end()) continue;
      it->second += static_cast<int64_t>(node->Luns.size());
      for (const auto& lun : node->Luns) {
        auto vol = volumes.find(lun->VolumeID);
        if (vol == volumes.end() || vol->second == nullptr) continue;
        const core::TargetPortGroup* tpg = vol->second->GetTPG(lun->TPGName);
        if (tpg != nullptr && tpg->Preferred) it->second += AOWeight;
      }
    }
  }
  core::Node* best = nullptr;
  int64_t best_load = 0;
  for (core::Node* c : candidates) {
    if (!c->Enabled) continue;
    const int64_t l = load[c->NodeId];
    // The strict comparison keeps the earlier candidate on a tie, so the caller's order decides.
    if (best == nullptr || l < best_load) {
      best = c;
      best_load = l;
    }
  }
  return best;
}

}  // namespace balancer
