// RPC engine, endpoints, messages and the metadata-service client over the stand-in transport.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/dwex/internal.h"
#include "standin/transport/client.h"
#include "standin/transport/net.h"
#include "standin/transport/wire.h"

namespace standin::dwex {
namespace {

// Counting from 1 keeps a generated id from being 0/0 even when the host id is 0; mds_submit takes
// 0/0 to mean that no id was assigned.
struct EngineImpl {
  std::atomic<uint64_t> next_xid{1};
};

// Engines live as long as the process; the library keeps them listed.
std::mutex g_engines_mu;
std::vector<dwex_rpc_engine*>* g_engines = new std::vector<dwex_rpc_engine*>();

// Until the first request only the options exist; the connection starts with it.
struct EndpointImpl {
  // Guards opts and client. Once made, client stays until the endpoint is destroyed, so a pointer
  // fetched under the lock is good for as long as a reference on the endpoint is held.
  std::mutex mu;
  transport::ClientOptions opts;
  std::unique_ptr<transport::Client> client;
};

EndpointImpl* EpImpl(dwex_rpc* ep) { return static_cast<EndpointImpl*>(ep->priv); }

// The name becomes a directory in a path, so "a/b", "." and ".." are refused to keep the lookup
// below the configuration root.
bool ValidClusterName(const std::string& name) {
  if (name.empty() || name.size() >= transport::kClusterNameMax) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// Also drops the "\r" that getline leaves on lines ending in "\r\n".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A cluster's address list, as its name finds it.
struct MdsList {
  int code = 0;      // 0, or why there are no servers (as dwex_cluster_mds_source gives it)
  std::string file;  // empty for a name that is refused
  std::vector<std::string> addresses;
  std::string bad_line;  // with DWEX_ERR_INV_PARAMS and a file
};

// Reads the file anew on each call. A missing file gives DWEX_ERR_NOT_FOUND, while one with only
// blanks and # lines gives DWEX_ERR_BAD_CLUSTER.
MdsList ReadMdsList(const std::string& name) {
  MdsList l;
  if (!ValidClusterName(name)) {
    l.code = DWEX_ERR_INV_PARAMS;
    return l;
  }
  l.file = ConfigRoot() + "/" + name + "/mds.list";
  std::ifstream list(l.file);
  if (!list) {
    l.code = DWEX_ERR_NOT_FOUND;
    return l;
  }
  for (std::string line; std::getline(list, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // One bad line rejects the whole list: two good addresses before it are dropped too, and
    // bad_line keeps the text for the log.
    if (transport::ParseHostPort(line).err) {
      l.code = DWEX_ERR_INV_PARAMS;
      l.bad_line = line;
      l.addresses.clear();
      return l;
    }
    l.addresses.push_back(line);
  }
  if (l.addresses.empty()) l.code = DWEX_ERR_BAD_CLUSTER;
  return l;
}

void CopyOut(const std::string& text, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  // Cuts the text to leave room for the terminator: 10 characters into a buffer of 8 give 7 and a
  // null byte.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

// Copies the connection's state into the public fields. Before the first request there is no
// client, and the values set by dwex_init_client_env stay. The stores are atomic because impl->mu
// does not cover readers of those fields.
void RefreshEndpoint(dwex_rpc* ep) {
  EndpointImpl* impl = EpImpl(ep);
  if (impl == nullptr) return;
  std::lock_guard lock(impl->mu);
  if (!impl->client) return;
  __atomic_store_n(&ep->state, static_cast<uint32_t>(impl->client->State()), __ATOMIC_RELAXED);
  __atomic_store_n(&ep->params.max_msg_size, impl->client->MaxMsgSize(), __ATOMIC_RELAXED);
}

}  // namespace standin::dwex

using standin::dwex::EndpointImpl;
using standin::dwex::EngineImpl;
using standin::dwex::EpImpl;
using standin::dwex::Stats;
namespace transport = standin::transport;

extern "C" {

dwex_rpc_engine* dwex_rpc_engine_alloc(void) {
  auto* eng = static_cast<dwex_rpc_engine*>(__dwex_malloc(sizeof(dwex_rpc_engine)));
  if (eng == nullptr) return nullptr;
  eng->priv = new EngineImpl();
  std::lock_guard lock(standin::dwex::g_engines_mu);
  standin::dwex::g_engines->push_back(eng);
  return eng;
}

int dwex_rpc_engine_init(dwex_process* proc, dwex_rpc_engine* eng, int role) {
  if (proc == nullptr || eng == nullptr) return DWEX_ERR_INV_PARAMS;
  eng->proc = proc;
  eng->role = static_cast<uint8_t>(role);
  uint64_t id = 0;
  // A missing or malformed host id is not an error here: local_id then keeps its earlier value, 0
  // for a new engine.
  if (dwex_load_host_id(&id, "/etc/orvane/host_id") == 0) eng->local_id = id;
  return 0;
}

void dwex_rpc_get_new_xid(dwex_rpc_engine* eng, dwex_rpc_xid* xid) {
  auto* impl = static_cast<EngineImpl*>(eng->priv);
  xid->origin = eng->local_id;
  xid->val = impl->next_xid.fetch_add(1);
}

// The caller must already have a reference. A count below 1 is reported, though it has been raised
// by then.
void dwex_rpc_get(dwex_rpc* ep) {
  int old = __atomic_fetch_add(&ep->refcnt, 1, __ATOMIC_ACQ_REL);
  if (old < 1) dwex_bug_at(__FILE__, __LINE__, "dwex_rpc_get: refcnt %d", old);
}

// The count is checked before it is lowered, so a release at 0 is reported and does not destroy
// the endpoint again. The last reference destroys it.
void dwex_rpc_put(dwex_rpc* ep) {
  int old = __atomic_load_n(&ep->refcnt, __ATOMIC_ACQUIRE);
  if (old < 1) {
    dwex_bug_at(__FILE__, __LINE__, "dwex_rpc_put: refcnt %d", old);
    return;
  }
  if (__atomic_sub_fetch(&ep->refcnt, 1, __ATOMIC_ACQ_REL) == 0) dwex_rpc_destroy(ep);
}

void dwex_rpc_destroy(dwex_rpc* ep) {
  if (ep->eng != nullptr && ep->eng->proc != nullptr) {
    // Must come before the delete: it waits for a RefreshAll in progress and keeps later ones from
    // reaching the endpoint.
    standin::dwex::DetachEndpoint(ep->eng->proc, ep);
  }
  ep->state = DWEX_ST_DESTROY;
  delete EpImpl(ep);  // ends the connection
  ep->priv = nullptr;
  Stats().endpoints.fetch_sub(1);
  __dwex_free(ep);
}

// Returns 0 or a negative errno, which is -ENOTCONN until the first request has created the
// connection.
int dwex_rpc_get_local_addr(dwex_rpc* ep, DWEX_NET_ADDR_T* addr) {
  EndpointImpl* impl = EpImpl(ep);
  std::string text;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->client) return -ENOTCONN;
    auto [local, err] = impl->client->LocalAddr();
    if (err) {
      int e = base::ErrnoOf(err);
      return -(e != 0 ? e : ENOTCONN);
    }
    text = local;
  }
  return dwex_parse_netaddr(text.c_str(), addr) == 0 ? 0 : -EINVAL;
}

void dwex_msg_io_sched(dwex_msg* msg) {
  int old = __atomic_fetch_add(&msg->_iocount, 1, __ATOMIC_ACQ_REL);
  if (old < 1) dwex_bug_at(__FILE__, __LINE__, "dwex_msg_io_sched: iocount %d", old);
}

// Dropping the last hold runs done, which may free the message, so the caller must not touch it
// afterwards.
void dwex_msg_io_end(dwex_msg* msg) {
  int old = __atomic_load_n(&msg->_iocount, __ATOMIC_ACQUIRE);
  if (old < 1) {
    dwex_bug_at(__FILE__, __LINE__, "dwex_msg_io_end: iocount %d", old);
    return;
  }
  if (__atomic_sub_fetch(&msg->_iocount, 1, __ATOMIC_ACQ_REL) == 0 && msg->done != nullptr) {
    msg->done(msg);
  }
}

void dwex_free_msg(dwex_msg* msg) {
  if (msg == nullptr) return;
  // Gives back the reference mds_submit took. A message that was never submitted has a null rpc
  // and none to return.
  if (msg->rpc != nullptr) dwex_rpc_put(msg->rpc);
  standin::dwex::FreeMsg(msg);
}

mds_client* mds_client_alloc(void) {
  auto* cl = static_cast<mds_client*>(__dwex_malloc(sizeof(mds_client)));
  return cl;
}

// Sets up the endpoint from the cluster's files without connecting; mds_submit starts the
// connection. A missing list is reported as DWEX_ERR_BAD_CLUSTER here, whereas
// dwex_cluster_mds_source passes DWEX_ERR_NOT_FOUND through. opts must be null.
int dwex_init_client_env(const char* cluster_name, dwex_rpc_engine* eng, mds_client* client,
                         void* opts) {
  if (int code = Stats().fail_env.exchange(0)) return code;
  if (cluster_name == nullptr || eng == nullptr || client == nullptr || opts != nullptr) {
    return DWEX_ERR_INV_PARAMS;
  }
  std::string name = cluster_name;
  // The library's log reaches the program log: it says which file named which servers.
  standin::dwex::MdsList l = standin::dwex::ReadMdsList(name);
  switch (l.code) {
    case 0:
      break;
    case DWEX_ERR_NOT_FOUND:
      dwex_log(DWEX_LOG_ERR, "cluster %s: no address list %s", cluster_name, l.file.c_str());
      return DWEX_ERR_BAD_CLUSTER;
    case DWEX_ERR_BAD_CLUSTER:
      dwex_log(DWEX_LOG_ERR, "cluster %s: no address in %s", cluster_name, l.file.c_str());
      return DWEX_ERR_BAD_CLUSTER;
    default:
      // bad_line is empty when the cluster name itself was refused, and then there is no file to
      // report.
      if (!l.bad_line.empty()) {
        dwex_log(DWEX_LOG_ERR, "cluster %s: bad address %s in %s", cluster_name, l.bad_line.c_str(),
                 l.file.c_str());
      }
      return l.code;
  }
  const std::string list_file = l.file;
  const std::string dir = list_file.substr(0, list_file.rfind('/'));
  transport::ClientOptions o;
  o.cluster_name = name;
  o.host_id = eng->local_id;
  o.role = eng->role;
  o.addresses = std::move(l.addresses);
  std::string servers;
  for (const auto& a : o.addresses) servers += (servers.empty() ? "" : " ") + a;
  // Optional: the first line of local_ip beside the list sets the local address to bind, and
  // without the file bind_ip keeps its default.
  std::ifstream local(dir + "/local_ip");
  std::string ip;
  if (local && std::getline(local, ip)) o.bind_ip = standin::dwex::Trim(ip);

  auto* ep = static_cast<dwex_rpc*>(__dwex_malloc(sizeof(dwex_rpc)));
  if (ep == nullptr) return DWEX_ERR_NOMEM;
  // This first reference belongs to the client, and mds_client_fini drops it.
  ep->refcnt = 1;
  ep->eng = eng;
  ep->state = DWEX_ST_UNCONN;
  ep->params.max_msg_size = o.max_msg_size;
  ep->params.connect_timeout_ms = static_cast<uint32_t>(o.connect_timeout.count());
  ep->params.holddown_ms = static_cast<uint32_t>(o.holddown.count());
  auto* impl = new EndpointImpl();
  impl->opts = std::move(o);
  ep->priv = impl;
  Stats().endpoints.fetch_add(1);
  // Comes after priv is set, because the loop thread may refresh the endpoint as soon as it is
  // listed.
  standin::dwex::AttachEndpoint(eng->proc, ep);
  client->rpc = ep;
  client->eng = eng;
  Stats().clients.fetch_add(1);
  dwex_log(DWEX_LOG_INFO, "mds client for cluster %s: metadata servers %s (from %s)", cluster_name,
           servers.c_str(), list_file.c_str());
  return 0;
}

int dwex_cluster_mds_source(const char* cluster_name, char* source, size_t source_size,
                            char* servers, size_t servers_size) {
  // Both buffers are emptied first, so they hold valid strings even when the name is null. Later
  // the source is filled for a missing file too, letting the caller say which path was tried.
  standin::dwex::CopyOut("", source, source_size);
  standin::dwex::CopyOut("", servers, servers_size);
  if (cluster_name == nullptr) return DWEX_ERR_INV_PARAMS;
  standin::dwex::MdsList l = standin::dwex::ReadMdsList(cluster_name);
  std::string list;
  for (const auto& a : l.addresses) list += (list.empty() ? "" : " ") + a;
  standin::dwex::CopyOut(l.file, source, source_size);
  standin::dwex::CopyOut(list, servers, servers_size);
  return l.code;
}

int mds_client_set_target(mds_client* client, const DWEX_NET_ADDR_T* addr) {
  char text[64];
  if (dwex_format_netaddr(text, sizeof text, addr) < 0) return DWEX_ERR_INV_PARAMS;
  EndpointImpl* impl = EpImpl(client->rpc);
  std::lock_guard lock(impl->mu);
  // The connection gets its options when it is created, so a target set later would have no effect
  // and is refused.
  if (impl->client) return DWEX_ERR_INVALID;
  impl->opts.target = text;
  return 0;
}

void mds_client_set_conn_timeout(mds_client* client, unsigned ms) {
  EndpointImpl* impl = EpImpl(client->rpc);
  std::lock_guard lock(impl->mu);
  // Too late to change once the connection exists; the call is then ignored without an error.
  if (impl->client) return;
  impl->opts.connect_timeout = std::chrono::milliseconds(ms);
  client->rpc->params.connect_timeout_ms = ms;
}

dwex_msg* mds_client_alloc_msg(mds_client* client, int type, int size) {
  if (Stats().fail_alloc.exchange(false)) return nullptr;
  // size covers the header as well as the body, so anything shorter than the header is refused.
  if (client == nullptr || size < static_cast<int>(sizeof(dwex_rpc_hdr))) return nullptr;
  dwex_msg* msg = standin::dwex::NewMsg(static_cast<uint32_t>(size));
  if (msg == nullptr) return nullptr;
  auto* hdr = static_cast<dwex_rpc_hdr*>(msg->priv);
  // mds_submit copies this many bytes from the buffer, so a caller must not raise it above the
  // allocated size.
  hdr->len = static_cast<uint32_t>(size);
  hdr->type = static_cast<uint32_t>(type);
  return msg;
}

// Sends the message and reports the result through its done callback, including for a finalized
// client. The endpoint reference taken here lasts until dwex_free_msg.
void mds_submit(mds_client* client, dwex_msg* msg) {
  dwex_rpc* ep = client->rpc;
  dwex_rpc_get(ep);
  msg->rpc = ep;
  dwex_process* proc = ep->eng->proc;
  auto* hdr = static_cast<dwex_rpc_hdr*>(msg->priv);
  // An id the caller has filled in is kept; only 0/0 is replaced.
  if (hdr->xid.origin == 0 && hdr->xid.val == 0) dwex_rpc_get_new_xid(ep->eng, &hdr->xid);
  if (client->finalized) {
    standin::dwex::Complete(proc, msg, DWEX_ERR_CANCEL_REQUEST, {});
    return;
  }
  EndpointImpl* impl = EpImpl(ep);
  transport::Client* conn;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->client) {
      // Created by the first request, which fixes the options: mds_client_set_target and
      // mds_client_set_conn_timeout no longer change them.
      impl->client = std::make_unique<transport::Client>(impl->opts);
      impl->client->Start();
    }
    // Used after the lock is released; the message's reference keeps the endpoint, and with it the
    // client, alive.
    conn = impl->client.get();
  }
  const auto* bytes = static_cast<const uint8_t*>(msg->priv);
  // The transport gets its own copy of the bytes, so it does not depend on the message's buffer.
  std::vector<uint8_t> frame(bytes, bytes + hdr->len);
  conn->Submit(std::move(frame), [proc, msg](uint32_t code, std::vector<uint8_t> reply) {
    // Called on the transport's thread, or on ours for an immediate failure.
    standin::dwex::SetTransportThread(true);
    // With the mark set, a stopped loop makes RunJob use a fresh thread, so done does not run
    // inside this callback.
    standin::dwex::Complete(proc, msg, code, std::move(reply));
    standin::dwex::SetTransportThread(false);
  });
}

void mds_client_fini(mds_client* client) {
  // A second call does nothing, so the client's reference is dropped only once.
  if (client->finalized) return;
  client->finalized = 1;
  dwex_rpc* ep = client->rpc;
  if (ep == nullptr) return;
  EndpointImpl* impl = EpImpl(ep);
  transport::Client* conn;
  {
    std::lock_guard lock(impl->mu);
    conn = impl->client.get();
  }
  // Called without impl->mu, because completions refresh the endpoint and need that lock.
  if (conn != nullptr) conn->Close(DWEX_ERR_CANCEL_REQUEST);
  // Publishes the state after closing. It has to precede the put below, which may free the
  // endpoint; messages not yet freed keep it alive through their own references.
  standin::dwex::RefreshEndpoint(ep);
  Stats().clients.fetch_sub(1);
  dwex_rpc_put(ep);
}

}  // extern "C"
