#include "pkg/rest/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace rest {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string JsonQuote(const std::string& s) { return core::codec::Dump(core::Json(s)); }

// Why the connection being handed over on this thread cannot get a thread of its own; null
// while it can. Set only around an inline run of the connection's task, which then just closes
// the connection.
thread_local const char* unserved_reason = nullptr;

// One thread per connection: an idle kept-alive connection holds its thread, and a fixed pool
// would let the pinger's and the tool's idle connections starve the handlers.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(const ServerOptions& options) : options_(options) {}

  void enqueue(std::function<void()> fn) override {
    {
      base::MutexLock lock(mu_);
      ++active_;
    }
    // Kept outside the thread's function, which is lost when the thread cannot be made.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    std::function<void()> run = [this, task] {
      (*task)();
      Done();
    };
    try {
      std::thread t = options_.start_thread ? options_.start_thread(std::move(run))
                                            : std::thread(std::move(run));
      t.detach();
    } catch (const std::system_error& e) {
      // Out of threads (a task limit): this connection is closed unserved, the server goes on.
      unserved_reason = e.what();
      (*task)();
      unserved_reason = nullptr;
      Done();
    }
  }
  void shutdown() override {
    base::MutexLock lock(mu_);
    while (active_ != 0) idle_.Wait(mu_);
  }

 private:
  void Done() {
    base::MutexLock lock(mu_);
    if (--active_ == 0) idle_.SignalAll();
  }

  const ServerOptions& options_;
  base::Mutex mu_;
  base::CondVar idle_;
  int active_ ORV_GUARDED_BY(mu_) = 0;
};

void AddrOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

}  // namespace

// One accepted connection as the HTTP library's stream, with the server's time limits as
// deadlines of the request being served rather than per read.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int sock, const ServerOptions& options) : sock_(sock), options_(options) {}

  // Arms the limits of a request whose first bytes are waiting.
  void BeginRequest() {
    SteadyTime now = std::chrono::steady_clock::now();
    header_deadline_ = now + options_.read_header_timeout;
    read_deadline_ = now + options_.read_timeout;
    write_deadline_ = now + options_.read_timeout + options_.write_timeout;
    headers_done_ = false;
    header_match_ = 0;
  }

  // Ends the request without an answer: nothing more is read or written and the peer sees the
  // connection close.
  void Abandon() {
    abandoned_ = true;
    ::shutdown(sock_, SHUT_RDWR);
  }
  bool abandoned() const { return abandoned_; }

  bool is_readable() const override {
    return !abandoned_ && Wait(POLLIN, headers_done_ ? read_deadline_
                                                     : std::min(header_deadline_, read_deadline_));
  }
  bool is_writable() const override { return !abandoned_ && Wait(POLLOUT, write_deadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && !headers_done_) TrackHeaderEnd(ptr, static_cast<size_t>(n));
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrOf(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrOf(ss, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  bool Wait(short events, SteadyTime deadline) const {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r > 0) return true;
      if (r == 0) continue;  // re-check the deadline
      if (errno != EINTR) return false;
    }
  }

  // The write limit runs from the end of the request headers.
  void TrackHeaderEnd(const char* p, size_t n) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < n && !headers_done_; ++i) {
      if (p[i] == kEnd[header_match_]) {
        if (++header_match_ == 4) {
          headers_done_ = true;
          write_deadline_ = std::chrono::steady_clock::now() + options_.write_timeout;
        }
      } else {
        header_match_ = p[i] == '\r' ? 1 : 0;
      }
    }
  }

  const int sock_;
  const ServerOptions& options_;
  std::atomic<bool> abandoned_{false};
  SteadyTime header_deadline_{}, read_deadline_{}, write_deadline_{};
  bool headers_done_ = false;
  int header_match_ = 0;
};

namespace {
thread_local ConnStream* current_conn = nullptr;
}  // namespace

