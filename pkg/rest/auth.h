// Proof that a request between the programs comes from a member of this cluster: an HMAC-SHA256
// under the cluster's key (kept in the store, which only members reach) over the method, the
// path and query, the host it was sent to, a hash of the body, a timestamp and a request id. The
// receiver takes it only within kAuthWindow of its own clock and only once: the ids it took stay
// in a bounded table until their window has passed.
//
//   rest::Authenticator auth(rest::StoreKeySource(engine));
//   if (auto err = auth.Load()) ...          // the keys, made on first use (cluster_key.h)
//   client options: .signer = &auth           // every request it sends carries the proof
//   server->RequireAuth(&auth);               // its state-changing routes refuse one without it
//
// The key never leaves this file and cluster_key.cc: no error, log line or answer quotes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "pkg/rest/http.h"

namespace rest {

// The header that carries the proof: "v1 k=<key id> t=<unix seconds> n=<request id> s=<mac>".
inline constexpr std::string_view kAuthHeader = "X-Orvane-Auth";
// How far a request's timestamp may be from the receiver's clock, either way.
inline constexpr std::chrono::seconds kAuthWindow{30};
// Request ids kept at most; a receiver that took this many within a window answers Busy.
inline constexpr size_t kMaxSeenRequests = size_t{1} << 17;
// How long the key a rotation replaced is still taken.
inline constexpr std::chrono::minutes kPreviousKeyGrace{10};
// How old the keys a program holds may grow before it reads them again (a rotation reaches
// every sender well within kPreviousKeyGrace).
inline constexpr std::chrono::seconds kKeyRefresh{60};
// By when every node has read a rotation, on any node's clock: each reads the keys every
// kKeyRefresh, the clocks agree within kAuthWindow, and a few seconds more cover the stored
// time cut to the second and the read's own time.
inline constexpr std::chrono::seconds kKeyReadBy{kKeyRefresh + kAuthWindow +
                                                 std::chrono::seconds(5)};
// Keys replaced before the previous one that the store keeps, at most (older ones are refused).
inline constexpr size_t kMaxOlderKeys = 4;
// A request under a key newer than the receiver's, or a sender's request refused for its key,
// reads the keys again at most this often.
inline constexpr std::chrono::seconds kUnknownKeyReload{1};
// A valid proof this far from the receiver's clock is taken, with a warning (at most one per
// kSkewWarnEvery): a little more and every request of that sender is refused.
inline constexpr std::chrono::seconds kSkewWarnAt{kAuthWindow / 3};
inline constexpr std::chrono::seconds kSkewWarnEvery{60};
inline constexpr size_t kClusterKeySize = 32;

struct ClusterKey {
  uint64_t id = 0;
  std::string secret;  // kClusterKeySize bytes
};

// The cluster's keys as the store holds them.
struct ClusterKeys {
  ClusterKey current;
  // The key the last rotation replaced, and when it did.
  std::optional<ClusterKey> previous;
  base::TimePoint rotated{};
  // Keys that earlier rotations replaced less than kKeyReadBy + kAuthWindow before the last one,
  // newest first, each with the time it was replaced: a node that has not read those rotations
  // yet still holds one as its current key. Requests under them are refused; the redirect
  // logins take them for that while (redirect_auth.h).
  struct Older {
    ClusterKey key;
    base::TimePoint replaced{};
  };
  std::vector<Older> older;
};

// Reads the keys (from the store in the programs), creating them when there are none.
using KeySource = std::function<base::Result<ClusterKeys>()>;

// What a client needs to prove itself; shared by the clients of a program.
class RequestSigner {
 public:
  virtual ~RequestSigner() = default;
  // The header value for one request; host is the "host:port" it is sent to.
  virtual base::Result<std::string> Sign(std::string_view method, std::string_view path,
                                         std::string_view raw_query, std::string_view host,
                                         std::string_view body) = 0;
  // A request was refused for its key (RefusedForItsKey): reads the keys again unless that was
  // done within kUnknownKeyReload (waiting for a read under way), so that the request, signed
  // again, goes out under the newest key. Fails when the keys could not be read: the refusal
  // may then be this program's own stale keys, not the peer's decision.
  virtual base::Error Renew() { return nullptr; }
};

// Whether a peer refused a request because the key it was signed with is unknown to it or
// retired: the one refusal that sending again, after a fresh read of the keys, may mend.
bool RefusedForItsKey(const base::Error& err);

// Whether a request was answered Busy before its proof could be checked (the peer has not read
// the key it names yet, cannot read its keys, or holds too many ids), or this program could not
// read its own keys again after a refusal: no word on the request itself, which may be taken
// when sent again later.
bool BusyForItsProof(const base::Error& err);

// What a server needs to check a request.
class RequestVerifier {
 public:
  virtual ~RequestVerifier() = default;
  // Null for a request with a valid proof not seen before; else Permission (16), or Busy (23)
  // while the table of seen ids is full or the request names a key newer than the one held
  // that no read of the store has shown missing yet.
  virtual base::Error Verify(const Request& r) = 0;
};

// Signs and verifies. Any task may call it; the source is called by one task at a time.
class Authenticator : public RequestSigner, public RequestVerifier {
 public:
  // clock: the system clock when null; log: the program log when null. Not owned.
  explicit Authenticator(KeySource source, base::Clock* clock = nullptr,
                         base::Logger* log = nullptr);

