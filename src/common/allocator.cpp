#include "common/allocator.h"

// Any C library header defines __GLIBC__ (through <features.h>); without one before the test
// below, the settings compile to nothing.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace appshell::allocator {

void configure()
{
#ifdef __GLIBC__
    // The main arena and one for every other thread: the event loop allocates most; workers
    // (log writer, file reads, the browser's threads) share the second.
    ::mallopt(M_ARENA_MAX, 2);
    // Blocks from 256 KB up are mappings of their own and go back whole when freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Up to 1 MB free at the top of the heap stays; releaseFreeMemory returns the rest.
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void releaseFreeMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace appshell::allocator
