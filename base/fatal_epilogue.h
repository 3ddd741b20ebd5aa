// What runs after a fatal log line is written and before the process ends with its status: a
// daemon names that status in its log there, as on its other ways out.
#pragma once

#include <functional>

namespace base {

// Replaces the epilogue of every Logger's fatal lines (null: none). It may log.
void SetFatalEpilogue(std::function<void(int status)> fn);

namespace internal {
void RunFatalEpilogue(int status);
}  // namespace internal

}  // namespace base
