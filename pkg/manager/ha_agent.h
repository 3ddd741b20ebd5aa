// The manager's front end to the HA library: runs the HA loop, which says whether this node is
// the cluster's master and, while it is, how the monitors' heartbeats change; keeps the node
// statuses of the registry; and, while the manager is active, runs an up and a down crash policy
// whose debounced batches become the manager's stable and crash events.
//
//   HaAgent agent;
//   if (auto err = agent.Start(config, registry, get_status, put_status)) return err;
//   ... the manager's loop: Recv(agent.Channel()), answer on agent.ResponseChannel() ...
//   agent.Stop();
//
// Handshake: every event goes out on Channel() (no buffer: the agent waits until the manager
// takes it). The manager answers an EventBecomeMaster with an EventBecomeMaster once it is active
// (that starts the policies) and an EventCeaseMaster with an EventCeaseMaster once it is idle
// (the agent waits for that answer and handles nothing else meanwhile).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/balancer/registry.h"
#include "pkg/core/config.h"
#include "pkg/manager/metrics.h"
#include "tolmar2/pkg/halib/loop.h"
#include "tolmar2/pkg/halib/policy.h"

namespace manager {

// Nodes the down policy found crashed.
struct CrashEvent {
  std::vector<std::string> Nodes;
  bool operator==(const CrashEvent&) const = default;
};

// Nodes the up policy found stable.
struct NodeStableEvent {
  std::vector<std::string> Nodes;
  bool operator==(const NodeStableEvent&) const = default;
};

// What the agent hands the manager, and what the manager answers (only the first two).
using HaEvent = std::variant<tolmar2::halib::EventBecomeMaster, tolmar2::halib::EventCeaseMaster,
                             tolmar2::halib::EventHeartbeat, CrashEvent, NodeStableEvent>;

// "halib.EventBecomeMaster", "manager.CrashEvent" etc., for the manager's "%T" log lines.
std::string HaEventTypeName(const HaEvent& ev);

enum PolicyIndex { PolicyUp = 0, PolicyDown = 1, PolicyMax = 2 };

// No number of simultaneous crashes puts a policy into lockout.
inline constexpr unsigned lockoutThreshold = 2147483647;
inline constexpr std::chrono::nanoseconds softLockoutPeriod{0};

inline constexpr char kHeartbeatPrefix[] = "/ha/orvane-target-monitor";
inline constexpr char kHeartbeatSuffix[] = "heartbeat";

// Construction settings; the defaults are the production ones.
struct HaAgentOptions {
  // The HA loop's clock, client factory and retry pauses.
  tolmar2::halib::LoopSettings loop;
  // The policies' timers; the system clock when null. Not owned.
  base::Clock* clock = nullptr;
  // Where node_state, node_heartbeats_lost and node_crashes go; stats() when null. Not owned.
  Metrics* metrics = nullptr;
};

// The stored lockout status, read when the policies start; stops the process when it cannot.
using HaStatusReader = std::function<std::string()>;
using HaStatusWriter = std::function<void(const std::string&)>;

// Where the manager keeps the lockout status.
inline constexpr char kHaLockoutKey[] = "/tcm/ha_lockout";

using RawGetter = std::function<base::Result<std::string>(std::string_view key)>;
using RawPutter = std::function<base::Error(std::string_view key, std::string_view value)>;

// The manager's reader of the lockout status (its getHaStatus, bound to the cluster session):
// up to 5 reads, ending at the first that succeeds or finds no key (which reads as ""). Only
// while active; a broken invariant stops the process, as do 5 failed reads.
std::string GetHaStatus(bool active, const RawGetter& get_raw);
// The writer (putHaStatus): up to 5 unconditional writes until one succeeds. With the policies'
// settings no lockout status ever has to be stored, so nothing calls it.
void PutHaStatus(bool active, const RawPutter& put_raw, const std::string& status);

class HaAgent {
 public:
  explicit HaAgent(HaAgentOptions options = {});
  // Stop, when started.
  ~HaAgent();
  HaAgent(const HaAgent&) = delete;
  HaAgent& operator=(const HaAgent&) = delete;

  // Starts the HA loop for config.ClusterName and the agent's task. A failure to start the loop
  // is returned and nothing runs. The end of ctx ends a start that waits for the cluster at once
  // (with a failure), and afterwards the HA loop: Stop still follows. Once.
  base::Error Start(const core::Config& config, std::shared_ptr<balancer::Registry> reg,
                    HaStatusReader get_status, HaStatusWriter put_status,
                    const base::Context& ctx = base::Background());
  // Stops the policies, the HA loop and the agent's task, in that order; an event the manager
  // has not taken is dropped. Harmless when not started or stopped already.
  void Stop();

  // Events for the manager; no buffer.
  base::Chan<HaEvent>& Channel() { return outch_; }
  // The manager's answers; capacity 1, so an answer never waits.
  base::Chan<HaEvent>& ResponseChannel() { return respch_; }

  // Whether the crash policies run: from the manager's EventBecomeMaster answer to the next
  // EventCeaseMaster.
  bool HasPolicies() {
    base::MutexLock lock(policies_mu_);
    return policies_[PolicyUp] != nullptr;
  }

 private:
  using Policies = std::array<std::shared_ptr<tolmar2::halib::Policy>, PolicyMax>;

  void Process(const base::Context& ctx);
  // These return false when the agent stops meanwhile.
  bool HeartbeatEvent(const base::Context& ctx, const std::string& node,
                      tolmar2::halib::HeartbeatStatus status);
  bool PolicyEvent(const base::Context& ctx, PolicyIndex which,
                   const std::vector<std::string>& nodes);
  void StartPolicies(const tolmar2::halib::HeartbeatCache& cache);
  // Takes the policies out and stops them; each policy is stopped by whoever takes it out.
  void StopPolicies();
  // Sends on outch_; false when the agent stops first.
  bool Send(const base::Context& ctx, HaEvent ev);

  // Constant after construction.
  const HaAgentOptions options_;
  Metrics& metrics_;

  // Set by Start, read by the task.
  std::unique_ptr<tolmar2::halib::Loop> loop_;
  tolmar2::halib::EventChannel eventch_;
  std::shared_ptr<balancer::Registry> reg_;
  HaStatusReader get_status_;
  HaStatusWriter put_status_;  // kept for the lockout statuses no policy reports with our settings
  std::chrono::nanoseconds up_grace_period_{0};
  std::chrono::nanoseconds down_grace_period_{0};

  base::Chan<HaEvent> outch_{0};
  base::Chan<HaEvent> respch_{1};

  // The policies exist only while the manager is active. The task and Stop both reach them:
  // policies_mu_ is held across every use and every stop of a policy, so a policy is never used
  // while it is being stopped, and stopping_ keeps the task from starting new ones once Stop
  // began.
  base::Mutex policies_mu_;
  Policies policies_ ORV_GUARDED_BY(policies_mu_);
  bool stopping_ ORV_GUARDED_BY(policies_mu_) = false;

  base::Mutex stop_mu_ ORV_ACQUIRED_BEFORE(policies_mu_);  // one Start or Stop at a time
  bool started_ ORV_GUARDED_BY(stop_mu_) = false;
  base::Task task_;
};

}  // namespace manager
