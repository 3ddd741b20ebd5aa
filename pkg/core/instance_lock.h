// One instance of each daemon per node: each holds an exclusive lock on a file of its own in the
// run directory for its whole life, taken before it touches the store, the kernel target or the
// port file. A second one finds the lock held and is refused with the holder's process id, so it
// can neither publish nor remove what the first one publishes.
//
//   auto [lock, err] = core::TakeInstanceLock(dir, "orvane-target-monitor");
//   if (err) ...  // "orvane-target-monitor runs on this node already: process 4242 holds ..."
//
// The lock is a POSIX record lock (fcntl): the kernel drops it when the process ends, however it
// ends, and tells a refused process which process holds it. The file stays; it holds the
// holder's process id for the operator.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace core {

// The daemons' run directory on a node.
inline constexpr char kRunDir[] = "/var/run/orvane-target";
inline constexpr char kManagerLockFile[] = "manager.lock";
inline constexpr char kMonitorLockFile[] = "monitor.lock";

// Creates the run directory with its parents, mode 0755 whatever the file-creation mask; an
// existing one that group or others may write becomes 0755. Anything but a directory there is
// an error.
base::Error MakeRunDir(const std::string& dir);

class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();  // releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

// Takes dir/file for `program` without waiting and writes this process's id into it. Held by
// another process: an error naming the file, the holder's process id and the daemon's exit
// status (255, a failed start). The process may hold one lock per file: a second take in the
// same process is not refused.
base::Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(const std::string& dir,
                                                             const std::string& file,
                                                             const std::string& program);

}  // namespace core
