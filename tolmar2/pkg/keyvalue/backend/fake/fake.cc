/*
 * Keys live in an ordered map; a write, delete or expiry takes the next generation under
 * storeLock_, copies the entry, releases that lock and then hands the copy to notifyWatchers,
 * which queues an event for the matching watchers under watchersLock_. Removed keys stay in the
 * map as tombstones, so a later watch can replay the removal. Membership is separate state under
 * its own mutex, and its setters send a clone of the whole list to the registered member watchers.
 * Deliveries can block on a full queue while a lock is held, so a watcher's Close has to cancel
 * its context before it takes that lock to unregister.
 */
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

#include <algorithm>

#include "base/sprintf.h"

namespace tolmar2::keyvalue::backend::fake {

namespace {

// compare clamps the length to s, so a key shorter than the prefix is unequal and nothing throws.
// An empty prefix matches any key, and no separator is needed: "/p" also matches "/pq".
bool HasPrefix(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class keepalive : public Keepalive {
 public:
  // Nothing sends on this channel; it exists so that callers can select on it.
  keepalive() : errorch_(std::make_shared<base::Chan<base::Error>>(0)) {}
  ErrorChan Error() override { return errorch_; }
  // Accepts any value and leaves the recorded TTL as NewKeepalive wrote it.
  base::Error SetTTL(std::chrono::nanoseconds) override { return nullptr; }
  void Stop() override {}

 private:
  ErrorChan errorch_;
};

}  // namespace

// A key watcher. Its own scope ends at Close, so that a delivery waiting for room in its queue
// never holds up the store for good.
class KV::watcher : public keyvalue::Watcher, public std::enable_shared_from_this<watcher> {
 public:
  // The watcher shares ownership of the store. Once Watch registers it, the store holds the
  // watcher too, and Close is what breaks that cycle.
  explicit watcher(std::shared_ptr<fake::KV> client)
      : client_(std::move(client)),
        eventch_(std::make_shared<base::Chan<KeyWatchEvent>>(kQueueCapacity)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~watcher() override { cancel_(); }

  void Close() override {
    // Cancel comes first: notifyWatchers may hold watchersLock_ while it waits for room in this
    // queue, and Unregister would then wait for the same lock.
    cancel_();
    client_->Unregister(this);
  }
  // The same options steer the read and the watch. Without a generation in them Watch replays
  // nothing, so the entries in the result do not come again as events.
  GetAndWatchResult GetAndWatch(const std::string& key,
                                const std::vector<KVOption>& opts) override {
    KVOperation op;
    op.ApplyOptions(opts);
    RangeResult r = client_->Read(key, op);
    return {std::move(r), Watch(key, opts), nullptr};
  }
  KeyEventChan Watch(const std::string& key, const std::vector<KVOption>& opts) override {
    // shared_from_this needs a watcher owned by a shared_ptr, which NewWatcher provides.
    return client_->Watch(shared_from_this(), key, opts);
  }

 private:
  friend class fake::KV;
  std::shared_ptr<fake::KV> client_;
  // The key and prefix flag are written by KV::Watch and read by notifyWatchers, both under
  // watchersLock_.
  std::string key_;
  bool prefix_ = false;
  KeyEventChan eventch_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

KeyWatchEvent KV::Event(const std::string& key, const entry& e) {
  KeyWatchEvent ev;
  switch (e.status) {
    case entryOK:
      ev.Type = KeyPut;
      break;
    case entryDeleted:
      ev.Type = KeyDeleted;
      break;
    case entryExpired:
      ev.Type = KeyExpired;
      break;
  }
  // A tombstone keeps its last value, so a delete event carries that value together with the
  // generation of the delete. A member table can thus still decode which node went away.
  ev.KV = KeyValue{e.generation, key, e.value, e.ttl, {}};
  return ev;
}

RangeResult KV::Read(const std::string& key, const KVOperation& op) {
  std::lock_guard lock(storeLock_);
  RangeResult r;
  // This is the generation of the whole store, set even when no key is found, so a caller can
  // start a watch from it.
  r.Generation = generation_;
  if (op.Prefix) {
    // Keys sharing a prefix are neighbours in the sorted map. The scan starts at the first key not
    // below the prefix and ends at the first one without it.
    for (auto it = store_.lower_bound(key); it != store_.end() && HasPrefix(it->first, key); ++it) {
      if (it->second.status == entryOK) {
        r.Kvs.push_back(
            KeyValue{it->second.generation, it->first, it->second.value, it->second.ttl, {}});
      }
    }
  } else if (auto it = store_.find(key); it != store_.end() && it->second.status == entryOK) {
    r.Kvs.push_back(KeyValue{it->second.generation, key, it->second.value, it->second.ttl, {}});
  }
  return r;
}

// A missing or removed key is no error; the result then has an empty Kvs.
base::Result<RangeResult> KV::Get(const logging::Context& ctx, const std::string& key,
                                  const std::vector<KVOption>& opts) {
  if (auto err = ctx.Err()) return {{}, err};
  KVOperation op;
  op.ApplyOptions(opts);
  return {Read(key, op), nullptr};
}

base::Error KV::Put(const logging::Context& ctx, const std::string& key, const std::string& value,
                    const std::vector<KVOption>& opts) {
  if (auto err = ctx.Err()) return err;
  KVOperation op;
  op.ApplyOptions(opts);
  return put(key, value, op);
}

// Put and NewKeepalive both write through here. The conditions are checked before generation_
// moves, so a rejected write changes nothing and notifies nobody.
base::Error KV::put(const std::string& key, const std::string& value, const KVOperation& op) {
  entry copy;
  {
    std::lock_guard lock(storeLock_);
    auto it = store_.find(key);
    // A tombstone counts as absent, so Create succeeds on a deleted key and ItemGeneration is not
    // compared there.
    bool live = it != store_.end() && it->second.status == entryOK;
    if (live && op.Create) return base::NewError("key already exists");
    // Zero means no condition. With the key live at generation 2, a condition of 1 is refused and
    // 2 passes.
    if (live && op.ItemGeneration != 0 && op.ItemGeneration != it->second.generation) {
      return base::Errorf("stored generation (%d) differs from the provided one (%d)",
                          it->second.generation, op.ItemGeneration);
    }
    ++generation_;
    entry& e = store_[key];
    // Starting afresh drops the TTL left in a tombstone. A live key keeps its entry, and so its
    // TTL, when the new write brings none.
    if (!live) e = entry{};
    e.status = entryOK;
    e.generation = generation_;
    e.value = value;
    if (op.TTL != std::chrono::nanoseconds::zero()) {
      e.ttl = op.TTL;
      ttl_[key] = op.TTL;
    }
    copy = e;
  }
  // The copy lets delivery run without storeLock_, so reads go on while a full queue holds up this
  // writer.
  notifyWatchers(key, copy);
  return nullptr;
}

base::Error KV::Delete(const logging::Context& ctx, const std::string& key,
                       const std::vector<KVOption>& opts) {
  if (auto err = ctx.Err()) return err;
  KVOperation op;
  op.ApplyOptions(opts);
  entry copy;
  {
    std::lock_guard lock(storeLock_);
    auto it = store_.find(key);
    // A missing key is a success that takes no generation and sends no event.
    if (it == store_.end()) return nullptr;
    // The condition applies to live keys. Deleting a tombstone again passes and counts as a
    // further change with its own generation.
    if (it->second.status == entryOK && op.ItemGeneration != 0 &&
        op.ItemGeneration != it->second.generation) {
      return base::Errorf("stored e generation (%d) differs from the provided one (%d)",
                          it->second.generation, op.ItemGeneration);
    }
    ++generation_;
    it->second.generation = generation_;
    // The entry stays in the map so that a prefix watch from an older generation can replay the
    // removal.
    it->second.status = entryDeleted;
    ttl_.erase(key);
    copy = it->second;
  }
  notifyWatchers(key, copy);
  return nullptr;
}

// A tombstone can expire as well: it gets a new generation, and its event type changes from
// deleted to expired.
void KV::Expire(const std::string& key) {
  entry copy;
  {
    std::lock_guard lock(storeLock_);
    ttl_.erase(key);
    auto it = store_.find(key);
    if (it == store_.end()) return;
    ++generation_;
    it->second.generation = generation_;
    it->second.status = entryExpired;
    copy = it->second;
  }
  notifyWatchers(key, copy);
}

uint64_t KV::Generation() const {
  std::lock_guard lock(storeLock_);
  return generation_;
}

std::chrono::nanoseconds KV::RecordedTTL(const std::string& key) const {
  std::lock_guard lock(storeLock_);
  auto it = ttl_.find(key);
  return it == ttl_.end() ? std::chrono::nanoseconds::zero() : it->second;
}

base::Result<std::shared_ptr<Keepalive>> KV::NewKeepalive(const logging::Context& ctx,
                                                          const std::string& key,
                                                          std::chrono::nanoseconds ttl) {
  if (auto err = ctx.Err()) return {nullptr, err};
  KVOperation op;
  op.TTL = ttl;
  // The write carries no conditions, so it replaces the value of a live key. A zero ttl leaves an
  // earlier TTL in place.
  if (auto err = put(key, "", op)) return {nullptr, err};
  return {std::make_shared<keepalive>(), nullptr};
}

std::shared_ptr<keyvalue::Watcher> KV::NewWatcher(const logging::Context&) {
  return std::make_shared<watcher>(shared_from_this());
}

void KV::notifyWatchers(const std::string& key, const entry& e) {
  // The lock is held across the sends, so one full queue delays the other watchers until it has
  // room or its watcher closes.
  std::lock_guard lock(watchersLock_);
  for (const auto& w : watchers_) {
    if (w->key_ == key || (w->prefix_ && HasPrefix(key, w->key_))) {
      w->eventch_->Send(Event(key, e), w->ctx_);
    }
  }
}

// The two locks are taken one after the other and not nested, here as in the writers, so their
// order cannot deadlock.
KeyEventChan KV::Watch(const std::shared_ptr<watcher>& w, const std::string& key,
                       const std::vector<KVOption>& opts) {
  KVOperation op;
  op.ApplyOptions(opts);
  {
    std::lock_guard lock(watchersLock_);
    // A watcher serves one watch; a second call only returns its queue.
    if (std::find(watchers_.begin(), watchers_.end(), w) != watchers_.end()) return w->eventch_;
    w->key_ = key;
    w->prefix_ = op.Prefix;
    // Registration precedes the replay so that a change made in between is not lost; it may
    // instead arrive twice, once from notifyWatchers and once from the replay.
    watchers_.push_back(w);
  }
  std::lock_guard lock(storeLock_);
  if (op.Prefix && op.StorageGeneration != 0) {
    for (auto it = store_.lower_bound(key); it != store_.end() && HasPrefix(it->first, key); ++it) {
      // Strictly newer: from generation 5, an entry at 5 is skipped and one at 6 is sent.
      // Tombstones are included, a key yields its latest state alone, and events come in key
      // order, not generation order.
      if (it->second.generation > op.StorageGeneration) {
        w->eventch_->Send(Event(it->first, it->second), w->ctx_);
      }
    }
  } else if (!op.Prefix && op.ItemGeneration != 0) {
    // A nonzero ItemGeneration merely asks for the current state; its value is not compared, and a
    // tombstone is sent too.
    if (auto it = store_.find(key); it != store_.end()) {
      w->eventch_->Send(Event(key, it->second), w->ctx_);
    }
  }
  return w->eventch_;
}

void KV::Unregister(const watcher* w) {
  std::lock_guard lock(watchersLock_);
  auto it = std::find_if(watchers_.begin(), watchers_.end(),
                         [w](const std::shared_ptr<watcher>& x) { return x.get() == w; });
  // An unknown watcher is ignored, so Close may be called repeatedly or without a Watch.
  if (it != watchers_.end()) watchers_.erase(it);
}

// A member watcher; like the key watcher, its Close ends a delivery waiting for room.
class Infrastructure::memberWatcher : public keyvalue::MemberWatcher,
                                      public std::enable_shared_from_this<memberWatcher> {
 public:
  explicit memberWatcher(std::shared_ptr<fake::Infrastructure> client)
      : client_(std::move(client)),
        eventch_(std::make_shared<base::Chan<MemberEvent>>(kQueueCapacity)),
        errorch_(std::make_shared<base::Chan<base::Error>>(0)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~memberWatcher() override { cancel_(); }

  MemberEventChan Chan() override { return eventch_; }
  void Close() override {
    // Store may be waiting on this watcher's queue with mu_ held, so the cancel has to precede
    // Unregister.
    cancel_();
    client_->Unregister(this);
  }
  ErrorChan Error() override { return errorch_; }
  base::Error Watch() override {
    std::lock_guard lock(client_->mu_);
    // Registering and sending the current membership under one lock lets no SetMembers slip in
    // between: the first event is the state at registration, even if empty.
    client_->memberWatchers_.push_back(shared_from_this());
    eventch_->Send(client_->members_.Clone(), ctx_);
    return nullptr;
  }

 private:
  friend class fake::Infrastructure;
  std::shared_ptr<fake::Infrastructure> client_;
  MemberEventChan eventch_;
  ErrorChan errorch_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

base::Result<std::string> Infrastructure::GetMaster(const logging::Context& ctx) {
  if (auto err = ctx.Err()) return {"", err};
  std::lock_guard lock(mu_);
  for (const auto& m : members_.Members) {
    if (m.Status == MemberStatusLeader) return {m.NodeId, nullptr};
  }
  return {"", nullptr};
}

std::shared_ptr<keyvalue::MemberWatcher> Infrastructure::NewMemberWatcher(const logging::Context&) {
  return std::make_shared<memberWatcher>(shared_from_this());
}

std::string Infrastructure::GetNodeId() {
  std::lock_guard lock(mu_);
  return nodeId_;
}

std::string Infrastructure::GetNodeAddress() {
  std::lock_guard lock(mu_);
  return nodeAddress_;
}

void Infrastructure::SetNode(std::string id, std::string address) {
  std::lock_guard lock(mu_);
  nodeId_ = std::move(id);
  nodeAddress_ = std::move(address);
}

void Infrastructure::SetMembers(const std::vector<Member>& members) {
  std::lock_guard lock(mu_);
  // The argument goes in with epoch 0. The epoch is raised before Store so that the snapshot sent
  // out already carries the new number.
  if (members_.Diff(MemberEvent{0, members}).LeaderChange().changed) ++members_.Epoch;
  Store(members);
}

void Infrastructure::SetMembersAndEpoch(const std::vector<Member>& members) {
  std::lock_guard lock(mu_);
  ++members_.Epoch;
  Store(members);
}

// The caller holds mu_. The list is replaced, not merged, so a member left out is gone.
void Infrastructure::Store(const std::vector<Member>& members) {
  members_.Members.clear();
  for (const auto& m : members) members_.Members.push_back(m.Clone());
  for (const auto& w : memberWatchers_) w->eventch_->Send(members_.Clone(), w->ctx_);
}

MemberEvent Infrastructure::Members() {
  std::lock_guard lock(mu_);
  return members_.Clone();
}

void Infrastructure::Unregister(const memberWatcher* w) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(memberWatchers_.begin(), memberWatchers_.end(),
                         [w](const std::shared_ptr<memberWatcher>& x) { return x.get() == w; });
  if (it != memberWatchers_.end()) memberWatchers_.erase(it);
}

config::Backend Client::Config() {
  config::Backend b;
  b.Fake = true;
  return b;
}

// KV and Infrastructure hand out shared_from_this to their watchers, so they have to be created
// through shared_ptr.
std::shared_ptr<KV> NewKV() { return std::make_shared<KV>(); }
std::shared_ptr<Infrastructure> NewInfrastructure() { return std::make_shared<Infrastructure>(); }
std::shared_ptr<Client> NewClient() {
  return std::make_shared<Client>(NewKV(), NewInfrastructure());
}

}  // namespace tolmar2::keyvalue::backend::fake
