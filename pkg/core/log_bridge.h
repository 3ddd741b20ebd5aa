// Carries the storage library's own log lines into the program log.
//
// The library calls the handler on its threads, which must never wait: a line goes into a queue
// of 16 without waiting, or is counted as dropped. One task writes the queued lines with the
// field component="orvane" and, after each, reports the lines lost since the last report. The
// end of the process waits, for a bounded time, until the task wrote what was queued: a program
// that ends on an error the library explained keeps the explanation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"

namespace core {

// Installs the process-wide bridge with the storage library; later calls do nothing. Programs
// call it first thing at start; the bridge then runs for the life of the process, and ending the
// process (base::ExitProcess: also a fatal line) drains it before the log is flushed.
void InstallLibraryLogBridge();

// Waits until the installed bridge wrote the lines queued so far, at most
// LibraryLogBridge::kExitDrainBound. A daemon calls it before it logs why its start failed, so
// that the library's own account of the failure comes first. Nothing without a bridge.
void DrainLibraryLog();

class LibraryLogBridge {
 public:
  struct logMessage {
    int level = 0;
    std::string text;
  };
  // Writes one line at a program level; default: the program log with component="orvane".
  using Writer = std::function<void(base::Level level, const std::string& text)>;

  static constexpr size_t kQueueSize = 16;
  // The longest a drain at the process's end waits: a writer that hangs (a log on a file system
  // that stopped answering) must not keep a dying process alive.
  static constexpr std::chrono::seconds kExitDrainBound{2};

  // clock: the drains' bounds; the system clock when null. Not owned.
  explicit LibraryLogBridge(Writer writer = {}, base::Clock* clock = nullptr);
  ~LibraryLogBridge();  // Stop
  LibraryLogBridge(const LibraryLogBridge&) = delete;
  LibraryLogBridge& operator=(const LibraryLogBridge&) = delete;

  // The library's handler: queues the line or counts it as dropped. Never waits.
  void Handle(int level, const std::string& text);
  // Starts the writing task.
  void Start();
  void Stop();
  uint32_t Dropped() const { return dropped_.load(); }

  // Waits until every line queued before the call was written, at most `bound` on the bridge's
  // clock. False when the task did not get there in time (it hangs in the writer, or was never
  // started): those lines stay queued. Any task may call it; on the writing task itself it
  // returns false at once.
  bool Drain(std::chrono::nanoseconds bound);

 private:
  // Shared with the drains' timers, which may fire after their drain returned.
  struct Progress {
    base::Mutex mu;
    base::CondVar cv;
    uint64_t written ORV_GUARDED_BY(mu) = 0;
  };

  void Run(const base::Context& ctx);

  Writer writer_;
  base::Clock& clock_;
  base::Chan<logMessage> queue_{kQueueSize};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint64_t> queued_{0};
  const std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::atomic<std::thread::id> writer_thread_{};
  base::Task task_;
};

}  // namespace core
