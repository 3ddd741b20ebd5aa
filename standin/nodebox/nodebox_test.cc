// Node boxes on this machine: every fixed path leads to the node's own, power loss and restart,
// and nothing stays behind: after teardown, or after a harness killed on purpose, the sweeper's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/file.h"
#include "base/runner.h"
#include "base/sprintf.h"
#include "standin/blokk/registry.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "standin/nodebox/nodebox.h"

namespace standin::nodebox {
namespace {

// Both globals are set once in main before the tests run and only read afterwards. An empty g_skip
// means boxes can run; any other text makes SetUp skip every test with that reason.
std::string g_skip;  // why boxes cannot run here
std::string g_self;  // this test program, run inside boxes as a probe

using nlohmann::json;
using BoxRun = standin::nodebox::Run;

// ---- modes of this program run inside a box or as a harness of its own ----

std::string Slurp(const std::string& path) {
  // A failed read comes back as the error text in angle brackets, so a comparison with expected
  // content fails and prints the reason. A missing file therefore never reads as an empty string.
  auto r = base::ReadFile(path);
  return r.err ? "<" + base::ErrText(r.err) + ">" : r.value;
}

// The fifth field of a mountinfo line is the mount point: "36 35 98:0 / /usr rw ..." yields
// "/usr". The set folds mounts stacked on one path into a single entry.
std::set<std::string> MountPoints() {
  std::set<std::string> out;
  std::istringstream in(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    out.insert(point);
  }
  return out;
}

// Reports what a process inside a box sees and can write.
int Probe(const std::string& cluster_mount) {
  // The buffer is zeroed and one byte is held back because gethostname need not terminate a name
  // that it cuts short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct stat st {};
  // st starts zeroed, so a missing config file is reported as mode 0 and fails the caller's check
  // for 0600 instead of passing on leftover memory.
  stat("/etc/orvane/iscsi/config.json", &st);
  json writes = json::object();
  for (const char* p : {"/var/log/orvane/probe", "/sys/kernel/config/target/probe",
                        "/var/lib/orvane-standin/shared/probe", "/usr/probe", "/run/probe"}) {
    // WriteFile returns an error that is null on success, so a true condition here means the write
    // was refused. The outcome is recorded, not judged: the test expects some of these paths to
    // fail.
    writes[p] = WriteFile(p, "probe\n") ? "fails" : "ok";
  }
  // This path depends on the run, so it arrives as an argument. The full path is also the JSON
  // key, and the test looks it up with the same string built from ClusterMount().
  writes[cluster_mount + "/.orvane.info/ha_keys"] =
      WriteFile(cluster_mount + "/.orvane.info/ha_keys", "probe\n") ? "fails" : "ok";
  json mounts = json::array();
  for (const auto& m : MountPoints()) mounts.push_back(m);
  // Everything here is evaluated inside the box, so the paths and the pid are the box's view. The
  // mode is masked with 07777 to drop the file type bits: 0100600 becomes 0600.
  json facts = {
      {"hostname", host},
      {"pid", getpid()},
      {"mounts", mounts},
      {"proc_mounts", Slurp("/proc/mounts")},
      {"host_id", Slurp("/etc/orvane/host_id")},
      {"local_ip", Slurp("/etc/orvane/clusters/c1/local_ip")},
      {"mds_list", Slurp("/etc/orvane/clusters/c1/mds.list")},
      {"node_json", Slurp("/var/lib/orvane-standin/node.json")},
      {"qlini_mode", Slurp("/sys/module/qla2xxx/parameters/qlini_mode")},
      {"config_mode", st.st_mode & 07777},
      {"layer_tool", access("/usr/bin/orvane", X_OK) == 0},
      {"host_usr", access("/usr/bin/env", X_OK) == 0},
      {"scst", access("/sys/kernel/scst_tgt/device_groups/mgmt", F_OK) == 0},
      {"writes", writes},
  };
  // The facts go out as one JSON document on standard output, which RunSelf redirects to a file
  // and the test parses. Anything else printed in this mode would break that parse.
  std::cout << facts.dump() << std::endl;
  return 0;
}

// Connects from `bind_ip` to host:port; exit 0 once connected.
int Connect(const std::string& bind_ip, const std::string& host, int port) {
  // The exit status tells the cases apart: 0 connected, 1 the connect failed, 2 the node's address
  // could not be bound.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr);
  inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return 2;
  // Blocks through the SYN retries when the packets are dropped; the test kills it.
  return connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 ? 0 : 1;
}

// Attaches a loop device to `file` and records it as the disk-image tool does; "loopN".
base::Result<std::string> AttachLoop(const std::string& file, const std::string& loops_file) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) return {"", base::PathErr("open", "/dev/loop-control", errno)};
  // This only names a free device, it does not reserve it. The claim is made by LOOP_CONFIGURE
  // below, whose failure is handed to the caller.
  int n = ioctl(ctl, LOOP_CTL_GET_FREE);
  close(ctl);
  if (n < 0) return {"", base::ErrnoError(errno)};
  std::string dev = base::Sprintf("/dev/loop%d", n);
  int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
  int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
  // With the rest of the structure zero, the loop covers the whole file from offset 0 and has no
  // autoclear flag. It therefore stays attached after the descriptors are closed and after this
  // process dies, until something detaches it.
  loop_config cfg{};
  cfg.fd = static_cast<uint32_t>(backing);
  int r = fd >= 0 && backing >= 0 ? ioctl(fd, LOOP_CONFIGURE, &cfg) : -1;
  // errno is saved before the closes, which may overwrite it. The descriptors can go even on
  // success because the loop driver holds its own reference to the backing file.
  int e = errno;
  if (fd >= 0) close(fd);
  if (backing >= 0) close(backing);
  if (r < 0) return {"", base::PathErr("LOOP_CONFIGURE", dev, e)};
  std::string name = base::Sprintf("loop%d", n);
  std::ofstream(loops_file, std::ios::app) << name << " " << file << "\n";
  return {name, nullptr};
}

