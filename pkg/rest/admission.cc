#include "pkg/rest/admission.h"

#include <functional>

namespace rest::admission {
namespace {

// The peer to shed from among those `fits` takes: unknown peers before members, then the one
// holding the most; none when no peer fits.
const std::string* Pick(const std::map<std::string, PeerLoad>& peers,
                        const std::function<bool(const std::string&, const PeerLoad&)>& fits) {
  const std::string* best = nullptr;
  const PeerLoad* best_load = nullptr;
  for (const auto& [peer, load] : peers) {
    if (!fits(peer, load)) continue;
    const bool better =
        best == nullptr || (best_load->member && !load.member) ||
        (best_load->member == load.member && load.unserved() > best_load->unserved());
    if (better) {
      best = &peer;
      best_load = &load;
    }
  }
  return best;
}

}  // namespace

Shed ChooseShed(const std::string& newcomer, bool newcomer_member,
                const std::map<std::string, PeerLoad>& peers) {
  // What costs nobody a request: a kept-alive connection reconnects when it needs to.
  if (const std::string* p =
          Pick(peers, [](const std::string&, const PeerLoad& l) { return l.idle > 0; })) {
    return {Shed::kIdle, *p};
  }
  // A client that takes nothing of its answer holds its connection for nothing.
  if (const std::string* p =
          Pick(peers, [](const std::string&, const PeerLoad& l) { return l.stalled > 0; })) {
    return {Shed::kStalled, *p};
  }
  auto own_it = peers.find(newcomer);
  const size_t own = own_it == peers.end() ? 0 : own_it->second.unserved();
  const std::string* p =
      Pick(peers, [&](const std::string& peer, const PeerLoad& l) {
        if (peer == newcomer || l.reading == 0) return false;
        // A member is served whatever the peers unknown to the cluster hold.
        if (newcomer_member && !l.member) return true;
        if (!newcomer_member && l.member) return false;
        return l.unserved() > own;
      });
  if (p != nullptr) return {Shed::kReading, *p};
  return {Shed::kNewcomer, newcomer};
}

bool NothingToShed(const std::map<std::string, PeerLoad>& peers) {
  for (const auto& [peer, load] : peers) {
    if (load.unserved() > 0) return false;
  }
  return true;
}

bool MayMake(const AnswerRoom& room, std::optional<size_t> need) {
  if (!need) return room.unknown_making == 0;
  if (*need == 0 || room.used == 0) return true;
  const bool room_has = room.used < room.limit && *need <= room.limit - room.used;
  const bool share_has = room.peer_used == 0 ||
                         (room.peer_used < room.peer_limit && *need <= room.peer_limit - room.peer_used);
  return room_has && share_has;
}

}  // namespace rest::admission
