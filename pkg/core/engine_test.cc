// The session against the in-process stand-in metadata service, through the stand-in storage
// library.
#include "pkg/core/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/event.h"
#include "base/log_capture.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "kvstore/kvstore.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace mds = standin::mds;

// A record whose stored form is its value; encoding fails on demand.
class Rec : public KVItem {
 public:
  Rec(std::string key, std::string value = "") : key_(std::move(key)), Value(std::move(value)) {}
  base::Error FromData(std::string_view data, uint64_t generation) override {
    Value = std::string(data);
    MarkRead(generation);
    return nullptr;
  }
  base::Result<std::string> GetData() const override {
    if (fail_encode) return {"", base::NewError("cannot encode")};
    return {Value, nullptr};
  }
  std::string GetKey() const override { return key_; }
  std::chrono::seconds GetTTL() const override { return ttl; }

  std::string key_;
  std::string Value;
  bool fail_encode = false;
  std::chrono::seconds ttl{0};
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCluster({}); }

  void StartCluster(mds::ClusterOptions o) {
    cluster_ = std::make_unique<standin::LocalCluster>("engine", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    Config config;
    config.ClusterName = "c1";
    engine_ = std::make_unique<Engine>(dwex_io::types::NodeId{0xab}, config);
    ASSERT_EQ(engine_->Start(), nullptr);
  }

  void TearDown() override {
    engine_.reset();
    cluster_->Stop();
  }

  size_t Requests() const { return cluster_->Requests().size(); }
  std::string Stored(const std::string& key) const {
    auto r = cluster_->Get(key);
    return r.err ? "<none>" : r.value.value;
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, SingleKeyVerbsSyncRecordsAndCarryStoreCodes) {
  Rec a("/tcm/a", "v1");
  ASSERT_EQ(engine_->Put(a), nullptr);
  EXPECT_EQ(a.State, ItemState::Synced);
  const uint64_t g1 = a.Generation;
  EXPECT_GT(g1, 1u);

  // Generation 0 creates only; a stale generation is refused; neither changes the record.
  Rec fresh("/tcm/a", "other");
  auto err = engine_->Put(fresh);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Exist) << base::ErrText(err);
  EXPECT_EQ(fresh.Generation, 0u);
  a.Value = "v2";
  ASSERT_EQ(engine_->Put(a), nullptr);
  EXPECT_GT(a.Generation, g1);
  Rec stale("/tcm/a", "v3");
  stale.Generation = g1;
  stale.State = ItemState::Dirty;
  EXPECT_EQ(Err2ExitCode(engine_->Put(stale)), ExitCode::GenOutdated);
  EXPECT_EQ(stale.Generation, g1);
  EXPECT_EQ(stale.State, ItemState::Dirty);
  EXPECT_EQ(Stored("/tcm/a"), "v2");

  // Replace ignores the generation it carries.
  ASSERT_EQ(engine_->Replace(stale), nullptr);
  EXPECT_EQ(stale.State, ItemState::Synced);
  EXPECT_GT(stale.Generation, a.Generation);
  EXPECT_EQ(Stored("/tcm/a"), "v3");

  Rec read("/tcm/a");
  ASSERT_EQ(engine_->Get(read), nullptr);
  EXPECT_EQ(read.Value, "v3");
  EXPECT_EQ(read.Generation, stale.Generation);
  Rec missing("/tcm/none");
  err = engine_->Get(missing);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::NotExist);
  EXPECT_TRUE(IsNotExist(err));

  // Delete is conditional on the generation the record carries.
  EXPECT_EQ(Err2ExitCode(engine_->Delete(a)), ExitCode::GenOutdated);
  ASSERT_EQ(engine_->Delete(read), nullptr);
  EXPECT_EQ(Stored("/tcm/a"), "<none>");

  ASSERT_EQ(engine_->PutRaw("/tcm/raw", std::string("x\0y", 3)), nullptr);
  auto raw = engine_->GetRaw("/tcm/raw");
  ASSERT_EQ(raw.err, nullptr);
  EXPECT_EQ(raw.value, std::string("x\0y", 3));
  EXPECT_EQ(Err2ExitCode(engine_->GetRaw("/tcm/none").err), ExitCode::NotExist);
}

// Callers read keys that may well be absent (a lockout never set, the first port id, a volume
// not created yet), so a missing key is logged as info; a read the store fails is an error.
TEST_F(EngineTest, AMissingKeyIsNoErrorInTheLog) {
  auto log = std::make_shared<base::LogCapture>();
  const std::shared_ptr<base::LogWriter> old = Log().GetOutput();
  Log().SetOutput(log);
  struct Case {
    const char* name;
    uint32_t store_code;  // 0: the key is simply not there
    const char* level;
  };
  const Case cases[] = {
      {"missing key", 0, "info"},
      {"store I/O error", 6, "error"},
  };
  for (const Case& c : cases) {
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (raw ? ", raw read" : ", record read"));
      log->Clear();
      if (c.store_code != 0) {
        mds::Injection fail;
        fail.op = kvstore::opGet;
        fail.key_prefix = "/tcm/gone";
        fail.code = c.store_code;
        cluster_->Inject(fail);
      }
      Rec rec("/tcm/gone");
      const base::Error err = raw ? engine_->GetRaw("/tcm/gone").err : engine_->Get(rec);
      EXPECT_NE(err, nullptr);
      EXPECT_EQ(IsNotExist(err), c.store_code == 0) << base::ErrText(err);
      EXPECT_THAT(log->LevelsOf("Failed to get with key=\\\"/tcm/gone\\\""),
                  ::testing::ElementsAre(c.level))
          << log->Text();
    }
  }
  Log().SetOutput(old);
}

