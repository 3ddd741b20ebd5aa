// The active manager's picture of the cluster: the liveness status of every node, the ALUA state
// of every volume's path on every node, the volumes that need work (unassigned, misassigned, in
// transition), and per node the monitor's REST endpoint with a cached client and the time of its
// last answered ping. The pinger pings every reachable monitor at a fixed period.
//
//   balancer::Registry reg;                        // client time-out 1 s, system clock
//   reg.NodeSet(node, core::NodeUp);
//   reg.VolumeSet(node, volume, core::ActiveOptimized, /*preferred=*/true);
//   reg.PingerStart(core::PingPeriod, report);
//   ...
//   reg.PingerStop();
//   reg.Reset();                                   // leaving active mode
//
// Two kinds of operations. Node statuses, monitor entries, the in-transition set and the pinger
// are guarded by the registry's mutex, and those operations may be called from any task. The
// per-node volume tables and the unassigned and misassigned sets are not: their operations are
// marked "caller-serialized", and the key-value agent's lock (exclusive for its watch responder,
// shared for the one assignment task that runs at a time) keeps two of them from running at once.
// Lock order: the agent's lock before the registry's mutex; the mutex is never held across a REST
// request or a store operation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "pkg/core/node.h"
#include "pkg/core/volume.h"
#include "pkg/rest/members.h"

namespace rest {
class Client;
struct ClientOptions;
}  // namespace rest

namespace balancer {

// The load one active/optimized path adds to a node.
inline constexpr int64_t AOWeight = 1000;

// Up and stable.
inline constexpr core::NodeStatus NodeUpStable =
    static_cast<core::NodeStatus>(core::NodeUp | core::NodeStable);

struct RegistryOptions {
  // Request time-out of every REST client the registry makes.
  std::chrono::nanoseconds client_timeout = std::chrono::seconds(1);
  // Time of pings, monitor entries and the liveness window; the system clock when null. Not
  // owned; it outlives the registry.
  base::Clock* clock = nullptr;
  // Zone the node table shows times in, seconds east of UTC; the local zone when unset.
  std::optional<int32_t> display_utc_offset{};
};

// Called after each ping with the node id and the ping's error (null on success).
using PingReport = std::function<void(const std::string& node_id, const base::Error& err)>;

class Registry {
 public:
  explicit Registry(RegistryOptions options = {});
  // Stops the pinger.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry's mutex, for callers that make several locked reads one consistent view.
  void Lock() ORV_ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() ORV_RELEASE(mu_) { mu_.Unlock(); }

  // Volume side.

  // Caller-serialized. The volume has no active/optimized path yet.
  void VolumeNew(const std::string& volume_id);
  // Caller-serialized. Gives the volume the state Offline on the node unless it has one there.
  void VolumeAdd(const std::string& node_id, const std::string& volume_id);
  // Caller-serialized. Stores the state and keeps the unassigned and misassigned sets in line.
  void VolumeSet(const std::string& node_id, const std::string& volume_id,
                 core::AluaAccessState state, bool preferred);
  // Caller-serialized.
  void VolumeDel(const std::string& node_id, const std::string& volume_id);
  // Caller-serialized, except the in-transition set, which it locks: call without the mutex.
  // Forgets the volume everywhere; returns the node its path was active/optimized on, or "".
  std::string VolumePurge(const std::string& volume_id);
  // Caller-serialized. Volumes active/optimized on the node (creates its empty table if missing).
  std::vector<std::string> VolumeListAO(const std::string& node_id);
  // Caller-serialized; locks for the statuses: call without the mutex. Volumes active/optimized
  // on a node that is down (or has no status) and not in its down grace.
  std::vector<std::string> VolumeListFailed();
  std::vector<std::string> VolumeListUnassigned();
  std::vector<std::string> VolumeListMisassigned();
  std::vector<std::string> VolumeListInTransition();
  // Marks the volume in transition; true when it was not marked.
  bool VolumeInTransition(const std::string& volume_id);
  // Empties the in-transition set.
  void VolumesInTransitionReset();
  // Takes the given volumes out of it.
  void VolumesInTransitionReset(const std::vector<std::string>& volume_ids);
  // Calls fn once with the mutex held and the volume's in-transition flag; fn must not call a
  // locking operation of the registry.
  void VolumeExecLocked(const std::string& volume_id,
                        const std::function<void(const std::string&, bool)>& fn);
  // Caller-serialized. The node of the list with the smallest load (the earlier one on a tie),
  // "" for an empty list. Load: volumes with any state on the node plus AOWeight per
  // active/optimized one.
  std::string NodeGetLeastLoaded(const std::vector<std::string>& node_ids);

