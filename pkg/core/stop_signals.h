// How a daemon takes its signals. SIGINT and SIGTERM stop it: the first is logged ("Signal
// received: Terminated") and, while the daemon is still starting, ends its start-up context, so
// that a daemon asked to stop while it waits for a cluster that does not answer stops at once,
// with status 0, instead of failing later with 255. A later stop signal changes nothing. SIGHUP
// is logged ("...; ignored") and changes nothing: the settings are read at start only, and a
// closed terminal must not end a daemon without its clean-up.
//
//   core::BlockStopSignals();          // first thing in main, before any thread starts
//   core::StopSignals signals;         // its task takes them from now on
//   auto err = daemon.Start(signals.Startup());
//   if (err && signals.Stopping()) ...  // stopped while starting: exit 0
//   signals.Started();                 // what start-up made lives on under its context
//   signals.Wait();                    // the stop signal
//   daemon.Stop();
#pragma once

#include <functional>

#include "base/context.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/task.h"

namespace core {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; every thread it starts later inherits
// the mask, so the signal task alone takes them and none is delivered with its default action.
void BlockStopSignals();

class StopSignals {
 public:
  // Waits for the next signal and returns its number; 0 once ctx ended. The default waits for
  // the three blocked signals (it cannot be interrupted: keep the object for the life of the
  // process).
  using Source = std::function<int(const base::Context& ctx)>;

  explicit StopSignals(Source source = {});
  // Ends the task; see Source.
  ~StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends when a stop signal comes before Started().
  const base::Context& Startup() const { return startup_.ctx; }
  // Start-up is over: a later stop signal leaves Startup() as it is.
  void Started();
  // Returns once a stop signal came.
  void Wait() const;
  bool Stopping() const { return stopping_.IsSet(); }

 private:
  void Run(const base::Context& ctx);

  const Source source_;
  const base::ContextWithCancel startup_;
  base::Event stopping_;
  base::Mutex mu_;
  bool started_ ORV_GUARDED_BY(mu_) = false;
  // Last: it runs Run, which uses everything above.
  base::Task task_;
};

}  // namespace core
