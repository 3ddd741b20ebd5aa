// The node of a target group that carries the least load, for the administration tool's attach
// and graceful release. The manager's own choice counts load differently.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/core/kvio.h"
#include "pkg/core/node.h"
#include "pkg/core/target_group.h"

namespace balancer {

// Added to a node's load for each of its LUNs whose port group is the volume's preferred one.
inline constexpr int64_t AOWeight = 1000;

// The first enabled candidate with the smallest load, or null when none is enabled. A node's
// load is its number of LUNs plus AOWeight per preferred LUN, summed over every group of
// `groups` it belongs to (by node id); LUNs whose volume or port group is unknown count once.
core::Node* ChooseLeastLoaded(const std::vector<core::Node*>& candidates,
                              const core::TargetGroupsList& groups,
                              const core::VolumesMap& volumes);

}  // namespace balancer
