// Follows one node's information record and hands it to the state for the redirect proxies and
// the manager's address.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "kvstore/kvstore.h"
#include "pkg/core/node.h"
#include "pkg/watcher/fanout.h"

namespace core {
class Engine;
}
namespace state {
class State;
}

namespace monitor {

class NodeInfoWatcher : public watcher::Watcher {
 public:
  // An empty id is a Bug. The watch is the node's share of the root's (fanout).
  NodeInfoWatcher(core::Engine* eng, state::State* st, std::string node_id,
                  watcher::Fanout& fanout);

  // NotExist (12) when the record is gone.
  base::Error Init() override;
  base::Error Start() override;
  // Clears the kept record from the state.
  void Stop() override;

  // The handling of one change set, on the watcher's strand; public for the tests.
  void OnChange(const kvstore::WatchResponse& resp);

 private:
  // The prefix also matches every node id that begins with this one (the manager's reserved id
  // is a prefix of the ids of hosts below 16), so only the exact key is this watcher's.
  const kvstore::KV* Own(const kvstore::KVList& kvs) const;

  state::State* state_;
  std::string node_id_;
  std::string prefix_;
  std::unique_ptr<core::NodeInfo> node_;
  // Last: destroyed first, it closes the watch while the members its responder uses still live.
  watcher::FanoutWatcher base_;
};

}  // namespace monitor
