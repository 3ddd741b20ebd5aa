// JSON bodies of the REST layer: records travel in the form of the core record codec.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace rest {

// A ready JSON document, written compactly (invalid UTF-8 replaced, never thrown).
base::Result<std::string> EncodeJSON(const nlohmann::ordered_json& doc);

}  // namespace rest
