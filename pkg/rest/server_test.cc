/*
 * Tests the reply helpers, the manager and monitor route tables, the ping exchange and the refusal
 * counter without opening a connection. Requests are built by hand, passed straight to ServeHTTP,
 * and the outcome is read back from an in-memory ResponseWriter. Recording listeners stand in for
 * the daemons: their handlers write down which call a route led to and with which path variables,
 * so a test can check the routing and the answer together. Where time matters, a fake clock is
 * handed to the server through its options, which makes the measured durations exact.
 */
#include "pkg/rest/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/metrics/conformance_testing.h"
#include "base/metrics/metrics.h"
#include "base/process.h"
#include "base/time.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/volume.h"

namespace rest {
namespace {

using std::chrono::milliseconds;

// Pins the exact bytes of the error record, because clients decode its message and code. The
// status is 500 for each case, so the code in the body is what tells errors apart.
TEST(ReplyErrTest, ErrorRecordTable) {
  struct Case {
    std::string name;
    base::Error err;
    std::string body;
  };
  // The code is chosen in steps: an explicit code stays, as 17 does over the cause's; an unknown
  // one is taken from the cause, so dwexerr 8 becomes 12; an error with no code, a null error or
  // code Ok gives -1. An empty or absent message becomes "empty error", so a reader is not left
  // with a blank.
  const std::vector<Case> cases = {
      {"package error", core::ErrBusy, R"({"message":"Resource busy or locked","code":23})"},
      {"plain text error", base::NewError("disk on fire"),
       R"({"message":"disk on fire","code":-1})"},
      {"code Ok is never sent", core::ErrorWithCode(core::ExitCode::Ok, "fine?"),
       R"({"message":"fine?","code":-1})"},
      {"no error", nullptr, R"({"message":"empty error","code":-1})"},
      {"empty message keeps its code", core::ErrorWithCode(core::ExitCode::InvParams, ""),
       R"({"message":"empty error","code":17})"},
      {"explicit code beats the cause's",
       core::NewError(dwex_io::dwexerr::New(8), core::ExitCode::InvParams, "bad"),
       R"({"message":"bad; error: )" + dwex_io::dwexerr::New(8)->Text() + R"(","code":17})"},
      {"unknown takes the cause's code", core::Error(dwex_io::dwexerr::New(8), "Failed to get"),
       R"({"message":"Failed to get; error: )" + dwex_io::dwexerr::New(8)->Text() +
           R"(","code":12})"},
      {"text is escaped", base::NewError("a \"b\"\n<c>"),
       R"({"message":"a \"b\"\n\u003cc\u003e","code":-1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    ReplyErr(w, c.err);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), c.body);
    // Looked up in lower case here and as Content-Type elsewhere, so the header map has to compare
    // names without regard to case.
    auto ct = w.Header().find("content-type");
    ASSERT_NE(ct, w.Header().end());
    EXPECT_EQ(ct->second, "application/json");
    // Whatever the text, the body is one valid JSON object.
    auto doc = nlohmann::json::parse(w.body());
    // A zero would read as success to a client that looks at the code alone, even though the
    // status is 500.
    EXPECT_NE(doc["code"].get<int64_t>(), 0);
    EXPECT_FALSE(doc["message"].get<std::string>().empty());
  }
}

// Covers the successful replies and the one way they can fail, a value that does not encode.
TEST(ReplyTest, ValuesAndEncodingFailure) {
  core::Volume v;
  v.VolumeID = "11111111-2222-3333-4444-555555555555";
  v.AddTPG(0, core::ActiveOptimized);
  ResponseWriter w;
  Reply(w, v);
  EXPECT_EQ(w.status(), 200);
  // Compared with the encoder's own output, so this checks that Reply adds nothing around it, such
  // as a trailing newline; the encoding itself is not pinned here.
  EXPECT_EQ(w.body(), EncodeJSON(v).value);
  EXPECT_EQ(w.Header().find("Content-Type")->second, "application/json");

  ResponseWriter ok;
  ReplyOk(ok);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "");

  ResponseWriter created;
  // An ordered_json keeps insertion order, so b must come out before a; sorted keys would show
  // that the reply had rebuilt the object.
  ReplyStatus(created, 201, nlohmann::ordered_json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(created.status(), 201);
  EXPECT_EQ(created.body(), R"({"b":1,"a":2})");

  ResponseWriter bad;
  // The pair is an encoded text and an error. With the error set, the requested 200 gives way to
  // 500 and the error text is sent as a plain line, not as a JSON record.
  ReplyEncoded(bad, 200, {"", base::NewError("json: unsupported value")});
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.body(), "json: unsupported value\n");
  EXPECT_NE(bad.Header().find("Content-Type")->second, "application/json");
}

