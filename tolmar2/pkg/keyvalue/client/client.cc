/*
 * Turns a backend configuration into a client by testing its sections in a fixed order, so the
 * first one present decides and the rest are ignored.
 */
#include "tolmar2/pkg/keyvalue/client/client.h"

#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::keyvalue::client {

base::Result<std::shared_ptr<Interface>> NewFromConfig(const logging::Context& ctx,
                                                       const config::Backend& cfg,
                                                       const backend::orvane_kv::Options& options) {
  if (cfg.Etcdv3) return {nullptr, base::NewError("etcdv3 backend is not supported for now")};
  if (cfg.OrvaneKV) {
    auto [b, err] = backend::orvane_kv::New(ctx, *cfg.OrvaneKV, options);
    if (err) return {nullptr, err};
    // A structured binding is not moved from implicitly on return, hence the explicit move.
    return {std::move(b), nullptr};
  }
  if (cfg.Fake) return {backend::fake::NewClient(), nullptr};
  return {nullptr, base::NewError("unknown storage backend")};
}

}  // namespace tolmar2::keyvalue::client
