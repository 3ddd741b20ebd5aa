// The monitor's record of what it applied to the node's kernel target, and the only path by which
// the monitor changes that target: the target groups as last applied, the volumes they attach
// with their reference counts, the node information of the cluster's nodes, this node's redirect
// portal and the redirect proxies of the active/active groups.
//
//   auto [st, err] = state::NewState({.Subsystem = "SCST", .NodeId = id, ...});
//   st->AddVolume(vol);             // the group watchers hand in their configuration,
//   st->AddTargetGroup(std::move(group));
//   st->Start();                    // then the reconciliation applies it
//
// Lock order: a volume's own lock before Mutex, never the other way round. Group applies and the
// start change the kernel under the exclusive side of Mutex; the kernel backend and its reader
// take no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/core/instance_lock.h"
#include "pkg/core/node.h"
#include "pkg/core/redirect_chap.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/targeter.h"
#include "pkg/core/volume.h"
#include "pkg/state/proxy.h"
#include "pkg/state/volume_lock.h"
#include "pkg/volmgr/volmgr.h"

namespace state {

inline constexpr const char* kRunDir = core::kRunDir;

// The node's configuration, copied into the state at construction.
struct StateCfg {
  std::string Subsystem;  // "SCST" or "TCM"
  std::string NodeId;     // 16 lower-case hex digits
  std::string ClusterName;
  std::string VolumeRootRelative;  // below the cluster file system's mount point
  std::string LogLevel;            // the kernel backend's log level
  uint64_t BlockCacheSize = 0;     // handed to every backing store created
};

using TargeterFactory =
    std::function<base::Result<std::shared_ptr<core::Targeter>>(std::string_view subsystem)>;
using ReaderFactory =
    std::function<base::Result<std::shared_ptr<core::StateReader>>(std::string_view subsystem)>;

// Where the state meets the platform. The defaults are the node's; tests pass a fake backend, a
// recording runner and temporary directories.
struct Options {
  volmgr::Options volmgr;
  TargeterFactory new_targeter;  // backends::NewTargeter when empty
  ReaderFactory new_reader;      // backends::NewStateReader when empty
  // Whether the reader answers from a snapshot taken when it is built (then every read takes a
  // fresh one, so the state sees its own changes); backends::ReaderIsSnapshot when unset.
  std::optional<bool> snapshot_reader;
  ProxyFactory new_proxy;  // pkg/proxy's redirect proxy when empty
  std::string run_dir = kRunDir;
  // Paces the unblocks tried again after a switch; the system clock when null.
  base::Clock* clock = nullptr;
};

// A volume of the applied configuration. Held by shared pointer: a task waiting for its lock keeps
// it valid after the state dropped it.
struct AttachedVolume {
  explicit AttachedVolume(std::shared_ptr<const core::Volume> volume)
      : volume_(std::move(volume)) {}

  // As applied: its port groups' states and epoch are those last written to the kernel. Nobody
  // changes it: a change replaces it with a changed copy, so that it can be shared with whoever
  // handed it in (the volume watcher's record). Any task.
  std::shared_ptr<const core::Volume> Record() const ORV_EXCLUDES(volume_mu_) {
    base::MutexLock lock(volume_mu_);
    return volume_;
  }
  // With the volume's lock or the state's exclusive side held: the one changer at a time.
  void SetRecord(std::shared_ptr<const core::Volume> volume) ORV_EXCLUDES(volume_mu_) {
    base::MutexLock lock(volume_mu_);
    volume_.swap(volume);
  }
  // The per-volume lock (LockVolume and its neighbours).
  VolumeLock Mutex;
  // LUN attachments in the kernel (local and redirect targets) using the backing store; the
  // volume is loaded exactly while it is at least 1. Guarded by the state's lock.
  int64_t RefCnt = 0;
  // Holders and waiters of Mutex; the one field changed without the state's lock.
  std::atomic<int32_t> Locks{0};
  // The record is the kernel's, kept for a group held at the start whose volume record could not
  // be read: it names no group, so no switch applies to it until the stored record, handed in by
  // the group's next apply, takes its place. Guarded by the state's lock.
  bool FromKernel = false;
  // Blocks of the device that a switch could not undo: changed only with the volume's lock held;
  // read without it to find the volumes that owe one.
  std::atomic<int64_t> OwedUnblocks{0};

