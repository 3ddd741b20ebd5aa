/*
 * Runs the backend without a cluster, with the client, the connection and the clock replaced
 * through Options. The fixture's connect hook wraps one shared fake client, so a test scripts
 * answers and failures before a call and inspects the recorded requests after it. Watches are
 * driven by sending responses on the channel the fake client made, and the results are read from
 * the backend's event channel. Keepalives run on the fake clock, so a test must let the refresh
 * task arm its timer before it moves the time. The logger's output is captured, and several tests
 * check which lines appear or stay away.
 */
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/orvane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/test_files.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/log/log.h"
#include "standin/dwex/dwex_standin.h"

namespace tolmar2::keyvalue::backend::orvane_kv {
namespace {

using namespace std::chrono_literals;
namespace dwexerr = dwex_io::dwexerr;

// Written to host_id with a newline after it and expected back from GetNodeId without one.
constexpr char kNodeId[] = "00000000000a0b1c";

// Collects the lines of the HA library's logger.
using captureWriter = base::LogCapture;

// One call of the key-value client as the fake saw it: the request the options build.
struct call {
  // Name of the client method called. It tells apart calls that share an operation code, such as
  // put and create, or get and getfull.
  std::string op;
  kvstore::OpCtx req;
  // Filled by multiput and multidelete, whose key and value in req stay empty.
  std::vector<kvstore::KV> items;
};

// A key-value client that records every call and answers from a script.
class recordingClient : public KVClient {
 public:
  // Both members are shared pointers, so the copies a test gets from Watches() reach the same
  // channel and flag as the watch given to the backend.
  struct watch {
    std::shared_ptr<base::Chan<kvstore::WatchResponse>> ch =
        std::make_shared<base::Chan<kvstore::WatchResponse>>(1);
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  };

  base::Result<kvstore::PutResponse> Put(const base::Context&, std::string_view key,
                                         std::string_view value,
                                         const kvstore::OpOpts& opts) override {
    // A braced list is evaluated left to right, so the generation moves on even when Record then
    // returns a scripted failure, and the failed call carries a response as well as an error.
    return {NextPut(), Record("put", kvstore::opPut, key, value, opts)};
  }
  base::Result<kvstore::PutResponse> Create(const base::Context&, std::string_view key,
                                            std::string_view value,
                                            const kvstore::OpOpts& opts) override {
    return {NextPut(), Record("create", kvstore::opPut, key, value, opts)};
  }
  base::Result<kvstore::GetResponse> Get(const base::Context&, std::string_view key,
                                         const kvstore::OpOpts& opts) override {
    // Record has to run first, because its scripted error decides whether the prepared response or
    // an empty one goes back.
    auto err = Record("get", kvstore::opGet, key, "", opts);
    return {err ? kvstore::GetResponse{} : get_, err};
  }
  base::Result<kvstore::KeepAliveResponse> KeepAlive(const base::Context&, std::string_view key,
                                                     const kvstore::OpOpts& opts) override {
    return {NextPut(), Record("keepalive", kvstore::opKeepAlive, key, "", opts)};
  }
  base::Result<kvstore::DeleteResponse> Delete(const base::Context&, std::string_view key,
                                               const kvstore::OpOpts& opts) override {
    return {NextPut(), Record("delete", kvstore::opDelete, key, "", opts)};
  }
  base::Result<kvstore::MultiPutResponse> MultiPut(const base::Context&,
                                                   std::span<const kvstore::KV> kvs,
                                                   const kvstore::OpOpts& opts) override {
    return {{}, Record("multiput", kvstore::opPut, "", "", opts, kvs)};
  }
  base::Result<kvstore::MultiDeleteResponse> MultiDelete(const base::Context&,
                                                         std::span<const kvstore::KV> kvs,
                                                         const kvstore::OpOpts& opts) override {
    return {{}, Record("multidelete", kvstore::opDelete, "", "", opts, kvs)};
  }
  base::Result<kvstore::GetResponse> GetFull(const base::Context&, std::string_view key,
                                             const kvstore::OpOpts& opts) override {
    auto err = Record("getfull", kvstore::opGet, key, "", opts);
    return {err ? kvstore::GetResponse{} : get_, err};
  }
  kvstore::GetFullAndWatchResult GetFullAndWatch(const base::Context&, std::string_view key,
                                                 const kvstore::OpOpts& opts) override {
    // A scripted failure returns before a watch is made, so Watches() stays as it was and a test
    // can tell that nothing was started.
    if (auto err = Record("getfullandwatch", kvstore::opGet, key, "", opts)) {
      return {{}, nullptr, nullptr, err};
    }
    auto w = NewWatch();
    // Cancelling just sets the flag and leaves the channel open, so the backend's watcher cannot
    // count on the channel closing to end. The lambda holds its own reference to the flag.
    return {get_, w.ch, [s = w.stopped] { *s = true; }, nullptr};
  }
  kvstore::WatchResult Watch(const base::Context&, std::string_view key,
                             const kvstore::OpOpts& opts) override {
    // Watch has no error to hand back; failures are injected into the other calls.
    base::IgnoreError(Record("watch", kvstore::opWatchRange, key, "", opts));
    // Record has taken the next entry of the failure script even though Watch drops it, so a
    // script must count its Watch calls too.
    auto w = NewWatch();
    return {w.ch, [s = w.stopped] { *s = true; }};
  }

  // The next failures, in call order; null entries succeed.
  void Fail(std::vector<base::Error> errs) {
    // The new script replaces what was left of the old one.
    std::lock_guard lock(mu_);
    errs_.assign(errs.begin(), errs.end());
  }
  void SetGet(kvstore::GetResponse r) { get_ = std::move(r); }
  void SetPutGeneration(uint64_t g) { put_gen_ = g; }

