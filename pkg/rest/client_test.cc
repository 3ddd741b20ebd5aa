/*
 * Exercises the client over loopback HTTP against servers started in the same process, so that
 * encoding, routing, error mapping, retries and timing are checked end to end. In the ClientTest
 * fixture a request passes through a handler that records it and then hands it to a script chosen
 * by the test; the test checks both the client's result and the recorded request. Routes and
 * script are set up before Listen, which also makes the default client. Retry tests run on a fake
 * clock that moves only when told to, and slow peers are played by handlers blocked on an event.
 * The ping tests start their own servers, and the address tests need none.
 */
#include "pkg/rest/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "pkg/core/errors.h"
#include "pkg/rest/server.h"
#include "pkg/rest/test_util.h"

namespace rest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CapturedLog;
using testing::kAnswerLimit;
using testing::kShutdownLimit;
using testing::WaitFor;

// One request as the handler saw it, copied by value so that a test can inspect it after the
// handler has returned. A route variable that the matched route does not have is recorded as an
// empty string, as the id is for /stpg.
struct Seen {
  std::string method, path, id, node, body, content_type, accept, user_agent, remote;
};

// Member order matters: log_ comes before server_, which gets a pointer to its logger on
// construction, and is therefore also destroyed after it.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : server_(ServerOptions{.log = &log_.logger}) {}
  ~ClientTest() override {
    // Must come before Shutdown: a handler may still be blocked on release_, for instance after a
    // test that stopped at a failed assertion. A port of 0 means that Listen never succeeded, so
    // there is nothing to shut down.
    release_.Set();
    if (port_ != 0) (void)server_.Shutdown();
  }

  // Routes every request through script_ after recording it.
  Route& Serve(const std::string& path_template, std::vector<std::string> methods = {}) {
    // The handler captures the fixture and looks up script_ at each request, so a test may assign
    // script_ after registering its routes.
    auto& route = server_.r().Handle(path_template, [this](ResponseWriter& w, Request& r) {
      Seen s{r.method,
             r.path,
             r.Var("id"),
             r.Var("node"),
             r.body,
             r.Header("Content-Type"),
             r.Header("Accept"),
             r.Header("User-Agent"),
             r.remote_addr};
      {
        // The lock covers only the recording. Were it held during script_, a script blocked on
        // release_ would stop every other request, and RequestsInFlight could not run its second
        // one.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
      }
      script_(w, r);
    });
    // With an empty list the route is left without a method restriction.
    if (!methods.empty()) route.Methods(std::move(methods));
    return route;
  }

  // An ASSERT leaves only this function, so after a failed listen client_ stays null. port_ has to
  // be set before NewTestClient, which builds the address from it.
  void Listen() {
    auto [port, err] = server_.Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    port_ = port;
    client_ = NewTestClient();
  }

  // Makes a further client for the same server, used where a test needs a fake clock. The fixed
  // seed repeats the same variation of the retry pauses in each run, which keeps the bounds on
  // attempt counts stable.
  std::unique_ptr<Client> NewTestClient(base::Clock* clock = nullptr) {
    auto c = NewClientWithIP("127.0.0.1", port_, "orvane-test/1",
                             ClientOptions{.clock = clock,
                                           .log = &log_.logger,
                                           .backoff_seed = 7,
                                           .reachable_timeout = kAnswerLimit});
    c->Timeout(kAnswerLimit);
    return c;
  }

  std::vector<Seen> SeenRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // Runs call on a task while advancing the fake clock whenever the call waits on it.
  template <class F>
  auto WithFakeTime(base::FakeClock& clock, std::chrono::nanoseconds step, F call) {
    // The launch policy is needed: with a deferred task wait_for would report deferred and never
    // ready, and the loop below would not end.
    auto f = std::async(std::launch::async, call);
    while (f.wait_for(milliseconds(0)) != std::future_status::ready) {
      // Time moves only while something waits on the clock, so real network time costs no fake
      // time. The 20 ms bound on the wait lets the loop notice a call that finished without
      // pausing again.
      if (clock.BlockUntilWaiters(1, milliseconds(20))) clock.Advance(step);
    }
    return f.get();
  }

  CapturedLog log_;
  Server server_;
  int port_ = 0;
  std::unique_ptr<Client> client_;
  // Runs on the server's threads and is read without mu_, so the tests assign it before Listen and
  // leave it alone afterwards. What a script captures by reference has to live until the last
  // request is answered.
  std::function<void(ResponseWriter&, Request&)> script_ = [](ResponseWriter& w, Request&) {
    ReplyOk(w);
  };
  std::mutex mu_;
  std::vector<Seen> seen_;
  // For scripts that play a slow peer: the handler sets entered_ once it is running and then waits
  // for release_, which the test or the fixture's destructor sets.
  base::Event entered_, release_;
};