 private:
  // Replaced under the volume's lock while readers hold only the state's shared side.
  mutable base::Mutex volume_mu_;
  std::shared_ptr<const core::Volume> volume_ ORV_GUARDED_BY(volume_mu_);
};

using VolumePtrMap = std::map<std::string, std::shared_ptr<const core::Volume>>;

// A claim parked on a volume's lock (State::LockVolumeOrPark).
struct ParkedLock {
  std::shared_ptr<AttachedVolume> volume;
  std::shared_ptr<VolumeLock::Claim> claim;
};

inline bool SameLimits(const core::Limits& a, const core::Limits& b) {
  return a.ReadBPS == b.ReadBPS && a.WriteBPS == b.WriteBPS && a.ReadIOPS == b.ReadIOPS &&
         a.WriteIOPS == b.WriteIOPS;
}

// What the node's device of a volume holds: as its load set it up, or as the start found it
// when the kernel kept it across the monitor's restart.
struct HeldDevice {
  // The size the images were grown to; none when the start found the device (unknown).
  std::optional<int64_t> Size;
  // The throttle limits its control group holds; none when they could not be read.
  std::optional<core::Limits> Limits;
};

// What a switch answers when it was made while the device still holds blocks that the kernel
// would not undo: they are owed and retried (State). Busy (23), so that a pushing manager asks
// again instead of taking the path for refused; a watcher takes the record for applied.
class StaysBlocked final : public base::ErrorBase {
 public:
  explicit StaysBlocked(base::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return base::ErrText(cause_); }
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};
inline bool SwitchMadeButBlocked(const base::Error& err) {
  return base::As<StaysBlocked>(err) != nullptr;
}

// Flags of one apply. CheckStateFlag: every target is diffed against what the kernel holds, not
// against the previous record.
enum StateFlags : unsigned {
  NoStateFlags = 0,
  CheckStateFlag = 1,
};

struct StateInitArgs {
  // Handed in before the start; dropped once the start loaded them.
  std::map<std::string, std::unique_ptr<core::TargetGroup>> Groups;
  VolumePtrMap Volumes;
  // Per group: null when its apply succeeded, its load failure at start otherwise.
  std::map<std::string, base::Error> Errors;
};

class State {
 public:
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Group applies; each holds the exclusive side for its whole run and ends with a rewrite of
  // the applied-state cache. Before the start a group is only collected for the start's load.
  // `volumes` (a first apply's, the volumes of the group's LUNs) are handed in under the same
  // hold: handed in before it, another group's apply could drop them as unused first.
  base::Error AddTargetGroup(std::unique_ptr<core::TargetGroup> group,
                             const VolumePtrMap& volumes = {}) ORV_EXCLUDES(Mutex);
  base::Error SetTargetGroupAndVolumes(std::unique_ptr<core::TargetGroup> group,
                                       const VolumePtrMap& volumes) ORV_EXCLUDES(Mutex);
  base::Error DeleteTargetGroup(std::unique_ptr<core::TargetGroup> group) ORV_EXCLUDES(Mutex);
  void AddVolume(std::shared_ptr<const core::Volume> vol) ORV_EXCLUDES(Mutex);
  // The caller holds the volume's lock and has applied `record` (SetVolumeStateWithBlock): when
  // the applied volume equals it in every field, the state keeps `record` itself instead, so
  // that the caller's copy and the state's are one. Waits for a group apply like a switch.
  void ShareRecord(const std::shared_ptr<const core::Volume>& record) ORV_EXCLUDES(Mutex);
  // The epoch of the volume's applied record; UINT64_MAX when it is not loaded.
  uint64_t AppliedEpoch(std::string_view volume_id) ORV_EXCLUDES(Mutex);