  // Reads the keys now. The first load must succeed before requests are signed or verified;
  // later failures keep the keys held and are retried on use.
  base::Error Load();

  base::Result<std::string> Sign(std::string_view method, std::string_view path,
                                 std::string_view raw_query, std::string_view host,
                                 std::string_view body) override;
  base::Error Verify(const Request& r) override;
  base::Error Renew() override;

  // Ids in the table (tests).
  size_t SeenCount();

 private:
  struct Held {
    ClusterKeys keys;
    base::TimePoint loaded{};
    bool ok = false;
  };
  // Why the keys are wanted: signing and checking never wait for a read of the store under way
  // (they go on with, or refuse under, what is held); a renewal after a refusal waits for it.
  enum class Need { kHeld, kNewer, kRenew };
  // What a call of Keys did with the store.
  enum class Read { kNone, kRead, kFailed };
  // The keys held, read again first when older than kKeyRefresh, or for kNewer when
  // `newer_than` names a key id above the current one, or for kRenew; the last two at most every
  // kUnknownKeyReload. One task reads the store at a time. `read`, when given, tells whether this
  // call read the store (a renewal that found a read within the second takes it as its own).
  Held Keys(Need need = Need::kHeld, uint64_t newer_than = 0, Read* read = nullptr);
  base::Logger& Log() const { return log_ ? *log_ : DefaultLog(); }
  static base::Logger& DefaultLog();
  // The warning of a sender whose clock drifts towards the window's edge.
  void WarnSkew(const Request& r, int64_t offset, base::TimePoint now);
  // Records the id until its window has passed; false when already seen, Busy when full.
  base::Result<bool> Remember(const std::string& id, int64_t unix_seconds, base::TimePoint now)
      ORV_REQUIRES(mu_);

  const KeySource source_;
  base::Clock& clock_;
  base::Logger* const log_;

  base::Mutex load_mu_;  // held across a read of the source
  base::TimePoint last_try_ ORV_GUARDED_BY(load_mu_){};
  bool last_failed_ ORV_GUARDED_BY(load_mu_) = false;  // the read at last_try_
  base::Mutex mu_ ORV_ACQUIRED_AFTER(load_mu_);
  Held held_ ORV_GUARDED_BY(mu_);
  // A request id's 16 bytes: held as its text, an id took two strings and two nodes (about 250
  // bytes), and the node that served the pushes of a settle of 4,000 volumes held tens of
  // thousands of them for the window.
  using RequestId = std::array<uint64_t, 2>;
  struct RequestIdHash {
    size_t operator()(const RequestId& id) const noexcept {
      return static_cast<size_t>(id[0] ^ (id[1] * 0x9e3779b97f4a7c15ULL));
    }
  };
  // The ids seen, and the same with the end of each one's window (unix seconds), a heap whose
  // first is the earliest end.
  std::unordered_set<RequestId, RequestIdHash> seen_ ORV_GUARDED_BY(mu_);
  std::vector<std::pair<int64_t, RequestId>> seen_by_end_ ORV_GUARDED_BY(mu_);
  std::optional<base::TimePoint> skew_warned_ ORV_GUARDED_BY(mu_);
};

// The host a request names as signed and checked: "host:port", a host without a port taking the
// scheme's (80), as the transport leaves it out of the Host header.
std::string HostWithPort(std::string_view host);

// Whether the host a request was sent to ("host:port", the Host header) is the address it
// arrived on (local_addr "ip:port"): the same address and port, or "localhost" on a loopback
// address.
bool HostIsLocal(std::string_view host, std::string_view local_addr);

// The address of "ip:port" ("[v6]:port") without the port, in a form two addresses compare
// equal in (IPv4 mapped into IPv6 as a.b.c.d); none when it is no IP address.
std::optional<std::string> IpOf(std::string_view hostport);
// IpOf of a bare address.
std::optional<std::string> CanonicalIp(std::string_view ip);

}  // namespace rest
