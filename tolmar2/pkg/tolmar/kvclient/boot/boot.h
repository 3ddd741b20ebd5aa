// Boot timestamps of the HA cluster's members in the key-value store.
#pragma once

#include <re2/re2.h>

#include "base/log.h"

namespace tolmar2::tolmar::kvclient::boot {

inline constexpr char kTimestampKeyPrefix[] = "/ha/tolmar/members/boot";

// "<prefix>/<node name>" with an alphanumeric name; the group is the name.
const re2::RE2& timestampKeyRe();

// The package's component logger "boot_timestamp".
const base::Entry& PackageLog();

}  // namespace tolmar2::tolmar::kvclient::boot
