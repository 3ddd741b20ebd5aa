// Target-group and node commands in process against the stand-in metadata service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "base/eventually.h"
#include "base/recording_runner.h"
#include "base/test_hook.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/tool_testing.h"
#include "pkg/core/errors.h"
#include "pkg/core/kvio.h"
#include "pkg/rest/server.h"

namespace cmd::orvane_target {
namespace {

using testing::NodeIdOf;

// Renders (wwn, node number) pairs as the JSON list that tg-create and node-add take on standard
// input. A comma is added once the string holds more than the opening bracket, so no targets give
// "[]". The keys are spelled "wwn" and "NODEID" here, while the handwritten inputs further down
// use "WWN" and "NodeId", so the tests also hold the reader to accepting either case. Port 0
// stands for no choice: CreateAllocatesPortIdsNodeFirst reads it back as 3260.
std::string TargetsJSON(const std::vector<std::pair<std::string, int>>& targets) {
  std::string s = "[";
  for (const auto& [wwn, node] : targets) {
    if (s.size() > 1) s += ",";
    s += base::Sprintf(R"({"wwn":"%s","NODEID":"%s","Portals":[{"Addr":"10.0.0.1","Port":0}]})",
                       wwn, NodeIdOf(node));
  }
  return s + "]";
}

// Gives each test its own volume root and a volume manager whose external programs are answered by
// a scripted runner. A volume has three separate traces: its directory (MakeVolume), its attach
// marker file (Marked, written through volmgr_) and its store record (Attach, Volume). The helpers
// set up one trace at a time, so a test can build states where they disagree, such as a marker
// without a record.
class GroupsTest : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // The cluster file system's volume root, as the mount table names it.
    root_ = dir_ + "/mnt/vols";
    // The directories and the mount table come before NewVolumeMgr, which is told to require the
    // mount. The table line mounts cluster c1 at dir_/mnt, and RootDirRelative "vols" below that
    // mount point gives root_. Changing the cluster name, the mount point or the relative
    // directory in one place only would break the match.
    std::filesystem::create_directories(root_);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // manager can read the whole table right after.
    std::ofstream(dir_ + "/mounts") << "orvane://c1 " << dir_ << "/mnt tmpfs rw 0 0\n";
    auto [vm, err] =
        volmgr::NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols", .RequireMount = true},
                             {.runner = &runner_,
                              .mounts_file = dir_ + "/mounts",
                              .cgroup_dir = dir_ + "/cgroup",
                              .stub_dir = dir_ + "/stubs"});
    ASSERT_EQ(err, nullptr);
    // volmgr_ keeps the ownership; vm_ is the plain pointer to the same manager, so it is good
    // only as long as volmgr_ is.
    volmgr_ = std::move(vm);
    vm_ = volmgr_.get();
  }

  // A volume directory as the volume manager's create leaves it.
  void MakeVolume(const std::string& id) {
    const std::string dir = root_ + "/" + id;
    std::filesystem::create_directories(dir + "/control");
    // The Serial written here is the one that vol-stat prints and that an attach copies into the
    // volume record; the tests compare both with 8e4c1a00.
    std::ofstream(dir + "/control/info.json") << R"({"Serial":"8e4c1a00","Name":"db"})";
    // Disk_size counts 512-byte sectors: 32768 * 512 = 16777216 bytes, or 16 MiB, which is the
    // Size vol-stat reports and the lower bound the vol-grow tests work against. The Image element
    // names the blokk file written next, so the two names must stay equal.
    std::ofstream(dir + "/DiskDescriptor.xml")
        << "<StandinDisk><Disk_Parameters><Disk_size>32768</Disk_size><Cylinders>1</Cylinders>"
           "<Heads>16</Heads><Sectors>63</Sectors><Padding>0</Padding></Disk_Parameters>"
           "<Image>blokk</Image></StandinDisk>";
    std::ofstream(dir + "/blokk") << "data";
  }
  // Looks only at the marker file in the volume's control directory. The store is not asked, so
  // this can be true for a volume without a record and false for one that the Attach helper below
  // has recorded.
  bool Marked(const std::string& id) {
    return std::filesystem::exists(root_ + "/" + id + "/control/.attached");
  }

  // Creates a group through the tool; returns its id.
  std::string Create(const std::string& targets, const std::string& mode = "explicit") {
    // The targets go in as piped input and the id comes out of the printed JSON object. The checks
    // are EXPECT because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string. Output that is not an object therefore yields an empty id, and the
    // test goes on with the failure recorded.
    auto r = Run({"tg-create", "-name", "g", "-type", "ISCSI", "-mode", mode}, {.in = targets});
    EXPECT_EQ(r.status, 0) << r.err;
    auto [j, err] = core::codec::Parse(r.out);
    EXPECT_EQ(err, nullptr) << r.out;
    return j.is_object() ? j.value("Id", "") : "";
  }

  // Attaches a volume the way the attach command leaves the store (records only).
  void Attach(const std::string& group_id, const std::string& volume_id, int lun,
              const std::string& preferred) {
    // The group assigns the LUN and fills in the port groups of v in memory, then one store call
    // writes both records. No marker file is made, so a test that needs a fully attached volume
    // also calls volmgr_->Attach. A failed ASSERT leaves only this helper, not the test that
    // called it.
    auto g = Group(group_id);
    core::Volume v;
    v.VolumeID = volume_id;
    ASSERT_EQ(g->AttachVolume(v, lun, preferred), nullptr);
    ASSERT_EQ(kvio_->AttachVolume(*g, v), nullptr);
  }

  // Reads the record from the store on every call, so a test sees what a command wrote and not an
  // older copy. A missing record fails the check, and callers dereference the result at once, so
  // use this only for volumes that are recorded. The explicit move is needed because a structured
  // binding is not moved implicitly on return.
  std::unique_ptr<core::Volume> Volume(const std::string& id) {
    auto [v, err] = kvio_->GetVolume(id);
    EXPECT_EQ(err, nullptr);
    return std::move(v);
  }

  // Declared before volmgr_ because members are destroyed in reverse order: the manager, which was
  // given a pointer to the runner, goes first.
  base::RecordingRunner runner_;
  std::unique_ptr<volmgr::VolumeMgr> volmgr_;
  std::string root_;
};

// A node takes a port id when it is added, before its targets take theirs. With two targets on
// node 0 and one on node 1 that gives 1 for the first node, 2 and 3 for its targets, 4 for the
// second node and 5 for its target.
TEST_F(GroupsTest, CreateAllocatesPortIdsNodeFirst) {
  std::string id = Create(TargetsJSON(
      {{"iqn.2020-01.lab:a1", 0}, {"iqn.2020-01.lab:a2", 0}, {"iqn.2020-01.lab:b1", 1}}));
  auto g = Group(id);
  ASSERT_EQ(g->Nodes.size(), 2u);
  const core::Node* a = g->FindNodeById(NodeIdOf(0));
  const core::Node* b = g->FindNodeById(NodeIdOf(1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->RRTPI, 1);
  EXPECT_EQ(a->findTargetById("iqn.2020-01.lab:a1")->RTPI, 2);
  EXPECT_EQ(a->findTargetById("iqn.2020-01.lab:a2")->RTPI, 3);
  EXPECT_EQ(b->RRTPI, 4);
  EXPECT_EQ(b->findTargetById("iqn.2020-01.lab:b1")->RTPI, 5);
  // The input said port 0; 3260 is the standard iSCSI port, filled in when the group was created.
  EXPECT_EQ(a->findTargetById("iqn.2020-01.lab:a1")->Portals[0].Port, 3260);
  EXPECT_FALSE(g->PR);  // no manager to serve reservations
  auto [ids, err] = kvio_->GetTargetsIDs();
  ASSERT_EQ(err, nullptr);
  // Ids 1 to 5 are in use, so the next one handed out is 6. It is taken only in the copy read
  // here, which is not written back.
  EXPECT_EQ(ids->GenTargetId(), 6);
}

TEST_F(GroupsTest, CreateRefusalsWriteNothing) {
  // One group exists before the snapshot, so that the first case has a target to collide with. Its
  // name differs from the stored one only in case, which shows that names are compared without
  // regard to case.
  Create(TargetsJSON({{"iqn.2020-01.lab:taken", 0}}));
  const auto before = Snapshot();
  std::vector<std::pair<std::string, int>> nine;
  // Nine targets, each on a node of its own, so that the number of nodes is what gets refused.
  for (int i = 0; i < 9; i++) nine.push_back({"iqn.2020-01.lab:n" + std::to_string(i), i});
  struct Case {
    std::string name;
    std::string in;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"upper-case copy", TargetsJSON({{"iqn.2020-01.lab:new", 1}, {"IQN.2020-01.LAB:TAKEN", 1}}),
       "Target IQN.2020-01.LAB:TAKEN already attached to Target Group ", 17},
      {"nine nodes", TargetsJSON(nine), "", 17},
      {"address with a slash",
       R"([{"WWN":"iqn.2020-01.lab:x","NodeId":")" + NodeIdOf(1) +
           R"(","Portals":[{"Addr":"10.0.0.1/24","Port":3260}]}])",
       "Invalid portal address \"10.0.0.1/24\"", 17},
      {"port out of range",
       R"([{"WWN":"iqn.2020-01.lab:x","NodeId":")" + NodeIdOf(1) +
           R"(","Portals":[{"Addr":"10.0.0.1","Port":65536}]}])",
       "Invalid portal port 65536", 17},
      {"short node id", R"([{"WWN":"iqn.2020-01.lab:x","NodeId":"abc"}])",
       "Invalid length(3) of host id(abc)", 17},
      {"not a list", R"({"WWN":"x"})", "json: cannot unmarshal object into array", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"tg-create", "-name", "g2", "-type", "ISCSI"}, {.in = c.in});
    EXPECT_EQ(r.status, c.status) << r.err;
    // A find result of 0 means standard error starts with the expected text. The whole line cannot
    // be compared in every case: the "already attached" message goes on with the id of the other
    // group, which is generated at run time.
    EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // Comparing the whole store, not just the group list, also catches a refused creation that has
    // taken port ids or written half a group.
    EXPECT_EQ(Snapshot(), before);
  }
  auto r = Run({"tg-create", "-name", "g2", "-type", "ISCSI"});  // stdin is not a pipe
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, "Empty stdin input\n");
}

