/*
 * Runs the shared contract table against the in-memory fake, then checks what the fake adds for
 * other tests: a call log, failures injected by call name, and ports, sessions and reservation
 * support set from the kernel's side. The adapter hands out one object as both the targeter and
 * the reader, so an effect is read from the same state the operation changed. The log test
 * installs a sealing key before it makes a user and puts the default settings back at the end,
 * because settings outlive a single test.
 */
#include "pkg/core/testing/fake_targeter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/errors.h"
#include "pkg/core/testing/targeter_contract.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FakeKernel : public contract::Kernel {
 public:
  Targeter& T() override { return fake; }
  StateReader& R() override { return fake; }
  std::string Device() override { return "/dev/loop7"; }
  // Held by value, so each kernel the contract makes starts with an empty fake.
  FakeTargeter fake;
};

TEST(FakeTargeter, PassesTheContract) {
  contract::Run([] { return std::make_unique<FakeKernel>(); });
}

TEST(FakeTargeter, LogsCallsInOrderWithoutPasswords) {
  Settings s;
  s.ChapSealingKey = std::string(64, 'b');
  InstallSettings(s);
  FakeTargeter k;
  const Target t = contract::MakeTarget();
  ASSERT_EQ(k.CreateTarget(t), nullptr);
  ASSERT_EQ(k.AddTargetUser(t, contract::MakeUser("alice", "pw-in-clear")), nullptr);
  ASSERT_EQ(k.SetTargetEnabled(t, true), nullptr);
  k.WatchdogReset();
  // WatchdogReset stays out of the call log and is seen only through its counter, so periodic
  // resets don't disturb checks of call order.
  EXPECT_THAT(k.CallNames(), ElementsAre("CreateTarget", "AddTargetUser", "SetTargetEnabled"));
  EXPECT_EQ(k.WatchdogResets(), 1);
  for (const auto& c : k.Calls()) EXPECT_THAT(c.args, Not(HasSubstr("pw-in-clear")));
  EXPECT_TRUE(k.Targets().at(contract::kIQN).enabled);
  InstallSettings(Settings{});
}

TEST(FakeTargeter, InjectedFailuresHitTheNamedCallOnlyAndChangeNothing) {
  FakeTargeter k;
  const Target t = contract::MakeTarget();
  // The count is per named call: the ReadTargets in between does not use up one of the two
  // failures, so the second CreateTarget still gets ErrBusy and the third succeeds.
  k.FailCall("CreateTarget", ErrBusy, 2);
  EXPECT_EQ(k.CreateTarget(t), ErrBusy);
  EXPECT_EQ(k.ReadTargets().err, nullptr);  // another call is not affected
  EXPECT_EQ(k.CreateTarget(t), ErrBusy);
  EXPECT_THAT(k.Targets(), IsEmpty());
  EXPECT_EQ(k.CreateTarget(t), nullptr);  // the failures are used up
  // Failed calls are logged as well, which is why CreateTarget appears three times.
  EXPECT_THAT(k.CallNames(),
              ElementsAre("CreateTarget", "ReadTargets", "CreateTarget", "CreateTarget"));
}

TEST(FakeTargeter, KernelSideFacts) {
  FakeTargeter k;
  // A device a LUN exports cannot go; an FC target needs its port and stays after a delete.
  ASSERT_EQ(k.CreateBackingStore(contract::MakeVolume("/dev/loop1"), Explicit, 0), nullptr);
  ASSERT_EQ(k.CreateTarget(contract::MakeTarget()), nullptr);
  ASSERT_EQ(k.AttachLun(contract::MakeTarget(), contract::MakeLun(0)), nullptr);
  EXPECT_EQ(Err2ExitCode(k.RemoveBackingStore(contract::MakeVolume("/dev/loop1"))), ExitCode::Busy);

  const Target fc = contract::MakeTarget("naa.2100001b32a1b2c3", 4, "FC");
  EXPECT_THAT(base::ErrText(k.CreateTarget(fc)),
              HasSubstr("Can't create target. FC target naa.2100001b32a1b2c3 doesn't exists"));
  k.AddFCPort(fc.WWN);
  auto [listed, lerr] = k.ReadTargets();
  ASSERT_EQ(lerr, nullptr);
  ASSERT_EQ(listed.size(), 2u);  // the port is listed before it is configured
  // The port has no target port id until CreateTarget configures it, although fc itself asks for
  // 4.
  EXPECT_EQ(listed[1].RTPI, 0);
  ASSERT_EQ(k.CreateTarget(fc), nullptr);
  k.AddSession(fc.WWN, Session{"", "naa.2100001b32ffffff", ""});
  ASSERT_EQ(k.DeleteTarget(fc, {}), nullptr);
  // The entry survives because the port is still there, while the session added above is gone
  // after the delete.
  EXPECT_EQ(k.Targets().count(fc.WWN), 1u);
  auto [sessions, err] = k.ReadSessions(fc);
  ASSERT_EQ(err, nullptr);
  EXPECT_THAT(sessions, IsEmpty());

  // Without reservation support EnablePR is a no-op, even for an absent device.
  k.SetPRSupport(false);
  Volume absent = contract::MakeVolume("/dev/loop2", "a1");
  EXPECT_EQ(k.EnablePR(absent, true), nullptr);
  // The volume still exists, since its removal was answered with Busy, but it was never blocked,
  // so there is no block to take away.
  EXPECT_EQ(Err2ExitCode(k.UnblockDevice(contract::kVol)), ExitCode::Unknown);
}

}  // namespace
}  // namespace core
