// The cluster-store backend over the storage library's connection, against the stand-in
// metadata service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dwex_io/dwexerr/dwexerr.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/orvane.h"

namespace tolmar2::keyvalue::backend::orvane_kv {
namespace {

using namespace std::chrono_literals;
namespace mds = standin::mds;
namespace dwexerr = dwex_io::dwexerr;

// SetUp uses this both as the id of instance 1 and as the content of host_id. GetNodeId is
// expected to return it without the newline that ends the file.
constexpr char kLocal[] = "00000000000000a1";

// Gives each test a fresh cluster of two instances. A test calls Open itself, so that it can
// change the configuration first.
class OrvaneOnStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    mds::ClusterOptions o;
    o.instances = {{1, "mdsa", kLocal}, {2, "mdsb", "00000000000000b2"}};
    o.settings.watch_wait = 200ms;
    cluster_ = std::make_unique<standin::LocalCluster>("ha-orvane", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    // Has to be written before Open, since New is pointed at this path. The temporary stream
    // closes at the end of the statement, so the content is on disk by then.
    std::ofstream(cluster_->root() / "host_id") << kLocal << "\n";
  }
  void TearDown() override {
    // The backend goes before the cluster stops. b_ is null if a test ended before Open had set
    // it, and a test may have closed the backend already, as a second Close does nothing.
    if (b_) b_->Close();
    b_.reset();
    cluster_->Stop();
  }
  void Open(config::OrvaneKVConfig cfg) {
    Options o;
    o.hostIdFile = (cluster_->root() / "host_id").string();
    auto [b, err] = New(ctx_, std::move(cfg), o);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    b_ = b;
  }
  config::OrvaneKVConfig Config() {
    config::OrvaneKVConfig c;
    c.ClusterName = "c1";
    c.DisableDwexLogHandler = true;
    // Zero is not the same as unset: an unset delay makes the backend watch the status keys, zero
    // leaves that watch out.
    c.MasterChangeEventDelay = 0;
    return c;
  }
  // Takes the next event, waiting at most 10 s. A receive that fails or times out gives nullopt,
  // so callers assert the result before they read it.
  std::optional<KeyWatchEvent> Next(const KeyEventChan& ch) {
    auto [c, cancel] = base::WithTimeout(base::Background(), 10s);
    auto r = ch->Recv(c);
    cancel();
    if (!r.ok()) return std::nullopt;
    return std::move(r.value);
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  logging::Context ctx_;
  std::shared_ptr<Orvane> b_;
};

TEST_F(OrvaneOnStandIn, StoreOperations) {
  Open(Config());
  EXPECT_EQ(b_->GetNodeId(), kLocal);

  // A read of a missing key is an empty success, while the Delete of one further down reports
  // ErrNotFound.
  auto [missing, merr] = b_->Get(ctx_, "/ha/none", {});
  EXPECT_EQ(merr, nullptr);
  EXPECT_TRUE(missing.Kvs.empty());

  ASSERT_EQ(b_->Put(ctx_, "/ha/a", "1", {}), nullptr);
  KVOption create = [](KVOperation& o) { o.Create = true; };
  // The plain Put has just made this key, so a create of it must be refused. The same option then
  // succeeds on the new key /ha/b.
  EXPECT_TRUE(dwexerr::IsCode(b_->Put(ctx_, "/ha/a", "2", {create}), dwexerr::ErrExists));
  // The explicit length keeps the zero byte: built from the literal alone, the string would end
  // after "x".
  ASSERT_EQ(b_->Put(ctx_, "/ha/b", std::string("x\0y", 3), {create}), nullptr);

  // The empty prefix reads every key, the status keys of the service included.
  auto [all, aerr] = b_->Get(ctx_, "", {WithPrefix()});
  ASSERT_EQ(aerr, nullptr);
  std::vector<std::string> keys;
  for (const auto& kv : all.Kvs) keys.push_back(kv.Key);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "/ha/a"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "_/cluster/master"), keys.end());

  auto [ha, herr] = b_->Get(ctx_, "/ha/", {WithPrefix()});
  ASSERT_EQ(herr, nullptr);
  ASSERT_EQ(ha.Kvs.size(), 2u);
  // Index 1 is /ha/b, which relies on the range read returning keys in key order.
  EXPECT_EQ(ha.Kvs[1].Value, std::string("x\0y", 3));

  EXPECT_TRUE(dwexerr::IsCode(b_->Delete(ctx_, "/ha/none", {}), dwexerr::ErrNotFound));
  ASSERT_EQ(b_->DeleteMultiple(ctx_, {{0, "/ha/a", ""}, {0, "/ha/b", ""}}, {}), nullptr);
  EXPECT_TRUE(b_->Get(ctx_, "/ha/", {WithPrefix()}).value.Kvs.empty());

  EXPECT_EQ(b_->GetNodeAddress(), "127.0.0.1");
}