TEST_F(GroupsTest, ListStatusAndSwitches) {
  auto r = Run({"tg-list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_TRUE(Logged(r, "level=info msg=\"Command [orvane-target tg-list] completed\"")) << r.log;

  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  r = Run({"tg-list"});
  // Compares the text itself, so key order, indentation and the final newline are all fixed. The
  // list form has no Nodes key; tg-status below prints the nodes as well.
  EXPECT_EQ(r.out, base::Sprintf("[\n  {\n    \"Id\": \"%s\",\n    \"Name\": \"g\",\n    \"Type\": "
                                 "\"ISCSI\",\n    \"Running\": false,\n    \"ACL\": false,\n    "
                                 "\"ChapAuth\": false,\n    \"PR\": false,\n    \"CHAP\": {},\n    "
                                 "\"Mode\": 0\n  }\n]\n",
                                 id));
  r = Run({"tg-status", "-id", id});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, "");  // lowered: neither the start nor the success line
  auto [j, err] = core::codec::Parse(r.out);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(j["Nodes"][0]["NodeState"], "offline");
  EXPECT_EQ(j["Nodes"][0]["Targets"][0]["WWN"], "iqn.2020-01.lab:a1");
  // The keys are collected in iteration order and are not alphabetical, so this check holds both
  // the printing and the parser to keeping the order of the document.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "Name", "Type", "Running", "Nodes", "ACL",
                                            "ChapAuth", "PR", "CHAP", "Mode"}));

  // Switches: both options flip the flag whichever way it stands; no change writes nothing.
  EXPECT_EQ(Run({"tg-auth", "-id", id, "-enable-chap", "-disable-chap"}).status, 0);
  EXPECT_TRUE(Group(id)->ChapAuth);
  EXPECT_EQ(Run({"tg-auth", "-id", id, "-enable-chap", "-disable-chap"}).status, 0);
  EXPECT_FALSE(Group(id)->ChapAuth);
  // Two flips have brought ChapAuth back to false, and ACL and PR have been false since the
  // creation. The two disable commands below therefore ask for what already holds, must still
  // succeed, and must leave every record as it was.
  const auto before = Snapshot();
  EXPECT_EQ(Run({"tg-auth", "-id", id, "-disable-acl"}).status, 0);
  EXPECT_EQ(Run({"tg-pr", "-id", id, "-disable"}).status, 0);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Run({"tg-pr", "-id", id, "-enable"}).status, 0);
  EXPECT_TRUE(Group(id)->PR);

  // Mode changes only while stopped; a missing mode is refused before the group is read.
  r = Run({"tg-set-mode", "-id", "nope"});
  EXPECT_EQ(r.err, "Unknown mode\n");
  EXPECT_EQ(r.status, 17);
  // Implicit mode together with -active-active gives ImplicitAA; without that switch the same mode
  // gives ImplicitAP, as the tg-set-mode case of AWriteThatLosesToAnotherIsTriedAgain expects.
  EXPECT_EQ(Run({"tg-set-mode", "-id", id, "-mode", "implicit", "-active-active"}).status, 0);
  EXPECT_EQ(Group(id)->Mode, core::ImplicitAA);
  EXPECT_EQ(Run({"tg-start", "-id", id}).status, 0);
  EXPECT_TRUE(Group(id)->Running);
  r = Run({"tg-set-mode", "-id", id, "-mode", "explicit"});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, "Can't modify running target group\n");
  EXPECT_EQ(Run({"tg-stop", "-id", id}).status, 0);
  EXPECT_FALSE(Group(id)->Running);

  r = Run({"tg-start", "-id", "no-such-group"});
  EXPECT_EQ(r.status, 12);
}

TEST_F(GroupsTest, InitiatorsAndDelete) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  // This attachment serves two steps: LUN 0 has to exist for the initiator's "-luns 0", and the
  // attached volume is what makes the first tg-delete fail.
  Attach(id, "v0", 0, NodeIdOf(0));
  auto r = Run({"tg-initiator", "add", "-tg", id, "-wwn", "IQN.1994-05.COM.HOST:X", "-luns", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto g = Group(id);
  // The add command received the name in upper case, and the map key is its lower-case form. The
  // second add, written in lower case, is therefore a duplicate and ends with status 11.
  ASSERT_EQ(g->Initiators.count("iqn.1994-05.com.host:x"), 1u);
  EXPECT_EQ(g->Initiators["iqn.1994-05.com.host:x"]->Views.size(), 1u);
  r = Run({"tg-initiator", "add", "-tg", id, "-wwn", "iqn.1994-05.com.host:x"});
  EXPECT_EQ(r.status, 11);
  // Deleting needs the stored, lower-case form.
  r = Run({"tg-initiator", "del", "-tg", id, "-wwn", "IQN.1994-05.COM.HOST:X"});
  EXPECT_EQ(r.status, 12);
  r = Run({"tg-initiator", "del", "-tg", id, "-wwn", "iqn.1994-05.com.host:x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Group(id)->Initiators.empty());

  r = Run({"tg-delete", "-id", id});
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.err, "Target Group contains attached volumes\n");
  EXPECT_NE(Group(id), nullptr);

  std::string other = Create(TargetsJSON({{"iqn.2020-01.lab:b1", 1}}));
  r = Run({"tg-delete", "-id", other});
  EXPECT_EQ(r.status, 0);
  // The error is turned into its exit code so that "no such group" is told apart from a store that
  // failed to answer; either would give a non-null error.
  auto [gone, gerr] = kvio_->GetTargetGroup(other);
  EXPECT_EQ(core::Err2ExitCode(gerr), core::ExitCode::NotExist);
  // Its port ids are free again: the next group gets them.
  std::string again = Create(TargetsJSON({{"iqn.2020-01.lab:c1", 2}}));
  // The first group still holds 1 and 2, and the deleted one held 3 for its node and 4 for its
  // target. The new group's node gets 3 again, so deleting a group has to return its ids to the
  // stored set.
  EXPECT_EQ(Group(again)->Nodes[0]->RRTPI, 3);
}

TEST_F(GroupsTest, ChapAccountOfAGroup) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  auto r = Run({"tg-chap", "set", "-id", id, "-user", "nobody"});
  EXPECT_EQ(r.status, 12);
  EXPECT_EQ(r.err, "User does not exist\n");
  core::ChapUser account;
  account.User = "alice";
  // The length is passed explicitly: two control bytes and six letters make 8. The value is
  // binary, and the check below wants exactly the same bytes in the group's copy.
  account.Password = std::string("\x01\x02sealed", 8);
  account.Description = "not copied";
  ASSERT_EQ(helper_->Put(account), nullptr);
  EXPECT_EQ(Run({"tg-chap", "set", "-id", id, "-user", "alice"}).status, 0);
  auto g = Group(id);
  EXPECT_EQ(g->CHAP.User, "alice");
  EXPECT_EQ(g->CHAP.Password, account.Password);
  // Setting the account copies the user and the password; the description stays with the account
  // record.
  EXPECT_EQ(g->CHAP.Description, "");
  EXPECT_EQ(Run({"tg-chap", "del", "-id", id}).status, 0);
  EXPECT_EQ(Group(id)->CHAP.User, "");
}

// Node commands.

TEST_F(GroupsTest, NodeAddAndDel) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}, {"iqn.2020-01.lab:b1", 1}}));
  // The LUN numbers 0 and 3 leave a gap on purpose: the node added later must get the same numbers
  // as the other nodes, not numbers counted up from zero. Each volume prefers a different node.
  Attach(id, "v0", 0, NodeIdOf(0));
  Attach(id, "v1", 3, NodeIdOf(1));
  const auto before = Snapshot();
  // A named targets file that cannot be read fails and writes nothing.
  auto r = Run({"node-add", "-tg", id, "-node", NodeIdOf(2), "-targets", dir_ + "/missing.json"});
  EXPECT_EQ(r.status, 12);
  EXPECT_EQ(Snapshot(), before);
  // The piped target names node 3 while the command adds node 2. The mismatch is refused before
  // anything is written, which the snapshot confirms.
  r = Run({"node-add", "-tg", id, "-node", NodeIdOf(2)},
          {.in = TargetsJSON({{"iqn.2020-01.lab:c1", 3}})});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, "Invalid JSON: target.NodeId != nodeId\n");
  EXPECT_EQ(Snapshot(), before);

  // Without piped input the node comes without targets, with one LUN per attached volume.
  r = Run({"node-add", "-tg", id, "-node", NodeIdOf(2)});
  ASSERT_EQ(r.status, 0) << r.err;
  auto g = Group(id);
  const core::Node* c = g->FindNodeById(NodeIdOf(2));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Targets.empty());
  ASSERT_EQ(c->Luns.size(), 2u);
  EXPECT_NE(c->FindLunById(0), nullptr);
  EXPECT_EQ(c->FindLunById(3)->VolumeID, "v1");
  // Each volume already has its active path on its preferred node, so the port group of the new
  // node starts as standby for both.
  EXPECT_EQ(Volume("v0")->GetTPG(c->GetNodeTPG())->AccessState, core::Standby);
  EXPECT_EQ(Volume("v1")->GetTPG(c->GetNodeTPG())->AccessState, core::Standby);

  r = Run({"node-del", "-tg", id, "-node", NodeIdOf(2)});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, base::Sprintf("TG(%s): Not allowed to delete enabled node.\n", id));
  // Deleting a node that is in no group succeeds when the group is given as "any", so such a
  // delete can be repeated. A group given by name has to exist, as the next command shows with
  // status 12.
  r = Run({"node-del", "-tg", "any", "-node", NodeIdOf(7)});  // in no group
  EXPECT_EQ(r.status, 0);
  r = Run({"node-del", "-tg", "nope", "-node", NodeIdOf(2)});
  EXPECT_EQ(r.status, 12);
  EXPECT_EQ(r.err, "TG nope does not exist\n");
}

