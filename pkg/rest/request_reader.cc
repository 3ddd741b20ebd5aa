/*
 * Splits one connection's byte stream into requests inside a single growable buffer, doing no
 * reads itself. The caller asks how much room is wanted, grows the buffer, reads into its free
 * tail and commits the count. The commit runs the parser, which resumes from saved offsets and
 * ends up partial, complete or refused. A complete request is handed out as views into the buffer,
 * so they must be used before advancing to the next request, which overwrites those bytes and at
 * once parses whatever followed.
 */
#include "pkg/rest/request_reader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace rest {
namespace {

// Room below which the buffer grows before the next read.
constexpr size_t kMinRead = 1024;
// A chunk size line with its extensions.
constexpr size_t kMaxChunkLine = 4096;

// Header names and the values compared here are ASCII; the process keeps the C locale.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sizes beyond any bound saturate rather than wrap.
constexpr size_t kHuge = std::numeric_limits<size_t>::max();

}  // namespace

RequestReader::RequestReader(Limits limits)
    : limits_(limits), buf_(new char[kInitialCapacity]), cap_(kInitialCapacity) {}

// Clears the flag whatever the answer, so a second call gives false. A body that came along with
// the headers has already made the state complete, and then no go-ahead is due.
bool RequestReader::TakeContinue() {
  const bool want = expect_continue_ && state_ == State::kPartial;
  expect_continue_ = false;
  return want;
}

bool RequestReader::request_line_done() const {
  return header_end_ != 0 ||
         std::string_view(buf_.get(), len_).find("\r\n") != std::string_view::npos;
}

size_t RequestReader::WantedCapacity() const {
  if (state_ == State::kComplete || state_ == State::kRefused) return 0;
  // While partial, fewer than header_end_ + length_ bytes are held, so this leaves room to read:
  // 200 header bytes and a length of 1000000 want 1000200.
  if (header_end_ != 0 && body_ == Body::kLength) {
    // The rest of a body of known length goes in at once, without growing step by step.
    return std::max(cap_, header_end_ + length_);
  }
  if (cap_ - len_ >= kMinRead) return cap_;
  // Past these the request is refused before the buffer fills.
  const size_t limit = header_end_ == 0 ? limits_.max_header_bytes + kMinRead
                                        : limits_.max_header_bytes + limits_.max_body_bytes +
                                              kMaxChunkLine + kMinRead;
  // Doubles up to the limit: with 4096 bytes of capacity and 3500 used, 596 are free, so 8192 is
  // wanted. The outer max keeps at least kMinRead free even where the limit cuts the doubling
  // short.
  return std::max(std::min(cap_ * 2, limit), len_ + kMinRead);
}

