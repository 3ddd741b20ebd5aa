// Lockout states of the crash processor, in the form they are stored and exchanged in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolmar2::tolmar::proto {

// "none", "soft" or "hard".
using LockoutType = std::string;

inline constexpr char kLockoutNone[] = "none";
inline constexpr char kLockoutSoft[] = "soft";
inline constexpr char kLockoutHard[] = "hard";

struct LockoutState {
  LockoutType Type;

  LockoutState Clone() const { return *this; }
  // {"type":"soft"}; the key is left out when Type is empty.
  std::string ToJSON() const;
  // Keys match exactly, else ignoring ASCII case; unknown keys are ignored.
  static base::Result<LockoutState> FromJSON(std::string_view json);

  bool operator==(const LockoutState&) const = default;
};

}  // namespace tolmar2::tolmar::proto
