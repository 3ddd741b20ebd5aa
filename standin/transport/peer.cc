/*
 * Runs both ends of a peer connection: packs and checks the two handshake messages, drives the
 * client's worker thread, and serves accepted sockets. On the client, Submit files a request in
 * in_flight_ and either writes it at once or leaves it for the worker, whose Run loop calls
 * Connect, then Serve, then waits out the hold-down. mu_ guards that map, conn_ and closed_, and
 * completions are collected under it but called after it is released. On the server, AcceptLoop
 * gives a new socket its own ServeSession thread, which finishes the handshake before the owner
 * sees a session.
 */
#include "standin/transport/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin::transport {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kNever = SteadyClock::time_point::max();

// Polling slice while blocked on the network, so that time limits and Close are noticed.
constexpr std::chrono::milliseconds kSlice{20};

// Copies the struct as it lies in memory, so integers go out in host byte order and both ends must
// agree on it. Callers value-initialise the message first, which keeps its padding bytes zero.
template <class T>
std::vector<uint8_t> Bytes(const T& msg) {
  const auto* p = reinterpret_cast<const uint8_t*>(&msg);
  return std::vector<uint8_t>(p, p + sizeof msg);
}

// Accepts a frame only if its real size, its declared len and its type match T. An ack struct is
// 56 bytes, so a 57-byte frame is refused before the copy, even if its len says 57.
template <class T>
base::Result<T> Exact(std::span<const uint8_t> frame, uint32_t type) {
  T msg{};
  if (frame.size() != sizeof msg) return {msg, CodeErr(code::kProtocol)};
  std::memcpy(&msg, frame.data(), sizeof msg);
  if (msg.rpc.len != sizeof msg || msg.rpc.type != type) return {msg, CodeErr(code::kProtocol)};
  return {msg, nullptr};
}

std::string PeerName(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Waits until fd is readable: false when the deadline passed or stop() said so first.
template <class Stop>
bool WaitReadable(int fd, SteadyClock::time_point deadline, Stop stop) {
  // The poll comes before the tests, so even a deadline already past gives one look of up to 20
  // ms; Serve relies on that. An interrupted poll just goes on to the tests.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (stop() || SteadyClock::now() >= deadline) return false;
  }
}

}  // namespace

std::vector<uint8_t> EncodePeerHello(const PeerHello& hello) {
  PeerHelloMsg m{};
  m.rpc = RpcHdr{sizeof m, kMsgPeerHello, hello.xid};
  m.node_id = hello.id.node_id;
  m.host_id = hello.id.host_id;
  m.cluster_id[0] = hello.id.cluster_id[0];
  m.cluster_id[1] = hello.id.cluster_id[1];
  m.max_msg_size = hello.max_msg_size;
  m.role = hello.id.role;
  return Bytes(m);
}

base::Result<PeerHello> DecodePeerHello(std::span<const uint8_t> frame) {
  auto [m, err] = Exact<PeerHelloMsg>(frame, kMsgPeerHello);
  if (err) return {{}, err};
  PeerHello h;
  h.xid = m.rpc.xid;
  h.id.node_id = m.node_id;
  h.id.host_id = m.host_id;
  h.id.cluster_id[0] = m.cluster_id[0];
  h.id.cluster_id[1] = m.cluster_id[1];
  h.id.role = m.role;
  h.max_msg_size = m.max_msg_size;
  if (h.max_msg_size < sizeof(RpcHdr)) return {{}, CodeErr(code::kProtocol)};
  return {h, nullptr};
}

std::vector<uint8_t> EncodePeerHelloAck(const PeerHelloAck& ack) {
  PeerHelloAckMsg m{};
  m.rpc = RpcHdr{sizeof m, kMsgPeerHelloAck, ack.xid};
  m.status = ack.status;
  m.max_msg_size = ack.max_msg_size;
  m.node_id = ack.id.node_id;
  m.host_id = ack.id.host_id;
  m.role = ack.id.role;
  return Bytes(m);
}

