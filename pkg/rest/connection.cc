#include "pkg/rest/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/test_hook.h"

namespace rest {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// What a connection holds without taking from the shared room: its first buffer and a small body.
constexpr size_t kFreeBytes = 16 << 10;
// After a refusal or the last answer, what the client still sends is read and dropped for this
// long, so that the answer is not lost to the reset that closing on unread bytes would send.
constexpr std::chrono::milliseconds kLinger{2000};
// What is read at a time as the linger drops it.
constexpr size_t kDrainBuffer = 16 << 10;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer to a request that is not read on.
std::string Refusal(int status) {
  const char* reason = "Bad Request";
  switch (status) {
    case 413:
      reason = "Payload Too Large";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 501:
      reason = "Not Implemented";
      break;
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// The address a peer is known by: an IPv4 client of a socket that serves both families is the
// same peer as on an IPv4 socket.
std::string PeerOf(const std::string& remote) {
  std::string ip = remote.substr(0, remote.rfind(':'));
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip.erase(0, 7);
  return ip;
}

FramerLimits LimitsOf(const ServerOptions& o) {
  return {.max_header_bytes = o.max_header_bytes,
          .max_header_fields = o.max_header_fields,
          .max_body_bytes = o.max_body_bytes};
}

}  // namespace

Connection::Connection(ConnectionHost& host, tcp::socket sock, std::string remote,
                       std::string local)
    : host_(host),
      options_(host.options()),
      stream_(std::move(sock)),
      read_timer_(stream_.get_executor()),
      framer_(LimitsOf(host.options())),
      remote_(std::move(remote)),
      local_(std::move(local)),
      peer_(PeerOf(remote_)) {}

Connection::~Connection() = default;

void Connection::Start() {
  if (phase_ == Phase::kClosed) return;
  error_code ec;
  // Headers and body go out in one gathered write, but a refusal or go-ahead is short: waiting
  // to coalesce it would cost a delayed acknowledgement.
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // A new connection has the header limit for its first byte.
  EnterIdle(options_.read_header_timeout, false);
  Read();
}

void Connection::EnterIdle(std::chrono::milliseconds limit, bool kept_alive) {
  phase_ = Phase::kIdle;
  stream_.expires_after(limit);
  ListIdle(kept_alive);
}

// In or out of the server's list of connections to close first; the server is asked only when
// that changes.
void Connection::ListIdle(bool idle) {
  if (idle == listed_idle_) return;
  listed_idle_ = idle;
  host_.SetIdle(*this, idle);
}

void Connection::SetReadDeadline(SteadyTime at) {
  armed_at_ = at;
  read_timer_.expires_at(at);
  const uint64_t gen = ++read_timer_gen_;
  read_timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (!ec && gen == self->read_timer_gen_) self->OnReadDeadline();
  });
}

void Connection::StopReadDeadline() {
  if (armed_at_ == SteadyTime{}) return;
  armed_at_ = {};
  read_timer_.cancel();
  ++read_timer_gen_;
}

void Connection::OnReadDeadline() {
  if (phase_ != Phase::kReading) return;
  if (reading_) {
    // The read ends first, so that nothing is read into a buffer that is gone; OnRead goes on.
    timed_out_ = true;
    error_code ec;
    stream_.socket().cancel(ec);
    return;
  }
  // A request whose line came is told why it ends; before that there is nobody to tell, but it is
  // counted like any request cut off.
  if (framer_.request_line_done()) {
    Refuse(400);
  } else {
    host_.Refused(*this, 408);
    Close();
  }
}

// Takes from the shared room what holding `need` requires; false when it waits its turn.
bool Connection::Charge(size_t need) {
  const size_t extra = need > kFreeBytes ? need - kFreeBytes : 0;
  if (extra <= charged_) return true;
  if (!host_.TakeRoom(*this, extra - charged_)) return false;
  charged_ = extra;
  return true;
}

// Gives back what the connection no longer holds nor needs for the request it reads.
void Connection::Settle() {
  const size_t held = std::max(framer_.Held(), framer_.Need(kFreeBytes)) + held_by_handler_;
  const size_t extra = held > kFreeBytes ? held - kFreeBytes : 0;
  if (extra < charged_) {
    const size_t back = charged_ - extra;
    charged_ = extra;
    host_.GiveRoom(back);
  }
}

