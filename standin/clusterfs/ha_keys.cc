/*
 * Turns key lines into a map of times to live and derives from the shortest one how often the keys
 * need renewing. Unusable lines are collected and do not fail the parse.
 */
#include "standin/clusterfs/ha_keys.h"

#include <algorithm>
#include <sstream>

namespace standin::clusterfs {

HaKeys ParseHaKeys(std::string_view text) {
  HaKeys out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, ttl;
    fields >> key >> ttl;
    if (key.empty() || key[0] == '#') continue;
    // At most nine digits, so std::stoll cannot overflow.
    bool number =
        !ttl.empty() && ttl.size() <= 9 && ttl.find_first_not_of("0123456789") == std::string::npos;
    if (!number || std::stoll(ttl) == 0) {
      out.malformed.push_back(line);
      continue;
    }
    // A repeated key keeps its last time.
    out.ttl_s[key] = std::stoll(ttl);
  }
  return out;
}

std::chrono::milliseconds RenewalPeriod(const HaKeys& keys) {
  using std::chrono::milliseconds;
  if (keys.ttl_s.empty()) return milliseconds(1000);
  int64_t least = keys.ttl_s.begin()->second;
  for (const auto& [k, ttl] : keys.ttl_s) least = std::min(least, ttl);
  // 2 s gives 666 ms; 3 s or more gives 1000.
  return milliseconds(std::clamp<int64_t>(least * 1000 / 3, 200, 1000));
}

}  // namespace standin::clusterfs
