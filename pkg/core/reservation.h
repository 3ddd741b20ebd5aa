// Persistent-reservation state of a volume, guarded by a write lock that can be pre-empted once
// it is older than ReservationLockTTL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pkg/core/codec.h"
#include "pkg/core/kver.h"

namespace core {

inline constexpr std::chrono::seconds ReservationLockTTL{10};
inline constexpr std::string_view ReservationsPrefix = "/tcm/pr/";

struct ReservationLock {
  std::string NodeId;
  uint64_t Uid = 0;
  base::Time Taken;

  // "%s:%d" with NodeId and Uid.
  std::string String() const;
  std::string ToString() const { return String(); }
  // Same holder: NodeId and Uid equal; Taken is not compared.
  bool EqualsTo(const ReservationLock& other) const;
  bool IsUnlocked() const { return NodeId.empty() && Uid == 0; }

  static const std::vector<codec::Field<ReservationLock>>& Schema();
};

class VolumeReservation : public KVItem {
 public:
  // The time base of expiry; the manager's clock.
  using NowFunc = std::function<base::Time()>;

  std::string VolumeID;
  ReservationLock WrLock;
  // Opaque state of the kernel target.
  std::string Data;

  // "/tcm/pr/" and VolumeID.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;

  bool IsLocked() const { return !WrLock.IsUnlocked(); }
  // Locked and now strictly after Taken + ReservationLockTTL.
  bool IsExpired(const base::Time& now) const;
  // "Volume(%s) reservation is unlocked" / "Volume(%s) reservation is locked by %s".
  std::string StateText() const;

  // Code 23 when another holder's lock has not expired. now defaults to base::Time::Now.
  base::Error Lock(const ReservationLock& lock, const NowFunc& now = nullptr);
  void Unlock();
  // Only the holder sets new data; an unlocked record accepts identical data from anyone.
  base::Error SetReservationState(const VolumeReservation& request);

  static const std::vector<codec::Field<VolumeReservation>>& Schema();
  std::string ToString() const;
};

}  // namespace core
