// The one key-value store behind every metadata-server instance of the stand-in service.
// Not thread-safe: the cluster serialises every access under its own lock.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "standin/transport/wire.h"

namespace standin::mds {

using transport::KvItem;

enum class EntryState { kLive, kDeleted, kExpired };

struct Entry {
  std::string key;
  std::string value;        // tombstones keep the last value
  uint64_t generation = 0;  // store generation of the last change
  uint64_t ttl = 0;         // seconds, 0 = none; tombstones keep it
  uint32_t flags = 0;  // stored item flags (ExpireOnMasterChange), Deleted/Expired on tombstones
  EntryState state = EntryState::kLive;
  int64_t deadline_ms = 0;  // store clock; 0 = none
  bool live() const { return state == EntryState::kLive; }
};

// One applied change, kept for the history log.
struct Change {
  uint64_t generation = 0;
  std::string key;
  std::string value;
  uint32_t flags = 0;  // 0 for a write, Deleted, or Expired|Deleted
  uint64_t ttl = 0;
  int64_t wall_time_ns = 0;  // system clock
};

// How refused conditional writes and missing single deletes are answered: as the error code, or
// as a reply whose items carry generation 0 (the client's other path).
enum class RefuseMode { kError, kGen0 };

struct OpResult {
  uint32_t code = 0;  // 0 or a cluster error code
  std::vector<KvItem> items;
  uint32_t flags = 0;  // MoreData
};

class Store {
 public:
  Store() = default;

  uint64_t generation() const { return generation_; }
  uint64_t floor() const { return floor_; }

  // All or nothing: every condition is checked before anything changes; one new generation for
  // the whole request. Item generation 0 = unconditional, 1 = create only, else must match.
  OpResult Put(const std::vector<KvItem>& items, int64_t now_ms, RefuseMode mode);
  // An item larger than `budget` bytes gives kNoSpace: no reply outgrows what the client takes.
  OpResult Get(const std::string& key, size_t budget = SIZE_MAX) const;
  // Live keys in [start, end) (empty end = unbounded), ascending; at most `budget` bytes of items
  // and `max_items` items (0 = no count limit). A page cut short carries MoreData and at least one
  // item; an item that does not fit even alone gives kNoSpace.
  OpResult GetRange(const std::string& start, const std::string& end, bool skip_equal,
                    size_t budget, size_t max_items) const;
  // Renews the TTL without a new generation.
  OpResult KeepAlive(const KvItem& item, int64_t now_ms);
  OpResult Delete(const std::vector<KvItem>& items, RefuseMode mode);
  // Changes (live or tombstone) in [start, end) after generation `from`, in generation order
  // (ties by key), cut only between generations, within `budget` bytes of items. Empty when
  // nothing is new; kKvGenOutdated below the compaction floor.
  OpResult WatchRange(const std::string& start, const std::string& end, uint64_t from,
                      size_t budget) const;
  bool HasChanges(const std::string& start, const std::string& end, uint64_t from) const;

  // Expires every live key whose deadline passed; returns the number expired.
  size_t ExpireDue(int64_t now_ms);
  // Expires one live key at once; false when it is not live.
  bool ExpireKey(const std::string& key);
  size_t ExpireOnMasterChange();
  // floor = generation; tombstones at or below it are dropped.
  void Compact();

  const std::map<std::string, Entry>& entries() const { return entries_; }
  // Every applied change under the prefix with generation > since, in order.
  std::vector<Change> History(const std::string& prefix, uint64_t since) const;

  static bool InRange(const std::string& key, const std::string& start, const std::string& end);

 private:
  void Expire(Entry& e, uint64_t gen);
  void Record(const Entry& e);

  std::map<std::string, Entry> entries_;
  // Starts at 1 so that no key is ever at generation 0 or 1 (1 means "create only" on the wire).
  uint64_t generation_ = 1;
  uint64_t floor_ = 0;
  std::vector<Change> history_;
};

}  // namespace standin::mds
