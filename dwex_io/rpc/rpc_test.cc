#include "dwex_io/rpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually.h"
#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/event_loop/event_loop.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/mds/cluster.h"
#include "standin/transport/wire.h"

namespace dwex_io::rpc {
namespace {

namespace tr = standin::transport;
using std::chrono::milliseconds;

using base::Eventually;

class MdsClientTest : public ::testing::Test {
 protected:
  // The server has to run before its address can go into mds.list, and the config root is set
  // before a client looks up "c1". The live counts are taken last, while this test has no client
  // yet, so they serve as the baseline for TearDown.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "c1");
    mds_ = std::make_unique<standin::mds::MdsCluster>(standin::mds::ClusterOptions{});
    ASSERT_EQ(mds_->Start(), nullptr);
    std::ofstream(root_ / "c1" / "mds.list") << "# servers\n" << mds_->Addresses()[0] << "\n";
    dwex_standin_set_config_root(root_.c_str());
    base_endpoints_ = dwex_standin_live_endpoints();
    base_msgs_ = dwex_standin_live_msgs();
  }

  // The client goes before the loop it was built on, and the live counts are compared once both
  // are gone. Some tests close the client without resetting it, so Close is reached a second time
  // here.
  void TearDown() override {
    if (client_) client_->Close();
    client_.reset();
    if (loop_) {
      // A test may leave the loop created but not running, as after a failed start; Stop and Wait
      // are then skipped and only Free remains.
      if (loop_->IsRunning()) {
        loop_->Stop();
        loop_->Wait();
      }
      loop_->Free();
    }
    EXPECT_EQ(dwex_standin_live_endpoints(), base_endpoints_);
    EXPECT_EQ(dwex_standin_live_msgs(), base_msgs_);
    mds_->Stop();
    dwex_standin_set_config_root(nullptr);
  }

  // With start false the loop stays idle, so a test can set a target first or check the result of
  // Start itself.
  void Connect(bool start = true) {
    loop_ = event_loop::EvtLoop::New();
    ASSERT_NE(loop_, nullptr);
    eng_ = NewEngine(*loop_, ROLE_TOOL);
    MDSClientOptions o;
    o.clock = &clock_;
    auto [cl, err] = NewMDSClient(eng_, "c1", o);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    client_ = std::move(cl);
    // Requests wait for the connection this long: only a fault, not a loaded machine, reaches it.
    client_->SetConnectionTimeout(std::chrono::seconds(30));
    if (start) {
      ASSERT_TRUE(loop_->Start("test loop"));
    }
  }

  // A key-value request for key in a fresh message.
  ClntReqMsgPtr NewRequest(tr::Op op, const std::string& key, const std::string& value = "") {
    tr::KvMessage m;
    m.op = static_cast<uint32_t>(op);
    m.items.push_back(tr::KvItem{key, value});
    // Encoding comes first because the message is allocated with exactly the encoded size. The
    // caller gets one reference and has to release it.
    std::vector<uint8_t> bytes = tr::EncodeKv(m);
    auto [msg, err] = client_->AllocMsg(tr::kMsgKvStore, static_cast<int>(bytes.size()));
    EXPECT_EQ(err, nullptr);
    if (!msg) return nullptr;
    // The allocation sets len and type; the rest is ours.
    EXPECT_EQ(msg->Size(), bytes.size());
    EXPECT_EQ(msg->Type(), tr::kMsgKvStore);
    std::memcpy(msg->Body(), bytes.data(), bytes.size());
    return msg;
  }

  // A missing response is recorded as a failure and gives a message without items, so a caller's
  // items.at(0) throws instead of reading past the end.
  tr::KvMessage Reply(const ClntReqMsgPtr& m) {
    Msg r = m->GetResponse();
    EXPECT_TRUE(r);
    if (!r) return {};
    // Size() counts the header and PayloadSize() does not; the decoder below is given all Size()
    // bytes.
    EXPECT_EQ(r.PayloadSize(), static_cast<int>(r.Size()) - HeaderSize);
    auto [kv, err] = tr::DecodeKv(std::span<const uint8_t>(r.Body(), r.Size()));
    EXPECT_EQ(err, nullptr);
    return kv;
  }

