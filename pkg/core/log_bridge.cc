#include "pkg/core/log_bridge.h"

#include <mutex>

#include "dwex_io/log/log.h"
#include "pkg/core/log.h"

namespace core {

void InstallLibraryLogBridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: library threads may log until the process ends.
    auto* bridge = new LibraryLogBridge();
    bridge->Start();
    dwex_io::log::SetHandler(
        [bridge](int level, const std::string& text) { bridge->Handle(level, text); });
  });
}

LibraryLogBridge::LibraryLogBridge(Writer writer) : writer_(std::move(writer)) {
  if (!writer_) {
    writer_ = [](base::Level level, const std::string& text) {
      LibraryLogEntry().Print(level, text);
    };
  }
}

LibraryLogBridge::~LibraryLogBridge() { Stop(); }

void LibraryLogBridge::Handle(int level, const std::string& text) {
  if (!queue_.TrySend(logMessage{level, text})) dropped_.fetch_add(1);
}

void LibraryLogBridge::Start() {
  task_.Start("orvane-log", [this](const base::Context& ctx) { Run(ctx); });
}

void LibraryLogBridge::Stop() { task_.Stop(); }

void LibraryLogBridge::Run(const base::Context& ctx) {
  for (;;) {
    auto r = queue_.Recv(ctx);
    if (!r.ok()) return;
    writer_(LibraryLevelOf(r.value->level), r.value->text);
    if (uint32_t lost = dropped_.exchange(0)) {
      writer_(base::Level::kError, base::Sprintf("dropped %d messages", lost));
    }
  }
}

}  // namespace core
