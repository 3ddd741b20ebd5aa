/*
 * Builds timers, tickers, channels and sleeps on two primitives of a clock, Schedule and
 * Unschedule. RealClock runs due callbacks on one service thread; FakeClock runs them inside
 * Advance, on the caller's thread. Timer code calls the clock while holding its state's mutex, so
 * the lock order is state first, clock second, and both clocks release their own lock before a
 * callback. An expiry already taken off the queue can therefore arrive after Stop or Reset, and
 * generation counters filter it out.
 */
#include "base/clock.h"

#include <thread>

#include "base/process.h"

namespace base {

// ---- Timer ----

// Shared with every expiry the clock holds, so that one delivered after the timer was destroyed
// finds its generation gone and does nothing.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(Clock& c, std::function<void()> f)
      : clock(c), ch(std::make_shared<TimeChan>(1)), fn(std::move(f)) {}

  // With mu held.
  void Arm(std::chrono::nanoseconds d) {
    ++gen;
    // A channel timer that is already due is served here, without the clock. An AfterFunc timer
    // still goes through Schedule, as running fn here would run it under mu.
    if (!fn && d <= std::chrono::nanoseconds::zero()) {
      ch->TrySend(clock.Now());
      armed = false;
      id = 0;
      return;
    }
    armed = true;
    // The callback keeps the State alive until it has run or is removed. If it fires at once on
    // another thread, Fire waits on mu until id is stored.
    id = clock.Schedule(d, [self = shared_from_this(), g = gen] { self->Fire(g); });
  }

  // With mu held. True when an expiry was due and now never is delivered.
  bool Disarm() {
    // ch is not drained: after a false return, an earlier expiry may still be waiting in it.
    bool was_armed = armed;
    armed = false;
    ++gen;
    if (id != 0) clock.Unschedule(id);
    id = 0;
    return was_armed;
  }

  void Fire(uint64_t g) {
    std::unique_lock lock(mu);
    // Stopped or re-armed after the clock took this expiry off its queue.
    if (g != gen || !armed) return;
    // Cleared before fn runs, so that a Reset from inside fn is not overwritten afterwards.
    armed = false;
    id = 0;
    if (fn) {
      lock.unlock();  // fn may stop or reset its own timer
      fn();
      return;
    }
    ch->TrySend(clock.Now());
  }

  Clock& clock;
  // Capacity 1 keeps an expiry for a reader who comes later; while it is unread, TrySend drops
  // further ones instead of blocking the clock.
  const std::shared_ptr<TimeChan> ch;
  const std::function<void()> fn;  // AfterFunc only
  std::mutex mu;
  uint64_t gen = 0;
  bool armed = false;
  uint64_t id = 0;  // of the clock's schedule; 0 = none
};

Timer::~Timer() { Stop(); }

TimeChan& Timer::C() const { return *s_->ch; }

// Does not wait for an AfterFunc function that has started: false can mean it is still running.
bool Timer::Stop() {
  std::lock_guard lock(s_->mu);
  return s_->Disarm();
}

bool Timer::Reset(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  bool was_armed = s_->Disarm();
  s_->Arm(d);
  return was_armed;
}

// ---- Ticker ----

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock& c, std::chrono::nanoseconds p)
      : clock(c), ch(std::make_shared<TimeChan>(1)), period(p) {}

  // With mu held.
  void Arm() {
    id = clock.Schedule(period, [self = shared_from_this(), g = gen] { self->Tick(g); });
  }
  // With mu held. A tick the clock already took finds its generation gone.
  void Disarm() {
    ++gen;
    clock.Unschedule(id);
    id = 0;
  }
  void Tick(uint64_t g) {
    std::lock_guard lock(mu);
    if (stopped || g != gen) return;
    ch->TrySend(clock.Now());
    // The next period counts from the handling of this tick, so on a real clock delays add up and
    // missed ticks are not made up.
    Arm();
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    Disarm();
  }

  Clock& clock;
  const std::shared_ptr<TimeChan> ch;
  std::mutex mu;
  std::chrono::nanoseconds period;
  uint64_t gen = 0;
  uint64_t id = 0;
  bool stopped = false;
};

// Each tick schedules the next with a reference to the State, so without this Stop an abandoned
// ticker would go on for ever.
Ticker::~Ticker() { Stop(); }

TimeChan& Ticker::C() const { return *s_->ch; }

void Ticker::Stop() { s_->Stop(); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) AbortTask("non-positive interval for Ticker");
  std::lock_guard lock(s_->mu);
  s_->Disarm();
  // Reset also restarts a ticker that was stopped.
  s_->stopped = false;
  s_->period = period;
  s_->Arm();
}

// ---- Clock ----

std::unique_ptr<Timer> Clock::NewTimer(std::chrono::nanoseconds d) {
  // Arm calls shared_from_this, which needs an owning shared_ptr, so it cannot move into the
  // constructor.
  auto s = std::make_shared<Timer::State>(*this, nullptr);
  {
    std::lock_guard lock(s->mu);
    s->Arm(d);
  }
  return std::unique_ptr<Timer>(new Timer(std::move(s)));
}