// Builds a volume that is hard on the encoding: quotes in the name, a size beyond 32 bits (2^40,
// shifted as int64_t because an int is too narrow for it), and two-byte UTF-8 characters in an
// attribute. Equal arguments give equal volumes, so the server side and the expectation can each
// build their own.
core::Volume TestVolume(std::string id, size_t blob = 200000) {
  core::Volume v;
  v.VolumeID = std::move(id);
  v.Name = "vol \"one\"";
  v.Size = int64_t{1} << 40;
  v.Epoch = 9;
  v.AddTPG(0, core::ActiveOptimized);
  v.AddTPG(1, core::Standby);
  v.Attrs.SetEmpty();
  // Large enough to cross several reads and the transport's 1 KB "Expect" threshold.
  v.Attrs["blob"] = std::string(blob, 'x');
  v.Attrs["utf8"] = "\xc3\xa9t\xc3\xa9";
  return v;
}

// Data runs 16 times through all 256 byte values, zero bytes and invalid UTF-8 included, so it
// arrives intact only if the encoding copes with arbitrary binary. The time carries nanoseconds to
// show a loss of precision.
core::VolumeReservation TestReservation(std::string id) {
  core::VolumeReservation r;
  r.VolumeID = std::move(id);
  r.WrLock.NodeId = "00000000000000ab";
  r.WrLock.Uid = 42;
  r.WrLock.Taken = base::Time::Unix(1704067200, 123456789);
  for (int i = 0; i < 4096; ++i) r.Data.push_back(static_cast<char>(i % 256));
  return r;
}

// Records are compared by their encoded text, which covers the fields the encoding carries without
// a comparison written for each type.
template <class R>
std::string Json(const R& r) {
  return EncodeJSON(r).value;
}

