#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/process.h"
#include "pkg/core/errors.h"
#include "pkg/core/settings.h"
#include "pkg/scst/reader.h"
#include "pkg/scst/scst.h"
#include "pkg/state/cache.h"
#include "pkg/state/group_testing.h"
#include "pkg/state/scst_testing.h"
#include "pkg/state/state.h"
#include "pkg/state/state_testing.h"

namespace state {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace state::testing;  // NOLINT: the fixture's names

class ApplyTest : public GroupFixture {
 protected:
  using Scst = ScstKernel;
  std::unique_ptr<State> StartedOver(Scst& k) { return Started(k.Over(Opts())); }
};

TEST_F(ApplyTest, ChangesMakeOnlyTheNeededKernelCalls) {
  Desc base;
  Desc two_vols = base;
  two_vols.luns = {{0, kV1}, {1, kV2}};
  Desc moved = two_vols;
  moved.luns = {{0, kV1}, {1, kV1}};
  Desc acl_off = base;
  acl_off.acl = false;
  Desc chap = base;
  chap.chap = true;
  chap.chap_user = "alice";
  chap.chap_password = "secret-one";
  Desc chap2 = chap;
  chap2.chap_password = "secret-two";
  Desc pr = base;
  pr.pr = true;
  Desc view_moved = base;
  view_moved.initiators = {{kIni, {{0, 5}}}};
  Desc lun_removed = two_vols;
  lun_removed.luns = {{0, kV1}};
  Desc target_portal = base;
  target_portal.portals = {{"10.0.0.2", 3260}};

  struct Case {
    const char* name;
    Desc before, after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unchanged", base, base, {"ReadACLs", "SetAclForTarget", "ReadUsers", "SetTargetAuth"}},
      {"LUN moved to another volume",
       two_vols,
       moved,
       {"ReadACLs", "DetachLun", "RemoveBackingStore", "AttachLun", "ReadACLs", "SetAclForTarget",
        "ReadUsers", "SetTargetAuth", "ReadDeviceTPGS"}},
      {"LUN removed",
       two_vols,
       lun_removed,
       {"ReadACLs", "DetachLun", "RemoveBackingStore", "ReadACLs", "SetAclForTarget", "ReadUsers",
        "SetTargetAuth"}},
      {"ACL off", base, acl_off, {"ReadACLs", "DelAclForTarget", "ReadUsers", "SetTargetAuth"}},
      {"CHAP password changed",
       chap,
       chap2,
       {"ReadACLs", "SetAclForTarget", "ReadUsers", "DeleteTargetUser", "AddTargetUser",
        "SetTargetAuth"}},
      {"CHAP off",
       chap,
       base,
       {"ReadACLs", "SetAclForTarget", "ReadUsers", "DeleteTargetUser", "SetTargetAuth"}},
      {"PR toggled",
       base,
       pr,
       {"ReadACLs", "SetAclForTarget", "ReadUsers", "SetTargetAuth", "EnablePR"}},
      {"view's shown number changed",
       base,
       view_moved,
       {"ReadACLs", "SetAclForTarget", "DeleteLunView", "AddLunView", "ReadUsers",
        "SetTargetAuth"}},
      {"portal changed",
       base,
       target_portal,
       {"DeleteTargetPortal", "AddTargetPortal", "ReadACLs", "SetAclForTarget", "ReadUsers",
        "SetTargetAuth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    auto st = Started();
    ASSERT_EQ(Add(*st, c.before), nullptr);
    ExpectCountsMatchKernel(*st);
    kernel_->ClearCalls();
    ASSERT_EQ(Set(*st, c.after), nullptr);
    EXPECT_THAT(kernel_->CallNames(), ElementsAreArray(c.want));
    ExpectCountsMatchKernel(*st);

    // What the kernel holds afterwards is what a fresh apply of the record makes.
    auto t = kernel_->Targets().at(TargetOf(kNode));
    std::map<int, std::string> want_luns(c.after.luns.begin(), c.after.luns.end());
    EXPECT_EQ(t.luns, want_luns);
    EXPECT_EQ(t.portals, c.after.portals);
    if (c.after.acl) {
      std::map<int, std::string> views;
      for (const auto& [lun, shown] : c.after.initiators.at(kIni)) {
        views[shown] = c.after.luns.at(lun);
      }
      EXPECT_EQ(t.acls.at(kIni), views);
    } else {
      EXPECT_THAT(t.acls, IsEmpty());
    }
    EXPECT_EQ(t.users.count("alice"), c.after.chap ? 1u : 0u);
    if (c.after.chap) {
      EXPECT_EQ(t.users.at("alice").MustGetPassword(), c.after.chap_password);
    }
    EXPECT_EQ(kernel_->Devices().at(kV1).pr, c.after.pr);
  }
}

TEST_F(ApplyTest, FirstApplyBuildsTheLocalTargetAndTheOtherNodesPortGroups) {
  auto st = Started();
  Desc d;
  d.luns = {{0, kV1}, {1, kV1}};  // the second LUN of a volume does not load it again
  ASSERT_EQ(Add(*st, d), nullptr);
  ExpectCountsMatchKernel(*st);
  // list, mount: the limits find the device the mount gave, without another list
  EXPECT_EQ(runner_.CallsOf(testing::kBlokk).size(), 2u);
  auto dev = kernel_->Devices().at(kV1);
  const auto& remote = dev.volume.TPGS.at("orvane_tpg_1").Targets;
  ASSERT_EQ(remote.count(TargetOf(kOther)), 1u);
  EXPECT_EQ(remote.at(TargetOf(kOther)).RTPI, 2);
  auto t = kernel_->Targets().at(TargetOf(kNode));
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.acl);
  {
    base::ReaderMutexLock lock(st->Mutex);
    EXPECT_EQ(st->Volumes.at(kV1)->RefCnt, 2);
    EXPECT_EQ(st->Init.Errors.count(kGroup), 1u);
    EXPECT_EQ(st->Init.Errors.at(kGroup), nullptr);
  }

  // Applied again: already there.
  kernel_->ClearCalls();
  EXPECT_EQ(Add(*st, d), nullptr);
  EXPECT_THAT(kernel_->Calls(), IsEmpty());
}

TEST_F(ApplyTest, RefusalsChangeNothing) {
  auto st = Started();
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  Desc other_mode;
  other_mode.mode = core::ImplicitAP;
  Desc without_me;
  without_me.nodes = {"", kOther};
  auto other_type = Build(Desc{});
  other_type->Type = "FC";

  kernel_->ClearCalls();
  EXPECT_EQ(base::ErrText(Set(*st, other_mode)),
            "mode of group " + std::string(kGroup) + " was changed 0 -> 1");
  EXPECT_EQ(base::ErrText(Set(*st, without_me)),
            "Can't find node " + std::string(kNode) + " in group " + kGroup);
  EXPECT_EQ(base::ErrText(st->SetTargetGroupAndVolumes(std::move(other_type), VolumesOf({}))),
            "type of group " + std::string(kGroup) + " was changed ISCSI -> FC");
  auto unknown = Build(Desc{});
  unknown->Id = "ffffffff-1111-4222-8333-444455556666";
  EXPECT_EQ(core::Err2ExitCode(st->SetTargetGroupAndVolumes(std::move(unknown), {})),
            core::ExitCode::NotExist);
  EXPECT_THAT(kernel_->Calls(), IsEmpty());
}

TEST_F(ApplyTest, BeforeTheStartGroupsAreOnlyCollected) {
  auto [st, err] = NewState(Cfg(), Opts());
  ASSERT_EQ(err, nullptr);
  kernel_->ClearCalls();
  for (const auto& [id, v] : VolumesOf(Desc{})) st->AddVolume(v);
  EXPECT_EQ(st->AddTargetGroup(Build(Desc{})), nullptr);
  EXPECT_EQ(base::ErrText(Set(*st, Desc{})), "TCM state not ready");
  EXPECT_EQ(base::ErrText(st->DeleteTargetGroup(Build(Desc{}))), "TCM state not ready");
  EXPECT_THAT(kernel_->Calls(), IsEmpty());
  base::ReaderMutexLock lock(st->Mutex);
  EXPECT_EQ(st->Init.Groups.count(kGroup), 1u);
  EXPECT_EQ(st->Init.Volumes.count(kV1), 1u);
  EXPECT_THAT(st->Groups, IsEmpty());
}

TEST_F(ApplyTest, FailedAttachOfTheOnlyLunUnloadsTheVolume) {
  // The LUN is taken back first; a backend that never made it may say so (as LIO does).
  for (const bool never_made : {false, true}) {
    SCOPED_TRACE(never_made ? "taking back answers NotExist" : "taking back succeeds");
    kernel_ = std::make_shared<core::FakeTargeter>();
    auto st = Started();
    kernel_->FailCall("AttachLun", core::ErrBusy);
    if (never_made) kernel_->FailCall("DetachLun", core::ErrNotExist);
    EXPECT_NE(Add(*st, Desc{}), nullptr);
    EXPECT_THAT(kernel_->Devices(), IsEmpty());
    EXPECT_THAT(blokk_.Mounted(), IsEmpty());
    ExpectCountsMatchKernel(*st);
    base::ReaderMutexLock lock(st->Mutex);
    EXPECT_THAT(st->Groups, IsEmpty());
  }
}

TEST_F(ApplyTest, ApplyAfterAFailureDiffsAgainstTheKernel) {
  // Each row fails one call of the second apply part-way; the third apply must leave every
  // count equal to the kernel's attachments.
  Desc before;
  Desc after = before;
  after.luns = {{0, kV1}, {1, kV2}};
  after.initiators = {{kIni, {{0, 0}, {1, 1}}}};
  for (const char* op : {"AddLunView", "ReadUsers", "ReadDeviceTPGS", "AttachNonLocalLun"}) {
    SCOPED_TRACE(op);
    kernel_ = std::make_shared<core::FakeTargeter>();
    auto st = Started();
    ASSERT_EQ(Add(*st, before), nullptr);
    kernel_->FailCall(op, core::ErrBusy);
    EXPECT_NE(Set(*st, after), nullptr);
    {
      base::ReaderMutexLock lock(st->Mutex);
      const core::Node* local = st->Groups.at(kGroup)->FindNodeById(kNode);
      EXPECT_EQ(local->Luns.size(), 1u);  // the previous record stays
    }
    ASSERT_EQ(Set(*st, after), nullptr);
    ExpectCountsMatchKernel(*st);
    EXPECT_EQ(kernel_->Targets().at(TargetOf(kNode)).luns.size(), 2u);

    // And back: the volume goes with its last attachment.
    ASSERT_EQ(Set(*st, before), nullptr);
    ExpectCountsMatchKernel(*st);
    EXPECT_EQ(kernel_->Devices().count(kV2), 0u);
  }
}

// The devices a failed apply left keep the flag it gave them: the next apply, which diffs
// against the kernel, writes the record's flag to every device.
TEST_F(ApplyTest, ReservationFlagReachesTheDevicesAFailedApplyLeft) {
  auto st = Started();
  Desc d;
  kernel_->FailCall("SetTargetAuth", core::ErrBusy);
  EXPECT_NE(Add(*st, d), nullptr);
  ASSERT_EQ(kernel_->Devices().count(kV1), 1u);
  d.pr = true;
  ASSERT_EQ(Add(*st, d), nullptr);
  EXPECT_TRUE(kernel_->Devices().at(kV1).pr);
}

TEST_F(ApplyTest, FailedFirstApplyLeavesNothingOnceTheNextRecordDropsTheTarget) {
  auto st = Started();
  Desc d;
  kernel_->FailCall("ReadUsers", core::ErrBusy);
  EXPECT_NE(Add(*st, d), nullptr);
  EXPECT_EQ(kernel_->Targets().count(TargetOf(kNode)), 1u);  // made before the failure
  ASSERT_EQ(st->DeleteTargetGroup(Build(d)), nullptr);
  EXPECT_THAT(kernel_->Targets(), IsEmpty());
  EXPECT_THAT(kernel_->Devices(), IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
}

// A removal that stops part-way (the target already disabled, its access list or its LUNs
// already gone) leaves the group for the next apply to repair against the kernel: the group added
// again is served in full, by its first apply and every later one, and a second removal takes
// out the rest.
TEST_F(ApplyTest, RemovalThatFailsPartWayIsRepairedByTheNextApply) {
  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  d.initiators = {{kIni, {{0, 0}, {1, 1}}}};
  for (const char* op : {"ReadACLs", "ReadLuns", "DeleteTarget"}) {
    for (const bool add_again : {true, false}) {
      SCOPED_TRACE(std::string(op) + (add_again ? ", added again" : ", removed again"));
      kernel_ = std::make_shared<core::FakeTargeter>();
      vols_.clear();
      auto st = Started();
      ASSERT_EQ(Add(*st, d), nullptr);
      kernel_->FailCall(op, core::ErrBusy);
      EXPECT_NE(st->DeleteTargetGroup(Build(d)), nullptr);
      ExpectCountsMatchKernel(*st);
      if (add_again) {
        ASSERT_EQ(Add(*st, d), nullptr);
        for (int apply = 0; apply < 2; ++apply) {
          auto t = kernel_->Targets().at(TargetOf(kNode));
          EXPECT_TRUE(t.enabled) << apply;
          EXPECT_EQ(t.luns, (std::map<int, std::string>{{0, kV1}, {1, kV2}})) << apply;
          EXPECT_EQ(t.acls[kIni], (std::map<int, std::string>{{0, kV1}, {1, kV2}})) << apply;
          ExpectCountsMatchKernel(*st);
          ASSERT_EQ(Set(*st, d), nullptr);
        }
      } else {
        ASSERT_EQ(st->DeleteTargetGroup(Build(d)), nullptr);
        EXPECT_THAT(kernel_->Targets(), IsEmpty());
        EXPECT_THAT(kernel_->Devices(), IsEmpty());
        EXPECT_THAT(blokk_.Mounted(), IsEmpty());
        base::ReaderMutexLock lock(st->Mutex);
        EXPECT_THAT(st->Groups, IsEmpty());
      }
    }
  }
}

TEST_F(ApplyTest, NonLocalPortGroups) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want_err;
  };
  const Case cases[] = {
      {"volume device lacks the node's port group",
       [this] { vols_[kV1]->TPGS.erase("orvane_tpg_1"); }, ""},
      {"backend cannot read port groups",
       [this] { kernel_->FailCall("ReadDeviceTPGS", core::ErrNotSupported); }, "Not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    auto st = Started();
    VolumesOf(Desc{});
    c.setup();
    EXPECT_EQ(base::ErrText(Add(*st, Desc{})), c.want_err.empty() ? "<nil>" : c.want_err);
  }
}

TEST_F(ApplyTest, OtherNodesLunsReachTheDevicesOncePerApplyAndOnlyWhenChanged) {
  constexpr char kV3[] = "11111111-0000-4000-8000-000000000003";
  auto st = Started();
  Desc d;
  d.nodes = {kNode, kOther, kThird};
  d.luns = {{0, kV1}, {1, kV1}, {2, kV2}};  // two LUNs of one volume share its device
  auto count = [&](const std::string& name) {
    auto calls = kernel_->CallNames();
    return std::count(calls.begin(), calls.end(), name);
  };
  auto members = [&](const char* vol, const char* tpg) {
    const auto devices = kernel_->Devices();
    std::set<std::string> wwns;
    for (const auto& [wwn, t] : devices.at(vol).volume.TPGS.at(tpg).Targets) wwns.insert(wwn);
    return wwns;
  };
  const std::set<std::string> other = {TargetOf(kOther)};
  const std::set<std::string> third = {TargetOf(kThird)};
  auto expect_members = [&](const std::vector<const char*>& vols,
                            const std::set<std::string>& in_third) {
    for (const char* vol : vols) {
      EXPECT_EQ(members(vol, "orvane_tpg_1"), other) << vol;
      EXPECT_EQ(members(vol, "orvane_tpg_2"), in_third) << vol;
    }
  };
  ASSERT_EQ(Add(*st, d), nullptr);
  EXPECT_EQ(count("ReadDeviceTPGS"), 2);
  // Each other node's target joins its port group of each device once, though two LUNs and
  // two nodes go through one device.
  EXPECT_EQ(count("AttachNonLocalLun"), 4);
  expect_members({kV1, kV2}, third);

  // A volume attached: only its device is read and joined.
  Desc attached = d;
  attached.luns[3] = kV3;
  kernel_->ClearCalls();
  ASSERT_EQ(Set(*st, attached), nullptr);
  EXPECT_EQ(count("ReadDeviceTPGS"), 1);
  EXPECT_EQ(count("AttachNonLocalLun"), 2);
  expect_members({kV1, kV2, kV3}, third);

  // The third node leaves: its target is taken out; nothing is read for the nodes that stay.
  Desc left = attached;
  left.nodes = {kNode, kOther};
  kernel_->ClearCalls();
  ASSERT_EQ(Set(*st, left), nullptr);
  EXPECT_EQ(count("ReadDeviceTPGS"), 0);
  EXPECT_EQ(count("AttachNonLocalLun"), 0);
  EXPECT_EQ(count("DetachNonLocalLun"), 4);  // one per LUN of the node that left
  expect_members({kV1, kV2, kV3}, {});

  // This node's LUN of a volume moves: the device is made again, and the other node's
  // unchanged LUN must join the new one.
  auto moved = Build(left);
  for (auto& l : moved->FindNodeById(kNode)->Luns) {
    if (l->VolumeID == kV2) l->Id = 7;
  }
  kernel_->ClearCalls();
  ASSERT_EQ(st->SetTargetGroupAndVolumes(std::move(moved), VolumesOf(left)), nullptr);
  EXPECT_EQ(count("CreateBackingStore"), 1);
  EXPECT_EQ(count("ReadDeviceTPGS"), 1);
  expect_members({kV1, kV2, kV3}, {});

  // The other node's target changes its port id: all its LUNs go through the devices again.
  auto renumbered = Build(left);
  renumbered->FindNodeById(kOther)->Targets[0]->RTPI = 9;
  kernel_->ClearCalls();
  ASSERT_EQ(st->SetTargetGroupAndVolumes(std::move(renumbered), VolumesOf(left)), nullptr);
  EXPECT_EQ(count("ReadDeviceTPGS"), 3);
  EXPECT_EQ(count("AttachNonLocalLun"), 3);  // once per device

  // After a failed apply the next one checks every device against the kernel.
  kernel_->FailCall("SetTargetAuth", core::ErrBusy);
  EXPECT_NE(Set(*st, left), nullptr);
  kernel_->ClearCalls();
  ASSERT_EQ(Set(*st, left), nullptr);
  EXPECT_EQ(count("ReadDeviceTPGS"), 3);
  expect_members({kV1, kV2, kV3}, {});
  ExpectCountsMatchKernel(*st);
}

TEST_F(ApplyTest, ActiveActiveGroupRedirectTargets) {
  Desc two;
  two.mode = core::ImplicitAA;
  Desc three = two;
  three.nodes = {kNode, kOther, kThird};
  Desc back = two;
  back.luns = {{0, kV1}, {1, kV2}};

  auto st = Started();
  const core::RedirectChap chap = kTestChap;
  st->SetNodeInfo([] {
    core::NodeInfo n;
    n.NodeId = kThird;
    n.RedirectPortal = {"10.0.0.3", 3260};
    return n;
  }());
  ASSERT_EQ(Add(*st, two), nullptr);
  ExpectCountsMatchKernel(*st);
  const std::string rt_other = core::GetRedirectWWN(kNode, kGroup, 1);
  const std::string rt_third = core::GetRedirectWWN(kNode, kGroup, 2);
  ASSERT_EQ(kernel_->Targets().count(rt_other), 1u);
  EXPECT_EQ(kernel_->Targets().at(rt_other).target.RTPI, 101);
  EXPECT_EQ(kernel_->Targets().at(rt_other).portals,
            (std::vector<core::Portal>{{"10.0.0.1", 3260}}));
  ASSERT_EQ(proxies_.size(), 1u);

  EXPECT_EQ(kernel_->Targets().at(rt_other).secrets,
            (std::map<std::string, std::string>{{chap.User, chap.Secret}}));

  // Unchanged: every count stays, the redirect target is only re-read where local ones are, and
  // for its users.
  kernel_->ClearCalls();
  ASSERT_EQ(Set(*st, two), nullptr);
  EXPECT_THAT(kernel_->CallNames(), ElementsAre("ReadACLs", "SetAclForTarget", "ReadUsers",
                                                "SetTargetAuth", "ReadUsers"));
  ExpectCountsMatchKernel(*st);

  // A node added: its redirect target is built and its proxy host started at once.
  ASSERT_EQ(Set(*st, three), nullptr);
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(kernel_->Targets().count(rt_third), 1u);
  EXPECT_THAT(proxies_[0]->portals, ElementsAre(kThird));
  EXPECT_EQ(proxies_[0]->updates.back().size(), 3u);

  // Removed again, with a LUN added: its redirect target goes, the new LUN reaches the rest.
  ASSERT_EQ(Set(*st, back), nullptr);
  ExpectCountsMatchKernel(*st);
  EXPECT_EQ(kernel_->Targets().count(rt_third), 0u);
  EXPECT_EQ(kernel_->Targets().at(rt_other).luns.size(), 2u);
  {
    base::ReaderMutexLock lock(st->Mutex);
    EXPECT_EQ(st->Volumes.at(kV2)->RefCnt, 2);  // local and redirect target
  }

  ASSERT_EQ(st->DeleteTargetGroup(Build(back)), nullptr);
  EXPECT_THAT(kernel_->Targets(), IsEmpty());
  EXPECT_THAT(kernel_->Devices(), IsEmpty());
  EXPECT_TRUE(proxies_[0]->destroyed);
  base::ReaderMutexLock lock(st->Mutex);
  EXPECT_THAT(st->Proxy, IsEmpty());
  EXPECT_THAT(st->Volumes, IsEmpty());
}

// The redirect targets take only the logins of the other nodes' proxies: the CHAP users of the
// cluster key, the previous key's beside the current one while it is still taken. The proxies
// log in with the current key's.
TEST_F(ApplyTest, RedirectTargetsTakeOnlyTheClusterCredentials) {
  Scst k;
  auto st = StartedOver(k);
  ASSERT_EQ(k.model.Write("targets/iscsi/enabled", "1", 0), 0);
  Desc two;
  two.mode = core::ImplicitAA;
  Desc three = two;
  three.nodes = {kNode, kOther, kThird};
  const core::RedirectChap a = core::DeriveRedirectChap(1, std::string(32, 'a'));
  const core::RedirectChap b = core::DeriveRedirectChap(2, std::string(32, 'b'));
  const std::string rt_other = core::GetRedirectWWN(kNode, kGroup, 1);
  const std::string rt_third = core::GetRedirectWWN(kNode, kGroup, 2);

  auto login = [&](const std::string& wwn, const core::RedirectChap& c) {
    std::vector<int> luns;
    auto r = k.model.Login({.target = wwn,
                            .initiator = "iqn.x:" + c.User + "-" + wwn,
                            .user = c.User,
                            .secret = c.Secret},
                           &luns);
    return r == standin::scst::LoginResult::kOk;
  };
  const core::RedirectChap none;
  struct Step {
    const char* name;
    std::function<base::Error()> act;
    std::vector<std::string> targets;
    std::vector<core::RedirectChap> taken, refused;
    core::RedirectChap proxy_login;
  };
  const Step steps[] = {
      {"fresh group",
       [&] {
         if (auto err = st->SetRedirectAuth({.Login = a, .Accepted = {a}})) return err;
         return Add(*st, two);
       },
       {rt_other},
       {a},
       {none, b, {a.User, b.Secret}},
       a},
      {"key rotated",
       [&] {
         return st->SetRedirectAuth({.Login = b, .Accepted = {b, a}});
       },
       {rt_other},
       {a, b},
       {none},
       b},
      {"previous key past its grace",
       [&] { return st->SetRedirectAuth({.Login = b, .Accepted = {b}}); },
       {rt_other},
       {b},
       {none, a},
       b},
      {"a node added later",
       [&] { return Set(*st, three); },
       {rt_other, rt_third},
       {b},
       {none, a},
       b},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.act(), nullptr);
    for (const std::string& wwn : s.targets) {
      SCOPED_TRACE(wwn);
      for (const auto& c : s.taken) EXPECT_TRUE(login(wwn, c)) << c.User;
      for (const auto& c : s.refused) EXPECT_FALSE(login(wwn, c)) << c.User;
    }
    ASSERT_EQ(proxies_.size(), 1u);
    ASSERT_FALSE(proxies_[0]->chaps.empty());
    EXPECT_EQ(proxies_[0]->chaps.back(), s.proxy_login);
  }
  // The local target keeps the group's own rules: no CHAP, any initiator.
  EXPECT_TRUE(login(TargetOf(kNode), none));
  for (const auto& e : k.model.Log()) EXPECT_EQ(e.text.find(b.Secret), std::string::npos);
}

// Without the cluster's credentials a redirect target is never enabled: it would take anyone.
TEST_F(ApplyTest, NoRedirectTargetWithoutTheClusterCredentials) {
  Scst k;
  with_chap_ = false;
  auto st = StartedOver(k);
  Desc two;
  two.mode = core::ImplicitAA;
  EXPECT_NE(Add(*st, two), nullptr);
  std::string enabled;
  const std::string rt = core::GetRedirectWWN(kNode, kGroup, 1);
  if (k.model.Read("targets/iscsi/" + rt + "/enabled", &enabled) == 0) {
    EXPECT_EQ(enabled.substr(0, 1), "0");
  }
  // Once they come, the group's next apply makes it.
  const core::RedirectChap a = core::DeriveRedirectChap(1, std::string(32, 'a'));
  ASSERT_EQ(st->SetRedirectAuth({.Login = a, .Accepted = {a}}), nullptr);
  ASSERT_EQ(Add(*st, two), nullptr);
  ASSERT_EQ(k.model.Read("targets/iscsi/" + rt + "/enabled", &enabled), 0);
  EXPECT_EQ(enabled.substr(0, 1), "1");
}

TEST_F(ApplyTest, ActiveActiveGroupNeedsARedirectPortal) {
  auto [st, err] = NewState(Cfg(), Opts());
  ASSERT_EQ(err, nullptr);
  {
    base::WriterMutexLock lock(st->Mutex);
    st->Started = true;
  }
  Desc d;
  d.mode = core::ImplicitAA;
  EXPECT_EQ(base::ErrText(Add(*st, d)),
            "No redirect portals for implicit active/active target group");
}

TEST_F(ApplyTest, DeleteOfAGroupNeverAppliedUnloadsTheGivenRecord) {
  auto st = Started();
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  {
    base::WriterMutexLock lock(st->Mutex);
    st->Groups.clear();  // as if another record had been applied under another id
  }
  ASSERT_EQ(st->DeleteTargetGroup(Build(Desc{})), nullptr);
  EXPECT_THAT(kernel_->Targets(), IsEmpty());
  EXPECT_THAT(kernel_->Devices(), IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
}

// A target that should leave the kernel and does not (its deletion refused, as when its
// sessions do not close in time) fails the change, so that the group is not reported applied, and
// is taken out again by the group's next apply or, once the group is gone, by the retry of what
// removals left.
TEST_F(ApplyTest, TargetsThatStayInTheKernelAreUnloadedAgain) {
  const std::string moved = "iqn.2024-01.io.test:moved";
  auto Moved = [&](const Desc& d) {
    auto g = Build(d);
    g->FindNodeById(kNode)->Targets[0]->WWN = moved;
    return g;
  };
  Desc one;
  Desc two;
  two.mode = core::ImplicitAA;
  Desc three = two;
  three.nodes = {kNode, kOther, kThird};
  const std::string rt_other = core::GetRedirectWWN(kNode, kGroup, 1);
  const std::string rt_third = core::GetRedirectWWN(kNode, kGroup, 2);
  struct Row {
    std::string name;
    std::string stays;  // the target whose deletion is refused once
    std::function<base::Error(State&)> before, change, repair;
  };
  const Row rows[] = {
      {"a local target left the group", TargetOf(kNode), [&](State& st) { return Add(st, one); },
       [&](State& st) { return st.SetTargetGroupAndVolumes(Moved(one), VolumesOf(one)); },
       [&](State& st) { return st.SetTargetGroupAndVolumes(Moved(one), VolumesOf(one)); }},
      {"the redirect target of a node that left", rt_third,
       [&](State& st) { return Add(st, three); }, [&](State& st) { return Set(st, two); },
       [&](State& st) { return Set(st, two); }},
      {"a redirect target at the group's removal", rt_other,
       [&](State& st) { return Add(st, two); },
       [&](State& st) { return st.DeleteTargetGroup(Build(two)); },
       [&](State& st) {
         EXPECT_TRUE(st.HasLeftovers());
         st.RetryLeftovers();
         return nullptr;
       }},
      {"a target a failed first apply made, at the group's removal", moved,
       [&](State& st) {
         kernel_->FailCall("ReadUsers", core::ErrBusy);
         EXPECT_NE(st.AddTargetGroup(Moved(one)), nullptr);
         return nullptr;
       },
       [&](State& st) { return st.DeleteTargetGroup(Build(one)); },
       [&](State& st) {
         st.RetryLeftovers();
         return nullptr;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    auto st = Started();
    for (const auto& [id, v] : VolumesOf(one)) st->AddVolume(v);
    ASSERT_EQ(r.before(*st), nullptr);
    ASSERT_EQ(kernel_->Targets().count(r.stays), 1u);
    kernel_->FailCall("DeleteTarget", core::ErrBusy, 1, r.stays);
    EXPECT_THAT(base::ErrText(r.change(*st)), HasSubstr("Can't unload target " + r.stays));
    EXPECT_EQ(kernel_->Targets().count(r.stays), 1u);
    ExpectCountsMatchKernel(*st);
    ASSERT_EQ(r.repair(*st), nullptr);
    EXPECT_EQ(kernel_->Targets().count(r.stays), 0u);
    EXPECT_FALSE(st->HasLeftovers());
    ExpectCountsMatchKernel(*st);
  }
}

// A LUN whose detach failed went with its target: the volume loses that reference, and with
// the last one its device and image.
TEST_F(ApplyTest, RemovalPastAFailedDetachReleasesTheVolume) {
  auto st = Started();
  ASSERT_EQ(Add(*st, Desc{}), nullptr);
  kernel_->FailCall("DetachLun", core::ErrBusy);
  ASSERT_EQ(st->DeleteTargetGroup(Build(Desc{})), nullptr);
  EXPECT_THAT(kernel_->Targets(), IsEmpty());
  EXPECT_THAT(kernel_->Devices(), IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
  base::ReaderMutexLock lock(st->Mutex);
  EXPECT_THAT(st->Volumes, IsEmpty());
}

// The same past a LUN of an FC port: deleting the target only switches the port off and keeps
// its LUNs, so the volume keeps that reference and its device, and the removal is retried by the
// leftover tick until the LUN is out; the group can come back meanwhile. The state's counts match
// the kernel's throughout.
TEST_F(ApplyTest, RemovalPastAFailedDetachFollowsWhatTheKernelKept) {
  for (const bool fc : {true, false}) {
    SCOPED_TRACE(fc ? "FC: the port keeps its LUNs" : "control: iSCSI, the LUNs went");
    for (const bool comes_back : {false, true}) {
      SCOPED_TRACE(comes_back ? "the group comes back" : "the tick retries");
      kernel_ = std::make_shared<core::FakeTargeter>();
      vols_.clear();
      auto st = Started();
      Desc d;
      d.type = fc ? "FC" : "ISCSI";
      auto group = [&] {
        auto g = Build(d);
        if (fc) {
          for (const auto& n : g->Nodes) {
            n->Targets.at(0)->Fabric = "FC";
            n->Targets.at(0)->WWN = "naa.2100001b32a1b2c" + std::to_string(n->Ind);
          }
        }
        return g;
      };
      if (fc) kernel_->AddFCPort("naa.2100001b32a1b2c0");
      for (const auto& [id, v] : VolumesOf(d)) st->AddVolume(v);
      ASSERT_EQ(st->AddTargetGroup(group()), nullptr);
      kernel_->FailCall("DetachLun", core::ErrBusy);
      const base::Error err = st->DeleteTargetGroup(group());
      ExpectCountsMatchKernel(*st);
      if (!fc) {
        EXPECT_EQ(err, nullptr) << base::ErrText(err);
        EXPECT_THAT(kernel_->Devices(), IsEmpty());
        EXPECT_FALSE(st->HasLeftovers());
        continue;
      }
      EXPECT_NE(err, nullptr);
      EXPECT_EQ(kernel_->Devices().count(kV1), 1u);
      EXPECT_TRUE(st->HasLeftovers());
      if (comes_back) {
        for (const auto& [id, v] : VolumesOf(d)) st->AddVolume(v);
        ASSERT_EQ(st->AddTargetGroup(group()), nullptr);
        ExpectCountsMatchKernel(*st);
        EXPECT_EQ(kernel_->Targets().at("naa.2100001b32a1b2c0").luns.size(), 1u);
        EXPECT_TRUE(kernel_->Targets().at("naa.2100001b32a1b2c0").enabled);
        EXPECT_FALSE(st->HasLeftovers());
        continue;
      }
      st->RetryLeftovers();
      EXPECT_FALSE(st->HasLeftovers());
      ExpectCountsMatchKernel(*st);
      EXPECT_THAT(kernel_->Targets().at("naa.2100001b32a1b2c0").luns, IsEmpty());
      EXPECT_THAT(kernel_->Devices(), IsEmpty());
      EXPECT_THAT(blokk_.Mounted(), IsEmpty());
    }
  }
}

// An FC group whose removal left a LUN on its port, and a new group made on the same port before
// the leftover tick: the port is the new group's now, and the tick's retry of the old removal
// leaves it served. What the old group left there goes once the new group lets go of the port,
// the state's counts matching the kernel's throughout. A tick with no new group on the port is
// the control.
TEST_F(ApplyTest, TheLeftoverTickLeavesAPortAnotherGroupServes) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "a new group serves the port" : "control: the port stays unused");
    kernel_ = std::make_shared<core::FakeTargeter>();
    vols_.clear();
    auto st = Started();
    const std::string port = "naa.2100001b32a1b2c0";
    auto fc = [&](const Desc& d) {
      auto g = Build(d);
      for (const auto& n : g->Nodes) {
        n->Targets.at(0)->Fabric = "FC";
        n->Targets.at(0)->WWN = "naa.2100001b32a1b2c" + std::to_string(n->Ind);
      }
      return g;
    };
    kernel_->AddFCPort(port);
    Desc a;
    a.type = "FC";
    for (const auto& [id, v] : VolumesOf(a)) st->AddVolume(v);
    ASSERT_EQ(st->AddTargetGroup(fc(a)), nullptr);
    kernel_->FailCall("DetachLun", core::ErrBusy);
    ASSERT_NE(st->DeleteTargetGroup(fc(a)), nullptr);  // LUN 0 of V1 stays on the port
    ASSERT_TRUE(st->HasLeftovers());
    Desc b = a;
    b.id = "4d9a2f70-1111-4222-8333-444455556666";
    b.luns = {{1, kV2}};
    b.initiators = {{kIni, {{1, 1}}}};
    if (taken) {
      for (const auto& [id, v] : VolumesOf(b)) st->AddVolume(v);
      ASSERT_EQ(st->AddTargetGroup(fc(b)), nullptr);
      ASSERT_EQ(kernel_->Targets().at(port).luns.count(1), 1u);
      st->RetryLeftovers();
      ExpectCountsMatchKernel(*st);
      EXPECT_EQ(kernel_->Targets().at(port).luns.count(1), 1u);
      EXPECT_TRUE(kernel_->Targets().at(port).enabled);
      EXPECT_EQ(kernel_->Devices().count(kV2), 1u);
      EXPECT_TRUE(st->HasLeftovers());
      ASSERT_EQ(st->DeleteTargetGroup(fc(b)), nullptr);
      ExpectCountsMatchKernel(*st);
    }
    st->RetryLeftovers();
    ExpectCountsMatchKernel(*st);
    EXPECT_FALSE(st->HasLeftovers());
    EXPECT_THAT(kernel_->Targets().at(port).luns, IsEmpty());
    EXPECT_THAT(kernel_->Devices(), IsEmpty());
    EXPECT_THAT(blokk_.Mounted(), IsEmpty());
  }
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("tmp.", 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST_F(ApplyTest, EveryChangeRewritesTheCache) {
  auto st = Started();
  const std::string path = dir_ + "/run/cache.json";
  Desc d;
  ASSERT_EQ(Add(*st, d), nullptr);
  const std::string lun = std::string(R"({"Id":0,"NodeId":")") + kNode + R"(","VolumeID":")" + kV1 +
                          R"(","TPGName":"orvane_tpg_0"})";
  EXPECT_EQ(base::ReadText(path), std::string(R"({"Epoch":0,"NodeId":")") + kNode +
                                      R"(","Groups":[{"GroupID":")" + kGroup +
                                      R"(","GroupType":"ISCSI","Luns":[)" + lun +
                                      R"(],"Targets":[")" + TargetOf(kNode) + R"("]}]})");

  d.luns = {{0, kV1}, {3, kV2}};
  ASSERT_EQ(Set(*st, d), nullptr);
  Cache c = NewCache(kNode, dir_ + "/run");
  auto [groups, err] = c.Read();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(groups.size(), 1u);
  const core::Node& node = *groups.at(kGroup)->Nodes.at(0);
  EXPECT_EQ(node.NodeId, kNode);
  ASSERT_EQ(node.Luns.size(), 2u);
  EXPECT_EQ(node.Luns[1]->VolumeID, kV2);
  EXPECT_EQ(node.Targets.at(0)->WWN, TargetOf(kNode));

  ASSERT_EQ(st->DeleteTargetGroup(Build(d)), nullptr);
  EXPECT_EQ(base::ReadText(path),
            std::string(R"({"Epoch":0,"NodeId":")") + kNode + R"(","Groups":null})");
  EXPECT_THAT(TempFiles(dir_ + "/run"), IsEmpty());
}

TEST_F(ApplyTest, FailedCacheWriteFailsTheChangeAndLeavesNoTemporaryFile) {
  auto st = Started();
  // A directory where the file should go: the rename fails.
  std::filesystem::create_directories(dir_ + "/run/cache.json/x");
  auto err = Add(*st, Desc{});
  EXPECT_THAT(base::ErrText(err), HasSubstr("rename"));
  EXPECT_THAT(TempFiles(dir_ + "/run"), IsEmpty());
  base::ReaderMutexLock lock(st->Mutex);
  EXPECT_EQ(st->Groups.count(kGroup), 1u);  // the kernel change stands
}

// An attach whose LUN went in but whose port-group membership the kernel refused takes the LUN
// out again, so that the volume's device and image go with its reference. The same record then
// applies, and one that renumbers the LUN finds the count equal to the kernel's LUNs.
TEST_F(ApplyTest, HalfDoneAttachIsUndone) {
  Scst k;
  auto st = StartedOver(k);
  auto& reader = k.reader;
  const core::Target local = *Build(Desc{})->FindNodeById(kNode)->Targets.at(0);
  auto refcnt = [&] {
    base::ReaderMutexLock lock(st->Mutex);
    return st->Volumes.count(kV1) ? st->Volumes.at(kV1)->RefCnt : 0;
  };
  auto luns = [&] {
    std::map<int, std::string> out;
    for (const auto& l : reader->ReadLuns(local).value) out[l.Id] = l.VolumeID;
    return out;
  };

  Desc d;
  k.model.Fail(std::string("device_groups/") + kV1 + "/target_groups/orvane_tpg_0/mgmt", EIO, 1);
  EXPECT_THAT(base::ErrText(Add(*st, d)), HasSubstr("Can't add target"));
  EXPECT_THAT(luns(), IsEmpty());
  EXPECT_THAT(reader->ReadVolumes().value, IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
  EXPECT_EQ(refcnt(), 0);

  ASSERT_EQ(Add(*st, d), nullptr);
  EXPECT_EQ(luns(), (std::map<int, std::string>{{0, kV1}}));
  EXPECT_EQ(refcnt(), 1);
  d.luns = {{3, kV1}};
  d.initiators = {{kIni, {{3, 0}}}};
  ASSERT_EQ(Set(*st, d), nullptr);
  EXPECT_EQ(luns(), (std::map<int, std::string>{{3, kV1}}));
  EXPECT_EQ(refcnt(), 1);
  ASSERT_EQ(st->DeleteTargetGroup(Build(d)), nullptr);
  EXPECT_THAT(reader->ReadVolumes().value, IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
}

// The same applies over the SCST driver and reader, on the emulator's model of the kernel.
TEST_F(ApplyTest, RowsOverTheSCSTDriver) {
  Scst k;
  auto st = StartedOver(k);
  auto& reader = k.reader;
  const core::Target local = *Build(Desc{})->FindNodeById(kNode)->Targets.at(0);
  auto refcnt = [&](const std::string& vol) {
    base::ReaderMutexLock lock(st->Mutex);
    return st->Volumes.count(vol) ? st->Volumes.at(vol)->RefCnt : 0;
  };

  Desc d;
  d.luns = {{0, kV1}, {1, kV2}};
  d.initiators = {{kIni, {{0, 0}, {1, 1}}}};
  ASSERT_EQ(Add(*st, d), nullptr);
  ASSERT_EQ(Set(*st, d), nullptr);  // unchanged
  auto [luns, lerr] = reader->ReadLuns(local);
  ASSERT_EQ(lerr, nullptr);
  EXPECT_EQ(luns.size(), 2u);
  EXPECT_EQ(refcnt(kV1), 1);
  EXPECT_EQ(refcnt(kV2), 1);
  auto [tpgs, terr] = reader->ReadDeviceTPGS(kV1);
  ASSERT_EQ(terr, nullptr);
  EXPECT_EQ(tpgs.at("orvane_tpg_1").Targets.count(TargetOf(kOther)), 1u);

  // A view shown under another number, and a LUN gone with its volume.
  d.luns = {{0, kV1}};
  d.initiators = {{kIni, {{0, 4}}}};
  ASSERT_EQ(Set(*st, d), nullptr);
  auto [acls, aerr] = reader->ReadACLs(local);
  ASSERT_EQ(aerr, nullptr);
  EXPECT_EQ(acls.at(kIni).Views, (core::LunViews{{0, 4}}));
  auto [vols, verr] = reader->ReadVolumes();
  ASSERT_EQ(verr, nullptr);
  EXPECT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols.count(kV1), 1u);
  EXPECT_EQ(refcnt(kV2), 0);

  ASSERT_EQ(st->DeleteTargetGroup(Build(d)), nullptr);
  auto [targets, gerr] = reader->ReadTargets();
  ASSERT_EQ(gerr, nullptr);
  EXPECT_THAT(targets, IsEmpty());
  auto [left, rerr] = reader->ReadVolumes();
  ASSERT_EQ(rerr, nullptr);
  EXPECT_THAT(left, IsEmpty());
  EXPECT_THAT(blokk_.Mounted(), IsEmpty());
}

}  // namespace
}  // namespace state
