// This node's line in the HA key file, through which the cluster file system's client keeps the
// node's heartbeat key alive: registered as the last step of the monitor's start, removed as the
// first step of its stop.
//
//   auto [key, err] = monitor::NewHAKey(cluster, monitor::HeartbeatKey(node_id),
//                                       monitor::kHAKeyDescription, 5);
//   if (!err) err = key.Register();
//   ...
//   base::IgnoreError(key.Unregister());
//
// Every read-modify-write holds an exclusive advisory lock (flock) on the file from open to
// close: the file system's client and other writers on the node share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/core/engine.h"

namespace monitor {

// Below the mount point of the cluster's file system.
inline constexpr char kHAKeysFile[] = ".orvane.info/ha_keys";
inline constexpr char kHAKeyDescription[] = "orvane-target node HA key";
// Lines longer than this are not read.
inline constexpr size_t kHAKeyMaxLine = 64 * 1024;

// "/ha/orvane-target-monitor/<node id>/0/heartbeat".
std::string HeartbeatKey(std::string_view node_id);

struct HAKey {
  std::string key;
  std::string description;
  int64_t ttl = 0;  // seconds
  std::string fname;

  // "<key> <ttl> # <description>\n".
  std::string Line() const;
  // Adds the key's line unless a line holds the key already.
  base::Error Register() const;
  // Removes the key's line and every comment line; cluster error not-found (exit code 12) when
  // no line holds the key, the file then unchanged.
  base::Error Unregister() const;
};

// The key of this node with the file's absolute path, found through the mount table.
base::Result<HAKey> NewHAKey(std::string_view cluster_name, std::string key,
                             std::string description, int64_t ttl,
                             std::string_view mounts_file = core::kProcMounts);

}  // namespace monitor
