// The one client through which the HA library reaches the cluster key-value store and the
// storage cluster's membership.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "tolmar2/pkg/keyvalue/config/config.h"
#include "tolmar2/pkg/keyvalue/keyvalue.h"
#include "tolmar2/pkg/keyvalue/member.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::keyvalue {

// Queues are owned by their producer and shared with the consumer, which only receives.
using KeyEventChan = std::shared_ptr<base::Chan<KeyWatchEvent>>;
using MemberEventChan = std::shared_ptr<base::Chan<MemberEvent>>;
using ErrorChan = std::shared_ptr<base::Chan<base::Error>>;

struct GetAndWatchResult {
  RangeResult result;
  KeyEventChan events;  // null on an error
  base::Error err;
};

// One watch of a key or key range. A WatchError event is the last event of a watch.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stops the watch and waits for the watcher's task; nothing is delivered after it returns.
  virtual void Close() = 0;
  // Reads the current state, then watches the changes that follow the read. A missing key gives
  // an empty result and is still watched. On an error there is no queue and no watch.
  virtual GetAndWatchResult GetAndWatch(const std::string& key,
                                        const std::vector<KVOption>& opts) = 0;
  // One event per change, in the store's order.
  virtual KeyEventChan Watch(const std::string& key, const std::vector<KVOption>& opts) = 0;
};

class MemberWatcher {
 public:
  virtual ~MemberWatcher() = default;
  virtual MemberEventChan Chan() = 0;
  virtual void Close() = 0;
  // After an error the watcher delivers no further snapshot.
  virtual ErrorChan Error() = 0;
  // Starts watching; the initial read fails here.
  virtual base::Error Watch() = 0;
};

class Keepalive {
 public:
  virtual ~Keepalive() = default;
  // A reported error ends the refreshing.
  virtual ErrorChan Error() = 0;
  virtual base::Error SetTTL(std::chrono::nanoseconds ttl) = 0;
  // Ends the refreshing and waits until it has ended.
  virtual void Stop() = 0;
};

class KV {
 public:
  virtual ~KV() = default;
  virtual base::Error Delete(const logging::Context& ctx, const std::string& key,
                             const std::vector<KVOption>& opts) = 0;
  // A missing key gives an empty result and no error.
  virtual base::Result<RangeResult> Get(const logging::Context& ctx, const std::string& key,
                                        const std::vector<KVOption>& opts) = 0;
  virtual base::Result<std::shared_ptr<Keepalive>> NewKeepalive(const logging::Context& ctx,
                                                                const std::string& key,
                                                                std::chrono::nanoseconds ttl) = 0;
  virtual std::shared_ptr<Watcher> NewWatcher(const logging::Context& ctx) = 0;
  virtual base::Error Put(const logging::Context& ctx, const std::string& key,
                          const std::string& value, const std::vector<KVOption>& opts) = 0;
};

class Membership {
 public:
  virtual ~Membership() = default;
  // Node id of the storage cluster's current master; empty when there is none.
  virtual base::Result<std::string> GetMaster(const logging::Context& ctx) = 0;
  virtual std::shared_ptr<MemberWatcher> NewMemberWatcher(const logging::Context& ctx) = 0;
};

class Interface : public KV, public Membership {
 public:
  // Releases the client and all it holds; no call follows.
  virtual void Close() = 0;
  virtual config::Backend Config() = 0;
  // Empty when it cannot be read.
  virtual std::string GetNodeAddress() = 0;
  // 16 lower-case hexadecimal digits.
  virtual std::string GetNodeId() = 0;
};

}  // namespace tolmar2::keyvalue
