// Active-path assignment: the assign, distribute and updateOffline tasks on the manager's priority
// task loop, the choice of every implicitly managed volume's active/optimized node, the image
// revocations before a new node is named, the commit of the states and the pushes to the monitors,
// and the account of outgoing requests that every part of the manager keeps.
//
//   Assignment a(kva, reg, revoker);      // the manager owns one while it lives
//   a.scheduleAssign();                   // from the manager's event loop
//   a.scheduleAssignAsap();               // a crash: the running task gives up after revoking
//   a.Stop();                             // leaving active mode: waits for the running task
//
// Every task holds the key-value agent's read lock from start to end, revocation and push waits
// included, so no watch change is applied meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pkg/balancer/registry.h"
#include "pkg/core/volume.h"
#include "pkg/manager/kv_agent.h"
#include "pkg/manager/metrics.h"
#include "pkg/taskloop/taskloop.h"
#include "pkg/volmgr/volmgr.h"

namespace rest {
struct ReqStat;
}

namespace manager {

inline constexpr uint64_t AssignPrio = 3;
inline constexpr uint64_t DistributePrio = 2;
inline constexpr uint64_t UpdateOfflinePrio = 1;

// The longest hold-off before a failed task runs again.
inline constexpr uint64_t kMaxRetryHoldoffMs = 60000;

// The volume image manager, for revocation only; called from several tasks at once.
using VolumeRevoker = volmgr::VolumeRevoker;

struct VolMembers {
  VolumePtr vol;
  std::vector<std::string> members;
};

struct AssignmentOptions {
  // The task loop's hold-offs; the system clock when null. Not owned.
  base::Clock* clock = nullptr;
  // The manager's metrics record; stats() when null. Not owned.
  Metrics* metrics = nullptr;
};

class Assignment {
 public:
  Assignment(kvaAPI& kva, balancer::Registry& reg, const VolumeRevoker& vm,
             AssignmentOptions options = {});
  // Stop.
  ~Assignment();
  Assignment(const Assignment&) = delete;
  Assignment& operator=(const Assignment&) = delete;

  void scheduleAssign();
  // Cancels the running task (it gives up after its revocations), then scheduleAssign.
  void scheduleAssignAsap();
  // scheduleAssign, then distribute.
  void scheduleDistribute();
  void scheduleUpdateOffline();
  // Stops the task loop: waits for the running task; pending tasks and retries are dropped.
  void Stop();

  // The task functions.
  base::Error assign();
  base::Error distribute();
  base::Error updateOffline();

  base::Error chooseAO(const std::vector<VolumePtr>& vols, core::NodeStatus threshold);
  std::vector<VolMembers> sortVolsByNumLiveMembers(const std::vector<VolumePtr>& vols,
                                                   core::NodeStatus threshold);
  base::Error clearAO(const std::vector<VolumePtr>& vols);
  base::Error revoke(const VolumePtr& vol);
  base::Error revokeVolumes(const std::vector<VolumePtr>& vols);
  // Commits the given volumes (every changed implicit one when none), then pushes every volume in
  // transition.
  base::Error commitStates(std::span<const VolumePtr> vols = {});
  base::Error pushVolume(const VolumePtr& vol);
  base::Error doPushVolume(const std::string& node_id, const VolumePtr& vol);
  // One outgoing request: counted, and with its statistics logged.
  void logOutRequest(const std::string& node_id, const std::string& type, const std::string& arg,
                     const rest::ReqStat* stat, const base::Error& err);

  taskloop::TaskLoop& tl() { return tl_; }

 private:
  kvaAPI& kva_;
  balancer::Registry& reg_;
  const VolumeRevoker& vm_;
  Metrics& stats_;
  taskloop::TaskLoop tl_;
};

}  // namespace manager
