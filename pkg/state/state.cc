/*
 * Builds a State over a kernel backend and keeps devices, volume records, redirect targets and
 * node addresses in step with what callers hand it. NewState makes the volume manager, the
 * targeter and the reader in that order; for a snapshot backend the last two share a change
 * counter, so a read after a kernel change takes a new snapshot. Loading a volume mounts its image
 * and then builds the device, and unloading goes the other way. A device the kernel will not give
 * up stays in unloading_, which later loads, cleanups and owed-unload checks consult. Dropping the
 * last reference unloads the device, while its entry stays until the cleanup.
 */
#include "pkg/state/state.h"

#include <utility>

#include "base/sprintf.h"
#include "pkg/backends/backends.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/proxy/proxy.h"

namespace state {

namespace {

// Every call that may change the kernel counts, so that a snapshot of the kernel knows when it
// is out of date.
class CountingTargeter final : public core::Targeter {
 public:
  CountingTargeter(std::shared_ptr<core::Targeter> inner, std::shared_ptr<std::atomic<uint64_t>> n)
      : t_(std::move(inner)), n_(std::move(n)) {}

  base::Error AddAclForTarget(const core::Target& t, const core::Initiator& i) override {
    return C(t_->AddAclForTarget(t, i));
  }
  base::Error AddLunView(const core::Target& t, std::string_view ini, std::string_view vol, int lun,
                         int mapped) override {
    return C(t_->AddLunView(t, ini, vol, lun, mapped));
  }
  base::Error AddTargetPortal(const core::Target& t, const core::Portal& p) override {
    return C(t_->AddTargetPortal(t, p));
  }
  base::Error AddTargetUser(const core::Target& t, const core::ChapUser& u) override {
    return C(t_->AddTargetUser(t, u));
  }
  base::Error AddIncomingUser(const core::Target& t, std::string_view u,
                              std::string_view s) override {
    return C(t_->AddIncomingUser(t, u, s));
  }
  base::Error AttachLun(const core::Target& t, const core::Lun& l) override {
    return C(t_->AttachLun(t, l));
  }
  base::Error AttachNonLocalLun(const core::Target& t, const core::Lun& l) override {
    return C(t_->AttachNonLocalLun(t, l));
  }
  base::Error BlockDevice(std::string_view v) override { return C(t_->BlockDevice(v)); }
  base::Error CreateBackingStore(const core::Volume& v, core::AluaMode m, int64_t c) override {
    return C(t_->CreateBackingStore(v, m, c));
  }
  base::Error CreateTarget(const core::Target& t) override { return C(t_->CreateTarget(t)); }
  base::Error DelAclForTarget(const core::Target& t, std::string_view ini) override {
    return C(t_->DelAclForTarget(t, ini));
  }
  base::Error DeleteLunView(const core::Target& t, std::string_view ini, int mapped) override {
    return C(t_->DeleteLunView(t, ini, mapped));
  }
  base::Error DeleteTarget(const core::Target& t, const std::vector<core::Lun>& l) override {
    return C(t_->DeleteTarget(t, l));
  }
  base::Error DeleteTargetPortal(const core::Target& t, const core::Portal& p) override {
    return C(t_->DeleteTargetPortal(t, p));
  }
  base::Error DeleteTargetUser(const core::Target& t, const core::ChapUser& u) override {
    return C(t_->DeleteTargetUser(t, u));
  }
  base::Error DetachLun(const core::Target& t, const core::Lun& l) override {
    return C(t_->DetachLun(t, l));
  }
  base::Error DetachNonLocalLun(const core::Target& t, const core::Lun& l) override {
    return C(t_->DetachNonLocalLun(t, l));
  }
  base::Error EnableISCSI(bool on) override { return C(t_->EnableISCSI(on)); }
  base::Error EnablePR(const core::Volume& v, bool on) override { return C(t_->EnablePR(v, on)); }
  base::Error Init(std::string_view id) override { return C(t_->Init(id)); }
  base::Error InvalidatePrCache(std::string_view v) override { return C(t_->InvalidatePrCache(v)); }
  // Passed through uncounted: it is a query, and counting it would cost the next read a needless
  // snapshot.
  bool IsFCTargetEnabled() override { return t_->IsFCTargetEnabled(); }
  base::Error RegisterSCSIDisk(std::string_view a) override { return C(t_->RegisterSCSIDisk(a)); }
  base::Error RemoveBackingStore(const core::Volume& v) override {
    return C(t_->RemoveBackingStore(v));
  }
  base::Error ReplaceLunDisk(const core::Target& t, const core::Lun& l,
                             std::string_view a) override {
    return C(t_->ReplaceLunDisk(t, l, a));
  }
  base::Error ResyncVolumeSize(std::string_view v) override { return C(t_->ResyncVolumeSize(v)); }
  base::Error SetAclForTarget(const core::Target& t, const core::Initiator& i) override {
    return C(t_->SetAclForTarget(t, i));
  }
  base::Error SetLogLevel(std::string_view l) override { return C(t_->SetLogLevel(l)); }
  base::Error SetTargetAuth(const core::Target& t, bool chap, bool acl) override {
    return C(t_->SetTargetAuth(t, chap, acl));
  }
  base::Error SetTargetEnabled(const core::Target& t, bool on) override {
    return C(t_->SetTargetEnabled(t, on));
  }
  base::Error SetVolumeAccessState(std::string_view v, const core::TargetPortGroup& g) override {
    return C(t_->SetVolumeAccessState(v, g));
  }
  base::Error SetVolumePreferredBit(std::string_view v, const core::TargetPortGroup& g) override {
    return C(t_->SetVolumePreferredBit(v, g));
  }
  base::Error UnblockDevice(std::string_view v) override { return C(t_->UnblockDevice(v)); }
  base::Error UnregisterSCSIDisk(std::string_view a) override {
    return C(t_->UnregisterSCSIDisk(a));
  }
  void WatchdogReset() override { t_->WatchdogReset(); }  // changes nothing a snapshot shows

