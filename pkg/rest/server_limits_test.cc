// The connection layer under clients that push its limits: sending on after a refusal, answers
// nobody reads, one peer at the connection bound, requests dear to frame, and bodies that
// together pass the memory bound. Each shape has its control beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/test_hook.h"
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
using namespace testing::raw;  // NOLINT: the raw-socket helpers of these tests

const std::string kPage(8 << 20, 'p');
const std::string kRefused = "HTTP/1.1 400 Bad Request\r\n";

class ServerLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(ServerOptions options = {.shutdown_timeout = kShutdownLimit}) {
    options.log = &log_.logger;
    auto s = std::make_unique<Server>(options);
    s->r().Handle("/volume/{id}", [this](ResponseWriter& w, Request&) {
      ++volumes_;
      w.Write("fine");
    });
    s->r().Handle("/size",
                  [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
    s->r().Handle("/page/{bytes}", [this](ResponseWriter& w, Request& r) {
      w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("bytes"))));
      ++pages_;
    });
    auto [port, err] = s->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    port_ = port;
    return s;
  }

  std::unique_ptr<Client> NewTestClient() { return testing::AnsweringClient(port_, log_); }

  CapturedLog log_;
  int port_ = 0;
  std::atomic<int> volumes_{0}, pages_{0};
};