// Compares by prefix because sysfs ends the path with a newline and adds " (deleted)" once the
// file is unlinked. A loop that outlived its image is thus still recognised. A detached loop has
// no backing_file entry, so the read fails and the answer is false.
bool LoopAttachedTo(const std::string& name, const std::string& file) {
  auto shown = base::ReadFile("/sys/block/" + name + "/loop/backing_file");
  return !shown.err && shown.value.rfind(file, 0) == 0;
}

// A harness that builds a node, starts a process in it, attaches a loop, reports and waits to be
// killed.
int KilledHarness(const std::string& base_dir) {
  if (auto why = PrepareHarnessProcess(base_dir); !why.empty()) {
    // Errors are printed as a JSON line too, so the waiting test finds a line starting with "{" at
    // once and shows the reason instead of running into its timeout.
    std::cout << json{{"error", why}}.dump() << std::endl;
    return 1;
  }
  auto run = Run::Create({.base_dir = base_dir});
  if (run.err) {
    std::cout << json{{"error", base::ErrText(run.err)}}.dump() << std::endl;
    return 1;
  }
  auto node = run.value->AddNode({.index = 1});
  // If the node could not be built, its error is passed on as the sleeper's, so the check below
  // covers both steps and node.value is not used.
  auto sleeper = node.err ? base::Result<pid_t>{0, node.err}
                          : node.value->Spawn("sleeper", {"sleep", "100000"});
  if (sleeper.err) {
    std::cout << json{{"error", base::ErrText(sleeper.err)}}.dump() << std::endl;
    return 1;
  }
  json facts = {{"dir", run.value->dir()},
                {"name", run.value->name()},
                {"holder", node.value->holder()},
                {"sleeper", sleeper.value}};
  const std::string image = run.value->dir() + "/image";
  if (access("/dev/loop-control", F_OK) == 0) {
    // The image is 1 MiB of zeros (1 << 20 bytes, 2048 sectors of 512).
    base::IgnoreError(WriteFile(image, std::string(1 << 20, '\0')));  // attach reports it
    auto loop = AttachLoop(image, run.value->SharedDir() + "/loops");
    // A failed attach is reported as an empty name. The test treats that like a machine without
    // loop devices and leaves out its loop checks.
    facts["loop"] = loop.err ? "" : loop.value;
    facts["image"] = image;
  }
  // std::endl matters here: the output goes to a file and the process never exits normally, so an
  // unflushed line would never reach the waiting test.
  std::cout << facts.dump() << std::endl;
  // Staying here keeps `run` in scope. The process ends by a kill, so ~Run does not execute and
  // the directory, group and loop are left for the sweeper.
  for (;;) pause();
}

// ---- tests ----

class NodeboxTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, but TearDown is still called, which is one
  // reason why it checks run_ first.
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
  void TearDown() override {
    if (run_) {
      // A test that has already failed keeps its run directory for inspection; a passing one
      // removes it. A test that tore its run down itself resets run_ first and skips this step.
      EXPECT_EQ(run_->Teardown(HasFailure()), nullptr);
      run_.reset();
    }
  }
  BoxRun& NewRun(RunOptions o = {}) {
    auto r = BoxRun::Create(std::move(o));
    EXPECT_EQ(r.err, nullptr) << base::ErrText(r.err);
    // ASSERT macros need a function returning void, so a failure is recorded by EXPECT and the
    // test body is then left by an exception. Going on would dereference a run that does not
    // exist.
    if (r.err) throw std::runtime_error("no run");
    // The fixture holds one run at a time: a second call would destroy the first and make its
    // references dangle. Tests that need two runs call Create themselves.
    run_ = std::move(r.value);
    return *run_;
  }
  Node& NewNode(NodeOptions o) {
    // Needs an earlier NewRun. The node belongs to the run, so the returned reference is good only
    // until run_ is reset.
    auto n = run_->AddNode(std::move(o));
    EXPECT_EQ(n.err, nullptr) << base::ErrText(n.err);
    if (n.err) throw std::runtime_error("no node");
    return *n.value;
  }
  // Runs this program in `node` with `args`; its standard output.
  std::string RunSelf(Node& node, std::vector<std::string> args) {
    args.insert(args.begin(), g_self);
    const std::string out = node.dir() + "/logs/self.out";
    // An old output file is removed first, so the text read below cannot come from an earlier
    // call.
    unlink(out.c_str());
    auto st = node.Exec(args, {.stdout_file = out});
    EXPECT_EQ(st.err, nullptr) << base::ErrText(st.err);
    // Exec gives a raw wait status, so 0 means a normal exit with code 0; a death by signal fails
    // here as well.
    EXPECT_EQ(st.value, 0) << DescribeStatus(st.value) << Slurp(node.dir() + "/logs/self.err");
    return Slurp(out);
  }
  std::unique_ptr<BoxRun> run_;
};

