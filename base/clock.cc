#include "base/clock.h"

#include <thread>

#include "base/process.h"

namespace base {

// ---- Timer ----

Timer::Timer(Clock& clock, std::function<void()> fn)
    : clock_(clock), ch_(std::make_shared<TimeChan>(1)), fn_(std::move(fn)) {}

Timer::~Timer() { Stop(); }

void Timer::Arm(std::chrono::nanoseconds d) {
  if (fn_) {
    id_ = clock_.Schedule(d, fn_);
    return;
  }
  if (d <= std::chrono::nanoseconds::zero()) {
    ch_->TrySend(clock_.Now());
    id_ = 0;
    return;
  }
  id_ = clock_.Schedule(d, [ch = ch_, &clock = clock_] { ch->TrySend(clock.Now()); });
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  if (id_ == 0) return false;
  bool was_armed = clock_.Unschedule(id_);
  id_ = 0;
  return was_armed;
}

bool Timer::Reset(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  bool was_armed = id_ != 0 && clock_.Unschedule(id_);
  Arm(d);
  return was_armed;
}

// ---- Ticker ----

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock& c, std::chrono::nanoseconds p)
      : clock(c), ch(std::make_shared<TimeChan>(1)), period(p) {}

  // With mu held.
  void Arm() {
    id = clock.Schedule(period, [self = shared_from_this()] { self->Tick(); });
  }
  void Tick() {
    std::lock_guard lock(mu);
    if (stopped) return;
    ch->TrySend(clock.Now());
    Arm();
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    clock.Unschedule(id);
  }

  Clock& clock;
  const std::shared_ptr<TimeChan> ch;
  std::mutex mu;
  std::chrono::nanoseconds period;
  uint64_t id = 0;
  bool stopped = false;
};

Ticker::~Ticker() { Stop(); }

TimeChan& Ticker::C() const { return *s_->ch; }

void Ticker::Stop() { s_->Stop(); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) AbortTask("non-positive interval for Ticker");
  std::lock_guard lock(s_->mu);
  s_->clock.Unschedule(s_->id);
  s_->stopped = false;
  s_->period = period;
  s_->Arm();
}

// ---- Clock ----

std::unique_ptr<Timer> Clock::NewTimer(std::chrono::nanoseconds d) {
  std::unique_ptr<Timer> t(new Timer(*this, nullptr));
  std::lock_guard lock(t->mu_);
  t->Arm(d);
  return t;
}

std::unique_ptr<Timer> Clock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (!fn) AbortTask("AfterFunc without a function");
  std::unique_ptr<Timer> t(new Timer(*this, std::move(fn)));
  std::lock_guard lock(t->mu_);
  t->Arm(d);
  return t;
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
  if (t->C().Recv(ctx).status == ChanStatus::kCancelled) return ctx.Err();
  return nullptr;
}

// ---- SystemClock ----

namespace {

// One thread runs the timers of the real clock. It lives as long as the process.
class TimerService {
 public:
  TimerService() {
    std::thread([this] { Loop(); }).detach();
  }

  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) {
    auto when = std::chrono::steady_clock::now() + std::max(d, std::chrono::nanoseconds::zero());
    std::lock_guard lock(mu_);
    bool earliest = timers_.Empty() || when < timers_.Earliest();
    uint64_t id = timers_.Add(when, std::move(fn));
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
    while (true) {
      if (timers_.Empty()) {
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
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue<std::chrono::steady_clock::time_point> timers_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }

 protected:
  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return service_.Schedule(d, std::move(fn));
  }
  bool Unschedule(uint64_t id) override { return service_.Unschedule(id); }

 private:
  TimerService service_;
};

}  // namespace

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
  std::lock_guard advancing(advance_mu_);
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  while (!timers_.Empty() && timers_.Earliest() <= target) {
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
  return armed_cv_.wait_for(lock, real_timeout,
                            [&] { return static_cast<int>(timers_.Size()) >= n; });
}

int FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(timers_.Size());
}

}  // namespace base
