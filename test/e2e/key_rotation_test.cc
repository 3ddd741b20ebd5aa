// The cluster key rotated twice in a row (the advice for a leaked key) while a node loses power:
// the second rotation drops the key the manager still signs with, and the monitors read the
// newest keys before the manager, which has just read them (its next read of its own is a minute
// away). No volume may be without an active/optimized path longer, or more often, than in the
// same failover without a rotation.
//
// The paths are read from the kernels (each live node's emulated SCST port-group states), every
// 100 ms: the store names a node active/optimized before the push, so it shows no refused push.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/sprintf.h"
#include "test/e2e/cleared_paths.h"
#include "test/e2e/fault_support.h"

namespace e2e::faults {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int kLost = 3;  // the node that loses power
// Long enough for the manager's own minute of key reads to pass, so that a refusal it would
// only end by reading the keys shows in the figures.
constexpr seconds kWatch{80};

// The published monitoring address of a node id ("" and 0 when none).
std::pair<std::string, int> Published(Cluster& c, const std::string& node_id) {
  auto r = c.Mds({{"cmd", "get"}, {"key", "/tcm/nodes/info/" + node_id}});
  if (r.err || !r.value.value("ok", false)) return {"", 0};
  json rec = json::parse(r.value.value("value", ""), nullptr, false);
  if (!rec.is_object() || !rec.contains("MonitoringAddr")) return {"", 0};
  return {rec["MonitoringAddr"].value("Ip", ""), rec["MonitoringAddr"].value("Port", 0)};
}

// A request to a route that checks the proof, naming key `key_id` (with no valid signature): a
// receiver that holds an older key reads the keys at once, as it does for any request under a
// key it has not read yet, and its next read of its own is a minute later.
void NameKey(const std::string& ip, int port, const std::string& request_line, uint64_t key_id) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval limit{30, 0};  // reached only when nothing answers
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &dst.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string proof = base::Sprintf("v1 k=%d t=%d n=%s s=%s", key_id,
                                            static_cast<int64_t>(std::time(nullptr)),
                                            std::string(32, '0'), std::string(64, '0'));
    const std::string req = request_line + " HTTP/1.1\r\nHost: " + ip + ":" +
                            std::to_string(port) + "\r\nX-Orvane-Auth: " + proof +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  close(fd);
}

// The id of the current key, from the store; 0 when none.
uint64_t CurrentKeyId(Cluster& c) {
  auto r = c.Mds({{"cmd", "get"}, {"key", "/orvane-target/cluster_key"}});
  if (r.err || !r.value.value("ok", false)) return 0;
  json rec = json::parse(r.value.value("value", ""), nullptr, false);
  return rec.is_object() ? rec.value("Id", uint64_t{0}) : 0;
}

// Whether node `node`'s kernel shows the volume's port group of that node active/optimized.
bool KernelAO(Cluster& c, const std::string& volume, const std::string& tpg, int node) {
  auto text = base::ReadFile(c.node(node).dir() + "/scst-mount/device_groups/" + volume +
                             "/target_groups/" + tpg + "/state");
  return !text.err && text.value.substr(0, text.value.find('\n')) == "active";
}

struct Gaps {
  std::map<std::string, double> longest;  // seconds without an active/optimized path, at once
  std::map<std::string, double> total;    // and in all
  std::map<std::string, int> losses;      // times the path was lost
};

class KeyRotation : public SeededCluster<KeyRotation> {
 protected:
  static void SetUpTestSuite() {
    StartSeeded({.nodes = 3, .monitors = true, .managers = 1}, "kr", 3);
  }