void Connection::Read() {
  if (reading_ || paused_ || (phase_ != Phase::kIdle && phase_ != Phase::kReading)) return;
  const size_t need = framer_.Need(kFreeBytes);
  if (need == 0) return;
  if (!Charge(need)) {
    paused_ = true;
    ORV_TEST_HOOK("rest.server.request_waits_for_room");
    return;
  }
  size_t n = 0;
  char* space = framer_.Prepare(&n);
  if (n == 0) {
    Refuse(400);  // never so: a request the parser cannot go on with is refused by then
    return;
  }
  reading_ = true;
  stream_.async_read_some(
      asio::buffer(space, n),
      [self = shared_from_this()](error_code ec, size_t got) { self->OnRead(ec, got); });
}

void Connection::Resume(size_t n) {
  if (!paused_ || phase_ == Phase::kClosed) {
    host_.GiveRoom(n);  // it moved on meanwhile
    return;
  }
  charged_ += n;
  paused_ = false;
  Read();
}

void Connection::OnRead(error_code ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kLinger) {
    if (ec) {
      Close();
    } else {
      Drain();
    }
    return;
  }
  if (std::exchange(timed_out_, false)) {
    // Cut off at its limit; what came with the cancelled read changes nothing.
    OnReadDeadline();
    return;
  }
  // Closed by the peer, or failed: a request it did not finish is not served.
  if (ec) {
    Close();
    return;
  }
  const bool begun = framer_.state() != RequestFramer::State::kEmpty;
  framer_.Commit(n);
  if (!begun && framer_.state() != RequestFramer::State::kEmpty) BeginRequest();
  AfterParse();
}

void Connection::BeginRequest() {
  ORV_TEST_HOOK("rest.server.request_begun");
  ListIdle(false);
  phase_ = Phase::kReading;
  stream_.expires_never();
  const SteadyTime now = std::chrono::steady_clock::now();
  read_deadline_ = now + options_.read_timeout;
  header_deadline_ = std::min(read_deadline_, now + options_.read_header_timeout);
}

void Connection::AfterParse() {
  switch (framer_.state()) {
    case RequestFramer::State::kEmpty:
      Read();
      return;
    case RequestFramer::State::kPartial: {
      // Armed only when the request waits for more: most come whole in one read.
      const SteadyTime limit = framer_.headers_done() ? read_deadline_ : header_deadline_;
      if (armed_at_ != limit) SetReadDeadline(limit);
      Settle();
      if (framer_.TakeContinue()) {
        WriteContinue();
        return;
      }
      Read();
      return;
    }
    case RequestFramer::State::kComplete:
      Dispatch();
      return;
    case RequestFramer::State::kRefused:
      Refuse(framer_.status());
      return;
  }
}

// Tells a client that waits for it to send its body; reading goes on once it is out.
void Connection::WriteContinue() {
  writing_own_ = true;
  asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](error_code ec, size_t) {
                      self->writing_own_ = false;
                      if (self->phase_ != Phase::kReading) return;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->Read();
                    });
}

void Connection::Dispatch() {
  StopReadDeadline();
  phase_ = Phase::kServing;
  busy_ = true;
  host_.SetBusy(*this, true);
  // The body's room stays taken until the answer is out; the buffer's goes now.
  held_by_handler_ = framer_.body_capacity();
  Job job;
  job.req = framer_.Take();
  Settle();
  job.req.arrived = host_.clock().Now();
  job.req.remote_addr = remote_;
  job.req.local_addr = local_;
  job.keep_alive = framer_.keep_alive() && !close_after_answer_;
  job.http10 = framer_.http10();
  job.head = job.req.method == "HEAD";
  job.conn = shared_from_this();
  host_.Submit(std::move(job));
}

// Frees the answer, then gives its room back: a new answer is made in that room only once this
// one's memory is gone.
void Connection::DropAnswer(Answer a) {
  const size_t room = a.room;
  a = {};
  if (room != 0) host_.AnswerDone(*this, room);
}

