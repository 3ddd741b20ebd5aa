// Waits until a count of outstanding jobs drops to zero.
//
//   wg.Add(1);
//   clock.AfterFunc(hold_off, [&] { Retry(); wg.Done(); });
//   ...
//   wg.Wait();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/event.h"
#include "base/process.h"

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A count below zero is a programming error: it aborts the calling task.
  void Add(int64_t n = 1) {
    std::shared_ptr<Event> zero;
    {
      std::lock_guard lock(mu_);
      count_ += n;
      if (count_ < 0) {
        count_ -= n;
        AbortTask("WaitGroup: negative counter");
      }
      if (count_ == 0) zero = std::move(zero_);
    }
    if (zero) zero->Set();
  }
  void Done() { Add(-1); }

  void Wait() { Wait(Context()); }
  // False when ctx ended first.
  bool Wait(const Context& ctx) {
    std::shared_ptr<Event> zero;
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) return true;
      if (!zero_) zero_ = std::make_shared<Event>();
      zero = zero_;
    }
    return zero->Wait(ctx);
  }

  int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::shared_ptr<Event> zero_;  // set when count_ returns to 0
};

}  // namespace base