  // Start-up reconciliation: brings the kernel in line with the cache and the handed-in groups
  // and volumes, then applies them. Exclusive for its whole run.
  base::Error Start() ORV_EXCLUDES(Mutex);
  // Every known path of every kernel volume goes offline; before the watchers and Start. Each
  // path is tried; the first failure is returned, every one logged.
  base::Error InGrace();
  // Takes out again what a removal left in the kernel: the targets of groups whose removal
  // failed (their watchers are gone, so no apply comes), the unwanted targets the start could
  // not delete and the backing stores the kernel kept at their unload. A tick of the monitor calls
  // it; it does nothing while nothing is left.
  void RetryLeftovers() ORV_EXCLUDES(Mutex);
  // Whether RetryLeftovers has anything to do.
  bool HasLeftovers() const { return leftovers_.load(); }
  // Switches the kernel's iSCSI service off; the configuration stays for the next start.
  base::Error unload();
  // The outcome of the group's load at start (or of its later applies). Shared.
  base::Error GetTargetGroupError(const core::TargetGroup& group) ORV_EXCLUDES(Mutex);
  // Before the start: a group of this node whose records could not all be read. The start keeps
  // what the kernel serves for it (the targets, LUNs and devices the cache names) rather than
  // taking it for gone, and reports `why` as its load failure, so that its watcher retries it;
  // its next apply then diffs against the kernel. False once started: nothing is held.
  bool HoldTargetGroup(const std::string& group_id, base::Error why) ORV_EXCLUDES(Mutex);
  // What the node's device of the volume holds since its load (or since the start found it),
  // handed out once, to the volume's next apply: a first record need not grow, resync or limit
  // again what is there already. None once an apply took it.
  std::optional<HeldDevice> TakeHeldDevice(std::string_view volume_id) ORV_EXCLUDES(held_mu_);

  // How a switch takes the shared side. The watchers wait while a group apply or the start holds
  // the exclusive side; a REST request is refused with Busy (23) at once instead: an apply may
  // hold it for minutes, its caller gives up after a second and asks again, and a request that
  // waited would hold a server thread all that time.
  enum class LockWait { kWait, kBusy };

  // ALUA switching. The caller holds the volume's lock (LockVolume / TryLockVolume) throughout.
  // Applies a newer record's port-group states and preferred flags. Shared.
  base::Error SetVolumeState(const core::Volume& vol, LockWait wait = LockWait::kWait)
      ORV_EXCLUDES(Mutex);
  // The same, only when an access state changed, with the device's I/O held back meanwhile. A
  // block that this switch or an earlier one could not undo never stops the switch: it is owed
  // to the retry task, and the answer is StaysBlocked (Busy) although the record holds.
  base::Error SetVolumeStateWithBlock(const core::Volume& vol, LockWait wait = LockWait::kWait)
      ORV_EXCLUDES(Mutex);
  // Busy (23): what a REST request is answered while the exclusive side is held.
  static base::Error ErrStateBusy();
  base::Error ResyncVolumeSize(const core::Volume& vol);
  void WatchdogReset();
  // A volume the kernel does not know counts as done.
  base::Error InvalidatePrCache(std::string_view volume_id);
  // The applied group of the volume; valid until the next group apply or removal.
  base::Result<const core::TargetGroup*> GetTargetGroupForVolume(std::string_view volume_id)
      ORV_EXCLUDES(Mutex);

