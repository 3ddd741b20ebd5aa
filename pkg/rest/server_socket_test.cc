#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/eventually.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/rest/client.h"
#include "pkg/rest/server.h"
#include "pkg/rest/socket_test_util.h"
#include "pkg/rest/test_util.h"

namespace rest {
namespace {

using std::chrono::milliseconds;
using testing::CapturedLog;
using testing::kAnswerLimit;
using testing::kShutdownLimit;
using testing::WaitFor;
using namespace testing::raw;  // NOLINT: the raw-socket helpers of these tests

// The pages of the page route are prefixes of this.
const std::string kPage(16 << 20, 'p');

class ServerSocketTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(ServerOptions options = {.shutdown_timeout = kShutdownLimit}) {
    options.log = &log_.logger;
    auto s = std::make_unique<Server>(options);
    // "bug" breaks an invariant, "block" waits for release_, anything else answers.
    s->r().Handle("/volume/{id}", [this](ResponseWriter& w, Request& r) {
      ++volumes_;
      const int now = ++running_;
      for (int most = most_running_.load(); now > most;) {
        most_running_.compare_exchange_weak(most, now);
      }
      if (r.Var("id") == "smuggled") ++smuggled_;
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
    s->r().Handle("/size", [this](ResponseWriter& w, Request& r) {
      ++sized_;
      w.Write(std::to_string(r.body.size()));
    });
    // A page of that many bytes; pages_ counts those handed to the server.
    s->r().Handle("/page/{bytes}", [this](ResponseWriter& w, Request& r) {
      w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("bytes"))));
      ++pages_;
    });
    auto [port, err] = s->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_NE(port, 0);
    port_ = port;
    return s;
  }

  std::unique_ptr<Client> NewTestClient() { return testing::AnsweringClient(port_, log_); }

  CapturedLog log_;
  int port_ = 0;
  base::Event entered_, release_;
  std::atomic<int> bug_hits_{0};
  std::atomic<int> blocked_{0}, running_{0}, most_running_{0};
  std::atomic<int> sized_{0};
  std::atomic<int> pages_{0};
  std::atomic<int> volumes_{0};
  std::atomic<int> smuggled_{0};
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
  auto waiting = std::async(std::launch::async, [&] { return c->DetachVolume("waiting"); });
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits DELETE /volume/waiting", 1));
  // Idle connections are served as soon as a thread is free, like any other.
  auto reused = std::async(std::launch::async, [&] { return idle[7]->DetachVolume("reused"); });
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits DELETE /volume/reused", 1));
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

// A request still incomplete when its limit passes is cut off: the headers' limit, then the
// whole request's. A request line that was never finished gets no answer, an unfinished request
// 400; then the connection closes, since what the client sends next cannot be told from the rest
// of the request.
TEST_F(ServerSocketTest, SlowRequestsAreCutOffAtTheirLimits) {
  struct Case {
    std::string name, partial, status;
  };
  const std::string post = "POST /size HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"request line unfinished", "GET /volume/ok HT", ""},
      {"headers unfinished", "GET /volume/ok HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 Bad Request"},
      {"body unfinished", post + "Content-Length: 10\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"chunked body unfinished", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
       "HTTP/1.1 400 Bad Request"},
  };
  auto s = Start(ServerOptions{.read_header_timeout = milliseconds(100),
                               .read_timeout = milliseconds(200),
                               .shutdown_timeout = kShutdownLimit});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.partial));
    const std::string answer = conn.ReadToClose();
    EXPECT_EQ(StatusLine(answer), c.status) << answer;
    EXPECT_FALSE(answer.ends_with(kNoClose)) << answer;
  }
  EXPECT_EQ(sized_, 0);
  EXPECT_EQ(most_running_, 0);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Requests sent one after another without waiting for the answers are answered in order.