// A zombie whose parent is gone counts as dead: it runs nothing and init reaps it.
bool Alive(pid_t pid) {
  // The command name in /proc/<pid>/stat may itself contain spaces and brackets, so the state is
  // found from the last ")". In "42 (sleep) Z 1" that is at index 9 and the state letter at 11. An
  // unreadable file means that the process is gone.
  auto stat = base::ReadFile(base::Sprintf("/proc/%d/stat", pid));
  if (stat.err) return false;
  auto close = stat.value.rfind(')');
  return close == std::string::npos || stat.value.substr(close + 2, 1) != "Z";
}

TEST_F(NodeboxTest, EveryFixedPathLeadsToTheNodesOwn) {
  // A build tree holding one program of the /usr layer.
  const std::string build = base::Sprintf("/tmp/orvane-nodebox-build-%d", getpid());
  ASSERT_EQ(MakeDirs(build + "/standin/orvane"), nullptr);
  // The probe only asks whether the layer's tool is executable, so a link to /bin/true is enough
  // to show that the program links reach the box's /usr.
  ASSERT_EQ(symlink("/bin/true", (build + "/standin/orvane/orvane").c_str()), 0);
  // The emulator, when built, so the box's kernel tree is its mount.
  const std::string scst = std::string(ORV_TEST_BUILD_DIR) + "/standin/scst/standin-scst";
  // The emulator is optional. Without it EmulatorSocket() is empty, and the check of the SCST tree
  // below expects the tree to be absent.
  if (access(scst.c_str(), X_OK) == 0) {
    ASSERT_EQ(MakeDirs(build + "/standin/scst"), nullptr);
    ASSERT_EQ(symlink(scst.c_str(), (build + "/standin/scst/standin-scst").c_str()), 0);
  }
  BoxRun& run = NewRun({.build_dir = build});
  // Both nodes exist before either is probed, so a path that led to the wrong node's files would
  // show. The qlini_mode values differ so that the file cannot come from one common source.
  Node* nodes[] = {&NewNode({.index = 1, .mds = {"127.0.0.1:7001", "127.0.0.1:7002"}}),
                   &NewNode({.index = 2, .mds = {"127.0.0.1:7001", "127.0.0.1:7002"},
                             .qlini_mode = "disabled"})};
  for (Node* n : nodes) {
    SCOPED_TRACE(n->name());
    json f = json::parse(RunSelf(*n, {"--probe", run.ClusterMount()}));
    EXPECT_EQ(f["hostname"], n->name());
    EXPECT_GT(f["pid"].get<int>(), 1);  // a PID namespace of its own: the holder is 1
    EXPECT_EQ(f["host_id"], n->id() + "\n");
    EXPECT_THAT(f["host_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}\n"));
    EXPECT_NE(n->id().substr(0, 15), std::string(15, '0'));
    EXPECT_EQ(f["local_ip"], n->addr() + "\n");
    EXPECT_EQ(f["mds_list"], "127.0.0.1:7001\n127.0.0.1:7002\n");
    EXPECT_EQ(f["config_mode"], 0600);
    EXPECT_EQ(f["qlini_mode"], n == nodes[0] ? "enabled\n" : "disabled\n");
    // The contents are compared as parsed JSON, so key order and spacing in the file do not
    // matter, while a missing or extra key does.
    EXPECT_EQ(json::parse(f["node_json"].get<std::string>()),
              json({{"name", n->name()},
                    {"run", run.name()},
                    {"addr", n->addr()},
                    {"initiator", "iqn.2020-01.io.orvane.standin:" + n->name()}}));
    EXPECT_TRUE(f["layer_tool"]);
    EXPECT_TRUE(f["host_usr"]);
    EXPECT_EQ(f["scst"], !n->EmulatorSocket().empty()) << "the emulator's tree in the box";
    EXPECT_THAT(f["proc_mounts"].get<std::string>(),
                ::testing::HasSubstr("orvane://c1 " + run.ClusterMount() + " tmpfs"));
    for (const std::string& m : std::vector<std::string>{
             "/proc", "/usr", "/etc", "/var", "/run", "/var/lib/orvane-standin/shared",
          "/sys/kernel", "/sys/kernel/scst_tgt", "/sys/kernel/config/target", "/sys/class",
          "/sys/class/iscsi_session", "/sys/module", "/sys/fs/cgroup/blkio",
          run.ClusterMount(), run.ClusterMount() + "/.orvane.info"}) {
      EXPECT_THAT(f["mounts"], ::testing::Contains(m));
    }
    // Where each write lands on the host.
    const struct {
      std::string box, host;
    } writes[] = {
        {"/var/log/orvane/probe", n->HostPath("/var/log/orvane/probe")},
        {"/run/probe", n->HostPath("/run/probe")},
        {"/sys/kernel/config/target/probe", n->dir() + "/configfs/probe"},
        {run.ClusterMount() + "/.orvane.info/ha_keys", n->dir() + "/orvane.info/ha_keys"},
    };
    for (const auto& w : writes) {
      EXPECT_EQ(f["writes"][w.box], "ok") << w.box;
      // The probe's answer alone would not show where the data went. Reading the same bytes on the
      // host side proves that the box path leads to this node's directory.
      EXPECT_EQ(Slurp(w.host), "probe\n") << w.box;
    }
    EXPECT_EQ(f["writes"]["/var/lib/orvane-standin/shared/probe"], "ok");
    EXPECT_EQ(f["writes"]["/usr/probe"], "fails");
  }
  // Unlike the per-node paths, the shared directory is one place for all boxes, so it is checked
  // once, after both have written to it.
  EXPECT_EQ(Slurp(run.SharedDir() + "/probe"), "probe\n");
  // The host's own paths stay clean.
  struct stat st;
  EXPECT_NE(stat("/var/log/orvane/probe", &st), 0);
  EXPECT_NE(stat("/run/probe", &st), 0);
  // The spaces match a whole mountinfo field, so "/usr/local" would not count. A hit would mean
  // that a box's /usr mount had spread back into the harness's namespace.
  EXPECT_THAT(Slurp("/proc/self/mountinfo"), ::testing::Not(::testing::HasSubstr(" /usr ")));
  EXPECT_EQ(RemoveTree(build), nullptr);
}

