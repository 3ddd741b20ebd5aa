/*
 * Checks what the monitor reports for given memberships and how it deals with a failing watcher.
 * The fixture tests run it on the fake client: a membership goes in through SetMembers and the
 * resulting event is taken with Next. The error tests replace the client with scriptedClient,
 * whose watchers are fed by hand, so that a watch can fail at a chosen point. No test waits for
 * silence: an unwanted event shows up because it arrives in place of the next expected one.
 */
#include "tolmar2/pkg/tolmar/monitor/local_storage_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::tolmar::monitor {
namespace {

using keyvalue::Member;
using keyvalue::MemberStatusDown;
using keyvalue::MemberStatusFollower;
using keyvalue::MemberStatusLeader;

// One of the table's cases uses this id with a capital A, so the letter in it matters: an id made
// of digits alone could not show that case counts.
constexpr char kLocal[] = "00000000000000a1";
constexpr char kOther[] = "00000000000000b2";

class LocalStorageMonitorTest : public ::testing::Test {
 protected:
  // The node id is in place before a monitor exists.
  void SetUp() override { client_->SetNode(kLocal, "10.0.0.1"); }
  // Not part of SetUp, so that a test can put a membership in place before the monitor starts, as
  // OnlyChangesAreReported does.
  void Start() {
    m_ = NewStorageMonitor(client_);
    ASSERT_EQ(m_->Start(logging::Context()), nullptr);
  }
  // Waits up to five seconds for an event. On a timeout it returns the default event, down without
  // endpoint, which equals what some callers expect; the failed EXPECT_TRUE is then the only sign
  // that nothing came.
  LocalMemberEvent Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto r = m_->Chan().Recv(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << "no event";
    return r.ok() ? *r.value : LocalMemberEvent{};
  }

  // Declared before m_, so the monitor is destroyed first and stops its task while the fixture
  // still holds the client.
  std::shared_ptr<keyvalue::backend::fake::Client> client_ = keyvalue::backend::fake::NewClient();
  std::unique_ptr<LocalStorageMonitor> m_;
};

TEST_F(LocalStorageMonitorTest, LocalStatusOfASnapshot) {
  // The order of members matters in these cases. A local leader wins wherever it stands, as the
  // two cases with "l" show; without one the last local member decides, so down followed by
  // follower gives follower. Members of the other node never count, even when they lead.
  struct Case {
    const char* name;
    std::vector<Member> members;
    LocalMemberEvent want;
  } cases[] = {
      {"leader with its first endpoint",
       {{{"e1", "e2"}, MemberStatusLeader, kLocal}, {{"o"}, MemberStatusFollower, kOther}},
       {MemberStatusLeader, "e1"}},
      {"either of two local servers leads, second",
       {{{"f"}, MemberStatusFollower, kLocal}, {{"l"}, MemberStatusLeader, kLocal}},
       {MemberStatusLeader, "l"}},
      {"either of two local servers leads, first",
       {{{"l"}, MemberStatusLeader, kLocal}, {{"f"}, MemberStatusFollower, kLocal}},
       {MemberStatusLeader, "l"}},
      {"follower has no endpoint",
       {{{"f"}, MemberStatusFollower, kLocal}, {{"o"}, MemberStatusLeader, kOther}},
       {MemberStatusFollower, ""}},
      {"the last local member decides",
       {{{"d"}, MemberStatusDown, kLocal}, {{"f"}, MemberStatusFollower, kLocal}},
       {MemberStatusFollower, ""}},
      {"node ids compare byte for byte",
       {{{"x"}, MemberStatusLeader, "00000000000000A1"}, {{"f"}, MemberStatusFollower, kLocal}},
       {MemberStatusFollower, ""}},
  };
  // One monitor runs through the whole table, so the state left by one case is the starting point
  // of the next.
  Start();
  // Each case is followed by a snapshot without the local node, so that every case is a change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->SetMembers(c.members);
    // Taken before the next snapshot is set, so that the event surely belongs to this case.
    EXPECT_EQ(Next(), c.want);
    client_->SetMembers({{{"o"}, MemberStatusLeader, kOther}});
    // A node that is missing from the membership is reported as down.
    EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusDown, ""}));
  }
}