 private:
  // After the call: a snapshot taken while it ran may miss it.
  base::Error C(base::Error err) {
    n_->fetch_add(1);
    return err;
  }

  std::shared_ptr<core::Targeter> t_;
  // Shared with the FreshReader, which compares it with the value it saw at its last snapshot.
  std::shared_ptr<std::atomic<uint64_t>> n_;
};

// A reader that answers from a snapshot of the kernel taken when it is built sees none of the
// state's own later changes. This one takes a fresh snapshot for a read when the state changed
// the kernel since the last one (the state is the kernel's one writer), so an apply that reads the
// kernel after changing it sees what it did, and a start that changes nothing takes one.
class FreshReader final : public core::StateReader {
 public:
  using Snap = std::function<base::Result<std::shared_ptr<core::StateReader>>()>;
  // Expects first to have been taken after the last counted change: a change between taking it and
  // this constructor would be counted as seen though the snapshot lacks it. NewReader does nothing
  // in between.
  FreshReader(Snap snap, std::shared_ptr<std::atomic<uint64_t>> changes,
              std::shared_ptr<core::StateReader> first)
      : snap_(std::move(snap)), changes_(std::move(changes)), last_(std::move(first)) {
    seen_ = changes_->load();
  }

  base::Result<std::map<std::string, core::Initiator>> ReadACLs(
      const core::Target& target) override {
    return Read<std::map<std::string, core::Initiator>>(
        [&](core::StateReader& r) { return r.ReadACLs(target); });
  }
  base::Result<core::TPGMap> ReadDeviceTPGS(std::string_view volume_id) override {
    return Read<core::TPGMap>([&](core::StateReader& r) { return r.ReadDeviceTPGS(volume_id); });
  }
  base::Result<std::vector<core::Lun>> ReadLuns(const core::Target& target) override {
    return Read<std::vector<core::Lun>>([&](core::StateReader& r) { return r.ReadLuns(target); });
  }
  base::Result<std::vector<core::Portal>> ReadPortals(const core::Target& target) override {
    return Read<std::vector<core::Portal>>(
        [&](core::StateReader& r) { return r.ReadPortals(target); });
  }
  base::Result<std::vector<core::Session>> ReadSessions(const core::Target& target) override {
    return Read<std::vector<core::Session>>(
        [&](core::StateReader& r) { return r.ReadSessions(target); });
  }
  base::Result<std::vector<core::Target>> ReadTargets() override {
    return Read<std::vector<core::Target>>([](core::StateReader& r) { return r.ReadTargets(); });
  }
  base::Result<std::map<std::string, core::ChapUser>> ReadUsers(
      const core::Target& target) override {
    return Read<std::map<std::string, core::ChapUser>>(
        [&](core::StateReader& r) { return r.ReadUsers(target); });
  }
  base::Result<int64_t> ReadVolumeBlocks(std::string_view volume_id) override {
    return Read<int64_t>([&](core::StateReader& r) { return r.ReadVolumeBlocks(volume_id); });
  }
  base::Result<std::map<std::string, core::Volume>> ReadVolumes() override {
    return Read<std::map<std::string, core::Volume>>(
        [](core::StateReader& r) { return r.ReadVolumes(); });
  }
  // Read needs a value type, so the visit's error travels beside a dummy true and only the error
  // is handed on. The whole walk stays on one snapshot, even when visit changes the kernel; the
  // next read sees those changes.
  base::Error VisitVolumes(const std::function<base::Error(core::Volume&)>& visit) override {
    return Read<bool>([&](core::StateReader& r) {
             return base::Result<bool>{true, r.VisitVolumes(visit)};
           })
        .err;
  }

