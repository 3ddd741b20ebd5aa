#include "pkg/manager/assign.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "base/test_hook.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/state_busy.h"
#include "pkg/manager/parallel.h"
#include "pkg/rest/client.h"

namespace manager {

namespace {

// Holds the agent's read lock for a whole task.
class ReadLock {
 public:
  explicit ReadLock(kvaAPI& kva) : kva_(kva) { kva_.RLock(); }
  ~ReadLock() { kva_.RUnlock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  kvaAPI& kva_;
};

// Lets go of the task's read lock for a while: a task that waits for nothing of the agent's must
// not keep the watch from applying changes.
class ReadUnlocked {
 public:
  explicit ReadUnlocked(kvaAPI& kva) : kva_(kva) { kva_.RUnlock(); }
  ~ReadUnlocked() { kva_.RLock(); }
  ReadUnlocked(const ReadUnlocked&) = delete;
  ReadUnlocked& operator=(const ReadUnlocked&) = delete;

 private:
  kvaAPI& kva_;
};

bool TimedOut(const base::Error& err) {
  auto t = base::As<rest::TransportError>(err);
  return t && t->Timeout();
}

// The node was too slow or busy with the volume: no sign that it cannot take it.
bool SlowOrBusy(const base::Error& err) {
  return TimedOut(err) || core::Err2ExitCode(err) == core::ExitCode::Busy;
}

// The node's whole state is taken by an apply of its target groups: it says nothing of this
// volume.
bool Applying(const base::Error& err) {
  return core::Err2ExitCode(err) == core::ExitCode::Busy &&
         base::ErrText(err) == core::kStateBusyText;
}

}  // namespace

Assignment::Assignment(kvaAPI& kva, balancer::Registry& reg, const VolumeRevoker& vm,
                       AssignmentOptions options)
    : kva_(kva),
      reg_(reg),
      vm_(vm),
      stats_(options.metrics ? *options.metrics : stats()),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      own_budget_(options.budget ? nullptr : std::make_unique<TaskBudget>()),
      budget_((options.budget ? *options.budget : *own_budget_).TaskLoop()),
      backoff_seed_(options.backoff_seed),
      push_budget_(options.push_budget),
      failback_wait_(options.failback_wait),
      ask_pause_(std::max<std::chrono::nanoseconds>(failback_wait_, kMinFailbackAskPause)),
      tl_(clock_) {
  tl_.Config.MaxRetryHoldoffPeriodMs = kMaxRetryHoldoffMs;
  tl_.Config.OnIdle = std::move(options.on_idle);
}

Assignment::~Assignment() { Stop(); }

void Assignment::Stop() {
  {
    base::MutexLock lock(pause_mu_);
    stopping_ = true;
    if (pause_cancel_) pause_cancel_();
  }
  // Drops the assign that would push again later too.
  tl_.Stop();
  refused_pushes_.Flush();  // the count not told yet
  // The next active period starts its counts afresh.
  stuck_.clear();
  waiting_.clear();
  passed_over_.clear();
  hung_.clear();
  taken_.clear();
  answered_.clear();
  failback_armed_ = false;
  base::MutexLock lock(pause_mu_);
  stopping_ = false;
}

void Assignment::pushLater() {
  tl_.ScheduleAfter(AssignPrio, kPushAgainAfter, [this] { return assign(); });
}

void Assignment::endPause() {
  base::MutexLock lock(pause_mu_);
  if (pause_cancel_) pause_cancel_();
}

bool Assignment::pause(std::chrono::nanoseconds d) {
  base::ContextWithCancel wait = base::WithCancel(base::Background());
  {
    // A cancel that came before the pause is seen here: Cancel sets the flag before endPause
    // takes this lock.
    base::MutexLock lock(pause_mu_);
    if (stopping_ || tl_.IsCancelled()) return false;
    pause_cancel_ = wait.cancel;
  }
  bool slept = false;
  {
    ReadUnlocked unlocked(kva_);
    const std::unique_ptr<base::Timer> timer = clock_.NewTimer(d);
    // Armed: a test may move its clock from here on.
    ORV_TEST_HOOK("manager.push.pause");
    slept = timer->C().Recv(wait.ctx).ok();
  }
  ORV_TEST_HOOK("manager.push.pause_ended");
  base::MutexLock lock(pause_mu_);
  pause_cancel_ = nullptr;
  return slept;
}

void Assignment::scheduleAssign() {
  tl_.Schedule(AssignPrio, [this] { return assign(); });
}

void Assignment::scheduleAssignAsap() {
  tl_.Cancel();
  endPause();
  scheduleAssign();
}

void Assignment::scheduleDistribute() {
  scheduleAssign();
  tl_.Schedule(DistributePrio, [this] { return distribute(); });
}

void Assignment::scheduleUpdateOffline() {
  tl_.Schedule(UpdateOfflinePrio, [this] { return updateOffline(); });
}

base::Error Assignment::assign() {
  ReadLock lock(kva_);
  core::Log().Infof("Assign:");
  std::vector<VolumePtr> candidates = kva_.GetVolumesUnassigned();
  for (auto& v : kva_.GetVolumesFailed()) candidates.push_back(std::move(v));
  // A volume none of whose nodes is up is left as it is: clearing and revoking it would gain
  // nothing.
  std::vector<VolumePtr> vols;
  std::set<std::string> seen;  // a volume listed twice would be given two AO nodes
  for (auto& v : candidates) {
    if (!seen.insert(v->Id()).second) continue;
    if (!kva_.GetVolumeNodes(v, core::NodeUp).empty()) vols.push_back(std::move(v));
  }
  if (vols.empty()) {
    core::Log().Infof("No volumes to assign");
    return commitStates();
  }
  if (base::Error err = clearAO(vols)) return err;
  if (base::Error err = revokeVolumes(vols)) return err;
  return chooseAO(vols, core::NodeUp);
}

base::Error Assignment::distribute() {
  ReadLock lock(kva_);
  core::Log().Infof("Distribute:");
  std::vector<VolumePtr> vols = holdTaken(kva_.GetVolumesMisassigned(balancer::NodeUpStable));
  if (vols.empty()) {
    core::Log().Infof("No volumes to distribute");
    return commitStates();
  }
  base::Error err = clearAO(vols);
  if (!err) err = revokeVolumes(vols);
  if (!err) err = chooseAO(vols, balancer::NodeUpStable);
  // The paths stay cleared: an assign picks them up.
  if (err) scheduleAssign();
  return err;
}

base::Error Assignment::updateOffline() {
  ReadLock lock(kva_);
  core::Log().Infof("Update Offline statuses:");
  kva_.VolumesUpdateOffline();
  base::Error err = commitStates();
  // A failed push cleared its volume's path, and the retry of this task would only write the
  // cleared state: in a quiet cluster the volume would keep no path at all.
  if (err) scheduleAssign();
  return err;
}

base::Error Assignment::chooseAO(const std::vector<VolumePtr>& vols, core::NodeStatus threshold) {
  const std::map<std::string, std::string> pass_over = takePassedOver(vols);
  const auto passed_over = [&](const VolumePtr& v) -> const std::string* {
    if (pass_over.empty()) return nullptr;
    auto it = pass_over.find(v->Id());
    return it == pass_over.end() ? nullptr : &it->second;
  };
  std::vector<VolumePtr> kept;
  for (const auto& v : vols) {
    // Detached while the batch revoked: no new path for it.
    if (v->Deleted.load()) continue;
    std::vector<std::string> stable = kva_.GetVolumeNodes(v, balancer::NodeUpStable);
    // Once any volume of the batch has a choice among stable nodes, the rest of the batch waits
    // for stable nodes too rather than landing on one that may still be flapping.
    if (stable.size() >= 2) threshold = balancer::NodeUpStable;
    if (const std::string* skip = passed_over(v)) std::erase(stable, *skip);
    if (stable.size() == 1) {
      core::Log().Infof("Volume(%s): choose the only stable node(%s)", v->Id(), stable[0]);
      kva_.SetAO(v, stable[0]);
      continue;
    }
    kept.push_back(v);
  }
  std::vector<VolumePtr> rest;
  for (const auto& v : kept) {
    const std::string preferred = kva_.GetVolumePreferredNode(v, threshold);
    const std::string* skip = passed_over(v);
    if (preferred.empty() || (skip && preferred == *skip)) {
      rest.push_back(v);
      continue;
    }
    core::Log().Infof("Volume(%s): choose preferred node(%s)", v->Id(), preferred);
    kva_.SetAO(v, preferred);
  }
  if (!rest.empty()) {
    for (auto& vm : sortVolsByNumLiveMembers(rest, threshold)) {
      const std::string* skip = passed_over(vm.vol);
      // Where it is the only member left, the node is the volume's one chance after all.
      if (skip && std::any_of(vm.members.begin(), vm.members.end(),
                              [&](const std::string& n) { return n != *skip; })) {
        std::erase(vm.members, *skip);
      }
      const std::string node = reg_.NodeGetLeastLoaded(vm.members);
      core::Log().Infof("Volume(%s): choose least loaded node(%s)", vm.vol->Id(), node);
      kva_.SetAO(vm.vol, node);
    }
  }
  markTaken(vols, pass_over);
  return commitStates(vols);
}

void Assignment::markTaken(const std::vector<VolumePtr>& vols,
                           const std::map<std::string, std::string>& passed_over) {
  if (passed_over.empty()) return;
  for (const auto& v : vols) {
    auto it = passed_over.find(v->Id());
    if (it == passed_over.end()) continue;
    const std::string node = aoNode(v);
    // Where the node passed over got it after all, it is home.
    if (!node.empty() && node != it->second) taken_[v->Id()] = Taken{it->second, std::nullopt};
  }
  // One armed distribute asks for all of them: arming it again would only put it off.
  if (!taken_.empty() && !failback_armed_) {
    tl_.ScheduleAfter(DistributePrio, ask_pause_, [this] { return distribute(); });
    failback_armed_ = true;
  }
}

std::vector<VolumePtr> Assignment::holdTaken(std::vector<VolumePtr> vols) {
  failback_armed_ = false;  // this is it, or one that comes before it
  if (taken_.empty()) return vols;
  // Home again, gone, or preferring another node now: nothing to wait for.
  std::erase_if(taken_, [&](const auto& e) {
    const VolumePtr v = kva_.GetVolume(e.first);
    return !v || v->Deleted.load() || aoNode(v) == e.second.node ||
           kva_.GetVolumePreferredNode(v, core::NodeDown) != e.second.node;
  });
  std::vector<VolumePtr> out, waiting;
  for (auto& v : vols) (taken_.contains(v->Id()) ? waiting : out).push_back(std::move(v));
  std::vector<std::string> node_of;
  for (const auto& v : waiting) node_of.push_back(taken_[v->Id()].node);
  const base::TimePoint now = clock_.Now();
  const std::vector<PushResult> answers =
      sendRound(node_of, [&](size_t i) { return doPushVolume(node_of[i], waiting[i]); });
  std::set<std::string> asked;
  for (size_t i = 0; i < waiting.size(); i++) {
    const std::string& id = waiting[i]->Id();
    Taken& t = taken_[id];
    asked.insert(id);
    if (answers[i].pushed != Pushed::kDone) {
      t.answering.reset();
      continue;
    }
    answered_[t.node] = now;
    if (!t.answering) t.answering = now;
    if (now - *t.answering < failback_wait_) continue;
    core::Log().Infof("Volume(%s): node(%s) answers its pushes again; moving the volume back", id,
                      t.node);
    taken_.erase(id);
    out.push_back(waiting[i]);
  }
  // The rest have their node not up and stable, or disabled: not answering.
  bool up = false;
  for (auto& [id, t] : taken_) {
    if (!asked.contains(id)) t.answering.reset();
    up = up || reg_.NodeStatusCheck(t.node, core::NodeUp);
  }
  // A node that is down is asked again once it is stable: its stable event brings a distribute.
  if (up) {
    core::Log().Debugf("%d volumes wait for the busy or slow nodes they were taken from",
                       taken_.size());
    tl_.ScheduleAfter(DistributePrio, ask_pause_, [this] { return distribute(); });
    failback_armed_ = true;
  }
  return out;
}

std::vector<VolMembers> Assignment::sortVolsByNumLiveMembers(const std::vector<VolumePtr>& vols,
                                                             core::NodeStatus threshold) {
  std::vector<VolMembers> out;
  for (const auto& v : vols) {
    VolMembers vm{v, kva_.GetVolumeNodes(v, threshold)};
    if (vm.members.empty()) {
      core::Log().Warningf("Volume(%s) has no %s nodes", v->Id(), core::NodeStatus2Str(threshold));
      continue;
    }
    out.push_back(std::move(vm));
  }
  std::sort(out.begin(), out.end(), [](const VolMembers& a, const VolMembers& b) {
    return a.members.size() > b.members.size();
  });
  return out;
}

base::Error Assignment::clearAO(const std::vector<VolumePtr>& vols) {
  for (const auto& v : vols) kva_.ClearAO(v);
  return kva_.CommitStates(vols);
}

base::Error Assignment::revoke(const VolumePtr& vol) {
  core::Log().Infof("Revoking volume(%s)..", vol->Id());
  base::Error err = vm_.RevokeVolume(vol->Copy());
  logOutRequest(kNoNode, "Revoke", vol->Id(), nullptr, err);
  if (err) {
    core::Log().Errorf("Failed to revoke volume(%s)", vol->Id());
    return err;
  }
  core::Log().Infof("Revoked volume(%s)", vol->Id());
  return nullptr;
}

base::Error Assignment::revokeVolumes(const std::vector<VolumePtr>& vols) {
  auto failures = RunParallel(budget_, vols.size(), "revoke", [&](size_t i) {
    base::Error err = revoke(vols[i]);
    if (err && !dwex_io::dwexerr::IsCode(err, dwex_io::dwexerr::ErrNotFound) &&
        !dwex_io::dwexerr::IsCode(err, dwex_io::dwexerr::ErrResponseTimeout)) {
      core::Log().Errorf("unexpected revoke error");
    }
    return err;
  });
  // Every revocation error fails the task, tolerated ones too: the retry revokes again.
  if (!failures.empty()) return failures.front().err;
  if (tl_.IsCancelled()) {
    core::Log().Infof("Volumes assignment cancelled at revoking stage");
    return base::NewError("cancelled");
  }
  return nullptr;
}

base::Error Assignment::commitStates(std::span<const VolumePtr> vols) {
  if (base::Error err = kva_.CommitStates(vols)) return err;
  std::vector<VolumePtr> moving = kva_.GetVolumesInTransition();
  forgetSettled(moving);
  base::Backoff backoff(kPushBackoff, backoff_seed_);
  const base::TimePoint began = clock_.Now();
  while (true) {
    const std::vector<PushResult> results = pushRound(moving);
    const base::TimePoint now = clock_.Now();
    // A node that answered any push at once this round is making progress.
    for (size_t i = 0; i < moving.size(); i++) {
      const PushResult& r = results[i];
      if (r.pushed == Pushed::kDone && !r.node.empty() && !moving[i]->Deleted.load()) {
        answered_[r.node] = now;
      }
    }
    const std::map<std::string, std::chrono::nanoseconds> hung = hungNodes(results, now);
    std::map<std::string, size_t> hung_taken;  // per hung node, the volumes not sent taken
    base::Error cleared;                       // the first failure that cleared a path
    bool cancelled = false;
    std::vector<VolumePtr> again;
    for (size_t i = 0; i < moving.size(); i++) {
      const PushResult& r = results[i];
      const std::string& id = moving[i]->Id();
      base::Error clear = r.pushed == Pushed::kCleared ? r.err : nullptr;
      switch (r.pushed) {
        case Pushed::kDone:
          stuck_.erase(id);
          waiting_.erase(id);
          break;
        case Pushed::kNotPushed:
          cancelled = true;
          break;
        case Pushed::kAgain:
          waitedOn(id, r.node, now);
          clear = stuckOn(id, r.node, r.err, now);
          if (!clear) again.push_back(moving[i]);
          break;
        case Pushed::kNotSent: {
          const std::chrono::nanoseconds waited = waitedOn(id, r.node, now);
          auto it = hung.find(r.node);
          // Not asked, so no clock of its own runs: while its node times out every push, the
          // time it has waited there counts instead, and it goes once that reaches the limit too.
          if (it != hung.end() && waited >= kStuckPushLimit) {
            passed_over_[id] = r.node;
            hung_taken[r.node]++;
            clear = core::ErrorfWithCode(
                core::ExitCode::Busy, "node(%s) timed out every push for %v", r.node, it->second);
          } else {
            again.push_back(moving[i]);
          }
          break;
        }
        case Pushed::kCleared:
          break;
      }
      if (clear) {
        // Here, one after the other, once every push of the round ended: clearing changes
        // registry state that no lock guards. The next task writes the cleared states.
        kva_.ClearAO(moving[i]);
        stuck_.erase(id);
        waiting_.erase(id);
        if (!cleared) cleared = std::move(clear);
      }
    }
    for (const auto& [node, n] : hung_taken) {
      core::Log().Warningf(
          "Node(%s) has answered no push at once for %v, each timing out; taking the paths of %d "
          "volumes not pushed to it yet that have waited on it as long",
          node, hung.at(node), n);
    }
    // The assign that cancelled the task pushes what this round left.
    if (cancelled) {
      core::Log().Infof("Volumes assignment cancelled at pushing stage");
      return base::NewError("cancelled");
    }
    // A cleared path fails the task at once, so that an assign chooses again without waiting for
    // the slow nodes, whose volumes it pushes again too.
    if (cleared || again.empty()) return cleared;
    const std::chrono::nanoseconds d = backoff.Next();
    if (clock_.Now() + d - began > push_budget_) {
      // Still on their nodes and in transition.
      core::Log().Warningf(
          "%d volumes not pushed yet: their nodes are alive but slow or busy; pushing them again "
          "in %v",
          again.size(), std::chrono::nanoseconds(kPushAgainAfter));
      pushLater();
      return nullptr;
    }
    core::Log().Infof("Pushing %d volumes again in %v: their nodes are alive but slow or busy",
                      again.size(), d);
    if (!pause(d)) {
      core::Log().Infof("Volumes assignment cancelled at pushing stage");
      return base::NewError("cancelled");
    }
    // The watch may have changed things meanwhile (a volume detached, a group stopped): what is
    // still in transition goes again, on the path it has now.
    std::set<std::string> ids;
    for (const auto& v : again) ids.insert(v->Id());
    moving.clear();
    for (auto& v : kva_.GetVolumesInTransition()) {
      if (ids.count(v->Id())) moving.push_back(std::move(v));
    }
  }
}

base::Error Assignment::stuckOn(const std::string& vol_id, const std::string& node,
                                const base::Error& err, base::TimePoint now) {
  auto [it, fresh] = stuck_.try_emplace(vol_id, Stuck{node, now, {}});
  Stuck& s = it->second;
  if (s.node != node) {
    s = Stuck{node, now, {}};
  } else if (!fresh) {
    auto answered = answered_.find(node);
    if (Applying(err) && answered != answered_.end() && answered->second > s.last) {
      s = Stuck{node, now, {}};  // it works through its applies
    } else {
      s.Extend(now);
    }
  }
  if (s.asked < kStuckPushLimit) return nullptr;
  core::Log().Warningf(
      "Volume(%s): node(%s) has been busy or slow with it for %v (last: %v); taking the path from "
      "it",
      vol_id, node, s.asked, err);
  passed_over_[vol_id] = node;
  return core::ErrorfWithCode(core::ExitCode::Busy, "Volume(%s): node(%s) busy or slow for %v",
                              vol_id, node, s.asked);
}

std::map<std::string, std::chrono::nanoseconds> Assignment::hungNodes(
    const std::vector<PushResult>& results, base::TimePoint now) {
  std::set<std::string> timed_out;
  for (const PushResult& r : results) {
    if (!r.node.empty() && r.pushed == Pushed::kAgain && TimedOut(r.err)) timed_out.insert(r.node);
  }
  std::map<std::string, std::chrono::nanoseconds> out;
  for (const std::string& node : timed_out) {
    auto answered = answered_.find(node);
    // Any push answered at once this round: it works through what it has.
    if (answered != answered_.end() && answered->second == now) {
      hung_.erase(node);
      continue;
    }
    Stuck& h = hung_.try_emplace(node, Stuck{node, now, {}}).first->second;
    h.Extend(now);
    if (h.asked >= kStuckPushLimit) out.emplace(node, h.asked);
  }
  return out;
}

std::chrono::nanoseconds Assignment::waitedOn(const std::string& vol_id, const std::string& node,
                                              base::TimePoint now) {
  auto [it, fresh] = waiting_.try_emplace(vol_id, Stuck{node, now, {}});
  Stuck& w = it->second;
  if (w.node != node) {
    w = Stuck{node, now, {}};
  } else if (!fresh) {
    w.Extend(now);
  }
  return w.asked;
}

void Assignment::forgetSettled(const std::vector<VolumePtr>& moving) {
  if (stuck_.empty() && waiting_.empty() && passed_over_.empty() && hung_.empty()) return;
  std::set<std::string> ids, nodes;
  for (const auto& v : moving) {
    ids.insert(v->Id());
    nodes.insert(aoNode(v));
  }
  std::erase_if(stuck_, [&](const auto& e) { return !ids.contains(e.first); });
  std::erase_if(waiting_, [&](const auto& e) { return !ids.contains(e.first); });
  std::erase_if(passed_over_, [&](const auto& e) { return !ids.contains(e.first); });
  std::erase_if(hung_, [&](const auto& e) { return !nodes.contains(e.first); });
}

std::map<std::string, std::string> Assignment::takePassedOver(const std::vector<VolumePtr>& vols) {
  std::map<std::string, std::string> out;
  if (passed_over_.empty()) return out;
  for (const auto& v : vols) {
    auto it = passed_over_.find(v->Id());
    if (it == passed_over_.end()) continue;
    const std::vector<std::string> up = kva_.GetVolumeNodes(v, core::NodeUp);
    if (std::any_of(up.begin(), up.end(), [&](const std::string& n) { return n != it->second; })) {
      core::Log().Infof("Volume(%s): passing node(%s) over", v->Id(), it->second);
      out.emplace(it->first, it->second);
    }
    passed_over_.erase(it);
  }
  return out;
}

std::string Assignment::aoNode(const VolumePtr& vol) {
  for (const auto& tpg : kva_.GetVolumeTPGs(vol)) {
    if (tpg.state == core::ActiveOptimized) return tpg.node;
  }
  return "";
}

std::vector<Assignment::PushResult> Assignment::pushRound(const std::vector<VolumePtr>& vols) {
  // Those without an active/optimized node are only taken out of transition, without a request.
  std::vector<std::string> node_of;
  node_of.reserve(vols.size());
  for (const auto& v : vols) node_of.push_back(aoNode(v));
  return sendRound(node_of, [&](size_t i) { return pushVolume(vols[i]); });
}

std::vector<Assignment::PushResult> Assignment::sendRound(
    const std::vector<std::string>& node_of, const std::function<base::Error(size_t)>& send) {
  std::map<std::string, size_t> key_of;
  std::vector<size_t> keys(node_of.size());
  for (size_t i = 0; i < node_of.size(); i++) {
    keys[i] = key_of.try_emplace(node_of[i], key_of.size()).first->second;
  }
  // A node whose push timed out is left alone for the rest of the round: the pushes behind would
  // only time out in turn while the node works through what it has.
  std::vector<std::atomic<bool>> timed_out(key_of.size());
  std::vector<PushResult> results(node_of.size());
  RunParallelPerKey(budget_, keys, kMaxPushesPerNode, "push", [&](size_t i) -> base::Error {
    PushResult& r = results[i];
    r.node = node_of[i];
    // A crash waits for the pushes in flight, not for the rest of a long round.
    if (tl_.IsCancelled()) {
      r.pushed = Pushed::kNotPushed;
      return nullptr;
    }
    if (timed_out[keys[i]].load()) {
      r.pushed = Pushed::kNotSent;
      return nullptr;
    }
    r.err = send(i);
    if (!r.err) return nullptr;
    if (TimedOut(r.err)) timed_out[keys[i]] = true;
    const bool live = !r.node.empty() &&
                      (reg_.NodeStatusCheck(r.node, core::NodeUp) || reg_.NodeInDownGrace(r.node));
    r.pushed = SlowOrBusy(r.err) && live ? Pushed::kAgain : Pushed::kCleared;
    return nullptr;
  });
  return results;
}

base::Error Assignment::pushVolume(const VolumePtr& vol) {
  // Detached since the commit: the monitor learns of it from the store, and the watch takes it
  // out of the in-transition set.
  if (vol->Deleted.load()) return nullptr;
  for (const auto& tpg : kva_.GetVolumeTPGs(vol)) {
    if (tpg.state != core::ActiveOptimized) continue;
    if (base::Error err = doPushVolume(tpg.node, vol)) {
      // Slow or busy is the normal flow of a move, and pushed again; a node that is gone is
      // logged where its heartbeat is lost.
      if (core::Err2ExitCode(err) == core::ExitCode::Busy) {
        refused_pushes_.Refused("node(" + tpg.node + ")", base::Sprintf("%v", err),
                                base::Level::kInfo);
      } else {
        core::Log().Print(TimedOut(err) ? base::Level::kInfo : base::Level::kError,
                          base::Sprintf("%v", err));
      }
      return err;
    }
  }
  reg_.VolumesInTransitionReset({vol->Id()});
  stats_.CountPathSwitch(vol->Id());
  stats_.offline_volumes->Dec();
  return nullptr;
}

base::Error Assignment::doPushVolume(const std::string& node_id, const VolumePtr& vol) {
  auto client = reg_.NodeMonitorClient(node_id, "manager");
  if (!client) {
    return core::ErrorfWithCode(core::ExitCode::Unknown, "Skip SetVolume to node(%s): monitor down",
                                node_id);
  }
  core::Log().Debugf("SetVolume(%s, node=%s)", vol->Id(), node_id);
  auto [stat, err] = client->SetVolume(vol->Copy());
  logOutRequest(node_id, "SetVolume", vol->Id(), &stat, err);
  // The client already sent it once more with freshly read keys: the node's refusal stands.
  // Its reason speaks of "this host" or "its clock": name the node that refused.
  if (core::Err2ExitCode(err) == core::ExitCode::Permission) {
    return core::Errorf(err, "node(%s) refused SetVolume(%s)", node_id, vol->Id());
  }
  return err;
}

void Assignment::logOutRequest(const std::string& node_id, const std::string& type,
                               const std::string& arg, const rest::ReqStat* stat,
                               const base::Error& err) {
  stats_.CountOut(type, node_id, err);
  if (stat) {
    core::Log().Debugf("request complete (to=%s) %s(%s): lat=%v qdepth=%d", node_id, type, arg,
                       stat->Lat, stat->AReqNum);
  }
}

}  // namespace manager
