#include "pkg/rest/router.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rest {
namespace {

struct Case {
  std::string method;
  std::string path;
  std::string query;  // "k=v" pairs joined by '&'
  int status;
  std::string handler;  // which handler ran, empty for none
  std::map<std::string, std::string> vars;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto h = [this](std::string name) {
      return [this, name](ResponseWriter& w, Request& r) {
        ran_ = name;
        vars_ = r.vars;
        w.Write(name);
      };
    };
    router_.Handle("/volume/{id}", h("get-volume")).Methods({"GET"});
    router_.Handle("/volume/{id}", h("detach")).Methods({"DELETE"});
    router_.Handle("/volume_pr/{id}", h("pr-read")).Methods({"GET"}).Queries("requestor", "{node}");
    router_.Handle("/stpg", h("stpg")).Methods({"POST"});
    router_.Handle("/", h("ping")).Methods({"GET", "POST"});
    router_.Handle("/a/{x}/b/{y}", h("two")).Methods({"PUT"});
    router_.Handle("/metrics", h("metrics"));
  }

  Request Make(const Case& c) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    std::string q = c.query;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string pair = q.substr(0, amp);
      q = amp == std::string::npos ? "" : q.substr(amp + 1);
      size_t eq = pair.find('=');
      r.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    }
    return r;
  }

  Router router_;
  std::string ran_;
  std::map<std::string, std::string> vars_;
};

TEST_F(RouterTest, Table) {
  const std::vector<Case> cases = {
      {"GET", "/volume/v1", "", 200, "get-volume", {{"id", "v1"}}},
      {"DELETE", "/volume/v1", "", 200, "detach", {{"id", "v1"}}},
      {"POST", "/volume/v1", "", 405, "", {}},
      // A variable is one segment: no slash, not empty.
      {"GET", "/volume/a/b", "", 404, "", {}},
      {"GET", "/volume/", "", 404, "", {}},
      {"GET", "/volume", "", 404, "", {}},
      {"GET", "/volumes/v1", "", 404, "", {}},
      {"GET",
       "/volume_pr/v2",
       "requestor=0123456789abcdef",
       200,
       "pr-read",
       {{"id", "v2"}, {"node", "0123456789abcdef"}}},
      {"GET", "/volume_pr/v2", "requestor=", 200, "pr-read", {{"id", "v2"}, {"node", ""}}},
      // Without the required query key no route matches, whatever the method.
      {"GET", "/volume_pr/v2", "", 404, "", {}},
      {"GET", "/volume_pr/v2", "other=1", 404, "", {}},
      {"DELETE", "/volume_pr/v2", "", 404, "", {}},
      {"DELETE", "/volume_pr/v2", "requestor=x", 405, "", {}},
      {"POST", "/stpg", "", 200, "stpg", {}},
      {"DELETE", "/stpg", "", 405, "", {}},
      {"GET", "/", "", 200, "ping", {}},
      {"POST", "/", "", 200, "ping", {}},
      {"PUT", "/", "", 405, "", {}},
      {"PUT", "/a/1/b/2", "", 200, "two", {{"x", "1"}, {"y", "2"}}},
      {"GET", "/metrics", "", 200, "metrics", {}},
      {"DELETE", "/metrics", "", 200, "metrics", {}},
      {"M17", "/metrics", "", 200, "metrics", {}},
      {"M17", "/stpg", "", 405, "", {}},
      {"GET", "/nothing", "", 404, "", {}},
      {"GET", "", "", 404, "", {}},
  };
  // The routes by the order they were added: what the server remembers requests by.
  const std::map<std::string, size_t> route = {{"get-volume", 0}, {"detach", 1}, {"pr-read", 2},
                                               {"stpg", 3},       {"ping", 4},   {"two", 5},
                                               {"metrics", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    ran_.clear();
    vars_.clear();
    Request r = Make(c);
    EXPECT_EQ(router_.RouteOf(r),
              c.handler.empty() ? std::nullopt : std::optional<size_t>(route.at(c.handler)));
    ResponseWriter w;
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ran_, c.handler);
    EXPECT_EQ(vars_, c.vars);
    if (c.status == 404) { EXPECT_EQ(w.body(), "404 page not found\n"); }
    if (c.status == 405) { EXPECT_EQ(w.body(), ""); }
  }
}

// A 405 names the methods the path takes, as an HTTP client expects of it. Control: a 200 names
// none.
TEST_F(RouterTest, MethodNotAllowedNamesTheMethods) {
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"POST", "/volume/v1", "", 405, "", {}}, "GET, DELETE"},
      {{"M17", "/stpg", "", 405, "", {}}, "POST"},
      {{"PUT", "/", "", 405, "", {}}, "GET, POST"},
      {{"GET", "/volume/v1", "", 200, "get-volume", {}}, ""},
  };
  for (const auto& [c, allow] : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request r = Make(c);
    ResponseWriter w;
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    auto it = w.Header().find("Allow");
    EXPECT_EQ(it == w.Header().end() ? "" : it->second, allow);
  }
}

TEST_F(RouterTest, FirstMatchingRouteWins) {
  router_.Handle("/volume/{id}", [](ResponseWriter& w, Request&) { w.Write("late"); })
      .Methods({"GET"});
  Request r = Make({"GET", "/volume/x", "", 0, "", {}});
  ResponseWriter w;
  router_.ServeHTTP(w, r);
  EXPECT_EQ(ran_, "get-volume");
}

TEST(CookieTest, Parsing) {
  auto cs = ParseCookieHeader("a=1; tstamp=\"2024-01-02T03:04:05Z\";bad; =x; b = 2 ");
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].ToString(), "a=1");
  EXPECT_EQ(cs[1].ToString(), "tstamp=2024-01-02T03:04:05Z");
  EXPECT_EQ(cs[2].ToString(), "b=2");

  auto sc = ParseSetCookie("tstamp=2024-01-02T03:04:05.5+02:00; Path=/; HttpOnly");
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->name, "tstamp");
  EXPECT_EQ(sc->value, "2024-01-02T03:04:05.5+02:00");
  EXPECT_FALSE(ParseSetCookie("novalue; Path=/").has_value());

  Request r;
  r.headers.emplace("cookie", "x=1; tstamp=a");
  r.headers.emplace("Cookie", "tstamp=b");
  ASSERT_TRUE(r.GetCookie("tstamp").has_value());
  EXPECT_EQ(r.GetCookie("tstamp")->value, "a");
  EXPECT_EQ(r.Cookies().size(), 3u);
}

TEST(ResponseWriterTest, FirstStatusWins) {
  ResponseWriter w;
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.header_written());
  w.WriteHeader(500);
  w.Write("x");
  w.WriteHeader(404);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "x");
}

// Every form of Write appends, whether it copies the bytes or takes them.
TEST(ResponseWriterTest, WritesAppendInOrder) {
  ResponseWriter taken;
  std::string page(1000, 'p');
  taken.Write(std::move(page));
  EXPECT_EQ(taken.status(), 200);
  EXPECT_EQ(taken.body(), std::string(1000, 'p'));

  ResponseWriter mixed;
  const std::string kept = "b";
  mixed.Write("a");
  mixed.Write(kept);
  mixed.Write(std::string("c"));
  mixed.Write(std::string_view("d"));
  EXPECT_EQ(mixed.body(), "abcd");
  EXPECT_EQ(kept, "b");
}

}  // namespace
}  // namespace rest
