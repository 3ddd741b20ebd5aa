/*
 * Each refusal adds to the total, closes a window that is over, opens one if none is open, and is
 * then written or counted against its peer, all under one lock. Lines are collected under that
 * lock and printed after its release. No timer runs: a finished window's count line waits for the
 * next refusal or a Flush.
 */
#include "pkg/rest/refusal_log.h"

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "base/sprintf.h"

namespace rest {

std::string ClientText(std::string_view text, size_t max) {
  std::string out = "\"";
  const std::string_view shown = text.substr(0, max);
  // Unsigned, so that byte 0xff prints as \xff; a negative char would widen to a negative int and
  // print as eight hex digits.
  for (unsigned char c : shown) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (shown.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

RefusalLog::RefusalLog(base::Logger& log, base::Clock& clock) : log_(log), clock_(clock) {}

void RefusalLog::CloseWindow(std::chrono::steady_clock::time_point now,
                             std::vector<std::string>& lines, bool all) {
  if (!open_ || (!all && now - start_ < kRefusalWindow)) return;
  if (counted_ != 0) {
    // The peers refused most, three at most; one alone is named without its count.
    std::vector<const PeerCount*> most;
    for (const PeerCount& p : peers_) {
      if (p.counted != 0) most.push_back(&p);
    }
    const size_t named = std::min<size_t>(3, most.size());
    std::partial_sort(most.begin(), most.begin() + named, most.end(),
                      [](const PeerCount* a, const PeerCount* b) { return a->own() > b->own(); });
    std::string who;
    // After a replacement even a single entry shows its own count, since counted_ may include
    // peers no longer listed.
    if (most.size() == 1 && !replaced_) {
      who = most[0]->peer;
    } else {
      for (size_t i = 0; i < named; ++i) {
        if (i != 0) who += ", ";
        who += base::Sprintf("%s (%d)", most[i]->peer, most[i]->own());
      }
      if (most.size() > named || replaced_) who += " and others";
    }
    // Rounded up and at least 1: a window of 2.5 s is told as 3, one flushed at once as 1.
    const auto secs =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(now - start_));
    lines.push_back(
        base::Sprintf("%d more refused from %s in the last %d s", counted_, who, secs.count()));
  }
  open_ = false;
  written_ = 0;
  counted_ = 0;
  replaced_ = false;
  peers_.clear();
}

bool RefusalLog::Take(const std::string& peer) {
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&peer](const PeerCount& p) { return p.peer == peer; });
  if (it == peers_.end()) {
    if (peers_.size() < kRefusalPeers) {
      peers_.push_back({peer});
      it = std::prev(peers_.end());
    } else {
      // The newcomer keeps the old count as its base: replacing a peer at 7, it starts with
      // counted 7, taken 7 and own() 0. Starting from 0, it would be the next one replaced, and a
      // peer refused often might never build up a count.
      it = std::min_element(peers_.begin(), peers_.end(),
                            [](const auto& a, const auto& b) { return a.counted < b.counted; });
      it->peer = peer;
      it->written = 0;
      it->taken = it->counted;
      replaced_ = true;
    }
  }
  // Six peers with 5 lines each use up all 30, so a seventh is only counted until the window
  // closes.
  if (written_ < kRefusalLinesAll && it->written < kRefusalLines) {
    ++written_;
    ++it->written;
    return true;
  }
  ++counted_;
  ++it->counted;
  return false;
}

void RefusalLog::Refused(const std::string& peer, std::string_view line, base::Level level) {
  const auto now = clock_.SteadyNow();
  std::vector<std::string> counts;
  bool write;
  {
    base::MutexLock lock(mu_);
    ++total_;
    CloseWindow(now, counts);
    if (!open_) {
      open_ = true;
      start_ = now;
    }
    // After CloseWindow, so that this refusal draws on the new window's lines.
    write = Take(peer);
  }
  // Not under the lock: the logger's own is enough.
  if (log_.Enabled(base::Level::kWarning)) {
    for (const std::string& text : counts) log_.Print(base::Level::kWarning, text);
  }
  // A line that the level filters out has still used its share of the window.
  if (write && log_.Enabled(level)) log_.Print(level, line);
}

void RefusalLog::Flush() {
  std::vector<std::string> counts;
  {
    base::MutexLock lock(mu_);
    CloseWindow(clock_.SteadyNow(), counts, true);
  }
  if (log_.Enabled(base::Level::kWarning)) {
    for (const std::string& text : counts) log_.Print(base::Level::kWarning, text);
  }
}

uint64_t RefusalLog::total() const {
  base::MutexLock lock(mu_);
  return total_;
}

}  // namespace rest
