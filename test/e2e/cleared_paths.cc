#include "test/e2e/cleared_paths.h"

namespace e2e {

namespace {

// The text between `open` and the next ")" after it, or "".
std::string Between(std::string_view line, std::string_view open) {
  const size_t at = line.find(open);
  if (at == std::string_view::npos) return "";
  const size_t from = at + open.size();
  const size_t end = line.find(')', from);
  return end == std::string_view::npos ? "" : std::string(line.substr(from, end - from));
}

bool Says(std::string_view line, std::string_view msg) {
  return line.find(msg) != std::string_view::npos;
}

}  // namespace

const char* ClearReasonName(ClearReason r) {
  switch (r) {
    case ClearReason::kFailback:
      return "failback";
    case ClearReason::kFailover:
      return "failover";
    case ClearReason::kFailedPush:
      return "after a failed push";
  }
  return "?";
}

std::optional<ClearedPath> ClearReader::Next(std::string_view line) {
  // An assign names the volumes it takes ("Failed volumes: [...]", "Unassigned volumes: [...]")
  // and a distribute those it moves back ("Misassigned volumes: [...]") before it clears their
  // paths; from its first revocation on, or once it found nothing to do, a clear can only follow
  // a failed push. So can a clear of the offline update.
  if (Says(line, "msg=\"Assign:\"") || Says(line, "msg=\"Distribute:\"") ||
      Says(line, "msg=\"Update Offline statuses:\"") || Says(line, "msg=\"No volumes to") ||
      Says(line, "msg=\"Revoking volume(") || Says(line, "msg=\"Revoked volume(")) {
    phase_ = Phase::kOther;
  } else if (Says(line, "msg=\"Failed volumes:") || Says(line, "msg=\"Unassigned volumes:")) {
    phase_ = Phase::kFailover;
  } else if (Says(line, "msg=\"Misassigned volumes:")) {
    phase_ = Phase::kFailback;
  }
  if (!Says(line, "clear AO state for node(")) return std::nullopt;
  const ClearReason reason = phase_ == Phase::kFailback   ? ClearReason::kFailback
                             : phase_ == Phase::kFailover ? ClearReason::kFailover
                                                          : ClearReason::kFailedPush;
  return ClearedPath{reason, Between(line, "Volume("), Between(line, "node("), std::string(line)};
}

std::vector<ClearedPath> LostPaths(const std::vector<std::string>& log_lines) {
  ClearReader reader;
  std::vector<ClearedPath> out;
  for (const auto& line : log_lines) {
    auto clear = reader.Next(line);
    if (clear && clear->reason != ClearReason::kFailback) out.push_back(std::move(*clear));
  }
  return out;
}

}  // namespace e2e
