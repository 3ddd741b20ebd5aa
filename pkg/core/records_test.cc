// Stored forms of the records, byte for byte, and their keys.
#include <gtest/gtest.h>

#include <string>

#include "pkg/core/chap.h"
#include "pkg/core/errors.h"
#include "pkg/core/node.h"
#include "pkg/core/reservation.h"
#include "pkg/core/settings.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace core {
namespace {

// The first eight characters come back in the redirect target's WWN, and several expected records
// spell the whole id out, so this value and those literals change together.
constexpr char kGroupId[] = "0f8c2d4e-aaaa-bbbb-cccc-ddddeeeeffff";
// Exactly NodeIdLength (16) bytes. NewNode refuses any other length, and the group fixture's SetUp
// would then fail before a test body runs.
constexpr char kNodeId[] = "0123456789abcdef";

// An encoding error is recorded with EXPECT, because a fatal assertion cannot be used in a
// function that returns a value. The caller therefore carries on with whatever res.value holds.
std::string Data(const KVer& r) {
  auto res = r.GetData();
  EXPECT_EQ(res.err, nullptr) << base::ErrText(res.err);
  return res.value;
}

// Decoding the stored form into a fresh record and encoding it again gives the same bytes.
template <class R>
void ExpectRoundTrip(const std::string& data) {
  // The record starts from defaults, so a key the decoder skipped shows up as a default or missing
  // value when the text is encoded again. Members that are not stored cannot be noticed here, as
  // only text is compared.
  R fresh;
  // 42 appears nowhere in the text: the generation comes from the argument, not from the stored
  // form. A failure here ends this helper only, not the test that called it.
  ASSERT_EQ(fresh.FromData(data, 42), nullptr);
  EXPECT_EQ(fresh.GetState(), ItemState::Synced);
  EXPECT_EQ(fresh.GetGeneration(), 42u);
  EXPECT_EQ(Data(fresh), data);
}

// Builds a group holding one node. The group owns the node, and node_ is a borrowed pointer that
// is good for as long as tg_ lives. Keys of nodes, LUNs and targets need this tree, since their
// prefixes contain the group id.
class GroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tg_ = std::make_unique<TargetGroup>();
    tg_->Id = kGroupId;
    auto node = NewNode(kNodeId, 7);
    // This must come before the move below: after a fatal failure in SetUp, gtest skips the test
    // body, so node_ is not used while still null.
    ASSERT_EQ(node.err, nullptr);
    node_ = tg_->addNode(std::move(node.value));
  }
  std::unique_ptr<TargetGroup> tg_;
  Node* node_ = nullptr;
};

TEST_F(GroupFixture, NodeStoresOnlyItsSixKeys) {
  std::vector<Portal> portals = {{"10.0.0.1", 0}};
  auto t = NewTarget("iqn.2020-01.lab:t1", 5, kNodeId, "ISCSI", portals);
  ASSERT_EQ(t.err, nullptr);
  // The node is given a target here and a LUN below so that the record compared afterwards proves
  // that both stay out of it.
  node_->addTarget(std::move(t.value));
  Volume vol;
  vol.VolumeID = "vol-1";
  ASSERT_EQ(node_->CreateLun(vol, 0), nullptr);
  // The quotes have to be escaped in the stored text and restored when it is decoded, which the
  // last check of the test covers.
  node_->Error = "bad \"thing\"";
  // "offline" and Enabled are what NewNode sets, and RRTPI 7 is the value SetUp passed to it. Ind
  // keeps its default 0 and is written all the same.
  const std::string want =
      R"({"NodeId":"0123456789abcdef","Ind":0,"NodeState":"offline","Enabled":true,)"
      R"("Error":"bad \"thing\"","RRTPI":7})";
  EXPECT_EQ(Data(*node_), want);
  EXPECT_EQ(node_->GetKey(), std::string("/tcm/tg/") + kGroupId + "/nodes/" + kNodeId);

  Node fresh;
  ASSERT_EQ(fresh.FromData(want, 9), nullptr);
  EXPECT_TRUE(fresh.Targets.empty());
  EXPECT_TRUE(fresh.Luns.empty());
  EXPECT_EQ(fresh.State, ItemState::Synced);
  EXPECT_EQ(fresh.Generation, 9u);
  EXPECT_EQ(fresh.Error, "bad \"thing\"");
}

