// Chooses the HA library's key-value client from a backend configuration.
#pragma once

#include <memory>

#include "base/error.h"
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/orvane.h"
#include "tolmar2/pkg/keyvalue/config/config.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::keyvalue::client {

// An "etcdv3" section fails ("etcdv3 backend is not supported for now"), an "orvane_kv" section
// gives the cluster-store backend connected under ctx, Fake gives an empty in-memory backend,
// anything else fails ("unknown storage backend"). The configuration is not validated; no client
// comes with an error. options reach the cluster-store backend.
base::Result<std::shared_ptr<Interface>> NewFromConfig(
    const logging::Context& ctx, const config::Backend& cfg,
    const backend::orvane_kv::Options& options = {});

}  // namespace tolmar2::keyvalue::client
