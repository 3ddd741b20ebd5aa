// The one-shot latch, and the waiting machinery shared by every blocking wait of base
// (Chan, Select, Context, WaitGroup).
//
// A blocked wait is one Waiter; each thing it waits on (a queue end, an event) holds an entry of
// it. Whoever makes a case ready claims the waiter under the waiter's own lock; the first claim
// wins and every later one sees it claimed and passes on, so an offer left in a queue by a wait
// that another case already won is never taken. Locks are always taken object first, waiter
// second.
//
//   base::Event stopped;
//   ... another task: stopped.Set();
//   if (!stopped.Wait(ctx)) return ctx.Err();
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

namespace base {

class Context;

namespace internal {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;  // index of the case that won; guarded by mu

  // Claims the waiter for case `index` and runs `fill` (the hand-over) under its lock. False when
  // another case won already; then `fill` does not run.
  template <class F>
  bool Fire(int index, F&& fill) {
    std::lock_guard lock(mu);
    if (fired >= 0) return false;
    fill();
    fired = index;
    cv.notify_one();
    return true;
  }
};

// A waiter's place in the queue of one object. Intrusive, so that queuing and waking never
// allocate (events are set from library threads).
struct WaitEntry {
  Waiter* waiter = nullptr;
  int index = -1;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  bool queued = false;
};

// Guarded by the lock of the object that owns it.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  void PushBack(WaitEntry* e);
  // No-op for an entry that is not queued (a waker popped it).
  void Remove(WaitEntry* e);
  WaitEntry* PopFront();

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
};

// One case of a wait. Lock() is held around Poll, Enqueue and Dequeue.
class Case {
 public:
  virtual ~Case() = default;
  virtual std::mutex* Lock() = 0;
  // Completes the case at once when it is ready.
  virtual bool Poll() = 0;
  virtual void Enqueue(Waiter* w, int index) = 0;
  // Withdraws the entry when it is still queued.
  virtual void Dequeue() = 0;
  // Runs on the waiting thread, no lock held, when this case won.
  virtual void Complete() {}
  // The case won because its queue was closed.
  virtual bool Closed() const { return false; }
};

// Waits until one of `cases` completes and returns its index; with block false returns -1 at
// once when none is ready. When several are ready any may win.
int RunCases(std::span<Case* const> cases, bool block);

// Runs `c` alone, or against the end of ctx. True when `c` won.
bool RunWithContext(Case& c, const Context& ctx);

class EventCase;

}  // namespace internal

// One-shot broadcast latch: Set once (idempotent, from any thread, including library threads:
// it neither blocks for long nor throws nor allocates), and every waiter, present or future,
// goes on.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void Set();
  // Once this (or a Wait) saw the event set, Set has let go of it: the event may be destroyed.
  bool IsSet() const;
  void Wait() const;
  // False when ctx ended first.
  bool Wait(const Context& ctx) const;

 private:
  friend class internal::EventCase;
  mutable std::mutex mu_;
  // Read and written under mu_ only: a lock-free read could see it set while Set still holds
  // mu_, and a waiter that then destroys the event would pull it from under Set.
  bool set_ = false;
  mutable internal::WaitQueue waiters_;
};

namespace internal {

class EventCase : public Case {
 public:
  explicit EventCase(const Event& ev) : ev_(ev) {}
  std::mutex* Lock() override { return &ev_.mu_; }
  bool Poll() override { return ev_.set_; }
  void Enqueue(Waiter* w, int index) override;
  void Dequeue() override { ev_.waiters_.Remove(&entry_); }

 private:
  const Event& ev_;
  WaitEntry entry_;
};

}  // namespace internal
}  // namespace base
