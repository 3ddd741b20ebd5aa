/*
 * Keeps the context tree as shared nodes, each with an end reason, an event for waiters, an
 * optional deadline timer and links to its children. Derive links a new node under its parent;
 * WithDeadline then arms a timer whose callback ends the node through Cancel, the same path a
 * CancelFunc takes. Cancel records the reason under the node's own mutex and does the rest with it
 * released.
 */
#include "base/context.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace base {
namespace internal {

class ContextState {
 public:
  ContextState(std::shared_ptr<ContextState> parent,
               std::optional<std::chrono::system_clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~ContextState() {
    if (parent_) parent_->RemoveChild(this);
  }

  Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  const Event& done() const { return done_; }
  const std::optional<std::chrono::system_clock::time_point>& deadline() const { return deadline_; }

  // The first reason wins: a later call sees err_ and returns. Children and timer are moved out
  // under the lock and handled after it, because each child's Cancel calls RemoveChild on this
  // node, which would lock mu_ again and deadlock.
  void Cancel(const Error& reason) {
    std::map<ContextState*, std::weak_ptr<ContextState>> children;
    std::unique_ptr<Timer> timer;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = reason;
      children.swap(children_);
      timer = std::move(timer_);
    }
    // Set after err_, so a waiter woken by the event finds Err() non-null.
    done_.Set();
    timer.reset();
    for (auto& [raw, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(reason);
    }
    if (parent_) parent_->RemoveChild(this);
  }

  // Links child so that the end of this context ends it; ends it at once when this one ended.
  void AddChild(const std::shared_ptr<ContextState>& child) {
    Error err;
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        children_[child.get()] = child;
        return;
      }
      err = err_;
    }
    child->Cancel(err);
  }

  void RemoveChild(ContextState* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  // Keeps the deadline timer unless the context already ended (then the timer is dropped,
  // which stops it).
  void SetTimer(std::unique_ptr<Timer> timer) {
    // The timer can fire before it is stored here; Cancel then found timer_ empty, so err_ decides
    // under the same lock.
    std::lock_guard lock(mu_);
    if (!err_) timer_ = std::move(timer);
  }

 private:
  const std::shared_ptr<ContextState> parent_;
  const std::optional<std::chrono::system_clock::time_point> deadline_;
  Event done_;
  mutable std::mutex mu_;
  Error err_;
  // Weak, because each child owns its parent. The raw key lets a child's destructor erase its
  // entry when its weak_ptr has already expired.
  std::map<ContextState*, std::weak_ptr<ContextState>> children_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace internal

struct ContextAccess {
  static const std::shared_ptr<internal::ContextState>& State(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<internal::ContextState> s) { return Context(std::move(s)); }
};

Error Context::Err() const { return state_ ? state_->Err() : nullptr; }

const Event* Context::Done() const { return state_ ? &state_->done() : nullptr; }

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline();
}

Context Background() { return Context(); }

namespace {

ContextWithCancel Derive(const Context& parent,
                         std::optional<std::chrono::system_clock::time_point> deadline) {
  const auto& parent_state = ContextAccess::State(parent);
  auto s = std::make_shared<internal::ContextState>(parent_state, deadline);
  if (parent_state) parent_state->AddChild(s);
  return {ContextAccess::Make(s), [s] { s->Cancel(ErrCanceled); }};
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return Derive(parent, parent.Deadline()); }

ContextWithCancel WithDeadline(const Context& parent,
                               std::chrono::system_clock::time_point deadline, Clock& clock) {
  // No timer of its own is needed: with a parent due at 2 s and 10 s requested, the parent ends
  // this context at 2 s.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  ContextWithCancel r = Derive(parent, deadline);
  const auto& s = ContextAccess::State(r.ctx);
  auto left = deadline - clock.Now();
  if (left <= std::chrono::nanoseconds::zero()) {
    s->Cancel(ErrDeadlineExceeded);
    return r;
  }
  // A strong capture would keep an abandoned context alive, with its timer armed, until the
  // deadline.
  std::weak_ptr<internal::ContextState> weak = s;
  s->SetTimer(clock.AfterFunc(left, [weak] {
    if (auto live = weak.lock()) live->Cancel(ErrDeadlineExceeded);
  }));
  return r;
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                              Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace base
