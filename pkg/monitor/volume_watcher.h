// Follows one volume's record and applies its access states, size and limits to the node.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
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

  // NotExist (12) without a record.
  base::Error Init() override;
  // Applies the record read at Init once (the kernel may hold an older one from before the
  // monitor started), then watches. A second Start does nothing.
  base::Error Start() override;
  void Stop() override;

  // The watch task's handling of one change set; public for the tests.
  void OnChange(const kvstore::WatchResponse& resp);

  // The record last applied in full. Watch task only, or while the watch does not run.
  const core::Volume* Kept() const { return vol_.get(); }

 private:
  // Under the volume's lock: states, then a larger size, then changed limits. first: the
  // record read at Init, applied over whatever the kernel held.
  void Apply(std::unique_ptr<core::Volume> next, bool first);

  state::State* state_;
  volmgr::VolumeMgr* vm_ = nullptr;
  std::string prefix_;
  std::unique_ptr<core::Volume> vol_;
  bool started_ = false;
  // Last: destroyed first, it closes the watch while the members its task uses still live.
  watcher::WatcherBase base_;
};

}  // namespace monitor
