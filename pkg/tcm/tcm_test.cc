/*
 * Drives the TCM driver through a ShellLIO harness and judges an operation by what it leaves
 * behind: the argument vectors recorded by the tap, the values in the harness's tree, the returned
 * error and the log. The fixture owns one harness at a time, and tests that walk through
 * independent cases replace it between them. The main table runs a setup, clears the recorded
 * calls and only then runs the operation, so the expected commands belong to the operation alone.
 * Further tests make shell commands or tree writes fail, to tell apart what is undone, what is
 * only logged and what reaches the caller.
 */
#include "pkg/tcm/tcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runner.h"
#include "pkg/core/errors.h"
#include "pkg/core/node.h"
#include "pkg/core/settings.h"
#include "pkg/core/testing/targeter_contract.h"
#include "pkg/tcm/shell_testing.h"

namespace tcm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace contract = core::contract;
using Argv = base::Argv;
using Calls = std::vector<Argv>;

constexpr char kVol[] = "0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8";
constexpr char kIQN[] = "iqn.2020-01.io.orvane:tgt";
constexpr char kIni[] = "iqn.1994-05.com.example:host1";
constexpr char kFC[] = "naa.5001405abcdef012";
// One object has two spellings here: the shell path ends in tpg1 and is what the expected commands
// name, while the tree path ends in tpgt_1 and is what Value and Exists read.
const std::string kTpg = std::string("/iscsi/") + kIQN + "/tpg1";
const std::string kTree = std::string("iscsi/") + kIQN + "/tpgt_1";
// Built from kTpg, so it has to stay below it: these strings are initialised at run time, in the
// order they are defined.
const std::string kAcl = kTpg + "/acls/" + kIni;
const std::string kBs = std::string("/backstores/block/") + kVol;
// The checks count on iblock_0, the number that the first backstore of a fresh harness gets. A
// test that makes a second backstore cannot reuse this path for it.
const std::string kBsTree = std::string("core/iblock_0/") + kVol;

class TCMTest : public ::testing::Test {
 public:
  // The settings are global to the process, so the sealing key has to be in place before a test
  // handles passwords, and TearDown installs defaults again to keep it from the next test.
  void SetUp() override {
    core::Settings s;
    s.ChapSealingKey = std::string(64, 'c');
    core::InstallSettings(s);
  }
  void TearDown() override { core::InstallSettings(core::Settings{}); }

  // Looks the driver up on every call, because tests replace lio_ midway. A reference kept across
  // such a replacement would dangle.
  TCM& T() { return lio_->driver(); }
  // Init, a backstore and the target with LUN 3 bound to port group 0.
  void Build() {
    // The backstore and the target come before the LUN, which joins the two. A failed ASSERT
    // returns from Build alone, not from the test that called it.
    ASSERT_EQ(T().Init("00000000000000ff"), nullptr);
    ASSERT_EQ(T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0),
              nullptr);
    ASSERT_EQ(T().CreateTarget(contract::MakeTarget()), nullptr);
    ASSERT_EQ(T().AttachLun(contract::MakeTarget(), contract::MakeLun(3)), nullptr);
  }
  core::Initiator Ini() {
    core::Initiator ini;
    ini.WWN = kIni;
    return ini;
  }

  // Built with the fixture, hence before SetUp installs the settings. Assigning a new harness
  // drops the old one with its tree, recorded calls, log and faults.
  std::unique_ptr<testing::ShellLIO> lio_ = std::make_unique<testing::ShellLIO>();
};

