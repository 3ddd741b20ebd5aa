// The printed form of whole target groups (tg-list, tg-status): the group's own fields with its
// nodes (each with its targets and LUNs) and initiators, which the stored records keep apart.
#pragma once

#include "base/error.h"
#include "pkg/core/codec.h"
#include "pkg/core/target_group.h"

namespace cmd::orvane_target {

// Keys in the group's declared order: Id, Name, Type, Running, Nodes and Initiators (left out
// when empty), ACL, ChapAuth, PR, CHAP, Mode. A node: NodeId, Ind, NodeState, Enabled, Error,
// Targets and Luns (left out when empty), RRTPI.
base::Result<core::Json> GroupJson(const core::TargetGroup& group);

}  // namespace cmd::orvane_target
