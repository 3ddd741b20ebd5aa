// The three programs on an implicit active/active group: every node exports the group's target
// and, for each other node, a redirect target with its LUNs; each node's proxy logs its initiator
// in to the redirect targets the other nodes export for it and registers the disks that come in
// as pass-through devices of its kernel. Then a node loses power: the others keep serving, and
// when it returns its targets, sessions and devices are back. Every step ends with the invariant
// checker and the settle wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "base/file.h"
#include "base/sprintf.h"
#include "pkg/core/target.h"
#include "standin/nodebox/child.h"
#include "test/e2e/cluster.h"
#include "test/e2e/fault_support.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e::faults {
namespace {

using nlohmann::json;

constexpr int kVolumes = 3;
// The naming authority of the redirect targets: the default, since the nodes set none.
constexpr char kNamingAuthority[] = "io.orvane";

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// An attribute of node `n`'s emulated kernel, its first line; "" when absent.
std::string KernelAttr(standin::nodebox::Node& n, const std::string& path) {
  auto text = base::ReadFile(n.dir() + "/scst-mount/" + path);
  if (text.err) return "";
  return text.value.substr(0, text.value.find('\n'));
}

std::string Initiator(standin::nodebox::Node& n) {
  auto text = base::ReadFile(n.HostPath("/var/lib/orvane-standin/node.json"));
  json j = json::parse(text.err ? "" : text.value, nullptr, false);
  return j.is_object() ? j.value("initiator", "") : "";
}

// The sessions node `n`'s initiator holds.
std::vector<json> Sessions(standin::nodebox::Node& n) {
  auto text = base::ReadFile(n.HostPath("/var/lib/orvane-standin/iscsi/state.json"));
  json j = json::parse(text.err ? "" : text.value, nullptr, false);
  std::vector<json> out;
  if (j.is_object() && j["sessions"].is_array()) {
    for (const auto& s : j["sessions"]) out.push_back(s);
  }
  return out;
}

class ActiveActive : public SharedCluster<ActiveActive> {
 protected:
  static void SetUpTestSuite() {
    StartCluster({.nodes = 3, .monitors = true, .managers = 1}, [](Cluster& c) -> base::Error {
      auto group = CreateGroup(c, "aa", "implicit", {1, 2, 3}, /*active_active=*/true);
      if (group.err) return group.err;
      seeded_.group = group.value;
      for (int i = 0; i < kVolumes; i++) {
        auto id = AddVolume(c, seeded_, base::Sprintf("aa-%d", i), i % 3 + 1);
        if (id.err) return id.err;
      }
      return nullptr;
    });
  }

  // Index of node i in the group, from its stored node record; -1 when unknown.
  static int64_t Ind(int i) {
    const std::string key = "/tcm/tg/" + seeded_.group + "/nodes/" + cluster_->node(i).id();
    auto r = cluster_->Mds({{"cmd", "get"}, {"key", key}});
    if (r.err || !r.value.value("ok", false)) return -1;
    json rec = json::parse(r.value.value("value", ""), nullptr, false);
    return rec.is_object() ? rec.value("Ind", int64_t{-1}) : -1;
  }

  // The redirect target node `exporter` builds for node `meant_for`.
  static std::string RedirectWWN(int exporter, int meant_for) {
    return core::GetRedirectWWN(cluster_->node(exporter).id(), seeded_.group,
                                static_cast<uint64_t>(Ind(meant_for)), kNamingAuthority);
  }

