#include "base/process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace base {
namespace {

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
std::map<int, std::function<void()>>& Hooks() {
  static auto* hooks = new std::map<int, std::function<void()>>();
  return *hooks;
}
thread_local bool t_foreign = false;
std::atomic<bool> g_exiting{false};

}  // namespace

int AddExitHook(std::function<void()> hook) {
  static int next = 0;
  std::lock_guard lk(HooksMu());
  Hooks()[++next] = std::move(hook);
  return next;
}

void RemoveExitHook(int id) {
  std::lock_guard lk(HooksMu());
  Hooks().erase(id);
}

void ExitProcess(int status) {
  if (!g_exiting.exchange(true)) {
    std::map<int, std::function<void()>> hooks;
    {
      std::lock_guard lk(HooksMu());
      hooks = Hooks();
    }
    for (auto& [id, hook] : hooks) hook();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void MarkForeignThread() { t_foreign = true; }
bool IsForeignThread() { return t_foreign; }

void AbortTask(const std::string& message) {
  if (t_foreign) ExitProcess(2);
  throw BugPanic(message);
}

void RunTaskBody(const char* task_name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const BugPanic& e) {
    std::fprintf(stderr, "task %s aborted: %s\n", task_name, e.what());
    ExitProcess(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task %s: unexpected exception: %s\n", task_name, e.what());
    ExitProcess(2);
  } catch (...) {
    std::fprintf(stderr, "task %s: unexpected exception\n", task_name);
    ExitProcess(2);
  }
}

}  // namespace base
