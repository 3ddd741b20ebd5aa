#include "pkg/rest/request_framer.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL compiled here: Debian ships it without a library
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace rest {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Every connection reads into a buffer of this size first, enough for the daemons' requests; it
// grows for longer headers (or chunk lines) and for a large body that streams in, and shrinks
// back once the request is whole.
constexpr size_t kInitialBuffer = 4096;
// A body that fills the buffer read after read is read this much at a time.
constexpr size_t kStreamBuffer = 16 << 10;
// A body's first allocation when its length is not known.
constexpr size_t kFirstBody = 256;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The capacity a body grows to when it must hold need bytes: doubling, so that a body that comes
// in many reads is copied a bounded number of times, but never past what it can become (its
// announced length, or the bound).
size_t NextBodyCapacity(size_t cap, size_t need, size_t most) {
  if (need <= cap) return cap;
  return std::max(need, std::min(std::max(2 * cap, kFirstBody), most));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Beast's parser, building the Request itself: the headers go once into Request::headers (no
// Beast field list beside them), counted as they come.
class Parser : public http::basic_parser<true> {
 public:
  Parser(const FramerLimits& limits, size_t* chunks, size_t* chunk_end)
      : limits_(limits), chunks_(chunks), chunk_end_(chunk_end), most_(limits.max_body_bytes) {
    header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    body_limit(limits.max_body_bytes);
    eager(true);
  }

  Request req;
  int version = 11;
  // Set where a callback refused the request: the answer.
  int refused = 0;
  bool expects_continue = false;
  size_t most() const { return most_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v, error_code& ec) override {
    version = v;
    req.method = std::string(method);
    // The path and query as Boost.URL reads an origin-form target; any other form, or a broken
    // escape, is not a request of ours.
    auto url = boost::urls::parse_origin_form(std::string_view(target));
    if (!url) {
      Refuse(400, ec);
      return;
    }
    req.path = url->path();
    if (url->has_query()) {
      req.raw_query = std::string(url->encoded_query());
      for (const auto& p : url->params()) {
        if (p.key.empty() && !p.has_value) continue;  // "a=1&&b=2"
        req.query.emplace(p.key, p.value);
      }
    }
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    if (++fields_ > limits_.max_header_fields) {
      Refuse(431, ec);
      return;
    }
    if (f == http::field::host) {
      ++hosts_;
    } else if (f == http::field::transfer_encoding && !te_) {
      te_ = std::string(value);
    } else if (f == http::field::expect && !expect_) {
      expect_ = std::string(value);
    }
    req.headers.emplace(std::string(name), std::string(value));
  }

  // What the parser lets through and the server does not: an HTTP/1.1 request needs exactly one
  // Host (an HTTP/1.0 one at most one), and the only transfer coding served is chunked alone.
  void on_header_impl(error_code& ec) override {
    if (version >= 11 ? hosts_ != 1 : hosts_ > 1) {
      Refuse(400, ec);
      return;
    }
    if (te_ && (!chunked() || !boost::beast::iequals(Trim(*te_), "chunked"))) {
      Refuse(501, ec);
      return;
    }
    expects_continue =
        version >= 11 && expect_ && boost::beast::iequals(Trim(*expect_), "100-continue");
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length < most_) most_ = static_cast<size_t>(*length);
  }

  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    Append(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
    ++*chunks_;
    *chunk_end_ = req.body.size() + static_cast<size_t>(size);
  }

  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    Append(body);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void Refuse(int status, error_code& ec) {
    refused = status;
    ec = http::error::bad_value;
  }

  // The bytes land once, in the string that becomes Request::body; a fresh string gets exactly
  // what it reserves, where a growing one may double on its own.
  void Append(std::string_view piece) {
    std::string& b = req.body;
    const size_t cap = NextBodyCapacity(b.capacity(), b.size() + piece.size(), most_);
    if (cap > b.capacity()) {
      std::string grown;
      grown.reserve(cap);
      grown.append(b);
      b.swap(grown);
    }
    b.append(piece);
  }

  const FramerLimits& limits_;
  size_t* const chunks_;
  size_t* const chunk_end_;
  size_t most_;  // the most the body can become: the bound, or less once the length is known
  size_t fields_ = 0;
  size_t hosts_ = 0;
  std::optional<std::string> te_, expect_;
};

// A number of digits alone in that base that no 64-bit integer holds.
bool Overflows(std::string_view digits, int base) {
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!(base == 16 ? IsHex(c) : (c >= '0' && c <= '9'))) return false;
    const uint64_t d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    overflow = overflow || __builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
               __builtin_add_overflow(v, d, &v);
  }
  return overflow;
}

}  // namespace

