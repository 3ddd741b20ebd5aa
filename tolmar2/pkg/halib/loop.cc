/*
 * Turns two event sources, a monitor of the local storage member and a heartbeat watcher, into one
 * stream of events for a callback or a channel. Start builds the client, then the monitor and the
 * watcher on top of it, and hands them to a task whose select loop handles one occurrence per
 * pass. Leader status together with a running watcher begins master mode, and heartbeat changes
 * are passed on only in that mode. A component that fails is started anew after a backoff pause
 * while the loop goes on. Stop cancels the context and joins the task, which releases everything
 * on its way out.
 */
#include "tolmar2/pkg/halib/loop.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/process.h"
#include "base/select.h"
#include "base/task.h"
#include "tolmar2/pkg/tolmar/monitor/local_storage_monitor.h"

namespace tolmar2::halib {

namespace {

using tolmar::monitor::LocalMemberEvent;
using tolmar::monitor::LocalStorageMonitor;

// Misuse by the caller: a plain message, then the process stops.
[[noreturn]] void Misuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  base::AbortTask(message);
}

// Any watcher status other than Ok and Lost becomes HeartbeatNotFound.
HeartbeatStatus FromWatcher(heartbeat::Status s) {
  switch (s) {
    case heartbeat::Ok:
      return HeartbeatOK;
    case heartbeat::Lost:
      return HeartbeatLost;
    default:
      return HeartbeatNotFound;
  }
}

class loop : public Loop {
 public:
  // The initializers after settings_ read the member, since the parameter has been moved from by
  // then. They run in declaration order, so settings_ must stay declared before clock_ and both
  // backoffs.
  loop(std::shared_ptr<const HeartbeatLocator> locator, LoopSettings settings)
      : hbLocator_(std::move(locator)),
        log_(logging::NewComponent("halib_loop", this)),
        settings_(std::move(settings)),
        clock_(settings_.clock ? settings_.clock : &base::SystemClock()),
        hb_backoff_(settings_.backoff, settings_.seed),
        lsm_backoff_(settings_.backoff, settings_.seed) {}

  ~loop() override {
    if (started_) Stop();
  }

  keyvalue::ErrorChan Error() override { return error_; }

  base::Error Start(const logging::Context& ctx, const std::vector<LoopOp>& ops) override {
    if (started_) Misuse("already started");
    // The loop's task does not run yet (and no longer runs after a Stop): Start sets up its
    // state in its place.
    loop_role_.AssertHeld();
    logging::ComponentInitMsg(log_, ctx);
    error_ = std::make_shared<base::Chan<base::Error>>(1);
    started_ = true;
    // The loop gets a context of its own, so cancel_ ends the loop's work and not the caller's
    // context.
    auto [child, cancel] = logging::NewChildContext(ctx, log_);
    ctx_ = child;
    cancel_ = cancel;
    auto fail = [&](base::Error err) {
      cancel_();
      started_ = false;
      return err;
    };

    // Begins from empty options, because a failed Start leaves its own behind and they would
    // otherwise mix with the new ones.
    opts_ = loopOptions{};
    opts_.apply(ops);
    if (opts_.client) {
      client_ = opts_.client;
    } else {
      // The config holds a value here: apply stops the process when neither a client nor a config
      // was given.
      auto [c, err] = settings_.newClient(ctx_, *opts_.config);
      if (err) return fail(err);
      client_ = std::move(c);
    }
    opts_.client.reset();  // owned through client_ alone

    // The monitor and the watcher both use client_, so a failure undoes the steps in reverse and
    // closes the client last.
    if (base::Error err = startLocalStorageMonitor()) {
      closeClient();
      return fail(err);
    }
    if (base::Error err = startHeartbeatWatcher()) {
      stopLocalStorageMonitor();
      closeClient();
      return fail(err);
    }
    // These fields may still hold what the previous run left. A stale leader status would let
    // ensureHeartbeatWatcher begin master mode before the new monitor has reported anything.
    master_ = false;
    localEndpoint_.clear();
    local_status_ = keyvalue::MemberStatusDown;
    hb_backoff_.Reset();
    lsm_backoff_.Reset();
    log_.Debugf("start");
    // From here the state guarded by loop_role_ belongs to the task, so all of it must be set
    // before this line.
    task_ = std::make_unique<base::Task>("halib_loop", [this] { Run(); });
    return nullptr;
  }

