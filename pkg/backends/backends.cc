/*
 * Maps the subsystem setting to a concrete reader or driver, handing ownership to the caller. Both
 * factories return a null pointer with an error for a name they don't know.
 */
#include "pkg/backends/backends.h"

#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/scst/reader.h"
#include "pkg/scst/scst.h"
#include "pkg/tcm/reader.h"
#include "pkg/tcm/tcm.h"

namespace backends {

base::Result<std::unique_ptr<core::StateReader>> NewStateReader(std::string_view subsystem) {
  if (subsystem == core::SubsystemSCST) return {std::make_unique<scst::Reader>(), nullptr};
  if (subsystem == core::SubsystemTCM) {
    // Unlike the SCST branch, this construction can fail, and its error is passed on unchanged
    // with no reader.
    auto [reader, err] = tcm::NewReader();
    if (err) return {nullptr, err};
    return {std::move(reader), nullptr};
  }
  return {nullptr, base::NewError(base::Sprintf("Invalid target subsystem %s", subsystem))};
}

base::Result<std::unique_ptr<core::Targeter>> NewTargeter(std::string_view subsystem) {
  if (subsystem == core::SubsystemSCST) return {std::make_unique<scst::SCST>(), nullptr};
  if (subsystem == core::SubsystemTCM) return {tcm::NewTargeter(), nullptr};
  return {nullptr, base::NewError(base::Sprintf("Invalid target subsystem %s", subsystem))};
}

// An unknown name yields false here rather than an error.
bool ReaderIsSnapshot(std::string_view subsystem) { return subsystem == core::SubsystemTCM; }

}  // namespace backends
