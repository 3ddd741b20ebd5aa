/*
 * Builds cluster membership from status records in a key-value store, and can hide a fresh
 * leadership of the local node for a grace period. The member watcher reads the records, then
 * folds key events into a table on one task and sends a full snapshot after each key event. The
 * delay consumes those snapshots on a task of its own, keeps the true state in cache_, and passes
 * adjusted or unchanged copies on to its subscribers. While masterTimer_ is set, GetMaster and the
 * snapshots show the earlier leader, or none. The delay's locks nest in one order: watchersLock_
 * first, then mu_.
 */
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/membership.h"

#include <re2/re2.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "tolmar2/pkg/instrumentation/instrumentation.h"

namespace tolmar2::keyvalue::backend::orvane_kv {

namespace {

constexpr char kMasterKey[] = "_/cluster/master";
// The prefix covers the master key as well as the node records; other keys below it are sorted out
// by the pattern in reMemberKey.
constexpr char kClusterPrefix[] = "_/cluster";

const re2::RE2& reMemberKey() {
  // The pattern is compiled once, on first use, and never freed, so it stays usable during process
  // exit. Group 1 is "master" for the master key and otherwise a path such as "ab1/mds/x2".
  static const re2::RE2* re = new re2::RE2("^_/cluster/(master|[[:alnum:]]+/mds/[[:alnum:]]+)$");
  return *re;
}

bool EqualFold(const std::string& a, const char* b) {
  std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(bv[i]))) {
      return false;
    }
  }
  return true;
}

// An exact name wins over one that differs in case. The result points into obj and is valid only
// as long as obj is.
const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// An absent or null field keeps the default in s. On an error s may be partly filled, so callers
// have to drop it.
base::Error DecodeStatus(const std::string& value, mdsStatus& s) {
  // With exceptions switched off, bad input gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_discarded()) return base::NewError("mds status: value is not valid JSON");
  if (!j.is_object()) return base::NewError("mds status: value is not a JSON object");
  if (const auto* v = Field(j, "id"); v && !v->is_null()) {
    // This refuses -1 and also 1.0, which the parser stores as a floating-point number.
    if (!v->is_number_unsigned())
      return base::NewError("mds status: \"id\" is not an unsigned integer");
    s.Id = v->get<uint64_t>();
  }
  if (const auto* v = Field(j, "host_id"); v && !v->is_null()) {
    if (!v->is_string()) return base::NewError("mds status: \"host_id\" is not a string");
    s.HostId = v->get<std::string>();
  }
  if (const auto* v = Field(j, "ipaddr"); v && !v->is_null()) {
    if (!v->is_string()) return base::NewError("mds status: \"ipaddr\" is not a string");
    s.Address = v->get<std::string>();
  }
  return nullptr;
}

// The watcher of the status keys; one task owns the member table.
class memberWatcher : public keyvalue::MemberWatcher {
 public:
  memberWatcher(std::shared_ptr<keyvalue::KV> kv, const logging::Context& ctx)
      : w_(kv->NewWatcher(ctx)),
        errorch_(std::make_shared<base::Chan<base::Error>>(0)),
        eventch_(std::make_shared<base::Chan<MemberEvent>>(0)),
        ctx_(ctx),
        log_(logging::NewComponentWithInitMsg("member_watcher", this, ctx)) {}
  // The task works on this object through the captured this, so it has to end before the members
  // are destroyed.
  ~memberWatcher() override { task_.Stop(); }

  MemberEventChan Chan() override { return eventch_; }
  ErrorChan Error() override { return errorch_; }
  void Close() override { task_.Stop(); }

  // The first read runs in the caller, so its error is returned here and no task is started. Later
  // failures arrive on Error().
  base::Error Watch() override {
    GetAndWatchResult r = w_->GetAndWatch(kClusterPrefix, {keyvalue::WithPrefix()});
    instrumentation::IncKVRequests(instrumentation::kKvRequestGet, r.err);
    if (r.err) return r.err;
    instrumentation::IncKVRequests(instrumentation::kKvRequestWatch, nullptr);
    log_.Debugf("start");
    task_.Start(
        "member_watcher",
        [this, initial = std::move(r.result), events = r.events](const base::Context& ctx) {
          Run(ctx, initial, events);
        },
        ctx_);
    return nullptr;
  }

