#include "pkg/rest/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/test_hook.h"
#include "pkg/core/log.h"

namespace rest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Every connection reads into a buffer of this size first, enough for the daemons' requests; it
// grows for longer headers (or chunk lines) and for a large body that streams in, and shrinks
// back once the request is whole.
constexpr size_t kInitialBuffer = 4096;
// A body that fills the buffer read after read is read this much at a time, room permitting.
constexpr size_t kStreamBuffer = 64 << 10;
// What a connection holds without taking from the shared room: its first buffer and a small body.
constexpr size_t kFreeBytes = 8192;
// A body's first allocation when its length is not known.
constexpr size_t kFirstBody = 256;
// After a refusal or the last answer, what the client still sends is read and dropped for this
// long, so that the answer is not lost to the reset that closing on unread bytes would send.
constexpr std::chrono::milliseconds kLinger{2000};
// Before accepting again after running out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetry{50};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// %XX decoded; with plus_is_space, "+" is a space (query text). A malformed escape stays as it
// is.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      auto nibble = [](char h) { return IsDigit(h) ? h - '0' : Lower(h) - 'a' + 10; };
      out.push_back(static_cast<char>(nibble(s[i + 1]) * 16 + nibble(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "a=1&b=2": its decoded pairs; a key without "=" has an empty value.
std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace(Unescape(pair.substr(0, eq), true),
                eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true));
  }
  return out;
}

// The capacity a body grows to when it must hold need bytes: doubling, so that a body that comes
// in many reads is copied a bounded number of times, but never past what it can become (its
// announced length, or the bound).
size_t NextBodyCapacity(size_t cap, size_t need, size_t most) {
  if (need <= cap) return cap;
  return std::max(need, std::min(std::max(2 * cap, kFirstBody), most));
}