  // Returns a copy made under the lock, so a test can go through it while a refresh task records
  // further calls.
  std::vector<call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<watch> Watches() {
    std::lock_guard lock(mu_);
    return watches_;
  }

 private:
  // Applies the options to an empty request, as a real client would, and stores the outcome, so
  // tests compare the final request and not the options. Each call takes one entry from the front
  // of the script, and failed calls are recorded too. With the script {e, null}, the first call
  // fails with e, the second succeeds and uses up the null, and later calls succeed because the
  // script is empty.
  base::Error Record(const std::string& name, kvstore::Op op, std::string_view key,
                     std::string_view value, const kvstore::OpOpts& opts,
                     std::span<const kvstore::KV> kvs = {}) {
    call c;
    c.op = name;
    c.req.op = op;
    c.req.key = std::string(key);
    c.req.val = std::string(value);
    for (const auto& o : opts) {
      // An empty std::function would throw when called, so null options are skipped.
      if (o) o(c.req);
    }
    c.items.assign(kvs.begin(), kvs.end());
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    if (errs_.empty()) return nullptr;
    auto err = errs_.front();
    errs_.erase(errs_.begin());
    return err;
  }
  // Starting from 100, the first response holds 101 and 100, the next 102 and 101. These stay
  // clear of the 40 that keepalive tests start with, so a refresh that carries a returned
  // generation can be told from one that repeats the old.
  kvstore::PutResponse NextPut() { return {put_gen_ + 1, put_gen_++}; }
  watch NewWatch() {
    std::lock_guard lock(mu_);
    watches_.emplace_back();
    // Returned by value, since a later emplace_back may move the vector's elements.
    return watches_.back();
  }

  std::mutex mu_;
  std::vector<call> calls_;
  std::vector<base::Error> errs_;
  std::vector<watch> watches_;
  kvstore::GetResponse get_;
  uint64_t put_gen_ = 100;
};

// Owned by the backend, while the client inside is shared with the fixture and outlives it.
class recordingConnection : public Connection {
 public:
  explicit recordingConnection(std::shared_ptr<recordingClient> c) : c_(std::move(c)) {}
  KVClient& Client() override { return *c_; }
  base::Result<std::string> GetLocalAddr() override { return {addr_, addr_err_}; }
  void Close(const base::Context&) override { ++*closes; }

  std::string addr_ = "10.1.2.3:4000";
  base::Error addr_err_;
  // Shared with the fixture so that the count can still be read after the backend has freed this
  // connection.
  std::shared_ptr<int> closes = std::make_shared<int>(0);

 private:
  std::shared_ptr<recordingClient> c_;
};

// A fake clock that also counts the timers and tickers armed, so that a test can wait for a
// task to have armed a new one rather than take an old one for it.
class armingClock : public base::FakeClock {
 public:
  // Counts up only: a timer that fires or is stopped does not lower it. That is what makes a value
  // read earlier a usable mark for WaitArmed.
  int Armed() {
    std::lock_guard lock(mu_);
    return armed_;
  }
  // Waits (at most 10 s of real time) until more than `before` were armed and exactly `waiters`
  // are armed now.
  bool WaitArmed(int before, int waiters) {
    std::unique_lock lock(mu_);
    // Both conditions are needed. The count proves that something new was armed, and the number of
    // waiters proves that the timer it replaces is gone.
    return cv_.wait_for(lock, 10s, [&] { return armed_ > before && Waiters() == waiters; });
  }

 protected:
  uint64_t Schedule(std::chrono::nanoseconds d, std::function<void()> fn) override {
    uint64_t id;
    {
      // Armed and counted as one step: a test that saw the timer armed (BlockUntilWaiters) and
      // then reads the count finds it in it, and does not take the next one for its successor.
      std::lock_guard lock(mu_);
      id = FakeClock::Schedule(d, std::move(fn));
      ++armed_;
    }
    cv_.notify_all();
    return id;
  }
  bool Unschedule(uint64_t id) override {
    bool armed = FakeClock::Unschedule(id);
    { std::lock_guard lock(mu_); }
    // The brief hold of mu_ before this closes a gap: a WaitArmed that has just read the old
    // number of waiters is either still holding the lock or already waiting, so it cannot miss
    // this notification.
    cv_.notify_all();
    return armed;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int armed_ = 0;
};

// Builds a stored item. The fixed TTL of 5 s is what the read tests expect to find in the
// converted result.
kvstore::KVPtr Item(std::string key, std::string value, uint64_t gen, kvstore::ItemFlag flags = 0) {
  auto kv = std::make_shared<kvstore::KV>();
  kv->Key = std::move(key);
  kv->Value = std::move(value);
  kv->Generation = gen;
  kv->Flags = flags;
  kv->TTL = 5s;
  return kv;
}

// Prepares the host id file, the configuration and the log capture, but leaves Open to the test,
// which can first change cfg_ or set connect_err_.
class OrvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "host_id") << kNodeId << "\n";
    cfg_.ClusterName = "c1";
    cfg_.DisableDwexLogHandler = true;
    // An explicit zero keeps the membership watch off, so the calls and watches recorded are those
    // the test itself causes. MasterChangeDelayIsOptional unsets it to get the other case.
    cfg_.MasterChangeEventDelay = 0;
    capture_ = std::make_shared<captureWriter>();
    logging::Logger().SetOutput(capture_);
  }
  void TearDown() override {
    // Closing comes first, so that lines logged on the way down still reach the capture and not
    // the default output.
    if (b_) b_->Close();
    logging::Logger().SetOutput(nullptr);
  }

