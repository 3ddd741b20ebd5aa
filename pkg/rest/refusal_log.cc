#include "pkg/rest/refusal_log.h"

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "base/sprintf.h"

namespace rest {
namespace {

// Refusals of peers past kRefusalPeers count here.
constexpr std::string_view kOtherPeers = "other peers";

}  // namespace

std::string ClientText(std::string_view text, size_t max) {
  std::string out = "\"";
  const std::string_view shown = text.substr(0, max);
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

void RefusalLog::CloseWindows(std::chrono::steady_clock::time_point now,
                              std::vector<std::pair<base::Level, std::string>>& lines,
                              bool all) {
  while (!order_.empty() && (all || now - order_.front().first >= kRefusalWindow)) {
    auto it = windows_.find(order_.front().second);
    if (it != windows_.end() && it->second.start == order_.front().first) {
      if (it->second.counted != 0) {
        const auto secs = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(
                                                                now - it->second.start));
        lines.emplace_back(base::Level::kWarning,
                           base::Sprintf("%d more refused from %s in the last %d s",
                                         it->second.counted, it->first, secs.count()));
      }
      windows_.erase(it);
    }
    order_.pop_front();
  }
}

void RefusalLog::Refused(const std::string& peer, std::string_view line, base::Level level) {
  const auto now = clock_.SteadyNow();
  std::vector<std::pair<base::Level, std::string>> lines;
  {
    base::MutexLock lock(mu_);
    ++total_;
    CloseWindows(now, lines);
    if (Take(peer, now)) lines.emplace_back(level, line);
  }
  // Not under the lock: the logger's own is enough.
  for (const auto& [l, text] : lines) {
    if (log_.Enabled(l)) log_.Print(l, text);
  }
}

bool RefusalLog::Take(const std::string& peer, std::chrono::steady_clock::time_point now) {
  auto it = windows_.find(peer);
  if (it == windows_.end()) {
    const std::string key = windows_.size() < kRefusalPeers ? peer : std::string(kOtherPeers);
    it = windows_.find(key);
    if (it == windows_.end()) {
      it = windows_.emplace(key, Window{now}).first;
      order_.emplace_back(now, key);
    }
  }
  Window& w = it->second;
  if (w.written >= kRefusalLines) {
    ++w.counted;
    return false;
  }
  ++w.written;
  return true;
}

void RefusalLog::Flush() {
  std::vector<std::pair<base::Level, std::string>> lines;
  {
    base::MutexLock lock(mu_);
    CloseWindows(clock_.SteadyNow(), lines, true);
  }
  for (const auto& [l, text] : lines) {
    if (log_.Enabled(l)) log_.Print(l, text);
  }
}

uint64_t RefusalLog::total() const {
  base::MutexLock lock(mu_);
  return total_;
}

}  // namespace rest
