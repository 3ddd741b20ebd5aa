// The HA event loop: tells its user when the local node becomes or ceases to be the HA master
// and, while it is master, how the heartbeats of the watched nodes change.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "tolmar2/pkg/heartbeat/heartbeat.h"
#include "tolmar2/pkg/keyvalue/config/config.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::halib {

enum HeartbeatStatus : int64_t {
  HeartbeatNotFound = 0,
  HeartbeatOK = 1,
  HeartbeatLost = 2,
};

// Node id to status.
using HeartbeatCache = std::map<std::string, HeartbeatStatus>;

struct EventBecomeMaster {
  std::string MasterEndpoint;
  HeartbeatCache Cache;  // the receiver's own copy
  bool operator==(const EventBecomeMaster&) const = default;
};

struct EventCeaseMaster {
  bool operator==(const EventCeaseMaster&) const = default;
};

struct EventHeartbeat {
  HeartbeatStatus Status = HeartbeatNotFound;
  std::string NodeId;
  bool operator==(const EventHeartbeat&) const = default;
};

using Event = std::variant<EventBecomeMaster, EventCeaseMaster, EventHeartbeat>;

// The loop only sends; the capacity is the user's choice.
using EventChannel = std::shared_ptr<base::Chan<Event>>;

using HeartbeatLocator = heartbeat::Locator;

// Keys "<prefix>/<node id>/<client id>/<suffix>".
std::shared_ptr<const HeartbeatLocator> NewMountClientHeartbeatLocator(std::string prefix,
                                                                       std::string suffix);
// For "/ha/client" and "heartbeat".
std::shared_ptr<const HeartbeatLocator> DefaultMountClientHeartbeatLocator();

// Runs in the loop's task; must not call Stop.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual void OnBecomeMaster(EventBecomeMaster ev) = 0;
  virtual void OnCeaseMaster() = 0;
  virtual void OnHeartbeatEvent(EventHeartbeat ev) = 0;
};

// Event values used as type samples.
struct eventFilter {
  std::vector<Event> samples;
  bool Contains(const Event& ev) const;
};

struct loopOptions {
  std::shared_ptr<keyvalue::Interface> client;
  std::optional<keyvalue::config::Backend> config;
  std::shared_ptr<Callback> cb;
  EventChannel eventChan;
  std::optional<halib::eventFilter> eventFilter;

  // Runs the options in order, then stops the process on a combination that cannot work.
  void apply(const std::vector<std::function<void(loopOptions&)>>& ops);
};

using LoopOp = std::function<void(loopOptions&)>;

// A ready client; the loop owns it from then on and closes it when it stops.
LoopOp WithClient(std::shared_ptr<keyvalue::Interface> client);
// The loop makes its client from the configuration at start.
LoopOp WithConfig(keyvalue::config::Backend config);
LoopOp WithCallback(std::shared_ptr<Callback> cb);
// With filter samples, events of other types are dropped.
LoopOp WithEventChannel(EventChannel ch, std::vector<Event> filter = {});

using ClientFactory = std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(
    const logging::Context& ctx, const keyvalue::config::Backend& config)>;

// Makes the client of WithConfig: the backend the configuration selects.
base::Result<std::shared_ptr<keyvalue::Interface>> NewClientFromConfig(
    const logging::Context& ctx, const keyvalue::config::Backend& config);

// Construction settings of a loop; the defaults are the production values.
struct LoopSettings {
  base::Clock* clock = nullptr;  // null: the system clock; must outlive the loop
  // Pauses between attempts to start a failed component (heartbeat watcher, storage monitor)
  // anew.
  base::BackoffOptions backoff;
  std::optional<uint64_t> seed;
  ClientFactory newClient = NewClientFromConfig;
};

class Loop {
 public:
  virtual ~Loop() = default;
  // Capacity 1, made anew by each Start; null before the first. Errors nobody takes are logged
  // and dropped.
  virtual keyvalue::ErrorChan Error() = 0;
  // On failure every step already taken is undone and the loop may be started again. A second
  // Start of a started loop stops the process ("already started").
  virtual base::Error Start(const logging::Context& ctx, const std::vector<LoopOp>& ops) = 0;
  // Stops the process ("already stopped") when the loop is not started. Waits for the loop's
  // task; an event the user has not taken is dropped.
  virtual void Stop() = 0;
};

std::unique_ptr<Loop> NewLoop(std::shared_ptr<const HeartbeatLocator> locator,
                              LoopSettings settings = {});

}  // namespace tolmar2::halib