TEST_F(ClientTest, PostBodiesArriveWhole) {
  Serve("/volume/{id}", {"POST"});
  Serve("/stpg", {"POST"});
  Serve("/volume_pr_lock/{id}", {"POST"});
  Serve("/volume_pr_unlock/{id}", {"POST"});
  Serve("/volume_pr_invalidate/{id}", {"POST"});
  core::VolumeReservation answer = TestReservation("v-lock");
  // Only the lock call expects a record back; the other POSTs are content with a plain ok.
  script_ = [&](ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/volume_pr_lock/")) return Reply(w, answer);
    ReplyOk(w);
  };
  Listen();

  core::Volume vol = TestVolume("v-set");
  core::STPG stpg{"v-stpg", "orvane_tpg_1", core::Standby, core::ActiveOptimized};
  core::ReservationLock lock = TestReservation("x").WrLock;
  core::VolumeReservation unlock = TestReservation("v-unlock");

  auto [stat, err] = client_->SetVolume(vol);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  // The count includes the request itself, so 1 means that nothing else was in flight.
  EXPECT_EQ(stat.AReqNum, 1u);
  ASSERT_EQ(client_->STPG(stpg), nullptr);
  auto [locked, lerr] = client_->PrWriteLock("v-lock", lock);
  ASSERT_EQ(lerr, nullptr) << base::ErrText(lerr);
  EXPECT_EQ(Json(locked), Json(answer));
  ASSERT_EQ(client_->PrWriteUnlock(unlock), nullptr);
  auto [istat, ierr] = client_->PrInvalidateCache("v-inv");
  ASSERT_EQ(ierr, nullptr);
  EXPECT_EQ(istat.AReqNum, 1u);

  struct Want {
    std::string path, id, body;
  };
  // Listed in the order of the calls above, since seen_ is in order of arrival and the calls run
  // one after another. A JSON body ends in a newline; the invalidate call sends no body and hence
  // no content type.
  const std::vector<Want> want = {
      {"/volume/v-set", "v-set", Json(vol) + "\n"},
      {"/stpg", "", Json(stpg) + "\n"},
      {"/volume_pr_lock/v-lock", "v-lock", Json(lock) + "\n"},
      {"/volume_pr_unlock/v-unlock", "v-unlock", Json(unlock) + "\n"},
      {"/volume_pr_invalidate/v-inv", "v-inv", ""},
  };
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].id, want[i].id);
    // The size is compared first and the content through EXPECT_TRUE, so a mismatch reports two
    // numbers instead of printing two bodies of some 200,000 characters.
    EXPECT_EQ(seen[i].body.size(), want[i].body.size());
    EXPECT_TRUE(seen[i].body == want[i].body);
    EXPECT_EQ(seen[i].content_type, want[i].body.empty() ? "" : "application/json");
    EXPECT_EQ(seen[i].accept, "application/json");
    EXPECT_EQ(seen[i].user_agent, "orvane-test/1");
  }
  // What the monitor decodes is what was sent.
  core::Volume back;
  ASSERT_EQ(DecodeJSON(seen[0].body, &back), nullptr);
  EXPECT_EQ(Json(back), Json(vol));
}

TEST_F(ClientTest, ResultsAndIgnoredBodies) {
  Serve("/volume/{id}", {"GET", "DELETE"});
  // The query value is bound to the variable node, which is where the recording handler picks up
  // the requestor that PrRead sends.
  Serve("/volume_pr/{id}", {"GET"}).Queries("requestor", "{node}");
  Serve("/dump", {"GET"});
  script_ = [](ResponseWriter& w, Request& r) {
    // The method is tested first because GET and DELETE share the path /volume/{id}.
    if (r.method == "DELETE") return w.Write("{\"detached\":true}");
    if (r.path == "/dump") return w.Write("any text\n{not json");
    if (r.path.starts_with("/volume_pr/")) return Reply(w, TestReservation(r.Var("id")));
    Reply(w, TestVolume(r.Var("id")));
  };
  Listen();

  auto [vol, err] = client_->GetVolume("v1");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(Json(vol), Json(TestVolume("v1")));
  auto [res, rerr] = client_->PrRead("v2", "00000000000000cd");
  ASSERT_EQ(rerr, nullptr) << base::ErrText(rerr);
  EXPECT_EQ(Json(res), Json(TestReservation("v2")));
  auto [dump, derr] = client_->Dump();
  ASSERT_EQ(derr, nullptr);
  // Dump hands over the body as it came: text that would fail as JSON is a success here.
  EXPECT_EQ(dump, "any text\n{not json");
  EXPECT_EQ(client_->DetachVolume("v3"), nullptr);
  // The body stands in the log inside a quoted message, so its own quotes appear there with a
  // backslash before them.
  EXPECT_TRUE(log_.Contains("Response body ignored ({\\\"detached\\\":true})"))
      << log_.sink->Text();

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].node, "00000000000000cd");
  // The id travels escaped and arrives as it was.
  ASSERT_EQ(client_->GetVolume("a b%c").err, nullptr);
  EXPECT_EQ(SeenRequests().back().id, "a b%c");
}

