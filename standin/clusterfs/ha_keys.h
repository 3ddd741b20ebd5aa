// The HA key file that the cluster file system's client keeps alive: each line a key, a blank,
// its time to live in seconds, and anything after (the system writes " # description").
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace standin::clusterfs {

struct HaKeys {
  std::map<std::string, int64_t> ttl_s;  // key -> time to live in seconds
  std::vector<std::string> malformed;    // lines that were skipped
};

// Empty lines and lines beginning with "#" are skipped; a line whose second field is not a
// positive number of seconds is malformed.
HaKeys ParseHaKeys(std::string_view text);

// The smallest time to live / 3, within 200 ms ... 1 s; 1 s without keys.
std::chrono::milliseconds RenewalPeriod(const HaKeys& keys);

}  // namespace standin::clusterfs