std::unique_ptr<Timer> Clock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (!fn) AbortTask("AfterFunc without a function");
  auto s = std::make_shared<Timer::State>(*this, std::move(fn));
  {
    std::lock_guard lock(s->mu);
    s->Arm(d);
  }
  return std::unique_ptr<Timer>(new Timer(std::move(s)));
}

std::unique_ptr<Ticker> Clock::NewTicker(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) AbortTask("non-positive interval for Ticker");
  auto s = std::make_shared<Ticker::State>(*this, period);
  {
    std::lock_guard lock(s->mu);
    s->Arm();
  }
  return std::unique_ptr<Ticker>(new Ticker(std::move(s)));
}

std::shared_ptr<TimeChan> Clock::After(std::chrono::nanoseconds d) {
  auto ch = std::make_shared<TimeChan>(1);
  if (d <= std::chrono::nanoseconds::zero()) {
    ch->TrySend(Now());
  } else {
    Schedule(d, [ch, this] { ch->TrySend(Now()); });
  }
  return ch;
}

Error Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (Error err = ctx.Err()) return err;
  if (d <= std::chrono::nanoseconds::zero()) return nullptr;
  auto t = NewTimer(d);
  // On cancellation, destroying t takes the pending expiry off the clock.
  if (t->C().Recv(ctx).status == ChanStatus::kCancelled) return ctx.Err();
  return nullptr;
}

// ---- RealClock ----

// One thread runs the timers of a real clock.
class RealClock::Service {
 public:
  Service() : thread_([this] { Loop(); }) {}
  ~Service() {
    {
      // Set under the lock, so Loop cannot miss the notification between testing stopping_ and
      // starting to wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) {
    auto when = std::chrono::steady_clock::now() + std::max(d, std::chrono::nanoseconds::zero());
    std::lock_guard lock(mu_);
    bool earliest = timers_.Empty() || when < timers_.Earliest();
    uint64_t id = timers_.Add(when, std::move(fn));
    // If the thread sleeps until +10 s, an entry at +2 s must shorten that wait; one at +20 s need
    // not.
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Unschedule(uint64_t id) {
    std::function<void()> fn;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    return timers_.Remove(id, fn);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.Empty()) {
        // No predicate is needed: after any wake-up, spurious or not, the loop examines everything
        // again.
        cv_.wait(lock);
        continue;
      }
      auto when = timers_.Earliest();
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = timers_.PopEarliest();
      lock.unlock();
      fn();
      // Dropped before relocking, since destroying the captures may run code that calls this
      // clock.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerQueue<std::chrono::steady_clock::time_point> timers_;
  std::thread thread_;  // last: starts after the members it uses
};

RealClock::RealClock() : service_(std::make_unique<Service>()) {}
RealClock::~RealClock() = default;

TimePoint RealClock::Now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point RealClock::SteadyNow() const {
  return std::chrono::steady_clock::now();
}

uint64_t RealClock::Schedule(std::chrono::nanoseconds d, std::function<void()> fn) {
  return service_->Schedule(d, std::move(fn));
}

bool RealClock::Unschedule(uint64_t id) { return service_->Unschedule(id); }

Clock& SystemClock() {
  // Never destroyed: timers may still be armed while static destructors run.
  static RealClock* clock = new RealClock();
  return *clock;
}

// ---- FakeClock ----

FakeClock::FakeClock(TimePoint start) : start_(start), now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_ - start_));
}

uint64_t FakeClock::Schedule(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Nothing runs here: a delay of zero is due at now_ and waits for Advance, where even Advance(0)
  // runs it.
  TimePoint when = now_ + std::chrono::duration_cast<TimePoint::duration>(
                              std::max(d, std::chrono::nanoseconds::zero()));
  uint64_t id = timers_.Add(when, std::move(fn));
  armed_cv_.notify_all();
  return id;
}

bool FakeClock::Unschedule(uint64_t id) {
  std::function<void()> fn;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  return timers_.Remove(id, fn);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) AbortTask("FakeClock: time cannot go back");
  // Held throughout, because mu_ is released around callbacks and another Advance could otherwise
  // move now_ in between.
  std::lock_guard advancing(advance_mu_);
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  while (!timers_.Empty() && timers_.Earliest() <= target) {
    // Time steps to each due moment, so work scheduled by a callback counts from there: a fresh 1
    // s ticker under Advance(3 s) ticks at 1, 2 and 3 s.
    now_ = timers_.Earliest();
    std::function<void()> fn = timers_.PopEarliest();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  now_ = target;
}

bool FakeClock::BlockUntilWaiters(int n, std::chrono::nanoseconds real_timeout) const {
  std::unique_lock lock(mu_);
  // Waits in real time, and returns false if fewer than n entries are queued when it runs out.
  return armed_cv_.wait_for(lock, real_timeout,
                            [&] { return static_cast<int>(timers_.Size()) >= n; });
}

int FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(timers_.Size());
}

}  // namespace base
