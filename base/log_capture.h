// A log output that keeps everything written to it, for tests that read what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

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
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace base
