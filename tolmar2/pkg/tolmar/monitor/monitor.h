// Values the package sets up when the program starts.
#pragma once

#include <memory>

#include "tolmar2/pkg/tolmar/config/global/global.h"

namespace tolmar2::tolmar::monitor {

// A monitor of the global HA settings made at program start; nothing starts, subscribes to or
// reads it.
const std::shared_ptr<config::global::Monitor>& globalConfigMonitor();

}  // namespace tolmar2::tolmar::monitor