void RequestReader::Grow(size_t cap) {
  // Replacing the buffer invalidates earlier space() pointers and Request() views.
  if (cap <= cap_) return;
  std::unique_ptr<char[]> bigger(new char[cap]);
  std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

void RequestReader::Commit(size_t n) {
  len_ += std::min(n, cap_ - len_);
  Parse();
}

void RequestReader::Refuse(int status) {
  state_ = State::kRefused;
  status_ = status;
}

void RequestReader::Parse() {
  // Bytes past a complete request stay unparsed until Next() moves them to the front.
  if (state_ == State::kComplete || state_ == State::kRefused) return;
  if (len_ == 0) return;
  state_ = State::kPartial;
  const std::string_view data(buf_.get(), len_);
  if (header_end_ == 0) {
    // The empty line may be split between reads. With 100 bytes scanned, its first three bytes can
    // sit at 97 to 99, so the search resumes at 97.
    const size_t pos = data.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    if (pos == std::string_view::npos) {
      scanned_ = len_;
      if (len_ > limits_.max_header_bytes) Refuse(431);
      return;
    }
    // Needed besides the check above, because an oversized header block can arrive with its end in
    // the same read.
    if (pos + 4 > limits_.max_header_bytes) return Refuse(431);
    header_end_ = pos + 4;
    ParseHeaders(header_end_);
    if (state_ == State::kRefused) return;
    raw_ = header_end_;
  }
  switch (body_) {
    case Body::kNone:
      end_ = header_end_;
      state_ = State::kComplete;
      break;
    case Body::kLength:
      if (len_ - header_end_ >= length_) {
        end_ = header_end_ + length_;
        state_ = State::kComplete;
      }
      break;
    case Body::kChunked:
      ParseChunks();
      break;
  }
  // A whole or refused request no longer needs the client told to go on.
  if (state_ != State::kPartial) expect_continue_ = false;
}

void RequestReader::ParseHeaders(size_t end) {
  const std::string_view head(buf_.get(), end - 2);  // without the empty line
  size_t line = head.find("\r\n");
  // Steps over the request line. Without any header, line equals head.size() and the loop does not
  // run.
  line = line == std::string_view::npos ? head.size() : line + 2;
  bool has_length = false;
  size_t length = 0;
  int encodings = 0;
  std::string_view encoding;
  while (line < head.size()) {
    size_t eol = head.find("\r\n", line);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view l = head.substr(line, eol - line);
    line = eol + 2;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = l.substr(0, colon);
    const std::string_view value = Trim(l.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      if (value.empty()) return Refuse(400);
      size_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Refuse(400);
        const size_t d = static_cast<size_t>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. Once at kHuge the value stays there
        // through further digits.
        v = v > (kHuge - d) / 10 ? kHuge : v * 10 + d;
      }
      // Copies of one length are harmless; two lengths cannot both frame the body.
      if (has_length && v != length) return Refuse(400);
      has_length = true;
      length = v;
    } else if (IEquals(name, "Transfer-Encoding")) {
      ++encodings;
      encoding = value;
    } else if (IEquals(name, "Expect")) {
      if (IEquals(value, "100-continue")) expect_continue_ = true;
    }
  }
  if (encodings != 0) {
    // The HTTP library decodes chunked bodies alone; what it would not frame is not read.
    if (encodings > 1 || !IEquals(encoding, "chunked")) return Refuse(501);
    body_ = Body::kChunked;
  } else if (length > 0) {
    if (length > limits_.max_body_bytes) return Refuse(413);
    body_ = Body::kLength;
    length_ = length;
  }
}

// Decodes in place with two cursors: raw_ reads, and header_end_ + length_ writes. Framing is
// skipped by raw_ alone, so the write cursor never passes it. Each break waits for more bytes,
// with chunk_ and chunk_left_ remembering where to resume.
void RequestReader::ParseChunks() {
  char* const buf = buf_.get();
  while (state_ == State::kPartial) {
    const std::string_view data(buf, len_);
    if (chunk_ == Chunk::kData) {
      const size_t n = std::min(len_ - raw_, chunk_left_);
      if (n == 0) break;
      // Source and destination can overlap, since the gap is only the framing skipped so far.
      std::memmove(buf + header_end_ + length_, buf + raw_, n);
      length_ += n;
      raw_ += n;
      chunk_left_ -= n;
      if (chunk_left_ != 0) break;
      chunk_ = Chunk::kDataEnd;
      continue;
    }
    if (chunk_ == Chunk::kDataEnd) {
      if (len_ - raw_ >= 1 && buf[raw_] != '\r') return Refuse(400);
      if (len_ - raw_ < 2) break;
      if (buf[raw_ + 1] != '\n') return Refuse(400);
      raw_ += 2;
      chunk_ = Chunk::kSize;
      continue;
    }
    const size_t crlf = data.find("\r\n", raw_);
    if (chunk_ == Chunk::kSize) {
      if (crlf == std::string_view::npos) {
        // Its CR may have come without its LF.
        if (len_ - raw_ > kMaxChunkLine + 1) return Refuse(400);
        break;
      }
      if (crlf - raw_ > kMaxChunkLine) return Refuse(400);
      const std::string_view l = data.substr(raw_, crlf - raw_);
      size_t i = 0, size = 0;
      for (; i < l.size() && HexDigit(l[i]) >= 0; ++i) {
        // "1a" gives 1, then 1 << 4 | 10 = 26. Above kHuge >> 4 the shift would lose high bits.
        size = size > (kHuge >> 4) ? kHuge : size << 4 | static_cast<size_t>(HexDigit(l[i]));
      }
      if (i == 0) return Refuse(400);
      // After the size: nothing, or extensions after a semicolon.
      while (i < l.size() && IsSpace(l[i])) ++i;
      if (i < l.size() && l[i] != ';') return Refuse(400);
      // Refused on the size alone: the rest of the body is never read.
      if (size > limits_.max_body_bytes - length_) return Refuse(413);
      raw_ = crlf + 2;
      if (size == 0) {
        chunk_ = Chunk::kTrailer;
      } else {
        chunk_left_ = size;
        chunk_ = Chunk::kData;
      }
      continue;
    }
    // The trailer, up to an empty line: it counts with the headers.
    const size_t line_bytes = crlf == std::string_view::npos ? len_ - raw_ : crlf + 2 - raw_;
    // An unfinished line is counted here but added to trailer_bytes_ only once its end arrives, so
    // it isn't counted twice.
    if (header_end_ + trailer_bytes_ + line_bytes > limits_.max_header_bytes) {
      return Refuse(431);
    }
    if (crlf == std::string_view::npos) break;
    trailer_bytes_ += line_bytes;
    raw_ = crlf + 2;
    if (line_bytes == 2) {
      end_ = raw_;
      state_ = State::kComplete;
      // Request() presents the body as one chunk, and this is its size line: 26 decoded bytes give
      // "1a\r\n". Sixteen hex digits, CR LF and the terminator fit in the 24 bytes.
      const int n = std::snprintf(chunk_head_.data(), chunk_head_.size(), "%zx\r\n", length_);
      chunk_head_len_ = static_cast<size_t>(n);
      return;
    }
  }
  if (state_ != State::kPartial) return;
  // What is not decoded yet moves down to the decoded body, so that the framing takes no room.
  const size_t body_end = header_end_ + length_;
  // After 100 header bytes and "5\r\nhello\r\n", raw_ is 110 and the body ends at 105, so the tail
  // moves down by 5. A complete request returned earlier, leaving end_ valid for Next().
  if (raw_ > body_end) {
    std::memmove(buf + body_end, buf + raw_, len_ - raw_);
    len_ = body_end + (len_ - raw_);
    raw_ = body_end;
  }
}