  void Stop() override {
    if (!started_) Misuse("already stopped");
    // Cancel before joining: the task may be waiting for room in the event channel, and only the
    // end of ctx_ releases it. A callback in progress is not interrupted, so Join waits until it
    // returns.
    cancel_();
    task_->Join();
    task_.reset();
    started_ = false;
  }

 private:
  // Delivers one event; false when the loop's scope ended first.
  bool sendEvent(Event ev) ORV_REQUIRES(loop_role_) {
    // The callback runs inside the loop's task, so nothing else is handled until it returns. With
    // neither a callback nor a channel the event is dropped and counts as delivered.
    if (Callback* cb = opts_.cb.get()) {
      std::visit(
          [cb](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, EventBecomeMaster>) {
              cb->OnBecomeMaster(std::move(e));
            } else if constexpr (std::is_same_v<E, EventCeaseMaster>) {
              cb->OnCeaseMaster();
            } else {
              cb->OnHeartbeatEvent(std::move(e));
            }
          },
          ev);
      return true;
    }
    if (opts_.eventChan) {
      // A filtered event also returns true, since false tells the caller that the loop is ending.
      // The Send below waits while the channel is full, which holds up the whole loop.
      if (opts_.eventFilter && !opts_.eventFilter->Contains(ev)) return true;
      return opts_.eventChan->Send(std::move(ev), ctx_) == base::ChanStatus::kOk;
    }
    return true;
  }

  // Never waits: mastership and heartbeat events must keep flowing when nobody reads errors.
  void reportError(const base::Error& err) ORV_REQUIRES(loop_role_) {
    // The queue holds one error: with one still unread, the next is only logged.
    if (error_->TrySend(err)) return;
    log_.WithField("error", err).Warningf("error queue is full, dropping error");
  }

  void closeClient() ORV_REQUIRES(loop_role_) {
    if (client_) client_->Close();
    client_.reset();
  }

  base::Error startLocalStorageMonitor() ORV_REQUIRES(loop_role_) {
    if (lsm_) return nullptr;
    auto m = tolmar::monitor::NewStorageMonitor(client_);
    if (base::Error err = m->Start(ctx_)) return err;
    // Stored only after a successful start, so a non-null lsm_ means a running monitor. Run and
    // ensureLocalStorageMonitor rely on that; hbWatcher_ follows the same rule.
    lsm_ = std::move(m);
    return nullptr;
  }

  void stopLocalStorageMonitor() ORV_REQUIRES(loop_role_) {
    if (!lsm_) return;
    lsm_->Stop();
    lsm_.reset();
  }

  base::Error startHeartbeatWatcher() ORV_REQUIRES(loop_role_) {
    if (hbWatcher_) return nullptr;
    auto w = std::make_unique<heartbeat::Watcher>(ctx_, client_);
    // The watcher's initial state is not sent as events; startMasterMode and reconcileHeartbeats
    // read it from GetCache instead.
    w->WithoutInitialEvents().WithHeartbeatLocator(hbLocator_);
    if (base::Error err = w->WatchAll()) return err;
    hbWatcher_ = std::move(w);
    return nullptr;
  }

  void stopHeartbeatWatcher() ORV_REQUIRES(loop_role_) {
    if (!hbWatcher_) return;
    hbWatcher_->Close();
    hbWatcher_.reset();
  }

  // Starts a heartbeat watcher when none runs; a failure is reported and retried after a pause.
  bool ensureHeartbeatWatcher() ORV_REQUIRES(loop_role_) {
    if (hbWatcher_) return true;
    if (base::Error err = startHeartbeatWatcher()) {
      reportError(err);
      // Replaces a pending timer, so one retry at most is scheduled even when a member event
      // brought this attempt forward.
      hb_retry_ = clock_->NewTimer(hb_backoff_.Next());
      return false;
    }
    hb_retry_.reset();
    hb_backoff_.Reset();
    // The master case is a watcher replaced in the middle of master mode: the user gets only the
    // differences, not a second EventBecomeMaster.
    if (master_) {
      reconcileHeartbeats();
    } else if (local_status_ == keyvalue::MemberStatusLeader) {
      // A leader status that came while no watcher could be started.
      startMasterMode();
    }
    return true;
  }

