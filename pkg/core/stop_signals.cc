#include "pkg/core/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <utility>

#include "pkg/core/log.h"

namespace core {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int WaitForSignal(const base::Context&) {
  const sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(Source source)
    : source_(source ? std::move(source) : Source(&WaitForSignal)),
      startup_(base::WithCancel(base::Background())) {
  task_.Start("signals", [this](const base::Context& ctx) { Run(ctx); });
}

void StopSignals::Started() {
  base::MutexLock lock(mu_);
  started_ = true;
}

void StopSignals::Wait() const { stopping_.Wait(); }

void StopSignals::Run(const base::Context& ctx) {
  while (true) {
    const int sig = source_(ctx);
    if (sig == 0) return;
    if (sig == SIGHUP) {
      Log().Infof("Signal received: %s; ignored (the settings are read at start only)",
                  strsignal(sig));
      continue;
    }
    Log().Infof("Signal received: %s", strsignal(sig));
    // Under the lock: once a start-up failure finds the daemon stopping, its cause (the end of
    // the start-up context) is there too, and Started() cannot slip between the two.
    base::MutexLock lock(mu_);
    stopping_.Set();
    if (!started_) startup_.cancel();
    // Later signals stay blocked and pending: they change nothing.
    return;
  }
}

}  // namespace core
