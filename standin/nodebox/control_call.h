// One request on a JSON-lines control socket (the metadata service's and the emulator's): one
// object out, one line back.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace standin::nodebox {

// The answer object; an error when the socket fails, the answer is not JSON, or it says
// "ok": false (then the error is the answer's "error").
base::Result<nlohmann::json> ControlCall(const std::string& socket_path,
                                         const nlohmann::json& request,
                                         std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace standin::nodebox
