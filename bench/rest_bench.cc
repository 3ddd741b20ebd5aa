// The monitor's REST server under the manager's two calls, on the loopback address: a ping (GET
// "/" and POST "/" with its cookie) and a push (POST "/volume/{id}" with a volume's record, to a
// handler that answers at once), each from 1, 32 and 256 kept-alive clients that send their next
// request as soon as the answer is in; and pushes one after another beside 32 clients that each
// asked for a 6 MiB answer and never read. Then the ping beside hostile clients of another address
// (127.0.0.2): 32 that never read a 6 MiB answer, 1,000 that send a body a byte at a time, and 400
// that send requests of 12,000 header fields again and again; pushes beside non-readers that each
// make up a method, and beside requests queued for the room for answers; the memory after long
// made-up paths and methods, the log of refusals from 1,024 addresses; and the server's threads
// and memory with 1,000 idle connections. Prints requests per second and latency percentiles. It
// uses the server's public interface only, so that the same source measures any version.
//   rest_bench [--seconds S] [--only NAME]   (each figure runs S seconds, default 3; NAME picks the
//   figures whose name starts with it)
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "pkg/core/log.h"
#include "pkg/core/volume.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/json.h"
#include "pkg/rest/server.h"
#if __has_include("pkg/rest/members.h")
#include "pkg/rest/members.h"
#define ORV_BENCH_MEMBERS 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr size_t kLargeAnswer = 6 << 20;

class Monitor : public rest::MonitorListener {
 public:
  void GetVolume(rest::ResponseWriter& w, rest::Request& r) override {
    if (r.Var("id") == "large") {
      w.Write(std::string(kLargeAnswer, 'v'));
      return;
    }
    if (r.Var("id") == "mid") {
      w.Write(std::string(60 << 10, 'v'));
      return;
    }
    rest::ReplyOk(w);
  }
  void Ping(nanoseconds) override { pings.fetch_add(1, std::memory_order_relaxed); }
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void STPG(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void UpdateVolume(rest::ResponseWriter& w, rest::Request& r) override {
    if (r.Var("id") == "hold") {
      std::unique_lock lock(hold_mu);
      hold_cv.wait(lock, [this] { return !hold; });
    }
    rest::ReplyOk(w);
  }
  void LetGo() {
    std::lock_guard lock(hold_mu);
    hold = false;
    hold_cv.notify_all();
  }
  std::atomic<int64_t> pings{0};
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool hold = true;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "rest_bench: %s\n", why.c_str());
  std::exit(1);
}

// One kept-alive client connection with blocking reads and writes.
class Conn {
 public:
  // From the loopback address `from` when given: a peer of its own; with a receive buffer of
  // `rcvbuf` bytes when given.
  explicit Conn(int port, const char* from = nullptr, int rcvbuf = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
        Die(std::string("bind: ") + strerror(errno));
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      Die(std::string("connect: ") + strerror(errno));
    }
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    // A stalled server ends the figure rather than the run.
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Conn() { close(fd_); }
  int fd() const { return fd_; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer (by its Content-Length); its head in *head. False when the server closed or
  // stalled.
  bool Answer(std::string* head) {
    while (true) {
      const size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = buf_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(&buf_[at + 16], nullptr, 10);
        if (buf_.size() >= end + 4 + length) {
          if (head) *head = buf_.substr(0, end);
          buf_.erase(0, end + 4 + length);
          return true;
        }
      }
      char chunk[16 << 10];
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  std::string buf_;
};

std::string PushRequest() {
  core::Volume v;
  v.VolumeID = "11111111-2222-3333-4444-555555555555";
  v.Name = "volume-0001";
  v.AddTPG(0, core::ActiveOptimized);
  v.AddTPG(1, core::Standby);
  v.AddTPG(2, core::Standby);
  const std::string body = rest::EncodeJSON(v).value + "\n";
  return "POST /volume/" + v.VolumeID +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: rest_bench\r\nAccept: application/json\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kPingGet =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: rest_bench\r\nAccept: "
    "application/json\r\n\r\n";

// One ping: the GET, then the POST with the cookie it set.
bool Ping(Conn& c) {
  std::string head;
  if (!c.Send(kPingGet) || !c.Answer(&head)) return false;
  const size_t at = head.find("Set-Cookie: ");
  if (at == std::string::npos) return false;
  const size_t end = head.find_first_of(";\r", at);
  const std::string cookie = head.substr(at + 12, end - at - 12);
  return c.Send(
             "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: rest_bench\r\nAccept: "
             "application/json\r\nCookie: " +
             cookie + "\r\nContent-Length: 0\r\n\r\n") &&
         c.Answer(nullptr);
}

struct Figure {
  int64_t requests = 0;
  int64_t failures = 0;
  double seconds = 0;
  std::vector<int64_t> latencies;  // ns
};

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]) / 1e6;
}

