// The control line of long-running stand-ins: one JSON object per line in, naming its operation
// in "cmd", and one JSON line out, {"ok":true,...} or {"ok":false,"error":...}.
//
//   standin::common::ControlServer server([&](const nlohmann::json& req) {
//     if (standin::common::Str(req, "cmd") == "status") return nlohmann::json{{"ok", true}};
//     throw standin::common::ControlError{"unknown command"};
//   });
//   server.Start("/run/x/ctl.sock");  // or "port" / "host:port" on loopback TCP
//
// In-process tests call the handler's operations directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace standin::common {

// Thrown by a handler for a request it refuses; answered as {"ok":false,"error":text}.
struct ControlError {
  std::string text;
};

// Answers one request; the answer carries "ok" itself.
using ControlHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

// Fields of a request, refusing a wrong type with ControlError. A required field that is
// missing (or null) is refused too.
std::string Str(const nlohmann::json& req, const char* name, bool required = true);
uint64_t Uint(const nlohmann::json& req, const char* name, uint64_t def, bool required = false);
bool Bool(const nlohmann::json& req, const char* name, bool def);

nlohmann::json ErrorAnswer(const std::string& text);
// {"ok":true} for null, else the error answer.
nlohmann::json CheckAnswer(const base::Error& err);

// One answer line (without its line end) for one request line. Text that is not UTF-8 is
// replaced rather than failing the answer.
std::string HandleControlLine(const ControlHandler& handler, const std::string& line);

// Serves the control line on a Unix socket path, or on loopback TCP ("port" or "host:port").
class ControlServer {
 public:
  explicit ControlServer(ControlHandler handler) : handler_(std::move(handler)) {}
  ~ControlServer();  // Stop
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  base::Error Start(const std::string& where);
  // Closes every connection and waits for their threads; removes the socket file.
  void Stop();
  // "unix:<path>" or "host:port".
  const std::string& address() const { return address_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  ControlHandler handler_;
  std::string address_;
  std::string unix_path_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread accept_thread_;
  base::Mutex mu_;
  // One thread per connection, by its descriptor; a finished one is joined by the accept loop,
  // so a long-running stand-in does not keep a thread per connection it ever served.
  std::map<int, std::thread> conn_threads_ ORV_GUARDED_BY(mu_);
  std::vector<int> finished_ ORV_GUARDED_BY(mu_);
  std::atomic<bool> stopping_{false};
};

// The other end: one request at a time over one connection.
class ControlClient {
 public:
  // A Unix socket path, or a loopback TCP "port" / "host:port".
  static base::Result<std::unique_ptr<ControlClient>> Dial(
      const std::string& where, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends one line (without its line end) and returns the answer line.
  base::Result<std::string> CallLine(const std::string& line);
  // The answer, or an error for a transport failure, an answer that is not JSON, or one with
  // "ok" false (its "error" text).
  base::Result<nlohmann::json> Call(const nlohmann::json& request);

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_;
  std::string buf_;
};

}  // namespace standin::common
