// The log lines of refused requests: whatever a client sends, they quote a short escaped prefix
// of its text, and each peer writes a few a second; the rest are counted, told in one line once
// their second is over, and stay countable in total. A flood of refusals cannot rotate the log
// away, nor hold the logger's lock from every serving thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace base {
class Clock;
}  // namespace base

namespace rest {

// Client text quoted at most this long.
inline constexpr size_t kQuotedClientBytes = 64;
// Lines a peer's refusals write within kRefusalWindow; the rest are counted.
inline constexpr int kRefusalLines = 5;
inline constexpr std::chrono::seconds kRefusalWindow{1};
// Peers whose refusals are tracked at once; past it, refusals of new peers share one count.
inline constexpr size_t kRefusalPeers = 1024;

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
  // caller) when the peer has written fewer than kRefusalLines in its window, else
  // counts it. Peers whose window is over first get their count's line.
  void Refused(const std::string& peer, std::string_view line,
               base::Level level = base::Level::kWarning) ORV_EXCLUDES(mu_);
  // Writes the count lines of every window, over or not (the server shuts down).
  void Flush() ORV_EXCLUDES(mu_);
  // Every refusal so far, written or counted.
  uint64_t total() const ORV_EXCLUDES(mu_);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    uint64_t counted = 0;
  };
  // The count lines of the windows over by `now`, which it forgets.
  // All of them when `all`.
  void CloseWindows(std::chrono::steady_clock::time_point now,
                    std::vector<std::pair<base::Level, std::string>>& lines, bool all = false)
      ORV_REQUIRES(mu_);
  // Whether the peer's refusal is written (else counted).
  bool Take(const std::string& peer, std::chrono::steady_clock::time_point now) ORV_REQUIRES(mu_);

  base::Logger& log_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Window> windows_ ORV_GUARDED_BY(mu_);
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_
      ORV_GUARDED_BY(mu_);  // the windows by their start
  uint64_t total_ ORV_GUARDED_BY(mu_) = 0;
};

}  // namespace rest