void Print(const std::string& name, Figure f) {
  std::printf("%-34s %9.0f req/s   p50 %8.3f ms   p99 %8.3f ms   max %9.3f ms%s\n", name.c_str(),
              static_cast<double>(f.requests) / f.seconds, Percentile(f.latencies, 0.50),
              Percentile(f.latencies, 0.99), Percentile(f.latencies, 1.0),
              f.failures ? ("   failures " + std::to_string(f.failures)).c_str() : "");
  std::fflush(stdout);
}

// `clients` connections, each sending its next request as soon as it has the answer, for the
// given time.
template <class Call>
Figure Run(int port, int clients, double seconds, Call call) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Conn>(port));
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(clients));
  std::atomic<int64_t> failures{0};
  std::atomic<bool> go{false};
  const auto duration =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const auto end = start + duration;
      auto& mine = lat[static_cast<size_t>(i)];
      mine.reserve(1 << 16);
      while (true) {
        const auto t0 = Clock::now();
        if (t0 >= end) break;
        if (!call(*conns[static_cast<size_t>(i)])) {
          failures.fetch_add(1);
          break;
        }
        mine.push_back(std::chrono::duration_cast<nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : lat) f.latencies.insert(f.latencies.end(), v.begin(), v.end());
  f.requests = static_cast<int64_t>(f.latencies.size());
  f.failures = failures.load();
  return f;
}

// A server of its own for each figure, so that none inherits another's connections.
struct Served {
  Served() {
    auto [p, err] = server->Listen("127.0.0.1:0");
    if (err) Die(err->Text());
    port = p;
  }
  ~Served() { base::IgnoreError(server->Shutdown()); }  // the figure is taken
  Monitor monitor;
  std::unique_ptr<rest::Server> server = rest::NewMonitorServer(monitor);
  int port = 0;
};

}  // namespace

// ---- Hostile shapes, the threads and memory of idle connections ----

constexpr const char* kHostile = "127.0.0.2";

// Threads of the server (named by it) and the process's resident memory.
int ServerThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    char name[32] = {};
    if (std::fgets(name, sizeof(name), f) != nullptr && std::strncmp(name, "http-", 5) == 0) ++n;
    std::fclose(f);
  }
  closedir(d);
  return n;
}
double ResidentMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f != nullptr) std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The heap in use (what the allocator keeps for reuse not counted).
double HeapInUseMiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

// Hostile clients run by `threads` threads until stopped.
class Hostile {
 public:
  template <class Fn>
  Hostile(int threads, Fn fn) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, fn, i] { fn(i, stop_); });
    }
  }
  ~Hostile() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Sleeps up to `d`, waking early once `stop` is set.
