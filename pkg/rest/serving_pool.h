// The threads that run the handlers and the queue of whole requests waiting for one: made as
// requests find none free, up to max_threads, and ended after idle_thread_timeout without work.
// Requests beyond them queue without a thread, and so do requests while answers hold their room
// (answer_room.h decides which a free thread takes).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/rest/connection.h"

namespace base {
class Logger;
}  // namespace base

namespace rest {

class AnswerRoom;

// Thread-safe. Lock order: the connection table's lock, then this one's, then the answer room's:
// this pool calls the answer room under its lock, and the connection table calls WithQueueStill
// under its own; nothing calls back the other way.
class ServingPool {
 public:
  // `serve` runs a request's handler on a serving thread and hands the answer on; `watch_stalls`
  // starts the check of stalled answers (StallCheckGoesOn ends it).
  ServingPool(const ServerOptions& options, AnswerRoom& room, base::Logger& log,
              std::function<void(Job)> serve, std::function<void()> watch_stalls);
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // Queues `job`, and makes a thread for it when none is free. Without any thread, what waits is
  // closed unserved and logged.
  void Submit(Job job) ORV_EXCLUDES(mu_);
  // Room for answers came back: free threads look at the queue again.
  void Wake() ORV_EXCLUDES(mu_);
  // The queued requests of `c`, shed for a newcomer while they waited.
  std::vector<Job> DropOf(const Connection& c) ORV_EXCLUDES(mu_);
  // Every queued request (shutdown).
  std::deque<Job> DropAll() ORV_EXCLUDES(mu_);
  // Whether the check of stalled answers goes on: some queued request waits for room. When not,
  // the next request that waits for room starts it again.
  bool StallCheckGoesOn() ORV_EXCLUDES(mu_);
  // Runs `fn` while no queued request changes hands (none is queued, none taken by a thread), so
  // that what `fn` counts as queued is still queued as it claims one. `fn` must not call this pool.
  void WithQueueStill(const std::function<void()>& fn) ORV_EXCLUDES(mu_);
  // Ends the serving threads once their handlers return; what waits is dropped.
  void Stop() ORV_EXCLUDES(mu_);

 private:
  void Work() ORV_EXCLUDES(mu_);
  std::optional<Job> NextJob() ORV_REQUIRES(mu_);
  void WatchStalls() ORV_REQUIRES(mu_);

  const ServerOptions& options_;
  AnswerRoom& room_;
  base::Logger& log_;
  const std::function<void(Job)> serve_;
  const std::function<void()> watch_stalls_;

  base::Mutex mu_;
  base::CondVar work_;          // a request queued, room for answers, or closing
  base::CondVar threads_done_;  // threads_ reached 0
  std::deque<Job> queue_ ORV_GUARDED_BY(mu_);
  int threads_ ORV_GUARDED_BY(mu_) = 0;       // running or idle
  int idle_threads_ ORV_GUARDED_BY(mu_) = 0;  // of them waiting for work
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  bool watching_stalls_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace rest
