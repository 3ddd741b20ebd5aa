/*
 * Switches the library's profiler by an atomic store of 1 or 0 into its global flag.
 */
#include "dwex_io/profiler/profiler.h"

#include "platform/dwex/dwex_platform.h"

namespace dwex_io::profiler {
namespace {
void profiler_enable(int on) { __atomic_store_n(&__dwex_profiler_enabled, on, __ATOMIC_RELAXED); }
}  // namespace

void Enable(bool on) { profiler_enable(on ? 1 : 0); }

}  // namespace dwex_io::profiler
