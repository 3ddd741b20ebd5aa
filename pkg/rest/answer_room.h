// The room for answers not yet sent (http_server.h, max_answer_bytes): what answers made and being
// made take of it, each peer's part, the size each route's answers are expected to take, and the
// check of answers whose clients take none of them. Its decisions are admission.h's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "pkg/rest/admission.h"

namespace rest {

class Connection;
struct Job;

// Thread-safe. It calls nothing outside itself under its lock, so any lock may be held while
// calling it (the serving pool's is).
class AnswerRoom {
 public:
  explicit AnswerRoom(size_t limit) : limit_(limit) {}
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  // What a free serving thread does with the queued request `j` now; when it takes it, what its
  // answer needs is taken for it in the same step, so that the room it was judged by still holds.
  admission::Turn TakeTurn(Job& j) ORV_EXCLUDES(mu_);
  // `j` waits for answers to go out (not for another unseen route's first answer).
  bool WaitsForRoom(const Job& j) const ORV_EXCLUDES(mu_);
  // `j`'s answer is made (`room` = what it takes, 0 when abandoned; `size` its whole size, none
  // when abandoned): its reservation becomes its room. True when room was given back or its
  // route stops being made alone: queued requests may be made now.
  bool Settle(const Job& j, size_t room, std::optional<size_t> size) ORV_EXCLUDES(mu_);
  // The answer of `c` that took `room` is out (or will never be). True when room came back.
  bool Done(Connection& c, size_t room) ORV_EXCLUDES(mu_);
  // How long a serving thread may wait, at most `idle`, before an unseen route's first answer
  // stops holding its route's other requests back.
  std::chrono::milliseconds UnseenWait(std::chrono::milliseconds idle) const ORV_EXCLUDES(mu_);
  // The connections whose clients took nothing of their answer since the last look.
  std::vector<std::shared_ptr<Connection>> Stalled() ORV_EXCLUDES(mu_);

 private:
  struct AnswerOut {
    std::weak_ptr<Connection> conn;
    bool looked = false;  // by the check of stalled answers, which saw `written`
    uint64_t written = 0;
  };

  size_t PeerShare() const { return std::max<size_t>(1, limit_ / 4); }
  admission::AnswerRoom RoomFor(const Job& j) const ORV_REQUIRES(mu_);
  bool UnseenAlone(std::optional<size_t> route) const ORV_REQUIRES(mu_);

  const size_t limit_;
  mutable base::Mutex mu_;
  size_t used_ ORV_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> peer_used_ ORV_GUARDED_BY(mu_);
  std::unordered_map<Connection*, AnswerOut> answers_ ORV_GUARDED_BY(mu_);
  // The size of each route's last answer, by the router's numbers: no more than it has routes.
  std::unordered_map<size_t, size_t> route_sizes_ ORV_GUARDED_BY(mu_);
  // Routes not seen yet whose first answer is being made, since when.
  std::unordered_map<size_t, std::chrono::steady_clock::time_point> unseen_making_
      ORV_GUARDED_BY(mu_);
};

}  // namespace rest
