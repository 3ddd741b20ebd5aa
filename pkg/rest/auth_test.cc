#include "pkg/rest/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "pkg/core/errors.h"

namespace rest {
namespace {

using std::chrono::seconds;

ClusterKey Key(uint64_t id, char fill) {
  return ClusterKey{id, std::string(kClusterKeySize, fill)};
}

// The receiver's and the sender's keys, each read by its own authenticator on one fake clock.
struct Fixture {
  base::FakeClock clock;
  ClusterKeys receiver_keys{Key(1, 'a'), std::nullopt, {}};
  ClusterKeys sender_keys{Key(1, 'a'), std::nullopt, {}};
  int receiver_reads = 0;
  Authenticator receiver{[this] {
                           ++receiver_reads;
                           return base::Result<ClusterKeys>{receiver_keys, nullptr};
                         },
                         &clock};
  Authenticator sender{[this] { return base::Result<ClusterKeys>{sender_keys, nullptr}; }, &clock};

  Fixture() {
    EXPECT_EQ(receiver.Load(), nullptr);
    EXPECT_EQ(sender.Load(), nullptr);
  }

  Request Signed(const std::string& method = "POST", const std::string& path = "/volume/v1",
                 const std::string& query = "", const std::string& body = "{\"a\":1}\n") {
    Request r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    r.body = body;
    r.local_addr = "127.0.0.12:4000";
    r.remote_addr = "127.0.0.10:50000";
    r.headers.emplace("Host", "127.0.0.12:4000");
    auto [proof, err] = sender.Sign(method, path, query, "127.0.0.12:4000", body);
    EXPECT_EQ(err, nullptr);
    r.headers.emplace(std::string(kAuthHeader), proof);
    return r;
  }
};

// Every way a request can fail to prove itself, beside the one that does.
TEST(AuthTest, VerifyTable) {
  struct Case {
    std::string name;
    // Changes the request (or the keys and clock) after it was signed.
    std::function<void(Fixture&, Request&)> change;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"as signed", [](Fixture&, Request&) {}, true},
      {"missing header", [](Fixture&, Request& r) { r.headers.erase(std::string(kAuthHeader)); },
       false},
      {"malformed header",
       [](Fixture&, Request& r) {
         auto it = r.headers.find(kAuthHeader);
         it->second = it->second.substr(0, it->second.size() - 1);
       },
       false},
      {"body changed", [](Fixture&, Request& r) { r.body = "{\"a\":2}\n"; }, false},
      {"path changed", [](Fixture&, Request& r) { r.path = "/volume/v2"; }, false},
      {"query changed", [](Fixture&, Request& r) { r.raw_query = "requestor=x"; }, false},
      {"method changed", [](Fixture&, Request& r) { r.method = "DELETE"; }, false},
      {"sent to another host",
       [](Fixture&, Request& r) {
         r.local_addr = "127.0.0.13:4000";
         r.headers.find("Host")->second = "127.0.0.13:4000";
       },
       false},
      {"another cluster's key",
       [](Fixture& f, Request& r) {
         // Same key id, another secret: a second signer stands for that cluster.
         Authenticator other(
             [] {
               return base::Result<ClusterKeys>{{Key(1, 'z'), {}, {}}, nullptr};
             },
             &f.clock);
         EXPECT_EQ(other.Load(), nullptr);
         r.headers.find(kAuthHeader)->second =
             other.Sign(r.method, r.path, r.raw_query, "127.0.0.12:4000", r.body).value;
       },
       false},
      {"timestamp 31 s old", [](Fixture& f, Request&) { f.clock.Advance(seconds(31)); }, false},
      {"timestamp 29 s old", [](Fixture& f, Request&) { f.clock.Advance(seconds(29)); }, true},
      {"timestamp 31 s ahead",
       [](Fixture& f, Request& r) {
         base::FakeClock ahead(f.clock.Now() + seconds(31));
         Authenticator early(
             [&f] {
               return base::Result<ClusterKeys>{f.sender_keys, nullptr};
             },
             &ahead);
         EXPECT_EQ(early.Load(), nullptr);
         r.headers.find(kAuthHeader)->second =
             early.Sign(r.method, r.path, r.raw_query, "127.0.0.12:4000", r.body).value;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Request r = f.Signed();
    c.change(f, r);
    base::Error err = f.receiver.Verify(r);
    if (c.taken) {
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Permission) << base::ErrText(err);
      // The key never shows in what a refused caller is told.
      EXPECT_EQ(base::ErrText(err).find(std::string(kClusterKeySize, 'a')), std::string::npos);
    }
  }
}

TEST(AuthTest, ReplayIsRefusedUntilItsWindowPassed) {
  Fixture f;
  Request r = f.Signed();
  ASSERT_EQ(f.receiver.Verify(r), nullptr);
  base::Error again = f.receiver.Verify(r);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(base::ErrText(again).find("seen before"), std::string::npos) << base::ErrText(again);
  // Still within the window: still remembered.
  f.clock.Advance(seconds(30));
  EXPECT_NE(f.receiver.Verify(r), nullptr);
  // Past it the timestamp refuses it, and the next request taken forgets its id: the table
  // stays bounded.
  f.clock.Advance(seconds(2));
  EXPECT_NE(f.receiver.Verify(r), nullptr);
  // A fresh request of the same content is another request.
  EXPECT_EQ(f.receiver.Verify(f.Signed()), nullptr);
  EXPECT_EQ(f.receiver.SeenCount(), 1u);
}

TEST(AuthTest, RotationTakesThePreviousKeyForItsGraceOnly) {
  struct Case {
    std::string name;
    seconds after_rotation;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"within the grace", seconds(kPreviousKeyGrace) - seconds(5), true},
      {"after the grace", seconds(kPreviousKeyGrace) + seconds(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The receiver learns of a rotation; the sender still signs with the key it holds.
    f.receiver_keys = ClusterKeys{Key(2, 'b'), Key(1, 'a'), f.clock.Now()};
    f.clock.Advance(c.after_rotation);
    // The sender's copy is renewed on use once stale: keep it at the old key.
    Request r = f.Signed();
    base::Error err = f.receiver.Verify(r);
    EXPECT_EQ(err == nullptr, c.taken) << base::ErrText(err);
  }
}

TEST(AuthTest, ANewerKeyIsReadAtOnceButAtMostOnceASecond) {
  Fixture f;
  const int reads = f.receiver_reads;
  // A rotation the sender saw first.
  f.receiver_keys = f.sender_keys = ClusterKeys{Key(2, 'b'), Key(1, 'a'), f.clock.Now()};
  ASSERT_EQ(f.sender.Load(), nullptr);
  f.clock.Advance(seconds(1));
  EXPECT_EQ(f.receiver.Verify(f.Signed()), nullptr);
  EXPECT_EQ(f.receiver_reads, reads + 1);
  // Forged key ids cost the store nothing more within the second.
  Request forged = f.Signed();
  auto& proof = forged.headers.find(kAuthHeader)->second;
  proof.replace(proof.find("k=2"), 3, "k=9");
  EXPECT_NE(f.receiver.Verify(forged), nullptr);
  EXPECT_NE(f.receiver.Verify(forged), nullptr);
  EXPECT_EQ(f.receiver_reads, reads + 1);
  // Unread, the key may be a rotation to come: Busy. Once a read shows it missing, refused.
  EXPECT_EQ(core::Err2ExitCode(f.receiver.Verify(forged)), core::ExitCode::Busy);
  f.clock.Advance(seconds(1));
  EXPECT_TRUE(RefusedForItsKey(f.receiver.Verify(forged)));
  EXPECT_EQ(f.receiver_reads, reads + 2);
}

// A forger names key ids the receiver does not hold, many a second, each with a fresh request
// id: whatever its store does, that costs one read of it a second, no room in the table of ids,
// and no answer but Busy or a refusal; once a read shows the keys, the refusal comes each second.
TEST(AuthTest, AForgersNewerKeysCostOneReadASecondWhateverTheStore) {
  struct Case {
    const char* name;
    bool store_fails;
  };
  const Case cases[] = {
      {"control: the store answers", false},
      {"the store cannot be reached", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int reads = 0;
    bool fail = false;
    Authenticator receiver(
        [&]() -> base::Result<ClusterKeys> {
          ++reads;
          if (fail) return {{}, base::NewError("store out of reach")};
          return {f.receiver_keys, nullptr};
        },
        &f.clock);
    ASSERT_EQ(receiver.Load(), nullptr);
    fail = c.store_fails;
    reads = 0;
    const size_t seen = receiver.SeenCount();
    constexpr int kSeconds = 10, kPerSecond = 50;
    int refused = 0;
    for (int s = 0; s < kSeconds; ++s) {
      f.clock.Advance(seconds(1));
      int refused_now = 0;
      for (int i = 0; i < kPerSecond; ++i) {
        Request forged = f.Signed();
        auto& proof = forged.headers.find(kAuthHeader)->second;
        proof.replace(proof.find("k=1"), 3, "k=" + std::to_string(1000 + s * kPerSecond + i));
        base::Error err = receiver.Verify(forged);
        ASSERT_NE(err, nullptr);
        if (RefusedForItsKey(err)) {
          ++refused_now;
        } else {
          EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Busy) << base::ErrText(err);
        }
      }
      if (!c.store_fails) {
        EXPECT_GE(refused_now, 1) << "second " << s;
      }
      refused += refused_now;
    }
    EXPECT_LE(reads, kSeconds);
    EXPECT_EQ(receiver.SeenCount(), seen);
    if (c.store_fails) {
      EXPECT_EQ(refused, 0);
    }
  }
}

// The transport leaves the scheme's port out of the Host header: a daemon on port 80 gets "ip"
// where the sender signed "ip:80". Both sides take a Host without a port as port 80.
TEST(AuthTest, HostWithoutPortIsTheSchemesDefault) {
  struct Case {
    std::string name;
    std::string signed_host;  // the client's "host:port"
    std::string host_header;  // as the transport sends it
    std::string local_addr;   // where it arrived
    bool taken;
  };
  const std::vector<Case> cases = {
      {"control: another port, named", "127.0.0.12:4000", "127.0.0.12:4000", "127.0.0.12:4000",
       true},
      {"port 80, left out", "127.0.0.12:80", "127.0.0.12", "127.0.0.12:80", true},
      {"port 80, named", "127.0.0.12:80", "127.0.0.12:80", "127.0.0.12:80", true},
      {"IPv6 on port 80, left out", "[::1]:80", "[::1]", "[::1]:80", true},
      {"no port, but it arrived on another", "127.0.0.12:80", "127.0.0.12", "127.0.0.12:8080",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Request r;
    r.method = "POST";
    r.path = "/";
    r.local_addr = c.local_addr;
    r.remote_addr = "127.0.0.10:50000";
    r.headers.emplace("Host", c.host_header);
    r.headers.emplace(std::string(kAuthHeader),
                      f.sender.Sign("POST", "/", "", c.signed_host, "").value);
    base::Error err = f.receiver.Verify(r);
    EXPECT_EQ(err == nullptr, c.taken) << base::ErrText(err);
  }
  EXPECT_EQ(HostWithPort("10.0.0.1"), "10.0.0.1:80");
  EXPECT_EQ(HostWithPort("10.0.0.1:8080"), "10.0.0.1:8080");
  EXPECT_EQ(HostWithPort("[fd00::1]"), "[fd00::1]:80");
  EXPECT_EQ(HostWithPort("[fd00::1]:9"), "[fd00::1]:9");
}

// A sender's clock drifting towards the window's edge is told before its requests are refused:
// at most once a minute, naming both hosts and the offset. A refusal names the host whose clock
// it was measured against.
TEST(AuthTest, SkewNearTheWindowIsWarnedOnceAMinute) {
  struct Case {
    std::string name;
    seconds sender_ahead;
    bool taken;
    std::string warning;  // "" for none
  };
  const std::vector<Case> cases = {
      {"control: in step", seconds(0), true, ""},
      {"9 s ahead", seconds(9), true, ""},
      {"11 s ahead", seconds(11), true,
       "The clock of 127.0.0.10 is 11s ahead of the clock of 127.0.0.12 (this host)"},
      {"29 s behind", seconds(-29), true,
       "The clock of 127.0.0.10 is 29s behind the clock of 127.0.0.12 (this host)"},
      {"31 s behind", seconds(-31), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<base::LogCapture>();
    base::Logger log(base::LoggerOptions{.level = base::Level::kDebug, .output = capture});
    base::FakeClock clock;
    auto keys = [] { return base::Result<ClusterKeys>{{Key(1, 'a'), {}, {}}, nullptr}; };
    Authenticator receiver(keys, &clock, &log);
    base::FakeClock sender_clock(clock.Now() + c.sender_ahead);
    Authenticator sender(keys, &sender_clock);
    ASSERT_EQ(receiver.Load(), nullptr);
    ASSERT_EQ(sender.Load(), nullptr);
    auto request = [&] {
      Request r;
      r.method = "POST";
      r.path = "/";
      r.local_addr = "127.0.0.12:4000";
      r.remote_addr = "127.0.0.10:50000";
      r.headers.emplace("Host", "127.0.0.12:4000");
      r.headers.emplace(std::string(kAuthHeader),
                        sender.Sign("POST", "/", "", "127.0.0.12:4000", "").value);
      return r;
    };
    base::Error err = receiver.Verify(request());
    EXPECT_EQ(err == nullptr, c.taken) << base::ErrText(err);
    if (!c.taken) {
      EXPECT_NE(base::ErrText(err).find("away from the clock of 127.0.0.12"), std::string::npos)
          << base::ErrText(err);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(capture->LevelsOf("The clock of").empty()) << capture->Text();
      continue;
    }
    EXPECT_EQ(capture->LevelsOf(c.warning), std::vector<std::string>{"warning"})
        << capture->Text();
    // Within the minute: taken, not warned again; after it, warned again.
    clock.Advance(seconds(59));
    sender_clock.Advance(seconds(59));
    EXPECT_EQ(receiver.Verify(request()), nullptr);
    EXPECT_EQ(capture->LevelsOf("The clock of").size(), 1u) << capture->Text();
    clock.Advance(seconds(1));
    sender_clock.Advance(seconds(1));
    EXPECT_EQ(receiver.Verify(request()), nullptr);
    EXPECT_EQ(capture->LevelsOf("The clock of").size(), 2u) << capture->Text();
  }
}

// A read of the keys that fails is an error line, unless the owner's session ended under it
// (a daemon stopping): that read is the stop's, not a fault.
TEST(AuthTest, AKeyReadCanceledByAStopIsNoError) {
  const std::pair<const char*, base::Error> cases[] = {
      {"control: the store fails", base::NewError("input/output error")},
      {"the session ended", core::Error(base::ErrCanceled, "Failed to get")},
  };
  for (const auto& [name, failure] : cases) {
    SCOPED_TRACE(name);
    auto capture = std::make_shared<base::LogCapture>();
    base::Logger log(base::LoggerOptions{.level = base::Level::kDebug, .output = capture});
    base::FakeClock clock;
    bool fail = false;
    Authenticator keys(
        [&]() -> base::Result<ClusterKeys> {
          if (fail) return {{}, failure};
          return {{Key(1, 'a'), {}, {}}, nullptr};
        },
        &clock, &log);
    ASSERT_EQ(keys.Load(), nullptr);
    fail = true;
    clock.Advance(kKeyRefresh);
    EXPECT_NE(keys.Renew(), nullptr);
    const bool canceled = base::Is(failure, base::ErrCanceled);
    EXPECT_EQ(capture->LevelsOf("Can't read the cluster key"),
              std::vector<std::string>{canceled ? "info" : "error"})
        << capture->Text();
  }
}

// While a read of the keys is under way (a slow store), no request waits for it: one naming a
// newer key is answered Busy at once (its sender sends again once the read is done), one under
// the key held is taken at once.
TEST(AuthTest, NoRequestWaitsBehindAnothersReadOfTheKeys) {
  struct Case {
    std::string name;
    uint64_t key_id;  // the id the request names
    bool taken;
  };
  const std::vector<Case> cases = {
      {"control: the key held", 1, true},
      {"a newer key id (forged)", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto entered = std::make_shared<base::Event>();
    auto release = std::make_shared<base::Event>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    Authenticator receiver(
        [=] {
          if ((*reads)++ > 0) {
            entered->Set();
            release->Wait();
          }
          return base::Result<ClusterKeys>{{Key(1, 'a'), {}, {}}, nullptr};
        },
        &clock);
    Authenticator sender([] { return base::Result<ClusterKeys>{{Key(1, 'a'), {}, {}}, nullptr}; },
                         &clock);
    ASSERT_EQ(receiver.Load(), nullptr);
    ASSERT_EQ(sender.Load(), nullptr);
    clock.Advance(seconds(2));
    auto forged = [&](uint64_t id) {
      Request r;
      r.method = "POST";
      r.path = "/";
      r.local_addr = "127.0.0.12:4000";
      r.remote_addr = "127.0.0.10:50000";
      r.headers.emplace("Host", "127.0.0.12:4000");
      std::string proof = sender.Sign("POST", "/", "", "127.0.0.12:4000", "").value;
      proof.replace(proof.find("k=1"), 3, "k=" + std::to_string(id));
      r.headers.emplace(std::string(kAuthHeader), proof);
      return r;
    };
    // A forger's request under key 9 starts a read that the store holds.
    auto first = std::async(std::launch::async, [&] { return receiver.Verify(forged(9)); });
    ASSERT_TRUE(base::Eventually([&] { return entered->IsSet(); }));
    Request r = c.key_id == 1 ? forged(1) : forged(c.key_id);
    auto second = std::async(std::launch::async, [&] { return receiver.Verify(r); });
    const bool answered =
        second.wait_for(base::kEventuallyBound) == std::future_status::ready;
    release->Set();
    first.wait();
    ASSERT_TRUE(answered) << "the request waited behind the other's read of the keys";
    base::Error err = second.get();
    EXPECT_EQ(err == nullptr, c.taken) << base::ErrText(err);
    if (!c.taken) {
      EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::Busy) << base::ErrText(err);
    }
    // Still one read: the second request started none.
    EXPECT_EQ(reads->load(), 2);
  }
}

TEST(AuthTest, HostIsLocal) {
  EXPECT_TRUE(HostIsLocal("127.0.0.12:4000", "127.0.0.12:4000"));
  EXPECT_TRUE(HostIsLocal("localhost:4000", "127.0.0.1:4000"));
  EXPECT_TRUE(HostIsLocal("localhost:4000", "[::1]:4000"));
  EXPECT_TRUE(HostIsLocal("127.0.0.12:4000", "[::ffff:127.0.0.12]:4000"));
  // The server names its own addresses without brackets.
  EXPECT_TRUE(HostIsLocal("127.0.0.12:4000", "::ffff:127.0.0.12:4000"));
  EXPECT_TRUE(HostIsLocal("[fd00::1]:4000", "fd00::1:4000"));
  EXPECT_FALSE(HostIsLocal("127.0.0.12:4001", "127.0.0.12:4000"));
  EXPECT_FALSE(HostIsLocal("127.0.0.13:4000", "127.0.0.12:4000"));
  EXPECT_FALSE(HostIsLocal("localhost:4000", "10.1.2.3:4000"));
  EXPECT_FALSE(HostIsLocal("node7:4000", "10.1.2.3:4000"));
  EXPECT_FALSE(HostIsLocal("", "10.1.2.3:4000"));
}

}  // namespace
}  // namespace rest
