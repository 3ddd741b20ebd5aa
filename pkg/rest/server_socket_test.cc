#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/eventually.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/rest/client.h"
#include "pkg/rest/server.h"
#include "pkg/rest/test_util.h"

namespace rest {
namespace {

using std::chrono::milliseconds;
using testing::CapturedLog;
using testing::kAnswerLimit;
using testing::kShutdownLimit;
using testing::WaitFor;

class ServerSocketTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(ServerOptions options = {.shutdown_timeout = kShutdownLimit}) {
    options.log = &log_.logger;
    auto s = std::make_unique<Server>(options);
    // "bug" breaks an invariant, "block" waits for release_, anything else answers.
    s->r().Handle("/volume/{id}", [this](ResponseWriter& w, Request& r) {
      const int now = ++running_;
      for (int most = most_running_.load(); now > most;) {
        most_running_.compare_exchange_weak(most, now);
      }
      if (r.Var("id") == "bug") {
        --running_;
        ++bug_hits_;
        core::Bug("broken %s", "invariant");
      }
      if (r.Var("id") == "block") {
        entered_.Set();
        ++blocked_;
        WaitFor(release_, std::chrono::seconds(60));
      }
      --running_;
      w.Write("fine");
    });
    auto [port, err] = s->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_NE(port, 0);
    port_ = port;
    return s;
  }

  std::unique_ptr<Client> NewTestClient() {
    auto c = NewClientWithIP("127.0.0.1", port_, "test",
                             ClientOptions{.log = &log_.logger, .reachable_timeout = kAnswerLimit});
    c->Timeout(kAnswerLimit);
    return c;
  }