// A multi-key write that loses to another writer's (the monitors write node states while the
// tool changes the group) is its caller's to try again or report: info in the session's log;
// a write the store fails for another reason is an error.
TEST_F(EngineTest, ALostMultiKeyWriteIsNoErrorInTheLog) {
  auto log = std::make_shared<base::LogCapture>();
  const std::shared_ptr<base::LogWriter> old = Log().GetOutput();
  Log().SetOutput(log);
  struct Case {
    const char* name;
    uint32_t store_code;
    const char* level;
  };
  const Case cases[] = {
      {"generation outdated", 203, "info"},
      {"store I/O error", 6, "error"},
  };
  for (const Case& c : cases) {
    for (const bool del : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (del ? ", delete" : ", put"));
      log->Clear();
      Rec rec("/tcm/lost", "v");
      rec.State = ItemState::Dirty;
      mds::Injection fail;
      fail.key_prefix = "/tcm/lost";
      fail.code = c.store_code;
      cluster_->Inject(fail);
      KVer* items[] = {&rec};
      const base::Error err = del ? engine_->MultiDelete(items) : engine_->MultiPut(items);
      EXPECT_NE(err, nullptr);
      const char* text = del ? "Failed to MultiDelete" : "Failed to MultiPut";
      EXPECT_THAT(log->LevelsOf(text), ::testing::ElementsAre(c.level)) << log->Text();
    }
  }
  Log().SetOutput(old);
}

TEST_F(EngineTest, TimeToLiveAndKeepAlive) {
  Rec hb("/ha/hb", "alive");
  hb.ttl = 7s;
  hb.Generation = 12345;  // ignored: the write is unconditional
  ASSERT_EQ(engine_->PutWithTTL(hb), nullptr);
  EXPECT_EQ(hb.State, ItemState::Synced);
  auto stored = cluster_->Get("/ha/hb");
  ASSERT_EQ(stored.err, nullptr);
  EXPECT_EQ(stored.value.ttl, 7u);
  EXPECT_EQ(hb.Generation, stored.value.generation);

  hb.State = ItemState::Dirty;
  ASSERT_EQ(engine_->KeepAlive(hb), nullptr);
  EXPECT_EQ(hb.State, ItemState::Dirty);  // only the generation follows the store

  Rec gone("/ha/gone");
  gone.Generation = 5;
  EXPECT_EQ(Err2ExitCode(engine_->KeepAlive(gone)), ExitCode::NotExist);
}

TEST_F(EngineTest, MultiKeyVerbsSendOnlyTheSelectedRecords) {
  Rec a("/tcm/m/a", "1"), b("/tcm/m/b", "2"), c("/tcm/m/c", "3");
  b.State = ItemState::Dirty;
  c.State = ItemState::Deleted;
  KVer* all[] = {&a, &b, &c};

  cluster_->ClearRequests();
  ASSERT_EQ(engine_->MultiPut(all, {FilterDirty}), nullptr);
  auto reqs = cluster_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].items.size(), 1u);
  EXPECT_EQ(reqs[0].flags & kvstore::Transactional, kvstore::Transactional);
  EXPECT_EQ(b.State, ItemState::Synced);
  EXPECT_GT(b.Generation, 0u);
  EXPECT_EQ(a.State, ItemState::None);
  EXPECT_EQ(a.Generation, 0u);
  EXPECT_EQ(c.State, ItemState::Deleted);
  EXPECT_EQ(Stored("/tcm/m/b"), "2");

  // Nothing selected: nothing sent, success.
  cluster_->ClearRequests();
  KVer* none[] = {&a};
  EXPECT_EQ(engine_->MultiPut(none, {FilterDirty, FilterDeleted}), nullptr);
  EXPECT_EQ(engine_->MultiDelete(none, {FilterDeleted}), nullptr);
  EXPECT_EQ(Requests(), 0u);

  // No flag selects everything; generations come back per key.
  ASSERT_EQ(engine_->MultiPut(all), nullptr);
  for (Rec* r : {&a, &b, &c}) {
    EXPECT_EQ(r->State, ItemState::Synced) << r->key_;
    EXPECT_EQ(r->Generation, cluster_->Get(r->key_).value.generation) << r->key_;
  }

  // A stale generation fails the whole write.
  const uint64_t gb = b.Generation;
  b.Value = "new";
  a.Value = "new";
  ASSERT_EQ(engine_->Put(b), nullptr);
  b.Generation = gb;
  a.State = b.State = ItemState::Dirty;
  auto err = engine_->MultiPut(all, {FilterDirty});
  EXPECT_EQ(Err2ExitCode(err), ExitCode::GenOutdated) << base::ErrText(err);
  EXPECT_EQ(a.State, ItemState::Dirty);
  EXPECT_EQ(Stored("/tcm/m/a"), "1");

  // Delete the Deleted ones only.
  c.State = ItemState::Deleted;
  ASSERT_EQ(engine_->MultiDelete(all, {FilterDeleted}), nullptr);
  EXPECT_EQ(Stored("/tcm/m/c"), "<none>");
  EXPECT_EQ(Stored("/tcm/m/a"), "1");
}

