// The live-heap counter the leak tests stand on.  It must see every way a
// block is taken and given back, both in the test executable and inside the
// shared libraries (libc, the C++ runtime, HDF4), or a leak test would pass
// over a leak.
// HDF4 and GoogleTest both define FAIL; the tests use HDF4's.
#define GTEST_DONT_DEFINE_FAIL 1
#include <hdf.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "heap_count.h"
#include "reliability_util.h"

namespace {

// Called through volatile pointers so that the compiler cannot pair an
// allocation with its release and drop both.
template <typename F>
F opaque(F f) {
    F volatile v = f;
    return v;
}

struct Way {
    const char *name;
    void *(*take)();  // one block of at least 64 bytes
    void (*give)(void *);
};

void give_free(void *p) { opaque (&std::free)(p); }

const Way kWays[] = {
    {"malloc", [] { return opaque(&std::malloc)(64); }, give_free},
    {"calloc", [] { return opaque(&std::calloc)(8, 8); }, give_free},
    {"realloc of null", [] { return opaque(&std::realloc)(nullptr, 64); }, give_free},
    {"realloc grown, released by realloc to 0", [] { return opaque(&std::realloc)(opaque(&std::malloc)(8), 4096); },
     [](void *p) { EXPECT_EQ(opaque(&std::realloc)(p, 0), nullptr); }},
    {"memalign", [] { return opaque(&memalign)(64, 64); }, give_free},
    {"aligned_alloc", [] { return opaque(&std::aligned_alloc)(64, 128); }, give_free},
    {"posix_memalign",
     [] {
         void *p = nullptr;
         return opaque(&posix_memalign)(&p, 64, 64) == 0 ? p : nullptr;
     },
     give_free},
    {"strdup inside libc", [] { return static_cast<void *>(opaque(&strdup)(std::string(63, 'k').c_str())); },
     give_free},
    {"operator new inside the C++ runtime",
     [] { return opaque(static_cast<void *(*)(std::size_t)>(&::operator new))(64); },
     [](void *p) { opaque(static_cast<void (*)(void *) noexcept>(&::operator delete))(p); }},
};

TEST(HeapCount, SeesEveryWayOfTakingAndGivingBack) {
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.name);
        const heap_count before = heap_count_now();
        void *p = way.take();
        ASSERT_NE(p, nullptr);
        const heap_count held = heap_count_now();
        EXPECT_EQ(held.blocks, before.blocks + 1);
        EXPECT_GE(held.bytes, before.bytes + 64);
        way.give(p);
        EXPECT_EQ(reliability::heap_moved(before, heap_count_now()), "");
    }
}

// HDF4 allocates its file records inside its own shared library.
TEST(HeapCount, SeesHdf4sAllocations) {
    reliability::TempPath file("heap-count");
    ASSERT_TRUE(reliability::write_good(file.str(), 1.0f));
    const heap_count before = heap_count_now();
    const int32 id = Hopen(file.c_str(), DFACC_READ, 0);
    ASSERT_GE(id, 0);
    const heap_count open = heap_count_now();
    EXPECT_GT(open.blocks, before.blocks);
    EXPECT_GT(open.bytes, before.bytes);
    EXPECT_NE(Hclose(id), FAIL);
    EXPECT_LT(heap_count_now().blocks, open.blocks);
}

}  // namespace
