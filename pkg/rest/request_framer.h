// The framing of the requests of one connection, without a socket (the connection and the fuzz
// target drive it): bytes in, whole requests or a refusal out, and the memory held. Beast's parser
// does the parsing into a Beast flat buffer; what is ours is which bytes it is shown at once.
// Beast's parser, shown part of a request line, a header or a chunk line, finds some faults at
// once and others only later, so the same bytes framed differently by how the reads split (the
// fuzz target's seeds "short_version", "split_start_line" and "quoted_extension" do so through
// Beast's own read loop too). Here it sees the headers whole and alone, and a chunked body a chunk
// or a size line at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "pkg/rest/http.h"

namespace rest {

struct FramerLimits {
  size_t max_header_bytes = 64 << 10;
  size_t max_header_fields = 100;
  size_t max_body_bytes = 16 << 20;
};

class RequestFramer {
 public:
  enum class State {
    kEmpty,     // no byte of a request yet
    kPartial,   // part of a request
    kComplete,  // a whole request: Take() it, then Next()
    kRefused,   // status() says why; nothing more is read on this connection
  };

  explicit RequestFramer(const FramerLimits& limits);
  ~RequestFramer();
  RequestFramer(const RequestFramer&) = delete;
  RequestFramer& operator=(const RequestFramer&) = delete;

  State state() const;
  // The answer to a refused request: 400, 413, 431 or 501.
  int status() const;
  bool request_line_done() const;
  bool headers_done() const;
  // True once, when the client waits for a go-ahead before it sends the body.
  bool TakeContinue();

  // The most memory this request can hold from now until it is whole, the next read included:
  // the buffer as the next read needs it, and a body at its whole announced size (the bound for a
  // chunked one) once it is past `free` bytes. A connection that has this much can finish its
  // request without asking again. 0 when no read is wanted (a whole or refused request).
  size_t Need(size_t free) const;
  // Memory held now: the buffer and the body.
  size_t Held() const;
  size_t body_capacity() const;
  // Where the next read goes (the buffer grown as Need() counted it), and what it read.
  char* Prepare(size_t* size);
  void Commit(size_t n);

  // The whole request: method, target, headers and body (moved out, not copied).
  Request Take();
  bool keep_alive() const;
  bool http10() const;
  // After the answer: starts on the bytes that came after the request, in a buffer back at its
  // first size where they fit.
  void Next();
  // Lets go of everything held: nothing more is read.
  void Drop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rest