TEST_F(NodeboxTest, KillNodeIsAPowerLossAndRestartBringsBackTheNodesProcesses) {
  BoxRun& run = NewRun();
  Node& n = NewNode({.index = 1});
  Node& other = NewNode({.index = 2});
  // This process is marked for restart and the orphaner below is not; the end of the test tells
  // them apart by which one has a pid again.
  auto daemon = n.Spawn("daemon", {"sleep", "100000"}, {.restart = true});
  ASSERT_EQ(daemon.err, nullptr) << base::ErrText(daemon.err);
  // A grandchild the box's init inherits once its parent is gone.
  ASSERT_EQ(n.Spawn("orphaner", {"/bin/sh", "-c", "sleep 100000 & echo $! > /run/orphan"}).err,
            nullptr);
  // Waiting for the shell ensures that /run/orphan has been written and that the sleep has lost
  // its parent before the power goes.
  ASSERT_EQ(n.Wait("orphaner").err, nullptr);
  auto stay = other.Spawn("daemon", {"sleep", "100000"});
  ASSERT_EQ(stay.err, nullptr);
  ASSERT_EQ(WriteFile(n.HostPath("/var/log/orvane/kept"), "x"), nullptr);
  std::string loop;
  const std::string image = run.dir() + "/image";
  if (access("/dev/loop-control", F_OK) == 0) {
    ASSERT_EQ(WriteFile(image, std::string(1 << 20, '\0')), nullptr);
    auto l = AttachLoop(image, run.SharedDir() + "/loops");
    ASSERT_EQ(l.err, nullptr) << base::ErrText(l.err);
    loop = l.value;
    // The registry record ties the loop to this node, so the kill can find it there; after the
    // kill both the device and the record must be gone.
    ASSERT_EQ(blokk::WriteRecord(n.HostPath("/var/lib/orvane-standin/blokk"),
                                 blokk::DeviceKey("/dev/" + loop),
                                 {"/dev/" + loop, image, run.dir() + "/DiskDescriptor.xml"}),
              nullptr);
  }
  // An initiator session: its class directory and its entry beside the node record it used.
  const json record = {{"wwn", "iqn.2020-01.x:t"}, {"portal", "127.0.0.12:3260"}, {"tag", 1}};
  ASSERT_EQ(MakeDirs(n.dir() + "/iscsi_session/session1"), nullptr);
  ASSERT_EQ(MakeDirs(n.HostPath("/var/lib/orvane-standin/iscsi")), nullptr);
  // The state is written by hand, so no real login is needed. It holds one session and the node
  // record it used, because the kill must drop the first and keep the second.
  ASSERT_EQ(WriteFile(n.HostPath("/var/lib/orvane-standin/iscsi/state.json"),
                      json{{"next_sid", 2},
                           {"records", {record}},
                           {"sessions", {{{"sid", 1},
                                          {"portal", "127.0.0.12:3260"},
                                          {"tag", 1},
                                          {"wwn", "iqn.2020-01.x:t"},
                                          {"luns", {0}}}}}}
                          .dump()),
            nullptr);
  // Taken now because holder() no longer gives the old pid once the node is down.
  const pid_t holder = n.holder();

  ASSERT_EQ(n.KillNode(), nullptr);
  EXPECT_FALSE(n.up());
  EXPECT_FALSE(Alive(holder));
  EXPECT_FALSE(Alive(daemon.value));
  EXPECT_EQ(n.Pid("daemon"), 0);
  EXPECT_TRUE(Alive(stay.value)) << "the other node lives on";
  EXPECT_NE(n.Spawn("late", {"true"}).err, nullptr) << "a dead node runs nothing";
  struct stat st;
  EXPECT_NE(stat(n.HostPath("/run/orphan").c_str(), &st), 0) << "/run survived";
  if (!loop.empty()) {
    EXPECT_FALSE(LoopAttachedTo(loop, image));
    auto mounts = n.BlokkMounts();
    EXPECT_EQ(mounts.err, nullptr) << base::ErrText(mounts.err);
    EXPECT_TRUE(mounts.value.empty()) << "the registry survived";
  }
  // Sessions are kernel state: gone, so a login after the restart is not refused as a duplicate.
  EXPECT_NE(stat((n.dir() + "/iscsi_session/session1").c_str(), &st), 0) << "a session survived";
  json iscsi = json::parse(Slurp(n.HostPath("/var/lib/orvane-standin/iscsi/state.json")), nullptr,
                           false);
  EXPECT_EQ(iscsi["sessions"], json::array()) << iscsi.dump();
  EXPECT_EQ(iscsi["records"], json::array({record})) << "node records are kept on disk";

  ASSERT_EQ(n.RestartNode(), nullptr);
  EXPECT_TRUE(n.up());
  EXPECT_NE(n.Pid("daemon"), 0);
  EXPECT_NE(n.Pid("daemon"), daemon.value);
  EXPECT_EQ(n.Pid("orphaner"), 0) << "only processes spawned for restart come back";
  // /var stands for the node's disk: the file written before the kill is still there, whereas /run
  // was emptied.
  EXPECT_EQ(Slurp(n.HostPath("/var/log/orvane/kept")), "x");
  ASSERT_EQ(n.KillProcess("daemon", SIGKILL), nullptr);
  auto st2 = n.Wait("daemon");
  ASSERT_EQ(st2.err, nullptr);
  EXPECT_TRUE(WIFSIGNALED(st2.value) && WTERMSIG(st2.value) == SIGKILL)
      << "the intermediate ends as the process did: " << DescribeStatus(st2.value);
}

