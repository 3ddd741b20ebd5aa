// The client against the stand-in metadata service, through the metadata-service client and the
// stand-in storage library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/context.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/event_loop/event_loop.h"
#include "dwex_io/rpc/rpc.h"
#include "kvstore/kvstore.h"
#include "kvstore/mds.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace kvstore {
namespace {

using namespace std::chrono_literals;
namespace dwexerr = dwex_io::dwexerr;
namespace mds = standin::mds;

// Runs the key-value client end to end against a local cluster, over a real event loop and
// connection, so that options, message bytes and service answers are checked together. SetUp
// builds the layers in dependency order, cluster, loop, metadata client, key-value client, and
// TearDown undoes them from the top down. Tests call the client through kv_ and steer or inspect
// the service through cluster_. Next reads one watch response under a time limit.
class KvEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    mds::ClusterOptions o;
    // TTLs run out only when a test moves the store clock, not while a loaded machine is slow.
    o.virtual_clock = true;
    cluster_ = std::make_unique<standin::LocalCluster>("kvstore", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    loop_ = dwex_io::event_loop::EvtLoop::New();
    ASSERT_NE(loop_, nullptr);
    auto eng = dwex_io::rpc::NewEngine(*loop_, dwex_io::rpc::ROLE_TOOL);
    auto [cl, err] = dwex_io::rpc::NewMDSClient(eng, "c1");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    mds_ = std::move(cl);
    // Requests wait for the connection this long: only a fault, not a loaded machine, reaches it.
    mds_->SetConnectionTimeout(30s);
    ASSERT_TRUE(loop_->Start("kv test loop"));
    // The client gets a bare pointer and does not own it, so mds_ has to stay alive until kv_ is
    // gone.
    kv_ = NewClient(mds_.get());
  }

  void TearDown() override {
    // The client goes first: its destructor stops the watches and waits for their tasks, which
    // send through mds_ until they end.
    kv_.reset();
    // TearDown also runs after a failed assertion in SetUp, so mds_ and loop_ can still be null
    // here.
    if (mds_) mds_->Close();
    mds_.reset();
    if (loop_) {
      loop_->Stop();
      loop_->Wait();
      loop_->Free();
    }
    cluster_->Stop();
  }

  // A timeout or a closed queue records a failure and gives a default response, without items and
  // with Closed false.
  WatchResponse Next(const WatchChan& ch) {
    auto [c, cancel] = base::WithTimeout(base::Background(), 30s);  // reached only on failure
    auto r = ch->Recv(c);
    cancel();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r.value : WatchResponse{};
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<dwex_io::event_loop::EvtLoop> loop_;
  std::unique_ptr<dwex_io::rpc::MDSClient> mds_;
  std::unique_ptr<Client> kv_;
  base::Context ctx_;
};

// Runs one sequence under both ways the service refuses a write, an error for the request or a
// reply item with generation 0. The caller has to see the same codes either way.
TEST_F(KvEndToEnd, SingleKeyOperationsAndTheirErrors) {
  for (auto mode : {mds::RefuseMode::kError, mds::RefuseMode::kGen0}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto s = cluster_->GetSettings();
    s.refuse_mode = mode;
    cluster_->Set(s);
    const std::string key = mode == mds::RefuseMode::kError ? "/t/a" : "/t/b";

    auto [c, err] = kv_->Create(ctx_, key, "v1");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    // Create sends 1 as its condition, meaning that the key must not exist, so a stored item's
    // generation has to lie above it.
    EXPECT_GT(c.Generation, 1u);
    EXPECT_TRUE(dwexerr::IsCode(kv_->Create(ctx_, key, "v2").err, dwexerr::ErrExists));
    // The condition is 7 above the key's real generation, so this write is refused and the next
    // one, with the right condition, still finds the key unchanged.
    EXPECT_TRUE(
        dwexerr::IsCode(kv_->Put(ctx_, key, "v2", {WithItemGeneration(c.Generation + 7)}).err,
                        dwexerr::ErrMDSKVStoreGenOutdated));
    auto [p, perr] = kv_->Put(ctx_, key, "v2", {WithItemGeneration(c.Generation)});
    ASSERT_EQ(perr, nullptr);
    EXPECT_GT(p.Generation, c.Generation);

    auto [g, gerr] = kv_->Get(ctx_, key);
    ASSERT_EQ(gerr, nullptr);
    ASSERT_EQ(g.KVs.size(), 1u);
    EXPECT_EQ(g.KVs[0]->Value, "v2");
    EXPECT_EQ(g.KVs[0]->Generation, p.Generation);

    // The second Put made c.Generation stale, so this delete fails and leaves the key for the
    // unconditional one below.
    EXPECT_TRUE(dwexerr::IsCode(kv_->Delete(ctx_, key, {WithItemGeneration(c.Generation)}).err,
                                dwexerr::ErrMDSKVStoreGenOutdated));
    EXPECT_EQ(kv_->Delete(ctx_, key).err, nullptr);
    EXPECT_TRUE(dwexerr::IsCode(kv_->Get(ctx_, key).err, dwexerr::ErrNotFound));
    EXPECT_TRUE(dwexerr::IsCode(kv_->Delete(ctx_, key).err, dwexerr::ErrNotFound));
  }
  // 1900 ms travels as 1 whole second. The store clock stands still, so the key is still there for
  // the keep-alive, which sets 5 seconds and leaves the generation as it was.
  auto [k, kerr] = kv_->Put(ctx_, "/t/ttl", "x", {WithTTL(1900ms)});
  ASSERT_EQ(kerr, nullptr);
  auto [ka, kaerr] = kv_->KeepAlive(ctx_, "/t/ttl", {WithTTL(5s)});
  ASSERT_EQ(kaerr, nullptr);
  EXPECT_EQ(ka.Generation, k.Generation);
  auto [g, gerr] = kv_->Get(ctx_, "/t/ttl");
  ASSERT_EQ(gerr, nullptr);
  EXPECT_EQ(g.KVs[0]->TTL, 5s);
  EXPECT_TRUE(dwexerr::IsCode(kv_->KeepAlive(ctx_, "/t/none").err, dwexerr::ErrNotFound));

  auto [addr, aerr] = kv_->GetLocalAddr();
  EXPECT_EQ(aerr, nullptr);
  // The address depends on the machine, so only the colon before the port is checked.
  EXPECT_NE(addr.find(':'), std::string::npos);
}

TEST_F(KvEndToEnd, MultiKeyWritesAreAllOrNothing) {
  // The fields are key, value, generation, flags and TTL. In a multi-key write the generation is
  // the item's own condition, and 0 sets none.
  std::vector<KV> two = {{"/m/a", "1", 0, 0, {}}, {"/m/b", "2", 0, 0, {}}};
  auto [r, err] = kv_->MultiPut(ctx_, two, {WithFlags(Transactional)});
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Key, "/m/a");
  EXPECT_EQ(r.Items[0].Generation, r.Items[1].Generation);