  // The per-volume lock; NotExist (12) for a volume not attached. The entry stays valid for the
  // holder even if the state drops it meanwhile. Waits as long as the lock is held: the volume
  // watcher's.
  base::Result<std::shared_ptr<AttachedVolume>> LockVolume(std::string_view volume_id)
      ORV_EXCLUDES(Mutex);
  // A REST request's: Busy (23) at once while anyone holds the lock or waits for it ("too many
  // locks" when six do), or while a group apply holds the state, so that no server thread is
  // parked behind a switch or an apply; the caller asks again.
  base::Result<std::shared_ptr<AttachedVolume>> TryLockVolume(std::string_view volume_id)
      ORV_EXCLUDES(Mutex);
  // A watcher's on a pool of workers: Busy (23) at once while anybody else holds the volume's
  // lock, so that a worker does not stand still for one volume; the lookup waits for a group
  // apply as LockVolume's does.
  base::Result<std::shared_ptr<AttachedVolume>> LockVolumeIfFree(std::string_view volume_id)
      ORV_EXCLUDES(Mutex);
  // The same, for a caller that must not wait but needs the lock once it is free: while it is
  // held, Busy (23), and `granted` parked on it in *parked, counted among the waiters. The
  // release that frees the lock for it hands it over and calls granted with the entry, on the
  // releasing task, which it must not hold up (hand the work on); the holder then unlocks.
  base::Result<std::shared_ptr<AttachedVolume>> LockVolumeOrPark(
      std::string_view volume_id, std::function<void(std::shared_ptr<AttachedVolume>)> granted,
      ParkedLock* parked) ORV_EXCLUDES(Mutex);
  // True when the claim was still parked: it leaves the lock's queue and granted never runs.
  // False when the lock was handed to it already.
  bool CancelParkedLock(const ParkedLock& parked);
  void UnlockVolume(AttachedVolume& av);
  static constexpr int32_t kMaxVolumeLocks = 6;
  // A volume watcher of this node follows the volume from its Init to its Stop. Until its group's
  // apply loads the volume, TryLockVolume answers Busy (23) for it, not NotExist (12): the
  // manager clears a path on NotExist, and this node is about to serve it. Not so while the
  // group's last apply failed or the group is disabled here (GroupFailing): then NotExist, so
  // that the path moves to a node that can serve it rather than wait for the retries.
  void VolumeWatched(std::string_view volume_id, std::string_view group_id)
      ORV_EXCLUDES(watched_mu_);
  void VolumeUnwatched(std::string_view volume_id) ORV_EXCLUDES(watched_mu_);
  void GroupFailing(std::string_view group_id, bool failing) ORV_EXCLUDES(watched_mu_);
  bool IsGroupFailing(std::string_view group_id) ORV_EXCLUDES(watched_mu_);

  // The CHAP credentials of the redirect logins, from the cluster's key. Until they are set no
  // redirect target is enabled (it would take any initiator) and no proxy logs in. A change of
  // the accepted set reaches every applied redirect target, the login the proxies. Exclusive.
  // The first failure is returned once every target was tried: call again with the same.
  base::Error SetRedirectAuth(core::RedirectAuth auth) ORV_EXCLUDES(Mutex);

  // Exclusive.
  void SetRedirectTargetPortal(const core::Portal& portal) ORV_EXCLUDES(Mutex);
  // Records the node's information; for another node with a usable redirect portal, then hands
  // the portal to every proxy, after letting go of the lock.
  void SetNodeInfo(const core::NodeInfo& info) ORV_EXCLUDES(Mutex);
  void ClearNodeInfo(const core::NodeInfo& info) ORV_EXCLUDES(Mutex);
  // Told each node's published monitoring address ("ip:port", the manager's too) as its record
  // comes, "" once it is gone, without the state's locks: the monitor's server serves these
  // addresses first at its connection bound. Set before the watchers start.
  void OnNodeAddr(std::function<void(const std::string& node_id, const std::string& addr)> fn) {
    on_node_addr_ = std::move(fn);
  }
  // The manager's monitoring address "ip:port"; NotExist (12) without its record. Shared.
  base::Result<std::string> GetManagerAddr() ORV_EXCLUDES(Mutex);
  // The same without the state's lock, none without the record: the REST handlers check the
  // manager's requests against it while an apply holds the state.
  std::optional<std::string> PublishedManagerAddr() const ORV_EXCLUDES(manager_mu_);

