// The choice of kernel-target backend by the configured subsystem ("SCST" or "TCM").
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "pkg/core/targeter.h"

namespace backends {

// The reader of the kernel target's configuration for the subsystem. The LIO reader takes its
// snapshot of the configuration here, so its failure comes back from this call. An unknown
// subsystem is an error too (callers check the setting first).
base::Result<std::unique_ptr<core::StateReader>> NewStateReader(std::string_view subsystem);

// The driver of the subsystem's kernel target, created stateless: Init and SetLogLevel are the
// caller's. An unknown subsystem is an error.
base::Result<std::unique_ptr<core::Targeter>> NewTargeter(std::string_view subsystem);

// Whether the subsystem's reader answers from a snapshot of the kernel taken when it was built,
// rather than reading the kernel at every call.
bool ReaderIsSnapshot(std::string_view subsystem);

}  // namespace backends