TEST_F(NodeboxTest, RestartKeepsTheOrderProcessesFirstCameIn) {
  NewRun();
  Node& n = NewNode({.index = 1});
  auto daemon = [&](const std::string& name) {
    // "exec" replaces the shell without changing its pid, so the number written by "echo $$" is
    // that of the running process as seen inside the box.
    return n.Spawn(name, {"/bin/sh", "-c", "echo $$ > /run/" + name + "; exec sleep 100000"},
                   {.restart = true});
  };
  ASSERT_EQ(daemon("client").err, nullptr);
  ASSERT_EQ(daemon("monitor").err, nullptr);
  ASSERT_EQ(daemon("manager").err, nullptr);
  // A monitor crash and its start again do not move it behind the manager.
  ASSERT_EQ(n.KillProcess("monitor", SIGKILL), nullptr);
  // The name can be used again only when its process has ended, so the wait has to come before the
  // second start.
  ASSERT_EQ(n.Wait("monitor").err, nullptr);
  ASSERT_EQ(daemon("monitor").err, nullptr);
  ASSERT_EQ(n.KillNode(), nullptr);
  ASSERT_EQ(n.RestartNode(), nullptr);
  // A fresh PID namespace: the holder is 1, then each start takes the next number.
  const struct {
    const char* name;
    const char* pid;
  } want[] = {{"client", "2\n"}, {"monitor", "3\n"}, {"manager", "4\n"}};
  // The kill cleared /run, so these files come from the new start. Had the monitor moved to the
  // end, the manager would show 3 and the monitor 4. The files are polled because each shell
  // writes its own some time after Spawn returns.
  for (const auto& w : want) {
    const std::string file = n.HostPath(std::string("/run/") + w.name);
    EXPECT_TRUE(base::Eventually([&] { return Slurp(file) == w.pid; }))
        << w.name << ": " << Slurp(file);
  }
}

TEST_F(NodeboxTest, KillNodeEmptiesTheNodesKernel) {
  BoxRun& run = NewRun();
  // Program() gives an empty path for something that is not built; that decides whether the SCST
  // row can run.
  const bool emulator = !run.Program("standin/scst/standin-scst").empty();
  // An object made in the node's kernel, and where the host sees it.
  const struct {
    bool scst;
    std::string make, made;
  } kernels[] = {
      {true, "device_groups/mgmt", "device_groups/g1"},
      {false, "", "lun_0"},
  };
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.scst ? "SCST" : "LIO");
    if (k.scst && !emulator) {
      std::cerr << "standin-scst is not built: the SCST row is skipped\n";
      continue;
    }
    // Each row gets a node with its own name and index, so the two differ in directory and address
    // although both live in one run.
    Node& n = NewNode({.name = k.scst ? "scst" : "lio", .index = k.scst ? 1 : 2,
                       .emulator = k.scst});
    const std::string root = n.dir() + (k.scst ? "/scst-mount/" : "/configfs/");
    if (k.scst) {
      int fd = open((root + k.make).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      // The command is 10 bytes including the newline, and a short write counts as a failure.
      // Objects here are made by writing a command to a control file, while the LIO row simply
      // makes a directory.
      EXPECT_EQ(write(fd, "create g1\n", 10), 10) << strerror(errno);
      close(fd);
    } else {
      ASSERT_EQ(MakeDirs(root + k.made), nullptr);
    }
    struct stat st;
    // Shows that the object was there before the kill; without this the check after it could pass
    // on an object that was never made.
    ASSERT_EQ(stat((root + k.made).c_str(), &st), 0);
    ASSERT_EQ(n.KillNode(), nullptr);
    EXPECT_NE(stat((root + k.made).c_str(), &st), 0) << "kernel state survived";
    // The node must also come up again over the emptied tree.
    ASSERT_EQ(n.RestartNode(), nullptr);
  }
}

