// Request router: method, path template with one-segment variables ("/volume/{id}"), required
// query keys whose values become variables, 404 for no route and 405 for a route whose method
// does not match. All routing lives here, not in the HTTP library, so it is testable without
// sockets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/rest/http.h"

namespace rest {

class Route {
 public:
  // The methods this route answers; none set answers every method.
  Route& Methods(std::vector<std::string> methods);
  // A required query key; pattern "{name}" stores its value in the variable name, any other
  // pattern must equal the value.
  Route& Queries(std::string key, std::string pattern);

 private:
  friend class Router;
  struct Segment {
    std::string text;  // literal text, or the variable name
    bool is_var = false;
  };
  struct Query {
    std::string key;
    std::string var;    // variable name, or empty
    std::string value;  // value required when var is empty
  };

  Route(std::string path_template, Handler handler);
  bool MatchPath(const std::string& path, std::map<std::string, std::string>* vars) const;
  bool MatchQuery(const Request& r, std::map<std::string, std::string>* vars) const;
  bool MatchMethod(const std::string& method) const;

  std::vector<Segment> segments_;
  std::vector<std::string> methods_;
  std::vector<Query> queries_;
  Handler handler_;
};

class Router {
 public:
  // Adds a route after the existing ones; the first route that matches wins.
  Route& Handle(std::string path_template, Handler handler);

  // Routes the request: sets its variables and calls the handler, or answers 404 / 405.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // Which of the routes, by the order they were added, serves the request; none when it is
  // answered 404 or 405. What the server remembers of requests is kept by it: a fixed set.
  std::optional<size_t> RouteOf(const Request& r) const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace rest
