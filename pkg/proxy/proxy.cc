#include "pkg/proxy/proxy.h"

#include "base/backoff.h"
#include "base/chan.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace proxy {

using iscsiadm::DiscoveredTarget;
using iscsiadm::ISCSIDevice;
using iscsiadm::Session;

// Every redirect target is reached through portal group 1.
constexpr int32_t kPortalGroupTag = 1;
// Scans, paced, after one that found no disk for some LUN of this node: the other node adds a LUN
// to its redirect target when it applies the same change, which may be after this node did.
constexpr int kFollowUps = 12;

// One other node of the group, and the task that logs in to its redirect target for this node.
class HostInfo {
 public:
  HostInfo(std::string id, uint32_t idx, const base::Context& parent, DisksListener& listener,
           const iscsiadm::Initiator& initiator, const LoginChap& chap, base::Clock& clock)
      : id(std::move(id)),
        idx(idx),
        listener_(listener),
        initiator_(initiator),
        chap_(chap),
        clock_(clock) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~HostInfo() { cancel_(); }

  // Creates the node record and starts the task; a started host stays as it is.
  base::Error Start(const std::string& wwn, const std::string& portal);
  // Ends the task, waits for it and cleans up: session logged out, node record deleted. Never
  // with the proxy lock held.
  void Stop();
  // Has a started host scan again (this node's LUNs grew). Never with the proxy lock held.
  void Rescan();

  const std::string id;
  const uint32_t idx;

  mutable base::Mutex mu;
  std::optional<DiscoveredTarget> target ORV_GUARDED_BY(mu);
  std::optional<Session> session ORV_GUARDED_BY(mu);
  std::map<uint64_t, ISCSIDevice> disks ORV_GUARDED_BY(mu);  // by LUN number
  bool pending ORV_GUARDED_BY(mu) = false;
  bool started ORV_GUARDED_BY(mu) = false;
  base::Error err ORV_GUARDED_BY(mu);  // why the task ended

 private:
  void Handler(const base::Context& ctx);
  // Scans until a scan succeeds or the host stops; false when it stopped.
  bool Scan(const base::Context& ctx);
  // `complete`: every LUN of this node got a disk from this host.
  base::Error DoRescan(const base::Context& ctx, bool& complete);
  base::Error DoReadDisks(const DiscoveredTarget& target, bool& complete);

  DisksListener& listener_;
  const iscsiadm::Initiator& initiator_;
  const LoginChap& chap_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<bool> wake_{1};  // a scan is asked for
  base::Task task_;
};

void LoginChap::Set(const core::RedirectChap& chap) {
  base::MutexLock lock(mu_);
  chap_ = chap;
}

std::optional<core::RedirectChap> LoginChap::Get() const {
  base::MutexLock lock(mu_);
  return chap_;
}

base::Error HostInfo::Start(const std::string& wwn, const std::string& portal) {
  base::MutexLock lock(mu);
  if (target) return nullptr;
  // The scope ends when the host is stopped: a late start must leave nothing behind.
  if (auto err = ctx_.Err()) return err;
  core::Log().Debugf("proxy: start client for %s %s", wwn, portal);
  auto [t, err] = initiator_.AddTarget(ctx_, wwn, portal, kPortalGroupTag);
  if (err) return err;
  target = t;
  pending = true;
  started = true;
  task_.Start(
      "proxy-host", [this](const base::Context& ctx) { Handler(ctx); }, ctx_);
  return nullptr;
}

void HostInfo::Handler(const base::Context& ctx) {
  bool scan;
  {
    base::MutexLock lock(mu);
    scan = pending;
  }
  for (;;) {
    if (scan && !Scan(ctx)) break;
    scan = false;
    base::Select(ctx).Recv(wake_, [&](std::optional<bool>) { scan = true; }).Wait();
    if (!scan) {
      core::Log().Debugf("handler: ctx.Done()");
      break;
    }
  }
  {
    base::MutexLock lock(mu);
    err = ctx.Err();
  }
  core::Log().Debugf("handler shutdown %s", id);
}

