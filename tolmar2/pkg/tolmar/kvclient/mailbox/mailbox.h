// Inbox messages of the HA cluster's members in the key-value store.
#pragma once

#include <string>

#include "base/log.h"

namespace tolmar2::tolmar::kvclient::mailbox {

inline constexpr char kInboxKeyPrefix[] = "/ha/tolmar/members/inbox";

// "<prefix>/<node id>/<message id>"; empty ids leave empty path segments.
std::string makeInboxKey(const std::string& nodeId, const std::string& msgId);

// The package's component logger "mailbox".
const base::Entry& PackageLog();

}  // namespace tolmar2::tolmar::kvclient::mailbox
