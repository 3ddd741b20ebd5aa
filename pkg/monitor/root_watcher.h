// Follows the whole "/tcm" tree for the monitor: one group watcher for every started group that
// holds this node, one node-information watcher for every node-information record.
//
//   auto w = monitor::NewRootWatcher(eng, st, node_id);
//   if (auto err = w->Init()) ...    // before State::Start: hands the groups and volumes in
//   st->Start();
//   if (auto err = w->Start()) ...   // after it: the watches run
//   ...
//   w->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "kvstore/kvstore.h"
#include "pkg/watcher/watcher.h"

namespace core {
class Engine;
}
namespace state {
class State;
}

namespace watcher {
class Fanout;
}

namespace monitor {

class TargetGroupWatcher;
class VolumeHub;

// What the watchers of one root share. The defaults are the node's; tests pass a fake clock.
struct WatcherOptions {
  base::Clock* clock = &base::SystemClock();
  // The wait before a failed group is synced again.
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(60);
  // The volume watchers' shared watch and pool; the root makes its own when null. Not owned.
  VolumeHub* volumes = nullptr;
  // The group and node-information watchers' share of the root's watch; the root's own, with its
  // workers, when null. Not owned.
  watcher::Fanout* fanout = nullptr;
};

// Workers of the root's fanout: the group and node-information watchers' responders. A group's
// apply holds the state's lock, so more would mostly wait for it.
inline constexpr size_t kWatcherWorkers = 4;

class RootWatcher : public watcher::Watcher {
 public:
  // eng and st outlive the watcher. node_id: 16 lower-case hexadecimal digits.
  RootWatcher(core::Engine* eng, state::State* st, std::string node_id,
              WatcherOptions options = {});
  ~RootWatcher() override;
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;

  // The full read of "/tcm": makes and initialises the children, which hand their groups and
  // volumes to the state. A failed child is logged and dropped.
  base::Error Init() override;
  // Starts the children and then the root's own watch.
  base::Error Start() override;
  // Closes the root watch, then stops every child. Safe after a failed Init or Start.
  void Stop() override;

  // The watch task's handling of one change set; public for the tests.
  void OnChange(const kvstore::WatchResponse& resp);
  // Reads again the groups whose read after a change failed (each change set does too); a tick
  // of the monitor calls it.
  void RetryUnread();
  // The registered children, for the tests: null when none is registered for the id.
  TargetGroupWatcher* GroupWatcher(const std::string& group_id) const;
  bool HasNodeInfoWatcher(const std::string& node_id) const;
  // The children's share of the root's watch, for the tests.
  watcher::Fanout& fanout() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<RootWatcher> NewRootWatcher(core::Engine* eng, state::State* st,
                                            std::string node_id, WatcherOptions options = {});

}  // namespace monitor
