// The per-pixel step of the Level-1A calibration.  Internal; the two entry
// points are reachable from tests through the static internal library.
#pragma once

#include <cstdint>

namespace kavu {

// out[j] = x * gain for j in [0, n), where x = float(counts[j]) - dark in
// single precision, then 0 if x < 0, else 1023 if x > 1023 (a not-a-number x
// stays not-a-number).  counts and out must not overlap.
//
// calibrate_row is the one the library uses: vectorised for the best
// instruction set of the running processor.  calibrate_row_scalar is the same
// arithmetic one pixel at a time, the reference the vector code must match
// bit for bit.
void calibrate_row(const int16_t *counts, float *out, int32_t n, float dark, float gain) noexcept;
void calibrate_row_scalar(const int16_t *counts, float *out, int32_t n, float dark,
                          float gain) noexcept;

// The vector kernels built into the library, best first, each with whether
// the running processor can execute it; calibrate_row uses the first
// supported one.  For tests that hold every kernel to the scalar bits.
using RowKernelFn = void (*)(const int16_t *, float *, int32_t, float, float);
struct RowKernel {
    const char *name;
    RowKernelFn fn;
    bool supported;
};
int row_kernel_count() noexcept;
RowKernel row_kernel(int index) noexcept;

// The kernel calibrate_row runs, for callers that do several rows at once.
RowKernelFn best_row_kernel() noexcept;

}  // namespace kavu
