/*
 * Drives client and server endpoints against each other over loopback, on two engines that each
 * have their own event loop. EndpointTest starts both loops, and its Handle echoes, refuses or
 * gathers according to the request type. The tests vary identities, cluster ids, addresses and the
 * moment of a close or abort, and check which error code the caller gets. IdleEngineTest covers
 * endpoints whose loop was not started. Both fixtures compare counts of live library objects
 * before and after a test to find leaks.
 */
#include "dwex_io/rpc/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/event_loop/event_loop.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/endpoint_hooks.h"
#include "standin/transport/net.h"
#include "standin/transport/wire.h"

namespace dwex_io::rpc {
namespace {

namespace tr = standin::transport;
using std::chrono::milliseconds;

constexpr uint32_t kEcho = 900;    // answered with the payload reversed
constexpr uint32_t kRefuse = 901;  // answered with an error response carrying the first byte
constexpr uint32_t kGather = 902;  // answered once kGatherCount requests are in handlers
constexpr int kGatherCount = 4;
constexpr uint64_t kServerNode = 0xa1;
constexpr uint64_t kClientNode = 0xb2;
constexpr uint64_t kClientHost = 0xb0b;

// Real-time bound on waits for what the library does on its own threads; reached only when the
// library is broken, never by a slow machine.
constexpr auto kWait = std::chrono::seconds(30);

using base::Eventually;

// Endpoint parameters for the tests: connect and response limits far above what a loaded machine
// needs, so that only a fault fails a request.
Params TestParams() {
  Params p;
  // Payloads up to 4096 bytes, 30 s to connect, 60 s for a response and 3 retries. The 60 s must
  // stay above the 30 s of kWait, since a lone gather handler waits that long before it answers.
  p.Init(4096, 30, 60, 3);
  return p;
}

// What a handler saw of one request.
struct Seen {
  uint32_t type = 0;
  uint64_t peer_node = 0;
  uint64_t peer_host = 0;
  Role_t peer_role = ROLE_TEST;
  std::string peer_addr;
  // Lets a test show that requests were handled on different threads.
  std::thread::id thread;
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is created, so TearDown compares against what was already alive and
    // not against 0.
    base_endpoints_ = dwex_standin_live_endpoints();
    base_msgs_ = dwex_standin_live_msgs();
    base_sessions_ = dwex_standin_live_sessions();

    srv_loop_ = event_loop::EvtLoop::New();
    ASSERT_NE(srv_loop_, nullptr);
    srv_eng_ = NewEngine(*srv_loop_, ROLE_SVC);
    SetNodeId(srv_eng_, types::NodeId{kServerNode});
    Params p = TestParams();
    srv_ = NewSrvEp(
        srv_eng_, [this](SrvReqMsg req) { Handle(req); }, p);
    // Port 0 lets the system pick a free port, which is then read back for the client. Listen has
    // to come before Start, because it stops the process once the loop runs.
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    char buf[64];
    ASSERT_GT(dwex_standin_listen_addr(srv_->CPtr(), buf, sizeof buf), 0);
    srv_addr_ = buf;
    ASSERT_TRUE(srv_loop_->Start("server loop"));

    cl_loop_ = event_loop::EvtLoop::New();
    ASSERT_NE(cl_loop_, nullptr);
    cl_eng_ = NewEngine(*cl_loop_, ROLE_TOOL);
    SetNodeId(cl_eng_, types::NodeId{kClientNode});
    SetHostId(cl_eng_, types::NodeId{kClientHost});
    ASSERT_TRUE(cl_loop_->Start("client loop"));
    // Created after its loop started, so this attach goes through a queued job, while the server
    // endpoint above was attached directly on this thread.
    cl_ = NewClntEp(cl_eng_, p);
    ASSERT_TRUE(cl_->SetPeerAddress(srv_addr_));
  }

  void TearDown() override {
    // A test may have closed the endpoint already, and Close on an empty handle stops the process.
    if (cl_ && cl_->CPtr() != nullptr) cl_->Close();
    cl_.reset();
    if (srv_ && srv_->CPtr() != nullptr) srv_->Close();
    srv_.reset();
    // Accepted connections end when their peers leave.
    EXPECT_TRUE(Eventually([&] { return dwex_standin_live_sessions() == base_sessions_; }));
    for (auto* loop : {cl_loop_.get(), srv_loop_.get()}) {
      if (loop == nullptr) continue;
      // SetUp may have failed before the loop was started, and then there is nothing to stop.
      if (loop->IsRunning()) {
        loop->Stop();
        loop->Wait();
      }
      loop->Free();
    }
    EXPECT_TRUE(Eventually([&] { return dwex_standin_live_endpoints() == base_endpoints_; }));
    EXPECT_EQ(dwex_standin_live_msgs(), base_msgs_);
  }

