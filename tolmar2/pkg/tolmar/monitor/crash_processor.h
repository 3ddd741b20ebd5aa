// Debounce and lockout of crash notices: nodes that went away are reported in batches once a
// whole grace period passed without an accepted change; too many at once lock the reporting
// out, first softly, then, after the soft lockout period, hard until every node was deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/event.h"
#include "base/log.h"
#include "base/task.h"
#include "tolmar2/pkg/logging/logging.h"
#include "tolmar2/pkg/tolmar/proto/lockout.h"

namespace tolmar2::tolmar::monitor {

// Added, not yet reported.
inline constexpr char kCrashedNodeOk[] = "ok";
// Reported in a batch, not yet deleted.
inline constexpr char kCrashedNodePending[] = "pending";

struct CrashedNodeState {
  std::string Status;
  std::string ClientId;
  bool operator==(const CrashedNodeState&) const = default;
};

// Node id to state.
using CrashedNodes = std::map<std::string, CrashedNodeState>;

struct CrashEvent {
  std::string NodeId;
  std::string ClientId;
  // {node client}, as log fields show it.
  std::string ToString() const { return "{" + NodeId + " " + ClientId + "}"; }
  bool operator==(const CrashEvent&) const = default;
};

using CrashBatch = std::vector<CrashEvent>;

enum crashProcAction : int64_t {
  crashedNodeAdd = 0,
  crashedNodeDel = 1,
  crashedNodeDelForce = 2,
};

struct crashProcCommand {
  crashProcAction action = crashedNodeAdd;
  std::string nodeId;
  std::string clientId;
};

inline constexpr std::chrono::nanoseconds kDefaultGracePeriod{3'333'333'333};
inline constexpr unsigned kDefaultLockoutThreshold = 3;
inline constexpr std::chrono::nanoseconds kDefaultSoftLockoutPeriod = std::chrono::seconds(60);

class CrashProcessor {
 public:
  // The system clock when clock is null. The clock must outlive the processor.
  explicit CrashProcessor(base::Clock* clock = nullptr);
  // Ends the processor's task (as Stop) and waits for it.
  ~CrashProcessor();
  CrashProcessor(const CrashProcessor&) = delete;
  CrashProcessor& operator=(const CrashProcessor&) = delete;

  // Before Start. The processor takes the table over; the caller keeps no share of it, so that
  // only the processor's task ever touches it.
  CrashProcessor& InitialState(const proto::LockoutState& state);
  CrashProcessor& InitialNodes(CrashedNodes nodes);

  // Any time; a new value takes effect the next time a timer starts or the grace timer expires.
  void SetGracePeriod(std::chrono::nanoseconds d);
  void SetLockoutThreshold(unsigned threshold);
  void SetSoftLockoutPeriod(std::chrono::nanoseconds d);

  // Sets up the initial state and starts the task; always succeeds. The task does not watch
  // ctx: only Stop (or destruction) ends it. A processor starts once.
  base::Error Start(const logging::Context& ctx);
  // Closes the done signal; idempotent.
  void Stop();

  // Each waits until the command fits into the command queue (capacity 1) or the processor is
  // stopped; then it is dropped.
  void AddNode(const std::string& node_id, const std::string& client_id);
  void DeleteNode(const std::string& node_id, const std::string& client_id);
  void DeleteNodeForcefully(const std::string& node_id);
  // Returns once every command sent before it was handled by the task (or the processor is
  // stopped), so that a driver can order its own actions after theirs. Needs a running task.
  void Flush();

  // Capacity 0. Batches and statuses come in the order they were produced.
  base::Chan<CrashBatch>& Crash() { return eventch_; }
  base::Chan<proto::LockoutType>& Status() { return statuschan_; }

 private:
  void Run();
  void Handle(const crashProcCommand& cmd);
  void OnGraceExpired();
  void OnSoftLockoutExpired();
  void RestartGraceTimer();
  void StartSoftLockoutTimer();
  void StopSoftLockoutTimer();
  void SendBatch();
  void SendStatus(const proto::LockoutType& status);
  void SendCommand(crashProcCommand cmd);
  proto::LockoutType LockoutStatus() const;

  std::mutex mu_;  // guards the three settings
  std::chrono::nanoseconds gracePeriod_ = kDefaultGracePeriod;
  unsigned lockoutThreshold_ = kDefaultLockoutThreshold;
  std::chrono::nanoseconds softLockoutPeriod_ = kDefaultSoftLockoutPeriod;

  CrashedNodes nodes_;
  base::Chan<CrashBatch> eventch_{0};
  base::Chan<proto::LockoutType> statuschan_{0};
  std::unique_ptr<base::Timer> graceTimer_;
  std::unique_ptr<base::Timer> softLockoutTimer_;
  bool hardLockout_ = false;
  std::optional<proto::LockoutState> initialLockout_;
  base::Event donech_;
  base::Chan<crashProcCommand> cmdch_{1};
  base::Entry log_;
  base::Clock* clock_;
  base::Task task_;
  bool started_ = false;
};

std::unique_ptr<CrashProcessor> NewCrashProcessor();
// The system clock when clock is null.
std::unique_ptr<CrashProcessor> NewCrashProcessorWithClock(base::Clock* clock);

}  // namespace tolmar2::tolmar::monitor
