// Follows one volume's record and applies its access states, size and limits to the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "kvstore/kvstore.h"
#include "pkg/core/volume.h"
#include "pkg/watcher/watcher.h"

namespace core {
class Engine;
}
namespace state {
class State;
}
namespace volmgr {
class VolumeMgr;
}

namespace monitor {

class VolumeWatcher : public watcher::Watcher {
 public:
  // An empty id is a Bug.
  VolumeWatcher(core::Engine* eng, state::State* st, std::string volume_id);

  // NotExist (12) without a record; an error for a record that does not decode.
  base::Error Init() override;
  // Applies the record read at Init once (the kernel may hold an older one from before the
  // monitor started), then watches. A second Start does nothing.
  base::Error Start() override;
  void Stop() override;

  // The watch task's handling of one change set; public for the tests.
  void OnChange(const kvstore::WatchResponse& resp) ORV_EXCLUDES(apply_mu_);

  // After the group's apply loaded the volume from a record of this generation: applies a newer
  // record that the watch handed over before the volume was loaded. Any task.
  void ApplyWaiting(uint64_t loaded_generation) ORV_EXCLUDES(apply_mu_);

  // A copy of the record last applied in full; after Init.
  core::Volume Kept() const ORV_EXCLUDES(apply_mu_);

 private:
  // Under the volume's lock: states, then a larger size, then changed limits. first: the
  // record read at Init, applied over whatever the kernel held. A volume not loaded yet keeps
  // the record waiting.
  void Apply(std::unique_ptr<core::Volume> next, bool first) ORV_REQUIRES(apply_mu_);
  void clearWaiting() ORV_REQUIRES(apply_mu_);
  // The record of a watched pair; a record that does not decode is an error, logged.
  base::Result<std::unique_ptr<core::Volume>> Decode(const kvstore::KV& kv) const;

  state::State* state_;
  volmgr::VolumeMgr* vm_ = nullptr;
  std::string prefix_;
  bool started_ = false;
  // Held across an apply: the watch task's and the group's must not cross, or an older record
  // could land after a newer one.
  mutable base::Mutex apply_mu_;
  std::unique_ptr<core::Volume> vol_ ORV_GUARDED_BY(apply_mu_);
  // The newest record that found the volume not loaded (a group's apply that read the store
  // before the record was written may be loading the volume from an older one).
  std::unique_ptr<core::Volume> waiting_ ORV_GUARDED_BY(apply_mu_);
  // The waiting record (or one it replaced) is the one read at Init.
  bool waiting_first_ ORV_GUARDED_BY(apply_mu_) = false;
  // Set with waiting_: the group's check after every apply waits for no running switch.
  std::atomic<bool> has_waiting_{false};
  // Last: destroyed first, it closes the watch while the members its task uses still live.
  watcher::WatcherBase base_;
};

}  // namespace monitor