 private:
  // Picks the snapshot under the lock and runs the read outside it, so a slow read or a visit that
  // reads again does not block on mu_. The local shared_ptr keeps the snapshot alive if another
  // thread replaces last_ meanwhile.
  template <class T, class F>
  base::Result<T> Read(F&& read) {
    std::shared_ptr<core::StateReader> reader;
    {
      base::MutexLock lock(mu_);
      // Loaded before the snapshot is taken. If the counter goes from 4 to 5 while snap_ runs,
      // seen_ becomes 4 and the next read takes another snapshot; loading it afterwards would
      // store 5 and could hide that change.
      const uint64_t now = changes_->load();
      if (!last_ || now != seen_) {
        auto [r, err] = snap_();
        // last_ and seen_ stay as they were, so the next read finds the same difference and tries
        // again instead of answering from the outdated snapshot.
        if (err) return {T{}, core::Errorf(err, "Failed to create reader")};
        last_ = std::move(r);
        seen_ = now;
      }
      reader = last_;
    }
    return read(*reader);
  }

  const Snap snap_;
  const std::shared_ptr<std::atomic<uint64_t>> changes_;
  base::Mutex mu_;
  std::shared_ptr<core::StateReader> last_ ORV_GUARDED_BY(mu_);
  // The counter as it stood before last_ was taken: it may lag behind what the snapshot holds,
  // which costs at most an extra snapshot, but must not run ahead of it.
  uint64_t seen_ ORV_GUARDED_BY(mu_) = 0;
};

// The redirect proxy of pkg/proxy behind the state's interface. It holds the driver by a plain
// pointer, so the adapter keeps the driver alive for as long as the proxy.
class ProxyAdapter final : public RedirectProxy {
 public:
  ProxyAdapter(std::shared_ptr<core::Targeter> targeter, std::unique_ptr<proxy::Proxy> p)
      : targeter_(std::move(targeter)), proxy_(std::move(p)) {}
  void Update(const core::TargetGroup& group) override { proxy_->Update(group); }
  base::Error SetPortal(std::string_view node_id, const core::Portal& portal) override {
    return proxy_->SetPortal(node_id, portal);
  }
  void Destroy() override { proxy_->Destroy(); }
  void SetChap(const core::RedirectChap& chap) override { proxy_->SetChap(chap); }

