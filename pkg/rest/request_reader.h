// Gathers the requests of one connection from the bytes as they come, without waiting for any:
// the request line and headers, then the body they declare (Content-Length, or chunked and
// decoded in place), refusing what passes the bounds as soon as it does. The server's poller
// feeds it, so that a request holds a serving thread only once it is whole.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rest {

class RequestReader {
 public:
  struct Limits {
    // The request line and headers, and a chunked body's trailer with them.
    size_t max_header_bytes = 64 << 10;
    // The body as the route sees it, after chunked decoding.
    size_t max_body_bytes = 16 << 20;
  };
  enum class State {
    kEmpty,     // no byte of a request yet
    kPartial,   // part of a request
    kComplete,  // a whole request: Request() until Next()
    kRefused,   // status() says why; nothing more can be read on this connection
  };

  // Every reader starts with this much room, enough for the small requests of the daemons.
  static constexpr size_t kInitialCapacity = 4096;

  explicit RequestReader(Limits limits);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  State state() const { return state_; }
  bool headers_done() const { return header_end_ != 0; }
  bool request_line_done() const;
  // The answer to a refused request: 400, 413, 431 or 501.
  int status() const { return status_; }
  // True once, when the headers asked to be told to go on with a body that has not come yet.
  bool TakeContinue();

  // The room the next read needs; 0 when no read is wanted (a whole or refused request). More
  // than capacity() when the buffer must grow first.
  size_t WantedCapacity() const;
  size_t capacity() const { return cap_; }
  // Grows the buffer to cap (at least capacity()).
  void Grow(size_t cap);
  // Where the next read goes, and how much fits.
  char* space() { return buf_.get() + len_; }
  size_t space_size() const { return cap_ - len_; }
  // Takes n bytes read into space().
  void Commit(size_t n);

  // The whole request as the HTTP library is to read it: the bytes of the request line and
  // headers, and a body with the framing it came with (a chunked one as a single chunk).
  struct Parts {
    std::array<std::string_view, 4> parts;
    size_t count = 0;
  };
  Parts Request() const;
  // Drops the request that was served; bytes of the next one that came with it stay. Shrinks
  // the buffer back to its initial size where they fit.
  void Next();

 private:
  enum class Body { kNone, kLength, kChunked };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  void Parse();
  void ParseHeaders(size_t end);
  void ParseChunks();
  void Refuse(int status);

  const Limits limits_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;

  State state_ = State::kEmpty;
  int status_ = 0;
  size_t scanned_ = 0;     // the header end was looked for up to here
  size_t header_end_ = 0;  // after the empty line; 0 while the headers are incomplete
  Body body_ = Body::kNone;
  size_t length_ = 0;  // the declared length, or the chunked body decoded so far
  bool expect_continue_ = false;
  // Chunked: the decoded body is [header_end_, header_end_ + length_); raw bytes not decoded
  // yet start at raw_.
  Chunk chunk_ = Chunk::kSize;
  size_t raw_ = 0;
  size_t chunk_left_ = 0;
  size_t trailer_bytes_ = 0;
  size_t end_ = 0;  // where the next request starts, once this one is whole
  std::array<char, 24> chunk_head_{};
  size_t chunk_head_len_ = 0;
};

}  // namespace rest