base::Result<PeerHelloAck> DecodePeerHelloAck(std::span<const uint8_t> frame) {
  auto [m, err] = Exact<PeerHelloAckMsg>(frame, kMsgPeerHelloAck);
  if (err) return {{}, err};
  PeerHelloAck a;
  a.xid = m.rpc.xid;
  a.status = m.status;
  a.max_msg_size = m.max_msg_size;
  a.id.node_id = m.node_id;
  a.id.host_id = m.host_id;
  a.id.role = m.role;
  // The limit matters only on success; a refusal is let through with whatever limit it has, so
  // that Connect can report its status.
  if (a.status == 0 && a.max_msg_size < sizeof(RpcHdr)) return {{}, CodeErr(code::kProtocol)};
  return {a, nullptr};
}

// An id counts as set when either half is non-zero. So {0,0} against {7,1} is no mismatch, {7,1}
// against {7,2} is one, and {0,5} counts as set.
bool ClusterMismatch(const PeerIdentity& a, const PeerIdentity& b) {
  bool a_set = a.cluster_id[0] != 0 || a.cluster_id[1] != 0;
  bool b_set = b.cluster_id[0] != 0 || b.cluster_id[1] != 0;
  return a_set && b_set &&
         (a.cluster_id[0] != b.cluster_id[0] || a.cluster_id[1] != b.cluster_id[1]);
}

// ---- Client end --------------------------------------------------------------------------------

PeerClient::PeerClient(PeerClientOptions options)
    : opts_(std::move(options)), max_msg_size_(opts_.max_msg_size) {}

