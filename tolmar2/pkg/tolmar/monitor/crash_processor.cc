/*
 * Runs one task that turns queued commands and timer expiries into crash batches and lockout
 * statuses. Each accepted change restarts the grace timer, whose expiry chooses between a batch, a
 * lockout and the end of one; the soft timer turns a soft lockout into a hard one. The node table,
 * the timers and the hard flag have no lock: setup and Start touch them first, afterwards the task
 * alone, so initial values must be set before Start. The mutex covers just the settings that may
 * change at run time.
 */
#include "tolmar2/pkg/tolmar/monitor/crash_processor.h"

#include <cstdint>
#include <utility>

#include "base/select.h"

namespace tolmar2::tolmar::monitor {

namespace {

// Never handled: a pair of them lets Flush see that the task has passed every earlier command.
constexpr auto kFlushAction = static_cast<crashProcAction>(-1);

}  // namespace

CrashProcessor::CrashProcessor(base::Clock* clock)
    : log_(logging::NewComponent("crash_processor", this)),
      clock_(clock ? clock : &base::SystemClock()) {}

CrashProcessor::~CrashProcessor() {
  // Must precede the join: the done signal is what ends the loop and releases a task blocked on
  // handing over a batch or status.
  Stop();
  task_.Join();
}

CrashProcessor& CrashProcessor::InitialState(const proto::LockoutState& state) {
  initialLockout_ = state.Clone();
  return *this;
}

CrashProcessor& CrashProcessor::InitialNodes(CrashedNodes nodes) {
  nodes_ = std::move(nodes);
  return *this;
}

void CrashProcessor::SetGracePeriod(std::chrono::nanoseconds d) {
  log_.WithField("grace_period", d).Debugf("set grace period");
  std::lock_guard lock(mu_);
  gracePeriod_ = d;
}

void CrashProcessor::SetLockoutThreshold(unsigned threshold) {
  log_.WithField("lockout_threshold", threshold).Debugf("set lockout threshold");
  std::lock_guard lock(mu_);
  lockoutThreshold_ = threshold;
}

void CrashProcessor::SetSoftLockoutPeriod(std::chrono::nanoseconds d) {
  log_.WithField("soft_lockout_period", d).Debugf("set soft lockout period");
  std::lock_guard lock(mu_);
  softLockoutPeriod_ = d;
}

base::Error CrashProcessor::Start(const logging::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (started_) log_.Panicf("already started");
  started_ = true;
  // An empty table has nothing to debounce or lock out, whatever the initial lockout says.
  if (!nodes_.empty()) {
    // A missing initial lockout gives an empty type, which takes the last branch and opens a grace
    // window. The timers are created before the task exists, so no other thread can see them half
    // set up.
    const std::string type = initialLockout_ ? initialLockout_->Type : "";
    if (type == proto::kLockoutSoft) {
      StartSoftLockoutTimer();
    } else if (type == proto::kLockoutHard) {
      // Hard starts no timer; nothing is evaluated until an accepted command opens a grace window.
      hardLockout_ = true;
    } else {
      RestartGraceTimer();
    }
  }
  log_.Debugf("start");
  task_.Start("crash_processor", [this] { Run(); });
  return nullptr;
}

void CrashProcessor::Stop() { donech_.Set(); }

void CrashProcessor::SendCommand(crashProcCommand cmd) {
  // Before Start one command fits into the queue; a second sender would wait until the task runs
  // or Stop is called.
  base::Select().Send(cmdch_, std::move(cmd)).OnEvent(donech_).Wait();
}

void CrashProcessor::AddNode(const std::string& node_id, const std::string& client_id) {
  SendCommand({crashedNodeAdd, node_id, client_id});
}

void CrashProcessor::DeleteNode(const std::string& node_id, const std::string& client_id) {
  SendCommand({crashedNodeDel, node_id, client_id});
}

void CrashProcessor::DeleteNodeForcefully(const std::string& node_id) {
  SendCommand({crashedNodeDelForce, node_id, ""});
}

void CrashProcessor::Flush() {
  // The second fits into the queue only once the task took the first, which it does only after
  // it has finished every command before it.
  SendCommand({kFlushAction, "", ""});
  SendCommand({kFlushAction, "", ""});
}

// Soft lockout has no flag of its own: a live soft timer is the state. Whoever ends it must
// therefore reset the pointer, not just stop the timer.
proto::LockoutType CrashProcessor::LockoutStatus() const {
  if (hardLockout_) return proto::kLockoutHard;
  if (softLockoutTimer_) return proto::kLockoutSoft;
  return proto::kLockoutNone;
}

void CrashProcessor::Run() {
  while (true) {
    enum { kGrace, kSoft, kCommand, kDone } what = kDone;
    std::optional<crashProcCommand> cmd;
    {
      // The Select lives in its own scope so that it is gone before the handlers below, which may
      // destroy the timers registered with it. It is rebuilt on each pass because the timers come
      // and go.
      base::Select sel;
      if (graceTimer_) sel.OnTimer(*graceTimer_, [&](base::TimePoint) { what = kGrace; });
      if (softLockoutTimer_)
        sel.OnTimer(*softLockoutTimer_, [&](base::TimePoint) { what = kSoft; });
      sel.Recv(cmdch_, [&](crashProcCommand c) {
        what = kCommand;
        cmd = std::move(c);
      });
      sel.OnEvent(donech_, [&] { what = kDone; });
      sel.Wait();
    }
    switch (what) {
      case kGrace:
        OnGraceExpired();
        break;
      case kSoft:
        OnSoftLockoutExpired();
        break;
      case kCommand:
        Handle(*cmd);
        break;
      case kDone:
        log_.Debugf("stop");
        return;
    }
  }
}

void CrashProcessor::Handle(const crashProcCommand& cmd) {
  auto it = nodes_.find(cmd.nodeId);
  switch (cmd.action) {
    case crashedNodeAdd:
      // A repeated add keeps the first client id and leaves the window alone. With the default
      // period, a node added at 0 s and again at 2 s is still due at about 3.33 s.
      if (it != nodes_.end()) {
        log_.WithField("node_id", cmd.nodeId).Warningf("node already in processing");
        return;
      }
      nodes_[cmd.nodeId] = CrashedNodeState{kCrashedNodeOk, cmd.clientId};
      log_.WithField("node_id", cmd.nodeId).WithField("client_id", cmd.clientId).Debugf("add node");
      RestartGraceTimer();
      return;
    case crashedNodeDel:
      if (it == nodes_.end()) {
        log_.WithField("node_id", cmd.nodeId).Debugf("node is not being processed");
        return;
      }
      // A delete counts only for the client that is stored with the node, so one from another
      // client neither removes the entry nor postpones the report.
      if (it->second.ClientId != cmd.clientId) {
        log_.WithField("node_id", cmd.nodeId)
            .WithField("stored_client_id", it->second.ClientId)
            .WithField("received_client_id", cmd.clientId)
            .Debugf("not deleting node since stored client differs from the provided one");
        return;
      }
      nodes_.erase(it);
      log_.WithField("node_id", cmd.nodeId)
          .WithField("client_id", cmd.clientId)
          .Debugf("delete node");
      RestartGraceTimer();
      return;
    case crashedNodeDelForce:
      if (it == nodes_.end()) {
        log_.WithField("node_id", cmd.nodeId).Debugf("node is not being processed");
        return;
      }
      // Logged before the erase, since the message reads the client id from the entry.
      log_.WithField("node_id", cmd.nodeId)
          .WithField("stored_client_id", it->second.ClientId)
          .Debugf("force delete node");
      nodes_.erase(it);
      RestartGraceTimer();
      return;
  }
  // Any other action (Flush's among them) is ignored.
}

void CrashProcessor::RestartGraceTimer() {
  std::chrono::nanoseconds d;
  {
    std::lock_guard lock(mu_);
    // The period is read at each restart, so a window that is already running keeps its old
    // length.
    d = gracePeriod_;
  }
  if (graceTimer_) {
    // An expiry that raced with the command that restarts the window must not count.
    if (!graceTimer_->Stop()) (void)graceTimer_->C().TryRecv();
    graceTimer_->Reset(d);
  } else {
    graceTimer_ = clock_->NewTimer(d);
  }
}

void CrashProcessor::StartSoftLockoutTimer() {
  std::lock_guard lock(mu_);
  softLockoutTimer_ = clock_->NewTimer(softLockoutPeriod_);
}

void CrashProcessor::StopSoftLockoutTimer() {
  if (softLockoutTimer_) softLockoutTimer_->Stop();
  softLockoutTimer_.reset();
}

void CrashProcessor::OnGraceExpired() {
  graceTimer_.reset();
  // Signed 64-bit values hold the whole range of the unsigned threshold, so the comparison below
  // needs no conversion.
  const int64_t n = static_cast<int64_t>(nodes_.size());
  int64_t threshold;
  {
    std::lock_guard lock(mu_);
    threshold = lockoutThreshold_;
  }
  const proto::LockoutType status = LockoutStatus();
  // Tested before the empty-table case, so with threshold 0 even 0 nodes satisfy 0 >= 0 and a
  // lockout never returns to none. With threshold 3, three nodes start a soft lockout; a later
  // expiry at or above the threshold leaves a lockout and its soft timer as they are.
  if (n >= threshold) {
    if (status != proto::kLockoutNone) {
      log_.WithField("lockout_status", status).Debugf("grace timer expired");
      return;
    }
    log_.WithField("num_crashed", n)
        .WithField("lockout_threshold", threshold)
        .WithField("lockout_status", proto::kLockoutSoft)
        .Warningf("number of simultaneously crashed nodes exceeds the configured threshold");
    // The timer starts before the status is handed over, so the soft period also runs while the
    // receiver is slow.
    StartSoftLockoutTimer();
    SendStatus(proto::kLockoutSoft);
    return;
  }
  if (n == 0) {
    if (status == proto::kLockoutNone) return;
    log_.WithField("num_crashed", n)
        .WithField("prev_lockout_status", status)
        .WithField("lockout_status", proto::kLockoutNone)
        .Infof("number of crashed nodes reaches zero");
    hardLockout_ = false;
    StopSoftLockoutTimer();
    SendStatus(proto::kLockoutNone);
    return;
  }
  // Hard ignores a count that is merely below the threshold: with 2 of 3 nodes left nothing is
  // sent, and only an empty table ends it.
  if (status == proto::kLockoutHard) {
    log_.WithField("lockout_status", status).Debugf("grace timer expired");
    return;
  }
  if (status == proto::kLockoutSoft) {
    StopSoftLockoutTimer();
    log_.WithField("num_crashed", n)
        .WithField("lockout_threshold", threshold)
        .WithField("prev_lockout_status", proto::kLockoutSoft)
        .WithField("lockout_status", proto::kLockoutNone)
        .Infof("number of simultaneously crashed nodes dropped below the configured threshold");
    // The end of the lockout goes out before the batch, so a receiver knows that reporting is open
    // again when the nodes arrive.
    SendStatus(proto::kLockoutNone);
  }
  SendBatch();
}

void CrashProcessor::OnSoftLockoutExpired() {
  // The grace window is dropped along with the soft timer; the next evaluation needs another
  // accepted command.
  if (graceTimer_) graceTimer_->Stop();
  graceTimer_.reset();
  hardLockout_ = true;
  StopSoftLockoutTimer();
  log_.WithField("num_crashed", static_cast<int64_t>(nodes_.size()))
      .WithField("prev_lockout_status", proto::kLockoutSoft)
      .WithField("lockout_status", proto::kLockoutHard)
      .Warningf("soft lockout period is over");
  SendStatus(proto::kLockoutHard);
}

void CrashProcessor::SendBatch() {
  CrashBatch batch;
  // Nodes already reported are skipped, so each entry is reported once until it is deleted and
  // added again. The batch is sent even when nothing is new: with A pending and B added and
  // deleted, it is empty.
  for (auto& [id, state] : nodes_) {
    if (state.Status != kCrashedNodeOk) continue;
    batch.push_back(CrashEvent{id, state.ClientId});
    state.Status = kCrashedNodePending;
  }
  log_.WithField("crash_event", batch).Debugf("send crash event");
  // Blocks until a receiver takes the batch or the processor stops. Meanwhile the task handles no
  // commands, so callers wait too once the queue is full.
  base::Select().Send(eventch_, std::move(batch)).OnEvent(donech_).Wait();
}

void CrashProcessor::SendStatus(const proto::LockoutType& status) {
  base::Select().Send(statuschan_, status).OnEvent(donech_).Wait();
}

}  // namespace tolmar2::tolmar::monitor