// Two administrators attach different volumes as LUN 0 of one group at the same time: both
// write records never stored. Only one may win; the other fails with the generation-check code
// and keeps its records as they were, whichever form the store's refusal takes.
TEST_F(EngineTest, MultiPutCreatesRecordsNeverStoredAndReportsRefusals) {
  for (mds::RefuseMode mode : {mds::RefuseMode::kError, mds::RefuseMode::kGen0}) {
    SCOPED_TRACE(mode == mds::RefuseMode::kError ? "refused by code" : "refused item by item");
    mds::Settings settings = cluster_->GetSettings();
    settings.refuse_mode = mode;
    cluster_->Set(settings);
    const std::string tag = mode == mds::RefuseMode::kError ? "e" : "g";
    const std::string lun_key = "/tcm/tg/" + tag + "/luns/n1/" + std::string(1, '\0');

    Rec lun1(lun_key, "vol1"), vol1("/tcm/vols/" + tag + "1", "in " + tag);
    Rec lun2(lun_key, "vol2"), vol2("/tcm/vols/" + tag + "2", "in " + tag);
    for (Rec* r : {&lun1, &vol1, &lun2, &vol2}) r->State = ItemState::Dirty;
    KVer* first[] = {&lun1, &vol1};
    KVer* second[] = {&lun2, &vol2};
    ASSERT_EQ(engine_->MultiPut(first, {FilterDirty}), nullptr);
    auto err = engine_->MultiPut(second, {FilterDirty});
    EXPECT_EQ(Err2ExitCode(err), ExitCode::GenOutdated) << base::ErrText(err);
    EXPECT_EQ(Stored(lun_key), "vol1");
    EXPECT_EQ(Stored(vol2.key_), "<none>");
    for (Rec* r : {&lun2, &vol2}) {
      EXPECT_EQ(r->State, ItemState::Dirty) << r->key_;
      EXPECT_EQ(r->Generation, 0u) << r->key_;
    }

    // A stale generation is refused the same way.
    const uint64_t g = vol1.Generation;
    vol1.Value = "newer";
    ASSERT_EQ(engine_->Put(vol1), nullptr);
    vol1.Generation = g;
    vol1.State = ItemState::Dirty;
    KVer* stale[] = {&vol1};
    EXPECT_EQ(Err2ExitCode(engine_->MultiPut(stale)), ExitCode::GenOutdated);
    EXPECT_EQ(vol1.Generation, g);
    EXPECT_EQ(vol1.State, ItemState::Dirty);
  }
}

// A caller that means to overwrite (or delete) whatever the store holds says so with the forced
// generation; a delete with generation 0 stays unconditional as well.
TEST_F(EngineTest, ForcedRecordsIgnoreWhatTheStoreHolds) {
  ASSERT_EQ(cluster_->Put({.key = "/tcm/f/a", .value = "old"}).err, nullptr);
  ASSERT_EQ(cluster_->Put({.key = "/tcm/f/b", .value = "old"}).err, nullptr);
  Rec a("/tcm/f/a", "multi"), b("/tcm/f/b", "single"), c("/tcm/f/c", "new");
  a.Generation = kForcedGeneration;
  b.Generation = kForcedGeneration;
  c.Generation = kForcedGeneration;
  KVer* ac[] = {&a, &c};
  ASSERT_EQ(engine_->MultiPut(ac), nullptr);
  ASSERT_EQ(engine_->Put(b), nullptr);
  for (Rec* r : {&a, &b, &c}) {
    EXPECT_EQ(Stored(r->key_), r->Value);
    EXPECT_EQ(r->State, ItemState::Synced);
    EXPECT_EQ(r->Generation, cluster_->Get(r->key_).value.generation);
  }

  Rec del0("/tcm/f/a"), forced("/tcm/f/b"), single("/tcm/f/c");
  forced.Generation = kForcedGeneration;
  single.Generation = kForcedGeneration;
  KVer* dels[] = {&del0, &forced};
  ASSERT_EQ(engine_->MultiDelete(dels), nullptr);
  ASSERT_EQ(engine_->Delete(single), nullptr);
  for (Rec* r : {&a, &b, &c}) EXPECT_EQ(Stored(r->key_), "<none>");
}

// Reply items find their records through one index: a write of thousands of records does not
// compare every reply item with every record.
TEST_F(EngineTest, MultiPutMatchesReplyItemsToRecordsOnce) {
  class Counted : public Rec {
   public:
    using Rec::Rec;
    std::string GetKey() const override {
      ++calls;
      return Rec::GetKey();
    }
    mutable int calls = 0;
  };
  constexpr int kRecords = 400;
  std::vector<std::unique_ptr<Counted>> recs;
  std::vector<KVer*> items;
  for (int i = 0; i < kRecords; ++i) {
    recs.push_back(std::make_unique<Counted>("/tcm/many/" + std::to_string(i), "v"));
    items.push_back(recs.back().get());
  }
  ASSERT_EQ(engine_->MultiPut(items), nullptr);
  int calls = 0;
  for (const auto& r : recs) {
    calls += r->calls;
    EXPECT_EQ(r->Generation, cluster_->Get(r->key_).value.generation);
  }
  EXPECT_LE(calls, 3 * kRecords);
}

