#include "pkg/watcher/shared_watch.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/backoff.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace watcher {

// Guarded by the watch's mu_.
struct SharedWatch::FeedState {
  std::string key;
  KeyHandler handler;
  // The generation of the last record handed over (or started from).
  uint64_t gen = 0;
  // The last thing handed over was the key's deletion.
  bool gone = false;
  bool open = false;
  bool closed = false;
  // Until Open: the records to hand over, in order.
  std::vector<std::pair<kvstore::KVPtr, uint64_t>> held;
};

SharedWatch::SharedWatch(core::Engine* eng, std::string prefix, SharedWatchOptions options)
    : eng_(eng),
      prefix_(std::move(prefix)),
      options_(options),
      clock_(options.clock ? *options.clock : base::SystemClock()) {
  core::BugOn(prefix_.empty(), "Empty key");
}

SharedWatch::~SharedWatch() { Stop(); }

base::Error SharedWatch::Start() {
  {
    base::MutexLock lock(mu_);
    if (running_) return nullptr;
  }
  // The subscribers keep what they decode: the store watch's state keeps no values.
  auto r = eng_->GetFullAndWatch(prefix_, {}, {kvstore::WithKeysOnlyState()});
  if (r.Err) return r.Err;
  {
    base::MutexLock lock(mu_);
    latest_.clear();
    for (const auto& kv : r.Response.KVs) {
      Note(kv);
      passed_ = std::max(passed_, kv->Generation);
    }
    running_ = true;
  }
  ch_ = std::move(r.Chan);
  stop_ = std::move(r.Stop);
  core::Log().Infof("running %s watcher...", prefix_);
  task_ =
      std::make_unique<base::Task>("shared-watch", [this](const base::Context& ctx) { Run(ctx); });
  return nullptr;
}

void SharedWatch::Stop() {
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  core::Log().Infof("stopping %s watcher...", prefix_);
  task_->Stop();
  task_.reset();
  if (stop_) stop_();
  stop_ = nullptr;
  ch_ = nullptr;
}

void SharedWatch::Run(const base::Context& ctx) {
  while (true) {
    auto r = ch_->Recv(ctx);
    if (r.status == base::ChanStatus::kCancelled) return;  // stopped
    if (r.ok() && !r.value->Closed && !r.value->Error) {
      ORV_TEST_HOOK("watcher.shared.dispatch");
      base::MutexLock lock(mu_);
      const uint64_t passed = passed_;
      for (const auto& kv : r.value->KVs) {
        passed_ = std::max(passed_, kv->Generation);
        Dispatch(AsOf(kv, passed, r.value->StorageGeneration), r.value->StorageGeneration);
      }
      continue;
    }
    // A stop signal while the daemon starts ends its session before it stops this watch.
    if (eng_->SessionEnded()) {
      core::Log().Infof("%s watch ended with the session", prefix_);
      return;
    }
    // The store watch ended without us stopping it: only its own out-of-memory error does that
    // with the session's error handler. The subscribers keep their generations; a new stream
    // hands each what it missed.
    core::Log().Errorf("%s watch ended: %v; opening it again", prefix_,
                       r.ok() ? r.value->Error : base::Error());
    if (!Reopen(ctx)) return;
  }
}

bool SharedWatch::Reopen(const base::Context& ctx) {
  if (stop_) stop_();
  stop_ = nullptr;
  // Exactly the pauses the options name, none drawn at random.
  base::Backoff pauses({.initial = options_.reopen_initial,
                        .multiplier = 2,
                        .max = options_.reopen_max,
                        .randomization = 0},
                       /*seed=*/0);
  while (true) {
    ORV_TEST_HOOK("watcher.shared.reopen_wait");
    if (clock_.Sleep(ctx, pauses.Next())) return false;
    auto r = eng_->GetFullAndWatch(prefix_, {}, {kvstore::WithKeysOnlyState()});
    if (r.Err) {
      core::Log().Errorf("%s watch: can't open it again: %v", prefix_, r.Err);
      continue;
    }
    ch_ = std::move(r.Chan);
    stop_ = std::move(r.Stop);
    base::MutexLock lock(mu_);
    Reconcile(r.Response.KVs, r.Response.StorageGeneration);
    core::Log().Infof("%s watch opened again at generation %d", prefix_,
                      r.Response.StorageGeneration);
    return true;
  }
}

kvstore::KVPtr SharedWatch::AsOf(const kvstore::KVPtr& kv, uint64_t passed,
                                 uint64_t storage_generation) {
  // Found by the stream's read again after a compaction, with the generation the stream knew the
  // key by: gone at the latest by this change set, and no older than a record read before it.
  if (!kv->Gone() || kv->Generation > passed || kv->Generation >= storage_generation) return kv;
  kvstore::KV gone = kv->Copy();
  gone.Generation = storage_generation;
  return std::make_shared<const kvstore::KV>(std::move(gone));
}

void SharedWatch::Deliver(FeedState& f, const kvstore::KVPtr& kv, uint64_t storage_generation) {
  if (kv->Gone()) {
    if (f.gone) return;
    f.gone = true;
    f.gen = std::max(f.gen, kv->Generation);
  } else {
    if (kv->Generation <= f.gen) return;
    f.gone = false;
    f.gen = kv->Generation;
  }
  if (f.open) {
    f.handler(kv, storage_generation);
  } else {
    f.held.emplace_back(kv, storage_generation);
  }
}