  // Options that put the fakes in place. The hook captures the fixture, so the backend must not
  // connect after the fixture is gone.
  Options Opts() {
    Options o;
    o.hostIdFile = (dir_ / "host_id").string();
    o.clock = &clock_;
    // The delay has a clock setting of its own, which needs the fake one as well.
    o.delay.clock = &clock_;
    o.connect = [this](const logging::Context&, const config::OrvaneKVConfig& cfg,
                       const base::Entry&) -> base::Result<std::unique_ptr<Connection>> {
      // Counted before the failure check, so a refused connection counts as an attempt.
      // NewFailures relies on that.
      ++connects_;
      connected_cluster_ = cfg.ClusterName;
      if (connect_err_) return {nullptr, connect_err_};
      auto c = std::make_unique<recordingConnection>(client_);
      // Ownership moves to the backend on return. The raw pointer lets a test change the address
      // while the backend runs, and closes_ stays readable after it has closed.
      conn_ = c.get();
      closes_ = c->closes;
      return {std::move(c), nullptr};
    };
    return o;
  }

  void Open() {
    auto [b, err] = New(ctx_, cfg_, Opts());
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    b_ = b;
  }

  // Receives one value, or gives nullopt when the receive fails or the wait ends. The wait is real
  // time and does not move with clock_.
  template <class T>
  std::optional<T> Next(base::Chan<T>& ch, std::chrono::nanoseconds wait = 5s) {
    auto [c, cancel] = base::WithTimeout(base::Background(), wait);
    auto r = ch.Recv(c);
    cancel();
    if (!r.ok()) return std::nullopt;
    return std::move(r.value);
  }

  base::TempDir tmp_{"orvane"};
  // Initialized from tmp_, so it has to be declared after it.
  const std::filesystem::path dir_ = tmp_.dir();
  config::OrvaneKVConfig cfg_;
  // Declared before b_ and so destroyed after it, because the backend is given a plain pointer to
  // it through the options.
  armingClock clock_;
  logging::Context ctx_;
  std::shared_ptr<recordingClient> client_ = std::make_shared<recordingClient>();
  recordingConnection* conn_ = nullptr;  // valid until the backend closes
  std::shared_ptr<int> closes_;
  base::Error connect_err_;
  int connects_ = 0;
  std::string connected_cluster_;
  std::shared_ptr<captureWriter> capture_;
  std::shared_ptr<Orvane> b_;
};

// Takes a function pointer, so a lambda without captures converts to it and then to a KVOption.
KVOption Set(void (*fn)(KVOperation&)) { return fn; }
const KVOption kExpire = Set([](KVOperation& o) { o.ExpireOnMasterChange = true; });
const KVOption kNotStrict = Set([](KVOperation& o) { o.NotStrictlyMaster = true; });
const KVOption kCreate = Set([](KVOperation& o) { o.Create = true; });
const KVOption kItemGen7 = Set([](KVOperation& o) { o.ItemGeneration = 7; });
const KVOption kStorGen9 = Set([](KVOperation& o) { o.StorageGeneration = 9; });

// Covers how put options land in the request. The master flag is set unless a call opts out,
// expiry goes into the item flags and not the message flags, create picks another client method,
// and a TTL is sent as whole seconds, so 30s becomes 30.
TEST_F(OrvaneTest, WritesConvertOptions) {
  Open();
  struct Case {
    std::string name;
    std::vector<KVOption> opts;
    std::string op;
    kvstore::Flag flags;
    kvstore::ItemFlag itemFlags;
    uint64_t itemGen, storGen, ttl;
    bool range;
  };
  const Case cases[] = {
      {"none", {}, "put", kvstore::StrictlyMaster, 0, 0, 0, 0, false},
      {"expire",
       {kExpire},
       "put",
       kvstore::StrictlyMaster,
       kvstore::ExpireOnMasterChange,
       0,
       0,
       0,
       false},
      {"expire, not strict",
       {kExpire, kNotStrict},
       "put",
       0,
       kvstore::ExpireOnMasterChange,
       0,
       0,
       0,
       false},
      {"ttl", {WithTTL(30s)}, "put", kvstore::StrictlyMaster, 0, 0, 0, 30, false},
      {"item generation", {kItemGen7}, "put", kvstore::StrictlyMaster, 0, 7, 0, 0, false},
      {"storage generation", {kStorGen9}, "put", kvstore::StrictlyMaster, 0, 0, 9, 0, false},
      {"create", {kCreate, WithTTL(2s)}, "create", kvstore::StrictlyMaster, 0, 0, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of calls before the Put lets the check below prove that it made exactly one.
    size_t n = client_->Calls().size();
    ASSERT_EQ(b_->Put(ctx_, "/ha/k", "v", c.opts), nullptr);
    auto calls = client_->Calls();
    ASSERT_EQ(calls.size(), n + 1);
    const auto& r = calls.back();
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.req.key, "/ha/k");
    EXPECT_EQ(r.req.val, "v");
    EXPECT_EQ(r.req.msgFlags, c.flags);
    EXPECT_EQ(r.req.itemFlags, c.itemFlags);
    EXPECT_EQ(r.req.itemGen, c.itemGen);
    EXPECT_EQ(r.req.storGen, c.storGen);
    EXPECT_EQ(r.req.ttl, c.ttl);
    EXPECT_EQ(r.req.rangeReq, c.range);
  }
  // Deletes convert the same way, without the read rule for the empty prefix.
  ASSERT_EQ(b_->Delete(ctx_, "/ha/", {WithPrefix(), kNotStrict}), nullptr);
  auto d = client_->Calls().back();
  EXPECT_EQ(d.op, "delete");
  EXPECT_EQ(d.req.key, "/ha/");
  // The end of a prefix range is the prefix with its last byte raised by one: '/' is 0x2f and '0'
  // is 0x30, so the keys from "/ha/" up to but not including "/ha0" are those that start with
  // "/ha/".
  EXPECT_EQ(d.req.val, "/ha0");
  EXPECT_EQ(d.req.msgFlags, 0u);
}