TEST_F(EngineTest, EncodingFailureSendsNothing) {
  Rec good("/tcm/e/good", "g"), bad("/tcm/e/bad", "b");
  bad.fail_encode = true;
  good.State = bad.State = ItemState::Dirty;
  KVer* both[] = {&good, &bad};
  cluster_->ClearRequests();
  EXPECT_NE(engine_->Put(bad), nullptr);
  EXPECT_NE(engine_->Replace(bad), nullptr);
  EXPECT_NE(engine_->PutWithTTL(bad), nullptr);
  EXPECT_NE(engine_->MultiPut(both, {FilterDirty}), nullptr);
  bad.State = good.State = ItemState::Deleted;
  EXPECT_NE(engine_->MultiDelete(both), nullptr);
  EXPECT_EQ(Requests(), 0u);
  EXPECT_EQ(good.State, ItemState::Deleted);
  EXPECT_EQ(good.Generation, 0u);
}

class EngineSmallPagesTest : public EngineTest {
 protected:
  void SetUp() override {
    mds::ClusterOptions o;
    o.settings.page_items = 3;
    o.max_msg_size = 4096;
    StartCluster(o);
  }
};

TEST_F(EngineSmallPagesTest, PrefixReadAndDeleteCoverEveryPage) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(cluster_->Put({.key = "/tcm/p/" + std::to_string(i), .value = "v"}).err, nullptr);
  }
  ASSERT_EQ(cluster_->Put({.key = "/tcm/q", .value = "outside"}).err, nullptr);

  auto list = engine_->GetWithPrefix("/tcm/p/");
  ASSERT_EQ(list.err, nullptr);
  ASSERT_EQ(list.value.size(), 10u);
  EXPECT_EQ(list.value.front()->Key, "/tcm/p/0");
  EXPECT_EQ(list.value.back()->Key, "/tcm/p/9");

  auto empty = engine_->GetWithPrefix("/tcm/none/");
  EXPECT_EQ(empty.err, nullptr);
  EXPECT_TRUE(empty.value.empty());

  cluster_->ClearRequests();
  EXPECT_EQ(engine_->DeleteWithPrefix("/tcm/none/"), nullptr);
  for (const auto& r : cluster_->Requests()) EXPECT_NE(r.op, 6u);

  ASSERT_EQ(engine_->DeleteWithPrefix("/tcm/p/"), nullptr);
  const auto left = cluster_->Dump("/tcm/p/");
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const mds::Entry& e) { return e.live(); }));
  EXPECT_EQ(Stored("/tcm/q"), "outside");
}

TEST_F(EngineSmallPagesTest, PrefixDeleteTooLargeForOneMessageDeletesNothing) {
  const std::string big(200, 'k');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(cluster_->Put({.key = "/tcm/big/" + big + std::to_string(i), .value = "v"}).err,
              nullptr);
  }
  auto err = engine_->DeleteWithPrefix("/tcm/big/");
  EXPECT_TRUE(base::Is(err, kvstore::ErrMsgTooBig)) << base::ErrText(err);
  auto list = engine_->GetWithPrefix("/tcm/big/");
  ASSERT_EQ(list.err, nullptr);
  EXPECT_EQ(list.value.size(), 40u);
}

TEST_F(EngineTest, WatchUntilReturnsOnceThePredicateHolds) {
  // Already holds: returns after the full read and stops its watch.
  ASSERT_EQ(cluster_->Put({.key = "/tcm/w", .value = "ready"}).err, nullptr);
  Rec r("/tcm/w");
  auto is = [](std::string want) {
    return [want](KVer& k) { return static_cast<Rec&>(k).Value == want; };
  };
  ASSERT_EQ(engine_->WatchUntil(base::Background(), r, is("ready")), nullptr);
  EXPECT_EQ(r.Value, "ready");

  // Waits through a deletion (skipped) for a later value.
  std::atomic<bool> done{false};
  base::Error werr;
  Rec later("/tcm/w");
  std::thread t([&] {
    werr = engine_->WatchUntil(base::Background(), later, is("final"));
    done = true;
  });
  std::this_thread::sleep_for(100ms);  // lets the watch open; correctness does not depend on it
  ASSERT_EQ(cluster_->Delete("/tcm/w").err, nullptr);
  ASSERT_EQ(cluster_->Put({.key = "/tcm/w", .value = "middle"}).err, nullptr);
  ASSERT_EQ(cluster_->Put({.key = "/tcm/w", .value = "final"}).err, nullptr);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(werr, nullptr) << base::ErrText(werr);
  EXPECT_EQ(later.Value, "final");
}

