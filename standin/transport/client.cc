/*
 * Keeps a framed connection to a metadata server going from a background thread and hands the
 * outcome of requests to callbacks. Submit puts a request in waiting_ until a connection works, or
 * straight in in_flight_, where the reader finds it again by xid. Run drives the cycle of Connect,
 * FlushWaiting, ServeConnection and hold-down; Shut ends it. mu_ guards both containers, conn_ and
 * the closed flag, and callbacks run after it is released, so they may submit again.
 */
#include "standin/transport/client.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>

#include "base/sprintf.h"

namespace standin::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Polling slice while blocked on the network, so that waiting requests time out on schedule and
// Close is noticed.
constexpr std::chrono::milliseconds kSlice{20};

// After this many "not master" answers in a row the client holds down before trying again, so
// that two servers that disagree about the master cannot make it spin.
constexpr int kMaxFollows = 3;

}  // namespace

Client::Client(ClientOptions options)
    : opts_(std::move(options)), max_msg_size_(opts_.max_msg_size) {}

// Close returns at once if the client was already shut, possibly by a callback on its own thread
// where no join could be made, so the join is repeated here.
Client::~Client() {
  Close(code::kCancelRequest);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Client::SetTarget(const std::string& addr) {
  std::lock_guard lock(mu_);
  opts_.target = addr;
}

// Does nothing on a second call or after Close. thread_ is assigned under mu_, which Run takes
// before it does any work, so the new thread cannot act before the assignment is done.
void Client::Start() {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

// The sequence starts at 1, so a fresh xid is not the all-zero one that Submit replaces.
RpcXid Client::NewXid() { return RpcXid{opts_.host_id, next_xid_.fetch_add(1)}; }

std::string Client::ConnectedAddr() const {
  std::lock_guard lock(mu_);
  return connected_addr_;
}

base::Result<std::string> Client::LocalAddr() const {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (state_.load() == EpState::kWork) conn = conn_;
  }
  if (!conn) return {"", base::ErrnoError(ENOTCONN)};
  return SockName(conn->fd());
}

void Client::Submit(std::vector<uint8_t> msg, Completion done) {
  if (msg.size() < sizeof(RpcHdr) || PeekHeader(msg).len != msg.size()) {
    done(code::kInvParams, {});
    return;
  }
  RpcHdr h = PeekHeader(msg);
  if (h.xid.origin == 0 && h.xid.val == 0) {
    h.xid = NewXid();
    std::memcpy(msg.data(), &h, sizeof h);
  }
  std::unique_lock lock(mu_);
  if (closed_) {
    uint32_t c = close_code_;
    lock.unlock();
    done(c, {});
    return;
  }
  if (msg.size() > max_msg_size_.load() || in_flight_.count(XidKey(h.xid)) != 0) {
    lock.unlock();
    done(code::kInvParams, {});
    return;
  }
  if (conn_ && state_.load() == EpState::kWork) {
    // Registered before the write, because the reader may see the reply before WriteFrame returns.
    // The write runs outside the lock, as it can block.
    in_flight_.emplace(XidKey(h.xid), std::move(done));
    auto conn = conn_;
    lock.unlock();
    // A failed write shuts the connection down; the reader then fails what is in flight.
    base::IgnoreError(conn->WriteFrame(msg));
    return;
  }
  waiting_.push_back(
      Waiting{std::move(msg), std::move(done), Clock::now() + opts_.connect_timeout});
  cv_.notify_all();
}

// Must not be used in a callback on the client's thread, which would wait for itself, and needs
// Start, since only that thread expires waiting requests. The promise is shared because
// std::function needs a copyable target.
base::Result<std::vector<uint8_t>> Client::Call(std::vector<uint8_t> msg) {
  auto promise = std::make_shared<std::promise<std::pair<uint32_t, std::vector<uint8_t>>>>();
  auto future = promise->get_future();
  Submit(std::move(msg), [promise](uint32_t c, std::vector<uint8_t> reply) {
    promise->set_value({c, std::move(reply)});
  });
  auto [c, reply] = future.get();
  if (c != 0) return {{}, CodeErr(c)};
  return {std::move(reply), nullptr};
}

void Client::ExpireWaiting() {
  std::vector<Completion> expired;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(it->done));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& done : expired) done(code::kNet, {});
}