  // One stale condition refuses the whole write.
  std::vector<KV> stale = {{"/m/a", "x", r.Items[0].Generation, 0, {}},
                           {"/m/b", "y", r.Items[0].Generation + 1, 0, {}}};
  EXPECT_TRUE(dwexerr::IsCode(kv_->MultiPut(ctx_, stale, {WithFlags(Transactional)}).err,
                              dwexerr::ErrMDSKVStoreGenOutdated));
  // The condition on /m/a did match; it keeps its old value because the one on /m/b failed.
  EXPECT_EQ(kv_->Get(ctx_, "/m/a").value.KVs[0]->Value, "1");

  // A missing key without a condition is no obstacle to a multi delete.
  std::vector<KV> del = {{"/m/a", "", 0, 0, {}}, {"/m/never", "", 0, 0, {}}};
  auto [d, derr] = kv_->MultiDelete(ctx_, del, {WithFlags(Transactional)});
  ASSERT_EQ(derr, nullptr);
  ASSERT_EQ(d.Items.size(), 2u);
  // Generation 0 marks a key that was not there. A multi delete hands it on to the caller and does
  // not fail.
  EXPECT_EQ(d.Items[1].Generation, 0u);
  EXPECT_TRUE(dwexerr::IsCode(kv_->Get(ctx_, "/m/a").err, dwexerr::ErrNotFound));

  const int max = mds_->MaxMsgSize();
  // The value alone fills the largest message, so with the headers and the key it cannot fit, and
  // the client refuses it with its own error.
  std::vector<KV> big = {{"/m/big", std::string(static_cast<size_t>(max), 'x'), 0, 0, {}}};
  EXPECT_EQ(kv_->MultiPut(ctx_, big).err, ErrMsgTooBig);
}

TEST_F(KvEndToEnd, ThreePagesWithWritesBetweenPages) {
  for (const char* k : {"/p/k0", "/p/k1", "/p/k2", "/p/k3", "/p/k4", "/p/k5"}) {
    ASSERT_EQ(kv_->Put(ctx_, k, "old").err, nullptr);
  }
  // This key sorts after /p0, the end of the prefix range, and must stay out of the result.
  ASSERT_EQ(kv_->Put(ctx_, "/q/outside", "x").err, nullptr);
  auto s = cluster_->GetSettings();
  s.page_items = 2;
  cluster_->Set(s);
  // After the first page: a new key behind the read position, a deleted key already read, a
  // changed key not yet read.
  cluster_->AfterPage(1, {mds::Write{"/p/k0a", "new"}, mds::Write{"/p/k1", "", 0, 0, true},
                          mds::Write{"/p/k5", "changed"}});
  // The pages by themselves would read k0, k1, then k2, k3, then k4, k5: k1 would remain although
  // deleted and k0a would be missing. The full read has to catch up on the writes made meanwhile.
  auto [r, err] = kv_->GetFull(ctx_, "/p/", {WithPrefix()});
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  std::vector<std::string> keys;
  for (const auto& kv : r.KVs) keys.push_back(kv->Key + "=" + kv->Value);
  EXPECT_EQ(keys, (std::vector<std::string>{"/p/k0=old", "/p/k0a=new", "/p/k2=old", "/p/k3=old",
                                            "/p/k4=old", "/p/k5=changed"}));
  // The state counts as of the last write, not as of the first page.
  EXPECT_EQ(r.StorageGeneration, cluster_->GetStatus().generation);
}