TEST_F(NodeboxTest, ALoopTheDiskImageToolAttachedInABoxGoesWithThePowerLoss) {
  BoxRun& run = NewRun();
  if (run.Program("standin/blokk/blokk").empty()) GTEST_SKIP() << "blokk is not built";
  if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";
  Node& n = NewNode({.index = 1});
  // The cluster mount has the same path on the host and in the box, so this one string serves the
  // harness's MakeDirs and the tool's arguments alike.
  const std::string dir = run.ClusterMount() + "/vols/v1";
  ASSERT_EQ(MakeDirs(dir), nullptr);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"blokk", "init", "-f", "expanded", "-s", "2048", "-t", "none", dir + "/blokk"},
           {"blokk", "mount", dir + "/DiskDescriptor.xml"}}) {
    // Standard error goes to a known file so that a failing command's own message can be shown.
    // The order of the two commands matters: the second mounts what the first created.
    auto st = n.Exec(argv, {.stderr_file = n.dir() + "/logs/blokk.err"});
    ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
    ASSERT_EQ(st.value, 0) << argv[1] << ": " << Slurp(n.dir() + "/logs/blokk.err");
  }
  auto [mounts, err] = n.BlokkMounts();
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].image, dir + "/blokk");
  // Cuts the device path down to its last part, as "/dev/loop3" to "loop3", which is the name used
  // under /sys/block.
  const std::string loop = mounts[0].dev.substr(mounts[0].dev.rfind('/') + 1);
  ASSERT_TRUE(LoopAttachedTo(loop, dir + "/blokk")) << loop;
  ASSERT_EQ(n.KillNode(), nullptr);
  EXPECT_FALSE(LoopAttachedTo(loop, dir + "/blokk"));
  auto after = n.BlokkMounts();
  EXPECT_EQ(after.err, nullptr) << base::ErrText(after.err);
  EXPECT_TRUE(after.value.empty());
}

TEST_F(NodeboxTest, SpawnReportsExitStatusAndFailures) {
  NewRun();
  Node& n = NewNode({.index = 1});
  const struct {
    std::vector<std::string> argv;
    bool spawn_fails;
    int exit_status;
  } cases[] = {
      {{"true"}, false, 0},
      {{"/bin/sh", "-c", "exit 7"}, false, 7},
      {{"no-such-program-here"}, true, 0},
      {{"/etc/orvane/host_id"}, true, 0},  // not executable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    auto st = n.Exec(c.argv);
    // A program that cannot be executed must surface as an error of the call itself, not as an
    // exit status that could be mistaken for the program's own.
    EXPECT_EQ(st.err != nullptr, c.spawn_fails) << base::ErrText(st.err);
    if (!c.spawn_fails) {
      // A wait status keeps the exit code in its second byte, so exit 7 reads as 7 << 8 = 1792.
      // Comparing the whole value also rules out a death by signal.
      EXPECT_EQ(st.value, c.exit_status << 8);
    }
  }
  ASSERT_EQ(n.Spawn("twice", {"sleep", "100000"}).err, nullptr);
  EXPECT_NE(n.Spawn("twice", {"sleep", "1"}).err, nullptr);
}

// A descriptor the harness left inheritable (a pipe its own caller reads to the end) reaches no
// process it starts, on the host side or in a box: the reader sees the end while they run.
TEST_F(NodeboxTest, NoChildKeepsAnInheritableDescriptorOfTheHarness) {
  // Closes whatever is still open when an ASSERT leaves the test early; -1 marks an end that is
  // already closed.
  struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
      for (int f : fd) {
        if (f >= 0) close(f);
      }
    }
  } caller;
  // Plain pipe() leaves both ends without close-on-exec, which is the case under test. It is
  // opened before the run, so every process started from here on could inherit it.
  ASSERT_EQ(pipe(caller.fd), 0);
  BoxRun& run = NewRun();
  Node& n = NewNode({.index = 1});  // with its emulator where that is built
  ASSERT_EQ(run.StartDaemon("sleeper", {"/bin/sleep", "100000"}, "").err, nullptr);
  ASSERT_EQ(n.Spawn("sleeper", {"sleep", "100000"}).err, nullptr);
  // From here on only a child could still hold the write end, and a reader sees the end of the
  // pipe only when the last holder has closed it.
  close(caller.fd[1]);
  caller.fd[1] = -1;
  pollfd p = {caller.fd[0], POLLIN, 0};
  // The timeout is 0, so the end must be visible at once while the sleepers still run; waiting
  // would not tell a leak from a late close.
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
}

TEST_F(NodeboxTest, TeardownLeavesNoProcessMountLoopOrGroup) {
  BoxRun& run = NewRun();
  Node& n = NewNode({.index = 1});
  auto sleeper = n.Spawn("sleeper", {"sleep", "100000"});
  ASSERT_EQ(sleeper.err, nullptr);
  auto daemon = run.StartDaemon("sleeper", {"/bin/sleep", "100000"}, "");
  ASSERT_EQ(daemon.err, nullptr);
  const pid_t host_daemon = run.DaemonPid("sleeper");
  std::string loop;
  const std::string image = run.dir() + "/image";
  if (access("/dev/loop-control", F_OK) == 0) {
    ASSERT_EQ(WriteFile(image, std::string(1 << 20, '\0')), nullptr);
    auto l = AttachLoop(image, run.SharedDir() + "/loops");
    ASSERT_EQ(l.err, nullptr) << base::ErrText(l.err);
    loop = l.value;
  }
  // The paths and pids are copied before the teardown, because `run` and `n` refer to objects that
  // are gone after the reset below.
  const std::string dir = run.dir();
  const pid_t holder = n.holder();
  const std::string group = std::string("/sys/fs/cgroup/blkio/orvane-e2e-") + run.name();
  ASSERT_EQ(run.Teardown(false), nullptr);
  // Leaves the fixture nothing to tear down a second time.
  run_.reset();
  EXPECT_FALSE(Alive(holder));
  EXPECT_FALSE(Alive(sleeper.value));
  EXPECT_FALSE(Alive(host_daemon));
  EXPECT_THAT(Slurp("/proc/self/mountinfo"), ::testing::Not(::testing::HasSubstr(dir)));
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  // In the plain-file blkio mode this group never existed, and the check then holds without
  // proving anything.
  EXPECT_NE(stat(group.c_str(), &st), 0);
  if (!loop.empty()) {
    // The image was deleted with the run directory, but a loop still attached would show its path
    // with " (deleted)" added, which the prefix match would find.
    EXPECT_FALSE(LoopAttachedTo(loop, image));
  }
}

