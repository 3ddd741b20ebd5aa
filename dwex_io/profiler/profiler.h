// Switch of the storage library's built-in profiler.
#pragma once

namespace dwex_io::profiler {

void Enable(bool on);

}  // namespace dwex_io::profiler
