/*
 * Builds and checks the header by which one cluster member proves itself to another. A sender's
 * keys, a random id and the time go into Mac, and the result travels as text that ParseProof takes
 * apart at the receiver; Verify then recomputes the same MAC from the request it got, so both
 * sides must build the text identically. Both directions get their keys from Keys, which hands out
 * a copy and rereads the source when that copy may be stale. load_mu_ serialises reads of the
 * source, while mu_ covers the held keys, the table of seen ids and the time of the last skew
 * warning; where both are needed, load_mu_ is taken first. Load comes before signing or verifying,
 * and Renew follows a refusal that RefusedForItsKey recognises.
 */
#include "pkg/rest/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/refusal_log.h"

namespace rest {
namespace {

constexpr std::string_view kVersion = "v1";
constexpr size_t kRequestIdBytes = 16;

// Two digits a byte, high half first: 0xaf gives "af". The digits are lower case because
// IsLowerHex, which ParseProof applies to the id and the MAC, takes no capitals.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Every part is on a line of its own and none may hold a line end (the path is checked below;
// method, host and query come from the wire, where a line end ends the header or request line),
// so two different requests never give the same text.
std::string Mac(const std::string& secret, std::string_view method, std::string_view path,
                std::string_view raw_query, std::string_view host, std::string_view body,
                int64_t ts, std::string_view id, uint64_t key_id) {
  // The body enters as its hash, which keeps the signed text short and free of line ends whatever
  // bytes the body holds.
  unsigned char body_hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), body_hash);
  std::string text;
  text.reserve(160 + path.size() + raw_query.size() + host.size());
  text.append(kVersion).append("\n");
  text.append(method).append("\n");
  text.append(path).append("\n");
  text.append(raw_query).append("\n");
  text.append(host).append("\n");
  text.append(Hex(body_hash, sizeof body_hash)).append("\n");
  text.append(std::to_string(ts)).append("\n");
  text.append(id).append("\n");
  // The key id is signed too, so a proof cannot be relabelled with another id. Any change to the
  // order or number of these parts makes nodes with and without the change refuse each other.
  text.append(std::to_string(key_id));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
           &len) == nullptr) {
    // Both callers must handle the empty result: Sign turns it into an error, and in Verify it
    // fails the length comparison, so the request is refused.
    return "";
  }
  return Hex(mac, len);
}

base::Error Refused(std::string_view why) {
  return core::ErrorfWithCode(core::ExitCode::Permission, "request refused: %s", why);
}

struct Proof {
  uint64_t key_id = 0;
  int64_t ts = 0;
  std::string id;
  std::string mac;
};

// Fields may come in any order, separated by exactly one space: a doubled space yields an empty
// field, which is malformed. An unknown letter is refused as well, so a new field needs a new
// version or receivers that know it already.
std::optional<Proof> ParseProof(std::string_view v) {
  // The prefix is spelt out here while its length comes from kVersion, so the two must change
  // together. A shorter header simply compares unequal.
  if (v.substr(0, kVersion.size() + 1) != "v1 ") return std::nullopt;
  v.remove_prefix(kVersion.size() + 1);
  Proof p;
  int got = 0;
  while (!v.empty()) {
    size_t sp = v.find(' ');
    std::string_view field = v.substr(0, sp);
    v = sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1);
    // At least three characters: a letter, '=' and a non-empty value, so "k=" is refused.
    if (field.size() < 3 || field[1] != '=') return std::nullopt;
    std::string_view value = field.substr(2);
    switch (field[0]) {
      case 'k': {
        auto [n, err] = base::ParseUint(value, 10, 64);
        if (err) return std::nullopt;
        p.key_id = n;
        got |= 1;
        break;
      }
      case 't': {
        auto [n, err] = base::ParseInt(value, 10, 64);
        if (err) return std::nullopt;
        p.ts = n;
        got |= 2;
        break;
      }
      case 'n':
        if (value.size() != 2 * kRequestIdBytes || !IsLowerHex(value)) return std::nullopt;
        p.id = std::string(value);
        got |= 4;
        break;
      case 's':
        if (value.size() != 2 * SHA256_DIGEST_LENGTH || !IsLowerHex(value)) return std::nullopt;
        p.mac = std::string(value);
        got |= 8;
        break;
      default:
        return std::nullopt;
    }
  }
  // One bit for each field: 1 + 2 + 4 + 8 = 15 only when k, t, n and s have all been seen.
  if (got != 15) return std::nullopt;
  return p;
}