TEST_F(GroupFixture, LunKeyEndsInTheLunCharacter) {
  struct Case {
    int id;
    std::string ending;
  };
  // Id 0 needs the explicit length 2, or the literal would end at its NUL. Id 47 is the slash
  // itself, so that key ends in two slashes and cannot be split at the last one. From 128 on the
  // character takes two bytes: 200 is binary 11 001000, giving 0xC3 (0xC0 + 3) and 0x88 (0x80 +
  // 8).
  const Case cases[] = {
      {0, std::string("/\0", 2)}, {47, "//"},         {65, "/A"}, {127, "/\x7f"},
      {200, "/\xc3\x88"},         {255, "/\xc3\xbf"},
  };
  const std::string prefix = std::string("/tcm/tg/") + kGroupId + "/luns/" + kNodeId;
  Volume vol;
  for (const Case& c : cases) {
    vol.VolumeID = "v" + std::to_string(c.id);
    ASSERT_EQ(node_->CreateLun(vol, c.id), nullptr);
    std::string key = node_->FindLunById(c.id)->GetKey();
    EXPECT_EQ(key, prefix + c.ending) << c.id;
    // A key cut at the NUL of id 0 would be one byte short.
    EXPECT_EQ(key.size(), prefix.size() + c.ending.size()) << c.id;
  }
}

TEST_F(GroupFixture, LunRecord) {
  Volume vol;
  vol.VolumeID = "vol-1";
  // Set before CreateLun because the LUN record carries the node's port group name, which is made
  // from Ind: 3 gives "orvane_tpg_3".
  node_->Ind = 3;
  ASSERT_EQ(node_->CreateLun(vol, 3), nullptr);
  // The same LUN id a second time is refused, and the size check below shows that the refused call
  // appended nothing.
  base::Error again = node_->CreateLun(vol, 3);
  EXPECT_EQ(Err2ExitCode(again), ExitCode::LunExist);
  EXPECT_EQ(base::ErrText(again), "LUN #3 already attached");
  ASSERT_EQ(node_->Luns.size(), 1u);
  const Lun& lun = *node_->Luns[0];
  EXPECT_EQ(lun.State, ItemState::Dirty);
  const std::string want =
      R"({"Id":3,"NodeId":"0123456789abcdef","VolumeID":"vol-1","TPGName":"orvane_tpg_3"})";
  EXPECT_EQ(Data(lun), want);
  ExpectRoundTrip<Lun>(want);
}

TEST(NodeTest, NewNodeChecksTheIdLength) {
  // Fifteen bytes, one short of the required length; the error text quotes both the length and the
  // id.
  auto bad = NewNode("0123456789abcde", 1);
  EXPECT_EQ(Err2ExitCode(bad.err), ExitCode::InvParams);
  EXPECT_EQ(base::ErrText(bad.err), "Invalid length(15) of host id(0123456789abcde)");
  auto good = NewNode(kNodeId, 1);
  ASSERT_EQ(good.err, nullptr);
  EXPECT_EQ(good.value->NodeState, "offline");
  EXPECT_TRUE(good.value->Enabled);
  EXPECT_EQ(good.value->State, ItemState::Dirty);
}