  // A resend leaves a record of its own, so the number of gets is the number of attempts; puts are
  // filtered out.
  std::vector<standin::mds::RequestRecord> Gets() {
    std::vector<standin::mds::RequestRecord> out;
    for (auto& r : mds_->Requests()) {
      if (r.op == static_cast<uint32_t>(tr::Op::kGet)) out.push_back(r);
    }
    return out;
  }

  // Acts on gets only, so puts go through untouched. With the default count of 1 one call affects
  // one get: the retry test injects twice and its third get succeeds.
  void Inject(standin::mds::Injection::Action action, uint32_t code = 0, int count = 1) {
    standin::mds::Injection inj;
    inj.op = static_cast<uint32_t>(tr::Op::kGet);
    inj.action = action;
    inj.code = code;
    inj.count = count;
    mds_->Inject(inj);
  }

  base::TempDir tmp_{"dwex-rpc"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path root_ = tmp_.dir();
  std::unique_ptr<standin::mds::MdsCluster> mds_;
  // The client's options hold a pointer to this clock; being declared before client_, it is
  // destroyed after it.
  base::FakeClock clock_;
  std::unique_ptr<event_loop::EvtLoop> loop_;
  Engine eng_;
  std::unique_ptr<MDSClient> client_;
  int base_endpoints_ = 0;
  int base_msgs_ = 0;
};

TEST_F(MdsClientTest, PutThenGetReturnsTheValueInTheResponse) {
  Connect();
  auto put = NewRequest(tr::Op::kPut, "/k", "v1");
  ASSERT_EQ(client_->SubmitMsg(base::Background(), put), nullptr);
  // The generation answered to the put must come back with the get, which ties the value read to
  // this very write.
  uint64_t gen = Reply(put).items.at(0).generation;
  EXPECT_GT(gen, 1u);
  put->Release();

  auto get = NewRequest(tr::Op::kGet, "/k");
  ASSERT_EQ(client_->SubmitMsg(base::Background(), get), nullptr);
  EXPECT_FALSE(get->IsFailed());
  EXPECT_EQ(get->GetError(), nullptr);
  tr::KvMessage r = Reply(get);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].value, "v1");
  EXPECT_EQ(r.items[0].generation, gen);
  get->Release();
  EXPECT_EQ(client_->InFlight(), 0);
  EXPECT_GT(client_->MaxMsgSize(), 0);
}

// The submit runs on the test's own thread with nobody to advance the fake clock, so a retry pause
// would hang here. One recorded get confirms that nothing was sent again.
TEST_F(MdsClientTest, NotFoundFailsAtOnceWithoutResend) {
  Connect();
  auto m = NewRequest(tr::Op::kGet, "/missing");
  base::Error err = client_->SubmitMsg(base::Background(), m);
  EXPECT_TRUE(dwexerr::IsCode(err, dwexerr::ErrNotFound)) << base::ErrText(err);
  EXPECT_TRUE(m->IsFailed());
  EXPECT_TRUE(dwexerr::IsCode(m->GetError(), dwexerr::ErrNotFound));
  EXPECT_FALSE(m->GetResponse());
  EXPECT_EQ(Gets().size(), 1u);
  m->Release();
}

TEST_F(MdsClientTest, RetriableCodesAreSentAgainAfterThePauseWithFreshXids) {
  Connect();
  // Stored directly in the cluster, so the client's request count is not touched and the third
  // attempt has a value to find.
  ASSERT_EQ(mds_->Put({.key = "/k", .value = "v"}).err, nullptr);
  Inject(standin::mds::Injection::Action::kCode, DWEX_ERR_TEMP_UNAVAIL);
  auto m = NewRequest(tr::Op::kGet, "/k");
  auto result =
      std::async(std::launch::async, [&] { return client_->SubmitMsg(base::Background(), m); });
  // First answer 40: the pause is armed, nothing is sent before it ends.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, std::chrono::seconds(30)));
  EXPECT_EQ(Gets().size(), 1u);
  // Injected while the client is pausing, so it can only meet the second get.
  Inject(standin::mds::Injection::Action::kCode, DWEX_ERR_INTERRUPTED);
  // The pause is 300 ms: after 299 there is still one get, and one more millisecond lets the
  // second go out.
  clock_.Advance(milliseconds(299));
  EXPECT_EQ(Gets().size(), 1u);
  clock_.Advance(milliseconds(1));
  // Second answer 9: another pause.
  ASSERT_TRUE(Eventually([&] { return Gets().size() == 2 && clock_.Waiters() == 1; }));
  // The wait above asks for a waiter as well as the second get, since advancing before the new
  // pause is armed would leave that pause waiting for good.
  clock_.Advance(milliseconds(300));
  ASSERT_EQ(result.get(), nullptr);
  EXPECT_FALSE(m->IsFailed());
  EXPECT_EQ(Reply(m).items.at(0).value, "v");
  auto gets = Gets();
  ASSERT_EQ(gets.size(), 3u);
  std::set<uint64_t> xids;
  for (auto& g : gets) xids.insert(g.xid.val);
  EXPECT_EQ(xids.size(), 3u);
  m->Release();
  EXPECT_EQ(client_->InFlight(), 0);
}

