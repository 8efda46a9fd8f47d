// Tuning of the C allocator for a process that generates and exits.
#pragma once

namespace wlgen {

// For a short-lived process (the CLI, a benchmark): the worker threads
// allocate and free a piece's blocks over and over, and by default the C
// allocator hands large blocks back to the kernel at once, every unmapping
// stopping all threads to flush their address caches. Freed memory is kept
// until the process exits instead.
void keep_freed_memory();

}  // namespace wlgen
