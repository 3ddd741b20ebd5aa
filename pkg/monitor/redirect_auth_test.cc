#include "pkg/monitor/redirect_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/mutex.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/cluster_key.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"

namespace monitor {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const rest::ClusterKey kOld{1, std::string(32, 'o')};
const rest::ClusterKey kNew{2, std::string(32, 'n')};
const base::TimePoint kRotated = base::TimePoint(std::chrono::hours(24 * 365 * 50));

core::RedirectChap Of(const rest::ClusterKey& k) {
  return core::DeriveRedirectChap(k.id, k.secret);
}

// The redirect targets take the current key's users, and the previous key's while the key it
// replaced is still taken; the proxies log in with the current key's once every node has read it.
TEST(RedirectAuthOf, FollowsTheKeysAndTheGrace) {
  const rest::ClusterKeys fresh{.current = kOld};
  const rest::ClusterKeys rotated{.current = kNew, .previous = kOld, .rotated = kRotated};
  struct Case {
    const char* name;
    rest::ClusterKeys keys;
    base::TimePoint now;
    std::vector<core::RedirectChap> accepted;
  };
  const Case cases[] = {
      {"fresh key", fresh, kRotated, {Of(kOld)}},
      {"key rotated, read by every node",
       rotated,
       kRotated + rest::kKeyReadBy,
       {Of(kNew), Of(kOld)}},
      {"within the grace",
       rotated,
       kRotated + rest::kPreviousKeyGrace - seconds(1),
       {Of(kNew), Of(kOld)}},
      {"previous key past its grace", rotated, kRotated + rest::kPreviousKeyGrace, {Of(kNew)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::RedirectAuth a = RedirectAuthOf(c.keys, c.now);
    EXPECT_EQ(a.Login, Of(c.keys.current));
    EXPECT_EQ(a.Accepted, c.accepted);
  }
}

// Each node reads the keys at its own minute. A proxy's login must be taken by the target's
// node whichever of the two has read a rotation, as long as every node reads it within that
// minute: the proxies log in with the previous key's user for that minute.
TEST(RedirectAuthOf, ALoginIsTakenWhicheverNodeReadTheRotation) {
  const rest::ClusterKey kNewer{3, std::string(32, 'w')};
  const rest::ClusterKeys before{.current = kOld};
  const rest::ClusterKeys once{.current = kNew, .previous = kOld, .rotated = kRotated};
  // A second rotation a minute after the first, read by everyone in between.
  const base::TimePoint second = kRotated + minutes(1);
  const rest::ClusterKeys twice{.current = kNewer, .previous = kNew, .rotated = second};
  struct Case {
    const char* name;
    rest::ClusterKeys proxy, target;  // the keys each node has read
    base::TimePoint now;
    bool taken;
  };
  const Case cases[] = {
      {"both read it, 5 s after", once, once, kRotated + seconds(5), true},
      {"both read it, 61 s after", once, once, kRotated + seconds(61), true},
      {"both read it, 10 min 1 s after", once, once, kRotated + minutes(10) + seconds(1), true},
      {"only the target read it, 5 s after", before, once, kRotated + seconds(5), true},
      {"only the proxy read it, 5 s after", once, before, kRotated + seconds(5), true},
      {"only the proxy read it, 59 s after", once, before, kRotated + seconds(59), true},
      {"only the proxy read the second, 5 s after", twice, once, second + seconds(5), true},
      // Control: a node that has not read a rotation for 10 minutes is past every promise.
      {"only the target read it, 10 min 1 s after", before, once,
       kRotated + minutes(10) + seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::RedirectChap login = RedirectAuthOf(c.proxy, c.now).Login;
    const std::vector<core::RedirectChap> accepted = RedirectAuthOf(c.target, c.now).Accepted;
    EXPECT_EQ(std::find(accepted.begin(), accepted.end(), login) != accepted.end(), c.taken)
        << login.User;
  }
}

// The keys as the store holds them after each rotation, read from the store stand-in.
class StoredKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ =
        std::make_unique<standin::LocalCluster>("redirectauth", standin::mds::ClusterOptions{});
    ASSERT_EQ(cluster_->Start(), nullptr);
    core::Config config;
    config.ClusterName = "c1";
    eng_ = std::make_unique<core::Engine>(dwex_io::types::NodeId{0xa1}, config);
    ASSERT_EQ(eng_->Start(), nullptr);
  }
  void TearDown() override {
    eng_.reset();
    cluster_->Stop();
  }
  rest::ClusterKeys Read() {
    auto [keys, err] = rest::LoadClusterKeys(*eng_);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return keys;
  }
  void Rotate(base::TimePoint at) { ASSERT_EQ(rest::RotateClusterKey(*eng_, at).err, nullptr); }

  std::unique_ptr<standin::LocalCluster> cluster_;
  std::unique_ptr<core::Engine> eng_;
};

// Two rotations within a minute (the way to retire a key that may have leaked), each node
// reading the keys at its own minute: a proxy's login is taken by the target's node whichever
// rotations each has read. So is one after a single rotation whose stored time was cut to the
// second, or read on a proxy whose clock is ahead.
TEST_F(StoredKeysTest, ALoginIsTakenWhicheverRotationsEachNodeRead) {
  const base::TimePoint first =
      kRotated + std::chrono::milliseconds(900);  // stored cut to kRotated
  const rest::ClusterKeys before = Read();
  Rotate(first);
  const rest::ClusterKeys once = Read();
  const base::TimePoint second = first + seconds(20);
  Rotate(second);
  const rest::ClusterKeys twice = Read();
  struct Case {
    const char* name;
    rest::ClusterKeys proxy, target;  // the keys each node has read
    base::TimePoint now;              // the target's clock
    seconds proxy_ahead;              // how far the proxy's clock is ahead of it
    bool taken;
  };
  const Case cases[] = {
      {"control: both read both", twice, twice, second + seconds(5), seconds(0), true},
      {"proxy read both, target neither", twice, before, second + seconds(5), seconds(0), true},
      {"proxy read neither, target both", before, twice, second + seconds(5), seconds(0), true},
      {"proxy read both, target the first", twice, once, second + seconds(5), seconds(0), true},
      {"proxy read the first, target both", once, twice, second + seconds(5), seconds(0), true},
      {"proxy read both, target neither, 59 s after the first", twice, before, first + seconds(59),
       seconds(0), true},
      {"proxy read both, target the first, 61 s after the first", twice, once, first + seconds(61),
       seconds(0), true},
      {"proxy read the first, target neither, 60.5 s after its stored time", once, before,
       kRotated + std::chrono::milliseconds(60500), seconds(0), true},
      {"proxy read the first, target neither, 55 s after, proxy 10 s ahead", once, before,
       first + seconds(55), seconds(10), true},
      // The target reads every minute, a read taking its own time; the proxy's clock is as far
      // ahead as any clock may be, and the stored time of the rotation was cut by 0.9 s.
      {"proxy read the first, target neither, 60 s after, proxy 30 s ahead", once, before,
       first + seconds(60), rest::kAuthWindow, true},
      // Control: a node that has not read a rotation for 10 minutes is past every promise.
      {"proxy read neither, target the first, 10 min 1 s after", before, once,
       first + minutes(10) + seconds(1), seconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::RedirectChap login = RedirectAuthOf(c.proxy, c.now + c.proxy_ahead).Login;
    const std::vector<core::RedirectChap> accepted = RedirectAuthOf(c.target, c.now).Accepted;
    EXPECT_EQ(std::find(accepted.begin(), accepted.end(), login) != accepted.end(), c.taken)
        << login.User;
  }
}

class KeeperTest : public ::testing::Test {
 protected:
  rest::KeySource Source() {
    return [this]() -> base::Result<rest::ClusterKeys> {
      base::MutexLock lock(mu_);
      ++reads_;
      return {keys_, nullptr};
    };
  }
  RedirectAuthKeeper::Apply Sink() {
    return [this](core::RedirectAuth a) -> base::Error {
      base::MutexLock lock(mu_);
      applied_.push_back(std::move(a));
      return nullptr;
    };
  }
  std::vector<core::RedirectAuth> Applied() {
    base::MutexLock lock(mu_);
    return applied_;
  }
  void SetKeys(rest::ClusterKeys k) {
    base::MutexLock lock(mu_);
    keys_ = std::move(k);
  }
  // Moves the clock once the keeper waits (it finished its round), by at most one wait of it.
  void Step(std::chrono::nanoseconds d) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, base::kEventuallyBound));
    clock_.Advance(d);
  }

