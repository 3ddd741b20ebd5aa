#include "base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace base {
namespace {

// A second thread that ends the process waits this long for the first to run the exit hooks
// (the log flush) before it ends the process itself, so a hook that hangs cannot keep a dying
// process alive.
constexpr auto kExitHookWait = std::chrono::seconds(10);

struct ExitState {
  std::mutex mu;
  std::map<int, std::function<void()>> hooks;
  int next_id = 0;
};

// Never destroyed: ExitProcess may run while static destructors of other threads' objects do not.
ExitState& State() {
  static auto* state = new ExitState();
  return *state;
}

thread_local bool t_foreign = false;
thread_local bool t_exiting = false;
std::atomic<bool> g_exiting{false};
std::atomic<int> g_status{0};

[[noreturn]] void FlushAndExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void WriteStderr(const std::string& text) {
  // One write so that lines of dying threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int AddExitHook(std::function<void()> hook) {
  ExitState& s = State();
  std::lock_guard lock(s.mu);
  int id = ++s.next_id;
  s.hooks[id] = std::move(hook);
  return id;
}

void RemoveExitHook(int id) {
  ExitState& s = State();
  std::lock_guard lock(s.mu);
  s.hooks.erase(id);
}

void ExitProcess(int status) {
  if (t_exiting) {
    // A hook ended the process itself (a fatal line while flushing): the first reason stands and
    // the remaining hooks are skipped.
    FlushAndExit(g_status.load());
  }
  t_exiting = true;
  if (g_exiting.exchange(true)) {
    // Another thread is running the hooks and will end the process for everyone.
    std::this_thread::sleep_for(kExitHookWait);
    FlushAndExit(status);
  }
  g_status.store(status);
  std::map<int, std::function<void()>> hooks;
  {
    ExitState& s = State();
    std::lock_guard lock(s.mu);
    hooks = s.hooks;
  }
  // Latest first, so that what registered after the log (and may still log) is flushed before
  // the log itself.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      it->second();
    } catch (...) {
      // The process is ending anyway; the other hooks still get their turn.
      WriteStderr("exit hook failed with an exception\n");
    }
  }
  FlushAndExit(status);
}

void MarkForeignThread() { t_foreign = true; }
bool IsForeignThread() { return t_foreign; }

void AbortTask(const std::string& message) {
  if (t_foreign) {
    // Nothing may unwind through the storage library's frames.
    WriteStderr("aborted on a library thread: " + message + "\n");
    ExitProcess(2);
  }
  throw BugPanic(message);
}

void RunTaskBody(const char* task_name, const std::function<void()>& fn) {
  if (task_name == nullptr) task_name = "?";
  try {
    fn();
  } catch (const BugPanic& e) {
    WriteStderr(std::string("task ") + task_name + " aborted: " + e.what() + "\n");
    ExitProcess(2);
  } catch (const std::exception& e) {
    WriteStderr(std::string("task ") + task_name + ": unexpected exception: " + e.what() + "\n");
    ExitProcess(2);
  } catch (...) {
    WriteStderr(std::string("task ") + task_name + ": unexpected exception\n");
    ExitProcess(2);
  }
}

Error RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return std::make_shared<SyscallError>("getrlimit", ErrnoError(errno));
  }
  if (rl.rlim_cur == rl.rlim_max) return nullptr;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return std::make_shared<SyscallError>("setrlimit", ErrnoError(errno));
  }
  return nullptr;
}

}  // namespace base
