// The connection layer's lifecycle under many clients at once, each doing a random mix of what
// clients do (whole requests, parts, garbage, stopping, sending on after a refusal, half-closing,
// resetting, not reading, reading slowly) against a server with short limits, which is shut down
// and destroyed while they go on. It ends with no sanitizer report, and every request of a
// well-behaved client sent before the shutdown answered right.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rest/members.h"
#include "pkg/rest/server.h"
#include "pkg/rest/socket_test_util.h"
#include "pkg/rest/test_util.h"

namespace rest {
namespace {

using std::chrono::milliseconds;
using testing::CapturedLog;
using namespace testing::raw;  // NOLINT: the raw-socket helpers of these tests

const std::string kPage(1 << 20, 'p');

// What the clients do.
enum class Act {
  kWhole,        // a whole request, its answer read (well-behaved)
  kPipelined,    // two whole requests at once, both answers read (well-behaved)
  kHalfClose,    // a whole request, then no more sending, the answer read (well-behaved)
  kPartStop,     // part of the headers, then nothing until the server closes
  kPartSendOn,   // part of the headers, then more after the refusal
  kBodySendOn,   // part of a body, then more after the refusal
  kGarbage,      // bytes that are no request
  kReset,        // part of a request, then a reset
  kNoRead,       // asks for a page and never reads it
  kSlowRead,     // asks for a page and reads it slowly, then leaves
  kDearHeaders,  // too many header fields
  kLargeBody,    // a body that takes room
  kCount,
};

bool WellBehaved(Act a) { return a == Act::kWhole || a == Act::kPipelined || a == Act::kHalfClose; }

struct Tally {
  std::atomic<int> answered{0};  // well-behaved requests answered right
  std::atomic<int> wrong{0};     // well-behaved requests sent before the shutdown, answered wrong
  std::atomic<int> acts{0};
};

// One client's turn: returns false when a well-behaved request was not answered right.
bool Turn(Act act, int port, std::mt19937& rng, bool& sent_whole) {
  RawConn conn(port);
  if (!conn.connected()) return true;
  const std::string size = std::to_string(1 + rng() % 3000);
  const std::string ok = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + size + "\r\n\r\n" +
                         std::string(std::stoul(size), 'b');
  sent_whole = false;
  switch (act) {
    case Act::kWhole:
    case Act::kHalfClose: {
      sent_whole = conn.Send(ok);
      if (act == Act::kHalfClose) conn.ShutdownWrite();
      const std::string answer = conn.ReadAnswer(std::chrono::seconds(10));
      return !sent_whole || BodyOf(answer) == size;
    }
    case Act::kPipelined: {
      sent_whole = conn.Send(ok + Get("/volume/x"));
      const std::string first = conn.ReadAnswer(std::chrono::seconds(10));
      const std::string second = conn.ReadAnswer(std::chrono::seconds(10));
      return !sent_whole || (BodyOf(first) == size && BodyOf(second) == "fine");
    }
    case Act::kPartStop:
      conn.Send("GET /volume/x HTTP/1.1\r\nHo");
      conn.ReadToClose(std::chrono::seconds(5));
      return true;
    case Act::kPartSendOn:
    case Act::kBodySendOn:
      conn.Send(act == Act::kPartSendOn
                    ? "GET /volume/x HTTP/1.1\r\nHost: x\r\n"
                    : "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\nabc");
      conn.Read(12, std::chrono::seconds(10));
      for (int i = 0; i < 4; ++i) conn.Send(std::string(4000, 'm'));
      conn.ReadToClose(std::chrono::seconds(5));
      return true;
    case Act::kGarbage:
      conn.Send(std::string("\x01\x02 GARBAGE\r\n\r\n", 15));
      conn.ReadToClose(std::chrono::seconds(5));
      return true;
    case Act::kReset:
      conn.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
      std::this_thread::sleep_for(milliseconds(rng() % 20));
      conn.Reset();
      return true;
    case Act::kNoRead:
      conn.Send(Get("/page/" + std::to_string(kPage.size())));
      std::this_thread::sleep_for(milliseconds(rng() % 300));
      return true;
    case Act::kSlowRead:
      conn.Send(Get("/page/" + std::to_string(kPage.size())));
      for (int i = 0; i < 5; ++i) {
        conn.Read(4096, milliseconds(100));
        std::this_thread::sleep_for(milliseconds(20));
      }
      return true;
    case Act::kDearHeaders: {
      std::string many = "GET /volume/x HTTP/1.1\r\nHost: x\r\n";
      for (int i = 0; i < 300; ++i) many += "a:\r\n";
      conn.Send(many + "\r\n");
      conn.ReadToClose(std::chrono::seconds(5));
      return true;
    }
    case Act::kLargeBody:
      conn.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
                std::string(200000, 'l'));
      conn.ReadAnswer(std::chrono::seconds(5));
      return true;
    case Act::kCount:
      break;
  }
  return true;
}

TEST(ServerStressTest, ClientsOfEveryKindThroughShutdownAndRelease) {
  constexpr int kRounds = 3;
  constexpr int kClients = 24;
  Tally tally;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CapturedLog log;
    ServerOptions o{.log = &log.logger,
                    // Short, so that clients are cut off often, yet ten times what a loaded
                    // machine takes to serve a well-behaved client's whole request.
                    .read_header_timeout = milliseconds(1000),
                    .read_timeout = milliseconds(2000),
                    .write_timeout = milliseconds(2000),
                    .idle_timeout = milliseconds(2000),
                    .shutdown_timeout = milliseconds(200),
                    .max_body_bytes = 256 << 10,
                    .max_buffered_bytes = 1 << 20,
                    .max_answer_bytes = 4 << 20,
                    .max_threads = 4};
    auto s = std::make_unique<Server>(o);
    s->r().Handle("/volume/{id}", [](ResponseWriter& w, Request&) { w.Write("fine"); });
    s->r().Handle("/size",
                  [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
    s->r().Handle("/page/{bytes}", [](ResponseWriter& w, Request& r) {
      w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("bytes"))));
    });
    auto [port, err] = s->Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);

    // Well-behaved requests sent from here on may find the server gone: not counted.
    std::atomic<bool> shutting{false}, stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i, port = port] {
        std::mt19937 rng(static_cast<unsigned>(round * 1000 + i));
        while (!stop) {
          const auto act = static_cast<Act>(rng() % static_cast<unsigned>(Act::kCount));
          const bool before = !shutting;
          bool sent_whole = false;
          const bool right = Turn(act, port, rng, sent_whole);
          ++tally.acts;
          if (!WellBehaved(act) || !before || !sent_whole) continue;
          if (right) {
            ++tally.answered;
          } else if (!shutting) {
            ++tally.wrong;
          }
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(2500));
    shutting = true;
    base::IgnoreError(s->Shutdown());  // may run out of time on answers nobody reads
    std::this_thread::sleep_for(milliseconds(100));
    s.reset();
    std::this_thread::sleep_for(milliseconds(100));
    stop = true;
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.answered, 0);
  std::printf("%d client turns, %d well-behaved requests answered\n", tally.acts.load(),
              tally.answered.load());
}