  // Runs on a separate thread for each request, so the shared records are changed under mu_. Each
  // branch sends exactly one response, which also gives the request back to the library.
  void Handle(SrvReqMsg req) {
    Seen s{req.Type(),       GetPeerNode(req).Val, GetPeerHost(req).Val,
           GetPeerRole(req), GetPeerAddress(req),  std::this_thread::get_id()};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    cv_.notify_all();
    if (req.Type() == kRefuse) {
      // The code travels as a single payload byte, so a test can ask for codes up to 255.
      req.AllocErrResp(*srv_, req.Payload()[0]).Send();
      return;
    }
    if (req.Type() == kGather) {
      // Answers only when every request of the batch is in a handler at the same time.
      std::unique_lock lock(mu_);
      gathered_++;
      // Wakes the handlers waiting below and also the abort test, which waits for the count to
      // reach 1.
      cv_.notify_all();
      // Within the requests' response limit, so that a lone handler answers 0 rather than late.
      bool all = cv_.wait_for(lock, kWait, [&] { return gathered_ >= kGatherCount; });
      // Let go before answering, so the other handlers can leave their wait too.
      lock.unlock();
      auto resp = req.AllocResp(1);
      resp.Payload()[0] = all ? 1 : 0;
      resp.Send();
      return;
    }
    int n = req.PayloadSize();
    auto resp = req.AllocResp(static_cast<uint32_t>(n));
    // The reversal tells an answer from the request's own bytes: with n = 5, index 0 takes byte 4,
    // and "hello" becomes "olleh". An empty payload skips the loop.
    for (int i = 0; i < n; i++) resp.Payload()[i] = req.Payload()[n - 1 - i];
    resp.Send();
  }

  ClntReqMsgPtr Request(uint32_t type, const std::string& payload) {
    auto m = cl_->NewReqMsg(type, static_cast<uint32_t>(payload.size()));
    std::memcpy(m->Payload(), payload.data(), payload.size());
    return m;
  }

  static std::string PayloadOf(const Msg& m) {
    return std::string(reinterpret_cast<const char*>(m.Payload()), m.PayloadSize());
  }

  size_t SeenCount() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

