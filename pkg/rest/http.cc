/*
 * Implements the parts of requests and answers that need no socket: cookie parsing, lookups in a
 * request, collecting an answer, and reason phrases. GetCookie goes through Cookies to
 * ParseCookieHeader and nothing is cached, so each call parses the headers again. In a
 * ResponseWriter, a status_ of 0 means not chosen yet. Write goes through WriteHeader before it
 * touches the body, so a handler that wants a status other than 200 must set it before its first
 * Write.
 */
#include "pkg/rest/http.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace rest {
namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return boost::beast::iless()(a, b);
}

std::string Cookie::ToString() const { return name + "=" + value; }

// For example, a=1; b="x=y"; c gives a with 1 and b with x=y, while c is skipped for want of an
// "=". Repeated names are all kept, in order.
std::vector<Cookie> ParseCookieHeader(std::string_view header) {
  std::vector<Cookie> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    // With no ";" left, the empty view ends the loop after this last part; npos + 1 would wrap to
    // 0 and start over.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Only the first "=" splits, so a value may itself contain "=".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(part.substr(0, eq));
    std::string_view value = Trim(part.substr(eq + 1));
    if (name.empty()) continue;
    // The size check keeps a value that is a lone quote from counting as both its opening and
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back(Cookie{std::string(name), std::string(value)});
  }
  return out;
}

std::optional<Cookie> ParseSetCookie(std::string_view header) {
  // Cutting at the first ";" keeps attributes from being read as cookies: "id=7; Path=/" gives
  // only id=7.
  std::vector<Cookie> first = ParseCookieHeader(header.substr(0, header.find(';')));
  if (first.empty()) return std::nullopt;
  return first.front();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  // Equal keys in a multimap keep their insertion order, which gives the cookies of several
  // headers their order.
  auto [begin, end] = headers.equal_range("Cookie");
  for (auto it = begin; it != end; ++it) {
    for (auto& c : ParseCookieHeader(it->second)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<Cookie> Request::GetCookie(std::string_view name) const {
  for (auto& c : Cookies()) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

std::string Request::Var(std::string_view name) const {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view key) const { return query.count(std::string(key)) > 0; }

void ResponseWriter::SetHeader(std::string name, std::string value) {
  // Drops every value under this name, in whatever case it was stored, and must come before the
  // move below empties name.
  headers_.erase(name);
  headers_.emplace(std::move(name), std::move(value));
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  // Even empty data fixes the status here.
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Write(std::string&& data) {
  WriteHeader(200);
  // Only the first bytes can be taken over whole; later ones are copied behind what is already
  // held.
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // AnswerHead in the server takes the empty text as its cue to write "status code 299", say,
      // as the reason.
      return "";
  }
}

}  // namespace rest