TEST_F(EngineTest, WatchUntilReturnsTheContextErrorUnchanged) {
  ASSERT_EQ(cluster_->Put({.key = "/tcm/never", .value = "x"}).err, nullptr);
  Rec r("/tcm/never");
  {
    // Cancelled once the full read was seen: the wait for the watch ends with the bare error.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto err = engine_->WatchUntil(ctx, r, [&cancel = cancel](KVer&) {
      cancel();
      return false;
    });
    EXPECT_EQ(err, base::ErrCanceled) << base::ErrText(err);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    // Ended before the full read: that read's error, which wraps the cancellation.
    auto err = engine_->WatchUntil(ctx, r, [](KVer&) { return true; });
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << base::ErrText(err);
  }
}

// The context ends while a reply that satisfies the predicate is being handled (the two were
// ready together): the end of the context wins, for the full read and for the watch alike.
TEST_F(EngineTest, WatchUntilNeverSucceedsOnceTheContextEnded) {
  class CancelOnRead : public Rec {
   public:
    using Rec::Rec;
    base::Error FromData(std::string_view data, uint64_t generation) override {
      if (std::string(data) == "cancel" && cancel) cancel();
      return Rec::FromData(data, generation);
    }
    base::CancelFunc cancel;
  };
  auto is = [](std::string want) {
    return [want](KVer& k) { return static_cast<Rec&>(k).Value == want; };
  };
  {
    ASSERT_EQ(cluster_->Put({.key = "/tcm/c/read", .value = "cancel"}).err, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    CancelOnRead r("/tcm/c/read");
    r.cancel = cancel;
    EXPECT_EQ(engine_->WatchUntil(ctx, r, is("cancel")), base::ErrCanceled);
  }
  {
    ASSERT_EQ(cluster_->Put({.key = "/tcm/c/watch", .value = "first"}).err, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    CancelOnRead r("/tcm/c/watch");
    r.cancel = cancel;
    base::Event read;
    base::Error err = base::NewError("not returned");
    std::thread t([&] {
      err = engine_->WatchUntil(ctx, r, [&](KVer& k) {
        read.Set();  // the full read was handled: the watch is open
        return is("cancel")(k);
      });
    });
    ASSERT_TRUE(read.Wait(base::WithTimeout(base::Background(), 30s).ctx));
    ASSERT_EQ(cluster_->Put({.key = "/tcm/c/watch", .value = "cancel"}).err, nullptr);
    t.join();
    EXPECT_EQ(err, base::ErrCanceled) << base::ErrText(err);
    EXPECT_EQ(r.Value, "cancel");
  }
}

// Callers test the code of a failed delete; the error is the store's own.
TEST_F(EngineTest, DeleteReturnsTheStoreErrorUnchanged) {
  ASSERT_EQ(cluster_->Put({.key = "/tcm/d/a", .value = "v"}).err, nullptr);
  Rec stale("/tcm/d/a"), missing("/tcm/d/none");
  stale.Generation = 1;
  missing.Generation = 1;
  struct Case {
    Rec* rec;
    const dwex_io::dwexerr::ErrorPtr& want;
    ExitCode code;
  };
  for (const Case& c : std::vector<Case>{
           {&stale, dwex_io::dwexerr::ErrMDSKVStoreGenOutdated, ExitCode::GenOutdated},
           {&missing, dwex_io::dwexerr::ErrNotFound, ExitCode::NotExist},
       }) {
    SCOPED_TRACE(c.rec->key_);
    auto err = engine_->Delete(*c.rec);
    EXPECT_TRUE(dwex_io::dwexerr::IsCode(err, c.want)) << base::ErrText(err);
    EXPECT_EQ(base::ErrText(err).rfind("dwex error ", 0), 0u) << base::ErrText(err);
    EXPECT_EQ(Err2ExitCode(err), c.code);
  }
}

TEST_F(EngineTest, StopReleasesEverythingAndTheSessionStartsAgain) {
  ASSERT_TRUE(engine_->IsStarted());
  ASSERT_EQ(dwex_standin_live_clients(), 1);
  ASSERT_EQ(engine_->PutRaw("/tcm/x", "x"), nullptr);  // connects
  auto addr = engine_->GetLocalAddr();
  EXPECT_EQ(addr.err, nullptr) << base::ErrText(addr.err);
  EXPECT_EQ(addr.value.rfind("127.0.0.1:", 0), 0u) << addr.value;
  engine_->Stop();
  EXPECT_FALSE(engine_->IsStarted());
  EXPECT_EQ(engine_->GetClient(), nullptr);
  EXPECT_EQ(dwex_standin_live_clients(), 0);
  EXPECT_EQ(dwex_standin_live_msgs(), 0);
  EXPECT_NE(engine_->GetLocalAddr().err, nullptr);
  engine_->Stop();  // not started: nothing

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(engine_->Start2(cluster_->Addresses()[0]), nullptr);
    Rec a("/tcm/again", std::to_string(i));
    ASSERT_EQ(engine_->Replace(a), nullptr);
    engine_->Stop();
  }
  EXPECT_EQ(Stored("/tcm/again"), "2");
  EXPECT_EQ(dwex_standin_live_clients(), 0);
}

// A daemon asked to stop while it starts ends the context its session runs under: a verb that
// would wait for a server that never answers ends at once with that context's error.
TEST_F(EngineTest, TheEndOfTheSessionsContextEndsItsCalls) {
  engine_->Stop();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Nothing listens there: under a live context the write waits for the connection.
  ASSERT_EQ(engine_->Start2("127.0.0.1:1", ctx), nullptr);
  cancel();
  Rec a("/tcm/stopped", "1");
  auto err = engine_->Replace(a);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << base::ErrText(err);
  engine_->Stop();
  EXPECT_EQ(dwex_standin_live_clients(), 0);
  EXPECT_EQ(dwex_standin_live_msgs(), 0);
}

// Reads end with the start's context as writes do: a daemon asked to stop while it starts reads
// the cluster key before it listens, and must not wait for a store that is away.
TEST_F(EngineTest, TheEndOfTheSessionsContextEndsItsReads) {
  const std::pair<const char*, std::function<base::Error(Engine&)>> cases[] = {
      {"control: a write",
       [](Engine& e) {
         Rec a("/tcm/stopped", "1");
         return e.Replace(a);
       }},
      {"a read of one record",
       [](Engine& e) {
         Rec a("/tcm/stopped", "");
         return e.Get(a);
       }},
      {"a raw read", [](Engine& e) { return e.GetRaw("/tcm/stopped").err; }},
  };
  engine_->Stop();
  for (const auto& [name, verb] : cases) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Nothing listens there: under a live context the call waits for the connection.
    ASSERT_EQ(engine_->Start2("127.0.0.1:1", ctx), nullptr);
    cancel();
    auto done = std::async(std::launch::async, [&, &verb = verb] { return verb(*engine_); });
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    engine_->Stop();  // releases a call that waited
    EXPECT_TRUE(ended) << "the call outlived the session's context";
    auto err = done.get();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << base::ErrText(err);
  }
  EXPECT_EQ(dwex_standin_live_clients(), 0);
  EXPECT_EQ(dwex_standin_live_msgs(), 0);
}

