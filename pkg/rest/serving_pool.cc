#include "pkg/rest/serving_pool.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/test_hook.h"
#include "pkg/rest/answer_room.h"

namespace rest {

ServingPool::ServingPool(const ServerOptions& options, AnswerRoom& room, base::Logger& log,
                         std::function<void(Job)> serve, std::function<void()> watch_stalls)
    : options_(options),
      room_(room),
      log_(log),
      serve_(std::move(serve)),
      watch_stalls_(std::move(watch_stalls)) {}

void ServingPool::Submit(Job job) {
  bool start = false;
  {
    base::MutexLock lock(mu_);
    if (closing_) return;
#if ORV_TEST_HOOKS_ENABLED
    const std::string waits = "rest.server.request_waits " + job.req.method + " " + job.req.path;
#endif
    if (room_.WaitsForRoom(job)) WatchStalls();
    job.conn->Queued();
    queue_.push_back(std::move(job));
    const bool more = queue_.size() > static_cast<size_t>(idle_threads_);
    if (!more || threads_ >= options_.max_threads) {
      work_.Signal();
      lock.Unlock();
      if (more) {
        ORV_TEST_HOOK("rest.server.request_waits");
        // Keyed by the request, for a test that waits for its own.
        ORV_TEST_HOOK(waits);
      }
      return;
    }
    ++threads_;
    start = true;
  }
  if (!start) return;
  std::string why;
  try {
    std::function<void()> run = [this] { Work(); };
    std::thread t =
        options_.start_thread ? options_.start_thread(std::move(run)) : std::thread(std::move(run));
    t.detach();
    return;
  } catch (const std::system_error& e) {
    why = e.what();
  }
  // Out of threads (a task limit): the threads there are serve the request; without any,
  // what waits is closed unserved and the server goes on.
  std::deque<Job> unserved;
  {
    base::MutexLock lock(mu_);
    if (--threads_ == 0) {
      unserved.swap(queue_);
      threads_done_.SignalAll();
    } else {
      // A free thread may sleep beside a request that waits for room: it looks again.
      work_.SignalAll();
    }
  }
  for (Job& u : unserved) {
    log_.Errorf("http: closing connection from %s unserved: %s", u.req.remote_addr, why);
    Connection::CloseOn(std::move(u.conn));
  }
}

void ServingPool::Wake() {
  base::MutexLock lock(mu_);
  if (!queue_.empty()) work_.SignalAll();
}

std::vector<Job> ServingPool::DropOf(const Connection& c) {
  std::vector<Job> dropped;
  base::MutexLock lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->conn.get() != &c) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(*it));
    it = queue_.erase(it);
  }
  return dropped;
}

std::deque<Job> ServingPool::DropAll() {
  std::deque<Job> dropped;
  base::MutexLock lock(mu_);
  dropped.swap(queue_);
  return dropped;
}

bool ServingPool::StallCheckGoesOn() {
  base::MutexLock lock(mu_);
  bool waiting = false;
  for (const Job& j : queue_) waiting = waiting || room_.WaitsForRoom(j);
  if (!waiting || closing_) {
    watching_stalls_ = false;
    return false;
  }
  return true;
}

void ServingPool::WithQueueStill(const std::function<void()>& fn) {
  base::MutexLock lock(mu_);
  fn();
}

void ServingPool::Stop() {
  std::deque<Job> dropped;
  base::MutexLock lock(mu_);
  closing_ = true;
  dropped.swap(queue_);
  work_.SignalAll();
  while (threads_ != 0) threads_done_.Wait(mu_);
  lock.Unlock();
  for (Job& job : dropped) job.conn.reset();
}

// While requests wait for answers to go out, the connections whose clients take none of their
// answer are closed: otherwise a few that never read would keep every other client waiting until
// their write limit.
void ServingPool::WatchStalls() {
  if (watching_stalls_) return;
  watching_stalls_ = true;
  watch_stalls_();
}

// The first request whose answer may be made now, taken out of the queue.
std::optional<Job> ServingPool::NextJob() {
  for (auto it = queue_.begin(); it != queue_.end();) {
    switch (room_.TakeTurn(*it)) {
      case admission::Turn::kWait:
        ++it;
        continue;
      case admission::Turn::kDrop:
        it = queue_.erase(it);
        continue;
      case admission::Turn::kTake:
        break;
    }
    // Shedding claims only under this pool's lock (WithQueueStill), and TakeTurn saw it was not
    // shed: the claim holds.
    if (!it->conn->ClaimForHandler()) {
      room_.Settle(*it, 0, std::nullopt);  // what it took goes back
      it = queue_.erase(it);
      continue;
    }
    Job job = std::move(*it);
    queue_.erase(it);
    return job;
  }
  return std::nullopt;
}

void ServingPool::Work() {
  pthread_setname_np(pthread_self(), "http-serve");
  base::MutexLock lock(mu_);
  while (true) {
    std::optional<Job> job;
    while (!closing_ && !(job = NextJob())) {
      if (!queue_.empty()) WatchStalls();
      ++idle_threads_;
      // Counted only: it is reached under this pool's lock.
      ORV_TEST_HOOK("rest.server.thread_free");
      const bool woken =
          work_.WaitFor(mu_, queue_.empty() ? options_.idle_thread_timeout
                                            : room_.UnseenWait(options_.idle_thread_timeout));
      --idle_threads_;
      if (!woken && queue_.empty()) break;
    }
    if (!job || closing_) break;
    lock.Unlock();
    serve_(std::move(*job));
    lock.Lock();
  }
  if (--threads_ == 0) threads_done_.SignalAll();
}

}  // namespace rest
