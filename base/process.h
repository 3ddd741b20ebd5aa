// Ending the process and aborting a task.
//
// A broken invariant (Bug) aborts the calling task: the task wrapper or main() turns that into
// process end, a REST request boundary turns it into the end of that request only. Ending the
// process flushes the registered sinks (the program log) and calls _exit: never std::exit, which
// would run static destructors under threads that are still running.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace base {

// Thrown by Bug; caught only at a task boundary (process end) or a REST request boundary.
class BugPanic : public std::runtime_error {
 public:
  explicit BugPanic(const std::string& message) : std::runtime_error(message) {}
};

// Registers a function run by ExitProcess before _exit (the log registers its flush). Hooks run
// latest first, each once; one that throws does not keep the others from running.
// Returns an id for RemoveExitHook.
int AddExitHook(std::function<void()> hook);
void RemoveExitHook(int id);

// Runs the exit hooks once, then _exit(status). A second thread that ends the process meanwhile
// waits for the first to finish; a hook that ends the process itself exits at once with the
// first status.
[[noreturn]] void ExitProcess(int status);

// Marks the calling thread as a thread of a foreign library (the storage library's loop and
// callback threads), where nothing may throw.
void MarkForeignThread();
bool IsForeignThread();

// Aborts the calling task after a Bug was logged: throws BugPanic, except on a foreign thread,
// where it ends the process at once with status 2.
[[noreturn]] void AbortTask(const std::string& message);

// Raises the process's soft limit of open descriptors to its hard limit (the soft one is often
// 1024 where the hard one is far higher): a daemon's connections and files count against it.
Error RaiseOpenFileLimit();

// Runs fn as the body of a task: a BugPanic or any other exception ends the process (status 2),
// after writing the reason to standard error.
void RunTaskBody(const char* task_name, const std::function<void()>& fn);

}  // namespace base
