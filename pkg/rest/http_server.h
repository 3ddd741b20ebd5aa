// The daemons' HTTP connection layer: it accepts connections, frames every request with one
// parser, reads and writes without holding a thread, enforces the time, size, memory and
// connection limits, and hands each whole request to a bounded set of serving threads. It knows
// nothing of routes (server.h has them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "pkg/rest/http.h"

namespace base {
class Clock;
class Logger;
}  // namespace base

namespace rest {

struct ServerOptions {
  // Time source of the ping exchange (its cookie, and the arrival of requests); the system clock
  // when null. Not owned.
  base::Clock* clock = nullptr;
  // Where serving failures go; the program log when null. Not owned.
  base::Logger* log = nullptr;
  // Reading a request, from its first byte: the request line and headers, and all of it. A
  // client past either limit is cut off (with 400 once its request line came).
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  // Writing one answer, from its first byte to its last; past it the connection is closed.
  std::chrono::milliseconds write_timeout{20000};
  // A kept-alive connection between requests.
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds shutdown_timeout{1000};
  // A larger request body, whatever its transfer encoding, is refused with 413 as soon as it
  // passes the bound, and the rest is not read: every body of the routes is a small record, and
  // a body is held in memory whole.
  size_t max_body_bytes = 16 << 20;
  // The request line and headers; more is refused with 431.
  size_t max_header_bytes = 64 << 10;
  // Memory for the requests being read and served, beyond the first 8 KiB of each connection,
  // shared by all connections and charged for the bytes held, not for what a request announces:
  // a connection that needs more waits, unread, until some is given back (its time limits still
  // run). One request alone always gets what it needs.
  size_t max_buffered_bytes = 64 << 20;
  // Open connections. At the bound the oldest idle one is closed to make room; when none is idle,
  // new connections wait in the listen queue. Kept a quarter below the process's descriptor
  // limit (at least 64 below) whatever is set here.
  int max_connections = 1024;
  // Threads that run the handlers: made as requests find none free, up to this many, and ended
  // after idle_thread_timeout without work. A request holds one only while its handler runs;
  // reading it and writing its answer hold none, and requests beyond the bound wait without one.
  int max_threads = 32;
  std::chrono::milliseconds idle_thread_timeout{30000};
  // Starts a serving thread; std::thread when empty. Throws std::system_error when no thread
  // can be made, as std::thread does: the threads there are then serve the request, and without
  // any, what waits is closed unserved and logged.
  std::function<std::thread(std::function<void()>)> start_thread;
};

// Serves one address with a handler. A base::BugPanic out of the handler abandons that request:
// no answer, its connection closed.
class HttpServer {
 public:
  HttpServer(const ServerOptions& options, Handler handler);
  // Stops what Shutdown did not (without waiting for any answer to go out) and waits for the
  // handlers still running: they may use what the handler refers to.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on "host:port" and serves it on an I/O thread of its own; returns the bound port.
  base::Result<int> Listen(const std::string& addr);
  // Stops accepting, closes the connections that wait for or are sending a request, and waits
  // for the requests being served and answered, at most shutdown_timeout.
  base::Error Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The framing of the requests of one connection as the server does it, without a socket (the
// fuzz target drives it): bytes in, whole requests or a refusal out, and the memory held.
class RequestFramer {
 public:
  enum class State {
    kEmpty,     // no byte of a request yet
    kPartial,   // part of a request
    kComplete,  // a whole request: Take() it, then Next()
    kRefused,   // status() says why; nothing more is read on this connection
  };

  RequestFramer(size_t max_header_bytes, size_t max_body_bytes);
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

  // The buffer capacity the next read wants (more than now when it should grow); 0 when no read
  // is wanted (a whole or refused request). The least it can do with, where memory is short.
  size_t WantedCapacity() const;
  size_t LeastCapacity() const;
  // The most memory held after a read into a buffer of that capacity, and now.
  size_t HeldAfterRead(size_t capacity) const;
  size_t Held() const;
  // The part of it that is the body.
  size_t body_capacity() const;
  // Makes the buffer that capacity (one of the two above).
  void Resize(size_t capacity);
  // Where the next read goes, and how much fits.
  char* space();
  size_t space_size() const;
  // Parses n bytes read into space().
  void Commit(size_t n);

  // The whole request: method, target, headers and body (moved out, not copied). The buffer
  // shrinks back to its first size where what came after the request fits.
  Request Take();
  bool keep_alive() const;
  bool http10() const;
  // After the answer: starts on the bytes that came after the request. Gives back the buffer
  // beyond its first size where they fit.
  void Next();
  // Lets go of everything held: nothing more is read.
  void Drop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rest
