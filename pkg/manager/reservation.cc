// The reservation service: reads, write locks and unlocks of the volumes' persistent
// reservations, serialized per volume by its PRMutex across the whole request, and the
// invalidation of the other monitors' reservation caches before a changed reservation is stored.
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "pkg/manager/manager.h"
#include "pkg/manager/parallel.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/client.h"
#include "pkg/rest/json.h"

namespace manager {

core::VolumeReservation Volume::PRRead() {
  base::MutexLock lock(PRMutex);
  return PR;
}

base::Result<core::VolumeReservation> Volume::PRWriteLock(
    const core::ReservationLock& lock, const core::VolumeReservation::NowFunc& now) {
  if (Deleted.load()) return {core::VolumeReservation{}, core::ErrNotExist};
  core::VolumeReservation rec = PR;
  if (auto err = rec.Lock(lock, now)) return {core::VolumeReservation{}, err};
  return {std::move(rec), nullptr};
}

base::Result<core::VolumeReservation> Volume::PRWriteUnlock(
    const core::VolumeReservation& request) {
  if (Deleted.load()) return {core::VolumeReservation{}, core::ErrNotExist};
  core::VolumeReservation rec = PR;
  if (auto err = rec.SetReservationState(request)) return {core::VolumeReservation{}, err};
  rec.Unlock();
  return {std::move(rec), nullptr};
}

namespace {

std::string UserAgent(const rest::Request& r) { return r.Header("User-Agent"); }

bool Modified(const core::VolumeReservation& r) { return r.GetState() == core::ItemState::Dirty; }

// The session leaves a write that lost its generation check to the caller; no other program
// writes reservation records, so here it is the manager's fault, and fails every later request
// of the volume alike.
base::Error LostWriteLogged(base::Error err) {
  if (core::Err2ExitCode(err) == core::ExitCode::GenOutdated) core::Log().Errorf("%v", err);
  return err;
}

}  // namespace

// The reservation calls come from a node's own tool, sent from the address the node publishes,
// and name that node: a host that is not the node named gets Permission (the helper retries
// every failure but an unlock's Busy, which would be final).
base::Error Manager::FromNode(const rest::Request& r, const std::string& node) {
  const std::string published = reg_->NodeMonitorAddr(node);
  std::optional<std::string> want = rest::IpOf(published);
  std::optional<std::string> got = rest::IpOf(r.remote_addr);
  if (!want || !got || *want != *got) {
    return core::ErrorfWithCode(
        core::ExitCode::Permission,
        "reservation request from %s refused: not the address published for node %q (%s)",
        r.remote_addr, node, published.empty() ? "none" : published);
  }
  return nullptr;
}

void Manager::PrRead(rest::ResponseWriter& w, rest::Request& r) {
  const std::string id = r.Var("id");
  core::Log().Debugf("PR READ volume %s from %s", id, UserAgent(r));
  auto q = r.query.find("requestor");
  const std::string node = q == r.query.end() ? std::string(kNoNode) : q->second;
  base::Error err;
  VolumePtr vol;
  if (!IsActive()) {
    err = inactiveErr;
  } else if (err = FromNode(r, node); err) {
    core::Log().Warningf("%v", err);
  } else if (vol = kva_->GetVolume(id); !vol) {
    err = core::ErrNotExist;
  }
  if (err) {
    rest::ReplyErr(w, err);
  } else {
    rest::Reply(w, vol->PRRead());
  }
  metrics_.CountIn("PR read", node, err);
}

void Manager::PrWriteLock(rest::ResponseWriter& w, rest::Request& r) {
  const std::string id = r.Var("id");
  core::Log().Debugf("PR WRITE LOCK volume %s from %s", id, UserAgent(r));
  std::string node(kNoNode);
  auto answer = [&](const base::Error& err, const core::VolumeReservation* rec) {
    if (err) {
      rest::ReplyErr(w, err);
    } else {
      rest::Reply(w, *rec);
    }
    metrics_.CountIn("PR lock", node, err);
  };
  core::ReservationLock lock;
  if (auto derr = rest::DecodeJSON(r.body, &lock)) {
    base::Error err = core::Errorf(derr, "Failed to decode WRITE LOCK");
    core::Log().Errorf("%v", err);
    return answer(err, nullptr);
  }
  lock.Taken = Now();
  node = lock.NodeId;
  if (!IsActive()) return answer(inactiveErr, nullptr);
  if (auto ferr = FromNode(r, node)) {
    core::Log().Warningf("%v", ferr);
    return answer(ferr, nullptr);
  }
  VolumePtr vol = kva_->GetVolume(id);
  if (!vol) return answer(core::ErrNotExist, nullptr);

  // Held on every way out, a Bug in the handler included: the server keeps serving then, and a
  // mutex left held would block the volume's reservations for good.
  base::MutexLock held(vol->PRMutex);
  auto [rec, err] = vol->PRWriteLock(lock, [this] { return Now(); });
  if (err) {
    core::Log().Errorf("%v", err);
    return answer(err, nullptr);
  }
  if (Modified(rec)) {
    if (auto perr = LostWriteLogged(Store([&] { return kva_->KVStorePut(rec); }))) {
      return answer(perr, nullptr);
    }
  }
  vol->PR = rec;
  answer(nullptr, &rec);
}

void Manager::PrWriteUnlock(rest::ResponseWriter& w, rest::Request& r) {
  const std::string id = r.Var("id");
  core::Log().Debugf("PR WRITE UNLOCK volume %s from %s", id, UserAgent(r));
  std::string node(kNoNode);
  auto answer = [&](const base::Error& err, const base::Error& counted) {
    if (err) {
      rest::ReplyErr(w, err);
    } else {
      rest::ReplyOk(w);
    }
    metrics_.CountIn("PR unlock", node, counted);
  };
  core::VolumeReservation request;
  if (auto derr = rest::DecodeJSON(r.body, &request)) {
    base::Error err = core::Errorf(derr, "Failed to decode WRITE UNLOCK");
    core::Log().Errorf("%v", err);
    return answer(err, err);
  }
  node = request.WrLock.NodeId;
  if (!IsActive()) return answer(inactiveErr, inactiveErr);
  if (auto ferr = FromNode(r, node)) {
    core::Log().Warningf("%v", ferr);
    return answer(ferr, ferr);
  }
  VolumePtr vol = kva_->GetVolume(id);
  if (!vol) return answer(core::ErrNotExist, core::ErrNotExist);

  base::MutexLock held(vol->PRMutex);  // as in PrWriteLock
  auto [rec, err] = vol->PRWriteUnlock(request);
  if (err) {
    core::Log().Errorf("%v", err);
    return answer(err, err);
  }
  if (!Modified(rec)) {
    // Unlocked already with the same data: nothing to store, and nothing was released.
    return answer(nullptr, base::NewError("reservation unchanged"));
  }
  invalidateReservationCache(id, node);
  if (auto perr = LostWriteLogged(Store([&] { return kva_->KVStorePut(rec); }))) {
    return answer(perr, perr);
  }
  vol->PR = rec;
  answer(nullptr, nullptr);
}

void Manager::invalidateReservationCache(const std::string& volume_id,
                                         const std::string& requestor) {
  const std::vector<std::string> nodes = reg_->NodeMonitorsList(core::PingKeepalivePeriod);
  const base::Context ctx = PeriodContext();
  // A monitor that cannot be reached only delays the unlock. The request's own task works
  // through the nodes too, so the unlock goes on when the batches of the moment hold every
  // helper task.
  RunParallel(budget_, nodes.size(), "pr-invalidate", [&](size_t i) -> base::Error {
    if (nodes[i] != requestor) invalidateOnNode(ctx, nodes[i], volume_id);
    return nullptr;
  });
}

// Deactivation ends the retries at once: the registry is reset then, and no monitor counts as up.
void Manager::invalidateOnNode(const base::Context& ctx, const std::string& node_id,
                               const std::string& volume_id) {
  while (!ctx.IsDone() && reg_->IsNodeMonitorUp(node_id, core::PingKeepalivePeriod)) {
    const base::TimePoint began = clock_.Now();
    base::Error err = doInvalidateOnNode(node_id, volume_id);
    if (!err) {
      core::Log().Debugf("Cache invalidate success(%s, node=%s)", volume_id, node_id);
      return;
    }
    core::Log().Errorf("Cache invalidate error (node %s: %v)", node_id, err);
    const auto left = kInvalidateRetry - (clock_.Now() - began);
    if (left > std::chrono::nanoseconds(0)) {
      base::IgnoreError(clock_.Sleep(ctx, left));  // the loop looks at ctx itself
    }
  }
  core::Log().Infof("Skip invalidation(%s, node=%s): monitor down", volume_id, node_id);
}

base::Error Manager::doInvalidateOnNode(const std::string& node_id, const std::string& volume_id) {
  std::shared_ptr<rest::Client> client = reg_->NodeMonitorClient(node_id, "manager");
  if (!client) {
    return core::ErrorfWithCode(core::ExitCode::Unknown,
                                "Cannot invalidate(%s, node=%s): no client", volume_id, node_id);
  }
  core::Log().Debugf("Cache invalidate(%s, node=%s)", volume_id, node_id);
  auto [stat, err] = client->PrInvalidateCache(volume_id);
  assign_->logOutRequest(node_id, "PR cache invalidate", volume_id, &stat, err);
  return err;
}

}  // namespace manager