TEST_F(MdsClientTest, CancelWhilePendingKeepsTheMessageUntilTheLibraryCompletesIt) {
  Connect();
  Inject(standin::mds::Injection::Action::kHold);
  auto m = NewRequest(tr::Op::kGet, "/k");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&] { return client_->SubmitMsg(ctx, m); });
  // Cancelling only after the server has seen the get makes sure the request is already with the
  // library.
  ASSERT_TRUE(Eventually([&] { return Gets().size() == 1; }));
  cancel();
  EXPECT_EQ(result.get(), base::ErrCanceled);
  m->Release();
  // The library still holds it: allocated and counted in flight.
  EXPECT_EQ(client_->InFlight(), 1);
  // The caller's reference is gone, so the one left belongs to the pending request; completing it
  // brings the count to 0.
  EXPECT_EQ(m->RefCnt(), 1);
  mds_->ReleaseHeld();
  ASSERT_TRUE(Eventually([&] { return client_->InFlight() == 0; }));
  EXPECT_EQ(m->RefCnt(), 0);
}

// Unlike a cancel with a request pending, nothing is with the library during the pause, so only
// the caller's reference has to remain.
TEST_F(MdsClientTest, CancelDuringThePauseReturnsTheContextError) {
  Connect();
  Inject(standin::mds::Injection::Action::kCode, DWEX_ERR_TEMP_UNAVAIL);
  auto m = NewRequest(tr::Op::kGet, "/k");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&] { return client_->SubmitMsg(ctx, m); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, std::chrono::seconds(30)));
  cancel();
  EXPECT_EQ(result.get(), base::ErrCanceled);
  EXPECT_EQ(Gets().size(), 1u);
  // The extra reference goes at once: the caller's release ends the message.
  ASSERT_TRUE(Eventually([&] { return m->RefCnt() == 1; }));
  // In flight means allocated and not yet fully released, so the message still counts although
  // nothing is being sent.
  EXPECT_EQ(client_->InFlight(), 1);
  m->Release();
  EXPECT_EQ(client_->InFlight(), 0);
}

TEST_F(MdsClientTest, CloseWaitsForACancelledRequestStillInTheLibrary) {
  Connect();
  Inject(standin::mds::Injection::Action::kHold);
  auto m = NewRequest(tr::Op::kGet, "/k");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&] { return client_->SubmitMsg(ctx, m); });
  ASSERT_TRUE(Eventually([&] { return Gets().size() == 1; }));
  cancel();
  EXPECT_EQ(result.get(), base::ErrCanceled);
  // The caller's reference has to go before Close, which would otherwise wait for it on this same
  // thread.
  m->Release();
  // Finalisation completes the held request; Close returns once it is released.
  client_->Close();
  EXPECT_EQ(m->RefCnt(), 0);
  EXPECT_EQ(client_->InFlight(), 0);
  client_.reset();
  EXPECT_EQ(dwex_standin_live_clients(), 0);
}

