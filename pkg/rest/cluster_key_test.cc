#include "pkg/rest/cluster_key.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/client.h"
#include "pkg/rest/server.h"
#include "pkg/rest/test_util.h"
#include "platform/dwex/dwex_platform.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace rest {
namespace {

using standin::mds::Injection;

class ClusterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::mds::ClusterOptions o;
    cluster_ = std::make_unique<standin::LocalCluster>("clusterkey", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
  }
  void TearDown() override {
    engines_.clear();
    cluster_->Stop();
  }
  core::Engine& NewSession() {
    core::Config config;
    config.ClusterName = "c1";
    engines_.push_back(
        std::make_unique<core::Engine>(dwex_io::types::NodeId{0xa0 + engines_.size()}, config));
    EXPECT_EQ(engines_.back()->Start(), nullptr);
    return *engines_.back();
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::vector<std::unique_ptr<core::Engine>> engines_;
};

// The program log of the test, captured.
class ProgramLog {
 public:
  ProgramLog() : old_(core::Log().GetOutput()) { core::Log().SetOutput(sink_); }
  ~ProgramLog() { core::Log().SetOutput(old_); }
  std::vector<std::string> LevelsOf(std::string_view s) const { return sink_->LevelsOf(s); }
  std::string Text() const { return sink_->Text(); }

