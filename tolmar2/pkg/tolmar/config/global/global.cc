/*
 * Follows the stored record of the cluster settings and tells subscribers which ones changed.
 * Start reads the record and opens a watch, then a task runs Run: each stored value passes through
 * take, which decodes it, makes it current and returns the difference, and deliver sends that to
 * the subscribers, cut down to their parameters. Readers can see the new settings before the event
 * goes out. configLock_ guards the settings; where subscribersLock_ and list_mu_ are both held,
 * subscribersLock_ is taken first.
 */
#include "tolmar2/pkg/tolmar/config/global/global.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/sprintf.h"
#include "tolmar2/pkg/tolmar/kvclient/kvclient.h"

namespace tolmar2::tolmar::config::global {

namespace {

// Made at package start; nothing logs through it.
const base::Entry& packageLog() {
  static const base::Entry* e = new base::Entry(
      logging::NewComponent("global_config", reinterpret_cast<const void*>(&packageLog)));
  return *e;
}
[[maybe_unused]] const bool kPackageStarted = (packageLog(), true);

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A decimal number without sign, at most max.
bool ParseUint(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v cannot overflow with limits as small as Apply's: "70000"
    // against 65535 fails at its fifth digit. On failure out stays untouched.
    if (v > max) return false;
  }
  out = v;
  return true;
}

uint64_t Get(const Config& c, Param p) {
  switch (p) {
    case ParamLockoutThreshold:
      return c.LockoutThreshold;
    case ParamSoftLockoutPeriod:
      return c.SoftLockoutPeriod;
    case ParamWatchdogTimeout:
      return c.WatchdogTimeout;
    case ParamResourceSyncPeriod:
      return c.ResourceSyncPeriod;
  }
  return 0;
}

constexpr Param kParams[] = {ParamLockoutThreshold, ParamSoftLockoutPeriod, ParamWatchdogTimeout,
                             ParamResourceSyncPeriod};

// The settings of next that differ from cur, with next's values.
Event getDiff(const Config& cur, const Config& next) {
  // The generation is not compared, so a record stored again with the same settings gives an empty
  // event.
  Event e;
  for (Param p : kParams) {
    if (Get(cur, p) != Get(next, p)) e[p] = makeValue(Get(next, p));
  }
  return e;
}

}  // namespace

std::string String(Param p) {
  switch (p) {
    case ParamLockoutThreshold:
      return "LOCKOUT_THRESHOLD";
    case ParamSoftLockoutPeriod:
      return "SOFT_LOCKOUT_PERIOD";
    case ParamWatchdogTimeout:
      return "WATCHDOG_TIMEOUT";
    case ParamResourceSyncPeriod:
      return "RESOURCE_SYNC_PERIOD";
  }
  return "unknown";
}

Value makeValue(uint64_t v) {
  Value out;
  out.v_ = v;
  return out;
}

std::string String(const Event& e) {
  std::string out = "[";
  bool first = true;
  for (const auto& [p, v] : e) {
    if (!first) out += " ";
    first = false;
    out += base::Sprintf("%s={%d}", String(p), v.Uint());
  }
  return out + "]";
}

std::string Config::ToJSON() const {
  // The ordered type keeps the order of insertion; plain json would sort the names and put
  // resource_sync_period second.
  nlohmann::ordered_json j;
  j["lockout_threshold"] = LockoutThreshold;
  j["soft_lockout_period"] = SoftLockoutPeriod;
  j["watchdog_timeout"] = WatchdogTimeout;
  j["resource_sync_period"] = ResourceSyncPeriod;
  return j.dump(1, '\t');
}

std::string Config::ToXML() const {
  return base::Sprintf(
      "<Config>\n"
      "\t<lockout_threshold>%d</lockout_threshold>\n"
      "\t<soft_lockout_period>%d</soft_lockout_period>\n"
      "\t<watchdog_timeout>%d</watchdog_timeout>\n"
      "\t<resource_sync_period>%d</resource_sync_period>\n"
      "</Config>",
      LockoutThreshold, SoftLockoutPeriod, WatchdogTimeout, ResourceSyncPeriod);
}

std::string Config::ToString() const {
  return base::Sprintf(
      "WATCHDOG_TIMEOUT=%d\nLOCKOUT_THRESHOLD=%d\nSOFT_LOCKOUT_PERIOD=%d\nRESOURCE_SYNC_PERIOD=%d",
      WatchdogTimeout, LockoutThreshold, SoftLockoutPeriod, ResourceSyncPeriod);
}

