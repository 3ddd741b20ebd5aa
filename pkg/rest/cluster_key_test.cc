#include "pkg/rest/cluster_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log_capture.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/client.h"
#include "pkg/rest/server.h"
#include "pkg/rest/test_util.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace rest {
namespace {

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
// it a write that fails for another reason (a stale generation, not a create) still logs.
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
    EXPECT_EQ(log.LevelsOf("level=error").size(), c.logged ? 1u : 0u) << log.Text();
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
  class Recorder : public MonitorListener {
   public:
    void GetVolume(ResponseWriter& w, Request&) override { ReplyOk(w); }
    void Ping(std::chrono::nanoseconds) override { ++pings; }
    void PrInvalidateCache(ResponseWriter& w, Request&) override { ReplyOk(w); }
    void STPG(ResponseWriter& w, Request&) override { ReplyOk(w); }
    void UpdateVolume(ResponseWriter& w, Request&) override {
      ++pushes;
      ReplyOk(w);
    }
    std::atomic<int> pushes{0}, pings{0};
  };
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
