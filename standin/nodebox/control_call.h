// One request on a JSON-lines control socket (the metadata service's and the emulator's), on a
// connection of its own.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace standin::nodebox {

// The answer object; an error when the socket fails, the answer is not JSON, or it says
// "ok": false (then the error carries the answer's "error"). `bound` limits the connect.
base::Result<nlohmann::json> ControlCall(const std::string& socket_path,
                                         const nlohmann::json& request,
                                         std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace standin::nodebox