TEST_F(OrvaneTest, ReadsOfTheEmptyPrefixCoverTheWholeStore) {
  Open();
  kvstore::GetResponse resp;
  resp.StorageGeneration = 42;
  // The length of 2 keeps the leading zero byte. Without it the value would be empty and the check
  // on binary values below would fail.
  resp.KVs = {Item("a", "1", 3), Item("b", std::string("\0x", 2), 5)};
  client_->SetGet(resp);
  auto [r, err] = b_->Get(ctx_, "", {WithPrefix()});
  ASSERT_EQ(err, nullptr);
  auto c = client_->Calls().back();
  EXPECT_EQ(c.op, "getfull");
  // An empty prefix has no last byte to raise, so it becomes a range that starts at a single zero
  // byte, the lowest non-empty key, and has no end.
  EXPECT_EQ(c.req.key, std::string(1, '\0'));
  EXPECT_TRUE(c.req.rangeReq);
  EXPECT_EQ(c.req.val, "");  // no end: every key
  EXPECT_EQ(c.req.msgFlags, kvstore::StrictlyMaster);
  EXPECT_EQ(r.Generation, 42u);
  ASSERT_EQ(r.Kvs.size(), 2u);
  EXPECT_EQ(r.Kvs[1].Key, "b");
  EXPECT_EQ(r.Kvs[1].Value, std::string("\0x", 2));
  EXPECT_EQ(r.Kvs[1].Generation, 5u);
  EXPECT_EQ(r.Kvs[1].TTL, 5s);

  // A prefix of a non-empty key stays a prefix.
  ASSERT_EQ(b_->Get(ctx_, "/ha/", {WithPrefix()}).err, nullptr);
  c = client_->Calls().back();
  EXPECT_EQ(c.req.key, "/ha/");
  EXPECT_EQ(c.req.val, "/ha0");
}

// Checks which cluster codes turn into an error that asks for a restart. Those are wrapped with
// text and original kept, and the rest come back as the very same object.
TEST_F(OrvaneTest, FailuresAreClassified) {
  Open();
  struct Case {
    uint32_t code;
    bool restart;
  };
  const Case cases[] = {{4, true},    {10, true},  {12, true},  {200, true},
                        {203, false}, {70, false}, {13, false}, {8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const base::Error cause = dwexerr::New(c.code);
    // One entry for each of the three writes below, which run in this order.
    client_->Fail({cause, cause, cause});
    const base::Error errs[] = {
        b_->Put(ctx_, "/k", "v", {}),
        b_->Delete(ctx_, "/k", {}),
        b_->PutMultiple(ctx_, {{0, "/k", "v"}}, {}),
    };
    for (const auto& err : errs) {
      ASSERT_NE(err, nullptr);
      auto kverr = std::dynamic_pointer_cast<const keyvalue::Error>(err);
      if (c.restart) {
        ASSERT_NE(kverr, nullptr);
        EXPECT_TRUE(kverr->NeedsRestart());
        // Compares pointers, which works because the same cause object was scripted.
        EXPECT_EQ(kverr->OriginalError(), cause);
        EXPECT_EQ(err->Text(), cause->Text());
      } else {
        EXPECT_EQ(err, cause);  // unchanged
      }
    }
  }
  // A plain error is never taken for a cluster code.
  auto plain = base::NewError("boom");
  client_->Fail({plain});
  EXPECT_EQ(b_->Put(ctx_, "/k", "v", {}), plain);
}

TEST_F(OrvaneTest, ReadOfAMissingKeyIsEmptyAndQuiet) {
  Open();
  // Drops what Open logged, so that the search for an error line sees the read alone.
  capture_->Clear();
  client_->Fail({dwexerr::ErrNotFound});
  auto [r, err] = b_->Get(ctx_, "/missing", {});
  EXPECT_EQ(err, nullptr);
  // Zero here means that no generation is known, as the client gave no response to take one from.
  EXPECT_EQ(r.Generation, 0u);
  EXPECT_TRUE(r.Kvs.empty());
  EXPECT_EQ(capture_->Text().find("level=error"), std::string::npos) << capture_->Text();

  // Any other read failure is logged with the caller's key and returned.
  client_->Fail({dwexerr::New(200)});
  auto [r2, err2] = b_->Get(ctx_, "/other", {});
  ASSERT_NE(err2, nullptr);
  EXPECT_NE(capture_->Text().find("Get failed"), std::string::npos);
  EXPECT_NE(capture_->Text().find("key=/other"), std::string::npos);
}

// Options of the call shape the request as a whole, and options of an item shape just that item.
TEST_F(OrvaneTest, MultiKeyItemsTakeTheirOwnOptions) {
  Open();
  // The fields are generation, key, value, TTL and the item's own options. The first item holds a
  // generation that its create option must override, the second a TTL that differs from its
  // option's.
  std::vector<KeyValue> items = {
      {5, "/a", "1", 10s, {kCreate}},
      {6, "/b", "2", 20s, {kExpire, WithTTL(99s)}},
      {7, "/c", "3", 0s, {}},
  };
  ASSERT_EQ(b_->PutMultiple(ctx_, items, {kNotStrict}), nullptr);
  auto c = client_->Calls().back();
  EXPECT_EQ(c.op, "multiput");
  EXPECT_EQ(c.req.msgFlags, 0u);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].Generation, 1u);  // create, whatever the item held
  EXPECT_EQ(c.items[0].TTL, 10s);
  EXPECT_EQ(c.items[1].Generation, 6u);
  EXPECT_EQ(c.items[1].Flags, kvstore::ExpireOnMasterChange);
  EXPECT_EQ(c.items[1].TTL, 20s);  // the item's TTL, not its option's
  EXPECT_EQ(c.items[2].Flags, 0u);

  // The same items as a delete: the create option no longer touches the generation, which stays 5,
  // and the TTLs are dropped because a delete has no use for them.
  ASSERT_EQ(b_->DeleteMultiple(ctx_, items, {}), nullptr);
  c = client_->Calls().back();
  EXPECT_EQ(c.op, "multidelete");
  EXPECT_EQ(c.req.msgFlags, kvstore::StrictlyMaster);
  EXPECT_EQ(c.items[0].Generation, 5u);
  EXPECT_EQ(c.items[0].TTL, 0s);
  EXPECT_EQ(c.items[1].Flags, kvstore::ExpireOnMasterChange);
  EXPECT_EQ(c.items[1].TTL, 0s);

  capture_->Clear();
  client_->Fail({dwexerr::New(41)});
  ASSERT_NE(b_->PutMultiple(ctx_, items, {}), nullptr);
  EXPECT_NE(capture_->Text().find("Put multiple keys failed"), std::string::npos);
  // The failure line lists the keys of the whole call, as one error covers all of them.
  EXPECT_NE(capture_->Text().find("keys=\"[/a /b /c]\""), std::string::npos) << capture_->Text();
}

