// What the fault variants share beside the seeding helpers: an implicit group seeded over every
// node, the active/optimized map, switching the stand-ins' faults on and off, and waits that poll
// gently.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "test/e2e/cluster.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e::faults {

// Every wait of the variants: generous, so only a fault reaches it on a loaded machine.
inline constexpr std::chrono::seconds kBound{300};

// The node number whose port group is active/optimized in the stored record; 0 when none.
int AONodeOf(Cluster& c, const std::string& volume);

// One rule appended to `<tool dir>/faults` in node `node`'s box; Clear removes every rule.
base::Error AddToolFault(Cluster& c, int node, const std::string& tool, const nlohmann::json& rule);
base::Error ClearToolFaults(Cluster& c, int node, const std::string& tool);
// The tool's command log in node `node`'s box, one JSON object per run.
std::vector<nlohmann::json> ToolCommands(Cluster& c, int node, const std::string& tool);

// One request to node `node`'s SCST emulator.
base::Result<nlohmann::json> Emulator(Cluster& c, int node, const nlohmann::json& request);

// Polls `f` every 50 ms until it holds or `bound` passes; the bound is reached only on failure.
bool WaitFor(const std::function<bool()>& f, std::chrono::nanoseconds bound = kBound);

// Every step ends with this: the invariants over everything seen so far, then the settle wait.
base::Error CheckAndSettle(Cluster& c, std::chrono::nanoseconds bound = kBound);

// An implicit group over every node with volumes whose preferred nodes go round the nodes.
struct Seeded {
  std::string group;
  std::vector<std::string> volumes;
  std::vector<int> preferred;  // per volume
  int next_lun = 0;
};
base::Result<Seeded> SeedImplicit(Cluster& c, const std::string& name, int volumes);
// Creates one more volume and attaches it to the seeded group; its id.
base::Result<std::string> AddVolume(Cluster& c, Seeded& s, const std::string& name, int preferred);
// Waits until every seeded volume is active/optimized on its preferred node.
base::Error WaitPreferred(Cluster& c, const Seeded& s, std::chrono::nanoseconds bound = kBound);
// Volume id -> node number of its active/optimized path (0: none).
std::map<std::string, int> AOMap(Cluster& c, const Seeded& s);
// Every volume of `s` active/optimized on a node in `allowed` (and on one node at all).
base::Error WaitAOAmong(Cluster& c, const Seeded& s, const std::vector<int>& allowed,
                        std::chrono::nanoseconds bound = kBound);

// Seeds `s` with an implicit group of `volumes` volumes, then waits until each is active/optimized
// on its preferred node and the cluster has settled with every invariant kept.
base::Error SeedAndSettle(Cluster& c, const std::string& group, int volumes, Seeded& s);

// A fault program's suite: its cases run in turn on one cluster seeded by SeedAndSettle, and each
// starts with the volumes on their preferred nodes (on a loaded machine they can move between
// cases: a push that times out clears a path).
template <class Suite>
class SeededCluster : public SharedCluster<Suite> {
 protected:
  static void StartSeeded(const ClusterOptions& options, const std::string& group, int volumes) {
    SharedCluster<Suite>::StartCluster(
        options, [&](Cluster& c) { return SeedAndSettle(c, group, volumes, seeded_); });
  }
  void SetUp() override {
    SharedCluster<Suite>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    auto err = WaitPreferred(*this->cluster_, seeded_);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
  }
  static inline Seeded seeded_;
};

// The text of a file inside node `node`'s box ("/var/log/..."); empty when unreadable.
std::string BoxFile(Cluster& c, int node, const std::string& path);

}  // namespace e2e::faults
