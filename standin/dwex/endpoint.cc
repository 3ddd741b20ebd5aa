// Endpoints of the program's own: engine settings, client endpoints that call one peer, listening
// endpoints and the endpoints of the connections they accept, and the server side's messages.
//
// These endpoints share the object layout of the library's others (reference count, members the
// program reads, destroy through dwex_rpc_destroy) but keep their insides in the block right after
// the object, leaving `priv` empty so that the library's generic endpoint code never takes them
// for a metadata-service connection.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "standin/dwex/endpoint_hooks.h"
#include "standin/dwex/internal.h"
#include "standin/transport/net.h"
#include "standin/transport/peer.h"
#include "standin/transport/wire.h"

namespace standin::dwex {
namespace {

namespace tr = standin::transport;

// Stored by NewEp right behind the object. Impl compares it to tell these endpoints from the
// library's others, whose blocks hold something else there.
constexpr uint32_t kEpMagic = 0x45504550;
constexpr uint32_t kErrRespSize = sizeof(tr::ErrorMsg);

// ---- Endpoints ----

struct EpImpl {
  std::mutex mu;
  dwex_rpc_ep_params params{};
  dwex_rpc_ops ops{};
  // Client endpoints.
  std::string address;
  uint64_t expect_node = 0;
  uint8_t expect_role = 0;
  std::unique_ptr<tr::PeerClient> client;
  // Listening endpoints.
  std::unique_ptr<tr::PeerListener> listener;
  // Accepted connections.
  std::shared_ptr<tr::PeerSession> session;
};

// `ep` must stay the first member: callers hold a dwex_rpc pointer, and EBlock casts it straight
// back to the block.
struct EpBlock {
  dwex_rpc ep;
  uint32_t magic;
  std::shared_ptr<EpImpl> impl;  // empty once closed or ended
};

std::mutex g_ep_mu;  // guards EpBlock::impl
std::atomic<int> g_sessions{0};

EpBlock* EBlock(dwex_rpc* ep) { return reinterpret_cast<EpBlock*>(ep); }

// Gives null for a null pointer, a foreign endpoint or one already closed, so callers need a
// single test. The returned copy keeps the insides alive even if another thread closes the
// endpoint meanwhile. g_ep_mu is released on return, so it is not held when a caller goes on to
// lock EpImpl::mu.
std::shared_ptr<EpImpl> Impl(dwex_rpc* ep) {
  if (ep == nullptr || EBlock(ep)->magic != kEpMagic) return nullptr;
  std::lock_guard lock(g_ep_mu);
  return EBlock(ep)->impl;
}

// Moving out leaves the block's pointer empty, so later Impl calls see a closed endpoint, while
// calls already holding a copy finish with it. The magic is not checked here: the endpoint must
// come from NewEp.
std::shared_ptr<EpImpl> TakeImpl(dwex_rpc* ep) {
  std::lock_guard lock(g_ep_mu);
  return std::move(EBlock(ep)->impl);
}

dwex_rpc* NewEp() {
  auto* b = static_cast<EpBlock*>(__dwex_malloc(sizeof(EpBlock)));
  if (b == nullptr) return nullptr;
  // The block is raw memory, so the shared_ptr has to be constructed in place; assigning to it
  // would first release whatever the bytes happened to hold.
  new (&b->impl) std::shared_ptr<EpImpl>(std::make_shared<EpImpl>());
  b->magic = kEpMagic;
  b->ep.refcnt = 1;
  b->ep.state = DWEX_ST_UNCONN;
  b->ep.params.max_msg_size = tr::kDefaultMaxMsgSize;
  Stats().endpoints.fetch_add(1);
  return &b->ep;
}

// The release store lets a thread that loads the new state with acquire also see the fields
// written before it, such as the peer's identity.
void SetEpState(dwex_rpc* ep, uint32_t state) {
  __atomic_store_n(&ep->state, state, __ATOMIC_RELEASE);
}

// ---- Engine settings ----

struct EngineSettings {
  dwex_cluster_id cluster{{0, 0}};
  bool host_set = false;
  uint64_t host_id = 0;
};
std::mutex g_eng_mu;
// Allocated and not deleted, so no destructor takes the map away at exit while another thread may
// still be looking up an engine.
std::map<const dwex_rpc_engine*, EngineSettings>* g_engines =
    new std::map<const dwex_rpc_engine*, EngineSettings>();

tr::PeerIdentity Identity(const dwex_rpc_engine* eng) {
  tr::PeerIdentity id;
  id.node_id = eng->local_id;
  id.host_id = eng->local_id;
  id.role = eng->role;
  std::lock_guard lock(g_eng_mu);
  auto it = g_engines->find(eng);
  if (it != g_engines->end()) {
    // The host id falls back to the engine's local id. A separate flag marks it as set, so an
    // explicit host id of 0 is still honoured.
    if (it->second.host_set) id.host_id = it->second.host_id;
    id.cluster_id[0] = it->second.cluster.val[0];
    id.cluster_id[1] = it->second.cluster.val[1];
  }
  return id;
}

std::string FormatAddr(const DWEX_NET_ADDR_T* addr) {
  char text[64];
  if (dwex_format_netaddr(text, sizeof text, addr) < 0) return "";
  return text;
}

// What an accepted connection's endpoint inherits from the listening one.
struct ListenerCopy {
  dwex_rpc_engine* eng;
  void* private2;
  dwex_rpc_ep_params params;
  dwex_rpc_ops ops;
};

// Answers a request the owner refused (or could not take) and frees it.
void Refuse(dwex_rpc* ep, dwex_msg* req, uint32_t code) {
  auto impl = Impl(ep);
  if (impl && impl->session) {
    auto* hdr = static_cast<dwex_rpc_hdr*>(req->priv);
    tr::RpcXid xid{hdr->xid.origin, hdr->xid.val};
    // A peer that left gets nothing; its reader sees the close.
    base::IgnoreError(impl->session->Send(tr::EncodeError(xid, code)));
  }
  dwex_free_msg(req);
}

// Runs for each session a listener accepts and returns the hooks that drive it: on_frame turns a
// frame into a request for the owner, on_end retires the endpoint. Both hand their work to RunJob
// with the engine's process. They hold a bare `ep`, kept alive by the reference from NewEp that
// the on_end job drops, so no frame may follow on_end.
tr::SessionHandlers Accept(const ListenerCopy& l, std::shared_ptr<tr::PeerSession> session) {
  dwex_rpc* ep = NewEp();
  if (ep == nullptr) {
    session->Shutdown();
    return {};
  }
  ep->eng = l.eng;
  ep->private2 = l.private2;
  ep->params.max_msg_size = l.params.max_msg_size;
  ep->params.connect_timeout_ms = l.params.connect_timeout;
  ep->params.holddown_ms = l.params.holddown_timeout;
  ep->peer_id = session->Peer().node_id;
  ep->peer_role = session->Peer().role;
  ep->peer_host = session->Peer().host_id;
  dwex_parse_netaddr(session->PeerAddr().c_str(), &ep->addr);
  {
    auto impl = Impl(ep);
    impl->params = l.params;
    impl->ops = l.ops;
    impl->session = session;
  }
  SetEpState(ep, DWEX_ST_WORK);
  g_sessions.fetch_add(1);
  dwex_process* proc = l.eng->proc;
  tr::SessionHandlers h;
  h.on_frame = [ep, proc](std::vector<uint8_t> frame) {
    dwex_msg* req = NewMsg(static_cast<uint32_t>(frame.size()));
    // With no message to hand over, the owner is not asked. The transaction id is read from the
    // raw frame, so the caller still gets an answer it can match to its request.
    if (req == nullptr) {
      tr::RpcHdr hdr = tr::PeekHeader(frame);
      if (auto impl = Impl(ep); impl && impl->session) {
        base::IgnoreError(
            impl->session->Send(tr::EncodeError(hdr.xid, DWEX_ERR_NOMEM)));  // peer gone
      }
      return;
    }
    std::memcpy(MsgData(req), frame.data(), frame.size());
    // The request needs its own reference: the connection may end, and drop the endpoint's first
    // one, before the handler has answered.
    dwex_rpc_get(ep);
    req->rpc = ep;
    SetTransportThread(true);
    RunJob(proc, [ep, req] {
      auto impl = Impl(ep);
      // Zero from demux_request means the owner took the request and will free it. Anything else,
      // including this starting value when the endpoint is closed or has no hook, goes to Refuse,
      // so the request is freed on each path.
      int r = DWEX_ERR_NET_ABORT;
      if (impl && impl->ops.demux_request != nullptr) r = impl->ops.demux_request(ep, req);
      if (r != 0) Refuse(ep, req, static_cast<uint32_t>(r));
    });
    SetTransportThread(false);
  };
  h.on_end = [ep, proc] {
    SetTransportThread(true);
    RunJob(proc, [ep] {
      auto impl = TakeImpl(ep);
      SetEpState(ep, DWEX_ST_UNCONN);
      g_sessions.fetch_sub(1);
      // Requests still with their handlers keep the endpoint until they are answered.
      dwex_rpc_put(ep);
    });
    SetTransportThread(false);
  };
  return h;
}

}  // namespace
}  // namespace standin::dwex