TEST_F(ServerSocketTest, PipelinedRequestsAreAnsweredInOrder) {
  auto s = Start();
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send(
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /volume/a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
      "\r\n2\r\nab"));
  ASSERT_TRUE(conn.Send("\r\n0\r\n\r\n"));
  const std::string answer = conn.ReadToClose();
  const size_t first = answer.find("\r\n\r\n3");
  const size_t second = answer.find("\r\n\r\nfine");
  const size_t third = answer.find("\r\n\r\n2");
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << answer;
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A client that asks before it sends its body is told to go on, once.
TEST_F(ServerSocketTest, ClientThatAsksIsToldToSendItsBody) {
  auto s = Start();
  RawConn conn(port_);
  ASSERT_TRUE(
      conn.Send("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                "Content-Length: 5\r\n\r\n"));
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(conn.Read(go_on.size()), go_on);
  ASSERT_TRUE(conn.Send("hello"));
  const std::string answer = conn.ReadToClose();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(BodyOf(answer), "5");
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Clients that send part of a request and stop hold no serving thread: with as many of them as
// there are threads, a whole request from another client is answered while they still wait.
TEST_F(ServerSocketTest, StalledRequestsHoldNoThread) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  struct Case {
    std::string name, partial;
  };
  const std::vector<Case> cases = {
      {"headers unfinished", "POST /volume/ok HTTP/1.1\r\nHost: x\r\nContent-Le"},
      {"body unfinished",
       "POST /volume/ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"VolumeID\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TestHooks hooks;
    // Limits only a failure reaches: the stalled requests are not cut off while the test runs.
    auto s = Start(ServerOptions{.read_header_timeout = std::chrono::minutes(10),
                                 .read_timeout = std::chrono::minutes(10),
                                 .shutdown_timeout = kShutdownLimit});
    const int stalling = ServerOptions{}.max_threads;
    std::vector<std::unique_ptr<RawConn>> stalled;
    for (int i = 0; i < stalling; ++i) {
      stalled.push_back(std::make_unique<RawConn>(port_));
      ASSERT_TRUE(stalled.back()->Send(c.partial));
    }
    ASSERT_TRUE(hooks.WaitFor("rest.server.request_begun", stalling));
    EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
    for (auto& r : stalled) EXPECT_TRUE(r->Waiting());
    stalled.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// A body larger than the bound is refused with 413 as soon as it passes the bound, whatever its
// encoding, without waiting for the rest; chunk framing that does not parse is refused with 400.
// Either way the connection closes, since the rest of the body cannot be told from a next
// request.
TEST_F(ServerSocketTest, BodyBoundHoldsForEveryEncoding) {
  auto chunk = [](size_t n) {
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", n);
    return size + std::string(n, 'x') + "\r\n";
  };
  auto chunks = [&](int count, size_t n) {
    std::string all;
    for (int i = 0; i < count; ++i) all += chunk(n);
    return all;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name, headers, body;
    std::string status;       // status line of the answer
    std::string served_body;  // what the route answered; empty when it must not run
  };
  const std::vector<Case> cases = {
      {"length over the bound", "Content-Length: 4194304\r\n", std::string(1000, 'x'),
       "HTTP/1.1 413 Payload Too Large"},
      {"one chunk over the bound", chunked, "400000\r\n" + std::string(1000, 'x'),
       "HTTP/1.1 413 Payload Too Large"},
      {"small chunks past the bound", chunked, chunks(41, 100), "HTTP/1.1 413 Payload Too Large"},
      {"chunk size past any integer", chunked, "100000000000000000000\r\nxx",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked within the bound", chunked, chunks(40, 100) + "0\r\n\r\n", "HTTP/1.1 200 OK",
       "4000"},
      {"chunked up to the bound, with extension and trailer", chunked,
       chunks(4, 1000) + "60;name=value\r\n" + std::string(96, 'x') + "\r\n0\r\nX-Sum: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "4096"},
      {"chunk size not hex", chunked, "zz\r\nxx", "HTTP/1.1 400 Bad Request"},
      {"chunk size empty", chunked, "\r\nxx", "HTTP/1.1 400 Bad Request"},
      {"chunk size negative", chunked, "-1\r\nxx", "HTTP/1.1 400 Bad Request"},
      {"chunk size with a prefix", chunked, "0x10\r\n" + std::string(16, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk longer than its size", chunked, "5\r\nhelloXX\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  // Limits only a failure reaches: an answer comes from the body, never from a time-out.
  auto s = Start(ServerOptions{.read_header_timeout = std::chrono::minutes(10),
                               .read_timeout = std::chrono::minutes(10),
                               .shutdown_timeout = kShutdownLimit,
                               .max_body_bytes = 4096});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sized_ = 0;
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send("POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.headers +
                          "\r\n" + c.body));
    const std::string answer = conn.ReadToClose();
    EXPECT_EQ(StatusLine(answer), c.status) << answer;
    EXPECT_FALSE(answer.ends_with(kNoClose)) << answer;
    if (c.served_body.empty()) {
      EXPECT_EQ(sized_, 0);
    } else {
      EXPECT_EQ(BodyOf(answer), c.served_body) << answer;
    }
  }
  // The server goes on.
  EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Requests share a bound on the memory they are read into: past it a large body waits, unread,
// while small requests are still served, and is read once a served request gives its room back.
TEST_F(ServerSocketTest, LargeBodiesShareABoundedRoom) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
  auto s = Start(ServerOptions{.read_header_timeout = std::chrono::minutes(10),
                               .read_timeout = std::chrono::minutes(10),
                               .shutdown_timeout = kShutdownLimit,
                               .max_body_bytes = 60000,
                               .max_buffered_bytes = 64 << 10});
  const std::string body(60000, 'b');
  auto head = [&](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  // Read whole and held by its handler: its room stays taken until it is answered.
  RawConn holder(port_);
  ASSERT_TRUE(holder.Send(head("/volume/block") + body));
  ASSERT_TRUE(WaitFor(entered_));
  RawConn waiting(port_);
  ASSERT_TRUE(waiting.Send(head("/size") + body));
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits_for_room", 1));
  EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
  EXPECT_TRUE(waiting.Waiting());
  EXPECT_EQ(sized_, 0);
  release_.Set();
  EXPECT_EQ(StatusLine(holder.ReadToClose()), "HTTP/1.1 200 OK");
  const std::string answer = waiting.ReadToClose();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(BodyOf(answer), "60000");
  EXPECT_EQ(s->Shutdown(), nullptr);
}

class PingListener : public MonitorListener {
 public:
  void GetVolume(ResponseWriter& w, Request&) override { ReplyOk(w); }
  void Ping(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu);
    pings.push_back(d);
  }
  void PrInvalidateCache(ResponseWriter& w, Request&) override { ReplyOk(w); }
  // Holds a serving thread until released.
  void STPG(ResponseWriter& w, Request&) override {
    entered.Set();
    WaitFor(release, std::chrono::seconds(60));
    ReplyOk(w);
  }
  void UpdateVolume(ResponseWriter& w, Request&) override { ReplyOk(w); }

  base::Event entered, release;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pings;
};

// A ping's POST has arrived once the server has all of it: the time it then waits for a serving
// thread is this server's, not the round trip's.
TEST(PingSocketTest, PostArrivesWhenReadNotWhenServed) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
  CapturedLog log;
  PingListener l;
  base::FakeClock clock;
  auto s = NewMonitorServer(l, ServerOptions{.clock = &clock,
                                             .log = &log.logger,
                                             .shutdown_timeout = kShutdownLimit,
                                             .max_threads = 1});
  auto [port, err] = s->Listen("127.0.0.1:0");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);

  RawConn get(port);
  ASSERT_TRUE(get.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = get.ReadToClose();
  const size_t at = answer.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos) << answer;
  const std::string cookie = answer.substr(at + 12, answer.find("\r\n", at) - at - 12);

  auto holder =
      NewClientWithIP("127.0.0.1", port, "test",
                      ClientOptions{.log = &log.logger, .reachable_timeout = kAnswerLimit});
  holder->Timeout(std::chrono::seconds(60));
  auto held = std::async(std::launch::async, [&] { return holder->STPG({.VolumeID = "v"}); });
  ASSERT_TRUE(WaitFor(l.entered));
  RawConn post(port);
  ASSERT_TRUE(post.Send(
      std::string("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n") +
      "Cookie: " + cookie + "\r\n\r\n"));
  // Its own request: the GET before it may have waited for the thread too.
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits POST /", 1));
  clock.Advance(std::chrono::seconds(5));
  l.release.Set();
  EXPECT_EQ(held.get(), nullptr);
  EXPECT_EQ(StatusLine(post.ReadToClose()), "HTTP/1.1 200 OK");
  std::lock_guard lock(l.mu);
  EXPECT_EQ(l.pings, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(0)});
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Clients that send whole requests and do not read the answers hold no serving thread: with as
// many of them as there are threads, another client's request is answered at once. The last row
// is the control, whose clients read.
TEST_F(ServerSocketTest, ClientsThatDoNotReadHoldNoThread) {
  const milliseconds kWriteLimitWait = ServerOptions{}.write_timeout;
  struct Case {
    std::string name, requests;
    bool read;
  };
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += Get("/page/16384");
  const std::string large = Get("/page/" + std::to_string(6 << 20));
  const std::vector<Case> cases = {
      {"a 6 MiB answer each, unread", large, false},
      {"pipelined GETs, unread", pipelined, false},
      {"a 6 MiB answer each, read", large, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for every answer: what waits for room waits without a thread too, but here each
    // answer is made (their room is the limits tests' concern).
    auto s = Start(ServerOptions{.shutdown_timeout = kShutdownLimit, .max_answer_bytes = 1 << 30});
    pages_ = 0;
    const int clients = ServerOptions{}.max_threads;
    std::vector<std::unique_ptr<RawConn>> conns;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < clients; ++i) {
      conns.push_back(std::make_unique<RawConn>(port_));
      ASSERT_TRUE(conns.back()->Send(c.requests));
      if (c.read) {
        answers.push_back(std::async(std::launch::async,
                                     [conn = conns.back().get()] { return conn->ReadAnswer(); }));
      }
    }
    ASSERT_TRUE(base::Eventually([&] { return pages_ >= clients; }));
    base::Error err;
    const milliseconds took = Took([&] { err = NewTestClient()->DetachVolume("ok"); });
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    // A held thread makes the request wait for the 20 s write limit; the readers' 192 MiB going
    // out through the one I/O thread before it take more than kPromptly on a loaded machine.
    EXPECT_LT(took, kWriteLimitWait / 4) << took.count() << " ms";
    for (auto& a : answers) EXPECT_EQ(StatusLine(a.get()), "HTTP/1.1 200 OK");
    conns.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// A client that pipelines many requests and reads the answers slowly holds the only serving
// thread just while each of its requests is handled, not while the answers go out: another
// client's request is answered at once.
TEST_F(ServerSocketTest, SlowReaderHoldsTheThreadOnlyWhileHandled) {
  auto s = Start(ServerOptions{
      .write_timeout = milliseconds(500), .shutdown_timeout = kShutdownLimit, .max_threads = 1});
  auto slow = std::make_unique<RawConn>(port_);
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += Get("/page/262144");
  ASSERT_TRUE(slow->Send(pipelined));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      slow->Read(64 << 10, milliseconds(100));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  ASSERT_TRUE(base::Eventually([&] { return pages_ >= 1; }));
  base::Error err;
  const milliseconds took = Took([&] { err = NewTestClient()->DetachVolume("ok"); });
  stop = true;
  reader.join();
  EXPECT_EQ(err, nullptr) << base::ErrText(err);
  // Held while the answers go out, it would wait for about 90 s of them: a quarter of the write
  // limit tells that from a loaded machine.
  EXPECT_LT(took, ServerOptions{}.write_timeout / 4)
      << took.count() << " ms, " << pages_ << " pages handled meanwhile";
  slow.reset();
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Releasing the server ends the writing of an answer that nobody reads: Shutdown gives up at its
// limit and the destruction after it does not wait for the write limit.
TEST_F(ServerSocketTest, ReleaseDoesNotWaitForAnUnreadAnswer) {
  auto s = Start(ServerOptions{.shutdown_timeout = milliseconds(200)});
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send(Get("/page/" + std::to_string(6 << 20))));
  ASSERT_TRUE(base::Eventually([&] { return pages_ == 1; }));
  const milliseconds took = Took([&] {
    // Runs out of time while the answer is still going out; the release ends it.
    base::IgnoreError(s->Shutdown());
    s.reset();
  });
  // Waiting for the unread answer would take the write limit (20 s).
  EXPECT_LT(took, ServerOptions{}.write_timeout / 4) << took.count() << " ms";
}

// Bodies that are announced and do not come take no room: five requests that declare the largest
// body and send one byte of it leave room for a 32 KiB body, which is answered at once.
TEST_F(ServerSocketTest, AnnouncedBodiesTakeNoRoom) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
  auto s = Start();
  const std::string largest = std::to_string(ServerOptions{}.max_body_bytes);
  std::vector<std::unique_ptr<RawConn>> announcing;
  for (int i = 0; i < 5; ++i) {
    announcing.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(announcing.back()->Send(
        "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + largest + "\r\n\r\n"));
  }
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_begun", 5));
  // A byte of each body after the headers were read.
  for (auto& a : announcing) ASSERT_TRUE(a->Send("x"));
  RawConn post(port_);
  std::string answer;
  const milliseconds took = Took([&] {
    ASSERT_TRUE(post.Send(
        "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 32768\r\n\r\n" +
        std::string(32768, 'b')));
    answer = post.ReadToClose();
  });
  EXPECT_EQ(BodyOf(answer), "32768") << answer;
  // Room taken by the announced bodies would free only at their read limit (10 s).
  EXPECT_LT(took, ServerOptions{}.read_timeout / 2) << took.count() << " ms";
  announcing.clear();
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Bytes that one reading would frame as a body and another as a request never run as a request:
// each ambiguous framing is refused with 400 and the connection closed; the body that follows is a
// request of its own, which must not be served. The control row announces its body plainly and
// both requests are answered.
TEST_F(ServerSocketTest, AmbiguousFramingIsRefusedAndClosed) {
  const std::string next = "GET /volume/smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string length = std::to_string(next.size());
  char hex[32];
  snprintf(hex, sizeof(hex), "%zx", next.size());
  const std::string post = "POST /size HTTP/1.1";
  struct Case {
    std::string name, request;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a header line ended by a bare LF before Content-Length",
       post + "\r\nHost: x\nContent-Length: " + length + "\r\n\r\n" + next, true},
      {"a request line ended by a bare LF",
       post + "\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + next, true},
      {"a bare LF before Transfer-Encoding",
       post + "\r\nHost: x\nTransfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" + next +
           "\r\n0\r\n\r\n",
       true},
      {"a space before the colon of Content-Length",
       post + "\r\nHost: x\r\nContent-Length : " + length + "\r\n\r\n" + next, true},
      {"chunked together with a Content-Length that covers what follows",
       post + "\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(5 + next.size()) + "\r\n\r\n0\r\n\r\n" + next,
       true},
      {"control: a plainly announced body",
       post + "\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + next, false},
  };
  auto s = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smuggled_ = 0;
    sized_ = 0;
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadToClose();
    EXPECT_FALSE(answer.ends_with(kNoClose)) << answer;
    if (c.refused) {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
      EXPECT_EQ(sized_, 0);
      EXPECT_EQ(smuggled_, 0);
    } else {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
      EXPECT_NE(answer.find("\r\n\r\nfine"), std::string::npos) << answer;
      EXPECT_EQ(sized_, 1);
      EXPECT_EQ(smuggled_, 1);
    }
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A client that closes its sending side after its request (printf ... | nc -N) gets its answer.
TEST_F(ServerSocketTest, HalfClosedClientGetsItsAnswer) {
  struct Case {
    std::string name, request;
    bool half_close;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0, half-closed", "GET /volume/ok HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.1 kept alive, half-closed", Get("/volume/ok"), true},
      {"control: HTTP/1.0", "GET /volume/ok HTTP/1.0\r\n\r\n", false},
  };
  auto s = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    if (c.half_close) conn.ShutdownWrite();
    const std::string answer = conn.ReadToClose();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(BodyOf(answer), "fine") << answer;
    EXPECT_FALSE(answer.ends_with(kNoClose)) << answer;
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Near the descriptor limit, idle kept-alive connections make room for new clients: the oldest
// idle ones are closed, so every client is served at once instead of after the idle limit.
TEST_F(ServerSocketTest, IdleConnectionsMakeRoomAtTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  constexpr rlim_t kLimit = 256;
  if (old.rlim_cur < kLimit + 64) GTEST_SKIP() << "the descriptor limit is low already";
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  rlimit low = old;
  low.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto s = Start();

  // The idle clients live in a child process, so that only the server's descriptors count
  // against the limit here. The child makes system calls only: this process has threads.
  constexpr int kIdle = 265;
  const std::string request = Get("/volume/ok");
  int report[2], hold[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(hold), 0);
  const int port = port_;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    close(hold[1]);
    setrlimit(RLIMIT_NOFILE, &old);
    int answered = 0;
    for (; answered < kIdle; ++answered) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) break;
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        break;
      }
      // Its answer, kept alive after it.
      char buf[1024];
      size_t got = 0;
      bool fine = false;
      while (!fine && got < sizeof(buf)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) break;
        const ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        fine = memmem(buf, got, "\r\n\r\nfine", 8) != nullptr;
      }
      if (!fine) break;
    }
    (void)!write(report[1], &answered, sizeof(answered));
    char done;
    (void)!read(hold[0], &done, 1);  // the connections stay open until the parent is done
    _exit(0);
  }
  close(report[1]);
  close(hold[0]);
  int answered = -1;
  pollfd p{report[0], POLLIN, 0};
  if (poll(&p, 1, 120000) == 1) (void)!read(report[0], &answered, sizeof(answered));
  EXPECT_EQ(answered, kIdle);
  base::Error err;
  const milliseconds took = Took([&] { err = NewTestClient()->DetachVolume("ok"); });
  EXPECT_EQ(err, nullptr) << base::ErrText(err);
  // Without room made it would wait for an idle connection's limit (30 s).
  EXPECT_LT(took, ServerOptions{}.idle_timeout / 6) << took.count() << " ms";
  close(hold[1]);
  close(report[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A request's body is held once: four requests with bodies of the largest size, held in their
// handlers, take about their bodies' size, and a small request is served beside them.
TEST_F(ServerSocketTest, BodiesAreHeldOnce) {
  // 64 MiB take more than the default read limit through a sanitizer on a loaded machine.
  auto s = Start(
      ServerOptions{.read_timeout = std::chrono::seconds(300), .shutdown_timeout = kShutdownLimit});
  const size_t largest = ServerOptions{}.max_body_bytes;
  const std::string request =
      "POST /volume/block HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
      std::to_string(largest) + "\r\n\r\n" + std::string(largest, 'b');
  constexpr int kHeld = 4;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kHeld; ++i) conns.push_back(std::make_unique<RawConn>(port_));
  const size_t before = HeapInUse();
  std::vector<std::thread> senders;
  for (auto& c : conns) senders.emplace_back([&request, conn = c.get()] { conn->Send(request); });
  const bool all_held =
      base::Eventually([&] { return blocked_ == kHeld; }, std::chrono::seconds(300));
  const size_t now = HeapInUse();
  const size_t held = now - std::min(before, now);
  EXPECT_TRUE(all_held) << blocked_ << " of " << kHeld << " bodies reached their handlers";
  EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
  release_.Set();
  for (auto& t : senders) t.join();
  for (auto& c : conns) EXPECT_EQ(StatusLine(c->ReadToClose()), "HTTP/1.1 200 OK");
  EXPECT_LT(held, kHeld * largest * 5 / 4)
      << (held >> 20) << " MiB held for " << ((kHeld * largest) >> 20) << " MiB of bodies";
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A request line that does not parse, and an HTTP/1.1 request without exactly one Host, are
// refused with 400 and the connection closed; HTTP/1.0 needs no Host.
TEST_F(ServerSocketTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"a request line that does not parse", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /volume/ok HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /volume/ok HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control: one Host", Get("/volume/ok", "Connection: close\r\n"), "HTTP/1.1 200 OK"},
      {"control: HTTP/1.0 without Host", "GET /volume/ok HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  auto s = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volumes_ = 0;
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadToClose();
    EXPECT_EQ(StatusLine(answer), c.status) << answer;
    EXPECT_FALSE(answer.ends_with(kNoClose)) << answer;
    EXPECT_EQ(volumes_, c.status.ends_with("OK") ? 1 : 0);
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// The go-ahead for a body is written as an answer is, after the answer before it, however slowly
// the client reads that one.
TEST_F(ServerSocketTest, GoAheadIsNotLostBehindAnUnreadAnswer) {
  auto s = Start();
  RawConn conn(port_);
  const size_t page = 16 << 20;
  ASSERT_TRUE(conn.Send(Get("/page/" + std::to_string(page)) +
                        "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // A slow reader: the page is still going out, its socket buffers full, when the server comes to
  // the request after it.
  const std::string first = conn.Read(4096);
  const size_t head = first.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << first;
  size_t got = first.size() - head - 4;
  while (got < page) {
    const std::string piece = conn.Read(std::min<size_t>(64 << 10, page - got));
    if (piece.empty()) break;
    got += piece.size();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(got, page);
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(conn.Read(go_on.size()), go_on);
  ASSERT_TRUE(conn.Send("hello"));
  const std::string answer = conn.ReadToClose();
  EXPECT_EQ(BodyOf(answer), "5") << answer;
  EXPECT_EQ(s->Shutdown(), nullptr);
}

}  // namespace
}  // namespace rest
