// RPC engine, metadata-service client and request messages over the storage library.
//
//   auto eng = rpc::NewEngine(*loop, rpc::ROLE_TOOL);
//   auto [cl, err] = rpc::NewMDSClient(eng, "c1");
//   loop->Start("TCM Engine event loop");
//   auto [m, err] = cl->AllocMsg(576, size);      // fill m->Body() ...
//   err = cl->SubmitMsg(ctx, m);                  // retries codes 40 and 9 every 300 ms
//   if (!err) use(m->GetResponse()->Payload());
//   m->Release();                                 // on every way out
//   cl->Close();                                  // waits until every message is released
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "dwex_io/event_loop/event_loop.h"
#include "dwex_io/utils/utils.h"

struct dwex_msg;
struct dwex_process;
struct dwex_rpc_engine;
struct mds_client;

namespace dwex_io::rpc {

// Peer role of the library.
enum Role_t : uint8_t {
  ROLE_TEST = 0,
  ROLE_CN = 1,
  ROLE_CS = 2,
  ROLE_MDS = 3,
  ROLE_TOOL = 4,
  ROLE_SVC = 5,
};
// "CLNT" for ROLE_CN; "<unknown role %d>" for a value without a name.
std::string String(Role_t role);

// State of a library RPC endpoint.
enum EpState_t : uint32_t {
  st_UNCONN = 0,
  st_CONNECT = 1,
  st_AUTH = 2,
  st_AUTHWAIT = 3,
  st_APPWAIT = 4,
  st_WORK = 5,
  st_HOLDDOWN = 6,
  st_ABORT = 7,
  st_DESTROY = 8,
};
// "<unknown state %d>" for a value without a name.
std::string String(EpState_t state);

// Size of the RPC header at the start of every message.
inline constexpr int HeaderSize = 24;

// The wait table of this layer: submitted messages and closing clients.
utils::WaitCluster& ReqWait();

class Engine {
 public:
  Engine() = default;
  explicit Engine(dwex_rpc_engine* ptr) : ptr_(ptr) {}
  dwex_rpc_engine* CPtr() const { return ptr_; }
  // The library process the engine was created on, where its jobs run.
  dwex_process* Proc() const;

 private:
  dwex_rpc_engine* ptr_ = nullptr;
};

// Binds a new library engine to the loop's process under role.
Engine NewEngine(const event_loop::EvtLoop& loop, Role_t role);

// View of a library message; the whole message lies in one buffer.
class Msg {
 public:
  Msg() = default;
  explicit Msg(dwex_msg* ptr) : ptr_(ptr) {}

  dwex_msg* CPtr() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Address of the first byte (the RPC header).
  uint8_t* Body() const;
  uint32_t Type() const;
  // The header's len: the whole message, header included.
  uint32_t Size() const;
  int PayloadSize() const { return static_cast<int>(Size()) - HeaderSize; }
  uint8_t* Payload() const { return Body() + HeaderSize; }

 protected:
  dwex_msg* ptr_ = nullptr;
};

// A request message with a reference count; made by MDSClient::AllocMsg with count 1. The
// library message is freed when the count reaches 0; the C++ object lives while it is shared.
class ClntReqMsg : public Msg {
 public:
  ClntReqMsg(dwex_msg* ptr, dwex_process* proc, std::function<void()> done);
  ~ClntReqMsg();
  ClntReqMsg(const ClntReqMsg&) = delete;
  ClntReqMsg& operator=(const ClntReqMsg&) = delete;

  // Takes one more reference. On a released message the process stops.
  void Get();
  // Drops one reference; the last one frees the library message. Below 0 the process stops.
  void Release();
  int32_t RefCnt() const { return ref_cnt_.load(); }

  // The low 31 bits of the library's error word are not 0.
  bool IsFailed() const;
  // Those bits as a cluster error; null when not failed.
  base::Error GetError() const;
  // The response of the last sending, or an empty Msg. Valid until the message is released or
  // submitted again.
  Msg GetResponse() const;

 private:
  dwex_process* proc_;
  std::atomic<int32_t> ref_cnt_{1};
  std::function<void()> done_;
};

using ClntReqMsgPtr = std::shared_ptr<ClntReqMsg>;

struct MDSClientOptions {
  // Runs the pause between sendings of a request answered 40 or 9.
  base::Clock* clock = &base::SystemClock();
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(300);
};

class MDSClient {
 public:
  MDSClient(Engine eng, mds_client* mds, MDSClientOptions options);
  ~MDSClient();
  MDSClient(const MDSClient&) = delete;
  MDSClient& operator=(const MDSClient&) = delete;

  // Pins the client to one metadata server ("host:port"), before its loop starts.
  base::Error SetTarget(const std::string& addr);
  void SetConnectionTimeout(std::chrono::nanoseconds timeout);
  // The largest message in bytes the endpoint accepts, header included.
  int MaxMsgSize() const;
  // "host:port" of this end of the connection to the metadata service.
  base::Result<std::string> GetLocalAddr() const;

  // payload_size is the whole message, headers included. ErrUnavail while closing, ErrNoMem
  // when the library allocates nothing.
  base::Result<ClntReqMsgPtr> AllocMsg(int type, int payload_size);
  // Sends m and waits for its outcome; sends again after the pause while the answer is 40 or 9.
  // The caller keeps its reference in every case. ErrUnavail while closing; ctx's error when it
  // ends first (the message stays allocated until the library completed it).
  base::Error SubmitMsg(const base::Context& ctx, const ClntReqMsgPtr& m);
  // Finalises the library client, waits until every message handed out was released, frees
  // the client. Called at most once; the client is not used afterwards.
  void Close();

  Engine GetEngine() const { return eng_; }
  mds_client* CPtr() const { return mds_; }
  // Messages allocated and not yet released.
  int InFlight() const;

 private:
  // Shared with the done functions of the messages, which may run after Close returned.
  struct State {
    base::Event closedc;
    std::mutex mu;
    bool closing = false;
    int in_flight = 0;
  };

  Engine eng_;
  mds_client* mds_;
  MDSClientOptions opts_;
  std::shared_ptr<State> st_;
  bool closed_ = false;
};

// Where the storage library takes a cluster's metadata servers from, for words an operator
// reads; the maker's library may not say.
struct ClusterSource {
  bool known = false;  // false: the library cannot say; nothing else is set
  // 0: `servers` come from `file`. DWEX_ERR_NOT_FOUND: `file` is missing; DWEX_ERR_BAD_CLUSTER:
  // it names no server; DWEX_ERR_INV_PARAMS: the library refuses the name (no `file`) or a line
  // of `file` is no address.
  uint32_t code = 0;
  std::string file;
  std::vector<std::string> servers;
};
ClusterSource DescribeClusterSource(const std::string& cluster_name);

// The error "can't initialize MDS client: %d" when the library refuses the cluster.
base::Result<std::unique_ptr<MDSClient>> NewMDSClient(Engine eng, const std::string& cluster_name,
                                                      MDSClientOptions options = {});

}  // namespace dwex_io::rpc
