// The request and answer as the route handlers of the daemons see them. They hold plain values
// so that routing and handlers can be exercised without sockets; the server moves them from and
// to its connections.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rest {

// Header names compare without regard to ASCII case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Cookie {
  std::string name;
  std::string value;
  // "name=value", the form a cookie list is shown in.
  std::string ToString() const;
};

// Cookies of one "Cookie" request header value ("a=1; b=2"); malformed pairs are skipped.
std::vector<Cookie> ParseCookieHeader(std::string_view header);

// The form of a cookie in a "Set-Cookie" header: "name=value" before the first ";"; none when
// the header has no "=" or an empty name.
std::optional<Cookie> ParseSetCookie(std::string_view header);

struct Request {
  std::string method;
  // Percent-decoded path.
  std::string path;
  // Query text as sent, and its decoded pairs.
  std::string raw_query;
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;
  // "ip:port" of the peer, and of this end of the connection (the address it arrived on).
  std::string remote_addr;
  std::string local_addr;
  // When the server had the whole request, on its clock (before it waited for a serving
  // thread); unset for a request that did not come through a server's socket.
  std::chrono::system_clock::time_point arrived{};
  // Path and query variables of the route that matched ("id", "node").
  std::map<std::string, std::string> vars;

  // First value of a header, "" when absent.
  std::string Header(std::string_view name) const;
  // Cookies of every "Cookie" header, in order.
  std::vector<Cookie> Cookies() const;
  // First cookie with that name.
  std::optional<Cookie> GetCookie(std::string_view name) const;
  // A router variable, "" when absent.
  std::string Var(std::string_view name) const;
  bool HasQuery(std::string_view key) const;
};

// Collects one answer. The first WriteHeader fixes the status; Write without it answers 200.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  void SetHeader(std::string name, std::string value);
  void WriteHeader(int status);
  void Write(std::string_view data);
  // Write that takes the bytes instead of copying them: a page of megabytes is held once.
  void Write(std::string&& data);
  void Write(const char* data) { Write(std::string_view(data)); }

  // 200 when nothing fixed it.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool header_written() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  // The body, moved out for the server to send.
  std::string TakeBody() { return std::move(body_); }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of a status ("Not Found"), "" for an unknown one.
std::string StatusText(int status);

}  // namespace rest
