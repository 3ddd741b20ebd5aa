// Connections between two engines of the stand-in storage library (endpoints of the program's
// own, not the metadata service): the same framing, a handshake that tells each end who the other
// is, then requests one way and responses (or error replies) the other, matched by xid.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin/transport/client.h"
#include "standin/transport/net.h"
#include "standin/transport/wire.h"

namespace standin::transport {

inline constexpr uint32_t kMsgPeerHello = 4;
inline constexpr uint32_t kMsgPeerHelloAck = 5;

struct PeerIdentity {
  uint64_t node_id = 0;
  uint64_t host_id = 0;
  uint8_t role = 0;
  uint64_t cluster_id[2] = {0, 0};
};

#pragma pack(push, 1)
struct PeerHelloMsg {
  RpcHdr rpc;
  uint64_t node_id;
  uint64_t host_id;
  uint64_t cluster_id[2];
  uint32_t max_msg_size;
  uint8_t role;
  uint8_t padding[3];
};
static_assert(sizeof(PeerHelloMsg) == 64);

struct PeerHelloAckMsg {
  RpcHdr rpc;
  uint32_t status;  // 0 or a cluster error code
  uint32_t max_msg_size;
  uint64_t node_id;
  uint64_t host_id;
  uint8_t role;
  uint8_t padding[7];
};
static_assert(sizeof(PeerHelloAckMsg) == 56);
#pragma pack(pop)

struct PeerHello {
  RpcXid xid{0, 0};
  PeerIdentity id;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
};
std::vector<uint8_t> EncodePeerHello(const PeerHello& hello);
base::Result<PeerHello> DecodePeerHello(std::span<const uint8_t> frame);

struct PeerHelloAck {
  RpcXid xid{0, 0};
  uint32_t status = 0;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
  PeerIdentity id;  // cluster id not sent back
};
std::vector<uint8_t> EncodePeerHelloAck(const PeerHelloAck& ack);
base::Result<PeerHelloAck> DecodePeerHelloAck(std::span<const uint8_t> frame);

// Engines of two clusters never talk: both ids set and different.
bool ClusterMismatch(const PeerIdentity& a, const PeerIdentity& b);

struct PeerClientOptions {
  std::string address;  // "host:port"
  PeerIdentity self;
  // The peer must announce this node id and role (node id 0: anyone).
  uint64_t expect_node = 0;
  uint8_t expect_role = 0;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds holddown{200};
  // 0: none. A request not answered in time fails with kResponseTimeout.
  std::chrono::milliseconds response_timeout{0};
  // Told every state change with the peer's identity (known from kWork on), on the thread that
  // made it and under the client's lock: it must only record them.
  std::function<void(EpState, const PeerIdentity&)> on_state;
};

// Client end: connects on the first request, says hello, sends requests and matches replies by
// xid; after a loss it holds down and connects again for the next request. Requests waiting for
// a connection fail with kNet after connect_timeout; in flight at a loss: kNet.
class PeerClient {
 public:
  explicit PeerClient(PeerClientOptions options);
  ~PeerClient();  // Close(kCancelRequest)
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // Whole message with len, type and xid set. Completion as for Client (code 0: any reply frame;
  // an error reply gives its code and no frame). Called once, never under a lock of ours.
  void Submit(std::vector<uint8_t> msg, Completion done);
  EpState State() const { return state_.load(); }
  // The peer's identity once a handshake completed, and its "ip:port".
  PeerIdentity Peer() const;
  std::string PeerAddr() const;
  uint32_t MaxMsgSize() const { return max_msg_size_.load(); }

  // Ends the connection for good and fails every pending request with code.
  void Close(uint32_t code = code::kCancelRequest);
  void Abort(uint32_t code);

 private:
  struct Pending {
    std::vector<uint8_t> msg;  // empty once written
    Completion done;
    std::chrono::steady_clock::time_point deadline;  // max(): none
  };

  void Run();
  base::Error Connect(std::shared_ptr<Conn>* out);
  void Serve(const std::shared_ptr<Conn>& conn);
  void ExpireLocked(std::vector<Completion>* expired, bool connected);
  void Shut(uint32_t code, EpState final_state);
  void SetState(EpState s);

  PeerClientOptions opts_;
  std::atomic<EpState> state_{EpState::kUnconn};
  std::atomic<uint32_t> max_msg_size_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint32_t close_code_ = code::kCancelRequest;
  std::shared_ptr<Conn> conn_;
  PeerIdentity peer_;
  std::string peer_addr_;
  std::map<uint64_t, Pending> in_flight_;  // by xid val; not yet written while msg not empty
  std::thread thread_;
};

// One accepted connection whose peer completed the handshake.
class PeerSession {
 public:
  PeerSession(std::shared_ptr<Conn> conn, PeerIdentity peer, std::string peer_addr)
      : conn_(std::move(conn)), peer_(peer), peer_addr_(std::move(peer_addr)) {}
  const PeerIdentity& Peer() const { return peer_; }
  const std::string& PeerAddr() const { return peer_addr_; }
  // A whole frame to the peer; fails (kNet) once the connection ended.
  base::Error Send(const std::vector<uint8_t>& frame) { return conn_->WriteFrame(frame); }
  void Shutdown() { conn_->Shutdown(); }

 private:
  std::shared_ptr<Conn> conn_;
  PeerIdentity peer_;
  std::string peer_addr_;
};

struct PeerListenerOptions {
  PeerIdentity self;
  // When set, asked at every handshake in place of self (the owner's settings may change).
  std::function<PeerIdentity()> identity;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
  // A connection that has not said hello by then is dropped.
  std::chrono::milliseconds hello_timeout{5000};
};

// What the owner does with a greeted connection: every later frame goes to on_frame, in order, on
// the connection's own thread; on_end runs once when the connection ended.
struct SessionHandlers {
  std::function<void(std::vector<uint8_t> frame)> on_frame;
  std::function<void()> on_end;
};
using AcceptFn = std::function<SessionHandlers(std::shared_ptr<PeerSession>)>;

// Server end: accepts connections, holds each to the handshake (a first frame that is not a
// hello is answered kAuth and the connection dropped; a hello of another cluster is answered
// kBadCluster) and hands greeted ones to the owner. Closing the listener stops accepting;
// connections already handed over live on until their peers leave.
class PeerListener {
 public:
  PeerListener(PeerListenerOptions options, AcceptFn on_accept);
  ~PeerListener();  // Close
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  base::Error Listen(const HostPort& addr);
  // "ip:port" bound by Listen.
  std::string Address() const { return address_; }
  void Close();

 private:
  void AcceptLoop();

  PeerListenerOptions opts_;
  std::shared_ptr<AcceptFn> on_accept_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  std::thread thread_;
};

}  // namespace standin::transport