namespace sd = standin::dwex;
namespace tr = standin::transport;

extern "C" {

int dwex_rpc_set_cluster_id(dwex_rpc_engine* eng, const dwex_cluster_id* id) {
  if (eng == nullptr || id == nullptr) return DWEX_ERR_INV_PARAMS;
  std::lock_guard lock(sd::g_eng_mu);
  (*sd::g_engines)[eng].cluster = *id;
  return 0;
}

int dwex_rpc_set_host_id(dwex_rpc_engine* eng, const uint64_t* id) {
  if (eng == nullptr || id == nullptr) return DWEX_ERR_INV_PARAMS;
  std::lock_guard lock(sd::g_eng_mu);
  auto& s = (*sd::g_engines)[eng];
  s.host_set = true;
  s.host_id = *id;
  return 0;
}

dwex_rpc* dwex_rpc_alloc_ep(void) { return sd::NewEp(); }

int dwex_rpc_configure_new_ep(dwex_rpc* ep, const dwex_rpc_ep_params* params,
                              const dwex_rpc_ops* ops) {
  auto impl = sd::Impl(ep);
  if (!impl || params == nullptr || ops == nullptr) return DWEX_ERR_INV_PARAMS;
  std::lock_guard lock(impl->mu);
  impl->params = *params;
  impl->ops = *ops;
  // Zero keeps the default size that NewEp set. Other values must at least hold a message header.
  if (params->max_msg_size != 0) {
    if (params->max_msg_size < sizeof(dwex_rpc_hdr)) return DWEX_ERR_INV_PARAMS;
    ep->params.max_msg_size = params->max_msg_size;
  }
  ep->params.connect_timeout_ms = params->connect_timeout;
  ep->params.holddown_ms = params->holddown_timeout;
  ep->params.reserved[0] = params->alloc_hdr_size;
  ep->params.reserved[1] = params->response_timeout;
  ep->params.reserved[2] = params->max_conn_retry;
  ep->params.reserved[3] = params->flags;
  return 0;
}

int dwex_rpc_attach_new_ep(dwex_rpc* ep, dwex_rpc_engine* eng) {
  if (!sd::Impl(ep) || eng == nullptr) return DWEX_ERR_INV_PARAMS;
  ep->eng = eng;
  return 0;
}

void rpc_abort(dwex_rpc* ep, int /*flags*/, dwex_err_t code) {
  auto impl = sd::Impl(ep);
  if (!impl) return;
  std::unique_ptr<tr::PeerClient> client;
  std::shared_ptr<tr::PeerSession> session;
  {
    std::lock_guard lock(impl->mu);
    // The client object stays (closed) so that later calls fail at once with the code.
    if (!impl->client) {
      tr::PeerClientOptions o;
      o.address = impl->address;
      impl->client = std::make_unique<tr::PeerClient>(o);
    }
    // Code 0 would not read as a failure, so it is replaced by DWEX_ERR_NET_ABORT.
    impl->client->Abort(code != 0 ? code : static_cast<dwex_err_t>(DWEX_ERR_NET_ABORT));
    if (impl->listener) impl->listener->Close();
    session = impl->session;
  }
  if (session) session->Shutdown();
  sd::SetEpState(ep, DWEX_ST_ABORT);
}

void dwex_rpc_close(dwex_rpc* ep) {
  // Taking the insides first makes new calls fail at once with the cancel code. Client and
  // listener are then moved out under the lock but closed without it, so whatever runs during
  // Close can still lock mu. Both must be gone before dwex_rpc_put, since the client's on_state
  // callback writes to `ep`.
  auto impl = sd::TakeImpl(ep);
  if (impl) {
    std::unique_ptr<tr::PeerClient> client;
    std::unique_ptr<tr::PeerListener> listener;
    {
      std::lock_guard lock(impl->mu);
      client = std::move(impl->client);
      listener = std::move(impl->listener);
    }
    // Pending requests complete (as loop jobs) with the cancel code.
    if (client) client->Close(DWEX_ERR_CANCEL_REQUEST);
    client.reset();
    if (listener) listener->Close();
    listener.reset();
    if (impl->session) impl->session->Shutdown();
  }
  sd::SetEpState(ep, DWEX_ST_UNCONN);
  dwex_rpc_put(ep);
}

int dwex_rpc_set_address(dwex_rpc* ep, const DWEX_NET_ADDR_T* addr) {
  auto impl = sd::Impl(ep);
  if (!impl || addr == nullptr) return DWEX_ERR_INV_PARAMS;
  std::string text = sd::FormatAddr(addr);
  if (text.empty()) return DWEX_ERR_INV_PARAMS;
  std::lock_guard lock(impl->mu);
  // The client copied the address when it was made, so a change now would have no effect. An
  // aborted endpoint is refused too, because rpc_abort leaves a client behind.
  if (impl->client) return DWEX_ERR_INVALID;  // connected already
  impl->address = text;
  ep->addr = *addr;
  return 0;
}

// Must come before the first call, which copies the expected node and role into the client's
// options. The public fields set here hold the expectation until on_state replaces them with the
// identity the peer reported.
void dwex_rpc_set_peer_id(dwex_rpc* ep, const uint64_t* id, int role) {
  auto impl = sd::Impl(ep);
  if (!impl || id == nullptr) return;
  std::lock_guard lock(impl->mu);
  impl->expect_node = *id;
  impl->expect_role = static_cast<uint8_t>(role);
  ep->peer_id = *id;
  ep->peer_role = static_cast<uint8_t>(role);
}

dwex_msg* dwex_rpc_alloc_output_msg(uint32_t size) {
  if (sd::Stats().fail_alloc.exchange(false)) return nullptr;
  if (size < sizeof(dwex_rpc_hdr)) return nullptr;
  return sd::NewMsg(size);
}

// Returns nothing: each outcome, even an endpoint already closed or without an address, reaches
// the caller through Complete on the message. The first call creates the client from the settings
// made so far; later calls reuse it.
void dwex_rpc_call(dwex_rpc* ep, dwex_msg* msg) {
  dwex_rpc_get(ep);
  msg->rpc = ep;
  dwex_process* proc = ep->eng->proc;
  auto done = [proc, msg](uint32_t code, std::vector<uint8_t> reply) {
    sd::SetTransportThread(true);
    sd::Complete(proc, msg, code, std::move(reply));
    sd::SetTransportThread(false);
  };
  auto impl = sd::Impl(ep);
  if (!impl) return done(DWEX_ERR_CANCEL_REQUEST, {});
  tr::PeerClient* client;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->client) {
      if (impl->address.empty()) return done(DWEX_ERR_INV_PARAMS, {});
      tr::PeerClientOptions o;
      o.address = impl->address;
      o.self = sd::Identity(ep->eng);
      o.expect_node = impl->expect_node;
      o.expect_role = impl->expect_role;
      o.max_msg_size = ep->params.max_msg_size;
      if (impl->params.connect_timeout != 0) {
        o.connect_timeout = std::chrono::milliseconds(impl->params.connect_timeout);
      }
      if (impl->params.holddown_timeout != 0) {
        o.holddown = std::chrono::milliseconds(impl->params.holddown_timeout);
      }
      // Passed on even when 0, unlike the two timeouts above, where 0 keeps the client's own
      // default.
      o.response_timeout = std::chrono::milliseconds(impl->params.response_timeout);
      o.on_state = [ep](tr::EpState s, const tr::PeerIdentity& peer) {
        // The identity is stored before SetEpState publishes the state, so a thread that sees the
        // working state with an acquire load also sees whom it is connected to.
        if (s == tr::EpState::kWork) {
          __atomic_store_n(&ep->peer_id, peer.node_id, __ATOMIC_RELAXED);
          __atomic_store_n(&ep->peer_role, peer.role, __ATOMIC_RELAXED);
          __atomic_store_n(&ep->peer_host, peer.host_id, __ATOMIC_RELAXED);
        }
        sd::SetEpState(ep, static_cast<uint32_t>(s));
      };
      impl->client = std::make_unique<tr::PeerClient>(std::move(o));
    }
    client = impl->client.get();
  }
  const auto* hdr = static_cast<const dwex_rpc_hdr*>(msg->priv);
  const auto* bytes = static_cast<const uint8_t*>(msg->priv);
  // The header's length is the caller's to set, so it is capped at the block's size: a length of
  // 100 in a 64-byte message sends 64 bytes and reads nothing past the end.
  uint32_t len = std::min(hdr->len, sd::Block(msg)->size);
  // The client lives until the endpoint is closed, which happens on the loop after this job.
  client->Submit(std::vector<uint8_t>(bytes, bytes + len), std::move(done));
}

