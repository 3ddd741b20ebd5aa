// The change sets of one store watch, handed on to watchers of narrower prefixes below it: each
// watcher is handed, in order, the records of every change set under its own prefix, on a strand
// of a shared pool. A monitor follows its groups and node-information records through the root's
// watch of "/tcm" this way, instead of with a store watch and a thread of each.
//
//   watcher::WorkPool pool("watchers", 4);
//   watcher::Fanout fanout(pool, {"/tcm/tg/", "/tcm/nodes/info/"});
//   root.InitBase(eng, "/tcm", [&](const kvstore::WatchResponse& r) {
//     fanout.Dispatch(r);                  // first: what the root makes below starts after r
//     OnChange(r);
//   });
//   auto [kvs, err] = root.Get();
//   fanout.Reset(kvs);
//
//   watcher::FanoutWatcher group(fanout);  // used as a WatcherBase
//   group.InitBase(eng, "/tcm/tg/" + id, responder);
//   auto [own, gerr] = group.Get();        // the prefix's records as the fanout holds them
//   group.Watch();                         // then every later change set under the prefix
//   group.Close();                         // no responder call under way or after it
//
// A watcher starts from the records the fanout holds, which are those of the owner's full read
// and of every change set dispatched since; it is then handed every change under its prefix
// that was dispatched after it subscribed. Only news is handed: a record no newer than the one
// held for its key, and the deletion of a key that is not held (both come with a store watch's
// full read again after its generation was compacted), are dropped. While a watcher's responder
// runs, later changes of one key are folded into its newest record, as the store folds the
// changes of a watch that runs behind: what waits is bounded by the keys under the prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "kvstore/kvstore.h"
#include "pkg/watcher/pool.h"
#include "pkg/watcher/watcher.h"

namespace watcher {

class Fanout {
 public:
  // roots: the prefixes below which watchers subscribe; the fanout holds only their records.
  // The pool outlives the fanout.
  Fanout(WorkPool& pool, std::vector<std::string> roots);
  // Every watcher closed first: a live one is a Bug.
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // The owner's full read: the records held from now on (those under the roots).
  void Reset(const kvstore::KVList& kvs) ORV_EXCLUDES(mu_);
  // The owner's next change set; change sets come from one task at a time, in order.
  void Dispatch(const kvstore::WatchResponse& resp) ORV_EXCLUDES(mu_);
  // Replaces each record of another read that the fanout holds too (same key and generation:
  // the same record) with the held one, so that a reader that keeps its records holds no second
  // copy of them.
  void Share(kvstore::KVList& kvs) const ORV_EXCLUDES(mu_);

  WorkPool& pool() const { return pool_; }

 private:
  friend class FanoutWatcher;
  struct Sub;
  struct KeyLess {
    using is_transparent = void;
    static std::string_view Of(std::string_view key) { return key; }
    static std::string_view Of(const kvstore::KVPtr& kv) { return kv->Key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Of(a) < Of(b);
    }
  };

  bool UnderRoots(std::string_view key) const;
  // Holds the record when it is news: newer than the held one, or the deletion of a held key.
  bool Keep(const kvstore::KVPtr& kv) ORV_REQUIRES(mu_);
  // Hands what waits for the subscriber to its responder; on its strand.
  void Hand(const std::shared_ptr<Sub>& sub) ORV_EXCLUDES(mu_);
  void Schedule(const std::shared_ptr<Sub>& sub) ORV_REQUIRES(mu_);

  // Constant after construction.
  WorkPool& pool_;
  const std::vector<std::string> roots_;

  mutable base::Mutex mu_;
  // The newest live record of every key under the roots.
  std::set<kvstore::KVPtr, KeyLess> held_ ORV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Sub>> subs_ ORV_GUARDED_BY(mu_);
};

// A WatcherBase whose watch is its share of a Fanout: its responder runs on a strand of the
// fanout's pool rather than in a task of its own. The ways it ends are the fanout owner's: its
// watch ending ends them all.
class FanoutWatcher : public WatcherBaseInterface {
 public:
  explicit FanoutWatcher(Fanout& fanout) : fanout_(fanout) {}
  // Closes a watcher that is still running or subscribed.
  ~FanoutWatcher() override;
  FanoutWatcher(const FanoutWatcher&) = delete;
  FanoutWatcher& operator=(const FanoutWatcher&) = delete;

  // Prepares the watcher, also again after Close; eng is not used (the fanout reads).
  void InitBase(core::Engine* eng, std::string key, Responder responder) override;
  // Subscribes to Key, which must lie under one of the fanout's roots, and returns the records
  // under it as the fanout holds them. Later changes wait for Watch. An empty Key is a Bug.
  base::Result<kvstore::KVList> Get() override;
  // Starts handing changes over, once; without a Get it is a Bug.
  void Watch() override;
  bool IsRunning() const override;
  // Ends the subscription and waits for a responder call under way; never from the responder.
  void Close() override;
  // Runs fn on the watcher's strand, after the change sets handed over before it and never
  // beside one. False (fn dropped) when the watcher is not running.
  bool Post(std::function<void()> fn);

  std::string Key;

 private:
  Fanout& fanout_;
  Responder responder_;
  bool prepared_ = false;
  // Replaced by Get and Close, from the owner's task; the strand's items and Post read them.
  mutable base::Mutex mu_;
  std::shared_ptr<Fanout::Sub> sub_ ORV_GUARDED_BY(mu_);
  std::unique_ptr<Strand> strand_ ORV_GUARDED_BY(mu_);
  bool running_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace watcher
