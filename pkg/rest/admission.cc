#include "pkg/rest/admission.h"

#include <functional>

namespace rest::admission {
namespace {

// The peer to shed from among those `fits` takes: unknown peers before members, then the one
// holding the most (`held`: its unserved connections unless told otherwise); none when no peer
// fits.
const std::string* Pick(const std::map<std::string, PeerLoad>& peers,
                        const std::function<bool(const std::string&, const PeerLoad&)>& fits,
                        const std::function<size_t(const PeerLoad&)>& held = &PeerLoad::unserved) {
  const std::string* best = nullptr;
  const PeerLoad* best_load = nullptr;
  for (const auto& [peer, load] : peers) {
    if (!fits(peer, load)) continue;
    const bool better = best == nullptr || (best_load->member && !load.member) ||
                        (best_load->member == load.member && held(load) > held(*best_load));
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
  if (newcomer_member) {
    // A member is served whatever the peers unknown to the cluster hold, and their connections
    // go before any member's: one that takes nothing of its answer, then a request they begin
    // (it costs them less than an answer already made), then one that waits without a handler,
    // then an answer that goes out.
    const std::pair<Shed::Kind, size_t PeerLoad::*> unknown[] = {
        {Shed::kStalled, &PeerLoad::stalled},
        {Shed::kReading, &PeerLoad::reading},
        {Shed::kQueued, &PeerLoad::queued},
        {Shed::kWriting, &PeerLoad::writing}};
    for (const auto& [kind, count] : unknown) {
      if (const std::string* p = Pick(
              peers,
              [count](const std::string&, const PeerLoad& l) { return !l.member && l.*count > 0; },
              [count](const PeerLoad& l) { return l.*count; })) {
        return {kind, *p};
      }
    }
  }
  // A client that takes nothing of its answer holds its connection for nothing.
  if (const std::string* p =
          Pick(peers, [](const std::string&, const PeerLoad& l) { return l.stalled > 0; })) {
    return {Shed::kStalled, *p};
  }
  auto own_it = peers.find(newcomer);
  const size_t own = own_it == peers.end() ? 0 : own_it->second.unserved();
  const std::string* p = Pick(peers, [&](const std::string& peer, const PeerLoad& l) {
    if (peer == newcomer || l.reading == 0 || l.member != newcomer_member) return false;
    return l.unserved() > own;
  });
  if (p != nullptr) return {Shed::kReading, *p};
  return {Shed::kNewcomer, newcomer};
}

bool NothingToShed(const std::map<std::string, PeerLoad>& peers) {
  for (const auto& [peer, load] : peers) {
    if (load.unserved() > 0 || (!load.member && (load.writing > 0 || load.queued > 0))) {
      return false;
    }
  }
  return true;
}

bool MayMake(const AnswerRoom& room, std::optional<size_t> need) {
  if (!need) {
    // Its size shows only once made: it needs the room and the peer's share not used up. Not a
    // member's: a push that waits for others' readers is a path not moved, and the routes are
    // few, each seen once.
    return room.unknown_making == 0 &&
           (room.member || room.used == 0 ||
            (room.used < room.limit && room.peer_used < room.peer_limit));
  }
  if (*need == 0 || room.used == 0) return true;
  const bool room_has = room.used < room.limit && *need <= room.limit - room.used;
  const bool share_has = room.peer_used == 0 ||
                         (room.peer_used < room.peer_limit && *need <= room.peer_limit - room.peer_used);
  return room_has && share_has;
}

std::optional<size_t> NeedOf(std::optional<size_t> route,
                             const std::unordered_map<size_t, size_t>& last_sizes) {
  if (!route) return 0;
  auto it = last_sizes.find(*route);
  if (it == last_sizes.end()) return std::nullopt;
  return it->second > kFreeAnswerBytes ? it->second : 0;
}

bool StalledBetweenLooks(bool looked, uint64_t seen, uint64_t written) {
  return looked && seen == written;
}

Turn TurnOf(const Queued& q) {
  if (q.closed || q.shed) return Turn::kDrop;
  return MayMake(q.room, q.need) ? Turn::kTake : Turn::kWait;
}

}  // namespace rest::admission