TEST_F(TCMTest, OperationsRunTheirCommandsAndChangeTheTree) {
  // One operation and its proof. A null setup means a bare harness, want is compared in full and
  // in order, so an extra or swapped command fails the row, and a null effect means that nothing
  // in the tree is looked at.
  struct Row {
    std::string name;
    std::function<void(TCMTest&)> setup;
    std::function<base::Error(TCMTest&)> op;
    Calls want;
    std::function<void(testing::ShellLIO&)> effect;
  };
  // The lambdas in the table capture tgt and lun3 by reference, so both must be declared ahead of
  // it and outlive the loop.
  const core::Target tgt = contract::MakeTarget();
  const std::string lun3 = kTree + "/lun/lun_3";
  const Row rows[] = {
      {"Init",
       nullptr,
       [](TCMTest& t) { return t.T().Init("00000000000000ff"); },
       {{"set", "global", "auto_add_default_portal=false", "auto_enable_tpgt=false",
         "auto_save_on_exit=false", "auto_cd_after_create=false",
         "logfile=/var/log/orvane/targetcli.log"},
        {"/iscsi", "set", "discovery_auth", "enable=0"}},
       [](testing::ShellLIO& l) {
         EXPECT_EQ(l.Value("iscsi/discovery_auth/enforce_discovery_auth"), "0");
       }},
      {"SetLogLevel",
       nullptr,
       [](TCMTest& t) { return t.T().SetLogLevel("debug"); },
       {{"set", "global", "loglevel_file=debug"}},
       nullptr},
      // Without Init the shell adds the default portal; the driver takes it away again.
      {"CreateTarget of a new iSCSI target",
       nullptr,
       [&](TCMTest& t) { return t.T().CreateTarget(tgt); },
       {{"/iscsi", "create", kIQN},
        {kTpg, "set", "attribute", "demo_mode_write_protect=0"},
        {kTpg + "/portals", "delete", "0.0.0.0", "3260"},
        {kTpg, "ls"},
        {kTpg, "enable"}},
       [](testing::ShellLIO& l) {
         EXPECT_EQ(l.Value(kTree + "/enable"), "1");
         EXPECT_EQ(l.Value(kTree + "/attrib/demo_mode_write_protect"), "0");
         EXPECT_FALSE(l.Exists(kTree + "/np/0.0.0.0:3260"));
       }},
      {"CreateTarget of an existing target leaves it as it is",
       [&](TCMTest& t) {
         // Leaves the target in a state that a full creation would overwrite: disabled, and with
         // the default portal present. If the second CreateTarget went past the create command, it
         // would enable the target and delete that portal, and both checks below would fail.
         ASSERT_EQ(t.T().CreateTarget(tgt), nullptr);
         ASSERT_EQ(t.T().SetTargetEnabled(tgt, false), nullptr);
         ASSERT_EQ(t.T().AddTargetPortal(tgt, core::Portal{"0.0.0.0", 3260}), nullptr);
       },
       [&](TCMTest& t) { return t.T().CreateTarget(tgt); },
       {{"/iscsi", "create", kIQN}},
       [](testing::ShellLIO& l) {
         EXPECT_EQ(l.Value(kTree + "/enable"), "0");
         EXPECT_TRUE(l.Exists(kTree + "/np/0.0.0.0:3260"));
       }},
      {"CreateTarget of an FC target only creates it",
       [](TCMTest& t) { t.lio_->Write("/sys/module/qla2xxx/parameters/qlini_mode", "disabled\n"); },
       [](TCMTest& t) { return t.T().CreateTarget(contract::MakeTarget(kFC, 7, "FC")); },
       {{"/qla2xxx", "create", kFC}},
       [](testing::ShellLIO& l) {
         // The shell takes the port name as naa. and sixteen hex digits, the tree lists the same
         // digits in pairs: naa.5001405abcdef012 is found as 50:01:40:5a:bc:de:f0:12.
         EXPECT_TRUE(l.Exists("qla2xxx/50:01:40:5a:bc:de:f0:12/tpgt_1"));
       }},
      {"CreateBackingStore",
       [](TCMTest& t) { ASSERT_EQ(t.T().Init("00000000000000ff"), nullptr); },
       [](TCMTest& t) {
         // Two port groups are expected, each by a create and a set of its state. The tag is one
         // above the number in the name, so orvane_tpg_0 has tag 1 and orvane_tpg_1 has tag 2.
         return t.T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0);
       },
       {{"/backstores/block", "create", std::string("name=") + kVol, "dev=/dev/null",
         "wwn=0123456789abcdef"},
        {kBs + "/alua", "create", "name=orvane_tpg_0", "tag=1"},
        {kBs + "/alua/orvane_tpg_0", "set", "alua", "alua_access_state=0"},
        {kBs + "/alua", "create", "name=orvane_tpg_1", "tag=2"},
        {kBs + "/alua/orvane_tpg_1", "set", "alua", "alua_access_state=2"}},
       [](testing::ShellLIO& l) {
         // None of the expected shell commands carries the helper, the blkio group, the preferred
         // bits or the supported states, so these checks show that the driver writes them to the
         // tree itself.
         EXPECT_EQ(l.Value(kBsTree + "/alua_user_helper"), kAluaHelper);
         EXPECT_EQ(l.Value(kBsTree + "/param/blkio_cgroup"), "1");
         EXPECT_EQ(l.Value(kBsTree + "/alua/orvane_tpg_0/preferred"), "1");
         EXPECT_EQ(l.Value(kBsTree + "/alua/orvane_tpg_1/preferred"), "0");
         for (const char* g : {"orvane_tpg_0", "orvane_tpg_1"}) {
           const std::string dir = kBsTree + "/alua/" + g + "/";
           // In ALUA, state 0 is active/optimized and state 2 is standby, the two states these
           // groups are created in. Standby therefore stays supported, while non-optimized and
           // unavailable are switched off.
           EXPECT_EQ(l.Value(dir + "alua_support_active_nonoptimized"), "0");
           EXPECT_EQ(l.Value(dir + "alua_support_unavailable"), "0");
           EXPECT_EQ(l.Value(dir + "alua_support_standby"), "1");
         }
         // Unlike the values above, this one arrives through the shell, from the command that sets
         // alua_access_state=2.
         EXPECT_EQ(l.Value(kBsTree + "/alua/orvane_tpg_1/alua_access_state"), "2");
       }},
      {"AttachLun",
       [&](TCMTest& t) {
         // The LUN command names the backstore by its path and runs below the target's luns, so
         // both objects have to exist before the operation.
         ASSERT_EQ(t.T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0),
                   nullptr);
         ASSERT_EQ(t.T().CreateTarget(tgt), nullptr);
       },
       [&](TCMTest& t) { return t.T().AttachLun(tgt, contract::MakeLun(3)); },
       {{kTpg + "/luns", "create", kBs, "lun3", "false"},
        {kTpg + "/luns/lun3", "set", "alua", "alua_tg_pt_gp_name=orvane_tpg_0"}},
       [&](testing::ShellLIO& l) {
         // The binding comes from the second shell command. The three histogram files appear in no
         // command: the driver fills them in the tree, all with the same bounds.
         EXPECT_EQ(l.Value(lun3 + "/alua_tg_pt_gp"), "orvane_tpg_0");
         for (const char* h : {"write_hist", "read_hist", "sync_hist"}) {
           EXPECT_EQ(l.Value(lun3 + "/statistics/scsi_tgt_port/" + h), core::GetHistogramItems());
         }
       }},
      {"AddLunView",
       [&](TCMTest& t) {
         t.Build();
         ASSERT_EQ(t.T().AddAclForTarget(tgt, t.Ini()), nullptr);
       },
       [&](TCMTest& t) { return t.T().AddLunView(tgt, kIni, kVol, 3, 0); },
       {{kAcl + "/mapped_lun0", "ls"}, {kAcl, "create", "0", "3"}},
       [](testing::ShellLIO& l) {
         // The driver is given the LUN first and the view number second, 3 and 0, but the shell
         // wants them the other way round, as create 0 3. The tree then has lun_0 pointing at LUN
         // 3; swapped arguments would show up here.
         EXPECT_EQ(l.Value(kTree + "/acls/" + kIni + "/lun_0/tpg_lun"), "3");
       }},
      {"SetTargetAuth",
       [&](TCMTest& t) { ASSERT_EQ(t.T().CreateTarget(tgt), nullptr); },
       [&](TCMTest& t) { return t.T().SetTargetAuth(tgt, true, false); },
       {{kTpg, "set", "attribute", "authentication=1"},
        {kTpg, "set", "attribute", "generate_node_acls=1"}},
       [](testing::ShellLIO& l) {
         // The arguments are true and false, yet both attributes end up as 1, so the call is not a
         // plain copy of one flag into each attribute.
         EXPECT_EQ(l.Value(kTree + "/attrib/authentication"), "1");
         EXPECT_EQ(l.Value(kTree + "/attrib/generate_node_acls"), "1");
       }},
      {"DeleteTarget detaches the given LUNs first, also when one is gone",
       [](TCMTest& t) { t.Build(); },
       [&](TCMTest& t) {
         // LUN 5 was never attached and is listed first on purpose for this case: its look finds
         // nothing and no delete follows, but the loop must still go on to LUN 3 and then to the
         // target.
         return t.T().DeleteTarget(tgt, {contract::MakeLun(5), contract::MakeLun(3)});
       },
       {{std::string("/iscsi/") + kIQN, "ls"},
        {kTpg + "/luns/lun5", "ls"},
        {kTpg + "/luns/lun3", "ls"},
        {kTpg + "/luns", "delete", "lun3"},
        {"/iscsi", "delete", kIQN}},
       [](testing::ShellLIO& l) { EXPECT_FALSE(l.Exists(std::string("iscsi/") + kIQN)); }},
      {"RemoveBackingStore",
       [](TCMTest& t) {
         ASSERT_EQ(t.T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0),
                   nullptr);
       },
       [](TCMTest& t) { return t.T().RemoveBackingStore(contract::MakeVolume("/dev/null")); },
       {{kBs, "ls"}, {"/backstores/block", "delete", kVol}},
       [](testing::ShellLIO& l) { EXPECT_FALSE(l.Exists("core/iblock_0")); }},
      {"SetVolumePreferredBit writes configfs only",
       [](TCMTest& t) {
         ASSERT_EQ(t.T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0),
                   nullptr);
       },
       [](TCMTest& t) {
         // Group 1 is the one to change, because creation leaves its preferred bit at 0 and that
         // of group 0 at 1. Setting the bit on group 0 would prove nothing.
         core::TargetPortGroup g;
         g.Name = core::TPGName(1);
         g.Preferred = true;
         return t.T().SetVolumePreferredBit(kVol, g);
       },
       {},
       [](testing::ShellLIO& l) {
         EXPECT_EQ(l.Value(kBsTree + "/alua/orvane_tpg_1/preferred"), "1");
       }},
      {"FC targets need no portals, users or enabling",
       nullptr,
       [](TCMTest& t) {
         const core::Target fc = contract::MakeTarget(kFC, 7, "FC");
         // The braced list is evaluated in full before the loop starts, so all four calls run even
         // if the first one fails; the loop then returns the first error.
         for (auto err : {t.T().AddTargetPortal(fc, core::Portal{"10.0.0.1", 3260}),
                          t.T().DeleteTargetPortal(fc, core::Portal{"10.0.0.1", 3260}),
                          t.T().AddTargetUser(fc, contract::MakeUser("alice", "pw")),
                          t.T().SetAclForTarget(fc, t.Ini())}) {
           if (err) return err;
         }
         return t.T().SetTargetEnabled(fc, true);
       },
       {},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows reuse the same target, volume and LUN, so each needs its own harness. On a shared
    // one a create would meet the object of an earlier row.
    lio_ = std::make_unique<testing::ShellLIO>();
    if (row.setup) row.setup(*this);
    // A failed ASSERT inside setup only leaves the lambda. Without this check the operation would
    // run on a half-built harness and report misleading differences.
    if (HasFatalFailure()) return;
    // Drops the commands of setup, which want does not list.
    lio_->tap().Clear();
    const base::Error err = row.op(*this);
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(lio_->tap().Calls(), row.want);
    if (row.effect) row.effect(*lio_);
  }
}