// At a small connection bound, a member's newcomers shed requests of another address that wait
// for the two serving threads, while those threads take them: each request is either served
// (one answer) or shed (none), never both, and what the served ones reserved of the room for
// answers all comes back: a page as large as the room is then made at once.
TEST(ServerStressTest, QueuedRequestsShedAsThreadsTakeThem) {
  if (!RawConn(testing::ClosedPort(), "127.0.0.2").connected() && errno == EADDRNOTAVAIL) {
    GTEST_SKIP() << "no second loopback address";
  }
  CapturedLog log;
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  constexpr size_t kRoom = 1 << 20;
  ServerOptions o{.log = &log.logger,
                  .shutdown_timeout = milliseconds(2000),
                  .max_answer_bytes = kRoom,
                  .max_connections = 8,
                  .max_threads = 2,
                  .members = &members};
  auto s = std::make_unique<Server>(o);
  s->r().Handle("/volume/{id}", [](ResponseWriter& w, Request&) { w.Write("fine"); });
  s->r().Handle("/page/{bytes}", [](ResponseWriter& w, Request& r) {
    w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("bytes"))));
  });
  auto [port, err] = s->Listen("127.0.0.1:0");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  const std::string page = std::to_string(100 << 10);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, shed{0}, pushed{0}, twice{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    const bool member = i < 3;
    clients.emplace_back([&, member, port = port] {
      while (!stop) {
        RawConn conn(port, member ? "127.0.0.1" : "127.0.0.2");
        if (!conn.connected()) continue;
        const std::string path = member ? "/volume/v" : "/page/" + page;
        if (!conn.Send(Get(path, "Connection: close\r\n"))) continue;
        const std::string got = conn.ReadToClose(std::chrono::seconds(10));
        const size_t answers = got.empty() ? 0 : 1 + (got.find("HTTP/1.1", 1) != std::string::npos);
        if (answers > 1) ++twice;
        if (answers == 0) {
          ++shed;
        } else if (member) {
          ++pushed;
        } else {
          ++served;
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(2500));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(twice, 0);
  EXPECT_GT(pushed, 0);
  RawConn whole(port);
  ASSERT_TRUE(whole.Send(Get("/page/" + std::to_string(kRoom))));
  EXPECT_EQ(BodyOf(whole.ReadAnswer(std::chrono::seconds(10))).size(), kRoom);
  EXPECT_EQ(s->Shutdown(), nullptr);
  std::printf("%d served, %d shed, %d pushes answered\n", served.load(), shed.load(),
              pushed.load());
}

}  // namespace
}  // namespace rest
