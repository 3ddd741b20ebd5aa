// One store watch of a key prefix that serves many single-key subscribers: every change under the
// prefix is handed to the subscribers of its key, each from its own generation on. A monitor
// follows all its volume records through one of these instead of a watch (and a thread) per
// volume.
//
//   watcher::SharedWatch vols(eng, "/tcm/vols/");
//   if (auto err = vols.Start()) ...                      // the full read, then the watch
//   auto [feed, err] = vols.Subscribe("/tcm/vols/" + id, [&](const kvstore::KVPtr& kv,
//                                                            uint64_t storage_generation) {
//     strand.Post([=] { Apply(kv); });                  // quick: runs under the watch's lock
//   });
//   Use(feed->Initial());                                // the record to start from, or null
//   feed->Open();                                        // then every newer one, in order
//   ...
//   feed->Close();                                       // no handler call after this returns
//   vols.Stop();
//
// A subscriber decodes what it is handed and keeps that: the watch keeps the record of a key only
// while nobody follows the key (for the next subscriber or lookup), and only the generation once
// somebody does; so does the store watch's state (no values). A deletion may come without the
// key's last value.
//
// A subscriber is handed a record of its key only when it is newer than the last one it was
// handed (or started from), and a deletion only once: a stream that had to read the whole prefix
// again, or that was opened anew after it broke, repeats nothing a subscriber already has; a
// deletion found so comes with the generation of the read that found it. A stream that breaks
// (its store watch ended on its own) is opened again, with a growing pause, and each subscriber
// is handed what changed for its key since its own generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "kvstore/kvstore.h"

namespace core {
class Engine;
}

namespace watcher {

// Called with the watch's lock held, from its task (or from Feed::Open): it must be quick and
// must not call back into the watch.
using KeyHandler = std::function<void(const kvstore::KVPtr& kv, uint64_t storage_generation)>;

struct SharedWatchOptions {
  base::Clock* clock = nullptr;  // the system clock when null
  // Pauses before a broken stream is opened again: this, doubling up to the maximum.
  std::chrono::nanoseconds reopen_initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds reopen_max = std::chrono::seconds(10);
};

class SharedWatch {
 public:
  // eng outlives the watch; prefix is not empty.
  SharedWatch(core::Engine* eng, std::string prefix, SharedWatchOptions options = {});
  // Stop.
  ~SharedWatch();
  SharedWatch(const SharedWatch&) = delete;
  SharedWatch& operator=(const SharedWatch&) = delete;

  // The full read of the prefix with a watch from it, and the task that hands its changes out.
  // The read's failure is returned. A second Start does nothing.
  base::Error Start() ORV_EXCLUDES(mu_);
  // Ends the task and the store watch; the subscribers are handed nothing more. Subscriptions
  // stay valid (closing them does nothing more).
  void Stop() ORV_EXCLUDES(mu_);
  const std::string& prefix() const { return prefix_; }

  struct FeedState;
  class Feed {
   public:
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // The record the subscription starts from; null when the key had none.
    const kvstore::KVPtr& Initial() const { return initial_; }
    // The same, handed over: the feed keeps nothing of it (Initial is null afterwards).
    kvstore::KVPtr TakeInitial() { return std::move(initial_); }
    // Hands over the records held back since the subscription, then every later one.
    void Open();
    // No handler call is under way or follows once it returns. Also from the destructor.
    void Close();

   private:
    friend class SharedWatch;
    Feed(SharedWatch* watch, std::shared_ptr<FeedState> state, kvstore::KVPtr initial)
        : watch_(watch), state_(std::move(state)), initial_(std::move(initial)) {}
    SharedWatch* watch_;
    std::shared_ptr<FeedState> state_;
    kvstore::KVPtr initial_;
  };

  // Subscribes to one key below the prefix. The feed starts from the key's newest record as the
  // watch holds it, or as a read of the store finds it when the watch does not hold it (it may
  // not have seen a record that was just written, or another subscriber has it) or holds only a
  // record older than min_generation. Newer records are held back until Open. Fails when the watch
  // does not run or the read fails.
  base::Result<std::unique_ptr<Feed>> Subscribe(std::string key, KeyHandler handler,
                                                uint64_t min_generation = 0) ORV_EXCLUDES(mu_);
  // The key's newest record, looked up as Subscribe does; null when there is none. A record the
  // watch does not hold, or holds older than min_generation, is read from the store instead.
  base::Result<kvstore::KVPtr> Lookup(const std::string& key, uint64_t min_generation = 0)
      ORV_EXCLUDES(mu_);

 private:
  void Run(const base::Context& ctx);
  // Opens the stream anew until it opens or the task is stopped; false when stopped.
  bool Reopen(const base::Context& ctx);
  void Dispatch(const kvstore::KVPtr& kv, uint64_t storage_generation) ORV_REQUIRES(mu_);
  // Notes a live record of the stream as the key's newest, unless an older one came after it.
  void Note(const kvstore::KVPtr& kv) ORV_REQUIRES(mu_);
  // Every subscriber is handed what changed for its key from its generation to this full read.
  void Reconcile(const kvstore::KVList& kvs, uint64_t storage_generation) ORV_REQUIRES(mu_);
  void Deliver(FeedState& f, const kvstore::KVPtr& kv, uint64_t storage_generation)
      ORV_REQUIRES(mu_);
  // kv as of its change set: a deletion no newer than passed (the stream's newest generation
  // before the set) is given the set's generation.
  static kvstore::KVPtr AsOf(const kvstore::KVPtr& kv, uint64_t passed,
                             uint64_t storage_generation);
  // The key's record in the store, null when there is none; generation (when given) is the
  // store's generation the read is consistent at.
  base::Result<kvstore::KVPtr> ReadKey(const std::string& key, uint64_t* generation = nullptr);
  void CloseFeed(const std::shared_ptr<FeedState>& f) ORV_EXCLUDES(mu_);
  void OpenFeed(const std::shared_ptr<FeedState>& f) ORV_EXCLUDES(mu_);

  // Constant after construction.
  core::Engine* const eng_;
  const std::string prefix_;
  const SharedWatchOptions options_;
  base::Clock& clock_;

  // The store watch; replaced only by the task, read by Start and Stop around it.
  kvstore::WatchChan ch_;
  kvstore::StopFunc stop_;
  std::unique_ptr<base::Task> task_;

  base::Mutex mu_;
  bool running_ ORV_GUARDED_BY(mu_) = false;
  // The newest live record of every key under the prefix, as the stream has handed them out: its
  // generation, and the record itself while no feed of the key has it.
  struct Latest {
    uint64_t generation = 0;
    kvstore::KVPtr record;
  };
  std::map<std::string, Latest> latest_ ORV_GUARDED_BY(mu_);
  std::multimap<std::string, std::shared_ptr<FeedState>> feeds_ ORV_GUARDED_BY(mu_);
  // The newest generation the stream brought: a deletion it brings later with a generation no
  // newer was found by reading everything again.
  uint64_t passed_ ORV_GUARDED_BY(mu_) = 0;
};

}  // namespace watcher
