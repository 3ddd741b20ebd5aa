// Follows the storage-cluster membership and reports changes of the local node's status and,
// while it leads, its endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "tolmar2/pkg/keyvalue/interface.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::tolmar::monitor {

struct LocalMemberEvent {
  keyvalue::MemberStatus Status = keyvalue::MemberStatusDown;
  std::string Endpoint;  // non-empty only for a leader
  bool operator==(const LocalMemberEvent&) const = default;
  // {status endpoint}, for log fields.
  std::string ToString() const;
};

class LocalStorageMonitor {
 public:
  explicit LocalStorageMonitor(std::shared_ptr<keyvalue::Interface> client);
  // Stops the task when it runs.
  ~LocalStorageMonitor();
  LocalStorageMonitor(const LocalStorageMonitor&) = delete;
  LocalStorageMonitor& operator=(const LocalStorageMonitor&) = delete;

  // Starts the member watcher (its Watch error is returned) and the task. A monitor starts once.
  base::Error Start(const logging::Context& ctx);
  // Cancels the monitor's scope and waits for its task; no-op when it never started.
  void Stop();

  // Capacity 1 each. After an error on Error() the monitor has ended itself.
  base::Chan<LocalMemberEvent>& Chan() { return *eventch_; }
  base::Chan<base::Error>& Error() { return *errorch_; }

 private:
  void Run(const base::Context& ctx);
  base::Error startMemberWatcher();
  void closeMemberWatcher();
  LocalMemberEvent Local(const keyvalue::MemberEvent& e);

  logging::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Chan<LocalMemberEvent>> eventch_;
  std::shared_ptr<base::Chan<base::Error>> errorch_;
  base::Entry log_;
  std::shared_ptr<keyvalue::Interface> client_;
  std::shared_ptr<keyvalue::MemberWatcher> memberWatcher_;
  base::Task task_;
  bool started_ = false;
};

std::unique_ptr<LocalStorageMonitor> NewStorageMonitor(std::shared_ptr<keyvalue::Interface> client);

}  // namespace tolmar2::tolmar::monitor
