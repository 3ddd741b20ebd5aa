/*
 * Keeps one address per member and builds a new set on every change, so a snapshot already handed
 * out never changes.
 */
#include "pkg/rest/members.h"

#include <optional>

#include "pkg/rest/auth.h"

namespace rest {

void ClusterMembers::Set(const std::string& who, std::string_view addr) {
  std::optional<std::string> ip = IpOf(addr);
  if (!ip) ip = CanonicalIp(addr);
  base::MutexLock lock(mu_);
  if (ip) {
    by_who_[who] = *ip;
  } else {
    by_who_.erase(who);
  }
  // Rebuilt from the map: members may share an IP, which must outlast either one.
  auto next = std::make_shared<Addresses>();
  for (const auto& [w, a] : by_who_) next->insert(a);
  addresses_ = std::move(next);
}

std::shared_ptr<const ClusterMembers::Addresses> ClusterMembers::Snapshot() const {
  base::MutexLock lock(mu_);
  return addresses_;
}

}  // namespace rest