// A client cut off at a time limit that sends on after its 400 has what it sends read and
// dropped: the refusal's linger must not let a read that is still in flight land in the memory it
// gave back (under AddressSanitizer a heap-use-after-free; without it, a crash within seconds).
// The controls: a refusal made as the bytes are read, and a cut-off client that sends nothing.
TEST_F(ServerLimitsTest, ClientThatSendsOnAfterItsRefusalIsDrained) {
  const std::string more(4000, 'm');
  struct Case {
    std::string name, partial, after;
  };
  const std::vector<Case> cases = {
      {"headers cut off at their limit, then more", "GET /volume/ok HTTP/1.1\r\nHost: x\r\n", more},
      {"body cut off at the request limit, then more",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc", more},
      {"control: refused as read (two Hosts), then more",
       "GET /volume/ok HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", more},
      {"control: headers cut off, nothing more", "GET /volume/ok HTTP/1.1\r\nHost: x\r\n", ""},
  };
  auto s = Start(ServerOptions{.read_header_timeout = milliseconds(100),
                               .read_timeout = milliseconds(200),
                               .shutdown_timeout = kShutdownLimit});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.partial));
    // The refusal's status line, then what the client sends as the server lingers.
    EXPECT_EQ(conn.Read(kRefused.size()), kRefused);
    if (!c.after.empty()) conn.Send(c.after);
    const std::string rest = conn.ReadToClose();
    EXPECT_FALSE(rest.ends_with(kNoClose)) << rest;
    EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
  }

  // One client cut off again and again that sends 4 KB after each 400, beside four ordinary
  // clients: every ordinary request is answered right.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> ordinary;
  for (int i = 0; i < 4; ++i) {
    ordinary.emplace_back([&] {
      auto c = NewTestClient();
      while (!stop) {
        if (c->DetachVolume("ok") != nullptr) ++wrong;
        ++answered;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(cases[i % 2].partial));
    EXPECT_EQ(conn.Read(kRefused.size()), kRefused);
    conn.Send(more);
  }
  stop = true;
  for (auto& t : ordinary) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Answers that nobody reads count against the shared room for answers: 128 connections of one
// peer that each ask for a 4 MiB page and read nothing make the server hold about the room (16
// MiB), 64 KiB a connection and one page for each serving thread, not 512 MiB. The control asks
// for 60 KiB pages, which every connection holds without taking room: all are made.
TEST_F(ServerLimitsTest, UnreadAnswersStayWithinTheRoom) {
  constexpr int kConns = 128;
  constexpr size_t kRoom = 16 << 20;
  constexpr int kThreads = 4;
  struct Case {
    std::string name;
    size_t page;
  };
  for (const Case& c : {Case{"4 MiB pages", 4 << 20}, Case{"control: 60 KiB pages", 60 << 10}}) {
    SCOPED_TRACE(c.name);
    pages_ = 0;
    ServerOptions o{.shutdown_timeout = kShutdownLimit, .max_threads = kThreads};
    o.max_buffered_bytes = kRoom;
    o.max_answer_bytes = kRoom;
    auto s = Start(o);
    const size_t before = HeapInUse();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kConns; ++i) {
      conns.push_back(std::make_unique<RawConn>(port_));
      ASSERT_TRUE(conns.back()->Send(Get("/page/" + std::to_string(c.page))));
    }
    // The most held while the pages are made, until all are or long enough for every one to be
    // (the pages that fit are all made within the control's bound, which only a failure reaches).
    const bool fit = c.page < (64 << 10);
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(fit ? 60 : 3);
    while (pages_ < kConns && std::chrono::steady_clock::now() < until) {
      most = std::max(most, HeapInUse() - std::min(before, HeapInUse()));
      std::this_thread::sleep_for(milliseconds(5));
    }
    const size_t allowed = kRoom + kConns * (64 << 10) + kThreads * c.page + (8 << 20);
    EXPECT_LT(most, allowed) << (most >> 20) << " MiB held for " << pages_ << " pages";
    if (fit) {
      EXPECT_EQ(pages_, kConns);
    }
    // Once the clients that did not read are gone, what they left waiting goes with them.
    conns.clear();
    EXPECT_EQ(NewTestClient()->DetachVolume("ok"), nullptr);
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// One peer cannot keep another from the server at the connection bound: with the bound at 32 and
// another address holding 31 or all 32 connections, each with a request begun, a push from this
// address is answered. The control: the other address's connections idle.
TEST_F(ServerLimitsTest, OnePeerCannotTakeEveryConnection) {
  if (!RawConn(testing::ClosedPort(), "127.0.0.2").connected() && errno == EADDRNOTAVAIL) {
    GTEST_SKIP() << "no second loopback address";
  }
  struct Case {
    std::string name;
    int held;
    bool begun;
  };
  const std::vector<Case> cases = {
      {"31 with a request begun", 31, true},
      {"32 with a request begun", 32, true},
      {"control: 31 idle", 31, false},
  };
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TestHooks hooks;
    // Limits only a failure reaches: the requests begun are not cut off while the test runs.
    auto s = Start(ServerOptions{.read_header_timeout = std::chrono::minutes(10),
                                 .read_timeout = std::chrono::minutes(10),
                                 .shutdown_timeout = kShutdownLimit,
                                 .max_connections = 32});
    std::vector<std::unique_ptr<RawConn>> other;
    for (int i = 0; i < c.held; ++i) {
      other.push_back(std::make_unique<RawConn>(port_, "127.0.0.2"));
      ASSERT_TRUE(other.back()->connected());
      if (c.begun) {
        ASSERT_TRUE(other.back()->Send(
            "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
      }
    }
    // Each of them reached the server before the push.
    ASSERT_TRUE(
        hooks.WaitFor(c.begun ? "rest.server.request_begun" : "rest.server.accepted", c.held));
    core::Volume v;
    v.VolumeID = "v";
    for (int i = 0; i < 3; ++i) {
      auto [stat, err] = NewTestClient()->SetVolume(v);
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
    }
    other.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// At the descriptor limit, a new client is accepted as soon as an idle connection is closed for
// it, not after a pause: 660 clients that each stay connected, one after another, where the
// server has descriptors for about 60, take a fraction of the 30 s that a 50 ms pause before
// each accept would.
TEST_F(ServerLimitsTest, AcceptAtTheDescriptorLimitDoesNotPause) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  constexpr rlim_t kLimit = 512;
  if (old.rlim_cur < kLimit) GTEST_SKIP() << "the descriptor limit is low already";
  struct Restore {
    rlimit limit;
    std::vector<int> fds;
    ~Restore() {
      for (int fd : fds) close(fd);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{old, {}};
  rlimit low = old;
  low.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto s = Start();
  // The process's other descriptors leave the server about 60, far below its connection bound.
  while (true) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    restore.fds.push_back(fd);
  }
  for (int i = 0; i < 60 && !restore.fds.empty(); ++i) {
    close(restore.fds.back());
    restore.fds.pop_back();
  }

  // The clients live in a child process, so that only the server's descriptors count here. The
  // child makes system calls only: this process has threads.
  constexpr int kIdle = 660, kNew = 100;
  const std::string request = Get("/volume/ok");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const int port = port_;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    setrlimit(RLIMIT_NOFILE, &old);
    auto one = [&](bool keep) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool fine = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
      char buf[1024];
      size_t got = 0;
      bool answered = false;
      while (fine && !answered && got < sizeof(buf)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        const ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        answered = memmem(buf, got, "\r\n\r\nfine", 8) != nullptr;
      }
      if (!keep) close(fd);
      return answered;
    };
    const auto start = std::chrono::steady_clock::now();
    int idle = 0;
    while (idle < kIdle && one(true)) ++idle;
    int answered = 0;
    while (answered < kNew && one(false)) ++answered;
    const int took = static_cast<int>(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
    const int out[3] = {idle, answered, took};
    (void)!write(report[1], out, sizeof(out));
    _exit(0);
  }
  close(report[1]);
  int got[3] = {-1, -1, -1};
  pollfd p{report[0], POLLIN, 0};
  if (poll(&p, 1, 120000) == 1) (void)!read(report[0], got, sizeof(got));
  close(report[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(got[0], kIdle);
  EXPECT_EQ(got[1], kNew);
  EXPECT_LT(got[2], 10000) << "ms for " << kIdle + kNew << " clients";
  EXPECT_EQ(s->Shutdown(), nullptr);
}

std::string Fields(int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += "a" + std::to_string(i % 10) + ":\r\n";
  return all;
}

// More than 100 header fields are refused with 431 as they are counted, however small the fields
// and before the header's end comes; 100 are served.
TEST_F(ServerLimitsTest, HeaderFieldsAreBounded) {
  struct Case {
    std::string name;
    int fields;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"12,000 fields of 4 bytes", 12000, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"101 fields", 101, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"control: 100 fields", 100, "HTTP/1.1 200 OK"},
  };
  auto s = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send("GET /volume/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                          Fields(c.fields - 2) + "\r\n"));
    const std::string answer = conn.ReadToClose();
    EXPECT_EQ(StatusLine(answer), c.status) << answer.substr(0, 200);
  }
  // Refused as the fields come, without waiting for the rest of the header.
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send("GET /volume/ok HTTP/1.1\r\nHost: x\r\n" + Fields(200)));
  EXPECT_EQ(StatusLine(conn.Read(64)), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Requests dear to frame do not hold up the other connections: while 64 connections each send 4
// requests of 12,000 header fields, a client's requests are answered promptly. The control sends
// as many ordinary requests.
TEST_F(ServerLimitsTest, DearHeadersDoNotHoldUpOthers) {
  const std::string dear = "GET /volume/d HTTP/1.1\r\nHost: x\r\n" + Fields(12000) + "\r\n";
  const std::string ordinary = Get("/volume/d");
  for (const std::string& request : {dear, ordinary}) {
    SCOPED_TRACE(request == dear ? "dear headers" : "control: ordinary requests");
    auto s = Start();
    // The last of each client's requests closes its connection.
    const std::string last = request == dear ? dear : Get("/volume/d", "Connection: close\r\n");
    std::vector<std::thread> senders;
    for (int i = 0; i < 64; ++i) {
      senders.emplace_back([&] {
        RawConn conn(port_);
        for (int j = 0; j < 3; ++j) conn.Send(request);
        conn.Send(last);
        conn.ReadToClose();
      });
    }
    auto c = NewTestClient();
    milliseconds slowest{0};
    for (int i = 0; i < 10; ++i) {
      base::Error err;
      slowest = std::max(slowest, Took([&] { err = c->DetachVolume("ok"); }));
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
    }
    for (auto& t : senders) t.join();
    EXPECT_LT(slowest, kPromptly) << slowest.count() << " ms";
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// Bodies that together pass the memory bound are admitted in turn: with room for four, 32 clients
// that each POST 1 MiB are all answered, none cut off at the request limit. The control sends
// three, which fit.
TEST_F(ServerLimitsTest, BodiesPastTheRoomAreAdmittedInTurn) {
  constexpr size_t kBody = 1 << 20;
  const std::string request =
      "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
  for (int clients : {32, 3}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    // A request limit that only a failure reaches: 32 MiB through a sanitizer on a loaded machine
    // take seconds.
    auto s = Start(ServerOptions{.read_timeout = std::chrono::seconds(60),
                                 .shutdown_timeout = kShutdownLimit,
                                 .max_buffered_bytes = 4 << 20});
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < clients; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        RawConn conn(port_);
        conn.Send(request);
        return conn.ReadToClose();
      }));
    }
    for (auto& a : answers) {
      const std::string answer = a.get();
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
      EXPECT_EQ(BodyOf(answer), std::to_string(kBody));
    }
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

}  // namespace
}  // namespace rest
