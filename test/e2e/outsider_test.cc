// A host on the storage network that is no node of the cluster (127.0.0.99: no node's address)
// tries what the daemons' routes would let it do without their checks: push a volume's states to
// a standby node's monitor (its path active/optimized, the real image in read-write, a forged
// epoch), take a reservation lock under a node's name, and detach the volume. Nothing changes:
// not the store, not any node's kernel, not the manager's reservation table.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/sprintf.h"
#include "pkg/rest/json.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOutsider[] = "127.0.0.99";

// One request over a plain connection from `from`: the status line and body, "" when nothing
// answers.
std::string HttpFrom(const std::string& from, const std::string& ip, int port,
                     const std::string& method, const std::string& path,
                     const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{30, 0};  // far beyond a loaded machine's answer; reached only when none comes
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &dst.sin_addr);
  std::string out;
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string host = ip + ":" + std::to_string(port);
    const std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: " + host +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// The published monitoring address of a node id ("" and 0 when none).
std::pair<std::string, int> Published(Cluster& c, const std::string& node_id) {
  auto r = c.Mds({{"cmd", "get"}, {"key", "/tcm/nodes/info/" + node_id}});
  if (r.err || !r.value.value("ok", false)) return {"", 0};
  json rec = json::parse(r.value.value("value", ""), nullptr, false);
  if (!rec.is_object() || !rec.contains("MonitoringAddr")) return {"", 0};
  return {rec["MonitoringAddr"].value("Ip", ""), rec["MonitoringAddr"].value("Port", 0)};
}

// What the kernel target of every node shows: the ALUA states and the backing files.
std::map<std::string, std::string> Kernels(Cluster& c) {
  std::map<std::string, std::string> out;
  for (int i = 1; i <= c.size(); ++i) {
    const std::string root = c.node(i).dir() + "/scst-mount";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name != "state" && name != "filename" && name != "preferred") continue;
      auto text = base::ReadFile(it->path());
      out[it->path()] = text.err ? "?" : text.value;
    }
  }
  return out;
}

// Settled with every node counted up and the path on its preferred node: no port group of the
// volume is offline any more, so nothing moves on its own while a test compares before and after.
// (Settled alone can hold while the manager has yet to count a node up.)
base::Error SettledWithEveryPathUp(Cluster& c, const std::string& volume, int preferred,
                                   std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto err = c.Settled(bound)) return err;
    auto vol = StoredVolume(c, volume);
    bool up = vol && AONode(c, *vol) == preferred;
    for (int node = 1; up && node <= c.size(); ++node)
      up = PathState(c, *vol, node) != core::Offline;
    if (up) return c.Settled(bound);  // every kernel shows what was read
    if (std::chrono::steady_clock::now() > deadline) {
      std::string states;
      for (int node = 1; vol && node <= c.size(); ++node) {
        states += base::Sprintf(" node %d: %d", node, PathState(c, *vol, node));
      }
      return base::NewError("volume " + volume + " is not active/optimized on node " +
                            std::to_string(preferred) +
                            " with the other nodes' paths up:" + states);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class OutsiderTest : public SharedCluster<OutsiderTest> {
 protected:
  static void SetUpTestSuite() {
    StartCluster(
        {.nodes = 3, .monitors = true, .managers = 1},
        [](Cluster& c) -> base::Error {
          auto group = CreateGroup(c, "out", "implicit", {1, 2, 3});
          if (group.err) return group.err;
          auto volume = CreateVolume(c, "out-vol");
          if (volume.err) return volume.err;
          if (auto err = Attach(c, group.value, volume.value, 0, /*preferred=*/1)) return err;
          volume_ = volume.value;
          return SettledWithEveryPathUp(c, volume_, 1, std::chrono::minutes(5));
        },
        /*check_after_each=*/true);
  }
  // The configuration and state that a forged request could change.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    for (const char* prefix : {"/tcm/vols/", "/tcm/pr/", "/tcm/tg/"}) {
      auto d = cluster_->Dump(prefix);
      EXPECT_EQ(d.err, nullptr);
      out.merge(d.value);
    }
    return out;
  }

  static inline std::string volume_;
};

TEST_F(OutsiderTest, PushLockAndDetachFromAnotherHostChangeNothing) {
  auto vol = StoredVolume(*cluster_, volume_);
  ASSERT_TRUE(vol);
  const int ao = AONode(*cluster_, *vol);
  ASSERT_NE(ao, 0);
  const int standby = ao == 1 ? 2 : 1;
  const std::string standby_id = cluster_->node(standby).id();
  const auto before_store = Stored();
  const auto before_kernels = Kernels(*cluster_);

  // 1. The standby node's path made active/optimized, the other one demoted, with the next epoch
  //    and with the last one.
  auto [mon_ip, mon_port] = Published(*cluster_, standby_id);
  ASSERT_NE(mon_port, 0);
  for (uint64_t epoch : {vol->Epoch + 1, ~uint64_t{0}}) {
    core::Volume forged = *vol;
    forged.Epoch = epoch;
    for (auto& [name, tpg] : forged.TPGS) tpg.AccessState = core::Standby;
    forged.GetTPG(PortGroupName(*cluster_, *vol, standby))->AccessState = core::ActiveOptimized;
    const std::string answer = HttpFrom(kOutsider, mon_ip, mon_port, "POST", "/volume/" + volume_,
                                        rest::EncodeJSON(forged).value);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 500")) << answer;
    EXPECT_THAT(answer, HasSubstr("\"code\":16")) << answer;
  }

  // 2. A reservation lock under the active node's name.
  auto [mgr_ip, mgr_port] = Published(*cluster_, kManagerId);
  ASSERT_NE(mgr_port, 0);
  const std::string lock = json{{"NodeId", cluster_->node(ao).id()}, {"Uid", 7}}.dump();
  std::string answer =
      HttpFrom(kOutsider, mgr_ip, mgr_port, "POST", "/volume_pr_lock/" + volume_, lock);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 500")) << answer;
  EXPECT_THAT(answer, HasSubstr("\"code\":16")) << answer;

  // 3. The detach.
  answer = HttpFrom(kOutsider, mgr_ip, mgr_port, "DELETE", "/volume/" + volume_);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 500")) << answer;
  EXPECT_THAT(answer, HasSubstr("\"code\":16")) << answer;

  // The reading routes that stay open still answer it (Busy while the volume is in transition),
  // without asking for a proof.
  answer = HttpFrom(kOutsider, mgr_ip, mgr_port, "GET", "/volume/" + volume_);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 ")) << answer;
  EXPECT_THAT(answer, Not(HasSubstr("proof"))) << answer;

  ASSERT_EQ(cluster_->Settled(), nullptr);
  EXPECT_EQ(Stored(), before_store);
  EXPECT_EQ(Kernels(*cluster_), before_kernels);
  // The node's own reservation helper still gets the lock: no forged holder took it.
  ToolRun r =
      Tool(*cluster_, ao, {"pr", "--cmd", "write-lock", "--volume", volume_, "--lock", "9"});
  EXPECT_EQ(r.status, 0) << r.Describe();
  ASSERT_GE(r.out.size(), 16u) << r.Describe();
  EXPECT_EQ(static_cast<int>(r.out[4]), 0) << r.Describe();
}

}  // namespace
}  // namespace e2e
