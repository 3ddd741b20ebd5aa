/*
 * Runs the heartbeat watcher against the in-memory key-value client and compares the events it
 * delivers, and the cache it keeps, with expected values. A test changes heartbeat keys through
 * the client, then reads the watcher's queue until the event of a freshly put probe node arrives;
 * what came before the probe is the outcome of the test's own steps. That probe also serves as a
 * barrier, so the cache and the metrics are read after the steps have been handled. Watch failures
 * come from a substitute client whose event channel the test writes to directly.
 */
#include "tolmar2/pkg/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/process.h"
#include "tolmar2/pkg/instrumentation/instrumentation.h"
#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::heartbeat {
namespace {

namespace fake = keyvalue::backend::fake;

constexpr char kPrefix[] = "/ha/orvane-target-monitor";

// The form accepted by a mount-client locator made from kPrefix and "heartbeat": K("n", "0") gives
// "/ha/orvane-target-monitor/n/0/heartbeat".
std::string K(const std::string& node, const std::string& client) {
  return std::string(kPrefix) + "/" + node + "/" + client + "/heartbeat";
}

// Delete and expiry are separate operations because they end differently: without a secondary, a
// deleted primary gives NotFound and an expired one gives Lost.
enum Op { kPut, kDel, kExp };

struct Step {
  Op op;
  std::string node, client;
};

// Receives the next event, waiting at most 5 s of real time (reached only on failure).
std::optional<EventPtr> Next(Watcher& w) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto r = w.Chan().Recv(ctx);
  cancel();
  // An empty optional means that nothing was received, because the queue is closed or the time ran
  // out. A null pointer inside a filled optional is the watcher's own failure report, so the two
  // must not be merged.
  if (!r.ok()) return std::nullopt;
  return *r.value;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. A failed assertion leaves only this function;
  // the calling test goes on with its next step.
  void Do(const Step& s) {
    switch (s.op) {
      case kPut:
        ASSERT_EQ(client_->Put(ctx_, K(s.node, s.client), "", {}), nullptr);
        break;
      case kDel:
        ASSERT_EQ(client_->Delete(ctx_, K(s.node, s.client), {}), nullptr);
        break;
      case kExp:
        client_->Expire(K(s.node, s.client));
        break;
    }
  }
  // Options go in before WatchAll, as the watcher takes them only before its start. The check is
  // an EXPECT since a function returning a value can't use ASSERT, so the watcher is returned even
  // when the start failed.
  std::unique_ptr<Watcher> Start(bool initial_events = true) {
    auto w = std::make_unique<Watcher>(ctx_, client_);
    w->WithHeartbeatLocator(NewMountClientLocator(kPrefix, "heartbeat"));
    if (!initial_events) w->WithoutInitialEvents();
    EXPECT_EQ(w->WatchAll(), nullptr);
    return w;
  }
  // Events up to (not including) the Ok of a probe node put afterwards: what the steps gave.
  std::vector<Event> Collect(Watcher& w) {
    // The number makes each probe a node not seen before ("probe1", "probe2"), so its put gives an
    // Ok. A reused name would be a mere renewal without an event, and the loop would wait until
    // Next gives up. The name has to stay alphanumeric for the locator to accept it.
    std::string probe = "probe" + std::to_string(++probes_);
    Do({kPut, probe, "0"});
    std::vector<Event> out;
    for (;;) {
      auto ev = Next(w);
      // Both a closed queue and a null event end the loop; going on would dereference nothing or
      // wait for a probe that can't come.
      if (!ev || !*ev) {
        ADD_FAILURE() << "watcher ended early";
        return out;
      }
      if ((*ev)->NodeId == probe) return out;
      out.push_back(**ev);
    }
  }

  std::shared_ptr<fake::Client> client_ = fake::NewClient();
  logging::Context ctx_;
  int probes_ = 0;
};