  // The kernel backend and its reader, shared with the proxies.
  core::Targeter& targeter() const { return *targeter_; }
  core::StateReader& reader() const { return *reader_; }

  // Internal steps, run with the exclusive side held (public for the tests).
  // Mounts the image (the real one when active), makes the backing store, sets the reservation
  // mode and the limits; a failing step undoes the ones before it.
  base::Error loadVolume(const core::Volume& vol, bool active, core::AluaMode mode, bool pr)
      ORV_REQUIRES(Mutex);
  // Never fails its caller: failures are logged, and the image stays mounted while the backing
  // store may still use it. A backing store the kernel keeps is recorded, so that the next
  // clean-up pass or load of the volume removes it.
  void unloadVolume(const core::Volume& vol) ORV_REQUIRES(Mutex);
  void updateVolume(const core::Volume& vol) ORV_REQUIRES(Mutex);
  void addVolume(std::shared_ptr<const core::Volume> vol) ORV_REQUIRES(Mutex);
  // The record of a new attach of a volume applied under an earlier one.
  void adoptNewAttach(AttachedVolume& av, const core::Volume& vol) ORV_REQUIRES(Mutex);
  // Releases one reference; the last one unloads the volume, whose entry stays at 0.
  void putVolume(AttachedVolume& av) ORV_REQUIRES(Mutex);
  // Drops the entries at 0, and tries again to unload the devices the kernel kept.
  void cleanupUnusedVolume() ORV_REQUIRES(Mutex);
  // A device of the group's volumes that the kernel kept at its unload: the group is not applied
  // while it is there.
  base::Error unloadsOwed(const std::string& group_id) const ORV_REQUIRES(Mutex);
  // Brings the target's kernel portals from `existing` to target.Portals.
  base::Error applyTargetPortals(const std::vector<core::Portal>& existing,
                                 const core::Target& target) ORV_REQUIRES(Mutex);

  // The apply (public for the tests). A failure leaves the kernel as far as it got and Groups
  // with the previous record; the group's next apply then diffs against the kernel.
  // On success the group moves into Groups; on failure the caller keeps it.
  base::Error setTargetGroup(std::unique_ptr<core::TargetGroup>& group, unsigned flags)
      ORV_REQUIRES(Mutex);
  base::Error removeTargetGroup(core::TargetGroup& group) ORV_REQUIRES(Mutex);
  // Writes cache.json in the run directory from Groups.
  base::Error doWriteCache() ORV_REQUIRES(Mutex);
  std::string CacheFilePath() const;

  mutable base::SharedMutex Mutex;
  // False until the start loaded the configuration.
  bool Started ORV_GUARDED_BY(Mutex) = false;
  bool FCEnabled ORV_GUARDED_BY(Mutex) = false;
  std::unique_ptr<volmgr::VolumeMgr> VolMgr;  // constant after construction
  std::map<std::string, std::shared_ptr<AttachedVolume>> Volumes ORV_GUARDED_BY(Mutex);
  // Every group as last applied; other nodes carry the redirect targets built for them.
  std::map<std::string, std::unique_ptr<core::TargetGroup>> Groups ORV_GUARDED_BY(Mutex);
  // Node information by node id, the manager's under the reserved id included.
  std::map<std::string, core::NodeInfo> Nodes ORV_GUARDED_BY(Mutex);
  std::map<std::string, std::shared_ptr<RedirectProxy>> Proxy ORV_GUARDED_BY(Mutex);
  StateInitArgs Init ORV_GUARDED_BY(Mutex);
  const state::StateCfg StateCfg;

