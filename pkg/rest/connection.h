// One accepted connection of the HTTP server: it reads requests through the framer, hands each
// whole one to the server to be served, writes the answers and enforces the connection's time
// limits. Only the server's own sources include this (it brings in Asio and Beast).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "pkg/rest/http.h"
#include "pkg/rest/http_server.h"
#include "pkg/rest/request_framer.h"

namespace rest {

class Connection;

// A whole request on its way to a handler.
struct Job {
  std::shared_ptr<Connection> conn;
  Request req;
  bool keep_alive = true;
  bool http10 = false;  // which keeps alive only when told so
  bool head = false;    // HEAD: the answer's length without its body
  std::optional<size_t> route;  // the router's route, none for a 404 or 405 (RouteOf)
  size_t reserved = 0;  // of the room for answers, taken before its answer is made
  bool unseen = false;  // its route's answers were never seen: made one at a time
  bool member = false;  // from a cluster member's address
};

// A handler's answer on its way back; `room` is what it took of the shared room for answers.
struct Answer {
  std::string head, body;
  bool keep_alive = true;  // the head did not say "Connection: close"
  size_t room = 0;
};

// What a connection asks of its server. Called on the connection's strand; thread-safe.
class ConnectionHost {
 public:
  virtual const ServerOptions& options() const = 0;
  virtual base::Clock& clock() const = 0;
  // Takes `n` more bytes of the shared room for requests for `c`. False when it must wait its
  // turn: Resume() is posted to it once it has them.
  virtual bool TakeRoom(Connection& c, size_t n) = 0;
  virtual void GiveRoom(size_t n) = 0;
  // The answer that took `room` is out (or will never be): its room goes back.
  virtual void AnswerDone(Connection& c, size_t room) = 0;
  // Kept alive and waiting for a next request: the first to close at the connection bound.
  virtual void SetIdle(Connection& c, bool idle) = 0;
  // A request of `c` is being served or answered (Shutdown waits for it; it is never evicted).
  virtual void SetBusy(Connection& c, bool busy) = 0;
  virtual void Submit(Job job) = 0;
  virtual void Closed(Connection& c) = 0;
  // `c` no longer waits for room (it was refused or closed meanwhile).
  virtual void LeaveRoomQueue(Connection& c) = 0;
  // A request of `c` is refused with `status` before any handler has it.
  virtual void Refused(Connection& c, int status) = 0;

 protected:
  ~ConnectionHost() = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionHost& host, boost::asio::ip::tcp::socket sock, std::string remote,
             std::string local);
  ~Connection();

  // Everything below runs on the connection's strand: post it there.
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }
  void Start();
  void OnAnswer(Answer a);
  // The handler broke an invariant: no answer, the connection closes.
  void Abandon();
  // Reads on once the room it waited for (n bytes) was taken for it.
  void Resume(size_t n);
  // Shutdown: closes now, or after the answer being prepared or written.
  void Stop();
  void Close();
  // Runs Close on the connection's strand (from any thread).
  static void CloseOn(std::shared_ptr<Connection> c);

  const std::string& remote() const { return remote_; }
  const std::string& peer() const { return peer_; }
  // Bytes of answers written so far; read by the server's check of stalled answers.
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Writing an answer whose client took nothing of it since `since` (on the host's clock).
  bool StalledSince(std::chrono::steady_clock::time_point since) const {
    return writing_.load(std::memory_order_acquire) &&
           progress_.load(std::memory_order_relaxed) <= since.time_since_epoch().count();
  }
  // An answer goes out.
  bool writing() const { return writing_.load(std::memory_order_acquire); }
  // When its client last took a byte of the answer going out (the host's clock).
  std::chrono::steady_clock::rep progress() const {
    return progress_.load(std::memory_order_relaxed);
  }
  // Closed: a request of it that waits for a handler is dropped.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Its request waits for a serving thread or for room. Called by the server as it queues it.
  void Queued() { queue_.store(kQueued, std::memory_order_release); }
  bool queued() const { return queue_.load(std::memory_order_acquire) == kQueued; }
  // A queued request goes either to a handler or, with its connection, to a newcomer at the
  // bound: whichever claims it first. False when the other did.
  bool ClaimForHandler() { return Claim(kHandled); }
  bool ClaimForShedding() { return Claim(kShed); }
  bool shed() const { return queue_.load(std::memory_order_acquire) == kShed; }

 private:
  enum class Phase {
    kIdle,      // waiting for the first byte of a request
    kReading,   // part of a request came
    kServing,   // a handler has the request
    kWriting,   // its answer goes out
    kRefusing,  // a refusal goes out, then kLinger
    kLinger,    // sending side closed; what comes is dropped until the peer closes
    kClosed,
  };
  using SteadyTime = std::chrono::steady_clock::time_point;

  void EnterIdle(std::chrono::milliseconds limit, bool kept_alive);
  void ListIdle(bool idle);
  void SetReadDeadline(SteadyTime at);
  void StopReadDeadline();
  void OnReadDeadline();
  bool Charge(size_t need);
  void Settle();
  void Read();
  void OnRead(boost::system::error_code ec, size_t n);
  void BeginRequest();
  void AfterParse();
  void WriteContinue();
  void Dispatch();
  void OnWritten(boost::system::error_code ec);
  void Refuse(int status);
  void Linger();
  void Drain();
  void EndServing();
  void DropAnswer(Answer a);
  bool Claim(int to) {
    int from = kQueued;
    return queue_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }

  ConnectionHost& host_;
  const ServerOptions& options_;
  // Its own deadline closes the connection: the idle, write and linger limits.
  boost::beast::tcp_stream stream_;
  // The read limits answer 400 before closing, which the stream's deadline (it closes the
  // socket as it fires) cannot.
  boost::asio::steady_timer read_timer_;
  uint64_t read_timer_gen_ = 0;
  RequestFramer framer_;
  const std::string remote_, local_, peer_;
  Phase phase_ = Phase::kIdle;
  SteadyTime header_deadline_{}, read_deadline_{};
  SteadyTime armed_at_{};     // what the read timer is set for; none when not set
  bool reading_ = false;      // a read is in flight
  bool timed_out_ = false;    // the read limit passed while a read was in flight
  bool paused_ = false;       // waiting for room
  bool writing_own_ = false;  // a go-ahead is going out
  bool close_after_answer_ = false;
  bool busy_ = false;           // told the server it is serving
  bool listed_idle_ = false;    // told the server it may be closed first
  size_t charged_ = 0;          // taken from the room for requests
  size_t held_by_handler_ = 0;  // the body a handler has, until its answer is out
  Answer answer_;
  std::string refusal_;
  std::atomic<uint64_t> written_{0};
  // An answer goes out, and when (the host's clock) its client last took a byte of it.
  std::atomic<bool> writing_{false};
  std::atomic<std::chrono::steady_clock::rep> progress_{0};
  std::atomic<bool> closed_{false};
  static constexpr int kHandled = 0, kQueued = 1, kShed = 2;
  std::atomic<int> queue_{kHandled};
  uint64_t written_before_ = 0;    // by the answers before this one
  std::unique_ptr<char[]> drain_;  // made for the linger, gone with the connection
};

}  // namespace rest
