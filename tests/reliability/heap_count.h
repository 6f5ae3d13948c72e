/*
 * Live heap blocks and bytes of the whole process, counted at every
 * allocation and release rather than read from the allocator's statistics.
 *
 * glibc's own figures (mallinfo2 and friends) count the allocator's caches
 * as memory in use: chunks parked in the per-thread cache and the fastbins
 * are "in use" to it, and where those caches settle depends on everything
 * the process allocated before, down to the length of its arguments.  Two
 * such figures taken around a loop differ without any leak.  A count of the
 * blocks handed out and not yet given back does not: it moves only when
 * somebody keeps memory.
 *
 * Linking heap_count.c into a test executable puts the counter under every
 * allocation of the process, the library's, HDF4's, the C++ runtime's and
 * the test's own:
 *  - normal builds: the executable defines the malloc family (malloc, free,
 *    calloc, realloc, reallocarray, memalign, posix_memalign, aligned_alloc,
 *    valloc, pvalloc), which every shared library binds to before libc's,
 *    and forwards to glibc's allocator;
 *  - sanitizer builds (AddressSanitizer, ThreadSanitizer), whose runtime
 *    owns malloc: the runtime's allocation and release hooks.
 * Bytes are the usable size of each block, which is a function of the
 * requested size alone, so the same allocations give the same figure in
 * every process.
 */
#ifndef KAVU_TESTS_HEAP_COUNT_H
#define KAVU_TESTS_HEAP_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

struct heap_count {
    long long blocks; /* blocks allocated and not yet released */
    long long bytes;  /* their usable bytes */
};

/* The live blocks and bytes at this moment.  Thread-safe (relaxed atomic
 * counters); allocates nothing. */
struct heap_count heap_count_now(void);

#ifdef __cplusplus
}

#include <string>

namespace reliability {

/* Empty when the live heap holds as many blocks and bytes as before, else
 * how far it moved. */
inline std::string heap_moved(const heap_count &before, const heap_count &after) {
    if (after.blocks == before.blocks && after.bytes == before.bytes) return "";
    return "live heap " + std::to_string(before.blocks) + " -> " + std::to_string(after.blocks) + " blocks (" +
        std::to_string(after.blocks - before.blocks) + "), " + std::to_string(before.bytes) + " -> " +
        std::to_string(after.bytes) + " bytes (" + std::to_string(after.bytes - before.bytes) + ")";
}

}  // namespace reliability
#endif

#endif
