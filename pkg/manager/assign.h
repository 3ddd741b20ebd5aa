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
// included, so no watch change is applied meanwhile; only a pause before pushing again lets go of
// it (see commitStates).
//
// A task that clears a path makes sure an assign follows: assign's own retry is one, and a failed
// distribute or updateOffline schedules one, since their retries would only write the cleared
// state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/balancer/registry.h"
#include "pkg/core/log.h"
#include "pkg/core/volume.h"
#include "pkg/manager/kv_agent.h"
#include "pkg/manager/metrics.h"
#include "pkg/manager/parallel.h"
#include "pkg/rest/refusal_log.h"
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

// Pushes in flight to one node at most: a push's time-out then measures the node's work on that
// volume, not the queue of the batch's other volumes in front of it.
inline constexpr size_t kMaxPushesPerNode = 8;
// A push that timed out or was answered busy while its node lives is sent again after these
// pauses (a busy monitor is usually applying the same record from the store, which takes it
// moments), as long as the pauses fit the budget. After that the task ends with the volume still
// on its node and in transition, and an assign scheduled kPushAgainAfter later pushes it again:
// a node that stays slow for long neither holds the task loop nor drives its hold-off up to the
// minute that would then delay every other retry.
inline constexpr base::BackoffOptions kPushBackoff{.initial = std::chrono::milliseconds(100),
                                                   .multiplier = 2,
                                                   .max = std::chrono::seconds(2),
                                                   .randomization = 0.5};
inline constexpr std::chrono::seconds kPushRetryBudget{5};
inline constexpr std::chrono::seconds kPushAgainAfter{2};
// A volume whose node, heartbeat good all the while, has answered nothing but busy or time-outs
// to its pushes for this long is taken from the node as if the node had refused it: the node's
// apply of it is stuck. Its next choice passes that node over when another one is up, and it goes
// back once the node answers its pushes again (see distribute). Only answered pushes count: a push
// not sent (its node timed out on another one of the round) asks nothing, and a gap of more than
// kStuckPushGap between two answers is no time stuck. A node that answers busy applying its target
// groups (core::kStateBusyText) is not stuck while it answers other pushes at once meanwhile: it is
// working through its applies, and the clocks of its volumes start again. A node whose every push
// timed out for this long, none answered at once between, loses the volumes not sent to it too,
// each once it has waited on the node as long: none goes sooner than this after it got its node.
inline constexpr std::chrono::minutes kStuckPushLimit{5};
// Longer than any pause between the pushes of a volume that stays in transition on a live node
// (the task loop's longest hold-off and a round of pushes): a gap longer than this is one in which
// the node was not asked, the tasks failing before they pushed (say at their revocations).
inline constexpr std::chrono::milliseconds kStuckPushGap{kMaxRetryHoldoffMs + 30000};

