// A log output that keeps everything written to it, for tests that read what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base {

class LogCapture : public LogWriter {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return nullptr;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The level names of the lines whose text holds `part`, in order ("error", "info", ...).
  std::vector<std::string> LevelsOf(std::string_view part) const {
    std::vector<std::string> levels;
    const std::string text = Text();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      at = end + 1;
      if (line.find(part) == std::string_view::npos) continue;
      const size_t l = line.find(" level=");
      if (l == std::string_view::npos) continue;
      const std::string_view rest = line.substr(l + 7);
      levels.emplace_back(rest.substr(0, rest.find(' ')));
    }
    return levels;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace base