TEST(NodeTest, LivenessAndInfoRecords) {
  NodeTTL ttl;
  ttl.NodeId = kNodeId;
  EXPECT_EQ(ttl.GetKey(), std::string("/tcm/nodes/ttl/") + kNodeId);
  EXPECT_EQ(Data(ttl), R"({"NodeId":"0123456789abcdef"})");
  EXPECT_EQ(ttl.GetTTL(), std::chrono::seconds(20));

  NodeInfo info;
  info.NodeId = kNodeId;
  // The third value, IsStatic, is deliberately true: it must not appear in the stored text.
  info.MonitoringAddr = {"10.1.1.1", 8080, true};
  info.RedirectPortal = {"10.0.0.1", 3260};
  const std::string want =
      R"({"NodeId":"0123456789abcdef","MonitoringAddr":{"Ip":"10.1.1.1","Port":8080},)"
      R"("RedirectPortal":{"Addr":"10.0.0.1","Port":3260}})";
  EXPECT_EQ(Data(info), want);
  ExpectRoundTrip<NodeInfo>(want);
  EXPECT_EQ(info.GetKey(), std::string("/tcm/nodes/info/") + kNodeId);
  EXPECT_EQ(info.GetTTL(), std::chrono::seconds(600));
  EXPECT_EQ(info.GetMonitoringAddr(), "10.1.1.1:8080");
  // An IPv6 address is stored as published and joined in brackets, as a URL needs it.
  NodeInfo v6 = info;
  v6.MonitoringAddr.Ip = "fd00::12";
  EXPECT_NE(Data(v6).find(R"("Ip":"fd00::12")"), std::string::npos);
  EXPECT_EQ(v6.GetMonitoringAddr(), "[fd00::12]:8080");
  EXPECT_EQ(Volume().GetTTL(), std::chrono::seconds(0));

  struct Case {
    Portal portal;
    bool known;
  };
  const Case cases[] = {
      {{"10.0.0.1", 3260}, true},   {{"fe80::1", 3260}, true},
      {{"host.lab", 3260}, false},  {{"", 3260}, false},
      {{"10.0.0.1", 0}, false},     {{std::string("10.0.0.1\0x", 10), 3260}, false},
      {{"010.0.0.1", 3260}, false},
  };
  for (const Case& c : cases) {
    info.RedirectPortal = c.portal;
    EXPECT_EQ(info.KnownRedirectPortal(), c.known) << c.portal.Addr;
  }
}

TEST(NodeTest, SharedHelpers) {
  // Eighteen characters are nine digits with a blank after each. The last nine characters, checked
  // below, are the two largest bounds, with no blank at the end.
  EXPECT_EQ(GetHistogramItems().substr(0, 18), "1 2 3 4 5 6 7 8 9 ");
  EXPECT_EQ(LunHistItems.size(), 36u);
  EXPECT_EQ(GetHistogramItems().substr(GetHistogramItems().size() - 9), "8000 9000");
  EXPECT_EQ(NodeStatus2Str(0), "Down");
  EXPECT_EQ(NodeStatus2Str(1), "Up");
  // 3 is NodeUp and NodeStable together. The stable bit without the up bit, 2, has no name and
  // falls through to the "unknown/" form.
  EXPECT_EQ(NodeStatus2Str(3), "Up&Stable");
  EXPECT_EQ(NodeStatus2Str(2), "unknown/2");
  EXPECT_TRUE(IsManagerNodeId("000000000000000"));
  // The manager's id is 15 zeros, one byte shorter than a real node id, so NewNode can never
  // produce a node that bears it. Sixteen zeros is an ordinary node id.
  EXPECT_FALSE(IsManagerNodeId("0000000000000000"));
}

TEST_F(GroupFixture, TargetRecord) {
  std::vector<Portal> portals = {{"10.0.0.1", 0}, {"10.0.0.2", 3261}};
  // NewTarget lowers the WWN's case, and a portal with port 0 gets 3260 while 3261 is kept. The
  // expected record and key show both.
  auto t = NewTarget("IQN.2020-01.LAB.STORE:T1", 5, kNodeId, "ISCSI", portals);
  ASSERT_EQ(t.err, nullptr);
  Target* target = node_->addTarget(std::move(t.value));
  const std::string want =
      R"({"WWN":"iqn.2020-01.lab.store:t1","RTPI":5,"NodeId":"0123456789abcdef",)"
      R"("Fabric":"ISCSI","Portals":[{"Addr":"10.0.0.1","Port":3260},)"
      R"({"Addr":"10.0.0.2","Port":3261}]})";
  EXPECT_EQ(Data(*target), want);
  ExpectRoundTrip<Target>(want);
  EXPECT_EQ(target->GetKey(), std::string("/tcm/tg/") + kGroupId + "/targets/" + kNodeId +
                                  "/iqn.2020-01.lab.store:t1");

  // Without portals the list is written as [] and not as null. The target is not added to a node,
  // which encoding does not need.
  auto bare = NewTarget("naa.2100001b32a1b2c3", 6, kNodeId, "FC", std::vector<Portal>{});
  ASSERT_EQ(bare.err, nullptr);
  EXPECT_NE(Data(*bare.value).find(R"("Portals":[])"), std::string::npos);
}

