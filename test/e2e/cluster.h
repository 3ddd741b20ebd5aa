// The cluster fixture of the end-to-end tests: a stand-in metadata service process with one
// instance per node, the cluster file system, and N node boxes with their emulators, file-system
// clients and, when asked, the programs. It observes every applied change, the revocation log and
// every process's output (all below the run directory), checks the invariants, and waits for the
// cluster to settle.
//
// The harness process must have called standin::nodebox::PrepareHarnessProcess first. A cluster
// belongs to the thread that made it (its processes die with that thread).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "standin/nodebox/nodebox.h"
#include "test/e2e/history.h"
#include "test/e2e/invariants.h"

namespace e2e {

inline constexpr char kCluster[] = "c1";
inline constexpr char kVolumesRoot[] = "vols";
// The manager's reserved node id.
inline constexpr char kManagerId[] = "000000000000000";

struct ClusterOptions {
  int nodes = 3;
  std::string subsystem = "SCST";  // "TCM" selects LIO: an empty configfs, no emulator
  bool emulator = true;            // the SCST emulator, where built
  std::vector<std::string> emulator_args;
  bool fsclient = true;   // the cluster file-system client in every box, where built
  bool monitors = false;  // orvane-target-monitor in every box
  int managers = 0;       // orvane-target-manager in node 1's box (1) and node 2's (2)
  nlohmann::json settings = nlohmann::json::object();  // more settings of every node
  std::string base_dir = standin::nodebox::kDefaultBase;
};

// A fixed test sealing key: 64 hexadecimal digits.
inline constexpr char kTestSealingKey[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Whether a program of the build tree is built ("cmd/orvane-target-monitor/orvane-target-monitor").
bool Built(const std::string& build_path);

// The settings file of node `index` (1-based).
std::string NodeSettings(const ClusterOptions& options, int index);

// The monitor's line of ".orvane.info/ha_keys" for a node.
std::string HAKeyLine(const std::string& node_id, int ttl_seconds);
std::string HeartbeatKey(const std::string& node_id);

// What the invariant checks have cost: the CPU of the threads that ran them, what the checker
// holds, and the history the fixture keeps.
struct CheckCost {
  int64_t cpu_ns = 0;
  CheckerFootprint checker;
  size_t history = 0;        // changes kept
  size_t history_bytes = 0;  // their size, keys and values
};

class Cluster {
 public:
  static base::Result<std::unique_ptr<Cluster>> Start(ClusterOptions options);
  ~Cluster();  // Teardown(false) unless it ran
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  standin::nodebox::Run& run() { return *run_; }
  // Node i, 1-based.
  standin::nodebox::Node& node(int i) { return *nodes_.at(static_cast<size_t>(i - 1)); }
  int size() const { return static_cast<int>(nodes_.size()); }
  const std::string& mds_socket() const { return mds_socket_; }
  const std::vector<std::string>& mds_addresses() const { return mds_; }
  const ClusterOptions& options() const { return opts_; }

  // One request to the metadata service's control socket.
  base::Result<nlohmann::json> Mds(const nlohmann::json& request);
  // Live entries under a prefix: key -> value.
  base::Result<std::map<std::string, std::string>> Dump(const std::string& prefix);

  // Takes every change applied since the last call into the history and the checker.
  base::Error Observe();
  const std::vector<Change>& history() const { return history_; }
  base::Result<std::vector<Revoke>> Revocations() const;
  // The lines of manager i's log (node i, 1-based); none when it never started there.
  std::vector<std::string> ManagerLog(int i) const;
  // The lines of every manager's log that hold `text`, node by node.
  std::vector<std::string> ManagerLogLines(const std::string& text) const;
  // Each path a manager lost: cleared ("clear AO state for node(...)") after a failed push or in
  // a failover, not to move its volume back to the preferred node once that node is stable (a
  // planned move); with the reason and the managers' error lines about its volume, which say
  // why: one text per clear.
  std::vector<std::string> ClearedPaths() const;
  // Observe, then the invariants over everything seen: an error listing the violations.
  base::Error CheckInvariants();
  struct CheckCost CheckCost() const;

  // Waits until every live node's record in each group says "synced", every live member's
  // kernel shows the stored access states of every attached volume, and the active/optimized
  // node mounts the real image while the other live members mount stubs. At the bound: an error
  // listing what is still apart.
  base::Error Settled(std::chrono::nanoseconds bound = std::chrono::seconds(60));
  // What keeps the cluster from being settled now; empty when settled.
  std::vector<std::string> Apart();

  // The monitor of node i: killed (its kernel state and cache stay), and started again.
  base::Error CrashMonitor(int i);
  base::Error StartMonitor(int i);

  // Kills everything and cleans up; the run directory stays when `keep` (a failed test).
  base::Error Teardown(bool keep);

 private:
  explicit Cluster(ClusterOptions options) : opts_(std::move(options)) {}
  base::Error Init();
  base::Error WaitReady();
  std::string Real(const std::string& volume_id) const;

  ClusterOptions opts_;
  std::unique_ptr<standin::nodebox::Run> run_;
  std::vector<standin::nodebox::Node*> nodes_;
  std::string mds_socket_;
  std::vector<std::string> mds_;
  uint64_t seen_ = 0;
  std::vector<Change> history_;
  size_t history_bytes_ = 0;
  int64_t check_cpu_ns_ = 0;
  InvariantChecker checker_;
  bool torn_down_ = false;
};

}  // namespace e2e
