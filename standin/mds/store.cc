/*
 * Keeps a sorted map of entries under one store-wide generation counter and answers conditional
 * writes, paged reads and change polls from it. Deletes and expiries do not erase an entry but
 * turn it into a tombstone with a new generation, so WatchRange finds removals by the same
 * comparison as writes. Both, like writes, go to the history through Record, which reads the entry
 * after its update. Compact erases the tombstones and raises the floor below which WatchRange
 * refuses to answer. Deadlines run on the caller's now_ms; the system clock only stamps history
 * records.
 */
#include "standin/mds/store.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace standin::mds {

namespace code = transport::code;
using transport::kItemDeleted;
using transport::kItemExpired;
using transport::kItemExpireOnMasterChange;

namespace {

int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 0 is the mark for "no deadline", which ExpireDue skips. Otherwise seconds become milliseconds:
// now_ms 5000 with ttl 3 gives 8000.
int64_t Deadline(int64_t now_ms, uint64_t ttl) {
  if (ttl == 0) return 0;
  // Absurd TTLs saturate instead of wrapping into the past.
  constexpr uint64_t kMaxTtl = uint64_t{1} << 40;
  return now_ms + static_cast<int64_t>(std::min(ttl, kMaxTtl)) * 1000;
}

// The state is not carried over: in a WatchRange reply a tombstone shows only by its Deleted and
// Expired flags, and it still brings its last value.
KvItem ToItem(const Entry& e) {
  KvItem it;
  it.key = e.key;
  it.value = e.value;
  it.generation = e.generation;
  it.ttl = e.ttl;
  it.flags = e.flags;
  return it;
}

}  // namespace

// Compares in the byte order the map uses, with the end excluded: key "b" is outside ["a", "b").
bool Store::InRange(const std::string& key, const std::string& start, const std::string& end) {
  return key >= start && (end.empty() || key < end);
}

// Call it after the entry is fully updated, since generation, flags and state are all read from
// it. A live entry is logged with flags 0 even when it carries ExpireOnMasterChange.
void Store::Record(const Entry& e) {
  history_.push_back(Change{e.generation, e.key, e.value,
                            e.live() ? 0u : (e.flags & (kItemDeleted | kItemExpired)), e.ttl,
                            WallNowNs()});
}

// Checks in a first pass and writes in a second. A key named twice is checked both times against
// the state before the request, then written twice under one generation, so its last value stays.
OpResult Store::Put(const std::vector<KvItem>& items, int64_t now_ms, RefuseMode mode) {
  OpResult r;
  for (const auto& it : items) {
    if (it.generation == 0) continue;
    auto e = entries_.find(it.key);
    bool live = e != entries_.end() && e->second.live();
    // A tombstone counts as absent, so "create only" brings a deleted key back. Generation 7
    // passes only for a live entry that is at 7.
    bool ok = it.generation == 1 ? !live : (live && e->second.generation == it.generation);
    if (!ok) {
      if (mode == RefuseMode::kGen0) {
        // The code stays 0 here, so the caller learns of the refusal only from the zero
        // generations, given for every item and not just the failing one.
        for (const auto& req : items) r.items.push_back(KvItem{req.key, "", 0, req.ttl, 0});
        return r;
      }
      r.code = code::kKvGenOutdated;
      return r;
    }
  }
  // Taken after the checks, so a refused request leaves the counter alone.
  const uint64_t gen = ++generation_;
  for (const auto& it : items) {
    // Creates the entry or revives its tombstone in place; every field is set below, so nothing of
    // the tombstone remains.
    Entry& e = entries_[it.key];
    e.key = it.key;
    e.value = it.value;
    e.generation = gen;
    e.ttl = it.ttl;
    // Only ExpireOnMasterChange is a property of a stored key; the other bits describe events.
    e.flags = it.flags & kItemExpireOnMasterChange;
    e.state = EntryState::kLive;
    e.deadline_ms = Deadline(now_ms, it.ttl);
    Record(e);
    r.items.push_back(KvItem{it.key, "", gen, it.ttl, e.flags});
  }
  return r;
}