bool HostInfo::Scan(const base::Context& ctx) {
  core::Log().Debugf("rescan started for %s", id);
  int follow_ups = kFollowUps;
  // Each failure is logged and the scan tried again until it succeeds or the host stops; the
  // pauses keep a target that refuses at once from turning this into a busy loop.
  base::Error scan_err = base::Retry(ctx, {.clock = &clock_}, [&]() -> base::Error {
    if (ctx.IsDone()) return base::Final(ctx.Err());
    bool complete = true;
    if (base::Error e = DoRescan(ctx, complete)) {
      core::Log().WithField("host", id).WithError(e).Errorf("handler: rescan failed");
      return e;
    }
    if (complete || follow_ups-- <= 0) return nullptr;
    core::Log().Debugf("handler: %s shows no disk yet for some LUNs, scanning again", id);
    return base::NewError("LUNs missing");
  });
  if (ctx.IsDone()) {
    core::Log().Debugf("handler: rescan ctx.Done()");
    return false;
  }
  if (scan_err == nullptr) core::Log().Debugf("handler: rescan done for %s", id);
  return true;
}

void HostInfo::Rescan() {
  base::MutexLock lock(mu);
  if (!started || err) return;
  pending = true;
  wake_.TrySend(true);
}

base::Error HostInfo::DoRescan(const base::Context& ctx, bool& complete) {
  std::optional<DiscoveredTarget> t;
  std::optional<Session> s;
  {
    base::MutexLock lock(mu);
    t = target;
    s = session;
  }
  if (!t) return base::NewError("target not ready");
  if (s) {
    if (auto err = initiator_.Rescan(ctx, *s)) {
      core::Log().Debugf("rescan for session %d (%s) failed - %v", s->ID, s->Target.WWN, err);
      if (!initiator_.IsActive(*s)) {
        // The kernel dropped the session: the next attempt logs in again.
        base::MutexLock lock(mu);
        session.reset();
      }
      return err;
    }
  } else {
    // The credentials go into the node record each time: they follow the cluster's key.
    const std::optional<core::RedirectChap> chap = chap_.Get();
    if (!chap) return base::NewError("no CHAP credentials for the redirect targets yet");
    if (auto err = initiator_.SetChap(ctx, *t, chap->User, chap->Secret)) return err;
    auto [fresh, err] = initiator_.Login(ctx, *t);
    if (err) {
      core::Log().Debugf("login failed %s: %v", t->WWN, err);
      return err;
    }
    base::MutexLock lock(mu);
    session = fresh;
  }
  return DoReadDisks(*t, complete);
}

base::Error HostInfo::DoReadDisks(const DiscoveredTarget& t, bool& complete) {
  auto [found, err] = initiator_.ListDevices(t.Tag());
  if (err) {
    core::Log().Errorf("Unable to read disks for tag %s: %v", t.Tag(), err);
    return err;
  }
  base::MutexLock lock(mu);
  disks.clear();
  std::string prefix;
  for (const auto& [address, dev] : found) {
    if (prefix.empty()) prefix = dev.GetPrefix();
    if (dev.GetPrefix() != prefix) {
      // One session is one SCSI host, channel and target; a disk elsewhere is not ours to
      // register, and no reason to stop the monitor.
      core::Log().Errorf("Unexpected prefix for disk %s (expected %s)", address, prefix);
      continue;
    }
    disks[dev.Lun] = dev;
  }
  if (auto rerr = listener_.disksChanged(*this, complete)) return rerr;
  pending = false;
  return nullptr;
}