TEST_F(NodeboxTest, SweeperCleansUpAfterAHarnessKilledOnPurpose) {
  // A base directory of its own, named after this process, limits the sweep to the run of the
  // harness started here.
  const std::string base_dir = base::Sprintf("/tmp/orvane-e2e-sweep-%d", getpid());
  const std::string out = base::Sprintf("/tmp/orvane-e2e-sweep-%d.out", getpid());
  unlink(out.c_str());
  auto harness = StartChild({{g_self, "--killed-harness", base_dir}, out, out + ".err"});
  ASSERT_EQ(harness.err, nullptr);
  // Killed below on purpose, and here when the case stops before that.
  struct Kill {
    pid_t pid;
    ~Kill() { KillChild(pid); }
  } kill_harness{harness.value};
  auto line = WaitForLine(harness.value, out, "{", std::chrono::seconds(120));
  ASSERT_EQ(line.err, nullptr) << base::ErrText(line.err) << Slurp(out + ".err");
  json f = json::parse(line.value);
  ASSERT_FALSE(f.contains("error")) << f.dump();
  // The exchange takes the pid out of the guard, so its destructor does not aim at a number that
  // has already ended and may since belong to another process.
  KillChild(std::exchange(kill_harness.pid, 0));
  // The death signal takes the box along; the files, the group and the loop stay.
  EXPECT_TRUE(base::Eventually([&] { return !Alive(f["holder"]) && !Alive(f["sleeper"]); }));
  const std::string dir = f["dir"];
  const std::string group = "/sys/fs/cgroup/blkio/orvane-e2e-" + f["name"].get<std::string>();
  struct stat st;
  // The run directory must have outlived its owner, or the checks after the sweep would show
  // nothing. The group and the loop are looked up here for the same reason.
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  const bool real_group = stat(group.c_str(), &st) == 0;
  const std::string loop = f.value("loop", "");
  if (!loop.empty()) {
    EXPECT_TRUE(LoopAttachedTo(loop, f["image"]));
  }

  ASSERT_EQ(Sweep(base_dir), nullptr);
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  if (real_group) {
    EXPECT_NE(stat(group.c_str(), &st), 0);
  }
  if (!loop.empty()) {
    EXPECT_FALSE(LoopAttachedTo(loop, f["image"]));
  }
  // The sweep removes the runs below the base directory; what is left of the base itself is
  // cleared here.
  EXPECT_EQ(RemoveTree(base_dir), nullptr);
  unlink(out.c_str());
  unlink((out + ".err").c_str());
}

TEST_F(NodeboxTest, SweeperLeavesLiveAndKeptRunsAlone) {
  const std::string base_dir = base::Sprintf("/tmp/orvane-e2e-keep-%d", getpid());
  // Both runs belong to this process and are made without NewRun, since the fixture holds only
  // one. The test therefore has to clean up both itself.
  auto live = BoxRun::Create({.base_dir = base_dir});
  ASSERT_EQ(live.err, nullptr);
  auto kept = BoxRun::Create({.base_dir = base_dir});
  ASSERT_EQ(kept.err, nullptr);
  const std::string kept_dir = kept.value->dir();
  // With keep set, the processes and mounts go but the directory stays, as after a failed test.
  ASSERT_EQ(kept.value->Teardown(true), nullptr);
  ASSERT_EQ(Sweep(base_dir), nullptr);
  struct stat st;
  EXPECT_EQ(stat(live.value->dir().c_str(), &st), 0);
  EXPECT_EQ(stat(kept_dir.c_str(), &st), 0);
  ASSERT_EQ(live.value->Teardown(false), nullptr);
  EXPECT_EQ(RemoveTree(base_dir), nullptr);
}

