#include "pkg/monitor/root_watcher.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "base/mutex.h"
#include "base/test_hook.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/monitor/group_watcher.h"
#include "pkg/monitor/node_info_watcher.h"
#include "pkg/monitor/volume_watcher.h"
#include "pkg/state/state.h"
#include "pkg/watcher/fanout.h"
#include "pkg/watcher/pool.h"

namespace monitor {

// The children are made, started and stopped from the parent's task or the root's watch task,
// never both at once: Start starts the watch last and Stop closes it first.
class RootWatcher::Impl {
 public:
  Impl(core::Engine* eng, state::State* st, std::string node_id, WatcherOptions options)
      : eng_(eng),
        state_(st),
        node_id_(std::move(node_id)),
        own_volumes_(options.volumes
                         ? nullptr
                         : std::make_unique<VolumeHub>(
                               eng, VolumeHubOptions{.watch = {.clock = options.clock}})),
        own_workers_(options.fanout
                         ? nullptr
                         : std::make_unique<watcher::WorkPool>("watchers", kWatcherWorkers)),
        own_fanout_(
            options.fanout
                ? nullptr
                : std::make_unique<watcher::Fanout>(
                      *own_workers_,
                      std::vector<std::string>{std::string(core::TargetGroupsPrefix),
                                               std::string(core::NodeInfoPrefix)},
                      [eng](const std::string& prefix) { return eng->ReadPrefix(prefix); })),
        options_(WithOwn(options, own_volumes_.get(), own_fanout_.get())),
        retry_strand_(options_.fanout->pool()) {}

  static WatcherOptions WithOwn(WatcherOptions o, VolumeHub* volumes, watcher::Fanout* fanout) {
    if (!o.volumes) o.volumes = volumes;
    if (!o.fanout) o.fanout = fanout;
    return o;
  }

  void addTargetGroupWatcher(std::unique_ptr<core::TargetGroup> group) ORV_REQUIRES(mu_) {
    const std::string id = group->Id;
    if (tg_watchers_.count(id)) return;
    core::Log().Infof("RootWatcher: add TG(%s) watcher", id);
    if (!group->FindNodeById(node_id_)) {
      core::Log().Infof("Skip TG(%s)", id);
      return;
    }
    auto w =
        std::make_unique<TargetGroupWatcher>(eng_, state_, node_id_, std::move(group), options_);
    if (auto err = w->Init()) {
      core::Log().Errorf("Root Watcher: Failed to init TG watcher: %v", err);
      // Held by the state at the monitor's start: kept, started and retried with the others.
      if (!w->Held()) {
        // A store that did not answer owes the group a read; records that do not decode wait
        // for their next change.
        if (w->ReadAgain()) owe(unmade_, id);
        return;
      }
    }
    tg_watchers_[id] = std::move(w);
  }

  base::Error startTargetGroupWatcher(const std::string& id) ORV_REQUIRES(mu_) {
    auto it = tg_watchers_.find(id);
    if (it == tg_watchers_.end()) return nullptr;
    core::Log().Infof("RootWatcher: start TG(%s) watcher", id);
    return it->second->Start();
  }

  void stopTargetGroupWatcher(const std::string& id) ORV_REQUIRES(mu_) {
    auto it = tg_watchers_.find(id);
    if (it == tg_watchers_.end()) return;
    core::Log().Infof("RootWatcher: stop TG(%s) watcher", id);
    it->second->Stop();
    tg_watchers_.erase(it);
  }

  // Reads the group after a change of its records and follows its running flag. A failed read
  // (other than the group gone) keeps the id for the next change set or tick, so that a group
  // set running is not left unserved, nor one stopped left applied.
  void followGroup(const std::string& id) ORV_REQUIRES(mu_) {
    unmade_.erase(id);  // owed again when its watcher fails again
    auto [group, err] = core::KVIO(eng_).GetTargetGroup(id);
    if (err) {
      if (core::IsNotExist(err)) {
        unread_.erase(id);
        return;
      }
      core::Log().Errorf("RootWatcher: failed to read TG(%s), retrying: %v", id, err);
      owe(unread_, id);
      return;
    }
    unread_.erase(id);
    if (group->Running) {
      addTargetGroupWatcher(std::move(group));
      base::IgnoreError(startTargetGroupWatcher(id));  // retried at the next change
    } else {
      stopTargetGroupWatcher(id);
    }
  }

