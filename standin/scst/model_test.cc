/*
 * Checks the model directly, through paths relative to its root and without a file tree in
 * between. Most cases apply a list of setup writes, make one write or call, and compare the errno
 * it returns, 0 for success, with the paths and texts then found. Commands go to "mgmt" files and
 * change which other paths exist, while plain attributes hold values. Knobs and injected failures
 * change the answers, and a fake clock drives delayed closes. Order matters within each setup
 * list, and the login cases also build on one another.
 */
#include "standin/scst/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/clock.h"

namespace standin::scst {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One write at offset 0; the path is relative to the model's root, without a leading slash.
struct W {
  std::string path;
  std::string text;
};

// Writes that must succeed.
void Apply(Model& m, const std::vector<W>& writes) {
  // ASSERT_EQ leaves only this function, not the calling test. After a failed setup write the
  // remaining writes are skipped, yet the test goes on, so later failures may be mere
  // consequences; the message names the path and command that failed first.
  for (const auto& w : writes) ASSERT_EQ(m.Write(w.path, w.text, 0), 0) << w.path << " " << w.text;
}

// Folds a failed read into the text, so that one string comparison covers both outcomes: a read
// that returns ENOENT (2) gives "errno 2".
std::string ReadOr(Model& m, const std::string& path) {
  std::string text;
  const int e = m.Read(path, &text);
  return e == 0 ? text : "errno " + std::to_string(e);
}

// Any error from Lstat counts as absence, not just ENOENT.
bool Exists(Model& m, const std::string& path) {
  base::FileStat st;
  return m.Lstat(path, &st) == 0;
}

// The order is needed: the device must exist before it can join the group, and the group before
// its "devices" and "target_groups" files are written. Cases also pick entries by index, [0] the
// device, [1] the device group and [3] the port group, so a new entry belongs at the end.
const std::vector<W> kDevice = {
    {"handlers/vdisk_blockio/mgmt", "add_device v1 filename=/dev/null;blk_cache_size=8"},
    {"device_groups/mgmt", "create v1 "},
    {"device_groups/v1/devices/mgmt", "add v1"},
    {"device_groups/v1/target_groups/mgmt", "create orvane_tpg_0"},
};
// The blank at the end of the command is deliberate input: Apply requires the write to succeed, so
// trailing blanks must be accepted here.
const std::vector<W> kTarget = {{"targets/iscsi/mgmt", "add_target iqn.a:t "}};

// Takes the first list by value, so the shared constants stay as they are. The writes of b run
// after those of a and may depend on them.
std::vector<W> With(std::vector<W> a, const std::vector<W>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case gets a fresh model, so cases can be moved or added freely. After the setup, one
// command must return the given errno; the path checks then show that a refused command left
// nothing behind, or that an accepted one made or removed what it should.
TEST(Model, ManagementCommands) {
  const std::string tg = "device_groups/v1/target_groups/orvane_tpg_0/";
  const std::string t = "targets/iscsi/iqn.a:t/";
  struct Case {
    std::string name;
    std::vector<W> setup;
    W write;
    int err;
    std::string exists;  // a path that must exist afterwards ("" for none)
    std::string absent;  // a path that must not
  };
  // Some limits the table fixes: a LUN number may be at most 16383, so 16384 gives EINVAL; a disk
  // address needs four numbers, so "3:0:0" is malformed. An incoming user's secret may contain
  // blanks but not be missing. Users are compared by name alone, so "joe y" after "joe x" is
  // EEXIST, and the absence of "IncomingUser1" shows that no second entry was stored.
  const std::vector<Case> cases = {
      {"add_device makes the device", {}, kDevice[0], 0, "devices/v1/naa_id", ""},
      {"add_device of an existing device", {kDevice[0]}, kDevice[0], EEXIST, "", ""},
      {"add_device of a relative file",
       {},
       {"handlers/vdisk_blockio/mgmt", "add_device v2 filename=dev/null"},
       ENOENT,
       "",
       "devices/v2"},
      {"add_device of a missing file",
       {},
       {"handlers/vdisk_blockio/mgmt", "add_device v2 filename=/no/such/file"},
       ENOENT,
       "",
       "devices/v2"},
      {"add_device with an unknown parameter",
       {},
       {"handlers/vdisk_blockio/mgmt", "add_device v2 filename=/dev/null;color=red"},
       EINVAL,
       "",
       "devices/v2"},
      {"unknown verb", {}, {"handlers/vdisk_blockio/mgmt", "frob v1"}, EINVAL, "", ""},
      {"wrong field count",
       {},
       {"device_groups/mgmt", "create a b"},
       EINVAL,
       "",
       "device_groups/a"},
      {"del_device of an absent device",
       {},
       {"handlers/vdisk_blockio/mgmt", "del_device v1"},
       ENOENT,
       "",
       ""},
      {"del_device takes the group membership along",
       kDevice,
       {"handlers/vdisk_blockio/mgmt", "del_device v1"},
       0,
       "device_groups/v1",
       "device_groups/v1/devices/v1"},
      {"del_device of a device a LUN uses",
       With(With(kDevice, kTarget), {{t + "luns/mgmt", "add v1 0"}}),
       {"handlers/vdisk_blockio/mgmt", "del_device v1"},
       EBUSY,
       "devices/v1",
       ""},
      {"create of an existing device group", kDevice, kDevice[1], EEXIST, "", ""},
      {"del of an absent device group", {}, {"device_groups/mgmt", "del v9 "}, ENOENT, "", ""},
      {"a device joins one group only",
       With(kDevice, {{"device_groups/mgmt", "create v2"}}),
       {"device_groups/v2/devices/mgmt", "add v1"},
       EEXIST,
       "",
       "device_groups/v2/devices/v1"},
      {"an absent device joins no group",
       {kDevice[1]},
       {"device_groups/v1/devices/mgmt", "add v1"},
       ENOENT,
       "",
       ""},
      {"create of an existing port group", kDevice, kDevice[3], EEXIST, "", ""},
      {"a port-group member",
       kDevice,
       {tg + "mgmt", "add iqn.a:t "},
       0,
       tg + "iqn.a:t/rel_tgt_id",
       ""},
      {"a member twice",
       With(kDevice, {{tg + "mgmt", "add iqn.a:t "}}),
       {tg + "mgmt", "add iqn.a:t "},
       EEXIST,
       "",
       ""},
      {"del of an absent member", kDevice, {tg + "mgmt", "del iqn.a:t "}, ENOENT, "", ""},
      {"add_target", {}, kTarget[0], 0, t + "sessions", ""},
      {"add_target twice", kTarget, kTarget[0], EEXIST, "", ""},
      {"del_target of an absent target",
       {},
       {"targets/iscsi/mgmt", "del_target iqn.a:t "},
       ENOENT,
       "",
       ""},
      {"an incoming user",
       kTarget,
       {"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe s3 cr3t"},
       0,
       t + "IncomingUser",
       ""},
      {"an incoming user twice",
       With(kTarget, {{"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe x"}}),
       {"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe y"},
       EEXIST,
       "",
       t + "IncomingUser1"},
      {"an incoming user without secret",
       kTarget,
       {"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe"},
       EINVAL,
       "",
       t + "IncomingUser"},
      {"an incoming user of an absent target",
       {},
       {"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe x"},
       ENOENT,
       "",
       ""},
      {"del of an absent user",
       kTarget,
       {"targets/iscsi/mgmt", "del_target_attribute iqn.a:t IncomingUser joe"},
       ENOENT,
       "",
       ""},
      {"an allowed portal twice",
       With(kTarget,
            {{"targets/iscsi/mgmt", "add_target_attribute iqn.a:t allowed_portal 10.0.0.1"}}),
       {"targets/iscsi/mgmt", "add_target_attribute iqn.a:t allowed_portal 10.0.0.1"},
       EEXIST,
       t + "allowed_portal",
       t + "allowed_portal1"},
      {"a LUN", With(kDevice, kTarget), {t + "luns/mgmt", "add v1 3"}, 0, t + "luns/3/device", ""},
      {"a LUN twice",
       With(With(kDevice, kTarget), {{t + "luns/mgmt", "add v1 3"}}),
       {t + "luns/mgmt", "add v1 3"},
       EEXIST,
       "",
       ""},
      {"a LUN of an absent device",
       kTarget,
       {t + "luns/mgmt", "add v1 3"},
       ENOENT,
       "",
       t + "luns/3"},
      {"a LUN above 16383",
       With(kDevice, kTarget),
       {t + "luns/mgmt", "add v1 16384"},
       EINVAL,
       "",
       t + "luns/16384"},
      {"del of an absent LUN", kTarget, {t + "luns/mgmt", "del 3"}, ENOENT, "", ""},
      {"replace_no_ua adds when absent",
       With(kTarget, {{"handlers/dev_disk/mgmt", "add_device 3:0:0:1"}}),
       {t + "luns/mgmt", "replace_no_ua 3:0:0:1 5"},
       0,
       t + "luns/5/device",
       ""},
      {"an initiator group with its initiator and view",
       With(With(kDevice, kTarget), {{t + "ini_groups/mgmt", "create iqn.i:h"},
                                     {t + "ini_groups/iqn.i:h/initiators/mgmt", "add iqn.i:h"}}),
       {t + "ini_groups/iqn.i:h/luns/mgmt", "add v1 0"},
       0,
       t + "ini_groups/iqn.i:h/luns/0/device",
       ""},
      {"an initiator twice",
       With(kTarget, {{t + "ini_groups/mgmt", "create iqn.i:h"},
                      {t + "ini_groups/iqn.i:h/initiators/mgmt", "add iqn.i:h"}}),
       {t + "ini_groups/iqn.i:h/initiators/mgmt", "add iqn.i:h"},
       EEXIST,
       "",
       ""},
      {"del of an absent initiator group",
       kTarget,
       {t + "ini_groups/mgmt", "del iqn.i:h"},
       ENOENT,
       "",
       ""},
      {"a malformed disk address",
       {},
       {"handlers/dev_disk/mgmt", "add_device 3:0:0"},
       EINVAL,
       "",
       "devices/3:0:0"},
      {"a disk twice",
       {{"handlers/dev_disk/mgmt", "add_device 3:0:0:1"}},
       {"handlers/dev_disk/mgmt", "add_device 3:0:0:1"},
       EEXIST,
       "",
       ""},
      {"del of an absent disk",
       {},
       {"handlers/dev_disk/mgmt", "del_device 3:0:0:1"},
       ENOENT,
       "",
       ""},
      {"a write at an offset", {}, {"device_groups/mgmt", "create v1"}, EINVAL, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    Apply(m, c.setup);
    // The case is chosen by its name, so the string here and in the table must stay equal. If they
    // differ, the command runs at offset 0 and succeeds, and the expected EINVAL fails.
    const int64_t offset = c.name == "a write at an offset" ? 1 : 0;
    EXPECT_EQ(m.Write(c.write.path, c.write.text, offset), c.err);
    // An empty string means that the case has no such check; it is not a path.
    if (!c.exists.empty()) {
      EXPECT_TRUE(Exists(m, c.exists));
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(Exists(m, c.absent));
    }
    // Refused commands are logged too, with their errno, so the last entry must match whatever the
    // write returned.
    ASSERT_FALSE(m.Log().empty());
    EXPECT_EQ(m.Log().back().err, c.err);
  }
}

// Feeds each attribute accepted and refused values, then checks how values read back, how the
// block counter moves and what the watchdog logs.
TEST(Model, AttributeRules) {
  const std::string tg = "device_groups/v1/target_groups/orvane_tpg_0/";
  struct Case {
    std::string path;
    std::vector<std::string> good;
    std::vector<std::string> bad;
  };
  // The values sit on the edges of the ranges: group_id takes 1 to 65535, so 0 and 65536 fail.
  // node_id takes decimal numbers up to 18446744073709551615, which is 2^64 - 1, so "ff" is
  // refused. State names are case-sensitive, and "transitioning\n" shows that a line end is
  // allowed.
  const std::vector<Case> cases = {
      {tg + "state",
       {"active", "nonoptimized", "standby", "unavailable", "offline", "transitioning\n"},
       {"Active", "", "optimized"}},
      {tg + "group_id", {"1", "65535"}, {"0", "65536", "x", "-1"}},
      {tg + "preferred", {"0", "1"}, {"2", "yes"}},
      {"devices/v1/expl_alua", {"1", "0"}, {"true"}},
      {"devices/v1/cluster_mode", {"1"}, {"on"}},
      {"node_id", {"255", "18446744073709551615"}, {"ff", "-1"}},
      {"watchdog", {"ttl 15", "reset"}, {"ttl", "ttl x", "stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Model m;
    // The device and port group must exist before their attributes can be written. All values of a
    // case go to this one model, so each good value replaces the one before it.
    Apply(m, kDevice);
    for (const auto& v : c.good) EXPECT_EQ(m.Write(c.path, v, 0), 0) << v;
    for (const auto& v : c.bad) EXPECT_EQ(m.Write(c.path, v, 0), EINVAL) << v;
  }

  // A value reads plain until written, then with the "[key]" line; one line end is stripped.
  Model m;
  Apply(m, kDevice);
  EXPECT_EQ(ReadOr(m, tg + "state"), "active\n");
  ASSERT_EQ(m.Write(tg + "state", "standby\n", 0), 0);
  EXPECT_EQ(ReadOr(m, tg + "state"), "standby\n[key]\n");
  // The file name was given in add_device, not written to this attribute, and still counts as set,
  // hence the "[key]" line.
  EXPECT_EQ(ReadOr(m, "devices/v1/filename"), "/dev/null\n[key]\n");

  // block counts holds; unblocking at 0 is refused.
  EXPECT_EQ(ReadOr(m, "devices/v1/block"), "0 0\n");
  EXPECT_EQ(m.Write("devices/v1/block", "0", 0), EINVAL);
  // Two holds raise the first number from 0 to 2, and one release lowers it to 1, so the text is
  // "1 0". A flag instead of a counter would be back at 0.
  ASSERT_EQ(m.Write("devices/v1/block", "1", 0), 0);
  ASSERT_EQ(m.Write("devices/v1/block", "1", 0), 0);
  ASSERT_EQ(m.Write("devices/v1/block", "0", 0), 0);
  EXPECT_EQ(ReadOr(m, "devices/v1/block"), "1 0\n[key]\n");

  // Watchdog resets are counted, not logged.
  m.ClearLog();
  ASSERT_EQ(m.Write("watchdog", "ttl 15", 0), 0);
  ASSERT_EQ(m.Write("watchdog", "reset", 0), 0);
  EXPECT_EQ(m.WatchdogTTL(), 15);
  EXPECT_EQ(m.WatchdogResets(), 1);
  // Both writes succeeded, but only "ttl 15" is in the log. The log was cleared first, because the
  // setup commands are in it as well.
  ASSERT_EQ(m.Log().size(), 1u);
  EXPECT_EQ(m.Log()[0].text, "ttl 15");
}

// Two targets may hold the same rel_tgt_id as long as they are not both enabled. The clash is
// therefore checked at two points: when a target is enabled, and when the id of an enabled target
// is changed.
TEST(Model, PortIdsOfEnabledTargetsDoNotClash) {
  Model m;
  // t1 is enabled with id 5. t2 is still disabled when it takes the same 5, so that write succeeds
  // and the conflict appears only at the enable below.
  Apply(m, {{"targets/iscsi/mgmt", "add_target iqn.a:t1"},
            {"targets/iscsi/mgmt", "add_target iqn.a:t2"},
            {"targets/iscsi/iqn.a:t1/rel_tgt_id", "5"},
            {"targets/iscsi/iqn.a:t1/enabled", "1"},
            {"targets/iscsi/iqn.a:t2/rel_tgt_id", "5"}});
  EXPECT_EQ(m.Write("targets/iscsi/iqn.a:t2/enabled", "1", 0), EBADSLT);
  ASSERT_EQ(m.Write("targets/iscsi/iqn.a:t2/rel_tgt_id", "6", 0), 0);
  ASSERT_EQ(m.Write("targets/iscsi/iqn.a:t2/enabled", "1", 0), 0);
  // t2 is now enabled with 6, so moving it back to the 5 of t1 is refused at the id write itself.
  EXPECT_EQ(m.Write("targets/iscsi/iqn.a:t2/rel_tgt_id", "5", 0), EBADSLT);

  // A member shows the local target's id until its own is written.
  Apply(m, kDevice);
  const std::string tg = "device_groups/v1/target_groups/orvane_tpg_0/";
  // iqn.a:t1 is a target of this model, so its member entry shows that target's 5, without a
  // "[key]" line. iqn.b:peer has no local target to borrow from and reads 0 until 9 is written.
  Apply(m, {{tg + "mgmt", "add iqn.a:t1"}, {tg + "mgmt", "add iqn.b:peer"}});
  EXPECT_EQ(ReadOr(m, tg + "iqn.a:t1/rel_tgt_id"), "5\n");
  EXPECT_EQ(ReadOr(m, tg + "iqn.b:peer/rel_tgt_id"), "0\n");
  ASSERT_EQ(m.Write(tg + "iqn.b:peer/rel_tgt_id", "9", 0), 0);
  EXPECT_EQ(ReadOr(m, tg + "iqn.b:peer/rel_tgt_id"), "9\n[key]\n");
}

// A management command may answer EAGAIN although it has run; its real result is then read from
// last_sysfs_mgmt_res. The other injected failures answer without carrying the command out.
TEST(Model, TryAgainAndInjectedFailures) {
  struct Case {
    std::string name;
    int eagain;
    int pending;
    std::vector<W> setup;
    std::vector<int> reads;  // errnos of successive reads of last_sysfs_mgmt_res
  };
  // With pending 1 and v1 already present, the first read is EAGAIN, the second gives the
  // command's EEXIST, and the third gives 0, because a result is delivered once. With pending 0
  // the result comes at the first read. An eagain of 4 covers four out of every four commands.
  const std::vector<Case> cases = {
      {"a command that succeeded", 4, 2, {}, {EAGAIN, EAGAIN, 0, 0}},
      {"a command that failed", 4, 1, {kDevice[0]}, {EAGAIN, EEXIST, 0}},
      {"no reads pending", 4, 0, {kDevice[0]}, {EEXIST, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    // The setup runs before the knobs are set; afterwards its commands would answer EAGAIN and
    // Apply would fail.
    Apply(m, c.setup);
    Knobs k;
    k.eagain_mgmt = c.eagain;
    k.pending_reads = c.pending;
    m.SetKnobs(k);
    // EAGAIN hides the outcome: the write returns it even where v1 already exists, and EEXIST
    // appears only in the reads below.
    EXPECT_EQ(m.Write(kDevice[0].path, kDevice[0].text, 0), EAGAIN);
    EXPECT_TRUE(Exists(m, "devices/v1"));  // it ran
    EXPECT_TRUE(m.Log().back().eagain);
    std::vector<int> got;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      std::string text;
      got.push_back(m.Read("last_sysfs_mgmt_res", &text));
    }
    EXPECT_EQ(got, c.reads);
  }

  // Two of every four commands, counted.
  Model m;
  Knobs k;
  // The first two commands of each group of four get EAGAIN: numbers 0, 1, 4 and 5 of the eight.
  // Each create uses a new name, so no EEXIST mixes into the list.
  k.eagain_mgmt = 2;
  m.SetKnobs(k);
  std::vector<int> errs;
  for (int i = 0; i < 8; ++i) {
    errs.push_back(m.Write("device_groups/mgmt", "create g" + std::to_string(i), 0));
  }
  EXPECT_EQ(errs, (std::vector<int>{EAGAIN, EAGAIN, 0, 0, EAGAIN, EAGAIN, 0, 0}));

  // Plain attributes: EAGAIN without effect; fail by path and by command prefix.
  Model f;
  Apply(f, kDevice);
  // The count 1 is used up by the first write. The value stays unset, so it reads as an empty line
  // without "[key]", and the same write then succeeds.
  f.EagainAttr("devices/v1/usn", 1);
  EXPECT_EQ(f.Write("devices/v1/usn", "abc", 0), EAGAIN);
  EXPECT_EQ(ReadOr(f, "devices/v1/usn"), "\n");
  EXPECT_EQ(f.Write("devices/v1/usn", "abc", 0), 0);
  // The blank at the end of the prefix keeps add_target_attribute commands from matching.
  f.Fail("add_target ", EIO, 1);
  EXPECT_EQ(f.Write("targets/iscsi/mgmt", "add_target iqn.a:t", 0), EIO);
  EXPECT_EQ(f.Write("targets/iscsi/mgmt", "add_target iqn.a:t", 0), 0);
  // A negative count does not run out: the second write fails like the first.
  f.Fail("devices/v1/naa_id", EPERM, -1);
  EXPECT_EQ(f.Write("devices/v1/naa_id", "6", 0), EPERM);
  EXPECT_EQ(f.Write("devices/v1/naa_id", "6", 0), EPERM);
}

// The secret contains a blank, so masking just one word after the user name would leave "secret"
// in the log. Everything after the name must become a single "*". The attribute itself still reads
// back in full.
TEST(Model, TheSecretIsNeitherLoggedNorDumped) {
  Model m;
  Apply(m, With(kTarget, {{"targets/iscsi/mgmt",
                           "add_target_attribute iqn.a:t IncomingUser joe very secret"}}));
  EXPECT_EQ(ReadOr(m, "targets/iscsi/iqn.a:t/IncomingUser"), "joe very secret\n[key]\n");
  EXPECT_EQ(m.Log().back().text, "add_target_attribute iqn.a:t IncomingUser joe *");
  EXPECT_THAT(m.DumpTree(), Not(HasSubstr("secret")));
}

// Uses a fake clock, so the delayed close happens exactly when the test advances time and no real
// waiting is involved.
TEST(Model, Sessions) {
  base::FakeClock clock;
  Model m({.clock = &clock});
  Apply(m, kTarget);
  const std::string s = "targets/iscsi/iqn.a:t/sessions/";
  ASSERT_TRUE(
      m.AddSession({.target = "iqn.a:t", .initiator = "iqn.i:h1", .ip = "10.0.0.5", .luns = {0}}));
  // The same initiator from the same address adds a second connection to the existing session. Its
  // directory gets the suffix "_1", while its "ip" file still holds the plain address.
  ASSERT_TRUE(m.AddSession({.target = "iqn.a:t", .initiator = "iqn.i:h1", .ip = "10.0.0.5"}));
  ASSERT_TRUE(m.AddSession({.target = "iqn.a:t", .initiator = "iqn.i:h2", .sticky = true}));
  EXPECT_FALSE(m.AddSession({.target = "iqn.a:absent", .initiator = "x"}));
  EXPECT_EQ(ReadOr(m, s + "iqn.i:h1/10.0.0.5/ip"), "10.0.0.5\n");
  EXPECT_EQ(ReadOr(m, s + "iqn.i:h1/10.0.0.5_1/ip"), "10.0.0.5\n");
  EXPECT_EQ(ReadOr(m, s + "iqn.i:h1/write_io_count_kb"), "0\n");
  // The lun0 directory comes from the luns = {0} given when the session was added.
  EXPECT_EQ(ReadOr(m, s + "iqn.i:h1/lun0/hist_read"), "1:0 10:0 100:0 1000:0 10000:0\n0\n");
  // SetStats takes the path of the counter to change. The value reads back without a "[key]" line,
  // unlike an attribute set by a write.
  ASSERT_EQ(m.SetStats(s + "iqn.i:h1/read_cmd_count", "42"), 0);
  EXPECT_EQ(ReadOr(m, s + "iqn.i:h1/read_cmd_count"), "42\n");

  // A close with a delay takes effect when the time has passed; a sticky session stays.
  Knobs k;
  k.close_delay_ms = 300;
  m.SetKnobs(k);
  // Both writes return 0 at once, also for the sticky session, so success says only that the close
  // was accepted. A caller has to look whether the session is really gone.
  ASSERT_EQ(m.Write(s + "iqn.i:h1/force_close", "1", 0), 0);
  ASSERT_EQ(m.Write(s + "iqn.i:h2/force_close", "1", 0), 0);
  EXPECT_TRUE(Exists(m, s + "iqn.i:h1"));
  // The step equals the delay of 300 ms, so a close is due at exactly that time, not just after
  // it.
  clock.Advance(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(m, s + "iqn.i:h1"));
  EXPECT_TRUE(Exists(m, s + "iqn.i:h2"));
  EXPECT_EQ(m.GetTargetInfo("iqn.a:t").exists, true);
}

// A login as the kernel's iSCSI target takes it: to an enabled target of a running service, and
// with the CHAP credentials of one of its incoming users when it has any; a taken login is a
// session with the target's LUNs.
TEST(Model, Logins) {
  // One model serves all cases in turn. The writes of each case add to those before it, so moving
  // a case changes what the later ones meet.
  Model m;
  const std::string t = "targets/iscsi/iqn.a:t";
  Apply(m, With(With(kDevice, kTarget), {{t + "/luns/mgmt", "add v1 0"},
                                         {t + "/luns/mgmt", "add v1 4"},
                                         {"targets/iscsi/mgmt", "add_target iqn.a:other"}}));
  struct Case {
    std::string name;
    std::vector<W> before;
    LoginSpec login;
    LoginResult want;
  };
  const LoginSpec plain{.target = "iqn.a:t", .initiator = "iqn.i:h"};
  LoginSpec joe = plain;
  joe.user = "joe";
  joe.secret = "s3cret-of-joe";
  LoginSpec ann = plain;
  ann.user = "ann";
  ann.secret = "s3cret-of-ann";
  // A known user with another user's secret, so that both parts of the pair have to match.
  LoginSpec wrong = joe;
  wrong.secret = "s3cret-of-ann";
  LoginSpec absent = plain;
  absent.target = "iqn.a:absent";
  // State carried along: the first case enables the target while the service is off; the second
  // disables the target and starts the service; "no users: any initiator" enables the target
  // again, and both stay on from there. In the last case ann remains a user after joe is deleted.
  // Without her the target would have no users, and joe's login would succeed.
  const std::vector<Case> cases = {
      {"service off", {{t + "/enabled", "1"}}, plain, LoginResult::kServiceOff},
      {"target disabled",
       {{t + "/enabled", "0"}, {"targets/iscsi/enabled", "1"}},
       plain,
       LoginResult::kDisabled},
      {"no target", {}, absent, LoginResult::kNoTarget},
      {"no users: any initiator", {{t + "/enabled", "1"}}, plain, LoginResult::kOk},
      {"no users: credentials are not asked for", {}, joe, LoginResult::kOk},
      {"users: none presented",
       {{"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe s3cret-of-joe"}},
       plain,
       LoginResult::kAuthFailed},
      {"users: a wrong secret", {}, wrong, LoginResult::kAuthFailed},
      {"users: an unknown user", {}, ann, LoginResult::kAuthFailed},
      {"users: the right one", {}, joe, LoginResult::kOk},
      {"users: a second one",
       {{"targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser ann s3cret-of-ann"}},
       ann,
       LoginResult::kOk},
      {"users: the first one gone",
       {{"targets/iscsi/mgmt", "del_target_attribute iqn.a:t IncomingUser joe"}},
       joe,
       LoginResult::kAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(m, c.before);
    // Removes the session an earlier case may have left; otherwise the check after a refused login
    // would find the old one. DelSession runs only if the session exists, since the left side of
    // the "or" is true when it does not.
    ASSERT_TRUE(!Exists(m, t + "/sessions/iqn.i:h") || m.DelSession("iscsi", "iqn.a:t", "iqn.i:h"));
    std::vector<int> luns;
    EXPECT_EQ(m.Login(c.login, &luns), c.want);
    EXPECT_EQ(Exists(m, t + "/sessions/iqn.i:h"), c.want == LoginResult::kOk);
    if (c.want == LoginResult::kOk) {
      // The two LUNs added to the target in the setup, in ascending order.
      EXPECT_THAT(luns, ElementsAre(0, 4));
    }
  }
  // Other targets keep their own rules.
  Apply(m, {{"targets/iscsi/iqn.a:other/rel_tgt_id", "2"},
            {"targets/iscsi/iqn.a:other/enabled", "1"}});
  std::vector<int> luns;
  // iqn.a:t still has ann as a user and would refuse this login without credentials. This target
  // has no users, so it accepts it.
  EXPECT_EQ(m.Login({.target = "iqn.a:other", .initiator = "iqn.i:h"}, &luns), LoginResult::kOk);
}

// A reset drops devices, groups and targets, including FC ports added by AddFCTarget, but keeps
// the fixed files and the log. The options given to the constructor decide which parts of the tree
// exist at all.
TEST(Model, ResetAndKernelVariants) {
  Model m({.fc = true});
  Apply(m, With(kDevice, kTarget));
  ASSERT_TRUE(m.AddFCTarget("21:00:00:1b:32:a1:b2:c3"));
  // The same port name twice is refused with false, not replaced.
  EXPECT_FALSE(m.AddFCTarget("21:00:00:1b:32:a1:b2:c3"));
  EXPECT_EQ(ReadOr(m, "targets/qla2x00t/21:00:00:1b:32:a1:b2:c3/rel_tgt_id"), "0\n");
  m.Reset();
  EXPECT_FALSE(Exists(m, "devices/v1"));
  EXPECT_FALSE(Exists(m, "targets/iscsi/iqn.a:t"));
  EXPECT_FALSE(Exists(m, "targets/qla2x00t/21:00:00:1b:32:a1:b2:c3"));
  // The file is still there after the reset, with its value back at 0.
  EXPECT_EQ(ReadOr(m, "targets/iscsi/enabled"), "0\n");
  EXPECT_FALSE(m.Log().empty());  // the log outlives a power loss

  Model no_pr({.no_pr = true});
  Apply(no_pr, kDevice);
  for (const char* p : {"node_id", "watchdog", "devices/v1/pr_user_helper",
                        "devices/v1/cluster_mode", "devices/v1/pr_invalidate"}) {
    EXPECT_FALSE(Exists(no_pr, p)) << p;
  }
  // The fc option was not set for this model, so the qla2x00t directory is missing altogether, not
  // merely empty.
  EXPECT_FALSE(Exists(no_pr, "targets/qla2x00t"));
  std::vector<base::DirEntry> entries;
  ASSERT_EQ(no_pr.ReadDir("devices/v1", &entries), 0);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // ReadDir has to return names in sorted order, so listings do not depend on the order in which
  // entries were made.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace standin::scst
