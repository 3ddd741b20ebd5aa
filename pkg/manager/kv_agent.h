// The active manager's view of "/tcm": one full read per activation, then every change through a
// watch of the prefix. It keeps the target groups with their nodes, the manager's working copy of
// every volume record, and the registry's per-node and per-volume bookkeeping; it turns changes
// into events for the manager's event loop, and offers the assignment tasks, the reservation
// service and the REST handlers the selections, the ALUA state changes of one volume and the commit
// of the changed records.
//
// Locks, outermost first: the agent's lock (exclusive for the watch responder, shared for the one
// assignment task that runs at a time and for ReadVolume), the volume table's mutex, the registry's
// mutex, a volume entry's own mutex. The registry's volume-side operations rely on the agent's
// lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "kvstore/kvstore.h"
#include "pkg/balancer/registry.h"
#include "pkg/core/engine.h"
#include "pkg/core/keys.h"
#include "pkg/core/reservation.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"
#include "pkg/manager/lun_volumes.h"
#include "pkg/manager/metrics.h"
#include "pkg/watcher/watcher.h"

namespace manager {

// The manager's entry of one volume: its working copy of the stored record, its reservation and
// the group it belongs to. Shared: a reservation request or a detach keeps its entry, and the entry
// its group, after the watch responder removed them from the tables.
//
// The record is guarded by the entry's own mutex, held briefly by every change and every copy:
// the assignment task changes it while REST handlers read it. The KVer operations forward to the
// record under that mutex.
class Volume : public core::KVer {
 public:
  // Copies the record (with port groups of its own); tg must not be null.
  Volume(const core::Volume& record, std::shared_ptr<core::TargetGroup> tg);

  // Constant after construction.
  const std::string& Id() const { return id_; }
  // The group object of the agent (its fields change under the agent's exclusive lock).
  const std::shared_ptr<core::TargetGroup> TG;

  bool IsExplicit() const { return TG->Mode == core::Explicit; }
  bool IsImplicit() const { return !IsExplicit(); }

  // A copy of the record.
  core::Volume Copy() const;
  // Runs fn on the record with the entry's mutex held; fn must not take another lock.
  template <class F>
  auto With(F&& fn) const {
    base::MutexLock lock(mu_);
    return fn(static_cast<const core::Volume&>(record_));
  }
  template <class F>
  auto Update(F&& fn) {
    base::MutexLock lock(mu_);
    return fn(record_);
  }

  // The reservation service's part: its mutex serializes a whole request.
  base::Mutex PRMutex;
  core::VolumeReservation PR ORV_GUARDED_BY(PRMutex);
  // Set once the volume was detached through the manager: the assignment neither chooses a path
  // for the entry nor writes or pushes it any more.
  std::atomic<bool> Deleted{false};

  // A copy of the reservation.
  core::VolumeReservation PRRead() ORV_EXCLUDES(PRMutex);
  // For a write request, which holds PRMutex from before these until it has stored the copy they
  // return and made it the reservation (PR). ErrNotExist once detached. Lock: a copy of the
  // reservation with the lock applied (now is the expiry's time base). Unlock: a copy with the
  // request's state set, then unlocked.
  base::Result<core::VolumeReservation> PRWriteLock(const core::ReservationLock& lock,
                                                    const core::VolumeReservation::NowFunc& now)
      ORV_REQUIRES(PRMutex);
  base::Result<core::VolumeReservation> PRWriteUnlock(const core::VolumeReservation& request)
      ORV_REQUIRES(PRMutex);
  void Delete() { Deleted.store(true); }

  base::Error FromData(std::string_view data, uint64_t generation) override;
  base::Result<std::string> GetData() const override;
  uint64_t GetGeneration() const override;
  std::string GetKey() const override;
  core::ItemState GetState() const override;
  std::chrono::seconds GetTTL() const override;
  void SetGeneration(uint64_t generation) override;
  void SetState(core::ItemState state) override;

