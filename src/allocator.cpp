/*
 * Raises two glibc malloc thresholds; with any other C library it does nothing.
 */
#include "allocator.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace wlgen {

void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace wlgen
