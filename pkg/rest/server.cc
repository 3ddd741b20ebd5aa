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
#include "pkg/rest/request_reader.h"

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

// The go-ahead for a body that is still to come.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// After a refusal the rest of the request is read and dropped for this long, so that the answer
// is not lost to a reset that closing on unread bytes would send.
constexpr std::chrono::milliseconds kLinger{2000};

// Bytes the poller reads from one connection before it turns to the others.
constexpr size_t kReadPerWake = 1 << 20;

// The answer to a request that is not read on, in the HTTP library's words.
std::string Refusal(int status) {
  const char* reason = "Bad Request";
  switch (status) {
    case 413:
      reason = "Payload Too Large";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 501:
      reason = "Not Implemented";
      break;
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Sends what fits without waiting; the rest is dropped. For the poller's short answers: a peer
// that leaves no room for them in its window is about to be cut off anyway.
void SendNow(int sock, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A whole request, read by the poller, as the HTTP library's stream: it reads from memory and
// never waits; the answer goes to the socket within the write limit.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(int sock) : sock_(sock) {}

  void Begin(const RequestReader::Parts& request, SteadyTime write_deadline) {
    request_ = request;
    part_ = 0;
    offset_ = 0;
    write_deadline_ = write_deadline;
  }

  // Ends the request without an answer: nothing more is read or written and the peer sees the
  // connection close.
  void Abandon() {
    abandoned_ = true;
    ::shutdown(sock_, SHUT_RDWR);
  }
  bool abandoned() const { return abandoned_; }

  bool is_readable() const override { return !abandoned_ && part_ < request_.count; }
  bool is_writable() const override { return !abandoned_ && Wait(POLLOUT, write_deadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (abandoned_) return -1;
    while (part_ < request_.count && offset_ == request_.parts[part_].size()) {
      ++part_;
      offset_ = 0;
    }
    // Past the request, as if the peer had closed: the library never waits for more.
    if (part_ == request_.count) return 0;
    const std::string_view p = request_.parts[part_];
    const size_t n = std::min(size, p.size() - offset_);
    std::memcpy(ptr, p.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The library would tell the client to go on with a body that is here already.
    if (std::string_view(ptr, size) == kContinue) return static_cast<ssize_t>(size);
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

  const int sock_;
  std::atomic<bool> abandoned_{false};
  RequestReader::Parts request_;
  size_t part_ = 0, offset_ = 0;
  SteadyTime write_deadline_{};
};

namespace {

// Room for requests beyond each connection's first buffer, shared by every connection: the
// poller gathers the bodies of many connections at once, and memory must stay bounded however
// many clients send large bodies slowly. Without room a connection waits, unread, until some is
// given back.
class Room {
 public:
  Room(size_t bound, std::function<void()> freed) : bound_(bound), freed_(std::move(freed)) {}

  // False when n more would pass the bound; the first taker always gets its room, so that a
  // request of the largest size fits whatever the bound.
  bool Take(size_t n) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (used_ != 0 && n > bound_ - std::min(bound_, used_)) {
      wanted_ = true;
      return false;
    }
    used_ += n;
    return true;
  }

  void Give(size_t n) ORV_EXCLUDES(mu_) {
    if (n == 0) return;
    bool wanted;
    {
      base::MutexLock lock(mu_);
      used_ -= n;
      wanted = wanted_;
      wanted_ = false;
    }
    if (wanted) freed_();
  }

 private:
  const size_t bound_;
  const std::function<void()> freed_;
  base::Mutex mu_;
  size_t used_ ORV_GUARDED_BY(mu_) = 0;
  bool wanted_ ORV_GUARDED_BY(mu_) = false;  // a Take was refused since the last Give
};

// An accepted connection. Between handovers it belongs to one thread at a time: the poller
// while it waits for (the rest of) a request, a serving thread while its request is served.
struct Conn {
  Conn(int s, const RequestReader::Limits& limits, Room& r)
      : sock(s), reader(limits), stream(s), room(r) {}
  ~Conn() {
    room.Give(charged);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Grows the request buffer to cap; false when the shared room has none for it now.
  bool Grow(size_t cap) {
    const size_t need = Charge(cap);
    if (need > charged && !room.Take(need - charged)) return false;
    charged = std::max(charged, need);
    reader.Grow(cap);
    return true;
  }
  // Gives back the room that the request just served no longer needs.
  void Trim() {
    const size_t now = Charge(reader.capacity());
    if (now < charged) {
      room.Give(charged - now);
      charged = now;
    }
  }
  static size_t Charge(size_t cap) {
    return cap > RequestReader::kInitialCapacity ? cap - RequestReader::kInitialCapacity : 0;
  }

  // When the poller gives up on it.
  SteadyTime Deadline() const {
    if (lingering) return linger_deadline;
    if (reader.state() == RequestReader::State::kEmpty) return idle_deadline;
    return reader.headers_done() ? read_deadline : std::min(header_deadline, read_deadline);
  }

  const int sock;
  RequestReader reader;
  ConnStream stream;
  Room& room;
  size_t charged = 0;  // taken from the room
  SteadyTime idle_deadline{}, header_deadline{}, read_deadline{}, write_deadline{};
  SteadyTime linger_deadline{};
  // When the whole request was in, on the server's clock.
  base::TimePoint arrived{};
  bool paused = false;     // out of the poller's watch until there is room
  bool lingering = false;  // refused; what comes is dropped until the peer closes
};

thread_local Conn* current_conn = nullptr;

// The accepted connections and the threads that serve their requests. The poller thread reads
// every connection without waiting on any: a request takes a serving thread only once it is
// whole, and only until it is answered; between requests (an idle kept-alive connection: the
// manager's pinger, the tool's) and while a request comes in slowly, the connection waits in the
// poller for its bytes or its time limit. The serving threads are made as requests find none
// free, up to max_threads, and end after idle_thread_timeout without work; requests beyond them
// queue without a thread. Thread-per-connection serving would hold a thread for every kept-alive
// connection and every request waiting for a lock; a thread that read its own request would be
// held by a client that stops halfway.
class Connections {
 public:
  using Serve = std::function<void(std::unique_ptr<Conn>)>;

  Connections(const ServerOptions& options, base::Logger& log, Serve serve)
      : options_(options),
        log_(log),
        serve_(std::move(serve)),
        room_(options.max_buffered_bytes, [this] {
          room_freed_ = true;
          Wake();
        }) {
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

  std::unique_ptr<Conn> NewConn(int sock) {
    return std::make_unique<Conn>(
        sock,
        RequestReader::Limits{.max_header_bytes = options_.max_header_bytes,
                              .max_body_bytes = options_.max_body_bytes},
        room_);
  }

  // The limits of a request whose first bytes came at now.
  void BeginRequest(Conn& c, SteadyTime now) {
    ORV_TEST_HOOK("rest.server.request_begun");
    c.header_deadline = now + options_.read_header_timeout;
    c.read_deadline = now + options_.read_timeout;
  }

  // Hands the connection to the poller: to wait for its next request until `idle` from now, or
  // for the rest of one that came in part with the last.
  void Park(std::unique_ptr<Conn> c, std::chrono::milliseconds idle) ORV_EXCLUDES(mu_) {
    const SteadyTime now = std::chrono::steady_clock::now();
    c->idle_deadline = now + idle;
    if (c->reader.state() != RequestReader::State::kEmpty) {
      BeginRequest(*c, now);
      if (c->reader.headers_done()) c->write_deadline = now + options_.write_timeout;
      AfterRead(*c);
    }
    const SteadyTime deadline = c->Deadline();
    const int fd = c->sock;
    bool wake = false;
    {
      base::MutexLock lock(mu_);
      if (closing_) return;  // closed by the destructor of c
      wake = deadlines_.empty() || deadline < deadlines_.begin()->first;
      deadlines_.emplace(deadline, fd);
      parked_[fd] = {std::move(c), deadline};
      if (!Watch(fd)) {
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
  // What a connection's bytes made of it.
  enum class Outcome {
    kWaiting,  // for more bytes, or for its limit
    kPaused,   // for room
    kReady,    // a whole request
    kClosed,   // by the peer, or failed
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  bool Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // The poller: reads what came on each connection, hands whole requests to the serving threads
  // and closes connections past their limit.
  void Poll() ORV_EXCLUDES(mu_) {
    epoll_event events[64];
    std::vector<std::pair<int, Conn*>> readable;
    std::vector<std::pair<int, Outcome>> outcomes;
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
      readable.clear();
      outcomes.clear();
      bool resume = false;
      {
        base::MutexLock lock(mu_);
        if (closing_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_fd_) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof(v));
            resume = room_freed_.exchange(false);
            continue;
          }
          auto it = parked_.find(fd);
          if (it != parked_.end()) readable.emplace_back(fd, it->second.conn.get());
        }
      }
      // Only this thread takes a parked connection out of parked_ (Shutdown waits for it), so
      // its reads need no lock.
      for (auto [fd, c] : readable) outcomes.emplace_back(fd, Read(*c));
      std::vector<std::unique_ptr<Conn>> ready, closed, expired;
      {
        base::MutexLock lock(mu_);
        for (auto [fd, outcome] : outcomes) {
          auto it = parked_.find(fd);
          switch (outcome) {
            case Outcome::kReady:
              ready.push_back(Unpark(it));
              break;
            case Outcome::kClosed:
              closed.push_back(Unpark(it));
              break;
            case Outcome::kPaused:
              epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
              paused_.push_back(fd);
              Reschedule(it);
              break;
            case Outcome::kWaiting:
              Reschedule(it);
              break;
          }
        }
        if (resume) Resume();
        const SteadyTime now = std::chrono::steady_clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
          expired.push_back(Unpark(parked_.find(deadlines_.begin()->second)));
        }
      }
      for (auto& c : expired) TimedOut(*c);
      for (auto& c : ready) Submit(std::move(c));
    }
  }

  // Reads what came on a connection that waits in the poller.
  Outcome Read(Conn& c) {
    if (c.lingering) return Drain(c) ? Outcome::kWaiting : Outcome::kClosed;
    size_t left = kReadPerWake;
    bool paused = false;
    while (left > 0) {
      const size_t want = c.reader.WantedCapacity();
      if (want == 0) break;
      if (want > c.reader.capacity() && !c.Grow(want)) {
        paused = true;
        break;
      }
      const size_t room = std::min(left, c.reader.space_size());
      ssize_t n = ::recv(c.sock, c.reader.space(), room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Closed by the peer, or failed: a request it did not finish is not served.
      if (n <= 0) return Outcome::kClosed;
      const bool begun = c.reader.state() != RequestReader::State::kEmpty;
      const bool had_headers = c.reader.headers_done();
      c.reader.Commit(static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
      if (!begun || !had_headers) {
        const SteadyTime now = std::chrono::steady_clock::now();
        if (!begun) BeginRequest(c, now);
        // The write limit runs from the end of the request headers.
        if (c.reader.headers_done()) c.write_deadline = now + options_.write_timeout;
      }
      if (static_cast<size_t>(n) < room) break;  // nothing more waits
    }
    const Outcome o = AfterRead(c);
    if (o == Outcome::kWaiting && paused) {
      c.paused = true;
      ORV_TEST_HOOK("rest.server.request_waits_for_room");
      return Outcome::kPaused;
    }
    return o;
  }

  Outcome AfterRead(Conn& c) {
    switch (c.reader.state()) {
      case RequestReader::State::kComplete:
        c.arrived = Clock().Now();
        return Outcome::kReady;
      case RequestReader::State::kRefused:
        Refuse(c, c.reader.status());
        return Outcome::kWaiting;
      case RequestReader::State::kPartial:
        if (c.reader.TakeContinue()) SendNow(c.sock, kContinue);
        return Outcome::kWaiting;
      case RequestReader::State::kEmpty:
        return Outcome::kWaiting;
    }
    return Outcome::kWaiting;
  }

  // Answers a request that cannot be read on, and ends the connection: nothing after the
  // refused bytes can be told from the rest of the request.
  void Refuse(Conn& c, int status) {
    SendNow(c.sock, Refusal(status));
    ::shutdown(c.sock, SHUT_WR);
    c.lingering = true;
    c.linger_deadline = std::chrono::steady_clock::now() + kLinger;
  }

  // Drops what a refused connection still sends; false once the peer closed.
  static bool Drain(Conn& c) {
    char scratch[16 << 10];
    for (size_t left = kReadPerWake; left > 0;) {
      ssize_t n = ::recv(c.sock, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      left -= std::min(left, static_cast<size_t>(n));
    }
    return true;
  }

  // A request still incomplete at its limit is answered 400, as the HTTP library answers a
  // request it cannot read, once its request line came; then the connection closes.
  static void TimedOut(Conn& c) {
    if (c.lingering || !c.reader.request_line_done()) return;
    SendNow(c.sock, Refusal(400));
  }

  base::Clock& Clock() const { return options_.clock ? *options_.clock : base::SystemClock(); }

  // Moves the connection's deadline to where its state puts it.
  void Reschedule(std::map<int, Parked>::iterator it) ORV_REQUIRES(mu_) {
    const SteadyTime deadline = it->second.conn->Deadline();
    if (deadline == it->second.deadline) return;
    deadlines_.erase({it->second.deadline, it->first});
    deadlines_.emplace(deadline, it->first);
    it->second.deadline = deadline;
  }

  // Watches again the connections that waited for room; those that still find none wait again.
  void Resume() ORV_REQUIRES(mu_) {
    std::vector<int> paused;
    paused.swap(paused_);
    for (int fd : paused) {
      auto it = parked_.find(fd);
      if (it == parked_.end() || !it->second.conn->paused) continue;
      it->second.conn->paused = false;
      // Its limit still closes one that cannot be watched.
      if (!Watch(fd)) log_.Errorf("http: connection left unwatched: %v", base::ErrnoError(errno));
    }
  }

  std::unique_ptr<Conn> Unpark(std::map<int, Parked>::iterator it) ORV_REQUIRES(mu_) {
    if (!it->second.conn->paused) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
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
  std::atomic<bool> room_freed_{false};
  Room room_;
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
  std::vector<int> paused_ ORV_GUARDED_BY(mu_);  // parked, unwatched until there is room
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
    conns_.Park(conns_.NewConn(sock), options_.read_header_timeout);
    return true;
  }

  // On a serving thread: the request that arrived whole (and any that came whole with it), then
  // the connection waits in the poller for its next one.
  void ServeConn(std::unique_ptr<Conn> c) {
    while (true) {
      // A peer that hung up gave up on the request (a client past its time-out): what it asked
      // for is not done for nobody.
      if (closing_ || PeerGone(c->sock)) return;
      c->stream.Begin(c->reader.Request(), c->write_deadline);
      bool closed = false;
      current_conn = c.get();
      const bool ok = process_request(c->stream, closing_.load(), closed, nullptr);
      current_conn = nullptr;
      if (!ok || closed || c->stream.abandoned()) return;
      c->reader.Next();
      c->Trim();
      if (c->reader.state() != RequestReader::State::kComplete) break;
      c->write_deadline = std::chrono::steady_clock::now() + options_.write_timeout;
    }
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
    if (current_conn != nullptr) req.arrived = current_conn->arrived;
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
    if (current_conn != nullptr) current_conn->stream.Abandon();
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
    // Time spent waiting for a serving thread is this server's, not the round trip's.
    const base::TimePoint arrived = req.arrived != base::TimePoint{} ? req.arrived : clock.Now();
    ping_user_handler_(base::Time::FromTimePoint(arrived).Sub(sent));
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