// A body held as it arrives: no room is set aside for what a request announces, and the bytes
// land once, in the string that becomes Request::body.
struct HeldBody {
  struct value_type {
    std::string bytes;
    // The most it can become: the bound, or less once the length is known.
    size_t most = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length && *length < body_.most) body_.most = static_cast<size_t>(*length);
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      std::string& b = body_.bytes;
      const size_t cap = NextBodyCapacity(b.capacity(), b.size() + n, body_.most);
      if (cap > b.capacity()) {
        // A fresh string gets exactly what it reserves; a growing one may double on its own.
        std::string grown;
        grown.reserve(cap);
        grown.append(b);
        b.swap(grown);
      }
      for (const auto& piece : boost::beast::buffers_range_ref(buffers)) {
        b.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<HeldBody>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Framing.

class RequestFramer::Impl {
 public:
  Impl(size_t max_header_bytes, size_t max_body_bytes)
      : max_header_(max_header_bytes),
        max_body_(max_body_bytes),
        max_buffer_(std::max(kInitialBuffer, max_header_bytes + 1)) {
    Reset();
  }

  State state() const { return state_; }
  int status() const { return status_; }
  bool headers_done() const { return parser_->is_header_done(); }
  bool request_line_done() const {
    return state_ != State::kEmpty &&
           (consumed_ > 0 || headers_done() ||
            std::memchr(buf_.get() + begin_, '\n', end_ - begin_) != nullptr);
  }
  bool TakeContinue() { return std::exchange(continue_, false); }

  size_t WantedCapacity() const {
    if (state_ == State::kComplete || state_ == State::kRefused) return 0;
    if (cap_ == 0) return kInitialBuffer;
    // Full of what the parser cannot take yet: a longer header or chunk line.
    if (end_ == cap_ && begin_ == 0) return std::min(2 * cap_, max_buffer_);
    if (filled_ && headers_done() && cap_ < kStreamBuffer) {
      return std::min(2 * cap_, kStreamBuffer);
    }
    return cap_;
  }

  size_t LeastCapacity() const {
    return end_ - begin_ < kInitialBuffer ? kInitialBuffer : WantedCapacity();
  }

  size_t BodyCapacity() const { return parser_->get().body().bytes.capacity(); }

  size_t Held() const { return cap_ + BodyCapacity(); }

  size_t HeldAfterRead(size_t capacity) const {
    const auto& body = parser_->get().body();
    // Every byte in the buffer after the read may be body.
    return capacity +
           NextBodyCapacity(body.bytes.capacity(), body.bytes.size() + capacity, body.most);
  }

  void Resize(size_t capacity) {
    if (capacity == cap_ || capacity <= end_ - begin_) {
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      return;
    }
    auto resized = std::make_unique<char[]>(capacity);
    if (end_ > begin_) std::memcpy(resized.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(resized);
    cap_ = capacity;
  }

  char* space() { return buf_.get() + end_; }
  // The parser never has more than max_buffer_ bytes before it at once, however the buffer grew:
  // whether a line fits does not depend on how the reads split.
  size_t space_size() const { return std::min(cap_ - end_, max_buffer_ - (end_ - begin_)); }

  void Commit(size_t n) {
    filled_ = n == space_size();
    end_ += n;
    Parse();
  }

  Request Take() {
    auto& m = parser_->get();
    Request r;
    r.method = std::string(m.method_string());
    const std::string_view target = m.target();
    const size_t q = target.find('?');
    r.path = Unescape(target.substr(0, q), false);
    if (q != std::string_view::npos) {
      r.raw_query = std::string(target.substr(q + 1));
      r.query = ParseQuery(r.raw_query);
    }
    for (const auto& f : m) r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(m.body().bytes);
    Shrink();
    return r;
  }

  bool keep_alive() const { return parser_->get().keep_alive(); }
  bool http10() const { return parser_->get().version() < 11; }

  void Drop() {
    Reset();
    buf_.reset();
    cap_ = begin_ = end_ = 0;
    state_ = State::kRefused;
  }

  void Next() {
    Reset();
    Shrink();
    Parse();
  }

 private:
  // Back to the first size where what came after the request fits.
  void Shrink() {
    if (cap_ > kInitialBuffer && end_ - begin_ < kInitialBuffer) Resize(kInitialBuffer);
  }

  void Reset() {
    filled_ = false;
    header_scanned_ = 0;
    chunks_ = 0;
    chunk_end_ = 0;
    parser_.emplace();
    parser_->on_chunk_header(count_chunk_);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(max_header_, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(max_body_);
    // The headers alone first: they are checked before any byte of the body is taken.
    parser_->eager(false);
    parser_->get().body().most = max_body_;
    state_ = State::kEmpty;
    status_ = 0;
    checked_ = false;
    continue_ = false;
    consumed_ = 0;
  }

  void Refuse(int status) {
    state_ = State::kRefused;
    status_ = status;
    continue_ = false;
  }

  void Parse() {
    while (state_ == State::kEmpty || state_ == State::kPartial) {
      if (state_ == State::kEmpty) {
        // Empty lines before a request are allowed and dropped.
        while (end_ - begin_ >= 2 && buf_[begin_] == '\r' && buf_[begin_ + 1] == '\n') begin_ += 2;
        if (begin_ == end_ || (end_ - begin_ == 1 && buf_[begin_] == '\r')) break;
        state_ = State::kPartial;
      }
      if (begin_ == end_) break;
      // The parser gets the headers whole and alone: given part of them, or what follows them,
      // it finds some faults at once and others only later, and the answer would depend on how
      // the bytes were split.
      size_t header = 0;
      if (!parser_->is_header_done()) {
        header = HeaderLength();
        if (header > max_header_ || (header == 0 && end_ - begin_ > max_header_)) {
          Refuse(431);
          break;
        }
        if (header == 0) break;
      }
      error_code ec;
      std::string_view in(buf_.get() + begin_, header != 0 ? header : end_ - begin_);
      bool whole = header != 0;  // all the parser needs to go on is in `in`
      if (header == 0 && parser_->chunked()) in = in.substr(0, ChunkWindow(in, whole));
      const size_t used = parser_->put(asio::buffer(in.data(), in.size()), ec);
      begin_ += used;
      consumed_ += used;
      if (ec == http::error::need_more) {
        // Whole headers or a whole chunk line that the parser cannot finish are malformed.
        if (whole) Refuse(400);
        break;
      }
      if (ec) {
        Refuse(StatusOf(ec, in.substr(used)));
        break;
      }
      if (parser_->is_header_done() && !checked_) {
        checked_ = true;
        if (const int refused = CheckHeader()) {
          Refuse(refused);
          break;
        }
        parser_->eager(true);
        continue_ = ExpectsContinue();
      }
      if (parser_->is_done()) {
        state_ = State::kComplete;
        continue_ = false;
        break;
      }
      if (used == 0) break;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    // What the parser waits for does not fit the largest buffer: a chunk line or trailer.
    if (state_ == State::kPartial && end_ - begin_ >= max_buffer_) {
      Refuse(parser_->is_header_done() ? 400 : 431);
    }
  }

  // What of a chunked body the parser may see at once: the rest of the chunk, or the next chunk
  // size line (with the trailer after the last one). Given more, it reads a chunk extension on
  // past the line's end, and how the bytes were split would change what it makes of them.
  // `whole` tells that the window holds a whole line (or trailer): the parser, which takes a
  // size line again after it asked for more, must not be asked twice.
  size_t ChunkWindow(std::string_view in, bool& whole) const {
    whole = false;
    const size_t have = parser_->get().body().bytes.size();
    if (chunk_end_ > have) return std::min(in.size(), chunk_end_ - have);
    // After a chunk's data, the line end that closes it.
    const size_t from = chunks_ > 0 ? 2 : 0;
    if (in.size() < from) return in.size();
    const size_t eol = in.find("\r\n", from);
    if (eol == std::string_view::npos) return in.size();
    size_t zeros = from;
    while (zeros < eol && in[zeros] == '0') ++zeros;
    whole = true;
    if (zeros == from || (zeros < eol && IsHex(in[zeros]))) return eol + 2;
    // The last chunk: its line, the trailer and the empty line.
    const size_t end = in.find("\r\n\r\n", eol);
    whole = end != std::string_view::npos;
    return whole ? end + 4 : in.size();
  }

  // The length of the request line and headers up to their empty line, 0 while it has not come.
  size_t HeaderLength() {
    const std::string_view in(buf_.get() + begin_, end_ - begin_);
    const size_t from = header_scanned_ > 3 ? header_scanned_ - 3 : 0;
    const size_t at = in.find("\r\n\r\n", from);
    header_scanned_ = in.size();
    return at == std::string_view::npos ? 0 : at + 4;
  }

  // What the parser's refusal means to the client. A length or chunk size too large for any
  // integer is a body past the bound, not a malformed request.
  int StatusOf(const error_code& ec, std::string_view rest) const {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::bad_content_length && StartsWithNoCase(rest, "content-length:")) {
      const std::string_view v = TrimSpace(rest.substr(15, rest.find('\r') - 15));
      if (Overflows(v, 10)) return 413;
    }
    if (ec == http::error::bad_chunk) {
      // The parser stopped at a chunk size line: after the line end of the chunk before it, if
      // any. It fails only once the line is whole, so a size that overflows is seen whole too.
      if (chunks_ > 0) {
        if (!rest.starts_with("\r\n")) return 400;
        rest.remove_prefix(2);
      }
      size_t digits = 0;
      while (digits < rest.size() && IsHex(rest[digits])) ++digits;
      if (rest.find("\r\n", digits) != std::string_view::npos &&
          Overflows(rest.substr(0, digits), 16)) {
        return 413;
      }
    }
    return 400;
  }

  // A number of digits alone in that base that no 64-bit integer holds.
  static bool Overflows(std::string_view digits, int base) {
    uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
      if (!(base == 16 ? IsHex(c) : IsDigit(c))) return false;
      const uint64_t d = IsDigit(c) ? c - '0' : Lower(c) - 'a' + 10;
      overflow = overflow || __builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
                 __builtin_add_overflow(v, d, &v);
    }
    return overflow;
  }

  // What the parser lets through and the server does not: an HTTP/1.1 request needs exactly one
  // Host (an HTTP/1.0 one at most one), and the only transfer coding served is chunked alone.
  int CheckHeader() const {
    const auto& m = parser_->get();
    const size_t hosts = m.count(http::field::host);
    if (m.version() >= 11 ? hosts != 1 : hosts > 1) return 400;
    if (m.count(http::field::transfer_encoding) != 0) {
      const std::string_view te = TrimSpace(m[http::field::transfer_encoding]);
      if (!parser_->chunked() || !EqualsNoCase(te, "chunked")) return 501;
    }
    return 0;
  }

  bool ExpectsContinue() const {
    const auto& m = parser_->get();
    if (m.version() < 11) return false;
    const auto it = m.find(http::field::expect);
    return it != m.end() && EqualsNoCase(TrimSpace(it->value()), "100-continue");
  }

  const size_t max_header_, max_body_, max_buffer_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0, end_ = 0;  // the bytes not parsed yet
  std::optional<Parser> parser_;
  State state_ = State::kEmpty;
  int status_ = 0;
  bool checked_ = false;
  bool continue_ = false;
  bool filled_ = false;        // the last read took all the room there was
  size_t header_scanned_ = 0;  // bytes of the request searched for the end of its headers
  size_t chunks_ = 0;          // chunk size lines the parser took
  size_t chunk_end_ = 0;       // the body's size at the end of the last chunk begun
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> count_chunk_ =
      [this](std::uint64_t size, boost::beast::string_view, error_code&) {
        ++chunks_;
        chunk_end_ = parser_->get().body().bytes.size() + static_cast<size_t>(size);
      };
  size_t consumed_ = 0;  // of this request, by the parser
};

RequestFramer::RequestFramer(size_t max_header_bytes, size_t max_body_bytes)
    : impl_(std::make_unique<Impl>(max_header_bytes, max_body_bytes)) {}
RequestFramer::~RequestFramer() = default;
RequestFramer::State RequestFramer::state() const { return impl_->state(); }
int RequestFramer::status() const { return impl_->status(); }
bool RequestFramer::request_line_done() const { return impl_->request_line_done(); }
bool RequestFramer::headers_done() const { return impl_->headers_done(); }
bool RequestFramer::TakeContinue() { return impl_->TakeContinue(); }
size_t RequestFramer::WantedCapacity() const { return impl_->WantedCapacity(); }
size_t RequestFramer::LeastCapacity() const { return impl_->LeastCapacity(); }
size_t RequestFramer::body_capacity() const { return impl_->BodyCapacity(); }
size_t RequestFramer::HeldAfterRead(size_t capacity) const {
  return impl_->HeldAfterRead(capacity);
}
size_t RequestFramer::Held() const { return impl_->Held(); }
void RequestFramer::Resize(size_t capacity) { impl_->Resize(capacity); }
char* RequestFramer::space() { return impl_->space(); }
size_t RequestFramer::space_size() const { return impl_->space_size(); }
void RequestFramer::Commit(size_t n) { impl_->Commit(n); }
Request RequestFramer::Take() { return impl_->Take(); }
bool RequestFramer::keep_alive() const { return impl_->keep_alive(); }
bool RequestFramer::http10() const { return impl_->http10(); }
void RequestFramer::Next() { impl_->Next(); }
void RequestFramer::Drop() { impl_->Drop(); }

// ---------------------------------------------------------------------------------------------
// Serving.

namespace {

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

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The status line and headers of a handler's answer.
std::string AnswerHead(const ResponseWriter& w, size_t body_size, bool keep_alive, bool http10) {
  const int status = w.status();
  std::string reason = StatusText(status);
  if (reason.empty()) reason = "status code " + std::to_string(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  bool typed = false;
  for (const auto& [k, v] : w.Header()) {
    // The framing is the server's; a line break would end the header early.
    if (EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding") ||
        EqualsNoCase(k, "Connection") || HasLineBreak(k) || HasLineBreak(v)) {
      continue;
    }
    typed = typed || EqualsNoCase(k, "Content-Type");
    head += k + ": " + v + "\r\n";
  }
  if (!typed && body_size > 0) head += "Content-Type: text/plain; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// "ip:port" of an endpoint, "" when the socket has none.
std::string AddrOf(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

class HttpServer::Impl {
 public:
  class Conn;

  // A whole request on its way to a handler, and its answer on the way back.
  struct Job {
    std::shared_ptr<Conn> conn;
    Request req;
    bool keep_alive = true;
    bool http10 = false;  // which keeps alive only when told so
    bool head = false;    // HEAD: the answer's length without its body
  };
  struct Answer {
    std::string head, body;
    bool keep_alive = true;  // the head did not say "Connection: close"
  };

  // Room for requests beyond each connection's first bytes, shared by every connection: however
  // many clients send large bodies slowly, memory stays bounded. Used on the I/O thread only.
  class Room {
   public:
    explicit Room(size_t bound) : bound_(bound) {}
    // False when n more would pass the bound; the first taker always gets its room, so that a
    // request of the largest size fits whatever the bound.
    bool Take(size_t n) {
      if (used_ != 0 && n > bound_ - std::min(bound_, used_)) return false;
      used_ += n;
      return true;
    }
    void Give(size_t n) { used_ -= n; }

   private:
    const size_t bound_;
    size_t used_ = 0;
  };

  // One accepted connection; everything but its construction runs on the I/O thread. Pending
  // operations and the server's table hold it.
  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    enum class Phase {
      kIdle,      // waiting for the first byte of a request
      kReading,   // part of a request came
      kServing,   // a handler has the request
      kWriting,   // its answer goes out
      kRefusing,  // a refusal goes out, then kLinger
      kLinger,    // sending side closed; what comes is dropped until the peer closes
      kClosed,
    };

    Conn(Impl& srv, tcp::socket sock)
        : srv_(srv),
          sock_(std::move(sock)),
          timer_(srv.io_),
          framer_(srv.options_.max_header_bytes, srv.options_.max_body_bytes) {}

    void Start() {
      error_code ec;
      // Headers and body go out in one gathered write, but a refusal or go-ahead is short:
      // waiting to coalesce it would cost a delayed acknowledgement.
      sock_.set_option(tcp::no_delay(true), ec);
      auto remote = sock_.remote_endpoint(ec);
      if (!ec) remote_ = AddrOf(remote);
      auto local = sock_.local_endpoint(ec);
      if (!ec) local_ = AddrOf(local);
      // A new connection has the header limit for its first byte.
      EnterIdle(srv_.options_.read_header_timeout);
      Read();
    }

    bool busy() const { return phase_ == Phase::kServing || phase_ == Phase::kWriting; }

    // After Shutdown: closes after the answer being prepared or written.
    void CloseAfterAnswer() { close_after_answer_ = true; }

    // Reads on after the shared room had none for this connection.
    void Resume() {
      if (!paused_) return;
      paused_ = false;
      Read();
    }

    void OnAnswer(Answer a) {
      if (phase_ != Phase::kServing) return;
      phase_ = Phase::kWriting;
      answer_ = std::move(a);
      SetDeadline(Now() + srv_.options_.write_timeout);
      const std::array<asio::const_buffer, 2> out = {asio::buffer(answer_.head),
                                                     asio::buffer(answer_.body)};
      asio::async_write(
          sock_, out, [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
    }

    // The handler broke an invariant: no answer, the connection closes.
    void Abandon() {
      if (phase_ == Phase::kServing) Close();
    }

    void Close() {
      if (phase_ == Phase::kClosed) return;
      EndServing();
      phase_ = Phase::kClosed;
      srv_.Unidle(*this);
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
      timer_.cancel();
      ++timer_gen_;
      answer_ = {};
      held_by_handler_ = 0;
      srv_.room_.Give(charged_);
      charged_ = 0;
      srv_.Closed(*this);
      srv_.RoomFreed();
    }

    // The place of this connection in the server's list of idle ones.
    std::list<Conn*>::iterator idle_at;
    bool listed_idle = false;

   private:
    SteadyTime Now() const { return std::chrono::steady_clock::now(); }

    void EnterIdle(std::chrono::milliseconds limit) {
      phase_ = Phase::kIdle;
      SetDeadline(Now() + limit);
      srv_.Idle(*this);
    }

    void SetDeadline(SteadyTime at) {
      timer_.expires_at(at);
      const uint64_t gen = ++timer_gen_;
      timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
        if (!ec && gen == self->timer_gen_) self->OnDeadline();
      });
    }

    // The request no longer counts as served for Shutdown.
    void EndServing() {
      if (counted_) srv_.Served();
      counted_ = false;
    }

    void StopDeadline() {
      timer_.cancel();
      ++timer_gen_;
    }

    void OnDeadline() {
      switch (phase_) {
        case Phase::kReading:
          // A request whose line came is told why it ends; before that there is nobody to tell.
          if (framer_.request_line_done()) {
            Refuse(400);
          } else {
            Close();
          }
          break;
        case Phase::kServing:
          break;
        default:
          Close();
      }
    }

    // Takes from the shared room what holding `held` needs; false when there is none.
    bool Charge(size_t held) {
      const size_t need = held > kFreeBytes ? held - kFreeBytes : 0;
      if (need <= charged_) return true;
      if (!srv_.room_.Take(need - charged_)) return false;
      charged_ = need;
      return true;
    }

    // Gives back what the connection no longer holds.
    void Settle() {
      const size_t held = framer_.Held() + held_by_handler_;
      const size_t need = held > kFreeBytes ? held - kFreeBytes : 0;
      if (need < charged_) {
        srv_.room_.Give(charged_ - need);
        charged_ = need;
        srv_.RoomFreed();
      }
    }

    void Read() {
      if (reading_ || paused_) return;
      if (phase_ == Phase::kLinger) {
        Drain();
        return;
      }
      if (phase_ != Phase::kIdle && phase_ != Phase::kReading) return;
      size_t want = framer_.WantedCapacity();
      if (want == 0) return;
      if (!Charge(framer_.HeldAfterRead(want))) {
        // A smaller buffer, where the room has none for a larger one.
        const size_t least = framer_.LeastCapacity();
        if (least >= want || !Charge(framer_.HeldAfterRead(least))) {
          paused_ = true;
          srv_.Paused(*this);
          ORV_TEST_HOOK("rest.server.request_waits_for_room");
          return;
        }
        want = least;
      }
      framer_.Resize(want);
      if (framer_.space_size() == 0) {
        Refuse(400);  // never so: a request the parser cannot go on with is refused by then
        return;
      }
      reading_ = true;
      sock_.async_read_some(
          asio::buffer(framer_.space(), framer_.space_size()),
          [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
    }

    void OnRead(error_code ec, size_t n) {
      reading_ = false;
      if (phase_ == Phase::kClosed) return;
      if (phase_ == Phase::kLinger || phase_ == Phase::kRefusing) {
        if (ec) {
          if (phase_ == Phase::kLinger) Close();
          return;
        }
        if (phase_ == Phase::kLinger) Drain();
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

    void BeginRequest() {
      ORV_TEST_HOOK("rest.server.request_begun");
      srv_.Unidle(*this);
      phase_ = Phase::kReading;
      const SteadyTime now = Now();
      read_deadline_ = now + srv_.options_.read_timeout;
      header_deadline_ = std::min(read_deadline_, now + srv_.options_.read_header_timeout);
      SetDeadline(header_deadline_);
      headers_timed_ = false;
    }

    void AfterParse() {
      switch (framer_.state()) {
        case RequestFramer::State::kEmpty:
          Read();
          return;
        case RequestFramer::State::kPartial:
          if (framer_.headers_done() && !headers_timed_) {
            headers_timed_ = true;
            if (read_deadline_ != header_deadline_) SetDeadline(read_deadline_);
          }
          Settle();
          if (framer_.TakeContinue()) {
            WriteContinue();
            return;
          }
          Read();
          return;
        case RequestFramer::State::kComplete:
          Dispatch();
          return;
        case RequestFramer::State::kRefused:
          Refuse(framer_.status());
          return;
      }
    }

    // Tells a client that waits for it to send its body; reading goes on once it is out.
    void WriteContinue() {
      WriteThen(asio::buffer(kContinue.data(), kContinue.size()), &Conn::Read);
    }

    // Writes a short text of the server's own, then goes on with `then` unless the connection
    // moved on meanwhile.
    void WriteThen(asio::const_buffer text, void (Conn::*then)()) {
      writing_own_ = true;
      asio::async_write(sock_, text,
                        [self = shared_from_this(), during = phase_, then](error_code ec, size_t) {
                          self->writing_own_ = false;
                          if (self->phase_ != during) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          ((*self).*then)();
                        });
    }

    void Dispatch() {
      StopDeadline();
      phase_ = Phase::kServing;
      srv_.Serving();
      counted_ = true;
      // The body's room stays taken until the answer is out; the buffer's goes now.
      held_by_handler_ = framer_.body_capacity();
      Job job;
      job.req = framer_.Take();
      Settle();
      job.req.arrived = srv_.clock().Now();
      job.req.remote_addr = remote_;
      job.req.local_addr = local_;
      job.keep_alive = framer_.keep_alive() && !close_after_answer_;
      job.http10 = framer_.http10();
      job.head = job.req.method == "HEAD";
      job.conn = shared_from_this();
      srv_.Submit(std::move(job));
    }

    void OnWritten(error_code ec) {
      if (phase_ != Phase::kWriting) return;
      EndServing();
      const bool kept_alive = answer_.keep_alive;
      answer_ = {};
      held_by_handler_ = 0;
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
        EnterIdle(srv_.options_.idle_timeout);
        Read();
        return;
      }
      // The next request came with the last one.
      BeginRequest();
      AfterParse();
    }

    // Answers a request that cannot be read on, and ends the connection: nothing after the
    // refused bytes can be told from the rest of the request.
    void Refuse(int status) {
      // One write at a time: a client that does not take its go-ahead is not told more.
      if (writing_own_) {
        Close();
        return;
      }
      phase_ = Phase::kRefusing;
      srv_.Unidle(*this);
      paused_ = false;
      refusal_ = Refusal(status);
      SetDeadline(Now() + kLinger);
      WriteThen(asio::buffer(refusal_), &Conn::Linger);
    }

    void Linger() {
      phase_ = Phase::kLinger;
      // Nothing more is read into the request's memory: it goes, and its room with it.
      framer_.Drop();
      held_by_handler_ = 0;
      Settle();
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      SetDeadline(Now() + kLinger);
      srv_.Idle(*this);
      Drain();
    }

    // Drops what the peer still sends, until it closes.
    void Drain() {
      if (reading_) return;
      reading_ = true;
      sock_.async_read_some(
          asio::buffer(drain_),
          [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
    }

    Impl& srv_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    uint64_t timer_gen_ = 0;
    RequestFramer framer_;
    Phase phase_ = Phase::kIdle;
    std::string remote_, local_;
    SteadyTime header_deadline_{}, read_deadline_{};
    bool headers_timed_ = false;
    bool reading_ = false;  // a read is in flight
    bool paused_ = false;   // waiting for room
    bool close_after_answer_ = false;
    bool counted_ = false;        // in the server's count of requests being served
    bool writing_own_ = false;    // a go-ahead or refusal is going out
    size_t charged_ = 0;          // taken from the room
    size_t held_by_handler_ = 0;  // the body a handler has, until its answer is out
    Answer answer_;
    std::string refusal_;
    std::array<char, 1024> drain_{};
  };

  Impl(const ServerOptions& options, Handler handler)
      : options_(options),
        handler_(std::move(handler)),
        acceptor_(io_),
        retry_timer_(io_),
        room_(options.max_buffered_bytes) {}

  ~Impl() { Close(); }

  base::Logger& log() const { return options_.log ? *options_.log : core::Log(); }
  base::Clock& clock() const { return options_.clock ? *options_.clock : base::SystemClock(); }

  base::Result<int> Listen(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return {0, base::Errorf("listen tcp %s: address %s: missing port in address", addr, addr)};
    }
    std::string host = addr.substr(0, colon);
    const std::string port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    bool port_ok = !port_text.empty() && port_text.size() <= 5 &&
                   std::all_of(port_text.begin(), port_text.end(), IsDigit);
    const int port = port_ok ? std::stoi(port_text) : 0;
    if (!port_ok || port > 65535) {
      return {0, base::Errorf("listen tcp %s: invalid port %q", addr, port_text)};
    }
    int e = 0;
    int fd = -1;
    if (host.empty()) {
      // Every address: both families where the host has IPv6, IPv4 alone where it has not.
      fd = Bind("::", port, e);
      if (fd < 0) fd = Bind("0.0.0.0", port, e);
    } else {
      fd = Bind(host, port, e);
    }
    if (fd < 0) {
      return {0, base::Errorf("listen tcp %s: %s", addr,
                              e != 0 ? std::string(strerror(e)) : std::string("bind failed"))};
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int bound = ss.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    error_code ec;
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return {0, base::Errorf("listen tcp %s: %s", addr, ec.message())};
    }
    max_connections_ = ConnectionCap(options_.max_connections);
    asio::post(io_, [this] { Accept(); });
    io_thread_ = std::thread([this] { RunIO(); });
    listening_ = true;
    return {bound, nullptr};
  }

  base::Error Shutdown() ORV_EXCLUDES(mu_) {
    if (!listening_) return base::NewError("http: Server not listening");
    asio::post(io_, [this] { StopServing(); });
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    base::MutexLock lock(mu_);
    shut_ = true;
    while (busy_ != 0 || !stopped_serving_) {
      if (!changed_.WaitUntil(mu_, deadline) && (busy_ != 0 || !stopped_serving_)) {
        lock.Unlock();
        log().Errorf("Failed to stop http server gracefully: %v", base::ErrDeadlineExceeded);
        return base::ErrDeadlineExceeded;
      }
    }
    return nullptr;
  }

  // Ends everything: no answer is waited for, only the handlers still running.
  void Close() {
    if (!listening_) return;
    bool shut;
    {
      base::MutexLock lock(mu_);
      shut = shut_;
    }
    if (!shut) base::IgnoreError(Shutdown());  // Shutdown logs its own failure
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    // The I/O thread is gone: this thread is the only one that touches the connections now.
    CloseAll();
    StopThreads();
    // What the handlers handed back meanwhile, and the cancelled operations, let go of their
    // connections.
    io_.restart();
    io_.poll();
    listening_ = false;
  }

 private:
  friend class Conn;

  // The descriptors left for the rest of the process: a quarter of the limit, at least 64.
  static int ConnectionCap(int wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
      return std::max(1, wanted);
    }
    const rlim_t reserve = std::max<rlim_t>(64, rl.rlim_cur / 4);
    const rlim_t room = rl.rlim_cur > reserve ? rl.rlim_cur - reserve : 1;
    return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(room, std::max(1, wanted))));
  }

  // A listening socket on host:port, or -1 with the failure's errno in e.
  static int Bind(const std::string& host, int port, int& e) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
      e = gai == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
      return -1;
    }
    int fd = -1;
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        e = errno;
        continue;
      }
      // No SO_REUSEPORT: a second server must fail to listen, not share the port.
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      if (ai->ai_family == AF_INET6) {
        // "::" serves IPv4 too.
        int no = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
      }
      // A burst of fresh connections (the monitors after a failover, the reservation helper's
      // one-request processes) waits in the queue while the server accepts.
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        e = errno;
        ::close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(res);
    return fd;
  }

  void RunIO() {
    pthread_setname_np(pthread_self(), "http-io");
    try {
      io_.run();
    } catch (const std::exception& e) {
      log().Fatalf("server: Serve() error: %s", e.what());
    }
  }

  // Accepts the next connection, once there is room for it.
  void Accept() {
    if (closing_) return;
    if (static_cast<int>(conns_.size()) >= max_connections_ && !CloseOldestIdle()) {
      accept_paused_ = true;  // a closing connection resumes it
      return;
    }
    acceptor_.async_accept(
        [this](error_code ec, tcp::socket sock) { OnAccept(ec, std::move(sock)); });
  }

  void OnAccept(error_code ec, tcp::socket sock) {
    if (closing_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors or memory for now: an idle connection makes room, or time does.
        CloseOldestIdle();
        retry_timer_.expires_after(kAcceptRetry);
        retry_timer_.async_wait([this](error_code timer_ec) {
          if (!timer_ec) Accept();
        });
        return;
      }
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
          ec == asio::error::interrupted || ec == asio::error::try_again) {
        Accept();  // that connection only
        return;
      }
      log().Fatalf("server: Serve() error: %s", ec.message());
    }
    ORV_TEST_HOOK("rest.server.accepted");
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    Conn* raw = c.get();
    conns_.emplace(raw, std::move(c));
    raw->Start();
    Accept();
  }

  bool CloseOldestIdle() {
    if (idle_.empty()) return false;
    idle_.front()->Close();
    return true;
  }

  // Shutdown, on the I/O thread: no new connections, and none kept that is not being served.
  void StopServing() {
    closing_ = true;
    error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
    std::vector<Conn*> all;
    for (auto& [raw, c] : conns_) all.push_back(raw);
    for (Conn* c : all) {
      if (c->busy()) {
        c->CloseAfterAnswer();
      } else {
        c->Close();
      }
    }
    // What waits for a thread is closed unserved, as a waiting connection is.
    for (Job& job : DropQueued()) job.conn->Close();
    base::MutexLock lock(mu_);
    stopped_serving_ = true;
    changed_.SignalAll();
  }

  void CloseAll() {
    std::vector<Conn*> all;
    for (auto& [raw, c] : conns_) all.push_back(raw);
    for (Conn* c : all) c->Close();
    error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
  }

  // Connection book-keeping, on the I/O thread.
  void Idle(Conn& c) {
    Unidle(c);
    c.idle_at = idle_.insert(idle_.end(), &c);
    c.listed_idle = true;
  }
  void Unidle(Conn& c) {
    if (!c.listed_idle) return;
    idle_.erase(c.idle_at);
    c.listed_idle = false;
  }
  void Closed(Conn& c) {
    auto it = conns_.find(&c);
    if (it == conns_.end()) return;
    // The last reference may be this table's: let it go after the caller returns.
    asio::post(io_, [keep = std::move(it->second)] {});
    conns_.erase(it);
    if (accept_paused_ && !closing_) {
      accept_paused_ = false;
      asio::post(io_, [this] { Accept(); });
    }
  }
  void Paused(Conn& c) { paused_.push_back(c.weak_from_this()); }
  void RoomFreed() {
    if (paused_.empty() || resuming_) return;
    resuming_ = true;
    std::vector<std::weak_ptr<Conn>> waiting;
    waiting.swap(paused_);
    for (auto& w : waiting) {
      if (auto c = w.lock()) c->Resume();
    }
    resuming_ = false;
  }

  // Requests being served and answered, for Shutdown.
  void Serving() ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++busy_;
  }
  void Served() ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (--busy_ == 0) changed_.SignalAll();
  }