TEST_F(ClientTest, ErrorAnswers) {
  Serve("/volume/{id}", {"GET"});
  // One answer of the peer and what GetVolume must make of it. The id doubles as the key by which
  // the script finds the row, so ids must be unique.
  struct Case {
    std::string id;
    int status;
    std::string body;
    bool tcm;  // the peer's error record reached the caller
    core::ExitCode code;
    std::string text;  // the error text, or its start when it ends in "..."
  };
  // A body that decodes as an error record gives a TcmError with the peer's message and code.
  // Anything else gives a text made of status, body and the local decoding error: "plain" answers
  // 404 with "no such thing", which is not JSON, and so yields "Not Found(404): no such thing"
  // with the parser's complaint after it. A 200 does not help when the body holds no volume, as
  // the two "-ok" rows show.
  const std::vector<Case> cases = {
      {"busy", 500, R"({"message":"Resource busy or locked","code":23})", true,
       core::ExitCode::Busy, "Resource busy or locked"},
      {"exists", 409, R"({"message":"Entry already exists","code":11})", true,
       core::ExitCode::Exist, "Entry already exists"},
      {"keys-any-case", 500, R"({"Message":"m","CODE":17,"extra":1})", true,
       core::ExitCode::InvParams, "m"},
      // A failure never reads as success or as nothing.
      {"empty-record", 500, "{}", true, core::ExitCode::Unknown, "empty error"},
      {"code-zero", 500, R"({"message":"odd","code":0})", true, core::ExitCode::Unknown, "odd"},
      {"plain", 404, "no such thing", false, core::ExitCode::Unknown,
       "Request failed: Not Found(404): no such thing (local error: ..."},
      {"fraction", 500, R"({"message":"m","code":1.5})", false, core::ExitCode::Unknown,
       "Request failed: Internal Server Error(500): {\"message\":\"m\",\"code\":1.5} (local "
       "error: ..."},
      {"not-object", 503, "[1]", false, core::ExitCode::Unknown,
       "Request failed: Service Unavailable(503): [1] (local error: ..."},
      {"empty-ok", 200, "", false, core::ExitCode::Unknown,
       "Request failed: OK(200):  (local error: ..."},
      {"garbage-ok", 200, "{\"VolumeID\":", false, core::ExitCode::Unknown,
       "Request failed: OK(200): {\"VolumeID\": (local error: ..."},
      // Past a double: an error value like any other bad answer, never an exception.
      {"huge-code", 500, R"({"message":"m","code":1e400})", false, core::ExitCode::Unknown,
       "Request failed: Internal Server Error(500): {\"message\":\"m\",\"code\":1e400} (local "
       "error: invalid JSON: number out of range)"},
      {"huge-ignored", 500, R"({"message":"m","code":17,"x":-1e309})", false,
       core::ExitCode::Unknown,
       "Request failed: Internal Server Error(500): {\"message\":\"m\",\"code\":17,\"x\":-1e309} "
       "(local error: ..."},
  };
  script_ = [&](ResponseWriter& w, Request& r) {
    for (const Case& c : cases) {
      if (c.id == r.Var("id")) {
        w.WriteHeader(c.status);
        w.Write(c.body);
      }
    }
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto [vol, err] = client_->GetVolume(c.id);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(base::As<core::TcmError>(err) != nullptr, c.tcm);
    EXPECT_EQ(core::Err2ExitCode(err), c.code);
    std::string text = err->Text();
    // A trailing "..." stands for wording that comes from the JSON parser: the three dots are cut
    // off, the rest must be a prefix, and the closing parenthesis shows that the local error was
    // completed.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
      EXPECT_TRUE(text.ends_with(")")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // A failed call leaves the volume empty rather than half filled, even after a truncated
    // record.
    EXPECT_TRUE(vol.VolumeID.empty());
  }
}

TEST_F(ClientTest, TransportFailures) {
  Serve("/volume/{id}", {"GET"});
  script_ = [this](ResponseWriter& w, Request&) {
    entered_.Set();
    WaitFor(release_);
    ReplyOk(w);
  };
  Listen();
  // Replaces the fixture's generous limit, so the blocked handler outlasts the request and the
  // client gives up after 100 ms.
  client_->Timeout(milliseconds(100));
  auto [vol, err] = client_->GetVolume("slow");
  auto te = base::As<TransportError>(err);
  ASSERT_NE(te, nullptr) << base::ErrText(err);
  EXPECT_TRUE(te->Timeout()) << base::ErrText(err);
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Unknown);
  release_.Set();

  int closed = testing::ClosedPort();
  auto refused = NewClientWithIP("127.0.0.1", closed, "t");
  base::Error rerr = refused->DetachVolume("v");
  auto rte = base::As<TransportError>(rerr);
  ASSERT_NE(rte, nullptr) << base::ErrText(rerr);
  // A refused connection is a transport failure too, but not a timeout; callers can tell the two
  // apart only through Timeout, as both map to the exit code Unknown.
  EXPECT_FALSE(rte->Timeout());
  EXPECT_TRUE(rerr->Text().starts_with("Delete \"http://127.0.0.1:" + std::to_string(closed) +
                                       "/volume/v\": "))
      << rerr->Text();
  EXPECT_EQ(core::Err2ExitCode(rerr), core::ExitCode::Unknown);
  EXPECT_FALSE(refused->IsReachable());
  EXPECT_TRUE(client_->IsReachable());
}