OpResult Store::Get(const std::string& key, size_t budget) const {
  OpResult r;
  auto e = entries_.find(key);
  if (e == entries_.end() || !e->second.live()) {
    r.code = code::kNotFound;
    return r;
  }
  KvItem item = ToItem(e->second);
  if (transport::ItemWireSize(item) > budget) {
    r.code = code::kNoSpace;
    return r;
  }
  r.items.push_back(std::move(item));
  return r;
}

OpResult Store::GetRange(const std::string& start, const std::string& end, bool skip_equal,
                         size_t budget, size_t max_items) const {
  OpResult r;
  size_t used = 0;
  // With skip_equal the caller can pass the last key of a page as the next start without getting
  // that key twice.
  auto it = skip_equal ? entries_.upper_bound(start) : entries_.lower_bound(start);
  for (; it != entries_.end() && (end.empty() || it->first < end); ++it) {
    if (!it->second.live()) continue;
    KvItem item = ToItem(it->second);
    size_t size = transport::ItemWireSize(item);
    // With a budget of 100 and items of 40 bytes, the third would make 120, so two go out with
    // MoreData.
    if ((max_items != 0 && r.items.size() >= max_items) || used + size > budget) {
      // Only the budget can lead here: a non-zero max_items is never reached by an empty reply.
      if (r.items.empty()) {
        r.code = code::kNoSpace;
        return r;
      }
      r.flags |= transport::kFlagMoreData;
      return r;
    }
    used += size;
    r.items.push_back(std::move(item));
  }
  return r;
}

// Neither the generation nor the history changes, so watchers do not notice a renewal. A live key
// past its deadline can still be renewed until ExpireDue runs.
OpResult Store::KeepAlive(const KvItem& item, int64_t now_ms) {
  OpResult r;
  auto e = entries_.find(item.key);
  if (e == entries_.end() || !e->second.live()) {
    r.code = code::kNotFound;
    return r;
  }
  Entry& en = e->second;
  if (item.generation != 0 && item.generation != en.generation) {
    r.code = code::kKvGenOutdated;
    return r;
  }
  if (item.ttl != 0) en.ttl = item.ttl;
  en.deadline_ms = Deadline(now_ms, en.ttl);
  r.items.push_back(KvItem{en.key, "", en.generation, en.ttl, en.flags});
  return r;
}

// The first pass only checks, the second changes. Under kGen0 a generation mismatch is still
// answered with an error code; the mode matters only for a single missing key.
OpResult Store::Delete(const std::vector<KvItem>& items, RefuseMode mode) {
  OpResult r;
  const bool single = items.size() == 1;
  bool any = false;
  for (const auto& it : items) {
    auto e = entries_.find(it.key);
    bool live = e != entries_.end() && e->second.live();
    if (!live) {
      // Nothing to delete and nothing required: a no-op (generation 0 in the reply), which the
      // single Delete of the client reports as not found.
      if (it.generation == 0) continue;
      if (single) {
        if (mode == RefuseMode::kGen0) {
          r.items.push_back(KvItem{it.key, "", 0, 0, 0});
          return r;
        }
        r.code = code::kNotFound;
        return r;
      }
      r.code = code::kKvGenOutdated;
      return r;
    }
    if (it.generation != 0 && it.generation != e->second.generation) {
      r.code = code::kKvGenOutdated;
      return r;
    }
    any = true;
  }
  // A request that changes nothing makes no generation.
  const uint64_t gen = any ? ++generation_ : 0;
  // Entries are looked up again, so a key named twice is deleted at its first mention and answered
  // with generation 0 at the second.
  for (const auto& it : items) {
    auto e = entries_.find(it.key);
    if (e == entries_.end() || !e->second.live()) {
      r.items.push_back(KvItem{it.key, "", 0, 0, 0});
      continue;
    }
    Entry& en = e->second;
    en.state = EntryState::kDeleted;
    en.generation = gen;
    en.flags = kItemDeleted;
    en.deadline_ms = 0;
    Record(en);
    r.items.push_back(KvItem{it.key, "", gen, 0, 0});
  }
  return r;
}

