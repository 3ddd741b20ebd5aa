/*
 * Gives ready documents the same Result as records; the error is null.
 */
#include "pkg/rest/json.h"

namespace rest {

base::Result<std::string> EncodeJSON(const nlohmann::ordered_json& doc) {
  return {core::codec::Dump(doc), nullptr};
}

}  // namespace rest
