#include "base/event.h"

#include <algorithm>
#include <random>
#include <vector>

#include "base/context.h"
#include "base/test_hook.h"

namespace base {
namespace internal {

void WaitQueue::PushBack(WaitEntry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->queued = true;
}

void WaitQueue::Remove(WaitEntry* e) {
  if (!e->queued) return;
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  e->queued = false;
}

WaitEntry* WaitQueue::PopFront() {
  WaitEntry* e = head_;
  if (e) Remove(e);
  return e;
}

namespace {

// Locks the distinct locks of a set of cases in address order, so that two waits over the same
// objects never deadlock.
class MultiLock {
 public:
  explicit MultiLock(std::span<Case* const> cases) {
    locks_.reserve(cases.size());
    for (Case* c : cases) locks_.push_back(c->Lock());
    std::sort(locks_.begin(), locks_.end());
    locks_.erase(std::unique(locks_.begin(), locks_.end()), locks_.end());
  }
  void Lock() {
    for (std::mutex* m : locks_) m->lock();
  }
  void Unlock() {
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> locks_;
};

// Where polling starts, so that no ready case starves another.
size_t StartOffset(size_t n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

int RunCases(std::span<Case* const> cases, bool block) {
  const size_t n = cases.size();
  if (n == 0 && !block) return -1;
  MultiLock locks(cases);
  locks.Lock();
  const size_t start = StartOffset(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases[i]->Poll()) {
      locks.Unlock();
      return static_cast<int>(i);
    }
  }
  if (!block) {
    locks.Unlock();
    return -1;
  }
  Waiter w;
  for (size_t i = 0; i < n; ++i) cases[i]->Enqueue(&w, static_cast<int>(i));
  locks.Unlock();
  ORV_TEST_HOOK("base.wait.blocked");
  ORV_IDLE_BLOCKING(&w);
  int won;
  {
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.fired >= 0; });
    won = w.fired;
  }
  ORV_IDLE_AWAKE(&w);
  // Withdraw the entries of the cases that lost; the winner's was taken by whoever fired it.
  locks.Lock();
  for (Case* c : cases) c->Dequeue();
  locks.Unlock();
  return won;
}

void EventCase::Enqueue(Waiter* w, int index) {
  entry_.waiter = w;
  entry_.index = index;
  ev_.waiters_.PushBack(&entry_);
}

bool RunWithContext(Case& c, const Context& ctx) {
  const Event* done = ctx.Done();
  if (done == nullptr) {
    Case* cases[] = {&c};
    RunCases(cases, true);
    return true;
  }
  EventCase ec(*done);
  Case* cases[] = {&c, &ec};
  return RunCases(cases, true) == 0;
}

}  // namespace internal

Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(mu_);
  if (set_) return;
  set_ = true;
  while (internal::WaitEntry* e = waiters_.PopFront()) e->waiter->Fire(e->index, [] {});
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

// IsSet takes mu_, so a wait never returns while Set still holds the event.
void Event::Wait() const {
  if (IsSet()) return;
  internal::EventCase c(*this);
  internal::Case* cases[] = {&c};
  internal::RunCases(cases, true);
}

bool Event::Wait(const Context& ctx) const {
  if (IsSet()) return true;
  internal::EventCase c(*this);
  return internal::RunWithContext(c, ctx);
}

}  // namespace base
