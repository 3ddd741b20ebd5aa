// Helpers of the socket tests: a log that keeps its lines, a port nobody listens on, and a server
// with scripted routes on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/event.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "pkg/rest/client.h"
#include "pkg/rest/server.h"

namespace rest::testing {

using LineSink = base::LogCapture;

struct CapturedLog {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  base::Logger logger{base::LoggerOptions{.level = base::Level::kDebug, .output = sink}};
  bool Contains(std::string_view s) const { return sink->Text().find(s) != std::string::npos; }
};

// A loopback port that was free a moment ago and is closed now.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The request and probe limits of a client whose calls must be answered: reached only when the
// server does not answer, never by a slow machine (the defaults, 1 s, can be).
inline constexpr std::chrono::milliseconds kAnswerLimit{20000};

// The shutdown limit of a server whose shutdown must succeed: reached only when something holds
// the shutdown, never by a slow machine (the default, 1 s, can be).
inline constexpr std::chrono::milliseconds kShutdownLimit{10000};

// A client of the loopback server on port whose calls must be answered, logging to log.
inline std::unique_ptr<Client> AnsweringClient(int port, CapturedLog& log) {
  auto c = NewClientWithIP("127.0.0.1", port, "test",
                           ClientOptions{.log = &log.logger, .reachable_timeout = kAnswerLimit});
  c->Timeout(kAnswerLimit);
  return c;
}

// Waits in real time; false when the event was not set in time (a failing test, never a slow one).
inline bool WaitFor(const base::Event& ev, std::chrono::nanoseconds d = std::chrono::seconds(10)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  bool set = ev.Wait(ctx);
  cancel();
  return set;
}

}  // namespace rest::testing