void Nap(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (!stop && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Pushes one after another, each on a new connection from 127.0.0.1 (as a manager that finds its
// kept-alive connection closed), each given 1 s: the share answered and the latency of those.
void PushesOnNewConnections(const std::string& name, int port, double seconds,
                            const std::string& push) {
  std::vector<int64_t> lat;
  int64_t tried = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ++tried;
    const auto t0 = Clock::now();
    Conn c(port);
    timeval limit{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (c.Send(push) && c.Answer(nullptr)) {
      lat.push_back(std::chrono::duration_cast<nanoseconds>(Clock::now() - t0).count());
    }
  }
  const size_t answered = lat.size();
  std::printf("%-34s answered %zu of %lld (%.0f%%)   p50 %8.3f ms   p99 %8.3f ms\n", name.c_str(),
              answered, static_cast<long long>(tried),
              tried ? 100.0 * static_cast<double>(answered) / static_cast<double>(tried) : 0.0,
              Percentile(lat, 0.50), Percentile(lat, 0.99));
  std::fflush(stdout);
}

// Keeps `n` connections open from the given addresses (round robin), each made by `make` and
// made anew once the server closed it, until stopped.
class Holders {
 public:
  template <class Make>
  Holders(int port, int n, std::vector<std::string> from, Make make)
      : thread_([this, port, n, from = std::move(from), make] {
          std::vector<std::unique_ptr<Conn>> conns(static_cast<size_t>(n));
          while (!stop_) {
            for (size_t i = 0; i < conns.size(); ++i) {
              auto& c = conns[i];
              if (c != nullptr) {
                pollfd p{c->fd(), POLLRDHUP, 0};
                if (poll(&p, 1, 0) == 0) continue;
                ++renewed_;
              }
              c = make(port, from[i % from.size()].c_str());
            }
            Nap(stop_, std::chrono::milliseconds(20));
          }
        }) {}
  ~Holders() {
    stop_ = true;
    thread_.join();
  }
  int64_t renewed() const { return renewed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> renewed_{0};
  std::thread thread_;
};

std::vector<std::string> Addresses(int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

int main(int argc, char** argv) {
  double seconds = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::string(argv[i]) == "--only" && i + 1 < argc) only = argv[++i];
  }
  auto wanted = [&only](const std::string& name) { return name.rfind(only, 0) == 0; };
  const std::string push = PushRequest();
  auto push_call = [&push](Conn& c) { return c.Send(push) && c.Answer(nullptr); };
  for (int clients : {1, 32, 256}) {
    const std::string name = "ping, " + std::to_string(clients) + " clients";
    if (!wanted(name)) continue;
    Served s;
    Print(name, Run(s.port, clients, seconds, Ping));
  }
  for (int clients : {1, 32, 256}) {
    const std::string name = "push, " + std::to_string(clients) + " clients";
    if (!wanted(name)) continue;
    Served s;
    Print(name, Run(s.port, clients, seconds, push_call));
  }
  if (wanted("push beside 32 that do not read")) {
    Served s;
    // 32 clients ask for a large answer each and never read it.
    std::vector<std::unique_ptr<Conn>> stalled;
    const std::string large = "GET /volume/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 32; ++i) {
      stalled.push_back(std::make_unique<Conn>(s.port));
      if (!stalled.back()->Send(large)) Die("send");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Print("push beside 32 that do not read", Run(s.port, 1, seconds, push_call));
    stalled.clear();
  }
  if (wanted("ping beside 32 non-readers")) {
    Served s;
    std::vector<std::unique_ptr<Conn>> stalled;
    const std::string large = "GET /volume/large HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
    for (int i = 0; i < 32; ++i) {
      stalled.push_back(std::make_unique<Conn>(s.port, kHostile));
      if (!stalled.back()->Send(large)) Die("send");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Print("ping beside 32 non-readers", Run(s.port, 1, seconds, Ping));
  }
  if (wanted("ping beside 1000 slow bodies")) {
    Served s;
    // Each thread keeps 50 connections sending a body a byte every 100 ms, anew when cut off.
    Hostile slow(20, [port = s.port](int, const std::atomic<bool>& stop) {
      const std::string head =
          "POST /volume/v HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 100000\r\n\r\n";
      std::vector<std::unique_ptr<Conn>> conns(50);
      while (!stop) {
        for (auto& c : conns) {
          if (c == nullptr) {
            c = std::make_unique<Conn>(port, kHostile);
            if (!c->Send(head)) c.reset();
          } else if (send(c->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN) {
            c.reset();
          }
        }
        Nap(stop, std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Print("ping beside 1000 slow bodies", Run(s.port, 1, seconds, Ping));
  }
  if (wanted("ping beside 400 dear headers")) {
    Served s;
    std::string dear = "GET /volume/v HTTP/1.1\r\nHost: 127.0.0.2\r\n";
    for (int i = 0; i < 12000; ++i) dear += "a" + std::to_string(i % 10) + ":\r\n";
    dear += "\r\n";
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += dear;
    // 400 clients, each sending 16 such requests on a connection, then again on a new one.
    Hostile dear_senders(400, [port = s.port, &sixteen](int, const std::atomic<bool>& stop) {
      while (!stop) {
        Conn c(port, kHostile);
        timeval limit{0, 200000};
        setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        c.Send(sixteen);
        char buf[4096];
        while (!stop && recv(c.fd(), buf, sizeof(buf), 0) > 0) {
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Print("ping beside 400 dear headers", Run(s.port, 1, seconds, Ping));
  }
  // ---- A push beside each hostile shape, at a connection bound of 32 (the daemons run 1,024).
  const auto at_bound = [] {
    rest::ServerOptions o;
    o.max_connections = 32;
    return o;
  };
  // The push from the manager's address, then from an address unknown to the cluster.
  for (const bool member : {true, false}) {
    const std::string name =
        std::string(member ? "" : "unknown ") + "push at 32 beside 32 non-readers";
    if (!wanted(name)) continue;
    Monitor monitor;
    rest::ServerOptions o = at_bound();
#ifdef ORV_BENCH_MEMBERS
    rest::ClusterMembers members;
    if (member) members.Set("manager", "127.0.0.1:1");
    o.members = &members;
#endif
    auto server = rest::NewMonitorServer(monitor, o);
    const int port = server->Listen("127.0.0.1:0").value;
    std::string pipeline;
    for (int i = 0; i < 100; ++i) {
      pipeline += "GET /volume/mid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    // From 8 addresses, 100 requests of 60 KB answers each, with a small receive buffer, never
    // read; made anew when closed.
    auto hold =
        std::make_unique<Holders>(port, 32, Addresses(2, 8), [&pipeline](int p, const char* from) {
          auto c = std::make_unique<Conn>(p, from, 4096);
          c->Send(pipeline);
          return c;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    PushesOnNewConnections(name, port, seconds, push);
    // Before the server stops listening: a holder that reconnects then dies on the refusal.
    hold.reset();
    base::IgnoreError(server->Shutdown());
  }
  if (wanted("push at 32 beside 31 addresses")) {
    Monitor monitor;
    rest::ServerOptions o = at_bound();
#ifdef ORV_BENCH_MEMBERS
    rest::ClusterMembers members;
    members.Set("manager", "127.0.0.1:1");
    o.members = &members;
#endif
    auto server = rest::NewMonitorServer(monitor, o);
    const int port = server->Listen("127.0.0.1:0").value;
    // The manager has a request being served.
    Conn busy(port);
    const std::string body = push.substr(push.find("\r\n\r\n") + 4);
    busy.Send("POST /volume/hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    // 31 addresses, each with a request begun; made anew when closed.
    auto hold = std::make_unique<Holders>(port, 31, Addresses(2, 31), [](int p, const char* from) {
      auto c = std::make_unique<Conn>(p, from);
      c->Send("POST /volume/v HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc");
      return c;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PushesOnNewConnections("push at 32 beside 31 addresses", port, seconds, push);
    hold.reset();
    monitor.LetGo();
    base::IgnoreError(server->Shutdown());
  }
  if (wanted("push beside a refusal flood")) {
    // Refusals of unsigned pushes with an 8 KB Host from another address, as fast as 8 clients
    // send them; the log's bytes are counted.
    struct Counting : base::LogWriter {
      base::Error Write(std::string_view data) override {
        bytes += static_cast<int64_t>(data.size());
        return nullptr;
      }
      std::atomic<int64_t> bytes{0};
    };
    auto sink = std::make_shared<Counting>();
    base::Logger logger{base::LoggerOptions{.output = sink}};
    // Where a layer that logs to the program log writes its refusals.
    const auto program_log = core::Log().GetOutput();
    core::Log().SetOutput(sink);
    const rest::ClusterKeys keys{{1, std::string(rest::kClusterKeySize, 'k')}, std::nullopt, {}};
    rest::Authenticator auth([&] { return base::Result<rest::ClusterKeys>{keys, nullptr}; });
    if (auth.Load()) Die("keys");
    Monitor monitor;
    rest::ServerOptions o;
    o.log = &logger;
    auto server = rest::NewMonitorServer(monitor, o);
    server->RequireAuth(&auth);
    const int port = server->Listen("127.0.0.1:0").value;
    const std::string body = push.substr(push.find("\r\n\r\n") + 4);
    const std::string path = "/volume/11111111-2222-3333-4444-555555555555";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string proof_time = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string refused = "POST " + path + " HTTP/1.1\r\nHost: " + std::string(8192, 'h') +
        ":1\r\nX-Orvane-Auth: v1 k=1 t=" + proof_time + " n=" + std::string(32, 'a') + " s=" +
        std::string(64, 'b') + "\r\nContent-Length: 0\r\n\r\n";
    std::atomic<int64_t> refusals{0};
    Hostile flood(8, [port, &refused, &refusals](int, const std::atomic<bool>& stop) {
      Conn c(port, kHostile);
      while (!stop && c.Send(refused) && c.Answer(nullptr)) ++refusals;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t bytes_before = sink->bytes, refusals_before = refusals;
    const auto t0 = Clock::now();
    // Signed pushes, one after another on one connection.
    rest::Authenticator manager([&] { return base::Result<rest::ClusterKeys>{keys, nullptr}; });
    if (manager.Load()) Die("keys");
    Figure f = Run(port, 1, seconds, [&](Conn& c) {
      const std::string sig = manager.Sign("POST", path, "", host, body).value;
      return c.Send("POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Orvane-Auth: " + sig +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body) &&
             c.Answer(nullptr);
    });
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    core::Log().SetOutput(program_log);
    Print("push beside a refusal flood", f);
    std::printf("%-34s %.0f refusals/s, log %.1f KB/s\n", "  (the flood)",
                static_cast<double>(refusals - refusals_before) / took,
                static_cast<double>(sink->bytes - bytes_before) / took / 1e3);
    std::fflush(stdout);
    base::IgnoreError(server->Shutdown());
  }
  if (wanted("push beside 128 non-readers of 6 MiB")) {
    // 128 connections of another address ask for a 6 MiB answer each and never read, beside a
    // 24 MiB room for answers; the most resident memory while pushes go on.
    Monitor monitor;
    rest::ServerOptions o;
    o.max_answer_bytes = 24 << 20;
    auto server = rest::NewMonitorServer(monitor, o);
    const int port = server->Listen("127.0.0.1:0").value;
    const double before = ResidentMiB();
    std::vector<std::unique_ptr<Conn>> stalled;
    for (int i = 0; i < 128; ++i) {
      stalled.push_back(std::make_unique<Conn>(port, kHostile, 4096));
      stalled.back()->Send("GET /volume/large HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n");
    }
    std::atomic<bool> done{false};
    std::atomic<int64_t> most_kib{0};
    std::thread sampler([&] {
      while (!done) {
        const auto kib = static_cast<int64_t>((ResidentMiB() - before) * 1024);
        if (kib > most_kib) most_kib = kib;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    PushesOnNewConnections("push beside 128 non-readers of 6 MiB", port, seconds, push);
    done = true;
    sampler.join();
    std::printf("%-34s most resident +%.1f MiB (room 24 MiB)\n", "  (memory)",
                static_cast<double>(most_kib) / 1024);
    std::fflush(stdout);
    stalled.clear();
    base::IgnoreError(server->Shutdown());
  }
  if (wanted("push beside 128 made-up methods")) {
    // 128 connections of 8 other addresses ask for a 2 MiB "/metrics" page each, every one with a
    // method of its own, and never read, beside a 16 MiB room for answers.
    Monitor monitor;
    rest::ServerOptions o;
    o.max_answer_bytes = 16 << 20;
    auto server = rest::NewMonitorServer(monitor, o);
    server->WithPrometheusHandler(
        [](rest::ResponseWriter& w, rest::Request&) { w.Write(std::string(2 << 20, 'm')); });
    const int port = server->Listen("127.0.0.1:0").value;
    const double before = ResidentMiB(), heap_before = HeapInUseMiB();
    const std::vector<std::string> from = Addresses(2, 8);
    std::vector<std::unique_ptr<Conn>> stalled;
    for (int i = 0; i < 128; ++i) {
      stalled.push_back(std::make_unique<Conn>(port, from[i % 8].c_str(), 4096));
      stalled.back()->Send("M" + std::to_string(i) + " /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::atomic<bool> done{false};
    std::atomic<int64_t> most_kib{0}, most_heap_kib{0};
    std::thread sampler([&] {
      while (!done) {
        const auto kib = static_cast<int64_t>((ResidentMiB() - before) * 1024);
        if (kib > most_kib) most_kib = kib;
        const auto heap_kib = static_cast<int64_t>((HeapInUseMiB() - heap_before) * 1024);
        if (heap_kib > most_heap_kib) most_heap_kib = heap_kib;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    PushesOnNewConnections("push beside 128 made-up methods", port, seconds, push);
    done = true;
    sampler.join();
    std::printf("%-34s most resident +%.1f MiB, heap in use +%.1f MiB (room 16 MiB)\n",
                "  (memory)", static_cast<double>(most_kib) / 1024,
                static_cast<double>(most_heap_kib) / 1024);
    std::fflush(stdout);
    stalled.clear();
    base::IgnoreError(server->Shutdown());
  }
  if (wanted("push at 32 beside 31 queued")) {
    // The manager reads a 6 MiB answer slowly (it holds the whole 6 MiB room while its client
    // keeps taking bytes); 31 other addresses each ask for one too, which wait for that room; made
    // anew when closed.
    Monitor monitor;
    rest::ServerOptions o = at_bound();
    o.max_answer_bytes = 6 << 20;
#ifdef ORV_BENCH_MEMBERS
    rest::ClusterMembers members;
    members.Set("manager", "127.0.0.1:1");
    o.members = &members;
#endif
    auto server = rest::NewMonitorServer(monitor, o);
    const int port = server->Listen("127.0.0.1:0").value;
    // A push before: the route is one the server has answered.
    {
      Conn first(port);
      if (!first.Send(push) || !first.Answer(nullptr)) Die("push");
    }
    std::atomic<bool> stop{false};
    std::thread slow([port, &stop] {
      Conn c(port, nullptr, 4096);
      c.Send("GET /volume/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      char buf[4096];
      while (!stop && recv(c.fd(), buf, sizeof(buf), MSG_DONTWAIT) != 0)
        Nap(stop, std::chrono::milliseconds(20));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto hold = std::make_unique<Holders>(port, 31, Addresses(2, 31), [](int p, const char* from) {
      auto c = std::make_unique<Conn>(p, from, 4096);
      c->Send("GET /volume/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return c;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PushesOnNewConnections("push at 32 beside 31 queued", port, seconds, push);
    hold.reset();
    stop = true;
    slow.join();
    base::IgnoreError(server->Shutdown());
  }
  if (wanted("1024 long made-up paths and methods")) {
    // 60,000-byte paths no route has (404) and 60,000-byte methods on "/stpg" (405), each unlike
    // the others: the resident memory after them.
    Served s;
    Conn c(s.port);
    const std::string text(60000, 'a');
    if (!c.Send("GET /volume/x HTTP/1.1\r\nHost: x\r\n\r\n") || !c.Answer(nullptr)) Die("get");
    const double before = ResidentMiB();
    for (int i = 0; i < 1024; ++i) {
      if (!c.Send("GET /" + std::to_string(i) + text + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
          !c.Answer(nullptr) ||
          !c.Send("M" + std::to_string(i) + text + " /stpg HTTP/1.1\r\nHost: x\r\n\r\n") ||
          !c.Answer(nullptr)) {
        Die("made-up request");
      }
    }
    std::printf("%-34s resident %.1f -> %.1f MiB (+%.1f)\n", "1024 long made-up paths and methods",
                before, ResidentMiB(), ResidentMiB() - before);
    std::fflush(stdout);
  }
  if (wanted("refusals from 1024 addresses")) {
    // Unsigned pushes, 6 from each of 1,024 addresses (127.0.1.1 on): the log's bytes and lines.
    struct Counting : base::LogWriter {
      base::Error Write(std::string_view data) override {
        bytes += static_cast<int64_t>(data.size());
        ++lines;
        return nullptr;
      }
      std::atomic<int64_t> bytes{0}, lines{0};
    };
    auto sink = std::make_shared<Counting>();
    base::Logger logger{base::LoggerOptions{.output = sink}};
    const auto program_log = core::Log().GetOutput();
    core::Log().SetOutput(sink);
    const rest::ClusterKeys keys{{1, std::string(rest::kClusterKeySize, 'k')}, std::nullopt, {}};
    rest::Authenticator auth([&] { return base::Result<rest::ClusterKeys>{keys, nullptr}; });
    if (auth.Load()) Die("keys");
    Monitor monitor;
    rest::ServerOptions o;
    o.log = &logger;
    auto server = rest::NewMonitorServer(monitor, o);
    server->RequireAuth(&auth);
    const int port = server->Listen("127.0.0.1:0").value;
    std::string six;
    for (int i = 0; i < 6; ++i)
      six += "POST /stpg HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    const auto t0 = Clock::now();
    for (int i = 0; i < 1024; ++i) {
      const std::string from =
          "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      Conn c(port, from.c_str());
      if (!c.Send(six)) Die("send");
      for (int k = 0; k < 6; ++k) {
        if (!c.Answer(nullptr)) Die("answer");
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    base::IgnoreError(server->Shutdown());
    core::Log().SetOutput(program_log);
    std::printf("%-34s %.1f s, log %.1f KB in %lld lines\n", "refusals from 1024 addresses", took,
                static_cast<double>(sink->bytes) / 1e3, static_cast<long long>(sink->lines.load()));
    std::fflush(stdout);
  }
  if (wanted("1000 idle connections")) {
    Served s;
    const int threads_before = ServerThreads();
    const double before = ResidentMiB();
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(std::make_unique<Conn>(s.port));
      if (!Ping(*idle.back())) Die("ping");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("%-34s server threads %d -> %d, resident %.1f -> %.1f MiB (+%.1f)\n",
                "1000 idle connections", threads_before, ServerThreads(), before, ResidentMiB(),
                ResidentMiB() - before);
    std::fflush(stdout);
  }
  // ---- The proof of cluster membership of one push: the manager signs it, the monitor checks
  // it (the replay table included), in process. Against the 1 s a push may take.
  if (wanted("push proof")) {
    const std::string body = push.substr(push.find("\r\n\r\n") + 4);
    const std::string path = "/volume/11111111-2222-3333-4444-555555555555";
    const rest::ClusterKeys keys{{1, std::string(rest::kClusterKeySize, 'k')}, std::nullopt, {}};
    rest::Authenticator manager([&] { return base::Result<rest::ClusterKeys>{keys, nullptr}; });
    rest::Authenticator monitor([&] { return base::Result<rest::ClusterKeys>{keys, nullptr}; });
    if (manager.Load() || monitor.Load()) Die("keys");
    std::vector<int64_t> lat;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && lat.size() < 100000) {  // the replay table's bound
      const auto t0 = Clock::now();
      rest::Request r;
      r.method = "POST";
      r.path = path;
      r.body = body;
      r.local_addr = "127.0.0.12:4000";
      r.headers.emplace("Host", "127.0.0.12:4000");
      r.headers.emplace(std::string(rest::kAuthHeader),
                        manager.Sign("POST", path, "", "127.0.0.12:4000", body).value);
      if (monitor.Verify(r)) Die("verify");
      lat.push_back(std::chrono::duration_cast<nanoseconds>(Clock::now() - t0).count());
    }
    std::sort(lat.begin(), lat.end());
    std::printf("push proof (sign + verify), %zu pushes: p50 %.1f us, p99 %.1f us, max %.1f us\n",
                lat.size(), lat[lat.size() / 2] / 1e3, lat[lat.size() * 99 / 100] / 1e3,
                lat.back() / 1e3);
  }
  // ---- end of the proof's block.
  return 0;
}