TEST_F(OrvaneTest, WatchTurnsItemsIntoEvents) {
  Open();
  auto w = b_->NewWatcher(ctx_);
  // The empty prefix goes through the same conversion as in reads, so the watch also starts at a
  // single zero byte.
  auto events = w->Watch("", {WithPrefix()});
  ASSERT_NE(events, nullptr);
  auto c = client_->Calls().back();
  EXPECT_EQ(c.op, "watch");
  EXPECT_EQ(c.req.key, std::string(1, '\0'));
  EXPECT_TRUE(c.req.watchHandleErrorFn);
  auto watch = client_->Watches().back();

  kvstore::WatchResponse resp;
  // The third item carries both flags and must come out as KeyExpired, so expiry has to be tested
  // before deletion.
  resp.KVs = {Item("/a", "1", 3), Item("/b", "", 4, kvstore::Deleted),
              Item("/c", "x", 5, kvstore::Expired | kvstore::Deleted)};
  ASSERT_EQ(watch.ch->Send(resp), base::ChanStatus::kOk);
  const KeyWatchEventType want[] = {KeyPut, KeyDeleted, KeyExpired};
  const char* keys[] = {"/a", "/b", "/c"};
  for (int i = 0; i < 3; ++i) {
    auto ev = Next(*events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, want[i]);
    ASSERT_TRUE(ev->KV);
    EXPECT_EQ(ev->KV->Key, keys[i]);
  }
  // The end of the client's watch is one WatchError, after which nothing comes.
  kvstore::WatchResponse last;
  // Closed with no error set: the backend has to supply an error text of its own for the final
  // event.
  last.Closed = true;
  ASSERT_EQ(watch.ch->Send(last), base::ChanStatus::kOk);
  watch.ch->Close();
  auto ev = Next(*events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, WatchError);
  EXPECT_EQ(base::ErrText(ev->Error), "received empty response from the watch channel");
  w->Close();
  // Read straight after Close, so Close must have cancelled the client's watch by the time it
  // returns.
  EXPECT_TRUE(*watch.stopped);
  EXPECT_FALSE(events->TryRecv().ok());
}

// Cancellation is the normal end of a watch, so it must give the one final event without an error
// line in the log.
TEST_F(OrvaneTest, CancelledWatchEndsWithOneQuietWatchError) {
  Open();
  auto w = b_->NewWatcher(ctx_);
  auto events = w->Watch("/ha/", {WithPrefix()});
  auto watch = client_->Watches().back();
  capture_->Clear();
  // How the client ends a watch whose scope ended: items may still ride on the last response.
  kvstore::WatchResponse last;
  last.Closed = true;
  last.Error = base::ErrCanceled;
  // An item on a response that also has an error must not turn into an event. The first event read
  // below is therefore the WatchError and not a KeyPut.
  last.KVs = {Item("/ha/x", "1", 3)};
  ASSERT_EQ(watch.ch->Send(last), base::ChanStatus::kOk);
  watch.ch->Close();
  auto ev = Next(*events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, WatchError);
  EXPECT_EQ(ev->Error, base::ErrCanceled);
  EXPECT_FALSE(ev->KV);
  w->Close();
  EXPECT_FALSE(events->TryRecv().ok());
  EXPECT_EQ(capture_->Text().find("level=error"), std::string::npos) << capture_->Text();
}

