/*
 * Watches heartbeat keys under a prefix of the key-value store and turns their changes into events
 * per node. Watch and WatchAll read the existing keys into the cache before they return, then
 * start a task that delivers the first events ahead of live changes. Apply updates the cache,
 * which holds a primary and at most one secondary key per node, and decides which events a change
 * yields. The cache is shared with its readers under mu_. A null event reports a failed watch; the
 * closed event queue marks the end of the task.
 */
#include "tolmar2/pkg/heartbeat/heartbeat.h"

#include <re2/re2.h>

#include <cstdio>

#include "base/process.h"
#include "base/sprintf.h"
#include "tolmar2/pkg/instrumentation/instrumentation.h"

namespace tolmar2::heartbeat {

namespace {

std::unique_ptr<re2::RE2> Compile(const std::string& pattern) {
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  // RE2 reports a bad pattern through ok() rather than by throwing, so it must be checked before
  // the first match.
  if (!re->ok()) {
    // Locator patterns are made by code, not by outside input.
    std::string msg = "heartbeat: invalid key pattern " + base::Quote(pattern) + ": " + re->error();
    std::fprintf(stderr, "%s\n", msg.c_str());
    base::AbortTask(msg);
  }
  return re;
}

// The local node's keys: "<prefix>/<client id>/heartbeat" with prefix "/ha/client/<node id>".
class nodeLocator : public Locator {
 public:
  // Each initializer uses the member before it, and members are initialized in the order of their
  // declaration, so that order must stay.
  explicit nodeLocator(std::string node_id)
      : nodeId_(std::move(node_id)),
        prefix_("/ha/client/" + nodeId_),
        re_(Compile(base::Sprintf("^%s/([[:alnum:]]+)/%s$", prefix_, "heartbeat"))) {}
  ParseResult Parse(const std::string& key, const std::string&) const override {
    ParseResult r;
    // For node n1 the key /ha/client/n1/c7/heartbeat gives client id c7; the node id is not
    // captured but filled in from nodeId_.
    r.ok = re2::RE2::FullMatch(key, *re_, &r.client_id);
    if (r.ok) r.node_id = nodeId_;
    return r;
  }
  std::string Prefix() const override { return prefix_; }