// Follows a graceful disable from start to end. The tool moves the preferred mark to a peer, waits
// until the volume's active path has left the node, and only then disables it. The tool does not
// switch the path itself, so the callback plays that part while the command is still running.
TEST_F(GroupsTest, GracefulReleaseMovesThePath) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}, {"iqn.2020-01.lab:b1", 1}}));
  Attach(id, "v0", 0, NodeIdOf(0));
  ASSERT_EQ(Volume("v0")->GetTPG("orvane_tpg_0")->AccessState, core::ActiveOptimized);
  base::FakeClock clock;
  auto r =
      Run({"node-set", "-tg", "any", "-node", NodeIdOf(0), "-disable", "-release-timeout", "30"},
          {.clock = &clock, .advance = false, .during = [&] {
             // The preferred mark moves first; then a path switch (a monitor's work)
             // takes the path off the node.
             ASSERT_TRUE(
                 base::Eventually([&] { return Volume("v0")->GetTPG("orvane_tpg_1")->Preferred; }));
             // Read again after the mark has moved, so that writing the record back keeps the
             // tool's change. SetStateTPG takes the new state first and then the state expected
             // now: port group 1 goes from standby to active.
             auto v = Volume("v0");
             ASSERT_EQ(v->SetStateTPG("orvane_tpg_1", core::ActiveOptimized, core::Standby).err,
                       nullptr);
             ASSERT_EQ(helper_->Put(*v), nullptr);
           }});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Logged(r, base::Sprintf("Volume(v0) is transferred from node(%s)", NodeIdOf(0))));
  auto g = Group(id);
  // The disabled node stays in the group with its port group offline; it is not removed, which is
  // what node-del is for.
  EXPECT_FALSE(g->FindNodeById(NodeIdOf(0))->Enabled);
  auto v = Volume("v0");
  EXPECT_EQ(v->GetTPG("orvane_tpg_0")->AccessState, core::Offline);
  EXPECT_EQ(v->GetTPG("orvane_tpg_1")->AccessState, core::ActiveOptimized);
}

TEST_F(GroupsTest, GracefulReleaseTimesOutOrFindsNoPeer) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}, {"iqn.2020-01.lab:b1", 1}}));
  Attach(id, "v0", 0, NodeIdOf(0));
  base::FakeClock clock;
  // One clock step of 31 s passes the 30 s release timeout, and nobody switches the path here, so
  // the wait gives up with status 22 without any real waiting.
  auto r = Run({"node-set", "-tg", id, "-node", NodeIdOf(0), "-disable", "-release-timeout", "30"},
               {.clock = &clock, .step = std::chrono::seconds(31)});
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.err, "Operation timed out\n");
  // The mark stays moved and the node enabled: the command can be repeated.
  EXPECT_TRUE(Volume("v0")->GetTPG("orvane_tpg_1")->Preferred);
  EXPECT_TRUE(Group(id)->FindNodeById(NodeIdOf(0))->Enabled);

  // With the peer disabled (forced: it holds no path) there is nowhere to go.
  ASSERT_EQ(Run({"node-set", "-tg", id, "-node", NodeIdOf(1), "-disable", "-force"}).status, 0);
  auto v = Volume("v0");
  // The run that timed out left the mark on port group 1. Putting it back restores the starting
  // point, so the next release would have to move it again and the snapshot can show that it does
  // not.
  v->SetPreferred("orvane_tpg_0");
  ASSERT_EQ(helper_->Put(*v), nullptr);
  const auto before = Snapshot();
  r = Run({"node-set", "-tg", id, "-node", NodeIdOf(0), "-disable", "-release-timeout", "30"},
          {.clock = &clock});
  // Status 20 and not 22: with no enabled peer the command refuses at once, before the preferred
  // mark is touched.
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err,
            base::Sprintf("Target group(%s) has not enough hosts for graceful node release\n", id));
  EXPECT_EQ(Snapshot(), before);
}

// A volume with nothing but its id, which is all the tests hand to the volume manager to set or
// remove a marker.
core::Volume VolumeOf(const std::string& id) {
  core::Volume v;
  v.VolumeID = id;
  return v;
}

// Ids for the tests that also need a volume directory. Tests that work only on store records get
// by with short names such as "v0".
constexpr char kV1[] = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1a01";
constexpr char kV2[] = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1a02";
constexpr char kV3[] = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1a03";

// Fixes which refusal wins when several apply. Most cases combine a later fault with an earlier
// one: kV2 and kV3 are given together with a group that does not exist, and the answer must be
// "already attached", so the volume is checked before the group. The group comes before the named
// node, and the LUN number is judged with everything else in order.
TEST_F(GroupsTest, AttachChecksInTheirOrder) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}, {"iqn.2020-01.lab:b1", 1}}));
  for (const char* v : {kV1, kV2, kV3}) MakeVolume(v);
  // kV2 carries a marker, kV3 a record already.
  volmgr_->Attach(VolumeOf(kV2));
  // A record without a marker, the opposite of kV2. Either trace alone has to count as attached.
  core::Volume stored;
  stored.VolumeID = kV3;
  ASSERT_EQ(helper_->Put(stored), nullptr);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string missing = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1aff";
  const Case cases[] = {
      {{"-id", id, "-lun", "0", "-volume", missing}, 12, ""},
      {{"-id", "nope", "-lun", "0", "-volume", kV2},
       13,
       base::Sprintf("Volume(%s) already attached\n", kV2)},
      {{"-id", "nope", "-lun", "0", "-volume", kV3},
       13,
       base::Sprintf("Volume(%s) already attached\n", kV3)},
      {{"-id", "nope", "-lun", "0", "-volume", kV1}, 12, "Target Group(nope) doesn't exists\n"},
      {{"-id", id, "-lun", "0", "-volume", kV1, "-node", NodeIdOf(5)},
       17,
       base::Sprintf("Host %s doesn't exist\n", NodeIdOf(5))},
      {{"-id", id, "-lun", "1", "-volume", kV1}, 21, "LUN number must starts at zero\n"},
  };
  // The snapshot covers the store only. Marker files live in the volume directories, which is why
  // Marked(kV1) is checked separately after the loop.
  const auto before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tg-attach");
    auto r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_FALSE(Marked(kV1));

  // Without a named node the least loaded enabled one is preferred: b, since a is disabled.
  ASSERT_EQ(Run({"node-set", "-tg", id, "-node", NodeIdOf(0), "-disable", "-force"}).status, 0);
  auto r = Run({"tg-attach", "-id", id, "-lun", "0", "-volume", kV1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Marked(kV1));
  auto v = Volume(kV1);
  EXPECT_EQ(v->TargetGroup, id);
  EXPECT_EQ(v->Serial, "8e4c1a00");
  EXPECT_TRUE(v->GetTPG("orvane_tpg_1")->Preferred);
  EXPECT_EQ(v->GetTPG("orvane_tpg_1")->AccessState, core::ActiveOptimized);
  // A disabled node's port group starts offline, where an enabled node without the path would be
  // standby.
  EXPECT_EQ(v->GetTPG("orvane_tpg_0")->AccessState, core::Offline);
  auto g = Group(id);
  // The LUN is added on every node, the disabled one included, so the group's nodes keep the same
  // LUN table.
  for (const auto& n : g->Nodes) EXPECT_EQ(n->FindLunById(0)->VolumeID, kV1);

  // The same LUN number again, for another volume.
  volmgr_->Detach(VolumeOf(kV2));
  r = Run({"tg-attach", "-id", id, "-lun", "0", "-volume", kV2});
  // Removing kV2's marker first lets this command get past the "already attached" check and fail
  // on the LUN number itself. The marker must not be left behind, or the volume would look
  // attached from then on.
  EXPECT_EQ(r.status, 19);
  EXPECT_FALSE(Marked(kV2));
}