TEST_F(MdsClientTest, PendingRequestFailsWhenTheClientCloses) {
  Connect();
  Inject(standin::mds::Injection::Action::kHold);
  auto m = NewRequest(tr::Op::kGet, "/k");
  auto result =
      std::async(std::launch::async, [&] { return client_->SubmitMsg(base::Background(), m); });
  ASSERT_TRUE(Eventually([&] { return Gets().size() == 1; }));
  // Close waits until m is released, and that happens below after the result is in, so it needs a
  // thread of its own. The submitter gets ErrCancelRequest here, not the context's ErrCanceled.
  auto closed = std::async(std::launch::async, [&] { client_->Close(); });
  base::Error err = result.get();
  EXPECT_TRUE(dwexerr::IsCode(err, dwexerr::ErrCancelRequest)) << base::ErrText(err);
  m->Release();
  closed.get();
}

TEST_F(MdsClientTest, ClosingClientRefusesAllocAndSubmit) {
  Connect();
  // Allocated but not submitted: holding it keeps Close from returning, which leaves time to
  // observe the closing state.
  auto m = NewRequest(tr::Op::kGet, "/k");
  auto closed = std::async(std::launch::async, [&] { client_->Close(); });
  // Close waits for m; meanwhile the client is closing.
  ASSERT_TRUE(Eventually([&] {
    auto [other, err] = client_->AllocMsg(576, 160);
    // An allocation made before closing began still succeeds; unless released, it would keep Close
    // waiting too.
    if (other) other->Release();
    return err != nullptr;
  }));
  auto [none, err] = client_->AllocMsg(576, 160);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err, dwexerr::ErrUnavail);
  EXPECT_EQ(client_->SubmitMsg(base::Background(), m), dwexerr::ErrUnavail);
  // The refused submit did not take the caller's reference, so the release below is still due.
  EXPECT_EQ(client_->InFlight(), 1);
  m->Release();
  closed.get();
}

TEST_F(MdsClientTest, FailedLibraryAllocationGivesNoMemAndLeavesTheCount) {
  Connect();
  dwex_standin_fail_next_msg_alloc();
  auto [m, err] = client_->AllocMsg(576, 160);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(err, dwexerr::ErrNoMem);
  // A failed allocation must not be counted, or Close would wait for a message nobody can release.
  EXPECT_EQ(client_->InFlight(), 0);
}