  // made: also the groups whose watcher failed to read (not at a change set: the failure's
  // report in the group's node record is one).
  void retryUnread(bool made) ORV_REQUIRES(mu_) {
    std::set<std::string> ids = unread_;
    if (made) ids.insert(unmade_.begin(), unmade_.end());
    for (const auto& id : ids) followGroup(id);
    const std::set<std::string> nodes = unread_nodes_;
    for (const auto& id : nodes) {
      unread_nodes_.erase(id);
      core::NodeInfo info;
      info.NodeId = id;
      addNodeInfoWatcher(info);
      if (started_) startNodeInfoWatcher(id);
    }
    settle();
  }

  // A read that failed is done again: at the next change set (but a group's watcher's, see
  // retryUnread), the monitor's tick, or after a pause that grows while reads keep failing,
  // whichever comes first.
  void owe(std::set<std::string>& unread, const std::string& id) ORV_REQUIRES(mu_) {
    unread.insert(id);
    armRetry();
  }

  // Every read owed held, however (a retry, a change set, the tick): the next one that fails
  // starts from the first pause.
  void settle() ORV_REQUIRES(mu_) {
    if (owing()) return;
    retry_pauses_.Reset();
    if (retry_timer_) retry_timer_->Stop();
    retry_armed_ = false;
  }

  bool owing() const ORV_REQUIRES(mu_) {
    return !unread_.empty() || !unmade_.empty() || !unread_nodes_.empty();
  }

  void armRetry() ORV_REQUIRES(mu_) {
    if (!started_ || stopped_ || retry_armed_ || !owing()) return;
    retry_armed_ = true;
    auto fire = [this, gate = retry_gate_] {
      // On the clock's thread, which must not wait: the reads run on a strand of the workers.
      base::MutexLock lock(gate->mu);
      if (gate->closed) return;
      retry_strand_.Post([this] {
        base::MutexLock lock(mu_);
        retry_armed_ = false;
        if (stopped_) return;
        retryUnread(/*made=*/true);
        armRetry();
      });
    };
    retry_timer_ = options_.clock->AfterFunc(retry_pauses_.Next(), std::move(fire));
  }

