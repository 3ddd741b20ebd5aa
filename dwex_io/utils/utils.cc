/*
 * Keeps one event per registered key: NewEvent files it, Wakeup takes it out and raises it.
 */
#include "dwex_io/utils/utils.h"

#include <unistd.h>

#include "base/process.h"

namespace dwex_io::utils {

void Die(const std::string& text) {
  std::string line = text + "\n";
  (void)!write(2, line.data(), line.size());
  base::ExitProcess(2);
}

std::unique_ptr<WaitCluster> NewWaitCluster() { return std::make_unique<WaitCluster>(); }

std::shared_ptr<WaitEvent> WaitCluster::NewEvent(const void* key) {
  auto ev = std::make_shared<WaitEvent>(key);
  bool added;
  {
    std::lock_guard lock(lock_);
    added = dir_.emplace(key, ev).second;
  }
  if (!added) Die("Wait event already exists");
  return ev;
}

void WaitCluster::Wakeup(const void* key) {
  // This reference keeps the event alive after the erase, even if the waiter has dropped its own.
  std::shared_ptr<WaitEvent> ev;
  {
    std::lock_guard lock(lock_);
    auto it = dir_.find(key);
    if (it != dir_.end()) ev = it->second;
  }
  if (!ev) Die("Wait event not found");
  if (ev->key_ != key) Die("Wait event key mismatch");
  {
    std::lock_guard lock(lock_);
    // Erased before the event is raised, so a woken waiter can register the key again at once.
    dir_.erase(key);
  }
  ev->signalled_.Set();
}

}  // namespace dwex_io::utils