  void ensureLocalStorageMonitor() ORV_REQUIRES(loop_role_) {
    if (lsm_) return;
    if (base::Error err = startLocalStorageMonitor()) {
      reportError(err);
      lsm_retry_ = clock_->NewTimer(lsm_backoff_.Next());
      return;
    }
    lsm_retry_.reset();
    lsm_backoff_.Reset();
  }

  // A new watcher knows nothing of what happened while none ran: report the difference between
  // what the user was told and what the new watcher found.
  void reconcileHeartbeats() ORV_REQUIRES(loop_role_) {
    std::map<std::string, heartbeat::CacheEntry> cache = hbWatcher_->GetCache();
    std::vector<EventHeartbeat> changes;
    // Example: with known_ {a: OK, b: Lost} and a cache of {b: Ok, c: Ok}, the user gets Lost for
    // a, then OK for b and c. The changes are collected first because deliverHeartbeat writes to
    // known_ during the sending.
    for (const auto& [node, status] : known_) {
      if (status == HeartbeatOK && !cache.count(node)) changes.push_back({HeartbeatLost, node});
    }
    for (const auto& [node, entry] : cache) {
      if (entry.Status != heartbeat::Ok) continue;  // its own event is on its way
      auto it = known_.find(node);
      if (it == known_.end() || it->second != HeartbeatOK) changes.push_back({HeartbeatOK, node});
    }
    for (auto& c : changes) {
      // A failed delivery means the loop's scope has ended, so the remaining changes are
      // pointless.
      if (!deliverHeartbeat(std::move(c))) return;
    }
  }

  bool deliverHeartbeat(EventHeartbeat ev) ORV_REQUIRES(loop_role_) {
    log_.WithField("heartbeat_status", static_cast<int64_t>(ev.Status))
        .WithField("node_id", ev.NodeId)
        .Debugf("heartbeat event");
    // Recorded even if a filter then drops the event, so known_ follows what was offered rather
    // than what was received.
    known_[ev.NodeId] = ev.Status;
    return sendEvent(std::move(ev));
  }

  void startMasterMode() ORV_REQUIRES(loop_role_) {
    // Makes repeated calls harmless: ensureHeartbeatWatcher may already have entered master mode
    // when onLocalMember calls this.
    if (master_ || !hbWatcher_) return;
    log_.Debugf("EventBecomeMaster");
    HeartbeatCache snapshot;
    for (const auto& [node, entry] : hbWatcher_->GetCache()) {
      snapshot[node] = FromWatcher(entry.Status);
    }
    // Must be copied before the snapshot is moved into the event. Later reconciliation compares
    // against exactly this state.
    known_ = snapshot;
    sendEvent(EventBecomeMaster{localEndpoint_, std::move(snapshot)});
    master_ = true;
  }

  // With `notify` false the mode ends without an EventCeaseMaster, as happens when the loop shuts
  // down.
  void stopMasterMode(bool notify) ORV_REQUIRES(loop_role_) {
    if (!master_) return;
    if (notify) {
      log_.Debugf("EventCeaseMaster");
      sendEvent(EventCeaseMaster{});
    }
    master_ = false;
    known_.clear();
  }

  void onLocalMember(const LocalMemberEvent& ev) ORV_REQUIRES(loop_role_) {
    log_.WithField("member_status", keyvalue::String(ev.Status))
        .Infof("change local storage instance status");
    // Endpoint and status are stored before the switch because ensureHeartbeatWatcher may begin
    // master mode itself and reads both. A further leader report during master mode updates the
    // endpoint but sends no new event.
    localEndpoint_ = ev.Endpoint;
    local_status_ = ev.Status;
    switch (ev.Status) {
      case keyvalue::MemberStatusDown:
        localEndpoint_.clear();
        [[fallthrough]];
      case keyvalue::MemberStatusFollower:
        stopMasterMode(true);
        ensureHeartbeatWatcher();
        break;
      case keyvalue::MemberStatusLeader:
        // If the watcher cannot start, nothing is announced yet. The retry timer later calls
        // ensureHeartbeatWatcher, which finds the leader status in local_status_ and begins master
        // mode then.
        if (ensureHeartbeatWatcher()) startMasterMode();
        break;
      default:
        break;
    }
  }