TEST(RecordsTest, TargetIDsBinaryForm) {
  TargetIDs ids;
  // An empty set is just its first 64-bit word, zero.
  EXPECT_EQ(Data(ids), std::string(8, '\0'));
  for (int i = 0; i < 3; i++) ids.GenTargetId();
  // Big-endian 64-bit words: after three ids the first word is 3 and the second is 7, binary 111,
  // one bit for each id. The length 16 is given because the literal is full of NULs. The JSON form
  // below is the base64 of these same bytes.
  const std::string want("\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\x07", 16);
  EXPECT_EQ(Data(ids), want);
  EXPECT_EQ(ids.Set.MarshalJSON(), "\"AAAAAAAAAAMAAAAAAAAABw==\"");
  EXPECT_EQ(ids.GetKey(), "/tcm/targets/ids");
  TargetIDs back;
  ASSERT_EQ(back.FromData(want, 3), nullptr);
  EXPECT_EQ(Data(back), want);
  EXPECT_EQ(back.State, ItemState::Synced);
  BitSet from_json;
  ASSERT_EQ(from_json.UnmarshalJSON("\"AAAAAAAAAAMAAAAAAAAABw==\""), nullptr);
  EXPECT_EQ(from_json, ids.Set);
}

// Settings are shared by the whole process. The sealing key is installed before each test, as the
// CHAP passwords set in these tests are sealed with it, and default settings are put back
// afterwards so that the key does not reach other tests.
class SealedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.ChapSealingKey = std::string(64, 'a');
    InstallSettings(s);
  }
  void TearDown() override { InstallSettings(Settings{}); }
};

TEST_F(SealedFixture, ChapUserRecord) {
  ChapUser u;
  u.User = "alice";
  u.Description = "d";
  u.Tags = {"x", "y"};
  ASSERT_EQ(u.SetPassword("secret"), nullptr);
  std::string data = Data(u);
  // The head ends with the opening quote of the password. The record is checked in three pieces,
  // head, base64 and tail, and of the sealed password only its length is checked.
  const std::string head = R"({"User":"alice","Password":")";
  ASSERT_EQ(data.substr(0, head.size()), head);
  std::string b64 = data.substr(head.size(), data.find('"', head.size()) - head.size());
  // The six bytes of "secret" plus the 28 that sealing adds make 34. Padded base64 works in groups
  // of three bytes: (34 + 2) / 3 = 12 groups of four characters, 48 in all.
  EXPECT_EQ(b64.size(), (6u + 28 + 2) / 3 * 4);
  EXPECT_EQ(data.substr(head.size() + b64.size()), R"(","Description":"d","Tags":["x","y"]})");
  EXPECT_EQ(u.GetKey(), "/tcm/accounts/alice");
  // Nothing of the secret in the record's text form.
  EXPECT_EQ(u.ToString().find(b64.substr(0, 8)), std::string::npos);

  ChapUser empty;
  // Empty members are left out of this record altogether, unlike those of a node, which are
  // written even when zero.
  EXPECT_EQ(Data(empty), "{}");
}

