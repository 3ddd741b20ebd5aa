/*
 * Checks the admission decisions with tables of cases: each test fills in plain counts, calls a
 * pure function and compares the result, so no socket, thread or clock takes part. No case changes
 * what another sees, so rows may be added or moved freely. The shed table runs through two
 * functions, because the choice to leave newcomers unaccepted must agree with what would be shed
 * for a member. The tables about room use a limit of 24 and a peer's share of 6, small enough to
 * work out each bound by hand.
 */
#include "pkg/rest/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace rest::admission {
namespace {

// `served` comes before `writing` and `queued` here, unlike in PeerLoad, so that rows without
// writers or queued requests can leave the last two out: Load(false, 0, 0, 0, 0, 3) is three
// writers, Load(false, 0, 0, 0, 0, 0, 7) seven queued requests.
PeerLoad Load(bool member, size_t idle, size_t stalled, size_t reading, size_t served,
              size_t writing = 0, size_t queued = 0) {
  // Designated initializers must follow the order in which PeerLoad declares its fields; naming
  // them keeps the differing parameter order from mixing up counts of the same type.
  return {.member = member,
          .idle = idle,
          .stalled = stalled,
          .reading = reading,
          .writing = writing,
          .queued = queued,
          .served = served};
}

// Who is shed for a newcomer at the connection bound ("mgr" is a member, "node" another).
TEST(AdmissionTest, ChooseShed) {
  // `member` tells of the newcomer alone; whether a listed peer is a member is set by its own
  // load. A newcomer missing from `peers` has no other connections, so its own unserved count is
  // 0.
  struct Case {
    std::string name;
    std::string newcomer;
    bool member;
    std::map<std::string, PeerLoad> peers;
    Shed want;
  };
  // Peers are visited in key order and a later one must hold strictly more to win, so "a1" is
  // chosen over "a2" at one request each. Among writers, "a" with 3 and "b" with 5 both have an
  // unserved count of 0: only comparing the writing counts picks "b". For an unknown "x" with 1
  // request begun, "a" with 31 gives one up since 31 > 1; with the counts swapped, 1 > 31 fails
  // and "x" itself is closed.
  const std::vector<Case> cases = {
      {"an idle connection first, an unknown peer's before a member's",
       "x",
       false,
       {{"mgr", Load(true, 1, 0, 0, 0)}, {"a", Load(false, 1, 0, 5, 0)}},
       {Shed::kIdle, "a"}},
      {"a member's idle one when nobody else has one", "x", false,
       {{"mgr", Load(true, 1, 0, 0, 3)}, {"a", Load(false, 0, 0, 0, 28)}}, {Shed::kIdle, "mgr"}},
      {"stalled writers of the newcomer's own address", "a", false,
       {{"a", Load(false, 0, 32, 0, 0)}}, {Shed::kStalled, "a"}},
      {"stalled writers of 8 addresses: the one holding the most", "x", false,
       {{"a", Load(false, 0, 4, 0, 0)}, {"b", Load(false, 0, 5, 0, 0)}}, {Shed::kStalled, "b"}},
      {"an unknown peer's stalled writer before a member's", "x", true,
       {{"node", Load(true, 0, 9, 0, 0)}, {"a", Load(false, 0, 1, 0, 0)}},
       {Shed::kStalled, "a"}},
      {"a member with a request in flight beside 31 addresses of one request begun", "mgr", true,
       {{"mgr", Load(true, 0, 0, 0, 1)}, {"a1", Load(false, 0, 0, 1, 0)},
        {"a2", Load(false, 0, 0, 1, 0)}},
       {Shed::kReading, "a1"}},
      {"a member with requests begun of its own still sheds an unknown peer's", "mgr", true,
       {{"mgr", Load(true, 0, 0, 3, 1)}, {"a", Load(false, 0, 0, 1, 0)}},
       {Shed::kReading, "a"}},
      {"an unknown newcomer sheds from a peer holding more than its own", "x", false,
       {{"x", Load(false, 0, 0, 1, 0)}, {"a", Load(false, 0, 0, 31, 0)}}, {Shed::kReading, "a"}},
      {"an unknown newcomer's own served ones do not count against it", "x", false,
       {{"x", Load(false, 0, 0, 0, 5)}, {"a", Load(false, 0, 0, 1, 0)}}, {Shed::kReading, "a"}},
      {"an unknown newcomer whose address holds the most is closed", "x", false,
       {{"x", Load(false, 0, 0, 31, 0)}, {"a", Load(false, 0, 0, 1, 0)}},
       {Shed::kNewcomer, "x"}},
      {"an unknown newcomer never sheds a member's request", "x", false,
       {{"mgr", Load(true, 0, 0, 30, 0)}, {"node", Load(true, 0, 0, 2, 0)}},
       {Shed::kNewcomer, "x"}},
      {"a member sheds another member's only from one holding more", "node", true,
       {{"node", Load(true, 0, 0, 1, 0)}, {"mgr", Load(true, 0, 0, 31, 0)}},
       {Shed::kReading, "mgr"}},
      {"every connection served: the newcomer", "mgr", true,
       {{"a", Load(false, 0, 0, 0, 32)}}, {Shed::kNewcomer, "mgr"}},
      // Writers whose clients took a byte of their answer within kStallAfter: peers that
      // reconnect the moment they are shed hold only such.
      {"a member's newcomer beside unknown writers: of the address holding the most", "mgr",
       true,
       {{"a", Load(false, 0, 0, 0, 0, 3)}, {"b", Load(false, 0, 0, 0, 0, 5)}},
       {Shed::kWriting, "b"}},
      {"a member's newcomer: an unknown peer's request begun before an unknown writer", "mgr",
       true,
       {{"a", Load(false, 0, 0, 0, 0, 30)}, {"b", Load(false, 0, 0, 1, 0)}},
       {Shed::kReading, "b"}},
      {"a member's newcomer: an unknown writer before a member's stalled one", "mgr", true,
       {{"node", Load(true, 0, 1, 0, 0)}, {"a", Load(false, 0, 0, 0, 0, 1)}},
       {Shed::kWriting, "a"}},
      {"a member's newcomer: an unknown writer before a member's request begun", "mgr", true,
       {{"node", Load(true, 0, 0, 5, 0)}, {"a", Load(false, 0, 0, 0, 0, 1)}},
       {Shed::kWriting, "a"}},
      {"a member's newcomer sheds neither a member's writer nor a handler's request", "mgr",
       true,
       {{"node", Load(true, 0, 0, 0, 0, 16)}, {"a", Load(false, 0, 0, 0, 16)}},
       {Shed::kNewcomer, "mgr"}},
      {"an unknown newcomer sheds no writer", "x", false,
       {{"a", Load(false, 0, 0, 0, 0, 31)}}, {Shed::kNewcomer, "x"}},
      // Requests that wait for a serving thread or for room have no handler yet.
      {"a member's newcomer beside unknown requests queued for a thread", "mgr", true,
       {{"mgr", Load(true, 0, 0, 0, 1)}, {"a", Load(false, 0, 0, 0, 0, 0, 7)}},
       {Shed::kQueued, "a"}},
      {"a member's newcomer: an unknown request begun before a queued one", "mgr", true,
       {{"a", Load(false, 0, 0, 0, 0, 0, 7)}, {"b", Load(false, 0, 0, 1, 0)}},
       {Shed::kReading, "b"}},
      {"a member's newcomer: an unknown queued request before an unknown writer", "mgr", true,
       {{"a", Load(false, 0, 0, 0, 0, 9)}, {"b", Load(false, 0, 0, 0, 0, 0, 1)}},
       {Shed::kQueued, "b"}},
      {"a member's newcomer sheds no member's queued request", "mgr", true,
       {{"node", Load(true, 0, 0, 0, 0, 0, 8)}}, {Shed::kNewcomer, "mgr"}},
      {"an unknown newcomer sheds no queued request", "x", false,
       {{"a", Load(false, 0, 0, 0, 0, 0, 31)}}, {Shed::kNewcomer, "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the kind and the peer, so a row fails also when the right sort of connection is
    // taken from the wrong peer. For kNewcomer the peer is the newcomer's own name.
    EXPECT_EQ(ChooseShed(c.newcomer, c.member, c.peers), c.want);
    // Newcomers wait unaccepted only when nothing would be shed even for a member's first
    // connection.
    EXPECT_EQ(NothingToShed(c.peers),
              ChooseShed("new member", true, c.peers).kind == Shed::kNewcomer);
  }
}

// Which answers wait for room (24 units of room, a share of 6 for each peer).
TEST(AdmissionTest, MayMake) {
  // `member` stands last with a default, so that just the rows about a cluster member have to give
  // it.
  struct Case {
    std::string name;
    size_t used, peer_used;
    int unknown_making;
    std::optional<size_t> need;
    bool want;
    bool member = false;
  };
  // With 20 used, a need of 4 equals the 24 - 20 left and is made; with 21 used, 3 are left and it
  // waits. The share works alike: a peer holding 4 has 6 - 4 = 2 left, too little for 4. A need of
  // 100 passes only because nothing is used. With no known need, 24 < 24 fails for an unknown
  // peer, while a member skips both bounds but still waits when `unknown_making` is 1.
  const std::vector<Case> cases = {
      {"a small answer never waits", 30, 30, 1, 0, true},
      {"a large one fits", 16, 0, 0, 4, true},
      {"a large one when nothing holds room, however large", 0, 0, 0, 100, true},
      {"a large one past the room waits", 21, 0, 0, 4, false},
      {"a large one at the room's edge", 20, 0, 0, 4, true},
      {"a large one past the peer's share waits", 8, 4, 0, 4, false},
      {"the peer's first large one whatever its size", 8, 0, 0, 6, true},
      {"an unseen route's answer, alone, with room", 16, 0, 0, std::nullopt, true},
      {"an unseen route's answer when nothing holds room", 0, 0, 0, std::nullopt, true},
      {"an unseen route's answer with the room taken waits", 24, 0, 0, std::nullopt, false},
      {"an unseen route's answer past the peer's share waits", 8, 6, 0, std::nullopt, false},
      {"an unseen route's answer while another is made waits", 0, 0, 1, std::nullopt, false},
      // The manager's first push after a start.
      {"a member's unseen route's answer with the room and its share taken", 24, 6, 0, std::nullopt,
       true, true},
      {"a member's unseen route's answer while another is made waits", 0, 0, 1, std::nullopt, false,
       true},
      {"a member's large one past the room waits", 21, 0, 0, 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The share of 6 is the quarter of 24 that AnswerRoom::PeerShare would give.
    const AnswerRoom room{.limit = 24,
                          .used = c.used,
                          .peer_limit = 6,
                          .peer_used = c.peer_used,
                          .unknown_making = c.unknown_making,
                          .member = c.member};
    EXPECT_EQ(MayMake(room, c.need), c.want);
  }
}

// The room a request's answer is expected to take, by its route's last answer (route 1 made a
// small answer, 2 one at the free bound, 3 one just past it).
TEST(AdmissionTest, NeedOf) {
  // An empty optional means different things on the two sides: in `route`, that no route serves
  // the request; in `want`, that the size cannot be told yet. A `want` of 0 is a known answer that
  // takes no room.
  struct Case {
    std::string name;
    std::optional<size_t> route;
    std::optional<size_t> want;
  };
  // The bound itself is still free: 65536 gives 0, while 65537 gives the whole 65537, not the one
  // byte above the bound.
  const std::unordered_map<size_t, size_t> last = {
      {1, 100}, {2, kFreeAnswerBytes}, {3, kFreeAnswerBytes + 1}};
  // Route 7 is absent from `last`, which is what makes it unseen; a request without a route is
  // answered before the map is searched.
  const std::vector<Case> cases = {
      {"control: a route whose last answer was large", 3, kFreeAnswerBytes + 1},
      {"a route whose last answer was small", 1, 0},
      {"a last answer exactly at the free bound takes nothing", 2, 0},
      {"a route never seen: its size shows once made", 7, std::nullopt},
      // A made-up method or path: nothing remembered, nothing waited for.
      {"a request no route serves", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedOf(c.route, last), c.want);
  }
}

// The periodic check closes a writer whose client took no byte between two looks.
TEST(AdmissionTest, StalledBetweenLooks) {
  // `seen` means something only when `looked` is true: it is the count of bytes written at the
  // previous look.
  struct Case {
    std::string name;
    bool looked;
    uint64_t seen, written;
    bool want;
  };
  // The last two rows have the same counts, 0 and 0, and differ only in `looked`. Without that
  // flag, an answer just begun would look like one nobody has read from since the last check.
  const std::vector<Case> cases = {
      {"control: nothing taken since the last look", true, 100, 100, true},
      {"a byte taken since", true, 100, 101, false},
      // An answer that began after the last look has had no time to be taken.
      {"the first look at an answer", false, 0, 0, false},
      {"nothing written at all, looked at twice", true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StalledBetweenLooks(c.looked, c.seen, c.written), c.want);
  }
}

// What a free serving thread does with a queued request (24 units of room, a share of 6).
TEST(AdmissionTest, TurnOf) {
  // The peer's used share and the count of unseen answers being made are not set by a row, so they
  // stay 0 and only `used` can make a request wait.
  struct Case {
    std::string name;
    bool closed, shed;
    size_t used;
    std::optional<size_t> need;
    bool member;
    Turn want;
  };
  // The two kDrop rows show that a request nobody will read is judged before the room: by room
  // alone, the shed one would be taken (need 0) and the closed one would wait (4 with nothing
  // left).
  const std::vector<Case> cases = {
      {"control: a small answer is taken", false, false, 24, 0, false, Turn::kTake},
      {"a large one with room", false, false, 16, 4, false, Turn::kTake},
      {"a large one at the room exactly full waits", false, false, 24, 4, false, Turn::kWait},
      {"a stranger's unseen route with the room full waits", false, false, 24, std::nullopt, false,
       Turn::kWait},
      {"the member's unseen route with the room full is taken", false, false, 24, std::nullopt,
       true, Turn::kTake},
      // Shed for a newcomer before a thread took it: nobody reads its answer.
      {"shed for a newcomer, with room", false, true, 0, 0, false, Turn::kDrop},
      {"closed while it waited for room", true, false, 24, 4, false, Turn::kDrop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Queued q{.closed = c.closed,
                   .shed = c.shed,
                   .room = {.limit = 24, .used = c.used, .peer_limit = 6, .member = c.member},
                   .need = c.need};
    EXPECT_EQ(TurnOf(q), c.want);
  }
}

}  // namespace
}  // namespace rest::admission
