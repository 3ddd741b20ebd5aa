#include "pkg/monitor/handlers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/names.h"
#include "pkg/core/node.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/json.h"

namespace monitor {
namespace {

// An IPv6 form of the host of "ip:port" (IPv4 as ::ffff:a.b.c.d); none when unreadable.
std::optional<in6_addr> HostOf(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return a6;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  a6.s6_addr[10] = 0xff;
  a6.s6_addr[11] = 0xff;
  std::memcpy(&a6.s6_addr[12], &a4, 4);
  return a6;
}

bool IsLoopback(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

const base::Error& errNotLocal() {
  static const base::Error err =
      core::ErrorWithCode(core::ExitCode::Permission, "request allowed only from the local node");
  return err;
}

base::Result<core::AluaMode> LockedGroupModeOf(state::State& st, const std::string& id)
    ORV_REQUIRES_SHARED(st.Mutex) {
  auto it = st.Volumes.find(id);
  if (it == st.Volumes.end()) {
    return {core::Explicit,
            core::ErrorfWithCode(core::ExitCode::NotExist, "Volume(%s) not found", id)};
  }
  auto git = st.Groups.find(it->second->Record()->TargetGroup);
  if (git == st.Groups.end()) {
    return {core::Explicit, core::ErrorfWithCode(core::ExitCode::NotExist,
                                                 "Target Group for volume(%s) not found", id)};
  }
  return {git->second->Mode, nullptr};
}

// A request naming something this node does not have, or malformed: answered `status` with the
// error record, and a warning, since nothing here failed.
void CallersMistake(rest::ResponseWriter& w, int status, const base::Error& err) {
  core::Log().Warningf("%v", err);
  rest::ReplyEncoded(w, status, {rest::NewError(err).ToJSON(), nullptr});
}

// One request on a volume: holds the volume's lock of the state from Begin to the end of the
// request, and answers (and logs) what ends the request early.
class VolumeRequest {
 public:
  // With callers_volume the volume is one the caller named (the tool's requests): a volume not
  // attached here is the caller's mistake, answered 404 with a warning.
  VolumeRequest(state::State& st, rest::ResponseWriter& w, std::string id,
                bool callers_volume = false)
      : st_(st), w_(w), id_(std::move(id)), callers_volume_(callers_volume) {}
  ~VolumeRequest() {
    if (av_) st_.UnlockVolume(*av_);
  }
  VolumeRequest(const VolumeRequest&) = delete;
  VolumeRequest& operator=(const VolumeRequest&) = delete;

  // Takes the volume's lock at once, then logs the request's line (a format and its
  // arguments). False once the refusal is answered: Busy while the lock is held, NotExist for a
  // volume not attached.
  template <class... A>
  bool Begin(std::string_view format, const A&... args) {
    return BeginLocked(st_.TryLockVolume(id_), format, args...);
  }
  // The same with the lock's result taken by the caller.
  template <class... A>
  bool BeginLocked(base::Result<std::shared_ptr<state::AttachedVolume>> locked,
                   std::string_view format, const A&... args) {
    auto [av, err] = std::move(locked);
    if (err && callers_volume_ && core::IsNotExist(err)) {
      CallersMistake(w_, 404, err);
      return false;
    }
    if (err) {
      rest::ReplyErr(w_, err);
      core::LogFailure(err, "%v", err);
      return false;
    }
    av_ = std::move(av);
    core::Log().Infof(format, args...);
    return true;
  }

  // The mode of the volume's group, read under the state's lock: an apply may replace the
  // group's record right after, so no pointer to it is kept. None once the failure is answered
  // (Busy while an apply holds the state) and logged after `failed`.
  std::optional<core::AluaMode> GroupMode(std::string_view failed) {
    if (!st_.Mutex.ReaderTryLock()) return Failed(failed, state::State::ErrStateBusy());
    auto [mode, err] = LockedGroupModeOf(st_, id_);
    st_.Mutex.ReaderUnlock();
    if (err) return Failed(failed, err);
    return mode;
  }

 private:
  std::nullopt_t Failed(std::string_view failed, const base::Error& err) {
    core::LogFailure(err, "%s: %v", failed, err);
    rest::ReplyErr(w_, err);
    return std::nullopt;
  }

  state::State& st_;
  rest::ResponseWriter& w_;
  const std::string id_;
  const bool callers_volume_;
  std::shared_ptr<state::AttachedVolume> av_;
};

// Busy while an apply holds the state; taken by nobody.
base::Error StateBusy(state::State& st) {
  if (!st.Mutex.ReaderTryLock()) return state::State::ErrStateBusy();
  st.Mutex.ReaderUnlock();
  return nullptr;
}

void Fail(rest::ResponseWriter& w, const base::Error& err) {
  core::LogFailure(err, "%v", err);
  rest::ReplyErr(w, err);
}

// A request the caller got wrong (no valid body, a field it must fill left empty): 400 with the
// error record, and a warning, since nothing here failed.
void Malformed(rest::ResponseWriter& w, const rest::Request& r, const base::Error& err) {
  core::Log().Warningf("Malformed %s %s request from %s: %v", r.method, r.path, r.remote_addr, err);
  rest::ReplyEncoded(w, 400, {rest::NewError(err).ToJSON(), nullptr});
}

}  // namespace

bool FromThisHost(const rest::Request& r) {
  std::optional<in6_addr> peer = HostOf(r.remote_addr);
  if (!peer) return false;
  if (IsLoopback(*peer)) return true;
  std::optional<in6_addr> local = HostOf(r.local_addr);
  return local && std::memcmp(&*peer, &*local, sizeof(in6_addr)) == 0;
}

Handlers::Handlers(state::State& st, core::Engine& eng, HandlersOptions options)
    : st_(st),
      options_(std::move(options)),
      revoker_(options_.revoker ? *options_.revoker : *st.VolMgr),
      kvio_(&eng),
      eng_(eng),
      clock_(options_.clock ? *options_.clock : base::SystemClock()) {}

base::Result<std::shared_ptr<state::AttachedVolume>> Handlers::LockPushed(const core::Volume& vol) {
  auto locked = st_.TryLockVolume(vol.VolumeID);
  const bool unknown = core::IsNotExist(locked.err) && !vol.TargetGroup.empty() &&
                       !st_.IsGroupFailing(vol.TargetGroup);
  // Only a push this node cannot serve yet reads the store.
  const std::optional<uint64_t> stored = unknown ? StoredAttach(vol) : std::nullopt;
  const auto now = clock_.SteadyNow();
  base::MutexLock lock(unseen_mu_);
  if (!stored.has_value()) {
    unseen_.erase(vol.VolumeID);
    return locked;
  }
  const uint64_t attach = stored.value();
  std::erase_if(unseen_,
                [&](const auto& e) { return now - e.second.last > kUnseenAttachForgotten; });
  Unseen& seen = unseen_.try_emplace(vol.VolumeID, Unseen{attach, now, now}).first->second;
  // Undone and made again before this node saw either: a grace of its own.
  if (seen.attach != attach) seen = Unseen{attach, now, now};
  seen.last = now;
  if (now - seen.first >= kUnseenAttachGrace) return locked;
  return {nullptr,
          core::ErrorfWithCode(core::ExitCode::Busy,
                               "volume %s busy: its attach is not seen here yet", vol.VolumeID)};
}

std::optional<uint64_t> Handlers::StoredAttach(const core::Volume& vol) {
  // The group id comes from the request: it names one key component, or no attach.
  if (core::CheckName("target group id", vol.TargetGroup)) return std::nullopt;
  core::TargetGroup group;
  group.Id = vol.TargetGroup;
  core::Node node;
  node.NodeId = options_.node_id;
  node.TargetGroup = &group;
  auto [kvs, err] = eng_.GetWithPrefix(node.LunsPrefix() + "/");
  if (err) {
    core::Log().Errorf("Can't read the LUNs of volume %s on this node: %v", vol.VolumeID, err);
    return 0;
  }
  for (const auto& kv : kvs) {
    core::Lun lun;
    if (lun.FromData(kv->Value, kv->Generation)) continue;  // not this attach, whatever it is
    if (lun.VolumeID == vol.VolumeID) return kv->Generation;
  }
  return std::nullopt;
}

base::Error Handlers::FromManager(const rest::Request& r) {
  std::optional<std::string> published = st_.PublishedManagerAddr();
  if (!published) {
    return core::ErrorfWithCode(core::ExitCode::Busy,
                                "request from %s refused: no manager address is published yet",
                                r.remote_addr);
  }
  std::optional<std::string> want = rest::IpOf(*published);
  std::optional<std::string> got = rest::IpOf(r.remote_addr);
  if (!want || !got || *want != *got) {
    return core::ErrorfWithCode(
        core::ExitCode::Busy,
        "request from %s refused: not the address published for the active manager (%s)",
        r.remote_addr, *published);
  }
  return nullptr;
}

void Handlers::RefuseNotFromManager(rest::ResponseWriter& w, const rest::Request& r,
                                    const base::Error& err) {
  refusals_.Refused(rest::IpOf(r.remote_addr).value_or(r.remote_addr), base::ErrText(err),
                    core::FailureLevel(err));
  rest::ReplyErr(w, err);
}

base::Error Handlers::PingAllowed(const rest::Request& r) { return FromManager(r); }

namespace {

// The pushed record is the stored one as to its epoch and its port groups' states.
bool SameStates(const core::Volume& stored, const core::Volume& pushed) {
  if (stored.Epoch != pushed.Epoch || stored.TPGS.size() != pushed.TPGS.size()) return false;
  for (const auto& [name, tpg] : pushed.TPGS) {
    const core::TargetPortGroup* was = stored.GetTPG(name);
    if (was == nullptr || was->AccessState != tpg.AccessState) return false;
  }
  return true;
}

}  // namespace

base::Error Handlers::CheckPushedEpoch(const core::Volume& vol) {
  uint64_t here = 0;
  if (!st_.Mutex.ReaderTryLock()) return state::State::ErrStateBusy();
  auto it = st_.Volumes.find(vol.VolumeID);
  if (it != st_.Volumes.end()) here = it->second->Record()->Epoch;
  st_.Mutex.ReaderUnlock();
  // Not adopted anyway: the state ignores a push at or below its epoch.
  if (vol.Epoch <= here) return nullptr;
  auto [stored, err] = kvio_.GetVolume(vol.VolumeID);
  if (err) {
    return core::NewError(err, core::ExitCode::Busy,
                          base::Sprintf("Volume(%s): can't read it to check the pushed epoch %d",
                                        vol.VolumeID, vol.Epoch));
  }
  if (stored->Epoch < vol.Epoch) {
    return core::ErrorfWithCode(core::ExitCode::Permission,
                                "Volume(%s): pushed epoch %d is ahead of the stored epoch %d",
                                vol.VolumeID, vol.Epoch, stored->Epoch);
  }
  // Epoch 0 here is an attach whose stored record is not applied yet: only that record is taken,
  // not a push of an earlier attach in flight, whose epoch the watcher's record would not pass.
  if (here == 0 && !SameStates(*stored, vol)) {
    return core::ErrorfWithCode(core::ExitCode::Busy,
                                "volume %s busy: its stored record is not applied here yet",
                                vol.VolumeID);
  }
  return nullptr;
}

void Handlers::UpdateVolume(rest::ResponseWriter& w, rest::Request& r) {
  if (auto err = FromManager(r)) return RefuseNotFromManager(w, r, err);
  const std::string id = r.Var("id");
  core::Volume vol;
  if (auto err = rest::DecodeJSON(r.body, &vol)) {
    return rest::ReplyErr(w, core::Error(err, "Failed to decode volume"));
  }
  // The lock is the path's volume: the body must name the same one.
  if (vol.VolumeID != id) {
    return Fail(w, core::ErrorfWithCode(core::ExitCode::InvParams,
                                        "Volume id %q of the request differs from %q of the path",
                                        vol.VolumeID, id));
  }
  VolumeRequest request(st_, w, id);
  if (!request.BeginLocked(LockPushed(vol), "SET VOLUME REQUEST volumeid=%s", id)) return;
  std::optional<core::AluaMode> mode = request.GroupMode("Failed to find TG");
  if (!mode) return;
  if (*mode == core::Explicit) {
    return Fail(
        w, core::ErrorWithCode(core::ExitCode::Unknown, "Volume attached to TG in explicit mode"));
  }
  if (auto eerr = CheckPushedEpoch(vol)) return Fail(w, eerr);
  if (auto serr = st_.SetVolumeStateWithBlock(vol, state::State::LockWait::kBusy)) {
    return Fail(w, serr);
  }
  rest::ReplyOk(w);
}

void Handlers::STPG(rest::ResponseWriter& w, rest::Request& r) {
  if (!FromThisHost(r)) return Fail(w, errNotLocal());
  core::STPG req;
  if (auto err = rest::DecodeJSON(r.body, &req)) {
    return Malformed(w, r, core::NewError(err, core::ExitCode::InvParams, "Failed to decode STPG"));
  }
  if (req.VolumeID.empty() || req.TPG.empty()) {
    return Malformed(w, r,
                     core::ErrorWithCode(core::ExitCode::InvParams,
                                         "STPG request without a volume id (VolumeID) or a port "
                                         "group (TPG)"));
  }
  VolumeRequest request(st_, w, req.VolumeID, /*callers_volume=*/true);
  if (!request.Begin("SET TARGET PORT GROUP REQUEST volumeid=%s tpg=%s %d->%d", req.VolumeID,
                     req.TPG, static_cast<int>(req.OldState), static_cast<int>(req.NewState))) {
    return;
  }
  // Refused before the store is written: the switch at the end would be refused, and the
  // volume left without an active/optimized path until the request is repeated.
  if (auto err = StateBusy(st_)) return Fail(w, err);
  bool unknown = false;
  if (auto err = SetTPGState(req, &unknown)) {
    // A port group the volume does not have, or a volume the store does not hold: the caller's.
    // A step of the switch that fails is this node's, whatever its storage answered.
    if (unknown) return CallersMistake(w, 404, err);
    return rest::ReplyErr(w, err);
  }
  core::Log().Infof("STPG reply ok");
  rest::ReplyOk(w);
}

base::Error Handlers::SetTPGState(const core::STPG& req, bool* unknown) {
  const std::string& id = req.VolumeID;
  auto [vol, err] = kvio_.GetVolume(id);
  if (err) {
    if (core::Err2ExitCode(err) != core::ExitCode::NotExist) {
      core::Log().Errorf("Can't get volume(%s): %v", id, err);
    } else {
      *unknown = true;
    }
    return err;
  }
  const core::TargetPortGroup* tpg = vol->GetTPG(req.TPG);
  if (tpg == nullptr) {
    *unknown = true;
    return core::ErrorfWithCode(core::ExitCode::NotExist, "failed to find tpg  %s", req.TPG);
  }
  const core::AluaAccessState current = tpg->AccessState;
  if (current == req.NewState) {
    // A promotion committed by a request answered Busy is this node's watcher's until it applies
    // it: the repeat is done only with this kernel switched too.
    if (req.NewState != core::ActiveOptimized) return nullptr;
    base::Error aerr = st_.SetVolumeState(*vol, state::State::LockWait::kBusy);
    if (aerr) core::LogFailure(aerr, "Can't set volume(%s) state: %v", id, aerr);
    return aerr;
  }
  if (req.NewState == core::ActiveOptimized) {
    if (current == core::Offline) {
      base::Error nerr =
          core::ErrorfWithCode(core::ExitCode::Unknown, "Not allowed to change state %d -> %d",
                               static_cast<int>(current), static_cast<int>(req.NewState));
      core::Log().Errorf("%v", nerr);
      return nerr;
    }
    // Every other node leaves active/optimized through its volume watch before this node's
    // image is revoked from them.
    if (!vol->ResetAO()) {
      if (auto perr = kvio_.PutVolume(*vol)) {
        core::Log().Errorf("Can't put volume(%s): %v", id, perr);
        return perr;
      }
    }
    if (auto rerr = revoker_.RevokeVolume(*vol)) {
      core::Log().Errorf("Can't revoke volume(%s): %v", id, rerr);
      return rerr;
    }
  }
  if (auto serr = vol->SetStateTPG(req.TPG, req.NewState, core::Standby).err) {
    core::Log().Errorf("failed to set tpg state - %v", serr);
    return serr;
  }
  base::Error aerr = st_.SetVolumeState(*vol, state::State::LockWait::kBusy);
  if (aerr) core::LogFailure(aerr, "Can't set volume(%s) state: %v", id, aerr);
  // Past the revocation a Busy switch is only late: committing the promotion keeps the volume an
  // active/optimized path (the store's, which this node's watcher applies once the state is
  // free), where stopping would leave it none after the reset. The caller still hears Busy.
  const bool owed_to_watcher = aerr && req.NewState == core::ActiveOptimized &&
                               core::Err2ExitCode(aerr) == core::ExitCode::Busy;
  if (aerr && !owed_to_watcher) return aerr;
  if (auto perr = kvio_.PutVolume(*vol)) {
    core::Log().Errorf("Can't put volume(%s): %v", id, perr);
    if (!owed_to_watcher || core::Err2ExitCode(perr) != core::ExitCode::GenOutdated) return perr;
    return PromoteAgain(req, perr, aerr);
  }
  return aerr;
}

base::Error Handlers::PromoteAgain(const core::STPG& req, const base::Error& lost,
                                   const base::Error& busy) {
  // The caller's resend of a lost write meets the volume's lock refused for as long as the apply
  // runs: a write that landed since the reset and kept it (a new limit) would leave the volume
  // without an active/optimized path. The promotion is made once more on that record, revoked
  // again first; a record with an active/optimized path, or with this port group gone or
  // offline, stands.
  const std::string& id = req.VolumeID;
  auto [vol, err] = kvio_.GetVolume(id);
  if (err) return lost;
  const core::TargetPortGroup* tpg = vol->GetTPG(req.TPG);
  if (tpg == nullptr || tpg->AccessState == core::Offline ||
      std::any_of(vol->TPGS.begin(), vol->TPGS.end(),
                  [](const auto& t) { return t.second.AccessState == core::ActiveOptimized; })) {
    return lost;
  }
  if (auto rerr = revoker_.RevokeVolume(*vol)) {
    core::Log().Errorf("Can't revoke volume(%s): %v", id, rerr);
    return rerr;
  }
  if (auto serr = vol->SetStateTPG(req.TPG, req.NewState, core::Standby).err) return serr;
  if (auto perr = kvio_.PutVolume(*vol)) {
    core::Log().Errorf("Can't put volume(%s): %v", id, perr);
    return perr;
  }
  return busy;
}

void Handlers::GetVolume(rest::ResponseWriter& w, rest::Request& r) {
  if (!FromThisHost(r)) return Fail(w, errNotLocal());
  const std::string id = r.Var("id");
  VolumeRequest request(st_, w, id, /*callers_volume=*/true);
  if (!request.Begin("GET TARGET PORT GROUP REQUEST volumeid=%s", id)) return;
  std::optional<core::AluaMode> mode = request.GroupMode("GET TARGET PORT GROUP REQUEST failed");
  if (!mode) return;
  auto [vol, ferr] = FetchVolume(id, *mode);
  if (ferr) {
    core::Log().Errorf("GET TARGET PORT GROUP REQUEST failed: %v", ferr);
    return rest::ReplyErr(w, ferr);
  }
  if (auto serr = st_.SetVolumeState(vol, state::State::LockWait::kBusy)) {
    rest::ReplyErr(w, serr);
    core::LogFailure(serr, "Can't set volume state(%s): %v", id, serr);
    return;
  }
  rest::Reply(w, vol);
}

base::Result<core::Volume> Handlers::FetchVolume(const std::string& id, core::AluaMode mode) {
  if (mode == core::Explicit) {
    auto [vol, err] = kvio_.GetVolumeWithTimeout(id, options_.get_timeout);
    if (err) return {{}, err};
    return {std::move(*vol), nullptr};
  }
  auto [addr, err] = st_.GetManagerAddr();
  if (err) return {{}, core::Error(err, "Can't get manager address")};
  std::shared_ptr<rest::Client> client = ManagerClient(addr);
  return client->GetVolumeWithTimeout(id, options_.get_timeout);
}

std::shared_ptr<rest::Client> Handlers::ManagerClient(const std::string& addr) {
  base::MutexLock lock(client_mu_);
  if (!client_ || client_->Addr() != addr) {
    auto c = rest::NewClient(addr, "node-" + options_.node_id, options_.client);
    c->Timeout(options_.get_timeout);
    client_ = std::move(c);
  }
  return client_;
}

void Handlers::PrInvalidateCache(rest::ResponseWriter& w, rest::Request& r) {
  if (auto err = FromManager(r)) return RefuseNotFromManager(w, r, err);
  const std::string id = r.Var("id");
  core::Log().Debugf("PR invalidate vol(%s)", id);
  if (auto err = st_.InvalidatePrCache(id)) {
    return Fail(w, core::Errorf(err, "Failed to invalidate volume(%s) reservation cache", id));
  }
  rest::ReplyOk(w);
}

void Handlers::Ping(std::chrono::nanoseconds d) {
  base::IgnoreError(ResetWatchdog(d));  // logged there; the server asks ResetWatchdog itself
}

base::Error Handlers::ResetWatchdog(std::chrono::nanoseconds d) {
  if (d <= kMaxPingRoundTrip) {
    st_.WatchdogReset();
    return nullptr;
  }
  core::Log().Errorf("Manager ping took too long (%s)", d);
  return base::Errorf("the ping took %s (more than %s): the watchdog was not reset", d,
                      std::chrono::nanoseconds(kMaxPingRoundTrip));
}

}  // namespace monitor
