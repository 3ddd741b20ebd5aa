#include "pkg/core/log_bridge.h"

#include <unistd.h>

#include <mutex>

#include "base/process.h"
#include "dwex_io/log/log.h"
#include "pkg/core/log.h"

namespace core {
namespace {

std::atomic<LibraryLogBridge*> g_installed{nullptr};

}  // namespace

void InstallLibraryLogBridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made first, so that its flush registers first and runs last: exit hooks run latest first,
    // and the drain below must come before the flush.
    Log();
    // Never destroyed: library threads may log until the process ends.
    auto* bridge = new LibraryLogBridge();
    bridge->Start();
    dwex_io::log::SetHandler(
        [bridge](int level, const std::string& text) { bridge->Handle(level, text); });
    g_installed.store(bridge);
    const pid_t pid = ::getpid();
    base::AddExitHook([bridge, pid] {
      // A forked child has no writing task to wait for.
      if (::getpid() == pid) bridge->Drain(LibraryLogBridge::kExitDrainBound);
    });
  });
}

void DrainLibraryLog() {
  if (LibraryLogBridge* bridge = g_installed.load()) {
    bridge->Drain(LibraryLogBridge::kExitDrainBound);
  }
}

LibraryLogBridge::LibraryLogBridge(Writer writer, base::Clock* clock)
    : writer_(std::move(writer)), clock_(clock ? *clock : base::SystemClock()) {
  if (!writer_) {
    writer_ = [](base::Level level, const std::string& text) {
      LibraryLogEntry().Print(level, text);
    };
  }
}

LibraryLogBridge::~LibraryLogBridge() { Stop(); }

void LibraryLogBridge::Handle(int level, const std::string& text) {
  if (queue_.TrySend(logMessage{level, text})) {
    queued_.fetch_add(1);
  } else {
    dropped_.fetch_add(1);
  }
}

void LibraryLogBridge::Start() {
  task_.Start("orvane-log", [this](const base::Context& ctx) { Run(ctx); });
}

void LibraryLogBridge::Stop() { task_.Stop(); }

bool LibraryLogBridge::Drain(std::chrono::nanoseconds bound) {
  // The task cannot wait for itself (a line it writes that ends the process).
  if (writer_thread_.load() == std::this_thread::get_id()) return false;
  const uint64_t target = queued_.load();
  std::shared_ptr<Progress> p = progress_;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock_.AfterFunc(bound, [p, expired] {
    base::MutexLock lock(p->mu);
    expired->store(true);
    p->cv.SignalAll();
  });
  base::MutexLock lock(p->mu);
  while (p->written < target && !expired->load()) p->cv.Wait(p->mu);
  return p->written >= target;
}

void LibraryLogBridge::Run(const base::Context& ctx) {
  writer_thread_.store(std::this_thread::get_id());
  for (;;) {
    auto r = queue_.Recv(ctx);
    if (!r.ok()) return;
    writer_(LibraryLevelOf(r.value->level), r.value->text);
    if (uint32_t lost = dropped_.exchange(0)) {
      writer_(base::Level::kError, base::Sprintf("dropped %d messages", lost));
    }
    base::MutexLock lock(progress_->mu);
    progress_->written++;
    progress_->cv.SignalAll();
  }
}

}  // namespace core