// The tool stops its session whatever the start's outcome, and a caller may hold the session
// across a stop: verbs then fail cleanly instead of touching clients that are gone.
TEST_F(EngineTest, VerbsOfASessionThatIsNotStartedFail) {
  engine_->Stop();
  Rec a("/tcm/a", "v");
  std::vector<KVer*> items = {&a};
  a.State = ItemState::Dirty;
  struct Case {
    const char* verb;
    std::function<base::Error()> call;
  };
  for (const Case& c : std::vector<Case>{
           {"Put", [&] { return engine_->Put(a); }},
           {"Replace", [&] { return engine_->Replace(a); }},
           {"PutRaw", [&] { return engine_->PutRaw("/tcm/a", "v"); }},
           {"PutWithTTL", [&] { return engine_->PutWithTTL(a); }},
           {"KeepAlive", [&] { return engine_->KeepAlive(a); }},
           {"MultiPut", [&] { return engine_->MultiPut(items); }},
           {"MultiDelete", [&] { return engine_->MultiDelete(items); }},
           {"Get", [&] { return engine_->Get(a); }},
           {"GetRaw", [&] { return engine_->GetRaw("/tcm/a").err; }},
           {"GetWithPrefix", [&] { return engine_->GetWithPrefix("/tcm").err; }},
           {"Delete", [&] { return engine_->Delete(a); }},
           {"DeleteWithPrefix", [&] { return engine_->DeleteWithPrefix("/tcm"); }},
           {"GetFullAndWatch", [&] { return engine_->GetFullAndWatch("/tcm").Err; }},
           {"WatchUntil",
            [&] { return engine_->WatchUntil(base::Background(), a, [](KVer&) { return true; }); }},
       }) {
    SCOPED_TRACE(c.verb);
    base::Error err = c.call();
    ASSERT_NE(err, nullptr);
    EXPECT_NE(base::ErrText(err).find("not connected"), std::string::npos) << base::ErrText(err);
    EXPECT_EQ(a.State, ItemState::Dirty);
  }
  // Nothing selected still succeeds without a connection: nothing would be sent.
  a.State = ItemState::Synced;
  EXPECT_EQ(engine_->MultiPut(items, {FilterDirty}), nullptr);
}

// A second start of a running session replaces it instead of hanging on its stop task.
TEST_F(EngineTest, StartingARunningSessionReplacesIt) {
  ASSERT_EQ(engine_->Start2(cluster_->Addresses()[0]), nullptr);
  EXPECT_EQ(dwex_standin_live_clients(), 1);
  Rec a("/tcm/restarted", "1");
  ASSERT_EQ(engine_->Replace(a), nullptr);
  EXPECT_EQ(Stored("/tcm/restarted"), "1");
  engine_->Stop();
  EXPECT_EQ(dwex_standin_live_clients(), 0);
}

TEST_F(EngineTest, FailedStartReleasesWhatItCreated) {
  engine_->Stop();
  struct Case {
    std::string addr;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no-port",
            "TCM Engine: bad MDS address (no-port): address no-port: missing port in "
            "address"},
           {"host.invalid:1", "TCM Engine: bad MDS address (host.invalid:1)"},
       }) {
    auto err = engine_->Start2(c.addr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(base::ErrText(err).rfind(c.want, 0), 0u) << base::ErrText(err);
    EXPECT_EQ(Err2ExitCode(err), ExitCode::Unknown);
    EXPECT_FALSE(engine_->IsStarted());
    EXPECT_EQ(dwex_standin_live_clients(), 0);
  }
  dwex_standin_fail_next_process_start();
  EXPECT_EQ(base::ErrText(engine_->Start()), "TCM Engine: failed to start the event loop");
  EXPECT_EQ(dwex_standin_live_clients(), 0);
  engine_->Stop();
  ASSERT_EQ(engine_->Start(), nullptr);
}