// Turns each handler call into one line of text and answers 200, so a 404 or 405 in a test can
// only come from the routing.
class RecordingManager : public ManagerListener {
 public:
  void DetachVolume(ResponseWriter& w, Request& r) override { Hit("DetachVolume", w, r); }
  void Dump(ResponseWriter& w, Request& r) override { Hit("Dump", w, r); }
  void GetVolume(ResponseWriter& w, Request& r) override { Hit("GetVolume", w, r); }
  void PrRead(ResponseWriter& w, Request& r) override { Hit("PrRead", w, r); }
  void PrWriteLock(ResponseWriter& w, Request& r) override { Hit("PrWriteLock", w, r); }
  void PrWriteUnlock(ResponseWriter& w, Request& r) override { Hit("PrWriteUnlock", w, r); }

  // Reads both variables whatever the route. One that the route does not set comes out as empty
  // text, which is why expected lines may end in "node=".
  void Hit(std::string name, ResponseWriter& w, Request& r) {
    calls.push_back(name + " id=" + r.Var("id") + " node=" + r.Var("node"));
    ReplyOk(w);
  }
  std::vector<std::string> calls;
};

class RecordingMonitor : public MonitorListener {
 public:
  void GetVolume(ResponseWriter& w, Request& r) override { Hit("GetVolume", w, r); }
  // Receives only the elapsed time, not the request or the writer: parsing the cookie and
  // answering are left to the server.
  void Ping(std::chrono::nanoseconds d) override { pings.push_back(d); }
  void PrInvalidateCache(ResponseWriter& w, Request& r) override { Hit("PrInvalidateCache", w, r); }
  void STPG(ResponseWriter& w, Request& r) override { Hit("STPG", w, r); }
  void UpdateVolume(ResponseWriter& w, Request& r) override { Hit("UpdateVolume", w, r); }

  void Hit(std::string name, ResponseWriter& w, Request& r) {
    calls.push_back(name + " id=" + r.Var("id"));
    ReplyOk(w);
  }
  std::vector<std::string> calls;
  std::vector<std::chrono::nanoseconds> pings;
};

Request Req(std::string method, std::string path, std::multimap<std::string, std::string> q = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(q);
  return r;
}

// One request and what should come of it. An empty call means that the listener must stay
// untouched, as for the 404 and 405 cases.
struct RouteCase {
  std::string method, path;
  std::multimap<std::string, std::string> query;
  int status;
  std::string call;  // expected listener call, empty for none
};