class RequestFramer::Impl {
 public:
  explicit Impl(const FramerLimits& limits)
      : limits_(limits), max_buffer_(std::max(kInitialBuffer, limits.max_header_bytes + 1)) {
    Reset();
  }

  State state() const { return state_; }
  int status() const { return status_; }
  bool headers_done() const { return parser_->is_header_done(); }
  bool request_line_done() const {
    return state_ != State::kEmpty &&
           (consumed_ > 0 || headers_done() || std::memchr(data(), '\n', buf_.size()) != nullptr);
  }
  bool TakeContinue() { return std::exchange(continue_, false); }

  size_t WantedCapacity() const {
    const size_t cap = buf_.capacity();
    if (cap < kInitialBuffer) return kInitialBuffer;
    // Full of what the parser cannot take yet: a longer header or chunk line.
    if (buf_.size() == cap) return std::min(2 * cap, max_buffer_);
    if (filled_ && headers_done() && cap < kStreamBuffer) return std::min(2 * cap, kStreamBuffer);
    return cap;
  }

  size_t Need(size_t free) const {
    if (state_ == State::kComplete || state_ == State::kRefused) return 0;
    const size_t cap = WantedCapacity();
    const std::string& body = parser_->req.body;
    const size_t most = parser_->most();
    // Every byte in the buffer after the read may be body, the headers' read included.
    const size_t next = cap + NextBodyCapacity(body.capacity(), body.size() + cap, most);
    if (next <= free || !headers_done()) return next;
    // The buffer as a streaming body grows it, so that this is asked for once.
    return std::max(cap, kStreamBuffer) + std::max(most, body.capacity());
  }

  size_t BodyCapacity() const { return parser_->req.body.capacity(); }
  size_t Held() const { return buf_.capacity() + BodyCapacity(); }

  char* Prepare(size_t* size) {
    const size_t cap = WantedCapacity();
    if (cap > buf_.capacity()) buf_.reserve(cap);
    // The parser never has more than max_buffer_ bytes before it at once, however the buffer
    // grew: whether a line fits does not depend on how the reads split.
    const size_t n =
        std::min(buf_.capacity() - buf_.size(), max_buffer_ - std::min(max_buffer_, buf_.size()));
    offered_ = n;
    *size = n;
    return static_cast<char*>(buf_.prepare(n).data());
  }

  void Commit(size_t n) {
    filled_ = n == offered_;
    buf_.commit(n);
    Parse();
  }

  Request Take() {
    Request r = std::move(parser_->req);
    Shrink();
    return r;
  }

  bool keep_alive() const { return parser_->keep_alive(); }
  bool http10() const { return parser_->version < 11; }

  void Drop() {
    Reset();
    buf_.clear();
    buf_.shrink_to_fit();
    state_ = State::kRefused;
  }

  void Next() {
    Reset();
    Shrink();
    Parse();
  }

 private:
  const char* data() const { return static_cast<const char*>(buf_.data().data()); }

  // Back to the first size where what came after the request fits.
  void Shrink() {
    if (buf_.capacity() > kInitialBuffer && buf_.size() <= kInitialBuffer) {
      buf_.shrink_to_fit();
      buf_.reserve(kInitialBuffer);
    }
  }