PeerClient::~PeerClient() {
  Close(code::kCancelRequest);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

PeerIdentity PeerClient::Peer() const {
  std::lock_guard lock(mu_);
  return peer_;
}

std::string PeerClient::PeerAddr() const {
  std::lock_guard lock(mu_);
  return peer_addr_;
}

void PeerClient::Submit(std::vector<uint8_t> msg, Completion done) {
  if (msg.size() < sizeof(RpcHdr) || PeekHeader(msg).len != msg.size()) {
    done(code::kInvParams, {});
    return;
  }
  RpcHdr h = PeekHeader(msg);
  std::unique_lock lock(mu_);
  if (closed_) {
    uint32_t c = close_code_;
    lock.unlock();
    done(c, {});
    return;
  }
  // in_flight_ is keyed by xid, so a second request with an xid still pending could not be told
  // apart from the first when a reply comes.
  if (msg.size() > max_msg_size_.load() || in_flight_.count(h.xid.val) != 0) {
    lock.unlock();
    done(code::kInvParams, {});
    return;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  // During the handshake conn_ is already set but the state is kAuth, so both tests are needed to
  // keep requests from going out ahead of the hello's answer.
  if (conn_ && state_.load() == EpState::kWork) {
    auto deadline =
        opts_.response_timeout.count() > 0 ? SteadyClock::now() + opts_.response_timeout : kNever;
    // The empty msg marks the request as written. It is filed before the write because the reply
    // may reach Serve before WriteFrame returns.
    in_flight_.emplace(h.xid.val, Pending{{}, std::move(done), deadline});
    auto conn = conn_;
    lock.unlock();
    // A failed write shuts the connection down; the reader then fails what is in flight.
    base::IgnoreError(conn->WriteFrame(msg));
    return;
  }
  in_flight_.emplace(h.xid.val, Pending{std::move(msg), std::move(done),
                                        SteadyClock::now() + opts_.connect_timeout});
  cv_.notify_all();
}

// Takes overdue entries out of the map and hands their completions to the caller, which must hold
// mu_ now and run them after releasing it. With connected false only requests still holding their
// bytes can expire; with true only written ones.
void PeerClient::ExpireLocked(std::vector<Completion>* expired, bool connected) {
  auto now = SteadyClock::now();
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    bool waiting = !it->second.msg.empty();
    // Requests waiting for a connection and requests written on one have their own limits.
    if (waiting != connected && it->second.deadline <= now) {
      expired->push_back(std::move(it->second.done));
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Error PeerClient::Connect(std::shared_ptr<Conn>* out) {
  auto [hp, perr] = ParseHostPort(opts_.address);
  if (perr) return perr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return CodeErr(close_code_);
    SetState(EpState::kConnect);
  }
  auto [fd, cerr] = ConnectTcp(hp, "", opts_.connect_timeout);
  if (cerr) return cerr;
  auto conn = std::make_shared<Conn>(fd);
  {
    std::lock_guard lock(mu_);
    if (closed_) return CodeErr(close_code_);
    conn_ = conn;  // not working yet; lets Close shut it down
    SetState(EpState::kAuth);
  }
  auto drop = [this, &conn](base::Error err) {
    conn->Shutdown();
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
    return err;
  };
  PeerHello hello;
  hello.xid = RpcXid{opts_.self.node_id, 0};
  hello.id = opts_.self;
  hello.max_msg_size = opts_.max_msg_size;
  if (auto err = conn->WriteFrame(EncodePeerHello(hello))) return drop(err);
  // Waiting in slices bounds the handshake and notices closed_; ReadFrame by itself has no time
  // limit.
  bool ready = WaitReadable(conn->fd(), SteadyClock::now() + opts_.connect_timeout, [this] {
    std::lock_guard lock(mu_);
    return closed_;
  });
  if (!ready) return drop(CodeErr(code::kAuthTimeout));
  auto [frame, rerr] = conn->ReadFrame(opts_.max_msg_size);
  if (rerr) return drop(rerr);
  PeerHelloAck ack;
  if (PeekHeader(frame).type == kMsgError) {
    if (auto ec = DecodeError(frame)) return drop(CodeErr(*ec));
  }
  auto [decoded, aerr] = DecodePeerHelloAck(frame);
  if (aerr) return drop(aerr);
  ack = decoded;
  if (ack.status != 0) return drop(CodeErr(ack.status));
  // The owner named who it wants to talk to: anyone else is refused.
  if (opts_.expect_node != 0 &&
      (ack.id.node_id != opts_.expect_node || ack.id.role != opts_.expect_role)) {
    return drop(CodeErr(code::kAuth));
  }
  std::vector<std::vector<uint8_t>> to_send;
  {
    std::lock_guard lock(mu_);
    if (closed_) return drop(CodeErr(close_code_));
    peer_ = ack.id;
    peer_addr_ = opts_.address;
    // The peer sends its own limit, not an agreed one, so the smaller wins: 4096 here and 1024
    // there gives 1024.
    max_msg_size_ = std::min(opts_.max_msg_size, ack.max_msg_size);
    SetState(EpState::kWork);
    auto deadline =
        opts_.response_timeout.count() > 0 ? SteadyClock::now() + opts_.response_timeout : kNever;
    for (auto& [xid, p] : in_flight_) {
      if (p.msg.empty()) continue;
      to_send.push_back(std::move(p.msg));
      p.msg.clear();
      p.deadline = deadline;
    }
  }
  // The map hands the messages over in xid order. After a failed write the rest are already marked
  // written, so Run fails them with kNet once Serve ends.
  for (auto& m : to_send) {
    if (conn->WriteFrame(m)) break;
  }
  *out = conn;
  return nullptr;
}

void PeerClient::Serve(const std::shared_ptr<Conn>& conn) {
  while (true) {
    std::vector<Completion> expired;
    // A deadline of now and a stop that returns true make this a single poll: at most 20 ms
    // without data, then a pass over time limits and closed_.
    bool readable = WaitReadable(conn->fd(), SteadyClock::now(), [] { return true; });
    if (!readable) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        ExpireLocked(&expired, true);
        closed = closed_;
      }
      for (auto& done : expired) done(code::kResponseTimeout, {});
      if (closed) break;
      continue;
    }
    auto [frame, err] = conn->ReadFrame(opts_.max_msg_size);
    if (err) break;
    RpcHdr h = PeekHeader(frame);
    uint32_t c = 0;
    if (h.type == kMsgError) {
      auto ec = DecodeError(frame);
      if (!ec) break;
      c = *ec;
      frame.clear();
    }
    Completion done;
    {
      std::lock_guard lock(mu_);
      auto it = in_flight_.find(h.xid.val);
      // Unknown xid: a reply to a request that already failed.
      if (it == in_flight_.end() || !it->second.msg.empty()) continue;
      done = std::move(it->second.done);
      in_flight_.erase(it);
    }
    // Removing the entry under the lock is what keeps the completion to one call; running it
    // unlocked lets it submit the next request.
    done(c, std::move(frame));
  }
  conn->Shutdown();
}

// The worker's cycle: wait for a request, connect, serve until the connection ends, hold down,
// start over. closed_ is tested again after the stretches without the lock, and Run then leaves
// without completing anything more, because Shut has taken the pending requests.
void PeerClient::Run() {
  while (true) {
    std::vector<Completion> expired;
    bool want = false;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      cv_.wait_for(lock, kSlice);
      if (closed_) return;
      ExpireLocked(&expired, false);
      for (auto& [xid, p] : in_flight_) want = want || !p.msg.empty();
    }
    for (auto& done : expired) done(code::kNet, {});
    if (!want) continue;

    std::shared_ptr<Conn> conn;
    base::Error err = Connect(&conn);
    if (!err) {
      Serve(conn);
      std::map<uint64_t, Pending> lost;
      {
        std::lock_guard lock(mu_);
        // Resetting conn_ and collecting the lost requests under one lock leaves no gap: a later
        // Submit finds no connection and queues its message.
        if (conn_ == conn) conn_.reset();
        if (closed_) return;
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
          if (it->second.msg.empty()) {
            lost.insert(in_flight_.extract(it++));
          } else {
            ++it;
          }
        }
      }
      for (auto& [xid, p] : lost) p.done(code::kNet, {});
    } else {
      uint32_t c = CodeOf(err);
      // A peer that refused us will refuse again: no use keeping the requests waiting.
      if (c == code::kAuth || c == code::kBadCluster) {
        std::map<uint64_t, Pending> refused;
        {
          std::lock_guard lock(mu_);
          if (closed_) return;
          refused.swap(in_flight_);
        }
        for (auto& [xid, p] : refused) p.done(c, {});
      }
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      SetState(EpState::kHoldDown);
    }
    auto until = SteadyClock::now() + opts_.holddown;
    while (SteadyClock::now() < until) {
      std::unique_lock lock(mu_);
      if (closed_) return;
      // Submit's notify can end a wait early, but the outer loop holds until the full time is
      // over; 200 ms takes about ten slices.
      cv_.wait_for(lock, std::min<SteadyClock::duration>(kSlice, until - SteadyClock::now()));
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    SetState(EpState::kUnconn);
  }
}

