// The HA library's crash-detection policy: node ids in, debounced batches of crashed (or, for
// an "up" policy, stable) nodes and lockout status changes out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "tolmar2/pkg/logging/logging.h"
#include "tolmar2/pkg/tolmar/proto/lockout.h"

namespace tolmar2::halib {

// "none", "soft" or "hard"; the same values as the stored lockout state.
using LockoutType = tolmar::proto::LockoutType;
using tolmar::proto::kLockoutHard;
using tolmar::proto::kLockoutNone;
using tolmar::proto::kLockoutSoft;

struct policyOps {
  LockoutType initialLockoutStatus;  // empty: none
  base::Clock* clock = nullptr;      // null: the system clock; must outlive the policy
};

using policyOp = std::function<void(policyOps&)>;

policyOp WithInitialLockoutStatus(LockoutType status);
// The clock of the policy's timers.
policyOp WithClock(base::Clock* clock);

// The user must keep reading Crash and Status while it adds and deletes nodes: both queues have
// capacity 0, and an unread one holds up the policy and then Add and Delete.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual void Add(const std::string& node_id) = 0;
  // Batches of node ids.
  virtual base::Chan<std::vector<std::string>>& Crash() = 0;
  virtual void Delete(const std::string& node_id) = 0;
  // Always succeeds. The end of ctx stops the policy as Stop does.
  virtual base::Error Start(const logging::Context& ctx) = 0;
  virtual base::Chan<LockoutType>& Status() = 0;
  // Once, after a successful Start; waits for the policy's forwarding task.
  virtual void Stop() = 0;
  // Returns once every Add and Delete made before it was handled (or the policy has stopped).
  // Only while the policy runs.
  virtual void Flush() = 0;
};

// A policy whose processor has the given settings; no timer runs and the status is "none"
// until the first node is added.
std::unique_ptr<Policy> NewPolicy(std::chrono::nanoseconds gracePeriod, unsigned lockoutThreshold,
                                  std::chrono::nanoseconds softLockoutPeriod,
                                  const std::vector<policyOp>& ops = {});

}  // namespace tolmar2::halib
