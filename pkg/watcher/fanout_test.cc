// One watch's change sets handed on to watchers of narrower prefixes: each reads its prefix from
// the store and is handed, in order, what its read does not hold, on a strand of the shared pool.
#include "pkg/watcher/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
  // A change set as the store makes it and then the owner's watch hands it over.
  void Change(uint64_t gen, kvstore::KVList kvs) {
    for (const auto& kv : kvs) {
      if (kv->Gone()) {
        store_.erase(kv->Key);
      } else {
        store_[kv->Key] = kv;
      }
    }
    store_gen_ = gen;
    Dispatch(gen, std::move(kvs));
  }
  void TearDown() override { watchers_.clear(); }

  // The store the watchers read when they subscribe (from the test's thread).
  std::map<std::string, kvstore::KVPtr> store_;
  uint64_t store_gen_ = 0;
  base::Error read_error_;
  // Runs once, while the next read is under way.
  std::function<void()> during_read_;
  WorkPool pool_{"fanout-test", 2};
  Fanout fanout_{pool_,
                 {"/tcm/tg/", "/tcm/nodes/info/"},
                 [this](const std::string& prefix) -> base::Result<kvstore::GetResponse> {
                   if (during_read_) std::exchange(during_read_, nullptr)();
                   if (read_error_) return {{}, read_error_};
                   kvstore::GetResponse r{.StorageGeneration = store_gen_};
                   for (auto it = store_.lower_bound(prefix);
                        it != store_.end() && it->first.starts_with(prefix); ++it) {
                     r.KVs.push_back(it->second);
                   }
                   return {std::move(r), nullptr};
                 }};
  std::map<std::string, std::unique_ptr<Seen>> seen_;
  std::map<std::string, std::unique_ptr<FanoutWatcher>> watchers_;
};

// A watcher starts from the store's records under its prefix and is handed, in order, what
// changed under it afterwards; changes that wait for Watch are handed then. A prefix that begins
// another key's takes that key too, as a prefix watch does.
TEST_F(FanoutTest, HandsEachWatcherItsPrefixFromItsSubscription) {
  Change(5, {Rec("/tcm/nodes/info/000000000000000", 3), Rec("/tcm/tg/a", 1),
             Rec("/tcm/tg/a/nodes/n1", 2), Rec("/tcm/tg/b", 4), Rec("/tcm/vols/v1", 5)});
  FanoutWatcher& a = Watcher("/tcm/tg/a");
  auto [kvs, err] = a.Get();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Text(kvs), "/tcm/tg/a@1 /tcm/tg/a/nodes/n1@2");
  // Held until Watch.
  Change(6, {Rec("/tcm/tg/a/nodes/n1", 6), Rec("/tcm/tg/b", 6)});
  a.Watch();
  ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->Sets().size() == 1; }));

  FanoutWatcher& mgr = Watcher("/tcm/nodes/info/000000000000000");
  auto [infos, ierr] = mgr.Get();
  EXPECT_EQ(Text(infos), "/tcm/nodes/info/000000000000000@3");
  mgr.Watch();
  Change(7, {Rec("/tcm/nodes/info/000000000000000f", 7), Rec("/tcm/tg/a/luns/0", 7),
             Rec("/tcm/vols/v1", 7)});
  // Handed before the next comes: it would wait with it otherwise.
  ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->Sets().size() == 2; }));
  Change(8, {Gone("/tcm/tg/a/nodes/n1", 8)});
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

  // A watcher made now starts from what the store holds now.
  FanoutWatcher& again = Watcher("/tcm/tg/a/");
  EXPECT_EQ(Text(again.Get().value), "/tcm/tg/a/luns/0@7");
}