TEST_F(OrvaneTest, WatchErrorsAreClassifiedAndLogged) {
  Open();
  auto w = b_->NewWatcher(ctx_);
  auto events = w->Watch("/ha/k", {});
  auto watch = client_->Watches().back();
  kvstore::WatchResponse last;
  last.Closed = true;
  // Unlike a cancellation, this code is wrapped as an error that needs a restart, and it is logged
  // at error level.
  last.Error = dwexerr::New(4);
  last.KVs = {Item("/ha/k", "1", 3)};
  ASSERT_EQ(watch.ch->Send(last), base::ChanStatus::kOk);
  auto ev = Next(*events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, WatchError);  // the items of a failed response are not delivered
  auto kverr = std::dynamic_pointer_cast<const keyvalue::Error>(ev->Error);
  ASSERT_NE(kverr, nullptr);
  EXPECT_TRUE(kverr->NeedsRestart());
  w->Close();
  EXPECT_NE(capture_->Text().find("level=error"), std::string::npos);
}

TEST_F(OrvaneTest, WatchErrorHandlerKeepsTheWatchGoing) {
  Open();
  auto w = b_->NewWatcher(ctx_);
  auto events = w->Watch("", {WithPrefix()});
  auto c = client_->Calls().back();
  capture_->Clear();
  // Calls the handler as the client would in the middle of a watch. Its null result means that the
  // error was dealt with, so it is logged and the watch is not ended.
  EXPECT_EQ(c.req.watchHandleErrorFn(dwexerr::New(13)), nullptr);
  EXPECT_NE(capture_->Text().find("error in key watcher"), std::string::npos);
  // An empty key would leave the log line without a subject, so the whole store is written as
  // <all>.
  EXPECT_NE(capture_->Text().find("<all>"), std::string::npos) << capture_->Text();
  w->Close();
}

TEST_F(OrvaneTest, CloseWhileADeliveryWaits) {
  Open();
  auto w = b_->NewWatcher(ctx_);
  auto events = w->Watch("/k", {});
  auto watch = client_->Watches().back();
  kvstore::WatchResponse resp;
  // Two items in one response, of which the test receives just one.
  resp.KVs = {Item("/k", "1", 3), Item("/k", "2", 4)};
  ASSERT_EQ(watch.ch->Send(resp), base::ChanStatus::kOk);
  // Once the first event has arrived, the watcher is in the middle of this response, which is the
  // state Close has to cope with.
  ASSERT_TRUE(Next(*events));
  // The second event waits for a receiver that never comes; Close frees it.
  w->Close();
  // The event that was waiting is dropped, not left in the channel.
  EXPECT_FALSE(events->TryRecv().ok());
  EXPECT_TRUE(*watch.stopped);
}

TEST_F(OrvaneTest, CloseOfAnIdleWatcherReturnsAtOnce) {
  Open();
  // No watch was ever started, so there is no task that Close could wait for.
  b_->NewWatcher(ctx_)->Close();
  client_->Fail({dwexerr::New(200)});
  auto w = b_->NewWatcher(ctx_);
  auto r = w->GetAndWatch("/k", {});
  EXPECT_NE(r.err, nullptr);
  // With an error there is no channel at all, so a caller must check err before it reads events.
  EXPECT_EQ(r.events, nullptr);
  w->Close();
  EXPECT_TRUE(client_->Watches().empty());
}

TEST_F(OrvaneTest, GetAndWatch) {
  Open();
  kvstore::GetResponse resp;
  resp.StorageGeneration = 9;
  resp.KVs = {Item("/k", "v", 8)};
  client_->SetGet(resp);
  auto w = b_->NewWatcher(ctx_);
  auto r = w->GetAndWatch("/k", {});
  ASSERT_EQ(r.err, nullptr);
  // The generation of the result is that of the whole store, 9, and not the 8 of the item.
  EXPECT_EQ(r.result.Generation, 9u);
  ASSERT_EQ(r.result.Kvs.size(), 1u);
  EXPECT_EQ(client_->Calls().back().op, "getfullandwatch");
  ASSERT_NE(r.events, nullptr);
  // A second watch on the same watcher is refused.
  EXPECT_NE(w->GetAndWatch("/k", {}).err, nullptr);
  auto second = w->Watch("/k", {});
  auto ev = Next(*second);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, WatchError);
  w->Close();

  // A missing key: an empty result, and a plain watch of the same key and options.
  client_->Fail({dwexerr::ErrNotFound});
  auto w2 = b_->NewWatcher(ctx_);
  auto r2 = w2->GetAndWatch("/gone", {kNotStrict});
  ASSERT_EQ(r2.err, nullptr);
  EXPECT_EQ(r2.result.Generation, 0u);
  EXPECT_TRUE(r2.result.Kvs.empty());
  ASSERT_NE(r2.events, nullptr);
  auto c = client_->Calls().back();
  EXPECT_EQ(c.op, "watch");
  EXPECT_EQ(c.req.key, "/gone");
  // Shows that the options were carried over to the second request, which would otherwise have the
  // master flag set.
  EXPECT_EQ(c.req.msgFlags, 0u);
  auto watch = client_->Watches().back();
  kvstore::WatchResponse put;
  put.KVs = {Item("/gone", "back", 12)};
  ASSERT_EQ(watch.ch->Send(put), base::ChanStatus::kOk);
  auto ev2 = Next(*r2.events);
  ASSERT_TRUE(ev2);
  EXPECT_EQ(ev2->Type, KeyPut);
  EXPECT_EQ(ev2->KV->Value, "back");
  w2->Close();
}

