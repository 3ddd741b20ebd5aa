/*
 * Decides who holds a volume's write lock and who may replace the data it guards. Lock, Unlock and
 * SetReservationState change only the record in memory and mark it Dirty when they write to it; a
 * refused request leaves it untouched. GetKey, GetData and FromData tie the record to its key and
 * its encoded form.
 */
#include "pkg/core/reservation.h"

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/record_io.h"

namespace core {

const std::vector<codec::Field<ReservationLock>>& ReservationLock::Schema() {
  static const std::vector<codec::Field<ReservationLock>> fields = {
      codec::Member<ReservationLock>("NodeId", &ReservationLock::NodeId),
      codec::Member<ReservationLock>("Uid", &ReservationLock::Uid),
      codec::Member<ReservationLock>("Taken", &ReservationLock::Taken),
  };
  return fields;
}

std::string ReservationLock::String() const { return base::Sprintf("%s:%d", NodeId, Uid); }

bool ReservationLock::EqualsTo(const ReservationLock& other) const {
  return NodeId == other.NodeId && Uid == other.Uid;
}

const std::vector<codec::Field<VolumeReservation>>& VolumeReservation::Schema() {
  static const std::vector<codec::Field<VolumeReservation>> fields = {
      codec::Member<VolumeReservation>("VolumeID", &VolumeReservation::VolumeID),
      codec::Member<VolumeReservation>("WrLock", &VolumeReservation::WrLock),
      codec::Member<VolumeReservation>("Data", &VolumeReservation::Data, codec::kBase64),
  };
  return fields;
}

std::string VolumeReservation::ToString() const {
  return base::Sprintf("{%s {%s %v} %d bytes}", VolumeID, WrLock.String(), WrLock.Taken,
                       Data.size());
}

std::string VolumeReservation::GetKey() const {
  // An empty ID would yield the bare prefix "/tcm/pr/", the same key for every such record.
  BugOn(VolumeID.empty(), "Volume ID is empty");
  return std::string(ReservationsPrefix) + VolumeID;
}

base::Result<std::string> VolumeReservation::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal reservation %v: %v");
}

base::Error VolumeReservation::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal reservation %v: %v");
}

bool VolumeReservation::IsExpired(const base::Time& now) const {
  // The lock test comes first because an unlocked record has a zero Taken, which would otherwise
  // look long expired.
  return IsLocked() && now.After(WrLock.Taken.Add(ReservationLockTTL));
}

std::string VolumeReservation::StateText() const {
  if (!IsLocked()) return base::Sprintf("Volume(%s) reservation is unlocked", VolumeID);
  return base::Sprintf("Volume(%s) reservation is locked by %s", VolumeID, WrLock.String());
}

base::Error VolumeReservation::Lock(const ReservationLock& lock, const NowFunc& now) {
  // Tested before expiry, so a holder succeeds even after its TTL ran out. Taken is not refreshed:
  // locking again at 5 s still lets the lock expire 10 s after the first Taken.
  if (WrLock.EqualsTo(lock)) {
    Log().Debugf("Already locked: %s", StateText());
    return nullptr;
  }
  if (IsLocked()) {
    base::Time t = now ? now() : base::Time::Now();
    if (!IsExpired(t)) {
      return ErrorfWithCode(ExitCode::Busy, "%s cannot lock state: %s", lock.String(), StateText());
    }
    Log().Infof("Volume(%s): preempt reservation lock from %s", VolumeID, WrLock.String());
  }
  // Taken comes from the caller's lock, not from now, so the caller's value fixes when this lock
  // expires.
  WrLock = lock;
  State = ItemState::Dirty;
  Log().Debugf("%s", StateText());
  return nullptr;
}

void VolumeReservation::Unlock() {
  if (!IsLocked()) {
    Log().Debugf("Volume(%s) reservation already unlocked", VolumeID);
    return;
  }
  WrLock = ReservationLock{};
  State = ItemState::Dirty;
  Log().Debugf("%s", StateText());
}

base::Error VolumeReservation::SetReservationState(const VolumeReservation& request) {
  // Expiry is not consulted: a late holder may still write until another node pre-empts it.
  if (request.WrLock.EqualsTo(WrLock)) {
    Data = request.Data;
    State = ItemState::Dirty;
    Log().Debugf("Volume(%s): new state from %s", VolumeID, WrLock.String());
    return nullptr;
  }
  // Identical data needs no write, so State stays as it is. Different data is refused even though
  // nobody holds the lock.
  if (!IsLocked() && Data == request.Data) {
    Log().Debugf("Volume(%s): %s writes same data into unlocked state", VolumeID,
                 request.WrLock.String());
    return nullptr;
  }
  return ErrorfWithCode(ExitCode::Busy, "%s cannot set state: %s", request.WrLock.String(),
                        StateText());
}

}  // namespace core
