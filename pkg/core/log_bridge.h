// Carries the storage library's own log lines into the program log.
//
// The library calls the handler on its threads, which must never wait: a line goes into a queue
// of 16 without waiting, or is counted as dropped. One task writes the queued lines with the
// field component="orvane" and, after each, reports the lines lost since the last report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/chan.h"
#include "base/log.h"
#include "base/task.h"

namespace core {

// Installs the process-wide bridge with the storage library; later calls do nothing. Programs
// call it first thing at start; the bridge then runs for the life of the process.
void InstallLibraryLogBridge();

class LibraryLogBridge {
 public:
  struct logMessage {
    int level = 0;
    std::string text;
  };
  // Writes one line at a program level; default: the program log with component="orvane".
  using Writer = std::function<void(base::Level level, const std::string& text)>;

  static constexpr size_t kQueueSize = 16;

  explicit LibraryLogBridge(Writer writer = {});
  ~LibraryLogBridge();  // Stop
  LibraryLogBridge(const LibraryLogBridge&) = delete;
  LibraryLogBridge& operator=(const LibraryLogBridge&) = delete;

  // The library's handler: queues the line or counts it as dropped. Never waits.
  void Handle(int level, const std::string& text);
  // Starts the writing task.
  void Start();
  void Stop();
  uint32_t Dropped() const { return dropped_.load(); }

 private:
  void Run(const base::Context& ctx);

  Writer writer_;
  base::Chan<logMessage> queue_{kQueueSize};
  std::atomic<uint32_t> dropped_{0};
  base::Task task_;
};

}  // namespace core