 private:
  friend base::Result<std::unique_ptr<State>> NewState(state::StateCfg cfg, Options options);
  State(state::StateCfg cfg, Options options);

  base::Error NewTargeter();
  base::Error NewReader();

  // Steps of the apply.
  void setupProxy(const core::TargetGroup& group) ORV_REQUIRES(Mutex);
  base::Error loadTarget(const core::Target& target, unsigned flags) ORV_REQUIRES(Mutex);
  base::Error setTarget(const core::Target& target, const std::vector<core::Portal>& portals,
                        const std::vector<core::Lun>& luns) ORV_REQUIRES(Mutex);
  base::Error unloadTarget(const core::Target& target) ORV_REQUIRES(Mutex);
  base::Error applyTargetLuns(const std::vector<core::Lun>& existing, const core::Target& target)
      ORV_REQUIRES(Mutex);
  base::Error attachLun(const core::Target& target, const core::Lun& lun) ORV_REQUIRES(Mutex);
  base::Error detachLun(const core::Target& target, const core::Lun& given) ORV_REQUIRES(Mutex);
  base::Error updateLun(const core::Target& target, const core::Lun& lun) ORV_REQUIRES(Mutex);
  base::Error applyInitiators(const core::Target& target) ORV_REQUIRES(Mutex);
  base::Error applyLunViews(const core::Initiator* old, const core::Initiator& ini,
                            const core::Target& target) ORV_REQUIRES(Mutex);
  base::Error applyUsers(const core::Target& target) ORV_REQUIRES(Mutex);
  // A redirect target's users: those of redirectAuth_ (SCST).
  base::Error applyRedirectUsers(const core::Target& target) ORV_REQUIRES(Mutex);
  base::Error processNonLocalNodes(const core::TargetGroup* old, const core::TargetGroup* group,
                                   unsigned flags) ORV_REQUIRES(Mutex);
  // The port groups of the volume devices one apply has read, by volume id.
  using DevicePortGroups = std::map<std::string, core::TPGMap>;
  base::Error unloadNonLocalNode(const core::Node& node) ORV_REQUIRES(Mutex);
  base::Error processNonLocalLun(const core::Lun& lun,
                                 const std::vector<std::unique_ptr<core::Target>>& targets,
                                 DevicePortGroups& read) ORV_REQUIRES(Mutex);
  // `left` gets the first failure to unload a redirect target no longer needed; the apply goes
  // on, and the target is marked in failed_ for the next apply.
  base::Error applyRTargets(const core::TargetGroup* old, core::TargetGroup& group, unsigned flags,
                            base::Error& left) ORV_REQUIRES(Mutex);
  // Every redirect target is unloaded; those that fail stay marked in failed_ and the first
  // failure is returned.
  base::Error unloadRTargets(core::TargetGroup& group) ORV_REQUIRES(Mutex);
  // Unloads the targets a failed apply of the group may have left that Groups does not name;
  // those that fail to unload stay marked, and the first failure is returned.
  base::Error dropFailedLeftovers(const std::string& group_id) ORV_REQUIRES(Mutex);
  // Marks a target that should have left the kernel and did not, for the group's next apply
  // (or removal) to unload again.
  void markLeftover(const std::string& group_id, const core::Target& target) ORV_REQUIRES(Mutex);
  // Whether an applied group, or one whose apply failed, names a target of that WWN.
  bool namedByAGroup(const std::string& wwn) const ORV_REQUIRES(Mutex);
  // A target of the group (or left by its failed apply) that another group names, or "".
  std::string servedByAnotherGroup(const std::string& group_id) const ORV_REQUIRES(Mutex);
  void noteLeftovers() ORV_REQUIRES(Mutex);