 private:
  std::shared_ptr<core::Targeter> targeter_;  // declared first: outlives proxy_
  std::unique_ptr<proxy::Proxy> proxy_;
};

std::shared_ptr<RedirectProxy> NewRedirectProxy(const base::Context& ctx, std::string_view node_id,
                                                const core::TargetGroup& group,
                                                std::shared_ptr<core::Targeter> targeter) {
  // The proxy gets the raw pointer before the shared_ptr is moved into the adapter. The move
  // changes the owner, not the driver's address, so the pointer stays valid.
  auto p = proxy::New(ctx, std::string(node_id), group, targeter.get());
  return std::make_shared<ProxyAdapter>(std::move(targeter), std::move(p));
}

}  // namespace

// Returns the index of the first portal with the same address and port, or -1. Other fields do not
// take part, so portals that differ only there count as the same one.
int lookupPortal(const std::vector<core::Portal>& portals, const core::Portal& portal) {
  for (size_t i = 0; i < portals.size(); ++i) {
    if (portals[i].Addr == portal.Addr && portals[i].Port == portal.Port) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

State::State(state::StateCfg cfg, Options options)
    : StateCfg(std::move(cfg)),
      options_(std::move(options)),
      ctx_(base::WithCancel(base::Background())) {
  // Only a missing factory is filled in, so a caller can put its own proxies in place, as the
  // tests do with recording ones.
  if (!options_.new_proxy) options_.new_proxy = NewRedirectProxy;
  // The monitor alone mounts and unmounts the node's images: a switch then finds its device
  // without asking the disk-image tool.
  options_.volmgr.keep_devices = true;
}

State::~State() = default;

// A failure at any step returns a null state with the error, and the half-built one is destroyed
// on the way out. The targeter has to come before the reader, so that the first snapshot is taken
// after the driver's own setup.
base::Result<std::unique_ptr<State>> NewState(state::StateCfg cfg, Options options) {
  std::unique_ptr<State> st(new State(std::move(cfg), std::move(options)));
  auto [vm, err] = volmgr::NewVolumeMgr({.ClusterName = st->StateCfg.ClusterName,
                                         .RootDirRelative = st->StateCfg.VolumeRootRelative,
                                         .HostId = st->StateCfg.NodeId,
                                         .SupportSparse = true,
                                         .RequireMount = true},
                                        st->options_.volmgr);
  if (err) return {nullptr, err};
  st->VolMgr = std::move(vm);
  if (auto terr = st->NewTargeter()) return {nullptr, terr};
  if (auto rerr = st->NewReader()) return {nullptr, rerr};
  return {std::move(st), nullptr};
}

base::Error State::NewTargeter() {
  base::Result<std::shared_ptr<core::Targeter>> made;
  if (options_.new_targeter) {
    made = options_.new_targeter(StateCfg.Subsystem);
  } else {
    auto [t, err] = backends::NewTargeter(StateCfg.Subsystem);
    made = {std::move(t), err};
  }
  if (made.err) return made.err;
  targeter_ = std::move(made.value);
  // An explicit option wins over what the backend says of its reader. NewReader decides by the
  // same expression, and the two must agree: a FreshReader over a targeter that does not count
  // would answer from its first snapshot for good. The wrapping comes before Init, so the setup
  // calls below are counted as well.
  if (options_.snapshot_reader.value_or(backends::ReaderIsSnapshot(StateCfg.Subsystem))) {
    targeter_ = std::make_shared<CountingTargeter>(std::move(targeter_), kernelChanges_);
  }
  if (auto err = targeter_->Init(StateCfg.NodeId)) {
    return core::Errorf(err, "Failed to init targeter");
  }
  if (auto err = targeter_->SetLogLevel(StateCfg.LogLevel)) {
    return core::Errorf(err, "Failed to set log level");
  }
  return nullptr;
}

base::Error State::NewReader() {
  // Captures copies of the subsystem and the factory rather than this, because the FreshReader
  // keeps the function and calls it again for each later snapshot.
  auto make = [subsystem = StateCfg.Subsystem,
               factory =
                   options_.new_reader]() -> base::Result<std::shared_ptr<core::StateReader>> {
    if (factory) return factory(subsystem);
    auto [r, err] = backends::NewStateReader(subsystem);
    return {std::move(r), err};
  };
  // The first snapshot is taken now, so that a kernel the reader cannot read stops the start.
  auto [reader, err] = make();
  if (err) return core::Errorf(err, "Failed to create reader");
  const bool snapshot =
      options_.snapshot_reader.value_or(backends::ReaderIsSnapshot(StateCfg.Subsystem));
  if (snapshot) {
    reader_ = std::make_shared<FreshReader>(make, kernelChanges_, std::move(reader));
  } else {
    reader_ = std::move(reader);
  }
  return nullptr;
}

// Mounts the image, creates the backing store, sets the reservation flag and writes the limits, in
// that order, each step needing the one before. On an error the steps done are undone and the
// first error is returned; errors of the undoing are only logged. A volume is entered in
// heldDevices_ only when the load succeeds.
base::Error State::loadVolume(const core::Volume& record, bool active, core::AluaMode mode,
                              bool pr) {
  core::Log().Debugf("loadVolume: %s", record.VolumeID);
  // A device the kernel kept at an earlier unload goes first; a new one could not be made over it.
  if (auto it = unloading_.find(record.VolumeID); it != unloading_.end()) {
    // A copy, because unloadVolume erases the map entry on success and still needs the volume
    // afterwards to unmount it.
    const core::Volume left = it->second;
    unloadVolume(left);
    // unloadVolume returns nothing, so whether the entry is still there tells if the removal
    // worked. While it is, the load is refused before anything is mounted.
    if (unloading_.count(record.VolumeID)) {
      return base::NewError(
          base::Sprintf("The backing store of volume %s is still in the kernel", record.VolumeID));
    }
  }
  // The mount names the device in it for the backing store; the applied record stays as it is,
  // shared with its watcher (an unload finds the device by the registry, not by the record).
  core::Volume vol = record;
  if (auto err = VolMgr->Mount(vol, !active)) {
    core::Log().Errorf("Unable to mount volume %s: %v", vol.VolumeID, err);
    return err;
  }
  if (auto err =
          targeter_->CreateBackingStore(vol, mode, static_cast<int64_t>(StateCfg.BlockCacheSize))) {
    core::Log().Errorf("Unable to create backing store for volume %s: %v", vol.VolumeID, err);
    // No backing store was made, so the image is unmounted directly; unloadVolume would first ask
    // the kernel to remove a device that is not there.
    if (auto uerr = VolMgr->Umount(vol)) {
      core::Log().Errorf("Can't umount volume %s: %v", vol.VolumeID, uerr);
    }
    return err;
  }
  // From here a failure takes the backing store out again before the image goes: left in the
  // kernel over an unmounted image, it would refuse every later load of the volume.
  if (auto err = targeter_->EnablePR(vol, pr)) {
    core::Log().Errorf("Unable to enable PR for volume %s: %v", vol.VolumeID, err);
    unloadVolume(vol);
    return err;
  }
  // Taken as the limits the device will hold; cleared below when they could not be written.
  std::optional<core::Limits> limits = vol.Limits;
  if (auto err = VolMgr->SetLimits(vol)) {
    core::Log().Errorf("Failed to set limits for volume %s: %v", vol.VolumeID, err);
    if (!base::As<volmgr::LimitsNotWritten>(err)) {
      unloadVolume(vol);
      return err;
    }
    // The device serves, without its limits: none are recorded as held, so that the volume's
    // first record writes them again.
    limits.reset();
  }
  base::MutexLock lock(held_mu_);
  // What the device was really given. updateVolume compares later records with these limits to
  // skip needless writes.
  heldDevices_[vol.VolumeID] = {.Size = vol.Size, .Limits = limits};
  return nullptr;
}

// Removes the backing store first and unmounts only once it is gone. With a busy device the volume
// goes into unloading_ and its image stays mounted; a later call that succeeds erases the entry
// and unmounts. The argument must not refer to an element of unloading_ itself, since the erase
// would destroy it before the unmount.
void State::unloadVolume(const core::Volume& vol) {
  core::Log().Debugf("unloadVolume: %s", vol.VolumeID);
  startDevices_.erase(vol.VolumeID);
  {
    // Forgotten before the removal is tried, so that limits recorded for this device are not taken
    // for those of one built later under the same id.
    base::MutexLock lock(held_mu_);
    heldDevices_.erase(vol.VolumeID);
  }
  if (auto err = targeter_->RemoveBackingStore(vol)) {
    // A store that does not exist counts as removed: the call goes on to clear any owed entry and
    // unmount the image.
    if (core::Err2ExitCode(err) != core::ExitCode::NotExist) {
      // The kernel may still use the image: unmounting it under the device would fail its I/O.
      // Known until a later pass removes it.
      core::Log().Errorf("Can't remove backing store for volume %s: %v", vol.VolumeID, err);
      // Stores a full copy, so the retry and unloadsOwed work even after the volume's entry in
      // Volumes is gone.
      unloading_.insert_or_assign(vol.VolumeID, vol);
      noteLeftovers();
      return;
    }
  }
  // Leftovers are noted anew only if an entry really went; an ordinary unload owes nothing and
  // changes nothing there.
  if (unloading_.erase(vol.VolumeID)) noteLeftovers();
  if (auto err = VolMgr->Umount(vol)) {
    core::Log().Errorf("Can't umount volume %s: %v", vol.VolumeID, err);
  }
}

// Writes limits only when they differ from those the device is known to hold. Failure is logged,
// not returned: the held limits become unknown, so the next record writes again even if it carries
// the same values. held_mu_ is released during the write, which is why the entry is looked up
// again afterwards; it may have been unloaded meanwhile.
void State::updateVolume(const core::Volume& vol) {
  core::Log().Debugf("updateVolume: %s", vol.VolumeID);
  {
    base::MutexLock lock(held_mu_);
    auto held = heldDevices_.find(vol.VolumeID);
    if (held != heldDevices_.end() && held->second.Limits &&
        SameLimits(*held->second.Limits, vol.Limits)) {
      return;  // the device has them already
    }
  }
  if (auto err = VolMgr->SetLimits(vol)) {
    core::Log().Warningf("Failed to set limits for volume %s: %v", vol.VolumeID, err);
    // Some files may hold the new lines by now: what the device holds is not known.
    base::MutexLock lock(held_mu_);
    if (auto held = heldDevices_.find(vol.VolumeID); held != heldDevices_.end()) {
      held->second.Limits.reset();
    }
    return;
  }
  base::MutexLock lock(held_mu_);
  if (auto held = heldDevices_.find(vol.VolumeID); held != heldDevices_.end()) {
    held->second.Limits = vol.Limits;
  }
}

// Before the start, records are only collected, a later one for the same id replacing the earlier.
// After it, an unknown volume gets a new entry, and one read from the kernel takes its stored
// record. Volumes is changed without locking here, while AppliedEpoch reads it under Mutex, so the
// caller has to hold that.
void State::addVolume(std::shared_ptr<const core::Volume> vol) {
  core::Log().Debugf("addVolume %s epoch=%d started=%v", vol->VolumeID, vol->Epoch, Started);
  if (!Started) {
    Init.Volumes[vol->VolumeID] = std::move(vol);
    return;
  }
  // Copied out because vol is moved into the new entry below.
  const std::string id = vol->VolumeID;
  auto it = Volumes.find(id);
  if (it == Volumes.end()) {
    Volumes[id] = std::make_shared<AttachedVolume>(std::move(vol));
    return;
  }
  AttachedVolume& av = *it->second;
  // The entry already has a stored record, so a repeated add must not replace it: the record says
  // which states were applied.
  if (!av.FromKernel) return;
  // The stored record at last: it takes the states the device has, with epoch 0 so that its
  // volume watcher applies the stored ones in full.
  auto adopted = std::make_shared<core::Volume>(*vol);
  adopted->TPGS = av.Record()->TPGS;
  adopted->Epoch = 0;
  av.SetRecord(std::move(adopted));
  av.FromKernel = false;
}

// For a volume detached and attached again while its old entry lives on. With epoch 9 applied and
// 2 stored by the new attach, keeping 9 would make the new records look outdated; the adopted
// record has epoch 0, so 2 is newer. The kernel is not touched here.
void State::adoptNewAttach(AttachedVolume& av, const core::Volume& vol) {
  const std::shared_ptr<const core::Volume> applied = av.Record();
  core::Log().Infof("Volume(%s): attached again, epoch %d applied, %d stored", vol.VolumeID,
                    applied->Epoch, vol.Epoch);
  // The new attach's epochs started again: with the states the device has and epoch 0, its
  // records bring their states to the kernel whatever their epoch.
  auto adopted = std::make_shared<core::Volume>(vol);
  adopted->TPGS = applied->TPGS;
  adopted->Epoch = 0;
  av.SetRecord(std::move(adopted));
}

// An unknown volume answers the largest value, which no stored epoch exceeds, so it never looks
// behind. Zero is a real answer: it is what an adopted record carries until its stored states are
// applied.
uint64_t State::AppliedEpoch(std::string_view volume_id) {
  base::ReaderMutexLock lock(Mutex);
  auto it = Volumes.find(std::string(volume_id));
  return it == Volumes.end() ? UINT64_MAX : it->second->Record()->Epoch;
}

// Gives back one reference. Going from 2 to 1 leaves the device alone; going from 1 to 0 unloads
// it, with the count already 0 by then. A put without a matching reference is a bug and trips the
// check. The entry itself stays for cleanupUnusedVolume.
void State::putVolume(AttachedVolume& av) {
  const std::shared_ptr<const core::Volume> vol = av.Record();
  core::Log().Debugf("put volume %s, refcnt=%d--", vol->VolumeID, av.RefCnt);
  core::BugOn(av.RefCnt <= 0, "refcnt=%d for %s", av.RefCnt, vol->VolumeID);
  if (av.RefCnt-- == 1) unloadVolume(*vol);
}

// Retries the owed removals, then drops entries nobody references. An entry added but not yet
// referenced has count 0 too and goes with them, so this has to run after the references of newly
// added volumes are taken.
void State::cleanupUnusedVolume() {
  // The volumes are copied out first because unloadVolume inserts into and erases from unloading_,
  // which would upset a loop over the map itself.
  std::vector<core::Volume> left;
  for (const auto& [id, vol] : unloading_) left.push_back(vol);
  for (const auto& vol : left) {
    auto it = Volumes.find(vol.VolumeID);
    if (it != Volumes.end() && it->second->RefCnt > 0) continue;  // its device serves again
    core::Log().Infof("Unload volume %s again: its backing store stayed", vol.VolumeID);
    unloadVolume(vol);
  }
  for (auto it = Volumes.begin(); it != Volumes.end();) {
    if (it->second->RefCnt == 0) {
      core::Log().Debugf("Delete volume %s from state", it->first);
      // erase returns the iterator after the removed entry; advancing the old one would be
      // undefined.
      it = Volumes.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers an error naming the first volume of the group whose device is still owed a removal, or
// null when there is none. It goes by the group recorded in the copy kept in unloading_, not by
// the group's present LUNs.
base::Error State::unloadsOwed(const std::string& group_id) const {
  for (const auto& [id, vol] : unloading_) {
    if (vol.TargetGroup == group_id) {
      return base::NewError(base::Sprintf(
          "The backing store of volume %s is still in the kernel; its removal is retried", id));
    }
  }
  return nullptr;
}

base::Error State::applyTargetPortals(const std::vector<core::Portal>& existing,
                                      const core::Target& target) {
  for (const auto& p : existing) {
    if (lookupPortal(target.Portals, p) >= 0) continue;
    if (auto err = targeter_->DeleteTargetPortal(target, p)) {
      core::Log().Errorf("failed to delete portal %v of target %s, err=%v", p, target.WWN, err);
      return err;
    }
  }
  for (const auto& p : target.Portals) {
    if (lookupPortal(existing, p) >= 0) continue;
    if (auto err = targeter_->AddTargetPortal(target, p)) return err;
  }
  return nullptr;
}

base::Error State::SetRedirectAuth(core::RedirectAuth auth) {
  base::WriterMutexLock lock(Mutex);
  // True when the accepted users changed, not when they are acceptable. Both comparisons must come
  // before the move below overwrites the old value; on the first call both are true.
  const bool accepted = !redirectAuth_ || redirectAuth_->Accepted != auth.Accepted;
  const bool login = !redirectAuth_ || redirectAuth_->Login != auth.Login;
  redirectAuth_ = std::move(auth);
  if (login) {
    // The login is what the proxies use towards other nodes, so a change of it alone ends here
    // without touching the kernel's targets.
    for (const auto& [id, p] : Proxy) p->SetChap(redirectAuth_->Login);
  }
  if (!accepted) return nullptr;
  base::Error first;
  for (auto& [id, group] : Groups) {
    if (group->Mode != core::ImplicitAA) continue;
    for (const auto& node : group->Nodes) {
      if (!node->RTarget) continue;
      if (auto err = applyRedirectUsers(*node->RTarget)) {
        core::Log().Errorf("Can't set the CHAP users of redirect target %s: %v", node->RTarget->WWN,
                           err);
        // One failing target does not keep the others from getting their users; the caller hears
        // of the first error and the log has the rest.
        if (!first) first = err;
      }
    }
  }
  return first;
}

void State::SetRedirectTargetPortal(const core::Portal& portal) {
  base::WriterMutexLock lock(Mutex);
  // The old list is kept because it tells applyTargetPortals what the kernel has now.
  const std::vector<core::Portal> old = std::exchange(redirectPortals_, {portal});
  for (auto& [id, group] : Groups) {
    if (group->Mode != core::ImplicitAA) continue;
    for (auto& node : group->Nodes) {
      if (!node->RTarget) continue;
      core::Target& rt = *node->RTarget;
      // The target's own list is changed before the kernel is. If the new portal equals the old
      // one it is removed and added back, both lookups find it, and no kernel call is made. A
      // failure is logged and the next target is still handled.
      for (const auto& p : old) rt.DelPortal(p);
      rt.AddPortal(portal);
      if (auto err = applyTargetPortals(old, rt)) {
        core::Log().Errorf("Unable to apply portal %v for redirect target %s: %v", portal, rt.WWN,
                           err);
      }
    }
  }
}

// Takes manager_mu_ and Mutex one after the other, never nested, and calls the address callback
// with neither held.
void State::SetNodeInfo(const core::NodeInfo& info) {
  if (on_node_addr_) on_node_addr_(info.NodeId, info.GetMonitoringAddr());
  std::vector<std::shared_ptr<RedirectProxy>> proxies;
  if (core::IsManagerNodeId(info.NodeId)) {
    base::MutexLock lock(manager_mu_);
    manager_addr_ = info.GetMonitoringAddr();
  }
  {
    base::WriterMutexLock lock(Mutex);
    Nodes[info.NodeId] = info;
    // The proxies are copied so that SetPortal runs after Mutex is released. The shared_ptrs keep
    // each proxy alive even if its group is removed in between.
    for (const auto& [id, p] : Proxy) proxies.push_back(p);
  }
  if (core::IsManagerNodeId(info.NodeId)) return;
  core::Log().Debugf("SetNodeInfo: %s %v", info.NodeId, info.RedirectPortal);
  // Proxies redirect to other nodes, so this node's own portal is not passed on, nor is one that
  // is not known yet.
  if (!info.KnownRedirectPortal() || info.NodeId == StateCfg.NodeId) return;
  for (const auto& p : proxies) {
    if (auto err = p->SetPortal(info.NodeId, info.RedirectPortal)) {
      core::Log().Errorf("Can't set portal %v %v", info, err);
    }
  }
}

// Undoes both places an address is kept, the node map and the manager's separate copy. The proxies
// are not told: they keep the last portal set for the node.
void State::ClearNodeInfo(const core::NodeInfo& info) {
  if (on_node_addr_) on_node_addr_(info.NodeId, "");
  if (core::IsManagerNodeId(info.NodeId)) {
    base::MutexLock lock(manager_mu_);
    manager_addr_.reset();
  }
  base::WriterMutexLock lock(Mutex);
  Nodes.erase(info.NodeId);
}

// Needs only manager_mu_, so it answers even while a writer holds Mutex through slow kernel calls,
// as SetRedirectTargetPortal does.
std::optional<std::string> State::PublishedManagerAddr() const {
  base::MutexLock lock(manager_mu_);
  return manager_addr_;
}

// Reads the node map under Mutex and so waits for a running writer, unlike PublishedManagerAddr. A
// manager that is not registered gives ErrNotExist.
base::Result<std::string> State::GetManagerAddr() {
  base::ReaderMutexLock lock(Mutex);
  auto it = Nodes.find(std::string(core::ManagerNodeId));
  if (it == Nodes.end()) return {"", core::ErrNotExist};
  return {it->second.GetMonitoringAddr(), nullptr};
}

}  // namespace state
