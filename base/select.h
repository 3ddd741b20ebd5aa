// Waiting for the first of several things: receive from a queue, send to a queue, an event, a
// timer, the end of a context.
//
//   base::Selected s = base::Select(ctx)
//       .Recv(updates, [&](Update u) { Apply(u); })
//       .Send(answers, answer, [&] { sent = true; })
//       .OnEvent(stop, [&] { stopping = true; })
//       .OnTimer(*timer, [&](base::TimePoint) { expired = true; })
//       .Wait();
//   if (s.cancelled) return ctx.Err();
//
// Exactly one case wins; its callback runs on the waiting thread after every lock was released.
// When several are ready any may win. A send case that does not win is withdrawn: its item is
// never taken (on a capacity-0 queue no receiver sees it). A receive callback taking the item
// by value is not called when the queue is closed (the result says `closed`); one taking a
// std::optional<T> is, with nullopt (a generic lambda gets the optional). A send case on a closed
// queue wins with `closed` set. A Select is used for one Wait or Poll.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"

namespace base {

struct Selected {
  int index = -1;          // the case that won, in the order the cases were added; -1 for none
  bool closed = false;     // the winning case found its queue closed
  bool cancelled = false;  // the Select's own context ended first
};

namespace internal {

template <class T, class F>
class SelectRecvCase : public ChanRecvCase<T> {
 public:
  SelectRecvCase(Chan<T>& ch, F fn) : ChanRecvCase<T>(ch), fn_(std::move(fn)) {}
  void Complete() override {
    if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      fn_(std::move(this->value()));
    } else if constexpr (std::is_invocable_v<F&, T>) {
      if (this->value()) fn_(std::move(*this->value()));
    } else {
      static_assert(std::is_invocable_v<F&>, "receive callback takes T, optional<T> or nothing");
      if (this->value()) fn_();
    }
  }

 private:
  F fn_;
};

template <class T, class F>
class SelectSendCase : public ChanSendCase<T> {
 public:
  SelectSendCase(Chan<T>& ch, T item, F fn) : ChanSendCase<T>(ch, std::move(item)), fn_(fn) {}
  void Complete() override {
    if (!this->Closed()) fn_();
  }

 private:
  F fn_;
};

class SelectEventCase : public EventCase {
 public:
  SelectEventCase(const Event& ev, std::function<void()> fn) : EventCase(ev), fn_(std::move(fn)) {}
  void Complete() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

struct NoOp {
  template <class... A>
  void operator()(A&&...) const {}
};

}  // namespace internal

class Select {
 public:
  Select() = default;
  // The end of ctx ends the wait (Selected::cancelled).
  explicit Select(const Context& ctx) : ctx_(ctx) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F = internal::NoOp>
  Select& Recv(Chan<T>& ch, F fn = F()) {
    cases_.push_back(std::make_unique<internal::SelectRecvCase<T, F>>(ch, std::move(fn)));
    return *this;
  }
  template <class T, class U, class F = internal::NoOp>
  Select& Send(Chan<T>& ch, U&& item, F fn = F()) {
    cases_.push_back(
        std::make_unique<internal::SelectSendCase<T, F>>(ch, T(std::forward<U>(item)), fn));
    return *this;
  }
  Select& OnEvent(const Event& ev, std::function<void()> fn = {});
  // Wins when ctx ends; never, for a context that cannot end.
  Select& OnDone(const Context& ctx, std::function<void()> fn = {});
  template <class F = internal::NoOp>
  Select& OnTimer(const Timer& t, F fn = F()) {
    return Recv(t.C(), std::move(fn));
  }
  template <class F = internal::NoOp>
  Select& OnTicker(const Ticker& t, F fn = F()) {
    return Recv(t.C(), std::move(fn));
  }

  // Blocks until a case wins or the Select's context ends.
  Selected Wait();
  // Takes a case only when one is ready now; index -1 otherwise.
  Selected Poll();

 private:
  Selected Run(bool block);

  Context ctx_;
  std::vector<std::unique_ptr<internal::Case>> cases_;
  bool used_ = false;
};

}  // namespace base