// Attaching sets the marker file before it writes the store, and the two cannot be changed in one
// step. The test covers what happens to the marker when the store write fails: it is taken back if
// no record of the volume exists, and kept if one does.
TEST_F(GroupsTest, AttachThatLosesItsWriteCanBeRepeated) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs test hooks";
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  MakeVolume(kV1);
  // The store refuses the tool's one write as outdated (a concurrent change won).
  auto lose_next_write = [] {
    // The refusal applies to keys below /tcm/, where the tool's records are, and it is used up by
    // one write: the second attach below succeeds without anything being reset.
    standin::mds::Injection outdated;
    outdated.key_prefix = "/tcm/";
    outdated.code = 203;
    cluster_->Inject(outdated);
  };
  {
    base::TestHooks hooks;
    // Armed only once the marker is set, so that the refusal meets the attach's own write and
    // nothing the command did earlier.
    hooks.OnReach("tool.attach.marked", lose_next_write);
    auto r = Run({"tg-attach", "-id", id, "-lun", "0", "-volume", kV1});
    EXPECT_EQ(r.status, 15) << r.err;
    EXPECT_EQ(hooks.Count("tool.attach.marked"), 1);
  }
  // Nothing of the attach is stored, so the marker went too and the attach can be repeated.
  EXPECT_FALSE(Marked(kV1));
  auto r = Run({"tg-attach", "-id", id, "-lun", "0", "-volume", kV1});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Marked(kV1));
  EXPECT_EQ(Volume(kV1)->TargetGroup, id);

  // When the volume record is there after a failed write (another attach won), the marker stays.
  MakeVolume(kV2);
  {
    base::TestHooks hooks;
    hooks.OnReach("tool.attach.marked", [&] {
      // The winner's record is stored before the refusal is armed. The other way round, this Put
      // would be the write that gets refused, and the attach would find no record.
      core::Volume winner;
      winner.VolumeID = kV2;
      ASSERT_EQ(helper_->Put(winner), nullptr);
      lose_next_write();
    });
    // LUN 0 belongs to kV1 by now, so the second volume asks for LUN 1; with 0 the command would
    // fail on the LUN number and never reach the hook.
    auto r2 = Run({"tg-attach", "-id", id, "-lun", "1", "-volume", kV2});
    EXPECT_EQ(r2.status, 15) << r2.err;
  }
  EXPECT_TRUE(Marked(kV2));
}

// No group "g" exists here, and neither answer speaks of it: a missing marker is reported first,
// then the missing manager information. When the manager cannot be found, the marker has to stay,
// since nothing has been detached.
TEST_F(GroupsTest, DetachNeedsTheMarkerAndTheManager) {
  MakeVolume(kV1);
  auto r = Run({"tg-detach", "-id", "g", "-volume", kV1});
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.err, base::Sprintf("Volume(%s) not attached\n", kV1));
  volmgr_->Attach(VolumeOf(kV1));
  r = Run({"tg-detach", "-id", "g", "-volume", kV1});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Cannot get orvane-target-manager information\n");
  EXPECT_TRUE(Marked(kV1));
}

TEST_F(GroupsTest, VolumeListAndLimits) {
  for (const char* v : {kV1, kV2}) MakeVolume(v);
  auto r = Run({"vol-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto [ids, err] = core::codec::Parse(r.out);
  ASSERT_EQ(err, nullptr);
  // Plain vol-list goes by the volume directories, so both volumes show up without any record;
  // with -attached it goes by the store records, and there are none yet.
  EXPECT_EQ(ids.size(), 2u);
  r = Run({"vol-list", "-attached"});
  EXPECT_EQ(r.out, "[]\n");  // no stored records

  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  Attach(id, kV1, 0, NodeIdOf(0));
  auto v = Volume(kV1);
  // Four different values make a mix-up between fields visible. The command below names two of
  // them, so {1, 2, 3, 4} must become {0, 2, 3, 9}. The zero matters: an option given as 0 has to
  // overwrite the 1, not count as left out.
  v->Limits = {1, 2, 3, 4};
  ASSERT_EQ(helper_->Put(*v), nullptr);
  r = Run({"vol-list", "-attached", "-id", id});
  auto [attached, aerr] = core::codec::Parse(r.out);
  ASSERT_EQ(aerr, nullptr);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]["VolumeID"], kV1);
  EXPECT_EQ(Run({"vol-list", "-attached", "-id", "other"}).out, "[]\n");

  r = Run({"vol-limits", "-id", kV1, "-read-bps", "0", "-write-iops", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  const core::Limits want{0, 2, 3, 9};
  const core::Limits got = Volume(kV1)->Limits;
  EXPECT_EQ(got.ReadBPS, want.ReadBPS);
  EXPECT_EQ(got.WriteBPS, want.WriteBPS);
  EXPECT_EQ(got.ReadIOPS, want.ReadIOPS);
  EXPECT_EQ(got.WriteIOPS, want.WriteIOPS);
  // kV2 has a directory but no record, and limits are kept in the record, so there is nothing to
  // set them on.
  EXPECT_EQ(Run({"vol-limits", "-id", kV2, "-read-bps", "1"}).status, 12);
}

TEST_F(GroupsTest, VolumeStatAttrsGrowAndDelete) {
  // Any program whose first argument is get-attr is answered with two attributes; other calls
  // succeed with no output. The size guard keeps argv[1] from being read on a one-word command.
  runner_.SetDefault([](const base::Argv& argv) {
    base::FakeReply reply;
    if (argv.size() > 1 && argv[1] == "get-attr") reply.out = "a=1\nb=2\n";
    return reply;
  });
  MakeVolume(kV1);
  MakeVolume(kV2);
  auto r = Run({"vol-stat", "-id", kV1});
  ASSERT_EQ(r.status, 0) << r.err;
  auto [j, err] = core::codec::Parse(r.out);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(j["Serial"], "8e4c1a00");
  // 32768 sectors from the descriptor times 512 bytes.
  EXPECT_EQ(j["Size"], 16777216);
  EXPECT_EQ(j["Attrs"], core::codec::Parse(R"({"a":"1","b":"2"})").value);
  r = Run({"vol-stat", "-all"});
  EXPECT_EQ(core::codec::Parse(r.out).value.size(), 2u);
  r = Run({"vol-stat"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Volume ID(--id) or (--all) must be specified\n");

  r = Run({"vol-attr", "get", "-id", kV1});
  EXPECT_EQ(r.out, "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}\n");
  r = Run({"vol-attr", "set", "-id", kV1, "-orvane-attr", "x=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool set = false;
  // Passes if any recorded call was a set-attr, whatever its other arguments are. The exact
  // command lines are checked in VolumeCreate.
  for (const auto& argv : runner_.Calls()) set = set || (argv.size() > 1 && argv[1] == "set-attr");
  EXPECT_TRUE(set);

  // Growing an attached volume changes only its stored size, and never shrinks it.
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  Attach(id, kV1, 0, NodeIdOf(0));
  // Together with the record from the line above, the marker makes kV1 attached in both respects,
  // which is the state the grow and delete commands below expect.
  volmgr_->Attach(VolumeOf(kV1));
  r = Run({"vol-grow", "-id", kV1, "-size", "1k"});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, "Invalid size format(1k)\n");
  ASSERT_EQ(Run({"vol-grow", "-id", kV1, "-size", "1G"}).status, 0);
  EXPECT_EQ(Volume(kV1)->Size, 1073741824);
  // The stored size is 1073741824 by now and the request is the same number, so an equal size is
  // refused along with smaller ones.
  r = Run({"vol-grow", "-id", kV1, "-size", "1G"});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, "Not allowed to decrease size\n");
  volmgr_->Attach(VolumeOf(kV2));  // marked but without a record
  r = Run({"vol-grow", "-id", kV2, "-size", "1G"});
  // The marker sends the command to the stored record, and kV2 has none: status 14, not a growth
  // of the image.
  EXPECT_EQ(r.status, 14);

  r = Run({"vol-delete", "-id", kV1});
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.err, "Can't delete volume that attached to Target Group\n");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + kV1));
}

// An id that names no volume is the operator's typo: every command that takes one names the
// volume, with the not-exist status, and logs it as a warning.
TEST_F(GroupsTest, AnUnknownVolumeIdIsNamed) {
  // The group is real, so in the tg-attach and tg-detach rows the volume id is the only thing that
  // can be wrong.
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  MakeVolume(kV1);
  const std::string missing = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1aff";
  const std::vector<std::vector<std::string>> commands = {
      {"vol-delete", "-id", missing},
      {"vol-attr", "get", "-id", missing},
      {"vol-attr", "set", "-id", missing, "-orvane-attr", "a=1"},
      {"vol-stat", "-id", missing},
      {"vol-grow", "-id", missing, "-size", "1G"},
      {"tg-attach", "-id", id, "-lun", "0", "-volume", missing},
      {"tg-detach", "-id", id, "-volume", missing},
  };
  const auto before = Snapshot();
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "Volume(" + missing + ") doesn't exist\n");
    EXPECT_THAT(r.log, ::testing::HasSubstr("level=warning"));
    EXPECT_THAT(r.log, ::testing::Not(::testing::HasSubstr("level=error")));
    EXPECT_EQ(Snapshot(), before);
  }
  // A volume that is there is no unknown id, also when its directory is incomplete.
  std::filesystem::remove(root_ + "/" + kV1 + "/control/info.json");
  // The directory is still there but its info file is gone. The message has to name the file that
  // could not be read and not claim that the volume does not exist.
  auto r = Run({"vol-delete", "-id", kV1});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, ::testing::HasSubstr("Failed to read info file"));
}

