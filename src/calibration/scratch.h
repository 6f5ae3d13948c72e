// Scratch memory of the entry selection, the library's only allocation.
// It goes through a replaceable function so that tests can make it fail.
#pragma once

#include <cstddef>

namespace kavu {

using ScratchAllocFn = void *(*)(std::size_t bytes);

// Allocates scratch memory (std::malloc unless a test has replaced it);
// null when memory cannot be obtained.  Released with std::free.
void *scratch_alloc(std::size_t bytes) noexcept;

// Replaces the allocator used by scratch_alloc(); null restores std::malloc.
// Returns the previous one.  For tests; not exported from the shared library.
ScratchAllocFn set_scratch_allocator(ScratchAllocFn fn) noexcept;

}  // namespace kavu
