// JSON bodies of the REST layer: records travel in the form of the core record codec.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/core/codec.h"

namespace rest {

// A ready JSON document, written compactly (invalid UTF-8 replaced, never thrown).
base::Result<std::string> EncodeJSON(const nlohmann::ordered_json& doc);

// A record in its stored JSON form.
template <core::codec::HasSchema R>
base::Result<std::string> EncodeJSON(const R& record) {
  return core::codec::Marshal(record);
}

// Decodes a body into a record.
template <core::codec::HasSchema R>
base::Error DecodeJSON(std::string_view body, R* record) {
  return core::codec::Unmarshal(body, record);
}

}  // namespace rest