// Ids that name nothing, or that cannot be names, in the commands that read one: the status, the
// line on standard error and a warning, never an error-level line, and nothing written.
TEST_F(GroupsTest, UnknownIdsAreTheOperatorsTypo) {
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  MakeVolume(kV1);
  MakeVolume(kV2);
  // kV1 gets a record while kV2 stays a bare directory. That separates "not attached" for kV2 from
  // "doesn't exist" for an id that has no directory at all.
  Attach(id, kV1, 0, NodeIdOf(0));
  const std::string missing = "3f1c2b9e-0a5d-4c1e-9f7a-2b6d8e4c1aff";
  const std::string no_group = "Target Group(nosuch) doesn't exists\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error, or a part of it when `part`
    bool part = false;
  };
  const Case cases[] = {
      {{"vol-get", "-id", missing}, 12, "Volume(" + missing + ") doesn't exist\n"},
      {{"vol-limits", "-id", missing, "-read-bps", "1"},
       12,
       "Volume(" + missing + ") doesn't exist\n"},
      {{"vol-limits", "-id", kV2, "-read-bps", "1"},
       12,
       "Volume(" + std::string(kV2) + ") not attached\n"},
      {{"vol-list", "-id", "nosuch"}, 12, no_group},
      {{"tg-status", "-id", "nosuch"}, 12, no_group},
      {{"tg-delete", "-id", "nosuch"}, 12, no_group},
      {{"tg-stop", "-id", "nosuch"}, 12, no_group},
      {{"tg-auth", "-id", "nosuch", "-enable-acl"}, 12, no_group},
      {{"tg-initiator", "add", "-tg", "nosuch", "-wwn", "iqn.2020-01.lab:i1"}, 12, no_group},
      {{"tg-status", "-id", "a/b"}, 17, "\"a/b\"", true},
      {{"tg-delete", "-id", ".."}, 17, "\"..\"", true},
      {{"vol-get", "-id", "../x"}, 17, "Invalid volume id \"../x\"\n"},
  };
  const auto before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.part) {
      EXPECT_THAT(r.err, ::testing::HasSubstr(c.err));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // A refused command prints nothing on standard output, so a script that reads the output never
    // gets half an answer.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.log, ::testing::HasSubstr("level=warning msg=\"Command ["));
    EXPECT_THAT(r.log, ::testing::Not(::testing::HasSubstr("level=error")));
    EXPECT_EQ(Snapshot(), before);
  }
  // Controls: the same commands with ids that are there.
  auto r = Run({"vol-list", "-id", id});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only kV1 is attached to the group; kV2 exists as a directory and must not appear.
  EXPECT_EQ(r.out, "[\n  \"" + std::string(kV1) + "\"\n]\n");
  r = Run({"vol-limits", "-id", kV1, "-read-bps", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Volume(kV1)->Limits.ReadBPS, 1);
  r = Run({"tg-status", "-id", id});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GroupsTest, VolumeCreate) {
  auto r = Run({"vol-create", "-name", "db", "-size", "1G", "-orvane-attr", "tier=gold"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto [j, err] = core::codec::Parse(r.out);
  ASSERT_EQ(err, nullptr) << r.out;
  const std::string id = j.value("Id", "");
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_EQ(r.out, "{\n  \"Id\": \"" + id + "\"\n}\n");
  std::ifstream info_file(root_ + "/" + id + "/control/info.json");
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // stand for the end-of-stream iterator.
  const std::string info((std::istreambuf_iterator<char>(info_file)), {});
  EXPECT_EQ(core::codec::Parse(info).value.value("Name", ""), "db");
  // Made in a staging directory, renamed into place once whole: the caller's attributes before
  // the image, which inherits them.
  const auto calls = runner_.Calls();
  // Both checks are ASSERT because the next statement reads calls[0][2], which must exist.
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls[0].size(), 4u);
  // The staging directory has a generated name, so it is taken from the first recorded call, whose
  // third word is that directory plus "/control". The expected list below is then built from it.
  const std::string tmp = std::filesystem::path(calls[0][2]).parent_path().string();
  EXPECT_EQ(std::filesystem::path(tmp).parent_path().string(), root_ + "/tmp");
  // The list compares number, order and arguments of all external calls. The size reaches the
  // image tool in 512-byte sectors: 1 GiB / 512 = 2097152. The caller's "tier=gold" is set before
  // the image is made, and the two immediate-write settings follow it.
  EXPECT_EQ(calls, (std::vector<base::Argv>{
                       {"/usr/bin/orvane", "set-attr", tmp + "/control", "mds-storage=1"},
                       {"/usr/bin/orvane", "set-attr", "-R", tmp, "tier=gold"},
                       {"/usr/sbin/blokk", "init", "-f", "expanded", "-s", "2097152", "-t", "none",
                        tmp + "/blokk"},
                       {"/usr/bin/orvane", "set-attr", tmp + "/blokk", "immediate-write=1"},
                       {"/usr/bin/orvane", "set-attr", tmp, "immediate-write=1"},
                   }));

  // A failed image leaves no volume and no staging directory behind.
  runner_.On({"/usr/sbin/blokk", "init"}, {.err_text = "blokk: no space\n", .exit = 1},
             base::Match::kPrefix);
  r = Run({"vol-create", "-name", "db2", "-size", "1G"});
  EXPECT_EQ(r.status, 255);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    left.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{id, "tmp"}));
  // The shared staging parent may stay, but the failed volume's own directory inside it has to be
  // gone.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));
}

