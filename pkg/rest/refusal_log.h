// The log lines of refused requests: whatever a client sends, they quote a short escaped prefix
// of its text, and all peers together write a few dozen a second, each peer a few of them; the
// rest are counted and told in one line once their second is over, which names the peers refused
// most, and stay countable in total. A flood of refusals from any number of addresses cannot
// rotate the log away, grow what is kept, nor hold the logger's lock from every serving thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace base {
class Clock;
}  // namespace base

namespace rest {

// Client text quoted at most this long.
inline constexpr size_t kQuotedClientBytes = 64;
// Lines a peer's refusals write within kRefusalWindow, and all peers' together; the rest are
// counted.
inline constexpr int kRefusalLines = 5;
inline constexpr int kRefusalLinesAll = 30;
inline constexpr std::chrono::seconds kRefusalWindow{1};
// Peers counted apart within a window. Past it a new peer takes the place and the count of the
// one counted least, so that a peer refused often stays and is named, with its own count.
inline constexpr size_t kRefusalPeers = 64;

// Client text for a log line: at most `max` bytes of it, in quotes, with control characters,
// quotes, backslashes and bytes past ASCII escaped, and how long it was when cut:
// "/volume/aaaa"... (8008 bytes).
std::string ClientText(std::string_view text, size_t max = kQuotedClientBytes);

// Thread-safe.
class RefusalLog {
 public:
  // log and clock outlive it.
  RefusalLog(base::Logger& log, base::Clock& clock);

  // A refusal of a request from `peer` (an address): writes `line` (already bounded by the
  // caller) while the peer and all peers have written fewer than their lines in the window, else
  // counts it. A window that is over first gets its count's line.
  void Refused(const std::string& peer, std::string_view line,
               base::Level level = base::Level::kWarning) ORV_EXCLUDES(mu_);
  // Writes the count line of the window, over or not (the server shuts down).
  void Flush() ORV_EXCLUDES(mu_);
  // Every refusal so far, written or counted.
  uint64_t total() const ORV_EXCLUDES(mu_);

 private:
  struct PeerCount {
    std::string peer;
    int written = 0;
    uint64_t counted = 0;  // with the count of the peer whose place it took
    uint64_t taken = 0;    // that count
    uint64_t own() const { return counted - taken; }
  };
  // The count line of the window once it is over by `now` (or at once when `all`); ends it.
  void CloseWindow(std::chrono::steady_clock::time_point now, std::vector<std::string>& lines,
                   bool all = false) ORV_REQUIRES(mu_);
  // Whether the peer's refusal is written (else counted).
  bool Take(const std::string& peer) ORV_REQUIRES(mu_);

  base::Logger& log_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  bool open_ ORV_GUARDED_BY(mu_) = false;  // a window began, at start_
  std::chrono::steady_clock::time_point start_ ORV_GUARDED_BY(mu_);
  int written_ ORV_GUARDED_BY(mu_) = 0;               // lines of the window
  uint64_t counted_ ORV_GUARDED_BY(mu_) = 0;          // its refusals not written
  bool replaced_ ORV_GUARDED_BY(mu_) = false;         // a peer took another's place in peers_
  std::vector<PeerCount> peers_ ORV_GUARDED_BY(mu_);  // of the window, at most kRefusalPeers
  uint64_t total_ ORV_GUARDED_BY(mu_) = 0;
};

}  // namespace rest