  // What keeps the redirect paths among the `live` nodes from being complete; empty when they
  // are. A target must be enabled with every LUN of the group; a node's initiator must hold a
  // session to each other live node's redirect target meant for it, seen by that node's kernel,
  // with every LUN, each LUN's disk registered in its own kernel. The kernels of `rebooted`
  // nodes are not asked for the other nodes' sessions: a real initiator logs in again by itself
  // once the target is back, the stand-in's does not.
  static std::vector<std::string> ProxyApart(const std::set<int>& live,
                                             const std::set<int>& rebooted = {}) {
    Cluster& c = *cluster_;
    std::vector<std::string> out;
    auto target_apart = [&](int x, const std::string& wwn, const std::string& what) {
      const std::string dir = "targets/iscsi/" + wwn;
      if (KernelAttr(c.node(x), dir + "/enabled") != "1") {
        out.push_back(base::Sprintf("%s: %s %s not enabled", c.node(x).name(), what, wwn));
        return;
      }
      for (int lun = 0; lun < seeded_.next_lun; lun++) {
        if (!Exists(c.node(x).dir() + "/scst-mount/" + dir + "/luns/" + std::to_string(lun))) {
          out.push_back(base::Sprintf("%s: %s %s lacks LUN %d", c.node(x).name(), what, wwn, lun));
        }
      }
    };
    for (int x : live) {
      standin::nodebox::Node& n = c.node(x);
      target_apart(x, TargetName("aa", x), "the group's target");
      for (int other = 1; other <= c.size(); other++) {
        if (other == x) continue;
        target_apart(x, RedirectWWN(x, other), "redirect target for " + c.node(other).name());
        if (!live.count(other)) continue;
        const std::string wwn = RedirectWWN(other, x);
        const std::string portal = c.node(other).addr() + ":3260";
        std::optional<json> session;
        for (const auto& s : Sessions(n)) {
          if (s.value("wwn", "") == wwn && s.value("portal", "") == portal) session = s;
        }
        if (!session) {
          out.push_back(base::Sprintf("%s: no session to %s at %s", n.name(), wwn, portal));
          continue;
        }
        const int sid = session->value("sid", 0);
        if (!Exists(base::Sprintf("%s/iscsi_session/session%d", n.dir(), sid))) {
          out.push_back(base::Sprintf("%s: session %d has no class directory", n.name(), sid));
        }
        if (!rebooted.count(other) && !Exists(c.node(other).dir() + "/scst-mount/targets/iscsi/" +
                                              wwn + "/sessions/" + Initiator(n))) {
          out.push_back(
              base::Sprintf("%s: no session of %s on %s", c.node(other).name(), n.name(), wwn));
        }
        std::set<int> luns;
        for (const auto& l : session->value("luns", json::array())) luns.insert(l.get<int>());
        for (int lun = 0; lun < seeded_.next_lun; lun++) {
          if (!luns.count(lun)) {
            out.push_back(base::Sprintf("%s: session %d lacks LUN %d", n.name(), sid, lun));
          }
          const std::string disk = base::Sprintf("%d:0:0:%d", 10 + sid, lun);
          if (!Exists(n.dir() + "/scst-mount/devices/" + disk)) {
            out.push_back(base::Sprintf("%s: disk %s of %s not registered", n.name(), disk,
                                        c.node(other).name()));
          }
        }
      }
    }
    return out;
  }

  static base::Error WaitProxies(const std::set<int>& live, const std::set<int>& rebooted = {}) {
    std::vector<std::string> apart;
    if (WaitFor([&] {
          apart = ProxyApart(live, rebooted);
          return apart.empty();
        })) {
      return nullptr;
    }
    std::string text;
    for (const auto& a : apart) text += "\n  " + a;
    return base::NewError("redirect paths incomplete:" + text);
  }

  static inline Seeded seeded_;
};

TEST_F(ActiveActive, EveryNodeReachesTheOthersThroughTheirRedirectTargets) {
  Cluster& c = *cluster_;
  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  // The other paths of an active/active volume serve too: non-optimized, never standby. A node
  // gets them once it has been up for the up-grace period, which may end after the first settle.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& v : seeded_.volumes) {
      auto stored = StoredVolume(c, v);
      if (!stored) return false;
      for (int i = 1; i <= c.size(); i++) {
        if (i != AONode(c, *stored) && PathState(c, *stored, i) != core::ActiveNonOptimized) {
          return false;
        }
      }
    }
    return true;
  }));
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  for (const auto& v : seeded_.volumes) {
    auto stored = StoredVolume(c, v);
    ASSERT_TRUE(stored.has_value()) << v;
    for (int i = 1; i <= c.size(); i++) {
      if (i == AONode(c, *stored)) continue;
      EXPECT_EQ(PathState(c, *stored, i), core::ActiveNonOptimized) << v << " on node " << i;
    }
  }
  EXPECT_EQ(WaitProxies({1, 2, 3}), nullptr);
  EXPECT_EQ(c.CheckInvariants(), nullptr);
  // No node went down: a push that failed here (a time-out, a busy monitor) was sent again.
  // Each path the manager took off a node after a failed push is a live node's path lost; a
  // node that became stable after the first assign getting its volumes back is not.
  for (const std::string& line : c.ClearedPaths()) {
    ADD_FAILURE() << "live path cleared: " << line;
  }
}