// A volume mounted here is waited for, on the tool's clock, about a minute at most. A device
// that closes while it waits is no fault: the refusals are info lines, and only a wait that gives
// up logs one at error.
TEST_F(GroupsTest, VolumeDeleteWaitsForTheMount) {
  // With mounted_lists at 2, the first two looks find the image mounted and the third does not, so
  // the delete goes through. The value 0 means that every look finds it mounted.
  const struct {
    const char* name;
    int mounted_lists;  // "blokk list" answers that show the image mounted
    int status;
  } cases[] = {
      {"unmounted on the third look", 2, 0},
      {"never unmounted", 0, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeVolume(kV1);
    // Each case counts the image tool's calls from zero.
    runner_.ClearCalls();
    const std::string mounted = "loop7 " + root_ + "/" + kV1 + "/blokk\n";
    // The lambda stays in the runner after this pass of the loop has ended, so it holds its own
    // copies of the text and the flag.
    runner_.SetDefault([mounted, always = c.mounted_lists == 0](const base::Argv& argv) {
      base::FakeReply reply;
      if (always && argv.size() > 1 && argv[1] == "list") reply.out = mounted;
      return reply;
    });
    // This answer is given for the stated number of exact "list" calls, after which the default
    // above takes over and shows nothing mounted.
    if (c.mounted_lists > 0) {
      runner_.On({"/usr/sbin/blokk", "list"}, {.out = mounted}, base::Match::kExact,
                 c.mounted_lists);
    }
    base::FakeClock clock;
    auto r = Run({"vol-delete", "-id", kV1}, {.clock = &clock});
    const size_t lists = runner_.CallsOf("/usr/sbin/blokk").size();
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> levels = log_->LevelsOf("it's in use");
    if (c.status == 0) {
      // Two refused looks and one free look. Each refusal logs one info line, hence two levels and
      // no error.
      EXPECT_EQ(lists, 3u);
      EXPECT_FALSE(std::filesystem::exists(root_ + "/" + kV1));
      EXPECT_EQ(levels, (std::vector<std::string>{"info", "info"}));
    } else {
      ASSERT_GT(levels.size(), 2u);
      EXPECT_EQ(levels.back(), "error");
      // The last level was the error of the wait that gave up. With it removed, everything left
      // has to be info, however many looks the wait took.
      levels.pop_back();
      EXPECT_EQ(levels, std::vector<std::string>(levels.size(), "info"));
      EXPECT_EQ(r.err, base::Sprintf("Volume %s is in use\n", kV1));
      EXPECT_GT(lists, 3u);
      // The time is measured on the fake clock, so a minute of waiting costs no real minute.
      EXPECT_GE(clock.Now() - base::FakeClock::kDefaultStart, std::chrono::seconds(60));
      EXPECT_TRUE(std::filesystem::exists(root_ + "/" + kV1 + "/blokk"));
      // The refused delete left the directory in place, so the test removes it itself.
      std::filesystem::remove_all(root_ + "/" + kV1);
    }
  }
}

// Not attached: the image itself grows, unless it is mounted here.
TEST_F(GroupsTest, VolumeGrowOfAnUnattachedVolume) {
  MakeVolume(kV1);  // 32768 sectors
  const std::string descriptor = root_ + "/" + kV1 + "/DiskDescriptor.xml";
  auto r = Run({"vol-grow", "-id", kV1, "-size", "1G"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mount list is looked at twice before the image grows, and the size goes over in sectors:
  // 1073741824 / 512 = 2097152. The image tool is only scripted, so the descriptor on disk still
  // says 32768 sectors for the cases below.
  EXPECT_EQ(runner_.CallsOf("/usr/sbin/blokk"),
            (std::vector<base::Argv>{{"/usr/sbin/blokk", "list"},
                                     {"/usr/sbin/blokk", "list"},
                                     {"/usr/sbin/blokk", "grow", "-s", "2097152", descriptor}}));

  struct Case {
    std::string size;
    std::string mounted;  // "blokk list" output
    int status;
    std::string err;
  };
  // 8M is 16384 sectors, below the 32768 of the descriptor, so it counts as a decrease. In the
  // second case the size is fine and the mounted image is what stops the growth.
  const Case cases[] = {
      {"8M", "", 17, "Can't decrease volume size\n"},
      {"1G", "loop7 " + root_ + "/" + kV1 + "/blokk\n", 14,
       "Volume doesn't attached but mounted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    runner_.ClearCalls();
    runner_.On({"/usr/sbin/blokk", "list"}, {.out = c.mounted}, base::Match::kExact, 1);
    r = Run({"vol-grow", "-id", kV1, "-size", c.size});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Looking at the mount list is allowed in a refused run; changing the image is not.
    for (const auto& argv : runner_.Calls()) EXPECT_NE(argv[1], "grow");
  }
}

// The size is written only over the record it was computed from: a change made in between wins
// (here every time, so the tries run out), and the grow can be repeated over it.
TEST_F(GroupsTest, VolumeGrowThatLosesItsWrite) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs test hooks";
  MakeVolume(kV1);
  std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
  Attach(id, kV1, 0, NodeIdOf(0));
  volmgr_->Attach(VolumeOf(kV1));
  const int64_t size_before = Volume(kV1)->Size;
  {
    base::TestHooks hooks;
    // The hook runs just before each conditional write of the tool, and its own write makes the
    // record newer than the one the tool has read. It writes the same limit every time, so even a
    // rewrite with equal content counts as a change.
    hooks.OnReach("tool.write", [&] {
      auto v = Volume(kV1);
      v->Limits.ReadBPS = 7;
      ASSERT_EQ(kvio_->PutVolume(*v), nullptr);
    });
    base::FakeClock clock;
    auto r = Run({"vol-grow", "-id", kV1, "-size", "1G"}, {.clock = &clock});
    EXPECT_EQ(r.status, 15) << r.err;
    // One hook call per try: the command gives up after five, with status 15.
    EXPECT_EQ(hooks.Count("tool.write"), 5);
  }
  EXPECT_EQ(Volume(kV1)->Size, size_before);
  EXPECT_EQ(Volume(kV1)->Limits.ReadBPS, 7);

  // The hooks are gone with the block above, so this grow meets no rival. The limit written
  // meanwhile has to survive it, which shows that the command starts from the current record.
  auto r = Run({"vol-grow", "-id", kV1, "-size", "1G"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Volume(kV1)->Size, 1073741824);
  EXPECT_EQ(Volume(kV1)->Limits.ReadBPS, 7);
}

// The monitors write their node records while they apply what the tool changed, and other
// programs write group and volume records: a conditional write of the tool that loses such a
// write is read and made again, keeping the other write; one that loses every time names what
// changed, with the lost write's status.
TEST_F(GroupsTest, AWriteThatLosesToAnotherIsTriedAgain) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs test hooks";
  // A monitor's node-state write, as its group watcher makes it.
  auto node_state = [&](const std::string& group_id, int node) {
    // The factory's parameters end when it returns, so the closure copies them and refers only to
    // what outlives it.
    return [&, group_id, node] {
      // The node's record is found through its group, and only the group's id is needed for that.
      // The local key must live until the Put, since the node just points to it.
      core::TargetGroup key;
      key.Id = group_id;
      core::Node n;
      n.NodeId = NodeIdOf(node);
      n.TargetGroup = &key;
      ASSERT_EQ(helper_->Get(n), nullptr);
      // Switching between the two states makes each call a real change, also when the hook runs
      // several times.
      n.SetNodeState(n.NodeState == "synced" ? "syncing" : "synced");
      ASSERT_EQ(helper_->Put(n), nullptr);
    };
  };
  // Another program's write of the group record (tg-auth elsewhere).
  auto acl_on = [&](const std::string& group_id) {
    return [&, group_id] {
      auto g = Group(group_id);
      g->ACL = true;
      ASSERT_EQ(helper_->Put(*g), nullptr);
    };
  };
  // Another program's write of the volume record (a path switch, a limit).
  auto write_iops = [&] {
    auto v = Volume(kV1);
    v->Limits.WriteIOPS++;
    ASSERT_EQ(kvio_->PutVolume(*v), nullptr);
  };
  // Another tool's creation taking the next port id.
  auto take_port_id = [&] {
    // Reads the stored set, takes the lowest free id and writes the set back. Whatever the tool
    // read before is out of date afterwards.
    auto [ids, err] = kvio_->GetTargetsIDs();
    ASSERT_EQ(err, nullptr);
    ids->GenTargetId();
    ASSERT_EQ(kvio_->PutTargetIDs(*ids), nullptr);
  };
  // Each row pairs a command with a rival write and says what must be true once both are done. The
  // setup inside "command" runs before the hooks are installed, so its own writes are not counted.
  struct Case {
    std::string name;
    // Arranges the store; returns the command line and its standard input.
    std::function<std::pair<std::vector<std::string>, std::optional<std::string>>(std::string id)>
        command;
    // The other program's write, given the group's id.
    std::function<std::function<void()>(const std::string& id)> other;
    // How often the command reaches "tool.write" when nobody interferes. Two for the deletes,
    // which write in two steps; one lost write adds one to the count.
    int writes;        // the command's conditional writes
    bool can_lose;     // whether that write is conditional on what the other one changes
    std::string what;  // the cause named when every try lost
    // The command's effect and the other write's, both kept.
    std::function<void(const std::string& id, bool other_wrote)> check;
  };
  const std::string two_nodes = TargetsJSON({{"iqn.2020-01.lab:a1", 0}, {"iqn.2020-01.lab:b1", 1}});
  const Case cases[] = {
      {"tg-delete",
       [](const std::string& id) {
         return std::pair{std::vector<std::string>{"tg-delete", "-id", id},
                          std::optional<std::string>()};
       },
       [&](const std::string& id) { return node_state(id, 0); }, 2, true,
       "the group changed while it was being deleted",
       [&](const std::string& id, bool) {
         EXPECT_TRUE(core::IsNotExist(kvio_->GetTargetGroup(id).err));
         auto [ids, err] = kvio_->GetTargetsIDs();
         ASSERT_EQ(err, nullptr);
         // The group with two nodes and two targets held ids 1 to 4. Getting 1 here means that
         // they are free again.
         EXPECT_EQ(ids->GenTargetId(), 1);  // every id of the group freed
       }},
      {"tg-stop",
       [&](const std::string& id) {
         auto g = Group(id);
         g->Running = true;
         EXPECT_EQ(helper_->Put(*g), nullptr);
         return std::pair{std::vector<std::string>{"tg-stop", "-id", id},
                          std::optional<std::string>()};
       },
       acl_on, 1, true, "the group changed while it was being stopped",
       [&](const std::string& id, bool other_wrote) {
         EXPECT_FALSE(Group(id)->Running);
         // Ties the flag to whether the rival wrote: true shows that the retry kept the rival's
         // change, and false in the run alone shows that nothing else sets it.
         EXPECT_EQ(Group(id)->ACL, other_wrote);
       }},
      {"tg-set-mode",
       [](const std::string& id) {
         return std::pair{std::vector<std::string>{"tg-set-mode", "-id", id, "-mode", "implicit"},
                          std::optional<std::string>()};
       },
       acl_on, 1, true, "the group changed while its mode was being set",
       [&](const std::string& id, bool other_wrote) {
         EXPECT_EQ(Group(id)->Mode, core::ImplicitAP);
         EXPECT_EQ(Group(id)->ACL, other_wrote);
       }},
      {"tg-pr",
       [](const std::string& id) {
         return std::pair{std::vector<std::string>{"tg-pr", "-id", id, "-enable"},
                          std::optional<std::string>()};
       },
       acl_on, 1, true, "the group changed while its reservation support was being set",
       [&](const std::string& id, bool other_wrote) {
         EXPECT_TRUE(Group(id)->PR);
         EXPECT_EQ(Group(id)->ACL, other_wrote);
       }},
      {"tg-create",
       [&](const std::string&) {
         return std::pair{std::vector<std::string>{"tg-create", "-name", "h", "-type", "ISCSI",
                                                   "-mode", "explicit"},
                          std::optional<std::string>(TargetsJSON({{"iqn.2020-01.lab:c1", 2}}))};
       },
       [&](const std::string&) { return take_port_id; }, 1, true,
       "The port id set changed while Target Group(",
       [&](const std::string&, bool) {
         // The new group's ids are none the other took or the first group holds.
         auto [groups, err] = kvio_->GetTargetGroups();
         ASSERT_EQ(err, nullptr);
         ASSERT_EQ(groups.size(), 2u);
         // Every id goes into the set while n counts nodes and targets. Equal numbers at the end
         // mean that no id was given out twice, within a group or between the two groups.
         std::set<uint16_t> seen;
         size_t n = 0;
         for (const auto& g : groups) {
           for (const auto& node : g->Nodes) {
             seen.insert(node->RRTPI);
             for (const auto& t : node->Targets) seen.insert(t->RTPI);
             n += 1 + node->Targets.size();
           }
         }
         EXPECT_EQ(seen.size(), n);
         auto [ids, ierr] = kvio_->GetTargetsIDs();
         ASSERT_EQ(ierr, nullptr);
         // Ids start at 1 and the bits at 0, so id 1 is bit 0. Every id in use must be marked, or
         // a later creation would hand it out again.
         for (uint16_t rtpi : seen) EXPECT_TRUE(ids->Set.Test(rtpi - 1)) << rtpi;
       }},
      {"node-set disable",
       [](const std::string& id) {
         return std::pair{std::vector<std::string>{"node-set", "-tg", id, "-node", NodeIdOf(1),
                                                   "-disable", "-force"},
                          std::optional<std::string>()};
       },
       [&](const std::string& id) { return node_state(id, 1); }, 1, true,
       "its target groups changed while it was being disabled",
       [&](const std::string& id, bool) {
         EXPECT_FALSE(Group(id)->FindNodeById(NodeIdOf(1))->Enabled);
       }},
      {"node-del",
       [&](const std::string& id) {
         // An enabled node is refused by node-del, so it is disabled first. This happens before
         // the hooks exist and adds nothing to the count.
         EXPECT_EQ(Run({"node-set", "-tg", id, "-node", NodeIdOf(1), "-disable", "-force"}).status,
                   0);
         return std::pair{std::vector<std::string>{"node-del", "-tg", id, "-node", NodeIdOf(1)},
                          std::optional<std::string>()};
       },
       [&](const std::string& id) { return node_state(id, 1); }, 2, true,
       "its target groups changed while it was being deleted",
       [&](const std::string& id, bool) {
         EXPECT_EQ(Group(id)->FindNodeById(NodeIdOf(1)), nullptr);
       }},
      {"vol-limits",
       [&](const std::string& id) {
         Attach(id, kV1, 0, NodeIdOf(0));
         return std::pair{std::vector<std::string>{"vol-limits", "-id", kV1, "-read-bps", "100"},
                          std::optional<std::string>()};
       },
       [&](const std::string&) { return write_iops; }, 1, true,
       "changed while its limits were being set",
       [&](const std::string&, bool other_wrote) {
         EXPECT_EQ(Volume(kV1)->Limits.ReadBPS, 100);
         EXPECT_EQ(Volume(kV1)->Limits.WriteIOPS > 0, other_wrote);
       }},
      {"vol-grow",
       [&](const std::string& id) {
         Attach(id, kV1, 0, NodeIdOf(0));
         // Needed next to the record: with the marker set, the grow changes the stored size, which
         // is the write this case is about.
         volmgr_->Attach(VolumeOf(kV1));
         return std::pair{std::vector<std::string>{"vol-grow", "-id", kV1, "-size", "1G"},
                          std::optional<std::string>()};
       },
       [&](const std::string&) { return write_iops; }, 1, true,
       "changed while its size was being set",
       [&](const std::string&, bool other_wrote) {
         EXPECT_EQ(Volume(kV1)->Size, 1073741824);
         EXPECT_EQ(Volume(kV1)->Limits.WriteIOPS > 0, other_wrote);
       }},
      // Its records are new ones: the node states written beside it cannot make it lose.
      {"tg-attach",
       [&](const std::string& id) {
         return std::pair{
             std::vector<std::string>{"tg-attach", "-id", id, "-lun", "0", "-volume", kV1},
             std::optional<std::string>()};
       },
       [&](const std::string& id) { return node_state(id, 0); }, 1, false, "",
       [&](const std::string& id, bool) { EXPECT_EQ(Volume(kV1)->TargetGroup, id); }},
  };
  for (const auto& c : cases) {
    enum Other { kNone, kOnce, kAlways };
    for (Other other : {kNone, kOnce, kAlways}) {
      SCOPED_TRACE(c.name + (other == kNone   ? " alone"
                             : other == kOnce ? " lost once"
                                              : " lost always"));
      // All rows and variants share one fixture, so the store and the volume directories start
      // afresh each time. Port ids count from 1 again, which the checks rely on, and no marker of
      // an earlier attach is left.
      ASSERT_EQ(helper_->DeleteWithPrefix("/tcm"), nullptr);
      std::filesystem::remove_all(root_);
      std::filesystem::create_directories(root_);
      MakeVolume(kV1);
      std::string id = Create(two_nodes);
      auto [args, in] = c.command(id);
      std::function<void()> write = c.other(id);
      base::TestHooks hooks;
      int reached = 0;
      // For the run alone no callback is set, yet the hooks object still counts how often the
      // point is reached.
      if (other != kNone) {
        hooks.OnReach("tool.write", [&] {
          // In the "once" variant the counter reaches 1 only on the first write, so the retry goes
          // through. In the "always" variant the first half of the condition is already true and
          // the counter is not touched.
          if (other == kAlways || ++reached == 1) write();
        });
      }
      base::FakeClock clock;
      auto r = Run(args, {.in = in, .clock = &clock});
      if (other == kAlways && c.can_lose) {
        EXPECT_EQ(r.status, 15) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr(c.what));
        EXPECT_THAT(r.err, ::testing::HasSubstr("generation"));  // the store's word, inside
        // Five tries, each stopped at its first conditional write, also for the commands that
        // would make two.
        EXPECT_EQ(hooks.Count("tool.write"), 5);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      // A lost write is repeated once. So tg-delete, with its two writes, reaches the point three
      // times when it loses once, while tg-attach stays at one even when the rival writes every
      // time.
      EXPECT_EQ(hooks.Count("tool.write"), c.writes + (other == kNone || !c.can_lose ? 0 : 1));
      c.check(id, other != kNone);
    }
  }
}

// Every check of a command is made again on each try, over what the other writes left: a volume
// attached before the write that lost stops the group's delete, a target another creation took
// stops a creation. A node-state write alone (the control) is tried over.
TEST_F(GroupsTest, ATriedAgainWriteChecksWhatChangedMeanwhile) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs test hooks";
  auto node_state = [&](const std::string& group_id) {
    core::TargetGroup key;
    key.Id = group_id;
    core::Node n;
    n.NodeId = NodeIdOf(0);
    n.TargetGroup = &key;
    ASSERT_EQ(helper_->Get(n), nullptr);
    n.SetNodeState(n.NodeState == "synced" ? "syncing" : "synced");
    ASSERT_EQ(helper_->Put(n), nullptr);
  };
  auto attach = [&](const std::string& group_id) { Attach(group_id, kV1, 0, NodeIdOf(0)); };
  // Another tool's creation of a group with the target the command is creating.
  auto take_target = [&](const std::string&) {
    // Builds the rival group with the library calls and stores it together with the id set in one
    // write. Its target carries the very name the command is about to create, on node 3 where the
    // command uses node 2, so only the name collides.
    auto [g, gerr] = core::NewTargetGroup("other", "ISCSI", core::Explicit, false);
    ASSERT_EQ(gerr, nullptr);
    auto [ids, ierr] = kvio_->GetTargetsIDs();
    ASSERT_EQ(ierr, nullptr);
    auto [node, nerr] = core::NewNode(NodeIdOf(3), ids->GenTargetId());
    ASSERT_EQ(nerr, nullptr);
    ASSERT_EQ(g->AddNode(std::move(node)), nullptr);
    TargetInput t;
    t.WWN = "iqn.2020-01.lab:c1";
    t.NodeId = NodeIdOf(3);
    ASSERT_EQ(AddTargetToGroup(*g, *ids, t), nullptr);
    ASSERT_EQ(kvio_->PutTargetGroup(*g, nullptr, ids.get()), nullptr);
  };
  const std::vector<std::string> del = {"tg-delete", "-id"};
  const std::vector<std::string> create = {"tg-create", "-name", "h", "-type", "ISCSI"};
  struct Case {
    std::string name;
    bool create;
    // The other writes, one per try of the command, given the existing group's id.
    std::vector<std::function<void(const std::string&)>> others;
    int status;
    std::string err;
  };
  // The control row shows that a node-state write alone makes the delete try again and succeed. In
  // the second row the same write comes with an attached volume, so the refusal has to come from
  // the check repeated on the second try.
  const Case cases[] = {
      {"delete, node state (control)", false, {node_state}, 0, ""},
      {"delete, attached and node state meanwhile",
       false,
       {[&](const std::string& id) {
         attach(id);
         node_state(id);
       }},
       13,
       "Target Group contains attached volumes"},
      {"create, target taken meanwhile",
       true,
       {take_target},
       17,
       "Target iqn.2020-01.lab:c1 already attached to Target Group "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(helper_->DeleteWithPrefix("/tcm"), nullptr);
    std::string id = Create(TargetsJSON({{"iqn.2020-01.lab:a1", 0}}));
    base::TestHooks hooks;
    size_t reached = 0;
    hooks.OnReach("tool.write", [&] {
      // One entry per try; once the list is used up, the hook writes nothing and the command can
      // finish.
      if (reached < c.others.size()) c.others[reached](id);
      reached++;
    });
    base::FakeClock clock;
    // The delete arguments lack the group id because it is known only after Create, so it is
    // appended here.
    std::vector<std::string> args = c.create ? create : del;
    if (!c.create) args.push_back(id);
    auto r = Run(
        args, {.in = c.create ? std::optional<std::string>(TargetsJSON({{"iqn.2020-01.lab:c1", 2}}))
                              : std::nullopt,
               .clock = &clock});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
    auto [groups, err] = kvio_->GetTargetGroups();
    ASSERT_EQ(err, nullptr);
    if (c.create) {
      // One group holds the target: the command's is not written.
      EXPECT_EQ(groups.size(), 2u);
      continue;
    }
    if (c.status == 0) {
      EXPECT_TRUE(core::IsNotExist(kvio_->GetTargetGroup(id).err));
      continue;
    }
    // The group and the volume attached to it are kept, its port ids still taken.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->Id, id);
    EXPECT_EQ(Volume(kV1)->TargetGroup, id);
    auto [ids, ierr] = kvio_->GetTargetsIDs();
    ASSERT_EQ(ierr, nullptr);
    // The kept group still holds 1 for its node and 2 for its target.
    EXPECT_EQ(ids->GenTargetId(), 3);
  }
}

// The first creations on a store have no port id set to read: one made by another creation
// between the read and the write is read and taken from on the next try, not an error.
TEST_F(GroupsTest, TheFirstCreationsRaceForThePortIdSet) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs test hooks";
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "the id set made meanwhile" : "alone");
    ASSERT_EQ(helper_->DeleteWithPrefix("/tcm"), nullptr);
    base::TestHooks hooks;
    uint16_t taken = 0;
    hooks.OnReach("tool.write", [&] {
      // The rival creates the set once. Ids start at 1, so a nonzero "taken" says that it has
      // already been done.
      if (!other || taken != 0) return;
      // A set built from nothing, as another first creation would make it; its first id is 1.
      core::TargetIDs ids;
      taken = ids.GenTargetId();
      ASSERT_EQ(kvio_->PutTargetIDs(ids), nullptr);
    });
    base::FakeClock clock;
    auto r = Run({"tg-create", "-name", "g", "-type", "ISCSI"},
                 {.in = TargetsJSON({{"iqn.2020-01.lab:a1", 0}}), .clock = &clock});
    ASSERT_EQ(r.status, 0) << r.err;
    auto [j, jerr] = core::codec::Parse(r.out);
    ASSERT_EQ(jerr, nullptr) << r.out;
    auto g = Group(j.value("Id", ""));
    ASSERT_NE(g, nullptr);
    const core::Node* n = g->FindNodeById(NodeIdOf(0));
    ASSERT_NE(n, nullptr);
    // Ids past the one the other took, all of them taken in the set.
    EXPECT_EQ(n->RRTPI, other ? 2 : 1);
    EXPECT_EQ(hooks.Count("tool.write"), other ? 2 : 1);
    auto [ids, ierr] = kvio_->GetTargetsIDs();
    ASSERT_EQ(ierr, nullptr);
    EXPECT_EQ(ids->GenTargetId(), other ? 4 : 3);
  }
}