 private:
  void Run(const base::Context& ctx, const RangeResult& initial, const KeyEventChan& events) {
    // The initial records go in before the first send, so the first snapshot shows the whole
    // cluster and not one member at a time.
    for (const auto& kv : initial.Kvs) processKey(kv.Key, kv.Value);
    for (bool snapshot = true;;) {
      // A send that does not succeed, for instance because the task was cancelled while nobody was
      // reading, ends the loop.
      if (snapshot && eventch_->Send(Snapshot(), ctx) != base::ChanStatus::kOk) break;
      snapshot = true;
      auto r = events->Recv(ctx);
      if (r.status == base::ChanStatus::kCancelled) break;
      if (!r.ok()) {
        // The key watcher is gone: nothing more can come; wait for Close.
        ctx.Done()->Wait();
        break;
      }
      const KeyWatchEvent& ev = *r.value;
      if (ev.Type == WatchError) {
        if (errorch_->Send(ev.Error, ctx) != base::ChanStatus::kOk) break;
        // An error leaves the table as it was, so the next pass waits for an event without sending
        // the same snapshot again.
        snapshot = false;
        continue;
      }
      // An event without a record gives an empty key, which the pattern rejects, so the table
      // stays unchanged.
      const std::string key = ev.KV ? ev.KV->Key : "";
      const std::string value = ev.KV ? ev.KV->Value : "";
      log_.WithField("event", String(ev.Type))
          .WithField("key", key)
          .WithField("value", value)
          .Debugf("key event");
      if (ev.Type == KeyDeleted || ev.Type == KeyExpired) {
        // The member is found by the id inside the value, not by the key, so removal relies on the
        // event carrying the last value. If it cannot be decoded, the member stays.
        if (auto s = getMdsStatus(key, value)) members_.erase(s->Id);
      } else if (ev.Type == KeyPut) {
        processKey(key, value);
      }
    }
    w_->Close();
    log_.Debugf("stop");
  }

  void processKey(const std::string& key, const std::string& value) {
    auto s = getMdsStatus(key, value);
    if (!s) return;
    MemberStatus status = MemberStatusFollower;
    if (s->master) {
      // Each put of the master key counts as an election, even when it names the same node again.
      ++epoch_;
      for (auto& [id, m] : members_) {
        if (m.Status == MemberStatusLeader && id != s->Id) {
          // At most one member is leader, so the search can stop here. If id 1 leads and the
          // master key now names id 2, 1 becomes a follower and 2 is stored as leader below.
          m.Status = MemberStatusFollower;
          break;
        }
      }
      status = MemberStatusLeader;
    } else if (auto it = members_.find(s->Id);
               it != members_.end() && it->second.Status == MemberStatusLeader) {
      // A node's ordinary record does not say who leads, so a refresh of the leader's own record
      // must not demote it.
      status = MemberStatusLeader;
    }
    members_[s->Id] = Member{{s->Address}, status, s->HostId};
  }

  MemberEvent Snapshot() const {
    // With no members left a default event is sent, without the epoch counted so far; epoch_
    // itself keeps its value.
    if (members_.empty()) return MemberEvent{};
    MemberEvent e{epoch_, {}};
    for (const auto& [id, m] : members_) e.Members.push_back(m.Clone());
    return e;
  }

  std::shared_ptr<keyvalue::Watcher> w_;
  std::map<uint64_t, Member> members_;
  int64_t epoch_ = 0;
  ErrorChan errorch_;
  MemberEventChan eventch_;
  logging::Context ctx_;
  base::Entry log_;
  // Declared last and therefore destroyed first, before the state its task uses.
  base::Task task_;
};

}  // namespace

bool IsRestartCode(uint32_t code) { return code == 4 || code == 10 || code == 12 || code == 200; }

base::Error ClassifyError(const base::Error& err) {
  if (!err) return nullptr;
  // Comparing d with err accepts only an error that is itself a dwexerr error, not one found
  // inside a wrapper. Any other error is returned as it came.
  if (auto d = base::As<dwex_io::dwexerr::Error>(err); d && d == err && IsRestartCode(d->Code())) {
    return std::make_shared<keyvalue::Error>(err, true);
  }
  return err;
}

// Other keys under the prefix are skipped silently, while a matching key with an undecodable value
// is logged. Both give nullopt, so one bad record does not stop a watch.
std::optional<mdsStatus> getMdsStatus(const std::string& key, const std::string& value) {
  std::string group;
  if (!re2::RE2::FullMatch(key, reMemberKey(), &group)) return std::nullopt;
  mdsStatus s;
  if (auto err = DecodeStatus(value, s)) {
    logging::Logger().Errorf("%v", err);
    return std::nullopt;
  }
  s.master = group == "master";
  return s;
}