TEST_F(ClientTest, GetVolumeWithTimeoutRetriesOnlyBusy) {
  Serve("/volume/{id}", {"GET"});
  // Atomic because the handlers count on server threads while the test reads and resets it.
  std::atomic<int> attempts{0};
  script_ = [&](ResponseWriter& w, Request& r) {
    int n = ++attempts;
    if (r.Var("id") == "gone") return ReplyErr(w, core::ErrNotExist);
    // With the id "v" the first two attempts are busy and the third gets the volume; the id "busy"
    // never gets past this line.
    if (r.Var("id") == "busy" || n <= 2) return ReplyErr(w, core::ErrBusy);
    Reply(w, TestVolume(r.Var("id")));
  };
  Listen();
  base::FakeClock clock;
  auto c = NewTestClient(&clock);

  // No limit: busy twice, then the volume.
  auto got = WithFakeTime(clock, seconds(60), [&] { return c->GetVolumeWithTimeout("v", {}); });
  ASSERT_EQ(got.err, nullptr) << base::ErrText(got.err);
  EXPECT_EQ(got.value.VolumeID, "v");
  EXPECT_EQ(attempts, 3);

  // Any other answer ends at once, without waiting.
  attempts = 0;
  // Called without WithFakeTime on purpose: nobody advances the clock here, so a pause before
  // giving up would hang the test instead of going unnoticed.
  auto gone = c->GetVolumeWithTimeout("gone", seconds(30));
  ASSERT_NE(gone.err, nullptr);
  EXPECT_EQ(gone.err->Text(), "Entry doesn't exists");
  EXPECT_EQ(core::Err2ExitCode(gone.err), core::ExitCode::NotExist);
  EXPECT_EQ(attempts, 1);

  // Busy for good: retried until the limit has passed, then the last busy answer.
  attempts = 0;
  auto start = clock.Now();
  auto busy = WithFakeTime(clock, milliseconds(250),
                           [&] { return c->GetVolumeWithTimeout("busy", seconds(10)); });
  EXPECT_EQ(core::Err2ExitCode(busy.err), core::ExitCode::Busy);
  // The clock moves in steps of 250 ms, so an attempt at every step would make about 40 in ten
  // seconds. Staying below 20 shows that the pauses grow; the lower bound shows that it kept
  // trying.
  EXPECT_GT(clock.Now() - start, seconds(10));
  EXPECT_GE(attempts, 4);
  EXPECT_LT(attempts, 20);
}

