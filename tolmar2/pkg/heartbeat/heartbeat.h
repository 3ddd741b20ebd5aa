// Heartbeat-key watcher: follows the keys with a time to live that nodes keep alive, keeps a
// per-node cache with one primary and at most one secondary key, and turns key changes into
// per-node status events.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/log.h"
#include "base/task.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"

namespace re2 {
class RE2;
}

namespace tolmar2::heartbeat {

enum Status : uint32_t {
  NotFound = 0,
  Ok = 1,
  Lost = 2,
};

// "NotFound", "Ok", "Lost"; "Undefined" for any other value.
std::string String(Status s);

struct Event {
  heartbeat::Status Status = NotFound;
  std::string NodeId;
  std::string ClientId;
  bool operator==(const Event&) const = default;
};

// Shared and read-only; null reports a failure of the watcher.
using EventPtr = std::shared_ptr<const Event>;

struct CacheEntry {
  std::string Key;
  heartbeat::Status Status = NotFound;
  std::string ClientId;
  // Another key of the same node with another client id; never has a secondary of its own.
  std::unique_ptr<CacheEntry> Secondary;

  CacheEntry() = default;
  CacheEntry(std::string key, heartbeat::Status status, std::string client_id)
      : Key(std::move(key)), Status(status), ClientId(std::move(client_id)) {}
  CacheEntry(const CacheEntry& o) { *this = o; }
  CacheEntry& operator=(const CacheEntry& o);
  CacheEntry(CacheEntry&&) = default;
  CacheEntry& operator=(CacheEntry&&) = default;

  // Copies the entry and its secondary (one level).
  CacheEntry Clone() const { return *this; }
};

// True when e exists, its key is key and its status is Ok.
bool MatchExisting(const CacheEntry* e, const std::string& key);
// True when e is absent or its status is not Ok.
bool MatchNew(const CacheEntry* e);

struct ParseResult {
  std::string node_id;
  std::string client_id;
  bool ok = false;
};

// Says which keys are heartbeat keys and whose they are.
class Locator {
 public:
  virtual ~Locator() = default;
  // The value is never looked at.
  virtual ParseResult Parse(const std::string& key, const std::string& value) const = 0;
  virtual std::string Prefix() const = 0;
};

// Keys "<prefix>/<node id>/<client id>/<suffix>", node and client alphanumeric.
class MountClientLocator : public Locator {
 public:
  MountClientLocator(std::string prefix, std::string suffix);
  ~MountClientLocator() override;
  ParseResult Parse(const std::string& key, const std::string& value) const override;
  std::string Prefix() const override { return prefix_; }

 private:
  std::string prefix_;
  std::unique_ptr<re2::RE2> re_;
};

// Prefix and suffix go into the pattern unescaped.
std::shared_ptr<MountClientLocator> NewMountClientLocator(std::string prefix, std::string suffix);

// The mount-client locator for "/ha/client" and "heartbeat".
std::shared_ptr<const Locator> DefaultLocator();

class Watcher {
 public:
  // Nothing is read before Watch or WatchAll.
  Watcher(const logging::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Options, applied before the start.
  Watcher& Instrument();
  Watcher& WithoutInitialEvents();
  Watcher& WithHeartbeatLocator(std::shared_ptr<const Locator> locator);

  // Follows the local node's keys only ("/ha/client/<node id>/<client>/heartbeat" unless a
  // locator was given). A watcher starts once: a second start stops the process.
  base::Error Watch();
  // Follows every node's keys under the locator's prefix.
  base::Error WatchAll();

  // Capacity 0; closed when the watcher's task ends.
  base::Chan<EventPtr>& Chan() { return *events_; }
  // Cancels the watcher's scope and waits for its task. Only after a successful start.
  void Close();

  std::map<std::string, CacheEntry> GetCache();
  std::optional<CacheEntry> GetCacheEntry(const std::string& node_id);

 private:
  base::Result<std::vector<EventPtr>> Start();
  void Run(const base::Context& ctx, std::vector<EventPtr> initial, bool local_missing);
  std::vector<EventPtr> Apply(const keyvalue::KeyWatchEvent& ev);
  bool Deliver(const base::Context& ctx, EventPtr ev);
  void Hook(const EventPtr& ev);

  logging::Context ctx_;
  base::CancelFunc cancel_;
  base::Task task_;
  std::shared_ptr<base::Chan<EventPtr>> events_;
  std::shared_ptr<keyvalue::Interface> client_;
  std::shared_ptr<keyvalue::Watcher> w_;
  keyvalue::KeyEventChan keyEvents_;
  base::Entry log_;
  std::mutex mu_;
  std::map<std::string, CacheEntry> cache_;
  bool instrument_ = false;
  bool noInitialEvents_ = false;
  std::shared_ptr<const Locator> locator_;
  std::string local_node_id_;
};

}  // namespace tolmar2::heartbeat
