// HTTP server of the daemons: the router with the manager's or the monitor's routes, the error
// record every error answer carries, the reply helpers of the handlers, "/metrics" and the
// monitor's ping exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/http.h"
#include "pkg/rest/http_server.h"
#include "pkg/rest/json.h"
#include "pkg/rest/router.h"

namespace base {
class Clock;
class Logger;
namespace metrics {
class Counter;
class Registry;
}  // namespace metrics
}  // namespace base

namespace rest {

class RefusalLog;

// The target manager's handlers.
class ManagerListener {
 public:
  virtual ~ManagerListener() = default;
  virtual void DetachVolume(ResponseWriter& w, Request& r) = 0;
  virtual void Dump(ResponseWriter& w, Request& r) = 0;
  virtual void GetVolume(ResponseWriter& w, Request& r) = 0;
  virtual void PrRead(ResponseWriter& w, Request& r) = 0;
  virtual void PrWriteLock(ResponseWriter& w, Request& r) = 0;
  virtual void PrWriteUnlock(ResponseWriter& w, Request& r) = 0;
};

// The target monitor's handlers.
class MonitorListener {
 public:
  virtual ~MonitorListener() = default;
  virtual void GetVolume(ResponseWriter& w, Request& r) = 0;
  // Time between the answer to a ping's GET and the arrival of its POST, on this host's clock.
  // The POST has arrived once the server has all of it, whether or not a serving thread was free.
  virtual void Ping(std::chrono::nanoseconds d) = 0;
  // Ping, telling whether the watchdog was reset: the POST is answered with the error when it
  // was not, so that the pinger counts the ping as failed. A listener without one takes it.
  virtual base::Error ResetWatchdog(std::chrono::nanoseconds d) {
    Ping(d);
    return nullptr;
  }
  // Whether a ping's POST may be reported to Ping (who sent it); an error is answered instead.
  virtual base::Error PingAllowed(const Request&) { return nullptr; }
  virtual void PrInvalidateCache(ResponseWriter& w, Request& r) = 0;
  virtual void STPG(ResponseWriter& w, Request& r) = 0;
  virtual void UpdateVolume(ResponseWriter& w, Request& r) = 0;
};

// Body of every error answer.
struct RestError {
  std::string message;
  int64_t code = 0;
  // {"message":...,"code":...}
  std::string ToJSON() const;
};

// The error record of an error: its text ("empty error" when there is none or it is empty) and
// its code (the TcmError code, else 0; 0 is sent as -1).
RestError NewError(const base::Error& err);

// Answers status with the value as JSON; a value that cannot be encoded is answered 500 with the
// encoding error's text.
template <class T>
void ReplyStatus(ResponseWriter& w, int status, const T& value) {
  ReplyEncoded(w, status, EncodeJSON(value));
}
void ReplyEncoded(ResponseWriter& w, int status, const base::Result<std::string>& json);

// 200 with the value as JSON.
template <class T>
void Reply(ResponseWriter& w, const T& value) {
  ReplyStatus(w, 200, value);
}
// 200 with no body.
void ReplyOk(ResponseWriter& w);
// 500 with the error record of err.
void ReplyErr(ResponseWriter& w, const base::Error& err);

// "/metrics": the text exposition of a registry, which must outlive the handler.
Handler PrometheusHandler(const base::metrics::Registry& registry);

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Ends what Shutdown did not, without waiting for an answer to go out, and waits for the
  // handlers still running, even those a Shutdown that ran out of time gave up on: they use the
  // router and the listeners, which must outlive them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds "/metrics", any method. Returns this server for chaining.
  Server& WithPrometheusHandler(Handler handler);

  // The routes that change state (marked by NewManagerServer and NewMonitorServer) answer only
  // a request the verifier takes; others get its error, and the handler never sees them. The
  // daemons always set one; a server without is for tests of the routes alone. Set before
  // Listen; the verifier must outlive the server. Returns this server for chaining.
  Server& RequireAuth(RequestVerifier* verifier);

  // Serves "host:port" in a task of its own; returns the bound port. An empty host is every
  // address, IPv6 and IPv4 alike (IPv4 alone where the host has no IPv6); port 0 is any free
  // port.
  base::Result<int> Listen(const std::string& addr);

  // Stops accepting, closes idle connections and waits for running requests, at most
  // shutdown_timeout. Called once, after a successful Listen.
  base::Error Shutdown();

  // The router, created on first use.
  Router& r();

  // Routes one request as the server does (without sockets). A Bug in the handler propagates.
  void ServeHTTP(ResponseWriter& w, Request& req);

  // Requests refused so far by the verifier, the ping's check or the reading of requests
  // (ServerOptions::refused), whether their line was written or only counted (refusal_log.h).
  uint64_t RefusedRequests() const;
  // Counts every refusal in `counter` too (NewRefusedRequestsCounter), which outlives the
  // server and may count those of the servers before it. Set before Listen. Returns this server
  // for chaining.
  Server& CountRefusals(base::metrics::Counter* counter);

 private:
  friend std::unique_ptr<Server> NewMonitorServer(MonitorListener&, ServerOptions);
  friend std::unique_ptr<Server> NewManagerServer(ManagerListener&, ServerOptions);
  void PingHandler(ResponseWriter& w, Request& req);
  void Refused(const std::string& remote_addr, std::string_view line, base::Level level);
  // The handler behind the verifier.
  Handler Checked(Handler handler);

  ServerOptions options_;
  std::unique_ptr<Router> router_;
  std::function<base::Error(std::chrono::nanoseconds)> ping_user_handler_;
  std::function<base::Error(const Request&)> ping_allowed_;
  RequestVerifier* verifier_ = nullptr;
  std::unique_ptr<RefusalLog> refusals_;
  base::metrics::Counter* refused_counter_ = nullptr;
  std::unique_ptr<HttpServer> server_;
};

// The daemon's count of refused requests for its "/metrics": "<ns>_refused_requests_total".
std::shared_ptr<base::metrics::Counter> NewRefusedRequestsCounter(const std::string& ns);

// The manager's routes; the listener must outlive the server.
std::unique_ptr<Server> NewManagerServer(ManagerListener& listener, ServerOptions options = {});
// The monitor's routes and the ping route; the listener must outlive the server.
std::unique_ptr<Server> NewMonitorServer(MonitorListener& listener, ServerOptions options = {});

}  // namespace rest
