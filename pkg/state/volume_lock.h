// The lock of one attached volume: a mutex that serves its waiters in turn and that a release
// can hand to a waiter that is not a thread. A volume watcher's apply runs on a pool of workers
// and must not stand a worker still while a request holds the lock: it parks a callback instead,
// and the release that frees the lock for it hands it over and calls it.
//
//   std::shared_ptr<VolumeLock::Claim> claim;
//   if (lock.TryLockOrPark([&pool, work] { pool.Post(work); }, &claim)) {
//     work();  // free: taken at once; work ends with lock.Unlock()
//   }
//   ...
//   if (lock.Cancel(claim)) { /* still queued: work never runs */ }
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "base/mutex.h"

namespace state {

// Held across calls and handed between tasks, so the lock analysis does not follow it: its
// holders say so where they take and release it.
class VolumeLock {
 public:
  // Runs on the task whose release handed the lock over, with the lock then held for the parked
  // party (who releases it with Unlock, from any task). It must hand its work on and return:
  // the releasing task waits for it.
  using Granted = std::function<void()>;
  // A parked claim, for Cancel.
  struct Claim;

  VolumeLock() = default;
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;

  // Waits behind the waiters queued before it.
  void Lock() ORV_EXCLUDES(mu_);
  // False at once while anybody holds it.
  bool TryLock() ORV_EXCLUDES(mu_);
  // Any task, also one that did not take it. The next waiter in turn gets it.
  void Unlock() ORV_EXCLUDES(mu_);
  // True with the lock held, as TryLock. Otherwise false, and `granted` queued behind the waiters
  // before it; *claim names it for Cancel.
  bool TryLockOrPark(Granted granted, std::shared_ptr<Claim>* claim) ORV_EXCLUDES(mu_);
  // True when the claim was still queued: it leaves the queue and its granted never runs.
  // False when the lock was handed to it already (its granted runs or ran).
  bool Cancel(const std::shared_ptr<Claim>& claim) ORV_EXCLUDES(mu_);
  // Waiters in the queue now, threads and parked claims alike.
  size_t Queued() ORV_EXCLUDES(mu_);

 private:
  // Guards the lock's own state; never held while a caller's code runs.
  base::Mutex mu_;
  bool held_ ORV_GUARDED_BY(mu_) = false;
  // Only while held_: the lock passes to the first one on release instead of going free. A
  // list: every attached volume has a lock, nearly always without waiters, and an empty deque
  // holds a block of its own.
  std::list<std::shared_ptr<Claim>> queue_ ORV_GUARDED_BY(mu_);
};

}  // namespace state