 private:
  const std::string id_;
  mutable base::Mutex mu_;
  core::Volume record_ ORV_GUARDED_BY(mu_);
};

using VolumePtr = std::shared_ptr<Volume>;

struct KVEventVolumeAdded {
  std::string volume;
};
struct KVEventVolumeRemoved {
  std::string volume;
  std::string nodeAO;
};
struct KVEventTGStarted {
  std::string tgId;
};
struct KVEventNodeEnabled {
  std::string nodeId;
};
struct KVEventNodeDisabled {
  std::string nodeId;
};
// A known volume that another program's write left without an active/optimized path.
struct KVEventVolumeUnassigned {
  std::string volume;
};
using KVEvent = std::variant<KVEventVolumeAdded, KVEventVolumeRemoved, KVEventTGStarted,
                             KVEventNodeEnabled, KVEventNodeDisabled, KVEventVolumeUnassigned>;
// "manager.KVEventVolumeAdded" etc., for the event loop's "KV event: %T".
std::string KVEventTypeName(const KVEvent& ev);

using KVEventChan = base::Chan<KVEvent>;

struct TpgState {
  std::string node;
  VolumePtr volume;
  core::AluaAccessState state = core::Offline;
};

// What the assignment tasks, the reservation service and the REST handlers use of the agent.
// "Volumes" are the table's entries, never copies (except ReadVolume).
class kvaAPI {
 public:
  virtual ~kvaAPI() = default;
  // The event channel of the current active period; null before the first load finished.
  virtual std::shared_ptr<KVEventChan> Channel() = 0;
  virtual void ClearAO(const VolumePtr& vol) = 0;
  // Writes the changed records of the given volumes, or of every implicitly managed volume.
  virtual base::Error CommitStates(std::span<const VolumePtr> vols) = 0;
  virtual VolumePtr GetVolume(const std::string& id) = 0;
  virtual std::vector<std::string> GetVolumeNodes(const VolumePtr& vol,
                                                  core::NodeStatus status) = 0;
  virtual std::string GetVolumePreferredNode(const VolumePtr& vol, core::NodeStatus status) = 0;
  virtual std::vector<TpgState> GetVolumeTPGs(const VolumePtr& vol) = 0;
  virtual std::vector<VolumePtr> GetVolumesFailed() = 0;
  virtual std::vector<VolumePtr> GetVolumesInTransition() = 0;
  virtual std::vector<VolumePtr> GetVolumesMisassigned(core::NodeStatus status) = 0;
  virtual std::vector<VolumePtr> GetVolumesUnassigned() = 0;
  virtual base::Error KVStorePut(core::KVer& record) = 0;
  // The shared side of the agent's lock, held by an assignment task across its calls. The
  // interface names no lock: the analysis checks these on the agent itself, not through here.
  virtual void RLock() = 0;
  virtual void RUnlock() = 0;
  // A copy for readers outside the tasks: ErrBusy while in transition, ErrNotExist when unknown.
  virtual base::Result<core::Volume> ReadVolume(const std::string& id) = 0;
  virtual void SetAO(const VolumePtr& vol, const std::string& node_id) = 0;
  virtual base::Error Start(core::Engine* eng) = 0;
  // Closes the period's event channel: a responder waiting to hand an event to an event loop that
  // has ended drops it and releases the agent's lock, which a running task may be waiting for.
  virtual void CloseEvents() = 0;
  virtual void Stop() = 0;
  virtual void VolumesUpdateOffline() = 0;
};

class kvAgent : public kvaAPI {
 public:
  // metrics: the manager's record (stats() when null). Not owned; both outlive the agent.
  kvAgent(core::Engine* eng, balancer::Registry& reg,
          std::unique_ptr<watcher::WatcherBaseInterface> watcher, Metrics* metrics = nullptr);
  ~kvAgent() override;
  kvAgent(const kvAgent&) = delete;
  kvAgent& operator=(const kvAgent&) = delete;

  std::shared_ptr<KVEventChan> Channel() override;
  void ClearAO(const VolumePtr& vol) override;
  base::Error CommitStates(std::span<const VolumePtr> vols) override;
  base::Error CommitStates() { return CommitStates(std::span<const VolumePtr>()); }
  VolumePtr GetVolume(const std::string& id) override;
  std::vector<std::string> GetVolumeNodes(const VolumePtr& vol, core::NodeStatus status) override;
  std::string GetVolumePreferredNode(const VolumePtr& vol, core::NodeStatus status) override;
  std::vector<TpgState> GetVolumeTPGs(const VolumePtr& vol) override;
  std::vector<VolumePtr> GetVolumesFailed() override;
  std::vector<VolumePtr> GetVolumesInTransition() override;
  std::vector<VolumePtr> GetVolumesMisassigned(core::NodeStatus status) override;
  std::vector<VolumePtr> GetVolumesUnassigned() override;
  base::Error KVStorePut(core::KVer& record) override;
  void RLock() override ORV_ACQUIRE_SHARED(mu_) { mu_.ReaderLock(); }
  void RUnlock() override ORV_RELEASE_SHARED(mu_) { mu_.ReaderUnlock(); }
  base::Result<core::Volume> ReadVolume(const std::string& id) override;
  void SetAO(const VolumePtr& vol, const std::string& node_id) override;
  base::Error Start(core::Engine* eng) override;
  void CloseEvents() override;
  void Stop() override;
  void VolumesUpdateOffline() override;