  void onLocalMonitorError(const base::Error& err) ORV_REQUIRES(loop_role_) {
    log_.WithField("error", err).Warningf("restart local storage monitor after error");
    // The user must stop acting as master: the new monitor may never report a follower status.
    stopMasterMode(true);
    // Without this, a watcher retry could begin master mode from a leader status that the failed
    // monitor reported.
    local_status_ = keyvalue::MemberStatusDown;
    localEndpoint_.clear();
    stopLocalStorageMonitor();
    ensureLocalStorageMonitor();
  }

  void onHeartbeatWatcherFailed() ORV_REQUIRES(loop_role_) {
    log_.Errorf("exiting after error in heartbeat watcher");
    reportError(base::NewError("exiting after error in heartbeat watcher"));
    // Master mode and known_ survive the change of watcher, so the new one can be reconciled with
    // what the user was told.
    stopHeartbeatWatcher();
    ensureHeartbeatWatcher();
  }

  void onHeartbeat(const heartbeat::Event& ev) ORV_REQUIRES(loop_role_) {
    // Changes outside master mode need no record: the next EventBecomeMaster carries a fresh
    // snapshot of the watcher's cache.
    if (!master_) return;
    switch (ev.Status) {
      case heartbeat::NotFound:
      case heartbeat::Ok:
      case heartbeat::Lost:
        deliverHeartbeat(EventHeartbeat{FromWatcher(ev.Status), ev.NodeId});
        break;
      default:
        break;
    }
  }

  void Run() {
    loop_role_.AssertHeld();
    const base::Context& ctx = ctx_.Base();
    while (true) {
      std::optional<LocalMemberEvent> member;
      std::optional<base::Error> lsm_err;
      std::optional<heartbeat::EventPtr> hb;
      bool hb_failed = false;
      bool hb_retry = false;
      bool lsm_retry = false;
      {
        // The select only notes what arrived, and its scope closes before any handler runs,
        // because handlers destroy and replace the very monitor, watcher and timers registered
        // here.
        base::Select sel(ctx);
        if (lsm_) {
          sel.Recv(lsm_->Chan(), [&](LocalMemberEvent e) { member = std::move(e); });
          sel.Recv(lsm_->Error(), [&](base::Error e) { lsm_err = std::move(e); });
        }
        if (hbWatcher_) {
          sel.Recv(hbWatcher_->Chan(), [&](std::optional<heartbeat::EventPtr> e) {
            // An empty optional and a null event pointer both count as a failure of the watcher.
            if (!e || !*e) {
              hb_failed = true;
            } else {
              hb = std::move(*e);
            }
          });
        }
        if (hb_retry_) sel.OnTimer(*hb_retry_, [&](base::TimePoint) { hb_retry = true; });
        if (lsm_retry_) sel.OnTimer(*lsm_retry_, [&](base::TimePoint) { lsm_retry = true; });
        if (sel.Wait().cancelled) break;
      }
      // An event picked up just as the context ended is dropped here rather than handled.
      if (ctx.IsDone()) break;
      if (member) {
        onLocalMember(*member);
      } else if (lsm_err) {
        onLocalMonitorError(*lsm_err);
      } else if (hb_failed) {
        onHeartbeatWatcherFailed();
      } else if (hb) {
        onHeartbeat(**hb);
      } else if (hb_retry) {
        // Cleared before the attempt, which sets a new timer if it fails.
        hb_retry_.reset();
        ensureHeartbeatWatcher();
      } else if (lsm_retry) {
        lsm_retry_.reset();
        ensureLocalStorageMonitor();
      }
    }
    cancel_();
    // The user gets no cease event on shutdown. The watcher and the monitor are stopped before the
    // client they use is closed.
    stopMasterMode(false);
    stopHeartbeatWatcher();
    stopLocalStorageMonitor();
    hb_retry_.reset();
    lsm_retry_.reset();
    closeClient();
    // Releases the loop's references to the user's callback and channel.
    opts_ = loopOptions{};
    log_.Debugf("stop");
  }

  // Constant after construction.
  std::shared_ptr<const HeartbeatLocator> hbLocator_;
  base::Entry log_;
  LoopSettings settings_;
  base::Clock* clock_;

  // The user's task (Start, Stop). ctx_, cancel_ and error_ are set by Start before the loop's
  // task begins and stay as they are until it ended.
  logging::Context ctx_;
  base::CancelFunc cancel_;
  keyvalue::ErrorChan error_;
  bool started_ = false;
  std::unique_ptr<base::Task> task_;

