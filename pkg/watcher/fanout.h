// The change sets of one store watch, handed on to watchers of narrower prefixes below it: each
// watcher is handed, in order, the records of every change set under its own prefix, on a strand
// of a shared pool. A monitor follows its groups and node-information records through the root's
// watch of "/tcm" this way, instead of with a store watch and a thread of each.
//
//   watcher::WorkPool pool("watchers", 4);
//   watcher::Fanout fanout(pool, {"/tcm/tg/", "/tcm/nodes/info/"},
//                          [&](const std::string& p) { return eng->ReadPrefix(p); });
//   root.KeysOnly = true;                  // the owner's watch keeps no values
//   root.InitBase(eng, "/tcm", [&](const kvstore::WatchResponse& r) {
//     fanout.Dispatch(r);                  // first: what the root makes below starts after r
//     OnChange(r);
//   });
//   auto [kvs, err] = root.Get();
//   fanout.Begin(kvs);                     // the generations the owner's stream starts from
//
//   watcher::FanoutWatcher group(fanout);  // used as a WatcherBase
//   group.InitBase(eng, "/tcm/tg/" + id, responder);
//   auto [own, gerr] = group.Get();        // the prefix's records, read from the store
//   group.Watch();                         // then every later change set under the prefix
//   group.Close();                         // no responder call under way or after it
//
// The fanout holds no records: a watcher reads its prefix from the store when it subscribes, and
// is then handed every change under its prefix that was dispatched after it subscribed and is
// newer than its read, deletions too: a key deleted and written again before the read is the
// read's, whenever the owner's watch catches up with the two. A store watch's full read again
// after its generation was compacted reports a deletion with the generation the key was read
// with, which says nothing of when it went: the fanout knows one by a generation its owner's
// stream has passed already, and takes it for as new as the change set (the owner's read, Begin,
// counts as passed); it is handed as it came. So a watcher may be handed the deletion of a key it
// never saw. The owner's watch drops what is no news by itself (its state's difference). While a
// watcher's responder runs, later changes of one key are folded into its newest record, as the
// store folds the changes of a watch that runs behind: what waits is bounded by the keys under the
// prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  // The store's records under a prefix, with the generation they are consistent at.
  using Reader = std::function<base::Result<kvstore::GetResponse>(const std::string& prefix)>;

  // roots: the prefixes below which watchers subscribe. The pool outlives the fanout.
  Fanout(WorkPool& pool, std::vector<std::string> roots, Reader reader);
  // Every watcher closed first: a live one is a Bug.
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // The owner's full read, before its first change set: what its watch knows the keys by.
  void Begin(const kvstore::KVList& read) ORV_EXCLUDES(mu_);
  // The owner's next change set; change sets come from one task at a time, in order.
  void Dispatch(const kvstore::WatchResponse& resp) ORV_EXCLUDES(mu_);

  WorkPool& pool() const { return pool_; }

 private:
  friend class FanoutWatcher;
  // A change that waits for a watcher, with the generation it is known to be no newer than.
  struct Pending {
    kvstore::KVPtr kv;
    uint64_t at = 0;
  };
  struct Sub;

  bool UnderRoots(std::string_view key) const;
  // Hands what waits for the subscriber to its responder; on its strand.
  void Hand(const std::shared_ptr<Sub>& sub) ORV_EXCLUDES(mu_);
  void Schedule(const std::shared_ptr<Sub>& sub) ORV_REQUIRES(mu_);

  // Constant after construction.
  WorkPool& pool_;
  const std::vector<std::string> roots_;
  const Reader reader_;

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Sub>> subs_ ORV_GUARDED_BY(mu_);
  // The newest generation of the owner's read and change sets: a change the owner's watch
  // brings is newer, but for a deletion found by reading everything again.
  uint64_t passed_ ORV_GUARDED_BY(mu_) = 0;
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
  // under it as the store holds them. Later changes wait for Watch. A failed read leaves no
  // subscription. An empty Key is a Bug.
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
