// The CPU of a group of processes over a stretch of time, from readings of /proc/<pid>/stat taken
// sample by sample.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace bench {

// A process's CPU time in clock ticks: its own and that of the children it has reaped; `start`
// (ticks after boot) tells it from a later process given the same pid.
struct ProcessTicks {
  uint64_t start = 0;
  int64_t self = 0, children = 0;
};

// One process followed by its pid from sample to sample: the process first read under the pid.
struct FollowedProcess {
  std::optional<uint64_t> start;  // that process's
  ProcessTicks last;              // its last reading
  bool ended = false;

  // `now`: the pid's reading, nullopt when no process has it. Once the process is gone (the pid
  // empty, or another process's: pids are reused within seconds on a busy machine) it keeps its
  // last reading; the pid's next process is not its.
  void Take(const std::optional<ProcessTicks>& now) {
    if (ended) return;
    if (!now || (start && *start != now->start)) {
      ended = true;
      return;
    }
    start = now->start;
    last = *now;
  }
};

// A group's sum at one sample, and how many of its processes had ended by then: one that ends
// between two samples takes its use since the first along, and a restarted one's successor is
// not counted, so a group's use over a window in which one ended is short by an unknown amount.
struct GroupTicks {
  int64_t self = 0, children = 0;
  int ended = 0;
};

inline GroupTicks Sum(const std::vector<FollowedProcess>& group) {
  GroupTicks sum;
  for (const FollowedProcess& p : group) {
    sum.self += p.last.self;
    sum.children += p.last.children;
    sum.ended += p.ended;
  }
  return sum;
}

}  // namespace bench