base::Result<std::string> membership::GetMaster(const logging::Context& ctx) {
  auto [r, err] = kv_->Get(ctx, kMasterKey, {});
  instrumentation::IncKVRequests(instrumentation::kKvRequestGet, err);
  if (err) return {"", ClassifyError(err)};
  // With no master record, or one that cannot be decoded, the result is an empty id without an
  // error.
  for (const auto& kv : r.Kvs) {
    if (auto s = getMdsStatus(kv.Key, kv.Value)) return {s->HostId, nullptr};
  }
  return {"", nullptr};
}

std::shared_ptr<keyvalue::MemberWatcher> membership::NewMemberWatcher(const logging::Context& ctx) {
  return std::make_shared<memberWatcher>(kv_, ctx);
}

// A subscriber of the delay. Its own scope (a child of the delay's) bounds every delivery to
// it, so that its Close never waits behind a delivery to itself.
class masterChangeDelay::subscriber : public keyvalue::MemberWatcher,
                                      public std::enable_shared_from_this<subscriber> {
 public:
  // The parent context is read at this moment, so a subscriber is bound to the scope set up by
  // start only if it is created after start.
  explicit subscriber(std::shared_ptr<masterChangeDelay> d)
      : d_(std::move(d)),
        errorch_(std::make_shared<base::Chan<base::Error>>(1)),
        eventch_(std::make_shared<base::Chan<MemberEvent>>(1)) {
    auto [ctx, cancel] = base::WithCancel(d_->ctx_.Base());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~subscriber() override { cancel_(); }

  MemberEventChan Chan() override { return eventch_; }
  ErrorChan Error() override { return errorch_; }
  base::Error Watch() override {
    d_->Subscribe(shared_from_this());
    return nullptr;
  }
  void Close() override {
    // deliverAll may be waiting on this subscriber with watchersLock_ held; the cancel ends that
    // wait so that Unsubscribe can get the lock.
    cancel_();
    d_->Unsubscribe(this);
  }

 private:
  friend class masterChangeDelay;
  std::shared_ptr<masterChangeDelay> d_;
  ErrorChan errorch_;
  MemberEventChan eventch_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool failed_ = false;  // guarded by the subscriber-list lock: an error was reported
};

// cancel_ starts as an empty function so that Close, and with it the destructor, works when start
// was not called.
masterChangeDelay::masterChangeDelay(std::shared_ptr<keyvalue::KV> kv, std::string nodeId,
                                     std::chrono::nanoseconds gracePeriod,
                                     masterChangeDelayOptions options)
    : m_(std::move(kv)),
      nodeId_(std::move(nodeId)),
      gracePeriod_(gracePeriod),
      options_(options),
      cancel_([] {}),
      log_(logging::NewComponent("master_change_delay", this)) {}

masterChangeDelay::~masterChangeDelay() { Close(); }

void masterChangeDelay::Close() {
  // The cancel makes the Select in Run return; without it Join would wait for a loop that has no
  // other reason to end.
  cancel_();
  task_.Join();
}

base::Error masterChangeDelay::start(const logging::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  auto [c, cancel] = logging::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  w_ = m_.NewMemberWatcher(ctx);
  if (auto err = w_->Watch()) return err;
  // Waiting for the first snapshot fills cache_ before start returns. It is passed on as it is: a
  // node that already leads at this point gets no grace period.
  auto first = w_->Chan()->Recv(ctx_);
  if (!first.ok()) {
    w_->Close();
    return ctx_.Err() ? ctx_.Err() : base::NewError("member watcher ended before a snapshot");
  }
  {
    std::lock_guard lock(mu_);
    cache_ = first.value->Clone();
  }
  deliverAll(*first.value);
  log_.Debugf("start");
  task_.Start(
      "master_delay", [this](const base::Context& tctx) { Run(tctx); }, ctx_);
  return nullptr;
}

void masterChangeDelay::Run(const base::Context& ctx) {
  for (;;) {
    base::Timer* timer = nullptr;
    {
      std::lock_guard lock(mu_);
      timer = masterTimer_.get();  // replaced only by this task
    }
    std::optional<MemberEvent> snapshot;
    base::Error err;
    bool expired = false;
    // Built anew on each pass, because the previous pass may have started, replaced or dropped the
    // timer.
    base::Select sel(ctx);
    sel.Recv(*w_->Chan(), [&](MemberEvent e) { snapshot = std::move(e); });
    if (timer) sel.OnTimer(*timer, [&](base::TimePoint) { expired = true; });
    sel.Recv(*w_->Error(),
             [&](base::Error e) { err = e ? e : base::NewError("member watch failed"); });
    if (sel.Wait().cancelled) break;
    if (expired) {
      MemberEvent cached;
      {
        std::lock_guard lock(mu_);
        auto leader = cache_.GetLeader();
        log_.WithField("master", leader ? leader->ToString() : "").Warningf("end grace period");
        // The timer is cleared before delivery because its presence is what marks the grace
        // period; the cached state then goes out with the true leader and epoch.
        masterTimer_.reset();
        reportedMaster_.reset();
        cached = cache_.Clone();
      }
      deliverAll(cached);
    } else if (err) {
      {
        std::lock_guard lock(watchersLock_);
        for (const auto& s : watchers_) {
          // A subscriber hears of one failure and gets no snapshots after it, even when the
          // restart succeeds; it has to subscribe anew.
          if (s->failed_) continue;
          s->failed_ = true;
          s->errorch_->Send(err, s->ctx_);
        }
      }
      if (!Restart(ctx)) break;
    } else if (snapshot) {
      OnSnapshot(std::move(*snapshot));
    }
  }
  // w_ is null when Restart was cancelled between two attempts.
  if (w_) w_->Close();
  log_.Debugf("stop");
}

// A failed watch would leave the delay blind for good: watch anew until it succeeds.
bool masterChangeDelay::Restart(const base::Context& ctx) {
  w_->Close();
  w_.reset();
  for (;;) {
    log_.Warningf("restart member watcher after an error");
    auto w = m_.NewMemberWatcher(ctx_);
    if (!w->Watch()) {
      w_ = std::move(w);
      std::lock_guard lock(mu_);
      // Tells OnSnapshot to work out a new epoch offset from the first snapshot of this watch.
      restarted_ = true;
      return true;
    }
    // A result here means the sleep was cut short, so the loop gives up with w_ still null.
    if (options_.clock->Sleep(ctx, options_.restartDelay)) return false;
  }
}

void masterChangeDelay::OnSnapshot(MemberEvent e) {
  bool withheld = false;
  MemberEvent out;
  {
    std::lock_guard lock(mu_);
    if (restarted_) {
      // The new watch counts epochs from 0 again; continue the old count so that an unchanged
      // leader does not pass for a re-election.
      restarted_ = false;
      auto old_leader = cache_.GetLeader();
      auto new_leader = e.GetLeader();
      bool same = (!old_leader && !new_leader) ||
                  (old_leader && new_leader && new_leader->IsIdentical(*old_leader));
      // If the cached epoch is 7 and the new watch starts at 1, the same leader gives an offset of
      // 6 and the epoch stays 7. Another leader gives 7, so the epoch becomes 8 and counts as a
      // change.
      epoch_offset_ = cache_.Epoch - e.Epoch + (same ? 0 : 1);
    }
    e.Epoch += epoch_offset_;
    MemberEventDiff diff = e.Diff(cache_);
    // The cache holds the true state; adjustments are made on copies, so that the end of the grace
    // period can send it unchanged.
    cache_ = e.Clone();
    LeaderChangeResult lc = diff.LeaderChange();
    if (lc.changed) {
      auto local = [&](const std::optional<Member>& m) { return m && m->NodeId == nodeId_; };
      const auto& o = lc.old_leader;
      const auto& n = lc.new_leader;
      auto start_grace = [&](const char* msg) {
        // A further election during a grace period restarts the full period.
        if (masterTimer_) masterTimer_->Stop();
        masterTimer_ = options_.clock->NewTimer(gracePeriod_);
        log_.WithField("reported_master_node_id", reportedMaster_ ? reportedMaster_->NodeId : "")
            .WithField("actual_master_node_id", n->NodeId)
            .WithField("grace_period", gracePeriod_)
            .Warningf("%s", msg);
      };
      // The local node took over from another node or from nobody. The earlier leader is
      // remembered and this snapshot held back, so subscribers go on seeing what they had.
      if (local(n) && (!o || o->NodeId != n->NodeId)) {
        reportedMaster_ = o ? std::optional<Member>(o->Clone()) : std::nullopt;
        start_grace("start grace period");
        withheld = true;
      } else if (local(o) && (!n || n->NodeId != o->NodeId)) {
        // The local node lost leadership, so nothing is left to hide: with the timer gone, the
        // snapshot passes through adjustEvent unchanged and names the new leader at once.
        if (masterTimer_) {
          masterTimer_->Stop();
          masterTimer_.reset();
          reportedMaster_.reset();
          log_.Warningf("prematurely terminate grace period, since local node ceased to be master");
        }
      } else if (o && n && o->NodeId == n->NodeId && local(n)) {
        // The local node was elected again. No earlier leader is remembered, so the snapshot sent
        // now shows no leader until the period ends.
        reportedMaster_.reset();
        start_grace("start grace period, new master on the same node");
      }
    }
    if (!withheld) out = adjustEvent(std::move(e));
  }
  // mu_ is released by now; delivering under it would reverse the lock order used in Subscribe.
  if (!withheld) deliverAll(out);
}

// The caller holds mu_. Say node A led at epoch 4 and local node B won at 5: during the grace
// period the result shows A as leader, B as follower, and epoch 4.
MemberEvent masterChangeDelay::adjustEvent(MemberEvent e) {
  if (!masterTimer_) return e;
  log_.Debugf("start adjusting members statuses during grace period");
  for (auto& m : e.Members) {
    MemberStatus old = m.Status;
    if (m.Status == MemberStatusLeader) {
      m.Status = MemberStatusFollower;
    } else if (reportedMaster_ && reportedMaster_->IsIdentical(m)) {
      m.Status = MemberStatusLeader;
    } else {
      continue;
    }
    log_.WithField("old_status", String(old))
        .WithField("new_status", String(m.Status))
        .WithField("member", m.ToString())
        .Debugf("replace member status");
  }
  // One less than the true epoch, so the election becomes visible as a higher number when the
  // period ends.
  e.Epoch -= 1;
  log_.Debugf("end adjusting member statuses during grace period");
  return e;
}

void masterChangeDelay::deliverAll(const MemberEvent& e) {
  std::lock_guard lock(watchersLock_);
  for (const auto& s : watchers_) {
    if (ctx_.IsDone()) return;
    if (s->failed_) continue;
    // The lock is held during the send, so a subscriber with a full queue delays the rest until it
    // reads or closes.
    s->eventch_->Send(e.Clone(), s->ctx_);
  }
}

void masterChangeDelay::Subscribe(const std::shared_ptr<subscriber>& s) {
  std::lock_guard lock(watchersLock_);
  // Registration and the first snapshot happen under one lock, so no deliverAll can put a newer
  // snapshot ahead of the cached one.
  watchers_.push_back(s);
  MemberEvent e;
  {
    std::lock_guard grace(mu_);
    // A subscriber that joins during a grace period gets the adjusted view as well, the same one
    // the others have.
    e = adjustEvent(cache_.Clone());
  }
  s->eventch_->Send(std::move(e), s->ctx_);
}

// An unknown subscriber is ignored, so a repeated Close does no harm.
void masterChangeDelay::Unsubscribe(const subscriber* s) {
  std::lock_guard lock(watchersLock_);
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (it->get() == s) {
      watchers_.erase(it);
      return;
    }
  }
}

base::Result<std::string> masterChangeDelay::GetMaster(const logging::Context& ctx) {
  // The store is read before mu_ is taken, so a slow read does not hold up OnSnapshot. An error is
  // returned even during a grace period.
  auto [id, err] = m_.GetMaster(ctx);
  if (err) return {"", err};
  std::lock_guard lock(mu_);
  if (!masterTimer_) return {id, nullptr};
  auto actual = cache_.GetLeader();
  std::string reported = reportedMaster_ ? reportedMaster_->NodeId : "";
  log_.WithField("reported_master_node_id", reported)
      .WithField("actual_master_node_id", actual ? actual->NodeId : "")
      .Warningf("replace master id in GetMaster() during grace period");
  // The id from the store is set aside. The answer is empty when no leader came before, or when
  // the local node was elected again.
  return {reported, nullptr};
}

std::shared_ptr<keyvalue::MemberWatcher> masterChangeDelay::NewMemberWatcher(
    const logging::Context&) {
  return std::make_shared<subscriber>(shared_from_this());
}

}  // namespace tolmar2::keyvalue::backend::orvane_kv
