// Process object: one loop thread running jobs in order, and the process context that excludes
// the jobs from program threads that enter it.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/test_hook.h"
#include "standin/dwex/internal.h"

namespace standin::dwex {
namespace {

// Kept per thread, so marking one thread leaves the path RunJob takes for others unchanged.
thread_local bool t_transport = false;

struct ProcessImpl {
  // Recursive because a thread already inside the context may run a job at once through RunJob,
  // which takes the lock again.
  std::recursive_mutex ctx_mu;  // the process context
  // Guards jobs, active and stopping. It is not held while a job runs, so a job may queue further
  // jobs.
  std::mutex q_mu;
  std::condition_variable q_cv;
  std::deque<std::function<void()>> jobs;
  bool active = false;  // the loop takes jobs
  bool stopping = false;
  std::thread thread;
  std::string name;
  // Guards endpoints. RefreshAll takes each endpoint's own mutex while holding it, so attaching or
  // detaching with an endpoint's mutex held would reverse the lock order.
  std::mutex ep_mu;
  std::vector<dwex_rpc*> endpoints;
};

ProcessImpl* Impl(dwex_process* proc) { return static_cast<ProcessImpl*>(proc->priv); }

void RefreshAll(ProcessImpl* impl) {
  std::lock_guard lock(impl->ep_mu);
  for (dwex_rpc* ep : impl->endpoints) RefreshEndpoint(ep);
}

void RunInContext(ProcessImpl* impl, const std::function<void()>& job) {
  // The try comes first only so that the hook fires when the thread is really about to wait.
  std::unique_lock lock(impl->ctx_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Lets a test see that a job waits for a thread inside the context.
    ORV_TEST_HOOK("dwex.process.context_busy");
    lock.lock();
  }
  // Done before the job so that it sees the current state and message size of the connections.
  RefreshAll(impl);
  job();
}

void Loop(dwex_process* proc) {
  ProcessImpl* impl = Impl(proc);
  // Linux allows 15 characters plus the terminator and rejects a longer name outright, hence the
  // cut.
  pthread_setname_np(pthread_self(), impl->name.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(impl->q_mu);
      // A stop request does not drop work: with three jobs queued, the loop runs all three and
      // leaves when it finds the queue empty.
      impl->q_cv.wait(lock, [&] { return impl->stopping || !impl->jobs.empty(); });
      if (impl->jobs.empty()) {
        // Jobs queued from now on run at once: nothing is left behind on a stopped loop.
        impl->active = false;
        // Cleared under q_mu, the lock RunJob holds while it reads active, so a job is either
        // queued before this point or run by RunJob's other paths.
        __atomic_store_n(&proc->running, 0, __ATOMIC_RELEASE);
        return;
      }
      job = std::move(impl->jobs.front());
      impl->jobs.pop_front();
    }
    RunInContext(impl, job);
  }
}

}  // namespace

void SetTransportThread(bool on) { t_transport = on; }

// On a running loop the job is only queued and runs later, in order. On a stopped one, an ordinary
// caller runs it itself, and it has finished when this returns.
void RunJob(dwex_process* proc, std::function<void()> job) {
  ProcessImpl* impl = Impl(proc);
  {
    std::lock_guard lock(impl->q_mu);
    if (impl->active) {
      impl->jobs.push_back(std::move(job));
      impl->q_cv.notify_one();
      return;
    }
  }
  if (t_transport) {
    std::thread([impl, job = std::move(job)] { RunInContext(impl, job); }).detach();
    return;
  }
  RunInContext(impl, job);
}

void AttachEndpoint(dwex_process* proc, dwex_rpc* ep) {
  ProcessImpl* impl = Impl(proc);
  std::lock_guard lock(impl->ep_mu);
  impl->endpoints.push_back(ep);
}

void DetachEndpoint(dwex_process* proc, dwex_rpc* ep) {
  ProcessImpl* impl = Impl(proc);
  std::lock_guard lock(impl->ep_mu);
  std::erase(impl->endpoints, ep);
}

// Never destroyed, so threads still alive at process exit can go on counting.
Counters& Stats() {
  static Counters* counters = new Counters();
  return *counters;
}

}  // namespace standin::dwex

using standin::dwex::Impl;
using standin::dwex::ProcessImpl;
using standin::dwex::Stats;

