#include "pkg/rest/server.h"

#include <utility>

#include "base/clock.h"
#include "base/metrics/metrics.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/refusal_log.h"

namespace rest {
namespace {

std::string JsonQuote(const std::string& s) { return core::codec::Dump(core::Json(s)); }

// The address of "ip:port" ("[v6]:port") that refusals are counted by.
std::string PeerOf(const std::string& remote_addr) {
  std::optional<std::string> ip = IpOf(remote_addr);
  return ip ? *ip : remote_addr;
}

}  // namespace

std::string RestError::ToJSON() const {
  return "{\"message\":" + JsonQuote(message) + ",\"code\":" + std::to_string(code) + "}";
}

RestError NewError(const base::Error& err) {
  RestError e;
  if (err) e.message = err->Text();
  if (auto tcm = std::dynamic_pointer_cast<const core::TcmError>(err)) {
    e.code = static_cast<int64_t>(tcm->Code());
  }
  if (e.code == 0) e.code = -1;
  if (e.message.empty()) e.message = "empty error";
  return e;
}

void ReplyEncoded(ResponseWriter& w, int status, const base::Result<std::string>& json) {
  if (json.err) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write(json.err->Text() + "\n");
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json.value);
}

void ReplyOk(ResponseWriter& w) { w.WriteHeader(200); }

void ReplyErr(ResponseWriter& w, const base::Error& err) {
  ReplyEncoded(w, 500, {NewError(err).ToJSON(), nullptr});
}

Handler PrometheusHandler(const base::metrics::Registry& registry) {
  return [&registry](ResponseWriter& w, Request&) {
    std::string page;
    if (base::Error err = registry.WriteText(page)) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("An error has occurred while serving metrics:\n\n" + err->Text());
      return;
    }
    w.SetHeader("Content-Type", base::metrics::kContentType);
    w.Write(std::move(page));
  };
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      refusals_(std::make_unique<RefusalLog>(options_.log ? *options_.log : core::Log(),
                                             options_.clock ? *options_.clock
                                                            : base::SystemClock())) {}

Server::~Server() = default;

Router& Server::r() {
  if (!router_) router_ = std::make_unique<Router>();
  return *router_;
}

Server& Server::WithPrometheusHandler(Handler handler) {
  r().Handle("/metrics", std::move(handler));
  return *this;
}

Server& Server::RequireAuth(RequestVerifier* verifier) {
  verifier_ = verifier;
  return *this;
}

Handler Server::Checked(Handler handler) {
  return [this, handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (verifier_) {
      if (base::Error err = verifier_->Verify(r)) {
        // The verifier's text quotes client text bounded already; the path is the client's.
        Refused(r.remote_addr,
                base::Sprintf("Refused %s %s from %s: %s", ClientText(r.method, 16),
                              ClientText(r.path), r.remote_addr, ClientText(err->Text(), 512)),
                base::Level::kWarning);
        ReplyErr(w, err);
        return;
      }
    }
    handler(w, r);
  };
}

void Server::ServeHTTP(ResponseWriter& w, Request& req) { r().ServeHTTP(w, req); }

base::Result<int> Server::Listen(const std::string& addr) {
  r();
  if (server_) return {0, base::NewError("http: Server already listening")};
  options_.refused = [this](const std::string& remote_addr, int status) {
    Refused(remote_addr,
            base::Sprintf("Refused %d %s from %s", status, StatusText(status), remote_addr),
            base::Level::kWarning);
  };
  auto http = std::make_unique<HttpServer>(
      options_, [this](ResponseWriter& w, Request& req) { ServeHTTP(w, req); },
      [this](const Request& req) { return router_->RouteOf(req); });
  auto [port, err] = http->Listen(addr);
  if (err) return {0, err};
  server_ = std::move(http);
  return {port, nullptr};
}

uint64_t Server::RefusedRequests() const { return refusals_->total(); }

Server& Server::CountRefusals(base::metrics::Counter* counter) {
  refused_counter_ = counter;
  return *this;
}

void Server::Refused(const std::string& remote_addr, std::string_view line, base::Level level) {
  refusals_->Refused(PeerOf(remote_addr), line, level);
  if (refused_counter_ != nullptr) refused_counter_->Inc();
}

