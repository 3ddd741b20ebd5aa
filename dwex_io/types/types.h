// Node and cluster ids of the storage library.
#pragma once

#include <cstdint>
#include <string>

namespace dwex_io::types {

inline constexpr char kHostIdFile[] = "/etc/orvane/host_id";

// 64-bit host id of a node.
struct NodeId {
  uint64_t Val = 0;

  // Fills the id from the host-id file through the library; true on success.
  bool LoadHostId(const std::string& path = kHostIdFile);
  // Exactly 16 lower-case hexadecimal digits.
  std::string String() const;

  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// The library's 16-byte cluster id.
struct ClusterId {
  uint64_t Val[2] = {0, 0};

  void Init(uint64_t lo, uint64_t hi) {
    Val[0] = lo;
    Val[1] = hi;
  }
  friend bool operator==(const ClusterId&, const ClusterId&) = default;
};

}  // namespace dwex_io::types
