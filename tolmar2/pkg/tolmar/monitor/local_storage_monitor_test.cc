#include "tolmar2/pkg/tolmar/monitor/local_storage_monitor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::tolmar::monitor {
namespace {

using keyvalue::Member;
using keyvalue::MemberStatusDown;
using keyvalue::MemberStatusFollower;
using keyvalue::MemberStatusLeader;

constexpr char kLocal[] = "00000000000000a1";
constexpr char kOther[] = "00000000000000b2";

class LocalStorageMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { client_->SetNode(kLocal, "10.0.0.1"); }
  void Start() {
    m_ = NewStorageMonitor(client_);
    ASSERT_EQ(m_->Start(logging::Context()), nullptr);
  }
  LocalMemberEvent Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto r = m_->Chan().Recv(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << "no event";
    return r.ok() ? *r.value : LocalMemberEvent{};
  }

  std::shared_ptr<keyvalue::backend::fake::Client> client_ = keyvalue::backend::fake::NewClient();
  std::unique_ptr<LocalStorageMonitor> m_;
};

TEST_F(LocalStorageMonitorTest, LocalStatusOfASnapshot) {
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
  Start();
  // Each case is followed by a snapshot without the local node, so that every case is a change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->SetMembers(c.members);
    EXPECT_EQ(Next(), c.want);
    client_->SetMembers({{{"o"}, MemberStatusLeader, kOther}});
    EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusDown, ""}));
  }
}

TEST_F(LocalStorageMonitorTest, OnlyChangesAreReported) {
  client_->SetMembers({{{"o"}, MemberStatusLeader, kOther}});
  Start();  // the local node is absent from the start: nothing
  client_->SetMembers({{{"e"}, MemberStatusFollower, kLocal}, {{"o"}, MemberStatusLeader, kOther}});
  EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusFollower, ""}));
  client_->SetMembers({{{"e"}, MemberStatusFollower, kLocal}});  // same status
  client_->SetMembers({{{"e"}, MemberStatusLeader, kLocal}});
  EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusLeader, "e"}));
  client_->SetMembers({{{"e2", "e"}, MemberStatusLeader, kLocal}});  // new endpoint
  EXPECT_EQ(Next(), (LocalMemberEvent{MemberStatusLeader, "e2"}));
  m_->Stop();
}

}  // namespace
}  // namespace tolmar2::tolmar::monitor
