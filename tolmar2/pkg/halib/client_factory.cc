/*
 * Forwards a backend configuration to the key-value client constructor and returns its client or
 * error unchanged.
 */
#include "tolmar2/pkg/halib/loop.h"
#include "tolmar2/pkg/keyvalue/client/client.h"

namespace tolmar2::halib {

base::Result<std::shared_ptr<keyvalue::Interface>> NewClientFromConfig(
    const logging::Context& ctx, const keyvalue::config::Backend& config) {
  return keyvalue::client::NewFromConfig(ctx, config);
}

}  // namespace tolmar2::halib