base::Error Config::Apply(const std::map<std::string, std::string>& params) {
  // Entries are applied in the byte order of their names. Two spellings of one setting both count
  // and the later wins: WATCHDOG_TIMEOUT sorts before watchdog_timeout, so the lower-case value
  // stays.
  for (const auto& [name, value] : params) {
    const std::string key = Upper(name);
    uint64_t* field = nullptr;
    // Limits for the three periods; the threshold alone replaces them with 255 and may be zero.
    uint64_t max = 65535;
    bool positive = true;
    if (key == "LOCKOUT_THRESHOLD") {
      field = &LockoutThreshold;
      max = 255;
      positive = false;
    } else if (key == "WATCHDOG_TIMEOUT") {
      field = &WatchdogTimeout;
    } else if (key == "SOFT_LOCKOUT_PERIOD") {
      field = &SoftLockoutPeriod;
    } else if (key == "RESOURCE_SYNC_PERIOD") {
      field = &ResourceSyncPeriod;
    } else {
      return base::NewError(base::Sprintf("unknown config parameter %q", name));
    }
    uint64_t v = 0;
    if (!ParseUint(value, max, v)) {
      return base::NewError(base::Sprintf("invalid value %q for %q parameter", value, name));
    }
    if (positive && v == 0) {
      return base::NewError(base::Sprintf("value of parameter %q must be greater than zero", name));
    }
    *field = v;
  }
  return nullptr;
}

Config NewConfig() { return Config{}; }

Monitor::Monitor() : log_(logging::NewComponent("global_config_monitor", this)) {}

Monitor::~Monitor() {
  // Members are destroyed after this body, and a running task still uses them, so it has to end
  // first.
  if (task_.Started()) Stop();
}

base::Error Monitor::Start(const logging::Context& ctx,
                           std::shared_ptr<keyvalue::Interface> client) {
  logging::ComponentInitMsg(log_, ctx);
  ctx_ = logging::NewChildContext(ctx, log_);
  client_ = std::move(client);
  {
    // Back to the defaults before the read, so that the first difference is measured against them.
    std::unique_lock lock(configLock_);
    config_ = NewConfig();
  }
  w_ = client_->NewWatcher(ctx_.ctx);
  auto r = w_->GetAndWatch(proto::GlobalConfigKey, {});
  // Undoes the steps above, so the caller gets the error with the watcher closed and no task
  // started.
  if (r.err) {
    w_->Close();
    w_.reset();
    client_.reset();
    ctx_.cancel();
    return r.err;
  }
  log_.Debugf("start");
  task_.Start(
      "global config",
      [this, initial = std::move(r.result), events = r.events](const base::Context& c) {
        Run(c, initial, events);
      },
      ctx_.ctx);
  return nullptr;
}

void Monitor::Stop() {
  // Cancelled first, so that a Run waiting in Recv or in a delivery gives up; cancel is empty
  // before the first Start.
  if (ctx_.cancel) ctx_.cancel();
  task_.Stop();
}

void Monitor::Run(const base::Context& ctx, keyvalue::RangeResult initial,
                  keyvalue::KeyEventChan events) {
  bool running = true;
  // The initial record takes the same path as later ones. Without a record the defaults stay and
  // nothing is delivered.
  if (!initial.Kvs.empty()) {
    if (auto diff = take(initial.Kvs[0].Value, initial.Kvs[0].Generation)) {
      log_.WithField("diff", String(*diff)).Debugf("initial global config changes");
      if (!diff->empty()) running = deliver(ctx, *diff);
    }
  }
  // Ends when a receive fails, the watch reports an error or a delivery is cancelled; the last
  // accepted settings stay readable.
  while (running) {
    auto r = events->Recv(ctx);
    if (!r.ok()) break;
    const keyvalue::KeyWatchEvent& ev = *r.value;
    if (ev.Type == keyvalue::WatchError) break;
    if (ev.Type == keyvalue::KeyPut && ev.KV) {
      if (auto diff = take(ev.KV->Value, ev.KV->Generation)) {
        log_.WithField("diff", String(*diff)).Debugf("global config changed");
        if (!diff->empty()) running = deliver(ctx, *diff);
      }
    } else {
      // A deletion lands here too: it is only logged, and the settings do not fall back to the
      // defaults.
      log_.WithField("key", ev.KV ? ev.KV->Key : std::string())
          .WithField("event", keyvalue::String(ev.Type))
          .Debugf("received event for global config key");
    }
  }
  w_->Close();
  client_.reset();
  log_.Debugf("stop");
}