TEST(LocatorTest, Parse) {
  auto loc = NewMountClientLocator(kPrefix, "heartbeat");
  struct Case {
    std::string key;
    bool ok;
    std::string node, client;
  };
  // One good key, then one deviation each: a hyphen in the node id, an extra path segment, a
  // trailing slash, a longer suffix, and text before the prefix. The last three show that the
  // pattern has to cover the whole key. A rejected key must leave both ids empty as well.
  const Case cases[] = {
      {"/ha/orvane-target-monitor/0123456789abcdef/0/heartbeat", true, "0123456789abcdef", "0"},
      {"/ha/orvane-target-monitor/01234-6789abcdef/0/heartbeat", false, "", ""},
      {"/ha/orvane-target-monitor/0123456789abcdef/0/x/heartbeat", false, "", ""},
      {"/ha/orvane-target-monitor/0123456789abcdef/0/heartbeat/", false, "", ""},
      {"/ha/orvane-target-monitor/a/b/heartbeatx", false, "", ""},
      {"x/ha/orvane-target-monitor/a/b/heartbeat", false, "", ""},
  };
  for (const auto& c : cases) {
    ParseResult r = loc->Parse(c.key, "ignored");
    EXPECT_EQ(r.ok, c.ok) << c.key;
    EXPECT_EQ(r.node_id, c.node) << c.key;
    EXPECT_EQ(r.client_id, c.client) << c.key;
  }
  EXPECT_EQ(loc->Prefix(), kPrefix);
  EXPECT_EQ(DefaultLocator()->Prefix(), "/ha/client");
  EXPECT_TRUE(DefaultLocator()->Parse("/ha/client/n/c/heartbeat", "").ok);
  // 3 is one past Lost. The cast is well defined because the enum has a fixed underlying type.
  EXPECT_EQ(String(Status(3)), "Undefined");
}

