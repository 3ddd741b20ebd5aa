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
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/test_hook.h"
#include "pkg/core/log.h"
#include "pkg/rest/admission.h"
#include "pkg/rest/connection.h"
#include "pkg/rest/members.h"

namespace rest {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Before accepting again after running out of descriptors or memory, when no connection of ours
// can be closed to make room.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// An answer no larger takes nothing from the shared room for answers; a larger one takes its
// whole size.
constexpr size_t kFreeAnswerBytes = 64 << 10;
// While requests wait for answers to go out, how often the answers are looked at: one whose
// client took nothing since the last look is closed. Also how often a server at the connection
// bound whose connections are all busy looks again for a writer that stalled.
constexpr std::chrono::milliseconds kStallCheck{500};
// Newcomers of unknown peers that wait, accepted, for a connection to shed (the rest are closed),
// and how often they are looked at again beside the changes that may free one.
constexpr size_t kMostWaiting = 16;
// How long a route's first answer is made alone: one whose handler takes longer (it waits for a
// lock, a store) holds its route's other requests back no longer.
constexpr std::chrono::milliseconds kUnseenAlone{250};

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

}  // namespace

class HttpServer::Impl final : public ConnectionHost {
 public:
  Impl(const ServerOptions& options, Handler handler, RouteOf route_of)
      : options_(options),
        handler_(std::move(handler)),
        route_of_(std::move(route_of)),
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
    {
      base::MutexLock lock(mu_);
      max_connections_ = ConnectionCap(options_.max_connections);
    }
    asio::post(accept_strand_, [this] { Accept(); });
    for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
      io_threads_.emplace_back([this] { RunIO(); });
    }
    listening_ = true;
    return {bound, nullptr};
  }

  base::Error Shutdown() ORV_EXCLUDES(mu_) {
    if (!listening_) return base::NewError("http: Server not listening");
    asio::post(accept_strand_, [this] { StopServing(); });
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    base::MutexLock lock(mu_);
    shut_ = true;
    while (busy_ != 0 || !stopped_serving_) {
      if (!changed_.WaitUntil(mu_, deadline) && (busy_ != 0 || !stopped_serving_)) {
        lock.Unlock();
        log().Errorf("Failed to stop http server gracefully: %v", base::ErrDeadlineExceeded);
        return base::ErrDeadlineExceeded;
      }
    }
    return nullptr;
  }

  // Ends everything: no answer is waited for, only the handlers still running.
  void Close() {
    if (!listening_) return;
    bool shut;
    {
      base::MutexLock lock(mu_);
      shut = shut_;
    }
    if (!shut) base::IgnoreError(Shutdown());  // Shutdown logs its own failure
    io_.stop();
    for (auto& t : io_threads_) t.join();
    io_threads_.clear();
    // The I/O threads are gone: this thread is the only one that runs the connections now.
    for (auto& c : TakeWaiting()) c->Close();
    for (auto& c : AllConnections()) c->Close();
    error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
    stall_timer_.cancel();
    stall_retry_.cancel();
    waiting_timer_.cancel();
    StopThreads();
    // What the handlers handed back meanwhile, and the cancelled operations, let go of their
    // connections.
    io_.restart();
    io_.poll();
    listening_ = false;
  }

  // ------------------------------------------------------------------------------------------
  // What the connections ask (ConnectionHost).

  bool TakeRoom(Connection& c, size_t n) override ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // In turn: nobody takes room while others wait for it.
    if (room_waiters_.empty() && Fits(n)) {
      room_used_ += n;
      return true;
    }
    room_waiters_.push_back({c.weak_from_this(), &c, n});
    return false;
  }

  void GiveRoom(size_t n) override ORV_EXCLUDES(mu_) {
    if (n == 0) return;
    base::MutexLock lock(mu_);
    room_used_ -= n;
    GrantRoom();
  }

  void LeaveRoomQueue(Connection& c) override ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::erase_if(room_waiters_, [&c](const RoomWaiter& w) { return w.raw == &c; });
    GrantRoom();
  }

  void AnswerDone(Connection& c, size_t room) override ORV_EXCLUDES(threads_mu_) {
    base::MutexLock lock(threads_mu_);
    answers_.erase(&c);
    if (room == 0) return;
    answer_used_ -= room;
    auto it = peer_answers_.find(c.peer());
    if (it != peer_answers_.end() && (it->second -= room) == 0) peer_answers_.erase(it);
    if (!queue_.empty()) work_.SignalAll();
  }

  void SetIdle(Connection& c, bool idle) override ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = conns_.find(&c);
    if (it == conns_.end()) return;
    Entry& e = it->second;
    if (e.listed_idle) {
      idle_.erase(e.idle_at);
      e.listed_idle = false;
    }
    if (idle) {
      e.idle_at = idle_.insert(idle_.end(), &c);
      e.listed_idle = true;
      AdmitWaiting();
    }
  }

  void SetBusy(Connection& c, bool busy) override ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = conns_.find(&c);
    if (it != conns_.end()) it->second.busy = busy;
    busy_ += busy ? 1 : -1;
    if (busy_ == 0) changed_.SignalAll();
    if (!busy) {
      ResumeAccept();
      AdmitWaiting();
    }
  }

  void Refused(Connection& c, int status) override {
    if (options_.refused) options_.refused(c.remote(), status);
  }

  void Closed(Connection& c) override ORV_EXCLUDES(mu_, threads_mu_) {
    std::shared_ptr<Connection> last;
    {
      base::MutexLock lock(mu_);
      auto it = conns_.find(&c);
      if (it == conns_.end()) return;
      Entry& e = it->second;
      if (e.listed_idle) idle_.erase(e.idle_at);
      Peer& p = peers_[c.peer()];
      p.conns.erase(e.peer_at);
      if (p.conns.empty()) peers_.erase(c.peer());
      last = std::move(e.conn);
      conns_.erase(it);
      ResumeAccept();
      AdmitWaiting();
    }
    // Shed while its request waited: the request goes now, not when a thread looks at the queue
    // (its body's room was given back as the connection closed).
    std::vector<Job> dropped;
    if (c.shed()) {
      base::MutexLock lock(threads_mu_);
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->conn.get() != &c) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      }
    }
    // The table's reference may be the last: let it go after the caller returns.
    asio::post(c.executor(), [last = std::move(last), dropped = std::move(dropped)] {});
  }

  // ------------------------------------------------------------------------------------------
  // The serving threads: made as requests find none free, up to max_threads, and ended after
  // idle_thread_timeout without work; requests beyond them queue without a thread, and so do
  // requests while answers hold their room.

  void Submit(Job job) override ORV_EXCLUDES(threads_mu_) {
    // What the server knows, never what the client made up: its size is remembered by it.
    job.route = route_of_ ? route_of_(job.req) : std::optional<size_t>(0);
    job.member = Member(*job.conn);
    bool start = false;
    {
      base::MutexLock lock(threads_mu_);
      if (threads_closing_) return;
#if ORV_TEST_HOOKS_ENABLED
      const std::string waits = "rest.server.request_waits " + job.req.method + " " + job.req.path;
#endif
      if (WaitsForRoom(job)) WatchStalls();
      job.conn->Queued();
      queue_.push_back(std::move(job));
      const bool more = queue_.size() > static_cast<size_t>(idle_threads_);
      if (!more || threads_ >= options_.max_threads) {
        work_.Signal();
        lock.Unlock();
        if (more) {
          ORV_TEST_HOOK("rest.server.request_waits");
          // Keyed by the request, for a test that waits for its own.
          ORV_TEST_HOOK(waits);
        }
        return;
      }
      ++threads_;
      start = true;
    }
    if (!start) return;
    std::string why;
    try {
      std::function<void()> run = [this] { Work(); };
      std::thread t = options_.start_thread ? options_.start_thread(std::move(run))
                                            : std::thread(std::move(run));
      t.detach();
      return;
    } catch (const std::system_error& e) {
      why = e.what();
    }
    // Out of threads (a task limit): the threads there are serve the request; without any,
    // what waits is closed unserved and the server goes on.
    std::deque<Job> unserved;
    {
      base::MutexLock lock(threads_mu_);
      if (--threads_ == 0) {
        unserved.swap(queue_);
        threads_done_.SignalAll();
      }
    }
    for (Job& u : unserved) {
      log().Errorf("http: closing connection from %s unserved: %s", u.req.remote_addr, why);
      CloseOn(std::move(u.conn));
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::list<Connection*>::iterator idle_at, peer_at;
    bool listed_idle = false;
    bool busy = false;
  };
  struct Peer {
    std::list<Connection*> conns;  // oldest first
  };
  struct RoomWaiter {
    std::weak_ptr<Connection> conn;
    Connection* raw;
    size_t n;
  };

  // Accepts again when it paused with every connection busy. Posted: it runs on the acceptor's
  // strand.
  void ResumeAccept() ORV_REQUIRES(mu_) {
    if (!accept_paused_ || closing_) return;
    accept_paused_ = false;
    asio::post(accept_strand_, [this] { Accept(); });
  }

  // Runs Close on the connection's strand.
  static void CloseOn(std::shared_ptr<Connection> c) {
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c)] { c->Close(); });
  }

  std::vector<std::shared_ptr<Connection>> TakeWaiting() ORV_EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Connection>> all;
    base::MutexLock lock(mu_);
    for (auto& w : waiting_) all.push_back(std::move(w.conn));
    waiting_.clear();
    return all;
  }

  std::vector<std::shared_ptr<Connection>> AllConnections() ORV_EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Connection>> all;
    base::MutexLock lock(mu_);
    for (auto& [raw, e] : conns_) all.push_back(e.conn);
    return all;
  }

  // The descriptors left for the rest of the process: a quarter of the limit, at least 64.
  static int ConnectionCap(int wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
      return std::max(1, wanted);
    }
    const rlim_t reserve = std::max<rlim_t>(64, rl.rlim_cur / 4);
    const rlim_t room = rl.rlim_cur > reserve ? rl.rlim_cur - reserve : 1;
    return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(room, std::max(1, wanted))));
  }

  // A listening socket on host:port, or -1 with the failure's errno in e.
  static int Bind(const std::string& host, int port, int& e) {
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
  void Accept() ORV_EXCLUDES(mu_) {
    if (accept_pending_) return;
    {
      base::MutexLock lock(mu_);
      if (closing_) return;
      // Nothing could be shed even for a member (every connection is in a handler, or a
      // member's answer goes out): the newcomers wait in the listen queue. A connection that
      // stops being served or closes resumes accepting, and so does a writer whose client stops
      // taking its answer or an unknown peer's answer that begins: looked for every kStallCheck
      // meanwhile.
      if (static_cast<int>(conns_.size()) >= max_connections_ &&
          admission::NothingToShed(Loads(nullptr))) {
        accept_paused_ = true;
        stall_retry_.expires_after(kStallCheck);
        stall_retry_.async_wait([this](error_code timer_ec) {
          if (timer_ec) return;
          {
            base::MutexLock lock(mu_);
            if (!accept_paused_) return;
            accept_paused_ = false;
          }
          Accept();
        });
        return;
      }
    }
    accept_pending_ = true;
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket sock) {
      OnAccept(ec, std::move(sock));
    });
  }

  void OnAccept(error_code ec, tcp::socket sock) ORV_EXCLUDES(mu_) {
    accept_pending_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors or memory for now: an idle connection makes room, and its closing
        // accepts again; time does where none is ours to close.
        std::shared_ptr<Connection> idle;
        {
          base::MutexLock lock(mu_);
          if (closing_) return;
          if (!idle_.empty()) {
            idle = conns_[idle_.front()].conn;
            accept_paused_ = true;
          }
        }
        if (idle) {
          CloseOn(std::move(idle));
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
      {
        base::MutexLock lock(mu_);
        if (closing_) return;
      }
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
    std::shared_ptr<Connection> victim;
    bool waits = false;
    {
      base::MutexLock lock(mu_);
      if (closing_) return;
      // Behind the unknown peers' newcomers that wait already.
      if (!waiting_.empty() && !Member(*c) && waiting_.size() < kMostWaiting) {
        waiting_.push_back({c, clock().SteadyNow()});
        AdmitWaiting();
        waits = true;
      } else {
        Enter(c);
        if (static_cast<int>(conns_.size()) > max_connections_) victim = Victim(*c);
        if (victim == c && !Member(*c) && waiting_.size() < kMostWaiting) {
          // Nothing to shed for it now: it waits, as it would unaccepted, while members'
          // newcomers are still accepted.
          Leave(*c);
          waiting_.push_back({c, clock().SteadyNow()});
          victim = nullptr;
          waits = true;
        }
      }
    }
    if (waits) {
      WatchWaiting();
    } else {
      if (victim != c) asio::post(c->executor(), [c] { c->Start(); });
      if (victim) CloseOn(std::move(victim));
    }
    Accept();
  }

  bool Member(const Connection& c) const {
    return options_.members != nullptr && options_.members->Snapshot()->contains(c.peer());
  }

  // Into the table of connections, and out of it.
  void Enter(const std::shared_ptr<Connection>& c) ORV_REQUIRES(mu_) {
    Entry& e = conns_[c.get()];
    e.conn = c;
    Peer& p = peers_[c->peer()];
    e.peer_at = p.conns.insert(p.conns.end(), c.get());
  }
  void Leave(Connection& c) ORV_REQUIRES(mu_) {
    auto it = conns_.find(&c);
    if (it == conns_.end()) return;
    Peer& p = peers_[c.peer()];
    p.conns.erase(it->second.peer_at);
    if (p.conns.empty()) peers_.erase(c.peer());
    conns_.erase(it);
  }

  // Starts the waiting newcomers, in turn, as long as there is room or a connection to shed for
  // the next one.
  void AdmitWaiting() ORV_REQUIRES(mu_) {
    while (!waiting_.empty() && !closing_) {
      std::shared_ptr<Connection> c = waiting_.front().conn;
      Enter(c);
      std::shared_ptr<Connection> victim;
      if (static_cast<int>(conns_.size()) > max_connections_) victim = Victim(*c);
      if (victim == c) {
        Leave(*c);
        return;
      }
      waiting_.pop_front();
      asio::post(c->executor(), [c] { c->Start(); });
      if (victim) CloseOn(std::move(victim));
    }
  }

  // While newcomers wait: looks again every kStallCheck (a writer may have stalled meanwhile),
  // and closes those that waited as long as a new connection has for its first byte.
  void WatchWaiting() {
    if (watching_waiting_) return;
    watching_waiting_ = true;
    waiting_timer_.expires_after(kStallCheck);
    waiting_timer_.async_wait([this](error_code ec) {
      watching_waiting_ = false;
      if (ec) return;
      std::vector<std::shared_ptr<Connection>> expired;
      bool more;
      {
        base::MutexLock lock(mu_);
        if (closing_) return;
        const auto since = clock().SteadyNow() - options_.read_header_timeout;
        while (!waiting_.empty() && waiting_.front().since <= since) {
          expired.push_back(std::move(waiting_.front().conn));
          waiting_.pop_front();
        }
        AdmitWaiting();
        more = !waiting_.empty();
      }
      for (auto& c : expired) CloseOn(std::move(c));
      ORV_TEST_HOOK("rest.server.waiting_looked");
      if (more) WatchWaiting();
    });
  }

  // What a connection does, as the shedding sees it.
  enum class Activity { kIdle, kStalled, kReading, kWriting, kQueued, kServed };
  Activity ActivityOf(const Entry& e, std::chrono::steady_clock::time_point stalled_since) const {
    if (e.listed_idle) return Activity::kIdle;
    if (!e.busy) return Activity::kReading;
    if (e.conn->StalledSince(stalled_since)) return Activity::kStalled;
    if (e.conn->writing()) return Activity::kWriting;
    return e.conn->queued() ? Activity::kQueued : Activity::kServed;
  }

  std::chrono::steady_clock::time_point StalledSince() const {
    return clock().SteadyNow() - admission::kStallAfter;
  }

  // The peers' connections by what they do, all but `except`.
  std::map<std::string, admission::PeerLoad> Loads(const Connection* except) ORV_REQUIRES(mu_) {
    std::map<std::string, admission::PeerLoad> loads;
    const auto stalled_since = StalledSince();
    std::shared_ptr<const ClusterMembers::Addresses> members;
    if (options_.members != nullptr) members = options_.members->Snapshot();
    for (const auto& [raw, e] : conns_) {
      if (raw == except) continue;
      auto [it, fresh] = loads.try_emplace(raw->peer());
      admission::PeerLoad& l = it->second;
      if (fresh) l.member = members != nullptr && members->contains(raw->peer());
      switch (ActivityOf(e, stalled_since)) {
        case Activity::kIdle:
          ++l.idle;
          break;
        case Activity::kStalled:
          ++l.stalled;
          break;
        case Activity::kReading:
          ++l.reading;
          break;
        case Activity::kWriting:
          ++l.writing;
          break;
        case Activity::kQueued:
          ++l.queued;
          break;
        case Activity::kServed:
          ++l.served;
          break;
      }
    }
    return loads;
  }

  // The connection to close for the newcomer `c` at the connection bound (admission.h).
  std::shared_ptr<Connection> Victim(Connection& c) ORV_REQUIRES(mu_) {
    auto loads = Loads(&c);
    const admission::Shed shed = admission::ChooseShed(c.peer(), Member(c), loads);
    Activity want = Activity::kIdle;
    switch (shed.kind) {
      case admission::Shed::kNewcomer:
        return conns_[&c].conn;
      case admission::Shed::kIdle:
        want = Activity::kIdle;
        break;
      case admission::Shed::kStalled:
        want = Activity::kStalled;
        break;
      case admission::Shed::kReading:
        want = Activity::kReading;
        break;
      case admission::Shed::kWriting:
        want = Activity::kWriting;
        break;
      case admission::Shed::kQueued:
        want = Activity::kQueued;
        break;
    }
    const auto stalled_since = StalledSince();
    auto p = peers_.find(shed.peer);
    if (p != peers_.end()) {
      Connection* pick = nullptr;
      for (Connection* o : p->second.conns) {  // oldest first
        if (o == &c || ActivityOf(conns_[o], stalled_since) != want) continue;
        // Unless a serving thread took its request meanwhile.
        if (want == Activity::kQueued && !o->ClaimForShedding()) continue;
        if (want != Activity::kWriting) return conns_[o].conn;
        // The writer whose client keeps up least.
        if (pick == nullptr || o->progress() < pick->progress()) pick = o;
      }
      if (pick != nullptr) return conns_[pick].conn;
    }
    // Only when a connection changed since it was counted: the newcomer.
    return conns_[&c].conn;
  }

  // Shutdown, on the acceptor's strand: no new connections, and none kept that is not being
  // served.
  void StopServing() ORV_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      closing_ = true;
    }
    error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
    stall_retry_.cancel();
    waiting_timer_.cancel();
    for (auto& c : TakeWaiting()) CloseOn(std::move(c));
    for (auto& c : AllConnections()) {
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c)] { c->Stop(); });
    }
    // What waits for a thread is closed unserved, as a waiting connection is.
    for (Job& job : DropQueued()) CloseOn(std::move(job.conn));
    base::MutexLock lock(mu_);
    stopped_serving_ = true;
    changed_.SignalAll();
  }

  // ------------------------------------------------------------------------------------------
  // The shared room for requests.

  bool Fits(size_t n) const ORV_REQUIRES(mu_) {
    return room_used_ == 0 ||
           n <= options_.max_buffered_bytes - std::min(options_.max_buffered_bytes, room_used_);
  }

  // Takes room for the waiters, in turn, as long as the next one fits.
  void GrantRoom() ORV_REQUIRES(mu_) {
    while (!room_waiters_.empty()) {
      RoomWaiter& w = room_waiters_.front();
      auto c = w.conn.lock();
      if (c == nullptr) {
        room_waiters_.pop_front();
        continue;
      }
      if (!Fits(w.n)) return;
      room_used_ += w.n;
      const size_t n = w.n;
      room_waiters_.pop_front();
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c), n] { c->Resume(n); });
    }
  }

  // ------------------------------------------------------------------------------------------
  // The room for answers, and the requests that wait for it.

  size_t PeerShare() const { return std::max<size_t>(1, options_.max_answer_bytes / 4); }

  // The room a request's answer is expected to take: its route's last answer's (0 when small);
  // none when the route was not seen. A request no route serves is answered a few bytes.
  std::optional<size_t> Need(const Job& j) const ORV_REQUIRES(threads_mu_) {
    if (!j.route) return 0;
    auto it = route_sizes_.find(*j.route);
    if (it == route_sizes_.end()) return std::nullopt;
    return it->second > kFreeAnswerBytes ? it->second : 0;
  }

  admission::AnswerRoom RoomFor(const Job& j) const ORV_REQUIRES(threads_mu_) {
    auto it = peer_answers_.find(j.conn->peer());
    return {.limit = options_.max_answer_bytes,
            .used = answer_used_,
            .peer_limit = PeerShare(),
            .peer_used = it == peer_answers_.end() ? 0 : it->second,
            .unknown_making = UnseenAlone(j.route) ? 1 : 0,
            .member = j.member};
  }

  // The first answer of an unseen route is being made, for less than kUnseenAlone.
  bool UnseenAlone(std::optional<size_t> route) const ORV_REQUIRES(threads_mu_) {
    if (!route) return false;
    auto it = unseen_making_.find(*route);
    return it != unseen_making_.end() &&
           std::chrono::steady_clock::now() - it->second < kUnseenAlone;
  }

  // How long a serving thread may wait before an unseen route's first answer stops holding its
  // route's other requests back.
  std::chrono::milliseconds UnseenWait() const ORV_REQUIRES(threads_mu_) {
    auto wait = options_.idle_thread_timeout;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [route, since] : unseen_making_) {
      if (now - since >= kUnseenAlone) continue;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(since + kUnseenAlone - now));
    }
    return wait;
  }

  // A request that waits for answers to go out (not for another unseen route's answer).
  bool WaitsForRoom(const Job& j) const ORV_REQUIRES(threads_mu_) {
    admission::AnswerRoom room = RoomFor(j);
    room.unknown_making = 0;
    return !admission::MayMake(room, Need(j));
  }

  // Takes for the request what its answer needs before it is made.
  void Reserve(Job& j) ORV_REQUIRES(threads_mu_) {
    const std::optional<size_t> need = Need(j);
    if (!need) {
      // Made alone (or past kUnseenAlone: beside the first, counted once made).
      j.unseen = unseen_making_.try_emplace(*j.route, std::chrono::steady_clock::now()).second;
      return;
    }
    j.reserved = *need;
    if (j.reserved == 0) return;
    answer_used_ += j.reserved;
    peer_answers_[j.conn->peer()] += j.reserved;
  }

  // The answer is made (room = what it takes, 0 when abandoned): its reservation becomes its room.
  void Settle(const Job& j, size_t room, std::optional<size_t> size) ORV_REQUIRES(threads_mu_) {
    if (size && j.route) route_sizes_[*j.route] = *size;
    const bool freed = j.unseen || room < j.reserved;
    if (j.unseen) unseen_making_.erase(*j.route);
    if (room != j.reserved) {
      answer_used_ = answer_used_ + room - j.reserved;
      auto& peer = peer_answers_[j.conn->peer()];
      peer = peer + room - j.reserved;
      if (peer == 0) peer_answers_.erase(j.conn->peer());
    }
    if (room != 0) answers_[j.conn.get()] = {j.conn};
    if (freed && !queue_.empty()) work_.SignalAll();
  }

  // The first request whose answer may be made now, taken out of the queue.
  std::optional<Job> NextJob() ORV_REQUIRES(threads_mu_) {
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->conn->closed()) {
        it = queue_.erase(it);  // nobody to answer
        continue;
      }
      if (!admission::MayMake(RoomFor(*it), Need(*it))) {
        ++it;
        continue;
      }
      if (!it->conn->ClaimForHandler()) {
        it = queue_.erase(it);  // shed for a newcomer, closing
        continue;
      }
      Job job = std::move(*it);
      queue_.erase(it);
      Reserve(job);
      return job;
    }
    return std::nullopt;
  }

  // While requests wait for answers to go out, closes the connections whose clients take none of
  // their answer: otherwise a few that never read would keep every other client waiting until
  // their write limit.
  void WatchStalls() ORV_REQUIRES(threads_mu_) {
    if (watching_stalls_) return;
    watching_stalls_ = true;
    asio::post(accept_strand_, [this] { ArmStallCheck(); });
  }

  void ArmStallCheck() {
    stall_timer_.expires_after(kStallCheck);
    stall_timer_.async_wait([this](error_code ec) {
      if (!ec) CheckStalls();
    });
  }

  void CheckStalls() ORV_EXCLUDES(threads_mu_) {
    std::vector<std::shared_ptr<Connection>> stalled;
    {
      base::MutexLock lock(threads_mu_);
      bool waiting = false;
      for (const Job& j : queue_) waiting = waiting || WaitsForRoom(j);
      if (!waiting || threads_closing_) {
        watching_stalls_ = false;
        return;
      }
      for (auto& [raw, a] : answers_) {
        const uint64_t now = raw->written();
        if (a.looked && a.written == now) {
          if (auto c = a.conn.lock()) stalled.push_back(std::move(c));
        }
        a.looked = true;
        a.written = now;
      }
    }
    for (auto& c : stalled) CloseOn(std::move(c));
    ArmStallCheck();
  }

  std::deque<Job> DropQueued() ORV_EXCLUDES(threads_mu_) {
    std::deque<Job> dropped;
    base::MutexLock lock(threads_mu_);
    dropped.swap(queue_);
    return dropped;
  }

  // Ends the serving threads once their handlers return.
  void StopThreads() ORV_EXCLUDES(threads_mu_) {
    std::deque<Job> dropped;
    base::MutexLock lock(threads_mu_);
    threads_closing_ = true;
    dropped.swap(queue_);
    work_.SignalAll();
    while (threads_ != 0) threads_done_.Wait(threads_mu_);
    lock.Unlock();
    for (Job& job : dropped) job.conn.reset();
  }

  // A serving thread.
  void Work() ORV_EXCLUDES(threads_mu_) {
    pthread_setname_np(pthread_self(), "http-serve");
    base::MutexLock lock(threads_mu_);
    while (true) {
      std::optional<Job> job;
      while (!threads_closing_ && !(job = NextJob())) {
        if (!queue_.empty()) WatchStalls();
        ++idle_threads_;
        const bool woken =
            work_.WaitFor(threads_mu_, queue_.empty() ? options_.idle_thread_timeout : UnseenWait());
        --idle_threads_;
        if (!woken && queue_.empty()) break;
      }
      if (!job || threads_closing_) break;
      lock.Unlock();
      Serve(std::move(*job));
      lock.Lock();
    }
    if (--threads_ == 0) threads_done_.SignalAll();
  }

  // Runs the handler and hands the answer to the connection to write.
  void Serve(Job job) ORV_EXCLUDES(threads_mu_) {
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
    {
      // Before the connection has the answer, which gives its room back once out.
      base::MutexLock lock(threads_mu_);
      Settle(job, a.room, size);
    }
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
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_, stall_timer_, stall_retry_, waiting_timer_;
  bool accept_pending_ = false;    // an accept is in flight (on the acceptor's strand)
  bool watching_waiting_ = false;  // waiting_timer_ is set (on the acceptor's strand)
  std::vector<std::thread> io_threads_;
  bool listening_ = false;

  // Lock order: threads_mu_ is never held while taking mu_, nor the other way round.
  base::Mutex mu_;
  base::CondVar changed_;  // busy_ reached 0, or serving stopped
  std::unordered_map<Connection*, Entry> conns_ ORV_GUARDED_BY(mu_);
  std::list<Connection*> idle_ ORV_GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, Peer> peers_ ORV_GUARDED_BY(mu_);
  int max_connections_ ORV_GUARDED_BY(mu_) = 1;
  bool accept_paused_ ORV_GUARDED_BY(mu_) = false;
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  bool shut_ ORV_GUARDED_BY(mu_) = false;
  bool stopped_serving_ ORV_GUARDED_BY(mu_) = false;
  size_t busy_ ORV_GUARDED_BY(mu_) = 0;  // connections whose request is served or answered
  size_t room_used_ ORV_GUARDED_BY(mu_) = 0;
  std::deque<RoomWaiter> room_waiters_ ORV_GUARDED_BY(mu_);
  // Unknown peers' newcomers accepted at the bound with nothing to shed for them, oldest first:
  // not started, and not in conns_.
  struct Waiting {
    std::shared_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;  // on the host's clock
  };
  std::deque<Waiting> waiting_ ORV_GUARDED_BY(mu_);

  struct AnswerOut {
    std::weak_ptr<Connection> conn;
    bool looked = false;  // by the check of stalled answers, which saw `written`
    uint64_t written = 0;
  };
  base::Mutex threads_mu_;
  base::CondVar work_;          // a request queued, room for answers, or closing
  base::CondVar threads_done_;  // threads_ reached 0
  std::deque<Job> queue_ ORV_GUARDED_BY(threads_mu_);
  int threads_ ORV_GUARDED_BY(threads_mu_) = 0;       // running or idle
  int idle_threads_ ORV_GUARDED_BY(threads_mu_) = 0;  // of them waiting for work
  bool threads_closing_ ORV_GUARDED_BY(threads_mu_) = false;
  size_t answer_used_ ORV_GUARDED_BY(threads_mu_) = 0;
  std::unordered_map<std::string, size_t> peer_answers_ ORV_GUARDED_BY(threads_mu_);
  std::unordered_map<Connection*, AnswerOut> answers_ ORV_GUARDED_BY(threads_mu_);
  bool watching_stalls_ ORV_GUARDED_BY(threads_mu_) = false;
  // The size of each route's last answer, by the router's numbers: no more than it has routes.
  std::unordered_map<size_t, size_t> route_sizes_ ORV_GUARDED_BY(threads_mu_);
  // Routes not seen yet whose first answer is being made, since when.
  std::unordered_map<size_t, std::chrono::steady_clock::time_point> unseen_making_
      ORV_GUARDED_BY(threads_mu_);
};

HttpServer::HttpServer(const ServerOptions& options, Handler handler, RouteOf route_of)
    : impl_(std::make_unique<Impl>(options, std::move(handler), std::move(route_of))) {}
HttpServer::~HttpServer() = default;
base::Result<int> HttpServer::Listen(const std::string& addr) { return impl_->Listen(addr); }
base::Error HttpServer::Shutdown() { return impl_->Shutdown(); }

}  // namespace rest