  // The write side, taken by the responder.
  void Lock() ORV_ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() ORV_RELEASE(mu_) { mu_.Unlock(); }

  // The responder's work on one watch response (exposed for tests that feed responses).
  void Respond(const kvstore::WatchResponse& resp);

  // The group object of an id, or null (under the agent's lock).
  std::shared_ptr<core::TargetGroup> GetTG(const std::string& id);

 private:
  using KeyHandler = void (kvAgent::*)(const kvstore::KV& kv, bool deleted);
  // The handler of a kind of key; null for the kinds the agent does not follow (reservations it
  // reads at the load only).
  static KeyHandler HandlerOf(core::KeyType type);
  // One record of the first load or of a watch response, under the exclusive lock.
  void OnTargetGroup(const kvstore::KV& kv, bool deleted);
  void OnNode(const kvstore::KV& kv, bool deleted);
  void OnLun(const kvstore::KV& kv, bool deleted);
  void OnNodeTTL(const kvstore::KV& kv, bool deleted);
  void OnNodeInfo(const kvstore::KV& kv, bool deleted);
  void OnVolume(const kvstore::KV& kv, bool deleted);
  void OnReservation(const kvstore::KV& kv);
  void ApplyNode(core::TargetGroup& tg, std::unique_ptr<core::Node> node);
  void AddVolume(const core::Volume& record);
  // Takes over a record another program wrote; true when it left an implicitly managed volume
  // without an active/optimized path.
  bool AdoptVolume(Volume& entry, const core::Volume& record);
  void DelVolume(const std::string& id);
  void Send(KVEvent ev);

  base::Result<core::Node*> findNode(const std::string& tg_id, int64_t tpg_id);
  std::string tryNodeId(const std::string& tg_id, int64_t tpg_id);
  std::string nodeId(const std::string& tg_id, int64_t tpg_id);
  bool nodeEnabled(const std::string& tg_id, int64_t tpg_id);
  core::AluaAccessState secondaryState(const std::string& tg_id);
  void setStateTpg(const std::string& node_id, Volume& vol, const std::string& tpg_name,
                   core::AluaAccessState state);
  void updateOffline(Volume& vol);
  std::vector<VolumePtr> filterRunning(const std::vector<std::string>& ids);
  base::Error WriteCopies(std::vector<core::Volume>& copies, const std::vector<Volume*>& owners);

  // Constant after construction.
  core::Engine* eng_;
  balancer::Registry& reg_;
  const std::unique_ptr<watcher::WatcherBaseInterface> watcher_;
  Metrics& metrics_;

  base::SharedMutex mu_;  // the agent's lock

  // The event channel of the current period; replaced by Start, closed by Stop and Start.
  base::Mutex ch_mu_;
  std::shared_ptr<KVEventChan> eventch_ ORV_GUARDED_BY(ch_mu_);

  // Written under the exclusive side of mu_, read under the shared one (the tasks take it
  // through kvaAPI::RLock, out of the analysis' sight).
  std::map<std::string, std::shared_ptr<core::TargetGroup>> TGs;
  // Under the exclusive side of mu_: the volume of every LUN record, for a re-read's deletion.
  LunVolumes luns_;

  base::Mutex VolMutex ORV_ACQUIRED_AFTER(mu_);
  std::map<std::string, VolumePtr> volumes ORV_GUARDED_BY(VolMutex);
};

// The agent's watch of "/tcm": a prefix watcher whose store watch keeps keys and generations only.
// The agent decodes every record it is handed and keeps what it needs; the store's values would be
// a second copy of "/tcm" (7.9 MB at 4,000 volumes on 8 nodes). A deletion found by a re-read then
// comes without the key's last value: the handlers take what they need from the key and from what
// the agent holds.
std::unique_ptr<watcher::WatcherBaseInterface> KeysOnlyWatcher();

// The agent over an engine and the registry, with a fresh prefix watcher.
std::unique_ptr<kvAgent> newKvAgentWithWatcher(core::Engine* eng, balancer::Registry& reg,
                                               std::unique_ptr<watcher::WatcherBaseInterface> w,
                                               Metrics* metrics = nullptr);

}  // namespace manager
