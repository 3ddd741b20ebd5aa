// The server's admission decisions over plain counts, so that they are tested without a socket
// (admission_test.cc): which connection is shed for a newcomer at the connection bound, whether
// an answer may be made now or waits for room, whether a client stalled on its answer, and what a
// free serving thread does with a queued request. The server's classes count and act.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace rest::admission {

// How long a client may take nothing of an answer being written before its connection counts as
// stalled: then it may be shed at the connection bound like an idle one.
inline constexpr std::chrono::seconds kStallAfter{1};

// One peer's open connections by what they do.
struct PeerLoad {
  bool member = false;  // an address of the cluster's members (ClusterMembers)
  size_t idle = 0;      // kept alive between requests, or lingering after the last answer
  size_t stalled = 0;   // writing an answer its client took nothing of for kStallAfter
  size_t reading = 0;   // accepted or reading a request, not yet served
  size_t writing = 0;   // writing an answer its client took a byte of within kStallAfter
  size_t queued = 0;    // a whole request that waits for a serving thread or for room
  size_t served = 0;    // a handler has its request: never shed
  // What the peer holds that is not being served.
  size_t unserved() const { return idle + stalled + reading; }
  size_t total() const { return unserved() + writing + queued + served; }
};

// What to close for a newcomer at the connection bound.
struct Shed {
  enum Kind {
    kNewcomer,  // nothing else may go: the newcomer is closed
    kIdle,      // the peer's oldest idle or lingering connection
    kStalled,   // the peer's oldest stalled writer
    kReading,   // the peer's oldest connection that reads a request
    kWriting,   // the peer's writer whose client took a byte least lately
    kQueued,    // the peer's oldest request that waits for a thread or for room
  };
  Kind kind = kNewcomer;
  std::string peer;
  bool operator==(const Shed&) const = default;
};

// The connection to shed for a newcomer from `newcomer` (whose load, in `peers` when it has
// other connections, does not count the newcomer). In order: an idle connection, unknown peers'
// before members' and the peer holding the most first. For a member's newcomer then any
// connection of an unknown peer but a handler's: a stalled writer, one that reads a request, one
// whose request waits for a thread or for room, a writer (a peer that reconnects the moment it
// is shed always holds fresh writers, never stalled ones). Then a stalled writer; then a
// connection that reads a request of a peer that holds more unserved connections than the
// newcomer's own (one address cannot take every connection), a member's only for a member's
// newcomer and an unknown peer's only for an unknown one. Else the newcomer. A request in a handler
// is never shed, nor a member's answer that its client takes.
Shed ChooseShed(const std::string& newcomer, bool newcomer_member,
                const std::map<std::string, PeerLoad>& peers);

// Whether newcomers should wait in the listen queue rather than be accepted at the bound: no
// connection could be shed for anyone, a member's newcomer included.
bool NothingToShed(const std::map<std::string, PeerLoad>& peers);

// The room for answers as the serving threads see it.
struct AnswerRoom {
  size_t limit = 0;       // the room (max_answer_bytes)
  size_t used = 0;        // taken by answers made and not yet out, and by answers being made
  size_t peer_limit = 0;  // a peer's share
  size_t peer_used = 0;   // the request's peer's part of `used`
  // Answers of the request's route being made while its size is not known (at most one).
  int unknown_making = 0;
  bool member = false;  // the request's peer is a cluster member
};

// Whether a request's answer may be made now. `need` is the room its answer is expected to take
// (0 for a small one, which never waits), none when its route's answers were never seen: the
// route's first answer is made alone (for a while: answer_room.cc), only while the room and the
// peer's share are not used up (a member's whatever they hold: the manager's first push after a
// start is one), and counts once made. An answer that needs room takes it before
// it is made: when nothing else holds room, or the room and the peer's share have it.
bool MayMake(const AnswerRoom& room, std::optional<size_t> need);

// An answer no larger takes nothing from the room for answers; a larger one takes its whole size.
inline constexpr size_t kFreeAnswerBytes = 64 << 10;

// The room a request's answer is expected to take, by the size of its route's last answer
// (`last_sizes`, by the router's numbers): 0 when that was small or when no route serves the
// request (it is answered a few bytes), none when the route's answers were never seen.
std::optional<size_t> NeedOf(std::optional<size_t> route,
                             const std::unordered_map<size_t, size_t>& last_sizes);

// Whether the client of an answer going out took nothing of it between two looks of the stall
// check: `looked` when the last look saw `seen` bytes written, `written` now. The first look
// never finds a stall.
bool StalledBetweenLooks(bool looked, uint64_t seen, uint64_t written);

// A queued request as a free serving thread sees it.
struct Queued {
  bool closed = false;         // its connection closed: nobody to answer
  bool shed = false;           // its connection was shed for a newcomer, and closes
  AnswerRoom room;             // the room as it would be made now
  std::optional<size_t> need;  // NeedOf its route
};

// What a free thread does with a queued request, looked at oldest first: it takes the first whose
// answer may be made now; a request nobody will read goes; the others wait their turn.
enum class Turn { kTake, kWait, kDrop };
Turn TurnOf(const Queued& q);

}  // namespace rest::admission