int dwex_rpc_listen_ext(dwex_rpc* ep, const DWEX_NET_ADDR_T* addr, int /*flags*/) {
  auto impl = sd::Impl(ep);
  if (!impl || addr == nullptr || ep->eng == nullptr) return DWEX_ERR_INV_PARAMS;
  auto [hp, perr] = tr::ParseHostPort(sd::FormatAddr(addr));
  if (perr) return DWEX_ERR_INV_PARAMS;
  std::lock_guard lock(impl->mu);
  if (impl->listener) return DWEX_ERR_INVALID;
  tr::PeerListenerOptions o;
  o.self = sd::Identity(ep->eng);
  // Asked for again through this callback rather than fixed here, so a cluster or host id set on
  // the engine after listening still counts.
  o.identity = [eng = ep->eng] { return sd::Identity(eng); };
  o.max_msg_size = ep->params.max_msg_size;
  // Copied by value, so accepted connections do not depend on the listening endpoint, which may be
  // closed before them. Configuring that endpoint again later does not change what they inherit.
  sd::ListenerCopy copy{ep->eng, ep->private2, impl->params, impl->ops};
  auto listener = std::make_unique<tr::PeerListener>(
      o, [copy](std::shared_ptr<tr::PeerSession> s) { return sd::Accept(copy, std::move(s)); });
  if (base::Error err = listener->Listen(hp)) {
    // The transport's own code is returned where it has one. 0 would read as success, so it
    // becomes DWEX_ERR_NET, as does 4095.
    uint32_t c = tr::CodeOf(err);
    return c != 0 && c != 4095 ? static_cast<int>(c) : DWEX_ERR_NET;
  }
  impl->listener = std::move(listener);
  sd::SetEpState(ep, DWEX_ST_WORK);
  return 0;
}