class KeepaliveTest : public OrvaneTest {
 protected:
  // Starts a keepalive on a key whose own generation is 40 in a store at 50. The two differ so
  // that a test can see which of them the refresh sends.
  std::shared_ptr<Keepalive> Start(std::chrono::nanoseconds ttl) {
    kvstore::GetResponse resp;
    resp.StorageGeneration = 50;
    resp.KVs = {Item("/hb", "", 40)};
    client_->SetGet(resp);
    auto [k, err] = b_->NewKeepalive(ctx_, "/hb", ttl);
    // An ASSERT would not compile here, because it returns without a value from a function that
    // has to return one.
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return k;
  }
  // Advances by d once the refresh task waits, and returns the calls that followed.
  std::vector<call> Advance(std::chrono::nanoseconds d, size_t expect) {
    size_t n = client_->Calls().size();
    // Without this wait the clock could move before the task has armed its timer, and the period
    // would then count from the later time.
    EXPECT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(d);
    // Waits until the expected calls are in. With expect 0 this holds at once.
    base::Eventually([&] { return client_->Calls().size() >= n + expect; });
    auto calls = client_->Calls();
    // Returns every call made since the start, not just the expected number, so a size check also
    // catches one refresh too many.
    return {calls.begin() + static_cast<long>(n), calls.end()};
  }
};

TEST_F(KeepaliveTest, RefreshesEveryThirdOfTheTTL) {
  Open();
  struct Case {
    std::chrono::nanoseconds ttl, period;
  };
  // The period is a third of the TTL: 30 s gives 10 s and 3 s gives 1 s. A TTL of zero or less
  // still gets a period of 1 s.
  for (auto c : {Case{30s, 10s}, Case{0s, 1s}, Case{-5s, 1s}, Case{3s, 1s}}) {
    SCOPED_TRACE(c.ttl.count());
    auto k = Start(c.ttl);
    auto first = client_->Calls().back();
    EXPECT_EQ(first.op, "get");
    EXPECT_EQ(first.req.msgFlags, 0u);  // read without options
    // Stops one nanosecond short of the period and then takes the last step, which pins the
    // refresh to its exact time.
    EXPECT_TRUE(Advance(c.period - 1ns, 0).empty());
    auto calls = Advance(1ns, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "keepalive");
    EXPECT_EQ(calls[0].req.key, "/hb");
    EXPECT_EQ(calls[0].req.itemGen, 40u);
    EXPECT_EQ(calls[0].req.msgFlags, 0u);
    // The next refresh carries the generation the last one returned.
    calls = Advance(c.period, 1);
    ASSERT_EQ(calls.size(), 1u);
    // The first refresh was answered with a generation above 40, and this one must send that in
    // place of the one read at the start.
    EXPECT_NE(calls[0].req.itemGen, 40u);
    // Ends this task before the next case, so that the wait for one armed timer refers to the new
    // keepalive.
    k->Stop();
  }
}

// Six seconds into a 10 s period the TTL is changed. An old ticker left running would fire 4 s
// later, so the quiet 9 s that follow prove that the period began again.
TEST_F(KeepaliveTest, NewTTLRestartsThePeriod) {
  Open();
  auto k = Start(30s);
  EXPECT_TRUE(Advance(6s, 0).empty());
  size_t n = client_->Calls().size();
  // Read before SetTTL, so that whatever the task arms in answer counts as new.
  const int armed = clock_.Armed();
  ASSERT_EQ(k->SetTTL(90s), nullptr);
  // The task took the new TTL: the write, and a period of its own in place of the old one (until
  // then the old ticker alone is armed, and advancing the clock would move the old period).
  ASSERT_TRUE(clock_.WaitArmed(armed, 1)) << "the period was not restarted";
  base::Eventually([&] { return client_->Calls().size() != n; });
  auto put = client_->Calls().back();
  EXPECT_EQ(put.op, "put");
  EXPECT_EQ(put.req.val, "");
  EXPECT_EQ(put.req.ttl, 90u);
  // The rewrite is sent without an item generation, unlike the refreshes, which name the one they
  // expect.
  EXPECT_EQ(put.req.itemGen, 0u);
  EXPECT_EQ(put.req.msgFlags, 0u);
  // The period stays 10 s, counted from the rewrite.
  EXPECT_TRUE(Advance(9s, 0).empty());
  auto calls = Advance(1s, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "keepalive");
  k->Stop();
  // After the end of the refreshing a new TTL has nobody to take it.
  EXPECT_NE(k->SetTTL(10s), nullptr);
}

TEST_F(KeepaliveTest, FailureIsReportedOnceAndEndsTheRefresh) {
  Open();
  auto k = Start(3s);
  // Scripted after Start, or the first read of the key would take the failure.
  client_->Fail({dwexerr::New(10)});
  Advance(1s, 1);
  auto err = Next(*k->Error());
  ASSERT_TRUE(err);
  auto kverr = std::dynamic_pointer_cast<const keyvalue::Error>(*err);
  ASSERT_NE(kverr, nullptr);
  EXPECT_TRUE(kverr->NeedsRestart());
  // The task has ended with the failure, so there is nobody left to take a new TTL. Stop must
  // still work after that.
  EXPECT_NE(k->SetTTL(10s), nullptr);
  k->Stop();
}

TEST_F(KeepaliveTest, KeyMustExist) {
  Open();
  // A key can be missing in two ways: the read fails with ErrNotFound, which is passed on, or it
  // succeeds with no items, as in the second half. Both must give an error and no keepalive.
  client_->Fail({dwexerr::ErrNotFound});
  auto [k, err] = b_->NewKeepalive(ctx_, "/hb", 3s);
  EXPECT_EQ(k, nullptr);
  EXPECT_TRUE(dwexerr::IsCode(err, dwexerr::ErrNotFound));
  client_->SetGet({});
  auto [k2, err2] = b_->NewKeepalive(ctx_, "/hb", 3s);
  EXPECT_EQ(k2, nullptr);
  EXPECT_NE(err2, nullptr);
}

