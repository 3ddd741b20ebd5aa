// SCSI targets, their portals, the cluster-wide set of relative target port ids and the rules
// for world-wide names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/codec.h"
#include "pkg/core/kver.h"

namespace core {

class Node;

// "ISCSI", "FC" or "FCoE", matched case-sensitively.
using Fabric = std::string;
inline constexpr std::string_view FabricISCSI = "ISCSI";
inline constexpr std::string_view FabricFC = "FC";
inline constexpr std::string_view FabricFCoE = "FCoE";

inline constexpr uint16_t MinRTPI = 1;
inline constexpr uint16_t MaxRTPI = 65535;
inline constexpr int64_t DefaultPort = 3260;
inline constexpr size_t FCPortLength = 16;

struct Portal {
  std::string Addr;
  int64_t Port = 0;

  static const std::vector<codec::Field<Portal>>& Schema();
  std::string ToString() const;
  friend bool operator==(const Portal&, const Portal&) = default;
};

class Target : public KVItem {
 public:
  std::string WWN;
  uint16_t RTPI = 0;
  std::string NodeId;
  core::Fabric Fabric;
  std::vector<Portal> Portals;
  // The owning node; not stored.
  core::Node* Node = nullptr;
  // A node's proxy target in an active/active group; not stored.
  bool Redirect = false;

  // Key: the node's targets prefix, "/" and WWN.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;

  // Appends, duplicates included.
  void AddPortal(const Portal& portal);
  // Removes the first portal equal in Addr and Port; none: no change.
  void DelPortal(const Portal& portal);

  static const std::vector<codec::Field<Target>>& Schema();
  std::string ToString() const;
};

// Validates the name for the fabric (FC: validNAA, ISCSI: validIQN, else no check), the RTPI and
// the portals; a portal of port 0 is given DefaultPort in the list passed in.
base::Result<std::unique_ptr<Target>> NewTarget(std::string wwn, uint16_t rtpi, std::string node_id,
                                                std::string fabric, std::vector<Portal>& portals);
base::Result<std::unique_ptr<Target>> NewTarget(std::string wwn, uint16_t rtpi, std::string node_id,
                                                std::string fabric, std::vector<Portal>&& portals);

// The IQN of a node's proxy target: "iqn.2014-06." + naming authority + ".proxy." + group id up to
// its first "-" + ":" + node id + "-" + index. The authority is RedirectNamingAuthority of the
// installed settings unless given.
std::string GetRedirectWWN(std::string_view node_id, std::string_view group_id,
                           uint64_t node_index);
std::string GetRedirectWWN(std::string_view node_id, std::string_view group_id, uint64_t node_index,
                           std::string_view naming_authority);

base::Error validIQN(std::string_view name);
base::Error validNAA(std::string_view name);
// The name in the kernel target's form: FC "21:00:...", ISCSI unchanged, FCoE and others empty.
std::string WWN2sysfs(const Target& target);
// A name read from the kernel target in the stored form.
std::string WWNFromSysfs(std::string_view name, std::string_view fabric);

// A growable set of bits. Bits at or beyond Len() count as clear; it grows when such a bit is
// set and never shrinks.
class BitSet {
 public:
  BitSet() = default;
  explicit BitSet(uint64_t length);

  uint64_t Len() const { return length_; }
  bool Test(uint64_t i) const;
  void Set(uint64_t i);
  void Clear(uint64_t i);
  uint64_t Count() const;
  bool None() const { return Count() == 0; }
  // Bits of this set that are not in other.
  BitSet Difference(const BitSet& other) const;
  // This becomes the bits in exactly one of the two sets.
  void InPlaceSymmetricDifference(const BitSet& other);

  // Big-endian length in bits, then the big-endian 64-bit words.
  std::string MarshalBinary() const;
  // Replaces the set; on failure the set is unchanged. Checks the announced length against the
  // data before allocating anything.
  base::Error UnmarshalBinary(std::string_view data);
  // A JSON string of the binary form in padded URL-safe base64.
  std::string MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const BitSet& a, const BitSet& b);

 private:
  uint64_t length_ = 0;
  std::vector<uint64_t> words_;
};

// The cluster-wide allocation set of relative target port ids: bit i stands for RTPI i + 1.
class TargetIDs : public KVItem {
 public:
  BitSet Set;

  // The lowest free id, now taken; 0 (logged) when every id is taken, the set unchanged.
  uint16_t GenTargetId();
  void CleanTargetId(uint16_t rtpi);
  void SetTargetId(uint16_t rtpi);

  std::string GetKey() const override;  // "/tcm/targets/ids"
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;
};

inline constexpr std::string_view TargetIDsKey = "/tcm/targets/ids";

// An initiator's login to a target, as the monitors report it.
struct Session {
  std::string Target;
  std::string WWN;
  std::string Addr;

  static const std::vector<codec::Field<Session>>& Schema();
  std::string ToString() const;
};

}  // namespace core
