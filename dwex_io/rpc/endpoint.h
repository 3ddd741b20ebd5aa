// Endpoints of the program's own over the storage library's RPC engine: client endpoints that
// call one peer, and server endpoints that listen and hand every request to a handler.
//
//   SetNodeId(eng, my_id);                                  // before any endpoint
//   auto srv = NewSrvEp(eng, [](SrvReqMsg req) {
//     if (GetPeerNode(req) != expected) {                    // check who asks, always
//       req.AllocErrResp(*srv, DWEX_ERR_PERM).Send();
//       return;
//     }
//     auto resp = req.AllocResp(n);  /* fill resp.Payload() */  resp.Send();
//   }, params);
//   srv->Listen("127.0.0.1:7000");                           // before the loop starts
//
//   auto cl = NewClntEp(eng, params);
//   cl->SetPeerAddress("127.0.0.1:7000");
//   auto m = cl->NewReqMsg(type, n);  /* fill m->Payload() */
//   cl->Submit(m);                                           // waits for the outcome
//   if (!m->IsFailed()) use(m->GetResponse());
//   m->Release();
//
// A server endpoint only sees requests of peers that completed the library's handshake, but the
// handshake proves nothing about who the peer is allowed to be: every handler must check the
// peer's identity (GetPeerNode, GetPeerHost, GetPeerRole) before it acts on a request.
// Handlers run each on a task of its own, concurrently and in any order, and must answer every
// request they are given (AllocResp or AllocErrResp, then Send).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dwex_io/rpc/rpc.h"
#include "dwex_io/types/types.h"
#include "dwex_io/utils/utils.h"

struct dwex_rpc;

namespace dwex_io::rpc {

// Endpoint settings as the library takes them, in this order.
struct Params {
  uint32_t alloc_hdr_size = 0;
  uint32_t max_msg_size = 0;
  uint32_t connect_timeout = 0;
  uint32_t holddown_timeout = 0;
  uint32_t response_timeout = 0;
  uint32_t max_conn_retry = 0;
  uint32_t flags = 0;

  // Time-outs in seconds; payloads of at most max_payload bytes.
  void Init(uint32_t max_payload, uint32_t connect_timeout_s, uint32_t response_timeout_s,
            uint32_t conn_retries);
};

// The wait table of endpoint attach and close.
utils::WaitCluster& EpWait();

// Engine settings. Not used by the programs; their only connection is the MDS client's.
void SetClusterId(Engine eng, types::ClusterId id);
void SetHostId(Engine eng, types::NodeId id);
void SetNodeId(Engine eng, types::NodeId id);
// The engine's loop runs.
bool evtLoopRunning(Engine eng);

class Ep {
 public:
  Ep(const Ep&) = delete;
  Ep& operator=(const Ep&) = delete;

  dwex_rpc* CPtr() const { return ptr_; }
  // The process stops on a closed endpoint ("RPC endpoint is already closed").
  EpState_t State() const;
  bool IsAborted() const;
  // Ends the connection for good (st_ABORT); does not wait.
  void Abort();
  // Closes the endpoint and waits for the library; the handle is empty afterwards.
  virtual void Close();
  bool evtLoopRunning() const;

 protected:
  Ep() = default;
  virtual ~Ep();
  // Allocates, configures and attaches the library endpoint.
  void Init(Engine eng, const Params& p);

  dwex_rpc* ptr_ = nullptr;
};

class ClntEp : public Ep {
 public:
  ~ClntEp();
  // "host:port" of the peer; false when the text does not parse.
  bool SetPeerAddress(const std::string& addr);
  // The identity the peer must prove in the handshake (id 0: any).
  void SetPeerId(types::NodeId id, Role_t role);
  // A request of payload_size bytes after the header, transaction id 0 until Submit. The process
  // ends with "allocation failed" when the library gives no message.
  ClntReqMsgPtr NewReqMsg(uint32_t type, uint32_t payload_size);
  // Sends m and waits for its outcome, without a time limit (the library's response time-out
  // bounds it). The caller releases m.
  void Submit(const ClntReqMsgPtr& m);

 private:
  friend std::unique_ptr<ClntEp> NewClntEp(Engine eng, const Params& p);
  ClntEp() = default;
};

class SrvRespMsg;

// A request that arrived on a server endpoint. A view: the library owns the message until a
// response to it is sent.
class SrvReqMsg : public Msg {
 public:
  SrvReqMsg() = default;
  explicit SrvReqMsg(dwex_msg* ptr) : Msg(ptr) {}
  // A response of payload_size bytes after the header.
  SrvRespMsg AllocResp(uint32_t payload_size) const;
  // An error response carrying code.
  SrvRespMsg AllocErrResp(const Ep& ep, uint32_t code) const;
};

class SrvRespMsg : public Msg {
 public:
  SrvRespMsg() = default;
  SrvRespMsg(dwex_msg* ptr, SrvReqMsg req) : Msg(ptr), req_(req) {}
  // Hands the response to the library on the request's endpoint and does not wait; both
  // messages belong to the library afterwards and the handles are empty.
  void Send();
  const SrvReqMsg& Req() const { return req_; }

 private:
  SrvReqMsg req_;
};

using SrvMsgHandler_t = std::function<void(SrvReqMsg)>;

class SrvEp : public Ep {
 public:
  ~SrvEp();
  // Starts listening on "host:port" (port 0: ephemeral). Only before the engine's loop runs.
  // False for a malformed address or a failed listen.
  bool Listen(const std::string& addr);
  // Unregisters the endpoint (its later requests are refused with ErrNetAbort), then closes it.
  void Close() override;

 private:
  friend std::unique_ptr<SrvEp> NewSrvEp(Engine eng, SrvMsgHandler_t handler, const Params& p);
  friend int serveInputMsg(dwex_rpc* ep, dwex_msg* msg);
  SrvEp() = default;

  SrvMsgHandler_t msg_handler_;
};

std::unique_ptr<ClntEp> NewClntEp(Engine eng, const Params& p);
// Registers the endpoint; an address already registered stops the process.
std::unique_ptr<SrvEp> NewSrvEp(Engine eng, SrvMsgHandler_t handler, const Params& p);

// The library's demux_request of these endpoints: 0 when a handler task took the request,
// ErrNetAbort (10) when the endpoint is not (or no longer) registered.
int serveInputMsg(dwex_rpc* ep, dwex_msg* msg);

// Peer of the endpoint a message was last sent or received on.
std::string GetPeerAddress(const Msg& m);
Role_t GetPeerRole(const Msg& m);
types::NodeId GetPeerNode(const Msg& m);
types::NodeId GetPeerHost(const Msg& m);

}  // namespace dwex_io::rpc
