/*
 * Joins prefix, node id and message id into inbox keys and keeps the package's logger, which is
 * created once.
 */
#include "tolmar2/pkg/tolmar/kvclient/mailbox/mailbox.h"

#include "base/sprintf.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::tolmar::kvclient::mailbox {

std::string makeInboxKey(const std::string& nodeId, const std::string& msgId) {
  return base::Sprintf("%s/%s", base::Sprintf("%s/%s", kInboxKeyPrefix, nodeId), msgId);
}

const base::Entry& PackageLog() {
  // Never deleted, so the logger stays usable while other static objects are destroyed.
  static const base::Entry* e = new base::Entry(
      logging::NewComponent("mailbox", reinterpret_cast<const void*>(&makeInboxKey)));
  return *e;
}

namespace {
// Creates the logger during static initialization instead of at the first log call.
[[maybe_unused]] const bool kPackageStarted = (PackageLog(), true);
}  // namespace

}  // namespace tolmar2::tolmar::kvclient::mailbox