// Tombstones count as changes too. The floor is not looked at here; WatchRange does that.
bool Store::HasChanges(const std::string& start, const std::string& end, uint64_t from) const {
  for (auto it = entries_.lower_bound(start); it != entries_.end(); ++it) {
    if (!end.empty() && it->first >= end) break;
    if (it->second.generation > from) return true;
  }
  return false;
}

OpResult Store::WatchRange(const std::string& start, const std::string& end, uint64_t from,
                           size_t budget) const {
  OpResult r;
  // Compact drops tombstones up to the floor, so a reader from below it could miss a deletion. A
  // reader exactly at the floor has missed nothing.
  if (from < floor_) {
    r.code = code::kKvGenOutdated;
    return r;
  }
  std::vector<const Entry*> changed;
  for (auto it = entries_.lower_bound(start); it != entries_.end(); ++it) {
    if (!end.empty() && it->first >= end) break;
    if (it->second.generation > from) changed.push_back(&it->second);
  }
  // The entries arrive in key order, and a stable sort keeps that order within one generation.
  std::stable_sort(changed.begin(), changed.end(),
                   [](const Entry* a, const Entry* b) { return a->generation < b->generation; });
  size_t used = 0;
  for (size_t i = 0; i < changed.size();) {
    // One generation's items go together or not at all.
    size_t j = i, group = 0;
    // Generations 5, 5, 6 with 60 bytes for the two 5s, 50 for the 6 and a budget of 100: both 5s
    // go out and the 6 waits. Splitting the 5s would lose one, as the next call asks for
    // generations above 5.
    for (; j < changed.size() && changed[j]->generation == changed[i]->generation; j++) {
      group += sizeof(transport::KvItemHdr) + changed[j]->key.size() + changed[j]->value.size();
    }
    if (used + group > budget) {
      if (r.items.empty()) r.code = code::kNoSpace;
      break;
    }
    for (; i < j; i++) r.items.push_back(ToItem(*changed[i]));
    used += group;
  }
  if (r.code != 0) r.items.clear();
  return r;
}

// The caller passes a fresh generation, without which watchers would not see the expiry. Value and
// ttl stay on the tombstone.
void Store::Expire(Entry& e, uint64_t gen) {
  e.state = EntryState::kExpired;
  e.generation = gen;
  e.flags = kItemExpired | kItemDeleted;
  e.deadline_ms = 0;
  Record(e);
}

size_t Store::ExpireDue(int64_t now_ms) {
  size_t n = 0;
  for (auto& [key, e] : entries_) {
    // The deadline itself counts as passed: 8000 expires at now_ms 8000. Each key gets a
    // generation of its own, in key order, unlike the keys of one Delete.
    if (e.live() && e.deadline_ms != 0 && e.deadline_ms <= now_ms) {
      Expire(e, ++generation_);
      n++;
    }
  }
  return n;
}

bool Store::ExpireKey(const std::string& key) {
  auto e = entries_.find(key);
  if (e == entries_.end() || !e->second.live()) return false;
  Expire(e->second, ++generation_);
  return true;
}

size_t Store::ExpireOnMasterChange() {
  size_t n = 0;
  for (auto& [key, e] : entries_) {
    if (e.live() && (e.flags & kItemExpireOnMasterChange) != 0) {
      Expire(e, ++generation_);
      n++;
    }
  }
  return n;
}

// No entry is newer than generation_, so with the floor raised to it every tombstone goes. Live
// entries and the history stay.
void Store::Compact() {
  floor_ = generation_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.live() && it->second.generation <= floor_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Scans the whole log, which Compact does not shorten, so deletions remain visible here after
// their tombstones are gone. An empty prefix matches every key.
std::vector<Change> Store::History(const std::string& prefix, uint64_t since) const {
  std::vector<Change> out;
  for (const auto& c : history_) {
    if (c.generation > since && c.key.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  }
  return out;
}

}  // namespace standin::mds