  // Off the minute grid of the reads, so that the end of the grace falls between two.
  base::FakeClock clock_{kRotated - minutes(5) - seconds(20)};
  base::Mutex mu_;
  rest::ClusterKeys keys_ ORV_GUARDED_BY(mu_){.current = kOld};
  int reads_ ORV_GUARDED_BY(mu_) = 0;
  std::vector<core::RedirectAuth> applied_ ORV_GUARDED_BY(mu_);
};

// Read at once and then every minute; a change reaches the state once, the end of the previous
// key's grace on time, not up to a minute late.
TEST_F(KeeperTest, AppliesEachChangeOnce) {
  RedirectAuthKeeper keeper(Source(), Sink(), &clock_);
  keeper.Refresh();
  ASSERT_EQ(Applied().size(), 1u);
  EXPECT_EQ(Applied()[0].Accepted, std::vector<core::RedirectChap>{Of(kOld)});
  keeper.Start();

  // Nothing changed: read again, nothing applied.
  Step(rest::kKeyRefresh);
  ASSERT_TRUE(base::Eventually([&] {
    base::MutexLock lock(mu_);
    return reads_ == 2;
  }));
  EXPECT_EQ(Applied().size(), 1u);

  // A rotation is seen at the next read; the logins stay on the previous key until every node
  // has read it.
  SetKeys({.current = kNew, .previous = kOld, .rotated = kRotated});
  Step(rest::kKeyRefresh);
  ASSERT_TRUE(base::Eventually([&] { return Applied().size() == 2; }));
  EXPECT_EQ(Applied()[1].Login, Of(kOld));
  EXPECT_EQ(Applied()[1].Accepted, (std::vector<core::RedirectChap>{Of(kNew), Of(kOld)}));

  // Reads before the logins' turn change nothing; the turn, between two reads, wakes the keeper.
  const base::TimePoint turn = kRotated + rest::kKeyReadBy;
  while (clock_.Now() + rest::kKeyRefresh < turn) {
    Step(rest::kKeyRefresh);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, base::kEventuallyBound));
    ASSERT_EQ(Applied().size(), 2u);
  }
  Step(turn - clock_.Now());
  ASSERT_TRUE(base::Eventually([&] { return Applied().size() == 3; }));
  EXPECT_EQ(Applied()[2].Login, Of(kNew));
  EXPECT_EQ(Applied()[2].Accepted, (std::vector<core::RedirectChap>{Of(kNew), Of(kOld)}));

  // Every read within the grace changes nothing; its end wakes the keeper.
  const base::TimePoint end = kRotated + rest::kPreviousKeyGrace;
  while (clock_.Now() + rest::kKeyRefresh < end) {
    Step(rest::kKeyRefresh);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1, base::kEventuallyBound));
    ASSERT_EQ(Applied().size(), 3u);
  }
  Step(end - clock_.Now());
  ASSERT_TRUE(base::Eventually([&] { return Applied().size() == 4; }));
  EXPECT_EQ(Applied()[3].Accepted, std::vector<core::RedirectChap>{Of(kNew)});
  keeper.Stop();
}