dwex_msg* dwex_alloc_response(void* req_hdr, uint32_t size) {
  dwex_msg* req = sd::MsgFromHeader(req_hdr);
  if (req == nullptr) {
    dwex_bug_at(__FILE__, __LINE__, "dwex_alloc_response: not a request header");
    return nullptr;
  }
  if (size < sizeof(dwex_rpc_hdr)) return nullptr;
  dwex_msg* resp = sd::NewMsg(size);
  if (resp == nullptr) return nullptr;
  auto* rh = static_cast<dwex_rpc_hdr*>(resp->priv);
  const auto* qh = static_cast<const dwex_rpc_hdr*>(req_hdr);
  rh->len = size;
  rh->type = qh->type;
  // The answer carries the request's transaction id, by which the caller matches the two.
  rh->xid = qh->xid;
  // Ties the request to its answer, so dwex_rpc_send can free both. The owner must not free the
  // request itself once the answer is sent.
  sd::Block(resp)->req = req;
  return resp;
}

dwex_msg* dwex_rpc_alloc_error_response(dwex_rpc* /*ep*/, void* req_hdr, dwex_err_t code,
                                        uint32_t size) {
  dwex_msg* req = sd::MsgFromHeader(req_hdr);
  if (req == nullptr) {
    dwex_bug_at(__FILE__, __LINE__, "dwex_rpc_alloc_error_response: not a request header");
    return nullptr;
  }
  // The encoded error has a fixed size that fills the message exactly, so any other size is
  // refused rather than cut or padded.
  if (size != sd::kErrRespSize) return nullptr;
  dwex_msg* resp = sd::NewMsg(size);
  if (resp == nullptr) return nullptr;
  const auto* qh = static_cast<const dwex_rpc_hdr*>(req_hdr);
  // A refusal is never "success": code 0 would read as an empty answer.
  auto bytes = tr::EncodeError(tr::RpcXid{qh->xid.origin, qh->xid.val},
                               code != 0 ? code : static_cast<dwex_err_t>(DWEX_ERR_UNKNOWN));
  std::memcpy(resp->priv, bytes.data(), bytes.size());
  sd::Block(resp)->req = req;
  return resp;
}