void HostInfo::Stop() {
  {
    base::MutexLock lock(mu);
    // Also for a host never started: a start that raced with this stop then fails.
    cancel_();
  }
  task_.Join();
  core::Log().Debugf("cleanup %s", id);
  std::optional<Session> s;
  std::optional<DiscoveredTarget> t;
  {
    base::MutexLock lock(mu);
    s.swap(session);
    t.swap(target);
  }
  if (s) {
    if (auto err = initiator_.Close(base::Background(), *s)) {
      core::Log().Errorf("cleanup: failed to close session %d %s: %v", s->ID, s->Target.WWN, err);
    }
  }
  if (t) {
    if (auto err = initiator_.DeleteTarget(base::Background(), *t)) {
      core::Log().Errorf("cleanup: failed to delete target %s: %v", t->WWN, err);
    }
  }
}

namespace {

// "address:port", the address in brackets when it is an IPv6 one.
std::string PortalText(const core::Portal& p) {
  if (p.Addr.find(':') != std::string::npos && p.Addr.front() != '[') {
    return base::Sprintf("[%s]:%d", p.Addr, p.Port);
  }
  return base::Sprintf("%s:%d", p.Addr, p.Port);
}

// Nothing is left registered: the disk is gone, or the kernel has no pass-through disks (LIO
// answers every registration and unregister so).
bool NotRegistered(const base::Error& err) {
  const core::ExitCode code = core::Err2ExitCode(err);
  return !err || code == core::ExitCode::NotExist || code == core::ExitCode::NotSupported;
}

uint32_t IndexOf(const core::TargetGroup& group, const std::string& id) {
  const core::Node* me = group.FindNodeById(id);
  core::BugOn(me == nullptr, "Can't find this node in target group");
  return me->Ind;
}

}  // namespace

Proxy::GroupView Proxy::ViewOf(const core::TargetGroup& group, const std::string& my_id) {
  GroupView v;
  v.id = group.Id;
  const core::Node* me = nullptr;
  for (const auto& n : group.Nodes) {
    v.nodes[n->NodeId] = n->Ind;
    if (n->NodeId == my_id) me = n.get();
  }
  core::BugOn(me == nullptr, "Can't find this node in target group");
  for (const auto& l : me->Luns) v.my_luns.insert(l->Id);
  return v;
}

Proxy::Proxy(const base::Context& ctx, std::string id, const core::TargetGroup& group,
             core::Targeter* targeter, Options options)
    : id_(std::move(id)),
      targeter_(targeter),
      initiator_(options.initiator),
      clock_(options.clock != nullptr ? options.clock : &base::SystemClock()),
      idx_(IndexOf(group, id_)) {
  core::BugOn(targeter_ == nullptr, "proxy: targeter can't be nil");
  if (initiator_ == nullptr) {
    own_initiator_ = std::make_unique<iscsiadm::Initiator>();
    initiator_ = own_initiator_.get();
  }
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  base::MutexLock lock(mu_);
  group_.id = group.Id;
}

Proxy::~Proxy() {
  Destroy();
  cancel_();
  retrier_.Stop();
  // Its group left the node: the owed disks get one more try, as the proxy goes with them.
  base::MutexLock lock(mu_);
  for (const auto& [id, disk] : unregisterOwed_) {
    auto err = targeter_->UnregisterSCSIDisk(id);
    if (!NotRegistered(err)) {
      core::Log().Errorf("proxy: disk %s stays registered: %v", id, err);
    }
  }
}

std::unique_ptr<Proxy> New(const base::Context& ctx, std::string id, const core::TargetGroup& group,
                           core::Targeter* targeter, Options options) {
  return std::make_unique<Proxy>(ctx, std::move(id), group, targeter, options);
}