  // Node side; all lock.

  // A heartbeat never demotes a stable node; Down -> Up&Stable is a broken invariant. A node that
  // goes down from up with a down_grace enters its down grace: down at once, so that it gets no
  // new paths, while the paths it holds stay until its crash is reported (NodeCrashed) or the
  // grace has passed. Any status but down ends the grace.
  void NodeSet(const std::string& node_id, core::NodeStatus status,
               std::chrono::nanoseconds down_grace = std::chrono::nanoseconds(0));
  // The node's crash was reported: its grace ends.
  void NodeCrashed(const std::string& node_id);
  // A new mastership: a live node's heartbeat may not be back yet, so every node down without a
  // reported crash (no status, or lost in the master's cache) counts as in its down grace until
  // ActivationGraceEnd.
  void ActivationGraceBegin();
  // The down policy starts now and reports those still down one down grace from now.
  void ActivationGraceEnd(std::chrono::nanoseconds down_grace);
  // Every node with a status or a volume table.
  std::vector<std::string> NodesKnown();
  // Down, and within the grace of its going down.
  bool NodeInDownGrace(const std::string& node_id);
  core::NodeStatus NodeStatus(const std::string& node_id);
  // The node's status is at least the given one.
  bool NodeStatusCheck(const std::string& node_id, core::NodeStatus status);
  bool NodeIsDown(const std::string& node_id);
  // Every node with a status, Down ones included.
  std::vector<std::string> Nodes();
  // "" means not known. Also the address the manager's server serves first at its connection
  // bound (Members).
  void NodeMonitorAddrSet(const std::string& node_id, const std::string& addr);
  // The nodes' published addresses, for the manager's server (rest::ServerOptions::members).
  const rest::ClusterMembers& Members() const { return members_; }
  // The monitor address the store publishes for the node ("ip:port"), "" when none.
  std::string NodeMonitorAddr(const std::string& node_id);
  // What the monitor clients made from now on are made with (the clock stays the registry's):
  // how they sign and which address they send from. Kept by Reset.
  void SetClientOptions(rest::ClientOptions options);
  // The monitor's liveness record exists.
  void NodeMonitorUp(const std::string& node_id);
  void NodeMonitorDown(const std::string& node_id);
  // The cached client of an up monitor with a known address (made anew when the address changed),
  // or null. A client keeps the user agent it was made with. Callers share it with the cache: a
  // request in flight keeps its client when the entry drops it.
  std::shared_ptr<rest::Client> NodeMonitorClient(const std::string& node_id,
                                                  const std::string& user_agent);
  // Now is strictly before the last ping (or the entry's creation) plus d.
  bool IsNodeMonitorUp(const std::string& node_id, std::chrono::nanoseconds d);
  std::vector<std::string> NodeMonitorsList(std::chrono::nanoseconds d);

  // Starts the pinger unless it runs (then period and report stay as they were).
  void PingerStart(std::chrono::nanoseconds period, PingReport report);
  // Stops the pinger and waits for it and every ping in flight. Harmless when not running.
  // Test hooks: "balancer.pinger.woke" (a period ended, its pings not sent yet) and
  // "balancer.pinger.stopped" (a running pinger and its pings ended).
  void PingerStop();
  // No period of pings starts from here on; PingerStop still waits for what runs.
  void PingerRequestStop();

  // The node table, each row followed by a newline; stops at the first failed write.
  base::Error NodesPrint(std::ostream& out);
  // The same rows as debug lines of the program log.
  void NodesLog();

  // Forgets everything (at the end of a mastership, active or not); the client time-out stays.
  // Call after PingerStop, with no other operation running except locked node-side ones.
  void Reset();