TEST_F(ClientTest, StpgRetriesOnlyWhenNoAnswer) {
  Serve("/stpg", {"POST"});
  std::atomic<int> attempts{0};
  std::atomic<bool> refuse{true};
  script_ = [&](ResponseWriter& w, Request&) {
    int n = ++attempts;
    // A well-formed error record is an answer, so the client must stop after this one attempt. As
    // no one advances the clock in that phase, a retry would hang the test.
    if (refuse) return ReplyErr(w, core::ErrorWithCode(core::ExitCode::Permission, "no"));
    // An answer that is not an error record counts as no answer.
    if (n <= 2) {
      w.WriteHeader(502);
      return w.Write("bad gateway");
    }
    ReplyOk(w);
  };
  Listen();
  base::FakeClock clock;
  auto c = NewTestClient(&clock);
  core::STPG stpg{"v", "orvane_tpg_0", core::Standby, core::ActiveOptimized};

  base::Error err = c->SPTGRetryWithTimeout(stpg, seconds(30));
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Permission);
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  refuse = false;
  err = WithFakeTime(clock, seconds(60), [&] { return c->SPTGRetryWithTimeout(stpg, {}); });
  EXPECT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(attempts, 3);

  auto dead = NewClientWithIP("127.0.0.1", testing::ClosedPort(), "t",
                              ClientOptions{.clock = &clock, .log = &log_.logger});
  auto start = clock.Now();
  // Each attempt is refused at once, so only the pauses use up the 5 seconds. The error returned
  // at the end is still the transport failure, not a separate one for the expired limit.
  err =
      WithFakeTime(clock, seconds(1), [&] { return dead->SPTGRetryWithTimeout(stpg, seconds(5)); });
  EXPECT_NE(base::As<TransportError>(err), nullptr) << base::ErrText(err);
  EXPECT_GT(clock.Now() - start, seconds(5));
}

TEST_F(ClientTest, RequestsInFlight) {
  Serve("/volume_pr_invalidate/{id}", {"POST"});
  script_ = [this](ResponseWriter& w, Request& r) {
    if (r.Var("id") == "slow") {
      entered_.Set();
      WaitFor(release_);
    }
    ReplyOk(w);
  };
  Listen();
  EXPECT_EQ(client_->PrInvalidateCache("a").value.AReqNum, 1u);
  // Again 1, since the count went down when the first request finished.
  EXPECT_EQ(client_->PrInvalidateCache("b").value.AReqNum, 1u);

  auto slow = std::async(std::launch::async, [&] { return client_->PrInvalidateCache("slow"); });
  // Without this wait the fast request could start first, and the two counts would be swapped or
  // both be 1.
  ASSERT_TRUE(WaitFor(entered_));
  auto fast = client_->PrInvalidateCache("fast");
  EXPECT_EQ(fast.err, nullptr);
  EXPECT_EQ(fast.value.AReqNum, 2u);
  // Must come before slow.get(), which waits for an answer that the handler holds back until
  // release_ is set.
  release_.Set();
  auto first = slow.get();
  EXPECT_EQ(first.err, nullptr);
  // Still 1 although a second request ran beside it: the number is taken when a request starts and
  // is not updated later.
  EXPECT_EQ(first.value.AReqNum, 1u);
  EXPECT_EQ(client_->InFlight(), 0u);
}

TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  Serve("/volume/{id}", {"GET"});
  script_ = [](ResponseWriter& w, Request& r) { Reply(w, TestVolume(r.Var("id"), 10)); };
  Listen();
  client_->Timeout(seconds(20));

  // Sequential requests reuse one connection.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client_->GetVolume("seq").err, nullptr);
  // The remote address tells connections apart by the client's port, so a single distinct value
  // means that all five requests went over one connection.
  std::set<std::string> peers;
  for (const auto& s : SeenRequests()) peers.insert(s.remote);
  EXPECT_EQ(peers.size(), 1u);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each of the 160 requests has its own id, which the server echoes in the volume, so an
        // answer delivered to the wrong thread is counted as wrong.
        std::string id = "v" + std::to_string(t) + "-" + std::to_string(i);
        auto [vol, err] = client_->GetVolume(id);
        if (err || vol.VolumeID != id) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(client_->InFlight(), 0u);
}

// A monitor that accepts every call with a plain ok and keeps the durations passed to Ping. The
// lock is there because the calls come from server threads.
class PingRecorder : public MonitorListener {
 public:
  void GetVolume(ResponseWriter& w, Request&) override { ReplyOk(w); }
  void Ping(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu);
    pings.push_back(d);
  }
  void PrInvalidateCache(ResponseWriter& w, Request&) override { ReplyOk(w); }
  void STPG(ResponseWriter& w, Request&) override { ReplyOk(w); }
  void UpdateVolume(ResponseWriter& w, Request&) override { ReplyOk(w); }
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pings;
};

// Each reading of the time is a quarter second after the previous one.
class SteppingClock : public base::FakeClock {
 public:
  base::TimePoint Now() const override {
    // The postfix increment leaves the first reading unshifted: the readings are 0, 250 and 500 ms
    // after the base time. The counter is mutable because Now is const, and atomic so that
    // concurrent readings get distinct steps.
    return base::FakeClock::Now() + milliseconds(250) * steps_++;
  }

 private:
  mutable std::atomic<int> steps_{0};
};

TEST(PingTest, ExchangeMeasuresOnThePeersClock) {
  CapturedLog log;
  PingRecorder monitor;
  SteppingClock monitor_clock;
  auto s = NewMonitorServer(monitor, ServerOptions{.clock = &monitor_clock,
                                                   .log = &log.logger,
                                                   .shutdown_timeout = kShutdownLimit});
  auto [port, err] = s->Listen("127.0.0.1:0");
  ASSERT_EQ(err, nullptr);
  // The two clocks are five hours apart, so a duration computed from one reading of each would be
  // hours off instead of 250 ms.
  base::FakeClock clock(base::FakeClock::kDefaultStart + std::chrono::hours(5));
  auto c =
      NewClientWithIP("127.0.0.1", port, "m", ClientOptions{.clock = &clock, .log = &log.logger});
  c->Timeout(kAnswerLimit);

  auto [at, perr] = c->Ping();
  ASSERT_EQ(perr, nullptr) << base::ErrText(perr);
  EXPECT_EQ(at, clock.Now());
  ASSERT_EQ(monitor.pings.size(), 1u);
  // Exactly one step, hence the difference of two successive readings of the monitor's own clock;
  // the client's clock stands still throughout and could contribute nothing.
  EXPECT_EQ(monitor.pings[0], milliseconds(250));
  EXPECT_FALSE(log.Contains("ping POST error"));
  EXPECT_EQ(s->Shutdown(), nullptr);

  // A peer that is gone fails the ping.
  auto [at2, gone] = c->Ping();
  EXPECT_NE(gone, nullptr);
}