TEST_F(LocalStorageMonitorTest, OnlyChangesAreReported) {
  client_->SetMembers({{{"o"}, MemberStatusLeader, kOther}});
  Start();  // the local node is absent from the start: nothing
  client_->SetMembers({{{"e"}, MemberStatusFollower, kLocal}, {{"o"}, MemberStatusLeader, kOther}});
  EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusFollower, ""}));
  // No Next follows here. If this snapshot caused an event, the Next below would receive a
  // follower instead of the leader.
  client_->SetMembers({{{"e"}, MemberStatusFollower, kLocal}});  // same status
  client_->SetMembers({{{"e"}, MemberStatusLeader, kLocal}});
  EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusLeader, "e"}));
  // The status stays leader and "e" is still listed, but the first endpoint is now "e2", and that
  // alone makes a change.
  client_->SetMembers({{{"e2", "e"}, MemberStatusLeader, kLocal}});  // new endpoint
  EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusLeader, "e2"}));
  m_->Stop();
}

// A member watcher the test drives by hand.
struct scriptedWatcher : keyvalue::MemberWatcher {
  // The argument is what Watch will return; the default null lets the watch succeed.
  explicit scriptedWatcher(base::Error watch_err = nullptr) : watchErr(std::move(watch_err)) {}
  keyvalue::MemberEventChan Chan() override { return events; }
  keyvalue::ErrorChan Error() override { return errors; }
  base::Error Watch() override { return watchErr; }
  // Only records the call; both channels stay usable, so a test can still send after it.
  void Close() override { closed = true; }

  // With one slot, a send into the empty channel returns without waiting for the monitor, while a
  // second one waits until the first has been taken.
  keyvalue::MemberEventChan events = std::make_shared<base::Chan<keyvalue::MemberEvent>>(1);
  keyvalue::ErrorChan errors = std::make_shared<base::Chan<base::Error>>(1);
  base::Error watchErr;
  // Atomic because the test reads it while the monitor's task may be closing the watcher.
  std::atomic<bool> closed{false};
};

// Hands out the scripted member watchers in order; nothing else is used by the monitor.
class scriptedClient : public keyvalue::Interface {
 public:
  explicit scriptedClient(std::deque<std::shared_ptr<scriptedWatcher>> watchers)
      : watchers_(std::move(watchers)) {}

  // Once the list is used up, the caller gets a watcher whose Watch fails, so one restart too many
  // surfaces as an error and still counts in made_.
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context&) override {
    // The monitor's task may ask for a watcher while the test thread calls Made.
    std::lock_guard lock(mu_);
    ++made_;
    if (watchers_.empty()) {
      return std::make_shared<scriptedWatcher>(base::NewError("no watcher scripted"));
    }
    auto w = watchers_.front();
    watchers_.pop_front();
    return w;
  }
  int Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::string GetNodeId() override { return kLocal; }

  // This and the overrides below complete the interface with fixed empty or failing results.
  void Close() override {}
  keyvalue::config::Backend Config() override { return {}; }
  std::string GetNodeAddress() override { return ""; }
  base::Error Delete(const logging::Context&, const std::string&,
                     const std::vector<keyvalue::KVOption>&) override {
    return nullptr;
  }
  base::Result<keyvalue::RangeResult> Get(const logging::Context&, const std::string&,
                                          const std::vector<keyvalue::KVOption>&) override {
    return {};
  }
  base::Result<std::shared_ptr<keyvalue::Keepalive>> NewKeepalive(
      const logging::Context&, const std::string&, std::chrono::nanoseconds) override {
    return {nullptr, base::NewError("not here")};
  }
  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context&) override {
    return nullptr;
  }
  base::Error Put(const logging::Context&, const std::string&, const std::string&,
                  const std::vector<keyvalue::KVOption>&) override {
    return nullptr;
  }
  base::Result<std::string> GetMaster(const logging::Context&) override { return {}; }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<scriptedWatcher>> watchers_;
  int made_ = 0;
};