// A failure to reach the cluster says, for the terminal, which cluster, where it is set, and
// where the storage library takes its servers from; a failure of another kind only the first two.
TEST_F(EngineTest, ClusterErrorsSayWhatAndWhere) {
  const std::string root = cluster_->root().string();
  const std::string servers = cluster_->Addresses()[0];
  const std::string conf = "/etc/orvane/iscsi/config.json";
  struct Case {
    std::string cluster;
    bool connect;
    std::string want;
  };
  const Case cases[] = {
      {"c1", true,
       "Can't X cluster \"c1\" (ClusterName in " + conf + "; metadata servers " + servers +
           " from " + root + "/c1/mds.list); error: cause"},
      {"c1", false, "Can't X cluster \"c1\" (ClusterName in " + conf + "); error: cause"},
      {"nosuch", true,
       "Can't X cluster \"nosuch\" (ClusterName in " + conf + "; no address list " + root +
           "/nosuch/mds.list); error: cause"},
      {"", true, "Can't X cluster \"\" (ClusterName is empty in " + conf + "); error: cause"},
      {"", false, "Can't X cluster \"\" (ClusterName is empty in " + conf + "); error: cause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster + (c.connect ? " connect" : ""));
    Config config;
    config.ClusterName = c.cluster;
    Engine engine(dwex_io::types::NodeId{0xab}, config);
    const base::Error cause = ErrorWithCode(ExitCode::Busy, "cause");
    const base::Error err = c.connect ? engine.ClusterConnectError(cause, "Can't X")
                                      : engine.ClusterError(cause, "Can't X");
    EXPECT_EQ(base::ErrText(err), c.want);
    EXPECT_EQ(Err2ExitCode(err), ExitCode::Busy);
  }
}

TEST(ResolveAbsoluteTest, FindsTheClusterMountPoint) {
  auto mounts = std::filesystem::temp_directory_path() / ("mounts-" + std::to_string(getpid()));
  std::ofstream(mounts) << "proc /proc proc rw 0 0\n"
                        << "orvane://c10 /mnt/ten tmpfs rw 0 0\n"
                        << "orvane://c1 /mnt/c1 tmpfs rw 0 0\n"
                        << "orvane://c1 /mnt/second tmpfs rw 0 0\n";
  struct Case {
    std::string cluster, path, want, err;
  };
  for (const Case& c : std::vector<Case>{
           {"c1", ".", "/mnt/c1", ""},
           {"c1", "vols//a/../b/", "/mnt/c1/vols/b", ""},
           {"c10", "x", "/mnt/ten/x", ""},
           {"c2", "x", "", "Cannot locate mounted cluster"},
       }) {
    auto r = ResolveAbsolute(c.cluster, c.path, mounts.string());
    EXPECT_EQ(r.value, c.want) << c.cluster << " " << c.path;
    EXPECT_EQ(base::ErrText(r.err), c.err.empty() ? "<nil>" : c.err);
    // The programs tell a missing mount from other failures, to name the cluster.
    EXPECT_EQ(base::Is(r.err, ErrClusterNotMounted), !c.err.empty());
  }
  // A line longer than the reading buffer ends the search.
  std::ofstream(mounts) << std::string(70000, 'x') << "\norvane://c1 /mnt/c1 tmpfs rw 0 0\n";
  EXPECT_EQ(base::ErrText(ResolveAbsolute("c1", ".", mounts.string()).err),
            "Cannot locate mounted cluster");
  std::filesystem::remove(mounts);
  auto err = ResolveAbsolute("c1", ".", mounts.string()).err;
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_EQ(base::ErrText(err).rfind("Failed to open file", 0), 0u);
}

TEST(EngineAccessorsTest, RedirectPortalAndSettings) {
  struct Case {
    std::string setting;
    Portal want;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1:3260", {"10.0.0.1", 3260}, ""},
           {"[fe80::1]:3261", {"fe80::1", 3261}, ""},
           {"host:+5", {"host", 5}, ""},
           {"", {}, "missing port in address"},
           {"10.0.0.1", {}, "address 10.0.0.1: missing port in address"},
           {"a:b:1", {}, "address a:b:1: too many colons in address"},
           {"host:http", {}, "bad port format: http"},
           {"host:", {}, "bad port format: "},
           {"host:65535", {"host", 65535}, ""},
           {"10.0.0.1:99999",
            {},
            "address 10.0.0.1:99999: port 99999 is out of range: want 1 to 65535"},
           {"host:0", {}, "address host:0: port 0 is out of range: want 1 to 65535"},
           {"host:-1", {}, "address host:-1: port -1 is out of range: want 1 to 65535"},
       }) {
    Config config;
    config.RedirectPortal = c.setting;
    Engine e(dwex_io::types::NodeId{0x1f}, config);
    auto r = e.GetRedirectPortal();
    EXPECT_EQ(base::ErrText(r.err), c.err.empty() ? "<nil>" : c.err) << c.setting;
    if (c.err.empty()) {
      EXPECT_EQ(r.value, c.want) << c.setting;
    }
  }
  Config config;
  config.BlockCacheSize = 4096;
  config.Subsystem = "TCM";
  Engine e(dwex_io::types::NodeId{0x1f}, config);
  EXPECT_EQ(e.GetNodeId(), "000000000000001f");
  EXPECT_EQ(e.GetBlockCacheSize(), 4096u);
  EXPECT_EQ(e.GetSubsystem(), "TCM");
  EXPECT_EQ(e.GetClient(), nullptr);
  e.Stop();  // never started
  e.Config.Subsystem = "tcm";
  EXPECT_EXIT(e.GetSubsystem(), ::testing::ExitedWithCode(1), "Invalid target subsystem tcm");
}