  // ------------------------------------------------------------------------------------------
  // The serving threads: made as requests find none free, up to max_threads, and ended after
  // idle_thread_timeout without work; requests beyond them queue without a thread.

  void Submit(Job job) ORV_EXCLUDES(threads_mu_) {
    bool start = false;
    {
      base::MutexLock lock(threads_mu_);
      if (threads_closing_) return;
#if ORV_TEST_HOOKS_ENABLED
      const std::string waits = "rest.server.request_waits " + job.req.method + " " + job.req.path;
#endif
      queue_.push_back(std::move(job));
      const bool more = queue_.size() > static_cast<size_t>(idle_threads_);
      if (!more || threads_ >= options_.max_threads) {
        work_.Signal();
        lock.Unlock();
        if (more) {
          ORV_TEST_HOOK("rest.server.request_waits");
          // Keyed by the request, for a test that waits for its own.
          ORV_TEST_HOOK(waits);
        }
        return;
      }
      ++threads_;
      start = true;
    }
    if (!start) return;
    std::string why;
    try {
      std::function<void()> run = [this] { Work(); };
      std::thread t = options_.start_thread ? options_.start_thread(std::move(run))
                                            : std::thread(std::move(run));
      t.detach();
      return;
    } catch (const std::system_error& e) {
      why = e.what();
    }
    // Out of threads (a task limit): the threads there are serve the request; without any,
    // what waits is closed unserved and the server goes on.
    std::deque<Job> unserved;
    {
      base::MutexLock lock(threads_mu_);
      if (--threads_ == 0) {
        unserved.swap(queue_);
        threads_done_.SignalAll();
      }
    }
    for (Job& u : unserved) {
      log().Errorf("http: closing connection from %s unserved: %s", u.req.remote_addr, why);
      u.conn->Close();
    }
  }