  // Steps of the start.
  base::Error reset() ORV_REQUIRES(Mutex);
  base::Error resetTargets() ORV_REQUIRES(Mutex);
  base::Error resetVolumes() ORV_REQUIRES(Mutex);
  base::Error cleanupTargetGroups() ORV_REQUIRES(Mutex);
  base::Error restoreVolumes() ORV_REQUIRES(Mutex);
  // `devs`: the device path of every volume device the start read, by volume id.
  void noteKeptDevices(const std::map<std::string, std::string>& devs) ORV_REQUIRES(Mutex);
  // The port groups the start read for the volume, with their member targets; taken out.
  std::optional<core::TPGMap> takeStartDevice(const std::string& volume_id) ORV_REQUIRES(Mutex);
  base::Error load() ORV_REQUIRES(Mutex);

  // Steps of the switching, with the shared side held.
  // Takes the shared side, or only when no writer holds it (kBusy).
  bool lockShared(LockWait wait) ORV_TRY_ACQUIRE_SHARED(true, Mutex);
  base::Error doSetVolumeStateWithBlock(const core::Volume& vol) ORV_REQUIRES_SHARED(Mutex);
  base::Error doSetVolumeState(const core::Volume& vol) ORV_REQUIRES_SHARED(Mutex);
  base::Result<bool> isVolumeStateChanged(const core::Volume& vol) ORV_REQUIRES_SHARED(Mutex);
  base::Error setActivePassiveModeState(core::Volume& stored, core::AluaAccessState old_state,
                                        const core::TargetPortGroup& tpg);
  base::Error setActiveActiveModeState(core::Volume& stored, core::AluaAccessState old_state,
                                       const core::TargetPortGroup& tpg);
  base::Error setAccessState(const core::Volume& vol, const core::TargetPortGroup& tpg);
  // Unblocks the device as often as it holds blocks its switches could not undo; with the
  // volume's lock held, so that no switch of it runs and every block is a leftover.
  base::Error drainUnblocks(AttachedVolume& av) ORV_REQUIRES_SHARED(Mutex);
  // One unblock after a switch, tried a few times at once.
  base::Error unblockAfterSwitch(const std::string& volume_id);
  // Records unblocks owed and has the retry task take them up.
  void oweUnblock(AttachedVolume& av, int64_t n = 1) ORV_EXCLUDES(unblock_mu_);
  // Starts the retry task, or wakes it for a debt it may have finished with.
  void wakeUnblocker() ORV_EXCLUDES(unblock_mu_);
  // The retry task: every pass unblocks what the volumes owe, paced by a back-off, until nothing
  // is owed; then it waits for the next debt.
  void unblockLoop(const base::Context& ctx) ORV_EXCLUDES(Mutex);
  // True when nothing is owed any more.
  bool retryUnblocks() ORV_EXCLUDES(Mutex);
  base::Result<std::shared_ptr<AttachedVolume>> lookupVolume(std::string_view volume_id,
                                                             LockWait wait) ORV_EXCLUDES(Mutex);
  // CheckStateFlag for a group whose last apply failed.
  unsigned flagsFor(const std::string& group_id) const ORV_REQUIRES(Mutex);

