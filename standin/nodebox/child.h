// Processes the harness keeps running on the host side of the boxes (the metadata service,
// emulators), and the pieces every fork of the harness shares.
//
// Every child carries PR_SET_PDEATHSIG(SIGKILL): a harness that dies takes its children along.
// The death signal follows the forking thread, so start children from the harness's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin::nodebox {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is a path
  std::string stdout_file;        // appended to; empty: /dev/null
  std::string stderr_file;        // appended to; empty: /dev/null
};

// Forks and execs; fails when the exec fails.
base::Result<pid_t> StartChild(const ChildOptions& options);

// Waits for a child of this process; the wait status.
base::Result<int> WaitChild(pid_t pid);

// SIGKILL and wait; a child already gone is fine.
void KillChild(pid_t pid);

// Waits until `file` holds a line starting with `prefix` (that line), the child's end (error with
// the file's last line) or the bound (error).
base::Result<std::string> WaitForLine(pid_t pid, const std::string& file, const std::string& prefix,
                                      std::chrono::nanoseconds bound);

// "exit status N" or "signal N".
std::string DescribeStatus(int status);

// Which of this process's standard output (1) and error (2) process `pid` holds open, 0 for
// neither: a reader of that stream waits for the holder's end too. /dev/null counts as neither.
int HeldOutput(pid_t pid);

// Start time of a process in clock ticks since boot (field 22 of /proc/PID/stat), 0 when gone.
unsigned long long ProcessStartTime(pid_t pid);

// Writes through a temporary file and a rename.
base::Error WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// mkdir -p.
base::Error MakeDirs(const std::string& path, mode_t mode = 0755);
// rm -rf that never crosses into another file system (a mount left behind stays untouched and
// makes the removal fail).
base::Error RemoveTree(const std::string& path);

}  // namespace standin::nodebox
