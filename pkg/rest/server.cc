#include "pkg/rest/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "base/time.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace rest {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string JsonQuote(const std::string& s) { return core::codec::Dump(core::Json(s)); }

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
// deadlines of the request being served rather than per read. Reads go through a buffer: the
// library reads the request line and headers one byte at a time, and bytes of a next request
// that came with this one stay for it.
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
  // Bytes of a next request already read.
  bool buffered() const { return pos_ < end_; }

  bool is_readable() const override {
    return !abandoned_ && (buffered() || Wait(POLLIN, ReadDeadline()));
  }
  bool is_writable() const override { return !abandoned_ && Wait(POLLOUT, write_deadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof(buf_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    if (!headers_done_) TrackHeaderEnd(ptr, n);
    return static_cast<ssize_t>(n);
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
  SteadyTime ReadDeadline() const {
    return headers_done_ ? read_deadline_ : std::min(header_deadline_, read_deadline_);
  }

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
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

namespace {

thread_local ConnStream* current_conn = nullptr;

// An accepted connection between its requests.
struct Conn {
  Conn(int s, const ServerOptions& options) : sock(s), stream(s, options) {}
  ~Conn() {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int sock;
  ConnStream stream;
};

// The accepted connections and the threads that serve their requests. A connection holds a
// thread only while one of its requests is read, handled and answered; between requests (an
// idle kept-alive connection: the manager's pinger, the tool's) it waits in one poller thread
// for its next request or for its time limit. The serving threads are made as requests find
// none free, up to max_threads, and end after idle_thread_timeout without work; requests beyond
// them queue without a thread. Thread-per-connection serving would hold a thread for every
// kept-alive connection and every request waiting for a lock.
class Connections {
 public:
  using Serve = std::function<void(std::unique_ptr<Conn>)>;

  Connections(const ServerOptions& options, base::Logger& log, Serve serve)
      : options_(options), log_(log), serve_(std::move(serve)) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      err_ = base::Errorf("http: poller: %v", base::ErrnoError(errno));
      return;
    }
    poller_ = std::thread([this] { Poll(); });
  }
  ~Connections() {
    Shutdown();
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }
  // Why no connection can be served (no poller); null when they can.
  const base::Error& err() const { return err_; }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Waits for the connection's next request until `limit` from now.
  void Park(std::unique_ptr<Conn> c, std::chrono::milliseconds limit) ORV_EXCLUDES(mu_) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
    const int fd = c->sock;
    bool wake = false;
    {
      base::MutexLock lock(mu_);
      if (closing_) return;  // closed by the destructor of c
      wake = deadlines_.empty() || deadline < deadlines_.begin()->first;
      deadlines_.emplace(deadline, fd);
      parked_[fd] = {std::move(c), deadline};
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Out of kernel memory for the watch: this connection closes, the server goes on.
        log_.Errorf("http: closing connection: %v", base::ErrnoError(errno));
        deadlines_.erase({deadline, fd});
        parked_.erase(fd);
        return;
      }
    }
    if (wake) Wake();
  }

  // Closes the waiting and queued connections and waits for the requests being served.
  void Shutdown() ORV_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (closing_) {
        while (threads_ != 0) done_.Wait(mu_);
        return;
      }
      closing_ = true;
      work_.SignalAll();
    }
    Wake();
    if (poller_.joinable()) poller_.join();
    std::map<int, Parked> parked;
    std::deque<std::unique_ptr<Conn>> queued;
    base::MutexLock lock(mu_);
    parked.swap(parked_);
    queued.swap(queue_);
    deadlines_.clear();
    while (threads_ != 0) done_.Wait(mu_);
  }

 private:
  struct Parked {
    std::unique_ptr<Conn> conn;
    SteadyTime deadline;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  // The poller: hands connections whose next request arrived to the serving threads and closes
  // those idle past their limit.
  void Poll() ORV_EXCLUDES(mu_) {
    epoll_event events[64];
    while (true) {
      int timeout = -1;
      {
        base::MutexLock lock(mu_);
        if (closing_) return;
        if (!deadlines_.empty()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadlines_.begin()->first - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30));
        }
      }
      int n = epoll_wait(epoll_fd_, events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        // Nothing could be served any more.
        log_.Fatalf("server: Serve() error: %v", base::ErrnoError(errno));
        return;
      }
      std::vector<std::unique_ptr<Conn>> ready, expired;
      {
        base::MutexLock lock(mu_);
        if (closing_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_fd_) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof(v));
            continue;
          }
          auto it = parked_.find(fd);
          if (it == parked_.end()) continue;
          // A hang-up without data is a close: the first read of the request tells.
          ready.push_back(Unpark(it));
        }
        const SteadyTime now = std::chrono::steady_clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
          auto it = parked_.find(deadlines_.begin()->second);
          expired.push_back(Unpark(it));
        }
      }
      for (auto& c : ready) Submit(std::move(c));
    }
  }

  std::unique_ptr<Conn> Unpark(std::map<int, Parked>::iterator it) ORV_REQUIRES(mu_) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
    deadlines_.erase({it->second.deadline, it->first});
    std::unique_ptr<Conn> c = std::move(it->second.conn);
    parked_.erase(it);
    return c;
  }

  // Hands a connection whose request arrived to a free serving thread, or to a new one.
  void Submit(std::unique_ptr<Conn> c) ORV_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (closing_) return;
      queue_.push_back(std::move(c));
      const bool more = queue_.size() > static_cast<size_t>(idle_);
      if (!more || threads_ >= options_.max_threads) {
        work_.Signal();
        lock.Unlock();
        if (more) ORV_TEST_HOOK("rest.server.request_waits");
        return;
      }
      ++threads_;
    }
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
    std::deque<std::unique_ptr<Conn>> unserved;
    {
      base::MutexLock lock(mu_);
      if (--threads_ == 0) {
        unserved.swap(queue_);
        done_.SignalAll();
      }
    }
    for (const auto& u : unserved) {
      std::string ip;
      int port = 0;
      u->stream.get_remote_ip_and_port(ip, port);
      log_.Errorf("http: closing connection from %s:%d unserved: %s", ip, port, why);
    }
  }

  // A serving thread.
  void Work() ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (true) {
      while (queue_.empty() && !closing_) {
        ++idle_;
        const bool woken = work_.WaitFor(mu_, options_.idle_thread_timeout);
        --idle_;
        if (!woken && queue_.empty()) break;
      }
      // At shutdown what waits for a thread is closed unserved, as a waiting connection is.
      if (queue_.empty() || closing_) break;
      std::unique_ptr<Conn> c = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      serve_(std::move(c));
      lock.Lock();
    }
    if (--threads_ == 0) done_.SignalAll();
  }

  const ServerOptions& options_;
  base::Logger& log_;
  const Serve serve_;
  base::Error err_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread poller_;

  base::Mutex mu_;
  base::CondVar work_;  // a request queued, or closing
  base::CondVar done_;  // threads_ reached 0
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  std::map<int, Parked> parked_ ORV_GUARDED_BY(mu_);
  std::set<std::pair<SteadyTime, int>> deadlines_ ORV_GUARDED_BY(mu_);
  std::deque<std::unique_ptr<Conn>> queue_ ORV_GUARDED_BY(mu_);
  int threads_ ORV_GUARDED_BY(mu_) = 0;  // serving threads, running or idle
  int idle_ ORV_GUARDED_BY(mu_) = 0;     // of them waiting for work
};

