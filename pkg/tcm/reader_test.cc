/*
 * Checks the parsing rules of Reader on a fixed document, with no shell or temporary files
 * involved. The document mixes good entries with ones that lack a key, repeat a name or carry an
 * odd value, and the fixture's tests state which of them survive each read. The fixture captures
 * the log, because skipped targets leave their trace only there. A separate test feeds small
 * broken documents to see which reads fail as a whole.
 */
#include "pkg/tcm/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "pkg/core/errors.h"

namespace tcm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// The reads look a target up by WWN alone, so the fabric set here has no influence on their
// results.
core::Target Tgt(const std::string& wwn) {
  core::Target t;
  t.WWN = wwn;
  t.Fabric = std::string(core::FabricISCSI);
  return t;
}

// A saved configuration with the cases the reader must get right.
constexpr char kDoc[] = R"({
  "storage_objects": [
    {"name": "v1", "dev": "/dev/loop1", "wwn": "s1", "plugin": "block",
     "alua_tpgs": [
       {"name": "default_tg_pt_gp", "tg_pt_gp_id": 0, "alua_access_state": 0, "preferred": 0},
       {"name": "orvane_tpg_0", "tg_pt_gp_id": 1, "alua_access_state": 2, "preferred": 1},
       {"name": "orvane_tpg_1", "tg_pt_gp_id": 2, "preferred": 2}]},
    {"name": "v2", "dev": "/dev/loop2", "wwn": "s2", "alua_tpgs": []},
    {"name": "v3", "dev": "/dev/loop3", "wwn": "s3"},
    {"name": "v4", "dev": "/dev/old", "alua_tpgs": []},
    {"name": "v4", "dev": "/dev/loop4", "plugin": "fileio", "alua_tpgs": []}],
  "targets": [
    {"wwn": "iqn.t1", "fabric": "iscsi",
     "tpgs": [{"tag": 1,
               "luns": [{"index": 3, "storage_object": "/backstores/block/v1",
                         "alua_tg_pt_gp_name": "orvane_tpg_0"},
                        {"index": 4, "storage_object": "/backstores/block/v2"},
                        {"index": 5, "storage_object": "short",
                         "alua_tg_pt_gp_name": "orvane_tpg_0"}],
               "node_acls": [{"node_wwn": "iqn.i1",
                              "mapped_luns": [{"index": 3, "tpg_lun": 0, "write_protect": false},
                                              {"index": 1, "tpg_lun": 3}]},
                             {"mapped_luns": [{"index": 9, "tpg_lun": 9}]},
                             {"node_wwn": "iqn.i2", "mapped_luns": [{"index": 7, "tpg_lun": 7}]},
                             {"node_wwn": "iqn.i2"}],
               "portals": [{"ip_address": "10.0.0.1", "port": 3260},
                           {"ip_address": "10.0.0.2"},
                           {"ip_address": "10.0.0.3", "port": 3261}]},
              {"tag": 2, "luns": [{"index": 8, "storage_object": "/backstores/block/v2",
                                   "alua_tg_pt_gp_name": "orvane_tpg_1"}]}]},
    {"wwn": "naa.5001405abcdef012", "fabric": "qla2xxx", "tpgs": [{"tag": 1}]},
    {"wwn": "naa.tcmfc", "fabric": "tcm_fc"},
    {"fabric": "iscsi", "tpgs": [{"luns": [{"index": 1, "alua_tg_pt_gp_name": "g"}]}]},
    {"wwn": "iqn.nofabric"},
    {"wwn": "iqn.empty", "fabric": "iscsi"}],
  "fabric_modules": []
})";

// Member order matters: log_ takes capture_ and reader_ keeps the address of log_, so each must be
// built before the next and destroyed after it.
class ReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
  base::Logger log_{{.level = base::Level::kDebug, .output = capture_}};
  Reader reader_{kDoc, &log_};
};