TEST_F(KvEndToEnd, WatchFollowsChangesAndRereadsAfterCompaction) {
  ASSERT_EQ(kv_->Put(ctx_, "/w/a", "1").err, nullptr);
  ASSERT_EQ(kv_->Put(ctx_, "/w/c", "3").err, nullptr);
  auto res = kv_->GetFullAndWatch(ctx_, "/w/", {WithPrefix()});
  ASSERT_EQ(res.Err, nullptr);
  ASSERT_EQ(res.Response.KVs.size(), 2u);

  // Cycles without news (13 after the service's wait) deliver nothing.
  std::vector<uint64_t> cycle_gens;
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // reached only on failure
  // Each round rebuilds the list from the service's request log until it holds three watch
  // requests.
  while (cycle_gens.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    cycle_gens.clear();
    for (const auto& q : cluster_->Requests()) {
      if (q.op == opWatchRange) cycle_gens.push_back(q.storage_generation);
    }
    std::this_thread::sleep_for(10ms);  // polls for the service's answers; no timing asserted
  }
  ASSERT_GE(cycle_gens.size(), 3u);
  // An answer without news must not move the watch: the next request asks from the same storage
  // generation, so no later change is skipped.
  EXPECT_EQ(cycle_gens[1], cycle_gens[0]);
  EXPECT_EQ(cycle_gens[2], res.Response.StorageGeneration);
  auto [pa, err] = kv_->Put(ctx_, "/w/b", "2");
  ASSERT_EQ(err, nullptr);
  WatchResponse r = Next(res.Chan);
  ASSERT_EQ(r.KVs.size(), 1u);
  EXPECT_EQ(r.KVs[0]->Key, "/w/b");
  EXPECT_EQ(r.KVs[0]->Generation, pa.Generation);

  // The consumer lags: one response waits in the queue, the watch holds the next.
  ASSERT_EQ(kv_->Put(ctx_, "/w/a", "1b").err, nullptr);
  ASSERT_EQ(kv_->Put(ctx_, "/w/b", "2b").err, nullptr);
  ASSERT_EQ(kv_->Delete(ctx_, "/w/c").err, nullptr);
  ASSERT_EQ(kv_->Put(ctx_, "/w/d", "4").err, nullptr);
  // Once the history is compacted, the watch may have to read the range again and work out the
  // changes against the state it keeps.
  cluster_->Compact();
  // Whatever was replayed before the compaction, every change arrives; c as deleted.
  std::map<std::string, KV> seen;
  // The size test comes first because seen["/w/c"] would insert an empty entry and count it. The
  // latest item per key wins, so it does not matter how the changes are split among responses.
  while (seen.size() < 4 || !(seen["/w/c"].Flags & Deleted)) {
    WatchResponse w = Next(res.Chan);
    ASSERT_FALSE(w.Closed) << base::ErrText(w.Error);
    for (const auto& kv : w.KVs) seen[kv->Key] = *kv;
  }
  EXPECT_EQ(seen["/w/a"].Value, "1b");
  EXPECT_EQ(seen["/w/b"].Value, "2b");
  EXPECT_EQ(seen["/w/d"].Value, "4");
  res.Stop();
  // Responses queued or held before the stop can still arrive, so they are skipped until the
  // closing one, which carries no error after a stop.
  while (true) {
    WatchResponse w = Next(res.Chan);
    if (w.Closed) {
      EXPECT_EQ(w.Error, nullptr) << base::ErrText(w.Error);
      break;
    }
  }
}

TEST_F(KvEndToEnd, CloseStopsEveryWatch) {
  auto [ch1, stop1] = kv_->Watch(ctx_, "/x/", {WithPrefix()});
  auto [ch2, stop2] = kv_->Watch(ctx_, "/y");
  // Close returns although nobody has read yet: with nothing else queued, the closing response
  // fits into the queue's single place and waits there for Next.
  EXPECT_EQ(kv_->Close(ctx_), nullptr);
  for (const auto& ch : {ch1, ch2}) {
    WatchResponse w = Next(ch);
    EXPECT_TRUE(w.Closed);
    EXPECT_EQ(w.Error, nullptr);
  }
}

}  // namespace
}  // namespace kvstore