void SharedWatch::Note(const kvstore::KVPtr& kv) {
  Latest& latest = latest_[kv->Key];
  if (latest.generation >= kv->Generation) return;
  latest.generation = kv->Generation;
  latest.record = feeds_.count(kv->Key) ? nullptr : kv;
}

void SharedWatch::Dispatch(const kvstore::KVPtr& kv, uint64_t storage_generation) {
  if (kv->Gone()) {
    latest_.erase(kv->Key);
  } else {
    Note(kv);
  }
  auto [first, last] = feeds_.equal_range(kv->Key);
  for (auto it = first; it != last; ++it) Deliver(*it->second, kv, storage_generation);
}

void SharedWatch::Reconcile(const kvstore::KVList& kvs, uint64_t storage_generation) {
  latest_.clear();
  std::map<std::string_view, kvstore::KVPtr> live;
  for (const auto& kv : kvs) {
    if (kv->Gone()) continue;
    live[kv->Key] = kv;
    Note(kv);
    passed_ = std::max(passed_, kv->Generation);
  }
  for (auto& [key, f] : feeds_) {
    auto it = live.find(key);
    if (it != live.end()) {
      Deliver(*f, it->second, storage_generation);
      continue;
    }
    if (f->gone || f->gen == 0) continue;  // it had no record to lose
    auto gone = std::make_shared<kvstore::KV>();
    gone->Key = key;
    gone->Generation = storage_generation;
    gone->Flags = kvstore::Deleted;
    Deliver(*f, gone, storage_generation);
  }
}

base::Result<kvstore::KVPtr> SharedWatch::ReadKey(const std::string& key, uint64_t* generation) {
  auto [read, err] = eng_->ReadPrefix(key);
  if (err) return {nullptr, err};
  if (generation) *generation = read.StorageGeneration;
  for (const auto& kv : read.KVs) {
    if (kv->Key == key) return {kv, nullptr};
  }
  return {nullptr, nullptr};
}

base::Result<kvstore::KVPtr> SharedWatch::Lookup(const std::string& key, uint64_t min_generation) {
  {
    base::MutexLock lock(mu_);
    if (!running_) return {nullptr, base::NewError("watch of " + prefix_ + " is not running")};
    if (auto it = latest_.find(key);
        it != latest_.end() && it->second.record && it->second.generation >= min_generation) {
      return {it->second.record, nullptr};
    }
  }
  return ReadKey(key);
}

base::Result<std::unique_ptr<SharedWatch::Feed>> SharedWatch::Subscribe(std::string key,
                                                                        KeyHandler handler,
                                                                        uint64_t min_generation) {
  auto f = std::make_shared<FeedState>();
  f->key = key;
  f->handler = std::move(handler);
  kvstore::KVPtr initial;
  {
    base::MutexLock lock(mu_);
    if (!running_) return {nullptr, base::NewError("watch of " + prefix_ + " is not running")};
    feeds_.emplace(key, f);
    if (auto it = latest_.find(key);
        it != latest_.end() && it->second.record && it->second.generation >= min_generation) {
      // The feed has it now.
      initial = std::move(it->second.record);
      f->gen = initial->Generation;
    }
  }
  if (!initial) {
    // The stream may lag behind a record written just now: the store has the last word.
    uint64_t read_generation = 0;
    auto [kv, err] = ReadKey(key, &read_generation);
    if (err) {
      CloseFeed(f);
      return {nullptr, err};
    }
    ORV_TEST_HOOK("watcher.shared.subscribe_read");
    base::MutexLock lock(mu_);
    if (!kv) {
      // The read found the key gone: what the stream brought meanwhile that is no newer is older
      // than that deletion, which the stream brings too.
      std::erase_if(f->held, [&](const auto& h) { return h.first->Generation <= read_generation; });
    }
    if (kv && kv->Generation > f->gen) {
      initial = kv;
      f->gen = kv->Generation;
      f->gone = false;
    } else if (!f->held.empty() && !f->held.back().first->Gone()) {
      // The stream brought the key meanwhile, newer than the read.
      initial = f->held.back().first;
    }
    // Whatever the stream held back and the start already has is not handed over again.
    const uint64_t from = initial ? initial->Generation : 0;
    std::erase_if(f->held, [&](const auto& h) { return h.first->Generation <= from; });
  }
  return {std::unique_ptr<Feed>(new Feed(this, std::move(f), std::move(initial))), nullptr};
}

void SharedWatch::OpenFeed(const std::shared_ptr<FeedState>& f) {
  base::MutexLock lock(mu_);
  if (f->closed || f->open) return;
  f->open = true;
  std::vector<std::pair<kvstore::KVPtr, uint64_t>> held;
  held.swap(f->held);
  for (const auto& [kv, gen] : held) f->handler(kv, gen);
}

void SharedWatch::CloseFeed(const std::shared_ptr<FeedState>& f) {
  base::MutexLock lock(mu_);
  if (f->closed) return;
  f->closed = true;
  f->held.clear();
  auto [first, last] = feeds_.equal_range(f->key);
  for (auto it = first; it != last; ++it) {
    if (it->second == f) {
      feeds_.erase(it);
      break;
    }
  }
}

SharedWatch::Feed::~Feed() { Close(); }

void SharedWatch::Feed::Open() { watch_->OpenFeed(state_); }

void SharedWatch::Feed::Close() { watch_->CloseFeed(state_); }

}  // namespace watcher
