/*
 * Bridges ordinary threads to a storage library whose client code runs in its own process context.
 * Work goes in either as a job or by stepping into a coroutine for a short call, and job
 * completions come back through one wait table keyed by the address of the message or client. A
 * request passes through AllocMsg, SubmitMsg and Release; the in-flight count it holds in the
 * shared State is what Close waits on before freeing the library client. Waiting callers need the
 * event loop to be running.
 */
#include "dwex_io/rpc/rpc.h"

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "platform/dwex/dwex_platform.h"

namespace dwex_io::rpc {
namespace {

// Indexed by the numeric value of Role_t, as kStateNames is by EpState_t, so the order must follow
// the enums.
const char* const kRoleNames[] = {"TEST", "CLNT", "CS", "MDS", "TOOL", "SVC"};
const char* const kStateNames[] = {"UNCONN", "CONNECT",  "AUTH",  "AUTHWAIT", "APPWAIT",
                                   "WORK",   "HOLDDOWN", "ABORT", "DESTROY"};

bool Retriable(uint32_t code) {
  return code == DWEX_ERR_TEMP_UNAVAIL || code == DWEX_ERR_INTERRUPTED;
}

// ---- Callback layer: the functions that run inside the library's process ----

void reqProcessed(const void* addr) { ReqWait().Wakeup(addr); }

dwex_rpc_engine* create_rpc_engine(dwex_process* proc, Role_t role) {
  dwex_rpc_engine* eng = dwex_rpc_engine_alloc();
  dwex_rpc_engine_init(proc, eng, role);
  return eng;
}

void* msg_inline_head(dwex_msg* msg) { return msg->get_chunk(msg, 0, nullptr); }

// The allocation runs between a step into the process's coroutine context and a step back out; the
// two calls must stay paired on every path.
dwex_msg* mds_alloc_msg(Engine eng, mds_client* cl, int type, int size) {
  dwex_move_to_coroutine(eng.Proc());
  dwex_msg* msg = mds_client_alloc_msg(cl, type, size);
  dwex_move_from_coroutine(eng.Proc());
  return msg;
}

extern "C" void mds_msg_done(dwex_msg* msg) {
  // Keeps the response past the library's own completion handling.
  if (msg->response != nullptr) dwex_msg_io_sched(msg->response);
  // The wakeup comes last because the waiter in SubmitMsg may release the message as soon as it
  // runs. The key is the message address, the same one SubmitMsg registered.
  reqProcessed(msg);
}

// Handles both a first sending and a repeat. A set msg->rpc marks a repeat, which needs a new xid,
// cleared error bits and no endpoint before it can be submitted again. The response held from the
// previous round is given back first, so earlier GetResponse views end here.
extern "C" void submit_msg_(void* client, void* message) {
  auto* cl = static_cast<mds_client*>(client);
  auto* msg = static_cast<dwex_msg*>(message);
  auto* hdr = static_cast<dwex_rpc_hdr*>(msg_inline_head(msg));
  dwex_msg* old_response = msg->response;
  dwex_rpc* prev = msg->rpc;
  msg->done = mds_msg_done;
  if (old_response != nullptr) {
    dwex_msg_io_end(old_response);
    msg->response = nullptr;
  }
  if (prev == nullptr) {
    mds_submit(cl, msg);
    return;
  }
  dwex_rpc_get_new_xid(cl->rpc->eng, &hdr->xid);
  msg->error &= ~DWEX_MSG_ERROR_MASK;
  msg->rpc = nullptr;
  mds_submit(cl, msg);
  // Dropped only after the submit, so the message's old reference keeps the previous endpoint
  // alive throughout it.
  dwex_rpc_put(prev);
}

void submit_msg(Engine eng, mds_client* cl, dwex_msg* msg) {
  dwex_call_in_job2(eng.Proc(), submit_msg_, cl, msg);
}

int mds_get_local_addr(Engine eng, mds_client* cl, char* buf, size_t size) {
  dwex_move_to_coroutine(eng.Proc());
  dwex_rpc* ep = cl->rpc;
  int r = 0;
  // Clearing bit 2 lets one comparison accept two states: CONNECT (1) stays 1 and WORK (5) becomes
  // 1. AUTHWAIT (3) stays 3 and is refused.
  if ((__atomic_load_n(&ep->state, __ATOMIC_RELAXED) & ~4u) != DWEX_ST_CONNECT) {
    r = -107;
  } else {
    DWEX_NET_ADDR_T addr{};
    r = dwex_rpc_get_local_addr(ep, &addr);
    if (r == 0 && dwex_format_netaddr(buf, size, &addr) < 0) r = -22;
  }
  dwex_move_from_coroutine(eng.Proc());
  return r;
}

extern "C" void mds_fini_(void* client) {
  mds_client_fini(static_cast<mds_client*>(client));
  reqProcessed(client);
}

void mds_fini(Engine eng, mds_client* cl) { dwex_call_in_job(eng.Proc(), mds_fini_, cl); }

// Gives back the extra endpoint reference taken in NewMDSClient. When it is the only one left, the
// endpoint is destroyed directly; any other count is reported and just this reference is dropped.
extern "C" void mds_free_(void* client) {
  auto* cl = static_cast<mds_client*>(client);
  dwex_rpc* ep = cl->rpc;
  if (ep != nullptr) {
    if (ep->refcnt == 1) {
      ep->refcnt = 0;
      dwex_rpc_destroy(ep);
    } else {
      dwex_bug_at(__FILE__, __LINE__, "mds client endpoint refcnt %d at free", ep->refcnt);
      dwex_rpc_put(ep);
    }
  }
  __dwex_free(cl);
  // The client is already freed here; its address serves only as the key that Close waits on.
  reqProcessed(client);
}

void mds_free(Engine eng, mds_client* cl) { dwex_call_in_job(eng.Proc(), mds_free_, cl); }

// Ends the hold that mds_msg_done put on the response before freeing the request, since the
// pointer to the response lives in the request.
void release_msg(dwex_process* proc, dwex_msg* msg) {
  dwex_move_to_coroutine(proc);
  if (msg->response != nullptr) dwex_msg_io_end(msg->response);
  dwex_free_msg(msg);
  dwex_move_from_coroutine(proc);
}

}  // namespace

std::string String(Role_t role) {
  if (role < std::size(kRoleNames)) return kRoleNames[role];
  return base::Sprintf("<unknown role %d>", static_cast<int>(role));
}

std::string String(EpState_t state) {
  if (state < std::size(kStateNames)) return kStateNames[state];
  return base::Sprintf("<unknown state %d>", static_cast<uint64_t>(state));
}

utils::WaitCluster& ReqWait() {
  // Released from its owner and so never destroyed, which lets wakeups from library callbacks or
  // detached threads still find it during process exit.
  static auto* table = utils::NewWaitCluster().release();
  return *table;
}

dwex_process* Engine::Proc() const { return ptr_ != nullptr ? ptr_->proc : nullptr; }

Engine NewEngine(const event_loop::EvtLoop& loop, Role_t role) {
  return Engine(create_rpc_engine(loop.CPtr(), role));
}

uint8_t* Msg::Body() const { return static_cast<uint8_t*>(msg_inline_head(ptr_)); }

// The type is the second 32-bit word of the header and the length the first. memcpy reads them
// without alignment or aliasing assumptions.
uint32_t Msg::Type() const {
  uint32_t v;
  std::memcpy(&v, Body() + 4, sizeof v);
  return v;
}

uint32_t Msg::Size() const {
  uint32_t v;
  std::memcpy(&v, Body(), sizeof v);
  return v;
}

ClntReqMsg::ClntReqMsg(dwex_msg* ptr, dwex_process* proc, std::function<void()> done)
    : Msg(ptr), proc_(proc), done_(std::move(done)) {}

ClntReqMsg::~ClntReqMsg() = default;

void ClntReqMsg::Get() {
  int32_t n = ref_cnt_.fetch_add(1) + 1;
  // A live message has a count of at least 1, so a valid Get yields 2 or more; a result of 1 means
  // it had already dropped to 0.
  if (n < 2) utils::Die(base::Sprintf("getting already released message, refCnt: %d", n));
}

void ClntReqMsg::Release() {
  int32_t n = ref_cnt_.fetch_sub(1) - 1;
  if (n < 0) utils::Die(base::Sprintf("releasing already released message, refCnt: %d", n));
  if (n > 0) return;
  // Freed before done_ runs, so the in-flight count falls only once the library message is gone
  // and Close cannot free the client ahead of it.
  release_msg(proc_, ptr_);
  proc_ = nullptr;
  ptr_ = nullptr;
  if (done_) {
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }
}

bool ClntReqMsg::IsFailed() const {
  // A released message has a null pointer and counts as not failed.
  return ptr_ != nullptr && (ptr_->error & DWEX_MSG_ERROR_MASK) != 0;
}

base::Error ClntReqMsg::GetError() const {
  if (ptr_ == nullptr) return nullptr;
  return dwexerr::New(ptr_->error & DWEX_MSG_ERROR_MASK);
}

Msg ClntReqMsg::GetResponse() const {
  if (ptr_ == nullptr) return Msg();
  return Msg(ptr_->response);
}

MDSClient::MDSClient(Engine eng, mds_client* mds, MDSClientOptions options)
    : eng_(eng), mds_(mds), opts_(options), st_(std::make_shared<State>()) {}

MDSClient::~MDSClient() = default;

base::Result<std::unique_ptr<MDSClient>> NewMDSClient(Engine eng, const std::string& cluster_name,
                                                      MDSClientOptions options) {
  // The library takes a mutable, null-terminated string, hence the copy.
  std::vector<char> name(cluster_name.begin(), cluster_name.end());
  name.push_back('\0');
  mds_client* mds = mds_client_alloc();
  if (mds == nullptr) {
    return {nullptr, base::NewError(base::Sprintf("can't initialize MDS client: %d",
                                                  static_cast<int>(DWEX_ERR_NOMEM)))};
  }
  // MDSClient's destructor does not free the library client. The error path below therefore frees
  // it by hand, and a successfully made client needs Close.
  auto client = std::make_unique<MDSClient>(eng, mds, options);
  int r = dwex_init_client_env(name.data(), eng.CPtr(), mds, nullptr);
  if (r != 0) {
    // Nothing else knows the library client yet; without this it would leak.
    __dwex_free(mds);
    return {nullptr, base::NewError(base::Sprintf("can't initialize MDS client: %d", r))};
  }
  dwex_rpc_get(mds->rpc);
  return {std::move(client), nullptr};
}

ClusterSource DescribeClusterSource(const std::string& cluster_name) {
  ClusterSource src;
  // Declared weak: null when the library does not have it.
  if (dwex_cluster_mds_source == nullptr) return src;
  // Zero-filled, so a buffer the library leaves untouched reads as an empty string.
  std::vector<char> file(4096), servers(4096);
  const int r = dwex_cluster_mds_source(cluster_name.c_str(), file.data(), file.size(),
                                        servers.data(), servers.size());
  src.known = true;
  src.code = static_cast<uint32_t>(r);
  src.file = file.data();
  std::istringstream words(servers.data());
  // Splits on whitespace: "a:1 b:2" gives two servers.
  for (std::string s; words >> s;) src.servers.push_back(s);
  return src;
}

base::Error MDSClient::SetTarget(const std::string& addr) {
  std::vector<char> text(addr.begin(), addr.end());
  text.push_back('\0');
  DWEX_NET_ADDR_T a{};
  int r = dwex_parse_netaddr(text.data(), &a);
  if (r != 0) return base::NewError(base::Sprintf("can't parse network address: %d", r));
  mds_client_set_target(mds_, &a);
  return nullptr;
}

void MDSClient::SetConnectionTimeout(std::chrono::nanoseconds timeout) {
  // The cast truncates to whole milliseconds: 1.9 ms becomes 1, and anything under 1 ms becomes 0.
  mds_client_set_conn_timeout(
      mds_, static_cast<unsigned>(
                std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
}

int MDSClient::MaxMsgSize() const {
  return static_cast<int>(__atomic_load_n(&mds_->rpc->params.max_msg_size, __ATOMIC_RELAXED));
}

base::Result<std::string> MDSClient::GetLocalAddr() const {
  char buf[128] = {};
  int r = mds_get_local_addr(eng_, mds_, buf, sizeof buf);
  // The helper returns negative errno-style values, so -22 is passed on as 22.
  if (r != 0) return {"", dwexerr::New(dwex_errno_to_err(-r))};
  return {std::string(buf), nullptr};
}

base::Result<ClntReqMsgPtr> MDSClient::AllocMsg(int type, int payload_size) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->closing) return {nullptr, dwexerr::ErrUnavail};
    // Counted before the allocation and under the same lock as the closing check, so Close either
    // sees this message or makes AllocMsg refuse it.
    st_->in_flight++;
  }
  // Holds the State by shared pointer, not the client, so it stays valid after the MDSClient is
  // gone. The last message released during closing wakes Close.
  auto done = [st = st_] {
    std::lock_guard lock(st->mu);
    st->in_flight--;
    if (st->closing && st->in_flight == 0) st->closedc.Set();
  };
  dwex_msg* msg = mds_alloc_msg(eng_, mds_, type, payload_size);
  if (msg == nullptr) {
    // Undoes the count taken above; this may be the very step that lets a waiting Close go on.
    done();
    return {nullptr, dwexerr::ErrNoMem};
  }
  return {std::make_shared<ClntReqMsg>(msg, eng_.Proc(), std::move(done)), nullptr};
}

