/*
 * Keeps the state's copy of one node's information record in step with the store. Init reads the
 * record and hands it over, Start begins the watch, and OnChange hands over each later version
 * that still exists. node_ is replaced before every hand-over, so that Stop can clear from the
 * state the record last given to it.
 */
#include "pkg/monitor/node_info_watcher.h"

#include <utility>

#include "pkg/core/errors.h"
#include "pkg/core/keys.h"
#include "pkg/core/log.h"
#include "pkg/state/state.h"

namespace monitor {

NodeInfoWatcher::NodeInfoWatcher(core::Engine* eng, state::State* st, std::string node_id,
                                 watcher::Fanout& fanout)
    : state_(st), node_id_(std::move(node_id)), base_(fanout) {
  core::BugOn(node_id_.empty(), "NodeId  is empty");
  prefix_ = std::string(core::NodeInfoPrefix) + node_id_;
  base_.InitBase(eng, prefix_, [this](const kvstore::WatchResponse& r) { OnChange(r); });
}

const kvstore::KV* NodeInfoWatcher::Own(const kvstore::KVList& kvs) const {
  for (const auto& kv : kvs) {
    if (kv->Key == prefix_) return kv.get();
  }
  return nullptr;
}

base::Error NodeInfoWatcher::Init() {
  core::Log().Infof("NodeInfo(%s): init", prefix_);
  auto [kvs, err] = base_.Get();
  if (err) {
    core::Log().Errorf("NodeInfo(%s): init failed: %v", prefix_, err);
    return err;
  }
  const kvstore::KV* own = Own(kvs);
  if (!own) {
    core::Log().Warningf("NodeInfo(%s): record is gone", prefix_);
    // node_ is still null on this path, so a later Stop clears nothing from the state.
    base_.Close();
    return core::ErrNotExist;
  }
  node_ = core::RestoreNodeInfo(*own);
  state_->SetNodeInfo(*node_);
  return nullptr;
}

base::Error NodeInfoWatcher::Start() {
  core::Log().Infof("NodeInfo(%s): Start watching", prefix_);
  base_.Watch();
  return nullptr;
}

void NodeInfoWatcher::OnChange(const kvstore::WatchResponse& resp) {
  core::Log().Debugf("NodeInfo(%s): watcher resp: StorageGeneration=%d", node_id_,
                     resp.StorageGeneration);
  const kvstore::KV* own = Own(resp.KVs);
  // A removal is the root's to follow (it stops this watcher); a deletion that the root's watch
  // found by reading again comes without the record.
  if (!own || (own->Flags & kvstore::Deleted)) return;
  node_ = core::RestoreNodeInfo(*own);
  state_->SetNodeInfo(*node_);
}

void NodeInfoWatcher::Stop() {
  core::Log().Infof("NodeInfo(%s): Stopping watching", prefix_);
  // Closed before the clearing, since a change handled after it would put the record back.
  base_.Close();
  // After a deletion node_ still holds the last version, because OnChange returns before touching
  // it, so the state's copy is cleared here.
  if (node_) state_->ClearNodeInfo(*node_);
}

}  // namespace monitor
