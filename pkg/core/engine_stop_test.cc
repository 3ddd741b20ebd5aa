// Stopping the session while other tasks are inside its verbs (the manager's deactivation while
// REST handlers work on reservations and detaches).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually.h"
#include "pkg/core/engine.h"
#include "standin/dwex/local_cluster.h"

namespace core {
namespace {

// A minimal record: the stored bytes are the value itself, so encoding cannot fail and an error
// from a verb comes from the session or the store.
class Rec : public KVItem {
 public:
  explicit Rec(std::string key, std::string value = "")
      : key_(std::move(key)), value_(std::move(value)) {}
  base::Error FromData(std::string_view data, uint64_t generation) override {
    value_ = std::string(data);
    MarkRead(generation);
    return nullptr;
  }
  base::Result<std::string> GetData() const override { return {value_, nullptr}; }
  std::string GetKey() const override { return key_; }

 private:
  std::string key_;
  std::string value_;
};

// Searches the whole text, so the refusal is still recognised when a verb puts its own words
// around it.
bool NotConnected(const base::Error& err) {
  return base::ErrText(err).find("TCM Engine: not connected") != std::string::npos;
}

TEST(EngineStopTest, StopWaitsForCallsInFlightAndLaterCallsFail) {
  standin::LocalCluster cluster("enginestop");
  ASSERT_EQ(cluster.Start(), nullptr);
  Config config;
  config.ClusterName = "c1";
  // Declared after the cluster, so it is destroyed first and its destructor's Stop runs while the
  // cluster still exists.
  Engine engine(dwex_io::types::NodeId{0xab}, config);
  ASSERT_EQ(engine.Start(), nullptr);
  ASSERT_EQ(cluster.Put({.key = "/tcm/s/read", .value = "v"}).err, nullptr);

  // Each verb runs in a loop of its own until the session refuses it.
  const std::vector<std::function<base::Error(int)>> verbs = {
      [&](int i) {
        Rec r("/tcm/s/put", std::to_string(i));
        // Each round builds a new record with generation 0; Put would only create and fail from
        // the second round on, while Replace overwrites.
        return engine.Replace(r);
      },
      [&](int) {
        Rec r("/tcm/s/read");
        return engine.Get(r);
      },
      [&](int i) {
        Rec a("/tcm/s/m1", std::to_string(i)), b("/tcm/s/m2", std::to_string(i));
        // Forced for the same reason: generation 0 would make the second round's write fail as
        // outdated.
        a.Generation = b.Generation = kForcedGeneration;
        KVer* both[] = {&a, &b};
        return engine.MultiPut(both);
      },
      [&](int) { return engine.GetWithPrefix("/tcm/s/").err; },
      [&](int) {
        // Never satisfied: only the stop ends it.
        Rec r("/tcm/s/never");
        return engine.WatchUntil(base::Background(), r, [](KVer&) { return false; });
      },
  };
  std::atomic<int> calls{0};
  // Each worker writes only its own slot and the slots are read after the joins, so they need no
  // lock.
  std::vector<base::Error> last(verbs.size());
  std::vector<std::thread> workers;
  for (size_t v = 0; v < verbs.size(); ++v) {
    workers.emplace_back([&, v] {
      for (int i = 0;; ++i) {
        base::Error err = verbs[v](i);
        ++calls;
        // A call cut short by Stop may return a cancellation instead; the loop then calls once
        // more and is refused.
        if (NotConnected(err)) {
          last[v] = err;
          return;
        }
      }
    });
  }
  // The count is shared by the workers, and the watch adds nothing to it while it waits.
  ASSERT_TRUE(base::Eventually([&] { return calls.load() >= 40; }));
  engine.Stop();
  // Returns only once every verb has been refused.
  for (auto& w : workers) w.join();
  for (size_t v = 0; v < verbs.size(); ++v) EXPECT_TRUE(NotConnected(last[v])) << v;
  EXPECT_FALSE(engine.IsStarted());
  EXPECT_EQ(engine.GetClient(), nullptr);

  // The session starts again; what it stores is whole.
  ASSERT_EQ(engine.Start(), nullptr);
  Rec r("/tcm/s/put", "after");
  ASSERT_EQ(engine.Replace(r), nullptr);
  engine.Stop();
}

}  // namespace
}  // namespace core