class NewEngineTest : public ::testing::Test {
 protected:
  // A death test's child runs the test again from its start, SetUp included, and ends without
  // TearDown: it works in its parent's directory, named here, and leaves nothing behind.
  static constexpr const char* kDirVar = "ORV_NEWENGINE_TEST_DIR";

  void SetUp() override {
    if (const char* parents = std::getenv(kDirVar)) {
      dir_ = parents;
    } else {
      // A fresh directory each time: a later run that reuses the pid must not find this one's
      // host id and configuration.
      std::string tmpl = (std::filesystem::temp_directory_path() / "newengine-XXXXXX").string();
      ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
      dir_ = tmpl;
      owner_ = true;
      setenv(kDirVar, tmpl.c_str(), 1);
    }
    opts_.host_id_file = (dir_ / "host_id").string();
    opts_.config_file = (dir_ / "config.json").string();
  }
  void TearDown() override {
    dwex_standin_set_host_id_file(nullptr);
    if (owner_) {
      unsetenv(kDirVar);
      std::filesystem::remove_all(dir_);
    }
  }
  std::filesystem::path dir_;
  bool owner_ = false;
  EngineOptions opts_;
};

TEST_F(NewEngineTest, StartupFailuresEndTheProcess) {
  // The line of the missing host id, then which file and why.
  EXPECT_EXIT(
      NewEngine("", opts_), ::testing::ExitedWithCode(255),
      "^Failed to load host id\nopen " + opts_.host_id_file + ": no such file or directory\n$");
  std::ofstream(opts_.host_id_file) << "00000000000000a1\n";
  dwex_standin_set_host_id_file(opts_.host_id_file.c_str());
  EXPECT_EXIT(NewEngine("", opts_), ::testing::ExitedWithCode(18),
              "Can't read orvane-target config: ");
  std::ofstream(opts_.config_file) << "{not json";
  EXPECT_EXIT(NewEngine("", opts_), ::testing::ExitedWithCode(255),
              "Can't read orvane-target config: ");
}

TEST_F(NewEngineTest, TheHostIdFileIsDescribed) {
  const std::string& f = opts_.host_id_file;
  const std::string want = "; want 16 lower-case hexadecimal digits";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string text;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "open " + f + ": no such file or directory"},
      {"empty", "", f + ": empty" + want},
      {"upper case", "00000000000000A1\n", f + ": \"00000000000000A1\" is not a host id" + want},
      {"short", "a1", f + ": \"a1\" is not a host id" + want},
      {"two lines", "00000000000000a1\nx\n",
       f + ": \"00000000000000a1\\nx\" is not a host id" + want},
      {"long", std::string(100, 'a'),
       f + ": \"" + std::string(32, 'a') + "\" is not a host id" + want},
      {"well formed", "00000000000000a1\n",
       f + ": 00000000000000a1 refused by the storage library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(f);
    if (c.content) std::ofstream(f) << *c.content;
    EXPECT_EQ(DescribeHostIdFile(f), c.text);
  }
  std::filesystem::remove(f);
  std::filesystem::create_directory(f);
  EXPECT_EQ(DescribeHostIdFile(f), "read " + f + ": is a directory");
}

TEST_F(NewEngineTest, LoadsIdAndConfigAndOpensTheLog) {
  std::ofstream(opts_.host_id_file) << "00000000000000a1\n";
  dwex_standin_set_host_id_file(opts_.host_id_file.c_str());
  std::ofstream(opts_.config_file) << R"({"clustername": "c9", "LogPath": ")"
                                   << (dir_ / "log").string() << R"(", "DwexLogLevel": 2})";
  EXPECT_EXIT(
      {
        auto e = NewEngine("unit.log", opts_);
        bool ok = e->GetNodeId() == "00000000000000a1" && e->Config.ClusterName == "c9" &&
                  !Log().Enabled(base::Level::kDebug) && Log().Enabled(base::Level::kInfo);
        Log().Infof("hello from the session");
        std::ifstream in(dir_ / "log" / "unit.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ok = ok && text.find("hello from the session") != std::string::npos;
        // The directory was missing: made, and said so where the operator looks.
        ok = ok && text.find("level=info msg=\"Made the log directory " + (dir_ / "log").string() +
                             " (LogPath in " + opts_.config_file + ")\"") != std::string::npos;
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core