// A ping is taken only when its POST is answered 200, the monitor's word that it reset its
// watchdog: a POST answered with any error (Busy too), refused, timed out, or one whose round trip
// was too long for the monitor to reset anything fails the ping, and is logged.
TEST(PingTest, APingIsTakenOnlyWhenTheWatchdogWasReset) {
  // Records the duration like its base but reports that the watchdog was not reset, which the
  // server has to turn into a failed POST. Only the kNotReset case uses it.
  class Watchdog : public PingRecorder {
   public:
    base::Error ResetWatchdog(std::chrono::nanoseconds d) override {
      Ping(d);
      return base::NewError("the ping took too long: the watchdog was not reset");
    }
  };
  enum class Post { kTaken, kBusy, kRefused, kTimedOut, kNotReset };
  struct Case {
    std::string name;
    Post post;
    core::ExitCode code;  // of the failure
  };
  const std::vector<Case> cases = {
      {"control: taken", Post::kTaken, core::ExitCode::Ok},
      {"busy", Post::kBusy, core::ExitCode::Busy},
      {"refused for its proof", Post::kRefused, core::ExitCode::Permission},
      {"timed out", Post::kTimedOut, core::ExitCode::Unknown},
      {"the monitor did not reset its watchdog", Post::kNotReset, core::ExitCode::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // The log, the event and the watchdog are declared before the server, which refers to them, so
    // they are destroyed after it.
    base::Event release;
    Watchdog watchdog;
    std::unique_ptr<Server> s;
    if (c.post == Post::kNotReset) {
      s = NewMonitorServer(watchdog,
                           ServerOptions{.log = &log.logger, .shutdown_timeout = kShutdownLimit});
    } else {
      // The other cases need a peer that misbehaves in a chosen way, so a bare server with one
      // handler takes the monitor's place. It answers the GET properly each time, which pins a
      // failure on the POST.
      s = std::make_unique<Server>(
          ServerOptions{.log = &log.logger, .shutdown_timeout = kShutdownLimit});
      s->r().Handle("/", [&](ResponseWriter& w, Request& r) {
        if (r.method == "GET" || c.post == Post::kTaken) return ReplyOk(w);
        if (c.post == Post::kTimedOut) {
          release.Wait();
          return ReplyOk(w);
        }
        ReplyErr(w, c.post == Post::kBusy
                        ? core::ErrBusy
                        : core::ErrorWithCode(core::ExitCode::Permission,
                                              "request refused: its signature does not match"));
      });
    }
    auto [port, err] = s->Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr);
    base::FakeClock clock;
    auto client =
        NewClientWithIP("127.0.0.1", port, "m", ClientOptions{.clock = &clock, .log = &log.logger});
    // Only the timeout case gets a short limit, to keep it quick; elsewhere a slow machine must
    // not turn the expected answer into a timeout.
    client->Timeout(c.post == Post::kTimedOut ? milliseconds(200) : kAnswerLimit);
    auto [at, perr] = client->Ping();
    // Has to precede Shutdown: in the timeout case the handler still waits on this event, without
    // a limit of its own, after the client has given up.
    release.Set();
    EXPECT_EQ(core::Err2ExitCode(perr), c.code) << base::ErrText(perr);
    if (c.post == Post::kTaken) {
      EXPECT_EQ(at, clock.Now());
    } else {
      EXPECT_TRUE(log.Contains("level=error msg=\"ping POST error: ")) << log.sink->Text();
    }
    EXPECT_EQ(s->Shutdown(), nullptr);
  }
}

TEST(NewClientTest, Addresses) {
  // Nothing connects here: the addresses are put together on construction. A host name is accepted
  // in place of an IP and, having no colon, gets no brackets.
  auto c = NewClientWithIP("localhost", 8080, "orvane-target");
  EXPECT_EQ(c->Addr(), "localhost:8080");
  EXPECT_EQ(c->BaseURL(), "http://localhost:8080");
  EXPECT_EQ(c->UserAgent(), "orvane-target");
  // NewClient takes a finished "host:port", so the brackets must already be there; NewClientWithIP
  // adds them itself, as the last case shows.
  auto d = NewClient("[::1]:9", "x");
  EXPECT_EQ(d->BaseURL(), "http://[::1]:9");
  // A published IPv6 address has no brackets; its URL needs them.
  auto e = NewClientWithIP("fd00::12", 4000, "x");
  EXPECT_EQ(e->Addr(), "[fd00::12]:4000");
  EXPECT_EQ(e->BaseURL(), "http://[fd00::12]:4000");
}

}  // namespace
}  // namespace rest
