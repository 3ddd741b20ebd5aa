// The connection layer under clients that push its limits: sending on after a refusal, answers
// nobody reads, one peer at the connection bound, requests dear to frame, and bodies that
// together pass the memory bound. Each shape has its control beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/test_hook.h"
#include "pkg/core/log.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/client.h"
#include "pkg/rest/members.h"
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
    s->r()
        .Handle("/only_get", [](ResponseWriter& w, Request&) { w.Write("got"); })
        .Methods({"GET"});
    // A page made once the test lets go.
    s->r().Handle("/held_page/{bytes}", [this](ResponseWriter& w, Request& r) {
      ++holding_;
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait_for(lock, kAnswerLimit, [this] { return !hold_; });
      w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("bytes"))));
    });
    // Served until the test lets go.
    s->r().Handle("/hold", [this](ResponseWriter& w, Request&) {
      ++holding_;
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait_for(lock, kAnswerLimit, [this] { return !hold_; });
      w.Write("held");
    });
    auto [port, err] = s->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    port_ = port;
    return s;
  }

  std::unique_ptr<Client> NewTestClient() { return testing::AnsweringClient(port_, log_); }

  void LetGo() {
    std::lock_guard lock(hold_mu_);
    hold_ = false;
    hold_cv_.notify_all();
  }

  CapturedLog log_;
  int port_ = 0;
  std::atomic<int> volumes_{0}, pages_{0}, holding_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_ = true;
};

bool HasLoopbackAddresses() {
  return RawConn(testing::ClosedPort(), "127.0.0.2").connected() || errno != EADDRNOTAVAIL;
}