TEST_F(SealedFixture, ChapUserDecodeClearsTheRecordFirst) {
  ChapUser u;
  u.Description = "old";
  u.Tags = {"old"};
  u.MutualUser = "m";
  // Only User is in the text. The other members would keep their old values if decoding merged
  // into the record, as it does for a volume's missing VolumeID.
  ASSERT_EQ(u.FromData(R"({"User":"bob"})", 5), nullptr);
  EXPECT_EQ(u.User, "bob");
  EXPECT_TRUE(u.Description.empty());
  EXPECT_TRUE(u.Tags.empty());
  EXPECT_TRUE(u.MutualUser.empty());
  EXPECT_EQ(u.State, ItemState::Synced);
  EXPECT_EQ(u.Generation, 5u);
}

TEST_F(SealedFixture, InitiatorRecordWithViewsMap) {
  auto tg = std::make_unique<TargetGroup>();
  tg->Id = kGroupId;
  auto in = NewInitiator("IQN.1994-05.com.host:a", "alias", "ISCSI");
  ASSERT_EQ(in.err, nullptr);
  // The initiator must belong to a group before GetKey is called, because the key starts with the
  // group's prefix. The group owns it from here on.
  Initiator* i = tg->addInitiator(std::move(in.value));
  EXPECT_EQ(Data(*i), R"({"WWN":"iqn.1994-05.com.host:a","Alias":"alias","Views":{}})");
  ASSERT_EQ(i->AddView(2, 2), nullptr);
  ASSERT_EQ(i->AddView(10, 1), nullptr);
  ASSERT_EQ(i->AddView(1, 5), nullptr);
  i->User = "u";
  // View keys are ordered as text, so "10" comes before "2" whatever the order of the AddView
  // calls. User appears only once it is set; the earlier record without it has no such key.
  const std::string want =
      R"({"WWN":"iqn.1994-05.com.host:a","Alias":"alias","Views":{"1":5,"10":1,"2":2},)"
      R"("User":"u"})";
  EXPECT_EQ(Data(*i), want);
  ExpectRoundTrip<Initiator>(want);
  EXPECT_EQ(i->GetKey(), std::string("/tcm/tg/") + kGroupId + "/initiators/iqn.1994-05.com.host:a");

  Initiator nil_views;
  ASSERT_EQ(nil_views.FromData(R"({"WWN":"w","Views":null})", 1), nullptr);
  // A stored null becomes an empty map rather than a nil one.
  EXPECT_FALSE(nil_views.Views.IsNil());
  // Decoding over an initiator leaves none of its old views.
  ASSERT_EQ(i->FromData(R"({"Views":{"7":7}})", 2), nullptr);
  EXPECT_EQ(i->Views, (LunViews{{7, 7}}));
}

TEST(RecordsTest, VolumeRecord) {
  Volume v;
  v.VolumeID = "11111111-2222-4333-8444-555555555555";
  v.Name = "img";
  v.Size = 1 << 20;
  v.Limits.ReadIOPS = 100;
  v.Attrs = {{"b", "2"}, {"a", "1"}};
  v.TPGS.SetEmpty();
  // Port groups are added in reverse to show that the output is ordered by name. The stored Id is
  // the index plus one: index 1 gives "orvane_tpg_1" with Id 2.
  v.AddTPG(1, Standby);
  v.AddTPG(0, ActiveOptimized);
  v.TargetGroup = kGroupId;
  v.Epoch = 3;
  const std::string want =
      R"({"VolumeID":"11111111-2222-4333-8444-555555555555","Name":"img","USN":"","Serial":"",)"
      R"("Product":"","Dev":"","Size":1048576,"UsedSpace":0,)"
      R"("Limits":{"ReadBPS":0,"WriteBPS":0,"ReadIOPS":100,"WriteIOPS":0},)"
      R"("Attrs":{"a":"1","b":"2"},)"
      R"("TPGS":{"orvane_tpg_0":{"Name":"orvane_tpg_0","Id":1,"Preferred":false,)"
      R"("AccessState":0,"Targets":null},)"
      R"("orvane_tpg_1":{"Name":"orvane_tpg_1","Id":2,"Preferred":false,"AccessState":2,)"
      R"("Targets":null}},)"
      R"("TargetGroup":"0f8c2d4e-aaaa-bbbb-cccc-ddddeeeeffff","Epoch":3})";
  EXPECT_EQ(Data(v), want);
  ExpectRoundTrip<Volume>(want);
  EXPECT_EQ(v.GetKey(), "/tcm/vols/11111111-2222-4333-8444-555555555555");

  Volume fresh = NewVolumeWithSerial();
  EXPECT_EQ(fresh.VolumeID.size(), 36u);
  // A 36-character UUID has its last dash at position 23, so the serial is the final group of 12
  // characters.
  EXPECT_EQ(fresh.Serial, fresh.VolumeID.substr(24));
  EXPECT_EQ(fresh.State, ItemState::None);
  std::string data = Data(fresh);
  // The two empty maps differ in the stored form: Attrs starts nil and gives null, TPGS starts
  // empty and gives {}.
  EXPECT_NE(data.find(R"("Attrs":null,"TPGS":{},)"), std::string::npos) << data;
}

