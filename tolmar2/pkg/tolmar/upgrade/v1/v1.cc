/*
 * Builds the package's log entry once, never to be destroyed; the constant below calls PackageLog
 * so that this happens at start-up.
 */
#include "tolmar2/pkg/tolmar/upgrade/v1/v1.h"

#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::tolmar::upgrade::v1 {

const base::Entry& PackageLog() {
  static const base::Entry* e =
      new base::Entry(logging::Logger().WithField("component", "upgrade_v1"));
  return *e;
}

namespace {
[[maybe_unused]] const bool kPackageStarted = (PackageLog(), true);
}  // namespace

}  // namespace tolmar2::tolmar::upgrade::v1