  CapturedLog log_;
  int port_ = 0;
  base::Event entered_, release_;
  std::atomic<int> bug_hits_{0};
  std::atomic<int> blocked_{0}, running_{0}, most_running_{0};
};

TEST_F(ServerSocketTest, ListenServeAndShutdown) {
  auto s = Start();
  auto c = NewTestClient();
  EXPECT_TRUE(c->IsReachable());
  EXPECT_EQ(c->DetachVolume("v"), nullptr);
  auto [body, err] = c->Dump();  // not a route here
  EXPECT_NE(err, nullptr);
  EXPECT_NE(base::ErrText(err).find("Not Found(404): 404 page not found"), std::string::npos)
      << base::ErrText(err);
  // The idle kept-alive connection of the client must not hold the shutdown.
  EXPECT_EQ(s->Shutdown(), nullptr);
  EXPECT_FALSE(c->IsReachable());
  EXPECT_FALSE(log_.Contains("Serve() error"));
  EXPECT_FALSE(log_.Contains("Failed to stop"));
}

// A handler that serves only its own host compares the two ends of the connection.
TEST_F(ServerSocketTest, RequestKnowsBothEndsOfTheConnection) {
  Server s(ServerOptions{.log = &log_.logger, .shutdown_timeout = kShutdownLimit});
  std::string remote, local;
  s.r().Handle("/stpg", [&](ResponseWriter& w, Request& r) {
    remote = r.remote_addr;
    local = r.local_addr;
    ReplyOk(w);
  });
  auto [port, err] = s.Listen("127.0.0.1:0");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  port_ = port;
  ASSERT_EQ(NewTestClient()->STPG({.VolumeID = "v", .TPG = "t"}), nullptr);
  EXPECT_EQ(local, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  EXPECT_NE(remote, local);
  EXPECT_EQ(s.Shutdown(), nullptr);
}

TEST_F(ServerSocketTest, OversizedBodiesAreRefusedUnread) {
  auto s = Start(ServerOptions{.shutdown_timeout = kShutdownLimit, .max_body_bytes = 1024});
  auto c = NewTestClient();
  core::Volume small;
  small.VolumeID = "v";
  EXPECT_EQ(c->SetVolume(small).err, nullptr);
  core::Volume big = small;
  big.Name = std::string(4096, 'n');
  auto [stat, err] = c->SetVolume(big);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(base::ErrText(err).find("(413)"), std::string::npos) << base::ErrText(err);
  // The server goes on.
  EXPECT_EQ(c->SetVolume(small).err, nullptr);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Whether a TCP connection to ip:port opens (bounded far above a loaded machine's pace).
bool Accepts(int family, const char* ip, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(*a);
  }
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t n = sizeof(soerr);
    ok = poll(&p, 1, 20000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &n) == 0 &&
         soerr == 0;
  }
  close(fd);
  return ok;
}

bool HostHasIPv6() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// An empty host listens on every address of both families; a named one on that address only.
TEST_F(ServerSocketTest, ListenOnAnyAddress) {
  const bool v6 = HostHasIPv6();
  struct Case {
    std::string addr;
    bool ipv4, ipv6;
  };
  std::vector<Case> cases = {{":0", true, v6}, {"0.0.0.0:0", true, false}};
  if (v6) cases.push_back({"[::1]:0", false, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Server s(ServerOptions{.log = &log_.logger, .shutdown_timeout = kShutdownLimit});
    s.r().Handle("/", [](ResponseWriter& w, Request&) { ReplyOk(w); });
    auto [port, err] = s.Listen(c.addr);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Accepts(AF_INET, "127.0.0.1", port), c.ipv4);
    if (v6) {
      EXPECT_EQ(Accepts(AF_INET6, "::1", port), c.ipv6);
    }
    EXPECT_EQ(s.Shutdown(), nullptr);
  }
}

// A burst of fresh connections waits in the listen queue while the server is busy accepting,
// rather than overflowing a small backlog and waiting out connect time-outs.
TEST_F(ServerSocketTest, BurstOfConnectionsWaitsInTheBacklog) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
  // Holds the accept loop at its first connection, past the wait below.
  hooks.Hold("rest.server.accepted");
  auto s = Start();
  auto opener =
      std::async(std::launch::async, [this] { return Accepts(AF_INET, "127.0.0.1", port_); });
  ASSERT_TRUE(hooks.WaitFor("rest.server.accepted", 1));

  constexpr int kBurst = 64;
  std::vector<pollfd> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    fds.push_back({fd, POLLOUT, 0});
  }
  // Every handshake completes while nobody accepts.
  bool all = base::Eventually([&] {
    for (auto& p : fds) p.revents = 0;
    int ready = poll(fds.data(), fds.size(), 0);
    return ready == kBurst;
  });
  hooks.Release("rest.server.accepted");
  EXPECT_TRUE(all) << "connections beyond the listen backlog were dropped";
  for (auto& p : fds) close(p.fd);
  EXPECT_TRUE(opener.get());
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// The serving threads are bounded, and idle kept-alive connections hold none of them: with two
// threads, twenty idle connections, and both threads held by requests, a third request waits
// for a thread without one of its own and is answered once one is free.
TEST_F(ServerSocketTest, ThreadsAreBoundedAndIdleConnectionsHoldNone) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
  std::atomic<int> started{0};
  ServerOptions o{.shutdown_timeout = kShutdownLimit, .max_threads = 2};
  o.start_thread = [&started](std::function<void()> fn) {
    ++started;
    return std::thread(std::move(fn));
  };
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(NewTestClient());
    ASSERT_EQ(idle.back()->DetachVolume("ok"), nullptr);  // then kept alive, idle
  }
  EXPECT_LE(started.load(), 2);

  auto a = NewTestClient(), b = NewTestClient(), c = NewTestClient();
  a->Timeout(std::chrono::seconds(60));
  b->Timeout(std::chrono::seconds(60));
  auto held_a = std::async(std::launch::async, [&] { return a->DetachVolume("block"); });
  auto held_b = std::async(std::launch::async, [&] { return b->DetachVolume("block"); });
  ASSERT_TRUE(base::Eventually([&] { return blocked_.load() == 2; }));
  auto waiting = std::async(std::launch::async, [&] { return c->DetachVolume("ok"); });
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits", 1));
  // Idle connections are served as soon as a thread is free, like any other.
  auto reused = std::async(std::launch::async, [&] { return idle[7]->DetachVolume("ok"); });
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits", 2));
  release_.Set();
  EXPECT_EQ(held_a.get(), nullptr);
  EXPECT_EQ(held_b.get(), nullptr);
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_EQ(reused.get(), nullptr);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(most_running_.load(), 2);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A connection that cannot get a thread is closed and logged; the server and its count of
// running connections go on as before.
TEST_F(ServerSocketTest, ConnectionWithoutAThreadIsClosedUnserved) {
  std::atomic<int> refuse{1};
  ServerOptions o{.shutdown_timeout = kShutdownLimit};
  o.start_thread = [&refuse](std::function<void()> fn) {
    if (refuse.fetch_sub(1) > 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    }
    return std::thread(std::move(fn));
  };
  auto s = Start(o);
  auto c = NewTestClient();
  base::Error err = c->DetachVolume("ok");
  EXPECT_NE(base::As<TransportError>(err), nullptr) << base::ErrText(err);
  EXPECT_TRUE(log_.Contains("unserved")) << log_.sink->Text();
  EXPECT_EQ(c->DetachVolume("ok"), nullptr);
  // Shutdown waits for nothing that is not running.
  EXPECT_EQ(s->Shutdown(), nullptr);
  EXPECT_FALSE(log_.Contains("Failed to stop"));
}

