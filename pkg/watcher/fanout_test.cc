// One watch's change sets handed on to watchers of narrower prefixes: each is handed what is news
// under its prefix, in order, from the moment it subscribed, on a strand of the shared pool.
#include "pkg/watcher/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/eventually.h"
#include "base/mutex.h"

namespace watcher {
namespace {

kvstore::KVPtr Rec(const std::string& key, uint64_t gen, const std::string& value = "v",
                   kvstore::ItemFlag flags = 0) {
  auto kv = std::make_shared<kvstore::KV>();
  kv->Key = key;
  kv->Value = value;
  kv->Generation = gen;
  kv->Flags = flags;
  return kv;
}

kvstore::KVPtr Gone(const std::string& key, uint64_t gen) {
  return Rec(key, gen, "", kvstore::Deleted);
}

// "key@generation" for a record, "key@generation-" for a deletion; one change set a line.
std::string Text(const kvstore::KVList& kvs) {
  std::string out;
  for (const auto& kv : kvs) {
    if (!out.empty()) out += " ";
    out += kv->Key + "@" + std::to_string(kv->Generation) +
           ((kv->Flags & kvstore::Deleted) ? "-" : "");
  }
  return out;
}

class FanoutTest : public ::testing::Test {
 protected:
  // A watcher of prefix that writes down every change set it is handed.
  struct Seen {
    base::Mutex mu;
    std::vector<std::string> sets ORV_GUARDED_BY(mu);
    std::vector<uint64_t> generations ORV_GUARDED_BY(mu);
    std::vector<std::string> Sets() {
      base::MutexLock lock(mu);
      return sets;
    }
    // Every record handed over, however the sets fell.
    std::string All() {
      base::MutexLock lock(mu);
      std::string all;
      for (const auto& set : sets) all += (all.empty() ? "" : " ") + set;
      return all;
    }
  };
  FanoutWatcher& Watcher(const std::string& prefix, std::function<void()> during = nullptr) {
    auto& seen = seen_[prefix];
    seen = std::make_unique<Seen>();
    auto& w = watchers_[prefix];
    w = std::make_unique<FanoutWatcher>(fanout_);
    w->InitBase(nullptr, prefix, [s = seen.get(), during](const kvstore::WatchResponse& r) {
      if (during) during();
      base::MutexLock lock(s->mu);
      s->sets.push_back(Text(r.KVs));
      s->generations.push_back(r.StorageGeneration);
    });
    return *w;
  }
  void Dispatch(uint64_t gen, kvstore::KVList kvs) {
    fanout_.Dispatch({.StorageGeneration = gen, .KVs = std::move(kvs)});
  }
  void TearDown() override { watchers_.clear(); }

  WorkPool pool_{"fanout-test", 2};
  Fanout fanout_{pool_, {"/tcm/tg/", "/tcm/nodes/info/"}};
  std::map<std::string, std::unique_ptr<Seen>> seen_;
  std::map<std::string, std::unique_ptr<FanoutWatcher>> watchers_;
};

// A watcher starts from the records held at its subscription and is handed, in order, what
// changed under its prefix afterwards; changes that wait for Watch are handed then. A prefix that
// begins another key's takes that key too, as a prefix watch does.
TEST_F(FanoutTest, HandsEachWatcherItsPrefixFromItsSubscription) {
  fanout_.Reset({Rec("/tcm/nodes/info/000000000000000", 3), Rec("/tcm/tg/a", 1),
                 Rec("/tcm/tg/a/nodes/n1", 2), Rec("/tcm/tg/b", 4), Rec("/tcm/vols/v1", 5)});
  FanoutWatcher& a = Watcher("/tcm/tg/a");
  auto [kvs, err] = a.Get();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Text(kvs), "/tcm/tg/a@1 /tcm/tg/a/nodes/n1@2");
  // Held until Watch.
  Dispatch(6, {Rec("/tcm/tg/a/nodes/n1", 6), Rec("/tcm/tg/b", 6)});
  a.Watch();
  ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->Sets().size() == 1; }));

  FanoutWatcher& mgr = Watcher("/tcm/nodes/info/000000000000000");
  auto [infos, ierr] = mgr.Get();
  EXPECT_EQ(Text(infos), "/tcm/nodes/info/000000000000000@3");
  mgr.Watch();
  Dispatch(7, {Rec("/tcm/nodes/info/000000000000000f", 7), Rec("/tcm/tg/a/luns/0", 7),
               Rec("/tcm/vols/v1", 7)});
  // Handed before the next comes: it would wait with it otherwise.
  ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->Sets().size() == 2; }));
  Dispatch(8, {Gone("/tcm/tg/a/nodes/n1", 8)});
  ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->Sets().size() == 3; }));
  ASSERT_TRUE(base::Eventually(
      [&] { return seen_["/tcm/nodes/info/000000000000000"]->Sets().size() == 1; }));
  EXPECT_EQ(seen_["/tcm/tg/a"]->Sets(),
            (std::vector<std::string>{"/tcm/tg/a/nodes/n1@6", "/tcm/tg/a/luns/0@7",
                                      "/tcm/tg/a/nodes/n1@8-"}));
  {
    base::MutexLock lock(seen_["/tcm/tg/a"]->mu);
    EXPECT_EQ(seen_["/tcm/tg/a"]->generations, (std::vector<uint64_t>{6, 7, 8}));
  }
  EXPECT_EQ(seen_["/tcm/nodes/info/000000000000000"]->Sets(),
            std::vector<std::string>{"/tcm/nodes/info/000000000000000f@7"});

  // A watcher made now starts from what the change sets left.
  FanoutWatcher& again = Watcher("/tcm/tg/a/");
  const kvstore::KVList held = again.Get().value;
  EXPECT_EQ(Text(held), "/tcm/tg/a/luns/0@7");

  // Another read's records become the held ones where they are the same record.
  kvstore::KVList read = {Rec("/tcm/tg/a", 1), Rec("/tcm/tg/a/luns/0", 7), Rec("/tcm/tg/b", 5)};
  const kvstore::KVList before = read;
  fanout_.Share(read);
  EXPECT_EQ(read[1], held[0]);
  EXPECT_NE(read[0], before[0]);  // the group's record of the first read, still held
  EXPECT_EQ(read[2], before[2]);  // held at generation 6
}

