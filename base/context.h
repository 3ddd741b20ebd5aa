// Cancellation and deadlines that bound a wait, as a tree: cancelling a context cancels every
// context derived from it.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(1));
//   auto r = ch.Recv(ctx);          // kCancelled once the second has passed
//   if (ctx.Err() == base::ErrDeadlineExceeded) ...
//   cancel();                       // always call it: it releases the timer and the parent link
//
// A Context is a cheap handle (copy freely); the state is shared. A deadline runs on the given
// clock: with a FakeClock it expires when the fake is advanced past it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/event.h"

namespace base {

class Clock;
Clock& SystemClock();

namespace internal {
class ContextState;
}

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  // Null while the context is live; ErrCanceled or ErrDeadlineExceeded (the same singletons,
  // comparable by identity) once it ended. A context derived from an ended one carries the
  // parent's error.
  Error Err() const;
  bool IsDone() const { return Err() != nullptr; }
  // Set when the context ends; null for a context that can never end (Background).
  const Event* Done() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<std::chrono::system_clock::time_point> Deadline() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

Context Background();

// Ends the context with ErrCanceled; idempotent, callable from any thread.
using CancelFunc = std::function<void()>;

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
// A deadline at or before the clock's now ends the context at once. A parent deadline earlier
// than this one wins.
ContextWithCancel WithDeadline(const Context& parent,
                               std::chrono::system_clock::time_point deadline,
                               Clock& clock = SystemClock());
ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                              Clock& clock = SystemClock());

}  // namespace base