// The accept loop's task queue: a new connection is handed to the poller on the accept thread.
class AcceptQueue : public httplib::TaskQueue {
 public:
  explicit AcceptQueue(Connections& conns) : conns_(conns) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  // The accept loop ended.
  void shutdown() override { conns_.Shutdown(); }

 private:
  Connections& conns_;
};

}  // namespace

class Server::Impl : public httplib::Server {
 public:
  Impl(rest::Server& owner, const ServerOptions& options)
      : owner_(owner),
        options_(options),
        conns_(options_, Log(), [this](std::unique_ptr<Conn> c) { ServeConn(std::move(c)); }) {
    new_task_queue = [this] { return new AcceptQueue(conns_); };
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

  base::Logger& Log() const { return options_.log ? *options_.log : core::Log(); }

  base::Result<int> Bind(const std::string& addr) {
    if (conns_.err()) return {0, conns_.err()};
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
  // On the accept thread: the new connection waits for its first request in the poller.
  bool process_and_close_socket(socket_t sock) override {
    ORV_TEST_HOOK("rest.server.accepted");
    // Headers and body go out in separate writes; waiting to coalesce them costs every answer a
    // delayed acknowledgement.
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    conns_.Park(std::make_unique<Conn>(sock, options_), options_.read_header_timeout);
    return true;
  }

  // On a serving thread: the request that arrived (and any that came with it), then the
  // connection waits for its next one.
  void ServeConn(std::unique_ptr<Conn> c) {
    do {
      // A peer that hung up gave up on the request (a client past its time-out): what it asked
      // for is not done for nobody.
      if (closing_ || PeerGone(c->sock)) return;
      c->stream.BeginRequest();
      bool closed = false;
      current_conn = &c->stream;
      const bool ok = process_request(c->stream, closing_.load(), closed, nullptr);
      current_conn = nullptr;
      if (!ok || closed || c->stream.abandoned()) return;
    } while (c->stream.buffered());
    conns_.Park(std::move(c), options_.idle_timeout);
  }

  static bool PeerGone(int sock) {
    pollfd p{sock, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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
  Connections conns_;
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
