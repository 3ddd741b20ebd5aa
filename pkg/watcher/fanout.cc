#include "pkg/watcher/fanout.h"

#include <algorithm>
#include <utility>

#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace watcher {

// One watcher's share. Guarded by the fanout's mu_ but for the constant fields.
struct Fanout::Sub {
  Sub(std::string p, Responder r, Strand* s)
      : prefix(std::move(p)), responder(std::move(r)), strand(s) {}
  const std::string prefix;
  const Responder responder;
  // The watcher's; cleared when the subscription ends, before the strand goes.
  Strand* strand;
  bool open = false;
  bool closed = false;
  // An item of the strand will take what waits.
  bool scheduled = false;
  // The storage generation of the last change set that brought something.
  uint64_t generation = 0;
  // The generation the subscriber's read is consistent at, once it returned: records no newer
  // are in the read already.
  bool read = false;
  uint64_t read_generation = 0;
  // What waits, in generation order, one record per key.
  std::vector<Pending> pending;
};

Fanout::Fanout(WorkPool& pool, std::vector<std::string> roots, Reader reader)
    : pool_(pool), roots_(std::move(roots)), reader_(std::move(reader)) {}

Fanout::~Fanout() {
  base::MutexLock lock(mu_);
  core::BugOn(!subs_.empty(), "%d watchers left on a fanout", subs_.size());
}

bool Fanout::UnderRoots(std::string_view key) const {
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const std::string& root) { return key.starts_with(root); });
}

void Fanout::Begin(const kvstore::KVList& read) {
  base::MutexLock lock(mu_);
  for (const auto& kv : read) passed_ = std::max(passed_, kv->Generation);
}

void Fanout::Dispatch(const kvstore::WatchResponse& resp) {
  base::MutexLock lock(mu_);
  const uint64_t passed = passed_;
  for (const auto& kv : resp.KVs) {
    passed_ = std::max(passed_, kv->Generation);
    if (!UnderRoots(kv->Key)) continue;
    // Found by reading again: gone at the latest by the change set's generation.
    const uint64_t at =
        kv->Gone() && kv->Generation <= passed ? resp.StorageGeneration : kv->Generation;
    for (const auto& sub : subs_) {
      if (!kv->Key.starts_with(sub->prefix)) continue;
      // The read holds it, or holds what came after it (a deletion's re-creation).
      if (sub->read && at <= sub->read_generation) continue;
      // A key's older record that still waits goes: the newer one takes its place at the end.
      auto& pending = sub->pending;
      auto same = std::find_if(pending.rbegin(), pending.rend(),
                               [&](const Pending& p) { return p.kv->Key == kv->Key; });
      if (same != pending.rend()) pending.erase(std::next(same).base());
      pending.push_back({kv, at});
      sub->generation = resp.StorageGeneration;
    }
  }
  for (const auto& sub : subs_) Schedule(sub);
}

void Fanout::Schedule(const std::shared_ptr<Sub>& sub) {
  if (!sub->open || sub->scheduled || sub->pending.empty() || !sub->strand) return;
  sub->scheduled = true;
  // Never waits: the strand's queue takes it, or drops it once the watcher closes it.
  sub->strand->Post([this, sub] { Hand(sub); });
}

void Fanout::Hand(const std::shared_ptr<Sub>& sub) {
  kvstore::WatchResponse resp;
  {
    base::MutexLock lock(mu_);
    sub->scheduled = false;
    if (sub->closed || sub->pending.empty()) return;
    resp.StorageGeneration = sub->generation;
    resp.KVs.reserve(sub->pending.size());
    for (auto& p : sub->pending) resp.KVs.push_back(std::move(p.kv));
    sub->pending.clear();
  }
  sub->responder(resp);
}

FanoutWatcher::~FanoutWatcher() { Close(); }

void FanoutWatcher::InitBase(core::Engine*, std::string key, Responder responder) {
  // Preparing a watcher that still runs or is subscribed would leave its share behind.
  bool busy = false;
  {
    base::MutexLock lock(mu_);
    busy = running_ || sub_;
  }
  if (busy) Close();
  Key = std::move(key);
  responder_ = std::move(responder);
  prepared_ = true;
}

base::Result<kvstore::KVList> FanoutWatcher::Get() {
  core::BugOn(Key.empty(), "Empty key");
  core::BugOn(!fanout_.UnderRoots(Key), "%s is not below the fanout's roots", Key);
  base::MutexLock lock(mu_);
  core::BugOn(running_, "Get on a running %s watcher", Key);
  auto strand = std::make_unique<Strand>(fanout_.pool());
  auto sub = std::make_shared<Fanout::Sub>(Key, responder_, strand.get());
  {
    base::MutexLock flock(fanout_.mu_);
    if (sub_) {
      // A second read replaces the share of the first, which nothing else would end.
      sub_->closed = true;
      sub_->strand = nullptr;
      std::erase(fanout_.subs_, sub_);
    }
    // Subscribed before the read: what is dispatched meanwhile waits, and what the read holds
    // already is dropped once its generation is known.
    fanout_.subs_.push_back(sub);
  }
  strand_ = std::move(strand);  // the old one had nothing posted: it never ran
  auto [read, err] = fanout_.reader_(Key);
  base::MutexLock flock(fanout_.mu_);
  if (err) {
    sub->closed = true;
    sub->strand = nullptr;
    std::erase(fanout_.subs_, sub);
    sub_.reset();
    return {{}, std::move(err)};
  }
  sub->read = true;
  sub->read_generation = read.StorageGeneration;
  std::erase_if(sub->pending,
                [&](const Fanout::Pending& p) { return p.at <= read.StorageGeneration; });
  sub_ = std::move(sub);
  return {std::move(read.KVs), nullptr};
}

void FanoutWatcher::Watch() {
  base::MutexLock lock(mu_);
  core::BugOn(sub_ == nullptr, "Nil watch channel");
  if (running_) return;
  core::Log().Infof("running %s watcher...", Key);
  running_ = true;
  base::MutexLock flock(fanout_.mu_);
  sub_->open = true;
  fanout_.Schedule(sub_);
}

bool FanoutWatcher::IsRunning() const {
  base::MutexLock lock(mu_);
  return running_;
}

bool FanoutWatcher::Post(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  if (!running_) return false;
  return strand_->Post(std::move(fn));
}

void FanoutWatcher::Close() {
  if (!prepared_) return;
  std::unique_ptr<Strand> strand;
  bool was_running = false;
  {
    base::MutexLock lock(mu_);
    core::Log().Infof("stopping %s watcher...", Key);
    if (sub_) {
      base::MutexLock flock(fanout_.mu_);
      sub_->closed = true;
      sub_->strand = nullptr;
      sub_->pending.clear();
      std::erase(fanout_.subs_, sub_);
    }
    sub_.reset();
    strand = std::move(strand_);
    was_running = running_;
    running_ = false;
  }
  // Outside the lock: a running item may Post.
  if (strand) strand->Close();
  if (was_running) core::Log().Infof("stopped %s watcher...", Key);
}

}  // namespace watcher
