#include "pkg/rest/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/test_hook.h"
#include "pkg/core/log.h"
#include "pkg/rest/admission.h"
#include "pkg/rest/answer_room.h"
#include "pkg/rest/connection.h"
#include "pkg/rest/connection_table.h"
#include "pkg/rest/serving_pool.h"

namespace rest {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Before accepting again after running out of descriptors or memory, when no connection of ours
// can be closed to make room.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// While requests wait for answers to go out, how often the answers are looked at: one whose
// client took nothing since the last look is closed. Also how often a server at the connection
// bound whose connections are all busy looks again for a writer that stalled, and how often the
// newcomers that wait accepted are looked at again beside the changes that may free one.
constexpr std::chrono::milliseconds kStallCheck{500};
using admission::kFreeAnswerBytes;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The status line and headers of a handler's answer.
std::string AnswerHead(const ResponseWriter& w, size_t body_size, bool keep_alive, bool http10) {
  const int status = w.status();
  std::string reason = StatusText(status);
  if (reason.empty()) reason = "status code " + std::to_string(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  bool typed = false;
  for (const auto& [k, v] : w.Header()) {
    // The framing is the server's; a line break would end the header early.
    if (boost::beast::iequals(k, "Content-Length") ||
        boost::beast::iequals(k, "Transfer-Encoding") || boost::beast::iequals(k, "Connection") ||
        HasLineBreak(k) || HasLineBreak(v)) {
      continue;
    }
    typed = typed || boost::beast::iequals(k, "Content-Type");
    head += k + ": " + v + "\r\n";
  }
  if (!typed && body_size > 0) head += "Content-Type: text/plain; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// "ip:port" of an endpoint, "" when the socket has none.
std::string AddrOf(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// The descriptors left for the rest of the process: a quarter of the limit, at least 64.
int ConnectionCap(int wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return std::max(1, wanted);
  }
  const rlim_t reserve = std::max<rlim_t>(64, rl.rlim_cur / 4);
  const rlim_t room = rl.rlim_cur > reserve ? rl.rlim_cur - reserve : 1;
  return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(room, std::max(1, wanted))));
}

// A listening socket on host:port, or -1 with the failure's errno in e.
int Bind(const std::string& host, int port, int& e) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    e = gai == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      e = errno;
      continue;
    }
    // No SO_REUSEPORT: a second server must fail to listen, not share the port.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (ai->ai_family == AF_INET6) {
      // "::" serves IPv4 too.
      int no = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    // A burst of fresh connections (the monitors after a failover, the reservation helper's
    // one-request processes) waits in the queue while the server accepts.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      e = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// The memory for the requests being read and served (ServerOptions::max_buffered_bytes), taken
// in turn: nobody takes any while others wait for it. Thread-safe; under its lock it only posts.
class RequestRoom {
 public:
  explicit RequestRoom(size_t limit) : limit_(limit) {}

  // False when `c` waits its turn: Resume is posted to it once it has `n` bytes.
  bool Take(Connection& c, size_t n) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (waiters_.empty() && Fits(n)) {
      used_ += n;
      return true;
    }
    waiters_.push_back({c.weak_from_this(), &c, n});
    return false;
  }

  void Give(size_t n) ORV_EXCLUDES(mu_) {
    if (n == 0) return;
    base::MutexLock lock(mu_);
    used_ -= n;
    Grant();
  }

  // `c` waits no more.
  void Leave(Connection& c) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::erase_if(waiters_, [&c](const Waiter& w) { return w.raw == &c; });
    Grant();
  }

 private:
  struct Waiter {
    std::weak_ptr<Connection> conn;
    Connection* raw;
    size_t n;
  };

  bool Fits(size_t n) const ORV_REQUIRES(mu_) {
    return used_ == 0 || n <= limit_ - std::min(limit_, used_);
  }

  // Takes room for the waiters, in turn, as long as the next one fits.
  void Grant() ORV_REQUIRES(mu_) {
    while (!waiters_.empty()) {
      Waiter& w = waiters_.front();
      auto c = w.conn.lock();
      if (c == nullptr) {
        waiters_.pop_front();
        continue;
      }
      if (!Fits(w.n)) return;
      used_ += w.n;
      const size_t n = w.n;
      waiters_.pop_front();
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c), n] { c->Resume(n); });
    }
  }

  const size_t limit_;
  base::Mutex mu_;
  size_t used_ ORV_GUARDED_BY(mu_) = 0;
  std::deque<Waiter> waiters_ ORV_GUARDED_BY(mu_);
};

}  // namespace

