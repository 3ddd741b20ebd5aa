#include "tolmar2/pkg/halib/loop.h"
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::halib {

// The cluster-store backend is not linked in yet: a configuration with its section fails here
// with a clear error rather than running on something else.
base::Result<std::shared_ptr<keyvalue::Interface>> NewClientFromConfig(
    const logging::Context& /*ctx*/, const keyvalue::config::Backend& config) {
  if (config.Etcdv3) return {nullptr, base::NewError("etcdv3 backend is not supported for now")};
  if (config.OrvaneKV) {
    return {nullptr, base::NewError("orvane_kv backend is not available in this build")};
  }
  if (config.Fake) return {keyvalue::backend::fake::NewClient(), nullptr};
  return {nullptr, base::NewError("unknown storage backend")};
}

}  // namespace tolmar2::halib
