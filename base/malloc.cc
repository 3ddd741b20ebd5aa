/*
 * Limits and trims the C library's heap through glibc's mallopt and malloc_trim.
 */
#include "base/malloc.h"

#include <malloc.h>

namespace base {

void BoundMallocArenas() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace base
