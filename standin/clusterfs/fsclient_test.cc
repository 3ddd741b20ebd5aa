#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "base/test_files.h"
#include "standin/dwex/local_cluster.h"
#include "standin/mds/cluster.h"
#include "standin/nodebox/child.h"

namespace {

namespace fs = std::filesystem;

constexpr char kHostId[] = "00000000000000a1";
const std::string kKey1 = std::string("/ha/orvane-target-monitor/") + kHostId + "/0/heartbeat";
const std::string kKey2 = "/ha/other/1/heartbeat";

// The client as a child process, writing to its log and to nothing of the test's; killed and
// reaped however the test ends, and by its death signal when the test itself dies.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    std::ofstream(log, std::ios::trunc);  // this run's lines only
    auto pid = standin::nodebox::StartChild({argv, log, log});
    if (!pid.err) pid_ = pid.value;
  }
  ~Child() { standin::nodebox::KillChild(pid_); }
  pid_t pid() const { return pid_; }
  // Stops it and waits until it is stopped.
  bool Stop() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }
  // Ends it with SIGTERM; its exit status, -1 when it did not end so and was killed.
  int Terminate() {
    int status = 0;
    ::kill(pid_, SIGTERM);
    const bool ended = base::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) standin::nodebox::KillChild(pid_);
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class FsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::mds::ClusterOptions o;
    o.virtual_clock = true;  // keys expire only when the test moves the store clock
    cluster_ = std::make_unique<standin::LocalCluster>("fsclient", o);
    ASSERT_EQ(cluster_->Start(), nullptr);
    fs::create_directories(root_ + "/etc/orvane/clusters/c1");
    fs::create_directories(root_ + "/proc");
    fs::create_directories(dir_ + "/mnt/.orvane.info");
    fs::copy_file(cluster_->root() / "c1" / "mds.list", root_ + "/etc/orvane/clusters/c1/mds.list");
    std::ofstream(root_ + "/etc/orvane/host_id") << kHostId << "\n";
    std::ofstream(root_ + "/proc/mounts") << "orvane://c1 " << dir_ << "/mnt tmpfs rw 0 0\n";
  }
  void TearDown() override { child_.reset(); }
  void Keys(const std::string& text) {
    std::ofstream(dir_ + "/mnt/.orvane.info/ha_keys.tmp") << text;
    fs::rename(dir_ + "/mnt/.orvane.info/ha_keys.tmp", dir_ + "/mnt/.orvane.info/ha_keys");
  }
  void StartClient() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{FSCLIENT_BIN, "--standin-root", root_, "--cluster", "c1"},
        dir_ + "/client.log");
    ASSERT_GT(child_->pid(), 0);
    // A caller reading the test's output through a pipe would wait for the client too.
    EXPECT_EQ(standin::nodebox::HeldOutput(child_->pid()), 0);
  }
  std::string Log() {
    std::ifstream in(dir_ + "/client.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Has(const std::string& key) {
    auto r = cluster_->Get(key);
    return !r.err && r.value.value == kHostId;
  }
  // Flags of the last change of the key: 0 written, 4 deleted, 5 expired.
  int LastFlags(const std::string& key) {
    auto h = cluster_->History(key, 0);
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
      if (it->key == key) return static_cast<int>(it->flags);
    }
    return -1;
  }

  std::unique_ptr<standin::LocalCluster> cluster_;
  base::TempDir tmp_{"fsclient_test"};
  const std::string dir_ = tmp_.dir();
  const std::string root_ = dir_ + "/root";
  std::unique_ptr<Child> child_;
};

TEST_F(FsClientTest, KeysFollowTheFileAndExpireWhenTheClientStops) {
  Keys("# keys of this node\n" + kKey1 + " 3 # orvane-target node HA key\nbroken\n");
  StartClient();
  ASSERT_TRUE(base::Eventually([&] { return Has(kKey1); })) << Log();

  Keys(kKey1 + " 3 # orvane-target node HA key\n" + kKey2 + " 3 # other\n");
  ASSERT_TRUE(base::Eventually([&] { return Has(kKey2); })) << Log();

  // A key taken out of the file is deleted, not left to expire.
  Keys(kKey2 + " 3 # other\n");
  ASSERT_TRUE(base::Eventually([&] { return LastFlags(kKey1) == 4; })) << Log();
  EXPECT_TRUE(Has(kKey2));

  // A stopped client renews nothing: the key expires after its time to live.
  ASSERT_TRUE(child_->Stop());
  cluster_->AdvanceClock(std::chrono::seconds(4));
  ASSERT_TRUE(base::Eventually([&] { return LastFlags(kKey2) == 5; })) << Log();
  // Once it runs again its keep-alive finds the key gone and puts it again.
  ::kill(child_->pid(), SIGCONT);
  ASSERT_TRUE(base::Eventually([&] { return Has(kKey2); })) << Log();

  // SIGTERM leaves the keys to expire.
  EXPECT_EQ(child_->Terminate(), 0);
  EXPECT_TRUE(Has(kKey2));
  EXPECT_NE(Log().find("skipping malformed line \"broken\""), std::string::npos) << Log();

  // The whole file gone: every key is deleted.
  Keys(kKey2 + " 3\n");
  StartClient();
  ASSERT_TRUE(base::Eventually([&] { return Log().find("put " + kKey2) != std::string::npos; }))
      << Log();
  fs::remove(dir_ + "/mnt/.orvane.info/ha_keys");
  ASSERT_TRUE(base::Eventually([&] { return LastFlags(kKey2) == 4; })) << Log();
}

}  // namespace
