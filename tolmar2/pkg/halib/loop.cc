#include "tolmar2/pkg/halib/loop.h"

#include <cstdio>
#include <optional>
#include <utility>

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
  loop(std::shared_ptr<const HeartbeatLocator> locator, LoopSettings settings)
      : hbLocator_(std::move(locator)),
        log_(logging::NewComponent("halib_loop", this)),
        settings_(std::move(settings)),
        clock_(settings_.clock ? settings_.clock : &base::SystemClock()),
        hbBackoff_(settings_.backoff, settings_.seed),
        lsmBackoff_(settings_.backoff, settings_.seed) {}

  ~loop() override {
    if (started_) Stop();
  }

  keyvalue::ErrorChan Error() override { return error_; }

  base::Error Start(const logging::Context& ctx, const std::vector<LoopOp>& ops) override {
    if (started_) Misuse("already started");
    logging::ComponentInitMsg(log_, ctx);
    error_ = std::make_shared<base::Chan<base::Error>>(1);
    started_ = true;
    auto [child, cancel] = logging::NewChildContext(ctx, log_);
    ctx_ = child;
    cancel_ = cancel;
    auto fail = [&](base::Error err) {
      cancel_();
      started_ = false;
      return err;
    };

    opts_ = loopOptions{};
    opts_.apply(ops);
    if (opts_.client) {
      client_ = opts_.client;
    } else {
      auto [c, err] = settings_.newClient(ctx_, *opts_.config);
      if (err) return fail(err);
      client_ = std::move(c);
    }
    opts_.client.reset();  // owned through client_ alone

    if (base::Error err = startLocalStorageMonitor()) {
      closeClient();
      return fail(err);
    }
    if (base::Error err = startHeartbeatWatcher()) {
      stopLocalStorageMonitor();
      closeClient();
      return fail(err);
    }
    master_ = false;
    localEndpoint_.clear();
    localStatus_ = keyvalue::MemberStatusDown;
    hbBackoff_.Reset();
    lsmBackoff_.Reset();
    log_.Debugf("start");
    task_ = std::make_unique<base::Task>("halib_loop", [this] { Run(); });
    return nullptr;
  }

  void Stop() override {
    if (!started_) Misuse("already stopped");
    cancel_();
    task_->Join();
    task_.reset();
    started_ = false;
  }

 private:
  // Delivers one event; false when the loop's scope ended first.
  bool sendEvent(Event ev) {
    if (opts_.cb) {
      std::visit(
          [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, EventBecomeMaster>) {
              opts_.cb->OnBecomeMaster(std::move(e));
            } else if constexpr (std::is_same_v<E, EventCeaseMaster>) {
              opts_.cb->OnCeaseMaster();
            } else {
              opts_.cb->OnHeartbeatEvent(std::move(e));
            }
          },
          ev);
      return true;
    }
    if (opts_.eventChan) {
      if (opts_.eventFilter && !opts_.eventFilter->Contains(ev)) return true;
      return opts_.eventChan->Send(std::move(ev), ctx_) == base::ChanStatus::kOk;
    }
    return true;
  }

  // Never waits: mastership and heartbeat events must keep flowing when nobody reads errors.
  void reportError(const base::Error& err) {
    if (error_->TrySend(err)) return;
    log_.WithField("error", err).Warningf("error queue is full, dropping error");
  }

  void closeClient() {
    if (client_) client_->Close();
    client_.reset();
  }

  base::Error startLocalStorageMonitor() {
    if (lsm_) return nullptr;
    auto m = tolmar::monitor::NewStorageMonitor(client_);
    if (base::Error err = m->Start(ctx_)) return err;
    lsm_ = std::move(m);
    return nullptr;
  }

  void stopLocalStorageMonitor() {
    if (!lsm_) return;
    lsm_->Stop();
    lsm_.reset();
  }

  base::Error startHeartbeatWatcher() {
    if (hbWatcher_) return nullptr;
    auto w = std::make_unique<heartbeat::Watcher>(ctx_, client_);
    w->WithoutInitialEvents().WithHeartbeatLocator(hbLocator_);
    if (base::Error err = w->WatchAll()) return err;
    hbWatcher_ = std::move(w);
    return nullptr;
  }

  void stopHeartbeatWatcher() {
    if (!hbWatcher_) return;
    hbWatcher_->Close();
    hbWatcher_.reset();
  }

  // Starts a heartbeat watcher when none runs; a failure is reported and retried after a pause.
  bool ensureHeartbeatWatcher() {
    if (hbWatcher_) return true;
    if (base::Error err = startHeartbeatWatcher()) {
      reportError(err);
      hbRetry_ = clock_->NewTimer(hbBackoff_.Next());
      return false;
    }
    hbRetry_.reset();
    hbBackoff_.Reset();
    if (master_) {
      reconcileHeartbeats();
    } else if (localStatus_ == keyvalue::MemberStatusLeader) {
      // A leader status that came while no watcher could be started.
      startMasterMode();
    }
    return true;
  }

  void ensureLocalStorageMonitor() {
    if (lsm_) return;
    if (base::Error err = startLocalStorageMonitor()) {
      reportError(err);
      lsmRetry_ = clock_->NewTimer(lsmBackoff_.Next());
      return;
    }
    lsmRetry_.reset();
    lsmBackoff_.Reset();
  }

  // A new watcher knows nothing of what happened while none ran: report the difference between
  // what the user was told and what the new watcher found.
  void reconcileHeartbeats() {
    std::map<std::string, heartbeat::CacheEntry> cache = hbWatcher_->GetCache();
    std::vector<EventHeartbeat> changes;
    for (const auto& [node, status] : known_) {
      if (status == HeartbeatOK && !cache.count(node)) changes.push_back({HeartbeatLost, node});
    }
    for (const auto& [node, entry] : cache) {
      if (entry.Status != heartbeat::Ok) continue;  // its own event is on its way
      auto it = known_.find(node);
      if (it == known_.end() || it->second != HeartbeatOK) changes.push_back({HeartbeatOK, node});
    }
    for (auto& c : changes) {
      if (!deliverHeartbeat(std::move(c))) return;
    }
  }

  bool deliverHeartbeat(EventHeartbeat ev) {
    log_.WithField("heartbeat_status", static_cast<int64_t>(ev.Status))
        .WithField("node_id", ev.NodeId)
        .Debugf("heartbeat event");
    known_[ev.NodeId] = ev.Status;
    return sendEvent(std::move(ev));
  }

  void startMasterMode() {
    if (master_ || !hbWatcher_) return;
    log_.Debugf("EventBecomeMaster");
    HeartbeatCache snapshot;
    for (const auto& [node, entry] : hbWatcher_->GetCache()) {
      snapshot[node] = FromWatcher(entry.Status);
    }
    known_ = snapshot;
    sendEvent(EventBecomeMaster{localEndpoint_, std::move(snapshot)});
    master_ = true;
  }

  void stopMasterMode(bool notify) {
    if (!master_) return;
    if (notify) {
      log_.Debugf("EventCeaseMaster");
      sendEvent(EventCeaseMaster{});
    }
    master_ = false;
    known_.clear();
  }

  void onLocalMember(const LocalMemberEvent& ev) {
    log_.WithField("member_status", keyvalue::String(ev.Status))
        .Infof("change local storage instance status");
    localEndpoint_ = ev.Endpoint;
    localStatus_ = ev.Status;
    switch (ev.Status) {
      case keyvalue::MemberStatusDown:
        localEndpoint_.clear();
        [[fallthrough]];
      case keyvalue::MemberStatusFollower:
        stopMasterMode(true);
        ensureHeartbeatWatcher();
        break;
      case keyvalue::MemberStatusLeader:
        if (ensureHeartbeatWatcher()) startMasterMode();
        break;
      default:
        break;
    }
  }

  void onLocalMonitorError(const base::Error& err) {
    log_.WithField("error", err).Warningf("restart local storage monitor after error");
    // The user must stop acting as master: the new monitor may never report a follower status.
    stopMasterMode(true);
    localStatus_ = keyvalue::MemberStatusDown;
    localEndpoint_.clear();
    stopLocalStorageMonitor();
    ensureLocalStorageMonitor();
  }

  void onHeartbeatWatcherFailed() {
    log_.Errorf("exiting after error in heartbeat watcher");
    reportError(base::NewError("exiting after error in heartbeat watcher"));
    stopHeartbeatWatcher();
    ensureHeartbeatWatcher();
  }

  void onHeartbeat(const heartbeat::Event& ev) {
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
    const base::Context& ctx = ctx_.Base();
    while (true) {
      std::optional<LocalMemberEvent> member;
      std::optional<base::Error> lsmErr;
      std::optional<heartbeat::EventPtr> hb;
      bool hbFailed = false;
      bool hbRetry = false;
      bool lsmRetry = false;
      {
        base::Select sel(ctx);
        if (lsm_) {
          sel.Recv(lsm_->Chan(), [&](LocalMemberEvent e) { member = std::move(e); });
          sel.Recv(lsm_->Error(), [&](base::Error e) { lsmErr = std::move(e); });
        }
        if (hbWatcher_) {
          sel.Recv(hbWatcher_->Chan(), [&](std::optional<heartbeat::EventPtr> e) {
            if (!e || !*e) {
              hbFailed = true;
            } else {
              hb = std::move(*e);
            }
          });
        }
        if (hbRetry_) sel.OnTimer(*hbRetry_, [&](base::TimePoint) { hbRetry = true; });
        if (lsmRetry_) sel.OnTimer(*lsmRetry_, [&](base::TimePoint) { lsmRetry = true; });
        if (sel.Wait().cancelled) break;
      }
      if (ctx.IsDone()) break;
      if (member) {
        onLocalMember(*member);
      } else if (lsmErr) {
        onLocalMonitorError(*lsmErr);
      } else if (hbFailed) {
        onHeartbeatWatcherFailed();
      } else if (hb) {
        onHeartbeat(**hb);
      } else if (hbRetry) {
        hbRetry_.reset();
        ensureHeartbeatWatcher();
      } else if (lsmRetry) {
        lsmRetry_.reset();
        ensureLocalStorageMonitor();
      }
    }
    cancel_();
    stopMasterMode(false);
    stopHeartbeatWatcher();
    stopLocalStorageMonitor();
    hbRetry_.reset();
    lsmRetry_.reset();
    closeClient();
    opts_ = loopOptions{};
    log_.Debugf("stop");
  }

  std::shared_ptr<const HeartbeatLocator> hbLocator_;
  base::Entry log_;
  LoopSettings settings_;
  base::Clock* clock_;

  // Set by Start; afterwards the loop's task alone touches everything below.
  loopOptions opts_;
  logging::Context ctx_;
  base::CancelFunc cancel_;
  keyvalue::ErrorChan error_;
  bool started_ = false;
  std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<LocalStorageMonitor> lsm_;
  std::string localEndpoint_;
  keyvalue::MemberStatus localStatus_ = keyvalue::MemberStatusDown;
  std::unique_ptr<heartbeat::Watcher> hbWatcher_;
  bool master_ = false;
  // What the user was told of each node since master mode began.
  HeartbeatCache known_;
  base::Backoff hbBackoff_;
  base::Backoff lsmBackoff_;
  std::unique_ptr<base::Timer> hbRetry_;
  std::unique_ptr<base::Timer> lsmRetry_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace

bool eventFilter::Contains(const Event& ev) const {
  for (const auto& s : samples) {
    if (s.index() == ev.index()) return true;
  }
  return false;
}

void loopOptions::apply(const std::vector<LoopOp>& ops) {
  for (const auto& op : ops) op(*this);
  if (config && client)
    Misuse("only one of WithClient() or WithConfig() must be provided at the same time");
  if (!config && !client) Misuse("one of WithClient() or WithConfig() must be provided");
  if (cb && eventChan) {
    Misuse("only one of WithCallback() or WithEventChannel() must be provided at the same time");
  }
}

LoopOp WithClient(std::shared_ptr<keyvalue::Interface> client) {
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
  static const std::shared_ptr<const HeartbeatLocator> locator =
      NewMountClientHeartbeatLocator("/ha/client", "heartbeat");
  return locator;
}

std::unique_ptr<Loop> NewLoop(std::shared_ptr<const HeartbeatLocator> locator,
                              LoopSettings settings) {
  return std::make_unique<loop>(std::move(locator), std::move(settings));
}

}  // namespace tolmar2::halib