// Waits until n stays the same for `quiet` (every other wait of these tests is on an event;
// here the event is that nothing more happens). False at the bound, which only a server that
// never settles reaches.
bool Settles(const std::atomic<int>& n, milliseconds quiet = milliseconds(300)) {
  const auto bound = std::chrono::steady_clock::now() + base::kEventuallyBound;
  int last = n;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(milliseconds(20));
    if (n != last) {
      last = n;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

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
    bool made_up_methods = false;  // each request a method of its own on the same route
  };
  for (const Case& c :
       {Case{"4 MiB pages", 4 << 20}, Case{"2 MiB pages, a made-up method each", 2 << 20, true},
        Case{"control: 60 KiB pages", 60 << 10}}) {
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
      const std::string path = "/page/" + std::to_string(c.page);
      ASSERT_TRUE(conns.back()->Send(c.made_up_methods ? "M" + std::to_string(i) + " " + path +
                                                             " HTTP/1.1\r\nHost: x\r\n\r\n"
                                                       : Get(path)));
    }
    // The most held while the pages are made, until all are or long enough for every one to be
    // (the pages that fit are all made within the control's bound, which only a failure reaches).
    const bool fit = c.page < (64 << 10);
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(fit ? 60 : 3);
    while (pages_ < kConns && std::chrono::steady_clock::now() < until) {
      const size_t now = HeapInUse();
      most = std::max(most, now - std::min(before, now));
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

// The server remembers its answers by the routes it has, not by what clients send: 1,024
// requests of 60,000-byte unknown paths (404), or of 60,000-byte methods on a GET-only route
// (405), each unlike the others, leave nothing behind. Control: 1,024 of a short path.
TEST_F(ServerLimitsTest, MadeUpRoutesAreNotRemembered) {
  struct Case {
    std::string name;
    std::function<std::string(int)> request;
    std::string status;
  };
  const std::string text(60000, 'a');
  const std::vector<Case> cases = {
      {"60,000-byte unknown paths", [&](int i) { return Get("/" + std::to_string(i) + text); },
       "HTTP/1.1 404 Not Found"},
      {"60,000-byte methods on a GET-only route",
       [&](int i) {
         return "M" + std::to_string(i) + text + " /only_get HTTP/1.1\r\nHost: x\r\n\r\n";
       },
       "HTTP/1.1 405 Method Not Allowed"},
      {"control: a short path", [](int) { return Get("/volume/x"); }, "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start();
    RawConn conn(port_);
    // The connection's own buffers are counted in before.
    ASSERT_TRUE(conn.Send(c.request(-1)));
    ASSERT_EQ(StatusLine(conn.ReadAnswer()), c.status);
    const size_t before = HeapInUse();
    for (int i = 0; i < 1024; ++i) {
      ASSERT_TRUE(conn.Send(c.request(i)));
      ASSERT_EQ(StatusLine(conn.ReadAnswer()), c.status) << i;
    }
    const size_t after = HeapInUse();
    EXPECT_LT(after - std::min(before, after), size_t{4} << 20)
        << ((after - before) >> 20) << " MiB kept";
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// A request that waits for a serving thread has no handler yet: a member's newcomer at the bound
// sheds an unknown peer's, as it would one being read. With the bound at 8 and the one serving
// thread held by a member's request, 7 connections of another address each queue a request; the
// manager's push is read (it waits for the thread) while the handler still runs, and answered
// once it returns. Control: the 7 connections idle.
TEST_F(ServerLimitsTest, QueuedRequestsAreShedForAMember) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  for (bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "7 queued requests" : "control: 7 idle connections");
    base::TestHooks hooks;
    {
      std::lock_guard lock(hold_mu_);
      hold_ = true;
    }
    holding_ = 0;
    auto s = Start(ServerOptions{.shutdown_timeout = kShutdownLimit,
                                 .max_connections = 8,
                                 .max_threads = 1,
                                 .members = &members});
    RawConn held(port_);
    ASSERT_TRUE(held.Send(Get("/hold")));
    ASSERT_TRUE(base::Eventually([&] { return holding_ == 1; }));
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 7; ++i) {
      conns.push_back(std::make_unique<RawConn>(port_, "127.0.0.2"));
      ASSERT_TRUE(conns.back()->connected());
      if (queued) {
        ASSERT_TRUE(conns.back()->Send(Get("/volume/x")));
      }
    }
    if (queued) {
      ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits", 7));
    } else {
      ASSERT_TRUE(hooks.WaitFor("rest.server.accepted", 8));
    }
    core::Volume v;
    v.VolumeID = "v";
    auto push = std::async(std::launch::async, [&] { return NewTestClient()->SetVolume(v).err; });
    EXPECT_TRUE(hooks.WaitFor("rest.server.request_waits POST /volume/v", 1));
    LetGo();
    EXPECT_EQ(push.get(), nullptr);
    EXPECT_EQ(StatusLine(held.ReadAnswer()), "HTTP/1.1 200 OK");
    conns.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// A member's newcomer at the bound counts an unknown peer's request queued for the one serving
// thread and chooses to shed it; if the thread takes that request before it is shed, something
// else is shed, not the newcomer. With the bound at 3: a member's request holds the thread, one
// address's request waits for it, another's 8 MiB answer goes out unread (the host's clock stands
// still: it never stalls). The thread is let go as the newcomer's shedding begins, and the queued
// request is in its handler before the shedding goes on. Control: the thread is let go only once
// the newcomer is in.
TEST_F(ServerLimitsTest, AQueuedRequestTakenAsItIsShedLeavesTheNewcomerIn) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the queued request taken as the shedding begins"
                       : "control: the queued request still queued");
    base::TestHooks hooks;
    base::FakeClock clock;
    {
      std::lock_guard lock(hold_mu_);
      hold_ = true;
    }
    holding_ = 0;
    volumes_ = 0;
    pages_ = 0;
    auto s = Start(ServerOptions{.clock = &clock,
                                 .shutdown_timeout = kShutdownLimit,
                                 .max_connections = 3,
                                 .max_threads = 1,
                                 .members = &members});
    auto writer = std::make_unique<RawConn>(port_, "127.0.0.3", 4096);
    ASSERT_TRUE(writer->Send(Get("/page/8388608")));
    ASSERT_TRUE(base::Eventually([&] { return pages_ == 1; }));
    RawConn held(port_);
    ASSERT_TRUE(held.Send(Get("/hold")));
    ASSERT_TRUE(base::Eventually([&] { return holding_ == 1; }));
    RawConn queued(port_, "127.0.0.2");
    ASSERT_TRUE(queued.Send(Get("/volume/x")));
    ASSERT_TRUE(hooks.WaitFor("rest.server.request_waits GET /volume/x", 1));
    std::atomic<bool> once{false};
    hooks.OnReach("rest.server.shedding", [&] {
      if (!taken || once.exchange(true)) return;
      LetGo();
      // In its handler: the thread took it.
      EXPECT_TRUE(base::Eventually([&] { return volumes_ == 1; }));
    });
    RawConn newcomer(port_);
    ASSERT_TRUE(newcomer.Send(Get("/volume/y")));
    ASSERT_TRUE(hooks.WaitFor("rest.server.shedding", 1));
    LetGo();
    EXPECT_EQ(StatusLine(newcomer.ReadAnswer()), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(held.ReadAnswer()), "HTTP/1.1 200 OK");
    writer.reset();  // its answer would hold the shutdown
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// A HEAD's answer goes out without its body, but the body was made: its route's answers are as
// large as before. With the room at 4 MiB and a 3 MiB page seen, then asked by HEAD, 6 addresses
// that read nothing each ask for the page: one is made, the rest wait for room. Control: a GET in
// place of the HEAD.
TEST_F(ServerLimitsTest, AHeadLeavesItsRouteAsLargeAsItsBody) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  const std::string page = "/held_page/" + std::to_string(3 << 20);
  for (const std::string method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    {
      std::lock_guard lock(hold_mu_);
      hold_ = false;
    }
    ServerOptions o{.shutdown_timeout = kShutdownLimit, .max_threads = 8};
    o.max_answer_bytes = 4 << 20;
    auto s = Start(o);
    for (const std::string& m : {std::string("GET"), method}) {
      RawConn conn(port_);
      ASSERT_TRUE(conn.Send(m + " " + page + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      ASSERT_EQ(StatusLine(conn.ReadToClose()), "HTTP/1.1 200 OK");
    }
    {
      std::lock_guard lock(hold_mu_);
      hold_ = true;
    }
    holding_ = 0;
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 6; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i);
      conns.push_back(std::make_unique<RawConn>(port_, from.c_str(), 4096));
      ASSERT_TRUE(conns.back()->Send(Get(page)));
    }
    ASSERT_TRUE(Settles(holding_));
    EXPECT_EQ(holding_, 1) << "pages begun without room";
    LetGo();
    conns.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// The manager's first push after a daemon starts is of a route whose answers were never seen, and
// a failover waits on it: it is not held behind the room that others' answers take. With the room
// at 1 MiB held by an 8 MiB page that another address has not read yet, a member's push of a route
// not seen is answered while the page still goes out, whole. An unknown address's request of a
// route not seen waits for room (the page's connection is closed as stalled first). Control: the
// member's push of a route seen.
TEST_F(ServerLimitsTest, AMembersFirstPushDoesNotWaitForTheRoom) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  struct Case {
    std::string name;
    const char* from;
    bool seen;        // the push's route answered once before the page
    bool page_whole;  // the page goes out whole after the push's answer
  };
  const std::vector<Case> cases = {
      {"a member's push of a route not seen", "127.0.0.1", false, true},
      {"an unknown address's request of a route not seen", "127.0.0.3", false, false},
      {"control: a member's push of a route seen", "127.0.0.1", true, true},
  };
  const std::string push = "POST /volume/v HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o{.shutdown_timeout = kShutdownLimit, .members = &members};
    o.max_answer_bytes = 1 << 20;
    auto s = Start(o);
    if (c.seen) {
      RawConn before(port_, c.from);
      ASSERT_TRUE(before.Send(push));
      ASSERT_EQ(StatusLine(before.ReadAnswer()), "HTTP/1.1 200 OK");
    }
    pages_ = 0;
    RawConn page(port_, "127.0.0.2", 4096);
    ASSERT_TRUE(page.Send(Get("/page/" + std::to_string(kPage.size()))));
    ASSERT_TRUE(base::Eventually([&] { return pages_ == 1; }));
    RawConn pusher(port_, c.from);
    ASSERT_TRUE(pusher.Send(push));
    EXPECT_EQ(StatusLine(pusher.ReadAnswer()), "HTTP/1.1 200 OK");
    const std::string answer = page.ReadAnswer();
    EXPECT_EQ(BodyOf(answer).size() == kPage.size(), c.page_whole)
        << StatusLine(answer) << ", " << answer.size() << " bytes";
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
// it, not after a pause: of 660 clients that each stay connected, one after another, where the
// server has descriptors for about 60, about 600 would each meet a pause. A few may still meet
// one: a client can connect again between its answer going out and its connection being marked
// idle.
TEST_F(ServerLimitsTest, AcceptAtTheDescriptorLimitDoesNotPause) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  base::TestHooks hooks;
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
  // UBSan checks an object's dynamic type through a pipe the first time it meets the type, which
  // fails where no descriptor is left: the server must have met a client's end of stream (an
  // error of its own category) before that.
  {
    RawConn first(port_);
    first.ShutdownWrite();
    ASSERT_NE(first.ReadToClose(), kNoClose);
  }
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
  EXPECT_LT(hooks.Count("rest.server.accept_paused"), kIdle / 2)
      << "in " << got[2] << " ms for " << kIdle + kNew << " clients";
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
// requests of 12,000 header fields, a client's requests are all answered, each within the test
// client's answer limit (20 s), which only a server that holds them up reaches. The control sends
// as many ordinary requests. How long they take beside such senders is a figure of rest_bench
// ("ping beside 400 dear headers"), not of a test: two loaded cores under ASan took over a second.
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
    for (int i = 0; i < 10; ++i) {
      const base::Error err = c->DetachVolume("ok");
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
    }
    for (auto& t : senders) t.join();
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

// Clients that stop reading do not keep a push out: with the bound at 32, 32 connections (from
// one address or from 8) each pipeline 100 GETs of 60 KB answers with a small receive buffer and
// read nothing. Every connection is then writing an answer its client takes nothing of; once
// that lasted a while, a push on a new connection is answered. The control's clients read their
// answers.
TEST_F(ServerLimitsTest, NonReadersDoNotKeepAPushOut) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  struct Case {
    std::string name;
    int addresses;
    bool read;
  };
  const std::vector<Case> cases = {
      {"32 non-readers from one address", 1, false},
      {"32 non-readers from 8 addresses", 8, false},
      {"control: 32 that read their answers", 1, true},
  };
  std::string pipeline;
  for (int i = 0; i < 100; ++i) pipeline += Get("/page/61440");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    // Limits only a failure reaches: no writer is cut off while the test runs.
    auto s = Start(ServerOptions{.clock = &clock,
                                 .write_timeout = std::chrono::minutes(10),
                                 .shutdown_timeout = kShutdownLimit,
                                 .max_connections = 32});
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 32; ++i) {
      const std::string from = "127.0.0." + std::to_string(c.addresses == 1 ? 1 : 2 + i % 8);
      conns.push_back(std::make_unique<RawConn>(port_, from.c_str(), 4096));
      ASSERT_TRUE(conns.back()->connected());
      ASSERT_TRUE(conns.back()->Send(pipeline));
    }
    if (c.read) {
      for (auto& conn : conns) {
        for (int i = 0; i < 100; ++i) ASSERT_EQ(StatusLine(conn->ReadAnswer()), "HTTP/1.1 200 OK");
      }
    } else {
      // Every connection writes what its client does not take: no more pages are made.
      ASSERT_TRUE(Settles(pages_));
      EXPECT_LT(pages_, 32 * 100);
    }
    // Their clients took nothing for a while.
    clock.Advance(std::chrono::seconds(5));
    core::Volume v;
    v.VolumeID = "v";
    auto [stat, err] = NewTestClient()->SetVolume(v);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    conns.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// Clients that stop reading and reconnect the moment they are shed do not keep a member's push
// out: with the bound at 32, 32 connections from 8 addresses unknown to the cluster each pipeline
// 100 GETs of 60 KB answers with a small receive buffer, read nothing, and are made anew as soon
// as the server closes one. The clock does not move, so every writer stays as fresh as those of a
// peer that reconnects at once: none ever counts as stalled. A push from the manager's address on
// a new connection is answered every time. Control: the same clients reading their answers.
TEST_F(ServerLimitsTest, NonReadersThatReconnectDoNotKeepAMemberOut) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  struct Case {
    std::string name;
    bool read;
  };
  const std::vector<Case> cases = {
      {"32 non-readers that reconnect", false},
      {"control: 32 that read their answers and reconnect", true},
  };
  std::string pipeline;
  for (int i = 0; i < 100; ++i) pipeline += Get("/page/61440");
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  // Keeps the 32 connections open, each made anew once the server closed it.
  struct Reconnecting {
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread thread;
    ~Reconnecting() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    pages_ = 0;
    // Limits only a failure reaches: no writer is cut off while the test runs.
    auto s = Start(ServerOptions{.clock = &clock,
                                 .write_timeout = std::chrono::minutes(10),
                                 .shutdown_timeout = kShutdownLimit,
                                 .max_connections = 32,
                                 .members = &members});
    Reconnecting clients;
    clients.thread = std::thread([&, port = port_, read = c.read] {
      std::vector<std::unique_ptr<RawConn>> conns(32);
      while (!clients.stop) {
        for (size_t i = 0; i < conns.size(); ++i) {
          if (conns[i] != nullptr && !conns[i]->Ended()) continue;
          const std::string from = "127.0.0." + std::to_string(2 + i % 8);
          conns[i] = std::make_unique<RawConn>(port, from.c_str(), 4096);
          conns[i]->Send(pipeline);
          for (int k = 0; read && k < 100; ++k) conns[i]->ReadAnswer();
          ++clients.made;
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    ASSERT_TRUE(base::Eventually([&] { return clients.made >= 32; }));
    // The non-readers' connections all write what their clients do not take.
    if (!c.read) {
      ASSERT_TRUE(Settles(pages_));
    }
    core::Volume v;
    v.VolumeID = "v";
    for (int i = 0; i < 20; ++i) {
      auto [stat, err] = NewTestClient()->SetVolume(v);
      ASSERT_EQ(err, nullptr) << "push " << i << ": " << base::ErrText(err);
    }
    clients.stop = true;
    clients.thread.join();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// A newcomer of an address unknown to the cluster that finds nothing to shed at the bound waits
// for a connection to close, as it would unaccepted, rather than be closed: beside 32 non-readers
// whose answers never count as stalled (the clock does not move), an unknown client's request
// waits while a member's push is served, and is answered once that push's connection is gone.
TEST_F(ServerLimitsTest, UnknownNewcomersWaitAtTheBound) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  std::string pipeline;
  for (int i = 0; i < 100; ++i) pipeline += Get("/page/61440");
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  base::FakeClock clock;
  auto s = Start(ServerOptions{.clock = &clock,
                               .write_timeout = std::chrono::minutes(10),
                               .shutdown_timeout = kShutdownLimit,
                               .max_connections = 32,
                               .members = &members});
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 32; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 8);
    conns.push_back(std::make_unique<RawConn>(port_, from.c_str(), 4096));
    ASSERT_TRUE(conns.back()->Send(pipeline));
  }
  ASSERT_TRUE(Settles(pages_));
  RawConn unknown(port_, "127.0.0.20");
  ASSERT_TRUE(unknown.Send(Get("/volume/u")));
  {
    core::Volume v;
    v.VolumeID = "v";
    auto [stat, err] = NewTestClient()->SetVolume(v);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
  }
  EXPECT_EQ(BodyOf(unknown.ReadAnswer()), "fine");
  conns.clear();
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A waiting newcomer is closed unserved once it waited as long as a new connection may take to
// send its first byte (the header limit, on the server's clock): beside 32 requests begun from the
// manager's address, which nothing unknown to the cluster may shed, an unknown client waits 4 s
// and is still open, and is closed after 5.
TEST_F(ServerLimitsTest, WaitingNewcomersAreClosedAtTheHeaderLimit) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  base::FakeClock clock;
  base::TestHooks hooks;
  // Limits only a failure reaches: the requests begun are not cut off while the test runs.
  auto s = Start(ServerOptions{.clock = &clock,
                               .read_timeout = std::chrono::minutes(10),
                               .shutdown_timeout = kShutdownLimit,
                               .max_connections = 32,
                               .members = &members});
  std::vector<std::unique_ptr<RawConn>> begun;
  for (int i = 0; i < 32; ++i) {
    begun.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(
        begun.back()->Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  }
  ASSERT_TRUE(hooks.WaitFor("rest.server.request_begun", 32));
  RawConn unknown(port_, "127.0.0.20");
  ASSERT_TRUE(unknown.Send(Get("/volume/u")));
  ASSERT_TRUE(hooks.WaitFor("rest.server.waiting_looked", 1));
  clock.Advance(std::chrono::seconds(4));
  // A look that came after the clock moved.
  const int looked = hooks.Count("rest.server.waiting_looked");
  ASSERT_TRUE(hooks.WaitFor("rest.server.waiting_looked", looked + 1));
  EXPECT_TRUE(unknown.Waiting());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(unknown.ReadToClose(), "");
  EXPECT_EQ(volumes_, 0);
  begun.clear();
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// Many addresses with one connection each do not keep out a member of the cluster that has a
// request in flight: with the bound at 32, 31 addresses each hold a connection with a request
// begun, the manager's address has one request being served and pushes on a second connection.
// Controls: the 31 from one address; 32 addresses with the manager idle.
TEST_F(ServerLimitsTest, ManyAddressesDoNotKeepAMemberOut) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  struct Case {
    std::string name;
    int addresses, each;
    bool manager_busy;
  };
  const std::vector<Case> cases = {
      {"31 addresses, the manager busy", 31, 1, true},
      {"control: 31 from one address, the manager busy", 1, 31, true},
      {"control: 32 addresses, the manager idle", 32, 1, false},
  };
  ClusterMembers members;
  members.Set("manager", "127.0.0.1:4000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TestHooks hooks;
    {
      std::lock_guard lock(hold_mu_);
      hold_ = true;
    }
    holding_ = 0;
    // Limits only a failure reaches: the requests begun are not cut off while the test runs.
    auto s = Start(ServerOptions{.read_header_timeout = std::chrono::minutes(10),
                                 .read_timeout = std::chrono::minutes(10),
                                 .shutdown_timeout = kShutdownLimit,
                                 .max_connections = 32,
                                 .members = &members});
    std::unique_ptr<RawConn> busy;
    if (c.manager_busy) {
      busy = std::make_unique<RawConn>(port_);
      ASSERT_TRUE(busy->Send(Get("/hold")));
      ASSERT_TRUE(base::Eventually([&] { return holding_ == 1; }));
    }
    std::vector<std::unique_ptr<RawConn>> other;
    for (int a = 0; a < c.addresses; ++a) {
      const std::string from = "127.0.0." + std::to_string(2 + a);
      for (int i = 0; i < c.each; ++i) {
        other.push_back(std::make_unique<RawConn>(port_, from.c_str()));
        ASSERT_TRUE(other.back()->connected());
        ASSERT_TRUE(other.back()->Send(
            "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
      }
    }
    const int begun = c.addresses * c.each + (c.manager_busy ? 1 : 0);
    ASSERT_TRUE(hooks.WaitFor("rest.server.request_begun", begun));
    core::Volume v;
    v.VolumeID = "v";
    auto [stat, err] = NewTestClient()->SetVolume(v);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    LetGo();
    if (busy) {
      EXPECT_EQ(BodyOf(busy->ReadAnswer()), "held");
    }
    other.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

class QuietMonitor : public MonitorListener {
 public:
  void GetVolume(ResponseWriter& w, Request&) override { w.Write("{}"); }
  void Ping(std::chrono::nanoseconds) override {}
  void PrInvalidateCache(ResponseWriter& w, Request&) override { w.Write("{}"); }
  void STPG(ResponseWriter& w, Request&) override { w.Write("{}"); }
  void UpdateVolume(ResponseWriter& w, Request&) override { w.Write("{}"); }
};

// Refused requests do not write the log without bound: 3,000 refusals from one address, plain or
// with a well-formed proof sent to an 8 KB Host through an 8 KB path, write a few short lines
// and then one line that counts the rest once the second is over. Another address's refusal is
// written on its own. Every refusal is counted.
TEST_F(ServerLimitsTest, RefusalsDoNotFloodTheLog) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  struct Restore {
    std::shared_ptr<base::LogWriter> old = core::Log().GetOutput();
    ~Restore() { core::Log().SetOutput(old); }
  } restore;
  const std::string path = "/volume/" + std::string(8000, 'p');
  const std::string host = std::string(8000, 'h') + ":1";
  struct Case {
    std::string name, request;
  };
  const std::string proof = std::string(kAuthHeader) + ": v1 k=1 t=" +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()) +
                            " n=" + std::string(32, 'a') + " s=" + std::string(64, 'b') + "\r\n";
  const std::vector<Case> cases = {
      {"plain refusals", "POST /volume/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"a proof sent to an 8 KB Host through an 8 KB path",
       "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + proof +
           "Content-Length: 0\r\n\r\n"},
  };
  ClusterKeys keys;
  keys.current = {1, std::string(kClusterKeySize, 'k')};
  Authenticator auth([&] { return base::Result<ClusterKeys>{keys, nullptr}; });
  ASSERT_EQ(auth.Load(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::LineSink>();
    core::Log().SetOutput(sink);
    base::Logger logger{base::LoggerOptions{.level = base::Level::kDebug, .output = sink}};
    base::FakeClock clock;
    QuietMonitor listener;
    auto s = NewMonitorServer(listener, ServerOptions{.clock = &clock,
                                                      .log = &logger,
                                                      .shutdown_timeout = kShutdownLimit});
    s->RequireAuth(&auth);
    auto [port, err] = s->Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr);
    // 3,000 refusals on 30 kept-alive connections.
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < 30; ++i) {
      senders.emplace_back([&, port = port] {
        RawConn conn(port);
        std::string batch;
        for (int j = 0; j < 100; ++j) batch += c.request;
        conn.Send(batch);
        for (int j = 0; j < 100; ++j) {
          if (StatusLine(conn.ReadAnswer()) == "HTTP/1.1 500 Internal Server Error") ++refused;
        }
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(refused, 3000);
    const std::string flood = sink->Text();
    EXPECT_LT(flood.size(), 8000u) << flood.size() << " bytes logged";
    // The second is over: the next refusal tells how many were not written.
    clock.Advance(std::chrono::seconds(2));
    RawConn again(port);
    ASSERT_TRUE(again.Send(c.request));
    EXPECT_EQ(StatusLine(again.ReadAnswer()), "HTTP/1.1 500 Internal Server Error");
    const std::string after = sink->Text().substr(flood.size());
    EXPECT_NE(after.find(" more refused from 127.0.0.1 in the last 2 s"), std::string::npos)
        << after;
    // Another address is not silenced by the first one's flood.
    RawConn other(port, "127.0.0.2");
    ASSERT_TRUE(other.Send(c.request));
    EXPECT_EQ(StatusLine(other.ReadAnswer()), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(sink->Text().find("from 127.0.0.2"), std::string::npos);
    EXPECT_EQ(s->RefusedRequests(), 3002u);
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

// Non-readers do not hold answers past the room, whatever the number of serving threads: 128
// connections from 8 addresses (so that the room binds, not an address's quarter) ask for a 4 MiB
// page each and read nothing, beside a room of 24 MiB and 32 serving threads; in each of 20 runs
// the server holds no more than the room and what the connections hold of their own (their
// buffers and parsers, under 64 KiB each). Before, 20 of 20 runs held more, up to 68 MiB.
TEST_F(ServerLimitsTest, LargeAnswersAreMadeOnlyWithRoom) {
  if (!HasLoopbackAddresses()) GTEST_SKIP() << "no second loopback address";
  constexpr int kConns = 128;
  constexpr size_t kRoom = 24 << 20;
  constexpr size_t kAllowed = kRoom + kConns * (64 << 10);
  int over = 0;
  size_t worst = 0;
  for (int run = 0; run < 20; ++run) {
    pages_ = 0;
    ServerOptions o{.shutdown_timeout = kShutdownLimit};
    o.max_answer_bytes = kRoom;
    auto s = Start(o);
    const size_t before = HeapInUse();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kConns; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i % 8);
      conns.push_back(std::make_unique<RawConn>(port_, from.c_str()));
      ASSERT_TRUE(conns.back()->Send(Get("/page/4194304")));
    }
    size_t most = 0;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        const size_t now = HeapInUse();
        most = std::max(most, now - std::min(before, now));
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    ASSERT_TRUE(Settles(pages_));
    done = true;
    sampler.join();
    worst = std::max(worst, most);
    if (most > kAllowed) ++over;
    conns.clear();
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
  EXPECT_EQ(over, 0) << "the most held: " << (worst >> 20) << " MiB";
  RecordProperty("most_held_kib", static_cast<int>(worst >> 10));
}

// Every refusal is counted and has its line, those of the framing too: bare LF line ends, no
// Host, too many header fields, an unknown transfer coding, a target that is no path. Control:
// a request served.
TEST_F(ServerLimitsTest, FramingRefusalsAreCountedAndLogged) {
  struct Case {
    std::string name, request, status;
  };
  std::string fields;
  for (int i = 0; i < 101; ++i) fields += "X-" + std::to_string(i) + ": x\r\n";
  const std::vector<Case> cases = {
      {"bare LF line ends", "GET /volume/ok HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /volume/ok HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"101 header fields", Get("/volume/ok", fields),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"an unknown transfer coding",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"a target that is no path", "GET volume HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control: a request served", Get("/volume/ok", "Connection: close\r\n"), "HTTP/1.1 200 OK"},
  };
  auto s = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = !c.status.ends_with("OK");
    const uint64_t before = s->RefusedRequests();
    const size_t logged = log_.sink->Text().size();
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(StatusLine(conn.ReadToClose()), c.status);
    EXPECT_EQ(s->RefusedRequests() - before, refused ? 1u : 0u);
    const std::string line = log_.sink->Text().substr(logged);
    EXPECT_EQ(line.find(c.status.substr(9) + " from 127.0.0.1") != std::string::npos, refused)
        << line;
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A request cut off at a time limit is refused and counted once, however the connection then ends
// (its linger, the client closing). A connection that never began a request is no refusal.
// Control: a request served.
TEST_F(ServerLimitsTest, TimedOutRequestsAreCountedOnce) {
  struct Case {
    std::string name, request;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"headers cut off", "GET /volume/ok HTTP/1.1\r\nHost: x\r\n", true},
      {"body cut off", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", true},
      {"nothing sent", "", false},
      {"control: a request served", Get("/volume/ok", "Connection: close\r\n"), false},
  };
  auto s = Start(ServerOptions{.read_header_timeout = milliseconds(100),
                               .read_timeout = milliseconds(200),
                               .shutdown_timeout = kShutdownLimit});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = s->RefusedRequests();
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    const std::string got = conn.ReadToClose();
    EXPECT_EQ(StatusLine(got).empty(), c.request.empty()) << got;
    EXPECT_EQ(s->RefusedRequests() - before, c.refused ? 1u : 0u);
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
  EXPECT_EQ(s->RefusedRequests(), 2u);
}

// A request cut off at the header limit before its request line is whole is closed unanswered
// (there is nobody to tell), but counted and logged like every other cut-off request: a client
// that trickles part of a line on many connections is seen. Controls: a request whose line came,
// a connection that sent nothing.
TEST_F(ServerLimitsTest, RequestLinesCutOffAreCounted) {
  struct Case {
    std::string name, request, answer, line;
  };
  const std::vector<Case> cases = {
      {"part of a request line", "GET /volu", "", "Refused 408 Request Timeout from 127.0.0.1"},
      {"a request line without its end", "GET /volume/ok HTTP/1.1", "",
       "Refused 408 Request Timeout from 127.0.0.1"},
      {"control: the request line came", "GET /volume/ok HTTP/1.1\r\nHost: x\r\n",
       "HTTP/1.1 400 Bad Request", "Refused 400 Bad Request from 127.0.0.1"},
      {"control: nothing sent", "", "", ""},
  };
  auto s = Start(ServerOptions{.read_header_timeout = milliseconds(100),
                               .read_timeout = milliseconds(200),
                               .shutdown_timeout = kShutdownLimit});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = s->RefusedRequests();
    const size_t logged = log_.sink->Text().size();
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(StatusLine(conn.ReadToClose()), c.answer);
    EXPECT_EQ(s->RefusedRequests() - before, c.line.empty() ? 0u : 1u);
    const std::string line = log_.sink->Text().substr(logged);
    if (c.line.empty()) {
      EXPECT_EQ(line.find("Refused"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find(c.line), std::string::npos) << line;
    }
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A request with bare LF line ends is refused at once, not after the header limit.
TEST_F(ServerLimitsTest, BareLineFeedsAreRefusedAtOnce) {
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"bare LF line ends", "GET /volume/ok HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"a bare LF after the request line", "GET /volume/ok HTTP/1.1\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control: CRLF line ends", Get("/volume/ok"), "HTTP/1.1 200 OK"},
  };
  auto s = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.Read(c.status.size(), kPromptly), c.status);
  }
  EXPECT_EQ(s->Shutdown(), nullptr);
}

// A request that finds no thread free and cannot get one of its own is served by a thread that
// is free but waits for room for another answer: that thread is woken for it, not left until its
// idle limit. With the room at 1 MiB, a held 800 KiB page takes its thread and most of the room,
// a second one waits in the other thread, and a third thread cannot be made: a request no route
// serves (it needs no room) is answered at once. Control: the third thread is made.
TEST_F(ServerLimitsTest, ARequestWithoutANewThreadWakesAFreeOne) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks";
  const std::string big = "/page_held/" + std::to_string(800 << 10);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "a third thread refused" : "control: a third thread made");
    base::TestHooks hooks;
    std::atomic<int> started{0};
    std::atomic<bool> hold{false};
    ServerOptions o{.log = &log_.logger,
                    .shutdown_timeout = kShutdownLimit,
                    .max_answer_bytes = 1 << 20,
                    .max_threads = 4,
                    .idle_thread_timeout = std::chrono::seconds(60)};
    o.start_thread = [&](std::function<void()> fn) {
      if (refused && started >= 2)
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      ++started;
      return std::thread(std::move(fn));
    };
    Server s(o);
    s.r().Handle("/page_held/{bytes}", [&](ResponseWriter& w, Request& r) {
      if (hold) {
        ++holding_;
        std::unique_lock lock(hold_mu_);
        hold_cv_.wait_for(lock, kAnswerLimit, [this] { return !hold_; });
      }
      w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("bytes"))));
    });
    auto [port, err] = s.Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    {
      std::lock_guard lock(hold_mu_);
      hold_ = true;
    }
    holding_ = 0;
    // The route's answers are seen large, and the first thread is free again.
    RawConn first(port);
    ASSERT_TRUE(first.Send(Get(big)));
    ASSERT_EQ(BodyOf(first.ReadAnswer()).size(), size_t{800 << 10});
    ASSERT_TRUE(hooks.WaitFor("rest.server.thread_free", 1));
    hold = true;
    RawConn held(port);
    ASSERT_TRUE(held.Send(Get(big)));
    ASSERT_TRUE(base::Eventually([&] { return holding_ == 1; }));
    // The second thread, made for it, finds no room for it and waits.
    RawConn waits(port);
    ASSERT_TRUE(waits.Send(Get(big)));
    ASSERT_TRUE(hooks.WaitFor("rest.server.thread_free", 2));
    RawConn small(port);
    ASSERT_TRUE(small.Send(Get("/nothing_here")));
    EXPECT_EQ(StatusLine(small.ReadAnswer(std::chrono::seconds(10))), "HTTP/1.1 404 Not Found");
    LetGo();
    EXPECT_EQ(BodyOf(held.ReadAnswer()).size(), size_t{800 << 10});
    EXPECT_EQ(BodyOf(waits.ReadAnswer()).size(), size_t{800 << 10});
    EXPECT_EQ(s.Shutdown(), nullptr);
  }
}

// What a request reserved of the room for answers comes back however its answer ends: with the
// room at 1 MiB and a route's answers seen at 900 KiB, a request of the route that throws, one
// whose answer turns out small, one whose answer turns out larger, or one whose client resets
// the connection as its answer goes out, leaves the whole room free: a 900 KiB answer of another
// route seen as large is made at once. Control: the answer read.
TEST_F(ServerLimitsTest, AnswersGiveTheirRoomBackHoweverTheyEnd) {
  constexpr size_t kSeen = 900 << 10;
  struct Case {
    std::string name;
    std::string path;
    bool reset = false;  // the client resets the connection instead of reading
    std::string status;  // of the answer read
  };
  const std::vector<Case> cases = {
      {"control: the answer read", "/maybe/" + std::to_string(kSeen), false, "HTTP/1.1 200 OK"},
      {"the handler throws", "/maybe/throw", false, kNoClose},
      {"a smaller answer than the route's last", "/maybe/10", false, "HTTP/1.1 200 OK"},
      {"a larger answer than the route's last", "/maybe/" + std::to_string(1000 << 10), false,
       "HTTP/1.1 200 OK"},
      {"the client resets as its answer goes out", "/maybe/" + std::to_string(kSeen), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o{
        .log = &log_.logger, .shutdown_timeout = kShutdownLimit, .max_answer_bytes = 1 << 20};
    Server s(o);
    std::atomic<int> made{0};
    s.r().Handle("/maybe/{what}", [&](ResponseWriter& w, Request& r) {
      if (r.Var("what") == "throw") throw std::runtime_error("no page");
      w.Write(std::string_view(kPage).substr(0, std::stoul(r.Var("what"))));
      ++made;
    });
    // Another route seen as large, asked once more at the end.
    s.r().Handle("/probe", [](ResponseWriter& w, Request&) {
      w.Write(std::string_view(kPage).substr(0, kSeen));
    });
    auto [port, err] = s.Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    for (const std::string& path : {"/maybe/" + std::to_string(kSeen), std::string("/probe")}) {
      RawConn first(port);
      ASSERT_TRUE(first.Send(Get(path)));
      ASSERT_EQ(BodyOf(first.ReadAnswer()).size(), kSeen);
    }
    {
      RawConn conn(port, nullptr, 4096);
      ASSERT_TRUE(conn.Send(Get(c.path)));
      if (c.reset) {
        ASSERT_TRUE(base::Eventually([&] { return made == 2; }));
        conn.Reset();
      } else {
        EXPECT_EQ(StatusLine(conn.ReadAnswer()), c.status);
      }
    }
    RawConn next(port);
    ASSERT_TRUE(next.Send(Get("/probe")));
    EXPECT_EQ(BodyOf(next.ReadAnswer(std::chrono::seconds(10))).size(), kSeen);
    EXPECT_EQ(s.Shutdown(), nullptr);
  }
}

}  // namespace
}  // namespace rest
