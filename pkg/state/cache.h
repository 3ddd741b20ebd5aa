// The applied-state cache, cache.json in the run directory: for every group applied on this
// node, its id and type, the local node's LUNs and the WWNs of its targets. A restarting monitor
// reads it to tell which of the kernel's targets were its own.
//
//   {"Epoch":0,"NodeId":"0a0b0c0d0e0f1011","Groups":[{"GroupID":"...","GroupType":"ISCSI",
//    "Luns":[{"Id":0,"NodeId":"...","VolumeID":"...","TPGName":"orvane_tpg_0"}],
//    "Targets":["iqn.2024-01.io.test:t1"]}]}
//
// The file is replaced through a temporary file and a rename, so a reader never sees half of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/core/node.h"
#include "pkg/core/target_group.h"

namespace state {

inline constexpr char kCacheFile[] = "cache.json";

struct CacheEntry {
  std::string GroupID;
  std::string GroupType;
  std::vector<core::Lun> Luns;       // written as null when empty
  std::vector<std::string> Targets;  // redirect targets are not listed; null when empty
};

struct Cache {
  int64_t Epoch = 0;
  std::string NodeId;
  std::vector<CacheEntry> Groups;
  std::string dir;  // the run directory

  // Replaces the file with an entry per group, built from the group's node `NodeId` (whose
  // absence is a broken invariant). No temporary file is left, whatever fails.
  base::Error Write(int64_t epoch, const std::vector<const core::TargetGroup*>& groups);
  // The groups the file describes, each with one node (the file's node id) holding the entry's
  // LUNs and targets. NotExist (12) without a file.
  base::Result<std::map<std::string, std::unique_ptr<core::TargetGroup>>> Read();

  std::string getCacheFilePath() const { return dir + "/" + kCacheFile; }
};

Cache NewCache(std::string node_id, std::string dir);

}  // namespace state
