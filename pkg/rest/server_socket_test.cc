#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "base/event.h"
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
      if (r.Var("id") == "bug") {
        ++bug_hits_;
        core::Bug("broken %s", "invariant");
      }
      if (r.Var("id") == "block") {
        entered_.Set();
        WaitFor(release_);
      }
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

TEST_F(ServerSocketTest, ListenOnAnyAddress) {
  Server s(ServerOptions{.log = &log_.logger, .shutdown_timeout = kShutdownLimit});
  s.r().Handle("/", [](ResponseWriter& w, Request&) { ReplyOk(w); });
  auto [port, err] = s.Listen(":0");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(
      NewClientWithIP("127.0.0.1", port, "t", ClientOptions{.reachable_timeout = kAnswerLimit})
          ->IsReachable());
  EXPECT_EQ(s.Shutdown(), nullptr);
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