void Proxy::Update(const core::TargetGroup& group) {
  GroupView v = ViewOf(group, id_);
  std::vector<std::shared_ptr<HostInfo>> stop, rescan;
  {
    base::MutexLock lock(mu_);
    if (destroyed_) return;
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      core::BugOn(it->first == id_, "bad host id");
      auto n = v.nodes.find(it->first);
      if (n == v.nodes.end()) {
        core::Log().Debugf("proxy: host %s removed from target group", it->first);
      } else if (n->second != it->second->idx) {
        // Its redirect target has another name now: the old host goes, a new one comes below.
        core::Log().Errorf("proxy: host %s moved from index %d to %d in group %s", it->first,
                           it->second->idx, n->second, v.id);
      } else {
        ++it;
        continue;
      }
      DropHostDisks(it->first);
      stop.push_back(it->second);
      it = hosts_.erase(it);
    }
    for (const auto& [node_id, idx] : v.nodes) {
      if (node_id == id_ || hosts_.count(node_id) != 0) continue;
      hosts_[node_id] =
          std::make_shared<HostInfo>(node_id, idx, ctx_, *this, *initiator_, chap_, *clock_);
      core::Log().Debugf("proxy: add host %s (%d) in group %s", node_id, idx, v.id);
    }
    for (auto it = luns_.begin(); it != luns_.end();) {
      if (v.my_luns.count(it->first) != 0) {
        ++it;
        continue;
      }
      // Its disks stay registered: the kernel device may still be in use.
      core::Log().Debugf("proxy: lun %d removed from group %s", it->first, v.id);
      it = luns_.erase(it);
    }
    bool added = false;
    for (int lun : v.my_luns) {
      if (luns_.count(lun) != 0) continue;
      luns_[lun].id = lun;
      added = true;
      core::Log().Debugf("proxy: added lun %d in group %s", lun, v.id);
    }
    // The disks of new LUNs come through sessions that are open already: scan them again.
    if (added) {
      for (const auto& [host_id, h] : hosts_) rescan.push_back(h);
    }
    group_ = std::move(v);
  }
  for (const auto& h : stop) h->Stop();
  for (const auto& h : rescan) h->Rescan();
}

base::Error Proxy::SetPortal(std::string_view node_id, const core::Portal& portal) {
  std::shared_ptr<HostInfo> host;
  std::string group_id;
  {
    base::MutexLock lock(mu_);
    auto it = hosts_.find(std::string(node_id));
    if (it == hosts_.end()) return base::Errorf("host %s not found", node_id);
    host = it->second;
    group_id = group_.id;
  }
  return host->Start(core::GetRedirectWWN(node_id, group_id, idx_), PortalText(portal));
}

void Proxy::Destroy() {
  std::vector<std::shared_ptr<HostInfo>> stop;
  {
    base::MutexLock lock(mu_);
    if (destroyed_) return;
    destroyed_ = true;
    core::Log().Debugf("proxy.Destroy %s", group_.id);
    for (const auto& [host_id, host] : hosts_) {
      DropHostDisks(host_id);
      stop.push_back(host);
    }
    cancel_();
  }
  for (const auto& h : stop) h->Stop();
}

base::Error Proxy::disksChanged(HostInfo& host, bool& complete) {
  // The host's task calls with the host's lock held, through an interface that cannot name it.
  host.mu.AssertHeld();
  base::MutexLock lock(mu_);
  core::Log().Debugf("proxy.diskChanged: %s", host.id);
  complete = true;
  auto it = hosts_.find(host.id);
  if (it == hosts_.end() || it->second.get() != &host) return nullptr;
  base::Error failed;
  for (auto& [lun_id, lun] : luns_) {
    auto& recorded = lun.disks[host.id];
    auto d = lun_id < 0 ? host.disks.end() : host.disks.find(static_cast<uint64_t>(lun_id));
    // A disk found again stays registered: it may be in use.
    if (recorded && d != host.disks.end() && recorded->ID == d->second.ID) continue;
    if (recorded) UnregisterDisk(*recorded);
    if (d == host.disks.end()) {
      recorded.reset();
      complete = false;
      continue;
    }
    core::Log().Debugf("proxy.setDisk: %d %s %s", lun_id, host.id, d->second.ID);
    if (auto err = RegisterDisk(d->second)) {
      // Not counted, so that the next scan registers it again.
      recorded.reset();
      complete = false;
      if (!failed) failed = err;
      continue;
    }
    recorded = d->second;
  }
  return failed;
}