TEST(RecordsTest, VolumeDecodeLeavesNoStalePortGroups) {
  Volume v;
  v.VolumeID = "v";
  v.AddTPG(0, ActiveOptimized);
  v.AddTPG(1, Standby);
  v.Attrs = {{"old", "x"}};
  // The map in the text replaces the old one instead of adding to it, and null turns Attrs nil.
  // VolumeID is absent from the text and so keeps its value.
  ASSERT_EQ(v.FromData(R"({"TPGS":{"orvane_tpg_5":{"Name":"orvane_tpg_5","Id":6}},)"
                       R"("Attrs":null})",
                       4),
            nullptr);
  ASSERT_EQ(v.TPGS.size(), 1u);
  EXPECT_NE(v.GetTPG("orvane_tpg_5"), nullptr);
  EXPECT_TRUE(v.Attrs.IsNil());
  EXPECT_EQ(v.VolumeID, "v");
}

TEST(RecordsTest, ReservationRecord) {
  VolumeReservation r;
  r.VolumeID = "vol";
  const std::string unlocked =
      R"({"VolumeID":"vol","WrLock":{"NodeId":"","Uid":0,"Taken":"0001-01-01T00:00:00Z"},)"
      R"("Data":null})";
  EXPECT_EQ(Data(r), unlocked);
  ExpectRoundTrip<VolumeReservation>(unlocked);
  // The Uid is the largest 64-bit unsigned value, which neither a signed integer nor a double can
  // hold exactly. Half a second is written as ".5" without trailing zeros, and the bytes 1 and 2
  // become "AQI=" in base64.
  r.WrLock = {kNodeId, 18446744073709551615u, base::Time::Unix(1700000000, 500000000)};
  r.Data = "\x01\x02";
  const std::string locked =
      R"({"VolumeID":"vol","WrLock":{"NodeId":"0123456789abcdef","Uid":18446744073709551615,)"
      R"("Taken":"2023-11-14T22:13:20.5Z"},"Data":"AQI="})";
  EXPECT_EQ(Data(r), locked);
  ExpectRoundTrip<VolumeReservation>(locked);
  EXPECT_EQ(r.GetKey(), "/tcm/pr/vol");
}