TEST_F(HeartbeatTest, KeyEventsGiveStatuses) {
  struct Case {
    const char* name;
    std::vector<Step> setup;  // before the events below are counted
    std::vector<Step> steps;
    std::vector<Event> want;
    Status status;  // of node "n" afterwards
    std::string key, client;
    bool secondary;
  };
  // In "third client replaces secondary", client 2 pushes out client 1, so the later expiry of 1
  // matches neither cached key and a secondary is still there; had 1 stayed, its expiry would have
  // left none. Where a secondary takes over, the old primary is reported as Lost even after a
  // delete, followed by Ok for the new client. NotFound appears only when a deleted primary has no
  // successor, and then the key and client id are cleared too.
  const Case cases[] = {
      {"first put", {}, {{kPut, "n", "0"}}, {{Ok, "n", "0"}}, Ok, K("n", "0"), "0", false},
      {"renewal", {{kPut, "n", "0"}}, {{kPut, "n", "0"}}, {}, Ok, K("n", "0"), "0", false},
      {"second client is secondary",
       {{kPut, "n", "0"}},
       {{kPut, "n", "1"}},
       {},
       Ok,
       K("n", "0"),
       "0",
       true},
      {"third client replaces secondary",
       {{kPut, "n", "0"}, {kPut, "n", "1"}},
       {{kPut, "n", "2"}, {kExp, "n", "1"}},
       {},
       Ok,
       K("n", "0"),
       "0",
       true},
      {"primary expires, no secondary",
       {{kPut, "n", "0"}},
       {{kExp, "n", "0"}},
       {{Lost, "n", "0"}},
       Lost,
       K("n", "0"),
       "0",
       false},
      {"primary deleted, no secondary",
       {{kPut, "n", "0"}},
       {{kDel, "n", "0"}},
       {{NotFound, "n", ""}},
       NotFound,
       "",
       "",
       false},
      {"primary expires, secondary takes over",
       {{kPut, "n", "0"}, {kPut, "n", "1"}},
       {{kExp, "n", "0"}},
       {{Lost, "n", "0"}, {Ok, "n", "1"}},
       Ok,
       K("n", "1"),
       "1",
       false},
      {"primary deleted, secondary takes over",
       {{kPut, "n", "0"}, {kPut, "n", "1"}},
       {{kDel, "n", "0"}},
       {{Lost, "n", "0"}, {Ok, "n", "1"}},
       Ok,
       K("n", "1"),
       "1",
       false},
      {"secondary deleted",
       {{kPut, "n", "0"}, {kPut, "n", "1"}},
       {{kDel, "n", "1"}},
       {},
       Ok,
       K("n", "0"),
       "0",
       false},
      {"put after loss, any client",
       {{kPut, "n", "0"}, {kExp, "n", "0"}},
       {{kPut, "n", "5"}},
       {{Ok, "n", "5"}},
       Ok,
       K("n", "5"),
       "5",
       false},
      {"event for a lost node",
       {{kPut, "n", "0"}, {kExp, "n", "0"}},
       {{kDel, "n", "0"}},
       {},
       Lost,
       K("n", "0"),
       "0",
       false},
      {"event for an unused key",
       {{kPut, "n", "0"}, {kPut, "x", "0"}},
       {{kPut, "n", "7"}, {kDel, "n", "7"}, {kExp, "n", "9"}},
       {},
       Ok,
       K("n", "0"),
       "0",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a store without keys from the previous one, and the replacement has to
    // happen before Start hands client_ to the watcher.
    client_ = fake::NewClient();
    auto w = Start();
    for (const auto& s : c.setup) Do(s);
    // Throws away the events of the setup and waits until the watcher has gone through it.
    Collect(*w);
    for (const auto& s : c.steps) Do(s);
    EXPECT_EQ(Collect(*w), c.want);
    // Read after Collect, when the steps are already in the cache. The entry is expected in every
    // case: a lost or deleted key changes the node's entry but doesn't remove it.
    auto e = w->GetCacheEntry("n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Key, c.key);
    EXPECT_EQ(e->ClientId, c.client);
    EXPECT_EQ(e->Secondary != nullptr, c.secondary);
    w->Close();
  }
}

TEST_F(HeartbeatTest, UnknownNodesAndBadKeysGiveNothing) {
  auto w = Start();
  // Deletes a key that doesn't exist yet, before the node has been seen; the put and delete that
  // follow give events, which the next Collect drops.
  ASSERT_EQ(client_->Delete(ctx_, K("never", "0"), {}), nullptr);
  ASSERT_EQ(client_->Put(ctx_, K("never", "0"), "", {}), nullptr);
  ASSERT_EQ(client_->Delete(ctx_, K("never", "0"), {}), nullptr);
  Collect(*w);  // puts the probe node in the cache
  client_->Expire(K("gone", "0"));
  // Neither key fits the pattern: the first has a hyphen in the node id, the second an extra
  // segment. They must yield no event, and the hyphenated node no cache entry.
  ASSERT_EQ(client_->Put(ctx_, std::string(kPrefix) + "/a-b/0/heartbeat", "", {}), nullptr);
  ASSERT_EQ(client_->Put(ctx_, std::string(kPrefix) + "/a/0/x/heartbeat", "", {}), nullptr);
  EXPECT_TRUE(Collect(*w).empty());
  EXPECT_FALSE(w->GetCacheEntry("a-b"));
  w->Close();
}

TEST_F(HeartbeatTest, InitialStateOrderedByGeneration) {
  // Node m: keys of clients 2, 0, 1 written in this order: 2 is primary, 1 (the newest) the
  // secondary, 0 forgotten. Node a: one key, written after m's first.
  for (const Step& s :
       std::vector<Step>{{kPut, "m", "2"}, {kPut, "a", "0"}, {kPut, "m", "0"}, {kPut, "m", "1"}}) {
    // The order of these puts decides the result. By name, node a would come first; m is expected
    // first because its primary key was written earlier.
    Do(s);
  }
  // A key under the prefix that the locator rejects must be skipped without failing the start.
  ASSERT_EQ(client_->Put(ctx_, std::string(kPrefix) + "/bad-key", "", {}), nullptr);
  auto w = Start();
  auto first = Next(*w);
  auto second = Next(*w);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, (Event{Ok, "m", "2"}));
  EXPECT_EQ(**second, (Event{Ok, "a", "0"}));
  // Node m has three keys but gives one initial event, for its primary; the secondary is seen only
  // in the cache.
  EXPECT_TRUE(Collect(*w).empty());
  auto m = w->GetCacheEntry("m");
  ASSERT_TRUE(m && m->Secondary);
  EXPECT_EQ(m->Key, K("m", "2"));
  EXPECT_EQ(m->Secondary->Key, K("m", "1"));
  EXPECT_EQ(m->Secondary->Secondary, nullptr);
  w->Close();
}

TEST_F(HeartbeatTest, WithoutInitialEventsTheCacheIsStillFilled) {
  Do({kPut, "n", "0"});
  auto w = Start(/*initial_events=*/false);
  // Read straight after the start with no probe in between, so the cache must be filled by the
  // time WatchAll returns.
  EXPECT_EQ(w->GetCache().at("n").Status, Ok);
  EXPECT_TRUE(Collect(*w).empty());
  w->Close();
  // After Close the queue is closed and the cache is gone.
  EXPECT_FALSE(Next(*w).has_value());
  EXPECT_TRUE(w->GetCache().empty());
}

TEST_F(HeartbeatTest, WatchOfTheLocalNode) {
  client_->SetNode("00000000000000a1", "");
  // No key of the local node: one NotFound, even with initial events off.
  auto w = std::make_unique<Watcher>(ctx_, client_);
  w->WithoutInitialEvents();
  ASSERT_EQ(w->Watch(), nullptr);
  auto ev = Next(*w);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ(**ev, (Event{NotFound, "00000000000000a1", ""}));
  // No locator was given, so the key has to lie under "/ha/client" and not under kPrefix.
  ASSERT_EQ(client_->Put(ctx_, "/ha/client/00000000000000a1/3/heartbeat", "", {}), nullptr);
  ev = Next(*w);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ(**ev, (Event{Ok, "00000000000000a1", "3"}));
  w->Close();
}

TEST_F(HeartbeatTest, InstrumentationHook) {
  auto& m = instrumentation::GetMetrics();
  // The metrics are shared by the whole process, so the counter is compared with its value before
  // the test.
  const double lost_before = m.heartbeatExpirationsTotal->WithLabelValues({"i1"})->Value();
  Do({kPut, "i1", "0"});
  auto w = std::make_unique<Watcher>(ctx_, client_);
  w->WithHeartbeatLocator(NewMountClientLocator(kPrefix, "heartbeat"))
      .WithoutInitialEvents()
      .Instrument();
  ASSERT_EQ(w->WatchAll(), nullptr);
  Do({kExp, "i1", "0"});
  Collect(*w);
  // The hook ran for the initial Ok that was not delivered, then for the loss.
  EXPECT_EQ(m.isOnline->WithLabelValues({"i1"})->Value(), 1);
  EXPECT_EQ(m.heartbeatExpirationsTotal->WithLabelValues({"i1"})->Value(), lost_before + 1);
  Do({kPut, "i1", "0"});
  // Only this delete takes the gauge to 0. The earlier expiry raised the expiration counter by one
  // and left the gauge at 1.
  Do({kDel, "i1", "0"});
  Collect(*w);
  EXPECT_EQ(m.isOnline->WithLabelValues({"i1"})->Value(), 0);
  w->Close();
}

// A client whose key watch can be made to fail, since the in-memory backend never fails one.
class FailingWatchClient : public fake::Client {
 public:
  FailingWatchClient() : fake::Client(fake::NewKV(), fake::NewInfrastructure()) {}
  class W : public keyvalue::Watcher {
   public:
    explicit W(base::Error start_err) : start_err_(std::move(start_err)) {}
    void Close() override {}
    keyvalue::GetAndWatchResult GetAndWatch(const std::string&,
                                            const std::vector<keyvalue::KVOption>&) override {
      // A start error comes back with a null channel; otherwise the initial state is empty, so no
      // event precedes the ones the test sends.
      if (start_err_) return {{}, nullptr, start_err_};
      return {{}, ch, nullptr};
    }
    keyvalue::KeyEventChan Watch(const std::string&,
                                 const std::vector<keyvalue::KVOption>&) override {
      return ch;
    }
    // Room for one event lets the test's single Send finish without waiting for the watcher to
    // receive.
    keyvalue::KeyEventChan ch = std::make_shared<base::Chan<keyvalue::KeyWatchEvent>>(1);
    base::Error start_err_;
  };
  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context&) override {
    // The error is copied here, so start_err must be set before the watcher is made. Keeping the
    // object in last gives the test access to its channel.
    last = std::make_shared<W>(start_err);
    return last;
  }
  base::Error start_err;
  std::shared_ptr<W> last;
};

