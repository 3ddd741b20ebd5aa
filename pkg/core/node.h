// Storage nodes inside a target group, their LUNs, node liveness and node addresses, and the
// constants of the core model shared by the programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/codec.h"
#include "pkg/core/kver.h"
#include "pkg/core/target.h"

namespace core {

class TargetGroup;
class Volume;
class Lun;
class NodeInfo;

inline constexpr size_t NodeIdLength = 16;
inline constexpr size_t MaxNodes = 8;
// The node id under which the active manager writes its node info.
inline constexpr std::string_view ManagerNodeId = "000000000000000";

inline constexpr std::chrono::seconds NodeTTLTime{20};
inline constexpr std::chrono::seconds NodeInfoTTLTime{600};
inline constexpr std::chrono::seconds RevokeTimeout{5};
inline constexpr std::chrono::seconds StpgRetryTimeout{15};
inline constexpr std::chrono::seconds MgrMonitorTimeout{1};
inline constexpr std::chrono::seconds VolumePushTimeout{1};
inline constexpr std::chrono::seconds PingTimeout{1};
inline constexpr std::chrono::seconds PingPeriod{4};
inline constexpr std::chrono::seconds PingKeepalivePeriod{16};
inline constexpr std::chrono::seconds ReservationCacheTTL{15};

inline constexpr std::string_view NodeTTLPrefix = "/tcm/nodes/ttl/";
inline constexpr std::string_view NodeInfoPrefix = "/tcm/nodes/info/";

// Bounds of the kernel target's LUN latency histogram buckets.
extern const std::vector<uint64_t> LunHistItems;
// The bounds in decimal, joined by single blanks.
std::string GetHistogramItems();

// Liveness of a node: down, up (bit 1), up and stable (bit 2).
enum NodeStatus : int {
  NodeDown = 0,
  NodeUp = 1,
  NodeStable = 2,
};
// "Down", "Up", "Up&Stable", else "unknown/" and the number.
std::string NodeStatus2Str(int status);

bool IsManagerNodeId(std::string_view node_id);

// State of a node's configuration in a group, written by its monitor.
using NodeState = std::string;
inline constexpr std::string_view NodeStateOffline = "offline";
inline constexpr std::string_view NodeStateSyncing = "syncing";
inline constexpr std::string_view NodeStateSynced = "synced";
inline constexpr std::string_view NodeStateFailed = "failed";
inline constexpr std::string_view NodeStateDisabled = "disabled";

// A storage node as a member of one target group. Its targets and LUNs are records of their own
// that point back to it, so a node is never copied or moved: it lives on the heap.
class Node : public KVItem {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string NodeId;
  uint32_t Ind = 0;
  core::NodeState NodeState;
  bool Enabled = false;
  std::string Error;
  std::vector<std::unique_ptr<Target>> Targets;
  std::vector<std::unique_ptr<core::Lun>> Luns;
  // LUNs whose port group on this node is active/optimized; not stored.
  int64_t ActivePaths = 0;
  // The owning group; not stored.
  core::TargetGroup* TargetGroup = nullptr;
  // Used by the target monitor; not stored.
  std::shared_ptr<NodeInfo> Info;
  std::shared_ptr<Target> RTarget;
  uint16_t RRTPI = 0;

  // The group's nodes prefix, "/" and NodeId.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;

  std::string TargetsPrefix() const;
  std::string LunsPrefix() const;

  Target* findTargetById(std::string_view wwn) const;
  core::Lun* FindLunById(int id) const;
  core::Lun* findLunByVolumeId(std::string_view volume_id) const;
  // Links the record to this node and appends it.
  Target* addTarget(std::unique_ptr<Target> target);
  core::Lun* addLun(std::unique_ptr<core::Lun> lun);

  // "orvane_tpg_%d" with Ind.
  std::string GetNodeTPG() const;
  void SetNodeState(std::string_view state) { NodeState = std::string(state); }
  void SetNodeError(std::string_view error) { Error = std::string(error); }
  // Adds a Dirty LUN of the volume; ExitCode::LunExist when the node already has that LUN id.
  base::Error CreateLun(const Volume& volume, int id);

  static const std::vector<codec::Field<Node>>& Schema();
  std::string ToString() const;
};

// Code 17 unless the id is NodeIdLength bytes long.
base::Result<std::unique_ptr<Node>> NewNode(std::string id, uint16_t rrtpi);

// One volume exported as a LUN on one node.
class Lun : public KVItem {
 public:
  int Id = 0;
  std::string NodeId;
  std::string VolumeID;
  std::string TPGName;
  core::Node* Node = nullptr;

  // The node's LUNs prefix, "/" and the LUN number as one UTF-8 character.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;

  static const std::vector<codec::Field<Lun>>& Schema();
  std::string ToString() const;
};

// The last element of a LUN key: the character whose code point is the id, in UTF-8 (NUL for
// 0). Ids that are no code point give U+FFFD.
std::string LunKeyChar(int id);

class NodeTTL : public KVItem {
 public:
  std::string NodeId;

  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;
  std::chrono::seconds GetTTL() const override { return NodeTTLTime; }

  static const std::vector<codec::Field<NodeTTL>>& Schema();
  std::string ToString() const;
};

struct MonitoringAddr {
  std::string Ip;
  int64_t Port = 0;
  // The address was configured rather than detected; not stored.
  bool IsStatic = false;

  static const std::vector<codec::Field<MonitoringAddr>>& Schema();
  std::string ToString() const;
};

class NodeInfo : public KVItem {
 public:
  std::string NodeId;
  core::MonitoringAddr MonitoringAddr;
  Portal RedirectPortal;

  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;
  std::chrono::seconds GetTTL() const override { return NodeInfoTTLTime; }

  // Ip, ":" and Port, an IPv6 address in brackets (the stored Ip has none).
  std::string GetMonitoringAddr() const;
  // The redirect portal's address is a textual IPv4 or IPv6 address and its port is not 0.
  bool KnownRedirectPortal() const;

  static const std::vector<codec::Field<NodeInfo>>& Schema();
  std::string ToString() const;
};

}  // namespace core
