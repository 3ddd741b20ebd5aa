// Time as a dependency: every component that waits, times out or reads the time takes a Clock,
// SystemClock() by default, so that tests drive time with a FakeClock and never sleep.
//
//   auto t = clock.NewTimer(std::chrono::seconds(20));
//   base::Select(ctx).OnTimer(*t, [&](auto) { expired = true; }).Recv(events, ...).Wait();
//   if (auto err = clock.Sleep(ctx, std::chrono::seconds(1))) return err;  // ctx.Err()
//
// Test pattern: act; fake.BlockUntilWaiters(n) (the task armed its timer); fake.Advance(d);
// receive the effect with a bounded real-time wait.
//
// Timers and tickers deliver on a queue of capacity 1 without waiting (a tick nobody took is
// dropped, as the next one would be). A clock outlives every timer made from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

class Clock;

using TimePoint = std::chrono::system_clock::time_point;
using TimeChan = Chan<TimePoint>;

// One-shot timer. Its queue receives the clock's time when it fires.
//
// Stop and Reset guarantee that no expiry armed before them is delivered after they return, even
// one the clock had already taken off its queue: each arming has a generation, checked when the
// expiry is delivered.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // stops it

  // Never receives for a timer made by AfterFunc.
  TimeChan& C() const;
  // True when the timer was armed and its expiry is now never delivered (for AfterFunc: its
  // function never starts). Does not drain C().
  bool Stop();
  // Re-arms the timer to fire d from now; true when it was still armed (as Stop).
  bool Reset(std::chrono::nanoseconds d);

 private:
  friend class Clock;
  struct State;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Periodic timer. A slow receiver misses ticks rather than getting them late in a burst. Stop and
// Reset, like the timer's, discard a tick in flight, so that a reset ticker is armed once.
class Ticker {
 public:
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();  // stops it

  TimeChan& C() const;
  void Stop();
  // Stops and restarts with a new period, the first tick one period from now.
  void Reset(std::chrono::nanoseconds period);

 private:
  friend class Clock;
  struct State;
  explicit Ticker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // For measuring elapsed time: never steps back when the wall clock is set.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;

  // A timer of d <= 0 has fired already when returned.
  std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d);
  // Runs fn once, d from now, on a thread of the clock (the fake: inside Advance). fn must be
  // short and must not wait: it delays every other timer of the clock.
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);
  // period must be positive.
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);
  // A queue that receives once, d from now.
  std::shared_ptr<TimeChan> After(std::chrono::nanoseconds d);
  // Null after d; ctx.Err() when ctx ends first.
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d);

 protected:
  friend class Timer;
  friend class Ticker;
  // Arms fn to run once, d from now (d <= 0: as soon as possible); fn runs with no lock of the
  // clock held. Returns an id, never 0.
  virtual uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // True when id was armed and now never runs; false when it ran, runs now, or was cancelled.
  virtual bool Unschedule(uint64_t id) = 0;
};

// The process-wide real clock. Its timers run on one shared timer thread.
Clock& SystemClock();

// A real clock with a timer thread of its own, ended when the clock is destroyed (which must
// outlive its timers). Production code uses SystemClock(); this one serves tests that must hold
// the timer thread without holding up everybody else's timers.
class RealClock : public Clock {
 public:
  RealClock();
  ~RealClock() override;

  TimePoint Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;

 protected:
  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) override;
  bool Unschedule(uint64_t id) override;

 private:
  class Service;
  std::unique_ptr<Service> service_;
};

// The armed timers of a clock, earliest first (equal deadlines in arming order). Not locked: the
// clock that owns it does.
template <class TP>
class TimerQueue {
 public:
  uint64_t Add(TP when, std::function<void()> fn) {
    uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    deadlines_.emplace(id, when);
    return id;
  }
  // False when the timer is not armed (it fired or was removed). Its function moves to fn, so
  // that the caller destroys it after unlocking.
  bool Remove(uint64_t id, std::function<void()>& fn) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return false;
    auto node = timers_.extract({it->second, id});
    deadlines_.erase(it);
    fn = std::move(node.mapped());
    return true;
  }
  bool Empty() const { return timers_.empty(); }
  size_t Size() const { return timers_.size(); }
  TP Earliest() const { return timers_.begin()->first.first; }
  // Takes out the earliest timer's function.
  std::function<void()> PopEarliest() {
    auto first = timers_.begin();
    std::function<void()> fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    timers_.erase(first);
    return fn;
  }

 private:
  uint64_t next_id_ = 1;
  std::map<std::pair<TP, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, TP> deadlines_;
};

// Virtual time for tests. Time moves only by Advance, which runs every timer that falls due in
// deadline order (equal deadlines in the order they were armed), with Now() at that timer's
// deadline while it runs; timers armed while advancing fire too when they fall due within it.
class FakeClock : public Clock {
 public:
  // 2024-01-01T00:00:00Z.
  static constexpr TimePoint kDefaultStart = TimePoint(std::chrono::seconds(1704067200));

  explicit FakeClock(TimePoint start = kDefaultStart);

  TimePoint Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;

  void Advance(std::chrono::nanoseconds d);
  // Waits (in real time, at most real_timeout) until at least n timers, tickers, sleepers and
  // context deadlines of this clock are armed. False on time-out.
  bool BlockUntilWaiters(int n,
                         std::chrono::nanoseconds real_timeout = std::chrono::seconds(10)) const;
  // Timers armed now.
  int Waiters() const;

 protected:
  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) override;
  bool Unschedule(uint64_t id) override;

 private:
  const TimePoint start_;
  mutable std::mutex mu_;
  mutable std::condition_variable armed_cv_;
  TimePoint now_;
  TimerQueue<TimePoint> timers_;
  std::mutex advance_mu_;  // one Advance at a time
};

}  // namespace base