// Splits "host:port" ("[v6]:port"); none without a port.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    // For "[::1]:4000" the bracket closes at 4, a colon must stand at 5 and at least one port
    // character at 6. The result is "::1" and "4000".
    if (close == std::string_view::npos || close + 2 >= hp.size() || hp[close + 1] != ':') {
      return std::nullopt;
    }
    return std::make_pair(hp.substr(1, close - 1), hp.substr(close + 2));
  }
  // The server's own addresses come as "v6:port", without brackets.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == hp.size()) return std::nullopt;
  return std::make_pair(hp.substr(0, colon), hp.substr(colon + 1));
}

// RefusedForItsKey and BusyForItsProof look for these phrases inside an error's text, so they are
// part of what nodes say to each other: rewording one hides the answer from a peer that still
// looks for the old words.
constexpr std::string_view kUnknownKey = "is unknown or retired";
// The texts of the Busy answers given before a proof is checked.
constexpr std::string_view kNoKeyToCheck = "no cluster key to check the request with";
constexpr std::string_view kNotReadYet = "is newer than the keys this node holds";
constexpr std::string_view kNotReadAgain = "the cluster key could not be read again";
constexpr std::string_view kTooManyIds = "too many requests within the replay window";

}  // namespace

std::optional<std::string> CanonicalIp(std::string_view ip) {
  // INET6_ADDRSTRLEN counts the closing null, so text of that length or more cannot be an address.
  // The copy below is needed because inet_pton wants a null-terminated string.
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(ip);
  in6_addr a6{};
  in_addr a4{};
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    return inet_ntop(AF_INET, &a4, buf, sizeof buf) ? std::optional<std::string>(buf)
                                                    : std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &a4, buf, sizeof buf) ? std::optional<std::string>(buf)
                                                    : std::nullopt;
  }
  return inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? std::optional<std::string>(buf) : std::nullopt;
}

std::optional<std::string> IpOf(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  return CanonicalIp(hp->first);
}

std::string HostWithPort(std::string_view host) {
  // "name", "a.b.c.d" or "[v6]": no port. (A Host header never holds a bare IPv6 address.)
  if (host.empty()) return "";
  const bool bare = host.front() == '[' ? host.back() == ']'
                                        : host.find(':') == std::string_view::npos;
  return bare ? std::string(host) + ":80" : std::string(host);
}

bool RefusedForItsKey(const base::Error& err) {
  return err && core::Err2ExitCode(err) == core::ExitCode::Permission &&
         base::ErrText(err).find(kUnknownKey) != std::string::npos;
}