// Consumes the answer and the request tied to it, whether or not anything could be sent; neither
// may be touched afterwards. The request pointer is read first because it lives in the answer's
// block.
void dwex_rpc_send(dwex_rpc* ep, dwex_msg* resp) {
  if (resp == nullptr) return;
  dwex_msg* req = sd::Block(resp)->req;
  auto impl = sd::Impl(ep);
  if (impl && impl->session) {
    const auto* hdr = static_cast<const dwex_rpc_hdr*>(resp->priv);
    const auto* bytes = static_cast<const uint8_t*>(resp->priv);
    uint32_t len = std::min(hdr->len, sd::Block(resp)->size);
    // A peer that left gets nothing; the messages are freed all the same.
    base::IgnoreError(impl->session->Send(std::vector<uint8_t>(bytes, bytes + len)));
  }
  sd::FreeMsg(resp);
  if (req != nullptr) dwex_free_msg(req);
}

int dwex_standin_listen_addr(dwex_rpc* ep, char* buf, size_t size) {
  auto impl = sd::Impl(ep);
  if (!impl || buf == nullptr) return -1;
  std::string addr;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->listener) return -1;
    addr = impl->listener->Address();
  }
  // The end mark needs room too: a 15-character address takes a buffer of 16 bytes. A smaller one
  // is left untouched and gives -1, not a shortened address.
  if (addr.size() + 1 > size) return -1;
  std::memcpy(buf, addr.c_str(), addr.size() + 1);
  return static_cast<int>(addr.size());
}

int dwex_standin_live_sessions(void) { return sd::g_sessions.load(); }

}  // extern "C"
