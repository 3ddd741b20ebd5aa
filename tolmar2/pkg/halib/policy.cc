/*
 * Adapts the monitor's crash processor to the HA library's policy interface. Node ids go straight
 * to the processor, and its crash batches and lockout changes come back through a forwarding task,
 * which reduces crash entries to node ids. Start launches the processor and then the forwarder
 * under one child context; when that ends, through Stop or through the caller, the forwarder
 * leaves its loop and stops the processor.
 */
#include "tolmar2/pkg/halib/policy.h"

#include <optional>
#include <utility>

#include "base/select.h"
#include "base/task.h"
#include "tolmar2/pkg/tolmar/monitor/crash_processor.h"

namespace tolmar2::halib {

namespace {

using tolmar::monitor::CrashBatch;

class policy : public Policy {
 public:
  policy(std::chrono::nanoseconds gracePeriod, unsigned lockoutThreshold,
         std::chrono::nanoseconds softLockoutPeriod, const std::vector<policyOp>& ops)
      : log_(logging::NewComponent("halib_policy", this)) {
    policyOps o;
    for (const auto& op : ops) op(o);
    crash_ = tolmar::monitor::NewCrashProcessorWithClock(o.clock);
    crash_->SetGracePeriod(gracePeriod);
    crash_->SetSoftLockoutPeriod(softLockoutPeriod);
    crash_->SetLockoutThreshold(lockoutThreshold);
    if (!o.initialLockoutStatus.empty()) {
      crash_->InitialState(tolmar::proto::LockoutState{o.initialLockoutStatus});
    }
  }

  ~policy() override {
    // The forwarding task uses the members, so it must have ended before they are destroyed.
    if (started_) Stop();
  }

  void Add(const std::string& node_id) override {
    log_.WithField("node_id", node_id).Debugf("add node");
    // The client id is always empty; Delete passes the same, so that the two refer to the same
    // entry.
    crash_->AddNode(node_id, "");
  }

  void Delete(const std::string& node_id) override {
    log_.WithField("node_id", node_id).Debugf("delete node");
    crash_->DeleteNode(node_id, "");
  }

  base::Chan<std::vector<std::string>>& Crash() override { return event_; }
  base::Chan<LockoutType>& Status() override { return status_; }

  base::Error Start(const logging::Context& ctx) override {
    logging::ComponentInitMsg(log_, ctx);
    if (started_) log_.Panicf("already started");
    auto [child, cancel] = logging::NewChildContext(ctx, log_);
    ctx_ = child;
    cancel_ = cancel;
    // On failure started_ stays false, so neither Stop nor the destructor waits for a task that
    // never ran.
    if (base::Error err = crash_->Start(ctx_)) {
      cancel_();
      return err;
    }
    started_ = true;
    log_.Debugf("start");
    task_.Start("halib_policy", [this] { Forward(); });
    return nullptr;
  }

  void Stop() override {
    if (!started_) return;
    // Cancel comes first, since Forward returns only once the context ends and Join would
    // otherwise wait for ever. If the caller's context ended instead, started_ is still true and
    // Stop still joins the task.
    cancel_();
    task_.Join();
    started_ = false;
  }

  void Flush() override { crash_->Flush(); }

 private:
  void Forward() {
    const base::Context& ctx = ctx_.Base();
    while (true) {
      // One pass receives from one queue, so at most one of the two is filled; both stay empty on
      // cancellation.
      std::optional<CrashBatch> batch;
      std::optional<LockoutType> status;
      base::Selected s =
          base::Select(ctx)
              .Recv(crash_->Crash(), [&](CrashBatch b) { batch = std::move(b); })
              .Recv(crash_->Status(), [&](LockoutType st) { status = std::move(st); })
              .Wait();
      if (s.cancelled) break;
      if (batch) {
        std::vector<std::string> ids;
        ids.reserve(batch->size());
        for (const auto& e : *batch) ids.push_back(e.NodeId);
        log_.WithField("crash_event", *batch).Debugf("receive crash event");
        // Waits for the user to read, and meanwhile nothing more is taken from the processor.
        // Passing ctx lets Stop break this wait; the unread batch is then dropped.
        if (event_.Send(std::move(ids), ctx) != base::ChanStatus::kOk) break;
      } else if (status) {
        log_.WithField("lockout_status", *status).Debugf("receive lockout status");
        if (status_.Send(*status, ctx) != base::ChanStatus::kOk) break;
      }
    }
    // The processor ends with its forwarder, so that nothing waits on it any more.
    crash_->Stop();
    log_.Debugf("stop");
  }

  std::unique_ptr<tolmar::monitor::CrashProcessor> crash_;
  base::Chan<std::vector<std::string>> event_{0};
  base::Chan<LockoutType> status_{0};
  logging::Context ctx_;
  base::CancelFunc cancel_;
  base::Entry log_;
  base::Task task_;
  bool started_ = false;
};

}  // namespace

policyOp WithInitialLockoutStatus(LockoutType status) {
  return [status = std::move(status)](policyOps& o) { o.initialLockoutStatus = status; };
}

policyOp WithClock(base::Clock* clock) {
  return [clock](policyOps& o) { o.clock = clock; };
}

std::unique_ptr<Policy> NewPolicy(std::chrono::nanoseconds gracePeriod, unsigned lockoutThreshold,
                                  std::chrono::nanoseconds softLockoutPeriod,
                                  const std::vector<policyOp>& ops) {
  return std::make_unique<policy>(gracePeriod, lockoutThreshold, softLockoutPeriod, ops);
}

}  // namespace tolmar2::halib