void Client::FailInFlight(uint32_t error_code) {
  std::map<uint64_t, Completion> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(in_flight_);
  }
  for (auto& [xid, done] : failed) done(error_code, {});
}

// Everything that fits moves to in_flight_ before the first write, so if a write fails, the unsent
// rest is failed along with the sent ones once the reader sees the connection end. Connect has
// already set kWork, so a new Submit can overtake the queued requests.
void Client::FlushWaiting(const std::shared_ptr<Conn>& conn) {
  std::vector<std::vector<uint8_t>> to_send;
  std::vector<Completion> too_big;
  {
    std::lock_guard lock(mu_);
    while (!waiting_.empty()) {
      auto w = std::move(waiting_.front());
      waiting_.pop_front();
      // The server's limit is known only now; a frame beyond it would cost the whole connection.
      if (w.msg.size() > max_msg_size_.load()) {
        too_big.push_back(std::move(w.done));
        continue;
      }
      in_flight_.emplace(XidKey(PeekHeader(w.msg).xid), std::move(w.done));
      to_send.push_back(std::move(w.msg));
    }
  }
  for (auto& done : too_big) done(code::kInvParams, {});
  for (auto& m : to_send) {
    if (conn->WriteFrame(m)) break;
  }
}

base::Result<std::string> Client::Connect(const std::string& addr) {
  auto [hp, perr] = ParseHostPort(addr);
  if (perr) return {"", perr};
  {
    std::lock_guard lock(mu_);
    if (closed_) return {"", CodeErr(close_code_)};
    state_ = EpState::kConnect;
  }
  auto [fd, cerr] = ConnectTcp(hp, opts_.bind_ip, opts_.connect_timeout);
  if (cerr) return {"", cerr};
  auto conn = std::make_shared<Conn>(fd);
  {
    std::lock_guard lock(mu_);
    // Close may have come during ConnectTcp, when conn_ held nothing to shut down; publishing the
    // connection now would leave it open after the close. Returning releases conn and with it the
    // descriptor.
    if (closed_) return {"", CodeErr(close_code_)};
    conn_ = conn;  // not working yet; lets Close shut it down
    state_ = EpState::kAuth;
  }
  auto drop = [this, &conn](base::Error err) -> base::Result<std::string> {
    conn->Shutdown();
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
    return {"", err};
  };
  Hello hello;
  hello.xid = NewXid();
  hello.host_id = opts_.host_id;
  hello.max_msg_size = opts_.max_msg_size;
  hello.role = opts_.role;
  hello.pinned = !opts_.target.empty();
  hello.cluster_name = opts_.cluster_name;
  if (auto err = conn->WriteFrame(EncodeHello(hello))) return drop(err);
  auto auth_deadline = Clock::now() + opts_.connect_timeout;
  while (true) {
    pollfd p{conn->fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
    if (r > 0) break;
    ExpireWaiting();
    if (auto code = ClosedCode()) return drop(CodeErr(*code));
    if (Clock::now() >= auth_deadline) return drop(CodeErr(code::kAuthTimeout));
  }
  auto [frame, rerr] = conn->ReadFrame(opts_.max_msg_size);
  if (rerr) return drop(rerr);
  auto [ack, aerr] = DecodeHelloAck(frame);
  if (aerr) return drop(aerr);
  if (ack.status != 0) return drop(CodeErr(ack.status));
  // A pinned client stays with a server that is not the master. Otherwise the answer must name a
  // different server; an empty or identical address gives nothing to follow and counts as a
  // failure.
  if (opts_.target.empty() && !ack.is_master) {
    if (ack.master_addr.empty() || ack.master_addr == addr)
      return drop(CodeErr(code::kMdsNotMaster));
    conn->Shutdown();
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
    return {ack.master_addr, nullptr};
  }
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      // drop takes the lock itself.
      uint32_t code = close_code_;
      lock.unlock();
      return drop(CodeErr(code));
    }
    // With an own limit of 4096 and a server limit of 1024, requests above 1024 bytes are refused
    // from here on; ReadFrame goes on using the own limit, which HELLO announced.
    max_msg_size_ = std::min(opts_.max_msg_size, ack.max_msg_size);
    instance_id_ = ack.instance_id;
    connected_addr_ = addr;
    state_ = EpState::kWork;
  }
  FlushWaiting(conn);
  return {"", nullptr};
}

