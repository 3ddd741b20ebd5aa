// Mirroring a stored target group into the node's kernel target.
#include <set>
#include <utility>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/state/state.h"

namespace state {

namespace {

std::vector<core::Lun> LunsOf(const core::Node* node) {
  std::vector<core::Lun> out;
  if (node == nullptr) return out;
  for (const auto& l : node->Luns) out.push_back(*l);
  return out;
}

// Kept for a later unload, detached from the tree it came from.
core::Target Detached(const core::Target& t) {
  core::Target copy = t;
  copy.Node = nullptr;
  return copy;
}

// Volumes whose device this apply kept: a LUN of the previous record is still there, so the
// volume's count never reached zero and the device kept what the kernel had in it.
std::set<std::string> KeptDevices(const core::Node* old_local, const core::Node* local) {
  std::set<std::string> kept;
  if (old_local == nullptr || local == nullptr) return kept;
  for (const auto& l : local->Luns) {
    const core::Lun* was = old_local->FindLunById(l->Id);
    if (was != nullptr && was->VolumeID == l->VolumeID) kept.insert(l->VolumeID);
  }
  return kept;
}

bool SameTargets(const core::Node& a, const core::Node& b) {
  if (a.Targets.size() != b.Targets.size()) return false;
  for (const auto& t : b.Targets) {
    const core::Target* was = a.findTargetById(t->WWN);
    if (was == nullptr || was->RTPI != t->RTPI || was->Fabric != t->Fabric) return false;
  }
  return true;
}

bool SameLun(const core::Node& prev, const core::Lun& lun) {
  const core::Lun* was = prev.FindLunById(lun.Id);
  return was != nullptr && was->VolumeID == lun.VolumeID && was->TPGName == lun.TPGName;
}

// This node's LUN of the volume comes from another attach than the applied one's: the volume was
// detached and attached again meanwhile, under another number or with a new record of the same
// one. A group restored without generations tells only by the number.
bool IsNewAttach(const core::Node* applied, const core::Lun& lun) {
  if (applied == nullptr) return false;
  for (const auto& old : applied->Luns) {
    if (old->VolumeID != lun.VolumeID) continue;
    if (old->Id != lun.Id) return true;
    return old->Generation != 0 && lun.Generation != 0 && old->Generation != lun.Generation;
  }
  return false;
}

}  // namespace

int lookupLun(const std::vector<core::Lun>& luns, int id) {
  for (size_t i = 0; i < luns.size(); ++i) {
    if (luns[i].Id == id) return static_cast<int>(i);
  }
  return -1;
}

unsigned State::flagsFor(const std::string& group_id) const {
  return failed_.count(group_id) ? CheckStateFlag : NoStateFlags;
}

void State::AddVolume(std::shared_ptr<const core::Volume> vol) {
  base::WriterMutexLock lock(Mutex);
  addVolume(std::move(vol));
}

base::Error State::AddTargetGroup(std::unique_ptr<core::TargetGroup> group,
                                  const VolumePtrMap& volumes) {
  base::WriterMutexLock lock(Mutex);
  for (const auto& [vid, vol] : volumes) addVolume(vol);
  const std::string id = group->Id;
  core::Log().Debugf("AddTargetGroup %s", id);
  if (!Started) {
    core::Log().Debugf("init: AddTargetGroup %s %s", id, group->Type);
    Init.Groups[id] = std::move(group);
    return nullptr;
  }
  if (group->Type == core::FabricFC && !FCEnabled) {
    return base::NewError("FC support not available on this host");
  }
  if (group->Mode == core::ImplicitAA && redirectPortals_.empty()) {
    return base::NewError("No redirect portals for implicit active/active target group");
  }
  // Its watcher is back: what the removal left is the group's next apply's to take out.
  if (unremoved_.erase(id)) noteLeftovers();
  // A group whose removal stopped part-way is still here, with its targets perhaps disabled or
  // emptied: it is applied again, against the kernel.
  if (Groups.count(id) && !failed_.count(id)) {
    core::Log().Infof("target group %s already exists", id);
    return nullptr;
  }
  if (auto err = setTargetGroup(group, flagsFor(id))) {
    core::Log().Errorf("Can't add TargetGroup: %v", err);
    return err;
  }
  if (auto err = doWriteCache()) {
    core::Log().Errorf("Can't save cache: %v", err);
    return err;
  }
  core::Log().Infof("target group %s added", id);
  return nullptr;
}

base::Error State::SetTargetGroupAndVolumes(std::unique_ptr<core::TargetGroup> group,
                                            const VolumePtrMap& volumes) {
  base::WriterMutexLock lock(Mutex);
  const std::string id = group->Id;
  std::vector<std::string> vol_ids;
  for (const auto& [vid, v] : volumes) vol_ids.push_back(vid);
  core::Log().Debugf("SetTargetGroupAndVolumes %s [%+v]", id, vol_ids);
  if (!Started) return base::NewError("TCM state not ready");
  if (group->Type == core::FabricFC && !FCEnabled) {
    return base::NewError("FC support not available on this host");
  }
  if (!Groups.count(id))
    return core::ErrorfWithCode(core::ExitCode::NotExist, "group %s not found", id);
  if (const core::Node* local = group->FindNodeById(StateCfg.NodeId)) {
    const core::Node* applied = Groups.at(id)->FindNodeById(StateCfg.NodeId);
    for (const auto& lun : local->Luns) {
      auto it = volumes.find(lun->VolumeID);
      if (auto vit = Volumes.find(lun->VolumeID); vit != Volumes.end()) {
        // Attached to this group while applied under another: a new attach as well.
        const bool moved = it != volumes.end() && it->second && it->second->TargetGroup == id &&
                           vit->second->Record()->TargetGroup != id;
        if (it != volumes.end() && it->second && (moved || IsNewAttach(applied, *lun))) {
          adoptNewAttach(*vit->second, *it->second);
        }
        continue;
      }
      core::BugOn(it == volumes.end() || !it->second,
                  "SetTargetGroupAndVolumes: Can't find volume %s for LUN#%d", lun->VolumeID,
                  lun->Id);
      addVolume(it->second);
    }
  }
  auto err = setTargetGroup(group, flagsFor(id));
  cleanupUnusedVolume();
  if (err) {
    core::Log().Errorf("Can't set TargetGroup: %v", err);
    return err;
  }
  if (auto cerr = doWriteCache()) {
    core::Log().Errorf("Can't set save cache: %v", cerr);
    return cerr;
  }
  // Applied, but not done: the group's watcher reports it and applies again.
  if (auto uerr = unloadsOwed(id)) {
    core::Log().Errorf("Can't set TargetGroup: %v", uerr);
    return uerr;
  }
  core::Log().Infof("target group %s modified", id);
  return nullptr;
}

base::Error State::DeleteTargetGroup(std::unique_ptr<core::TargetGroup> group) {
  base::WriterMutexLock lock(Mutex);
  const std::string id = group->Id;
  core::Log().Debugf("DeleteTargetGroup %s", id);
  if (!Started) return base::NewError("TCM state not ready");
  base::Error err;
  if (auto it = Groups.find(id); it != Groups.end()) {
    err = removeTargetGroup(*it->second);
  } else {
    core::Log().Warningf("group %s not found in state", id);
    err = removeTargetGroup(*group);
  }
  if (!err) err = dropFailedLeftovers(id);
  if (err) {
    // No watcher applies the group again: the monitor's tick retries the removal.
    core::Log().Errorf("target group %s left in the kernel, retrying later: %v", id, err);
    unremoved_.insert(id);
  } else {
    unremoved_.erase(id);
  }
  noteLeftovers();
  cleanupUnusedVolume();
  if (!err) err = unloadsOwed(id);
  core::Log().Infof("target group %s removed", id);
  if (auto cerr = doWriteCache()) {
    core::Log().Errorf("Can't save cache: %v", cerr);
    return cerr;
  }
  return err;
}

base::Error State::dropFailedLeftovers(const std::string& group_id) {
  auto fit = failed_.find(group_id);
  if (fit == failed_.end()) return nullptr;
  base::Error first;
  for (auto it = fit->second.begin(); it != fit->second.end();) {
    if (auto err = unloadTarget(it->second)) {
      if (!first) first = core::Errorf(err, "Can't unload target %s", it->first);
      ++it;
      continue;
    }
    it = fit->second.erase(it);
  }
  if (!first) failed_.erase(fit);
  return first;
}

void State::markLeftover(const std::string& group_id, const core::Target& target) {
  failed_[group_id].insert_or_assign(target.WWN, Detached(target));
}

bool State::namedByAGroup(const std::string& wwn) const {
  for (const auto& [id, g] : Groups) {
    for (const auto& n : g->Nodes) {
      if (n->RTarget && n->RTarget->WWN == wwn) return true;
      if (n->NodeId == StateCfg.NodeId && n->findTargetById(wwn)) return true;
    }
  }
  for (const auto& [id, targets] : failed_) {
    if (targets.count(wwn)) return true;
  }
  return false;
}

std::string State::servedByAnotherGroup(const std::string& group_id) const {
  std::set<std::string> own;
  if (auto g = Groups.find(group_id); g != Groups.end()) {
    if (const core::Node* local = g->second->FindNodeById(StateCfg.NodeId)) {
      for (const auto& t : local->Targets) own.insert(t->WWN);
    }
    for (const auto& n : g->second->Nodes) {
      if (n->RTarget) own.insert(n->RTarget->WWN);
    }
  }
  if (auto f = failed_.find(group_id); f != failed_.end()) {
    for (const auto& [wwn, t] : f->second) own.insert(wwn);
  }
  for (const auto& [id, g] : Groups) {
    if (id == group_id) continue;
    for (const auto& n : g->Nodes) {
      if (n->RTarget && own.count(n->RTarget->WWN)) return n->RTarget->WWN;
      if (n->NodeId != StateCfg.NodeId) continue;
      for (const auto& t : n->Targets) {
        if (own.count(t->WWN)) return t->WWN;
      }
    }
  }
  return "";
}

void State::noteLeftovers() {
  leftovers_.store(!unremoved_.empty() || !strays_.empty() || !unloading_.empty());
}

void State::RetryLeftovers() {
  if (!leftovers_.load()) return;
  base::WriterMutexLock lock(Mutex);
  if (!Started) return;
  for (auto it = unremoved_.begin(); it != unremoved_.end();) {
    const std::string id = *it;
    // Taken out, a target another group serves now (an FC port made its own again) would end
    // that group's service. What the removal left there waits until the other group lets go of
    // it, whose removal detaches every LUN the target still has.
    if (const std::string wwn = servedByAnotherGroup(id); !wwn.empty()) {
      core::Log().Warningf(
          "target group %s still left in the kernel: target %s serves another group", id, wwn);
      ++it;
      continue;
    }
    base::Error err;
    if (auto g = Groups.find(id); g != Groups.end()) err = removeTargetGroup(*g->second);
    if (!err) err = dropFailedLeftovers(id);
    if (err) {
      core::Log().Errorf("target group %s still left in the kernel: %v", id, err);
      ++it;
      continue;
    }
    core::Log().Infof("target group %s removed", id);
    it = unremoved_.erase(it);
  }
  for (auto it = strays_.begin(); it != strays_.end();) {
    // Made again by an apply since (a redirect target): it is that group's.
    if (namedByAGroup(it->first)) {
      it = strays_.erase(it);
      continue;
    }
    if (auto err = unloadTarget(it->second)) {
      core::Log().Errorf("Target %s still left in the kernel: %v", it->first, err);
      ++it;
      continue;
    }
    core::Log().Infof("Target %s unloaded", it->first);
    it = strays_.erase(it);
  }
  noteLeftovers();
  cleanupUnusedVolume();
  if (auto err = doWriteCache()) core::Log().Errorf("Can't save cache: %v", err);
}

base::Error State::setTargetGroup(std::unique_ptr<core::TargetGroup>& group, unsigned flags) {
  const std::string id = group->Id;
  core::TargetGroup* old = nullptr;
  if (auto it = Groups.find(id); it != Groups.end()) old = it->second.get();
  const core::Node* old_local = old ? old->FindNodeById(StateCfg.NodeId) : nullptr;
  if (old) {
    if (old->Type != group->Type) {
      return base::NewError(
          base::Sprintf("type of group %s was changed %s -> %s", id, old->Type, group->Type));
    }
    if (old->Mode != group->Mode && !restored_.count(id)) {
      return base::NewError(base::Sprintf("mode of group %s was changed %v -> %v", id,
                                          int(old->Mode), int(group->Mode)));
    }
  }
  std::map<std::string, const core::Target*> index;
  if (old_local && !(flags & CheckStateFlag)) {
    for (const auto& t : old_local->Targets) index[t->WWN] = t.get();
  }
  core::Node* local = group->FindNodeById(StateCfg.NodeId);
  if (local == nullptr) {
    return base::NewError(
        base::Sprintf("Can't find node %s in group %s", StateCfg.NodeId, group->Id));
  }

  // From here the kernel changes: a failure marks the group, so that its next apply diffs
  // against the kernel and also takes out what this one made and the next one does not want.
  auto fail = [&](base::Error err) {
    Mutex.AssertHeld();  // the lambda runs within this apply, under its writer lock
    auto& wanted = failed_[id];
    for (const auto& t : local->Targets) wanted.insert_or_assign(t->WWN, Detached(*t));
    for (const auto& n : group->Nodes) {
      if (n->RTarget) wanted.insert_or_assign(n->RTarget->WWN, Detached(*n->RTarget));
    }
    return err;
  };

  // A target that left the group and stays in the kernel (its sessions did not close, say) is
  // marked for the next apply, which unloads it again; this one goes on and then fails.
  base::Error left;
  auto unloadLeft = [&](const core::Target& t) {
    Mutex.AssertHeld();  // within this apply
    if (auto err = unloadTarget(t)) {
      markLeftover(id, t);
      if (!left) left = core::Errorf(err, "Can't unload target %s", t.WWN);
    }
  };

  std::set<std::string> kept;
  const std::vector<core::Lun> old_luns = LunsOf(old_local);
  for (const auto& t : local->Targets) {
    if (auto it = index.find(t->WWN); it != index.end()) {
      if (auto err = setTarget(*t, it->second->Portals, old_luns)) {
        core::Log().Errorf("failed to update %s: %v", t->WWN, err);
        return fail(err);
      }
    } else if (auto err = loadTarget(*t, flags)) {
      core::Log().Errorf("failed to load %s: %v", t->WWN, err);
      return fail(err);
    }
    core::Log().Debugf("target %s loaded", t->WWN);
    kept.insert(t->WWN);
  }
  if (old_local) {
    for (const auto& t : old_local->Targets) {
      if (kept.count(t->WWN)) continue;
      core::Log().Debugf("target %s removed from group %s", t->WWN, id);
      unloadLeft(*t);
    }
  }
  if (auto fit = failed_.find(id); fit != failed_.end()) {
    for (const auto& [wwn, t] : fit->second) {
      if (t.Redirect || kept.count(wwn)) continue;
      if (old_local && old_local->findTargetById(t.WWN)) continue;  // handled above
      core::Log().Debugf("target %s removed from group %s", t.WWN, id);
      unloadLeft(t);
    }
  }
  if (auto err = processNonLocalNodes(old, group.get(), flags)) {
    core::Log().Errorf("failed to process non-locals nodes: %s", err);
    return fail(err);
  }
  // Diffed against the kernel, the previous record (restored from the cache, or that of a
  // failed apply) does not tell the flag the kept devices have: it is written to all of them.
  if ((flags & CheckStateFlag) || (old && old->PR != group->PR)) {
    core::Log().Debugf("Toogle PR for target group %s -> %t", id, group->PR);
    for (const auto& lun : local->Luns) {
      auto it = Volumes.find(lun->VolumeID);
      if (it == Volumes.end()) continue;
      base::IgnoreError(targeter_->EnablePR(*it->second->Record(), group->PR));  // as before
    }
  }
  if (group->Mode == core::ImplicitAA) {
    if (auto err = applyRTargets(old, *group, flags, left)) {
      return fail(core::Errorf(err, "Failed to configure RTargets for group %s", id));
    }
    setupProxy(*group);
  }
  if (left) return fail(left);
  failed_.erase(id);
  restored_.erase(id);
  Groups[id] = std::move(group);
  Init.Errors[id] = nullptr;
  return nullptr;
}

base::Error State::loadTarget(const core::Target& target, unsigned flags) {
  core::Log().Debugf("loadTarget %s", target.WWN);
  std::vector<core::Portal> portals;
  std::vector<core::Lun> luns;
  // The start read the kernel's targets and their LUNs once; a target it found as wanted here
  // is not made again.
  bool made = false;
  if (flags & CheckStateFlag) {
    // A target the kernel does not hold yet has nothing to diff against.
    auto [p, perr] = reader_->ReadPortals(target);
    if (perr && !core::IsNotExist(perr)) {
      core::Log().Errorf("Unable to read portals configuration for %s - %v", target.WWN, perr);
      return perr;
    }
    portals = std::move(p);
    if (auto it = startLuns_.find(target.WWN); it != startLuns_.end()) {
      luns = std::move(it->second);
      startLuns_.erase(it);
    } else {
      auto [l, lerr] = reader_->ReadLuns(target);
      if (lerr && !core::IsNotExist(lerr)) {
        core::Log().Errorf("Unable to read LUNs configuration for %s - %v", target.WWN, lerr);
        return lerr;
      }
      luns = std::move(l);
    }
    for (const auto& t : startTargets_) {
      made =
          made || (t.WWN == target.WWN && t.RTPI == target.RTPI && t.Redirect == target.Redirect);
    }
  } else {
    core::Log().Debugf("empty state");
  }
  if (!made) {
    if (auto err = targeter_->CreateTarget(target)) return err;
  }
  if (auto err = setTarget(target, portals, luns)) return err;
  return targeter_->SetTargetEnabled(target, true);
}

base::Error State::setTarget(const core::Target& target, const std::vector<core::Portal>& portals,
                             const std::vector<core::Lun>& luns) {
  core::Log().Debugf("setTarget %s", target.WWN);
  if (auto err = applyTargetPortals(portals, target)) return err;
  if (auto err = applyTargetLuns(luns, target)) return err;
  if (auto err = applyInitiators(target)) return err;
  return applyUsers(target);
}

base::Error State::applyTargetLuns(const std::vector<core::Lun>& existing,
                                   const core::Target& target) {
  const std::vector<core::Lun> wanted = LunsOf(target.Node);
  for (const auto& e : existing) {
    const int w = lookupLun(wanted, e.Id);
    if (w >= 0 && wanted[w].VolumeID == e.VolumeID) continue;
    if (auto err = detachLun(target, e)) {
      core::Log().Errorf("Can't dettach LUN %d from %s - %v", e.Id, target.WWN, err);
      return err;
    }
    core::Log().Debugf("lun %d detached from %s", e.Id, target.WWN);
  }
  for (const auto& lun : target.Node->Luns) {
    const int e = lookupLun(existing, lun->Id);
    if (e < 0 || existing[e].VolumeID != lun->VolumeID) {
      if (auto err = attachLun(target, *lun)) {
        core::Log().Errorf("Can't attach LUN %d to %s - %v", lun->Id, target.WWN, err);
        return err;
      }
      core::Log().Debugf("lun %d attached to %s", lun->Id, target.WWN);
    } else if (auto err = updateLun(target, *lun)) {
      core::Log().Errorf("Can't update LUN %d of %s - %v", lun->Id, target.WWN, err);
      return err;
    }
  }
  return nullptr;
}

base::Error State::attachLun(const core::Target& target, const core::Lun& lun) {
  core::Log().Debugf("attaching LUN %d to %s", lun.Id, target.WWN);
  auto it = Volumes.find(lun.VolumeID);
  core::BugOn(it == Volumes.end(), "Can't find volume %s for LUN#%d", lun.VolumeID, lun.Id);
  AttachedVolume& av = *it->second;
  const std::shared_ptr<const core::Volume> vol = av.Record();
  const core::TargetPortGroup* tpg = vol->GetTPG(lun.TPGName);
  core::BugOn(tpg == nullptr, "Can't find TPG %s of volume %s for LUN#%d", lun.TPGName,
              lun.VolumeID, lun.Id);
  if (av.RefCnt != 0) {
    core::Log().Debugf("Attach LUN#%d to already loaded volume %s, refcnt=%d", lun.Id, lun.VolumeID,
                       av.RefCnt);
  } else {
    const core::TargetGroup* group = lun.Node ? lun.Node->TargetGroup : nullptr;
    core::BugOn(group == nullptr, "LUN#%d of volume %s belongs to no group", lun.Id, lun.VolumeID);
    if (auto err = loadVolume(*vol, tpg->AccessState == core::ActiveOptimized, group->Mode,
                              group->PR)) {
      core::Log().Errorf("failed to load volume %s - %v", lun.VolumeID, err);
      return err;
    }
  }
  ++av.RefCnt;
  if (auto err = targeter_->AttachLun(target, lun)) {
    // The LUN may be in while its port-group membership is not. It holds the device, which
    // could then not be removed with the reference, and the count would miss a LUN the kernel
    // has: it goes first, and stays counted if it cannot. A backend that never made it may
    // answer NotExist.
    if (auto derr = targeter_->DetachLun(target, lun); derr && !core::IsNotExist(derr)) {
      core::Log().Errorf("Can't take back LUN %d of %s: %v", lun.Id, target.WWN, derr);
      return err;
    }
    putVolume(av);
    return err;
  }
  return nullptr;
}

base::Error State::detachLun(const core::Target& target, const core::Lun& given) {
  core::Log().Debugf("detach LUN %d from %s", given.Id, target.WWN);
  core::Lun lun = given;
  // A LUN read back from the kernel names no port group; the driver needs the one the target
  // is in to take it out. A target in none is left alone by the driver whatever the name.
  if (lun.TPGName.empty()) {
    lun.TPGName = core::TPGName(0);
    auto [tpgs, err] = reader_->ReadDeviceTPGS(lun.VolumeID);
    for (const auto& [name, tpg] : tpgs) {
      if (tpg.Targets.count(target.WWN)) lun.TPGName = name;
    }
  }
  // The initiators' views of the LUN go first: they hold the volume's device too, which could
  // then not be removed with the last attachment, and a view left over would show the old
  // volume when the LUN number comes back with another one.
  if (!target.Redirect) {
    auto [acls, err] = reader_->ReadACLs(target);
    if (err && !core::IsNotExist(err)) return err;
    for (const auto& [wwn, ini] : acls) {
      auto view = ini.Views.find(lun.Id);
      if (view == ini.Views.end()) continue;
      if (auto derr = targeter_->DeleteLunView(target, wwn, view->second)) {
        if (core::Err2ExitCode(derr) != core::ExitCode::NotExist) return derr;
      }
    }
  }
  if (auto err = targeter_->DetachLun(target, lun)) return err;
  if (auto it = Volumes.find(lun.VolumeID); it != Volumes.end()) putVolume(*it->second);
  return nullptr;
}

base::Error State::updateLun(const core::Target& target, const core::Lun& lun) {
  core::Log().Debugf("update LUN %d to %s", lun.Id, target.WWN);
  auto it = Volumes.find(lun.VolumeID);
  if (it == Volumes.end()) {
    return core::ErrorfWithCode(core::ExitCode::NotExist, "volume %s not found", lun.VolumeID);
  }
  const std::shared_ptr<const core::Volume> record = it->second->Record();
  const core::Volume& vol = *record;
  if (vol.GetTPG(lun.TPGName) == nullptr) {
    return base::NewError(base::Sprintf("no tpg %s for volume %s", lun.TPGName, lun.VolumeID));
  }
  const core::TargetGroup* group = lun.Node ? lun.Node->TargetGroup : nullptr;
  if (!Started && group && group->Mode == core::Explicit) {
    core::Log().Debugf("Update volume after crash");
    updateVolume(vol);
  }
  return nullptr;
}

base::Error State::unloadTarget(const core::Target& target) {
  core::Log().Debugf("unload target %s", target.WWN);
  base::IgnoreError(targeter_->SetTargetEnabled(target, false));  // the deletion closes sessions
  // A target the kernel no longer holds has nothing left to take out.
  if (!target.Redirect) {
    auto [acls, err] = reader_->ReadACLs(target);
    if (err && !core::IsNotExist(err)) {
      core::Log().Errorf("Unable to read ACL configuration for %s, err=%v", target.WWN, err);
      return err;
    }
    for (const auto& [wwn, ini] : acls) {
      base::IgnoreError(targeter_->DelAclForTarget(target, wwn));  // the deletion drops it too
    }
  }
  auto [luns, err] = reader_->ReadLuns(target);
  if (err && !core::IsNotExist(err)) {
    core::Log().Errorf("Unable to read LUNs configuration for %s, err=%v", target.WWN, err);
    return err;
  }
  std::vector<const core::Lun*> undetached;
  for (const auto& lun : luns) {
    if (auto derr = detachLun(target, lun)) {
      core::Log().Errorf("Unable to detach LUN for %s, err=%v", target.WWN, derr);
      undetached.push_back(&lun);
    }
  }
  if (auto derr = targeter_->DeleteTarget(target, luns)) {
    if (core::Err2ExitCode(derr) != core::ExitCode::NotExist) return derr;
  }
  if (undetached.empty()) return nullptr;
  // An iSCSI target takes its LUNs with it; an FC port stays (SCST) and keeps them. A LUN the
  // kernel still shows keeps its volume's reference and is detached again by the target's next
  // unload; one that went loses it, and the last one takes the device and image (none is kept
  // for a LUN that is no more).
  auto [left, lerr] = reader_->ReadLuns(target);
  const bool unread = lerr && !core::IsNotExist(lerr);
  if (unread)
    core::Log().Errorf("Unable to read LUNs configuration for %s, err=%v", target.WWN, lerr);
  base::Error kept;
  for (const core::Lun* lun : undetached) {
    const int i = lookupLun(left, lun->Id);
    const bool stays =
        unread ? target.Fabric != core::FabricISCSI : i >= 0 && left[i].VolumeID == lun->VolumeID;
    if (stays) {
      if (!kept) {
        kept = base::NewError(base::Sprintf(
            "LUN %d of %s stays in the kernel; its detach is retried", lun->Id, target.WWN));
      }
      continue;
    }
    if (auto it = Volumes.find(lun->VolumeID); it != Volumes.end()) putVolume(*it->second);
  }
  return kept;
}

base::Error State::applyInitiators(const core::Target& target) {
  if (target.Redirect) return nullptr;
  auto [current, err] = reader_->ReadACLs(target);
  if (err) {
    core::Log().Errorf("Unable to read ACLs configuration for %s - %v", target.WWN, err);
    return err;
  }
  const core::TargetGroup& group = *target.Node->TargetGroup;
  if (!group.ACL) {
    for (const auto& [wwn, ini] : current) {
      if (auto derr = targeter_->DelAclForTarget(target, wwn)) return derr;
    }
    return nullptr;
  }
  for (const auto& [wwn, ini] : current) {
    if (group.Initiators.count(wwn)) continue;
    if (auto derr = targeter_->DelAclForTarget(target, wwn)) return derr;
  }
  for (const auto& [wwn, ini] : group.Initiators) {
    if (auto it = current.find(wwn); it != current.end()) {
      if (auto serr = targeter_->SetAclForTarget(target, *ini)) return serr;
      if (auto verr = applyLunViews(&it->second, *ini, target)) return verr;
    } else {
      if (auto aerr = targeter_->AddAclForTarget(target, *ini)) return aerr;
      if (auto verr = applyLunViews(nullptr, *ini, target)) return verr;
    }
  }
  return nullptr;
}

base::Error State::applyLunViews(const core::Initiator* old, const core::Initiator& ini,
                                 const core::Target& target) {
  // Views are (LUN id, shown number) pairs: a changed number must reach the kernel too. Every
  // deletion comes first, because adding a view whose number is still shown answers success.
  auto holds = [](const core::LunViews& views, int id, int shown) {
    auto it = views.find(id);
    return it != views.end() && it->second == shown;
  };
  static const core::LunViews kNone;
  const core::LunViews& old_views = old ? old->Views : kNone;
  for (const auto& [id, shown] : old_views) {
    if (holds(ini.Views, id, shown)) continue;
    if (auto err = targeter_->DeleteLunView(target, ini.WWN, shown)) {
      if (core::Err2ExitCode(err) != core::ExitCode::NotExist) return err;
    }
  }
  for (const auto& [id, shown] : ini.Views) {
    if (holds(old_views, id, shown)) continue;
    const core::Lun* lun = target.Node->FindLunById(id);
    if (lun == nullptr) {
      core::Log().Errorf("No LUN %d for the view of %s on %s", id, ini.WWN, target.WWN);
      continue;
    }
    if (auto err = targeter_->AddLunView(target, ini.WWN, lun->VolumeID, id, shown)) {
      if (core::Err2ExitCode(err) != core::ExitCode::Exist) return err;
    }
  }
  return nullptr;
}

base::Error State::applyUsers(const core::Target& target) {
  if (target.Redirect) return applyRedirectUsers(target);
  auto [current, err] = reader_->ReadUsers(target);
  if (err) {
    core::Log().Errorf("Unable to read users configuration for %s - %v", target.WWN, err);
    return err;
  }
  const core::TargetGroup& group = *target.Node->TargetGroup;
  const core::ChapUser& wanted = group.CHAP;
  for (auto it = current.begin(); it != current.end();) {
    const core::ChapUser& user = it->second;
    if (user.User.empty()) {
      ++it;
      continue;
    }
    const bool keep = user.User == wanted.User && group.ChapAuth &&
                      user.MustGetPassword() == wanted.MustGetPassword();
    if (keep) {
      ++it;
      continue;
    }
    if (auto derr = targeter_->DeleteTargetUser(target, user)) {
      return core::Errorf(derr, "Can't delete target user");
    }
    it = current.erase(it);
  }
  if (!wanted.User.empty() && group.ChapAuth && !current.count(wanted.User)) {
    if (auto aerr = targeter_->AddTargetUser(target, wanted)) return aerr;
  }
  return targeter_->SetTargetAuth(target, group.ChapAuth, group.ACL);
}

base::Error State::applyRedirectUsers(const core::Target& target) {
  // LIO's redirect targets take no initiator at all: the driver generates no node ACL and the
  // apply adds none. Its proxy could not use one either, since LIO refuses pass-through disks.
  if (StateCfg.Subsystem != core::TargetSubsystemSCST) return nullptr;
  if (!redirectAuth_) {
    return base::NewError(
        base::Sprintf("No CHAP credentials for redirect target %s yet", target.WWN));
  }
  auto [current, err] = reader_->ReadUsers(target);
  if (err) {
    core::Log().Errorf("Unable to read users configuration for %s - %v", target.WWN, err);
    return err;
  }
  // Users are named after their key, so the name tells the secret. The wanted ones go in first:
  // a target without any incoming user would take any initiator.
  std::set<std::string> wanted;
  for (const core::RedirectChap& c : redirectAuth_->Accepted) {
    wanted.insert(c.User);
    if (current.count(c.User)) continue;
    if (auto aerr = targeter_->AddIncomingUser(target, c.User, c.Secret)) return aerr;
  }
  for (const auto& [name, user] : current) {
    if (wanted.count(name)) continue;
    if (auto derr = targeter_->DeleteTargetUser(target, user)) {
      return core::Errorf(derr, "Can't delete target user");
    }
  }
  return nullptr;
}

base::Error State::processNonLocalNodes(const core::TargetGroup* old,
                                        const core::TargetGroup* group, unsigned flags) {
  const std::string& me = StateCfg.NodeId;
  if (old) {
    for (const auto& n : old->Nodes) {
      if (n->NodeId == me) continue;
      if (group && group->FindNodeById(n->NodeId)) continue;
      if (auto err = unloadNonLocalNode(*n)) return err;
    }
  }
  if (!group) return nullptr;
  // Diffed against the previous record like the local targets: another node's LUN that names
  // the same volume and port group through the same targets is in the device already, unless
  // this apply loaded the device again. Reading every device on every apply made an attach to a
  // large group cost seconds.
  const core::Node* old_local =
      old != nullptr && !(flags & CheckStateFlag) ? old->FindNodeById(me) : nullptr;
  const std::set<std::string> kept = KeptDevices(old_local, group->FindNodeById(me));
  DevicePortGroups read;
  for (const auto& n : group->Nodes) {
    if (n->NodeId == me) continue;
    core::Log().Debugf("loadNonLocalNode %s", n->NodeId);
    const core::Node* prev = old_local != nullptr ? old->FindNodeById(n->NodeId) : nullptr;
    if (prev != nullptr && !SameTargets(*prev, *n)) prev = nullptr;
    for (const auto& lun : n->Luns) {
      if (prev != nullptr && kept.count(lun->VolumeID) && SameLun(*prev, *lun)) continue;
      if (auto err = processNonLocalLun(*lun, n->Targets, read)) {
        core::Log().Errorf("Failed to process non-local LUN: %s", err);
        return err;
      }
    }
  }
  return nullptr;
}

base::Error State::processNonLocalLun(const core::Lun& lun,
                                      const std::vector<std::unique_ptr<core::Target>>& targets,
                                      DevicePortGroups& read) {
  core::Log().Debugf("process non-local LUN %d(%s)", lun.Id, lun.VolumeID);
  // Every other node's LUN of a volume is in the same device: its port groups are read once
  // per apply (each a few dozen kernel reads), or taken from the start's read, and the copy
  // follows the changes made below.
  auto dev = read.find(lun.VolumeID);
  if (dev == read.end()) {
    if (auto kept = takeStartDevice(lun.VolumeID)) {
      dev = read.emplace(lun.VolumeID, std::move(*kept)).first;
    } else {
      auto [tpgs, err] = reader_->ReadDeviceTPGS(lun.VolumeID);
      if (err) {
        core::Log().Errorf("Failed to read device TPGs: %s", err);
        return err;
      }
      dev = read.emplace(lun.VolumeID, std::move(tpgs)).first;
    }
  }
  auto it = dev->second.find(lun.TPGName);
  if (it == dev->second.end()) {
    core::Log().Debugf("Unable to find non-local TPG: %s", lun.TPGName);
    return nullptr;
  }
  auto& members = it->second.Targets;
  auto listed = members;
  for (const auto& t : targets) {
    auto f = listed.find(t->WWN);
    if (f == listed.end() || f->second.RTPI != t->RTPI) {
      if (auto aerr = targeter_->AttachNonLocalLun(*t, lun)) return aerr;
      core::Target& m = members[t->WWN];
      m.WWN = t->WWN;
      m.Fabric = t->Fabric;
      m.RTPI = t->RTPI;
    }
    if (f != listed.end()) listed.erase(f);
  }
  for (const auto& [wwn, t] : listed) {
    if (auto derr = targeter_->DetachNonLocalLun(t, lun)) return derr;
    members.erase(wwn);
  }
  return nullptr;
}

base::Error State::unloadNonLocalNode(const core::Node& node) {
  core::Log().Debugf("unloadNonLocalNode %s", node.NodeId);
  for (const auto& lun : node.Luns) {
    for (const auto& t : node.Targets) {
      if (auto err = targeter_->DetachNonLocalLun(*t, *lun)) {
        core::Log().Errorf("Failed to detach non-local LUN: %s", err);
        return err;
      }
    }
  }
  return nullptr;
}

base::Error State::applyRTargets(const core::TargetGroup* old, core::TargetGroup& group,
                                 unsigned flags, base::Error& left) {
  core::BugOn(group.Mode != core::ImplicitAA, "invalid mode");
  const std::string& me = StateCfg.NodeId;
  // Redirect targets of the previous apply, by node id. Each is updated like a local target
  // (only changed portals and LUNs are touched), so every volume's count stays equal to its
  // attachments; without a previous one for the node (or after a failed apply, whose kernel
  // state the record does not describe) the target is loaded against the kernel's.
  std::map<std::string, const core::Target*> index;
  if (old) {
    for (const auto& n : old->Nodes) {
      if (n->NodeId != me && n->RTarget) index[n->NodeId] = n->RTarget.get();
    }
  }
  core::Node* local = group.FindNodeById(me);
  const std::vector<core::Lun> old_luns = LunsOf(old ? old->FindNodeById(me) : nullptr);
  std::set<std::string> kept;
  for (const auto& n : group.Nodes) {
    if (n->NodeId == me) continue;
    auto [rt, err] = core::NewRedirectTarget(group, me, n->Ind, n->RRTPI, redirectPortals_);
    core::BugOn(err != nullptr, "Can't create redirect target");
    rt->Node = local;
    auto prev = index.find(n->NodeId);
    if (!(flags & CheckStateFlag) && prev != index.end() && prev->second->WWN == rt->WWN) {
      if (auto serr = setTarget(*rt, prev->second->Portals, old_luns)) {
        core::Log().Errorf("failed to update %s: %v", rt->WWN, serr);
        return serr;
      }
    } else {
      if (auto lerr = loadTarget(*rt, flags)) {
        core::Log().Errorf("failed to load %s: %v", rt->WWN, lerr);
        return lerr;
      }
      core::Log().Debugf("redirect target %s loaded", rt->WWN);
    }
    kept.insert(rt->WWN);
    n->RTarget = std::move(rt);
  }
  auto unloadLeft = [&](const core::Target& t) {
    Mutex.AssertHeld();  // within the apply
    if (auto err = unloadTarget(t)) {
      markLeftover(group.Id, t);
      if (!left) left = core::Errorf(err, "Can't unload target %s", t.WWN);
    }
  };
  for (const auto& [node_id, rt] : index) {
    if (kept.count(rt->WWN)) continue;
    core::Log().Debugf("remove target %s", rt->WWN);
    unloadLeft(*rt);
  }
  // Redirect targets a failed apply may have made for nodes that are gone since.
  if (auto fit = failed_.find(group.Id); fit != failed_.end()) {
    for (const auto& [wwn, t] : fit->second) {
      if (!t.Redirect || kept.count(wwn)) continue;
      bool indexed = false;
      for (const auto& [node_id, rt] : index) indexed = indexed || rt->WWN == wwn;
      if (indexed) continue;
      core::Log().Debugf("remove target %s", wwn);
      unloadLeft(t);
    }
  }
  return nullptr;
}

base::Error State::unloadRTargets(core::TargetGroup& group) {
  core::BugOn(group.Mode != core::ImplicitAA, "invalid mode");
  base::Error first;
  for (const auto& n : group.Nodes) {
    if (n->NodeId == StateCfg.NodeId) {
      core::BugOn(n->RTarget != nullptr, "Local node can't have RTarget");
      continue;
    }
    if (!n->RTarget) continue;
    core::Log().Debugf("# remove redirect target %s", n->RTarget->WWN);
    if (auto err = unloadTarget(*n->RTarget)) {
      core::Log().Errorf("failed to unload target %s", n->RTarget->WWN);
      markLeftover(group.Id, *n->RTarget);
      if (!first) first = core::Errorf(err, "Can't unload target %s", n->RTarget->WWN);
    }
    n->RTarget.reset();
  }
  return first;
}

void State::setupProxy(const core::TargetGroup& group) {
  if (!options_.new_proxy) {
    core::Log().Errorf("No redirect proxy for group %s", group.Id);
    return;
  }
  auto& proxy = Proxy[group.Id];
  if (!proxy) {
    proxy = options_.new_proxy(ctx_.ctx, StateCfg.NodeId, group, targeter_);
    if (redirectAuth_) proxy->SetChap(redirectAuth_->Login);
  }
  proxy->Update(group);
  // Every known portal on every update: a host added by this apply starts now rather than at
  // its node's next information change; a started host ignores it.
  for (const auto& n : group.Nodes) {
    if (n->NodeId == StateCfg.NodeId) continue;
    auto it = Nodes.find(n->NodeId);
    if (it == Nodes.end() || !it->second.KnownRedirectPortal()) continue;
    if (auto err = proxy->SetPortal(n->NodeId, it->second.RedirectPortal)) {
      core::Log().Errorf("Can't set redirect portal %v %v", it->second, err);
    }
  }
}

base::Error State::removeTargetGroup(core::TargetGroup& group) {
  const std::string id = group.Id;
  core::Log().Debugf("remove group %s", id);
  core::Node* local = group.FindNodeById(StateCfg.NodeId);
  if (local == nullptr) {
    return base::NewError(base::Sprintf("Can't find node %s in configuration", StateCfg.NodeId));
  }
  for (const auto& t : local->Targets) {
    core::Log().Debugf("# remove target %s", t->WWN);
    if (auto err = unloadTarget(*t)) {
      core::Log().Errorf("Can't unload target %s, err=%v", t->WWN, err);
      // The group's targets may be disabled or emptied already: the group is marked, so that
      // an apply rebuilds it against the kernel and a removal takes out what is left.
      auto& left = failed_[id];
      for (const auto& lt : local->Targets) left.insert_or_assign(lt->WWN, Detached(*lt));
      for (const auto& n : group.Nodes) {
        if (n->RTarget) left.insert_or_assign(n->RTarget->WWN, Detached(*n->RTarget));
      }
      return err;
    }
  }
  // A redirect target left behind is marked: the group is gone, and its removal's retry (or
  // the group's next apply) takes that target out.
  base::Error left;
  if (group.Mode == core::ImplicitAA) {
    left = unloadRTargets(group);
    if (auto it = Proxy.find(id); it != Proxy.end()) {
      it->second->Destroy();
      Proxy.erase(it);
    }
  }
  restored_.erase(id);
  Groups.erase(id);  // may destroy `group`
  return left;
}

}  // namespace state