  base::Clock& clock() const { return clock_; }

 private:
  struct NodeDescriptor {
    // Keyed by views of ids_'s keys.
    std::map<std::string_view, core::AluaAccessState> volumes;
    int64_t ao = 0;  // volumes active/optimized here
  };
  struct NodeMonitor {
    bool up = false;
    std::string addr;
    std::shared_ptr<rest::Client> client;
    base::TimePoint last_ping;
    // Its last ping was refused for the manager's proof: logged once, until one is taken again.
    bool ping_refused = false;
  };

  std::shared_ptr<NodeMonitor> MonitorEntryLocked(const std::string& node_id) ORV_REQUIRES(mu_);
  core::NodeStatus NodeStatusLocked(const std::string& node_id) const ORV_REQUIRES(mu_);
  bool NodeInDownGraceLocked(const std::string& node_id) const ORV_REQUIRES(mu_);
  std::shared_ptr<rest::Client> NodeMonitorClientLocked(const std::string& node_id,
                                                        const std::string& user_agent)
      ORV_REQUIRES(mu_);
  bool MonitorAliveLocked(const NodeMonitor& m, base::TimePoint now,
                          std::chrono::nanoseconds d) const ORV_REQUIRES(mu_);
  std::vector<std::string> NodeRowsLocked() ORV_REQUIRES(mu_);
  void PingerRun(const base::Context& ctx);
  void Ping(const std::string& node_id, const std::shared_ptr<NodeMonitor>& entry);
  static std::vector<std::string> Members(const std::map<std::string, bool>& set);
  // Caller-serialized. The node's table, made when missing.
  NodeDescriptor& Table(const std::string& node_id) ORV_EXCLUDES(mu_);
  // Caller-serialized. Sets the volume's state in the table; only_new: unless it has one there.
  void PutState(NodeDescriptor& table, const std::string& volume_id, core::AluaAccessState state,
                bool only_new);
  void EraseState(NodeDescriptor& table,
                  std::map<std::string_view, core::AluaAccessState>::iterator at);

  // Constant after construction.
  const std::chrono::nanoseconds client_timeout_;
  base::Clock& clock_;
  const std::optional<int32_t> display_utc_offset_;

  mutable base::Mutex mu_;
  std::map<std::string, core::NodeStatus> stat_ ORV_GUARDED_BY(mu_);
  // Nodes in their down grace, with its end.
  std::map<std::string, base::TimePoint> down_grace_ ORV_GUARDED_BY(mu_);
  // The end of the grace of a new mastership, and the nodes whose crash was reported since it
  // began.
  base::TimePoint activation_grace_ ORV_GUARDED_BY(mu_){};
  std::set<std::string> crashed_ ORV_GUARDED_BY(mu_);
  // The nodes of nodes_, for the HA agent's task, which must not read the tables.
  std::set<std::string> tabled_ ORV_GUARDED_BY(mu_);
  // The entries' fields are guarded by mu_ too.
  std::map<std::string, std::shared_ptr<NodeMonitor>> monitor_ ORV_GUARDED_BY(mu_);
  std::map<std::string, bool> in_transition_ ORV_GUARDED_BY(mu_);
  std::unique_ptr<rest::ClientOptions> client_options_ ORV_GUARDED_BY(mu_);
  rest::ClusterMembers members_;  // locks its own

  // Caller-serialized.
  std::map<std::string, std::shared_ptr<NodeDescriptor>> nodes_;
  // Every volume id the node tables name, held once for all of them (a volume has a state on
  // each node of its group), with the number of tables that name it.
  std::map<std::string, size_t, std::less<>> ids_;
  std::map<std::string, bool> unassigned_;
  std::map<std::string, bool> misassigned_;

  // The pinger: start and stop are serialized by pinger_mu_; period and report are read by the
  // pinger task only while it runs.
  base::Mutex pinger_mu_ ORV_ACQUIRED_BEFORE(mu_);
  std::unique_ptr<base::Task> pinger_ ORV_GUARDED_BY(pinger_mu_);
  std::chrono::nanoseconds period_{0};
  PingReport report_;
  base::WaitGroup wg_;  // the pinger task and every ping in flight
};

}  // namespace balancer