// Of the five storage objects three volumes remain: v3 has no groups key, and the two called v4
// fall together into one.
TEST_F(ReaderTest, Volumes) {
  auto [vols, err] = reader_.ReadVolumes();
  ASSERT_EQ(err, nullptr);
  // Without "alua_tpgs" a storage object is left out; a later one of the same name wins.
  ASSERT_THAT(vols, ElementsAre(Pair("v1", ::testing::_), Pair("v2", ::testing::_),
                                Pair("v4", ::testing::_)));
  const core::Volume& v1 = vols.at("v1");
  EXPECT_EQ(v1.VolumeID, "v1");
  EXPECT_EQ(v1.Dev, "/dev/loop1");
  EXPECT_EQ(v1.Serial, "s1");
  ASSERT_EQ(v1.TPGS.size(), 3u);
  const auto& g0 = v1.TPGS.at("orvane_tpg_0");
  EXPECT_EQ(g0.Name, "orvane_tpg_0");
  EXPECT_EQ(g0.Id, 1);
  EXPECT_TRUE(g0.Preferred);
  // The document gives this group state 2.
  EXPECT_EQ(g0.AccessState, core::Standby);
  const auto& g1 = v1.TPGS.at("orvane_tpg_1");
  EXPECT_FALSE(g1.Preferred);  // only 1 is preferred
  // This group has no "alua_access_state", so the number reads as 0, which is ActiveOptimized.
  EXPECT_EQ(g1.AccessState, core::ActiveOptimized);
  EXPECT_TRUE(vols.at("v2").TPGS.empty());
  // An empty "alua_tpgs" array must give an empty map and not a nil one, which is what SetEmpty is
  // for.
  EXPECT_FALSE(vols.at("v2").TPGS.IsNil());
  EXPECT_EQ(vols.at("v4").Dev, "/dev/loop4");
}

// Six targets go in and four come out, in document order; the one without a wwn and the one
// without a fabric are skipped and logged.
TEST_F(ReaderTest, Targets) {
  auto [targets, err] = reader_.ReadTargets();
  ASSERT_EQ(err, nullptr);
  std::vector<std::string> got;
  // Joins WWN and fabric so that one list checks both. The unknown fabric "tcm_fc" leaves the
  // second part empty, hence "naa.tcmfc/".
  for (const auto& t : targets) got.push_back(t.WWN + "/" + t.Fabric);
  EXPECT_THAT(
      got, ElementsAre("iqn.t1/ISCSI", "naa.5001405abcdef012/FC", "naa.tcmfc/", "iqn.empty/ISCSI"));
  EXPECT_THAT(capture_->Text(), HasSubstr("Can't get wwn field for target"));
  EXPECT_THAT(capture_->Text(), HasSubstr("Can't get fabric field for target"));
}

// The target iqn.t1 has two TPGs, and the reads must merge the items of both into one result.
TEST_F(ReaderTest, PerTargetReads) {
  auto [luns, lerr] = reader_.ReadLuns(Tgt("iqn.t1"));
  ASSERT_EQ(lerr, nullptr);
  // Each LUN becomes "id:volume:group", so an empty volume id shows as two colons in a row, as in
  // "5::orvane_tpg_0".
  std::vector<std::string> got;
  for (const auto& l : luns)
    got.push_back(std::to_string(l.Id) + ":" + l.VolumeID + ":" + l.TPGName);
  // Every TPG in order; a LUN without its port group is left out; a short path names nothing.
  EXPECT_THAT(got, ElementsAre("3:v1:orvane_tpg_0", "5::orvane_tpg_0", "8:v2:orvane_tpg_1"));

  auto [acls, aerr] = reader_.ReadACLs(Tgt("iqn.t1"));
  ASSERT_EQ(aerr, nullptr);
  ASSERT_THAT(acls, ElementsAre(Pair("iqn.i1", ::testing::_), Pair("iqn.i2", ::testing::_)));
  // The pairs are turned round from the document's order: index 3 with tpg_lun 0 gives {0, 3}, and
  // index 1 with tpg_lun 3 gives {3, 1}. The ACL with index 9 has no "node_wwn" and appears
  // nowhere.
  EXPECT_THAT(acls.at("iqn.i1").Views, ElementsAre(Pair(0, 3), Pair(3, 1)));
  EXPECT_EQ(acls.at("iqn.i1").WWN, "iqn.i1");
  EXPECT_THAT(acls.at("iqn.i2").Views, IsEmpty());  // the later ACL replaced the earlier

  auto [portals, perr] = reader_.ReadPortals(Tgt("iqn.t1"));
  ASSERT_EQ(perr, nullptr);
  EXPECT_THAT(portals, ElementsAre(core::Portal{"10.0.0.1", 3260}, core::Portal{"10.0.0.3", 3261}));

  // Three ways to have nothing to report: a target without "tpgs", a WWN that is not in the
  // document, and a target whose only TPG holds just a tag. All must give empty results without an
  // error.
  for (const char* wwn : {"iqn.empty", "iqn.absent", "naa.5001405abcdef012"}) {
    SCOPED_TRACE(wwn);
    auto [l, e1] = reader_.ReadLuns(Tgt(wwn));
    auto [a, e2] = reader_.ReadACLs(Tgt(wwn));
    auto [p, e3] = reader_.ReadPortals(Tgt(wwn));
    EXPECT_EQ(e1, nullptr);
    EXPECT_EQ(e2, nullptr);
    EXPECT_EQ(e3, nullptr);
    EXPECT_THAT(l, IsEmpty());
    EXPECT_THAT(a, IsEmpty());
    EXPECT_THAT(p, IsEmpty());
  }
}