class Server::Impl : public httplib::Server {
 public:
  Impl(rest::Server& owner, const ServerOptions& options) : owner_(owner), options_(options) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    new_task_queue = [this] { return new ThreadPerConnection(options_); };
    // The library's default adds SO_REUSEPORT, which would let a second server share the port
    // silently instead of failing to listen.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      // "::" serves IPv4 too.
      int domain = 0;
      socklen_t len = sizeof(domain);
      if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
        int no = 0;
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
      }
    });
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res);
    };
    Get(".*", dispatch);
    Post(".*", dispatch);
    Put(".*", dispatch);
    Patch(".*", dispatch);
    Delete(".*", dispatch);
    Options(".*", dispatch);
  }

  ~Impl() override {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  base::Logger& Log() const { return options_.log ? *options_.log : core::Log(); }

  base::Result<int> Bind(const std::string& addr) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return {0, base::Errorf("listen tcp %s: address %s: missing port in address", addr, addr)};
    }
    std::string host = addr.substr(0, colon);
    std::string port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    bool port_ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') port_ok = false;
    }
    if (port_ok) port = std::stoi(port_text);
    if (!port_ok || port > 65535) {
      return {0, base::Errorf("listen tcp %s: invalid port %q", addr, port_text)};
    }
    int bound = 0;
    int e = 0;
    if (host.empty()) {
      // Every address: both families where the host has IPv6, IPv4 alone where it has not.
      bound = BindHost("::", port, e);
      if (bound == 0) bound = BindHost("0.0.0.0", port, e);
    } else {
      bound = BindHost(host, port, e);
    }
    if (bound == 0) {
      return {0, base::Errorf("listen tcp %s: %s", addr,
                              e != 0 ? std::string(strerror(e)) : std::string("bind failed"))};
    }
    // The library listens with a backlog of 5 compiled in: a burst of fresh connections (the
    // monitors after a failover, the reservation helper's one-request processes) would
    // overflow it and wait out connect time-outs.
    if (::listen(svr_sock_, SOMAXCONN) != 0) {
      e = errno;
      return {0, base::Errorf("listen tcp %s: %s", addr, std::string(strerror(e)))};
    }
    return {bound, nullptr};
  }

  // The bound port, or 0 with the failure's errno in e.
  int BindHost(const std::string& host, int port, int& e) {
    errno = 0;
    int bound = port;
    if (port == 0) {
      bound = bind_to_any_port(host);
      if (bound < 0) bound = 0;
    } else if (!bind_to_port(host, port)) {
      bound = 0;
    }
    e = errno;
    return bound;
  }

  void Serve() {
    serving_ = std::thread([this] {
      bool ok = listen_after_bind();
      if (!ok && !closing_) Log().Fatalf("server: Serve() error: %s", "accept failed");
      base::MutexLock lock(mu_);
      done_ = true;
      done_cv_.SignalAll();
    });
    // stop() is lost on a server that has not started its loop yet.
    while (!is_running()) {
      {
        base::MutexLock lock(mu_);
        if (done_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  base::Error Shutdown() {
    closing_ = true;
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
    stop();
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    base::MutexLock lock(mu_);
    while (!done_) {
      if (!done_cv_.WaitUntil(mu_, deadline) && !done_) {
        lock.Unlock();
        Log().Errorf("Failed to stop http server gracefully: %v", base::ErrDeadlineExceeded);
        return base::ErrDeadlineExceeded;
      }
    }
    return nullptr;
  }

  // Joins the serving task; waits for the requests still running.
  void Close() {
    if (!serving_.joinable()) return;
    if (!closing_) base::IgnoreError(Shutdown());  // Shutdown logs its own failure
    serving_.join();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (unserved_reason != nullptr) {
      std::string ip;
      int port = 0;
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      if (getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrOf(ss, ip, port);
      Log().Errorf("http: closing connection from %s:%d unserved: %s", ip, port, unserved_reason);
      ::close(sock);
      return false;
    }
    // Headers and body go out in separate writes; waiting to coalesce them costs every answer a
    // delayed acknowledgement.
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    ConnStream conn(sock, options_);
    bool ret = false;
    bool first = true;
    while (!closing_) {
      if (!WaitRequest(sock, first ? options_.read_header_timeout : options_.idle_timeout)) break;
      first = false;
      conn.BeginRequest();
      bool closed = false;
      current_conn = &conn;
      ret = process_request(conn, closing_.load(), closed, nullptr);
      current_conn = nullptr;
      if (!ret || closed || conn.abandoned()) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Waits for the next request on a kept-alive connection; false when it stays idle past the
  // limit, closes, or the server shuts down.
  bool WaitRequest(int sock, std::chrono::milliseconds limit) {
    SteadyTime deadline = std::chrono::steady_clock::now() + limit;
    while (!closing_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p[2] = {{sock, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(p, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count() + 1));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        // Data or an orderly close; a close makes the library's first read fail.
        return (p[0].revents & POLLIN) != 0;
      }
    }
    return false;
  }

  void Dispatch(const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    size_t q = hreq.target.find('?');
    if (q != std::string::npos) req.raw_query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    for (const auto& [k, v] : hreq.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace(k, v);
    }
    req.body = hreq.body;
    req.remote_addr = hreq.remote_addr + ":" + std::to_string(hreq.remote_port);
    req.local_addr = hreq.local_addr + ":" + std::to_string(hreq.local_port);

    ResponseWriter w;
    try {
      owner_.ServeHTTP(w, req);
    } catch (const base::BugPanic&) {
      // Bug has written its line; only this request ends.
      AbandonRequest(hres);
      return;
    } catch (const std::exception& e) {
      Log().Errorf("http: panic serving %s: %s", req.remote_addr, e.what());
      AbandonRequest(hres);
      return;
    }
    hres.status = w.status();
    std::string content_type;
    for (const auto& [k, v] : w.Header()) {
      if (CaseInsensitiveLess()(k, "Content-Type") || CaseInsensitiveLess()("Content-Type", k)) {
        hres.headers.emplace(k, v);
      } else {
        content_type = v;
      }
    }
    if (!w.body().empty()) {
      if (content_type.empty()) content_type = "text/plain; charset=utf-8";
      hres.set_content(w.body(), content_type.c_str());
    } else if (!content_type.empty()) {
      hres.headers.emplace("Content-Type", content_type);
    }
  }

  void AbandonRequest(httplib::Response& hres) {
    if (current_conn != nullptr) current_conn->Abandon();
    // Reached only when the connection could not be cut: close it after this answer.
    hres.status = 500;
    hres.set_header("Connection", "close");
  }

  rest::Server& owner_;
  const ServerOptions& options_;
  int wake_fd_ = -1;
  std::atomic<bool> closing_{false};
  std::thread serving_;
  base::Mutex mu_;
  base::CondVar done_cv_;
  bool done_ ORV_GUARDED_BY(mu_) = false;
};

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
    w.Write(page);
  };
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() {
  if (server_) server_->Close();
}

Router& Server::r() {
  if (!router_) router_ = std::make_unique<Router>();
  return *router_;
}

Server& Server::WithPrometheusHandler(Handler handler) {
  r().Handle("/metrics", std::move(handler));
  return *this;
}

void Server::ServeHTTP(ResponseWriter& w, Request& req) { r().ServeHTTP(w, req); }

base::Result<int> Server::Listen(const std::string& addr) {
  r();
  if (server_) return {0, base::NewError("http: Server already listening")};
  auto impl = std::make_unique<Impl>(*this, options_);
  impl->set_read_timeout(options_.read_timeout);
  impl->set_write_timeout(options_.write_timeout);
  impl->set_payload_max_length(options_.max_body_bytes);
  impl->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count());
  auto [port, err] = impl->Bind(addr);
  if (err) return {0, err};
  server_ = std::move(impl);
  server_->Serve();
  return {port, nullptr};
}

base::Error Server::Shutdown() {
  if (!server_) return base::NewError("http: Server not listening");
  return server_->Shutdown();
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
  if (ping_user_handler_) {
    ping_user_handler_(base::Time::FromTimePoint(clock.Now()).Sub(sent));
  }
  ReplyOk(w);
}

std::unique_ptr<Server> NewManagerServer(ManagerListener& l, ServerOptions options) {
  auto s = std::make_unique<Server>(std::move(options));
  Router& r = s->r();
  r.Handle("/volume/{id}", [&l](ResponseWriter& w, Request& q) {
     l.GetVolume(w, q);
   }).Methods({"GET"});
  r.Handle("/volume/{id}", [&l](ResponseWriter& w, Request& q) {
     l.DetachVolume(w, q);
   }).Methods({"DELETE"});
  r.Handle("/volume_pr/{id}", [&l](ResponseWriter& w, Request& q) { l.PrRead(w, q); })
      .Methods({"GET"})
      .Queries("requestor", "{node}");
  r.Handle("/volume_pr_lock/{id}", [&l](ResponseWriter& w, Request& q) {
     l.PrWriteLock(w, q);
   }).Methods({"POST"});
  r.Handle("/volume_pr_unlock/{id}", [&l](ResponseWriter& w, Request& q) {
     l.PrWriteUnlock(w, q);
   }).Methods({"POST"});
  r.Handle("/dump", [&l](ResponseWriter& w, Request& q) { l.Dump(w, q); }).Methods({"GET"});
  return s;
}

std::unique_ptr<Server> NewMonitorServer(MonitorListener& l, ServerOptions options) {
  auto s = std::make_unique<Server>(std::move(options));
  s->ping_user_handler_ = [&l](std::chrono::nanoseconds d) { l.Ping(d); };
  Router& r = s->r();
  r.Handle("/stpg", [&l](ResponseWriter& w, Request& q) { l.STPG(w, q); }).Methods({"POST"});
  r.Handle("/volume/{id}", [&l](ResponseWriter& w, Request& q) {
     l.GetVolume(w, q);
   }).Methods({"GET"});
  r.Handle("/volume/{id}", [&l](ResponseWriter& w, Request& q) {
     l.UpdateVolume(w, q);
   }).Methods({"POST"});
  r.Handle("/volume_pr_invalidate/{id}", [&l](ResponseWriter& w, Request& q) {
     l.PrInvalidateCache(w, q);
   }).Methods({"POST"});
  Server* raw = s.get();
  r.Handle("/", [raw](ResponseWriter& w, Request& q) {
     raw->PingHandler(w, q);
   }).Methods({"GET", "POST"});
  return s;
}

}  // namespace rest
