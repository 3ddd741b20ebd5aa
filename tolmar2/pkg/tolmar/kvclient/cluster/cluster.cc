#include "tolmar2/pkg/tolmar/kvclient/cluster/cluster.h"

#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::tolmar::kvclient::cluster {

namespace {
// Names the package in its logger.
void instance() {}
}  // namespace

const base::Entry& PackageLog() {
  static const base::Entry* e = new base::Entry(
      logging::NewComponent("cluster_state", reinterpret_cast<const void*>(&instance)));
  return *e;
}

namespace {
[[maybe_unused]] const bool kPackageStarted = (PackageLog(), true);
}  // namespace

}  // namespace tolmar2::tolmar::kvclient::cluster