TEST_F(ReaderTest, WhatLIOCannotReport) {
  // A known and an unknown target must get the same answer, since these reads do not consult the
  // document.
  for (const char* wwn : {"iqn.t1", "iqn.absent"}) {
    auto [sessions, serr] = reader_.ReadSessions(Tgt(wwn));
    EXPECT_EQ(serr, nullptr);
    EXPECT_THAT(sessions, IsEmpty());
    auto [users, uerr] = reader_.ReadUsers(Tgt(wwn));
    EXPECT_EQ(uerr, nullptr);
    EXPECT_THAT(users, IsEmpty());
  }
  for (const char* vol : {"v1", "absent"}) {
    auto [blocks, berr] = reader_.ReadVolumeBlocks(vol);
    EXPECT_EQ(berr, nullptr);
    // The 0 comes with no error, so a caller cannot take it for a measured size.
    EXPECT_EQ(blocks, 0);
    auto [tpgs, terr] = reader_.ReadDeviceTPGS(vol);
    // Unlike the empty answers above, this read returns an error, so a caller can tell that port
    // group members are not available.
    EXPECT_EQ(core::Err2ExitCode(terr), core::ExitCode::NotSupported);
  }
}

// A read depends only on its own top-level array, so a document may fail the volumes and still
// serve the targets, or the reverse.
TEST(ReaderDocument, MissingOrMalformedTopLevelArraysFailTheirReads) {
  // The two flags are separate because volumes come from "storage_objects" and everything else
  // here from "targets".
  struct Case {
    const char* doc;
    bool volumes_fail;
    bool targets_fail;
  };
  // The cases cover empty arrays, which are valid, then each key missing in turn, both keys with
  // the wrong type, and text that does not parse.
  const Case cases[] = {
      {R"({"storage_objects": [], "targets": []})", false, false},
      {R"({"targets": []})", true, false},
      {R"({"storage_objects": []})", false, true},
      {R"({"storage_objects": {}, "targets": "x"})", true, true},
      {R"(not json)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // No logger is passed; none of these documents has a target entry that would be logged.
    Reader r(c.doc);
    auto [vols, verr] = r.ReadVolumes();
    EXPECT_EQ(verr != nullptr, c.volumes_fail);
    // Holds in every case: the arrays that are valid are empty, and a failed read returns an empty
    // map beside its error.
    EXPECT_THAT(vols, IsEmpty());
    auto [targets, terr] = r.ReadTargets();
    EXPECT_EQ(terr != nullptr, c.targets_fail);
    auto [luns, lerr] = r.ReadLuns(Tgt("iqn.t1"));
    // The per-target reads share the flag of ReadTargets, because doReadTarget opens the same
    // array. With a valid but empty array, the unknown WWN is no error.
    EXPECT_EQ(lerr != nullptr, c.targets_fail);
    auto [acls, aerr] = r.ReadACLs(Tgt("iqn.t1"));
    EXPECT_EQ(aerr != nullptr, c.targets_fail);
    auto [portals, perr] = r.ReadPortals(Tgt("iqn.t1"));
    EXPECT_EQ(perr != nullptr, c.targets_fail);
  }
}

}  // namespace
}  // namespace tcm