std::optional<uint32_t> Client::ClosedCode() const {
  std::lock_guard lock(mu_);
  if (!closed_) return std::nullopt;
  return close_code_;
}

// Returns when the stream ends or holds something unexpected; requests left in in_flight_ are
// failed by Run or Shut, not here. Replies may come in any order.
void Client::ServeConnection(const std::shared_ptr<Conn>& conn) {
  while (true) {
    auto [frame, err] = conn->ReadFrame(opts_.max_msg_size);
    if (err) break;
    RpcHdr h = PeekHeader(frame);
    uint32_t c = 0;
    if (h.type == kMsgError) {
      auto ec = DecodeError(frame);
      if (!ec) break;
      c = *ec;
    } else if (h.type != kMsgKvStore) {
      break;  // nothing else is ever sent to a client: the stream is not to be trusted
    }
    Completion done;
    {
      std::lock_guard lock(mu_);
      auto it = in_flight_.find(XidKey(h.xid));
      if (it == in_flight_.end()) continue;  // a reply to a request already failed
      done = std::move(it->second);
      in_flight_.erase(it);
    }
    if (c != 0) frame.clear();
    done(c, std::move(frame));
  }
  conn->Shutdown();
}

// Each round tries one address: the pinned one, else the master just named, else the next in the
// list, so three addresses are tried as 0, 1, 2, 0. An error, a lost connection or too many
// redirects leads to the hold-down before the next round.
void Client::Run() {
  size_t next = 0;
  std::string follow;
  int follows = 0;
  while (true) {
    std::string addr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!opts_.target.empty()) {
        addr = opts_.target;
      } else if (!follow.empty()) {
        addr = follow;
      } else if (!opts_.addresses.empty()) {
        addr = opts_.addresses[next++ % opts_.addresses.size()];
      }
    }
    follow.clear();
    if (!addr.empty()) {
      auto [master, err] = Connect(addr);
      // Redirects 1 to 3 are followed at once; the fourth fails the test, and as follow was
      // cleared above, the round after the hold-down returns to the address list.
      if (!err && !master.empty() && ++follows <= kMaxFollows) {
        follow = master;
        continue;
      }
      if (!err && master.empty()) {
        follows = 0;
        std::shared_ptr<Conn> conn;
        {
          std::lock_guard lock(mu_);
          conn = conn_;
        }
        if (conn) ServeConnection(conn);
        {
          std::lock_guard lock(mu_);
          // Cleared before FailInFlight so that a Submit arriving in between joins waiting_ for
          // the next connection instead of failing with the old one.
          if (conn_ == conn) conn_.reset();
          connected_addr_.clear();
          instance_id_ = 0;
          if (closed_) return;
        }
        FailInFlight(code::kNet);
      }
    }
    follows = 0;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      state_ = EpState::kHoldDown;
    }
    auto until = Clock::now() + opts_.holddown;
    while (Clock::now() < until) {
      ExpireWaiting();
      std::unique_lock lock(mu_);
      if (closed_) return;
      cv_.wait_for(lock, std::min<Clock::duration>(kSlice, until - Clock::now()));
      if (closed_) return;
    }
    ExpireWaiting();
  }
}

// The first call wins; later ones change neither code nor state. The connection is shut down
// before the join to release a blocked read, and the join comes before the callbacks so that they
// do not run beside those of the client's thread. On that thread itself the join is skipped, as it
// would wait for itself.
void Client::Shut(uint32_t error_code, EpState final_state) {
  std::map<uint64_t, Completion> in_flight;
  std::deque<Waiting> waiting;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_code_ = error_code;
    in_flight.swap(in_flight_);
    waiting.swap(waiting_);
    conn = std::move(conn_);
    connected_addr_.clear();
    state_ = final_state;
    cv_.notify_all();
  }
  if (conn) conn->Shutdown();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& [xid, done] : in_flight) done(error_code, {});
  for (auto& w : waiting) w.done(error_code, {});
}

void Client::Close(uint32_t error_code) { Shut(error_code, EpState::kUnconn); }

void Client::Abort(uint32_t error_code) { Shut(error_code, EpState::kAbort); }

}  // namespace standin::transport
