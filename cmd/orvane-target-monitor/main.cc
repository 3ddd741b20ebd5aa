// orvane-target-monitor: the target monitor daemon of every storage node. Takes no arguments;
// mirrors the stored configuration into the node's kernel target and serves the manager and the
// tool until SIGINT or SIGTERM stops it. SIGHUP is logged and ignored: the settings are read at
// start only.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "pkg/core/log.h"
#include "pkg/monitor/monitor.h"
#include "pkg/state/state.h"

namespace {

constexpr char kUsage[] =
    "usage: orvane-target-monitor (no arguments: it reads /etc/orvane/host_id and "
    "/etc/orvane/iscsi/config.json)\n";

[[noreturn]] void Exit(int code) {
  core::Log().Infof("Exited with code %d", code);
  base::ExitProcess(code == 0 ? 0 : 255);
}

[[noreturn]] void Fail(const base::Error& err) {
  core::Log().Errorf("%v", err);
  std::fputs((base::ErrText(err) + "\n").c_str(), stderr);
  Exit(-1);
}

// glibc gives threads arenas of their own, up to eight per core, and keeps what is freed in each:
// a monitor that served a settle of 300 volumes kept 22 MB of freed memory in 63 arenas. Its
// threads are few and mostly wait, so two arenas serve them; and blocks of 256 KiB or more (pages
// of a full read, a tool's output) go back to the system when freed instead of raising the
// threshold under which they stay in the heap. Set by the program: they hold for the process.
void LimitMallocArenas() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

}  // namespace

int main(int argc, char**) {
  // Refused before anything starts, is made or is logged.
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    base::ExitProcess(2);
  }
  LimitMallocArenas();  // before any thread takes an arena of its own
  // Blocked before any task starts, so that every thread inherits the mask and the signal task
  // alone takes them: a second signal while stopping is never delivered with its default action,
  // and SIGHUP (a closed terminal, an operator expecting a reload) never ends the daemon without
  // its clean-up (port file, heartbeat key).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (auto err = monitor::MakeRunDir(state::kRunDir)) {
    std::fputs(base::Sprintf("Failed to create directory %s - %v\n", state::kRunDir, err).c_str(),
               stderr);
    base::ExitProcess(255);
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<bool> done(1);
  base::Task signals("signals", [&, cancel = cancel] {
    int sig = 0;
    while (sigwait(&stop, &sig) == 0 && sig == SIGHUP) {
      core::Log().Infof("Signal received %s; ignored (the settings are read at start only)",
                        strsignal(sig));
    }
    core::Log().Infof("Signal received %s", strsignal(sig));
    cancel();
    done.TrySend(true);
    // Later signals stay blocked and pending: they change nothing.
  });

  auto [m, err] = monitor::NewMonitor();
  if (err) Fail(err);
  m->BeginGracePeriod(ctx);
  if (ctx.Err()) Exit(0);  // a signal during the grace period: nothing was started
  if (auto serr = m->Start()) Fail(serr);
  auto signalled = done.Recv(base::Background());
  (void)signalled;
  m->Stop();
  Exit(0);
}
