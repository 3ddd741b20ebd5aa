#include "pkg/watcher/pool.h"

#include <atomic>
#include <limits>
#include <list>
#include <thread>
#include <utility>

#include "pkg/core/errors.h"

namespace watcher {

// A strand's queue. `scheduled` is true while the strand sits in the ready queue, runs an item or
// is held: it is then in the ready queue at most once, and no second worker takes it.
struct WorkPool::StrandCore {
  base::Mutex mu;
  // A list, not a deque: a monitor keeps a strand per volume, most of them idle, and an empty
  // deque holds a block of its own.
  std::list<std::function<void()>> items ORV_GUARDED_BY(mu);
  bool scheduled ORV_GUARDED_BY(mu) = false;
  bool running ORV_GUARDED_BY(mu) = false;
  bool held ORV_GUARDED_BY(mu) = false;
  bool closed ORV_GUARDED_BY(mu) = false;
  std::thread::id runner ORV_GUARDED_BY(mu);
  // Set when the strand stops running and being held; made by a Close that waits for that.
  std::shared_ptr<base::Event> idle ORV_GUARDED_BY(mu);

  // Not running or held any more: a Close that waits may go on.
  void SettleLocked() ORV_REQUIRES(mu) {
    scheduled = false;
    if (idle) {
      idle->Set();
      idle.reset();
    }
  }
};

namespace {

// No strand is in the ready queue twice, so its length is bounded by the live strands; the queue
// never makes a poster wait.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

}  // namespace

WorkPool::WorkPool(std::string name, size_t workers) : name_(std::move(name)), ready_(kUnbounded) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    workers_.push_back(
        std::make_unique<base::Task>(name_, [this](const base::Context& ctx) { Work(ctx); }));
  }
}

WorkPool::~WorkPool() {
  ready_.Close();
  for (auto& w : workers_) w->Join();
}

bool WorkPool::Post(std::function<void()> fn) {
  auto s = std::make_shared<StrandCore>();
  {
    base::MutexLock lock(s->mu);
    s->items.push_back(std::move(fn));
    s->scheduled = true;
  }
  if (ready_.Send(s) == base::ChanStatus::kOk) return true;
  base::MutexLock lock(s->mu);
  s->items.clear();
  s->SettleLocked();
  return false;
}

void WorkPool::Schedule(const std::shared_ptr<StrandCore>& s) {
  if (ready_.Send(s) == base::ChanStatus::kOk) return;
  // The pool is gone: what the strand holds can no longer run.
  std::list<std::function<void()>> dropped;
  base::MutexLock lock(s->mu);
  dropped.swap(s->items);
  s->SettleLocked();
  lock.Unlock();
  dropped.clear();  // outside the lock: an item's destruction may signal its poster
}

void WorkPool::Work(const base::Context& ctx) {
  while (true) {
    auto r = ready_.Recv(ctx);
    if (!r.ok()) return;
    std::shared_ptr<StrandCore> s = std::move(*r.value);
    std::function<void()> fn;
    {
      base::MutexLock lock(s->mu);
      if (s->closed || s->items.empty() || ready_.IsClosed()) {
        std::list<std::function<void()>> dropped;
        dropped.swap(s->items);
        s->SettleLocked();
        lock.Unlock();
        continue;
      }
      fn = std::move(s->items.front());
      s->items.pop_front();
      s->running = true;
      s->runner = std::this_thread::get_id();
    }
    fn();
    fn = nullptr;  // what the item captured goes before the strand moves on
    bool again = false;
    {
      base::MutexLock lock(s->mu);
      s->running = false;
      s->runner = std::thread::id();
      if (s->held) {
        // Resume schedules it again.
      } else if (!s->closed && !s->items.empty()) {
        again = true;
      } else {
        s->SettleLocked();
      }
    }
    if (again) Schedule(s);
  }
}

Strand::Strand(WorkPool& pool) : pool_(pool), core_(std::make_shared<WorkPool::StrandCore>()) {}

Strand::~Strand() { Close(); }

bool Strand::Post(std::function<void()> fn) {
  bool schedule = false;
  {
    base::MutexLock lock(core_->mu);
    if (core_->closed) {
      lock.Unlock();
      return false;  // fn goes with this frame
    }
    core_->items.push_back(std::move(fn));
    if (!core_->scheduled) core_->scheduled = schedule = true;
  }
  if (schedule) pool_.Schedule(core_);
  return true;
}

void Strand::Hold() {
  base::MutexLock lock(core_->mu);
  core::BugOn(!core_->running || core_->runner != std::this_thread::get_id(),
              "Strand::Hold outside the strand's running item");
  core_->held = true;
}

void Strand::Resume() {
  bool schedule = false;
  {
    base::MutexLock lock(core_->mu);
    if (!core_->held) return;
    core_->held = false;
    if (core_->running) return;  // the item still runs: its worker goes on when it returns
    if (!core_->closed && !core_->items.empty()) {
      schedule = true;
    } else {
      core_->SettleLocked();
    }
  }
  if (schedule) pool_.Schedule(core_);
}

void Strand::Close() {
  std::list<std::function<void()>> dropped;
  base::MutexLock lock(core_->mu);
  core::BugOn(core_->running && core_->runner == std::this_thread::get_id(),
              "Strand::Close from one of its own items");
  core_->closed = true;
  dropped.swap(core_->items);
  lock.Unlock();
  dropped.clear();  // outside the lock: an item's destruction may signal its poster
  lock.Lock();
  while (core_->running || core_->held) {
    if (!core_->idle) core_->idle = std::make_shared<base::Event>();
    std::shared_ptr<base::Event> idle = core_->idle;
    lock.Unlock();
    idle->Wait();
    lock.Lock();
  }
}

}  // namespace watcher
