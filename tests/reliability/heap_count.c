/*
 * The live-heap counter of heap_count.h.  See there for what is counted and
 * why the allocator's own statistics will not do.
 */
#include "heap_count.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* GCC announces its sanitizers by these macros, Clang by __has_feature below. Either one selects
   the hooks, because the sanitizer runtime has to keep malloc for itself. */
#define HEAP_COUNT_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_COUNT_SANITIZER 1
#endif
#endif

/* Two separate atomics: a reader may fall between the two updates and see a block without its
   bytes, so the pair is sure to agree only while no other thread allocates. */
static atomic_llong live_blocks;
static atomic_llong live_bytes;

static void count_in(long long bytes) {
    atomic_fetch_add_explicit(&live_blocks, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&live_bytes, bytes, memory_order_relaxed);
}

static void count_out(long long bytes) {
    atomic_fetch_sub_explicit(&live_blocks, 1, memory_order_relaxed);
    atomic_fetch_sub_explicit(&live_bytes, bytes, memory_order_relaxed);
}

struct heap_count heap_count_now(void) {
    struct heap_count c;
    c.blocks = atomic_load_explicit(&live_blocks, memory_order_relaxed);
    c.bytes = atomic_load_explicit(&live_bytes, memory_order_relaxed);
    return c;
}

#ifdef HEAP_COUNT_SANITIZER

/* The sanitizer runtime replaces malloc and calls these at every allocation
 * (with the requested size) and every release (while the block is still
 * allocated, so its size can be asked). */
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);

static void on_malloc(const volatile void *p, size_t size) {
    if (p) count_in((long long)size);
}

static void on_free(const volatile void *p) {
    /* The size asked here is the one on_malloc() added, so a released block leaves no remainder. */
    if (p) count_out((long long)__sanitizer_get_allocated_size(p));
}

/* Blocks taken before this constructor runs were not added, yet their release is subtracted. The
   totals are therefore useful as differences between two readings. */
__attribute__((constructor)) static void install_hooks(void) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

#else

#include <malloc.h>
#include <stdlib.h>

/* glibc's allocator under its own names. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void *__libc_valloc(size_t size);
extern void *__libc_pvalloc(size_t size);

/* A null result is a failed allocation and adds no block. */
static void *counted(void *p) {
    if (p) count_in((long long)malloc_usable_size(p));
    return p;
}

void *malloc(size_t size) { return counted(__libc_malloc(size)); }

void *calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }

void free(void *p) {
    if (!p) return;
    /* The size is read before the release, as p may not be inspected afterwards. */
    count_out((long long)malloc_usable_size(p));
    __libc_free(p);
}

void *realloc(void *p, size_t size) {
    /* malloc() above does the counting, so nothing is added here. */
    if (!p) return malloc(size);
    const long long before = (long long)malloc_usable_size(p);
    void *q = __libc_realloc(p, size);
    if (q) {
        /* Still one block, so only the bytes change: usable sizes of 24 before and 4104 after add
           4080. A failed call with a nonzero size changes neither counter, since p stays
           allocated. */
        atomic_fetch_add_explicit(&live_bytes, (long long)malloc_usable_size(q) - before, memory_order_relaxed);
    } else if (size == 0) {
        count_out(before); /* glibc's realloc(p, 0) releases p */
    }
    return q;
}

void *reallocarray(void *p, size_t n, size_t size) {
    size_t bytes;
    /* On overflow p stays allocated and counted. */
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(p, bytes);
}

void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }

void *aligned_alloc(size_t alignment, size_t size) {
    /* A power of two shares no bit with itself less one: 64 & 63 is 0, while 48 & 47 is 32 and is
       refused. */
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        errno = EINVAL;
        return NULL;
    }
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    /* The error is the return value, and *out is written only on success. */
    if (alignment % sizeof(void *) != 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = counted(__libc_memalign(alignment, size));
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) { return counted(__libc_valloc(size)); }

void *pvalloc(size_t size) { return counted(__libc_pvalloc(size)); }

#endif