  // Cuts node kLost's power, rotates the key `rotations` times at once and has the live monitors
  // read the newest keys; watches the kernels for kWatch. Node kLost is back on its volumes at
  // the end. With `slow_store`, every read of the keys takes 1.5 s, the rotations come before the
  // power cut and only the manager reads them: the failover's pushes meet monitors that read the
  // new keys only then.
  Gaps Failover(int rotations, bool slow_store = false) {
    Cluster& c = *cluster_;
    std::map<std::string, std::map<int, std::string>> tpgs;  // volume -> node -> port group
    for (const auto& v : seeded_.volumes) {
      auto stored = StoredVolume(c, v);
      EXPECT_TRUE(stored.has_value()) << v;
      for (int n = 1; stored && n <= c.size(); ++n) tpgs[v][n] = PortGroupName(c, *stored, n);
    }
    std::atomic<bool> lost{false}, stop{false};
    Gaps gaps;
    std::mutex mu;
    std::thread watcher([&] {
      std::map<std::string, std::optional<steady_clock::time_point>> since;
      auto last = steady_clock::now();
      while (!stop) {
        const auto now = steady_clock::now();
        for (const auto& [v, by_node] : tpgs) {
          bool ao = false;
          for (const auto& [n, tpg] : by_node) {
            if (n == kLost && lost) continue;
            ao = ao || KernelAO(c, v, tpg, n);
          }
          std::lock_guard lock(mu);
          if (!ao && !since[v]) {
            since[v] = now;
            ++gaps.losses[v];
          }
          if (since[v]) {
            const double d = std::chrono::duration<double>(now - *since[v]).count();
            gaps.longest[v] = std::max(gaps.longest[v], d);
            gaps.total[v] += std::chrono::duration<double>(now - last).count();
          }
          if (ao) since[v].reset();
        }
        last = now;
        std::this_thread::sleep_for(milliseconds(100));
      }
    });

    // The manager reads the keys now (a request naming the next key), so that its own next read
    // comes a minute later; the rotations follow at once.
    const uint64_t current = CurrentKeyId(c);
    EXPECT_NE(current, 0u);
    auto [manager_ip, manager_port] = Published(c, kManagerId);
    if (rotations > 0 && manager_port != 0) {
      NameKey(manager_ip, manager_port, "GET /volume_pr/none?requestor=none", current + 1);
    }
    auto rotate = [&] {
      for (int i = 0; i < rotations; ++i) {
        ToolRun r = Tool(c, 1, {"cluster-key-rotate"});
        EXPECT_EQ(r.status, 0) << r.Describe();
      }
    };
    if (slow_store) {
      auto r = c.Mds({{"cmd", "inject"},
                      {"match", {{"key_prefix", "/orvane-target/cluster_key"}}},
                      {"action", {{"delay_ms", 1500}}},
                      {"count", 1000}});
      EXPECT_TRUE(!r.err && r.value.value("ok", false)) << base::ErrText(r.err);
      rotate();  // each of its reads takes the delay too: the manager's read above is past
      NameKey(manager_ip, manager_port, "GET /volume_pr/none?requestor=none", current + rotations);
    }
    lost = true;
    EXPECT_EQ(c.node(kLost).KillNode(), nullptr);
    if (!slow_store) rotate();
    // The live monitors read the newest keys before the manager does.
    for (int n = 1; rotations > 0 && !slow_store && n <= c.size(); ++n) {
      if (n == kLost) continue;
      auto [ip, port] = Published(c, c.node(n).id());
      if (port != 0) NameKey(ip, port, "POST /", current + rotations);
    }
    const auto t0 = steady_clock::now();
    EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 2}), nullptr);
    std::this_thread::sleep_until(t0 + kWatch);
    stop = true;
    watcher.join();
    if (slow_store) {
      EXPECT_EQ(c.Mds({{"cmd", "clear_injections"}}).err, nullptr);
    }

    EXPECT_EQ(c.node(kLost).RestartNode(), nullptr);
    EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
    EXPECT_EQ(CheckAndSettle(c), nullptr);
    return gaps;
  }
};

TEST_F(KeyRotation, TwoRotationsDuringAFailoverMoveNoVolume) {
  const Gaps plain = Failover(0);
  const Gaps rotated = Failover(2);
  double failover = 0;
  for (const auto& [v, d] : plain.longest) failover = std::max(failover, d);
  std::string table =
      "volume (preferred node): longest and total time without an active/optimized path, times "
      "lost; plain failover | two rotations during it\n";
  auto at = [](const std::map<std::string, double>& m, const std::string& v) {
    return m.count(v) ? m.at(v) : 0.0;
  };
  for (size_t i = 0; i < seeded_.volumes.size(); ++i) {
    const std::string& v = seeded_.volumes[i];
    table += base::Sprintf("  %s (%d): %.1f s, %.1f s, %d | %.1f s, %.1f s, %d\n", v,
                           seeded_.preferred[i], at(plain.longest, v), at(plain.total, v),
                           plain.losses.count(v) ? plain.losses.at(v) : 0, at(rotated.longest, v),
                           at(rotated.total, v),
                           rotated.losses.count(v) ? rotated.losses.at(v) : 0);
  }
  std::printf("%s", table.c_str());
  // A loaded machine's failover varies by a few seconds from one run to the next.
  constexpr double kSlack = 5.0;
  for (const auto& v : seeded_.volumes) {
    EXPECT_LE(at(rotated.total, v), failover + kSlack) << v << "\n" << table;
    // A refusal that cleared a path shows as a loss the plain failover does not have.
    EXPECT_LE(rotated.losses.count(v) ? rotated.losses.at(v) : 0,
              plain.losses.count(v) ? plain.losses.at(v) : 0)
        << v << "\n" << table;
  }
}

// The same while every read of the keys is slow: a push under the new key to a monitor whose
// read is under way is pushed again, never refused with its path cleared.
TEST_F(KeyRotation, TwoRotationsWhileTheStoreIsSlowClearNoPath) {
  // The paths cleared after a failed push to a live node (those of the node that lost power go).
  const std::string lost_id = cluster_->node(kLost).id();
  auto failed_pushes = [&] {
    std::vector<std::string> out;
    for (const std::string& line : cluster_->ClearedPaths()) {
      const std::string first = line.substr(0, line.find('\n'));
      if (first.starts_with(ClearReasonName(ClearReason::kFailedPush)) &&
          first.find(lost_id) == std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  };
  const size_t before = failed_pushes().size();
  const size_t busy_before = cluster_->ManagerLogLines("newer than the keys").size();
  const Gaps slow = Failover(2, /*slow_store=*/true);
  std::string table = "volume: longest and total time without an active/optimized path, lost\n";
  for (const auto& v : seeded_.volumes) {
    table += base::Sprintf(
        "  %s: %.1f s, %.1f s, %d\n", v, slow.longest.count(v) ? slow.longest.at(v) : 0.0,
        slow.total.count(v) ? slow.total.at(v) : 0.0, slow.losses.count(v) ? slow.losses.at(v) : 0);
  }
  // How often a push met a monitor still reading the keys (and was pushed again).
  table += base::Sprintf("pushes answered busy for a key not read yet: %d\n",
                         cluster_->ManagerLogLines("newer than the keys").size() - busy_before);
  std::printf("%s", table.c_str());
  const std::vector<std::string> cleared = failed_pushes();
  for (size_t i = before; i < cleared.size(); ++i) {
    ADD_FAILURE() << "live path cleared: " << cleared[i] << "\n" << table;
  }
}

}  // namespace
}  // namespace e2e::faults