std::optional<Event> Monitor::take(const std::string& value, uint64_t generation) {
  proto::GlobalConfig gc;
  if (auto err = kvclient::Unmarshal(value, gc)) {
    log_.WithField("error", err).Warningf("failed to unmarshal global config");
    return std::nullopt;
  }
  // A record naming a capability outside the current set is refused whole, even though its
  // settings decoded.
  if (!proto::CurrentCapabilities().Include(gc.Capabilities)) {
    log_.Warningf("global config has unsupported capabilities");
    return std::nullopt;
  }
  Config next;
  next.LockoutThreshold = gc.LockoutThreshold;
  next.SoftLockoutPeriod = gc.SoftLockoutPeriod;
  next.WatchdogTimeout = gc.WatchdogTimeout;
  next.generation = generation;
  // A stored period counts only together with its capability: gc:rsp with 600 gives 600, and with
  // either one missing the result is 86400.
  next.ResourceSyncPeriod = gc.Capabilities.Contain("gc:rsp") && gc.ResourceSyncPeriod
                                ? *gc.ResourceSyncPeriod
                                : DefaultResourceSyncPeriod;
  // Comparison and replacement share one exclusive lock, so readers get the old settings or the
  // new ones, never a mixture.
  std::unique_lock lock(configLock_);
  Event diff = getDiff(config_, next);
  config_ = next;
  return diff;
}

bool Monitor::deliver(const base::Context& ctx, const Event& diff) {
  // Held to the end, so that Unsubscribe cannot close a queue while an event is being sent to it.
  std::lock_guard lock(subscribersLock_);
  std::vector<std::shared_ptr<subscriber>> subs;
  {
    std::lock_guard list(list_mu_);
    subs = subscribers_;
  }
  for (const auto& s : subs) {
    Event e;
    for (const auto& [p, v] : diff) {
      if (std::find(s->filter.begin(), s->filter.end(), p) != s->filter.end()) e[p] = v;
    }
    if (e.empty()) continue;
    // An unsubscribed receiver ends its own wait; the monitor's end ends the delivery.
    auto sel = base::Select(ctx).Send(*s->ch, std::move(e)).OnDone(s->ctx).Wait();
    if (sel.cancelled) return false;
  }
  return true;
}

EventChan Monitor::Subscribe(std::vector<Param> params) {
  auto s = std::make_shared<subscriber>();
  s->filter = std::move(params);
  // Room for one event: a second waits in deliver until the first is read, and holds up the
  // subscribers later in the list.
  s->ch = std::make_shared<base::Chan<Event>>(1);
  auto [c, cancel] = base::WithCancel(base::Background());
  s->ctx = c;
  s->cancel = cancel;
  // Waits for a running delivery to finish. The new subscriber is sent no current values, only
  // later differences, so it must subscribe before Start to be sure of the first record's.
  std::lock_guard lock(subscribersLock_);
  std::lock_guard list(list_mu_);
  subscribers_.push_back(s);
  return s->ch;
}

void Monitor::Unsubscribe(const EventChan& ch) {
  std::shared_ptr<subscriber> s;
  {
    std::lock_guard list(list_mu_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                           [&](const auto& x) { return x->ch == ch; });
    if (it == subscribers_.end()) return;
    s = *it;
  }
  s->cancel();  // frees a delivery that waits for room in its queue
  std::lock_guard lock(subscribersLock_);
  std::lock_guard list(list_mu_);
  // Searched again because no lock was held in between: another call for the same queue may have
  // removed the subscriber, and only the call that erases it closes the queue.
  auto it = std::find(subscribers_.begin(), subscribers_.end(), s);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  s->ch->Close();
}

global::Value Monitor::Value(Param p) const {
  std::shared_lock lock(configLock_);
  switch (p) {
    case ParamLockoutThreshold:
    case ParamSoftLockoutPeriod:
    case ParamWatchdogTimeout:
    case ParamResourceSyncPeriod:
      return makeValue(Get(config_, p));
  }
  // Unset, whereas Get would return a 0 that looks like a real setting.
  return global::Value();
}

Config Monitor::Current() const {
  std::shared_lock lock(configLock_);
  return config_;
}

std::shared_ptr<Monitor> NewMonitor() { return std::make_shared<Monitor>(); }

}  // namespace tolmar2::tolmar::config::global
