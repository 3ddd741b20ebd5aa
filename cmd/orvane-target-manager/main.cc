// orvane-target-manager: the target manager daemon. Takes no arguments; waits idle until its
// node's metadata server is the cluster's master, then manages the volumes' active paths and
// reservations until mastership goes or SIGINT or SIGTERM stops it. SIGHUP is logged and
// ignored: the settings are read at start only.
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

namespace {

constexpr char kUsage[] =
    "usage: orvane-target-manager (no arguments: it reads /etc/orvane/host_id and "
    "/etc/orvane/iscsi/config.json)\n";

}  // namespace

int main(int argc, char**) {
  // Refused before anything starts or is logged: on a configured node a mistyped option would
  // otherwise make this node's manager the active one.
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    base::ExitProcess(2);
  }
  // Blocked before any task starts, so that every thread inherits the mask and the signal task
  // alone takes them: a second signal while stopping is never delivered with its default action,
  // and SIGHUP (a closed terminal, an operator expecting a reload) never ends the daemon without
  // its clean-up.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::Chan<bool> done(1);
  base::Task signals("signals", [&] {
    int sig = 0;
    while (sigwait(&stop, &sig) == 0 && sig == SIGHUP) {
      core::Log().Infof("Signal received: %s; ignored (the settings are read at start only)",
                        strsignal(sig));
    }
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