std::shared_ptr<base::metrics::Counter> NewRefusedRequestsCounter(const std::string& ns) {
  return std::make_shared<base::metrics::Counter>(base::metrics::Opts{
      .Namespace = ns,
      .Name = "refused_requests_total",
      .Help = "Requests refused for a missing or failed proof of cluster membership, a ping "
              "from another address than the manager's, or a request that could not be read "
              "(malformed, past a size or time limit)."});
}

base::Error Server::Shutdown() {
  if (!server_) return base::NewError("http: Server not listening");
  base::Error err = server_->Shutdown();
  refusals_->Flush();  // the counts not told yet
  return err;
}

void Server::PingHandler(ResponseWriter& w, Request& req) {
  base::Clock& clock = options_.clock ? *options_.clock : base::SystemClock();
  if (req.method == "GET") {
    base::Time now = base::Time::FromTimePoint(clock.Now()).Local();
    w.Header().emplace("Set-Cookie", "tstamp=" + now.FormatRFC3339Nano());
    ReplyOk(w);
    return;
  }
  std::optional<Cookie> cookie = req.GetCookie("tstamp");
  if (!cookie) {
    ReplyErr(w, base::Errorf("no timestamp cookie (%v)", req.Cookies()));
    return;
  }
  auto [sent, err] = base::Time::ParseRFC3339(cookie->value);
  if (err) {
    ReplyErr(w, err);
    return;
  }
  if (ping_allowed_) {
    if (base::Error err = ping_allowed_(req)) {
      Refused(req.remote_addr, base::Sprintf("Ping from %s refused: %v", req.remote_addr, err),
              core::FailureLevel(err));
      ReplyErr(w, err);
      return;
    }
  }
  if (ping_user_handler_) {
    // Time spent waiting for a serving thread is this server's, not the round trip's.
    const base::TimePoint arrived = req.arrived != base::TimePoint{} ? req.arrived : clock.Now();
    if (base::Error err = ping_user_handler_(base::Time::FromTimePoint(arrived).Sub(sent))) {
      ReplyErr(w, err);
      return;
    }
  }
  ReplyOk(w);
}

std::unique_ptr<Server> NewManagerServer(ManagerListener& l, ServerOptions options) {
  auto s = std::make_unique<Server>(std::move(options));
  Router& r = s->r();
  r.Handle("/volume/{id}", [&l](ResponseWriter& w, Request& q) {
     l.GetVolume(w, q);
   }).Methods({"GET"});
  r.Handle("/volume/{id}", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.DetachVolume(w, q);
   })).Methods({"DELETE"});
  // A reservation's holder and data are for the nodes only.
  r.Handle("/volume_pr/{id}", s->Checked([&l](ResponseWriter& w, Request& q) { l.PrRead(w, q); }))
      .Methods({"GET"})
      .Queries("requestor", "{node}");
  r.Handle("/volume_pr_lock/{id}", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.PrWriteLock(w, q);
   })).Methods({"POST"});
  r.Handle("/volume_pr_unlock/{id}", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.PrWriteUnlock(w, q);
   })).Methods({"POST"});
  r.Handle("/dump", [&l](ResponseWriter& w, Request& q) { l.Dump(w, q); }).Methods({"GET"});
  return s;
}

std::unique_ptr<Server> NewMonitorServer(MonitorListener& l, ServerOptions options) {
  auto s = std::make_unique<Server>(std::move(options));
  s->ping_user_handler_ = [&l](std::chrono::nanoseconds d) { return l.ResetWatchdog(d); };
  s->ping_allowed_ = [&l](const Request& q) { return l.PingAllowed(q); };
  Router& r = s->r();
  r.Handle("/stpg", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.STPG(w, q);
   })).Methods({"POST"});
  // The refresh applies what it reads.
  r.Handle("/volume/{id}", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.GetVolume(w, q);
   })).Methods({"GET"});
  r.Handle("/volume/{id}", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.UpdateVolume(w, q);
   })).Methods({"POST"});
  r.Handle("/volume_pr_invalidate/{id}", s->Checked([&l](ResponseWriter& w, Request& q) {
     l.PrInvalidateCache(w, q);
   })).Methods({"POST"});
  Server* raw = s.get();
  // The GET only hands out a timestamp; the POST resets the kernel target's watchdog.
  r.Handle("/", [raw](ResponseWriter& w, Request& q) { raw->PingHandler(w, q); }).Methods({"GET"});
  r.Handle("/", s->Checked([raw](ResponseWriter& w, Request& q) {
     raw->PingHandler(w, q);
   })).Methods({"POST"});
  return s;
}

}  // namespace rest