// The wiring: the acceptor and the server's timers on one strand, the I/O threads, the shared
// room for requests, and the three parts that hold the rest, each with its own lock (lock order:
// the connection table's, the serving pool's, the answer room's; Impl holds none of them while
// calling another).
class HttpServer::Impl final : public ConnectionHost {
 public:
  Impl(const ServerOptions& options, Handler handler, RouteOf route_of)
      : options_(options),
        handler_(std::move(handler)),
        route_of_(std::move(route_of)),
        requests_(options.max_buffered_bytes),
        answers_(options.max_answer_bytes),
        pool_(
            options, answers_, log(), [this](Job job) { Serve(std::move(job)); },
            [this] { asio::post(accept_strand_, [this] { ArmStallCheck(); }); }),
        table_(pool_, options.members, clock(), options.read_header_timeout,
               [this] { asio::post(accept_strand_, [this] { Accept(); }); }),
        acceptor_(accept_strand_),
        retry_timer_(accept_strand_),
        stall_timer_(accept_strand_),
        stall_retry_(accept_strand_),
        waiting_timer_(accept_strand_) {}

  ~Impl() { Close(); }

  const ServerOptions& options() const override { return options_; }
  base::Logger& log() const { return options_.log ? *options_.log : core::Log(); }
  base::Clock& clock() const override {
    return options_.clock ? *options_.clock : base::SystemClock();
  }

