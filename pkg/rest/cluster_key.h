// The cluster's key in the store: made once, by whichever program first needs it, with a
// create-only write (a program that loses the race reads the winner's); replaced by a rotation,
// which keeps the key it replaced for kPreviousKeyGrace. Only members of the cluster reach the
// store, so holding the key proves membership (auth.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "pkg/core/engine.h"
#include "pkg/core/kver.h"
#include "pkg/rest/auth.h"

namespace rest {

// Outside "/tcm": no watcher of the configuration sees it, and no listing of the configuration
// shows it.
inline constexpr std::string_view kClusterKeyKey = "/orvane-target/cluster_key";

// The stored form: {"Id":..,"Key":base64,"PreviousId":..,"PreviousKey":base64,"Rotated":unix
// seconds}, and after a rotation soon after another "Older":[{"Id":..,"Key":base64,"Replaced":unix
// seconds}, ...]. Its errors never quote the value.
class ClusterKeyRecord : public core::KVItem {
 public:
  ClusterKeys Keys;

  std::string GetKey() const override { return std::string(kClusterKeyKey); }
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;
};

// A fresh key of kClusterKeySize random bytes.
base::Result<std::string> NewClusterSecret();

// The keys, created when the store has none.
base::Result<ClusterKeys> LoadClusterKeys(core::Engine& eng);

// What a rotation did.
struct Rotation {
  uint64_t current = 0;   // the new key
  uint64_t previous = 0;  // the key it replaced, taken for kPreviousKeyGrace from now
  // The key that one had replaced, when it was still taken (the last rotation was less than
  // kPreviousKeyGrace ago): refused from now on. `dropped_age` is the time since that rotation.
  std::optional<uint64_t> dropped;
  std::chrono::nanoseconds dropped_age{0};
};

// Replaces the current key with a new one, keeping the current one as the previous key from now
// on; fails when another rotation or creation wrote the record meanwhile.
base::Result<Rotation> RotateClusterKey(core::Engine& eng, base::TimePoint now);

// LoadClusterKeys of the session, which must outlive the source.
KeySource StoreKeySource(core::Engine& eng);

}  // namespace rest
