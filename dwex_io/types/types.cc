/*
 * Loads a node's host id through the library and formats it as hexadecimal.
 */
#include "dwex_io/types/types.h"

#include <vector>

#include "base/sprintf.h"
#include "platform/dwex/dwex_platform.h"

namespace dwex_io::types {

bool NodeId::LoadHostId(const std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  // Read into a local so that a failed load leaves Val unchanged.
  uint64_t id = 0;
  int rc = dwex_load_host_id(&id, buf.data());
  if (rc != 0) return false;
  Val = id;
  return true;
}

std::string NodeId::String() const { return base::Sprintf("%016x", Val); }

}  // namespace dwex_io::types