  base::Result<int> Listen(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return {0, base::Errorf("listen tcp %s: address %s: missing port in address", addr, addr)};
    }
    std::string host = addr.substr(0, colon);
    const std::string port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    bool port_ok = !port_text.empty() && port_text.size() <= 5 &&
                   std::all_of(port_text.begin(), port_text.end(),
                               [](char c) { return c >= '0' && c <= '9'; });
    const int port = port_ok ? std::stoi(port_text) : 0;
    if (!port_ok || port > 65535) {
      return {0, base::Errorf("listen tcp %s: invalid port %q", addr, port_text)};
    }
    int e = 0;
    int fd = -1;
    if (host.empty()) {
      // Every address: both families where the host has IPv6, IPv4 alone where it has not.
      fd = Bind("::", port, e);
      if (fd < 0) fd = Bind("0.0.0.0", port, e);
    } else {
      fd = Bind(host, port, e);
    }
    if (fd < 0) {
      return {0, base::Errorf("listen tcp %s: %s", addr,
                              e != 0 ? std::string(strerror(e)) : std::string("bind failed"))};
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int bound = ss.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    error_code ec;
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return {0, base::Errorf("listen tcp %s: %s", addr, ec.message())};
    }
    table_.SetBound(ConnectionCap(options_.max_connections));
    asio::post(accept_strand_, [this] { Accept(); });
    for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
      io_threads_.emplace_back([this] { RunIO(); });
    }
    listening_ = true;
    return {bound, nullptr};
  }

  base::Error Shutdown() {
    if (!listening_) return base::NewError("http: Server not listening");
    asio::post(accept_strand_, [this] { StopServing(); });
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    table_.MarkShut();
    if (!table_.WaitDone(deadline)) {
      log().Errorf("Failed to stop http server gracefully: %v", base::ErrDeadlineExceeded);
      return base::ErrDeadlineExceeded;
    }
    return nullptr;
  }

  // Ends everything: no answer is waited for, only the handlers still running.
  void Close() {
    if (!listening_) return;
    if (!table_.shut()) base::IgnoreError(Shutdown());  // Shutdown logs its own failure
    io_.stop();
    for (auto& t : io_threads_) t.join();
    io_threads_.clear();
    // The I/O threads are gone: this thread is the only one that runs the connections now.
    for (auto& c : table_.TakeWaiting()) c->Close();
    for (auto& c : table_.All()) c->Close();
    error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
    stall_timer_.cancel();
    stall_retry_.cancel();
    waiting_timer_.cancel();
    pool_.Stop();
    // What the handlers handed back meanwhile, and the cancelled operations, let go of their
    // connections.
    io_.restart();
    io_.poll();
    listening_ = false;
  }

  // ------------------------------------------------------------------------------------------
  // What the connections ask (ConnectionHost).

  bool TakeRoom(Connection& c, size_t n) override { return requests_.Take(c, n); }
  void GiveRoom(size_t n) override { requests_.Give(n); }
  void LeaveRoomQueue(Connection& c) override { requests_.Leave(c); }

  void AnswerDone(Connection& c, size_t room) override {
    if (answers_.Done(c, room)) pool_.Wake();
  }

  void SetIdle(Connection& c, bool idle) override { table_.SetIdle(c, idle); }
  void SetBusy(Connection& c, bool busy) override { table_.SetBusy(c, busy); }

  void Refused(Connection& c, int status) override {
    if (options_.refused) options_.refused(c.remote(), status);
  }

  void Closed(Connection& c) override {
    std::shared_ptr<Connection> last = table_.Remove(c);
    if (last == nullptr) return;
    // Shed while its request waited: the request goes now, not when a thread looks at the queue
    // (its body's room was given back as the connection closed).
    std::vector<Job> dropped;
    if (c.shed()) dropped = pool_.DropOf(c);
    // The table's reference may be the last: let it go after the caller returns.
    asio::post(c.executor(), [last = std::move(last), dropped = std::move(dropped)] {});
  }

  void Submit(Job job) override {
    // What the server knows, never what the client made up: its size is remembered by it.
    job.route = route_of_ ? route_of_(job.req) : std::optional<size_t>(0);
    job.member = table_.Member(*job.conn);
    pool_.Submit(std::move(job));
  }

 private:
  void RunIO() {
    pthread_setname_np(pthread_self(), "http-io");
    try {
      io_.run();
    } catch (const std::exception& e) {
      log().Fatalf("server: Serve() error: %s", e.what());
    }
  }

  // ------------------------------------------------------------------------------------------
  // Accepting, on the acceptor's strand.

  // Accepts the next connection, once there is room for it or one can be made.
  void Accept() {
    if (accept_pending_) return;
    switch (table_.MayAccept()) {
      case ConnectionTable::Accepting::kClosing:
        return;
      case ConnectionTable::Accepting::kPaused:
        // A writer whose client stops taking its answer, or an unknown peer's answer that
        // begins, may be shed: looked for every kStallCheck meanwhile.
        stall_retry_.expires_after(kStallCheck);
        stall_retry_.async_wait([this](error_code timer_ec) {
          if (!timer_ec && table_.Unpause()) Accept();
        });
        return;
      case ConnectionTable::Accepting::kGo:
        break;
    }
    accept_pending_ = true;
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket sock) {
      OnAccept(ec, std::move(sock));
    });
  }

  void OnAccept(error_code ec, tcp::socket sock) {
    accept_pending_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors or memory for now: an idle connection makes room, and its closing
        // accepts again; time does where none is ours to close.
        if (table_.closing()) return;
        if (std::shared_ptr<Connection> idle = table_.PauseForIdle()) {
          Connection::CloseOn(std::move(idle));
          return;
        }
        ORV_TEST_HOOK("rest.server.accept_paused");
        retry_timer_.expires_after(kAcceptRetry);
        retry_timer_.async_wait([this](error_code timer_ec) {
          if (!timer_ec) Accept();
        });
        return;
      }
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
          ec == asio::error::interrupted || ec == asio::error::try_again) {
        Accept();  // that connection only
        return;
      }
      if (table_.closing()) return;
      log().Fatalf("server: Serve() error: %s", ec.message());
    }
    ORV_TEST_HOOK("rest.server.accepted");
    std::string remote, local;
    {
      error_code e;
      auto r = sock.remote_endpoint(e);
      if (!e) remote = AddrOf(r);
      auto l = sock.local_endpoint(e);
      if (!e) local = AddrOf(l);
    }
    auto c =
        std::make_shared<Connection>(*this, std::move(sock), std::move(remote), std::move(local));
    switch (table_.Admit(c)) {
      case ConnectionTable::Admitted::kClosing:
        return;
      case ConnectionTable::Admitted::kWaits:
        WatchWaiting();
        break;
      case ConnectionTable::Admitted::kStarted:
        break;
    }
    Accept();
  }

  // While newcomers wait: looks again every kStallCheck (a writer may have stalled meanwhile),
  // and closes those that waited as long as a new connection has for its first byte.
  void WatchWaiting() {
    if (watching_waiting_) return;
    watching_waiting_ = true;
    waiting_timer_.expires_after(kStallCheck);
    waiting_timer_.async_wait([this](error_code ec) {
      watching_waiting_ = false;
      if (ec || table_.closing()) return;
      const bool more = table_.LookAtWaiting();
      ORV_TEST_HOOK("rest.server.waiting_looked");
      if (more) WatchWaiting();
    });
  }

  // ------------------------------------------------------------------------------------------
  // The check of stalled answers, on the acceptor's strand, while requests wait for room.

  void ArmStallCheck() {
    stall_timer_.expires_after(kStallCheck);
    stall_timer_.async_wait([this](error_code ec) {
      if (!ec) CheckStalls();
    });
  }

  void CheckStalls() {
    if (!pool_.StallCheckGoesOn()) return;
    for (auto& c : answers_.Stalled()) Connection::CloseOn(std::move(c));
    ArmStallCheck();
  }

  // Shutdown, on the acceptor's strand: no new connections, and none kept that is not being
  // served.
  void StopServing() {
    table_.Close();
    error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
    stall_retry_.cancel();
    waiting_timer_.cancel();
    for (auto& c : table_.TakeWaiting()) Connection::CloseOn(std::move(c));
    for (auto& c : table_.All()) {
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c)] { c->Stop(); });
    }
    // What waits for a thread is closed unserved, as a waiting connection is.
    for (Job& job : pool_.DropAll()) Connection::CloseOn(std::move(job.conn));
    table_.StoppedServing();
  }

  // ------------------------------------------------------------------------------------------
  // On a serving thread: runs the handler and hands the answer to the connection to write.
  void Serve(Job job) {
    ResponseWriter w;
    bool abandoned = false;
    try {
      handler_(w, job.req);
    } catch (const base::BugPanic&) {
      abandoned = true;  // Bug has written its line; only this request ends
    } catch (const std::exception& e) {
      log().Errorf("http: panic serving %s: %s", job.req.remote_addr, e.what());
      abandoned = true;
    }
    // The body's room is given back when the answer is out; its memory goes now.
    std::string().swap(job.req.body);
    Answer a;
    std::optional<size_t> size;
    if (!abandoned) {
      a.body = w.TakeBody();
      a.head = AnswerHead(w, a.body.size(), job.keep_alive, job.http10);
      // A HEAD's body was made all the same: the route's next answers are as large.
      size = a.head.size() + a.body.size();
      if (job.head) a.body.clear();
      const size_t kept = a.head.size() + a.body.size();
      a.room = kept > kFreeAnswerBytes ? kept : 0;
    }
    // Before the connection has the answer, which gives its room back once out.
    if (answers_.Settle(job, a.room, size)) pool_.Wake();
    a.keep_alive = job.keep_alive;
    auto ex = job.conn->executor();
    asio::post(ex, [conn = std::move(job.conn), a = std::move(a), abandoned]() mutable {
      if (abandoned) {
        conn->Abandon();
      } else {
        conn->OnAnswer(std::move(a));
      }
    });
  }

  const ServerOptions& options_;
  const Handler handler_;
  const RouteOf route_of_;
  asio::io_context io_{std::max(1, options_.io_threads)};
  // The I/O threads run until the release, also while no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> io_work_{io_.get_executor()};
  // The acceptor and the server's timers.
  asio::strand<asio::io_context::executor_type> accept_strand_{io_.get_executor()};
  RequestRoom requests_;
  AnswerRoom answers_;
  ServingPool pool_;
  ConnectionTable table_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_, stall_timer_, stall_retry_, waiting_timer_;
  bool accept_pending_ = false;    // an accept is in flight (on the acceptor's strand)
  bool watching_waiting_ = false;  // waiting_timer_ is set (on the acceptor's strand)
  std::vector<std::thread> io_threads_;
  bool listening_ = false;
};

HttpServer::HttpServer(const ServerOptions& options, Handler handler, RouteOf route_of)
    : impl_(std::make_unique<Impl>(options, std::move(handler), std::move(route_of))) {}
HttpServer::~HttpServer() = default;
base::Result<int> HttpServer::Listen(const std::string& addr) { return impl_->Listen(addr); }
base::Error HttpServer::Shutdown() { return impl_->Shutdown(); }

}  // namespace rest