// A failed read is an error line, unless a stop of the session canceled it under way (a monitor
// asked to stop between its key read and its first round): that read is the stop's.
TEST_F(KeeperTest, AReadCanceledByAStopIsNoError) {
  const std::pair<const char*, base::Error> cases[] = {
      {"control: the store fails", base::NewError("input/output error")},
      {"the session ended", core::Error(base::ErrCanceled, "Failed to get")},
  };
  for (const auto& [name, failure] : cases) {
    SCOPED_TRACE(name);
    auto capture = std::make_shared<base::LogCapture>();
    auto old = core::Log().GetOutput();
    core::Log().SetOutput(capture);
    RedirectAuthKeeper keeper(
        [&]() -> base::Result<rest::ClusterKeys> { return {{}, failure}; }, Sink(), &clock_);
    keeper.Refresh();
    core::Log().SetOutput(old);
    const bool canceled = base::Is(failure, base::ErrCanceled);
    EXPECT_EQ(capture->LevelsOf("Can't read the cluster key for the redirect targets' CHAP"),
              std::vector<std::string>{canceled ? "info" : "error"})
        << capture->Text();
  }
}

// A failed apply is tried again at the next round; a failed read keeps what was read before.
TEST_F(KeeperTest, FailuresAreTriedAgain) {
  int failures = 1;
  RedirectAuthKeeper keeper(
      [&]() -> base::Result<rest::ClusterKeys> {
        if (failures-- > 0) return {{}, base::NewError("store down")};
        return Source()();
      },
      [&](core::RedirectAuth a) -> base::Error {
        if (Applied().empty()) {
          base::MutexLock lock(mu_);
          applied_.push_back({});  // marks the refused one
          return base::NewError("state busy");
        }
        return Sink()(std::move(a));
      },
      &clock_);
  keeper.Refresh();  // no keys yet: nothing to apply
  EXPECT_TRUE(Applied().empty());
  keeper.Start();
  Step(rest::kKeyRefresh);
  ASSERT_TRUE(base::Eventually([&] { return Applied().size() == 1; }));
  Step(rest::kKeyRefresh);
  ASSERT_TRUE(base::Eventually([&] { return Applied().size() == 2; }));
  EXPECT_EQ(Applied()[1].Login, Of(kOld));
  keeper.Stop();
}