// A redirect target carries its node's LUNs raw, read-write, past the group's ACL and CHAP: it
// takes the logins of the other nodes' proxies only, with the CHAP credentials derived from the
// cluster's key. Any other login is refused, and the proxies go on.
TEST_F(ActiveActive, OutsideInitiatorsAreRefusedByTheRedirectTargets) {
  Cluster& c = *cluster_;
  ASSERT_EQ(WaitProxies({1, 2, 3}), nullptr);
  // Node 2's redirect target meant for node 3, tried from node 1's initiator, which has no
  // session to it: a host on the storage network that reaches node 2's redirect portal.
  const std::string wwn = RedirectWWN(2, 3);
  const std::string portal = c.node(2).addr() + ":3260";
  // "user secret": the proxies' user, named after the cluster key.
  const std::string users = KernelAttr(c.node(2), "targets/iscsi/" + wwn + "/IncomingUser");
  EXPECT_THAT(users, ::testing::StartsWith("orvane-proxy-"));
  const std::string user = users.substr(0, users.find(' '));
  auto iscsiadm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "iscsiadm");
    auto st = c.node(1).Exec(args);
    EXPECT_EQ(st.err, nullptr);
    return st.err || !WIFEXITED(st.value) ? -1 : WEXITSTATUS(st.value);
  };
  ASSERT_EQ(iscsiadm({"-m", "node", "-o", "new", "-T", wwn, "-p", portal + ",1"}), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  const Case cases[] = {
      {"no credentials", {}},
      {"the proxies' user with a guessed secret",
       {{"authmethod", "CHAP"},
        {"username", user},
        {"password", "0123456789abcdef0123456789abcdef"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& [name, value] : k.settings) {
      ASSERT_EQ(iscsiadm({"-m", "node", "-T", wwn, "-p", portal, "-o", "update", "-n",
                          "node.session.auth." + name, "-v", value}),
                0);
    }
    EXPECT_EQ(iscsiadm({"-m", "node", "-T", wwn, "-p", portal, "-l"}), 24);
    EXPECT_FALSE(Exists(c.node(2).dir() + "/scst-mount/targets/iscsi/" + wwn + "/sessions/" +
                        Initiator(c.node(1))));
  }
  EXPECT_EQ(iscsiadm({"-m", "node", "-o", "delete", "-T", wwn}), 0);
  EXPECT_EQ(WaitProxies({1, 2, 3}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  EXPECT_EQ(c.CheckInvariants(), nullptr);
}

TEST_F(ActiveActive, TheOthersKeepServingWhileANodeIsDown) {
  Cluster& c = *cluster_;
  ASSERT_EQ(c.node(2).KillNode(), nullptr);
  EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 3}), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  EXPECT_EQ(WaitProxies({1, 3}), nullptr);
  EXPECT_EQ(c.CheckInvariants(), nullptr);
}

TEST_F(ActiveActive, ARestartedNodeGetsItsPathsBack) {
  Cluster& c = *cluster_;
  ASSERT_EQ(c.node(2).RestartNode(), nullptr);
  EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
  EXPECT_EQ(CheckAndSettle(c), nullptr);
  EXPECT_EQ(WaitProxies({1, 2, 3}, /*rebooted=*/{2}), nullptr);
  EXPECT_EQ(c.CheckInvariants(), nullptr);
}

// Two rotations in a row, the advice for a leaked key, while a node is down; it restarts and reads
// the newest keys at once, the others only at their own minute. Its proxy's logins to them must be
// taken at once all the same: its redirect paths are whole again as soon as after a plain restart.
TEST_F(ActiveActive, TwoRotationsInARowRefuseNoRedirectLogin) {
  Cluster& c = *cluster_;
  auto restart = [&](int rotations) {
    EXPECT_EQ(c.node(2).KillNode(), nullptr);
    EXPECT_EQ(WaitAOAmong(c, seeded_, {1, 3}), nullptr);
    EXPECT_EQ(CheckAndSettle(c), nullptr);
    for (int i = 0; i < rotations; ++i) {
      ToolRun r = Tool(c, 1, {"cluster-key-rotate"});
      EXPECT_EQ(r.status, 0) << r.Describe();
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.node(2).RestartNode(), nullptr);
    EXPECT_EQ(WaitProxies({1, 2, 3}, /*rebooted=*/{2}), nullptr);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(WaitPreferred(c, seeded_), nullptr);
    EXPECT_EQ(CheckAndSettle(c), nullptr);
    return took;
  };
  const double plain = restart(0);
  const double rotated = restart(2);
  std::printf(
      "redirect paths whole again after a restart: %.1f s plain, %.1f s after two "
      "rotations\n",
      plain, rotated);
  // A loaded machine's restart varies by several seconds (5 to 12 s seen); a refused login costs
  // up to a minute, until the other nodes read the keys.
  EXPECT_LE(rotated, plain + 20.0);
  EXPECT_EQ(c.CheckInvariants(), nullptr);
}

}  // namespace
}  // namespace e2e::faults
