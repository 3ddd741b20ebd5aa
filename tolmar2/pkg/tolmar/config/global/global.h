// The cluster-wide HA settings in memory, and the monitor that follows their stored record and
// tells subscribers which settings changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/log.h"
#include "base/task.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"
#include "tolmar2/pkg/tolmar/proto/global_config.h"

namespace tolmar2::tolmar::config::global {

inline constexpr uint64_t DefaultResourceSyncPeriod = 86400;

enum Param : uint32_t {
  ParamLockoutThreshold = 0,
  ParamSoftLockoutPeriod = 1,
  ParamWatchdogTimeout = 2,
  ParamResourceSyncPeriod = 3,
};

// "LOCKOUT_THRESHOLD", "SOFT_LOCKOUT_PERIOD", "WATCHDOG_TIMEOUT", "RESOURCE_SYNC_PERIOD";
// "unknown" for any other value.
std::string String(Param p);

// One unsigned setting; empty for a parameter that is not one of the four.
class Value {
 public:
  Value() = default;
  uint64_t Uint() const { return v_.value_or(0); }
  std::chrono::seconds Seconds() const { return std::chrono::seconds(Uint()); }
  bool IsSet() const { return v_.has_value(); }
  bool operator==(const Value&) const = default;

 private:
  friend Value makeValue(uint64_t v);
  std::optional<uint64_t> v_;
};

Value makeValue(uint64_t v);

// The settings that changed, with their new values.
using Event = std::map<Param, Value>;

// "[LOCKOUT_THRESHOLD={3} WATCHDOG_TIMEOUT={0}]".
std::string String(const Event& e);

struct Config {
  uint64_t LockoutThreshold = 2;
  uint64_t SoftLockoutPeriod = 60;                          // seconds
  uint64_t WatchdogTimeout = 60;                            // seconds
  uint64_t ResourceSyncPeriod = DefaultResourceSyncPeriod;  // seconds
  uint64_t generation = 0;  // of the stored record it came from; not serialised

  // Indented by one tab per level.
  std::string ToJSON() const;
  std::string ToXML() const;
  // "WATCHDOG_TIMEOUT=..\nLOCKOUT_THRESHOLD=..\nSOFT_LOCKOUT_PERIOD=..\nRESOURCE_SYNC_PERIOD=..".
  std::string ToString() const;
  // Names compared in upper case. The first failure ends it; values applied before stay.
  base::Error Apply(const std::map<std::string, std::string>& params);

  bool operator==(const Config&) const = default;
};

Config NewConfig();

// Receive side of a subscription (capacity 1).
using EventChan = std::shared_ptr<base::Chan<Event>>;

class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Resets the settings to the defaults, reads and watches the stored record. Returns the error
  // of the initial read, with no task started.
  base::Error Start(const logging::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  // Ends the task and waits for it. Once, after a successful Start.
  void Stop();

  // A queue that receives the changes of the given parameters; none: never receives.
  EventChan Subscribe(std::vector<Param> params);
  // Removes the subscriber and closes its queue; never waits behind a delivery to it.
  void Unsubscribe(const EventChan& ch);

  global::Value Value(Param p) const;
  // A copy of the current settings.
  Config Current() const;

 private:
  struct subscriber {
    std::vector<Param> filter;
    EventChan ch;
    base::Context ctx;
    base::CancelFunc cancel;
  };

  void Run(const base::Context& ctx, keyvalue::RangeResult initial, keyvalue::KeyEventChan events);
  // Decodes and checks a stored value; the difference from the current settings, or none when
  // the value was refused.
  std::optional<Event> take(const std::string& value, uint64_t generation);
  // False when the scope ended during the delivery.
  bool deliver(const base::Context& ctx, const Event& diff);

  logging::ContextWithCancel ctx_;
  base::Task task_;
  base::Entry log_;
  std::shared_ptr<keyvalue::Interface> client_;
  std::shared_ptr<keyvalue::Watcher> w_;

  // Held through each delivery; Subscribe and Unsubscribe take it too.
  std::mutex subscribersLock_;
  // Guards subscribers_ for short moments only, so that Unsubscribe can find its subscriber and
  // end a delivery to it while that delivery holds subscribersLock_.
  std::mutex list_mu_;
  std::vector<std::shared_ptr<subscriber>> subscribers_;

  mutable std::shared_mutex configLock_;
  Config config_;
};

// A monitor holding the default settings; starts nothing.
std::shared_ptr<Monitor> NewMonitor();

}  // namespace tolmar2::tolmar::config::global