 private:
  std::shared_ptr<base::LogCapture> sink_ = std::make_shared<base::LogCapture>();
  std::shared_ptr<base::LogWriter> old_;
};

// A monitor that answers every request and counts the pushes, pings and STPGs it was handed.
class Recorder : public MonitorListener {
 public:
  void GetVolume(ResponseWriter& w, Request&) override { ReplyOk(w); }
  void Ping(std::chrono::nanoseconds) override { ++pings; }
  void PrInvalidateCache(ResponseWriter& w, Request&) override { ReplyOk(w); }
  void STPG(ResponseWriter& w, Request&) override {
    ++stpgs;
    ReplyOk(w);
  }
  void UpdateVolume(ResponseWriter& w, Request&) override {
    ++pushes;
    ReplyOk(w);
  }
  std::atomic<int> pushes{0}, pings{0}, stpgs{0};
};

// Programs that start together all end with the one key that was stored first, and the ones
// that lost the race to make it log no error: it is no fault.
TEST_F(ClusterKeyTest, MadeOnceWhoeverComesFirst) {
  ProgramLog log;
  constexpr int kPrograms = 6;
  std::vector<core::Engine*> sessions;
  for (int i = 0; i < kPrograms; ++i) sessions.push_back(&NewSession());
  std::vector<base::Result<ClusterKeys>> got(kPrograms);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrograms; ++i) {
    threads.emplace_back([&, i] { got[i] = LoadClusterKeys(*sessions[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPrograms; ++i) {
    ASSERT_EQ(got[i].err, nullptr) << base::ErrText(got[i].err);
    EXPECT_EQ(got[i].value.current.id, 1u);
    EXPECT_EQ(got[i].value.current.secret.size(), kClusterKeySize);
    EXPECT_EQ(got[i].value.current.secret, got[0].value.current.secret);
  }
  // And a later start reads it.
  auto [later, err] = LoadClusterKeys(NewSession());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(later.current.secret, got[0].value.current.secret);
  EXPECT_TRUE(log.LevelsOf("level=error").empty()) << log.Text();
}

// The lost race itself, made sure of: the record is there before the create-only write. Beside
// it a write that fails for another reason (a stale generation, not a create) is still told.
TEST_F(ClusterKeyTest, LosingTheRaceForTheKeyIsNoError) {
  core::Engine& eng = NewSession();
  auto [first, err] = LoadClusterKeys(eng);
  ASSERT_EQ(err, nullptr);
  struct Case {
    const char* name;
    uint64_t generation;  // of the write: 0 creates
    bool logged;
  };
  const Case cases[] = {
      {"create-only, the key made meanwhile", 0, false},
      {"control: a stale generation, written by Put", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramLog log;
    ClusterKeyRecord made;
    made.Keys.current = ClusterKey{1, std::string(kClusterKeySize, 'm')};
    made.SetGeneration(c.generation);
    base::Error werr = c.generation == 0 ? eng.TryPut(made) : eng.Put(made);
    ASSERT_NE(werr, nullptr);
    EXPECT_TRUE(log.LevelsOf("level=error").empty()) << log.Text();
    // The session tells a lost write at info: whether it is a fault is for its caller to say.
    if (c.logged) {
      EXPECT_FALSE(log.LevelsOf("generation outdated").empty()) << log.Text();
    }
  }
  auto [keys, lerr] = LoadClusterKeys(eng);
  ASSERT_EQ(lerr, nullptr);
  EXPECT_EQ(keys.current.secret, first.current.secret);
}

// Each program reads the keys at its own minute, so after the tool's rotations the receiver may
// hold newer keys than the sender: the key the sender signs with is retired (two rotations) or
// the receiver has not read it yet. A refusal for the key costs one round trip: the sender
// reads the keys again and sends once more; the request is never lost.
TEST_F(ClusterKeyTest, RotationsCostARoundTripNeverARequest) {
  struct Case {
    const char* name;
    int rotations;
    bool receiver_read, sender_read;  // the rotations
    bool push;                        // else a ping
  };
  const Case cases[] = {
      {"control: push, nothing rotated", 0, true, true, true},
      {"push after one rotation", 1, true, false, true},
      {"ping after one rotation", 1, true, false, false},
      {"push after two rotations", 2, true, false, true},
      {"ping after two rotations", 2, true, false, false},
      {"push after two rotations the receiver has not read", 2, false, true, true},
  };
  core::Engine& tool = NewSession();
  core::Engine& sender_store = NewSession();
  core::Engine& receiver_store = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    base::FakeClock clock(base::TimePoint(std::chrono::seconds(1800000000)));
    auto sender = std::make_shared<Authenticator>(StoreKeySource(sender_store), &clock);
    Authenticator receiver(StoreKeySource(receiver_store), &clock);
    ASSERT_EQ(sender->Load(), nullptr);
    ASSERT_EQ(receiver.Load(), nullptr);
    for (int i = 0; i < c.rotations; ++i) {
      ASSERT_EQ(RotateClusterKey(tool, clock.Now()).err, nullptr);
    }
    if (c.receiver_read) {
      ASSERT_EQ(receiver.Load(), nullptr);
    }
    if (c.sender_read) {
      ASSERT_EQ(sender->Load(), nullptr);
    }
    // Past the second in which each read: a renewal may read again.
    clock.Advance(std::chrono::seconds(2));

    Recorder monitor;
    auto server = NewMonitorServer(
        monitor, ServerOptions{.log = &log.logger, .shutdown_timeout = testing::kShutdownLimit});
    server->RequireAuth(&receiver);
    auto [port, lerr] = server->Listen("127.0.0.1:0");
    ASSERT_EQ(lerr, nullptr);
    auto client = NewClientWithIP("127.0.0.1", port, "manager",
                                  ClientOptions{.clock = &clock, .log = &log.logger,
                                                .signer = sender});
    client->Timeout(testing::kAnswerLimit);
    base::Error err;
    if (c.push) {
      core::Volume v;
      v.VolumeID = "v1";
      v.AddTPG(0, core::ActiveOptimized);
      v.Attrs.SetEmpty();
      err = client->SetVolume(v).err;
    } else {
      err = client->Ping().err;
    }
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(c.push ? monitor.pushes.load() : monitor.pings.load(), 1) << log.sink->Text();
    EXPECT_EQ(server->Shutdown(), nullptr);
  }
}

// A request under a key newer than the receiver holds proves nothing wrong: the receiver read
// the keys just before the rotation, is reading them now, or cannot reach the store. It is
// answered Busy, which the manager pushes again, never refused (the manager would clear the
// volume's path). Neither is a sender's own store out of reach a refusal of its key.
TEST_F(ClusterKeyTest, ANewerKeyThanTheReceiversIsBusyNeverRefused) {
  enum class Shape { kRead, kReadJustBefore, kReading, kReceiverStoreDown, kSenderStoreDown };
  struct Case {
    const char* name;
    Shape shape;
    std::vector<core::ExitCode> want;  // of each push
  };
  const Case cases[] = {
      {"control: the receiver read the rotation", Shape::kRead, {core::ExitCode::Ok}},
      {"the receiver read the keys 0.1 s before the rotation",
       Shape::kReadJustBefore,
       {core::ExitCode::Busy}},
      {"a second push while the receiver's read of the keys is under way",
       Shape::kReading,
       {core::ExitCode::Ok, core::ExitCode::Busy}},
      {"the receiver's store cannot be reached", Shape::kReceiverStoreDown, {core::ExitCode::Busy}},
      {"the sender's key retired and its store cannot be reached",
       Shape::kSenderStoreDown,
       {core::ExitCode::Busy}},
  };
  core::Engine& tool = NewSession();
  core::Engine& sender_store = NewSession();
  core::Engine& receiver_store = NewSession();
  const Injection kKeyReads{.key_prefix = std::string(kClusterKeyKey),
                            .action = standin::mds::Injection::Action::kCode,
                            .code = DWEX_ERR_IO,
                            .count = 1000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    base::FakeClock clock(base::TimePoint(std::chrono::seconds(1800000000)));
    auto sender = std::make_shared<Authenticator>(StoreKeySource(sender_store), &clock);
    Authenticator receiver(StoreKeySource(receiver_store), &clock);
    ASSERT_EQ(sender->Load(), nullptr);
    ASSERT_EQ(receiver.Load(), nullptr);
    Recorder monitor;
    auto server = NewMonitorServer(
        monitor, ServerOptions{.log = &log.logger, .shutdown_timeout = testing::kShutdownLimit});
    server->RequireAuth(&receiver);
    auto [port, lerr] = server->Listen("127.0.0.1:0");
    ASSERT_EQ(lerr, nullptr);
    auto client =
        NewClientWithIP("127.0.0.1", port, "manager",
                        ClientOptions{.clock = &clock, .log = &log.logger, .signer = sender});
    client->Timeout(testing::kAnswerLimit);
    core::Volume v;
    v.VolumeID = "v1";
    v.AddTPG(0, core::ActiveOptimized);
    v.Attrs.SetEmpty();
    // Before any rotation: the route has answered once.
    ASSERT_EQ(client->SetVolume(v).err, nullptr);
    clock.Advance(c.shape == Shape::kReadJustBefore ? std::chrono::milliseconds(100)
                                                    : std::chrono::milliseconds(2000));
    ASSERT_EQ(RotateClusterKey(tool, clock.Now()).err, nullptr);
    if (c.shape == Shape::kSenderStoreDown) {
      // Rotated twice: the key the sender holds is retired, and only a read would tell it the new.
      ASSERT_EQ(RotateClusterKey(tool, clock.Now()).err, nullptr);
      ASSERT_EQ(receiver.Load(), nullptr);
      clock.Advance(std::chrono::seconds(2));
    } else {
      // The manager has just read the new key: its renewal within the second reads nothing.
      ASSERT_EQ(sender->Load(), nullptr);
    }
    if (c.shape == Shape::kRead) {
      ASSERT_EQ(receiver.Load(), nullptr);
    }
    if (c.shape == Shape::kReceiverStoreDown || c.shape == Shape::kSenderStoreDown) {
      cluster_->Inject(kKeyReads);
    }
    if (c.shape == Shape::kReading) {
      Injection hold = kKeyReads;
      hold.action = standin::mds::Injection::Action::kHold;
      cluster_->ClearRequests();
      cluster_->Inject(hold);
    }

    std::vector<base::Error> got;
    if (c.shape == Shape::kReading) {
      // The first push starts the receiver's read of the keys, which the store holds.
      auto first = std::async(std::launch::async, [&] { return client->SetVolume(v).err; });
      ASSERT_TRUE(base::Eventually([&] {
        for (const auto& r : cluster_->Requests()) {
          if (!r.items.empty() && r.items[0].key == kClusterKeyKey) return true;
        }
        return false;
      }));
      base::Error second = client->SetVolume(v).err;
      cluster_->ClearInjections();
      cluster_->ReleaseHeld();
      got = {first.get(), second};
    } else {
      got = {client->SetVolume(v).err};
    }
    cluster_->ClearInjections();
    ASSERT_EQ(got.size(), c.want.size());
    int taken = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(core::Err2ExitCode(got[i]), c.want[i]) << base::ErrText(got[i]);
      if (!got[i]) ++taken;
    }
    EXPECT_EQ(monitor.pushes.load(), 1 + taken) << log.sink->Text();
    EXPECT_EQ(server->Shutdown(), nullptr);
  }
}

// A ping whose POST is refused for its key goes again after the sender reads the keys; when
// that read is slow, the POST sent again must still reset the monitor's watchdog (a round trip
// under a second from the time stamp it carries), and a ping is taken only when it did.
TEST_F(ClusterKeyTest, APingSentAgainAfterASlowKeyReadResetsTheWatchdog) {
  class Watchdog : public Recorder {
   public:
    // As the monitor's: a round trip over a second resets nothing.
    base::Error ResetWatchdog(std::chrono::nanoseconds d) override {
      if (d > std::chrono::seconds(1)) return base::NewError("the watchdog was not reset");
      ++resets;
      return nullptr;
    }
    std::atomic<int> resets{0};
  };
  struct Case {
    const char* name;
    bool retired;                    // the sender's key: two rotations it has not read
    std::chrono::milliseconds read;  // how long the sender's read of the keys takes
  };
  const Case cases[] = {
      {"control: the sender's key is current", false, std::chrono::milliseconds(1200)},
      {"control: retired, a quick read", true, std::chrono::milliseconds(100)},
      {"retired, a 1.2 s read", true, std::chrono::milliseconds(1200)},
  };
  core::Engine& tool = NewSession();
  core::Engine& sender_store = NewSession();
  core::Engine& receiver_store = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    base::FakeClock clock(base::TimePoint(std::chrono::seconds(1800000000)));
    KeySource store = StoreKeySource(sender_store);
    auto sender = std::make_shared<Authenticator>(
        [&]() -> base::Result<ClusterKeys> {
          auto got = store();
          clock.Advance(c.read);
          return got;
        },
        &clock);
    Authenticator receiver(StoreKeySource(receiver_store), &clock);
    ASSERT_EQ(sender->Load(), nullptr);
    if (c.retired) {
      ASSERT_EQ(RotateClusterKey(tool, clock.Now()).err, nullptr);
      ASSERT_EQ(RotateClusterKey(tool, clock.Now()).err, nullptr);
    }
    ASSERT_EQ(receiver.Load(), nullptr);
    clock.Advance(std::chrono::seconds(2));

    Watchdog monitor;
    auto server =
        NewMonitorServer(monitor, ServerOptions{.clock = &clock,
                                                .log = &log.logger,
                                                .shutdown_timeout = testing::kShutdownLimit});
    server->RequireAuth(&receiver);
    auto [port, lerr] = server->Listen("127.0.0.1:0");
    ASSERT_EQ(lerr, nullptr);
    auto client =
        NewClientWithIP("127.0.0.1", port, "manager",
                        ClientOptions{.clock = &clock, .log = &log.logger, .signer = sender});
    client->Timeout(testing::kAnswerLimit);
    base::Error err = client->Ping().err;
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(monitor.resets.load(), 1) << log.sink->Text();
    EXPECT_EQ(server->Shutdown(), nullptr);
  }
}

// The tool's STPG takes the monitor's error answer as its decision, but a Busy given before the
// proof was checked (the monitor has not read the key the tool, just started, signs with) says
// nothing of the request: it goes again, and is taken once the monitor has read the keys.
TEST_F(ClusterKeyTest, AnStpgUnderAKeyTheMonitorHasNotReadYetGoesAgain) {
  struct Case {
    const char* name;
    bool monitor_read;  // the rotation, before the tool's request
  };
  const Case cases[] = {
      {"control: the monitor read the rotation", true},
      {"the monitor read the keys just before the rotation", false},
  };
  core::Engine& tool = NewSession();
  core::Engine& monitor_store = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    base::FakeClock clock(base::TimePoint(std::chrono::seconds(1800000000)));
    Authenticator receiver(StoreKeySource(monitor_store), &clock);
    ASSERT_EQ(receiver.Load(), nullptr);
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_EQ(RotateClusterKey(tool, clock.Now()).err, nullptr);
    if (c.monitor_read) {
      clock.Advance(std::chrono::seconds(1));
      ASSERT_EQ(receiver.Load(), nullptr);
    }
    auto sender = std::make_shared<Authenticator>(StoreKeySource(tool), &clock);
    ASSERT_EQ(sender->Load(), nullptr);
    Recorder monitor;
    auto server = NewMonitorServer(
        monitor, ServerOptions{.log = &log.logger, .shutdown_timeout = testing::kShutdownLimit});
    server->RequireAuth(&receiver);
    auto [port, lerr] = server->Listen("127.0.0.1:0");
    ASSERT_EQ(lerr, nullptr);
    auto client =
        NewClientWithIP("127.0.0.1", port, "orvane-target",
                        ClientOptions{.clock = &clock, .log = &log.logger, .signer = sender});
    client->Timeout(testing::kAnswerLimit);
    const core::STPG stpg{"v1", "orvane_tpg_0", core::Standby, core::ActiveOptimized};
    auto f = std::async(std::launch::async, [&] {
      return client->SPTGRetryWithTimeout(stpg, std::chrono::seconds(15));
    });
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (clock.BlockUntilWaiters(1, std::chrono::milliseconds(20))) {
        clock.Advance(std::chrono::milliseconds(500));
      }
    }
    base::Error err = f.get();
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(monitor.stpgs.load(), 1) << log.sink->Text();
    EXPECT_EQ(server->Shutdown(), nullptr);
  }
}