// The shortest pause between two rounds of asking a node that volumes were taken from, however
// short the failback wait: a wait of 0 would ask a node that stays busy without a pause.
inline constexpr std::chrono::seconds kMinFailbackAskPause = kPushAgainAfter;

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
  // The helper tasks of revocations and pushes count against its task loop's part; one of the
  // assignment's own when null. Not owned.
  TaskBudget* budget = nullptr;
  // Seed of the random part of the pauses between pushes; one from the system when unset.
  std::optional<uint64_t> backoff_seed;
  // How long a task pushes a slow node's volumes again before it leaves them to a later assign.
  std::chrono::nanoseconds push_budget = kPushRetryBudget;
  // How long a node that volumes were taken from for its busy or slow answers must answer their
  // pushes at once before they go back to it: the stability wait of a failback
  // (HANodeUpGracePeriod, 10 s unless configured). 0 is allowed: they go back at the first round
  // that it answers, the rounds kMinFailbackAskPause apart.
  std::chrono::nanoseconds failback_wait = std::chrono::seconds(10);
  // Run once the task loop has done the work due (see taskloop::Config::OnIdle); the manager
  // gives the memory its helper tasks freed back to the system there.
  std::function<void()> on_idle;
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
  // Cancels the running task (it gives up after its revocations, or once its pushes in flight
  // ended, issuing no more), then scheduleAssign.
  void scheduleAssignAsap();
  // scheduleAssign, then distribute.
  void scheduleDistribute();
  void scheduleUpdateOffline();
  // Stops the task loop: waits for the running task; pending tasks and retries are dropped.
  void Stop();

  // The task functions. distribute moves volumes back to their preferred nodes; one taken from
  // its node for busy or slow answers first waits until that node answered its pushes (the volume
  // as it is, its path elsewhere) at once, and again failback_wait later, with no other answer
  // between. While such volumes wait, distribute runs again every failback_wait, or every
  // kMinFailbackAskPause where that is longer.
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
  // transition, at most kMaxPushesPerNode to a node at once. A push refused by the monitor, or
  // failed because the node or its monitor is down, clears the volume's path and fails the task;
  // an assign chooses again (see above). A push that timed out or was answered busy while the
  // node's heartbeat is good (or the node is in its down grace) keeps the path and is sent again
  // after a pause, without the agent's read lock, unless that node has answered the volume so for
  // kStuckPushLimit: then it counts as refused. What is still not pushed once the budget is spent
  // is left to an assign kPushAgainAfter later. A crash or Stop ends the pause, and once the task
  // is cancelled no new push is issued: what is not pushed stays in transition for the next task.
  base::Error commitStates(std::span<const VolumePtr> vols = {});
  base::Error pushVolume(const VolumePtr& vol);
  base::Error doPushVolume(const std::string& node_id, const VolumePtr& vol);
  // One outgoing request: counted, and with its statistics logged.
  void logOutRequest(const std::string& node_id, const std::string& type, const std::string& arg,
                     const rest::ReqStat* stat, const base::Error& err);

  taskloop::TaskLoop& tl() { return tl_; }

 private:
  // What became of one volume's push.
  enum class Pushed {
    kDone,
    kCleared,    // refused, or the node or its monitor is down: the path goes
    kAgain,      // slow or busy on a live node: pushed again after a pause
    kNotSent,    // its node timed out on another push of the round: pushed again, not asked yet
    kNotPushed,  // the task was cancelled before the volume's turn
  };
  struct PushResult {
    Pushed pushed = Pushed::kDone;
    base::Error err;
    std::string node;  // where it went, or would have gone; empty when no request was due
  };
  // How long a node has answered a volume's pushes with nothing but busy or time-outs.
  struct Stuck {
    std::string node;
    base::TimePoint last;            // its last such answer
    std::chrono::nanoseconds asked;  // since the first, gaps left out

    // Another such answer: a gap of more than kStuckPushGap since the last is no time stuck.
    void Extend(base::TimePoint now) {
      if (now - last <= kStuckPushGap) asked += now - last;
      last = now;
    }
  };
  // A volume taken from its preferred node for busy or slow answers, until it goes back there.
  struct Taken {
    std::string node;
    std::optional<base::TimePoint> answering;  // since when the node answers its pushes at once
  };
  // The volume's active/optimized node; empty when it has none.
  std::string aoNode(const VolumePtr& vol);
  // One push of each volume to its active/optimized node.
  std::vector<PushResult> pushRound(const std::vector<VolumePtr>& vols);
  // send(i) for each i, a request to node_of[i] (none due where empty), at most kMaxPushesPerNode
  // to a node at once; a node that timed out gets no more of the round.
  std::vector<PushResult> sendRound(const std::vector<std::string>& node_of,
                                    const std::function<base::Error(size_t)>& send);
  // Waits d on the clock, without the agent's read lock; false when a cancel or Stop cut it
  // short.
  bool pause(std::chrono::nanoseconds d);
  void endPause();
  // Schedules an assign kPushAgainAfter from now on the task loop, which drops it when it stops.
  void pushLater();
  // A kAgain answer of node for the volume at now: the error that takes the path from the node
  // once it has answered so for kStuckPushLimit, else null.
  base::Error stuckOn(const std::string& vol_id, const std::string& node, const base::Error& err,
                      base::TimePoint now);
  // The nodes whose every push timed out, with nothing answered at once between, for
  // kStuckPushLimit (by the rule of stuckOn), with how long: their volumes that this round did not
  // send were never asked, so no clock of their own runs.
  std::map<std::string, std::chrono::nanoseconds> hungNodes(const std::vector<PushResult>& results,
                                                            base::TimePoint now);
  // A round without an answer at once for the volume on node, at now: how long it has waited on
  // that node so, gaps left out.
  std::chrono::nanoseconds waitedOn(const std::string& vol_id, const std::string& node,
                                    base::TimePoint now);
  // The volumes of this choice that got another node than the one passed over wait to go back.
  void markTaken(const std::vector<VolumePtr>& vols,
                 const std::map<std::string, std::string>& passed_over);
  // Of distribute's volumes, those that go now: the others wait for the node they were taken
  // from, which this pushes them to.
  std::vector<VolumePtr> holdTaken(std::vector<VolumePtr> vols);
  // Forgets the stuck and passed-over volumes that are no longer in transition.
  void forgetSettled(const std::vector<VolumePtr>& moving);
  // The nodes to pass over in this choice of the given volumes (by volume id): each only where
  // another node of the volume is up. Each is passed over once.
  std::map<std::string, std::string> takePassedOver(const std::vector<VolumePtr>& vols);

  kvaAPI& kva_;
  balancer::Registry& reg_;
  const VolumeRevoker& vm_;
  Metrics& stats_;
  base::Clock& clock_;
  // The pushes a node refused as busy: a node that refuses them all, round after round, writes a
  // few lines a second and a count of the rest.
  rest::RefusalLog refused_pushes_{core::Log(), clock_};
  std::unique_ptr<TaskBudget> own_budget_;
  TaskBudget& budget_;  // the task loop's part
  const std::optional<uint64_t> backoff_seed_;
  const std::chrono::nanoseconds push_budget_;
  const std::chrono::nanoseconds failback_wait_;
  const std::chrono::nanoseconds ask_pause_;  // between two rounds of asking for taken volumes
  taskloop::TaskLoop tl_;

  // The running task only, and Stop once no task runs. Per volume id; answered_ per node.
  std::map<std::string, Stuck> stuck_;
  std::map<std::string, Stuck> waiting_;  // its rounds on its node without an answer at once
  std::map<std::string, std::string> passed_over_;  // the node that was stuck
  std::map<std::string, Stuck> hung_;               // per node: how long every push timed out
  std::map<std::string, Taken> taken_;
  std::map<std::string, base::TimePoint> answered_;  // its last push answered at once
  bool failback_armed_ = false;  // a delayed distribute asks the nodes of taken_

  // The running task's pause, ended early by scheduleAssignAsap and Stop.
  base::Mutex pause_mu_;
  base::CancelFunc pause_cancel_ ORV_GUARDED_BY(pause_mu_);
  bool stopping_ ORV_GUARDED_BY(pause_mu_) = false;
};

}  // namespace manager