// Gives nullopt when nothing arrives within five seconds, which never equals an expected value, so
// the caller's comparison fails by itself.
template <class T>
std::optional<T> RecvWithin(base::Chan<T>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto r = ch.Recv(ctx);
  cancel();
  if (!r.ok()) return std::nullopt;
  return *r.value;
}

// Only the local status varies; the other node stays a follower, so any change between two
// snapshots comes from the local node.
keyvalue::MemberEvent Snapshot(keyvalue::MemberStatus local) {
  return {1, {{{"e"}, local, kLocal}, {{"o"}, MemberStatusFollower, kOther}}};
}

TEST(LocalStorageMonitorErrorTest, WatcherErrors) {
  // Two different errors, so that a test can tell a running watcher's failure from that of a Watch
  // call.
  const base::Error boom = base::NewError("watch failed");
  const base::Error unreachable = base::NewError("store unreachable");

  {
    SCOPED_TRACE("an error restarts the watcher, which goes on from the current membership");
    auto w1 = std::make_shared<scriptedWatcher>();
    auto w2 = std::make_shared<scriptedWatcher>();
    auto client = std::make_shared<scriptedClient>(std::deque{w1, w2});
    auto m = NewStorageMonitor(client);
    ASSERT_EQ(m->Start(logging::Context()), nullptr);
    w1->events->Send(Snapshot(MemberStatusLeader), base::Background());
    // Received before the error is sent, so the leader status has been reported by the time the
    // watcher is replaced.
    EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusLeader, "e"}));
    w1->errors->Send(boom, base::Background());
    // The new watcher's first snapshot repeats what was reported: nothing; the change after it
    // is the next event.
    w2->events->Send(Snapshot(MemberStatusLeader), base::Background());
    w2->events->Send(Snapshot(MemberStatusFollower), base::Background());
    EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusFollower, ""}));
    // Read before Stop, which shows that the restart itself closed the old watcher.
    EXPECT_TRUE(w1->closed);
    // One watcher from Start and one from the restart.
    EXPECT_EQ(client->Made(), 2);
    m->Stop();
    EXPECT_TRUE(w2->closed);
    // After Stop the task can send nothing more, so an empty channel proves that the handled error
    // was not passed on.
    EXPECT_FALSE(m->Error().TryRecv().ok());
  }
  {
    SCOPED_TRACE("a failed restart is reported and ends the monitor");
    auto w1 = std::make_shared<scriptedWatcher>();
    auto w2 = std::make_shared<scriptedWatcher>(unreachable);
    auto client = std::make_shared<scriptedClient>(std::deque{w1, w2});
    auto m = NewStorageMonitor(client);
    ASSERT_EQ(m->Start(logging::Context()), nullptr);
    w1->errors->Send(boom, base::Background());
    // The restart's own error comes out, not boom, which only caused the restart.
    EXPECT_EQ(RecvWithin(m->Error()), std::optional<base::Error>(unreachable));
    m->Stop();  // the task has ended by itself
    EXPECT_TRUE(w1->closed);
  }
  {
    SCOPED_TRACE("a cancelled watch is passed on, without a new watcher");
    auto w1 = std::make_shared<scriptedWatcher>();
    auto client = std::make_shared<scriptedClient>(std::deque{w1});
    auto m = NewStorageMonitor(client);
    ASSERT_EQ(m->Start(logging::Context()), nullptr);
    w1->errors->Send(base::ErrCanceled, base::Background());
    EXPECT_EQ(RecvWithin(m->Error()), std::optional<base::Error>(base::ErrCanceled));
    m->Stop();
    // Counted after Stop, when the task can no longer ask for another watcher.
    EXPECT_EQ(client->Made(), 1);
    EXPECT_TRUE(w1->closed);
  }
  {
    // The same Watch failure as in the second block, but on the first watcher, so Start returns it
    // and nothing goes over Error().
    SCOPED_TRACE("a failed first watch fails the start");
    auto w1 = std::make_shared<scriptedWatcher>(unreachable);
    auto client = std::make_shared<scriptedClient>(std::deque{w1});
    auto m = NewStorageMonitor(client);
    EXPECT_EQ(m->Start(logging::Context()), unreachable);
  }
}

}  // namespace
}  // namespace tolmar2::tolmar::monitor