TEST_F(SealedFixture, TargetGroupRecordLeavesTheTreeOut) {
  auto res = NewTargetGroup("g1", "FC", ImplicitAP, true);
  ASSERT_EQ(res.err, nullptr);
  auto& tg = *res.value;
  EXPECT_EQ(tg.State, ItemState::Dirty);
  EXPECT_EQ(tg.Id.size(), 36u);
  // NewTargetGroup gives each group a fresh id, so it is overwritten to make the record and keys
  // predictable.
  tg.Id = kGroupId;
  auto node = NewNode(kNodeId, 1);
  tg.addNode(std::move(node.value));
  tg.addInitiator(std::move(NewInitiator("iqn.x", "", "ISCSI").value));
  const std::string want =
      R"({"Id":"0f8c2d4e-aaaa-bbbb-cccc-ddddeeeeffff","Name":"g1","Type":"FC","Running":false,)"
      R"("ACL":false,"ChapAuth":false,"PR":true,"CHAP":{},"Mode":1})";
  EXPECT_EQ(Data(tg), want);
  EXPECT_EQ(tg.GetKey(), std::string("/tcm/tg/") + kGroupId);
  EXPECT_EQ(tg.NodesPrefix(), std::string("/tcm/tg/") + kGroupId + "/nodes");
  EXPECT_EQ(tg.TargetsPrefix(), std::string("/tcm/tg/") + kGroupId + "/targets");
  EXPECT_EQ(tg.LunsPrefix(), std::string("/tcm/tg/") + kGroupId + "/luns");
  EXPECT_EQ(tg.InitiatorsPrefix(), std::string("/tcm/tg/") + kGroupId + "/initiators");

  // Decoding over a group in use empties Initiators but leaves Nodes in place, although the text
  // mentions neither.
  ASSERT_EQ(tg.FromData(want, 8), nullptr);
  EXPECT_TRUE(tg.Initiators.empty());
  EXPECT_EQ(tg.Nodes.size(), 1u);
  EXPECT_EQ(tg.State, ItemState::Synced);

  tg.CHAP.User = "c";
  ASSERT_EQ(tg.CHAP.SetPassword("pw"), nullptr);
  TargetGroup back;
  // The password comes back only because the same sealing key is installed for both directions,
  // hence the sealed fixture.
  ASSERT_EQ(back.FromData(Data(tg), 1), nullptr);
  EXPECT_EQ(back.CHAP.User, "c");
  EXPECT_EQ(back.CHAP.GetPassword().value, "pw");
}

TEST(TargetGroupTest, NewTargetGroupAndFabric) {
  // The type is matched with its case: "FCoE" is accepted and "FCOE" is not. A refused call
  // returns a null group along with the error.
  for (const char* bad : {"iscsi", "fc", "", "FCOE"}) {
    auto res = NewTargetGroup("g", bad, Explicit, false);
    EXPECT_EQ(Err2ExitCode(res.err), ExitCode::InvParams) << bad;
    EXPECT_EQ(base::ErrText(res.err), std::string("Unknown Target Group Type ") + bad);
    EXPECT_EQ(res.value, nullptr);
  }
  for (const char* good : {"ISCSI", "FC", "FCoE"}) {
    EXPECT_EQ(NewTargetGroup("g", good, Explicit, false).err, nullptr) << good;
  }
  auto a = NewTargetGroup("g", "ISCSI", Explicit, false);
  auto b = NewTargetGroup("g", "ISCSI", Explicit, false);
  EXPECT_NE(a.value->Id, b.value->Id);
}

TEST(TargetGroupTest, Queries) {
  TargetGroup tg;
  tg.Id = kGroupId;
  EXPECT_FALSE(tg.ZeroLunExists());
  const char* ids[] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
  for (uint32_t i = 0; i < 2; i++) {
    auto n = NewNode(ids[i], 0);
    n.value->Ind = i;
    tg.addNode(std::move(n.value));
  }
  Volume v1, v2;
  v1.VolumeID = "v1";
  v2.VolumeID = "v2";
  // The two nodes disagree on purpose: the first has v1 at LUN 1, the second has v1 at LUN 0 and
  // v2 at LUN 1. The maps below show which one wins.
  ASSERT_EQ(tg.Nodes[0]->CreateLun(v1, 1), nullptr);
  ASSERT_EQ(tg.Nodes[1]->CreateLun(v1, 0), nullptr);
  ASSERT_EQ(tg.Nodes[1]->CreateLun(v2, 1), nullptr);
  // Only the first node counts for LUN 0.
  EXPECT_FALSE(tg.ZeroLunExists());
  EXPECT_TRUE(tg.ZeroLunNotExists());
  EXPECT_EQ(tg.FindNodeByInd(1), tg.Nodes[1].get());
  EXPECT_EQ(tg.FindNodeById("bbbbbbbbbbbbbbbb"), tg.Nodes[1].get());
  EXPECT_EQ(tg.FindNodeById("cccccccccccccccc"), nullptr);
  EXPECT_TRUE(tg.IsVolumeAttached("v2"));
  EXPECT_FALSE(tg.IsVolumeAttached("v3"));
  EXPECT_EQ(tg.GetVolumes(), (std::set<std::string>{"v1", "v2"}));
  // The first node found wins: v1 maps to 1, from the first node, not to 0. In the reverse map LUN
  // 1 stays with v1, so v2 does not appear there at all.
  EXPECT_EQ(tg.GetVols2LunsMap(), (std::map<std::string, int>{{"v1", 1}, {"v2", 1}}));
  EXPECT_EQ(tg.GetLuns2VolsMap(), (std::map<int, std::string>{{0, "v1"}, {1, "v1"}}));
  EXPECT_EQ(tg.GetLuns().size(), 3u);
  EXPECT_EQ(tg.GetNodes().size(), 2u);
}