  // The loop's task alone (and Start before it runs).
  base::ThreadRole loop_role_;
  loopOptions opts_ ORV_GUARDED_BY(loop_role_);
  std::shared_ptr<keyvalue::Interface> client_ ORV_GUARDED_BY(loop_role_);
  std::unique_ptr<LocalStorageMonitor> lsm_ ORV_GUARDED_BY(loop_role_);
  std::string localEndpoint_ ORV_GUARDED_BY(loop_role_);
  // Kept apart from master_: leader status with master_ false means that master mode still waits
  // for a heartbeat watcher.
  keyvalue::MemberStatus local_status_ ORV_GUARDED_BY(loop_role_) = keyvalue::MemberStatusDown;
  std::unique_ptr<heartbeat::Watcher> hbWatcher_ ORV_GUARDED_BY(loop_role_);
  bool master_ ORV_GUARDED_BY(loop_role_) = false;
  // What the user was told of each node since master mode began.
  HeartbeatCache known_ ORV_GUARDED_BY(loop_role_);
  base::Backoff hb_backoff_ ORV_GUARDED_BY(loop_role_);
  base::Backoff lsm_backoff_ ORV_GUARDED_BY(loop_role_);
  // Null when no retry is pending; the same holds for lsm_retry_.
  std::unique_ptr<base::Timer> hb_retry_ ORV_GUARDED_BY(loop_role_);
  std::unique_ptr<base::Timer> lsm_retry_ ORV_GUARDED_BY(loop_role_);
};

}  // namespace

bool eventFilter::Contains(const Event& ev) const {
  for (const auto& s : samples) {
    // Only the type counts: a sample EventHeartbeat{} admits heartbeat events of whatever status
    // or node and rejects both master events.
    if (s.index() == ev.index()) return true;
  }
  return false;
}

void loopOptions::apply(const std::vector<LoopOp>& ops) {
  // A later option overwrites an earlier one of the same kind, and a null client counts as none
  // given.
  for (const auto& op : ops) op(*this);
  if (config && client)
    Misuse("only one of WithClient() or WithConfig() must be provided at the same time");
  if (!config && !client) Misuse("one of WithClient() or WithConfig() must be provided");
  if (cb && eventChan) {
    Misuse("only one of WithCallback() or WithEventChannel() must be provided at the same time");
  }
}

LoopOp WithClient(std::shared_ptr<keyvalue::Interface> client) {
  // The captured value is copied, not moved, so the option stays intact after it has run; the
  // other options do likewise.
  return [client = std::move(client)](loopOptions& o) { o.client = client; };
}

LoopOp WithConfig(keyvalue::config::Backend config) {
  return [config = std::move(config)](loopOptions& o) { o.config = config; };
}

LoopOp WithCallback(std::shared_ptr<Callback> cb) {
  return [cb = std::move(cb)](loopOptions& o) { o.cb = cb; };
}

LoopOp WithEventChannel(EventChannel ch, std::vector<Event> filter) {
  return [ch = std::move(ch), filter = std::move(filter)](loopOptions& o) {
    o.eventChan = ch;
    // An empty filter means no filtering. The reset also clears the samples of an earlier
    // WithEventChannel in the same list.
    if (filter.empty()) {
      o.eventFilter.reset();
    } else {
      o.eventFilter = eventFilter{filter};
    }
  };
}

std::shared_ptr<const HeartbeatLocator> NewMountClientHeartbeatLocator(std::string prefix,
                                                                       std::string suffix) {
  return heartbeat::NewMountClientLocator(std::move(prefix), std::move(suffix));
}

std::shared_ptr<const HeartbeatLocator> DefaultMountClientHeartbeatLocator() {
  // Built on the first call and shared by all later callers; initialization of a local static is
  // thread-safe.
  static const std::shared_ptr<const HeartbeatLocator> locator =
      NewMountClientHeartbeatLocator("/ha/client", "heartbeat");
  return locator;
}

std::unique_ptr<Loop> NewLoop(std::shared_ptr<const HeartbeatLocator> locator,
                              LoopSettings settings) {
  return std::make_unique<loop>(std::move(locator), std::move(settings));
}

}  // namespace tolmar2::halib
