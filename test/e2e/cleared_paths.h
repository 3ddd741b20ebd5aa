// Why a manager took a volume's active/optimized path off a node, read from the manager's own log
// lines: each task says what it is about to do before it clears a path.
//
//   ClearReader reader;  // one per manager log, fed its lines in order
//   for (const auto& line : lines) {
//     if (auto clear = reader.Next(line); clear && clear->reason != ClearReason::kFailback) ...
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

enum class ClearReason {
  // A distribute moving a volume back to its preferred node, once that node is stable: planned.
  kFailback,
  // An assign taking the volumes of a node counted down.
  kFailover,
  // A push that failed (or anything the log does not explain): the path was lost.
  kFailedPush,
};

const char* ClearReasonName(ClearReason r);

struct ClearedPath {
  ClearReason reason;
  std::string volume;
  std::string node;
  std::string line;
};

// Follows one manager log line by line; keeps what the running task is doing between calls, so
// a log read in pieces gives the same answers as one read whole.
class ClearReader {
 public:
  // The clear this line reports, if it reports one.
  std::optional<ClearedPath> Next(std::string_view line);

 private:
  enum class Phase { kOther, kFailover, kFailback };
  Phase phase_ = Phase::kOther;
};

// The clears of one manager log that were not planned moves back to a preferred node.
std::vector<ClearedPath> LostPaths(const std::vector<std::string>& log_lines);

}  // namespace e2e
