// The HA library's key-value client over the storage cluster's key-value store: a cluster
// connection of its own, HA request options turned into store options, store failures
// classified, key watchers, keepalives, and an optional bridge of the storage library's log
// lines into the HA library's logger.
//
//   auto [b, err] = orvane_kv::New(ctx, cfg);   // connects
//   auto w = b->NewWatcher(ctx);
//   auto r = w->GetAndWatch("/ha/x", {keyvalue::WithPrefix()});
//   ...
//   w->Close();
//   b->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "kvstore/kvstore.h"
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/membership.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::keyvalue::backend::orvane_kv {

// The operations of the key-value client the backend uses (kvstore::Client in production).
class KVClient {
 public:
  virtual ~KVClient() = default;
  virtual base::Result<kvstore::PutResponse> Put(const base::Context& ctx, std::string_view key,
                                                 std::string_view value,
                                                 const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::PutResponse> Create(const base::Context& ctx, std::string_view key,
                                                    std::string_view value,
                                                    const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::GetResponse> Get(const base::Context& ctx, std::string_view key,
                                                 const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::KeepAliveResponse> KeepAlive(const base::Context& ctx,
                                                             std::string_view key,
                                                             const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::DeleteResponse> Delete(const base::Context& ctx,
                                                       std::string_view key,
                                                       const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::MultiPutResponse> MultiPut(const base::Context& ctx,
                                                           std::span<const kvstore::KV> kvs,
                                                           const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::MultiDeleteResponse> MultiDelete(const base::Context& ctx,
                                                                 std::span<const kvstore::KV> kvs,
                                                                 const kvstore::OpOpts& opts) = 0;
  virtual base::Result<kvstore::GetResponse> GetFull(const base::Context& ctx, std::string_view key,
                                                     const kvstore::OpOpts& opts) = 0;
  virtual kvstore::GetFullAndWatchResult GetFullAndWatch(const base::Context& ctx,
                                                         std::string_view key,
                                                         const kvstore::OpOpts& opts) = 0;
  virtual kvstore::WatchResult Watch(const base::Context& ctx, std::string_view key,
                                     const kvstore::OpOpts& opts) = 0;
};

// The cluster connection of one backend: event loop, RPC engine, metadata-service client and
// the key-value client over them.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual KVClient& Client() = 0;
  // "host:port" of this end of the connection to the metadata service.
  virtual base::Result<std::string> GetLocalAddr() = 0;
  // Closes the key-value client under ctx (ending its watches), the metadata-service client and
  // the event loop, and waits for the loop. Called once; the client's calls fail afterwards.
  virtual void Close(const base::Context& ctx) = 0;
};

// Opens a connection; failures are logged on log and returned.
using Connector = std::function<base::Result<std::unique_ptr<Connection>>(
    const logging::Context& ctx, const config::OrvaneKVConfig& cfg, const base::Entry& log)>;

// The storage library's connection: event loop, RPC engine with the tool role, the
// metadata-service client for the cluster (pinned to cfg.Endpoint when given), the key-value
// client, and the loop started as "orvane backend".
Connector LibraryConnector();

struct Options {
  std::string hostIdFile = "/etc/orvane/host_id";
  Connector connect;  // null: LibraryConnector()
  base::Clock* clock = &base::SystemClock();
  masterChangeDelayOptions delay;  // used when there is a master-change delay
};

// HA options as key-value client options: prefix, storage generation, item generation, time to
// live, the expire-on-master-change item flag, and the strictly-master message flag unless the
// options opt out.
kvstore::OpOpts ConvertOptions(const KVOperation& op);
// As ConvertOptions, for reads and watches: a prefix of the empty key becomes the range of
// every key, starting at the key made of one zero byte. Returns the key to use.
std::string ConvertReadOptions(const std::string& key, const std::vector<KVOption>& opts,
                               kvstore::OpOpts& out);

// Level the storage library logs at while the bridge is on: the value of the environment
// variable when it is a decimal integer (optional sign), else the configured one, else 7.
int BridgeLogLevel(const std::optional<int64_t>& configured, const char* env_value);

class Orvane : public keyvalue::Interface {
 public:
  // Use New.
  Orvane(config::OrvaneKVConfig cfg, Options options);
  ~Orvane() override;
  Orvane(const Orvane&) = delete;
  Orvane& operator=(const Orvane&) = delete;

  void Close() override;
  config::Backend Config() override;
  base::Error Delete(const logging::Context& ctx, const std::string& key,
                     const std::vector<KVOption>& opts) override;
  // A missing key (code 8) gives an empty result and no error.
  base::Result<RangeResult> Get(const logging::Context& ctx, const std::string& key,
                                const std::vector<KVOption>& opts) override;
  base::Result<std::string> GetMaster(const logging::Context& ctx) override;
  std::string GetNodeAddress() override;
  std::string GetNodeId() override;
  base::Result<std::shared_ptr<Keepalive>> NewKeepalive(const logging::Context& ctx,
                                                        const std::string& key,
                                                        std::chrono::nanoseconds ttl) override;
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context& ctx) override;
  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context& ctx) override;
  base::Error Put(const logging::Context& ctx, const std::string& key, const std::string& value,
                  const std::vector<KVOption>& opts) override;

  // One multi-key request; per item only Create and ExpireOnMasterChange of its Ops count.
  base::Error PutMultiple(const logging::Context& ctx, const std::vector<KeyValue>& items,
                          const std::vector<KVOption>& opts);
  base::Error DeleteMultiple(const logging::Context& ctx, const std::vector<KeyValue>& items,
                             const std::vector<KVOption>& opts);

  // Whether a master-change delay wraps the membership.
  bool HasMasterChangeDelay() const { return d_ != nullptr; }

 private:
  friend base::Result<std::shared_ptr<Orvane>> New(const logging::Context& ctx,
                                                   config::OrvaneKVConfig cfg, Options options);
  class store;

  base::Error start(const logging::Context& ctx);

  config::OrvaneKVConfig config_;
  Options options_;
  uint64_t nodeId_ = 0;
  std::shared_ptr<keyvalue::Membership> membership_;
  std::shared_ptr<masterChangeDelay> d_;
  std::shared_ptr<Connection> conn_;
  bool closed_ = false;
  std::shared_ptr<store> kv_;
  logging::ContextWithCancel ctx_;
  base::Entry log_;
};

// Loads the host id, sets up the log bridge unless switched off, chooses the membership and
// connects. No backend exists after an error.
base::Result<std::shared_ptr<Orvane>> New(const logging::Context& ctx, config::OrvaneKVConfig cfg,
                                          Options options = {});

}  // namespace tolmar2::keyvalue::backend::orvane_kv
