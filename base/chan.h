// Bounded multi-producer multi-consumer queue.
//
// Capacity 0 is a hand-over: Send returns kOk only once a receiver took the item, so a producer
// that gets kOk knows the consumer has it. Capacity N buffers up to N items and then makes
// senders wait (back-pressure). Close wakes every waiting sender and receiver; receivers drain
// what is buffered first, then see kClosed. Sending on a closed queue gives kClosed (the item is
// dropped).
//
//   base::Chan<int> ch(1);
//   if (ch.Send(7, ctx) != base::ChanStatus::kOk) ...
//   auto r = ch.Recv(ctx);         // r.value, r.status
//   if (r.ok()) use(*r.value);
//
// Not copyable or movable: share it by reference or shared_ptr. To wait on several queues at
// once, see base/select.h.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/event.h"

namespace base {

enum class ChanStatus {
  kOk,
  kClosed,      // the queue is closed (and, for a receive, drained)
  kCancelled,   // the context ended first
  kWouldBlock,  // TryRecv only: nothing to take now
};

template <class T>
struct RecvResult {
  std::optional<T> value;
  ChanStatus status = ChanStatus::kWouldBlock;
  bool ok() const { return status == ChanStatus::kOk; }
};

template <class T>
class Chan;

namespace internal {
template <class T>
class ChanRecvCase;
template <class T>
class ChanSendCase;
}  // namespace internal

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (capacity N) or for a receiver to take the item (capacity 0).
  ChanStatus Send(T value, const Context& ctx = Context());
  // Sends only when that needs no wait: room in the buffer or a receiver already waiting.
  bool TrySend(T value);
  RecvResult<T> Recv(const Context& ctx = Context());
  RecvResult<T> TryRecv();
  // True for the call that closed the queue.
  bool Close();

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  friend class internal::ChanRecvCase<T>;
  friend class internal::ChanSendCase<T>;

  struct SendEntry : internal::WaitEntry {
    T* item = nullptr;
    bool* closed = nullptr;
  };
  struct RecvEntry : internal::WaitEntry {
    std::optional<T>* slot = nullptr;
    bool* closed = nullptr;
  };

  // With mu_ held: complete a send or receive now if possible.
  bool PollSend(T& item, bool& closed);
  bool PollRecv(std::optional<T>& slot, bool& closed);

  mutable std::mutex mu_;
  std::deque<T> buf_;
  const std::size_t cap_;
  bool closed_ = false;
  internal::WaitQueue sendq_;
  internal::WaitQueue recvq_;
};

namespace internal {

template <class T>
class ChanRecvCase : public Case {
 public:
  explicit ChanRecvCase(Chan<T>& ch) : ch_(ch) {}
  std::mutex* Lock() override { return &ch_.mu_; }
  bool Poll() override { return ch_.PollRecv(value_, closed_); }
  void Enqueue(Waiter* w, int index) override {
    entry_.waiter = w;
    entry_.index = index;
    entry_.slot = &value_;
    entry_.closed = &closed_;
    ch_.recvq_.PushBack(&entry_);
  }
  void Dequeue() override { ch_.recvq_.Remove(&entry_); }
  bool Closed() const override { return closed_; }
  std::optional<T>& value() { return value_; }

 private:
  Chan<T>& ch_;
  typename Chan<T>::RecvEntry entry_;
  std::optional<T> value_;
  bool closed_ = false;
};

template <class T>
class ChanSendCase : public Case {
 public:
  ChanSendCase(Chan<T>& ch, T item) : ch_(ch), item_(std::move(item)) {}
  std::mutex* Lock() override { return &ch_.mu_; }
  bool Poll() override { return ch_.PollSend(item_, closed_); }
  void Enqueue(Waiter* w, int index) override {
    entry_.waiter = w;
    entry_.index = index;
    entry_.item = &item_;
    entry_.closed = &closed_;
    ch_.sendq_.PushBack(&entry_);
  }
  void Dequeue() override { ch_.sendq_.Remove(&entry_); }
  bool Closed() const override { return closed_; }

 private:
  Chan<T>& ch_;
  typename Chan<T>::SendEntry entry_;
  T item_;
  bool closed_ = false;
};

}  // namespace internal

template <class T>
bool Chan<T>::PollSend(T& item, bool& closed) {
  if (closed_) {
    closed = true;
    return true;
  }
  // A waiting receiver means the buffer is empty: hand over directly.
  while (internal::WaitEntry* e = recvq_.PopFront()) {
    auto* r = static_cast<RecvEntry*>(e);
    if (r->waiter->Fire(r->index, [&] { r->slot->emplace(std::move(item)); })) return true;
  }
  if (buf_.size() < cap_) {
    buf_.push_back(std::move(item));
    return true;
  }
  return false;
}

template <class T>
bool Chan<T>::PollRecv(std::optional<T>& slot, bool& closed) {
  if (!buf_.empty()) {
    slot.emplace(std::move(buf_.front()));
    buf_.pop_front();
    // The freed place goes to the longest waiting sender.
    while (internal::WaitEntry* e = sendq_.PopFront()) {
      auto* s = static_cast<SendEntry*>(e);
      if (s->waiter->Fire(s->index, [&] { buf_.push_back(std::move(*s->item)); })) break;
    }
    return true;
  }
  while (internal::WaitEntry* e = sendq_.PopFront()) {
    auto* s = static_cast<SendEntry*>(e);
    if (s->waiter->Fire(s->index, [&] { slot.emplace(std::move(*s->item)); })) return true;
  }
  if (closed_) {
    closed = true;
    return true;
  }
  return false;
}

template <class T>
ChanStatus Chan<T>::Send(T value, const Context& ctx) {
  internal::ChanSendCase<T> c(*this, std::move(value));
  if (!internal::RunWithContext(c, ctx)) return ChanStatus::kCancelled;
  return c.Closed() ? ChanStatus::kClosed : ChanStatus::kOk;
}

template <class T>
bool Chan<T>::TrySend(T value) {
  internal::ChanSendCase<T> c(*this, std::move(value));
  internal::Case* cases[] = {&c};
  return internal::RunCases(cases, false) == 0 && !c.Closed();
}

template <class T>
RecvResult<T> Chan<T>::Recv(const Context& ctx) {
  internal::ChanRecvCase<T> c(*this);
  if (!internal::RunWithContext(c, ctx)) return {std::nullopt, ChanStatus::kCancelled};
  if (c.Closed()) return {std::nullopt, ChanStatus::kClosed};
  return {std::move(c.value()), ChanStatus::kOk};
}

template <class T>
RecvResult<T> Chan<T>::TryRecv() {
  internal::ChanRecvCase<T> c(*this);
  internal::Case* cases[] = {&c};
  if (internal::RunCases(cases, false) != 0) return {std::nullopt, ChanStatus::kWouldBlock};
  if (c.Closed()) return {std::nullopt, ChanStatus::kClosed};
  return {std::move(c.value()), ChanStatus::kOk};
}

template <class T>
bool Chan<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  while (internal::WaitEntry* e = recvq_.PopFront()) {
    auto* r = static_cast<RecvEntry*>(e);
    r->waiter->Fire(r->index, [&] { *r->closed = true; });
  }
  while (internal::WaitEntry* e = sendq_.PopFront()) {
    auto* s = static_cast<SendEntry*>(e);
    s->waiter->Fire(s->index, [&] { *s->closed = true; });
  }
  return true;
}

}  // namespace base