  std::deque<Job> DropQueued() ORV_EXCLUDES(threads_mu_) {
    std::deque<Job> dropped;
    base::MutexLock lock(threads_mu_);
    dropped.swap(queue_);
    return dropped;
  }

  // Ends the serving threads once their handlers return.
  void StopThreads() ORV_EXCLUDES(threads_mu_) {
    std::deque<Job> dropped;
    base::MutexLock lock(threads_mu_);
    threads_closing_ = true;
    dropped.swap(queue_);
    work_.SignalAll();
    while (threads_ != 0) threads_done_.Wait(threads_mu_);
    lock.Unlock();
    for (Job& job : dropped) job.conn.reset();
  }

  // A serving thread.
  void Work() ORV_EXCLUDES(threads_mu_) {
    pthread_setname_np(pthread_self(), "http-serve");
    base::MutexLock lock(threads_mu_);
    while (true) {
      while (queue_.empty() && !threads_closing_) {
        ++idle_threads_;
        const bool woken = work_.WaitFor(threads_mu_, options_.idle_thread_timeout);
        --idle_threads_;
        if (!woken && queue_.empty()) break;
      }
      if (queue_.empty() || threads_closing_) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      Serve(std::move(job));
      lock.Lock();
    }
    if (--threads_ == 0) threads_done_.SignalAll();
  }