  int base_endpoints_ = 0, base_msgs_ = 0, base_sessions_ = 0;
  std::unique_ptr<event_loop::EvtLoop> srv_loop_, cl_loop_;
  Engine srv_eng_, cl_eng_;
  std::unique_ptr<SrvEp> srv_;
  std::unique_ptr<ClntEp> cl_;
  std::string srv_addr_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int gathered_ = 0;
};

TEST_F(EndpointTest, CallIsServedAndBothEndsKnowTheirPeer) {
  auto m = Request(kEcho, "hello");
  uint64_t xid_before;
  // The 24-byte header holds length and type in its first 8 bytes, the id's origin at offset 8 and
  // its value at offset 16.
  std::memcpy(&xid_before, m->Body() + 16, 8);
  EXPECT_EQ(xid_before, 0u);
  cl_->Submit(m);
  ASSERT_FALSE(m->IsFailed()) << base::ErrText(m->GetError());
  Msg r = m->GetResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(PayloadOf(r), "olleh");
  EXPECT_EQ(r.Type(), kEcho);
  // The response answers this request: same transaction id, which Submit made fresh.
  EXPECT_EQ(std::memcmp(r.Body() + 8, m->Body() + 8, 16), 0);
  uint64_t xid_val;
  std::memcpy(&xid_val, m->Body() + 16, 8);
  EXPECT_NE(xid_val, 0u);

  // Handle records a request before it answers, so the entry is there once Submit has returned.
  ASSERT_EQ(SeenCount(), 1u);
  EXPECT_EQ(seen_[0].type, kEcho);
  EXPECT_EQ(seen_[0].peer_node, kClientNode);
  EXPECT_EQ(seen_[0].peer_host, kClientHost);
  EXPECT_EQ(seen_[0].peer_role, ROLE_TOOL);
  EXPECT_THAT(seen_[0].peer_addr, ::testing::StartsWith("127.0.0.1:"));
  // The server sees the client's own port, not the one it listens on.
  EXPECT_NE(seen_[0].peer_addr, srv_addr_);

  // Asked about the client's request, the same functions describe the server.
  EXPECT_EQ(GetPeerNode(*m).Val, kServerNode);
  EXPECT_EQ(GetPeerRole(*m), ROLE_SVC);
  EXPECT_EQ(GetPeerAddress(*m), srv_addr_);
  EXPECT_EQ(cl_->State(), st_WORK);
  EXPECT_FALSE(cl_->IsAborted());
  m->Release();
}

TEST_F(EndpointTest, ErrorResponsesReachTheCallerAsTheirCode) {
  // 200 does not fit a signed byte, so it also shows that the code is not sign-extended on its
  // way.
  for (uint8_t code : {uint8_t{8}, uint8_t{37}, uint8_t{200}}) {
    auto m = Request(kRefuse, std::string(1, static_cast<char>(code)));
    cl_->Submit(m);
    EXPECT_TRUE(m->IsFailed());
    EXPECT_EQ(dwexerr::CodeOf(m->GetError()), code);
    // The code is found in the message's error; there is no response to read beside it.
    EXPECT_FALSE(m->GetResponse());
    m->Release();
  }
}

TEST_F(EndpointTest, EveryRequestGetsItsOwnHandlerTask) {
  // The handlers answer only when all requests are in handlers at once: handlers run one after
  // another would time out and answer 0.
  std::vector<std::thread> callers;
  std::atomic<int> all_seen{0};
  for (int i = 0; i < kGatherCount; i++) {
    // Submit blocks until the outcome, so it takes one calling thread for each request to have all
    // four pending together.
    callers.emplace_back([&] {
      auto m = Request(kGather, "");
      cl_->Submit(m);
      if (!m->IsFailed() && m->GetResponse().Payload()[0] == 1) all_seen++;
      m->Release();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(all_seen.load(), kGatherCount);
  std::set<std::thread::id> threads;
  std::lock_guard lock(mu_);
  for (auto& s : seen_) threads.insert(s.thread);
  // Thread ids can be reused once a thread ends, but the four handlers were all waiting at the
  // same time, so their ids must differ.
  EXPECT_EQ(threads.size(), static_cast<size_t>(kGatherCount));
}

TEST_F(EndpointTest, RequestsForAClosedServerEndpointAreRefusedWithNetAbort) {
  auto m = Request(kEcho, "ab");
  cl_->Submit(m);
  ASSERT_FALSE(m->IsFailed());
  m->Release();
  srv_->Close();
  // The accepted connection lives on, but nobody is registered to serve it.
  auto again = Request(kEcho, "cd");
  cl_->Submit(again);
  EXPECT_TRUE(again->IsFailed());
  EXPECT_TRUE(dwexerr::IsCode(again->GetError(), dwexerr::ErrNetAbort));
  again->Release();
  // Still the one request from before the close: the second did not reach Handle.
  EXPECT_EQ(SeenCount(), 1u);
}

extern "C" int DemuxThroughLayer(dwex_rpc* ep, dwex_msg* msg) { return serveInputMsg(ep, msg); }

TEST_F(EndpointTest, RequestsForAnUnregisteredEndpointAreRefusedWithNetAbort) {
  // A library endpoint with this layer's demux but never registered as a server endpoint.
  dwex_rpc* raw = dwex_rpc_alloc_ep();
  ASSERT_NE(raw, nullptr);
  // Same order as in Params: the hold-down of 1000 ms stands between the connect limit of 30000 ms
  // and the response limit of 60000 ms.
  dwex_rpc_ep_params params{24, 4096, 30000, 1000, 60000, 3, 0};
  dwex_rpc_ops ops{};
  ops.demux_request = DemuxThroughLayer;
  ASSERT_EQ(dwex_rpc_configure_new_ep(raw, &params, &ops), 0);
  // A key that is set but not in the server map. With a null key, serveInputMsg would stop the
  // process instead of refusing.
  raw->private2 = raw;
  // The server loop is already running, so the direct attach from this thread is done while
  // holding the loop's context.
  dwex_move_to_coroutine(srv_eng_.Proc());
  ASSERT_EQ(dwex_rpc_attach_new_ep(raw, srv_eng_.CPtr()), 0);
  dwex_move_from_coroutine(srv_eng_.Proc());
  DWEX_NET_ADDR_T any{};
  ASSERT_EQ(dwex_parse_netaddr("127.0.0.1:0", &any), 0);
  ASSERT_EQ(dwex_rpc_listen_ext(raw, &any, 0), 0);
  char buf[64];
  ASSERT_GT(dwex_standin_listen_addr(raw, buf, sizeof buf), 0);

  Params p = TestParams();
  auto other = NewClntEp(cl_eng_, p);
  ASSERT_TRUE(other->SetPeerAddress(buf));
  auto m = other->NewReqMsg(kEcho, 2);
  other->Submit(m);
  EXPECT_TRUE(m->IsFailed());
  // 10 is the library's number for a network abort, which serveInputMsg returns for an unknown
  // key.
  EXPECT_EQ(dwexerr::CodeOf(m->GetError()), 10u);
  m->Release();
  other->Close();
  EXPECT_EQ(SeenCount(), 0u);
  // No SrvEp owns this endpoint, so it is closed by hand; otherwise TearDown would count one too
  // many.
  dwex_rpc_close(raw);
}

TEST_F(EndpointTest, NothingIsServedBeforeTheHandshake) {
  auto [hp, perr] = tr::ParseHostPort(srv_addr_);
  ASSERT_EQ(perr, nullptr);
  auto [fd, cerr] = tr::ConnectTcp(hp, "", kWait);
  ASSERT_EQ(cerr, nullptr);
  tr::Conn conn(fd);
  // A header plus 4 payload bytes, written to a bare connection as its first frame, with no
  // handshake before it.
  std::vector<uint8_t> frame(sizeof(tr::RpcHdr) + 4, 'x');
  tr::RpcHdr h{static_cast<uint32_t>(frame.size()), kEcho, {kClientNode, 7}};
  std::memcpy(frame.data(), &h, sizeof h);
  ASSERT_EQ(conn.WriteFrame(frame), nullptr);
  auto [reply, rerr] = conn.ReadFrame(1 << 20);
  ASSERT_EQ(rerr, nullptr);
  ASSERT_EQ(reply.size(), sizeof(tr::ErrorMsg));
  tr::ErrorMsg em;
  std::memcpy(&em, reply.data(), sizeof em);
  EXPECT_EQ(em.rpc.type, tr::kMsgError);
  // The request's transaction id comes back, so the refusal answers this very message.
  EXPECT_EQ(em.rpc.xid.val, 7u);
  EXPECT_EQ(em.code, DWEX_ERR_AUTH);
  // And the connection is dropped.
  EXPECT_NE(conn.ReadFrame(1 << 20).err, nullptr);
  EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(EndpointTest, ClientRefusesAPeerOfAnotherIdentity) {
  struct Case {
    uint64_t node;
    Role_t role;
    uint32_t want;  // 0: served
  };
  // Wrong node, wrong role, then both right. Each case uses a new endpoint, so the expected
  // identity is set before its connection is made.
  for (const Case& c :
       {Case{kServerNode + 1, ROLE_SVC, DWEX_ERR_AUTH}, Case{kServerNode, ROLE_MDS, DWEX_ERR_AUTH},
        Case{kServerNode, ROLE_SVC, 0}}) {
    Params p = TestParams();
    auto ep = NewClntEp(cl_eng_, p);
    ASSERT_TRUE(ep->SetPeerAddress(srv_addr_));
    ep->SetPeerId(types::NodeId{c.node}, c.role);
    auto m = ep->NewReqMsg(kEcho, 0);
    ep->Submit(m);
    EXPECT_EQ(dwexerr::CodeOf(m->GetError()), c.want) << c.node << " " << int(c.role);
    m->Release();
    ep->Close();
  }
  // Only the matching case reached the handler; the other two failed before any request was
  // served.
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(EndpointTest, EnginesOfAnotherClusterAreRefused) {
  struct Case {
    types::ClusterId server, client;
    uint32_t want;  // 0: served
  };
  types::ClusterId none, a, b;
  a.Init(1, 2);
  b.Init(1, 3);
  // The ids a and b differ only in their second half, which is enough to refuse. A server that was
  // given no cluster id serves a client that has one.
  for (const Case& c : {Case{a, b, DWEX_ERR_BAD_CLUSTER}, Case{a, a, 0}, Case{none, b, 0}}) {
    SetClusterId(srv_eng_, c.server);
    SetClusterId(cl_eng_, c.client);
    Params p = TestParams();
    // A new endpoint for each case, so that a new handshake runs with the ids just set.
    auto ep = NewClntEp(cl_eng_, p);
    ASSERT_TRUE(ep->SetPeerAddress(srv_addr_));
    auto m = ep->NewReqMsg(kEcho, 0);
    ep->Submit(m);
    EXPECT_EQ(dwexerr::CodeOf(m->GetError()), c.want);
    m->Release();
    ep->Close();
  }
  // Two of the three cases are served.
  EXPECT_EQ(SeenCount(), 2u);
}

TEST_F(EndpointTest, AnUnreachablePeerFailsTheRequestWithNet) {
  // A port nobody listens on: bound, then let go.
  auto [fd, err] = tr::ListenTcp(tr::HostPort{"127.0.0.1", 0});
  ASSERT_EQ(err, nullptr);
  std::string addr = tr::SockName(fd).value;
  ::close(fd);
  Params p;
  // One second to connect and no retries keep the expected failure quick.
  p.Init(4096, 1, 10, 0);
  auto ep = NewClntEp(cl_eng_, p);
  ASSERT_TRUE(ep->SetPeerAddress(addr));
  auto m = ep->NewReqMsg(kEcho, 0);
  ep->Submit(m);
  EXPECT_TRUE(dwexerr::IsCode(m->GetError(), dwexerr::ErrNet));
  m->Release();
  ep->Close();
}

TEST_F(EndpointTest, AMessageSubmittedAgainGetsAFreshTransactionAndResponse) {
  auto m = Request(kEcho, "xy");
  cl_->Submit(m);
  ASSERT_FALSE(m->IsFailed());
  uint64_t first;
  std::memcpy(&first, m->Body() + 16, 8);
  // The payload becomes "zy", so the second answer must be "yz"; a response left over from the
  // first sending would read "yx".
  m->Payload()[0] = 'z';
  cl_->Submit(m);
  ASSERT_FALSE(m->IsFailed());
  uint64_t second;
  std::memcpy(&second, m->Body() + 16, 8);
  EXPECT_NE(first, second);
  EXPECT_EQ(PayloadOf(m->GetResponse()), "yz");
  m->Release();
}

TEST_F(EndpointTest, AbortFailsPendingRequestsAndLaterOnes) {
  // A request the server holds: its handler waits for a batch that never completes... until
  // the abort has failed it on our side.
  std::thread caller;
  auto m = Request(kGather, "");
  caller = std::thread([&] { cl_->Submit(m); });
  {
    std::unique_lock lock(mu_);
    // Waits until the request is inside its handler, so the abort meets a request pending at the
    // server and not one still on its way.
    ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return gathered_ == 1; }));
  }
  cl_->Abort();
  // Submit returns here although the handler has not answered yet: the abort alone ended the wait.
  caller.join();
  EXPECT_TRUE(dwexerr::IsCode(m->GetError(), dwexerr::ErrNetAbort));
  m->Release();
  // Abort only queues its work, so the state is polled.
  EXPECT_TRUE(Eventually([&] { return cl_->IsAborted(); }));
  auto later = Request(kEcho, "a");
  cl_->Submit(later);
  EXPECT_TRUE(dwexerr::IsCode(later->GetError(), dwexerr::ErrNetAbort));
  later->Release();
  // Let the held handler answer (into a closed connection) before the fixture checks for leaks.
  {
    std::lock_guard lock(mu_);
    // Only one of the four awaited requests ever came. Setting the count directly releases the
    // handler, which would otherwise wait out its 30 s.
    gathered_ = kGatherCount;
  }
  cv_.notify_all();
  cl_->Close();
  // The released handler answers on its own thread, so its messages may be freed a little later.
  EXPECT_TRUE(Eventually([&] { return dwex_standin_live_msgs() == base_msgs_; }));
}

TEST(ParamsTest, InitConvertsSecondsAndAddsTheHeader) {
  Params p;
  // 1000 payload bytes and the 24-byte header make 1024, and 5 s and 10 s become 5000 and 10000
  // ms.
  p.Init(1000, 5, 10, 3);
  EXPECT_EQ(p.alloc_hdr_size, 24u);
  EXPECT_EQ(p.max_msg_size, 1024u);
  EXPECT_EQ(p.connect_timeout, 5000u);
  EXPECT_EQ(p.response_timeout, 10000u);
  EXPECT_EQ(p.holddown_timeout, 1000u);
  EXPECT_EQ(p.max_conn_retry, 3u);
  EXPECT_EQ(p.flags, 0u);
}

// Endpoints of an engine whose loop never ran.
class IdleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_endpoints_ = dwex_standin_live_endpoints();
    base_msgs_ = dwex_standin_live_msgs();
    loop_ = event_loop::EvtLoop::New();
    ASSERT_NE(loop_, nullptr);
    eng_ = NewEngine(*loop_, ROLE_TOOL);
    p_.Init(1000, 5, 10, 3);
  }
  void TearDown() override {
    if (loop_->IsRunning()) {
      loop_->Stop();
      loop_->Wait();
    }
    loop_->Free();
    // Compared at once, without polling: with no loop running, endpoints are closed on the calling
    // thread.
    EXPECT_EQ(dwex_standin_live_endpoints(), base_endpoints_);
    EXPECT_EQ(dwex_standin_live_msgs(), base_msgs_);
  }

  int base_endpoints_ = 0, base_msgs_ = 0;
  std::unique_ptr<event_loop::EvtLoop> loop_;
  Engine eng_;
  Params p_;
};

TEST_F(IdleEngineTest, EndpointsOpenAndCloseWithoutTheLoop) {
  auto cl = NewClntEp(eng_, p_);
  auto srv = NewSrvEp(
      eng_, [](SrvReqMsg) {}, p_);
  // Both constructors returned although no loop runs jobs, because Init attaches directly in that
  // case.
  EXPECT_EQ(dwex_standin_live_endpoints(), base_endpoints_ + 2);
  EXPECT_FALSE(cl->evtLoopRunning());
  EXPECT_EQ(cl->State(), st_UNCONN);
  cl->Close();
  srv->Close();
  EXPECT_EQ(cl->CPtr(), nullptr);
  EXPECT_EQ(dwex_standin_live_endpoints(), base_endpoints_);
}

TEST_F(IdleEngineTest, NewReqMsgOfNoPayloadIsAHeaderWithoutTransaction) {
  auto cl = NewClntEp(eng_, p_);
  auto m = cl->NewReqMsg(77, 0);
  EXPECT_EQ(m->Size(), 24u);
  EXPECT_EQ(m->PayloadSize(), 0);
  EXPECT_EQ(m->Type(), 77u);
  EXPECT_EQ(m->RefCnt(), 1);
  uint8_t zeros[16] = {};
  // Bytes 8 to 23 are the transaction id, which only Submit fills in.
  EXPECT_EQ(std::memcmp(m->Body() + 8, zeros, 16), 0);
  m->Release();
}

TEST_F(IdleEngineTest, BadAddressesAreReportedAsFalse) {
  auto cl = NewClntEp(eng_, p_);
  auto srv = NewSrvEp(
      eng_, [](SrvReqMsg) {}, p_);
  // Empty, without a port, a name in place of a numeric address, a port above 65535, and a port
  // that is no number.
  for (const char* bad : {"", "127.0.0.1", "host:80", "127.0.0.1:99999", "127.0.0.1:x"}) {
    EXPECT_FALSE(cl->SetPeerAddress(bad)) << bad;
    EXPECT_FALSE(srv->Listen(bad)) << bad;
  }
  // Only the text is judged here; setting an address does not connect.
  EXPECT_TRUE(cl->SetPeerAddress("127.0.0.1:1"));
}

using IdleEngineDeathTest = IdleEngineTest;

TEST_F(IdleEngineDeathTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto cl = NewClntEp(eng_, p_);
        cl->Close();
        cl->State();
      },
      "RPC endpoint is already closed");
  // The loop is started only in the child process that the death test runs, so TearDown still
  // finds this one idle.
  EXPECT_DEATH(
      {
        auto srv = NewSrvEp(
            eng_, [](SrvReqMsg) {}, p_);
        loop_->Start("late");
        srv->Listen("127.0.0.1:0");
      },
      "Event loop already running on RPC Listen call");
}

}  // namespace
}  // namespace dwex_io::rpc
