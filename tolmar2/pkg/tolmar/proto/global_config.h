// The stored record of the cluster-wide HA settings and its capability list.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolmar2::tolmar::proto {

using Capability = std::string;

// Capabilities a writer of a record relied on.
class Capabilities : public std::vector<Capability> {
 public:
  using std::vector<Capability>::vector;

  bool Contain(const Capability& c) const;
  // Every element of other occurs here; an empty other is included.
  bool Include(const Capabilities& other) const;
  // The elements that occur in other, in this list's order, repeats kept.
  Capabilities Intersection(const Capabilities& other) const;
  // Same length and Include (so {a, b} equals {a, a}, but not the reverse).
  bool Equal(const Capabilities& other) const;
  bool IsEmpty() const { return empty(); }
  // Joined with ",".
  std::string ToString() const;
};

// "basic", "gc:rsp", "ob:nsag".
const Capabilities& CurrentCapabilities();

// Stored under GlobalConfigKey as a zlib stream of its JSON text.
struct GlobalConfig {
  proto::Capabilities Capabilities;
  uint64_t LockoutThreshold = 0;
  uint64_t SoftLockoutPeriod = 0;              // seconds
  uint64_t WatchdogTimeout = 0;                // seconds
  std::optional<uint64_t> ResourceSyncPeriod;  // seconds; meaningful only with "gc:rsp"

  // "capabilities" always; the other keys left out when zero or absent.
  std::string ToJSON() const;
  // Decodes over this record: keys match exactly, else ignoring ASCII case; unknown keys are
  // ignored; numbers must be unsigned integers in range; null leaves a field as it is.
  base::Error UnmarshalJSON(std::string_view text);

  bool operator==(const GlobalConfig&) const = default;
};

inline constexpr char GlobalConfigKey[] = "/ha/tolmar/config";

}  // namespace tolmar2::tolmar::proto
