// Cluster state records of the HA library.
#pragma once

#include "base/log.h"

namespace tolmar2::tolmar::kvclient::cluster {

// The package's component logger "cluster_state".
const base::Entry& PackageLog();

}  // namespace tolmar2::tolmar::kvclient::cluster