TEST_F(OrvaneTest, NodeIdentity) {
  Open();
  EXPECT_EQ(b_->GetNodeId(), kNodeId);
  EXPECT_EQ(connected_cluster_, "c1");
  struct Case {
    std::string addr;
    std::string host;
  };
  // The address is split into host and port and the host is returned, with the brackets of an IPv6
  // address removed. Anything that does not split cleanly, such as "a:b:c" with too many colons,
  // gives an empty string.
  const Case cases[] = {{"10.1.2.3:4000", "10.1.2.3"},
                        {"[fe80::1]:80", "fe80::1"},
                        {"host:1", "host"},
                        {"nohostport", ""},
                        {"a:b:c", ""},
                        {":5", ""}};
  for (const auto& c : cases) {
    // Changed under a running backend, so GetNodeAddress has to ask the connection on each call
    // and not keep an earlier answer.
    conn_->addr_ = c.addr;
    EXPECT_EQ(b_->GetNodeAddress(), c.host) << c.addr;
  }
  capture_->Clear();
  conn_->addr_err_ = dwexerr::ErrUnavail;
  // There is no error result, so a failure shows as an empty address and a log line.
  EXPECT_EQ(b_->GetNodeAddress(), "");
  EXPECT_NE(capture_->Text().find("failed to obtain node address"), std::string::npos);
  auto cfg = b_->Config();
  ASSERT_TRUE(cfg.OrvaneKV);
  EXPECT_EQ(*cfg.OrvaneKV, cfg_);
}

TEST_F(OrvaneTest, NewFailures) {
  connect_err_ = base::NewError("no loop");
  auto [b, err] = New(ctx_, cfg_, Opts());
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(err, connect_err_);
  EXPECT_EQ(connects_, 1);

  // Without the file New must fail before it connects, so there is no connection to clean up. The
  // unchanged count below checks that order.
  std::filesystem::remove(dir_ / "host_id");
  auto [b2, err2] = New(ctx_, cfg_, Opts());
  EXPECT_EQ(b2, nullptr);
  EXPECT_EQ(base::ErrText(err2), "orvane backend: failed to load node identifier");
  EXPECT_EQ(connects_, 1);  // nothing was set up
}

TEST_F(OrvaneTest, MasterChangeDelayIsOptional) {
  Open();
  EXPECT_FALSE(b_->HasMasterChangeDelay());
  b_->Close();
  EXPECT_EQ(*closes_, 1);
  b_->Close();
  // The second Close must not reach the connection again, which the first one has released.
  EXPECT_EQ(*closes_, 1);
  b_.reset();

  // With a delay the membership starts on the status keys and stops with the backend.
  cfg_.MasterChangeEventDelay.reset();
  Open();
  EXPECT_TRUE(b_->HasMasterChangeDelay());
  auto c = client_->Calls().back();
  EXPECT_EQ(c.op, "getfullandwatch");
  EXPECT_EQ(c.req.key, "_/cluster");
  b_->Close();
  // The membership holds a watch of its own, and the flag shows that closing the backend cancelled
  // it.
  EXPECT_TRUE(client_->Watches().back().stopped->load());
}

// The variable counts when all of it is a decimal number that fits, with an optional sign: "+4"
// gives 4 and "-2" gives -2. A leading space, trailing letters, a lone sign or an overflow make it
// fall back to the configured level, and to 7 if there is none.
TEST(BridgeLogLevel, EnvironmentWinsWhenItIsANumber) {
  struct Case {
    std::optional<int64_t> configured;
    const char* env;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, 7},
      {5, nullptr, 5},
      {5, "3", 3},
      {std::nullopt, "3", 3},
      {5, "x", 5},
      {std::nullopt, "x", 7},
      {5, "", 5},
      {5, "+4", 4},
      {5, "-2", -2},
      {5, " 3", 5},
      {5, "3x", 5},
      {5, "99999999999999999999", 5},
      {5, "-", 5},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, so the unset case prints a word of its own.
    EXPECT_EQ(BridgeLogLevel(c.configured, c.env), c.want) << (c.env ? c.env : "(unset)");
  }
}

// The bridge is set up once per process: this is the only test of this program that turns it on.
TEST_F(OrvaneTest, BridgeCarriesLibraryLinesIntoTheLibraryLogger) {
  // Differs from the configured 5, so a level of 3 after Open shows that the environment won. It
  // has to be set before Open, where the level is chosen.
  setenv("TOLMAR_ORVANE_LOG_LEVEL", "3", 1);
  cfg_.DisableDwexLogHandler = false;
  cfg_.DwexLogLevel = 5;
  Open();
  // Removed so that it reaches neither later tests nor the second Open below.
  unsetenv("TOLMAR_ORVANE_LOG_LEVEL");
  EXPECT_EQ(dwex_io::log::GetLevel(), 3);
  const std::string line = "library says hello";
  dwex_standin_emit_log(0, line.data(), static_cast<unsigned>(line.size()));
  // The test polls because the line may reach the logger after the call that emits it has
  // returned.
  base::Eventually([&] { return capture_->Text().find(line) != std::string::npos; });
  auto text = capture_->Text();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("component=orvane"), std::string::npos) << text;
  // A later backend leaves the bridge as it is.
  b_->Close();
  b_.reset();
  cfg_.DwexLogLevel = 6;
  Open();
  // With the variable gone and 6 configured, a bridge that was set up again would now be at 6.
  EXPECT_EQ(dwex_io::log::GetLevel(), 3);
}

}  // namespace
}  // namespace tolmar2::keyvalue::backend::orvane_kv
