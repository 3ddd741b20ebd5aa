// The storage cluster's membership read from the metadata servers' status keys, and the
// master-change delay that hides a new local mastership for a grace period.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::keyvalue::backend::orvane_kv {

// Cluster error codes after which the store connection has to be re-established.
bool IsRestartCode(uint32_t code);
// A cluster error with a restart code becomes a keyvalue Error with the restart flag; anything
// else is returned unchanged.
base::Error ClassifyError(const base::Error& err);

// Status of one metadata server.
struct mdsStatus {
  uint64_t Id = 0;
  std::string HostId;
  std::string Address;
  bool master = false;
};

// The status that key and value give, or none (the key is not a status key, or the value does
// not decode; the latter is logged).
std::optional<mdsStatus> getMdsStatus(const std::string& key, const std::string& value);

// Reads the status keys directly.
class membership : public keyvalue::Membership {
 public:
  explicit membership(std::shared_ptr<keyvalue::KV> kv) : kv_(std::move(kv)) {}
  base::Result<std::string> GetMaster(const logging::Context& ctx) override;
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context& ctx) override;

 private:
  std::shared_ptr<keyvalue::KV> kv_;
};

struct masterChangeDelayOptions {
  base::Clock* clock = &base::SystemClock();
  // Pause before a new watch of the status keys after the previous one failed.
  std::chrono::nanoseconds restartDelay = std::chrono::seconds(1);
};

// Wraps a membership: after the mastership moved to the local node, the previous master goes on
// being presented as leader for the grace period. A loss of the mastership is shown at once.
class masterChangeDelay : public keyvalue::Membership,
                          public std::enable_shared_from_this<masterChangeDelay> {
 public:
  masterChangeDelay(std::shared_ptr<keyvalue::KV> kv, std::string nodeId,
                    std::chrono::nanoseconds gracePeriod, masterChangeDelayOptions options = {});
  ~masterChangeDelay() override;

  // Returns once the first snapshot is cached and the delay's task runs.
  base::Error start(const logging::Context& ctx);
  // Ends the delay's scope and waits for its task.
  void Close();

  base::Result<std::string> GetMaster(const logging::Context& ctx) override;
  // A subscriber, not yet subscribed.
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context& ctx) override;

 private:
  class subscriber;
  friend class subscriber;

  void Run(const base::Context& ctx);
  void OnSnapshot(MemberEvent e);
  bool Restart(const base::Context& ctx);
  // With mu_ held.
  MemberEvent adjustEvent(MemberEvent e);
  void deliverAll(const MemberEvent& e);
  void Subscribe(const std::shared_ptr<subscriber>& s);
  void Unsubscribe(const subscriber* s);

  membership m_;
  std::shared_ptr<keyvalue::MemberWatcher> w_;
  std::string nodeId_;
  std::chrono::nanoseconds gracePeriod_;
  masterChangeDelayOptions options_;
  logging::Context ctx_;
  base::CancelFunc cancel_;
  base::Task task_;
  base::Entry log_;

  std::mutex mu_;  // the grace lock
  std::unique_ptr<base::Timer> masterTimer_;
  std::optional<Member> reportedMaster_;
  MemberEvent cache_;
  // Keeps epochs growing across a restarted watch, whose own count starts again.
  int64_t epoch_offset_ = 0;
  bool restarted_ = false;

  std::mutex watchersLock_;
  std::vector<std::shared_ptr<subscriber>> watchers_;
};

}  // namespace tolmar2::keyvalue::backend::orvane_kv
