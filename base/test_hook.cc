#include "base/test_hook.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "base/event.h"
#include "base/mutex.h"

namespace base {

// Built on the standard primitives through base::Mutex only: a hook sits inside base's own
// waits, so it must not wait through them.
struct TestHooks::State {
  Mutex mu;
  CondVar changed;
  std::map<std::string, int, std::less<>> counts ORV_GUARDED_BY(mu);
  std::set<std::string, std::less<>> held ORV_GUARDED_BY(mu);
  std::map<std::string, std::function<void()>, std::less<>> actions ORV_GUARDED_BY(mu);
  bool closed ORV_GUARDED_BY(mu) = false;

  void Reach(std::string_view name) {
    std::function<void()> action;
    {
      MutexLock lock(mu);
      auto it = actions.find(name);
      if (it != actions.end()) action = it->second;
    }
    if (action) action();
    MutexLock lock(mu);
    auto c = counts.find(name);
    if (c == counts.end()) c = counts.emplace(std::string(name), 0).first;
    ++c->second;
    changed.SignalAll();
    while (!closed && held.find(name) != held.end()) changed.Wait(mu);
  }
};

namespace {

// Test-only process state: the one watching TestHooks, if any.
std::atomic<bool> g_watched{false};
Mutex g_mu;
std::shared_ptr<TestHooks::State> g_state ORV_GUARDED_BY(g_mu);

}  // namespace

namespace internal {

// base::Task threads, counted from the Task's construction so that one about to start is not
// taken for idle, and the waits they are blocked in.
std::atomic<int64_t> g_tasks{0};
thread_local bool t_counted = false;
// Never destroyed: a task that lives as long as the process (the library log bridge's) may still
// block or wake while the statics are destroyed at its exit.
Mutex& g_idle_mu = *new Mutex;
std::set<Waiter*>& g_blocked ORV_GUARDED_BY(g_idle_mu) = *new std::set<Waiter*>;

void IdleTaskStarting() { g_tasks.fetch_add(1); }
void IdleAdoptThread() { t_counted = true; }
void IdleTaskEnded() {
  t_counted = false;
  g_tasks.fetch_sub(1);
}
void IdleBlocking(Waiter* w) {
  if (!t_counted) return;
  MutexLock lock(g_idle_mu);
  g_blocked.insert(w);
}
void IdleAwake(Waiter* w) {
  if (!t_counted) return;
  MutexLock lock(g_idle_mu);
  g_blocked.erase(w);
}

// Every task blocked, and no wait claimed by a waker yet. Only a thread that runs can wake a
// waiter, so when every task is blocked the answer cannot change under the check (threads that
// are not tasks aside).
bool TasksIdleNow() {
  MutexLock lock(g_idle_mu);
  if (static_cast<int64_t>(g_blocked.size()) != g_tasks.load()) return false;
  for (Waiter* w : g_blocked) {
    std::lock_guard wl(w->mu);  // after g_idle_mu; IdleAwake runs without w->mu
    if (w->fired >= 0) return false;
  }
  return true;
}

void TestHookReached(std::string_view name) {
  if (!g_watched.load(std::memory_order_relaxed)) return;
  std::shared_ptr<TestHooks::State> st;
  {
    MutexLock lock(g_mu);
    st = g_state;
  }
  if (st) st->Reach(name);
}

}  // namespace internal

bool WaitTasksIdle(std::chrono::nanoseconds bound) {
  if (!TestHooks::kEnabled) return false;
  return Eventually(internal::TasksIdleNow, bound);
}

TestHooks::TestHooks() : state_(std::make_shared<State>()) {
  MutexLock lock(g_mu);
  if (g_state) {
    std::fputs("TestHooks: only one at a time per process\n", stderr);
    std::abort();
  }
  g_state = state_;
  g_watched.store(true);
}

TestHooks::~TestHooks() {
  {
    MutexLock lock(g_mu);
    g_state.reset();
    g_watched.store(false);
  }
  MutexLock lock(state_->mu);
  state_->closed = true;
  state_->changed.SignalAll();
}

int TestHooks::Count(std::string_view name) const {
  MutexLock lock(state_->mu);
  auto it = state_->counts.find(name);
  return it == state_->counts.end() ? 0 : it->second;
}

bool TestHooks::WaitFor(std::string_view name, int n, std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
  State& st = *state_;
  MutexLock lock(st.mu);
  for (;;) {
    auto it = st.counts.find(name);
    if (it != st.counts.end() && it->second >= n) return true;
    if (!st.changed.WaitUntil(st.mu, deadline)) {
      it = st.counts.find(name);
      return it != st.counts.end() && it->second >= n;
    }
  }
}

void TestHooks::Hold(std::string name) {
  MutexLock lock(state_->mu);
  state_->held.insert(std::move(name));
}

void TestHooks::Release(std::string_view name) {
  MutexLock lock(state_->mu);
  auto it = state_->held.find(name);
  if (it != state_->held.end()) state_->held.erase(it);
  state_->changed.SignalAll();
}

void TestHooks::OnReach(std::string name, std::function<void()> fn) {
  MutexLock lock(state_->mu);
  state_->actions[std::move(name)] = std::move(fn);
}

}  // namespace base