// What a watcher's read holds is not handed again: a change dispatched while the store is read, or
// handed late by the owner's watch, that is no newer than the read. A deletion that a store
// watch's full read again after a compaction found carries the generation the key was read with:
// it is handed. (Repeats of what the owner's watch handed already are its own to drop: its
// state's difference.)
TEST_F(FanoutTest, HandsWhatItsReadDoesNotHold) {
  Change(10, {Rec("/tcm/tg/a", 1), Rec("/tcm/tg/a/luns/0", 9), Rec("/tcm/tg/a/luns/1", 3)});
  FanoutWatcher& a = Watcher("/tcm/tg/a");
  during_read_ = [&] {
    Dispatch(9, {Rec("/tcm/tg/a/luns/0", 9)});    // in the read
    Dispatch(11, {Rec("/tcm/tg/a/luns/2", 11)});  // after it
  };
  auto [kvs, err] = a.Get();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Text(kvs), "/tcm/tg/a@1 /tcm/tg/a/luns/0@9 /tcm/tg/a/luns/1@3");
  a.Watch();
  std::string want = "/tcm/tg/a/luns/2@11";
  ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->All() == want; }));

  struct Case {
    std::string name;
    kvstore::KVList set;
    std::string handed;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"a record the read holds", {Rec("/tcm/tg/a/luns/0", 9)}, ""},
      {"a change before the read, handed late", {Rec("/tcm/tg/a", 4)}, ""},
      {"a deletion with the generation the key was read with",
       {Gone("/tcm/tg/a/luns/1", 3), Rec("/tcm/tg/a/luns/0", 2)},
       "/tcm/tg/a/luns/1@3-"},
      {"a newer record", {Rec("/tcm/tg/a/luns/0", 12)}, "/tcm/tg/a/luns/0@12"},
  };
  uint64_t gen = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    want += " ";
    Dispatch(gen++, c.set);
    if (!c.handed.empty()) want += c.handed + " ";
    // A later change marks where the case's was handed over.
    const std::string mark = "/tcm/tg/a/mark@" + std::to_string(gen);
    Dispatch(gen, {Rec("/tcm/tg/a/mark", gen)});
    ++gen;
    want += mark;
    ASSERT_TRUE(base::Eventually([&] { return seen_["/tcm/tg/a"]->All().ends_with(mark); }));
    EXPECT_EQ(seen_["/tcm/tg/a"]->All(), want);
  }
}