// The monitor's set-port-group-states route, answering what the test scripts.
class ScriptedMonitor : public rest::MonitorListener {
 public:
  // Counts the request and answers with an empty volume, enough for the test to see that the tool
  // asked.
  void GetVolume(rest::ResponseWriter& w, rest::Request& r) override {
    Count(r);
    rest::Reply(w, core::Volume());
  }
  void Ping(std::chrono::nanoseconds) override {}
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  // The request is recorded before the answer is chosen, so refused requests count as well. An
  // outstanding "outdated" answer goes before "answer", and with neither set the reply is a plain
  // success.
  void STPG(rest::ResponseWriter& w, rest::Request& r) override {
    Count(r);
    if (outdated > 0) {
      outdated--;
      return rest::ReplyErr(w, core::ErrorWithCode(core::ExitCode::GenOutdated,
                                                   "Failed to PUT; error: dwex error 203: "
                                                   "key-value store generation outdated"));
    }
    if (answer) return rest::ReplyErr(w, answer);
    rest::ReplyOk(w);
  }
  void UpdateVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  // Returns a copy made under the lock, because the server's handlers add to the list while the
  // test reads it.
  std::vector<std::string> Bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }
  // A null error means success. The test changes it only between two commands, while no request is
  // being served.
  base::Error answer;
  // The next answers that say the monitor's write of the volume record lost to another one.
  std::atomic<int> outdated = 0;

 private:
  // One entry holds the path, a blank and the body, so a test can compare the whole request as a
  // single string.
  void Count(rest::Request& r) {
    std::lock_guard l(mu_);
    bodies_.push_back(r.path + " " + r.body);
  }
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST_F(GroupsTest, VolumeSetAndGetReachTheLocalMonitor) {
  MakeVolume(kV1);
  ScriptedMonitor monitor;
  auto server = rest::NewMonitorServer(monitor);
  // Bound to one address other than localhost's, as a monitor with MonitoringIp set is.
  auto [port, err] = server->Listen("127.0.0.2:0");
  ASSERT_EQ(err, nullptr);
  std::ofstream(dir_ + "/.monitor_port") << port;
  core::Config config;
  config.MonitoringIp = "127.0.0.2";
  const std::vector<std::string> set = {"vol-set",     "-id",     kV1,      "-tpg",  "orvane_tpg_1",
                                        "-prev-state", "standby", "-state", "active"};
  auto r = Run(set, {.config = config});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standby is sent as OldState 2 and active as NewState 0. The request count of this server is
  // carried on through the rest of the test: 1 here, 2 after the vol-get.
  ASSERT_EQ(monitor.Bodies().size(), 1u);
  EXPECT_EQ(monitor.Bodies()[0],
            base::Sprintf("/stpg {\"VolumeID\":\"%s\",\"TPG\":\"orvane_tpg_1\",\"OldState\":2,"
                          "\"NewState\":0}\n",
                          kV1));
  r = Run({"vol-get", "-id", kV1}, {.config = config});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(monitor.Bodies().size(), 2u);

  // An error answer ends it at once, with the answer's code.
  monitor.answer = core::ErrBusy;
  // A busy answer adds exactly one request. It is an answer from the monitor, so it is not
  // repeated, unlike a lost write or a failed connection.
  r = Run(set, {.config = config});
  EXPECT_EQ(r.status, 23);
  EXPECT_EQ(monitor.Bodies().size(), 3u);

  // Refused before anything is sent.
  r = Run({"vol-set", "-id", kV1, "-tpg", "t", "-state", "offline"}, {.config = config});
  EXPECT_EQ(r.err, "Unknown ALUA state offline\n");
  r = Run({"vol-get", "-id", "../x"}, {.config = config});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(monitor.Bodies().size(), 3u);

  // Without the setting the tool asks localhost, where nothing listens on that port: retried
  // until 15 s have passed.
  base::FakeClock clock;
  // No config is passed, so the address falls back to localhost while the monitor listens on
  // 127.0.0.2. The count stays at 3, and the 15 s pass on the fake clock.
  r = Run(set, {.clock = &clock});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(monitor.Bodies().size(), 3u);
  EXPECT_GE(clock.Now() - base::FakeClock::kDefaultStart, std::chrono::seconds(15));

  // The monitor's write lost to another writer's: asked again, a few times at most.
  monitor.answer = nullptr;
  base::FakeClock retry_clock;
  // One refused request and one that succeeds: the count goes from 3 to 5.
  monitor.outdated = 1;
  r = Run(set, {.config = config, .clock = &retry_clock});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(monitor.Bodies().size(), 5u);
  // More refusals than the tool will ask for. It stops after five requests, which brings the count
  // from 5 to 10, and reports status 15 with the name of the volume.
  monitor.outdated = 1000;
  r = Run(set, {.config = config, .clock = &retry_clock});
  EXPECT_EQ(r.status, 15);
  EXPECT_THAT(r.err, ::testing::HasSubstr(base::Sprintf(
                         "Volume(%s) changed while its port group states were being set", kV1)));
  EXPECT_EQ(monitor.Bodies().size(), 10u);
  // Stops the server while the monitor it calls into still exists.
  EXPECT_EQ(server->Shutdown(), nullptr);
}

}  // namespace
}  // namespace cmd::orvane_target
