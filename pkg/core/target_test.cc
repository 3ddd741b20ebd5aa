/*
 * Checks how targets are built and named, and how their numeric ids are stored. NewTarget is run
 * against good and bad names, RTPIs and portals, and the sysfs helpers convert WWNs between the
 * stored and the kernel form. TargetIDs keeps id n as bit n - 1 of a BitSet, and its encoded form
 * is an 8-byte bit length followed by 64-bit words. The last tests cover BitSet arithmetic and the
 * JSON form of a session.
 */
#include "pkg/core/target.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "pkg/core/errors.h"

namespace core {
namespace {

TEST(TargetTest, NameRules) {
  struct Case {
    std::string wwn;
    std::string fabric;
    std::string error;  // empty: accepted
  };
  // Names are lowercased before the checks, so "IQN." passes. The colon check precedes the length
  // check: "naa.21:00" is also too short, but the colon is reported.
  const Case cases[] = {
      {"IQN.2020-01.LAB.STORE:T1", "ISCSI", ""},
      {"iqn.", "ISCSI", ""},
      {"iqn", "ISCSI", "ISCSI WWN should start with iqn.*"},
      {"naa.2100001b32a1b2c3", "ISCSI", "ISCSI WWN should start with iqn.*"},
      {"iqn.x_y", "ISCSI", "ISCSI IQN(iqn.x_y) contains prohibited symbol"},
      {"iqn.caf\xc3\xa9", "ISCSI", "ISCSI IQN(iqn.caf\xc3\xa9) contains prohibited symbol"},
      {"iqn.a\xff", "ISCSI", "ISCSI IQN(iqn.a\xff) contains prohibited symbol"},
      {"NAA.2100001B32A1B2C3", "FC", ""},
      {"naa.21:00", "FC", "WWN shouldn't contain ':' symbols."},
      {"naa.2100", "FC", "Invalid length of WWN port"},
      {"iqn.2020-01.lab:t1", "FC", "FC WWN should start with naa.*"},
      {"anything at all", "FCoE", ""},
  };
  for (const Case& c : cases) {
    auto res = NewTarget(c.wwn, 1, "n", c.fabric, std::vector<Portal>{});
    if (c.error.empty()) {
      ASSERT_EQ(res.err, nullptr) << c.wwn;
      std::string lower = c.wwn;
      // The cast is needed because std::tolower is undefined for negative char values.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(res.value->WWN, lower);
      EXPECT_EQ(res.value->State, ItemState::Dirty);
    } else {
      EXPECT_EQ(base::ErrText(res.err), c.error) << c.wwn;
      EXPECT_EQ(Err2ExitCode(res.err), ExitCode::InvParams) << c.wwn;
    }
  }
}

TEST(TargetTest, RtpiAndPortals) {
  std::vector<Portal> bad_port = {{"a", 0}, {"b", 70000}};
  auto res = NewTarget("iqn.t", 0, "n", "ISCSI", bad_port);
  EXPECT_EQ(base::ErrText(res.err), "Invalid RTPI");
  EXPECT_EQ(bad_port[0].Port, 0);  // the RTPI is checked before the portals
  // Portals are checked in order: port 0 becomes 3260, then 70000 is refused.
  res = NewTarget("iqn.t", 1, "n", "ISCSI", bad_port);
  EXPECT_EQ(base::ErrText(res.err), "Invalid portal port(70000)");
  EXPECT_EQ(bad_port[0].Port, 3260);  // set in place even though a later portal failed
  res = NewTarget("iqn.t", 1, "n", "ISCSI", std::vector<Portal>{{"", 1}});
  EXPECT_EQ(base::ErrText(res.err), "Empty portal address");
  EXPECT_EQ(Err2ExitCode(res.err), ExitCode::InvParams);

  res = NewTarget("iqn.t", 1, "n", "ISCSI", std::vector<Portal>{});
  Target& t = *res.value;
  t.AddPortal({"a", 1});
  t.AddPortal({"b", 1});
  t.AddPortal({"a", 1});
  t.DelPortal({"a", 1});
  // Duplicates are kept, and DelPortal removes only the first match: a, b, a becomes b, a.
  EXPECT_EQ(t.Portals, (std::vector<Portal>{{"b", 1}, {"a", 1}}));
  t.DelPortal({"c", 1});
  EXPECT_EQ(t.Portals.size(), 2u);
}

TEST(TargetTest, KernelNameForms) {
  Target fc;
  fc.Fabric = "FC";
  fc.WWN = "naa.2100001b32a1b2c3";
  EXPECT_EQ(WWN2sysfs(fc), "21:00:00:1b:32:a1:b2:c3");
  // The way back strips the colons and adds "naa." but keeps the case, so 1B stays upper case.
  EXPECT_EQ(WWNFromSysfs("21:00:00:1B:32:a1:b2:c3", "FC"), "naa.2100001B32a1b2c3");
  Target iscsi;
  iscsi.Fabric = "ISCSI";
  iscsi.WWN = "iqn.a";
  EXPECT_EQ(WWN2sysfs(iscsi), "iqn.a");
  EXPECT_EQ(WWNFromSysfs("iqn.a", "ISCSI"), "iqn.a");
  Target fcoe;
  fcoe.Fabric = "FCoE";
  fcoe.WWN = "x";
  EXPECT_EQ(WWN2sysfs(fcoe), "");
  fc.WWN = "naa.21";
  // An FC name of the wrong length is a broken invariant here and throws, as NewTarget has already
  // refused such names.
  EXPECT_THROW(WWN2sysfs(fc), base::BugPanic);
  EXPECT_THROW(WWNFromSysfs("21:00", "FC"), base::BugPanic);
}

// Only the leading 0f8c2d4e of the second argument goes into the name.
TEST(TargetTest, RedirectName) {
  EXPECT_EQ(GetRedirectWWN("0123456789abcdef", "0f8c2d4e-aaaa-bbbb-cccc-ddddeeeeffff", 2, "com.x"),
            "iqn.2014-06.com.x.proxy.0f8c2d4e:0123456789abcdef-2");
}

TEST(TargetIDsTest, Allocation) {
  TargetIDs ids;
  EXPECT_EQ(ids.GenTargetId(), 1);
  EXPECT_EQ(ids.GenTargetId(), 2);
  EXPECT_EQ(ids.GenTargetId(), 3);
  ids.CleanTargetId(2);
  // The lowest free id is handed out, so the freed 2 comes before 4.
  EXPECT_EQ(ids.GenTargetId(), 2);
  EXPECT_EQ(ids.Set.Len(), 3u);

  TargetIDs grown;
  grown.SetTargetId(100);
  EXPECT_EQ(grown.Set.Len(), 100u);
  // 100 bits need two 64-bit words after the 8-byte length, 24 bytes in all.
  EXPECT_EQ(grown.GetData().value.size(), 8u + 2 * 8);
  EXPECT_EQ(grown.State, ItemState::Dirty);

  TargetIDs beyond;
  beyond.State = ItemState::Synced;
  // Clearing an id beyond the end doesn't grow the set, but still marks it Dirty.
  beyond.CleanTargetId(500);
  EXPECT_EQ(beyond.Set.Len(), 0u);
  EXPECT_EQ(beyond.State, ItemState::Dirty);
  // Id 0 has no bit, and GenTargetId returns it when no id is free.
  EXPECT_THROW(beyond.CleanTargetId(0), base::BugPanic);
  EXPECT_THROW(beyond.SetTargetId(0), base::BugPanic);
}

TEST(TargetIDsTest, ExhaustedSetGivesZeroUnchanged) {
  TargetIDs ids;
  // The counter is wider than the ids, because a uint16_t could never exceed 65535 and the loop
  // wouldn't end.
  for (uint32_t i = 1; i <= 65535; i++) ids.SetTargetId(static_cast<uint16_t>(i));
  std::string before = ids.GetData().value;
  ids.State = ItemState::Synced;
  EXPECT_EQ(ids.GenTargetId(), 0);
  EXPECT_EQ(ids.GetData().value, before);
  EXPECT_EQ(ids.State, ItemState::Synced);
}

TEST(TargetIDsTest, DecodeChecksLengthBeforeAllocating) {
  TargetIDs ids;
  ids.SetTargetId(1);
  // Each input is shorter than its length field requires. Explicit sizes keep the embedded zero
  // bytes.
  const std::string cases[] = {
      std::string("\0\0\0\0\0\0\0", 7),
      std::string("\0\0\0\0\0\0\0\x03", 8),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 16),
      std::string("\0\0\0\0\0\0\0\x41\0\0\0\0\0\0\0\0", 16),
  };
  for (const std::string& data : cases) {
    base::Error err = ids.FromData(data, 1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text().rfind("Failed to unmarshal bitset: ", 0), 0u);
    EXPECT_TRUE(ids.Set.Test(0));  // unchanged
    EXPECT_EQ(ids.Set.Len(), 1u);
  }
  // Further bytes are ignored.
  ASSERT_EQ(ids.FromData(std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x01zz", 18), 4), nullptr);
  EXPECT_EQ(ids.GetData().value.size(), 16u);
}

TEST(BitSetTest, SetOperations) {
  BitSet a, b;
  for (uint64_t i : {0, 3, 64, 70}) a.Set(i);
  for (uint64_t i : {3, 5}) b.Set(i);
  EXPECT_EQ(a.Count(), 4u);
  BitSet d = a.Difference(b);
  EXPECT_EQ(d.Count(), 3u);
  EXPECT_FALSE(d.Test(3));
  a.InPlaceSymmetricDifference(b);
  EXPECT_TRUE(a.Test(5));
  EXPECT_FALSE(a.Test(3));
  EXPECT_EQ(a.Count(), 4u);
  // A set can have a length and still hold no bits.
  EXPECT_TRUE(BitSet(10).None());
  EXPECT_FALSE(a.Test(1000));
}

TEST(SessionTest, AddressLeftOutWhenEmpty) {
  Session s{"iqn.t", "iqn.i", ""};
  EXPECT_EQ(codec::Marshal(s).value, R"({"Target":"iqn.t","WWN":"iqn.i"})");
  s.Addr = "10.0.0.5";
  EXPECT_EQ(codec::Marshal(s).value, R"({"Target":"iqn.t","WWN":"iqn.i","Addr":"10.0.0.5"})");
}

}  // namespace
}  // namespace core