extern "C" {

// Memory comes back zeroed, and callers rely on it for null pointers and zero counts in new
// objects. Size 0 asks for one byte because calloc may answer zero with null, which would read as
// out of memory.
void* __dwex_malloc(size_t size) { return std::calloc(1, size ? size : 1); }
void __dwex_free(void* p) { std::free(p); }

// Counts and logs the error, then returns, so callers must handle the bad state themselves.
void dwex_bug_at(const char* file, int line, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  Stats().bugs.fetch_add(1);
  dwex_log(DWEX_LOG_ERR, "BUG at %s:%d: %s", file, line, text);
}

void dwex_err(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text - 1, fmt, ap);
  va_end(ap);
  // Leaves room for the newline: a message of 600 characters is cut to 510, and 511 bytes are
  // written. A formatting error, which is negative, becomes 0 and prints an empty line.
  n = std::clamp(n, 0, static_cast<int>(sizeof text) - 2);
  text[n] = '\n';
  (void)!write(2, text, n + 1);
  _exit(1);
}

int dwex_process_alloc(dwex_process** out) {
  auto* proc = static_cast<dwex_process*>(__dwex_malloc(sizeof(dwex_process)));
  if (proc == nullptr) return DWEX_ERR_NOMEM;
  proc->priv = new ProcessImpl();
  *out = proc;
  return 0;
}

// A finished loop must be joined with dwex_process_wait before another start, because a thread
// that is still joinable is refused.
int dwex_process_start(dwex_process* proc, const char* name) {
  if (Stats().fail_start.exchange(false)) return DWEX_ERR_NO_RES;
  ProcessImpl* impl = Impl(proc);
  std::lock_guard lock(impl->q_mu);
  if (impl->active || impl->thread.joinable()) return DWEX_ERR_INVALID;
  impl->name = name;
  // Set under q_mu before the thread exists, so jobs from now on go to the queue and the loop
  // finds them.
  impl->active = true;
  impl->stopping = false;
  __atomic_store_n(&proc->running, 1, __ATOMIC_RELEASE);
  impl->thread = std::thread(standin::dwex::Loop, proc);
  dwex_log(DWEX_LOG_INFO, "process %s started", name);
  return 0;
}

// Only raises the flag and returns; dwex_process_wait is what waits for the queued jobs.
void dwex_process_terminate(dwex_process* proc) {
  ProcessImpl* impl = Impl(proc);
  std::lock_guard lock(impl->q_mu);
  impl->stopping = true;
  impl->q_cv.notify_all();
}

int dwex_process_wait(dwex_process* proc) {
  ProcessImpl* impl = Impl(proc);
  // A job on the loop thread may call this; joining itself would be an error, so it returns at
  // once.
  if (impl->thread.joinable() && impl->thread.get_id() != std::this_thread::get_id()) {
    impl->thread.join();
  }
  return 0;
}

// The loop has to end before its state is deleted. The null priv afterwards lets dwex_process_free
// follow an explicit fini.
void dwex_process_fini(dwex_process* proc) {
  if (proc->priv == nullptr) return;
  dwex_process_terminate(proc);
  dwex_process_wait(proc);
  delete Impl(proc);
  proc->priv = nullptr;
}

void dwex_process_free(dwex_process* proc) {
  dwex_process_fini(proc);
  __dwex_free(proc);
}

void dwex_call_in_job(dwex_process* proc, dwex_job_fn fn, void* arg) {
  standin::dwex::RunJob(proc, [fn, arg] { fn(arg); });
}

void dwex_call_in_job2(dwex_process* proc, dwex_job2_fn fn, void* arg1, void* arg2) {
  standin::dwex::RunJob(proc, [fn, arg1, arg2] { fn(arg1, arg2); });
}

// Takes the process context for the calling thread and refreshes the endpoints, as for a job. The
// same thread must call dwex_move_from_coroutine once for each entry, and queued jobs wait until
// then.
void dwex_move_to_coroutine(dwex_process* proc) {
  ProcessImpl* impl = Impl(proc);
  impl->ctx_mu.lock();
  standin::dwex::RefreshAll(impl);
}

void dwex_move_from_coroutine(dwex_process* proc) { Impl(proc)->ctx_mu.unlock(); }

// The three fail_next settings work once: the call that meets one resets it with exchange.
void dwex_standin_fail_next_process_start(void) { Stats().fail_start = true; }
void dwex_standin_fail_next_msg_alloc(void) { Stats().fail_alloc = true; }
void dwex_standin_fail_next_client_env(int code) { Stats().fail_env = code; }
int dwex_standin_live_endpoints(void) { return Stats().endpoints.load(); }
int dwex_standin_live_msgs(void) { return Stats().msgs.load(); }
int dwex_standin_live_clients(void) { return Stats().clients.load(); }
int dwex_standin_bug_count(void) { return Stats().bugs.load(); }

}  // extern "C"
