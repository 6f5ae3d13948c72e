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
void calibrate_row_scalar(const int16_t *counts, float *out, int32_t n, float dark, float gain) noexcept;

// The vector kernels built into the library, best first, each with whether
// the running processor can execute it; calibrate_row uses the first
// supported one.  For tests that hold every kernel to the scalar bits.
using RowKernelFn = void (*)(const int16_t *, float *, int32_t, float, float);
// Several rows one after another, as a scan line holds its bands: row r of
// nrows is counts[r * npix, (r + 1) * npix) into the same positions of out,
// with dark[r] and gain[r]; the bits of the row kernel on each row.
using RowsKernelFn = void (*)(const int16_t *counts, float *out, int32_t npix, int32_t nrows, const float *dark,
                              const float *gain);
struct RowKernel {
    const char *name;
    RowKernelFn fn;
    RowsKernelFn rows;
    bool supported;
};
int row_kernel_count() noexcept;
RowKernel row_kernel(int index) noexcept;

// The kernel calibrate_row runs, and the several-row form of the same
// instruction set, for callers that do a scan line at once.
RowKernelFn best_row_kernel() noexcept;
RowsKernelFn best_rows_kernel() noexcept;

}  // namespace kavu