namespace {

// Keeps a message whose wait was given up until the library has completed it.
void ReleaseWhenCompleted(ClntReqMsgPtr m, std::shared_ptr<utils::WaitEvent> ev) {
  // The extra reference is taken before the thread starts, so the caller may release its own at
  // once without freeing a message the library still uses.
  m->Get();
  std::thread([m = std::move(m), ev = std::move(ev)] {
    ev->Wait();
    m->Release();
  }).detach();
}

}  // namespace

base::Error MDSClient::SubmitMsg(const base::Context& ctx, const ClntReqMsgPtr& m) {
  for (;;) {
    {
      std::lock_guard lock(st_->mu);
      // Checked again on every round, so a request in its retry loop stops once Close has begun.
      if (st_->closing) return dwexerr::ErrUnavail;
    }
    // Registered before the submit; otherwise a quick completion could call Wakeup with no one
    // listening and the wait would miss it. Each sending gets its own event.
    auto ev = ReqWait().NewEvent(m->CPtr());
    submit_msg(eng_, mds_, m->CPtr());
    if (!ev->WaitChan().Wait(ctx)) {
      ReleaseWhenCompleted(m, std::move(ev));
      return ctx.Err();
    }
    if (!m->IsFailed()) return nullptr;
    uint32_t code = m->CPtr()->error & DWEX_MSG_ERROR_MASK;
    if (!Retriable(code)) return dwexerr::New(code);
    if (base::Error err = opts_.clock->Sleep(ctx, opts_.retry_pause)) {
      ReleaseWhenCompleted(m, std::move(ev));
      return err;
    }
  }
}

void MDSClient::Close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(st_->mu);
    st_->closing = true;
    // With nothing in flight no done function will run, so the event has to be set here.
    if (st_->in_flight == 0) st_->closedc.Set();
  }
  mds_client* mds = mds_;
  auto ev = ReqWait().NewEvent(mds);
  mds_fini(eng_, mds);
  // Blocks until the job has run in the library's process, so Close must not be called from the
  // loop thread that runs it.
  ev->Wait();

  // The client's memory must outlast its messages, so freeing waits for the last release. A caller
  // that still holds a reference keeps Close blocked here.
  st_->closedc.Wait();
  int left;
  {
    std::lock_guard lock(st_->mu);
    left = st_->in_flight;
  }
  // Once closing is set AllocMsg adds nothing, so the count cannot rise again after reaching 0.
  if (left != 0) utils::Die(base::Sprintf("%d inflight requests after MDS client stop", left));

  ev = ReqWait().NewEvent(mds);
  mds_free(eng_, mds);
  ev->Wait();
  mds_ = nullptr;
}

int MDSClient::InFlight() const {
  std::lock_guard lock(st_->mu);
  return st_->in_flight;
}

}  // namespace dwex_io::rpc