  void Reset() {
    filled_ = false;
    header_scanned_ = 0;
    header_lines_ = 0;
    bare_lf_ = false;
    bare_lf_at_ = 0;
    chunks_ = 0;
    chunk_end_ = 0;
    parser_.emplace(limits_, &chunks_, &chunk_end_);
    state_ = State::kEmpty;
    status_ = 0;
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
        while (buf_.size() >= 2 && data()[0] == '\r' && data()[1] == '\n') buf_.consume(2);
        if (buf_.size() == 0 || (buf_.size() == 1 && data()[0] == '\r')) break;
        state_ = State::kPartial;
      }
      if (buf_.size() == 0) break;
      size_t header = 0;
      if (!parser_->is_header_done()) {
        header = HeaderLength();
        // Too many lines for the fields allowed: refused as they come, before the rest of a
        // header that can only be refused, and the same when it came whole. Only what comes
        // before a bare LF counts, so that the refusal does not depend on how reads split.
        const size_t seen = bare_lf_ ? bare_lf_at_ : buf_.size();
        if (header > limits_.max_header_bytes || header_lines_ > limits_.max_header_fields + 1 ||
            (header == 0 && seen > limits_.max_header_bytes)) {
          Refuse(431);
          break;
        }
        // A line ended by a bare LF: the parser would wait for a CRLF that may never come.
        if (bare_lf_) {
          Refuse(400);
          break;
        }
        if (header == 0) break;
      }
      error_code ec;
      std::string_view in(data(), header != 0 ? header : buf_.size());
      bool whole = header != 0;  // all the parser needs to go on is in `in`
      if (header == 0 && parser_->chunked()) in = in.substr(0, ChunkWindow(in, whole));
      const bool header_was_done = parser_->is_header_done();
      const size_t used = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
      consumed_ += used;
      if (ec == http::error::need_more) {
        buf_.consume(used);
        // Whole headers or a whole chunk line that the parser cannot finish are malformed.
        if (whole) Refuse(400);
        break;
      }
      if (ec) {
        Refuse(parser_->refused != 0 ? parser_->refused : StatusOf(ec, in.substr(used)));
        break;
      }
      buf_.consume(used);
      if (!header_was_done && parser_->is_header_done()) continue_ = parser_->expects_continue;
      if (parser_->is_done()) {
        state_ = State::kComplete;
        continue_ = false;
        break;
      }
      if (used == 0) break;
    }
    // What the parser waits for does not fit the largest buffer: a chunk line or trailer.
    if (state_ == State::kPartial && buf_.size() >= max_buffer_) {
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
    const size_t have = parser_->req.body.size();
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

  // The length of the request line and headers up to their empty line, 0 while it has not come;
  // counts their lines meanwhile.
  size_t HeaderLength() {
    const std::string_view in(data(), buf_.size());
    const size_t from = header_scanned_ > 3 ? header_scanned_ - 3 : 0;
    const size_t at = in.find("\r\n\r\n", from);
    const size_t end = at == std::string_view::npos ? in.size() : at + 2;
    // The scan ends at the first bare LF: the request is refused there, whatever follows.
    auto bare = [&](size_t i) {
      bare_lf_ = true;
      bare_lf_at_ = i;
      header_scanned_ = i;
      return size_t{0};
    };
    if (header_scanned_ == 0 && !in.empty() && in[0] == '\n') return bare(0);
    for (size_t i = std::max(header_scanned_, size_t{1}); i < end; ++i) {
      if (in[i] != '\n') continue;
      if (in[i - 1] != '\r') return bare(i);
      ++header_lines_;
    }
    header_scanned_ = std::max(header_scanned_, end);
    return at == std::string_view::npos ? 0 : at + 4;
  }

  // What the parser's refusal means to the client. A length or chunk size too large for any
  // integer is a body past the bound, not a malformed request.
  int StatusOf(const error_code& ec, std::string_view rest) const {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::bad_content_length &&
        boost::beast::iequals(rest.substr(0, 15), "content-length:")) {
      const std::string_view v = Trim(rest.substr(15, rest.find('\r') - 15));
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

  const FramerLimits limits_;
  const size_t max_buffer_;
  boost::beast::flat_buffer buf_;  // the bytes not parsed yet
  std::optional<Parser> parser_;
  State state_ = State::kEmpty;
  int status_ = 0;
  bool continue_ = false;
  bool filled_ = false;        // the last read took all the room there was
  size_t offered_ = 0;         // room given to the last read
  size_t header_scanned_ = 0;  // bytes of the request searched for the end of its headers
  size_t header_lines_ = 0;    // line ends among them
  bool bare_lf_ = false;       // a line among them ends with LF alone
  size_t bare_lf_at_ = 0;      // where the first such LF is
  size_t chunks_ = 0;          // chunk size lines the parser took
  size_t chunk_end_ = 0;       // the body's size at the end of the last chunk begun
  size_t consumed_ = 0;        // of this request, by the parser
};

RequestFramer::RequestFramer(const FramerLimits& limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestFramer::~RequestFramer() = default;
RequestFramer::State RequestFramer::state() const { return impl_->state(); }
int RequestFramer::status() const { return impl_->status(); }
bool RequestFramer::request_line_done() const { return impl_->request_line_done(); }
bool RequestFramer::headers_done() const { return impl_->headers_done(); }
bool RequestFramer::TakeContinue() { return impl_->TakeContinue(); }
size_t RequestFramer::Need(size_t free) const { return impl_->Need(free); }
size_t RequestFramer::Held() const { return impl_->Held(); }
size_t RequestFramer::body_capacity() const { return impl_->BodyCapacity(); }
char* RequestFramer::Prepare(size_t* size) { return impl_->Prepare(size); }
void RequestFramer::Commit(size_t n) { impl_->Commit(n); }
Request RequestFramer::Take() { return impl_->Take(); }
bool RequestFramer::keep_alive() const { return impl_->keep_alive(); }
bool RequestFramer::http10() const { return impl_->http10(); }
void RequestFramer::Next() { impl_->Next(); }
void RequestFramer::Drop() { impl_->Drop(); }

}  // namespace rest