bool BusyForItsProof(const base::Error& err) {
  if (!err || core::Err2ExitCode(err) != core::ExitCode::Busy) return false;
  const std::string text = base::ErrText(err);
  for (std::string_view t : {kNoKeyToCheck, kNotReadYet, kNotReadAgain, kTooManyIds}) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

// Ports are compared as text and names are not looked up: apart from "localhost", a host that is
// no IP address gives false, even if it would resolve to this machine.
bool HostIsLocal(std::string_view host, std::string_view local_addr) {
  auto h = SplitHostPort(host);
  auto l = SplitHostPort(local_addr);
  if (!h || !l || h->second != l->second) return false;
  std::optional<std::string> local = CanonicalIp(l->first);
  if (!local) return false;
  if (h->first == "localhost") return local->starts_with("127.") || *local == "::1";
  std::optional<std::string> named = CanonicalIp(h->first);
  return named && *named == *local;
}

Authenticator::Authenticator(KeySource source, base::Clock* clock, base::Logger* log)
    : source_(std::move(source)), clock_(clock ? *clock : base::SystemClock()), log_(log) {}

base::Logger& Authenticator::DefaultLog() { return core::Log(); }

base::Error Authenticator::Load() {
  base::MutexLock load(load_mu_);
  // Set before the read, so that a failed load also counts towards the one-second limit in Keys,
  // and the keys' age runs from the start of the read.
  last_try_ = clock_.Now();
  auto [keys, err] = source_();
  if (err) return err;
  base::MutexLock lock(mu_);
  held_ = Held{std::move(keys), last_try_, true};
  return nullptr;
}

// Looks at the held keys twice: once without load_mu_, so that the usual call costs one short
// lock, and again after getting it, since another task may have refreshed them in between. The
// source is called without mu_, so a slow store does not hold up tasks that only need the held
// keys or the id table.
Authenticator::Held Authenticator::Keys(Need need, uint64_t newer_than, Read* read) {
  Read did = Read::kNone;
  // Writes the outcome to the caller on whichever return is taken; an early return reports kNone.
  struct Tell {
    Read* out;
    Read& did;
    ~Tell() {
      if (out) *out = did;
    }
  } tell{read, did};
  auto wanted = [&](const Held& h, base::TimePoint now) {
    if (!h.ok || now - h.loaded >= kKeyRefresh) return true;
    if (need == Need::kNewer) return newer_than > h.keys.current.id;
    return need == Need::kRenew;
  };
  Held held;
  {
    base::MutexLock lock(mu_);
    held = held_;
  }
  if (!wanted(held, clock_.Now())) return held;
  // A request never waits behind another's read of the store: it goes on with (or is refused
  // under) the keys held. Only a sender renewing after a refusal waits: it needs the read.
  if (need == Need::kRenew) {
    load_mu_.Lock();
  } else if (!load_mu_.TryLock()) {
    return held;
  }
  const base::TimePoint now = clock_.Now();
  {
    base::MutexLock lock(mu_);
    held = held_;
  }
  // Never more than one read a second, whatever the requests name: a forger's key ids cost the
  // store nothing. A renewal that finds a read within the second takes what that read found.
  if (wanted(held, now) && now - last_try_ >= kUnknownKeyReload) {
    last_try_ = now;
    auto [keys, err] = source_();
    if (err) {
      // A read its owner's stop canceled is part of the stop.
      if (base::Is(err, base::ErrCanceled)) {
        Log().Infof("Can't read the cluster key: %v", err);
      } else {
        Log().Errorf("Can't read the cluster key: %v", err);
      }
      // The held keys stay as they were and remain usable for signing and checking. The flag lets
      // a renewal within the next second report this failure.
      last_failed_ = true;
    } else {
      held = Held{std::move(keys), now, true};
      last_failed_ = false;
      base::MutexLock lock(mu_);
      held_ = held;
    }
    did = err ? Read::kFailed : Read::kRead;
  } else if (need == Need::kRenew) {
    did = last_failed_ ? Read::kFailed : Read::kRead;
  }
  load_mu_.Unlock();
  return held;
}

base::Error Authenticator::Renew() {
  Read read = Read::kNone;
  // A renewal never comes back with kNone: its need is always "wanted", so Keys either reads or
  // reports the last read. The returned keys are dropped, as the next Sign fetches them itself.
  Keys(Need::kRenew, 0, &read);
  if (read == Read::kFailed) {
    return core::ErrorWithCode(core::ExitCode::Busy, std::string(kNotReadAgain));
  }
  return nullptr;
}

void Authenticator::WarnSkew(const Request& r, int64_t offset, base::TimePoint now) {
  {
    // The lock covers only the check and the new time, not the logging. One time serves all
    // senders, so a warning about one host also silences those about others for kSkewWarnEvery.
    base::MutexLock lock(mu_);
    if (skew_warned_ && now - *skew_warned_ < kSkewWarnEvery) return;
    skew_warned_ = now;
  }
  const std::string sender = IpOf(r.remote_addr).value_or(r.remote_addr);
  const std::string local = IpOf(r.local_addr).value_or(r.local_addr);
  Log().Warningf(
      "The clock of %s is %ds %s the clock of %s (this host); requests more than %ds off are "
      "refused: keep the nodes' clocks in step (NTP)",
      sender, offset < 0 ? -offset : offset, offset < 0 ? "behind" : "ahead of", local,
      kAuthWindow.count());
}

base::Result<std::string> Authenticator::Sign(std::string_view method, std::string_view path,
                                              std::string_view raw_query, std::string_view host,
                                              std::string_view body) {
  // A private copy: `key` below points into it, so a rotation read by another task meanwhile
  // cannot change the secret or id halfway through.
  Held held = Keys();
  if (!held.ok) return {"", base::NewError("no cluster key to sign the request with")};
  unsigned char raw_id[kRequestIdBytes];
  if (RAND_bytes(raw_id, sizeof raw_id) != 1) {
    return {"", base::NewError("no random bytes for a request id")};
  }
  // Each call draws a new id, so a request sent again has to be signed again; the old header would
  // be refused as a replay.
  const std::string id = Hex(raw_id, sizeof raw_id);
  const int64_t ts = UnixSeconds(clock_.Now());
  const ClusterKey& key = held.keys.current;
  std::string mac =
      Mac(key.secret, method, path, raw_query, HostWithPort(host), body, ts, id, key.id);
  if (mac.empty()) return {"", base::NewError("cannot compute the request's signature")};
  return {base::Sprintf("%s k=%d t=%d n=%s s=%s", kVersion, key.id, ts, id, mac), nullptr};
}

// The checks that need no key come first, and the id is recorded last, so only a request with a
// matching signature takes room in the table.
base::Error Authenticator::Verify(const Request& r) {
  auto it = r.headers.find(kAuthHeader);
  if (it == r.headers.end()) return Refused("it carries no proof of cluster membership");
  std::optional<Proof> p = ParseProof(it->second);
  if (!p) return Refused("its proof of cluster membership is malformed");
  // This one reading serves the timestamp check, the grace period and the id table, so they all
  // judge the request at the same moment.
  const base::TimePoint now = clock_.Now();
  const int64_t now_s = UnixSeconds(now);
  // Both ends are included: at 1000 a timestamp from 970 to 1030 passes, and 969 or 1031 is
  // refused.
  if (p->ts < now_s - kAuthWindow.count() || p->ts > now_s + kAuthWindow.count()) {
    return Refused(base::Sprintf("its timestamp is %ds away from the clock of %s (at most %ds)",
                                 p->ts - now_s, IpOf(r.local_addr).value_or(r.local_addr),
                                 kAuthWindow.count()));
  }
  const std::string host = HostWithPort(r.Header("Host"));
  // Each node remembers only the ids it took itself. Without this check, a request taken by one
  // node would pass at another with its Host unchanged, as the signature would still match there.
  if (!HostIsLocal(host, r.local_addr)) {
    // The Host is the client's: quoted short, as everything a refusal's line holds.
    return Refused(base::Sprintf("it was sent to %s, not to this address (%s)", ClientText(host),
                                 r.local_addr));
  }
  if (r.path.find('\n') != std::string::npos) return Refused("its path holds a line end");
  Read read = Read::kNone;
  Held held = Keys(Need::kNewer, p->key_id, &read);
  if (!held.ok) {
    return core::ErrorWithCode(core::ExitCode::Busy, std::string(kNoKeyToCheck));
  }
  // Holding key 4, a request naming 5 gets Busy unless this very call read the store. If it did
  // and 5 is still missing, control goes on to the unknown-key refusal below.
  if (p->key_id > held.keys.current.id && read != Read::kRead) {
    // Most likely a rotation this node has not read yet (its read is under way, was made just
    // before, or failed): the sender waits and sends again, and the keys are read by then.
    return core::ErrorWithCode(core::ExitCode::Busy,
                               base::Sprintf("key %d %s; reading them", p->key_id, kNotReadYet));
  }
  const ClusterKey* key = nullptr;
  if (p->key_id == held.keys.current.id) {
    key = &held.keys.current;
  } else if (held.keys.previous && p->key_id == held.keys.previous->id &&
             now < held.keys.rotated + kPreviousKeyGrace) {
    key = &*held.keys.previous;
  }
  if (key == nullptr) return Refused(base::Sprintf("key %d %s", p->key_id, kUnknownKey));
  const std::string want =
      Mac(key->secret, r.method, r.path, r.raw_query, host, r.body, p->ts, p->id, key->id);
  // The lengths must be compared first, as CRYPTO_memcmp reads the same count from both. It takes
  // the same time wherever the texts differ, so timing does not tell how much of a guess was
  // right.
  if (want.size() != p->mac.size() || CRYPTO_memcmp(want.data(), p->mac.data(), want.size()) != 0) {
    return Refused("its signature does not match (another cluster's key, or changed on the way)");
  }
  {
    // Looking up and recording the id happen under one lock, so of two copies arriving together
    // only one is taken.
    base::MutexLock lock(mu_);
    auto [fresh, err] = Remember(p->id, p->ts, now);
    if (err) return err;
    if (!fresh) return Refused("its request id was seen before (a replay)");
  }
  const int64_t offset = p->ts - now_s;
  // Called after mu_ is released, because WarnSkew takes it itself. With the threshold at 10 s, an
  // offset of 10 stays silent and 11 warns.
  if (offset > kSkewWarnAt.count() || -offset > kSkewWarnAt.count()) WarnSkew(r, offset, now);
  return nullptr;
}

base::Result<bool> Authenticator::Remember(const std::string& id, int64_t unix_seconds,
                                           base::TimePoint now) {
  const int64_t now_s = UnixSeconds(now);
  // The standard heap functions put the largest element first; this reversed order puts the
  // earliest end there, so expired ids are found without a search.
  auto later_end = [](const auto& a, const auto& b) { return a.first > b.first; };
  // An id whose timestamp is out of the window can no longer pass the timestamp check.
  while (!seen_by_end_.empty() && seen_by_end_.front().first < now_s) {
    std::pop_heap(seen_by_end_.begin(), seen_by_end_.end(), later_end);
    seen_.erase(seen_by_end_.back().second);
    seen_by_end_.pop_back();
  }
  if (seen_by_end_.empty() && seen_by_end_.capacity() > 1024) {
    // A burst's table goes back once it has passed.
    seen_by_end_ = {};
    seen_ = {};
  }
  // The proof's parser let through 2 * kRequestIdBytes lower-case hex digits only.
  RequestId key{};
  // Sixteen digits fill one 64-bit word, the first digit ending up highest: digits 0 to 15 go into
  // key[0], 16 to 31 into key[1]. The letter branch relies on lower case: 'a' gives 10, 'f' gives
  // 15.
  for (size_t i = 0; i < id.size() && i < 2 * kRequestIdBytes; ++i) {
    const char c = id[i];
    const uint64_t digit =
        c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - 'a' + 10);
    key[i / 16] = (key[i / 16] << 4) | digit;
  }
  if (seen_.contains(key)) return {false, nullptr};
  // A full table turns new ids away and drops none, since a dropped id could be replayed while its
  // timestamp still passes. Known ids are looked up first, so a replay is named as one even then.
  if (seen_.size() >= kMaxSeenRequests) {
    return {false, core::ErrorWithCode(core::ExitCode::Busy, std::string(kTooManyIds))};
  }
  const int64_t end = unix_seconds + kAuthWindow.count();
  seen_.insert(key);
  seen_by_end_.emplace_back(end, key);
  std::push_heap(seen_by_end_.begin(), seen_by_end_.end(), later_end);
  return {true, nullptr};
}

// Expired ids still count here until the next Remember clears them out.
size_t Authenticator::SeenCount() {
  base::MutexLock lock(mu_);
  return seen_.size();
}

}  // namespace rest
