#include "pkg/state/volume_lock.h"

#include <algorithm>
#include <utility>

namespace state {

// A waiter: a thread in Lock (no granted) or a parked callback.
struct VolumeLock::Claim {
  Granted granted;
  // Set by the release that hands the lock over; guarded by the lock's mu_.
  bool handed = false;
  base::CondVar handed_cv;
};

void VolumeLock::Lock() {
  base::MutexLock lock(mu_);
  if (!held_) {
    held_ = true;
    return;
  }
  auto claim = std::make_shared<Claim>();
  queue_.push_back(claim);
  while (!claim->handed) claim->handed_cv.Wait(mu_);
}

bool VolumeLock::TryLock() {
  base::MutexLock lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool VolumeLock::TryLockOrPark(Granted granted, std::shared_ptr<Claim>* claim) {
  base::MutexLock lock(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  auto parked = std::make_shared<Claim>();
  parked->granted = std::move(granted);
  queue_.push_back(parked);
  *claim = std::move(parked);
  return false;
}

void VolumeLock::Unlock() {
  std::shared_ptr<Claim> next;
  {
    base::MutexLock lock(mu_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays set: the lock is the next one's from here.
    next = std::move(queue_.front());
    queue_.pop_front();
    next->handed = true;
    if (!next->granted) {
      next->handed_cv.Signal();
      return;
    }
  }
  Granted granted = std::move(next->granted);
  granted();
}

bool VolumeLock::Cancel(const std::shared_ptr<Claim>& claim) {
  Granted dropped;
  {
    base::MutexLock lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), claim);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    dropped = std::move(claim->granted);
  }
  // Outside the lock: what the callback captured may signal its owner as it goes.
  return true;
}

size_t VolumeLock::Queued() {
  base::MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace state
