// orvane-target-manager: the target manager daemon. Takes no arguments; waits idle until its
// node's metadata server is the cluster's master, then manages the volumes' active paths and
// reservations until mastership goes or SIGINT or SIGTERM stops it.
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
#include "pkg/manager/manager.h"

int main() {
  // Blocked before any task starts, so that every thread inherits the mask and the signal task
  // alone takes them: a second signal while stopping is never delivered with its default action.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::Chan<bool> done(1);
  base::Task signals("signals", [&] {
    int sig = 0;
    sigwait(&stop, &sig);
    core::Log().Infof("Signal received: %s", strsignal(sig));
    done.TrySend(true);
    // Later signals stay blocked and pending: they change nothing.
  });

  manager::Manager m;
  if (auto err = m.Start()) {
    core::Log().Errorf("%v", err);
    std::fputs((err->Text() + "\n").c_str(), stderr);
    core::Log().Infof("Exited with code %d", -1);
    base::ExitProcess(255);
  }
  auto signalled = done.Recv(base::Background());
  (void)signalled;
  m.Stop();
  core::Log().Infof("Exited with code %d", 0);
  base::ExitProcess(0);
}
