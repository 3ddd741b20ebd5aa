/*
 * Tests the metadata service over real loopback connections, from single-key generation rules to
 * stalled clients and failing accepts. The fixture starts three instances on a virtual clock with
 * instance 1 as master, plus one client that follows the master; tests send encoded requests
 * through it and compare the replies with the store read directly. Blocking watches are submitted
 * with a callback that fills a promise, then something on the cluster completes them. Tests that
 * need other startup options drop the fixture's cluster and client and call Start again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/sprintf.h"
#include "standin/mds/cluster.h"
#include "standin/mds/testing.h"

namespace standin::mds {
namespace {

namespace code = transport::code;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::NewClient;
using testing::Reply;
using testing::Request;
using transport::KvItem;
using transport::Op;

constexpr uint32_t kStrict = transport::kFlagStrictlyMaster;

class MdsTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // Builds the cluster and a client that knows all addresses. The settings can also be changed
  // later on the running cluster, but the message limit and whatever tweak alters are options of
  // the cluster's construction, so a test that needs them must reset both members and call this
  // again.
  void Start(Settings settings = {}, uint32_t max_msg = transport::kDefaultMaxMsgSize,
             const std::function<void(ClusterOptions&)>& tweak = nullptr) {
    ClusterOptions o;
    o.cluster_name = "c1";
    o.virtual_clock = true;
    o.max_msg_size = max_msg;
    o.settings = settings;
    for (uint64_t id = 1; id <= 3; id++) {
      // The host id is padded to the 16 hex digits the configuration asks for: instance 1 gets
      // fourteen zeros followed by a1.
      o.instances.push_back({id, "mds" + std::to_string(id), base::Sprintf("%016x", 0xa0 + id)});
    }
    // Runs last, so that it can override anything set above, including the list of instances.
    if (tweak) tweak(o);
    cluster_ = std::make_unique<MdsCluster>(o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    client_ = NewClient(*cluster_, cluster_->Addresses());
  }

  Reply Send(const transport::KvMessage& m) { return testing::Send(*client_, m); }
  Reply Put(std::vector<KvItem> items, uint32_t flags = 0) {
    return Send(Request(Op::kPut, std::move(items), flags));
  }
  uint64_t Gen(const std::string& key) {
    // A key that cannot be read yields 0, which cannot be mistaken for a stored generation because
    // those start at 2.
    auto [item, err] = cluster_->Get(key);
    return err ? 0 : item.generation;
  }
  uint64_t StoreGen() { return cluster_->GetStatus().generation; }
  // Ends the fixture's idle client, which connects at a time of its own, and waits until the
  // server no longer counts its connection: a count of connections is then the test's own.
  void DropIdleClient() {
    client_.reset();
    EXPECT_TRUE(base::Eventually([&] { return cluster_->GetStatus().connections == 0; }))
        << "the idle client's connection stays";
  }

  static std::vector<std::string> Keys(const Reply& r) {
    std::vector<std::string> keys;
    for (const auto& it : r.msg.items) keys.push_back(it.key);
    return keys;
  }

  // Members are destroyed in reverse order, so at the end of a test the client goes before the
  // cluster it talks to.
  std::unique_ptr<MdsCluster> cluster_;
  std::unique_ptr<transport::Client> client_;
};

// Single-key operations and their generation conditions, applied in order to one key.
TEST_F(MdsTest, GenerationRules) {
  // Names the generation sent with the item: kNone sends 0 (no condition), kCreate sends 1 (the
  // key must not exist), kCurrent sends the key's last generation and kStale the one before it.
  enum Cond { kNone, kCreate, kCurrent, kStale };
  struct Step {
    const char* what;
    Op op;
    Cond cond;
    uint32_t want;
  };
  // The steps share one key and each builds on the state the previous ones left, so their order is
  // part of the test. After the delete, the key's last generation is the tombstone's: deleting
  // there finds nothing, putting there is outdated, and only a create or an unconditional put
  // brings the key back.
  const Step steps[] = {
      {"create new", Op::kPut, kCreate, 0},
      {"create existing", Op::kPut, kCreate, code::kKvGenOutdated},
      {"put on current generation", Op::kPut, kCurrent, 0},
      {"put on stale generation", Op::kPut, kStale, code::kKvGenOutdated},
      {"keep-alive on stale generation", Op::kKeepAlive, kStale, code::kKvGenOutdated},
      {"keep-alive on current generation", Op::kKeepAlive, kCurrent, 0},
      {"delete on stale generation", Op::kDelete, kStale, code::kKvGenOutdated},
      {"delete on current generation", Op::kDelete, kCurrent, 0},
      {"get deleted", Op::kGet, kNone, code::kNotFound},
      {"keep-alive deleted", Op::kKeepAlive, kNone, code::kNotFound},
      {"delete deleted at its generation", Op::kDelete, kCurrent, code::kNotFound},
      {"put on the tombstone's generation", Op::kPut, kCurrent, code::kKvGenOutdated},
      {"create over a tombstone", Op::kPut, kCreate, 0},
      {"unconditional put", Op::kPut, kNone, 0},
      {"get", Op::kGet, kNone, 0},
  };
  const std::string key = "/gen/k";
  uint64_t last = 0;  // the key's generation, kept across deletes
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = StoreGen();
    uint64_t g = 0;
    if (s.cond == kCreate) g = 1;
    if (s.cond == kCurrent) g = last;
    // Two puts have succeeded before the first stale step, so last is at least 3 and last - 1 is
    // at least 2. It can therefore not turn into the special values 0 or 1.
    if (s.cond == kStale) g = last - 1;
    auto r = Send(Request(s.op, {KvItem{key, s.op == Op::kPut ? "v" : "", g, 0, 0}},
                          s.op == Op::kDelete ? transport::kFlagTransactional : 0));
    ASSERT_EQ(r.code, s.want);
    if (r.code != 0) {
      EXPECT_EQ(StoreGen(), before) << "a refusal changed the store";
      continue;
    }
    ASSERT_EQ(r.msg.items.size(), 1u);
    const uint64_t item_gen = r.msg.items[0].generation;
    EXPECT_EQ(r.msg.storage_generation, StoreGen());
    if (s.op == Op::kPut || s.op == Op::kDelete) {
      // A write moves the store on by exactly one and stamps the item with the result: at store
      // generation 10 the item gets 11.
      EXPECT_EQ(item_gen, before + 1);
      last = item_gen;
    } else {
      EXPECT_EQ(item_gen, last) << "reads and keep-alives keep the generation";
      EXPECT_EQ(StoreGen(), before);
    }
  }
  // Generations 0 and 1 are conditions in requests, so no stored entry may carry them, not even
  // the status keys written at the start.
  for (const auto& e : cluster_->Dump("")) EXPECT_GE(e.generation, 2u) << e.key;
}

TEST_F(MdsTest, MultiKeyWritesAreAllOrNothing) {
  struct Case {
    const char* what;
    Op op;
    // Item generations: -1 = current, -2 = stale, else literal.
    std::vector<std::pair<std::string, int64_t>> items;
    uint32_t want;
    // Left empty for refused cases, which never reach the loop that reads it.
    std::vector<bool> changed;  // per item, when it succeeds
  };
  // A missing key is harmless to a delete at generation 0, where its reply item just shows no
  // change. At any other generation, 7 here, it makes the whole request fail, and /m/a must
  // survive.
  const Case cases[] = {
      {"put with one stale item", Op::kPut, {{"/m/a", -1}, {"/m/b", -2}}, code::kKvGenOutdated, {}},
      {"put creating an existing key",
       Op::kPut,
       {{"/m/new", 1}, {"/m/a", 1}},
       code::kKvGenOutdated,
       {}},
      {"put mixed conditions",
       Op::kPut,
       {{"/m/a", -1}, {"/m/new", 1}, {"/m/b", 0}},
       0,
       {true, true, true}},
      {"delete with a missing key at generation 0",
       Op::kDelete,
       {{"/m/a", 0}, {"/m/none", 0}},
       0,
       {true, false}},
      {"delete of nothing but missing keys",
       Op::kDelete,
       {{"/m/x", 0}, {"/m/y", 0}},
       0,
       {false, false}},
      {"delete with a missing key at a generation",
       Op::kDelete,
       {{"/m/a", 0}, {"/m/none", 7}},
       code::kKvGenOutdated,
       {}},
      {"delete with a stale item",
       Op::kDelete,
       {{"/m/a", -1}, {"/m/b", -2}},
       code::kKvGenOutdated,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores both values before every case, so that no case sees what the previous one wrote or
    // deleted.
    ASSERT_EQ(Put({KvItem{"/m/a", "1"}, KvItem{"/m/b", "2"}}).code, 0u);
    base::IgnoreError(cluster_->Delete("/m/new"));  // absent before the first case
    const uint64_t before = StoreGen();
    std::vector<KvItem> items;
    for (const auto& [key, g] : c.items) {
      // The placeholders are resolved against the store as it is now. If /m/b is at generation 12,
      // then -1 sends 12 and -2 sends 11.
      uint64_t gen = g == -1 ? Gen(key) : g == -2 ? Gen(key) - 1 : static_cast<uint64_t>(g);
      items.push_back(KvItem{key, c.op == Op::kPut ? "new" : "", gen});
    }
    auto r = Send(Request(c.op, items, transport::kFlagTransactional));
    ASSERT_EQ(r.code, c.want);
    if (r.code != 0) {
      EXPECT_EQ(StoreGen(), before);
      EXPECT_EQ(cluster_->Get("/m/a").value.value, "1");
      EXPECT_EQ(cluster_->Get("/m/b").value.value, "2");
      continue;
    }
    ASSERT_EQ(r.msg.items.size(), items.size());
    bool any = false;
    for (size_t i = 0; i < items.size(); i++) {
      EXPECT_EQ(r.msg.items[i].key, items[i].key) << "reply items keep the request order";
      // An item that changed nothing is reported with generation 0. With the store at 20, deleting
      // /m/a and the missing /m/none answers 21 and 0.
      EXPECT_EQ(r.msg.items[i].generation, c.changed[i] ? before + 1 : 0u) << items[i].key;
      any = any || c.changed[i];
    }
    EXPECT_EQ(StoreGen(), any ? before + 1 : before) << "one generation per request";
  }
}

// In this mode a refused write answers with code 0, so the item's generation of 0 is the sign that
// nothing was written. A caller that looked at the code alone would take the refusal for success.
TEST_F(MdsTest, RefusalsAsGenerationZeroReplies) {
  Settings s;
  s.refuse_mode = RefuseMode::kGen0;
  cluster_->Set(s);
  ASSERT_EQ(Put({KvItem{"/z", "v"}}).code, 0u);
  // Generation 1 asks for a create, and /z exists since the line above, so this put is refused.
  auto r = Put({KvItem{"/z", "v", 1}});
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.msg.items.size(), 1u);
  EXPECT_EQ(r.msg.items[0].generation, 0u);
  auto d = Send(Request(Op::kDelete, {KvItem{"/none", "", 0}}, transport::kFlagTransactional));
  ASSERT_EQ(d.code, 0u);
  EXPECT_EQ(d.msg.items[0].generation, 0u);
}

TEST_F(MdsTest, PagedRangeReads) {
  std::vector<KvItem> items;
  for (int i = 0; i < 10; i++) items.push_back(KvItem{"/p/" + std::to_string(i), "v"});
  ASSERT_EQ(Put(items).code, 0u);
  // An item takes a 56-byte header, a four-character key such as /p/0 and a one-byte value, 61
  // bytes in all. After the 104-byte message header, a limit of 104 + 122 = 226 holds exactly two
  // items, and 225 only one.
  const uint32_t item = 56 + 4 + 1;
  // A range includes its start and excludes its end. "/p0" ends the range of the prefix "/p/"
  // because '0' is the character right after '/', so every key under the prefix sorts before it.
  struct Case {
    const char* what;
    std::string start, end;
    bool skip_equal;
    uint32_t page_items, max_size;
    std::vector<std::string> want;
    bool more;
  };
  // The unbounded case also returns the cluster's own status keys, since '_' sorts after '/'. A
  // reader continues a paged read by passing the last key it got with SkipEqual, which leaves that
  // key out of the next page.
  const Case cases[] = {
      {"whole prefix",
       "/p/",
       "/p0",
       false,
       0,
       0,
       {"/p/0", "/p/1", "/p/2", "/p/3", "/p/4", "/p/5", "/p/6", "/p/7", "/p/8", "/p/9"},
       false},
      {"page of three", "/p/", "/p0", false, 3, 0, {"/p/0", "/p/1", "/p/2"}, true},
      {"continue after a key", "/p/2", "/p0", true, 3, 0, {"/p/3", "/p/4", "/p/5"}, true},
      {"start included without SkipEqual", "/p/2", "/p/4", false, 0, 0, {"/p/2", "/p/3"}, false},
      {"last page", "/p/7", "/p0", true, 3, 0, {"/p/8", "/p/9"}, false},
      {"empty end key is unbounded",
       "/p/8",
       "",
       false,
       0,
       0,
       {"/p/8", "/p/9", "_/cluster/c1/mds/mds1", "_/cluster/c1/mds/mds2", "_/cluster/c1/mds/mds3",
        "_/cluster/master"},
       false},
      {"reply size limit", "/p/", "/p0", false, 0, 104 + 2 * item, {"/p/0", "/p/1"}, true},
      {"limit one byte short of two", "/p/", "/p0", false, 0, 104 + 2 * item - 1, {"/p/0"}, true},
      {"empty range", "/q/", "/q0", false, 0, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh structure for each case resets the page size, so a limit of three does not carry
    // over into the next case.
    Settings s;
    s.page_items = c.page_items;
    cluster_->Set(s);
    auto r = Send(Request(Op::kGetRange, {KvItem{c.start, c.end}},
                          c.skip_equal ? transport::kFlagSkipEqual : 0, 0, c.max_size));
    ASSERT_EQ(r.code, 0u);
    EXPECT_THAT(Keys(r), ElementsAreArray(c.want));
    // The flag tells that the range holds more than the reply. The last page has two items under a
    // limit of three, so it must be clear there.
    EXPECT_EQ((r.msg.flags & transport::kFlagMoreData) != 0, c.more);
    EXPECT_EQ(r.msg.storage_generation, StoreGen());
  }
}

TEST_F(MdsTest, WatchRepliesKeepGenerationsWhole) {
  const uint64_t from = StoreGen();
  ASSERT_EQ(Put({KvItem{"/w/a", "v"}}).code, 0u);
  ASSERT_EQ(Put({KvItem{"/w/d", "v"}, KvItem{"/w/b", "v"}, KvItem{"/w/c", "v"}}).code, 0u);
  ASSERT_EQ(Put({KvItem{"/w/e", "v"}}).code, 0u);
  ASSERT_EQ(Put({KvItem{"/other", "v"}}).code, 0u);
  const uint32_t item = 56 + 4 + 1;
  // The size passed in is the room for items alone; the 104 bytes of the message header are added
  // here. Three items need 3 * 61 = 183 bytes.
  auto watch = [&](uint64_t g, uint32_t max_size) {
    return Send(Request(Op::kWatchRange, {KvItem{"/w/", "/w0"}}, transport::kFlagNonBlocking, g,
                        104 + max_size));
  };
  // Room for three items: the first generation alone, then the group of three.
  auto r1 = watch(from, 3 * item);
  ASSERT_EQ(r1.code, 0u);
  // The reply has room for two more items, but the next generation has three. Sending part of it
  // would lose the rest, because the client goes on from the last generation it received and would
  // never ask for that one again.
  EXPECT_THAT(Keys(r1), ElementsAre("/w/a"));
  // A watch returns changes newer than the given generation, so passing the last one received
  // continues without repeats.
  auto r2 = watch(r1.msg.items.back().generation, 3 * item);
  EXPECT_THAT(Keys(r2), ElementsAre("/w/b", "/w/c", "/w/d")) << "ties ordered by key";
  EXPECT_EQ(r2.msg.items[0].generation, r2.msg.items[2].generation);
  auto r3 = watch(r2.msg.items.back().generation, 3 * item);
  EXPECT_THAT(Keys(r3), ElementsAre("/w/e"));
  // The write to /other is newer than the given generation but outside the range, so it must not
  // show up.
  auto r4 = watch(r3.msg.items.back().generation, 3 * item);
  ASSERT_EQ(r4.code, 0u);
  EXPECT_TRUE(r4.msg.items.empty()) << "NonBlocking answers at once, empty";
  EXPECT_EQ(r4.msg.storage_generation, StoreGen());
  // A group larger than the room cannot be split.
  auto big = watch(r1.msg.items.back().generation, 2 * item);
  // The group of three needs 183 bytes and has 122, so the watch fails instead of delivering a
  // part or skipping the group.
  EXPECT_EQ(big.code, code::kNoSpace);

  // A deletion comes with the last value and the tombstone's generation.
  const uint64_t before_delete = StoreGen();
  ASSERT_EQ(Send(Request(Op::kDelete, {KvItem{"/w/a", "", 0}}, transport::kFlagTransactional)).code,
            0u);
  auto d = watch(before_delete, 1000);
  ASSERT_EQ(d.msg.items.size(), 1u);
  EXPECT_EQ(d.msg.items[0].flags, transport::kItemDeleted);
  EXPECT_EQ(d.msg.items[0].value, "v");
  EXPECT_EQ(d.msg.items[0].generation, before_delete + 1);
}

TEST_F(MdsTest, BlockingWatchWaitsForNewsOrTimesOut) {
  Settings s;
  s.watch_wait = std::chrono::milliseconds(30);
  cluster_->Set(s);
  const uint64_t g = StoreGen();
  // The end "/b\0" is the smallest string after "/b", so the range holds that single key. The
  // length 3 is given because the string would otherwise stop at the NUL.
  auto timed_out = Send(Request(Op::kWatchRange, {KvItem{"/b", std::string("/b\0", 3)}}, 0, g));
  EXPECT_EQ(timed_out.code, code::kResponseTimeout);

  // The wait is raised before the second watch, so that it cannot end by timeout before the writes
  // below arrive.
  s.watch_wait = std::chrono::seconds(30);
  cluster_->Set(s);
  std::promise<Reply> done;
  // Submit does not wait for the reply, which leaves this thread free to make the write that
  // completes the watch. It does not matter whether the watch reaches the server before the
  // writes: g is older than both, so a late watch finds /b at once.
  client_->Submit(
      transport::EncodeKv(Request(Op::kWatchRange, {KvItem{"/b", std::string("/b\0", 3)}}, 0, g)),
      [&done](uint32_t c, std::vector<uint8_t> reply) {
        done.set_value(testing::Decode({std::move(reply), c ? transport::CodeErr(c) : nullptr}));
      });
  // Sorts after the end of the range and must not wake the watch; otherwise the reply below would
  // not hold exactly /b.
  ASSERT_EQ(cluster_->Put(Write{"/bb", "not in range"}).err, nullptr);
  ASSERT_EQ(cluster_->Put(Write{"/b", "news"}).err, nullptr);
  auto r = done.get_future().get();
  ASSERT_EQ(r.code, 0u);
  EXPECT_THAT(Keys(r), ElementsAre("/b"));
  EXPECT_EQ(r.msg.items[0].value, "news");
}

TEST_F(MdsTest, CompactionRefusesOlderWatches) {
  ASSERT_EQ(Put({KvItem{"/c/a", "v"}}).code, 0u);
  // The generation of the put. The deletion that follows gets the next one, so a watch from here
  // would have to report it.
  const uint64_t old = StoreGen();
  ASSERT_EQ(cluster_->Delete("/c/a").err, nullptr);

  std::promise<uint32_t> pending;
  client_->Submit(
      transport::EncodeKv(Request(Op::kWatchRange, {KvItem{"/c/", "/c0"}}, 0, StoreGen())),
      [&pending](uint32_t c, std::vector<uint8_t>) { pending.set_value(c); });
  // Moves the store past the pending watch, so that the compaction puts the floor above it. Say
  // the put was 10 and the deletion 11: the watch waits from 11, this write is 12, and so is the
  // new floor.
  ASSERT_EQ(cluster_->Put(Write{"/elsewhere", "v"}).err, nullptr);
  cluster_->Compact();
  EXPECT_EQ(pending.get_future().get(), code::kKvGenOutdated) << "pending cycle below the floor";

  auto r = Send(Request(Op::kWatchRange, {KvItem{"/c/", "/c0"}}, transport::kFlagNonBlocking, old));
  EXPECT_EQ(r.code, code::kKvGenOutdated);
  // A watch exactly at the floor is still accepted; only generations below it are refused.
  auto at_floor = Send(Request(Op::kWatchRange, {KvItem{"/c/", "/c0"}}, transport::kFlagNonBlocking,
                               cluster_->GetStatus().floor));
  EXPECT_EQ(at_floor.code, 0u);
  EXPECT_TRUE(at_floor.msg.items.empty()) << "the tombstone is gone";
}

TEST_F(MdsTest, TtlExpiryAndKeepAlive) {
  ASSERT_EQ(Put({KvItem{"/t", "last", 0, 10, 0}}).code, 0u);
  const uint64_t written = Gen("/t");
  // Nine of the ten seconds pass, so the key is still alive when the keep-alive is sent.
  cluster_->AdvanceClock(std::chrono::seconds(9));
  auto ka = Send(Request(Op::kKeepAlive, {KvItem{"/t", "", 0, 0, 0}}));
  ASSERT_EQ(ka.code, 0u);
  EXPECT_EQ(ka.msg.items[0].generation, written);
  // Eighteen seconds after the put but nine after the keep-alive: the key can only be alive if the
  // keep-alive restarted the full TTL.
  cluster_->AdvanceClock(std::chrono::seconds(9));
  ASSERT_EQ(Gen("/t"), written) << "the keep-alive renewed the TTL without a new generation";

  std::promise<Reply> done;
  client_->Submit(
      transport::EncodeKv(
          Request(Op::kWatchRange, {KvItem{"/t", std::string("/t\0", 3)}}, 0, StoreGen())),
      [&done](uint32_t c, std::vector<uint8_t> reply) {
        done.set_value(testing::Decode({std::move(reply), c ? transport::CodeErr(c) : nullptr}));
      });
  // Eleven seconds after the keep-alive, one more than the TTL, so the sweep expires the key. The
  // expiry is a change with a generation of its own and completes the watch.
  cluster_->AdvanceClock(std::chrono::seconds(2));
  auto r = done.get_future().get();
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.msg.items.size(), 1u);
  EXPECT_EQ(r.msg.items[0].flags, transport::kItemExpired | transport::kItemDeleted);
  EXPECT_EQ(r.msg.items[0].value, "last");
  EXPECT_EQ(r.msg.items[0].ttl, 10u) << "the configured TTL, not what was left";
  // For a plain read an expired key is as absent as a deleted one.
  EXPECT_EQ(Send(Request(Op::kGet, {KvItem{"/t"}})).code, code::kNotFound);
}

TEST_F(MdsTest, StrictlyMasterOnlyOnTheMaster) {
  // A client given a target stays with that instance and does not look for the master, so each
  // instance's answer can be tested on its own.
  auto pinned2 = NewClient(*cluster_, {}, cluster_->Address(2));
  auto pinned1 = NewClient(*cluster_, {}, cluster_->Address(1));
  const auto get = Request(Op::kGet, {KvItem{"_/cluster/master"}}, kStrict);
  EXPECT_EQ(testing::Send(*pinned2, get).code, code::kMdsNotMaster);
  // Without the strict flag an instance that is not master serves the same read.
  EXPECT_EQ(testing::Send(*pinned2, Request(Op::kGet, {KvItem{"_/cluster/master"}})).code, 0u);
  EXPECT_EQ(testing::Send(*pinned1, get).code, 0u);

  // Nothing writes under /s/, so news cannot complete this watch. The code checked below has to
  // come from the change of master.
  std::promise<uint32_t> pending;
  pinned1->Submit(
      transport::EncodeKv(Request(Op::kWatchRange, {KvItem{"/s/", "/s0"}}, kStrict, StoreGen())),
      [&pending](uint32_t c, std::vector<uint8_t>) { pending.set_value(c); });
  // The watch may not have arrived yet; a request on the same connection orders it.
  EXPECT_EQ(testing::Send(*pinned1, get).code, 0u);
  ASSERT_EQ(cluster_->SetMaster(2), nullptr);
  EXPECT_EQ(pending.get_future().get(), code::kMdsNotMaster);
  EXPECT_EQ(testing::Send(*pinned1, get).code, code::kMdsNotMaster) << "pinned stays on its server";
  EXPECT_EQ(testing::Send(*pinned2, get).code, 0u);
}

TEST_F(MdsTest, StatusKeysFollowTheMaster) {
  // Expects rather than asserts because an assertion returns without a value, which a lambda
  // returning JSON cannot do.
  auto status = [&](const std::string& key) {
    auto [item, err] = cluster_->Get(key);
    EXPECT_EQ(err, nullptr) << key;
    return nlohmann::json::parse(item.value);
  };
  for (uint64_t id = 1; id <= 3; id++) {
    auto j = status("_/cluster/c1/mds/mds" + std::to_string(id));
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["host_id"], base::Sprintf("%016x", 0xa0 + id));
    EXPECT_EQ(j["ipaddr"], cluster_->Address(id));
  }
  EXPECT_EQ(status("_/cluster/master")["id"], 1);
  // The second key lacks the flag and serves as the control: the change of master has to expire /e
  // and leave /keep alone.
  ASSERT_EQ(
      Put({KvItem{"/e", "v", 0, 0, transport::kItemExpireOnMasterChange}, KvItem{"/keep", "v"}})
          .code,
      0u);
  const uint64_t before = Gen("_/cluster/master");
  ASSERT_EQ(cluster_->SetMaster(2), nullptr);
  auto j = status("_/cluster/master");
  EXPECT_EQ(j["id"], 2);
  EXPECT_EQ(j["ipaddr"], cluster_->Address(2));
  EXPECT_GT(Gen("_/cluster/master"), before);
  EXPECT_EQ(cluster_->Get("/e").err != nullptr, true) << "ExpireOnMasterChange key survived";
  // Get no longer finds the key, but the dump still shows its tombstone, whose flags tell an
  // expiry from a plain deletion.
  auto dump = cluster_->Dump("/e");
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].flags, transport::kItemExpired | transport::kItemDeleted);
  EXPECT_EQ(cluster_->Get("/keep").err, nullptr);
  EXPECT_NE(cluster_->SetMaster(9), nullptr);
}

TEST_F(MdsTest, UnpinnedClientFollowsTheMaster) {
  // The client knows just instance 3 and has no target. That it ends up connected to instance 1
  // shows that it finds the master from any member.
  auto c = NewClient(*cluster_, {cluster_->Address(3)});
  const auto get = Request(Op::kGet, {KvItem{"_/cluster/master"}}, kStrict);
  ASSERT_EQ(testing::Send(*c, get).code, 0u);
  EXPECT_EQ(c->InstanceId(), 1u);
  EXPECT_EQ(c->ConnectedAddr(), cluster_->Address(1));
  auto [local, lerr] = c->LocalAddr();
  ASSERT_EQ(lerr, nullptr);
  EXPECT_THAT(local, ::testing::StartsWith("127.0.0.1:"));

  // This watch is not strict, so the master change does not answer it with kMdsNotMaster. It ends
  // because the old master closes the connections of unpinned clients.
  std::promise<uint32_t> pending;
  c->Submit(transport::EncodeKv(Request(Op::kWatchRange, {KvItem{"/f/", "/f0"}}, 0, StoreGen())),
            [&pending](uint32_t code, std::vector<uint8_t>) { pending.set_value(code); });
  // A round trip on the same connection makes sure that the watch has reached the server before
  // the master changes.
  ASSERT_EQ(testing::Send(*c, get).code, 0u);
  ASSERT_EQ(cluster_->SetMaster(2), nullptr);
  EXPECT_EQ(pending.get_future().get(), code::kNet) << "in flight at the connection loss";
  Reply r;
  for (int i = 0; i < 5; i++) {  // a request may still catch the closing connection
    r = testing::Send(*c, get);
    if (r.code != code::kNet) break;
  }
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(c->InstanceId(), 2u);
}

// Clients greet the old master while it hands the mastership over: the hand-over tells pinned
// from unpinned connections while their greetings are being read.
TEST_F(MdsTest, MasterChangesWhileClientsGreet) {
  std::atomic<bool> stop{false};
  // Instance 1 is master at first, so the even rounds start with 2 and already the first call is a
  // real change. The main thread must not leave the test before the join below, because destroying
  // a running std::thread ends the process; that is why the loop uses EXPECT and not ASSERT.
  std::thread flipper([&] {
    for (uint64_t i = 0; !stop.load(); i++) {
      ASSERT_EQ(cluster_->SetMaster(i % 2 == 0 ? 2 : 1), nullptr);
      // A pause between changes, so that greetings are not starved of the cluster's lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Not strict, because instance 1 is master only about half of the time and must answer in either
  // role.
  const auto get = Request(Op::kGet, {KvItem{"_/cluster/master"}});
  for (int i = 0; i < 10; i++) {
    // A new client per round means a new greeting per round, and the greeting is what has to
    // overlap with the changes of master.
    auto pinned = NewClient(*cluster_, {}, cluster_->Address(1));
    Reply r;
    for (int attempt = 0; attempt < 5; attempt++) {
      r = testing::Send(*pinned, get);
      if (r.code != code::kNet) break;
    }
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(pinned->InstanceId(), 1u) << "a pinned client stays on its target";
  }
  stop = true;
  flipper.join();
}

// A pinned client still greeting the old master when the mastership moves keeps its connection:
// the hand-over drops only the unpinned connections it has answered.
TEST_F(MdsTest, PinnedClientGreetingThroughAMasterChangeKeepsItsConnection) {
  // The wait further down takes any connection on instance 1 for this test's client, so the
  // fixture's client must be gone first.
  DropIdleClient();
  Settings s;
  s.hello_delay = std::chrono::milliseconds(500);  // long enough for the change to fall into it
  cluster_->Set(s);
  // The client is built by hand because it needs its own hold-down. With a quick reconnect the
  // request could succeed on a second connection and hide that the first was dropped.
  transport::ClientOptions o;
  o.cluster_name = cluster_->cluster_name();
  o.target = cluster_->Address(1);
  o.connect_timeout = std::chrono::seconds(30);
  o.holddown = std::chrono::hours(1);  // a dropped connection does not come back in time
  transport::Client c(o);
  c.Start();
  std::promise<uint32_t> done;
  c.Submit(transport::EncodeKv(Request(Op::kGet, {KvItem{"_/cluster/master"}})),
           [&done](uint32_t code, std::vector<uint8_t>) { done.set_value(code); });
  // A connection is counted while its greeting is still being delayed, so this returns within the
  // 500 ms and the master change falls into the greeting.
  ASSERT_TRUE(base::Eventually([&] { return cluster_->GetStatus().instances[0].connections != 0; }))
      << "the client never connected";
  // A greeting that ended before this line makes the test pass without exercising the change.
  ASSERT_EQ(cluster_->SetMaster(2), nullptr);
  EXPECT_EQ(done.get_future().get(), 0u) << "the greeting connection was dropped";
  EXPECT_EQ(c.InstanceId(), 1u);
}

TEST_F(MdsTest, MalformedRequestsGetProtocolError) {
  struct Case {
    const char* what;
    transport::KvMessage msg;
  };
  // The last case announces a reply limit of 50 bytes, less than the 104-byte header that any
  // reply needs.
  const Case cases[] = {
      {"unknown op", Request(static_cast<Op>(9), {KvItem{"/k"}})},
      {"op 0", Request(static_cast<Op>(0), {KvItem{"/k"}})},
      {"get without items", Request(Op::kGet, {})},
      {"get with two items", Request(Op::kGet, {KvItem{"/a"}, KvItem{"/b"}})},
      {"get with an empty key", Request(Op::kGet, {KvItem{""}})},
      {"put without items", Request(Op::kPut, {})},
      {"put with an empty key", Request(Op::kPut, {KvItem{"/a", "v"}, KvItem{"", "v"}})},
      {"watch with two items", Request(Op::kWatchRange, {KvItem{"/a"}, KvItem{"/b"}})},
      {"reply limit below the header", Request(Op::kGet, {KvItem{"/a"}}, 0, 0, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.msg).code, code::kProtocol);
  }
  // Byte-level damage with a correct frame length.
  auto good = transport::EncodeKv(Request(Op::kGet, {KvItem{"/key", ""}}));
  // Each call patches a fresh copy of the valid message, so every case carries exactly one damaged
  // field.
  auto patch32 = [&](size_t at, uint32_t v) {
    auto b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // Offset 100 is the last field before the items, and the first item begins at 104. Its key /key
  // has four bytes, so the item must be at least 56 + 4 bytes long; 56 + 3 is one short. The
  // patched values stay small, so these cases test bounds and not overflow.
  const std::pair<const char*, std::vector<uint8_t>> raw[] = {
      {"size beyond the frame", patch32(100, 1000)},
      {"item size too large", patch32(104 + 36, 1000)},
      {"item size inconsistent with key", patch32(104 + 36, 56 + 3)},
      {"key beyond item", patch32(104 + 40, 100)},
      {"value offset beyond item", patch32(104 + 44, 10)},
  };
  for (const auto& [what, bytes] : raw) {
    SCOPED_TRACE(what);
    EXPECT_EQ(testing::Decode(client_->Call(bytes)).code, code::kProtocol);
  }
  EXPECT_EQ(Send(Request(Op::kGet, {KvItem{"_/cluster/master"}})).code, 0u) << "still serving";
}

TEST_F(MdsTest, InjectedFaults) {
  const auto get = Request(Op::kGet, {KvItem{"_/cluster/master"}});
  // Matches by operation and keeps the default action, which answers with the code. Each matching
  // request uses up one of the two counts, so the third read gets through.
  Injection temp;
  temp.op = static_cast<uint32_t>(Op::kGet);
  temp.code = code::kTempUnavail;
  temp.count = 2;
  cluster_->Inject(temp);
  EXPECT_EQ(Send(get).code, code::kTempUnavail);
  EXPECT_EQ(Send(get).code, code::kTempUnavail);
  EXPECT_EQ(Send(get).code, 0u) << "count used up";

  Injection other;
  other.key_prefix = "/elsewhere";
  other.code = code::kNoMem;
  cluster_->Inject(other);
  EXPECT_EQ(Send(get).code, 0u) << "prefix did not match";
  // The injection for the other prefix still has its count left; it is removed so that the next
  // ones are tested alone.
  cluster_->ClearInjections();

  // No field is set, so it applies to the next request of any kind, once.
  Injection drop;
  drop.action = Injection::Action::kDropConnection;
  cluster_->Inject(drop);
  EXPECT_EQ(Send(get).code, code::kNet);

  Injection delay;
  delay.action = Injection::Action::kDelay;
  delay.delay = std::chrono::milliseconds(20);
  cluster_->Inject(delay);
  EXPECT_EQ(Send(get).code, 0u);

  Injection hold;
  // One count is for each of the two requests below: the first is held and released, the second is
  // held until its client closes.
  hold.action = Injection::Action::kHold;
  hold.count = 2;
  cluster_->Inject(hold);
  std::promise<uint32_t> released, closed;
  // A request is logged and parked in one step, so a longer log means it is held.
  const size_t logged = cluster_->Requests().size();
  client_->Submit(transport::EncodeKv(get),
                  [&](uint32_t c, std::vector<uint8_t>) { released.set_value(c); });
  auto other_client = NewClient(*cluster_, cluster_->Addresses());
  while (cluster_->Requests().size() < logged + 1) std::this_thread::yield();
  // Lets go what is held now. The second request comes later and is held again by the remaining
  // count.
  cluster_->ReleaseHeld();
  EXPECT_EQ(released.get_future().get(), 0u);
  other_client->Submit(transport::EncodeKv(get),
                       [&](uint32_t c, std::vector<uint8_t>) { closed.set_value(c); });
  while (cluster_->Requests().size() < logged + 2) std::this_thread::yield();
  other_client->Close();
  EXPECT_EQ(closed.get_future().get(), code::kCancelRequest) << "close completes what is pending";
}

TEST_F(MdsTest, WritesBetweenPages) {
  std::vector<KvItem> items;
  for (int i = 0; i < 6; i++) items.push_back(KvItem{"/q/" + std::to_string(i), "v"});
  ASSERT_EQ(Put(items).code, 0u);
  Settings s;
  s.page_items = 2;
  cluster_->Set(s);
  // Armed before the first page is read. Both writes take effect between the pages: one adds a key
  // at the end of the range, the other deletes a key the reader has not reached yet.
  cluster_->AfterPage(1, {Write{"/q/9", "late"}, Write{"/q/3", "", 0, 0, true}});
  auto p1 = Send(Request(Op::kGetRange, {KvItem{"/q/", "/q0"}}));
  EXPECT_THAT(Keys(p1), ElementsAre("/q/0", "/q/1"));
  auto p2 = Send(Request(Op::kGetRange, {KvItem{"/q/1", "/q0"}}, transport::kFlagSkipEqual));
  // /q/3 is gone and the page is full after two items, so /q/9 would come on the next page.
  EXPECT_THAT(Keys(p2), ElementsAre("/q/2", "/q/4"));
  // The two writes are applied one by one, and each takes its own generation.
  EXPECT_EQ(p2.msg.storage_generation, p1.msg.storage_generation + 2);
  auto changes = cluster_->History("/q/", p1.msg.storage_generation);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].key, "/q/9");
  EXPECT_EQ(changes[1].key, "/q/3");
  EXPECT_EQ(changes[1].flags, transport::kItemDeleted);
  EXPECT_EQ(changes[1].value, "v") << "a deletion records the last value";
}

TEST_F(MdsTest, BinaryKeysAndRequestLog) {
  // The length keeps the trailing NUL as part of the key: seven visible characters and one more
  // byte.
  const std::string lun0("/tcm/l/\0", 8);
  cluster_->ClearRequests();
  ASSERT_EQ(Put({KvItem{lun0, std::string("a\0b", 3), 0, 7, 0}}).code, 0u);
  auto r = Send(Request(Op::kGet, {KvItem{lun0}}));
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.msg.items[0].key, lun0);
  EXPECT_EQ(r.msg.items[0].value, std::string("a\0b", 3));
  EXPECT_EQ(r.msg.items[0].ttl, 7u);
  // The same text without the NUL is another key. This read finds nothing but is logged all the
  // same, which makes three entries below.
  EXPECT_EQ(Send(Request(Op::kGet, {KvItem{"/tcm/l/"}})).code, code::kNotFound);
  auto log = cluster_->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].op, static_cast<uint32_t>(Op::kPut));
  EXPECT_EQ(log[0].items[0].key, lun0);
  EXPECT_EQ(log[0].items[0].ttl, 7u);
  EXPECT_EQ(log[0].instance, 1u);
  EXPECT_EQ(log[0].xid.origin, 0x1234u);
  EXPECT_NE(log[0].xid.val, log[1].xid.val);
}

TEST_F(MdsTest, ServerLimitComesFromHello) {
  cluster_.reset();
  client_.reset();
  Start({}, 4096);
  // The client learns the limit from the greeting, so one request has to succeed before MaxMsgSize
  // is meaningful.
  ASSERT_EQ(Send(Request(Op::kGet, {KvItem{"_/cluster/master"}})).code, 0u);
  EXPECT_EQ(client_->MaxMsgSize(), 4096u);
  EXPECT_EQ(Put({KvItem{"/big", std::string(5000, 'x')}}).code, code::kInvParams);
}

// Requests that waited for the connection meet the server's limit only once it answered HELLO:
// one beyond it is refused alone, and the connection stays for the others.
TEST_F(MdsTest, WaitingRequestBeyondTheServerLimitIsRefusedAlone) {
  cluster_.reset();
  client_.reset();
  Start({}, 4096);
  // The number of connections is checked at the end and must count only the client made below.
  DropIdleClient();
  transport::ClientOptions o;
  o.cluster_name = cluster_->cluster_name();
  o.addresses = cluster_->Addresses();
  // Not started until both requests are queued, so neither can be measured against the limit at
  // Submit.
  transport::Client c(o);
  std::promise<uint32_t> big, small;
  c.Submit(transport::EncodeKv(Request(Op::kPut, {KvItem{"/big", std::string(5000, 'x')}})),
           [&big](uint32_t code, std::vector<uint8_t>) { big.set_value(code); });
  c.Submit(transport::EncodeKv(Request(Op::kPut, {KvItem{"/small", "v"}})),
           [&small](uint32_t code, std::vector<uint8_t>) { small.set_value(code); });
  c.Start();
  EXPECT_EQ(big.get_future().get(), code::kInvParams);
  EXPECT_EQ(small.get_future().get(), 0u);
  EXPECT_NE(Gen("/small"), 0u);
  EXPECT_EQ(cluster_->GetStatus().connections, 1u) << "the connection was kept";
}

// No reply is larger than the client announced: a read whose one item cannot fit is refused
// with 5, whether it names the key or a range.
TEST_F(MdsTest, ItemBeyondTheClientsLimitIsRefused) {
  ASSERT_EQ(Put({KvItem{"/size/big", std::string(5000, 'x')}}).code, 0u);
  ASSERT_EQ(Put({KvItem{"/size/small", "v"}}).code, 0u);
  const std::string range_end = "/size/c";  // [/size/big, /size/c) holds only the big one
  struct Case {
    const char* what;
    transport::KvMessage msg;
    uint32_t want;
  };
  // The big item needs 104 + 56 + 9 + 5000 = 5169 bytes, which lies between the two limits of 4096
  // and 8192. The small one needs 104 + 56 + 11 + 1 = 172 and fits into 200.
  const Case cases[] = {
      {"get within the limit", Request(Op::kGet, {KvItem{"/size/big"}}, 0, 0, 8192), 0},
      {"get beyond the limit", Request(Op::kGet, {KvItem{"/size/big"}}, 0, 0, 4096),
       code::kNoSpace},
      {"small get under a small limit", Request(Op::kGet, {KvItem{"/size/small"}}, 0, 0, 200),
       0},
      {"range beyond the limit",
       Request(Op::kGetRange, {KvItem{"/size/big", range_end}}, 0, 0, 4096), code::kNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send(c.msg);
    EXPECT_EQ(r.code, c.want);
  }
  // The server-wide limit counts too.
  Settings s;
  s.max_reply = 4096;
  cluster_->Set(s);
  // The same read that passed with 8192 above now names no limit of its own, so the refusal comes
  // from the server's setting.
  EXPECT_EQ(Send(Request(Op::kGet, {KvItem{"/size/big"}})).code, code::kNoSpace);
}

// A raw connection to an instance, greeted and then driven by hand.
class RawConn {
 public:
  // A small receive buffer, set before connecting, keeps what the server can push small.
  explicit RawConn(const std::string& addr) {
    auto [hp, err] = transport::ParseHostPort(addr);
    EXPECT_EQ(err, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    conn_ = std::make_unique<transport::Conn>(fd);
    int small = 16 << 10;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(hp.port);
    inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  }
  // Sends the greeting and reads one frame, which must be its acknowledgement because no request
  // has been sent yet. Returns 0 when the server accepts, otherwise the code of the failed step or
  // the status it answered.
  uint32_t Greet() {
    transport::Hello hello;
    hello.xid = {7, 1};
    hello.cluster_name = "c1";
    if (auto err = Write(transport::EncodeHello(hello))) return transport::CodeOf(err);
    auto [frame, err] = conn_->ReadFrame(transport::kDefaultMaxMsgSize);
    if (err) return transport::CodeOf(err);
    auto [ack, derr] = transport::DecodeHelloAck(frame);
    return derr ? transport::CodeOf(derr) : ack.status;
  }
  base::Error Send(transport::KvMessage m) {
    // The greeting used number 1 and the counter is raised before use, so requests are numbered
    // from 2 and none repeats the greeting's.
    m.xid = {7, ++xid_};
    return Write(transport::EncodeKv(m));
  }
  // Waits for the server to read far longer than a loaded machine needs.
  base::Error Write(const std::vector<uint8_t>& frame) {
    return conn_->Write(frame.data(), frame.size(), std::chrono::seconds(60));
  }

 private:
  std::unique_ptr<transport::Conn> conn_;
  uint64_t xid_ = 1;
};

// A client that stops reading (a frozen or partitioned node) delays nobody else: the answer to
// its pending watch that another client's write brings about is not written on that client's
// time, and once its answers pile up beyond the queue the server drops it.
TEST_F(MdsTest, ClientThatStopsReadingDelaysNobody) {
  cluster_.reset();
  client_.reset();
  Start({}, transport::kDefaultMaxMsgSize, [](ClusterOptions& o) {
    // One answer of 900 KiB fits into this queue of 1024 KiB, but a second one on top does not.
    // The client is therefore dropped soon after the socket buffers are full.
    o.out_queue_bytes = 1 << 20;
    // Longer than any bound below: a writer that waits for the stalled client shows as a hang.
    o.write_stall = std::chrono::minutes(10);
  });
  ASSERT_EQ(Put({KvItem{"/stall/big", std::string(900 << 10, 'x')}}).code, 0u);

  RawConn stalled(cluster_->Address(1));
  ASSERT_EQ(stalled.Greet(), 0u);
  ASSERT_EQ(stalled.Send(Request(Op::kWatchRange, {KvItem{"/stall/w", std::string("/stall/w\0", 9)}},
                                 0, StoreGen())),
            nullptr);
  // Far more answers than the socket buffers and the queue hold; never read.
  for (int i = 0; i < 100; i++) {
    // A failed send means that the server has already ended the connection, which is the outcome
    // wanted, so the loop just stops.
    if (stalled.Send(Request(Op::kGet, {KvItem{"/stall/big"}}))) break;
  }

  // Wakes the stalled client's watch on this client's request.
  std::promise<uint32_t> put;
  client_->Submit(transport::EncodeKv(Request(Op::kPut, {KvItem{"/stall/w", "news"}})),
                  [&put](uint32_t c, std::vector<uint8_t>) { put.set_value(c); });
  auto answered = put.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a write waited for a client that does not read";
  EXPECT_EQ(answered.get(), 0u);
  EXPECT_TRUE(base::Eventually([&] { return cluster_->GetStatus().connections == 1; }))
      << "the server kept the client whose answers piled up";
}

// Out of descriptors, the accept loop pauses instead of spinning on the waiting connection (which
// keeps the listener readable), and takes the connection once it can.
TEST_F(MdsTest, AcceptPausesWhenOutOfDescriptors) {
  base::FakeClock clock;
  // The number of refusals left and the number of attempts made. Both are atomic because the
  // accept loop changes them on another thread.
  std::atomic<int> refusals{1}, calls{0};
  cluster_.reset();
  client_.reset();
  Start({}, transport::kDefaultMaxMsgSize, [&](ClusterOptions& o) {
    // One instance means one accept loop, so the counters and the single waiter on the clock can
    // belong to nothing else.
    o.instances.resize(1);
    o.clock = &clock;
    o.accept = [&](int fd) {
      ++calls;
      // fetch_sub returns the old value: the first attempt sees 1 and fails with EMFILE, the next
      // sees 0 and really accepts.
      if (refusals.fetch_sub(1) > 0) {
        errno = EMFILE;
        return -1;
      }
      return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
  });
  std::promise<uint32_t> got;
  client_->Submit(transport::EncodeKv(Request(Op::kGet, {KvItem{"_/cluster/master"}})),
                  [&got](uint32_t c, std::vector<uint8_t>) { got.set_value(c); });
  // The pause sleeps on the injected clock, so a waiter there proves that the loop is pausing.
  // Checking the number of calls before this point could be too early.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, std::chrono::seconds(30))) << "no pause";
  // Paused: no further attempt until the pause is over.
  EXPECT_EQ(calls.load(), 1);
  // Nothing else moves the fake clock, so the pause ends here and not through real time.
  clock.Advance(std::chrono::seconds(1));
  auto answered = got.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the connection was not taken after the pause";
  EXPECT_EQ(answered.get(), 0u);
  EXPECT_GE(calls.load(), 2);
  // The clock, the counters and the accept hook's captures are locals of this test, while the
  // cluster is a fixture member that would outlive them. It has to stop its threads before they
  // go.
  cluster_.reset();  // before the clock it uses
  client_.reset();
}

TEST_F(MdsTest, InstanceDownAndUp) {
  auto pinned = NewClient(*cluster_, {}, cluster_->Address(2));
  const auto get = Request(Op::kGet, {KvItem{"_/cluster/master"}});
  ASSERT_EQ(testing::Send(*pinned, get).code, 0u);
  ASSERT_EQ(cluster_->MdsDown(2), nullptr);
  // The status lists the instances in configured order, so index 1 is the instance with id 2.
  EXPECT_FALSE(cluster_->GetStatus().instances[1].up);
  ASSERT_EQ(cluster_->MdsUp(2), nullptr);
  Reply r;
  // The old connection ended with the instance, so the first attempts may still report its loss.
  // The client knows one address only; it can succeed only if the instance listens there again.
  for (int i = 0; i < 5; i++) {
    r = testing::Send(*pinned, get);
    if (r.code != code::kNet) break;
  }
  EXPECT_EQ(r.code, 0u) << "the pinned client reconnects to the same server";
}

TEST_F(MdsTest, WrongClusterNameNeverWorks) {
  transport::ClientOptions o;
  o.cluster_name = "other";
  o.addresses = cluster_->Addresses();
  // The greeting can never succeed, so a short timeout lets the waiting request fail soon.
  o.connect_timeout = std::chrono::milliseconds(100);
  transport::Client c(o);
  c.Start();
  auto r = testing::Send(c, Request(Op::kGet, {KvItem{"_/cluster/master"}}));
  EXPECT_EQ(r.code, code::kNet);
  // A wrong cluster name must keep the client from ever counting as connected, even though the
  // addresses are right and the servers are up.
  EXPECT_NE(c.State(), transport::EpState::kWork);
}

}  // namespace
}  // namespace standin::mds