  // No retry runs or starts once it returns. Not under mu_: a running retry takes it.
  void endRetries() ORV_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
    }
    {
      base::MutexLock lock(retry_gate_->mu);
      retry_gate_->closed = true;
    }
    std::unique_ptr<base::Timer> timer;
    {
      base::MutexLock lock(mu_);
      timer = std::move(retry_timer_);
    }
    if (timer) timer->Stop();
    retry_strand_.Close();
  }

  void addNodeInfoWatcher(const core::NodeInfo& info) ORV_REQUIRES(mu_) {
    const std::string id = info.NodeId;
    if (ni_watchers_.count(id)) return;
    core::Log().Infof("RootWatcher: add Node(%s) watcher", id);
    auto w = std::make_unique<NodeInfoWatcher>(eng_, state_, id, *options_.fanout);
    if (auto err = w->Init()) {
      core::Log().Errorf("Root Watcher: Failed to init node watcher: %v", err);
      // A record deleted meanwhile is the root's to follow; a failed read is owed.
      if (!core::IsNotExist(err)) owe(unread_nodes_, id);
      return;
    }
    ni_watchers_[id] = std::move(w);
  }

  void startNodeInfoWatcher(const std::string& id) ORV_REQUIRES(mu_) {
    auto it = ni_watchers_.find(id);
    if (it == ni_watchers_.end()) return;
    core::Log().Infof("RootWatcher: start Node(%s) watcher", id);
    base::IgnoreError(it->second->Start());  // never fails
  }

  void stopNodeInfoWatcher(const std::string& id) ORV_REQUIRES(mu_) {
    unread_nodes_.erase(id);
    auto it = ni_watchers_.find(id);
    if (it == ni_watchers_.end()) return;
    core::Log().Infof("RootWatcher: stop Node(%s) watcher", id);
    it->second->Stop();
    ni_watchers_.erase(it);
  }

  core::Engine* const eng_;
  state::State* const state_;
  const std::string node_id_;
  // The volume watchers' watch and pool when the caller gave none; outlives the children.
  const std::unique_ptr<VolumeHub> own_volumes_;
  // The other children's share of the root's watch and its workers, likewise.
  const std::unique_ptr<watcher::WorkPool> own_workers_;
  const std::unique_ptr<watcher::Fanout> own_fanout_;
  const WatcherOptions options_;
  // Held by whoever changes the children (the parent's task or the watch task) and by the
  // tests' lookups.
  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<TargetGroupWatcher>> tg_watchers_ ORV_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<NodeInfoWatcher>> ni_watchers_ ORV_GUARDED_BY(mu_);
  // Groups whose read after a change failed, and those whose watcher's read failed.
  std::set<std::string> unread_ ORV_GUARDED_BY(mu_);
  std::set<std::string> unmade_ ORV_GUARDED_BY(mu_);
  // Nodes whose information watcher's read failed.
  std::set<std::string> unread_nodes_ ORV_GUARDED_BY(mu_);
  // Start ran (the children it starts are started), Stop began.
  bool started_ ORV_GUARDED_BY(mu_) = false;
  bool stopped_ ORV_GUARDED_BY(mu_) = false;
  // The retry of the reads owed: a timer of the clock that queues them on a strand of the
  // workers, so that a waiting retry holds no thread.
  struct RetryGate {
    base::Mutex mu;
    // Set by Stop: a timer that fires afterwards does nothing.
    bool closed ORV_GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<RetryGate> retry_gate_ = std::make_shared<RetryGate>();
  bool retry_armed_ ORV_GUARDED_BY(mu_) = false;
  base::Backoff retry_pauses_ ORV_GUARDED_BY(mu_);
  std::unique_ptr<base::Timer> retry_timer_ ORV_GUARDED_BY(mu_);
  watcher::Strand retry_strand_;
  watcher::WatcherBase base_;
};

RootWatcher::RootWatcher(core::Engine* eng, state::State* st, std::string node_id,
                         WatcherOptions options)
    : impl_(std::make_unique<Impl>(eng, st, std::move(node_id), options)) {
  // Everything but the volume records, which the volume hub's own watch holds: the root and its
  // children read groups and node records only, and at 4,000 volumes a second copy of the
  // records was 10 MB. Every other key under "/tcm" sorts before them.
  impl_->base_.End = std::string(core::VolumesPrefix);
  // Nor values: each child reads its own records when it starts, and keeps what it decoded. A
  // watch that kept them was every group's LUN records (10 MB at 4,000 volumes on 8 nodes).
  impl_->base_.KeysOnly = true;
  impl_->base_.InitBase(eng, std::string(core::TcmPrefix), [this](const kvstore::WatchResponse& r) {
    // First, so that a child made for this change set starts after it.
    impl_->options_.fanout->Dispatch(r);
    ORV_TEST_HOOK("monitor.root.dispatched");
    OnChange(r);
  });
}

RootWatcher::~RootWatcher() {
  impl_->base_.Close();
  impl_->endRetries();
}

base::Error RootWatcher::Init() {
  Impl& m = *impl_;
  core::Log().Infof("Init root watcher: %s", m.base_.Key);
  // Before the groups, whose volume watchers start from it.
  if (auto verr = m.options_.volumes->Start()) return verr;
  auto [kvs, err] = m.base_.Get();
  if (err) return err;
  m.options_.fanout->Begin(kvs);
  std::vector<std::string> ids;
  for (const auto& kv : kvs) {
    if (core::GetKeyType(*kv) == core::TargetGroupKey) {
      ids.push_back(core::GetTargetGroupIdFromKey(kv->Key));
    }
  }
  base::MutexLock lock(m.mu_);
  // One group decoded at a time: its watcher decodes it again from its own records for the
  // state, and every group decoded here at once was a second copy of all their LUNs (every
  // node's) for the whole start.
  for (const auto& id : ids) {
    auto g = BuildGroup(GroupPairs(kvs, id));
    if (g && g->Running) m.addTargetGroupWatcher(std::move(g));
  }
  for (const auto& info : core::Keys2Nodes(kvs)) m.addNodeInfoWatcher(*info);
  return nullptr;
}

