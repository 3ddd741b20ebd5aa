#include "pkg/manager/assign.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/process.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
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

}  // namespace

Assignment::Assignment(kvaAPI& kva, balancer::Registry& reg, const VolumeRevoker& vm,
                       AssignmentOptions options)
    : kva_(kva),
      reg_(reg),
      vm_(vm),
      stats_(options.metrics ? *options.metrics : stats()),
      tl_(options.clock ? *options.clock : base::SystemClock()) {
  tl_.Config.MaxRetryHoldoffPeriodMs = kMaxRetryHoldoffMs;
}

Assignment::~Assignment() { Stop(); }

void Assignment::Stop() { tl_.Stop(); }

void Assignment::scheduleAssign() {
  tl_.Schedule(AssignPrio, [this] { return assign(); });
}

void Assignment::scheduleAssignAsap() {
  tl_.Cancel();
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
  std::vector<VolumePtr> vols = kva_.GetVolumesMisassigned(balancer::NodeUpStable);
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
  return commitStates();
}

base::Error Assignment::chooseAO(const std::vector<VolumePtr>& vols, core::NodeStatus threshold) {
  std::vector<VolumePtr> kept;
  for (const auto& v : vols) {
    // Detached while the batch revoked: no new path for it.
    if (v->Deleted.load()) continue;
    std::vector<std::string> stable = kva_.GetVolumeNodes(v, balancer::NodeUpStable);
    if (stable.size() == 1) {
      core::Log().Infof("Volume(%s): choose the only stable node(%s)", v->Id(), stable[0]);
      kva_.SetAO(v, stable[0]);
      continue;
    }
    kept.push_back(v);
    // Once any volume of the batch has a choice among stable nodes, the rest of the batch waits
    // for stable nodes too rather than landing on one that may still be flapping.
    if (stable.size() >= 2) threshold = static_cast<core::NodeStatus>(threshold | 3);
  }
  std::vector<VolumePtr> rest;
  for (const auto& v : kept) {
    const std::string preferred = kva_.GetVolumePreferredNode(v, threshold);
    if (preferred.empty()) {
      rest.push_back(v);
      continue;
    }
    core::Log().Infof("Volume(%s): choose preferred node(%s)", v->Id(), preferred);
    kva_.SetAO(v, preferred);
  }
  if (!rest.empty()) {
    for (const auto& vm : sortVolsByNumLiveMembers(rest, threshold)) {
      const std::string node = reg_.NodeGetLeastLoaded(vm.members);
      core::Log().Infof("Volume(%s): choose least loaded node(%s)", vm.vol->Id(), node);
      kva_.SetAO(vm.vol, node);
    }
  }
  return commitStates(vols);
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
  auto failures = RunParallel(vols.size(), "revoke", [&](size_t i) {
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
  auto failures =
      RunParallel(moving.size(), "push", [&](size_t i) { return pushVolume(moving[i]); });
  // Cleared here, one after the other, once every push ended: clearing changes registry state
  // that no lock guards. The cleared states are written by the retry's commit. A push that never
  // ran leaves its path alone: the volume stays in transition and the retry pushes it.
  for (const auto& f : failures) {
    if (f.ran) kva_.ClearAO(moving[f.index]);
  }
  return failures.empty() ? nullptr : failures.front().err;
}

base::Error Assignment::pushVolume(const VolumePtr& vol) {
  // Detached since the commit: the monitor learns of it from the store, and the watch takes it
  // out of the in-transition set.
  if (vol->Deleted.load()) return nullptr;
  for (const auto& tpg : kva_.GetVolumeTPGs(vol)) {
    if (tpg.state != core::ActiveOptimized) continue;
    if (base::Error err = doPushVolume(tpg.node, vol)) {
      core::Log().Errorf("%v", err);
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
