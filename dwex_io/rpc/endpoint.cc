/*
 * Runs client and server endpoints over the library's RPC engine. While the event loop runs,
 * attach, close and calls are queued as jobs on it, and the caller blocks on a wait event keyed by
 * the address of the endpoint or message; the job or the library's completion callback wakes it.
 * Without a running loop, attach and close happen on the caller's thread. Requests come the other
 * way: the library calls serve_input_msg, the server map yields the handler, and a detached thread
 * runs it and answers through SrvRespMsg::Send.
 */
#include "dwex_io/rpc/endpoint.h"

#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "platform/dwex/dwex_platform.h"

namespace dwex_io::rpc {
namespace {

// Endpoints of this layer that serve requests, by their library endpoint.
struct ServerMap {
  // Taken shared for the lookup of each request and exclusively to register or remove an endpoint.
  // The map holds bare pointers, so one may be used only while the lock is held.
  std::shared_mutex lock;
  std::map<const void*, SrvEp*> eps;
};

ServerMap& serverMap() {
  static auto* m = new ServerMap();
  return *m;
}

[[noreturn]] void Closed() { utils::Die("RPC endpoint is already closed"); }

// ---- Callback layer ----

extern "C" int serve_input_msg(dwex_rpc* ep, dwex_msg* msg) { return serveInputMsg(ep, msg); }

const dwex_rpc_ops rpc_ops = {
    serve_input_msg, nullptr, nullptr, nullptr, nullptr,
    nullptr,         nullptr, nullptr, nullptr, nullptr,
};

void notifyEpAttached(const void* ep) { EpWait().Wakeup(ep); }
void notifyEpClosed(const void* ep) { EpWait().Wakeup(ep); }
void clntHandleMsgResp(const void* msg) { ReqWait().Wakeup(msg); }

void* msg_head(dwex_msg* msg) { return msg->get_chunk(msg, 0, nullptr); }

dwex_rpc* alloc_ep(const Params& p) {
  dwex_rpc* ep = dwex_rpc_alloc_ep();
  // The process ends here on failure, so ep is not null below.
  if (ep == nullptr) dwex_err("%s: allocation failed", "alloc_ep");
  // Filled by position: the hold-down time stands before the response time-out, and since all
  // fields are plain numbers a swap would compile unnoticed.
  dwex_rpc_ep_params lp{
      p.alloc_hdr_size, p.max_msg_size, p.connect_timeout, p.holddown_timeout, p.response_timeout,
      p.max_conn_retry, p.flags};
  dwex_rpc_configure_new_ep(ep, &lp, &rpc_ops);
  // serveInputMsg looks the server up by this pointer and not by the address of the endpoint it is
  // called with, so it must equal the key that NewSrvEp registers.
  ep->private2 = ep;
  return ep;
}

// Runs as a job on the loop. The wake comes after the attach, so Init returns with an attached
// endpoint.
extern "C" void attach_ep_worker(void* ep, void* eng) {
  dwex_rpc_attach_new_ep(static_cast<dwex_rpc*>(ep), static_cast<dwex_rpc_engine*>(eng));
  notifyEpAttached(ep);
}

void attach_ep_async(dwex_process* proc, dwex_rpc* ep, dwex_rpc_engine* eng) {
  dwex_call_in_job2(proc, attach_ep_worker, ep, eng);
}

extern "C" void rpc_abort_worker(void* ep) {
  rpc_abort(static_cast<dwex_rpc*>(ep), 1, DWEX_ERR_NET_ABORT);
}

void rpc_abort_async(dwex_process* proc, dwex_rpc* ep) {
  dwex_call_in_job(proc, rpc_abort_worker, ep);
}

extern "C" void rpc_close_worker(void* arg) {
  auto* ep = static_cast<dwex_rpc*>(arg);
  // Keeps the object until the waiter was woken: its address is the wait key, and a new endpoint
  // at the same address must not be registered before the old key is gone.
  dwex_rpc_get(ep);
  dwex_rpc_close(ep);
  notifyEpClosed(ep);
  dwex_rpc_put(ep);
}

void rpc_close_async(dwex_process* proc, dwex_rpc* ep) {
  dwex_call_in_job(proc, rpc_close_worker, ep);
}

// The text must end in a zero byte, which CText adds. A malformed address returns before the
// endpoint is touched, so an address set earlier stays.
bool client_rpc_set_address(dwex_rpc* ep, std::vector<char> text) {
  DWEX_NET_ADDR_T addr{};
  int r = dwex_parse_netaddr(text.data(), &addr);
  text.clear();
  if (r != 0) return false;
  dwex_rpc_set_address(ep, &addr);
  return true;
}

// size counts the header too: NewReqMsg adds HeaderSize, so a payload of 100 bytes gives a len of
// 124. The transaction id stays 0 until rpc_call_worker draws one.
dwex_msg* alloc_clnt_req_msg(uint32_t type, uint32_t size) {
  dwex_msg* msg = dwex_rpc_alloc_output_msg(size);
  if (msg == nullptr) dwex_err("%s: allocation failed", "alloc_clnt_req_msg");
  auto* hdr = static_cast<dwex_rpc_hdr*>(msg_head(msg));
  hdr->len = size;
  hdr->type = type;
  hdr->xid.origin = 0;
  hdr->xid.val = 0;
  return msg;
}

extern "C" void msg_done(dwex_msg* msg) {
  // Keeps the response past the library's own completion handling, until Release.
  if (msg->response != nullptr) dwex_msg_io_sched(msg->response);
  // The wake comes last, because it lets Submit return, and the caller may then release the
  // message or send it again.
  clntHandleMsgResp(msg);
}

extern "C" void rpc_call_worker(void* endpoint, void* message) {
  auto* ep = static_cast<dwex_rpc*>(endpoint);
  auto* msg = static_cast<dwex_msg*>(message);
  auto* hdr = static_cast<dwex_rpc_hdr*>(msg_head(msg));
  // A message submitted again lets go of what its last sending left.
  dwex_rpc* prev = msg->rpc;
  if (msg->response != nullptr) {
    dwex_msg_io_end(msg->response);
    msg->response = nullptr;
  }
  msg->rpc = nullptr;
  // Clears only the error bits and leaves the message's other state in place.
  msg->error &= ~DWEX_MSG_ERROR_MASK;
  // A new transaction id for each sending ties the response to this sending and not to an earlier
  // one.
  dwex_rpc_get_new_xid(ep->eng, &hdr->xid);
  msg->done = msg_done;
  dwex_rpc_call(ep, msg);
  // Gives back the reference the last sending left in the message. prev may be the same endpoint
  // as ep, so this waits until the call was made.
  if (prev != nullptr) dwex_rpc_put(prev);
}

void rpc_call_async(dwex_process* proc, dwex_rpc* ep, dwex_msg* msg) {
  dwex_call_in_job2(proc, rpc_call_worker, ep, msg);
}

bool server_rpc_listen(dwex_rpc* ep, std::vector<char> text) {
  DWEX_NET_ADDR_T addr{};
  int r = dwex_parse_netaddr(text.data(), &addr);
  text.clear();
  if (r != 0) return false;
  return dwex_rpc_listen_ext(ep, &addr, 0) == 0;
}

// A message without an endpoint is reported as a bug. Callers also handle the null result, in case
// the report returns.
dwex_rpc* get_msg_ep(dwex_msg* msg) {
  dwex_rpc* ep = msg != nullptr ? msg->rpc : nullptr;
  if (ep == nullptr) dwex_bug_at(__FILE__, __LINE__, "message %p has no endpoint", (void*)msg);
  return ep;
}

extern "C" void rpc_send_worker(void* ep, void* resp) {
  dwex_rpc_send(static_cast<dwex_rpc*>(ep), static_cast<dwex_msg*>(resp));
}

void rpc_send_async(dwex_process* proc, dwex_rpc* ep, dwex_msg* resp) {
  dwex_call_in_job2(proc, rpc_send_worker, ep, resp);
}

// The caller frees the result with free_peer_address_str. Null means there was no memory; an
// address that cannot be formatted gives an empty string.
char* get_peer_address_str(dwex_rpc* ep) {
  auto* buf = static_cast<char*>(__dwex_malloc(128));
  if (buf == nullptr) return nullptr;
  if (dwex_format_netaddr(buf, 128, &ep->addr) < 0) buf[0] = '\0';
  return buf;
}

void free_peer_address_str(char* buf) { __dwex_free(buf); }

void set_engine_node_id(dwex_rpc_engine* eng, uint64_t id) {
  eng->local_id = id;
  eng->flags |= DWEX_RPC_ENGINE_NODE_ID;
}

// An endpoint without an engine yields null, which Running takes as not running.
dwex_process* ProcOf(dwex_rpc* ep) { return ep->eng != nullptr ? ep->eng->proc : nullptr; }

bool Running(dwex_process* proc) { return proc != nullptr && dwex_process_is_running(proc) != 0; }

std::vector<char> CText(const std::string& s) {
  std::vector<char> text(s.begin(), s.end());
  text.push_back('\0');
  return text;
}

}  // namespace

// Seconds become milliseconds in 32 bits, so a time-out may be at most 4294967 seconds. The
// message limit includes the header: a payload limit of 4096 gives 4120.
void Params::Init(uint32_t max_payload, uint32_t connect_timeout_s, uint32_t response_timeout_s,
                  uint32_t conn_retries) {
  alloc_hdr_size = HeaderSize;
  max_msg_size = max_payload + HeaderSize;
  connect_timeout = connect_timeout_s * 1000;
  response_timeout = response_timeout_s * 1000;
  max_conn_retry = conn_retries;
  holddown_timeout = 1000;
  flags = 0;
}

utils::WaitCluster& EpWait() {
  // Released from its unique_ptr, so the table lasts until the process ends and late callbacks
  // still find it.
  static auto* table = utils::NewWaitCluster().release();
  return *table;
}

void SetClusterId(Engine eng, types::ClusterId id) {
  dwex_cluster_id cid{{id.Val[0], id.Val[1]}};
  dwex_rpc_set_cluster_id(eng.CPtr(), &cid);
}

void SetHostId(Engine eng, types::NodeId id) {
  uint64_t copy = id.Val;
  dwex_rpc_set_host_id(eng.CPtr(), &copy);
}

void SetNodeId(Engine eng, types::NodeId id) { set_engine_node_id(eng.CPtr(), id.Val); }

bool evtLoopRunning(Engine eng) { return Running(eng.Proc()); }

// ---- Endpoints ----

Ep::~Ep() = default;

void Ep::Init(Engine eng, const Params& p) {
  ptr_ = alloc_ep(p);
  // The rpc:: prefix is needed, since inside Ep the bare name finds the member function, which
  // takes no engine.
  if (!rpc::evtLoopRunning(eng)) {
    dwex_rpc_attach_new_ep(ptr_, eng.CPtr());
    return;
  }
  // The event is created before the job is queued; otherwise a quick job could send its wake
  // before anyone is registered for it.
  auto ev = EpWait().NewEvent(ptr_);
  attach_ep_async(eng.Proc(), ptr_, eng.CPtr());
  ev->Wait();
}

EpState_t Ep::State() const {
  if (ptr_ == nullptr) Closed();
  // The library changes the state on its own threads, hence the atomic load.
  return static_cast<EpState_t>(__atomic_load_n(&ptr_->state, __ATOMIC_ACQUIRE));
}

bool Ep::IsAborted() const { return State() == st_ABORT; }

void Ep::Abort() {
  if (ptr_ == nullptr) Closed();
  rpc_abort_async(ProcOf(ptr_), ptr_);
}

bool Ep::evtLoopRunning() const {
  if (ptr_ == nullptr) Closed();
  return Running(ProcOf(ptr_));
}

void Ep::Close() {
  if (ptr_ == nullptr) Closed();
  dwex_rpc* ep = ptr_;
  // The process is looked up while the endpoint is still certain to exist; after the close it may
  // be freed.
  dwex_process* proc = ProcOf(ep);
  bool running = Running(proc);
  // Emptied before the close, so later use of the handle ends in Closed instead of reaching a
  // freed endpoint.
  ptr_ = nullptr;
  if (!running) {
    dwex_rpc_close(ep);
    return;
  }
  auto ev = EpWait().NewEvent(ep);
  rpc_close_async(proc, ep);
  ev->Wait();
}

std::unique_ptr<ClntEp> NewClntEp(Engine eng, const Params& p) {
  std::unique_ptr<ClntEp> ep(new ClntEp());
  ep->Init(eng, p);
  return ep;
}

ClntEp::~ClntEp() {
  if (ptr_ != nullptr) Close();
}

bool ClntEp::SetPeerAddress(const std::string& addr) {
  if (ptr_ == nullptr) Closed();
  return client_rpc_set_address(ptr_, CText(addr));
}

void ClntEp::SetPeerId(types::NodeId id, Role_t role) {
  if (ptr_ == nullptr) Closed();
  uint64_t copy = id.Val;
  dwex_rpc_set_peer_id(ptr_, &copy, role);
}

ClntReqMsgPtr ClntEp::NewReqMsg(uint32_t type, uint32_t payload_size) {
  if (ptr_ == nullptr) Closed();
  dwex_msg* msg = alloc_clnt_req_msg(type, payload_size + HeaderSize);
  return std::make_shared<ClntReqMsg>(msg, ProcOf(ptr_), nullptr);
}

void ClntEp::Submit(const ClntReqMsgPtr& m) {
  if (ptr_ == nullptr) Closed();
  // The message's address is the wait key, so one message must not be in two Submit calls at once.
  // Different messages may be submitted on the same endpoint concurrently.
  auto ev = ReqWait().NewEvent(m->CPtr());
  rpc_call_async(ProcOf(ptr_), ptr_, m->CPtr());
  ev->Wait();
}

std::unique_ptr<SrvEp> NewSrvEp(Engine eng, SrvMsgHandler_t handler, const Params& p) {
  std::unique_ptr<SrvEp> ep(new SrvEp());
  // Set before the endpoint is registered, so that a lookup cannot find an entry without its
  // handler.
  ep->msg_handler_ = std::move(handler);
  ep->Init(eng, p);
  auto& m = serverMap();
  std::unique_lock lock(m.lock);
  if (!m.eps.emplace(ep->CPtr(), ep.get()).second) {
    utils::Die("RPC server endpoint already registered");
  }
  return ep;
}

// The close has to happen here: from the base destructor a virtual call would run Ep::Close, and
// the server map would keep a pointer to a destroyed object.
SrvEp::~SrvEp() {
  if (ptr_ != nullptr) Close();
}

bool SrvEp::Listen(const std::string& addr) {
  if (ptr_ == nullptr) Closed();
  if (Ep::evtLoopRunning()) utils::Die("Event loop already running on RPC Listen call");
  return server_rpc_listen(ptr_, CText(addr));
}

void SrvEp::Close() {
  if (ptr_ == nullptr) Closed();
  {
    auto& m = serverMap();
    std::unique_lock lock(m.lock);
    // Removed before the close, so new requests are refused from here on. Handlers already started
    // work on their own copy of the function and run to their end.
    m.eps.erase(ptr_);
  }
  Ep::Close();
}

int serveInputMsg(dwex_rpc* ep, dwex_msg* msg) {
  void* key = ep != nullptr ? ep->private2 : nullptr;
  if (key == nullptr) utils::Die("RPC server endpoint not found");
  SrvMsgHandler_t handler;
  {
    auto& m = serverMap();
    std::shared_lock lock(m.lock);
    auto it = m.eps.find(key);
    if (it == m.eps.end()) return DWEX_ERR_NET_ABORT;
    // Copied under the lock, because the endpoint may be closed and destroyed while the handler
    // still runs.
    handler = it->second->msg_handler_;
  }
  // Never on the library's thread: a handler may take as long as it likes.
  std::thread([handler = std::move(handler), req = SrvReqMsg(msg)] {
    base::RunTaskBody("rpc handler", [&] { handler(req); });
  }).detach();
  return 0;
}

// ---- Server messages ----

SrvRespMsg SrvReqMsg::AllocResp(uint32_t payload_size) const {
  dwex_msg* resp = dwex_alloc_response(Body(), payload_size + HeaderSize);
  if (resp == nullptr) dwex_err("%s: allocation failed", "AllocResp");
  // The response keeps the request's handle, because Send finds the endpoint through it.
  return SrvRespMsg(resp, *this);
}

SrvRespMsg SrvReqMsg::AllocErrResp(const Ep& ep, uint32_t code) const {
  dwex_msg* resp = dwex_rpc_alloc_error_response(ep.CPtr(), Body(), code, 48);
  if (resp == nullptr) dwex_err("%s: allocation failed", "AllocErrResp");
  return SrvRespMsg(resp, *this);
}

void SrvRespMsg::Send() {
  dwex_rpc* ep = get_msg_ep(req_.CPtr());
  dwex_msg* resp = ptr_;
  // Both handles are emptied before the library takes the messages over, as it may free them at
  // once. The locals hold what is still needed.
  ptr_ = nullptr;
  req_ = SrvReqMsg();
  dwex_process* proc = ep != nullptr ? ProcOf(ep) : nullptr;
  if (proc == nullptr) {
    // Nowhere to send it: the library frees both messages.
    dwex_rpc_send(ep, resp);
    return;
  }
  rpc_send_async(proc, ep, resp);
}

// ---- Peer information ----

std::string GetPeerAddress(const Msg& m) {
  dwex_rpc* ep = get_msg_ep(m.CPtr());
  if (ep == nullptr) return "";
  char* buf = get_peer_address_str(ep);
  if (buf == nullptr) return "";
  std::string text(buf);
  free_peer_address_str(buf);
  return text;
}

// Falls back to ROLE_TEST when the message has no endpoint, as the node and host lookups fall back
// to id 0.
Role_t GetPeerRole(const Msg& m) {
  dwex_rpc* ep = get_msg_ep(m.CPtr());
  return ep != nullptr ? static_cast<Role_t>(__atomic_load_n(&ep->peer_role, __ATOMIC_RELAXED))
                       : ROLE_TEST;
}

types::NodeId GetPeerNode(const Msg& m) {
  dwex_rpc* ep = get_msg_ep(m.CPtr());
  return types::NodeId{ep != nullptr ? __atomic_load_n(&ep->peer_id, __ATOMIC_RELAXED) : 0};
}

types::NodeId GetPeerHost(const Msg& m) {
  dwex_rpc* ep = get_msg_ep(m.CPtr());
  return types::NodeId{ep != nullptr ? __atomic_load_n(&ep->peer_host, __ATOMIC_RELAXED) : 0};
}

}  // namespace dwex_io::rpc
