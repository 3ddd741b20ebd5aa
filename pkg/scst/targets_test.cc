/*
 * Runs the driver and the reader against a model of the SCST sysfs tree. Operations write through
 * tree_ into model_, whose log yields the exact writes and whose files show the resulting state,
 * while the reader sees the same tree. Time comes from a fake clock that moves only inside
 * WithClock, so operations that wait for sessions to close have to run there. Tests that compare
 * writes clear the model's log after their setup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/log_capture.h"
#include "pkg/core/errors.h"
#include "pkg/core/settings.h"
#include "pkg/core/testing/targeter_contract.h"
#include "pkg/scst/reader.h"
#include "pkg/scst/scst.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace scst {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace contract = core::contract;

constexpr char kVol[] = "0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8";
// The name contract::MakeTarget gives when called without arguments, which is why paths built from
// it match such targets.
constexpr char kIQN[] = "iqn.2020-01.io.orvane:tgt";
constexpr char kIni[] = "iqn.1994-05.com.example:host1";
// Distinctive text, so that finding it in a log or an error can only mean that the password
// leaked.
constexpr char kPassword[] = "Pa55-w0rd-in-clear";

class SCSTTargets : public ::testing::Test {
 protected:
  // The tree works on the model, which is therefore declared, and so constructed, before it.
  SCSTTargets() : model_({.fc = true}), tree_(model_) {}
  void SetUp() override {
    core::Settings s;
    // Accounts hold their password sealed, so a key has to be installed before one is made.
    // TearDown puts default settings back, so the key does not outlast the test.
    s.ChapSealingKey = std::string(64, 'c');
    core::InstallSettings(s);
  }
  void TearDown() override { core::InstallSettings(core::Settings{}); }

  // One string for each logged write, in order, with the path relative to the SCST root:
  // "targets/iscsi/<name>/rel_tgt_id < 9".
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& e : model_.Log()) out.push_back(e.path + " < " + e.text);
    return out;
  }
  bool Exists(const std::string& rel) {
    base::FileStat st;
    return model_.Lstat(rel, &st) == 0;
  }
  std::string Read(const std::string& rel) {
    std::string text;
    // The substitute text makes a failed read show up in a comparison instead of passing for an
    // empty attribute.
    return model_.Read(rel, &text) == 0 ? text : "(absent)";
  }
  // Runs the call while moving the fake clock on by the session poll period whenever the call
  // waits; the number of waits it made.
  int WithClock(const std::function<void()>& call) {
    // The call needs a thread of its own: Sleep on the fake clock blocks until someone advances
    // it, and that is this loop. The flag is atomic because both threads use it.
    std::atomic<bool> done{false};
    std::thread t([&] {
      call();
      done = true;
    });
    int waits = 0;
    while (!done) {
      // The 20 ms are real time. When nobody starts waiting within them the loop looks at done
      // again, so a call that never sleeps ends it too.
      if (clock_.BlockUntilWaiters(1, std::chrono::milliseconds(20))) {
        // One advance is exactly one poll period, so each counted wait is one turn of the loop in
        // closeSessions.
        clock_.Advance(kSessionPollPeriod);
        ++waits;
      }
    }
    // After the join, results the call stored in captured variables can be read without further
    // locking.
    t.join();
    return waits;
  }
  // A LUN 3 of the volume on the target, with an ACL.
  void Build() {
    // The volume comes first because AttachLun enters the target in one of the volume's port
    // groups. A failed ASSERT here leaves Build only; the test that called it goes on.
    ASSERT_EQ(
        driver_.CreateBackingStore(contract::MakeVolume("/dev/null", kVol), core::Explicit, 0),
        nullptr);
    ASSERT_EQ(driver_.CreateTarget(contract::MakeTarget()), nullptr);
    ASSERT_EQ(driver_.AttachLun(contract::MakeTarget(), contract::MakeLun(3)), nullptr);
    core::Initiator ini;
    ini.WWN = kIni;
    ASSERT_EQ(driver_.AddAclForTarget(contract::MakeTarget(), ini), nullptr);
  }

  standin::scst::Model model_;
  standin::scst::ModelTree tree_;
  base::FakeClock clock_;
  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
  // Debug level is needed to catch the "[ echo ... ]" traces, which the password test searches.
  base::Logger log_{{.level = base::Level::kDebug, .output = capture_}};
  // The driver gets pointers to the tree, the clock and the log, so these are declared above it
  // and outlive it.
  SCST driver_{Options{.tree = &tree_, .clock = &clock_, .log = &log_}};
  Reader reader_{Options{.tree = &tree_}};
};

TEST_F(SCSTTargets, RepeatedAddsMakeOneEntryAndDeletesOfNothingSucceed) {
  Build();
  const core::Target t = contract::MakeTarget();
  core::Initiator ini;
  ini.WWN = kIni;
  // Stands for a target on another node: it is never created here, only entered in a port group.
  const core::Target peer = contract::MakeTarget("iqn.2020-01.io.orvane:peer", 9);
  const std::string root = std::string("targets/iscsi/") + kIQN + "/";
  // Build has already made the target, the ACL and the LUN, so those are repeats in both rounds;
  // the view, portal, user and peer are new in the first round and repeats in the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(driver_.CreateTarget(t), nullptr);
    EXPECT_EQ(driver_.AddAclForTarget(t, ini), nullptr);
    EXPECT_EQ(driver_.AddLunView(t, kIni, kVol, 3, 0), nullptr);
    EXPECT_EQ(driver_.AddTargetPortal(t, core::Portal{"10.0.0.1", 3260}), nullptr);
    EXPECT_EQ(driver_.AddTargetUser(t, contract::MakeUser("joe", kPassword)), nullptr);
    EXPECT_EQ(driver_.AttachLun(t, contract::MakeLun(3)), nullptr);
    EXPECT_EQ(driver_.AttachNonLocalLun(peer, contract::MakeLun(3, core::TPGName(1))), nullptr);
  }
  // A second portal or user would get a numbered file beside the first, so the absence of the "1"
  // names shows there is one entry.
  EXPECT_FALSE(Exists(root + "allowed_portal1"));
  EXPECT_FALSE(Exists(root + "IncomingUser1"));
  auto [luns, err] = reader_.ReadLuns(t);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(luns.size(), 1u);

  model_.ClearLog();
  const core::Target absent = contract::MakeTarget("iqn.2020-01.io.orvane:absent");
  // Those that look first write nothing; the others answer the kernel's "absent" as success.
  EXPECT_EQ(driver_.DeleteLunView(t, kIni, 7), nullptr);
  EXPECT_EQ(driver_.DelAclForTarget(t, "iqn.1994-05.com.example:other"), nullptr);
  EXPECT_EQ(driver_.DetachNonLocalLun(absent, contract::MakeLun(3, core::TPGName(1))), nullptr);
  EXPECT_EQ(driver_.DetachLun(absent, contract::MakeLun(5)), nullptr);
  // Needs no WithClock: a missing target returns before the session wait.
  EXPECT_EQ(driver_.DeleteTarget(absent, {}), nullptr);
  EXPECT_THAT(Writes(), IsEmpty());
  // From here on a del_target_attribute command is sent, and it is Report::AllButNotExist that
  // turns the kernel's answer into success.
  EXPECT_EQ(driver_.DeleteTargetPortal(t, core::Portal{"10.9.9.9", 3260}), nullptr);
  EXPECT_EQ(driver_.DeleteTargetUser(t, contract::MakeUser("nobody", "x")), nullptr);
}

// A target made again as it is, and enabled again, writes nothing; a changed port id is written,
// and switching a target off always writes.
TEST_F(SCSTTargets, ATargetAsItIsIsNotWrittenAgain) {
  const core::Target t = contract::MakeTarget(kIQN, 8);
  ASSERT_EQ(driver_.CreateTarget(t), nullptr);
  ASSERT_EQ(driver_.SetTargetEnabled(t, true), nullptr);
  model_.ClearLog();
  ASSERT_EQ(driver_.CreateTarget(t), nullptr);
  ASSERT_EQ(driver_.SetTargetEnabled(t, true), nullptr);
  EXPECT_THAT(Writes(), IsEmpty());
  const std::string root = std::string("targets/iscsi/") + kIQN + "/";
  ASSERT_EQ(driver_.CreateTarget(contract::MakeTarget(kIQN, 9)), nullptr);
  // Only the id differs, 9 against the stored 8, so neither add_target nor any other attribute is
  // written.
  EXPECT_THAT(Writes(), ElementsAre(root + "rel_tgt_id < 9"));
  model_.ClearLog();
  // Disabling closes sessions and so sleeps at least once per call, even with none open.
  WithClock([&] {
    ASSERT_EQ(driver_.SetTargetEnabled(t, false), nullptr);
    ASSERT_EQ(driver_.SetTargetEnabled(t, false), nullptr);
  });
  // Two identical writes show that the current value is not consulted. There is no force_close
  // among them because the target has no sessions.
  EXPECT_THAT(Writes(), ElementsAre(root + "enabled < 0", root + "enabled < 0"));
}

TEST_F(SCSTTargets, DeleteTargetClosesSessionsWithinItsBound) {
  Build();
  const core::Target t = contract::MakeTarget();
  ASSERT_EQ(driver_.SetTargetEnabled(t, true), nullptr);
  base::Error err;
  // One wait in the close that disabling does and one in DeleteTarget's own close; each finds the
  // directory empty at its first look.
  EXPECT_EQ(WithClock([&] { err = driver_.DeleteTarget(t, {}); }), 2);
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(Exists(std::string("targets/iscsi/") + kIQN));

  // A session that never goes: about 30 s for each of the two closes, then the target stays,
  // disabled.
  ASSERT_EQ(driver_.CreateTarget(t), nullptr);
  ASSERT_EQ(driver_.SetTargetEnabled(t, true), nullptr);
  // A sticky session survives force_close, which drives both closes into their timeout.
  ASSERT_TRUE(model_.AddSession({.target = kIQN, .initiator = kIni, .sticky = true}));
  const auto start = clock_.Now();
  WithClock([&] { err = driver_.DeleteTarget(t, {}); });
  // The error is the one from the second close; the first is ignored by SetTargetEnabled.
  EXPECT_EQ(base::ErrText(err),
            std::string("Can't close sessions for target ") + kIQN + ": timeout!");
  // Two timeouts of 30 s make the lower bound of 60 s; the extra second allows for polls that run
  // past the timeout.
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(60));
  EXPECT_LE(clock_.Now() - start, std::chrono::seconds(61));
  EXPECT_TRUE(Exists(std::string("targets/iscsi/") + kIQN));
  // The model is read directly, without ReadValue, so the text still has its marker line.
  EXPECT_EQ(Read(std::string("targets/iscsi/") + kIQN + "/enabled"), "0\n[key]\n");

  // A session that goes on its close.
  ASSERT_TRUE(model_.DelSession("iscsi", kIQN, kIni));
  ASSERT_TRUE(model_.AddSession({.target = kIQN, .initiator = kIni, .ip = "10.0.0.9"}));
  WithClock([&] { err = driver_.DeleteTarget(t, {}); });
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(Exists(std::string("targets/iscsi/") + kIQN));
}

TEST_F(SCSTTargets, WhatEachOperationWrites) {
  core::Target redirect =
      contract::MakeTarget("iqn.2014-06.io.orvane.proxy.abc:00000000000000ff-1", 12);
  redirect.Redirect = true;
  ASSERT_EQ(driver_.CreateTarget(redirect), nullptr);
  // The order counts: attributes can be set only once add_target has made the directory. The blank
  // after the name is part of the command.
  EXPECT_THAT(Writes(), ElementsAre("targets/iscsi/mgmt < add_target " + redirect.WWN + " ",
                                    "targets/iscsi/" + redirect.WWN + "/rel_tgt_id < 12",
                                    "targets/iscsi/" + redirect.WWN + "/forwarding < 1"));
  Build();
  model_.ClearLog();
  ASSERT_EQ(driver_.AddLunView(contract::MakeTarget(), kIni, kVol, 3, 0), nullptr);
  // The 3 in the call does not appear: the command has only the volume and the mapped number 0.
  EXPECT_THAT(Writes(), ElementsAre(std::string("targets/iscsi/") + kIQN + "/ini_groups/" + kIni +
                                    "/luns/mgmt < add " + kVol + " 0"));

  // An existing iSCSI target gets its port id again.
  model_.ClearLog();
  ASSERT_EQ(driver_.CreateTarget(contract::MakeTarget(kIQN, 8)), nullptr);
  // Build made this target with another port id, so the id is written but no add_target is sent.
  EXPECT_THAT(Writes(), ElementsAre(std::string("targets/iscsi/") + kIQN + "/rel_tgt_id < 8"));

  ASSERT_EQ(driver_.RegisterSCSIDisk("3:0:0:1"), nullptr);
  // The second registration has to fail, as Report::Any hides nothing; the same goes for the
  // second removal below.
  EXPECT_THAT(base::ErrText(driver_.RegisterSCSIDisk("3:0:0:1")),
              HasSubstr("Can't add device 3:0:0:1"));
  ASSERT_EQ(driver_.UnregisterSCSIDisk("3:0:0:1"), nullptr);
  EXPECT_THAT(base::ErrText(driver_.UnregisterSCSIDisk("3:0:0:1")),
              HasSubstr("Can't delete device 3:0:0:1"));
}

TEST_F(SCSTTargets, FibreChannelAndFCoE) {
  const core::Target fc = contract::MakeTarget("naa.2100001b32a1b2c3", 4, "FC");
  // The port is not in the model yet, and the driver does not try to create it.
  EXPECT_EQ(base::ErrText(driver_.CreateTarget(fc)),
            "Can't create target. FC target naa.2100001b32a1b2c3 doesn't exists");
  // The model is given the sysfs form with colons, the driver the naa. form; the path in the
  // expected write shows the conversion between them.
  ASSERT_TRUE(model_.AddFCTarget("21:00:00:1b:32:a1:b2:c3"));
  model_.ClearLog();
  ASSERT_EQ(driver_.CreateTarget(fc), nullptr);
  ASSERT_EQ(driver_.AddTargetPortal(fc, core::Portal{"10.0.0.1", 3260}), nullptr);
  ASSERT_EQ(driver_.AddTargetUser(fc, contract::MakeUser("joe", kPassword)), nullptr);
  // The portal and user calls succeeded but left no trace: for FC they end before a command is
  // built.
  EXPECT_THAT(Writes(), ElementsAre("targets/qla2x00t/21:00:00:1b:32:a1:b2:c3/rel_tgt_id < 4"));
  int waits = WithClock([&] { EXPECT_EQ(driver_.DeleteTarget(fc, {}), nullptr); });
  // The same two closes as for iSCSI; FC differs only after them, where the deletion is left out.
  EXPECT_EQ(waits, 2);
  EXPECT_TRUE(Exists("targets/qla2x00t/21:00:00:1b:32:a1:b2:c3"));  // stays, disabled

  model_.ClearLog();
  const core::Target fcoe = contract::MakeTarget("naa.2100001b32a1b2c3", 4, "FCoE");
  // The calls in the list all run before the first check. Each must refuse the fabric before it
  // builds a path, since FCoE has no driver directory.
  for (const base::Error& err :
       {driver_.CreateTarget(fcoe), driver_.AddTargetPortal(fcoe, core::Portal{"10.0.0.1", 1}),
        driver_.AddTargetUser(fcoe, contract::MakeUser("joe", "x")),
        driver_.SetTargetEnabled(fcoe, true), driver_.AttachLun(fcoe, contract::MakeLun(0))}) {
    EXPECT_EQ(base::ErrText(err), "Unsupported fabric: FCoE");
  }
  // The reader gives the same refusal as the driver.
  EXPECT_EQ(base::ErrText(reader_.ReadLuns(fcoe).err), "Unsupported fabric: FCoE");
  EXPECT_THAT(Writes(), IsEmpty());
}

// A write the kernel refuses reaches the caller: an FC port that stays enabled after its group
// is gone, or a pass-through disk the kernel never took, must not pass for done.
TEST_F(SCSTTargets, RefusedWritesAreReported) {
  const core::Target fc = contract::MakeTarget("naa.2100001b32a1b2c3", 4, "FC");
  ASSERT_TRUE(model_.AddFCTarget("21:00:00:1b:32:a1:b2:c3"));
  ASSERT_EQ(driver_.CreateTarget(fc), nullptr);
  ASSERT_EQ(driver_.SetTargetEnabled(fc, true), nullptr);
  // Registered in advance so that the third case has a disk to remove.
  ASSERT_EQ(driver_.RegisterSCSIDisk("3:0:0:2"), nullptr);
  struct Case {
    const char* name;
    std::string fail;  // the write the kernel refuses
    std::function<base::Error()> op;
    const char* want;
  };
  const Case cases[] = {
      {"FC port disable", "targets/qla2x00t/21:00:00:1b:32:a1:b2:c3/enabled",
       [&] { return driver_.DeleteTarget(fc, {}); }, "Can't enable target naa.2100001b32a1b2c3"},
      {"disk registration", "add_device 3:0:0:1",
       [&] { return driver_.RegisterSCSIDisk("3:0:0:1"); }, "Can't add device 3:0:0:1"},
      {"disk unregistration", "del_device 3:0:0:2",
       [&] { return driver_.UnregisterSCSIDisk("3:0:0:2"); }, "Can't delete device 3:0:0:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.Fail(c.fail, EIO, 1);
    base::Error err;
    // Only the FC case waits for sessions; the disk cases simply end without a wait.
    WithClock([&] { err = c.op(); });
    EXPECT_THAT(base::ErrText(err), HasSubstr(c.want));
  }
  // The state agrees with the errors: the port is still enabled, the first disk was never added
  // and the second is still there.
  EXPECT_EQ(Read("targets/qla2x00t/21:00:00:1b:32:a1:b2:c3/enabled"), "1\n[key]\n");
  EXPECT_FALSE(Exists("devices/3:0:0:1"));
  EXPECT_TRUE(Exists("devices/3:0:0:2"));
}

// A group's account (sealed) and a redirect target's user (a plain secret) alike.
TEST_F(SCSTTargets, ThePasswordReachesOnlyTheKernel) {
  using Add = std::function<base::Error(SCST&, const std::string& user)>;
  // Both ways of adding a user end in targetAttribute but get the secret differently, so each is
  // run through the same checks.
  const std::pair<const char*, Add> adds[] = {
      {"sealed account",
       [](SCST& d, const std::string& user) {
         return d.AddTargetUser(contract::MakeTarget(), contract::MakeUser(user, kPassword));
       }},
      {"plain secret",
       [](SCST& d, const std::string& user) {
         return d.AddIncomingUser(contract::MakeTarget(), user, kPassword);
       }},
  };
  for (const auto& [name, add] : adds) {
    SCOPED_TRACE(name);
    // Built anew in each turn because the model is reset at the end of the last one.
    Build();
    capture_->Clear();
    ASSERT_EQ(add(driver_, "joe"), nullptr);
    // A failing add: the error does not carry the password either.
    model_.Fail("add_target_attribute", EIO, 1);
    const base::Error err = add(driver_, "ann");
    // The message names the user, so the failure can be placed without the secret.
    EXPECT_THAT(base::ErrText(err), HasSubstr("Can't add IncomingUser=ann for target"));
    EXPECT_THAT(base::ErrText(err), Not(HasSubstr(kPassword)));
    // Shows that the command was traced at all; without this, the check that the password is
    // missing would also pass on an empty log.
    EXPECT_THAT(capture_->Text(),
                HasSubstr("add_target_attribute " + std::string(kIQN) + " IncomingUser joe"));
    EXPECT_THAT(capture_->Text(), Not(HasSubstr(kPassword)));
    for (const auto& w : Writes()) EXPECT_THAT(w, Not(HasSubstr(kPassword)));
    // The counterpart of the checks above: the kernel did get the password, as the second field
    // after the user name.
    EXPECT_EQ(Read(std::string("targets/iscsi/") + kIQN + "/IncomingUser"),
              std::string("joe ") + kPassword + "\n[key]\n");
    model_.Reset();
  }
}

TEST_F(SCSTTargets, UnsafeNamesAndPasswordsAreRefusedBeforeAnyWrite) {
  Build();
  model_.ClearLog();
  const core::Target t = contract::MakeTarget();
  core::Initiator dots;
  // As a path component this would lead out of the ini_groups directory.
  dots.WWN = "../x";
  for (const base::Error& err : {
           // Each call breaks a name or password rule: a blank that would shift the fields of the
           // command, a line end that would start another one, a trailing blank, a slash, or ".."
           // as a component.
           driver_.AddTargetUser(t, contract::MakeUser("jo e", "pw")),
           driver_.AddTargetUser(t, contract::MakeUser("joe", "pw\nadd_target x")),
           driver_.AddTargetUser(t, contract::MakeUser("joe", "two words")),
           driver_.AddTargetPortal(t, core::Portal{"10.0.0.1 x", 3260}),
           driver_.AddAclForTarget(t, dots),
           driver_.CreateTarget(contract::MakeTarget("iqn.a:b/../c")),
           driver_.RegisterSCSIDisk("3:0:0:1 "),
           driver_.AttachLun(t, contract::MakeLun(0, core::TPGName(0), "..")),
       }) {
    EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::InvParams) << base::ErrText(err);
    // The refused password must not be quoted in the error either.
    EXPECT_THAT(base::ErrText(err), Not(HasSubstr("add_target x")));
  }
  // All calls ran before the loop, so this covers every one of them, including those whose names
  // are checked only after the target.
  EXPECT_THAT(Writes(), IsEmpty());
}

// What the driver applied comes back through the reader, up to what the kernel cannot keep
// (every portal at 3260, passwords sealed anew).
TEST_F(SCSTTargets, RoundTrip) {
  Build();
  const core::Target t = contract::MakeTarget();
  // A second volume makes it visible if LUNs or views of different volumes get mixed up.
  core::Volume second = contract::MakeVolume("/dev/zero", "1b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8");
  ASSERT_EQ(driver_.CreateBackingStore(second, core::ImplicitAA, 0), nullptr);
  ASSERT_EQ(driver_.AttachLun(t, contract::MakeLun(0, core::TPGName(0), second.VolumeID)), nullptr);
  ASSERT_EQ(driver_.AddLunView(t, kIni, kVol, 3, 0), nullptr);
  // Target LUN 0 is seen as 1 and LUN 3 as 0, so the two numberings can't be confused unnoticed.
  ASSERT_EQ(driver_.AddLunView(t, kIni, second.VolumeID, 0, 1), nullptr);
  // A port other than 3260, to show below that it is not kept.
  ASSERT_EQ(driver_.AddTargetPortal(t, core::Portal{"10.0.0.1", 3261}), nullptr);
  ASSERT_EQ(driver_.AddTargetUser(t, contract::MakeUser("joe", kPassword)), nullptr);
  const core::Target peer = contract::MakeTarget("naa.2100001b32a1b2c3", 9, "FC");
  // An FC peer on an iSCSI setup: the reader has to work out the fabric and the name from the
  // entry in the group alone.
  ASSERT_EQ(driver_.AttachNonLocalLun(peer, contract::MakeLun(3, core::TPGName(1))), nullptr);
  ASSERT_EQ(driver_.BlockDevice(kVol), nullptr);
  ASSERT_TRUE(
      model_.AddSession({.target = kIQN, .initiator = kIni, .ip = "10.0.0.7", .luns = {0}}));

  auto acls = reader_.ReadACLs(t);
  ASSERT_EQ(acls.err, nullptr);
  ASSERT_EQ(acls.value.count(kIni), 1u);
  // The pairs are target LUN to mapped LUN, the reverse of the command, which has only the volume
  // and the mapped number. The reader finds the target LUN again from the volume.
  EXPECT_THAT(acls.value.at(kIni).Views, UnorderedElementsAre(Pair(3, 0), Pair(0, 1)));

  auto luns = reader_.ReadLuns(t);
  ASSERT_EQ(luns.err, nullptr);
  ASSERT_EQ(luns.value.size(), 2u);
  // LUN 3 was attached first, so this order comes from the number and not from the time of
  // attaching.
  EXPECT_EQ(luns.value[0].Id, 0);
  EXPECT_EQ(luns.value[0].VolumeID, second.VolumeID);
  EXPECT_EQ(luns.value[1].Id, 3);

  auto portals = reader_.ReadPortals(t);
  ASSERT_EQ(portals.err, nullptr);
  EXPECT_THAT(portals.value, ElementsAre(core::Portal{"10.0.0.1", 3260}));

  auto users = reader_.ReadUsers(t);
  ASSERT_EQ(users.err, nullptr);
  ASSERT_EQ(users.value.count("joe"), 1u);
  // Compared through GetPassword, because the reader seals the password anew and the sealed forms
  // need not match.
  EXPECT_EQ(users.value.at("joe").GetPassword().value, kPassword);

  auto sessions = reader_.ReadSessions(t);
  ASSERT_EQ(sessions.err, nullptr);
  ASSERT_EQ(sessions.value.size(), 1u);
  EXPECT_EQ(sessions.value[0].WWN, kIni);
  EXPECT_EQ(sessions.value[0].Addr, "10.0.0.7");
  EXPECT_EQ(sessions.value[0].Target, kIQN);

  auto targets = reader_.ReadTargets();
  ASSERT_EQ(targets.err, nullptr);
  // The peer is only a port group entry, so it is not listed as a target.
  ASSERT_EQ(targets.value.size(), 1u);
  EXPECT_EQ(targets.value[0].WWN, kIQN);
  EXPECT_EQ(targets.value[0].RTPI, 7);
  EXPECT_FALSE(targets.value[0].Redirect);

  auto vols = reader_.ReadVolumes();
  ASSERT_EQ(vols.err, nullptr);
  ASSERT_EQ(vols.value.size(), 2u);
  const core::Volume& v = vols.value.at(kVol);
  EXPECT_EQ(v.Dev, "/dev/null");
  const auto& g0 = v.TPGS.at(core::TPGName(0));
  EXPECT_EQ(g0.Id, 1);
  EXPECT_TRUE(g0.Preferred);
  EXPECT_EQ(g0.AccessState, core::ActiveOptimized);
  // The entry came from AttachLun in Build; its port id 7 is that of the target itself.
  ASSERT_EQ(g0.Targets.count(kIQN), 1u);
  EXPECT_EQ(g0.Targets.at(kIQN).RTPI, 7);
  EXPECT_EQ(g0.Targets.at(kIQN).Fabric, core::FabricISCSI);
  const auto& g1 = v.TPGS.at(core::TPGName(1));
  EXPECT_EQ(g1.AccessState, core::Standby);
  // Entered under the colon form and read back as naa., so the name conversion works in both
  // directions.
  ASSERT_EQ(g1.Targets.count("naa.2100001b32a1b2c3"), 1u);
  EXPECT_EQ(g1.Targets.at("naa.2100001b32a1b2c3").RTPI, 9);
  EXPECT_EQ(g1.Targets.at("naa.2100001b32a1b2c3").Fabric, core::FabricFC);
  EXPECT_EQ(reader_.ReadVolumeBlocks(kVol).value, 1);

  // Undone in the order the monitor removes a target, nothing of it stays.
  ASSERT_EQ(driver_.DelAclForTarget(t, kIni), nullptr);
  ASSERT_EQ(driver_.DetachLun(t, contract::MakeLun(3)), nullptr);
  ASSERT_EQ(driver_.DetachLun(t, contract::MakeLun(0, core::TPGName(0), second.VolumeID)), nullptr);
  // DetachLun must also clear the port group; the deletion of the target, still to come, can't be
  // what emptied it.
  EXPECT_TRUE(reader_.ReadDeviceTPGS(kVol).value.at(core::TPGName(0)).Targets.empty());
  // The session added above is still open, so the delete has to close it, and the waits need the
  // fake clock moved on.
  WithClock([&] { EXPECT_EQ(driver_.DeleteTarget(t, {}), nullptr); });
  EXPECT_THAT(reader_.ReadTargets().value, IsEmpty());
}

}  // namespace
}  // namespace scst