TEST_F(ServerSocketTest, ListenFailures) {
  auto busy = Start();
  for (std::string addr : {"127.0.0.1:" + std::to_string(port_), std::string("no-port"),
                           std::string(":99999"), std::string(":x1")}) {
    SCOPED_TRACE(addr);
    Server s(ServerOptions{.log = &log_.logger});
    auto [port, err] = s.Listen(addr);
    EXPECT_NE(err, nullptr);
    EXPECT_EQ(port, 0);
  }
  EXPECT_EQ(busy->Shutdown(), nullptr);
}

TEST_F(ServerSocketTest, BugAbandonsOnlyItsRequest) {
  auto s = Start();
  auto c = NewTestClient();
  EXPECT_EQ(c->DetachVolume("ok"), nullptr);  // leaves a kept-alive connection
  base::Error err = c->DetachVolume("bug");
  ASSERT_NE(err, nullptr);
  auto te = base::As<TransportError>(err);
  ASSERT_NE(te, nullptr) << base::ErrText(err);
  // No status line at all: the connection closed without an answer.
  EXPECT_EQ(te->curl_code(), 52) << base::ErrText(err);
  EXPECT_EQ(base::As<core::TcmError>(err), nullptr);
  // A request the peer may have acted on is not sent again.
  EXPECT_EQ(bug_hits_, 1);

  // The server goes on, on new and on reused connections.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->DetachVolume("ok"), nullptr);
    EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

TEST_F(ServerSocketTest, ShutdownGivesUpOnLongRequests) {
  auto s = Start(ServerOptions{.shutdown_timeout = milliseconds(100)});
  auto c = NewTestClient();
  c->Timeout(std::chrono::seconds(30));
  auto pending = std::async(std::launch::async, [&] { return c->DetachVolume("block"); });
  ASSERT_TRUE(WaitFor(entered_));
  base::Error err = s->Shutdown();
  EXPECT_EQ(err, base::ErrDeadlineExceeded);
  EXPECT_TRUE(log_.Contains("Failed to stop http server gracefully: context deadline exceeded"))
      << log_.sink->Text();
  // The running request still gets its answer.
  release_.Set();
  EXPECT_EQ(pending.get(), nullptr);
  s.reset();
}

TEST_F(ServerSocketTest, IncompleteHeadersAreCutOff) {
  auto s = Start(
      ServerOptions{.read_header_timeout = milliseconds(100), .shutdown_timeout = kShutdownLimit});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  std::string partial = "GET /volume/ok HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  // Closed, with at most an error answer, never the route's.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0).find("fine"), std::string::npos);
  close(fd);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

}  // namespace
}  // namespace rest