 private:
  std::string nodeId_;
  std::string prefix_;
  std::unique_ptr<re2::RE2> re_;
};

EventPtr MakeEvent(Status s, const std::string& node, const std::string& client) {
  return std::make_shared<const Event>(Event{s, node, client});
}

}  // namespace

std::string String(Status s) {
  switch (s) {
    case NotFound:
      return "NotFound";
    case Ok:
      return "Ok";
    case Lost:
      return "Lost";
  }
  // Reached for a value outside the enumeration.
  return "Undefined";
}

CacheEntry& CacheEntry::operator=(const CacheEntry& o) {
  if (this == &o) return *this;
  Key = o.Key;
  Status = o.Status;
  ClientId = o.ClientId;
  // Copies the secondary into an object of its own, so the two entries share nothing. One level is
  // enough, as Apply never gives a secondary entry a secondary.
  Secondary = o.Secondary ? std::make_unique<CacheEntry>(o.Secondary->Key, o.Secondary->Status,
                                                         o.Secondary->ClientId)
                          : nullptr;
  return *this;
}

bool MatchExisting(const CacheEntry* e, const std::string& key) {
  return e && e->Key == key && e->Status == Ok;
}

// True for a node never seen and for one whose last key expired or was deleted: the next put then
// starts afresh, and a removal concerns no key in use.
bool MatchNew(const CacheEntry* e) { return !e || e->Status != Ok; }

MountClientLocator::MountClientLocator(std::string prefix, std::string suffix)
    : prefix_(std::move(prefix)),
      re_(Compile(base::Sprintf("^%s/([[:alnum:]]+)/([[:alnum:]]+)/%s$", prefix_, suffix))) {}

MountClientLocator::~MountClientLocator() = default;

ParseResult MountClientLocator::Parse(const std::string& key, const std::string&) const {
  ParseResult r;
  // With prefix /ha/client and suffix heartbeat, /ha/client/n1/c7/heartbeat gives n1 and c7. An id
  // that is empty or holds a dash does not match.
  r.ok = re2::RE2::FullMatch(key, *re_, &r.node_id, &r.client_id);
  if (!r.ok) r = ParseResult{};
  return r;
}

std::shared_ptr<MountClientLocator> NewMountClientLocator(std::string prefix, std::string suffix) {
  return std::make_shared<MountClientLocator>(std::move(prefix), std::move(suffix));
}

std::shared_ptr<const Locator> DefaultLocator() {
  // Built on the first call and then shared, so the pattern is compiled once.
  static const std::shared_ptr<const Locator> locator =
      NewMountClientLocator("/ha/client", "heartbeat");
  return locator;
}

Watcher::Watcher(const logging::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : events_(std::make_shared<base::Chan<EventPtr>>(0)),
      client_(std::move(client)),
      log_(logging::NewComponentWithInitMsg("heartbeat_watcher", this, ctx)) {
  // A context of its own lets Close end the task while the caller's context lives on.
  auto [c, cancel] = logging::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

Watcher::~Watcher() {
  cancel_();
  // The task works on this object's members, so it must be over before they go.
  task_.Join();
}

Watcher& Watcher::Instrument() {
  instrument_ = true;
  return *this;
}

// Holds back the events for keys found at the start. The NotFound of Watch is still sent, and
// instrumentation still sees the initial keys. Like the other options, set it before the watch
// starts, as the task reads it without a lock.
Watcher& Watcher::WithoutInitialEvents() {
  noInitialEvents_ = true;
  return *this;
}

Watcher& Watcher::WithHeartbeatLocator(std::shared_ptr<const Locator> locator) {
  locator_ = std::move(locator);
  return *this;
}

base::Result<std::vector<EventPtr>> Watcher::Start() {
  log_ = log_.WithField("key", locator_->Prefix());
  // w_ stays set after a failed start too, so a Watcher serves for one attempt and a retry needs a
  // new object.
  if (w_) log_.Panicf("already started");
  w_ = client_->NewWatcher(ctx_);
  keyvalue::GetAndWatchResult r = w_->GetAndWatch(locator_->Prefix(), {keyvalue::WithPrefix()});
  if (r.err) {
    log_.WithError(r.err).Errorf(
        "cannot get initial state due to an error in the key-value store client");
    return {{}, r.err};
  }
  keyEvents_ = r.events;
  // Sorting makes the choice of the primary key independent of the order in which the store
  // returned the keys.
  r.result.Sort();
  std::vector<EventPtr> initial;
  std::lock_guard lock(mu_);
  for (const auto& kv : r.result.Kvs) {
    ParseResult p = locator_->Parse(kv.Key, kv.Value);
    if (!p.ok) {
      log_.WithField("key", kv.Key).Warningf("key has invalid format, ignoring it");
      continue;
    }
    auto it = cache_.find(p.node_id);
    if (it == cache_.end()) {
      log_.WithField("key", kv.Key)
          .WithField("node_id", p.node_id)
          .Debugf("found primary heartbeat key");
      cache_.emplace(p.node_id, CacheEntry(kv.Key, Ok, p.client_id));
      initial.push_back(MakeEvent(Ok, p.node_id, p.client_id));
    } else {
      log_.WithField("key", kv.Key)
          .WithField("node_id", p.node_id)
          .Debugf("found secondary heartbeat key");
      // No event, as the node is already reported. There is one slot: with keys a, b and c in this
      // order, a is primary, c is secondary and b is no longer tracked.
      it->second.Secondary = std::make_unique<CacheEntry>(kv.Key, Ok, p.client_id);
    }
  }
  return {std::move(initial), nullptr};
}

base::Error Watcher::Watch() {
  local_node_id_ = client_->GetNodeId();
  if (!locator_) locator_ = std::make_shared<nodeLocator>(local_node_id_);
  auto [initial, err] = Start();
  if (err) return err;
  // Must be read before the task starts, since the task clears the cache when it ends.
  bool missing = GetCache().empty();
  log_.Debugf("start");
  task_.Start(
      "hb_watcher",
      [this, initial = std::move(initial), missing](const base::Context& ctx) mutable {
        Run(ctx, std::move(initial), missing);
      },
      ctx_);
  return nullptr;
}

base::Error Watcher::WatchAll() {
  if (!locator_) locator_ = DefaultLocator();
  auto [initial, err] = Start();
  if (err) return err;
  log_.Debugf("start");
  task_.Start(
      "hb_watcher",
      [this, initial = std::move(initial)](const base::Context& ctx) mutable {
        // No single node is expected here, so an empty prefix yields no NotFound.
        Run(ctx, std::move(initial), false);
      },
      ctx_);
  return nullptr;
}

// Waits until the reader takes the event, as the queue has capacity 0; false means that the task
// should end.
bool Watcher::Deliver(const base::Context& ctx, EventPtr ev) {
  return events_->Send(std::move(ev), ctx) == base::ChanStatus::kOk;
}

void Watcher::Hook(const EventPtr& ev) {
  // The null event that reports a failure names no node.
  if (!instrument_ || !ev) return;
  switch (ev->Status) {
    case NotFound:
      instrumentation::SetNodeOffline(ev->NodeId);
      break;
    case Ok:
      instrumentation::SetNodeOnline(ev->NodeId);
      break;
    case Lost:
      instrumentation::IncHeartbeatExpirations(ev->NodeId);
      break;
  }
}

void Watcher::Run(const base::Context& ctx, std::vector<EventPtr> initial, bool local_missing) {
  // Runs as a nested function so that each return in it leads to the clean-up below.
  [&] {
    if (local_missing) {
      log_.Infof("local node heartbeat is not found");
      if (!Deliver(ctx, MakeEvent(NotFound, local_node_id_, ""))) return;
    }
    for (const auto& ev : initial) {
      if (!noInitialEvents_ && !Deliver(ctx, ev)) return;
      Hook(ev);
    }
    for (;;) {
      auto r = keyEvents_->Recv(ctx);
      if (r.status == base::ChanStatus::kCancelled) return;
      if (!r.ok()) {
        // A queue closed without a final error is a failure of the key watch as well.
        Deliver(ctx, nullptr);
        return;
      }
      const keyvalue::KeyWatchEvent& ev = *r.value;
      if (ev.Type == keyvalue::WatchError) {
        // A cancelled watch is an ordinary stop: the queue closes without a null event, and the
        // reader can tell it from a failure.
        if (base::Is(ev.Error, base::ErrCanceled) ||
            base::Is(ev.Error, base::ErrDeadlineExceeded)) {
          log_.Debugf("exiting since key watcher is cancelled");
        } else {
          Deliver(ctx, nullptr);
        }
        return;
      }
      // Apply has changed the cache and released mu_ by now, so a reader may call GetCacheEntry on
      // receiving the event and finds the new state.
      for (auto& out : Apply(ev)) {
        if (!Deliver(ctx, out)) return;
        Hook(out);
      }
    }
  }();
  events_->Close();
  w_->Close();
  client_.reset();
  {
    std::lock_guard lock(mu_);
    cache_.clear();
  }
  log_.Debugf("stop");
}

std::vector<EventPtr> Watcher::Apply(const keyvalue::KeyWatchEvent& ev) {
  // Without a key there is no node to look up.
  if (!ev.KV) return {};
  const std::string& key = ev.KV->Key;
  ParseResult p = locator_->Parse(key, ev.KV->Value);
  if (!p.ok) {
    log_.WithField("key", key).Warningf("key has invalid format, ignoring it");
    return {};
  }
  base::Entry l = log_.WithField("key", key).WithField("node_id", p.node_id);
  std::lock_guard lock(mu_);
  auto it = cache_.find(p.node_id);
  CacheEntry* e = it == cache_.end() ? nullptr : &it->second;
  if (ev.Type == keyvalue::KeyPut) {
    // The first key of a node without a live one becomes its primary; a replaced Lost or NotFound
    // entry is reported as Ok again.
    if (MatchNew(e)) {
      l.Infof("using key as a heartbeat key");
      cache_[p.node_id] = CacheEntry(key, Ok, p.client_id);
      return {MakeEvent(Ok, p.node_id, p.client_id)};
    }
    // The client in use has written its key again, which changes nothing for the reader.
    if (p.client_id == e->ClientId) return {};
    if (!e->Secondary) {
      l.Debugf("using key as a secondary key");
    } else {
      log_.WithField("old_key", e->Secondary->Key)
          .WithField("new_key", key)
          .WithField("node_id", p.node_id)
          .Debugf("replacing secondary key");
    }
    e->Secondary = std::make_unique<CacheEntry>(key, Ok, p.client_id);
    return {};
  }
  if (ev.Type != keyvalue::KeyDeleted && ev.Type != keyvalue::KeyExpired) return {};
  const char* name = ev.Type == keyvalue::KeyDeleted ? "deleted" : "expired";
  l = l.WithField("event", name);
  if (MatchNew(e)) {
    l.Warningf("event for a heartbeat key, which is not used for node");
    return {};
  }
  if (e->Secondary && e->Secondary->Key == key) {
    l.Debugf("secondary key event");
    // The primary is still alive, so the node stays Ok and no event is sent.
    e->Secondary.reset();
    return {};
  }
  if (e->Key != key) {
    l.Warningf("event for a heartbeat key, which is not used for node");
    return {};
  }
  l.Infof("heartbeat key event");
  if (e->Secondary) {
    log_.WithField("primary_key", key)
        .WithField("secondary_key", e->Secondary->Key)
        .WithField("event", name)
        .WithField("node_id", p.node_id)
        .Debugf("replacing primary key with secondary key on event");
    std::string old_client = e->ClientId;
    // Built as a separate entry first, because assigning to *e destroys the secondary from which
    // these values come.
    CacheEntry next(e->Secondary->Key, e->Secondary->Status, e->Secondary->ClientId);
    *e = std::move(next);
    // With primary a and secondary b, the loss of a gives Lost for the client of a and then Ok for
    // that of b. A deleted a is reported as Lost too, not as NotFound.
    return {MakeEvent(Lost, p.node_id, old_client), MakeEvent(Ok, p.node_id, e->ClientId)};
  }
  if (ev.Type == keyvalue::KeyDeleted) {
    *e = CacheEntry("", NotFound, "");
    // The entry stays in the cache without a key, whereas an expired one below keeps its key and
    // client id.
    return {MakeEvent(NotFound, p.node_id, "")};
  }
  e->Status = Lost;
  return {MakeEvent(Lost, p.node_id, e->ClientId)};
}

// Returns after the task's clean-up, so the cache is empty from then on.
void Watcher::Close() {
  cancel_();
  task_.Join();
}

std::map<std::string, CacheEntry> Watcher::GetCache() {
  std::lock_guard lock(mu_);
  // Returns a copy, which the caller may read without the lock.
  return cache_;
}

std::optional<CacheEntry> Watcher::GetCacheEntry(const std::string& node_id) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(node_id);
  // No value means that no heartbeat of the node is on record; an expired or deleted one still has
  // an entry, with its status.
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolmar2::heartbeat
