// The table every kernel-target backend passes: an operation with its arguments, the results a
// caller accepts, and the effect seen through the backend's own reader. Included by tests only.
//
//   class MyKernel : public core::contract::Kernel { ... };
//   TEST(MyBackend, Contract) {
//     core::contract::Run([] { return std::make_unique<MyKernel>(); }, {/* rows to skip */});
//   }
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/errors.h"
#include "pkg/core/settings.h"
#include "pkg/core/targeter.h"

namespace core::contract {

// One fresh, empty kernel target per row.
class Kernel {
 public:
  // Run holds each kernel as a unique_ptr to this base, so a backend's cleanup in its destructor
  // runs only because this is virtual.
  virtual ~Kernel() = default;
  // The backend under test; setups and operations go through it.
  virtual Targeter& T() = 0;
  // Effects are judged through this reader, so it must look at the same kernel state that T()
  // changes.
  virtual StateReader& R() = 0;
  // A block device path CreateBackingStore accepts as Dev.
  virtual std::string Device() = 0;
};

// The helpers below use these names as defaults, so a row's setup, operation and effect refer to
// the same objects without passing them along.
inline constexpr char kIQN[] = "iqn.2020-01.io.orvane:tgt";
inline constexpr char kPeerIQN[] = "iqn.2020-01.io.orvane:peer";
inline constexpr char kIni[] = "iqn.1994-05.com.example:host1";
inline constexpr char kVol[] = "0b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8";

// The default port id 7 comes back in the membership checks, where this target reads as its name
// followed by "/7".
inline Target MakeTarget(std::string wwn = kIQN, uint16_t rtpi = 7,
                         std::string fabric = std::string(FabricISCSI)) {
  Target t;
  t.WWN = std::move(wwn);
  t.RTPI = rtpi;
  t.NodeId = "00000000000000ff";
  t.Fabric = std::move(fabric);
  return t;
}

// Gives a volume with two port groups: index 0 is ActiveOptimized and preferred, index 1 is
// Standby. The CreateBackingStore row expects exactly this layout back, so a change here has to be
// made there too.
inline Volume MakeVolume(const std::string& dev, std::string id = kVol) {
  Volume v;
  v.VolumeID = std::move(id);
  v.Serial = "0123456789abcdef";
  v.Dev = dev;
  v.AddTPG(0, ActiveOptimized);
  v.AddTPG(1, Standby);
  // Set after AddTPG, which creates every group with Preferred false.
  v.TPGS[TPGName(0)].Preferred = true;
  return v;
}

// Puts the LUN in port group 0 of the default volume; rows about another node's target pass group
// 1 instead.
inline Lun MakeLun(int id, std::string tpg = TPGName(0), std::string vol = kVol) {
  Lun l;
  l.Id = id;
  l.NodeId = "00000000000000ff";
  l.VolumeID = std::move(vol);
  l.TPGName = std::move(tpg);
  return l;
}

// Call it only once a sealing key is installed, as Run does before the first row. A failed
// SetPassword is recorded as a test failure, but the user is still returned, because ASSERT cannot
// be used in a function that returns a value.
inline ChapUser MakeUser(std::string name, std::string_view password) {
  ChapUser u;
  u.User = std::move(name);
  EXPECT_EQ(u.SetPassword(password), nullptr);
  return u;
}

// Results a caller takes as done.
inline const std::vector<ExitCode> kOk = {ExitCode::Ok};
// For deletes: a backend may stay silent about an absent object or report it, and callers treat
// both as done.
inline const std::vector<ExitCode> kOkOrAbsent = {ExitCode::Ok, ExitCode::NotExist};
// The same freedom for creates that find the object already there.
inline const std::vector<ExitCode> kOkOrExists = {ExitCode::Ok, ExitCode::Exist};

// One line of the table. The name doubles as the key for skipping. setup and effect may be null,
// and Run then leaves that step out; op is called without a check, so it must be set.
struct Row {
  std::string name;
  // Calls that must succeed before the operation.
  std::function<base::Error(Kernel&)> setup;
  // Its result is not required to be null: the error is turned into an exit code and compared with
  // the accepted list, so a row can demand a refusal.
  std::function<base::Error(Kernel&)> op;
  std::vector<ExitCode> accepted;
  // The effect as the reader sees it afterwards.
  std::function<void(Kernel&)> effect;
};

// For calls inside an operation that have to succeed before the one being judged. It uses EXPECT
// because the operations return base::Error, and ASSERT only compiles in functions returning void.
// The text of the call is added to the failure message.
#define ORV_MUST(expr) EXPECT_EQ((expr), nullptr) << #expr

// The With... setups build on each other: WithAcl runs WithLun, which runs WithTarget and
// WithDevice. Each stops at the first error and returns it, so Run reports the step that failed
// and not a later consequence.
inline base::Error WithTarget(Kernel& k) { return k.T().CreateTarget(MakeTarget()); }
inline base::Error WithDevice(Kernel& k) {
  return k.T().CreateBackingStore(MakeVolume(k.Device()), Explicit, 0);
}
// Target and device come first because the LUN joins the two. The LUN number is 3, unlike the 0
// used in the view rows, so swapped numbers show up there.
inline base::Error WithLun(Kernel& k) {
  if (auto err = WithTarget(k)) return err;
  if (auto err = WithDevice(k)) return err;
  return k.T().AttachLun(MakeTarget(), MakeLun(3));
}
inline base::Error WithAcl(Kernel& k) {
  if (auto err = WithLun(k)) return err;
  Initiator ini;
  ini.WWN = kIni;
  return k.T().AddAclForTarget(MakeTarget(), ini);
}

// The error check matters for rows that expect no targets: without it, a failed read that returned
// an empty list would pass as success.
inline std::vector<std::string> TargetNames(Kernel& k) {
  auto [targets, err] = k.R().ReadTargets();
  EXPECT_EQ(err, nullptr);
  std::vector<std::string> names;
  for (const auto& t : targets) names.push_back(t.WWN);
  return names;
}

// Returns the LUN views of kIni on the default target. A missing ACL is recorded as a failure,
// since the empty result would otherwise look the same as an ACL without views.
inline LunViews ViewsOf(Kernel& k) {
  auto [acls, err] = k.R().ReadACLs(MakeTarget());
  EXPECT_EQ(err, nullptr);
  auto it = acls.find(kIni);
  if (it == acls.end()) {
    ADD_FAILURE() << "no ACL for " << kIni;
    return {};
  }
  return it->second.Views;
}

// Lists the ids of the backing devices, so a row can show that a refused create left nothing
// behind.
inline std::vector<std::string> DeviceIds(Kernel& k) {
  auto [vols, err] = k.R().ReadVolumes();
  EXPECT_EQ(err, nullptr);
  std::vector<std::string> ids;
  for (const auto& [id, v] : vols) ids.push_back(id);
  return ids;
}

// Writes each member as name and port id, for example "iqn.2020-01.io.orvane:tgt/7", so one
// comparison covers both. A port group that is absent gives the same empty list as one without
// members; the DetachLun row accepts either.
inline std::vector<std::string> MembersOf(Kernel& k, const std::string& tpg) {
  auto [tpgs, err] = k.R().ReadDeviceTPGS(kVol);
  EXPECT_EQ(err, nullptr);
  std::vector<std::string> wwns;
  auto it = tpgs.find(tpg);
  if (it == tpgs.end()) return wwns;
  for (const auto& [wwn, t] : it->second.Targets)
    wwns.push_back(wwn + "/" + std::to_string(t.RTPI));
  return wwns;
}

// The table is built once and shared by every Run. The lambdas capture nothing and take the kernel
// as an argument, so no state passes from one row to the next. Callers skip rows by their exact
// name, so a renamed row runs again for a backend that meant to skip it.
inline const std::vector<Row>& Rows() {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  using ::testing::Pair;
  using ::testing::UnorderedElementsAre;
  static const std::vector<Row> rows = {
      {"CreateTarget makes the target with its port id", nullptr,
       [](Kernel& k) { return k.T().CreateTarget(MakeTarget()); }, kOk,
       [](Kernel& k) {
         auto [targets, err] = k.R().ReadTargets();
         ASSERT_EQ(err, nullptr);
         // ASSERT guards the index below; in these void lambdas it ends only the effect, and Run
         // goes on with the next row.
         ASSERT_EQ(targets.size(), 1u);
         EXPECT_EQ(targets[0].WWN, kIQN);
         EXPECT_EQ(targets[0].Fabric, FabricISCSI);
       }},
      {"CreateTarget of an existing target succeeds once", WithTarget,
       [](Kernel& k) { return k.T().CreateTarget(MakeTarget()); }, kOk,
       [](Kernel& k) { EXPECT_THAT(TargetNames(k), ElementsAre(kIQN)); }},
      {"CreateTarget of fabric FCoE is refused",
       nullptr,
       [](Kernel& k) { return k.T().CreateTarget(MakeTarget(kIQN, 7, "FCoE")); },
       {ExitCode::Unknown},
       [](Kernel& k) { EXPECT_THAT(TargetNames(k), IsEmpty()); }},
      {"CreateTarget of a name with a path element is refused",
       nullptr,
       [](Kernel& k) { return k.T().CreateTarget(MakeTarget("iqn.2020-01.io.orvane:a/../b")); },
       {ExitCode::InvParams},
       [](Kernel& k) { EXPECT_THAT(TargetNames(k), IsEmpty()); }},
      {"DeleteTarget removes the target", WithTarget,
       [](Kernel& k) { return k.T().DeleteTarget(MakeTarget(), {}); }, kOk,
       [](Kernel& k) { EXPECT_THAT(TargetNames(k), IsEmpty()); }},
      {"DeleteTarget of an absent target is done", nullptr,
       [](Kernel& k) { return k.T().DeleteTarget(MakeTarget(), {}); }, kOkOrAbsent,
       [](Kernel& k) { EXPECT_THAT(TargetNames(k), IsEmpty()); }},
      {"SetTargetEnabled of an absent target answers NotExist",
       nullptr,
       [](Kernel& k) { return k.T().SetTargetEnabled(MakeTarget(), true); },
       {ExitCode::NotExist},
       nullptr},
      {"AddTargetPortal twice keeps one portal", WithTarget,
       [](Kernel& k) {
         // The first call must succeed by itself; only the second one's result is compared with
         // the accepted codes.
         ORV_MUST(k.T().AddTargetPortal(MakeTarget(), Portal{"10.0.0.1", 3260}));
         return k.T().AddTargetPortal(MakeTarget(), Portal{"10.0.0.1", 3260});
       },
       kOk,
       [](Kernel& k) {
         auto [portals, err] = k.R().ReadPortals(MakeTarget());
         ASSERT_EQ(err, nullptr);
         EXPECT_THAT(portals, ElementsAre(Portal{"10.0.0.1", 3260}));
       }},
      {"DeleteTargetPortal of an absent portal succeeds", WithTarget,
       [](Kernel& k) {
         // This portal was never added. Unlike deleting an absent target, only Ok is accepted
         // here, not NotExist.
         return k.T().DeleteTargetPortal(MakeTarget(), Portal{"10.0.0.9", 3260});
       },
       kOk, nullptr},
      {"CreateBackingStore makes the device with its port groups", nullptr,
       [](Kernel& k) { return k.T().CreateBackingStore(MakeVolume(k.Device()), Explicit, 0); }, kOk,
       [](Kernel& k) {
         auto [vols, err] = k.R().ReadVolumes();
         ASSERT_EQ(err, nullptr);
         // Checked before at(), which throws for a missing key.
         ASSERT_EQ(vols.count(kVol), 1u);
         const Volume& v = vols.at(kVol);
         EXPECT_EQ(v.Dev, k.Device());
         ASSERT_EQ(v.TPGS.size(), 2u);
         const auto& a = v.TPGS.at(TPGName(0));
         const auto& b = v.TPGS.at(TPGName(1));
         // Port group ids are the index plus one, as AddTPG assigns them, so groups 0 and 1 read
         // back as 1 and 2.
         EXPECT_EQ(a.Id, 1);
         EXPECT_TRUE(a.Preferred);
         EXPECT_EQ(a.AccessState, ActiveOptimized);
         EXPECT_EQ(b.Id, 2);
         EXPECT_FALSE(b.Preferred);
         EXPECT_EQ(b.AccessState, Standby);
       }},
      {"CreateBackingStore of an existing device answers Exist and keeps it",
       WithDevice,
       [](Kernel& k) { return k.T().CreateBackingStore(MakeVolume(k.Device()), Explicit, 0); },
       {ExitCode::Exist},
       [](Kernel& k) { EXPECT_THAT(DeviceIds(k), ElementsAre(kVol)); }},
      {"CreateBackingStore with a bad serial leaves nothing",
       nullptr,
       [](Kernel& k) {
         // Only the serial is spoiled, so the refusal can't come from another field. The effect
         // then shows that no half-made device remains.
         Volume v = MakeVolume(k.Device());
         v.Serial = "not-hex";
         return k.T().CreateBackingStore(v, Explicit, 0);
       },
       {ExitCode::Unknown},
       [](Kernel& k) { EXPECT_THAT(DeviceIds(k), IsEmpty()); }},
      {"CreateBackingStore of a volume id with a blank is refused",
       nullptr,
       [](Kernel& k) {
         // The id is the only thing wrong here, and the expected code is InvParams, where the bad
         // serial gives Unknown.
         return k.T().CreateBackingStore(MakeVolume(k.Device(), "a b"), Explicit, 0);
       },
       {ExitCode::InvParams},
       [](Kernel& k) { EXPECT_THAT(DeviceIds(k), IsEmpty()); }},
      {"RemoveBackingStore removes the device", WithDevice,
       [](Kernel& k) { return k.T().RemoveBackingStore(MakeVolume(k.Device())); }, kOk,
       [](Kernel& k) { EXPECT_THAT(DeviceIds(k), IsEmpty()); }},
      {"RemoveBackingStore of an absent device is done", nullptr,
       [](Kernel& k) { return k.T().RemoveBackingStore(MakeVolume(k.Device())); }, kOkOrAbsent,
       nullptr},
      {"SetVolumeAccessState and SetVolumePreferredBit change one port group", WithDevice,
       [](Kernel& k) {
         TargetPortGroup g;
         g.Name = TPGName(1);
         // Id 2 belongs to the group with index 1, matching the name set above.
         g.Id = 2;
         g.AccessState = ActiveNonOptimized;
         g.Preferred = true;
         // The same g carries both values, but each call applies one of them, so both calls are
         // needed for the effect below.
         ORV_MUST(k.T().SetVolumeAccessState(kVol, g));
         return k.T().SetVolumePreferredBit(kVol, g);
       },
       kOk,
       [](Kernel& k) {
         auto [tpgs, err] = k.R().ReadDeviceTPGS(kVol);
         ASSERT_EQ(err, nullptr);
         EXPECT_EQ(tpgs.at(TPGName(1)).AccessState, ActiveNonOptimized);
         EXPECT_TRUE(tpgs.at(TPGName(1)).Preferred);
         // Group 0 must keep its state: changing one group at this level does not demote another.
         EXPECT_EQ(tpgs.at(TPGName(0)).AccessState, ActiveOptimized);
       }},
      {"BlockDevice twice and UnblockDevice once leave one block", WithDevice,
       [](Kernel& k) {
         // Blocks are counted, not just switched on and off: two blocks and one unblock leave 2 -
         // 1 = 1.
         ORV_MUST(k.T().BlockDevice(kVol));
         ORV_MUST(k.T().BlockDevice(kVol));
         return k.T().UnblockDevice(kVol);
       },
       kOk,
       [](Kernel& k) {
         auto [n, err] = k.R().ReadVolumeBlocks(kVol);
         ASSERT_EQ(err, nullptr);
         EXPECT_EQ(n, 1);
       }},
      {"AttachLun twice exports the volume once and joins the port group", WithLun,
       [](Kernel& k) { return k.T().AttachLun(MakeTarget(), MakeLun(3)); }, kOk,
       [](Kernel& k) {
         auto [luns, err] = k.R().ReadLuns(MakeTarget());
         ASSERT_EQ(err, nullptr);
         // WithLun already attached this LUN, so the operation is the second attach and must not
         // add a second entry.
         ASSERT_EQ(luns.size(), 1u);
         EXPECT_EQ(luns[0].Id, 3);
         EXPECT_EQ(luns[0].VolumeID, kVol);
         EXPECT_THAT(MembersOf(k, TPGName(0)), ElementsAre(std::string(kIQN) + "/7"));
       }},
      {"DetachLun removes the LUN and the port-group membership", WithLun,
       [](Kernel& k) { return k.T().DetachLun(MakeTarget(), MakeLun(3)); }, kOk,
       [](Kernel& k) {
         auto [luns, err] = k.R().ReadLuns(MakeTarget());
         ASSERT_EQ(err, nullptr);
         EXPECT_THAT(luns, IsEmpty());
         // The target leaves the port group together with its LUN, without a separate call.
         EXPECT_THAT(MembersOf(k, TPGName(0)), IsEmpty());
       }},
      {"AttachNonLocalLun twice adds another node's target once", WithDevice,
       [](Kernel& k) {
         // The peer target is never created on this kernel; the setup makes only the device. It
         // joins port group 1 purely as a member, with its own port id 9.
         ORV_MUST(k.T().AttachNonLocalLun(MakeTarget(kPeerIQN, 9), MakeLun(3, TPGName(1))));
         return k.T().AttachNonLocalLun(MakeTarget(kPeerIQN, 9), MakeLun(3, TPGName(1)));
       },
       kOk,
       [](Kernel& k) {
         EXPECT_THAT(MembersOf(k, TPGName(1)), ElementsAre(std::string(kPeerIQN) + "/9"));
       }},
      {"DetachNonLocalLun of an absent member succeeds", WithDevice,
       [](Kernel& k) {
         // Nothing was added before, and Ok is the only accepted answer.
         return k.T().DetachNonLocalLun(MakeTarget(kPeerIQN, 9), MakeLun(3, TPGName(1)));
       },
       kOk, nullptr},
      {"AddAclForTarget twice gives one ACL without views", WithAcl,
       [](Kernel& k) {
         Initiator ini;
         ini.WWN = kIni;
         // The setup made this ACL once already. It must stay a single entry and must not show the
         // attached LUN 3 without an explicit view.
         return k.T().AddAclForTarget(MakeTarget(), ini);
       },
       kOk, [](Kernel& k) { EXPECT_THAT(ViewsOf(k), IsEmpty()); }},
      {"AddLunView of LUN 3 shown as 0 reads back as 3 -> 0, once", WithAcl,
       [](Kernel& k) {
         // 3 is the LUN on the target and 0 the number the initiator sees. The repeat may answer
         // Ok or Exist, but the views must still hold the single pair 3 -> 0.
         ORV_MUST(k.T().AddLunView(MakeTarget(), kIni, kVol, 3, 0));
         return k.T().AddLunView(MakeTarget(), kIni, kVol, 3, 0);
       },
       kOkOrExists, [](Kernel& k) { EXPECT_THAT(ViewsOf(k), ElementsAre(Pair(3, 0))); }},
      {"DeleteLunView removes the view", WithAcl,
       [](Kernel& k) {
         ORV_MUST(k.T().AddLunView(MakeTarget(), kIni, kVol, 3, 0));
         // The view is named by the number the initiator sees, 0, not by the target's LUN 3.
         return k.T().DeleteLunView(MakeTarget(), kIni, 0);
       },
       kOk, [](Kernel& k) { EXPECT_THAT(ViewsOf(k), IsEmpty()); }},
      {"DeleteLunView of an absent view is done", WithAcl,
       [](Kernel& k) { return k.T().DeleteLunView(MakeTarget(), kIni, 5); }, kOkOrAbsent, nullptr},
      {"DelAclForTarget removes the ACL", WithAcl,
       [](Kernel& k) { return k.T().DelAclForTarget(MakeTarget(), kIni); }, kOk,
       [](Kernel& k) {
         // Reads the ACLs directly, because ViewsOf would record the missing ACL as a failure and
         // here it is the wanted result.
         auto [acls, err] = k.R().ReadACLs(MakeTarget());
         ASSERT_EQ(err, nullptr);
         EXPECT_THAT(acls, IsEmpty());
       }},
      {"AddTargetUser twice keeps one user whose password unseals", WithTarget,
       [](Kernel& k) {
         // The user is made inside the operation, not when the table is built, so its password is
         // sealed under the key that Run installed.
         ORV_MUST(k.T().AddTargetUser(MakeTarget(), MakeUser("alice", "s3cret-pass")));
         return k.T().AddTargetUser(MakeTarget(), MakeUser("alice", "s3cret-pass"));
       },
       kOk,
       [](Kernel& k) {
         auto [users, err] = k.R().ReadUsers(MakeTarget());
         ASSERT_EQ(err, nullptr);
         ASSERT_EQ(users.size(), 1u);
         // Compares the unsealed password and not the stored form, so the row does not depend on
         // how the password is sealed.
         auto [pw, perr] = users.at("alice").GetPassword();
         ASSERT_EQ(perr, nullptr);
         EXPECT_EQ(pw, "s3cret-pass");
       }},
      {"AddTargetUser of a name with a blank is refused",
       WithTarget,
       [](Kernel& k) { return k.T().AddTargetUser(MakeTarget(), MakeUser("al ice", "pw")); },
       {ExitCode::InvParams},
       [](Kernel& k) {
         auto [users, err] = k.R().ReadUsers(MakeTarget());
         ASSERT_EQ(err, nullptr);
         EXPECT_THAT(users, IsEmpty());
       }},
      {"DeleteTargetUser of an absent user succeeds", WithTarget,
       [](Kernel& k) { return k.T().DeleteTargetUser(MakeTarget(), MakeUser("bob", "pw")); }, kOk,
       nullptr},
      {"InvalidatePrCache of an absent device answers NotExist",
       nullptr,
       [](Kernel& k) { return k.T().InvalidatePrCache(kVol); },
       {ExitCode::NotExist},
       nullptr},
      {"RegisterSCSIDisk of a registered disk answers Exist",
       nullptr,
       [](Kernel& k) {
         // Nothing is left from other rows, as each has a new kernel, so this first registration
         // must succeed and only the repeat gives Exist.
         ORV_MUST(k.T().RegisterSCSIDisk("3:0:0:1"));
         return k.T().RegisterSCSIDisk("3:0:0:1");
       },
       {ExitCode::Exist},
       nullptr},
      {"UnregisterSCSIDisk of an unregistered disk answers NotExist",
       nullptr,
       [](Kernel& k) { return k.T().UnregisterSCSIDisk("3:0:0:1"); },
       {ExitCode::NotExist},
       nullptr},
  };
  return rows;
}

#undef ORV_MUST

// Runs every row not named in `skip` (each skip is a difference of the backend that its own
// tests show) on a fresh kernel. A sealing key is installed for the CHAP rows.
inline void Run(const std::function<std::unique_ptr<Kernel>()>& make,
                const std::set<std::string>& skip = {}) {
  Settings s;
  s.ChapSealingKey = std::string(64, 'a');
  // Settings are shared by the whole process, so this has to come before the first row makes a
  // user.
  InstallSettings(s);
  for (const Row& row : Rows()) {
    if (skip.count(row.name) != 0) continue;
    SCOPED_TRACE(row.name);
    // The kernel is destroyed at the end of each turn of the loop, before the next one is made, so
    // a backend can tie its cleanup to the destructor.
    auto kernel = make();
    if (row.setup) {
      const base::Error err = row.setup(*kernel);
      EXPECT_EQ(err, nullptr) << "setup: " << base::ErrText(err);
      // Without its starting state the row would only produce misleading failures, so it is
      // dropped and the remaining rows still run.
      if (err) continue;
    }
    const base::Error err = row.op(*kernel);
    EXPECT_THAT(row.accepted, ::testing::Contains(Err2ExitCode(err))) << base::ErrText(err);
    // Runs even when the code was not accepted, so a failure shows both the answer and the state
    // it left.
    if (row.effect) row.effect(*kernel);
  }
  // Puts default settings back so that later tests in the process don't inherit the key.
  InstallSettings(Settings{});
}

}  // namespace core::contract
