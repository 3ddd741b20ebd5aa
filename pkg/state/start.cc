// Start-up reconciliation: the kernel target keeps its configuration while the monitor is down,
// so a starting monitor takes over what it finds, removes what is no longer wanted, and applies
// what the store holds now.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/state/cache.h"
#include "pkg/state/state.h"

namespace state {

namespace {

// The device holds the record's port groups as they are stored (their member targets aside).
bool HoldsStoredStates(const core::Volume& stored, const core::Volume& kernel) {
  const auto& a = stored.TPGS;
  const auto& b = kernel.TPGS;
  if (a.empty() || a.size() != b.size() || a.IsNil() != b.IsNil()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const core::TargetPortGroup& p = i->second;
    const core::TargetPortGroup& q = j->second;
    if (i->first != j->first || p.Name != q.Name || p.Id != q.Id || p.Preferred != q.Preferred ||
        p.AccessState != q.AccessState || !p.Targets.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Error State::Start() {
  core::Log().Debugf("State.Start");
  const bool fc = targeter_->IsFCTargetEnabled();
  base::WriterMutexLock lock(Mutex);
  FCEnabled = fc;
  if (!fc) core::Log().Infof("FC not available on this host");

  Cache cache = NewCache(StateCfg.NodeId, options_.run_dir);
  auto [groups, err] = cache.Read();
  if (err && !core::IsNotExist(err)) return err;
  if (!err && cache.NodeId != StateCfg.NodeId) {
    // Its groups' one node is not this node: nothing in it tells what here is ours.
    core::Log().Warningf("cache of node %s found on node %s, ignored", cache.NodeId,
                         StateCfg.NodeId);
    err = core::ErrNotExist;
    groups.clear();
  }
  Groups = std::move(groups);
  startDevices_.clear();
  startNames_.clear();
  startMembers_.clear();
  startTargets_.clear();
  startLuns_.clear();
  restored_.clear();
  for (const auto& [id, g] : Groups) restored_.insert(id);
  if (err) {
    core::Log().Infof("cache not found, reset state");
    if (auto rerr = reset()) {
      core::Log().Errorf("Unable to reset state %v", rerr);
      return rerr;
    }
  }
  if (auto cerr = cleanupTargetGroups()) return cerr;
  if (auto rerr = restoreVolumes()) return rerr;
  if (auto lerr = load()) return lerr;
  if (auto werr = doWriteCache()) {
    core::Log().Errorf("Can't save cache on Start: %v", werr);
    return werr;
  }
  return nullptr;
}

base::Error State::reset() {
  if (auto err = resetTargets()) {
    core::Log().Errorf("failed to reset targets, %v", err);
    return err;
  }
  if (auto err = resetVolumes()) return err;
  Volumes.clear();
  Groups.clear();
  restored_.clear();
  return nullptr;
}

base::Error State::resetTargets() {
  auto [targets, err] = reader_->ReadTargets();
  if (err) {
    core::Log().Errorf("Unable to read targets: %v", err);
    return err;
  }
  for (auto& t : targets) {
    // The portals only serve the deletion: without them it still goes ahead.
    auto [portals, perr] = reader_->ReadPortals(t);
    if (perr) core::Log().Errorf("Unable to read portals of %s: %v", t.WWN, perr);
    t.Portals = std::move(portals);
    core::Log().Infof("reset: %s ", t.WWN);
    auto [luns, lerr] = reader_->ReadLuns(t);
    if (lerr) {
      core::Log().Errorf("Unable to read luns: %v", lerr);
      return lerr;
    }
    if (auto derr = targeter_->DeleteTarget(t, luns)) {
      core::Log().Errorf("Can't delete target %s: %v", t.WWN, derr);
      return derr;
    }
  }
  return nullptr;
}

base::Error State::resetVolumes() {
  auto [vols, err] = reader_->ReadVolumes();
  if (err) {
    core::Log().Errorf("Can't read volumes: %v", err);
    return err;
  }
  for (const auto& [id, vol] : vols) unloadVolume(vol);
  return nullptr;
}

base::Error State::cleanupTargetGroups() {
  std::vector<std::string> gone;
  for (const auto& [id, g] : Groups) {
    if (!Init.Groups.count(id) && !held_.count(id)) gone.push_back(id);
  }
  for (const auto& id : gone) {
    if (auto err = removeTargetGroup(*Groups.at(id))) {
      core::Log().Errorf("Failed to remove group %s", id);
      if (Groups.count(id)) return err;
      // Only redirect targets stayed, marked: taken out after the start.
      unremoved_.insert(id);
    }
  }
  auto [targets, err] = reader_->ReadTargets();
  if (err) {
    core::Log().Errorf("Unable to read targets configuration, err=%v", err);
    return err;
  }
  std::set<std::string> wanted;
  for (const auto& [id, g] : Init.Groups) {
    if (const core::Node* local = g->FindNodeById(StateCfg.NodeId)) {
      for (const auto& t : local->Targets) wanted.insert(t->WWN);
    }
  }
  for (const auto& [id, why] : held_) {
    auto it = Groups.find(id);
    if (it == Groups.end()) continue;
    if (const core::Node* local = it->second->FindNodeById(StateCfg.NodeId)) {
      for (const auto& t : local->Targets) wanted.insert(t->WWN);
    }
  }
  for (auto& t : targets) {
    if (!t.Redirect && wanted.count(t.WWN)) {
      // The rest of the start works from this read.
      startTargets_.push_back(std::move(t));
      continue;
    }
    core::Log().Infof("Target %s wasn't found in current configuration. Unload it.", t.WWN);
    if (auto derr = targeter_->DeleteTarget(t, {})) {
      // The load builds what is wanted anyway; a target still there is read with the others,
      // and taken out after the start unless a group made it its own by then.
      core::Log().Errorf("Can't delete target %s, retrying after the start: %v", t.WWN, derr);
      strays_.insert_or_assign(t.WWN, t);
      startTargets_.push_back(std::move(t));
    }
  }
  return nullptr;
}

base::Error State::restoreVolumes() {
  // The volumes of the held groups' LUNs as the cache names them: kept even where their records
  // could not be read.
  std::set<std::string> held_vols;
  for (const auto& [id, why] : held_) {
    auto it = Groups.find(id);
    if (it == Groups.end()) continue;
    if (const core::Node* local = it->second->FindNodeById(StateCfg.NodeId)) {
      for (const auto& l : local->Luns) held_vols.insert(l->VolumeID);
    }
  }
  std::map<std::string, core::Volume> unwanted;
  std::map<std::string, std::string> devs;  // volume id -> device path
  // Each device is taken in as it is read, and only its port groups' names and member targets
  // stay, each of those once: the whole read at once was the largest part of a restart's peak.
  std::map<std::string, uint32_t> name_index;
  std::map<std::tuple<std::string, std::string, uint16_t>, uint32_t> member_index;
  auto keep = [&](const core::Volume& kvol) ORV_REQUIRES(Mutex) {
    std::vector<StartMember>& kept = startDevices_[kvol.VolumeID];
    kept.clear();
    for (const auto& [name, tpg] : kvol.TPGS) {
      auto [n, nnew] = name_index.try_emplace(name, static_cast<uint32_t>(startNames_.size()));
      if (nnew) startNames_.push_back(name);
      if (tpg.Targets.empty()) kept.push_back({n->second, kNoMember});
      for (const auto& [wwn, t] : tpg.Targets) {
        auto [m, mnew] = member_index.try_emplace(std::make_tuple(wwn, t.Fabric, t.RTPI),
                                                  static_cast<uint32_t>(startMembers_.size()));
        if (mnew) {
          core::Target& member = startMembers_.emplace_back();
          member.WWN = wwn;
          member.Fabric = t.Fabric;
          member.RTPI = t.RTPI;
        }
        kept.push_back({n->second, m->second});
      }
    }
    kept.shrink_to_fit();
  };
  auto err = reader_->VisitVolumes([&](core::Volume& kvol) ORV_REQUIRES(Mutex) {
    const std::string& id = kvol.VolumeID;
    core::Log().Debugf("# %s", id);
    devs[id] = kvol.Dev;
    keep(kvol);
    auto it = Init.Volumes.find(id);
    if (it == Init.Volumes.end() && held_vols.count(id)) {
      auto kept = std::make_shared<core::Volume>(kvol);
      kept->Epoch = 0;
      auto av = std::make_shared<AttachedVolume>(std::move(kept));
      av->FromKernel = true;
      Volumes[id] = std::move(av);
      return base::Error();
    }
    if (it == Init.Volumes.end()) {
      unwanted.emplace(id, std::move(kvol));
      return base::Error();
    }
    if (HoldsStoredStates(*it->second, kvol)) {
      // Nothing changed while the monitor was down: the stored record is what the kernel holds,
      // and is applied as it is, shared with its watcher rather than copied for every volume.
      Volumes[id] = std::make_shared<AttachedVolume>(it->second);
      return base::Error();
    }
    // The kernel's states, but epoch 0: states changed in the store while the monitor was down
    // must still reach the kernel with the volume's next record, whatever its epoch. A copy:
    // a device left half built by a killed apply is unloaded below, and the load then builds it
    // again from the stored record, port groups and all.
    auto applied = std::make_shared<core::Volume>(*it->second);
    applied->TPGS = std::move(kvol.TPGS);
    // Their member targets are the device's business (the start keeps them above): without
    // them, a record that brings nothing new makes the applied volume equal to it, and the two
    // are held once (ShareRecord).
    for (auto& [name, tpg] : applied->TPGS) tpg.Targets.clear();
    applied->Epoch = 0;
    Volumes[id] = std::make_shared<AttachedVolume>(std::move(applied));
    return base::Error();
  });
  if (err) {
    core::Log().Errorf("Unable to read volumes configuration, err=%v", err);
    return err;
  }
  if (devs.empty()) return nullptr;
  core::Log().Debugf("restoreVolumes (%d)", devs.size());

  // The LUNs of every target, read once: the unwanted volumes' LUNs go, the others count, and
  // the load diffs each target against what is left.
  for (const auto& t : startTargets_) {
    auto [luns, lerr] = reader_->ReadLuns(t);
    if (lerr) {
      core::Log().Errorf("Unable to read LUNs configuration for %s, err=%v", t.WWN, lerr);
      return lerr;
    }
    startLuns_[t.WWN] = std::move(luns);
  }
  if (!unwanted.empty()) {
    // A volume detached while the monitor was down may still be a LUN of a wanted target; the
    // kernel refuses to remove a device a LUN uses, so its LUNs go first.
    for (const auto& t : startTargets_) {
      auto& luns = startLuns_[t.WWN];
      for (auto it = luns.begin(); it != luns.end();) {
        if (!unwanted.count(it->VolumeID)) {
          ++it;
          continue;
        }
        if (auto derr = detachLun(t, *it)) {
          core::Log().Errorf("Unable to detach LUN for %s, err=%v", t.WWN, derr);
          ++it;
          continue;
        }
        it = luns.erase(it);
      }
    }
    for (const auto& [id, kvol] : unwanted) {
      core::Log().Debugf("unload volume %s", id);
      unloadVolume(kvol);
    }
  }

  for (const auto& t : startTargets_) {
    for (const auto& lun : startLuns_[t.WWN]) {
      auto it = Volumes.find(lun.VolumeID);
      if (it == Volumes.end()) {
        return base::NewError(
            base::Sprintf("Can't find volume %s for LUN %d of %s", lun.VolumeID, lun.Id, t.WWN));
      }
      ++it->second->RefCnt;
    }
  }
  for (auto it = Volumes.begin(); it != Volumes.end();) {
    if (it->second->RefCnt != 0) {
      ++it;
      continue;
    }
    core::Log().Debugf("volume %s not used, unload it", it->first);
    unloadVolume(*it->second->Record());
    it = Volumes.erase(it);
  }
  noteKeptDevices(devs);
  // A block not undone here would hold the volume's I/O for good: it is owed, and the retry
  // task undoes the kernel's count.
  for (const auto& [id, av] : Volumes) {
    auto [blocks, berr] = reader_->ReadVolumeBlocks(id);
    if (berr) {
      core::Log().Errorf("Can't read blocks of volume %s: %v", id, berr);
      oweUnblock(*av);
      continue;
    }
    int64_t refused = 0;
    for (int64_t i = 0; i < blocks; ++i) {
      if (auto uerr = targeter_->UnblockDevice(id)) {
        core::Log().Errorf("Can't unblock volume %s: %v", id, uerr);
        ++refused;
      }
    }
    if (refused > 0) oweUnblock(*av, refused);
  }
  core::Log().Debugf("restoreVolumes: done");
  return nullptr;
}

base::Error State::load() {
  for (const auto& [id, vol] : Init.Volumes) {
    if (Volumes.count(id)) continue;
    // Not in the kernel: its first LUN mounts the stub, and its first state change from the
    // store applies in full. A copy: the record handed in is shared with its watcher.
    auto reset = std::make_shared<core::Volume>(*vol);
    reset->Reset();
    Volumes[id] = std::make_shared<AttachedVolume>(std::move(reset));
  }
  for (auto& [id, group] : Init.Groups) {
    core::Log().Debugf("loading group %s", id);
    if (group->Type == core::FabricFC && !FCEnabled) {
      core::Log().Warningf("# ignore FC group %s", id);
      continue;
    }
    if (auto err = setTargetGroup(group, CheckStateFlag)) {
      Init.Errors[id] =
          base::NewError(base::Sprintf("Can't load target group(%s) on start: %v", id, err));
      // What a removal that stops part-way leaves is marked for the group's next apply.
      if (!removeTargetGroup(*group)) base::IgnoreError(dropFailedLeftovers(id));  // marked too
    }
  }
  for (const auto& [id, why] : held_) {
    if (Init.Groups.count(id)) continue;  // handed in after all
    Init.Errors[id] =
        base::NewError(base::Sprintf("Can't load target group(%s) on start: %v", id, why));
    // Its next apply diffs against what the kernel kept, and is not answered "already exists".
    failed_.try_emplace(id);
  }
  if (auto err = targeter_->EnableISCSI(true)) return err;
  core::Log().Debugf("state loaded");
  for (auto it = strays_.begin(); it != strays_.end();) {
    it = namedByAGroup(it->first) ? strays_.erase(it) : std::next(it);
  }
  noteLeftovers();
  held_.clear();
  Init.Volumes.clear();
  Init.Groups.clear();
  startDevices_.clear();
  startNames_.clear();
  startMembers_.clear();
  startTargets_.clear();
  startLuns_.clear();
  Started = true;
  return nullptr;
}

void State::noteKeptDevices(const std::map<std::string, std::string>& devs) {
  // Read once for every kept device: each volume's first record then writes only what differs.
  auto [throttles, terr] = VolMgr->ReadLimits();
  if (terr) core::Log().Warningf("Can't read the throttle limits: %v", terr);
  base::MutexLock lock(held_mu_);
  heldDevices_.clear();
  for (const auto& [id, av] : Volumes) {
    auto it = devs.find(id);
    if (it == devs.end()) continue;
    HeldDevice kept;
    if (!terr) {
      if (auto [num, nerr] = volmgr::DevNumberOf(it->second); !nerr) {
        auto t = throttles.find(num);
        kept.Limits = t != throttles.end() ? t->second : core::Limits{};
      }
    }
    heldDevices_[id] = std::move(kept);
  }
}

std::optional<core::TPGMap> State::takeStartDevice(const std::string& volume_id) {
  auto it = startDevices_.find(volume_id);
  if (it == startDevices_.end()) return std::nullopt;
  core::TPGMap tpgs;
  for (const StartMember& m : it->second) {
    core::TargetPortGroup& tpg = tpgs[startNames_[m.group]];
    tpg.Name = startNames_[m.group];
    if (m.target == kNoMember) continue;
    const core::Target& t = startMembers_[m.target];
    tpg.Targets.emplace(t.WWN, t);
  }
  startDevices_.erase(it);
  return tpgs;
}

std::optional<HeldDevice> State::TakeHeldDevice(std::string_view volume_id) {
  base::MutexLock lock(held_mu_);
  auto it = heldDevices_.find(std::string(volume_id));
  if (it == heldDevices_.end()) return std::nullopt;
  HeldDevice kept = std::move(it->second);
  heldDevices_.erase(it);
  return kept;
}

base::Error State::unload() { return targeter_->EnableISCSI(false); }

base::Error State::InGrace() {
  auto [vols, err] = reader_->ReadVolumes();
  if (err) {
    core::Log().Errorf("Can't read volumes to set their paths offline: %v", err);
    return err;
  }
  // Each path is tried: one that failed says nothing about the others.
  base::Error first;
  for (auto& [id, vol] : vols) {
    for (auto& [name, tpg] : vol.TPGS) {
      if (tpg.AccessState == core::Offline) continue;
      tpg.AccessState = core::Offline;
      if (auto serr = targeter_->SetVolumeAccessState(id, tpg)) {
        core::Log().Errorf("Can't set state offline for tpg %s, volume=%s: %v", name, id, serr);
        if (!first) first = serr;
      }
    }
  }
  return first;
}

bool State::HoldTargetGroup(const std::string& group_id, base::Error why) {
  base::WriterMutexLock lock(Mutex);
  if (Started) return false;
  core::Log().Infof("init: hold TargetGroup %s for its retry: %v", group_id, why);
  held_[group_id] = std::move(why);
  return true;
}

base::Error State::GetTargetGroupError(const core::TargetGroup& group) {
  base::ReaderMutexLock lock(Mutex);
  core::BugOn(!Started, "State isn't started");
  auto it = Init.Errors.find(group.Id);
  if (it == Init.Errors.end()) {
    return base::NewError(base::Sprintf("Can't find TargetGroup(%s)", group.Id));
  }
  return it->second;
}

}  // namespace state