  // Runs the handler and hands the answer to the I/O thread to write.
  void Serve(Job job) {
    ResponseWriter w;
    bool abandoned = false;
    try {
      handler_(w, job.req);
    } catch (const base::BugPanic&) {
      abandoned = true;  // Bug has written its line; only this request ends
    } catch (const std::exception& e) {
      log().Errorf("http: panic serving %s: %s", job.req.remote_addr, e.what());
      abandoned = true;
    }
    // The body's room is given back when the answer is out; its memory goes now.
    std::string().swap(job.req.body);
    Answer a;
    if (!abandoned) {
      a.body = w.TakeBody();
      a.head = AnswerHead(w, a.body.size(), job.keep_alive, job.http10);
      if (job.head) a.body.clear();
    }
    // The connection is let go of on the I/O thread only.
    a.keep_alive = job.keep_alive;
    asio::post(io_, [conn = std::move(job.conn), a = std::move(a), abandoned]() mutable {
      if (abandoned) {
        conn->Abandon();
      } else {
        conn->OnAnswer(std::move(a));
      }
    });
  }

  const ServerOptions& options_;
  const Handler handler_;
  asio::io_context io_{1};
  // The I/O thread runs until the release, also while no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> io_work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::thread io_thread_;
  bool listening_ = false;