TEST_F(NodeboxTest, CuttingANodesAddressCutsItOffTheMetadataServiceAlone) {
  if (access("/usr/sbin/nft", X_OK) != 0 && access("/sbin/nft", X_OK) != 0) {
    GTEST_SKIP() << "nft is not installed (scripts/install-deps installs nftables)";
  }
  BoxRun& run = NewRun();
  const std::string mds = std::string(ORV_TEST_BUILD_DIR) + "/standin/mds/standin-mds";
  auto ready = run.StartDaemon("mds",
                               {mds, "--cluster", "c1", "--instances", "1", "--control",
                                run.dir() + "/mds.sock"},
                               "ready");
  ASSERT_EQ(ready.err, nullptr) << base::ErrText(ready.err);
  auto at = ready.value.find("@127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << ready.value;
  const std::string port = std::to_string(std::stoi(ready.value.substr(at + 11)));
  Node& cut = NewNode({.index = 1});
  Node& kept = NewNode({.index = 2});
  ASSERT_EQ(run.CutOff(cut), nullptr);

  // Exec waits for the end, which is fine here because this node's packets pass. The cut node's
  // attempt below is started with Spawn, as it would block.
  auto ok = kept.Exec({g_self, "--connect", kept.addr(), "127.0.0.1", port});
  ASSERT_EQ(ok.err, nullptr);
  EXPECT_EQ(ok.value, 0) << "the other node keeps its address";

  ASSERT_EQ(cut.Spawn("connect", {g_self, "--connect", cut.addr(), "127.0.0.1", port}).err,
            nullptr);
  // Polls the node's nftables chain until the rule for its source address no longer shows "counter
  // packets 0 ", that is, until the first connection packet has been dropped.
  auto dropped = [&] {
    auto r = base::SystemRunner().Run(
        {access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "/sbin/nft", "list", "chain",
         "inet", "orvane_e2e", "cut_" + cut.name()},
        base::Stdout::kCapture);
    return !r.err && r.out.find("ip saddr " + cut.addr() + " counter packets 0 ") ==
                         std::string::npos;
  };
  ASSERT_TRUE(base::Eventually(dropped));
  // The probe exits as soon as it connects, so a pid that is still there means it is stuck. This
  // is asked only after a drop was counted, otherwise the process might merely not have tried yet.
  EXPECT_NE(cut.Pid("connect"), 0) << "connected through the cut";

  ASSERT_EQ(run.Reconnect(cut), nullptr);
  ASSERT_EQ(cut.KillProcess("connect", SIGKILL), nullptr);
  // A new attempt after the rule is gone must end by itself with 0, which shows that Reconnect
  // really undid the cut.
  auto back = cut.Exec({g_self, "--connect", cut.addr(), "127.0.0.1", port});
  ASSERT_EQ(back.err, nullptr);
  EXPECT_EQ(back.value, 0);
}

TEST_F(NodeboxTest, HeartbeatKeysOfThreeBoxesLiveOnAndExpireWithAKilledNode) {
  BoxRun& run = NewRun();
  const std::string fsclient = run.Program("standin/clusterfs/standin-fsclient");
  if (fsclient.empty()) GTEST_SKIP() << "standin-fsclient is not built";
  std::string ids;
  // Builds "id1,id2,id3" ahead of the nodes. This works because a node without an explicit id gets
  // the one derived from its index.
  for (int i = 1; i <= 3; i++) ids += (i > 1 ? "," : "") + NodeId(i);
  const std::string sock = run.dir() + "/mds.sock";
  auto ready = run.StartDaemon(
      "mds",
      {std::string(ORV_TEST_BUILD_DIR) + "/standin/mds/standin-mds", "--cluster", "c1",
       "--instances", "3", "--host-ids", ids, "--control", sock},
      "ready");
  ASSERT_EQ(ready.err, nullptr) << base::ErrText(ready.err);
  std::vector<std::string> mds;
  for (size_t at = 0; (at = ready.value.find("@", at)) != std::string::npos; at++) {
    mds.push_back(ready.value.substr(at + 1, ready.value.find_first_of(", ", at) - at - 1));
  }
  ASSERT_EQ(mds.size(), 3u) << ready.value;
  std::vector<Node*> nodes;
  for (int i = 1; i <= 3; i++) {
    Node& n = NewNode({.index = i, .mds = mds});
    // Written from the host side before the client starts, so the key is already in place when it
    // comes up.
    ASSERT_EQ(WriteFile(n.dir() + "/orvane.info/ha_keys", "/hb/" + n.name() + " 2\n"), nullptr);
    ASSERT_EQ(n.Spawn("fsclient", {"standin-fsclient", "--cluster", "c1"}, {.restart = true}).err,
              nullptr);
    nodes.push_back(&n);
  }
  // A failed call and a key without a value both read as an empty string, so the callers can
  // simply poll this until it matches.
  auto value = [&](Node* n) {
    auto r = ControlCall(sock, {{"cmd", "get"}, {"key", "/hb/" + n->name()}});
    return r.err ? std::string() : r.value.value("value", "");
  };
  for (Node* n : nodes) {
    EXPECT_TRUE(base::Eventually([&] { return value(n) == n->id(); })) << n->name();
  }
  ASSERT_EQ(nodes[1]->KillNode(), nullptr);
  EXPECT_TRUE(base::Eventually([&] { return value(nodes[1]).empty(); }));
  // Node names default to "n<index>", so nodes[1], which has index 2, owns "/hb/n2".
  auto history = ControlCall(sock, {{"cmd", "history"}, {"prefix", "/hb/n2"}});
  ASSERT_EQ(history.err, nullptr);
  EXPECT_THAT(history.value.dump(), ::testing::HasSubstr("\"flags\":5")) << "expired, not deleted";
  // Several TTLs later the others are still kept alive.
  EXPECT_EQ(value(nodes[0]), nodes[0]->id());
  EXPECT_EQ(value(nodes[2]), nodes[2]->id());
}

}  // namespace
}  // namespace standin::nodebox

int main(int argc, char** argv) {
  using namespace standin::nodebox;
  const std::string mode = argc >= 2 ? argv[1] : "";
  // The helper modes return before the namespace set-up and the test framework. A probe inside a
  // box must look at that box, not at new namespaces of its own. Arguments that match no mode fall
  // through to the tests.
  if (mode == "--probe" && argc == 3) return Probe(argv[2]);
  if (mode == "--connect" && argc == 5) return Connect(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "--killed-harness" && argc == 3) return KilledHarness(argv[2]);
  char self[4096] = {};
  // readlink does not terminate its result, so the zeroed buffer and the byte held back do. The
  // absolute path lets boxes start this program whatever their working directory.
  if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) g_self = self;
  // Comes before the test framework because the namespaces must be changed while the process has a
  // single thread. A failure does not end the program: the reason is kept and each test is
  // reported as skipped.
  g_skip = PrepareHarnessProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
