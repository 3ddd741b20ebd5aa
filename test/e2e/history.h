// What the end-to-end harness observes: every applied change of the metadata service (its
// history) and every revoke of the cluster tool (the revocation log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace e2e {

// One applied change, as the metadata service's history answers it.
struct Change {
  uint64_t generation = 0;
  std::string key;
  std::string value;
  uint32_t flags = 0;  // kWritten, kDeleted or kExpired
  uint64_t ttl = 0;
  int64_t time_ns = 0;  // CLOCK_REALTIME of the commit
};
inline constexpr uint32_t kWritten = 0;
inline constexpr uint32_t kDeleted = 4;
inline constexpr uint32_t kExpired = 5;

// Every change under `prefix` with a generation above `since`, in order, from the service's
// control socket.
base::Result<std::vector<Change>> FetchHistory(const std::string& control_socket,
                                               const std::string& prefix, uint64_t since);

// One revoke of the cluster tool. Times are CLOCK_REALTIME nanoseconds.
struct Revoke {
  int64_t t_start = 0;
  int64_t t_end = 0;
  std::string node, cluster, path, image;
  std::string result;  // "ok", "notfound", "timeout" or "fail"
};

// The revocation log ("shared/revoke.log"); a missing file is an empty log, a line that does not
// parse is an error.
base::Result<std::vector<Revoke>> ReadRevocationLog(const std::string& file);

}  // namespace e2e