  // The I/O thread's.
  Room room_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  std::list<Conn*> idle_;  // oldest first
  std::vector<std::weak_ptr<Conn>> paused_;
  bool resuming_ = false;
  bool closing_ = false;
  bool accept_paused_ = false;
  int max_connections_ = 1;

  base::Mutex mu_;
  base::CondVar changed_;
  bool shut_ ORV_GUARDED_BY(mu_) = false;
  bool stopped_serving_ ORV_GUARDED_BY(mu_) = false;
  int busy_ ORV_GUARDED_BY(mu_) = 0;

  base::Mutex threads_mu_;
  base::CondVar work_;          // a request queued, or closing
  base::CondVar threads_done_;  // threads_ reached 0
  std::deque<Job> queue_ ORV_GUARDED_BY(threads_mu_);
  int threads_ ORV_GUARDED_BY(threads_mu_) = 0;       // running or idle
  int idle_threads_ ORV_GUARDED_BY(threads_mu_) = 0;  // of them waiting for work
  bool threads_closing_ ORV_GUARDED_BY(threads_mu_) = false;
};

HttpServer::HttpServer(const ServerOptions& options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}
HttpServer::~HttpServer() = default;
base::Result<int> HttpServer::Listen(const std::string& addr) { return impl_->Listen(addr); }
base::Error HttpServer::Shutdown() { return impl_->Shutdown(); }

}  // namespace rest