TEST_F(TCMTest, FailedStepsAreUndone) {
  const core::Target tgt = contract::MakeTarget();
  {
    SCOPED_TRACE("a backstore whose helper attribute fails is removed again");
    // This fault hits a write to the tree, not a shell command: the backstore itself has been
    // created by then, so there is something to undo.
    lio_->tree().FailWrites("alua_user_helper");
    const base::Error err =
        T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0);
    EXPECT_THAT(base::ErrText(err), HasSubstr("alua_user_helper"));
    // The errno of the refused write has to survive the wrapping that adds the attribute's name to
    // the text.
    EXPECT_EQ(base::ErrnoOf(err), EACCES);
    EXPECT_FALSE(lio_->Exists("core/iblock_0"));
    EXPECT_THAT(lio_->tap().Calls().back(), ElementsAre("/backstores/block", "delete", kVol));
    EXPECT_THAT(lio_->LogText(), HasSubstr("Unable to set alua_user_helper"));
  }
  {
    SCOPED_TRACE("a failed port group removes the backstore and fails");
    lio_ = std::make_unique<testing::ShellLIO>();
    // Matching on tag=2 lets the first port group succeed, so the failure comes with one group
    // already in place. No exit status is given here, and the run then ends with 1, as checked
    // below.
    lio_->Faults(R"({"match":"tag=2","action":"fail","stderr":"targetcli: no"})");
    const base::Error err =
        T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0);
    EXPECT_EQ(base::ExitStatusOf(err), 1);
    EXPECT_FALSE(lio_->Exists("core/iblock_0"));
    EXPECT_THAT(lio_->LogText(), HasSubstr("Failed to create TPG for volume"));
  }
  {
    SCOPED_TRACE("a LUN whose binding fails is deleted, and no statistics file is written");
    lio_ = std::make_unique<testing::ShellLIO>();
    ASSERT_EQ(T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0),
              nullptr);
    ASSERT_EQ(T().CreateTarget(tgt), nullptr);
    // Only the command that binds the LUN to its port group contains this text, so the LUN is
    // created first and its removal can be observed. The unusual status 4 shows that the caller
    // gets the error of the binding, not that of the cleanup.
    lio_->Faults(R"({"match":"alua_tg_pt_gp_name","action":"fail","exit":4})");
    lio_->tap().Clear();
    // Counted after setup, since creating the backstore writes to the tree as well. An equal count
    // afterwards means that AttachLun stopped before the histogram files.
    const size_t writes = lio_->tree().Written().size();
    const base::Error err = T().AttachLun(tgt, contract::MakeLun(3));
    EXPECT_EQ(base::ExitStatusOf(err), 4);
    EXPECT_THAT(lio_->tap().Calls().back(), ElementsAre(kTpg + "/luns", "delete", "lun3"));
    EXPECT_FALSE(lio_->Exists(kTree + "/lun/lun_3"));
    EXPECT_EQ(lio_->tree().Written().size(), writes);
    EXPECT_THAT(lio_->LogText(), HasSubstr("Can't connect lun 3 to tpg orvane_tpg_0"));
  }
}