TEST_F(OrvaneOnStandIn, WatchAndKeepalive) {
  Open(Config());
  ASSERT_EQ(b_->Put(ctx_, "/ha/k", "v0", {}), nullptr);
  auto w = b_->NewWatcher(ctx_);
  // The result holds what was stored at the time of the call and the channel what changes later,
  // so v0 must be in the result and the first event must be v1.
  auto r = w->GetAndWatch("/ha/", {WithPrefix()});
  ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
  ASSERT_EQ(r.result.Kvs.size(), 1u);

  ASSERT_EQ(b_->Put(ctx_, "/ha/k", "v1", {}), nullptr);
  auto ev = Next(r.events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, KeyPut);
  EXPECT_EQ(ev->KV->Value, "v1");
  ASSERT_EQ(b_->Delete(ctx_, "/ha/k", {}), nullptr);
  ev = Next(r.events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, KeyDeleted);

  // A keepalive of a key with a time to live; its TTL can be changed while it runs.
  ASSERT_EQ(b_->Put(ctx_, "/ha/hb", "", {WithTTL(30s)}), nullptr);
  // Takes the event of the Put above, so that the next one read is the keepalive's rewrite.
  ev = Next(r.events);
  ASSERT_TRUE(ev);
  auto [k, kerr] = b_->NewKeepalive(ctx_, "/ha/hb", 30s);
  ASSERT_EQ(kerr, nullptr) << base::ErrText(kerr);
  // The rewrite comes at once and not at the next refresh, which for a TTL of 30 s would be 10 s
  // away. The watch sees it as a KeyPut with the new TTL.
  ASSERT_EQ(k->SetTTL(60s), nullptr);
  ev = Next(r.events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, KeyPut);
  EXPECT_EQ(ev->KV->TTL, 60s);
  k->Stop();

  // Closing the backend ends the watch with one WatchError.
  b_->Close();
  ev = Next(r.events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, WatchError);
  w->Close();
}

TEST_F(OrvaneOnStandIn, WatchOfAMissingKeyStartsEmpty) {
  Open(Config());
  auto w = b_->NewWatcher(ctx_);
  auto r = w->GetAndWatch("/ha/tolmar/config", {});
  ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
  EXPECT_TRUE(r.result.Kvs.empty());
  ASSERT_EQ(b_->Put(ctx_, "/ha/tolmar/config", "x", {}), nullptr);
  auto ev = Next(r.events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, KeyPut);
  EXPECT_EQ(ev->KV->Key, "/ha/tolmar/config");
  w->Close();
}

// Watchers and keepalives share the connection and may outlive the backend's Close (a daemon
// shutting down with a keepalive still ticking): what they do afterwards fails with an error
// instead of reaching the freed client.
TEST_F(OrvaneOnStandIn, UseAfterCloseFailsCleanly) {
  Open(Config());
  ASSERT_EQ(b_->Put(ctx_, "/ha/hb", "", {WithTTL(30s)}), nullptr);
  auto [k, kerr] = b_->NewKeepalive(ctx_, "/ha/hb", 30s);
  ASSERT_EQ(kerr, nullptr) << base::ErrText(kerr);
  // Made before Close but started after it, to cover a watcher that held the connection without
  // using it yet.
  auto unused = b_->NewWatcher(ctx_);
  b_->Close();

  EXPECT_NE(b_->Put(ctx_, "/ha/x", "1", {}), nullptr);
  EXPECT_NE(b_->Get(ctx_, "/ha/x", {}).err, nullptr);
  EXPECT_NE(b_->Delete(ctx_, "/ha/x", {}), nullptr);
  EXPECT_NE(b_->PutMultiple(ctx_, {{0, "/ha/x", "1"}}, {}), nullptr);
  EXPECT_NE(b_->NewKeepalive(ctx_, "/ha/hb", 30s).err, nullptr);
  EXPECT_EQ(b_->GetNodeAddress(), "");

  // Watch has no error result, so the refusal arrives as an event on the channel. GetAndWatch
  // below returns it directly.
  auto ev = Next(unused->Watch("/ha/", {WithPrefix()}));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, WatchError);
  unused->Close();
  EXPECT_NE(b_->NewWatcher(ctx_)->GetAndWatch("/ha/", {WithPrefix()}).err, nullptr);

  // The running keepalive's next write is refused: it reports the error and stops.
  ASSERT_EQ(k->SetTTL(60s), nullptr);
  auto [c, cancel] = base::WithTimeout(base::Background(), 10s);
  auto err = k->Error()->Recv(c);
  cancel();
  ASSERT_TRUE(err.ok());
  EXPECT_NE(*err.value, nullptr);
  k->Stop();
  b_->Close();  // a second Close does nothing
}

TEST_F(OrvaneOnStandIn, StrictlyMasterUnlessOptedOut) {
  // Pinned to the server that is not the master.
  auto cfg = Config();
  cfg.Endpoint = cluster_->Address(2);
  Open(cfg);
  auto err = b_->Put(ctx_, "/ha/x", "1", {});
  // The cast gives null for an error that was not wrapped. The wrapper tells the caller to restart
  // and still holds the cluster's own error.
  auto kverr = std::dynamic_pointer_cast<const keyvalue::Error>(err);
  ASSERT_NE(kverr, nullptr) << base::ErrText(err);
  EXPECT_TRUE(kverr->NeedsRestart());
  EXPECT_TRUE(dwexerr::IsCode(kverr->OriginalError(), dwexerr::ErrMDSNotMaster));
  KVOption notStrict = [](KVOperation& o) { o.NotStrictlyMaster = true; };
  // The same server takes the same write once the request no longer insists on the master.
  EXPECT_EQ(b_->Put(ctx_, "/ha/x", "1", {notStrict}), nullptr);
}

}  // namespace
}  // namespace tolmar2::keyvalue::backend::orvane_kv
