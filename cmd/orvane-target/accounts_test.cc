// Account, target and view commands in process against the stand-in metadata service.
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/orvane-target/tool_testing.h"
#include "pkg/core/chap.h"
#include "pkg/core/config.h"
#include "pkg/core/errors.h"
#include "pkg/core/settings.h"
#include "pkg/core/testing/fake_targeter.h"

namespace cmd::orvane_target {
namespace {

using testing::NodeIdOf;

// Commands go in through Run, and the tests then read the store back through kvio_, so they check
// what was written as well as what was printed. A refused command is checked by comparing Snapshot
// from before and after it.
class AccountsTest : public testing::ToolFixture {
 protected:
  // The sealing key is installed before a test body runs, because the tests store account
  // passwords and read them back through GetPassword.
  void SetUp() override {
    ToolFixture::SetUp();
    core::Settings s;
    s.ChapSealingKey = std::string(64, 'a');
    core::InstallSettings(s);
  }

  // Null stands for any read error, not only for an account that is absent. Tests that dereference
  // the result at once rely on the account having been created earlier.
  std::unique_ptr<core::ChapUser> Account(const std::string& name) {
    auto [a, err] = kvio_->GetChapUser(name);
    return err ? nullptr : std::move(a);
  }
  // Each group is named "g", so tests tell groups apart by the returned Id, which is "" when the
  // output holds none. A failed run is recorded with EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  std::string CreateGroup(int node, const std::string& wwn) {
    auto r = Run({"tg-create", "-name", "g", "-type", "ISCSI"},
                 {.in = base::Sprintf(R"([{"WWN":"%s","NodeId":"%s"}])", wwn, NodeIdOf(node))});
    EXPECT_EQ(r.status, 0) << r.err;
    return core::codec::Parse(r.out).value.value("Id", "");
  }
};

TEST_F(AccountsTest, CreateShowAndRefuse) {
  // Only the first line of standard input becomes the password. The second line, "more", is there
  // to show that it is left out.
  auto r = Run({"account-create", "-user", "alice", "-desc", "d"}, {.in = "s3cret\nmore\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto a = Account("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetPassword().value, "s3cret");
  EXPECT_NE(a->Password, "s3cret");  // sealed

  // An existing name: 11, the stored password unchanged.
  r = Run({"account-create", "-user", "alice"}, {.in = "other\n"});
  EXPECT_EQ(r.status, 11);
  // The record in a was read before the second run, so this compares the sealed text from before
  // and after the refusal.
  EXPECT_EQ(Account("alice")->Password, a->Password);

  // Taken while alice exists, so every refusal below must leave her record alone and add nothing
  // of its own.
  const auto before = Snapshot();
  struct Case {
    std::string user, in, err;
  };
  // In the "pw\r\n" case the newline ends the line but the carriage return stays in the password
  // and counts as a control character. Input with such line ends is refused, not trimmed.
  const Case refused[] = {
      {"bo b", "pw\n", "Invalid user name \"bo b\"\n"},
      {"a/b", "pw\n", "Invalid user name \"a/b\"\n"},
      {"bob", "pw\r\n", "Invalid password: blanks and control characters are not allowed\n"},
      {"bob", "p w\n", "Invalid password: blanks and control characters are not allowed\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.user + " " + c.in);
    r = Run({"account-create", "-user", c.user}, {.in = c.in});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Snapshot(), before);
  }
  // Input that ends before a newline is a read failure, not a short password. It therefore gives
  // 255 and a bare EOF, where a refused value gives 17.
  r = Run({"account-create", "-user", "bob"}, {.in = "no-newline"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "EOF\n");
  EXPECT_EQ(Snapshot(), before);

  // The tag is added first so that the exact outputs below also show that account-list and
  // account-stat print no tags.
  ASSERT_EQ(Run({"account-tag", "add", "-user", "alice", "-tag", "t1"}).status, 0);
  r = Run({"account-list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[\n  {\n    \"User\": \"alice\",\n    \"Description\": \"d\"\n  }\n]\n");
  r = Run({"account-stat", "-user", "alice"});
  EXPECT_EQ(r.out, "{\"User\":\"alice\",\"Description\":\"d\"}\n");
  r = Run({"account-getpass", "-user", "alice"});
  EXPECT_EQ(r.out, "s3cret\n");
  r = Run({"account-stat", "-user", "nobody"});
  EXPECT_EQ(r.status, 12);
  EXPECT_EQ(r.err, "User does not exist\n");
}

// An account's sealed password is copied into every group and initiator that names the account, so
// a password change has to reach all the copies. The same links, and tags, block deletion of the
// account.
TEST_F(AccountsTest, SetUpdatesEveryCopyAndDeleteRefusals) {
  ASSERT_EQ(Run({"account-create", "-user", "alice"}, {.in = "one\n"}).status, 0);
  std::string g1 = CreateGroup(0, "iqn.2020-01.lab:a");
  std::string g2 = CreateGroup(1, "iqn.2020-01.lab:b");
  std::string g3 = CreateGroup(2, "iqn.2020-01.lab:c");  // not using the account
  ASSERT_EQ(Run({"tg-chap", "set", "-id", g1, "-user", "alice"}).status, 0);
  ASSERT_EQ(Run({"tg-chap", "set", "-id", g2, "-user", "alice"}).status, 0);
  ASSERT_EQ(Run({"tg-initiator", "add", "-tg", g3, "-wwn", "iqn.1994-05.com.h:x"}).status, 0);
  // The initiator names the account.
  auto g = Group(g3);
  // The user is set directly on the item in memory, so its state is marked Dirty by hand before
  // the group is put back.
  auto& in = *g->Initiators.at("iqn.1994-05.com.h:x");
  in.User = "alice";
  in.State = core::ItemState::Dirty;
  ASSERT_EQ(kvio_->PutTargetGroup(*g, nullptr, nullptr), nullptr);
  // Read after the put above, so a later difference could come only from account-set.
  const auto g3_record = Group(g3)->GetGeneration();

  auto r = Run({"account-set", "password", "-user", "alice"}, {.in = "two\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The copies are compared with the account's sealed text, not with "two", so they must match the
  // stored record exactly.
  const std::string sealed = Account("alice")->Password;
  EXPECT_EQ(Account("alice")->GetPassword().value, "two");
  EXPECT_EQ(Group(g1)->CHAP.Password, sealed);
  EXPECT_EQ(Group(g2)->CHAP.Password, sealed);
  EXPECT_EQ(Group(g3)->Initiators.at("iqn.1994-05.com.h:x")->Password, sealed);
  EXPECT_EQ(Group(g3)->GetGeneration(), g3_record);  // the group itself does not name it

  r = Run({"account-delete", "-user", "alice"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, "Cannot delete user which is associated with TG/ACL(s)\n");
  ASSERT_EQ(Run({"account-create", "-user", "bob"}, {.in = "x\n"}).status, 0);
  ASSERT_EQ(Run({"account-tag", "add", "-user", "bob", "-tag", "t"}).status, 0);
  // Adding a tag that is already there and deleting one that is absent both succeed and must leave
  // the store as it was.
  const auto before = Snapshot();
  ASSERT_EQ(Run({"account-tag", "add", "-user", "bob", "-tag", "t"}).status, 0);
  ASSERT_EQ(Run({"account-tag", "del", "-user", "bob", "-tag", "absent"}).status, 0);
  EXPECT_EQ(Snapshot(), before);
  // No group names bob, so the tag alone causes this refusal. Once the tag is gone the same
  // command succeeds.
  r = Run({"account-delete", "-user", "bob"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, "Cannot delete user with associated tags\n");
  ASSERT_EQ(Run({"account-tag", "del", "-user", "bob", "-tag", "t"}).status, 0);
  EXPECT_EQ(Run({"account-delete", "-user", "bob"}).status, 0);
  EXPECT_EQ(Account("bob"), nullptr);
}

TEST_F(AccountsTest, TargetsAndPortals) {
  std::string g1 = CreateGroup(0, "iqn.2020-01.lab:taken");
  std::string g2 = CreateGroup(1, "iqn.2020-01.lab:b");
  const auto before = Snapshot();
  // The name is taken in g1 while the command works on g2, so uniqueness holds across groups and
  // without regard to case. The message quotes the name as it was typed.
  auto r =
      Run({"target-create", "-tg", g2},
          {.in = base::Sprintf(R"({"WWN":"IQN.2020-01.LAB:TAKEN","NodeId":"%s"})", NodeIdOf(1))});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, base::Sprintf(
                       "Target IQN.2020-01.LAB:TAKEN already attached to Target Group %s\n", g1));
  r = Run({"target-create", "-tg", g2});
  EXPECT_EQ(r.status, 17);
  EXPECT_EQ(r.err, "Empty stdin input\n");
  EXPECT_EQ(Snapshot(), before);

  r = Run({"target-create", "-tg", g2},
          {.in = base::Sprintf(R"({"WWN":"iqn.2020-01.lab:b2","NodeId":"%s"})", NodeIdOf(1))});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(Group(g2)->FindTargetByWWN("iqn.2020-01.lab:b2"), nullptr);

  ASSERT_EQ(
      Run({"target-portal", "add", "-tg", g2, "-wwn", "iqn.2020-01.lab:b2", "-addr", "10.0.0.9"})
          .status,
      0);
  // No -port was given, so the command table's default of 3260 is what gets stored.
  auto portals = Group(g2)->FindTargetByWWN("iqn.2020-01.lab:b2")->Portals;
  ASSERT_EQ(portals.size(), 1u);
  EXPECT_EQ(portals[0].Port, 3260);
  r = Run({"target-portal", "add", "-tg", g2, "-wwn", "iqn.2020-01.lab:b2", "-addr", "a b"});
  EXPECT_EQ(r.status, 17);
  // Deleting an absent portal writes the unchanged target.
  auto gen = Group(g2)->FindTargetByWWN("iqn.2020-01.lab:b2")->GetGeneration();
  r = Run({"target-portal", "del", "-tg", g2, "-wwn", "iqn.2020-01.lab:b2", "-addr", "10.0.0.9",
           "-port", "1"});
  EXPECT_EQ(r.status, 0);
  // The group is held in a variable because t points to one of its targets.
  auto after = Group(g2);
  auto* t = after->FindTargetByWWN("iqn.2020-01.lab:b2");
  // Port 1 does not match the stored 3260, so the portal stays even though the address is the
  // same. The new generation shows that the target was written all the same.
  EXPECT_NE(t->GetGeneration(), gen);
  EXPECT_EQ(t->Portals.size(), 1u);

  r = Run({"target-delete", "-tg", g2, "-wwn", "iqn.2020-01.lab:b2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Group(g2)->FindTargetByWWN("iqn.2020-01.lab:b2"), nullptr);
  // A second delete fails with 12, unlike the deletion of an absent portal or tag, which succeeds.
  r = Run({"target-delete", "-tg", g2, "-wwn", "iqn.2020-01.lab:b2"});
  EXPECT_EQ(r.status, 12);
}

TEST_F(AccountsTest, Views) {
  std::string id = CreateGroup(0, "iqn.2020-01.lab:a");
  auto g = Group(id);
  // LUNs 0, 2 and 10 are used because their order as numbers differs from their order as text,
  // which the expected listings depend on.
  for (int lun : {0, 2, 10}) {
    core::Volume v;
    v.VolumeID = "v" + std::to_string(lun);
    ASSERT_EQ(g->AttachVolume(v, lun, NodeIdOf(0)), nullptr);
    ASSERT_EQ(kvio_->AttachVolume(*g, v), nullptr);
  }
  const std::string wwn = "iqn.1994-05.com.h:x";
  ASSERT_EQ(Run({"tg-initiator", "add", "-tg", id, "-wwn", wwn}).status, 0);
  // Three volumes are attached, yet a newly added initiator has no view until one is granted.
  auto r = Run({"view-list", "-tg", id, "-wwn", wwn});
  EXPECT_EQ(r.out, "{}\n");
  ASSERT_EQ(Run({"view-add", "-tg", id, "-wwn", wwn}).status, 0);
  r = Run({"view-list", "-tg", id, "-wwn", wwn});
  // Without -lun, view-add grants every attached LUN under its own number. The keys are text, so
  // "10" sorts before "2".
  EXPECT_EQ(r.out, "{\n  \"0\": 0,\n  \"10\": 10,\n  \"2\": 2\n}\n");
  // lun 0 removes every view, not only LUN 0's.
  ASSERT_EQ(Run({"view-del", "-tg", id, "-wwn", wwn, "-lun", "0"}).status, 0);
  EXPECT_EQ(Run({"view-list", "-tg", id, "-wwn", wwn}).out, "{}\n");
  // LUN 2 is granted first so that view-set has something to replace. Afterwards only 0 and 10 are
  // listed, so view-set does not merge with earlier views.
  ASSERT_EQ(Run({"view-add", "-tg", id, "-wwn", wwn, "-lun", "2", "-map", "7"}).status, 0);
  ASSERT_EQ(Run({"view-set", "-tg", id, "-wwn", wwn, "-luns", "10,0"}).status, 0);
  EXPECT_EQ(Run({"view-list", "-tg", id, "-wwn", wwn}).out, "{\n  \"0\": 0,\n  \"10\": 10\n}\n");
  // The command table requires only -tg here, so the missing -wwn is reported by the handler, with
  // 255 and not 17.
  r = Run({"view-list", "-tg", id});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Initiator(--wwn) must be specified\n");
  r = Run({"view-list", "-tg", id, "-wwn", "iqn.1994-05.com.h:y"});
  EXPECT_EQ(r.status, 12);
}

TEST_F(AccountsTest, SessionList) {
  core::FakeTargeter kernel;
  // The fixture's reader is pointed at a local object, which is why it is set back to null at the
  // end of the test.
  reader_ = &kernel;
  auto r = Run({"session-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");  // no target in the kernel

  std::string id = CreateGroup(0, "iqn.2020-01.lab:a");
  auto g = Group(id);
  // The stored group only supplies the target. The fake kernel has to be given the target and its
  // session separately.
  const core::Target* t = g->FindTargetByWWN("iqn.2020-01.lab:a");
  ASSERT_EQ(kernel.CreateTarget(*t), nullptr);
  kernel.AddSession(t->WWN, {t->WWN, "iqn.1994-05.com.h:x", "10.0.0.7"});
  const std::string want =
      "[\n  {\n    \"Target\": \"iqn.2020-01.lab:a\",\n    \"WWN\": \"iqn.1994-05.com.h:x\",\n"
      "    \"Addr\": \"10.0.0.7\"\n  }\n]\n";
  r = Run({"session-list"});
  EXPECT_EQ(r.out, want);
  // Unknown names and empty pieces are passed over.
  r = Run({"session-list", "-wwn", "iqn.2020-01.lab:none,,iqn.2020-01.lab:a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  reader_ = nullptr;
}

TEST_F(AccountsTest, GetConfigNeverShowsTheSealingKey) {
  // This key differs from the one SetUp installs, and the search below looks for exactly this
  // text.
  const std::string key(64, 'c');
  auto [config, err] = core::ParseConfig(R"({"ClusterName":"c1","ChapSealingKey":")" + key +
                                         R"(","MonitorPort":1})");
  ASSERT_EQ(err, nullptr);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command runs. Its 4321 must win over the MonitorPort of 1 in the configuration.
  std::ofstream(dir_ + "/.monitor_port") << "4321";
  auto r = Run({"get-config"}, {.config = config});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"MonitorPort\": 4321,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos);
  // The field name is searched for as well, so printing the field with an empty or masked value
  // would also fail.
  EXPECT_EQ(r.out.find("Sealing"), std::string::npos);
}

}  // namespace
}  // namespace cmd::orvane_target
