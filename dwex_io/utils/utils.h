// One-shot wait table: turns completions the storage library reports on its own threads into
// wake-ups of the program's waiting tasks. Keys are addresses of library objects.
//
//   auto ev = table.NewEvent(msg);   // before handing the work to the library
//   ... library thread: table.Wakeup(msg);
//   ev->Wait();                      // or select on ev->WaitChan()
//
// Misuse ("Wait event already exists", "Wait event not found", "Wait event key mismatch") ends
// the process at once with the text on standard error: it can come from a library thread,
// where nothing may unwind.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/event.h"

namespace dwex_io::utils {

class WaitEvent {
 public:
  explicit WaitEvent(const void* key) : key_(key) {}
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  void Wait() const { signalled_.Wait(); }
  // The signal itself, to wait for it together with a cancellation or a timer.
  const base::Event& WaitChan() const { return signalled_; }
  const void* key() const { return key_; }

 private:
  friend class WaitCluster;
  base::Event signalled_;
  const void* key_;
};

class WaitCluster {
 public:
  WaitCluster() = default;
  WaitCluster(const WaitCluster&) = delete;
  WaitCluster& operator=(const WaitCluster&) = delete;

  std::shared_ptr<WaitEvent> NewEvent(const void* key);
  void Wakeup(const void* key);

 private:
  std::mutex lock_;
  std::map<const void*, std::shared_ptr<WaitEvent>> dir_;
};

std::unique_ptr<WaitCluster> NewWaitCluster();

// Writes text and a newline to standard error and ends the process (status 2).
[[noreturn]] void Die(const std::string& text);

}  // namespace dwex_io::utils
