// Where a stand-in keeps its own things, and the root prefix of its tests.
//
// A stand-in's first arguments may be "--standin-root R": R then goes in front of every path the
// stand-in reaches by itself (its state, "/proc/mounts", "/sys", "/etc/orvane/host_id"), never
// in front of a path given as an argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace standin::common {

inline constexpr std::string_view kStandinRootFlag = "--standin-root";
inline constexpr std::string_view kStateDir = "/var/lib/orvane-standin";

struct ToolArgs {
  std::string root;               // "" without the flag
  std::vector<std::string> args;  // the rest, without the program name
};

// Takes "--standin-root R" off the front of argv. An R that is missing or not absolute fails.
base::Result<ToolArgs> ParseToolArgs(int argc, char** argv);

// root + path (path absolute).
std::string Rooted(std::string_view root, std::string_view path);
// <root>/var/lib/orvane-standin/<tool>, per node.
std::string ToolDir(std::string_view root, std::string_view tool);
// <root>/var/lib/orvane-standin/shared, one for the whole simulated cluster.
std::string SharedDir(std::string_view root);

// <root>/var/lib/orvane-standin/node.json.
struct NodeInfo {
  std::string name, run, addr, initiator;
};
base::Result<NodeInfo> ReadNodeInfo(std::string_view root);

// The mount point of cluster C: the second field of the first line of the mounts file that
// begins with "orvane://C ". "" when there is none.
base::Result<std::string> ClusterMount(std::string_view mounts_file, std::string_view cluster);

// Creates a directory and its parents (mode 0755); an existing one is fine.
base::Error MakeDirs(const std::string& path);

// The realtime clock in nanoseconds, for the stand-ins' logs.
int64_t RealtimeNs();

}  // namespace standin::common