// A key deleted and written again (or written and deleted) around a watcher's read, with the
// owner's watch catching up with both changes at each point of the subscription, as one change
// set or two: the watcher's read and what it is handed end where the store ends. A deletion older
// than the read takes no record the read holds; a change after a handed deletion is handed on.
// The changes caught up before the subscription, or a read older than both, are the sound orders.
TEST_F(FanoutTest, EndsWhereTheStoreEndsInEveryOrder) {
  enum Shape { kDetachAttach, kAttachDetach, kFoundByReadingAgain, kFoundThenWritten };
  enum At { kBeforeSubscription, kDuringRead, kBeforeWatch, kAfterWatch };
  const std::map<Shape, std::string> shapes = {{kDetachAttach, "deleted, written again"},
                                               {kAttachDetach, "written, deleted"},
                                               {kFoundByReadingAgain, "deleted, read again"},
                                               {kFoundThenWritten, "deleted, read again, written"}};
  const std::map<At, std::string> ats = {{kBeforeSubscription, "caught up before subscribing"},
                                         {kDuringRead, "caught up during the read"},
                                         {kBeforeWatch, "caught up before Watch"},
                                         {kAfterWatch, "caught up after Watch"}};
  uint64_t base = 0;
  int row = 0;
  for (const auto& [shape, shape_name] : shapes) {
    // How many of the two changes the store holds when the watcher reads it.
    for (int changes_read : {0, 1, 2}) {
      for (const auto& [at, at_name] : ats) {
        for (bool one_set : {false, true}) {
          // The owner cannot hand over before the subscription what the store has not made.
          if (at == kBeforeSubscription && changes_read < 2) continue;
          // One set already; a read again after the write finds the write, no deletion.
          if (one_set && (shape == kFoundByReadingAgain || shape == kFoundThenWritten)) continue;
          base += 100;
          const std::string prefix = "/tcm/tg/r" + std::to_string(row++);
          const std::string key = prefix + "/luns/0";
          const std::string other = prefix + "/nodes/n1";
          SCOPED_TRACE(shape_name + ", " + std::to_string(changes_read) +
                       " change(s) in the read, " + at_name + (one_set ? ", one set" : ""));
          // The store's records of the row after 0, 1 and 2 changes; each change set as the
          // owner's watch hands it over.
          std::vector<std::map<std::string, uint64_t>> states(3);
          std::vector<kvstore::WatchResponse> sets;
          const std::map<std::string, uint64_t> first = {{prefix, base + 1}};
          states[0] = first;
          if (shape != kAttachDetach) states[0][key] = base + 5;
          // What the owner's watch knows the row's keys by: its own read.
          kvstore::KVList owner_read = {Rec(prefix, base + 1)};
          if (shape != kAttachDetach) owner_read.push_back(Rec(key, base + 5));
          fanout_.Begin(owner_read);
          switch (shape) {
            case kDetachAttach:
              states[1] = first;
              states[2] = first;
              states[2][key] = base + 11;
              sets = {{.StorageGeneration = base + 10, .KVs = {Gone(key, base + 10)}},
                      {.StorageGeneration = base + 11, .KVs = {Rec(key, base + 11)}}};
              break;
            case kAttachDetach:
              states[1] = first;
              states[1][key] = base + 10;
              states[2] = first;
              sets = {{.StorageGeneration = base + 10, .KVs = {Rec(key, base + 10)}},
                      {.StorageGeneration = base + 11, .KVs = {Gone(key, base + 11)}}};
              break;
            case kFoundByReadingAgain:
              // The watch could not go on from its generation and read everything again: the
              // deletion it found carries the generation the watch knew the key by.
              states[1] = first;
              states[2] = first;
              states[2][other] = base + 11;
              sets = {{.StorageGeneration = base + 12,
                       .KVs = {Gone(key, base + 5), Rec(other, base + 11)}}};
              break;
            case kFoundThenWritten:
              // The same, and the key written again after the read that found it gone.
              states[1] = first;
              states[1][other] = base + 11;
              states[2] = states[1];
              states[2][key] = base + 13;
              sets = {{.StorageGeneration = base + 12,
                       .KVs = {Gone(key, base + 5), Rec(other, base + 11)}},
                      {.StorageGeneration = base + 13, .KVs = {Rec(key, base + 13)}}};
              break;
          }
          if (one_set && sets.size() == 2) {
            sets = {{.StorageGeneration = sets[1].StorageGeneration,
                     .KVs = {sets[0].KVs[0], sets[1].KVs[0]}}};
          }
          auto catch_up = [&] {
            for (const auto& s : sets) fanout_.Dispatch(s);
          };
          // The store as the watcher reads it.
          store_.clear();
          for (const auto& [k, g] : states[changes_read]) store_[k] = Rec(k, g);
          store_gen_ = base + (changes_read == 0 ? 7 : changes_read == 1 ? 10 : 12);
          if (shape == kFoundThenWritten && changes_read > 0) store_gen_ = base + 11 + changes_read;

          FanoutWatcher& w = Watcher(prefix);
          if (at == kBeforeSubscription) catch_up();
          if (at == kDuringRead) during_read_ = catch_up;
          auto [kvs, err] = w.Get();
          ASSERT_EQ(err, nullptr);
          if (at == kBeforeWatch) catch_up();
          w.Watch();
          if (at == kAfterWatch) catch_up();
          const std::string mark = prefix + "/mark@" + std::to_string(base + 20);
          Dispatch(base + 20, {Rec(prefix + "/mark", base + 20)});
          ASSERT_TRUE(base::Eventually([&] { return seen_[prefix]->All().ends_with(mark); }));

          // The watcher's view: its read, then each record handed over in order.
          std::map<std::string, uint64_t> view;
          for (const auto& kv : kvs) view[kv->Key] = kv->Generation;
          for (const auto& set : seen_[prefix]->Sets()) {
            std::istringstream in(set);
            for (std::string rec; in >> rec;) {
              const auto at_sign = rec.rfind('@');
              const std::string k = rec.substr(0, at_sign);
              if (k == prefix + "/mark") continue;
              if (rec.ends_with("-")) {
                view.erase(k);
              } else {
                view[k] = std::stoull(rec.substr(at_sign + 1));
              }
            }
          }
          EXPECT_EQ(view, states[2]) << "handed: " << seen_[prefix]->All();
          watchers_.erase(prefix);
        }
      }
    }
  }
}

// A read that fails leaves no share behind: nothing is handed to that watcher, and a read again
// subscribes it afresh.
TEST_F(FanoutTest, AFailedReadLeavesNoSubscription) {
  Change(2, {Rec("/tcm/tg/a", 1)});
  FanoutWatcher& a = Watcher("/tcm/tg/a");
  read_error_ = base::NewError("store unreachable");
  during_read_ = [&] { Dispatch(3, {Rec("/tcm/tg/a/luns/0", 3)}); };
  EXPECT_NE(a.Get().err, nullptr);
  read_error_ = nullptr;
  Dispatch(4, {Rec("/tcm/tg/a/luns/1", 4)});
  auto [kvs, err] = a.Get();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Text(kvs), "/tcm/tg/a@1");
  a.Watch();
  Change(5, {Rec("/tcm/tg/a/luns/2", 5)});
  ASSERT_TRUE(base::Eventually([&] { return !seen_["/tcm/tg/a"]->Sets().empty(); }));
  EXPECT_EQ(seen_["/tcm/tg/a"]->Sets(), std::vector<std::string>{"/tcm/tg/a/luns/2@5"});
}

// While a responder runs, the change sets that come meanwhile wait as one, with the newest
// record of each key in generation order; nothing is handed after Close returns, and Post runs
// behind what was handed over before it.
TEST_F(FanoutTest, FoldsWhatWaitsAndStopsAtClose) {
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