// Serves each case and checks its status and the one listener call it made, if any.
template <class S>
void ExpectRoutes(S& server, std::vector<std::string>& calls, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The list belongs to the listener and outlives a case, so without this a call from the case
    // before would be counted again.
    calls.clear();
    Request r = Req(c.method, c.path, c.query);
    ResponseWriter w;
    server.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    // Comparing whole lists also catches a handler that runs twice, or one that runs although the
    // status is an error.
    EXPECT_EQ(calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST(RouteSetTest, Manager) {
  RecordingManager l;
  auto s = NewManagerServer(l);
  // The GET on /volume_pr matches only with a requestor in the query, whose value arrives as the
  // node variable; without it the answer is 404. A known path with the wrong method gives 405,
  // while a path this server lacks, such as /stpg or /, gives 404.
  const std::vector<RouteCase> cases = {
      {"GET", "/volume/v1", {}, 200, "GetVolume id=v1 node="},
      {"DELETE", "/volume/v1", {}, 200, "DetachVolume id=v1 node="},
      {"GET",
       "/volume_pr/v1",
       {{"requestor", "00000000000000ab"}},
       200,
       "PrRead id=v1 node=00000000000000ab"},
      {"POST", "/volume_pr_lock/v1", {}, 200, "PrWriteLock id=v1 node="},
      {"POST", "/volume_pr_unlock/v1", {}, 200, "PrWriteUnlock id=v1 node="},
      {"GET", "/dump", {}, 200, "Dump id= node="},
      {"GET", "/volume_pr/v1", {}, 404, ""},
      {"POST", "/", {}, 404, ""},
      {"GET", "/", {}, 404, ""},
      {"POST", "/volume/v1", {}, 405, ""},
      {"GET", "/volume_pr_lock/v1", {}, 405, ""},
      {"POST", "/stpg", {}, 404, ""},
      {"GET", "/metrics", {}, 404, ""},
  };
  ExpectRoutes(*s, l.calls, cases);
}

TEST(RouteSetTest, MonitorAndMetrics) {
  RecordingMonitor l;
  base::metrics::Registry registry;
  auto gauge = std::make_shared<base::metrics::Gauge>(
      base::metrics::Opts{.Name = "up_things", .Help = "Things that are up."});
  registry.MustRegister(gauge);
  // Set after registration, yet the page must show 3, so the registry has to keep the shared gauge
  // rather than a copy of its value.
  gauge->Set(3);
  auto s = NewMonitorServer(l);
  s->WithPrometheusHandler(PrometheusHandler(registry));
  const std::vector<RouteCase> cases = {
      {"POST", "/stpg", {}, 200, "STPG id="},
      {"GET", "/volume/v2", {}, 200, "GetVolume id=v2"},
      {"POST", "/volume/v2", {}, 200, "UpdateVolume id=v2"},
      {"POST", "/volume_pr_invalidate/v2", {}, 200, "PrInvalidateCache id=v2"},
      {"DELETE", "/stpg", {}, 405, ""},
      {"DELETE", "/volume/v2", {}, 405, ""},
      {"PUT", "/", {}, 405, ""},
      {"GET", "/dump", {}, 404, ""},
  };
  ExpectRoutes(*s, l.calls, cases);
  // Unlike the other routes, the metrics page answers whatever method is tried here, with no 405.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    Request r = Req(method, "/metrics");
    ResponseWriter w;
    s->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.Header().find("Content-Type")->second, base::metrics::kContentType);
    EXPECT_NE(w.body().find("up_things 3"), std::string::npos) << w.body();
  }
}

// Each reading of the time is a quarter second after the previous one.
class SteppingClock : public base::FakeClock {
 public:
  base::TimePoint Now() const override {
    // The post-increment makes the first reading the start time itself, then 250 ms and 500 ms
    // after it. An extra reading anywhere in the server would shift the durations the ping test
    // expects.
    return base::FakeClock::Now() + milliseconds(250) * steps_++;
  }

 private:
  // Mutable because Now is const but has to advance the count.
  mutable int steps_ = 0;
};

// Plays both halves of a ping: GET hands out the current time in a cookie, and POST brings it back
// so that the server can report the time between to the listener.
TEST(PingTest, CookieExchange) {
  RecordingMonitor l;
  // Declared before the server, which holds its address, so that it is destroyed after it.
  SteppingClock clock;
  auto s = NewMonitorServer(l, ServerOptions{.clock = &clock});

  Request get = Req("GET", "/");
  ResponseWriter gw;
  s->ServeHTTP(gw, get);
  EXPECT_EQ(gw.status(), 200);
  EXPECT_EQ(gw.body(), "");
  ASSERT_EQ(gw.Header().count("Set-Cookie"), 1u);
  std::string set_cookie = gw.Header().find("Set-Cookie")->second;
  // The cookie carries the time and nothing else.
  std::string expected =
      base::Time::FromTimePoint(base::FakeClock::kDefaultStart).Local().FormatRFC3339Nano();
  EXPECT_EQ(set_cookie, "tstamp=" + expected);
  EXPECT_TRUE(l.pings.empty());

  Request post = Req("POST", "/");
  // The timestamp comes second, behind an unrelated cookie, so the server has to search the list
  // by name.
  post.headers.emplace("Cookie", "other=1; " + set_cookie);
  ResponseWriter pw;
  s->ServeHTTP(pw, post);
  EXPECT_EQ(pw.status(), 200);
  EXPECT_EQ(pw.body(), "");
  ASSERT_EQ(l.pings.size(), 1u);
  // The GET took reading 0 and the POST reading 1, so the difference is one step of 250 ms.
  EXPECT_EQ(l.pings[0], milliseconds(250));

  // A fraction and any offset are accepted.
  Request offset = Req("POST", "/");
  // 23:00:00.25 at offset -01:00 is 00:00:00.25 UTC on the next day, 250 ms after the clock's
  // start. This POST takes the third reading, at 500 ms, which leaves 250 ms.
  offset.headers.emplace("Cookie", "tstamp=2023-12-31T23:00:00.25-01:00");
  ResponseWriter ow;
  s->ServeHTTP(ow, offset);
  EXPECT_EQ(ow.status(), 200);
  ASSERT_EQ(l.pings.size(), 2u);
  EXPECT_EQ(l.pings[1], milliseconds(250));
}