// Every node has read a rotation by kKeyReadBy after it only if its reads hold: a round that
// failed (the store out of reach for a moment, the state busy) is tried again within seconds,
// not a minute later, when the other nodes' proxies have turned to the new key.
TEST_F(KeeperTest, AFailedRoundIsTriedAgainWithinSeconds) {
  struct Case {
    const char* name;
    bool read_fails, apply_fails;
  };
  const Case cases[] = {
      {"control: the round holds", false, false},
      {"the read fails", true, false},
      {"the apply fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetKeys({.current = kOld});
    {
      base::MutexLock lock(mu_);
      applied_.clear();
    }
    std::atomic<bool> read_fails{false}, apply_fails{false};
    RedirectAuthKeeper keeper(
        [&]() -> base::Result<rest::ClusterKeys> {
          if (read_fails.exchange(false)) return {{}, base::NewError("store out of reach")};
          return Source()();
        },
        [&](core::RedirectAuth a) -> base::Error {
          if (apply_fails.exchange(false)) return base::NewError("state busy");
          return Sink()(std::move(a));
        },
        &clock_);
    keeper.Refresh();
    ASSERT_EQ(Applied().size(), 1u);
    keeper.Start();
    SetKeys({.current = kNew, .previous = kOld, .rotated = clock_.Now()});
    read_fails = c.read_fails;
    apply_fails = c.apply_fails;
    Step(rest::kKeyRefresh);  // the round that would have read the rotation
    ASSERT_TRUE(base::Eventually([&] { return !read_fails && !apply_fails; }));
    Step(kRetryAfterFailure);
    EXPECT_TRUE(base::Eventually([&] {
      const std::vector<core::RedirectAuth> a = Applied();
      return a.size() == 2 && a[1].Accepted.size() == 2 && a[1].Accepted[0] == Of(kNew);
    }));
    keeper.Stop();
  }
}

}  // namespace
}  // namespace monitor