TEST(TargetGroupTest, RedirectTargetOnlyForActiveActive) {
  Settings s;
  s.RedirectNamingAuthority = "io.orvane";
  InstallSettings(s);
  TargetGroup tg;
  tg.Id = kGroupId;
  for (AluaMode mode : {Explicit, ImplicitAP}) {
    tg.Mode = mode;
    auto res = NewRedirectTarget(tg, kNodeId, 2, 9, {});
    EXPECT_EQ(Err2ExitCode(res.err), ExitCode::InvParams);
  }
  tg.Mode = ImplicitAA;
  auto res = NewRedirectTarget(tg, kNodeId, 2, 9, {{"10.0.0.1", 0}});
  ASSERT_EQ(res.err, nullptr);
  // The name is built from the configured naming authority, the first eight characters of the
  // group id, the node id and the third argument, 2.
  EXPECT_EQ(res.value->WWN, "iqn.2014-06.io.orvane.proxy.0f8c2d4e:0123456789abcdef-2");
  EXPECT_TRUE(res.value->Redirect);
  EXPECT_EQ(res.value->Fabric, "ISCSI");
  EXPECT_EQ(res.value->Portals[0].Port, 3260);
  EXPECT_EQ(res.value->State, ItemState::Dirty);
}

TEST(RecordsTest, NumbersPastADoubleFailToDecode) {
  // Stored by something else or damaged: an error value, never an exception that ends the task,
  // and nothing of the input in the text.
  const std::string digits(400, '9');
  // Both exponents lie beyond a double's range of about 1.8e308, and so does an integer of 400
  // nines. "Unread" is no key of a node, so even a number in a skipped value has to fail the
  // decoding.
  const std::string texts[] = {R"({"Ind":1e400})", R"({"Unread":-1e309})",
                               R"({"Ind":)" + digits + "}"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Node n;
    n.State = ItemState::Dirty;
    base::Error err = n.FromData(text, 9);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(base::ErrText(err).rfind("Failed to unmarshal node ", 0), 0u) << err->Text();
    EXPECT_EQ(base::ErrText(err).find("e40"), std::string::npos) << err->Text();
    EXPECT_EQ(base::ErrText(err).find("999"), std::string::npos) << err->Text();
    EXPECT_EQ(n.State, ItemState::Dirty);
    Volume v;
    EXPECT_NE(v.FromData(R"({"Size":1e400})", 1), nullptr);
  }
}

TEST(RecordsTest, DecodeFailureIsPlainAndKeepsState) {
  Node n;
  n.NodeId = "keep";
  n.State = ItemState::Dirty;
  n.Generation = 3;
  // A wrong type for Ind gives a plain error, whose exit code is Unknown. The message prints the
  // record, which still begins with "keep". State and generation are assigned only after a
  // successful decode, so Dirty and 3 remain.
  base::Error err = n.FromData(R"({"Ind":"x"})", 9);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Unknown);
  EXPECT_EQ(base::ErrText(err).rfind("Failed to unmarshal node {keep", 0), 0u) << err->Text();
  EXPECT_EQ(n.State, ItemState::Dirty);
  EXPECT_EQ(n.Generation, 3u);
}

}  // namespace
}  // namespace core