// Only the first call has an effect; later ones return at once and its code stays. Swapping the
// map out under the lock decides who completes a request: whoever took it out.
void PeerClient::Shut(uint32_t error_code, EpState final_state) {
  std::map<uint64_t, Pending> pending;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_code_ = error_code;
    pending.swap(in_flight_);
    conn = std::move(conn_);
    SetState(final_state);
    cv_.notify_all();
  }
  if (conn) conn->Shutdown();
  // Joining comes before the completions, so the worker is done by the time they run. Called from
  // a completion on the worker itself, it must skip the join, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& [xid, p] : pending) p.done(error_code, {});
}

void PeerClient::SetState(EpState s) {
  state_ = s;
  if (opts_.on_state) opts_.on_state(s, peer_);
}

void PeerClient::Close(uint32_t error_code) { Shut(error_code, EpState::kUnconn); }

void PeerClient::Abort(uint32_t error_code) { Shut(error_code, EpState::kAbort); }

// ---- Server end --------------------------------------------------------------------------------

namespace {

// Takes the options by value and the accept function by shared pointer because the listener may be
// destroyed while this thread runs.
void ServeSession(int fd, PeerListenerOptions opts, std::shared_ptr<AcceptFn> on_accept) {
  auto conn = std::make_shared<Conn>(fd);
  auto give_up = [&conn] { conn->Shutdown(); };
  if (!WaitReadable(fd, SteadyClock::now() + opts.hello_timeout, [] { return false; })) {
    return give_up();
  }
  // The answers written before giving up are best effort: the stream closes right after.
  auto [frame, err] = conn->ReadFrame(opts.max_msg_size);
  if (err) {
    if (!frame.empty()) {
      // Best effort: the stream closes next.
      base::IgnoreError(conn->WriteFrame(EncodeError(PeekHeader(frame).xid, code::kProtocol)));
    }
    return give_up();
  }
  RpcHdr h = PeekHeader(frame);
  if (h.type != kMsgPeerHello) {
    // Nothing is served before the peer said who it is.
    base::IgnoreError(conn->WriteFrame(EncodeError(h.xid, code::kAuth)));  // closed next anyway
    return give_up();
  }
  auto [hello, herr] = DecodePeerHello(frame);
  if (herr) {
    base::IgnoreError(conn->WriteFrame(EncodeError(h.xid, code::kProtocol)));  // closed next anyway
    return give_up();
  }
  PeerHelloAck ack;
  ack.xid = hello.xid;
  ack.max_msg_size = opts.max_msg_size;
  ack.id = opts.identity ? opts.identity() : opts.self;
  if (ClusterMismatch(ack.id, hello.id)) {
    ack.status = code::kBadCluster;
    base::IgnoreError(conn->WriteFrame(EncodePeerHelloAck(ack)));  // closed next anyway
    return give_up();
  }
  // The ack goes out before the owner gets the session, so nothing the owner sends can precede it.
  if (conn->WriteFrame(EncodePeerHelloAck(ack))) return give_up();
  auto session = std::make_shared<PeerSession>(conn, hello.id, PeerName(fd));
  // Runs on this connection's thread, and connections share one AcceptFn, so it may be called for
  // several of them at once.
  SessionHandlers handlers = (*on_accept)(session);
  while (true) {
    auto [f, ferr] = conn->ReadFrame(opts.max_msg_size);
    if (ferr) {
      if (!f.empty()) {
        // Best effort: the session ends here.
        base::IgnoreError(conn->WriteFrame(EncodeError(PeekHeader(f).xid, code::kProtocol)));
      }
      break;
    }
    if (handlers.on_frame) handlers.on_frame(std::move(f));
  }
  // Shut down first, so that Send already fails when on_end runs.
  conn->Shutdown();
  if (handlers.on_end) handlers.on_end();
}

}  // namespace

PeerListener::PeerListener(PeerListenerOptions options, AcceptFn on_accept)
    : opts_(options), on_accept_(std::make_shared<AcceptFn>(std::move(on_accept))) {}

PeerListener::~PeerListener() { Close(); }

base::Error PeerListener::Listen(const HostPort& addr) {
  if (fd_ >= 0) return CodeErr(code::kInvParams);
  auto [fd, err] = ListenTcp(addr);
  if (err) return err;
  auto [name, nerr] = SockName(fd);
  if (nerr) {
    ::close(fd);
    return nerr;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError(e);
  }
  fd_ = fd;
  address_ = name;
  thread_ = std::thread([this] { AcceptLoop(); });
  return nullptr;
}

void PeerListener::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the listening socket, so a connection that is ready
    // together with Close is not accepted.
    if (r < 0 || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection owns its thread: it may outlive the listener.
    std::thread(ServeSession, fd, opts_, on_accept_).detach();
  }
}

void PeerListener::Close() {
  if (fd_ < 0) return;
  // The byte wakes the poll, which has no timeout. Joining before closing keeps AcceptLoop from
  // polling a descriptor number the kernel has given to something else.
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  fd_ = wake_[0] = wake_[1] = -1;
}

}  // namespace standin::transport