TEST(HeartbeatFailureTest, WatchErrors) {
  struct Case {
    const char* name;
    base::Error err;
    bool empty_event;
  };
  // A store failure is reported as one null event before the queue closes. Cancellation and a
  // passed deadline count as normal ends, so the queue closes with no event.
  const Case cases[] = {
      {"store failure", base::NewError("boom"), true},
      {"cancelled", base::ErrCanceled, false},
      {"deadline", base::ErrDeadlineExceeded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FailingWatchClient>();
    Watcher w(logging::Context(), client);
    ASSERT_EQ(w.WatchAll(), nullptr);
    client->last->ch->Send({keyvalue::WatchError, std::nullopt, c.err});
    auto ev = Next(w);
    if (c.empty_event) {
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(*ev, nullptr);
    }
    EXPECT_FALSE(Next(w).has_value()) << "queue closed";
    w.Close();
  }

  auto client = std::make_shared<FailingWatchClient>();
  client->start_err = base::NewError("no store");
  Watcher w(logging::Context(), client);
  // Close isn't called here, because it is allowed only after a successful start.
  EXPECT_EQ(base::ErrText(w.WatchAll()), "no store");
}

TEST(HeartbeatDeathTest, SecondStartStops) {
  auto client = fake::NewClient();
  // The body runs in a child process, whose error output must contain the given text. The watcher
  // is created inside the body, so its task exists only in that child.
  EXPECT_DEATH(base::RunTaskBody("t",
                                 [&] {
                                   Watcher w(logging::Context(), client);
                                   (void)w.WatchAll();
                                   (void)w.WatchAll();
                                 }),
               "already started");
}

}  // namespace
}  // namespace tolmar2::heartbeat