void Connection::OnAnswer(Answer a) {
  if (phase_ != Phase::kServing) {
    DropAnswer(std::move(a));
    return;
  }
  phase_ = Phase::kWriting;
  answer_ = std::move(a);
  stream_.expires_after(options_.write_timeout);
  progress_.store(host_.clock().SteadyNow().time_since_epoch().count(), std::memory_order_relaxed);
  writing_.store(true, std::memory_order_release);
  const std::array<asio::const_buffer, 2> out = {asio::buffer(answer_.head),
                                                 asio::buffer(answer_.body)};
  asio::async_write(
      stream_, out,
      // Writes as much as the socket takes each time (what asio::transfer_all does), and keeps
      // count for the server's checks of answers nobody reads.
      [this, self = shared_from_this()](const error_code& ec, size_t sent) -> size_t {
        if (written_before_ + sent != written_.load(std::memory_order_relaxed)) {
          written_.store(written_before_ + sent, std::memory_order_relaxed);
          progress_.store(host_.clock().SteadyNow().time_since_epoch().count(),
                          std::memory_order_relaxed);
        }
        return ec ? 0 : 65536;
      },
      [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
}

void Connection::OnWritten(error_code ec) {
  if (phase_ != Phase::kWriting) {
    // Closed meanwhile; the write is over only now, and the answer's memory goes with its room.
    DropAnswer(std::exchange(answer_, {}));
    return;
  }
  written_before_ = written_.load(std::memory_order_relaxed);
  writing_.store(false, std::memory_order_release);
  const bool kept_alive = answer_.keep_alive;
  DropAnswer(std::exchange(answer_, {}));
  held_by_handler_ = 0;
  EndServing();
  if (ec) {
    Close();
    return;
  }
  if (!kept_alive || close_after_answer_) {
    Linger();
    return;
  }
  framer_.Next();
  Settle();
  if (framer_.state() == RequestFramer::State::kEmpty) {
    EnterIdle(options_.idle_timeout, true);
    Read();
    return;
  }
  // The next request came with the last one.
  BeginRequest();
  AfterParse();
}

// Answers a request that cannot be read on, and ends the connection: nothing after the refused
// bytes can be told from the rest of the request. Never with a read in flight.
void Connection::Refuse(int status) {
  host_.Refused(*this, status);
  // One write at a time: a client that does not take its go-ahead is not told more.
  if (writing_own_) {
    Close();
    return;
  }
  if (std::exchange(paused_, false)) host_.LeaveRoomQueue(*this);
  StopReadDeadline();
  phase_ = Phase::kRefusing;
  ListIdle(false);
  refusal_ = Refusal(status);
  stream_.expires_after(kLinger);
  asio::async_write(stream_, asio::buffer(refusal_),
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (self->phase_ != Phase::kRefusing) return;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->Linger();
                    });
}

void Connection::Linger() {
  phase_ = Phase::kLinger;
  // Nothing more is read into the request's memory: it goes, and its room with it. No read is
  // in flight here (Refuse and the answer's write come only after reads end).
  if (!reading_) framer_.Drop();
  held_by_handler_ = 0;
  Settle();
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLinger);
  ListIdle(true);
  Drain();
}

// Drops what the peer still sends, until it closes or the linger ends.
void Connection::Drain() {
  if (reading_) return;
  reading_ = true;
  if (drain_ == nullptr) drain_ = std::make_unique<char[]>(kDrainBuffer);
  stream_.async_read_some(
      asio::buffer(drain_.get(), kDrainBuffer),
      [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
}

// The request no longer counts as served for Shutdown.
void Connection::EndServing() {
  if (std::exchange(busy_, false)) host_.SetBusy(*this, false);
}

void Connection::Abandon() {
  if (phase_ == Phase::kServing) Close();
}

void Connection::Stop() {
  if (phase_ == Phase::kServing || phase_ == Phase::kWriting) {
    close_after_answer_ = true;
  } else {
    Close();
  }
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  const bool write_in_flight = phase_ == Phase::kWriting;
  if (std::exchange(paused_, false)) host_.LeaveRoomQueue(*this);
  EndServing();
  phase_ = Phase::kClosed;
  closed_.store(true, std::memory_order_release);
  writing_.store(false, std::memory_order_release);
  ListIdle(false);
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  // Cancels what is in flight; the buffers they use live as long as this object, which their
  // handlers hold.
  stream_.close();
  StopReadDeadline();
  // What a write in flight sends stays until its handler runs, and so does its room (OnWritten):
  // a new answer must not be made in it while this one is still held.
  if (!write_in_flight) DropAnswer(std::exchange(answer_, {}));
  held_by_handler_ = 0;
  host_.GiveRoom(std::exchange(charged_, 0));
  host_.Closed(*this);
}

void Connection::CloseOn(std::shared_ptr<Connection> c) {
  auto ex = c->executor();
  asio::post(ex, [c = std::move(c)] { c->Close(); });
}

}  // namespace rest
