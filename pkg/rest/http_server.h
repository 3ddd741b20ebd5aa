// The daemons' HTTP connection layer: it accepts connections, frames every request with one
// parser (request_framer.h), reads and writes without holding a thread on a few I/O threads
// (connection.h), enforces the time, size, memory and connection limits, and hands each whole
// request to a bounded set of serving threads. It knows routes only by the router's numbers
// (server.h has them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "pkg/rest/http.h"

namespace base {
class Clock;
class Logger;
}  // namespace base

namespace rest {

class ClusterMembers;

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
  // The request line and headers, and the number of header fields; more is refused with 431.
  size_t max_header_bytes = 64 << 10;
  size_t max_header_fields = 100;
  // Memory for the requests being read and served, beyond the first 16 KiB of each connection,
  // shared by all connections and charged for the bytes held, not for what a request announces,
  // until a body passes those 16 KiB: then it takes its whole announced length (the body bound
  // when chunked), so that a body that holds room always finishes. A connection that needs more
  // waits, unread, until it is its turn and some is given back (its time limits still run). One
  // request alone always gets what it needs.
  size_t max_buffered_bytes = 64 << 20;
  // Answers larger than 64 KiB not yet sent, shared by all connections; a peer's take no more
  // than a quarter. A connection serves its next request only once its answer is out. A route's
  // answer is expected as large as its last one, and a large one is made only once room for it
  // is taken (or nothing else holds room): until then its request waits without a handler, while
  // the other routes are served; as requests wait, connections whose clients took no byte of
  // their answer for about a second are closed. The first answer of a route not seen yet is made
  // alone (the route's other requests wait for it, 0.25 s at most), only while room is left (a
  // member's whatever it holds), and counts once made, a HEAD's as large as its body. A route is
  // one the router has, its method included (RouteOf): a request no route serves is answered a few
  // bytes and remembered by nothing.
  size_t max_answer_bytes = 64 << 20;
  // Open connections. At the bound one is closed to make room (admission.h): an idle or
  // lingering one; for a member's newcomer any connection of a peer unknown to the cluster that
  // is not in a handler, its answer's too; else one whose client took nothing of its answer for
  // a second, else one that reads a request of a peer holding more unserved connections than the
  // newcomer's own (one address cannot take every connection); else the newcomer, which waits
  // when it is an unknown peer's: accepted but not read, 16 at most, each as long as the header
  // limit, until one closes or may be shed for it, while members' newcomers are still accepted.
  // When nothing could be shed even for a member, new ones wait in the listen queue. Kept a
  // quarter below the process's descriptor limit (at least 64 below) whatever is set here.
  int max_connections = 1024;
  // Threads that read and write the connections (each connection on one at a time).
  int io_threads = 2;
  // Threads that run the handlers: made as requests find none free, up to this many, and ended
  // after idle_thread_timeout without work. A request holds one only while its handler runs;
  // reading it and writing its answer hold none, and requests beyond the bound wait without one.
  int max_threads = 32;
  std::chrono::milliseconds idle_thread_timeout{30000};
  // Starts a serving thread; std::thread when empty. Throws std::system_error when no thread
  // can be made, as std::thread does: the threads there are then serve the request, and without
  // any, what waits is closed unserved and logged.
  std::function<std::thread(std::function<void()>)> start_thread;
  // The addresses of the cluster's members, served first at the connection bound; every peer is
  // unknown when null. Not owned.
  const ClusterMembers* members = nullptr;
  // Told of every request refused before a handler could have it (bad framing, a header or body
  // past its bound, a time limit), with its client's "ip:port" and the status it was answered:
  // 408 for one cut off before its request line was whole, which is closed unanswered. Called on
  // an I/O thread.
  std::function<void(const std::string& remote_addr, int status)> refused;
};

// Which route serves a request, as the router tells it (Router::RouteOf); none when no route
// does. The server remembers the size of each route's last answer: a fixed set.
using RouteOf = std::function<std::optional<size_t>(const Request&)>;

// Serves one address with a handler. A base::BugPanic out of the handler abandons that request:
// no answer, its connection closed.
class HttpServer {
 public:
  // Every request is of one route when route_of is empty.
  HttpServer(const ServerOptions& options, Handler handler, RouteOf route_of = {});
  // Stops what Shutdown did not (without waiting for any answer to go out) and waits for the
  // handlers still running: they may use what the handler refers to.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on "host:port" and serves it on I/O threads of its own; returns the bound port.
  base::Result<int> Listen(const std::string& addr);
  // Stops accepting, closes the connections that wait for or are sending a request, and waits
  // for the requests being served and answered, at most shutdown_timeout.
  base::Error Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rest
