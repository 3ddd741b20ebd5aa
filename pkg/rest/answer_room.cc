/*
 * Keeps the account of room for answers under one mutex. A request passes TakeTurn, which reserves
 * its expected size and notes this in the job, then Settle, which replaces the reservation with
 * the room really taken, then Done, which gives that room back. Each step must be given the same
 * amounts as the one before, or the totals drift. Stalled compares the bytes written at successive
 * looks.
 */
#include "pkg/rest/answer_room.h"

#include <algorithm>

#include "pkg/rest/connection.h"

namespace rest {
namespace {

// How long a route's first answer is made alone: one whose handler takes longer (it waits for a
// lock, a store) holds its route's other requests back no longer.
constexpr std::chrono::milliseconds kUnseenAlone{250};

}  // namespace

admission::AnswerRoom AnswerRoom::RoomFor(const Job& j) const {
  auto it = peer_used_.find(j.conn->peer());
  return {.limit = limit_,
          .used = used_,
          .peer_limit = PeerShare(),
          .peer_used = it == peer_used_.end() ? 0 : it->second,
          .unknown_making = UnseenAlone(j.route) ? 1 : 0,
          .member = j.member};
}

// The first answer of an unseen route is being made, for less than kUnseenAlone.
bool AnswerRoom::UnseenAlone(std::optional<size_t> route) const {
  if (!route) return false;
  auto it = unseen_making_.find(*route);
  return it != unseen_making_.end() && std::chrono::steady_clock::now() - it->second < kUnseenAlone;
}

admission::Turn AnswerRoom::TakeTurn(Job& j) {
  base::MutexLock lock(mu_);
  const std::optional<size_t> need = admission::NeedOf(j.route, route_sizes_);
  const admission::Turn turn = admission::TurnOf(
      {.closed = j.conn->closed(), .shed = j.conn->shed(), .room = RoomFor(j), .need = need});
  if (turn != admission::Turn::kTake) return turn;
  // No need means a route that exists but has no remembered size, so `*j.route` is valid here.
  // Past the 250 ms a second job finds the entry already there: try_emplace keeps the first start
  // time and returns false, so only the first job erases the entry in Settle.
  if (!need) {
    // Made alone (or past kUnseenAlone: beside the first, counted once made).
    j.unseen = unseen_making_.try_emplace(*j.route, std::chrono::steady_clock::now()).second;
    return turn;
  }
  j.reserved = *need;
  if (j.reserved != 0) {
    used_ += j.reserved;
    peer_used_[j.conn->peer()] += j.reserved;
  }
  return turn;
}

bool AnswerRoom::WaitsForRoom(const Job& j) const {
  base::MutexLock lock(mu_);
  admission::AnswerRoom room = RoomFor(j);
  // Leaves only the room and the peer's share to decide.
  room.unknown_making = 0;
  return !admission::MayMake(room, admission::NeedOf(j.route, route_sizes_));
}

bool AnswerRoom::Settle(const Job& j, size_t room, std::optional<size_t> size) {
  base::MutexLock lock(mu_);
  if (size && j.route) route_sizes_[*j.route] = *size;
  // With 100000 reserved and 80000 taken, 20000 come back; an answer larger than expected frees
  // nothing.
  const bool freed = j.unseen || room < j.reserved;
  if (j.unseen) unseen_making_.erase(*j.route);
  if (room != j.reserved) {
    // Adding before subtracting keeps the unsigned sum from wrapping below zero when the answer is
    // smaller than reserved.
    used_ = used_ + room - j.reserved;
    auto& peer = peer_used_[j.conn->peer()];
    peer = peer + room - j.reserved;
    if (peer == 0) peer_used_.erase(j.conn->peer());
  }
  if (room != 0) answers_[j.conn.get()] = {j.conn};
  return freed;
}

bool AnswerRoom::Done(Connection& c, size_t room) {
  base::MutexLock lock(mu_);
  answers_.erase(&c);
  if (room == 0) return false;
  used_ -= room;
  auto it = peer_used_.find(c.peer());
  if (it != peer_used_.end() && (it->second -= room) == 0) peer_used_.erase(it);
  return true;
}

std::chrono::milliseconds AnswerRoom::UnseenWait(std::chrono::milliseconds idle) const {
  base::MutexLock lock(mu_);
  auto wait = idle;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [route, since] : unseen_making_) {
    if (now - since >= kUnseenAlone) continue;
    // Rounded up, so the thread does not wake before the time is over: 149.7 ms left gives 150.
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(since + kUnseenAlone - now));
  }
  return wait;
}

std::vector<std::shared_ptr<Connection>> AnswerRoom::Stalled() {
  std::vector<std::shared_ptr<Connection>> stalled;
  base::MutexLock lock(mu_);
  for (auto& [raw, a] : answers_) {
    const uint64_t now = raw->written();
    if (admission::StalledBetweenLooks(a.looked, a.written, now)) {
      if (auto c = a.conn.lock()) stalled.push_back(std::move(c));
    }
    a.looked = true;
    a.written = now;
  }
  return stalled;
}

}  // namespace rest