TEST_F(ClusterKeyTest, RotationKeepsThePreviousKey) {
  core::Engine& eng = NewSession();
  auto [first, err] = LoadClusterKeys(eng);
  ASSERT_EQ(err, nullptr);
  const base::TimePoint when = base::TimePoint(std::chrono::seconds(1700000000));
  auto [done, rerr] = RotateClusterKey(eng, when);
  ASSERT_EQ(rerr, nullptr);
  EXPECT_EQ(done.current, 2u);
  EXPECT_EQ(done.previous, 1u);
  EXPECT_FALSE(done.dropped.has_value());
  auto [now, lerr] = LoadClusterKeys(eng);
  ASSERT_EQ(lerr, nullptr);
  EXPECT_EQ(now.current.id, 2u);
  EXPECT_NE(now.current.secret, first.current.secret);
  ASSERT_TRUE(now.previous.has_value());
  EXPECT_EQ(now.previous->id, 1u);
  EXPECT_EQ(now.previous->secret, first.current.secret);
  EXPECT_EQ(now.rotated, when);
}

// A rotation soon after another keeps the keys replaced before the previous one while a node
// may still hold one (the redirect logins take them), at most kMaxOlderKeys; a rotation alone
// stores the record as before.
TEST_F(ClusterKeyTest, RotationsInQuickSuccessionKeepTheKeysTheyReplaced) {
  struct Case {
    const char* name;
    std::vector<int> at;  // seconds of each rotation
    std::vector<uint64_t> older;
  };
  const Case cases[] = {
      {"control: one rotation", {0}, {}},
      {"two within a minute", {0, 20}, {1}},
      {"three within a minute", {0, 20, 40}, {2, 1}},
      {"two, the second after every node read the first", {0, 200}, {}},
      {"many within a minute", {0, 1, 2, 3, 4, 5, 6, 7}, std::vector<uint64_t>{7, 6, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Engine& eng = NewSession();
    ASSERT_EQ(eng.DeleteWithPrefix(std::string(kClusterKeyKey)), nullptr);
    auto [first, err] = LoadClusterKeys(eng);
    ASSERT_EQ(err, nullptr);
    const base::TimePoint t0 = base::TimePoint(std::chrono::seconds(1700000000));
    for (int at : c.at)
      ASSERT_EQ(RotateClusterKey(eng, t0 + std::chrono::seconds(at)).err, nullptr);
    auto [keys, lerr] = LoadClusterKeys(eng);
    ASSERT_EQ(lerr, nullptr);
    std::vector<uint64_t> older;
    for (const auto& o : keys.older) {
      older.push_back(o.key.id);
      EXPECT_EQ(o.key.secret.size(), kClusterKeySize);
    }
    EXPECT_EQ(older, c.older);
    auto [raw, rerr] = eng.GetRaw(kClusterKeyKey);
    ASSERT_EQ(rerr, nullptr);
    EXPECT_EQ(raw.find("Older") != std::string::npos, !c.older.empty());
  }
}

// The keys' record is read by every program of the cluster, of this version and of the ones
// before and after it during an upgrade: what a reader does not know of the list of replaced
// keys (more of them, a member or a shape it has not seen) costs at most those keys, never the
// current and previous ones that every proof needs.
TEST_F(ClusterKeyTest, ARecordsReplacedKeysNeverCostItsCurrentKey) {
  const std::string k = base::Base64Encode(std::string(kClusterKeySize, 'k'));
  const std::string head = "{\"Id\":9,\"Key\":\"" + k + "\",\"PreviousId\":8,\"PreviousKey\":\"" +
                           k + "\",\"Rotated\":1700000000";
  auto older = [&](int id, std::string extra = "") {
    return "{\"Id\":" + std::to_string(id) + ",\"Key\":\"" + k + "\",\"Replaced\":1699999990" +
           extra + "}";
  };
  struct Case {
    const char* name;
    std::string record;
    std::vector<uint64_t> older;  // the ids read
  };
  const Case cases[] = {
      {"control: as the version before writes it", head + "}", {}},
      {"control: two replaced keys",
       head + ",\"Older\":[" + older(7) + "," + older(6) + "]}",
       {7, 6}},
      {"a member this version does not know",
       head + ",\"Later\":1,\"Older\":[" + older(7) + "]}",
       {7}},
      {"more replaced keys than this version keeps",
       head + ",\"Older\":[" + older(7) + "," + older(6) + "," + older(5) + "," + older(4) + "," +
           older(3) + "]}",
       {7, 6, 5, 4}},
      {"a replaced key in a shape this version does not know",
       head + ",\"Older\":[" + older(7) + ",{\"Id\":6,\"Key\":\"" + k +
           "\",\"Replaced\":\"2023-11-14\"}," + older(5, ",\"Later\":true") + "]}",
       {7, 5}},
      {"a list in a shape this version does not know", head + ",\"Older\":{\"7\":1}}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Engine& eng = NewSession();
    ASSERT_EQ(eng.PutRaw(kClusterKeyKey, c.record), nullptr);
    auto [keys, err] = LoadClusterKeys(eng);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(keys.current.id, 9u);
    ASSERT_TRUE(keys.previous.has_value());
    EXPECT_EQ(keys.previous->id, 8u);
    std::vector<uint64_t> ids;
    for (const auto& o : keys.older) ids.push_back(o.key.id);
    EXPECT_EQ(ids, c.older);
  }
}

// A damaged record is refused without quoting what it holds.
TEST_F(ClusterKeyTest, MalformedRecordIsNotQuoted) {
  core::Engine& eng = NewSession();
  const std::string secretish = base::Base64Encode(std::string(31, 's'));
  ASSERT_EQ(eng.PutRaw(kClusterKeyKey, "{\"Id\":1,\"Key\":\"" + secretish + "\"}"), nullptr);
  auto [keys, err] = LoadClusterKeys(eng);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::ErrText(err).find(secretish), std::string::npos) << base::ErrText(err);
}

}  // namespace
}  // namespace rest
