/*
 * Carries log lines both ways between the library and the program. Library lines enter through
 * log_handler, which hands them to the handler installed by SetHandler; PutMsg and the Trace
 * functions send text into the library.
 */
#include "dwex_io/log/log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/process.h"
#include "platform/dwex/dwex_platform.h"

namespace dwex_io::log {
namespace {

int get_level() { return __atomic_load_n(&__dwex_log_level, __ATOMIC_RELAXED); }
void set_level(int level) { __atomic_store_n(&__dwex_log_level, level, __ATOMIC_RELAXED); }

std::atomic<int> log_level{get_level()};

// The handler is read on the library's threads while start-up may replace it.
std::mutex& HandlerMu() {
  // Never destroyed, so a library thread that logs during process exit still finds it.
  static auto* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<const HandlerFn>& Handler() {
  static auto* h = new std::shared_ptr<const HandlerFn>();
  return *h;
}

void goLogHandler(int level, const char* buf, unsigned size) {
  std::shared_ptr<const HandlerFn> fn;
  {
    std::lock_guard lock(HandlerMu());
    // Copying the pointer under the lock and calling after it keeps a replaced handler alive until
    // its running calls end, and lets handlers run concurrently.
    fn = Handler();
  }
  if (!fn || !*fn) return;
  (*fn)(level, std::string(buf, size));
}

extern "C" void log_handler(unsigned level, const char* buf, unsigned size) {
  base::MarkForeignThread();
  // Only the low byte is passed on as the level: 0x102 arrives as 2.
  goLogHandler(static_cast<int>(level & 0xFF), buf, size);
}

void setup_handler() { dwex_set_log_handler(log_handler); }

}  // namespace

void SetLevel(int level) {
  log_level = level;
  set_level(level);
}

int GetLevel() { return log_level.load(); }

void SetHandler(HandlerFn fn) {
  {
    std::lock_guard lock(HandlerMu());
    Handler() = std::make_shared<const HandlerFn>(std::move(fn));
  }
  setup_handler();
}

void PutMsg(int level, const std::string& text) {
  // Passing the text through "%s" keeps percent signs in it from being read as format directives.
  dwex_log(static_cast<unsigned>(level), "%s", text.c_str());
}

void TraceFunc(int level, const std::string& func, const std::string& text) {
  dwex_log(static_cast<unsigned>(level), "%s: %s", func.c_str(), text.c_str());
}

void TraceLine(int level, const std::string& file, int line, const std::string& text) {
  dwex_log(static_cast<unsigned>(level), "%s#%d: %s", file.c_str(), line, text.c_str());
}

int SetRotateSpec(const std::string& spec) {
  unsigned count = 0;
  unsigned long long size = 0;
  // Both parts are checked before either is set, so a refused spec leaves the rotation settings
  // unchanged.
  if (parse_logrotate_diskspace(spec.c_str(), &count, &size) != 0 || count == 0 || size == 0) {
    return -1;
  }
  dwex_set_logrotate_size(size);
  dwex_set_logrotate_filenum(count);
  return 0;
}

}  // namespace dwex_io::log
