#include "calibration/scratch.h"

#include <cstdlib>

namespace kavu {
namespace {
ScratchAllocFn g_scratch_alloc = nullptr;
}  // namespace

void *scratch_alloc(std::size_t bytes) noexcept {
    // A request of zero bytes still yields a distinct block (or null), so the
    // caller can tell success from failure by the pointer alone.
    if (bytes == 0) bytes = 1;
    return g_scratch_alloc ? g_scratch_alloc(bytes) : std::malloc(bytes);
}

ScratchAllocFn set_scratch_allocator(ScratchAllocFn fn) noexcept {
    ScratchAllocFn previous = g_scratch_alloc;
    g_scratch_alloc = fn;
    return previous;
}

}  // namespace kavu