// Things that go wrong once the object is in place are logged and the call succeeds.
TEST_F(TCMTest, LateFailuresAreOnlyLogged) {
  const core::Target tgt = contract::MakeTarget();
  {
    SCOPED_TRACE("histogram bounds");
    ASSERT_EQ(T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0),
              nullptr);
    ASSERT_EQ(T().CreateTarget(tgt), nullptr);
    // Only one of the three histogram files refuses its write. The other two must still get their
    // bounds, so the driver may not stop at the first refusal.
    lio_->tree().FailWrites("write_hist");
    EXPECT_EQ(T().AttachLun(tgt, contract::MakeLun(3)), nullptr);
    EXPECT_THAT(lio_->LogText(), HasSubstr("Can't write attribute"));
    const std::string stats = kTree + "/lun/lun_3/statistics/scsi_tgt_port/";
    EXPECT_NE(lio_->Value(stats + "write_hist"), core::GetHistogramItems());
    EXPECT_EQ(lio_->Value(stats + "read_hist"), core::GetHistogramItems());
    EXPECT_EQ(lio_->Value(stats + "sync_hist"), core::GetHistogramItems());
  }
}

// What would leave the kernel other than the caller believes reaches the caller: a backstore
// outside the blkio group (its I/O unthrottled) goes again as after any other failed step, and a
// view the shell did not make or did not delete fails the apply, which then tries again. A view
// left over would show the old volume at its number when the number comes back.
TEST_F(TCMTest, RefusalsThatReachTheCaller) {
  const core::Target tgt = contract::MakeTarget();
  const std::string view = kTree + "/acls/" + kIni + "/lun_1";
  struct Case {
    // Each case names a text that must reach the log and a check of what the tree holds after the
    // failure; the error itself only has to be non-null.
    const char* name;
    std::function<void(TCMTest&)> setup;
    std::function<base::Error(TCMTest&)> op;
    const char* logged;
    std::function<void(testing::ShellLIO&)> effect;
  };
  const Case cases[] = {
      {"blkio group",
       [](TCMTest& t) { std::filesystem::remove(t.lio_->root() + "/blkio/orvane-target/tasks"); },
       [](TCMTest& t) {
         // Setup removed the tasks file of the blkio group, so the backstore is made but cannot be
         // put into the group, and it has to be gone afterwards.
         return t.T().CreateBackingStore(contract::MakeVolume("/dev/null"), core::Explicit, 0);
       },
       "Can't set cgroup for backstore",
       [](testing::ShellLIO& l) { EXPECT_FALSE(l.Exists("core/iblock_0/" + std::string(kVol))); }},
      {"a view the shell does not make",
       [&](TCMTest& t) {
         t.Build();
         ASSERT_EQ(t.T().AddAclForTarget(tgt, t.Ini()), nullptr);
       },
       [&](TCMTest& t) { return t.T().AddLunView(tgt, kIni, kVol, 9, 1); },  // no LUN 9
       "Can't create lun mapping 1 from 9",
       [&](testing::ShellLIO& l) { EXPECT_FALSE(l.Exists(view)); }},
      {"a view the shell does not delete",
       [&](TCMTest& t) {
         t.Build();
         ASSERT_EQ(t.T().AddAclForTarget(tgt, t.Ini()), nullptr);
         ASSERT_EQ(t.T().AddLunView(tgt, kIni, kVol, 3, 1), nullptr);
         // Set last, so that the view exists before deletes begin to fail. The look for the view
         // is an ls, which this text does not match, so the failure is that of the delete and not
         // an answer that the view is absent.
         t.lio_->Faults(R"({"match":"delete","action":"fail","exit":5})");
       },
       [&](TCMTest& t) { return t.T().DeleteLunView(tgt, kIni, 1); }, "Can't delete lun mapping 1",
       [&](testing::ShellLIO& l) { EXPECT_TRUE(l.Exists(view)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness also means an empty log, so the text searched for below can only come from
    // this case.
    lio_ = std::make_unique<testing::ShellLIO>();
    c.setup(*this);
    const base::Error err = c.op(*this);
    EXPECT_NE(err, nullptr);
    EXPECT_THAT(lio_->LogText(), HasSubstr(c.logged));
    c.effect(*lio_);
  }
}

// Repeating a create or deleting what is not there counts as success where the wanted state
// already holds. Such answers may not be logged as errors either, or repeated applies would fill
// the log with them.
TEST_F(TCMTest, ShellAnswersThatCountAsDone) {
  const core::Target tgt = contract::MakeTarget();
  ASSERT_EQ(T().CreateTarget(tgt), nullptr);
  ASSERT_EQ(T().AddAclForTarget(tgt, Ini()), nullptr);
  // Drops what the first creation logged; the check for level=error is about the repeated calls.
  lio_->ClearLog();
  EXPECT_EQ(T().CreateTarget(tgt), nullptr);
  EXPECT_EQ(T().AddAclForTarget(tgt, Ini()), nullptr);
  EXPECT_EQ(T().AddTargetPortal(tgt, core::Portal{"10.0.0.1", 3260}), nullptr);
  EXPECT_EQ(T().AddTargetPortal(tgt, core::Portal{"10.0.0.1", 3260}), nullptr);
  EXPECT_EQ(T().DeleteTargetPortal(tgt, core::Portal{"10.0.0.2", 3260}), nullptr);
  EXPECT_THAT(lio_->LogText(), Not(HasSubstr("level=error")));

  // Any other refusal is the run's own failure.
  lio_->Faults(R"({"match":"create","action":"fail","exit":3,"stderr":"targetcli: broken"})");
  // Uses a name that does not exist yet, so the refusal cannot pass for an existing target. The
  // exit status 3 has to come through unchanged.
  const base::Error err = T().CreateTarget(contract::MakeTarget("iqn.2020-01.io.orvane:other"));
  EXPECT_EQ(base::ExitStatusOf(err), 3);
  EXPECT_THAT(lio_->LogText(), HasSubstr("stderr='targetcli: broken\\n'"));
}

TEST_F(TCMTest, Refusals) {
  const core::Target tgt = contract::MakeTarget();
  const core::Target fcoe = contract::MakeTarget(kIQN, 7, "FCoE");
  Build();
  ASSERT_EQ(T().AddAclForTarget(tgt, Ini()), nullptr);
  ASSERT_EQ(T().AddLunView(tgt, kIni, kVol, 3, 0), nullptr);
  // Cleared after the setup, so the check that only looks were run covers just the calls made
  // while the table below is built.
  lio_->tap().Clear();
  struct Case {
    const char* name;
    // Holds the result of a call that already ran: the array's initialiser makes the calls, in
    // order and on one harness, before the loop looks at any of them. A row that changed the state
    // would affect the rows after it.
    base::Error err;
    int code;
    std::string text;  // "" when only the code matters
  };
  const core::Target other = contract::MakeTarget("iqn.2020-01.io.orvane:other");
  // The expected codes follow the kind of refusal: 11 for an object already present, 12 for an
  // absent one, 17 for a name with a blank or a path element, 24 for disks and non-local LUNs, and
  // -1 for errors recognised by their text.
  const Case cases[] = {
      {"a present view", T().AddLunView(tgt, kIni, kVol, 3, 0), 11, ""},
      {"an absent ACL", T().DelAclForTarget(tgt, "iqn.1994-05.com.example:none"), 12, ""},
      {"an absent view", T().DeleteLunView(tgt, kIni, 7), 12, ""},
      {"an absent LUN", T().DetachLun(tgt, contract::MakeLun(9)), 12, ""},
      {"an absent target", T().DeleteTarget(other, {}), 12, ""},
      {"an absent target enabled", T().SetTargetEnabled(other, true), 12, ""},
      {"an absent backstore", T().RemoveBackingStore(contract::MakeVolume("/dev/null", "none")), 12,
       ""},
      {"pass-through disks", T().RegisterSCSIDisk("3:0:0:1"), 24, ""},
      {"pass-through disks gone", T().UnregisterSCSIDisk("3:0:0:1"), 24, ""},
      {"replaced disks", T().ReplaceLunDisk(tgt, contract::MakeLun(3), "3:0:0:1"), 24, ""},
      {"non-local LUNs", T().AttachNonLocalLun(tgt, contract::MakeLun(3)), 24, ""},
      {"non-local LUNs gone", T().DetachNonLocalLun(tgt, contract::MakeLun(3)), 24, ""},
      {"reservations", T().InvalidatePrCache(kVol), -1, "Operation not supported"},
      {"FCoE target", T().CreateTarget(fcoe), -1, "Unsupported fabric:FCoE"},
      {"FCoE LUN", T().AttachLun(fcoe, contract::MakeLun(3)), -1, "Unsupported fabric:FCoE"},
      {"FCoE ACL", T().AddAclForTarget(fcoe, Ini()), -1, "Unsupported fabric:FCoE"},
      {"FCoE portal", T().AddTargetPortal(fcoe, core::Portal{"10.0.0.1", 3260}), -1,
       "Unsupported fabric:FCoE"},
      {"FCoE enable", T().SetTargetEnabled(fcoe, true), -1, "Unsupported fabric:FCoE"},
      {"FCoE delete", T().DeleteTarget(fcoe, {}), -1, "Unsupported fabric:FCoE"},
      {"FCoE auth", T().SetTargetAuth(fcoe, true, true), -1, "Unsupported fabric:FCoE"},
      {"a volume id with a path element",
       T().AttachLun(tgt, contract::MakeLun(4, core::TPGName(0), "../x")), 17, ""},
      {"a port group name with a blank", T().AttachLun(tgt, contract::MakeLun(4, "a b")), 17, ""},
      {"an initiator with a path element", T().DelAclForTarget(tgt, "a/b"), 17, ""},
      {"a target name with a blank", T().CreateTarget(contract::MakeTarget("iqn.x y")), 17, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is compared as an int because the table also expects -1, and the error text is
    // printed to tell which call went astray.
    EXPECT_EQ(static_cast<int>(core::Err2ExitCode(c.err)), c.code) << base::ErrText(c.err);
    if (!c.text.empty()) {
      // Compares the whole text, not a part, so a driver that wraps the error in more words fails
      // here.
      EXPECT_EQ(base::ErrText(c.err), c.text);
    }
  }
  // Refusals of the driver itself run nothing but the look for the object.
  for (const Argv& call : lio_->tap().Calls()) EXPECT_EQ(call.back(), "ls");
  // FCoE: only the account calls succeed, doing nothing.
  EXPECT_EQ(T().AddTargetUser(fcoe, contract::MakeUser("alice", "pw")), nullptr);
  EXPECT_EQ(T().SetAclForTarget(fcoe, Ini()), nullptr);
  // These calls have nothing to do on LIO and must report success, so that a caller that makes
  // them for any driver does not stop.
  for (auto no_op :
       {T().BlockDevice(kVol), T().UnblockDevice(kVol), T().EnableISCSI(true),
        T().ResyncVolumeSize(kVol), T().EnablePR(contract::MakeVolume("/dev/null"), true)}) {
    EXPECT_EQ(no_op, nullptr);
  }
}

TEST_F(TCMTest, PasswordsReachOnlyTheShell) {
  const core::Target tgt = contract::MakeTarget();
  ASSERT_EQ(T().CreateTarget(tgt), nullptr);
  core::Initiator ini = Ini();
  ini.User = "alice";
  // The initiator's own password goes through SetPassword, which can fail, while the mutual one is
  // assigned to its field directly. Both must reach the shell as the plain text given here.
  ASSERT_EQ(ini.SetPassword("Ini-S3cret-pw"), nullptr);
  ini.MutualUser = "bob";
  ini.MutualPassword = "Mutual-S3cret-pw";
  lio_->tap().Clear();
  ASSERT_EQ(T().AddAclForTarget(tgt, ini), nullptr);
  ASSERT_EQ(T().AddTargetUser(tgt, contract::MakeUser("carol", "Tgt-S3cret-pw")), nullptr);
  // The exact order matters to the comparison: the ACL gets one command per attribute, sorted by
  // attribute name, whereas the target user is set with a single command that carries both name
  // and password.
  EXPECT_EQ(lio_->tap().Calls(),
            (Calls{{kTpg + "/acls", "create", kIni, "false"},
                   {kAcl, "set", "auth", "mutual_password=Mutual-S3cret-pw"},
                   {kAcl, "set", "auth", "mutual_userid=bob"},
                   {kAcl, "set", "auth", "password=Ini-S3cret-pw"},
                   {kAcl, "set", "auth", "userid=alice"},
                   {kTpg, "set", "auth", "userid=carol", "password=Tgt-S3cret-pw"}}));
  // The tree holds the real password, so the masking seen below concerns the logged command line
  // and not the command that is run.
  EXPECT_EQ(lio_->Value(kTree + "/acls/" + kIni + "/auth/password"), "Ini-S3cret-pw");
  const std::string log = lio_->LogText();
  EXPECT_THAT(log, HasSubstr("# cli > " + kAcl + " set auth mutual_password=*"));
  EXPECT_THAT(log, HasSubstr("# cli > " + kAcl + " set auth password=*"));
  EXPECT_THAT(log, HasSubstr("# cli > " + kTpg + " set auth userid=carol password=*"));
  // User names stay readable in the log; only the values of password and mutual_password are
  // replaced by a star.
  EXPECT_THAT(log, HasSubstr("mutual_userid=bob"));
  // A failing run with a password logs its failure, never the password.
  lio_->Faults(R"({"match":"password","action":"fail"})");
  EXPECT_NE(T().AddTargetUser(tgt, contract::MakeUser("carol", "Tgt-S3cret-pw")), nullptr);
  // Two places are searched: the driver's own log and the targetcli.log below the harness's root.
  // The search comes after the failing run, so the failure message is covered too.
  for (const std::string& text :
       {lio_->LogText(), testing::ReadAll(lio_->root() + "/var/log/orvane/targetcli.log")}) {
    for (const char* secret : {"Ini-S3cret-pw", "Mutual-S3cret-pw", "Tgt-S3cret-pw"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(TCMTest, IsFCTargetEnabledReadsTheDriverMode) {
  const std::string mode = "/sys/module/qla2xxx/parameters/qlini_mode";
  EXPECT_FALSE(T().IsFCTargetEnabled());  // unreadable
  struct Case {
    const char* text;
    bool enabled;
  };
  // The text has to begin with disabled: "disabled-exclusive" counts, while a leading blank or an
  // empty file does not. Initiator mode being off is what makes the port a target, hence disabled
  // gives true.
  for (const Case& c : {Case{"disabled\n", true}, Case{"disabled-exclusive", true},
                        Case{"enabled\n", false}, Case{" disabled", false}, Case{"", false}}) {
    lio_->Write(mode, c.text);
    EXPECT_EQ(T().IsFCTargetEnabled(), c.enabled) << c.text;
  }
  EXPECT_THAT(lio_->LogText(), HasSubstr("qla2xxx: initiator mode = enabled"));
}

}  // namespace
}  // namespace tcm
