// Client end of the stand-in transport: one connection to the metadata service that follows the
// master (unless pinned), reconnects after a loss and matches replies to requests by xid.
// The stand-in storage library wraps it; tests use it directly to talk to the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin/transport/net.h"
#include "standin/transport/wire.h"

namespace standin::transport {

// Endpoint states (the storage library's values).
enum class EpState : uint32_t {
  kUnconn = 0,
  kConnect = 1,
  kAuth = 2,
  kAuthWait = 3,
  kAppWait = 4,
  kWork = 5,
  kHoldDown = 6,
  kAbort = 7,
  kDestroy = 8,
};

struct ClientOptions {
  std::string cluster_name;
  // "host:port" of the cluster's metadata servers; any of them leads to the master.
  std::vector<std::string> addresses;
  // Pinned to this one server ("host:port"); empty = follow the master.
  std::string target;
  uint64_t host_id = 0;
  uint8_t role = 4;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
  // Local IP the connections are bound to; empty = any.
  std::string bind_ip;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds holddown{200};
};

// Outcome of one request: code 0 and the reply frame, or a cluster error code and no reply.
// Called exactly once per Submit, on the client's thread or (for an immediate failure) on the
// submitting thread; never with a lock of the client held.
using Completion = std::function<void(uint32_t error_code, std::vector<uint8_t> reply)>;

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();  // Close(kCancelRequest)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pins the client to one server; only before Start.
  void SetTarget(const std::string& addr);
  // Starts connecting in the background. Requests submitted before the connection works wait
  // for it up to connect_timeout, then fail with kNet.
  void Start();

  // Fresh transaction id {host id, sequence}.
  RpcXid NewXid();
  // Sends a whole message whose `len` and `type` are set. A zero xid is replaced by a fresh one
  // (a resend carries its own). In flight at a connection loss: kNet. After Close: the close code.
  void Submit(std::vector<uint8_t> msg, Completion done);
  // Submit and wait (tests and tools): the reply frame, or CodeErr(code).
  base::Result<std::vector<uint8_t>> Call(std::vector<uint8_t> msg);

  EpState State() const { return state_.load(); }
  // Local address of the working connection "ip:port"; ENOTCONN (107) as base::Errno otherwise.
  base::Result<std::string> LocalAddr() const;
  // The largest message both ends accept: own limit until the server's HELLO answer.
  uint32_t MaxMsgSize() const { return max_msg_size_.load(); }
  // Server instance id of the working connection (0 when none).
  uint64_t InstanceId() const { return instance_id_.load(); }
  std::string ConnectedAddr() const;

  // Ends the connection for good and completes every pending request with `error_code`.
  void Close(uint32_t error_code = code::kCancelRequest);
  // Like Close but leaves the endpoint in kAbort (the library's rpc_abort).
  void Abort(uint32_t error_code);

 private:
  struct Waiting {
    std::vector<uint8_t> msg;
    Completion done;
    std::chrono::steady_clock::time_point deadline;
  };

  void Run();
  // Connects to addr and says HELLO; on success leaves conn_ working. Returns the master's
  // address when the server is not the master and we follow it ("" otherwise), or an error.
  base::Result<std::string> Connect(const std::string& addr);
  void ServeConnection(const std::shared_ptr<Conn>& conn);
  void FailInFlight(uint32_t error_code);
  // The close code once the client is closed.
  std::optional<uint32_t> ClosedCode() const;
  void ExpireWaiting();
  void FlushWaiting(const std::shared_ptr<Conn>& conn);
  void Shut(uint32_t error_code, EpState final_state);
  uint64_t XidKey(const RpcXid& xid) const { return xid.val; }

  ClientOptions opts_;
  std::atomic<EpState> state_{EpState::kUnconn};
  std::atomic<uint32_t> max_msg_size_;
  std::atomic<uint64_t> instance_id_{0};
  std::atomic<uint64_t> next_xid_{1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool closed_ = false;
  uint32_t close_code_ = code::kCancelRequest;
  std::shared_ptr<Conn> conn_;  // the working connection
  std::string connected_addr_;
  std::map<uint64_t, Completion> in_flight_;
  std::deque<Waiting> waiting_;
  std::thread thread_;
};

}  // namespace standin::transport