TEST_F(MdsClientTest, LocalAddressOnlyOnceConnected) {
  Connect();
  auto [none, err] = client_->GetLocalAddr();
  EXPECT_EQ(dwexerr::CodeOf(err), dwex_errno_to_err(107));
  // The equality above would also hold if both sides were 0, so the code is checked to be an
  // error.
  EXPECT_NE(dwexerr::CodeOf(err), 0u);
  auto m = NewRequest(tr::Op::kGet, "/k");
  // The request only has to reach the service; "/k" is not stored, so it answers not found.
  auto submitted = client_->SubmitMsg(base::Background(), m);
  EXPECT_TRUE(submitted == nullptr || base::Is(submitted, dwexerr::ErrNotFound)) << base::ErrText(submitted);
  m->Release();
  auto [addr, err2] = client_->GetLocalAddr();
  ASSERT_EQ(err2, nullptr) << base::ErrText(err2);
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(MdsClientTest, PinnedClientTalksToItsTarget) {
  Connect(false);
  EXPECT_EQ(client_->SetTarget(mds_->Addresses()[0]), nullptr);
  // The refused address comes after a good one, and the request below must still be answered, so a
  // failed call does not spoil the target.
  EXPECT_EQ(base::ErrText(client_->SetTarget("not an address")), "can't parse network address: 30");
  ASSERT_TRUE(loop_->Start("test loop"));
  auto m = NewRequest(tr::Op::kGet, "/k");
  EXPECT_TRUE(dwexerr::IsCode(client_->SubmitMsg(base::Background(), m), dwexerr::ErrNotFound));
  m->Release();
}

TEST_F(MdsClientTest, CloseAfterAFailedLoopStartFinishes) {
  // Armed before Start is called; Close then has to finish although the loop never ran.
  dwex_standin_fail_next_process_start();
  Connect(false);
  EXPECT_FALSE(loop_->Start("test loop"));
  EXPECT_FALSE(loop_->IsRunning());
  client_->Close();
  client_.reset();
  EXPECT_EQ(dwex_standin_live_clients(), 0);
}

TEST_F(MdsClientTest, UnknownClusterIsRefusedAndReleasesTheLibraryClient) {
  loop_ = event_loop::EvtLoop::New();
  Engine eng = NewEngine(*loop_, ROLE_TOOL);
  struct Case {
    std::string name;
    int code;
  };
  // "../c1" would lead outside the root and is refused as a bad parameter, while "nosuch" is a
  // well-formed name without a directory.
  for (const Case& c : {Case{"nosuch", DWEX_ERR_BAD_CLUSTER}, Case{"../c1", DWEX_ERR_INV_PARAMS},
                        Case{"", DWEX_ERR_INV_PARAMS}}) {
    auto [cl, err] = NewMDSClient(eng, c.name);
    EXPECT_EQ(cl, nullptr);
    EXPECT_EQ(base::ErrText(err), "can't initialize MDS client: " + std::to_string(c.code));
  }
  // A library client dropped on this path is reported by the leak sanitizer at exit.
  EXPECT_EQ(dwex_standin_live_clients(), 0);
}

// What the library says about where it finds a cluster's servers: the words an operator reads
// when the cluster is unknown or unreachable.
TEST_F(MdsClientTest, DescribesWhereTheServersComeFrom) {
  std::filesystem::create_directories(root_ / "empty");
  std::ofstream(root_ / "empty" / "mds.list") << "# none yet\n";
  std::filesystem::create_directories(root_ / "bad");
  // One good line does not save the list: the bad second line refuses the whole file and no
  // servers are returned.
  std::ofstream(root_ / "bad" / "mds.list") << "127.0.0.1:1\nnot an address\n";
  std::filesystem::create_directories(root_ / "two");
  // The blank line is skipped and the spaces around the second address are trimmed.
  std::ofstream(root_ / "two" / "mds.list") << "127.0.0.1:1\n\n  127.0.0.2:2 \n";
  struct Case {
    std::string name;
    uint32_t code;
    std::string file;  // below the root
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"c1", 0, "c1/mds.list", {mds_->Addresses()[0]}},
      {"two", 0, "two/mds.list", {"127.0.0.1:1", "127.0.0.2:2"}},
      {"nosuch", DWEX_ERR_NOT_FOUND, "nosuch/mds.list", {}},
      {"empty", DWEX_ERR_BAD_CLUSTER, "empty/mds.list", {}},
      {"bad", DWEX_ERR_INV_PARAMS, "bad/mds.list", {}},
      {"", DWEX_ERR_INV_PARAMS, "", {}},
      {"../c1", DWEX_ERR_INV_PARAMS, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterSource src = DescribeClusterSource(c.name);
    EXPECT_TRUE(src.known);
    EXPECT_EQ(src.code, c.code);
    // A name refused outright has no file, but "nosuch" still reports the path where its list was
    // expected.
    EXPECT_EQ(src.file, c.file.empty() ? "" : (root_ / c.file).string());
    EXPECT_EQ(src.servers, c.servers);
  }
}

TEST_F(MdsClientTest, ReleasingTwiceStopsTheProcess) {
  Connect();
  auto m = NewRequest(tr::Op::kGet, "/k");
  m->Release();
  // EXPECT_DEATH runs its statement in a child process, so the count here stays 0 for both checks:
  // a second release takes it to -1, and a Get takes it to 1.
  EXPECT_DEATH(m->Release(), "releasing already released message, refCnt: -1");
  EXPECT_DEATH(m->Get(), "getting already released message, refCnt: 1");
}

TEST(NamesTest, RolesAndStates) {
  struct Case {
    std::string got, want;
  };
  // Values outside the known names print their number, so 9 gives "<unknown role 9>" instead of
  // failing.
  for (const Case& c : {
           Case{String(ROLE_TEST), "TEST"},
           Case{String(ROLE_CN), "CLNT"},
           Case{String(ROLE_TOOL), "TOOL"},
           Case{String(ROLE_SVC), "SVC"},
           Case{String(static_cast<Role_t>(9)), "<unknown role 9>"},
           Case{String(st_UNCONN), "UNCONN"},
           Case{String(st_WORK), "WORK"},
           Case{String(st_ABORT), "ABORT"},
           Case{String(st_DESTROY), "DESTROY"},
           Case{String(static_cast<EpState_t>(12)), "<unknown state 12>"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace dwex_io::rpc