// Meant for a complete request, as end_ and chunk_head_ are set only then. A chunked body is
// framed again because the headers still announce chunks; extensions and trailer are left out.
RequestReader::Parts RequestReader::Request() const {
  Parts p;
  const char* buf = buf_.get();
  if (body_ != Body::kChunked) {
    p.parts[p.count++] = std::string_view(buf, end_);
    return p;
  }
  p.parts[p.count++] = std::string_view(buf, header_end_);
  // A chunk of size zero ends a body, so an empty one is just the final chunk.
  if (length_ == 0) {
    p.parts[p.count++] = "0\r\n\r\n";
    return p;
  }
  p.parts[p.count++] = std::string_view(chunk_head_.data(), chunk_head_len_);
  p.parts[p.count++] = std::string_view(buf + header_end_, length_);
  p.parts[p.count++] = "\r\n0\r\n\r\n";
  return p;
}

void RequestReader::Next() {
  // In any state but complete, end_ marks no boundary and everything held is dropped.
  const size_t rest = state_ == State::kComplete ? len_ - end_ : 0;
  // Must come before the shrink below, which copies from the front of the buffer.
  if (rest != 0) std::memmove(buf_.get(), buf_.get() + end_, rest);
  len_ = rest;
  if (cap_ > kInitialCapacity && rest <= kInitialCapacity) {
    std::unique_ptr<char[]> small(new char[kInitialCapacity]);
    std::memcpy(small.get(), buf_.get(), rest);
    buf_ = std::move(small);
    cap_ = kInitialCapacity;
  }
  state_ = State::kEmpty;
  status_ = 0;
  scanned_ = 0;
  header_end_ = 0;
  body_ = Body::kNone;
  length_ = 0;
  expect_continue_ = false;
  chunk_ = Chunk::kSize;
  raw_ = 0;
  chunk_left_ = 0;
  trailer_bytes_ = 0;
  end_ = 0;
  chunk_head_len_ = 0;
  // The leftover bytes may already hold a whole request, so state() has to be checked before
  // reading again.
  Parse();
}

}  // namespace rest
