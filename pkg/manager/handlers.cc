// The manager's REST handlers besides the reservation service: a monitor's read of a volume's
// port-group states, the administration tool's detach of a volume, and the dump.
#include <time.h>

#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/manager/manager.h"
#include "pkg/rest/json.h"

namespace manager {

namespace {

std::string UserAgent(const rest::Request& r) { return r.Header("User-Agent"); }

// "Dec  4 09:05:01" in the local zone.
std::string DumpTime(base::TimePoint now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

void Manager::GetVolume(rest::ResponseWriter& w, rest::Request& r) {
  const std::string id = r.Var("id");
  core::Log().Debugf("GET volume %s from %s", id, UserAgent(r));
  base::Error err;
  if (!IsActive()) {
    err = inactiveErr;
    rest::ReplyErr(w, err);
  } else {
    auto [vol, rerr] = kva_->ReadVolume(id);
    err = rerr;
    if (err) {
      if (core::Err2ExitCode(err) == core::ExitCode::Busy) {
        core::Log().Warningf("GET volume %s failed: %v", id, err);
      } else {
        core::Log().Errorf("GET volume %s failed: %v", id, err);
      }
      rest::ReplyErr(w, err);
    } else {
      rest::Reply(w, vol);
    }
  }
  metrics_.CountIn("GetVolume", kNoNode, err);
}

void Manager::DetachVolume(rest::ResponseWriter& w, rest::Request& r) {
  const std::string id = r.Var("id");
  core::Log().Debugf("DELETE volume %s from %s", id, UserAgent(r));
  auto fail = [&](const base::Error& err) {
    core::Log().Errorf("%v", err);
    rest::ReplyErr(w, err);
  };
  VolumePtr vol = kva_->GetVolume(id);
  if (!vol) {
    core::Log().Warningf("Volume %s doesn't exists", id);
    return rest::ReplyErr(w, core::ErrNotExist);
  }
  // The detach works on copies: a failed write must leave the entry as the assignment and the
  // reservations know it (a generation of 0 would make their next writes create-only).
  core::Volume record = vol->Copy();
  std::unique_ptr<core::TargetGroup> tg;
  if (auto err = Store([&] {
        auto got = kvio_->GetTargetGroup(record.TargetGroup);
        tg = std::move(got.value);
        return got.err;
      })) {
    return fail(err);
  }
  if (auto err = tg->DetachVolume(record)) return fail(err);
  // From the first write on, no reservation request of the volume runs beside the detach.
  base::MutexLock hold(vol->PRMutex);
  if (auto err = Store([&] { return kvio_->PutTargetGroups({tg.get()}, nullptr, nullptr); })) {
    return fail(err);
  }
  // Neither delete depends on the generation last seen; a reservation never stored is named
  // all the same (deleting a missing key at generation 0 does nothing).
  core::VolumeReservation reservation = vol->PR;
  reservation.SetState(core::ItemState::Deleted);
  reservation.SetGeneration(0);
  record.SetGeneration(0);
  if (auto err = Store([&] { return kvio_->DetachVolume(*tg, record, reservation); })) {
    return fail(err);
  }
  // From here the assignment leaves the entry alone. A commit that raced the delete fails its
  // generation check, and its retry skips the entry.
  vol->Delete();
  rest::ReplyOk(w);
}

void Manager::Dump(rest::ResponseWriter& w, rest::Request& r) {
  core::Log().Debugf("DUMP request from %s", UserAgent(r));
  if (!IsActive()) return rest::ReplyEncoded(w, 200, rest::EncodeJSON(nlohmann::ordered_json("idle")));
  std::ostringstream out;
  out << "Now: " << DumpTime(clock_.Now()) << "\n";
  if (auto err = reg_->NodesPrint(out)) {
    core::Log().Errorf("error writing DUMP response: %v", err);
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(out.str());
}

}  // namespace manager