// Only news is handed: a store watch's full read again after a compaction repeats records it
// handed already and reports deletions with the generation the key was read with.
TEST_F(FanoutTest, DropsWhatIsNoNews) {
  fanout_.Reset({Rec("/tcm/tg/a", 1), Rec("/tcm/tg/a/luns/0", 2), Rec("/tcm/tg/a/luns/1", 3)});
  FanoutWatcher& a = Watcher("/tcm/tg/a");
  ASSERT_EQ(a.Get().err, nullptr);
  a.Watch();
  struct Case {
    std::string name;
    kvstore::KVList set;
    std::string handed;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"the same generation again", {Rec("/tcm/tg/a/luns/0", 2)}, ""},
      {"an older generation", {Rec("/tcm/tg/a", 0)}, ""},
      {"the deletion of a key never held", {Gone("/tcm/tg/a/luns/9", 10)}, ""},
      {"a held key's deletion with its old generation",
       {Gone("/tcm/tg/a/luns/1", 3), Rec("/tcm/tg/a/luns/0", 2)},
       "/tcm/tg/a/luns/1@3-"},
      {"that deletion again", {Gone("/tcm/tg/a/luns/1", 11)}, ""},
      {"a newer record", {Rec("/tcm/tg/a/luns/0", 12)}, "/tcm/tg/a/luns/0@12"},
  };
  std::string want;
  uint64_t gen = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch(gen++, c.set);
    if (!c.handed.empty()) want += c.handed + " ";
    // A later change marks where the case's was handed over.
    const std::string mark = "/tcm/tg/a/mark@" + std::to_string(gen);
    Dispatch(gen, {Rec("/tcm/tg/a/mark", gen)});
    ++gen;
    want += mark;
    ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->All().ends_with(mark); }));
    EXPECT_EQ(seen_["/tcm/tg/a"]->All(), want);
    want += " ";
  }
}

// While a responder runs, the change sets that come meanwhile wait as one, with the newest
// record of each key in generation order; nothing is handed after Close returns, and Post runs
// behind what was handed over before it.
TEST_F(FanoutTest, FoldsWhatWaitsAndStopsAtClose) {
  fanout_.Reset({});
  // Each call holds until its own release.
  std::vector<std::unique_ptr<base::Event>> entered, release;
  for (int i = 0; i < 8; ++i) {
    entered.push_back(std::make_unique<base::Event>());
    release.push_back(std::make_unique<base::Event>());
  }
  std::atomic<int> calls{0};
  FanoutWatcher& a = Watcher("/tcm/tg/a", [&] {
    const int i = calls++;
    entered[i]->Set();
    release[i]->Wait();
  });
  ASSERT_EQ(a.Get().err, nullptr);
  a.Watch();
  Dispatch(1, {Rec("/tcm/tg/a/luns/0", 1)});
  entered[0]->Wait();
  Dispatch(2, {Rec("/tcm/tg/a/nodes/n1", 2), Rec("/tcm/tg/a/luns/0", 2)});
  Dispatch(3, {Rec("/tcm/tg/a/nodes/n1", 3)});
  Dispatch(4, {Rec("/tcm/tg/a/luns/1", 4)});
  base::Event posted;
  ASSERT_TRUE(a.Post([&] { posted.Set(); }));
  release[0]->Set();
  release[1]->Set();
  posted.Wait();
  EXPECT_EQ(
      seen_["/tcm/tg/a"]->Sets(),
      (std::vector<std::string>{"/tcm/tg/a/luns/0@1",
                                "/tcm/tg/a/luns/0@2 /tcm/tg/a/nodes/n1@3 /tcm/tg/a/luns/1@4"}));
  {
    base::MutexLock lock(seen_["/tcm/tg/a"]->mu);
    EXPECT_EQ(seen_["/tcm/tg/a"]->generations.back(), 4u);
  }

  // A change set under way when Close is asked for ends first; what waits behind it is dropped.
  Dispatch(5, {Rec("/tcm/tg/a/luns/0", 5)});
  entered[2]->Wait();
  Dispatch(6, {Rec("/tcm/tg/a/luns/0", 6)});
  std::thread closer([&] { a.Close(); });
  // The watcher no longer runs once Close has ended its share, before it waits for the call.
  ASSERT_TRUE(base::Eventually([&] { return !a.IsRunning(); }));
  EXPECT_FALSE(a.Post([] {}));
  release[2]->Set();
  release[3]->Set();
  closer.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(seen_["/tcm/tg/a"]->Sets().back(), "/tcm/tg/a/luns/0@5");
  Dispatch(7, {Rec("/tcm/tg/a/luns/0", 7)});
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace watcher