base::Error RootWatcher::Start() {
  Impl& m = *impl_;
  core::Log().Infof("Start watching tcm root");
  base::MutexLock lock(m.mu_);
  m.started_ = true;
  m.armRetry();  // reads that failed in Init
  for (const auto& [id, w] : m.ni_watchers_) m.startNodeInfoWatcher(id);
  for (const auto& [id, w] : m.tg_watchers_) {
    if (auto err = m.startTargetGroupWatcher(id)) {
      // Reported "failed" in its node record by its Start; the others still start.
      core::Log().Errorf("RootWatcher: TG(%s) failed to start, retrying it later: %v", id, err);
      w->ResumeAfterFailedStart();
    }
  }
  m.base_.Watch();
  return nullptr;
}

void RootWatcher::Stop() {
  Impl& m = *impl_;
  core::Log().Infof("Stopping root watcher");
  m.base_.Close();
  m.endRetries();
  base::MutexLock lock(m.mu_);
  while (!m.tg_watchers_.empty()) m.stopTargetGroupWatcher(m.tg_watchers_.begin()->first);
  while (!m.ni_watchers_.empty()) m.stopNodeInfoWatcher(m.ni_watchers_.begin()->first);
  if (m.own_volumes_) m.own_volumes_->Stop();
}

void RootWatcher::OnChange(const kvstore::WatchResponse& resp) {
  Impl& m = *impl_;
  core::Log().Debugf("RootWatcher resp: StorageGeneration=%d", resp.StorageGeneration);
  base::MutexLock lock(m.mu_);
  m.retryUnread(/*made=*/false);
  // Groups read since their last stop in this set: a read already shows every later record of
  // the set, and a set of many attaches would otherwise read the whole group once per record.
  std::set<std::string> read;
  for (const auto& kv : resp.KVs) {
    const bool deleted = (kv->Flags & kvstore::Deleted) != 0;
    switch (core::KeyType type = core::GetKeyType(*kv)) {
      case core::TargetGroupKey:
      case core::InitiatorKey:
      case core::TargetKey:
      case core::LunKey: {
        const std::string id = core::GetTargetGroupIdFromKey(kv->Key);
        if (type == core::TargetGroupKey && deleted) {
          m.stopTargetGroupWatcher(id);
          read.erase(id);
          break;
        }
        if (read.count(id)) break;
        m.followGroup(id);
        if (!m.unread_.count(id)) read.insert(id);
        break;
      }
      case core::NodeKey:
        if (deleted) {
          const std::string id = core::GetTargetGroupIdFromKey(kv->Key);
          m.stopTargetGroupWatcher(id);
          read.erase(id);
        }
        break;
      case core::NodeInfoKey: {
        const std::string id = core::GetNodeIdFromKey(kv->Key);
        if (deleted) {
          m.stopNodeInfoWatcher(id);
          break;
        }
        auto info = core::RestoreNodeInfo(*kv);
        m.addNodeInfoWatcher(*info);
        m.startNodeInfoWatcher(info->NodeId);
        break;
      }
      default:
        break;
    }
  }
  m.settle();
}

void RootWatcher::RetryUnread() {
  Impl& m = *impl_;
  base::MutexLock lock(m.mu_);
  if (!m.base_.IsRunning()) return;  // stopped: no child is made again
  m.retryUnread(/*made=*/true);
}

TargetGroupWatcher* RootWatcher::GroupWatcher(const std::string& group_id) const {
  base::MutexLock lock(impl_->mu_);
  auto it = impl_->tg_watchers_.find(group_id);
  return it == impl_->tg_watchers_.end() ? nullptr : it->second.get();
}

bool RootWatcher::HasNodeInfoWatcher(const std::string& node_id) const {
  base::MutexLock lock(impl_->mu_);
  return impl_->ni_watchers_.count(node_id) != 0;
}

watcher::Fanout& RootWatcher::fanout() const { return *impl_->options_.fanout; }

std::unique_ptr<RootWatcher> NewRootWatcher(core::Engine* eng, state::State* st,
                                            std::string node_id, WatcherOptions options) {
  return std::make_unique<RootWatcher>(eng, st, std::move(node_id), options);
}

}  // namespace monitor
