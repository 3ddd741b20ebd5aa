// Upgrade helpers of the HA library, first version.
#pragma once

#include "base/log.h"

namespace tolmar2::tolmar::upgrade::v1 {

// An entry of the library's logger with the single field "component" = "upgrade_v1".
const base::Entry& PackageLog();

}  // namespace tolmar2::tolmar::upgrade::v1