  Options options_;
  // The proxies' parent scope; the state never ends it.
  base::ContextWithCancel ctx_;
  std::vector<core::Portal> redirectPortals_ ORV_GUARDED_BY(Mutex);
  std::optional<core::RedirectAuth> redirectAuth_ ORV_GUARDED_BY(Mutex);
  // Groups whose last apply failed part-way, with the targets (local and redirect) that apply
  // wanted: the kernel may hold some of them although Groups does not.
  std::map<std::string, std::map<std::string, core::Target>> failed_ ORV_GUARDED_BY(Mutex);
  // Groups restored from the cache and not applied since: the cache holds no ALUA mode, so their
  // mode is not compared with the stored group's.
  std::set<std::string> restored_ ORV_GUARDED_BY(Mutex);
  // Groups whose removal left targets in the kernel, and the unwanted targets the start could
  // not delete, by WWN: RetryLeftovers takes them out. A group applied again leaves the set.
  std::set<std::string> unremoved_ ORV_GUARDED_BY(Mutex);
  std::map<std::string, core::Target> strays_ ORV_GUARDED_BY(Mutex);
  // Either of the two, or unloading_, is not empty; read without the lock by the monitor's tick.
  std::atomic<bool> leftovers_{false};
  // Until the start: the groups held for their watchers' retry, with why they could not be read.
  std::map<std::string, base::Error> held_ ORV_GUARDED_BY(Mutex);
  // During the start: the port groups of the devices the kernel kept, as its reconciliation
  // read them, each handed to the first apply that needs it instead of being read again. Held
  // as names of the port groups and their member targets, each kept once in startNames_ and
  // startMembers_: the few targets of a node are members of thousands of devices, and a member
  // held whole in every device was most of a restart's peak.
  struct StartMember {
    uint32_t group = 0;   // index in startNames_
    uint32_t target = 0;  // index in startMembers_; kNoMember for a port group without one
  };
  static constexpr uint32_t kNoMember = UINT32_MAX;
  std::map<std::string, std::vector<StartMember>> startDevices_ ORV_GUARDED_BY(Mutex);
  std::vector<std::string> startNames_ ORV_GUARDED_BY(Mutex);
  std::vector<core::Target> startMembers_ ORV_GUARDED_BY(Mutex);
  // During the start: the kernel's targets as the reconciliation read them once, and the LUNs
  // of each, kept up to date with what the start itself changes, each LUN list handed to the
  // load of its target instead of being read again.
  std::vector<core::Target> startTargets_ ORV_GUARDED_BY(Mutex);
  std::map<std::string, std::vector<core::Lun>> startLuns_ ORV_GUARDED_BY(Mutex);
  // From each device's load (or the start) to the volume's next apply: what the device holds.
  base::Mutex held_mu_ ORV_ACQUIRED_AFTER(Mutex);
  std::map<std::string, HeldDevice> heldDevices_ ORV_GUARDED_BY(held_mu_);
  // The watchers of each volume id, with the volume's group; the groups that fail or are
  // disabled here.
  struct Watched {
    int count = 0;
    std::string group;
  };
  base::Mutex watched_mu_;
  std::function<void(const std::string&, const std::string&)> on_node_addr_;  // set before start
  mutable base::Mutex manager_mu_;
  std::optional<std::string> manager_addr_ ORV_GUARDED_BY(manager_mu_);
  std::map<std::string, Watched, std::less<>> watched_ ORV_GUARDED_BY(watched_mu_);
  std::set<std::string, std::less<>> failingGroups_ ORV_GUARDED_BY(watched_mu_);
  std::shared_ptr<core::Targeter> targeter_;
  std::shared_ptr<core::StateReader> reader_;
  // Calls of the targeter that may have changed the kernel: a snapshot reader's snapshot is
  // current until the next one.
  std::shared_ptr<std::atomic<uint64_t>> kernelChanges_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  // Devices whose backing store the kernel kept at their unload, by volume id, as unloaded.
  std::map<std::string, core::Volume> unloading_ ORV_GUARDED_BY(Mutex);
  // The task that retries owed unblocks, started at the first debt. Declared last: it ends
  // before anything it uses goes.
  base::Mutex unblock_mu_;
  bool unblockerStarted_ ORV_GUARDED_BY(unblock_mu_) = false;
  base::Chan<bool> unblockWake_{1};
  base::Task unblocker_;
};

// The state of an unstarted monitor, its backend initialised with the node id and log level.
// Any failure (volume manager, backend, reader) is returned and no state is handed out.
base::Result<std::unique_ptr<State>> NewState(StateCfg cfg, Options options = {});

// The first portal equal in address and port, or -1.
int lookupPortal(const std::vector<core::Portal>& portals, const core::Portal& portal);
// The first LUN with that id, or -1.
int lookupLun(const std::vector<core::Lun>& luns, int id);

}  // namespace state