void Proxy::DropHostDisks(const std::string& host_id) {
  for (auto& [lun_id, lun] : luns_) {
    auto d = lun.disks.find(host_id);
    if (d == lun.disks.end()) continue;
    if (d->second) UnregisterDisk(*d->second);
    lun.disks.erase(d);
  }
}

base::Error Proxy::RegisterDisk(const ISCSIDevice& disk) {
  // Wanted again: the kernel may still hold it (Exist), and it must stay.
  unregisterOwed_.erase(disk.ID);
  auto err = targeter_->RegisterSCSIDisk(disk.ID);
  if (!err) return nullptr;
  core::Log().Errorf("can't register disk %s: %v", disk.ID, err);
  const core::ExitCode code = core::Err2ExitCode(err);
  if (code == core::ExitCode::Exist || code == core::ExitCode::NotSupported) return nullptr;
  return err;
}

void Proxy::UnregisterDisk(const ISCSIDevice& disk) {
  auto err = targeter_->UnregisterSCSIDisk(disk.ID);
  if (!err) return;
  core::Log().Errorf("proxy: can't unregister disk %s: %v", disk.ID, err);
  if (NotRegistered(err)) return;
  // Left registered, the kernel would keep a device of a node that no longer serves it here.
  unregisterOwed_[disk.ID] = disk;
  if (retrierStarted_) {
    retryWake_.TrySend(true);  // a wake already queued does as well
    return;
  }
  retrierStarted_ = true;
  retrier_.Start("proxy-unregister", [this](const base::Context& ctx) { RetryUnregisters(ctx); });
}

void Proxy::RetryUnregisters(const base::Context& ctx) {
  base::Backoff backoff;
  for (;;) {
    if (clock_->Sleep(ctx, backoff.Next())) return;
    while (retryWake_.TryRecv().ok()) {
    }
    bool clear = false;
    {
      base::MutexLock lock(mu_);
      for (auto it = unregisterOwed_.begin(); it != unregisterOwed_.end();) {
        auto err = targeter_->UnregisterSCSIDisk(it->first);
        if (!NotRegistered(err)) {
          core::Log().Errorf("proxy: can't unregister disk %s: %v", it->first, err);
          ++it;
          continue;
        }
        core::Log().Infof("proxy: disk %s unregistered", it->first);
        it = unregisterOwed_.erase(it);
      }
      clear = unregisterOwed_.empty();
    }
    if (!clear) continue;
    backoff.Reset();
    if (!retryWake_.Recv(ctx).ok()) return;
  }
}

std::map<std::string, Proxy::HostView> Proxy::Hosts() const {
  std::map<std::string, std::shared_ptr<HostInfo>> hosts;
  {
    base::MutexLock lock(mu_);
    hosts = hosts_;
  }
  std::map<std::string, HostView> out;
  for (const auto& [id, h] : hosts) {
    base::MutexLock lock(h->mu);
    out[id] = HostView{h->idx, h->started, h->started && !h->pending, h->session, h->disks};
  }
  return out;
}

std::map<int, std::map<std::string, ISCSIDevice>> Proxy::Luns() const {
  base::MutexLock lock(mu_);
  std::map<int, std::map<std::string, ISCSIDevice>> out;
  for (const auto& [id, lun] : luns_) {
    auto& disks = out[id];
    for (const auto& [host, dev] : lun.disks) {
      if (dev) disks[host] = *dev;
    }
  }
  return out;
}

std::string Proxy::GroupId() const {
  base::MutexLock lock(mu_);
  return group_.id;
}

}  // namespace proxy