TEST(PingTest, PostWithoutUsableCookie) {
  RecordingMonitor l;
  base::FakeClock clock;
  auto s = NewMonitorServer(l, ServerOptions{.clock = &clock});

  Request none = Req("POST", "/");
  none.headers.emplace("Cookie", "a=1; b=2");
  ResponseWriter nw;
  s->ServeHTTP(nw, none);
  EXPECT_EQ(nw.status(), 500);
  // The message lists the cookies that did arrive. The raw string needs the js delimiter because
  // the text contains a closing parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(nw.body(), R"js({"message":"no timestamp cookie ([a=1 b=2])","code":-1})js");

  Request bad = Req("POST", "/");
  bad.headers.emplace("Cookie", "tstamp=yesterday");
  ResponseWriter bw;
  s->ServeHTTP(bw, bad);
  EXPECT_EQ(bw.status(), 500);
  // Only the code is pinned, since the message depends on the wording of the time parser.
  EXPECT_EQ(nlohmann::json::parse(bw.body())["code"], -1);
  EXPECT_TRUE(l.pings.empty());
}

// A verifier that refuses every request but the ping's.
class Refusing : public RequestVerifier {
 public:
  base::Error Verify(const Request& r) override {
    return r.path == "/" ? nullptr : base::NewError("no proof");
  }
};

// Refuses at the listener's own check, which is reached because the verifier above lets the path /
// through.
class PingRefusing : public RecordingMonitor {
 public:
  base::Error PingAllowed(const Request&) override { return base::NewError("not the manager"); }
};

// Every refusal, the verifier's and the ping's, moves the daemon's counter, written or only
// counted in the log; the page keeps the format's rules.
TEST(ServerTest, RefusalsAreCountedForTheMetrics) {
  PingRefusing l;
  Refusing verifier;
  base::Logger log{base::LoggerOptions{.output = std::make_shared<base::LogCapture>()}};
  base::FakeClock clock;
  auto s = NewMonitorServer(l, ServerOptions{.clock = &clock, .log = &log});
  s->RequireAuth(&verifier);
  auto counter = NewRefusedRequestsCounter("orvane_target_monitor");
  base::metrics::Registry registry;
  registry.MustRegister(counter);
  s->CountRefusals(counter.get());
  // Past the lines a peer may write in a second: the rest are counted all the same.
  for (int i = 0; i < 10; ++i) {
    Request r = Req("POST", "/volume/v");
    r.remote_addr = "127.0.0.2:1000";
    ResponseWriter w;
    s->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 500);
  }
  Request ping = Req("POST", "/");
  ping.remote_addr = "127.0.0.3:1000";
  // A well-formed timestamp, so the ping is turned down by PingAllowed and not for a missing or
  // unreadable cookie.
  ping.headers.emplace("Cookie", "tstamp=2023-12-31T23:00:00.25-01:00");
  ResponseWriter pw;
  s->ServeHTTP(pw, ping);
  EXPECT_EQ(pw.status(), 500);
  EXPECT_TRUE(l.calls.empty());
  EXPECT_TRUE(l.pings.empty());
  // Ten refusals by the verifier and one by the ping check. The server's own count and the
  // exported counter must agree on 11.
  EXPECT_EQ(s->RefusedRequests(), 11u);
  const std::string page = registry.Expose();
  EXPECT_NE(page.find("# TYPE orvane_target_monitor_refused_requests_total counter\n"
                      "orvane_target_monitor_refused_requests_total 11\n"),
            std::string::npos)
      << page;
  auto c = base::metrics::CheckConformance(page, {});
  EXPECT_EQ(c.status, 0) << c.output << "\n---\n" << page;
}

// A broken invariant is not turned into an error reply here: the exception passes through
// ServeHTTP, and its caller has to deal with it.
TEST(ServerTest, BugInHandlerReachesTheRequestBoundary) {
  Server s;
  s.r().Handle("/bug", [](ResponseWriter&, Request&) { core::Bug("broken %s", "invariant"); });
  Request r = Req("GET", "/bug");
  ResponseWriter w;
  EXPECT_THROW(s.ServeHTTP(w, r), base::BugPanic);
}

}  // namespace
}  // namespace rest
