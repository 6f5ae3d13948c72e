// The x86 intrinsics, included with GCC 12's -Wmaybe-uninitialized off:
// GCC warns about its own AVX-512 headers (the deliberately undefined start
// value of some conversions); the warning is about those headers, not the
// code that uses them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
