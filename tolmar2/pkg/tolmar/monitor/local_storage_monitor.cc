/*
 * Watches the cluster's membership and reports the local member's status whenever it changes.
 * Start opens the watcher and then the task, which reduces each snapshot to one local event and
 * sends it if it differs from the last one sent. A failed watcher is replaced; a context error or
 * a failed replacement goes to the error channel and ends the task. Once started, the task alone
 * uses the watcher and the client, and it releases both when it ends.
 */
#include "tolmar2/pkg/tolmar/monitor/local_storage_monitor.h"

#include <optional>
#include <utility>

#include "base/select.h"

namespace tolmar2::tolmar::monitor {

namespace {

bool IsContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

std::string LocalMemberEvent::ToString() const {
  return "{" + keyvalue::String(Status) + " " + Endpoint + "}";
}

LocalStorageMonitor::LocalStorageMonitor(std::shared_ptr<keyvalue::Interface> client)
    : eventch_(std::make_shared<base::Chan<LocalMemberEvent>>(1)),
      errorch_(std::make_shared<base::Chan<base::Error>>(1)),
      log_(logging::NewComponent("local_member_monitor", this)),
      client_(std::move(client)) {}

LocalStorageMonitor::~LocalStorageMonitor() { Stop(); }

base::Error LocalStorageMonitor::Start(const logging::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (started_) log_.Panicf("already started");
  auto [child, cancel] = logging::NewChildContext(ctx, log_);
  ctx_ = child;
  cancel_ = cancel;
  // The first watch is opened on the caller's thread, so its failure is returned by Start.
  // started_ is then still false, and Stop has no task to join.
  if (base::Error err = startMemberWatcher()) {
    cancel_();
    return err;
  }
  started_ = true;
  log_.Debugf("start");
  task_.Start(
      "local_member", [this](const base::Context& ctx) { Run(ctx); }, ctx_.Base());
  return nullptr;
}

void LocalStorageMonitor::Stop() {
  if (!started_) return;
  cancel_();
  task_.Join();
}

base::Error LocalStorageMonitor::startMemberWatcher() {
  if (memberWatcher_) return nullptr;
  auto w = client_->NewMemberWatcher(ctx_);
  if (base::Error err = w->Watch()) return err;
  // Kept only after Watch succeeded, so a non-null pointer means a watcher that is open.
  memberWatcher_ = std::move(w);
  return nullptr;
}

void LocalStorageMonitor::closeMemberWatcher() {
  if (!memberWatcher_) return;
  memberWatcher_->Close();
  memberWatcher_.reset();
}

LocalMemberEvent LocalStorageMonitor::Local(const keyvalue::MemberEvent& e) {
  // A local node missing from the snapshot counts as down.
  keyvalue::MemberStatus status = keyvalue::MemberStatusDown;
  for (const auto& m : e.Members) {
    if (m.NodeId != client_->GetNodeId()) continue;
    if (m.Status == keyvalue::MemberStatusLeader) {
      // Only a leader carries an endpoint, the first of its list or an empty one if it has none.
      return {keyvalue::MemberStatusLeader, m.Endpoints.empty() ? "" : m.Endpoints.front()};
    }
    // The scan goes on, so a later leader entry for the same node would still win.
    status = m.Status;
  }
  return {status, ""};
}

void LocalStorageMonitor::Run(const base::Context& ctx) {
  LocalMemberEvent last;
  while (true) {
    std::optional<keyvalue::MemberEvent> snapshot;
    base::Error err;
    base::Selected s;
    {
      base::Select sel(ctx);
      // The channels are looked up on each pass, because a restart replaces the watcher.
      sel.Recv(*memberWatcher_->Chan(), [&](keyvalue::MemberEvent e) { snapshot = std::move(e); });
      sel.Recv(*memberWatcher_->Error(), [&](base::Error e) {
        // A watcher that fails without a cause still failed.
        err = e ? e : base::NewError("members watcher failed");
      });
      s = sel.Wait();
    }
    if (s.cancelled) break;
    if (s.closed) err = base::NewError("members watcher closed its queue");

    if (snapshot) {
      LocalMemberEvent ev = Local(*snapshot);
      // Changes of other members give an equal local event, which is dropped here.
      if (ev == last) continue;
      log_.WithField("member_event", ev).Debugf("received event");
      // Waits while the one-slot channel is full, until a reader makes room or the context ends.
      if (eventch_->Send(ev, ctx) != base::ChanStatus::kOk) break;
      last = std::move(ev);
      continue;
    }

    // A cancelled or expired context would defeat a new watcher as well, so the error is passed on
    // without a restart.
    if (IsContextError(err)) {
      errorch_->Send(err, ctx);
      break;
    }
    log_.WithField("error", err).Warningf("restarting members watcher to recover from error");
    closeMemberWatcher();
    // The new watcher delivers the current membership first.
    if (base::Error rerr = startMemberWatcher()) {
      log_.WithField("error", rerr).Errorf("failed to restart members watcher");
      errorch_->Send(rerr, ctx);
      break;
    }
  }
  // Also reached without Stop, so the child context is cancelled here too; the watcher is closed
  // before the client that made it is released.
  cancel_();
  closeMemberWatcher();
  client_.reset();
  log_.Debugf("stop");
}

}  // namespace tolmar2::tolmar::monitor
