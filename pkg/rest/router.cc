#include "pkg/rest/router.h"

#include <string_view>
#include <utility>

namespace rest {
namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "{name}" -> name, else empty.
std::string VarName(std::string_view text) {
  if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return {};
}

}  // namespace

Route::Route(std::string path_template, Handler handler) : handler_(std::move(handler)) {
  for (std::string_view part : SplitPath(path_template)) {
    std::string var = VarName(part);
    if (var.empty()) {
      segments_.push_back(Segment{std::string(part), false});
    } else {
      segments_.push_back(Segment{std::move(var), true});
    }
  }
}

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Queries(std::string key, std::string pattern) {
  std::string var = VarName(pattern);
  queries_.push_back(Query{std::move(key), var, var.empty() ? std::move(pattern) : ""});
  return *this;
}

bool Route::MatchPath(const std::string& path, std::map<std::string, std::string>* vars) const {
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != segments_.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (segments_[i].is_var) {
      // A variable is one whole, non-empty segment.
      if (parts[i].empty()) return false;
      found[segments_[i].text] = std::string(parts[i]);
    } else if (segments_[i].text != parts[i]) {
      return false;
    }
  }
  vars->merge(found);
  return true;
}

bool Route::MatchQuery(const Request& r, std::map<std::string, std::string>* vars) const {
  std::map<std::string, std::string> found;
  for (const Query& q : queries_) {
    auto it = r.query.find(q.key);
    if (it == r.query.end()) return false;
    if (q.var.empty()) {
      if (it->second != q.value) return false;
    } else {
      found[q.var] = it->second;
    }
  }
  vars->merge(found);
  return true;
}

bool Route::MatchMethod(const std::string& method) const {
  if (methods_.empty()) return true;
  for (const auto& m : methods_) {
    if (m == method) return true;
  }
  return false;
}

Route& Router::Handle(std::string path_template, Handler handler) {
  routes_.push_back(
      std::unique_ptr<Route>(new Route(std::move(path_template), std::move(handler))));
  return *routes_.back();
}

std::optional<size_t> Router::RouteOf(const Request& r) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    std::map<std::string, std::string> vars;
    if (routes_[i]->MatchPath(r.path, &vars) && routes_[i]->MatchQuery(r, &vars) &&
        routes_[i]->MatchMethod(r.method)) {
      return i;
    }
  }
  return std::nullopt;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  bool method_mismatch = false;
  std::string allow;  // the methods the path takes, for a 405
  for (const auto& route : routes_) {
    std::map<std::string, std::string> vars;
    if (!route->MatchPath(r.path, &vars) || !route->MatchQuery(r, &vars)) continue;
    if (!route->MatchMethod(r.method)) {
      method_mismatch = true;
      for (const std::string& m : route->methods_) allow += (allow.empty() ? "" : ", ") + m;
      continue;
    }
    r.vars = std::move(vars);
    route->handler_(w, r);
    return;
  }
  if (method_mismatch) {
    w.SetHeader("Allow", allow);
    w.WriteHeader(405);
    return;
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace rest
