// The array forms' kernels, one set per instruction set.  Internal; tests
// reach every set through the static internal library and hold each to the
// scalar functions' bits.
#pragma once

#include <cstdint>

namespace kavu::geodesy {

// The array forms, with the public functions' arguments; n <= 0 does
// nothing.
struct ArrayKernels {
    const char *name;
    bool supported;  // whether the running processor can execute them
    void (*ctogd_n)(int64_t n, const double *pos, double *geod, double *partials, double gha) noexcept;
    void (*ctotc_n)(int64_t n, const double *pos, const double *station, double *topo, double *partials,
                    double gha) noexcept;
    void (*ctotc_stations_n)(int64_t n, const double *pos, const double *station, double *topo, double *partials,
                             double gha) noexcept;
    void (*locate_n)(int64_t n, const double *state, const double *attitude, const double *look, double *ground,
                     int *status) noexcept;
};

// The sets built into the library, widest first; the public functions use
// the first one the processor supports, chosen once per process.
int array_kernel_count() noexcept;
ArrayKernels array_kernel(int index) noexcept;
const ArrayKernels &best_array_kernels() noexcept;

// Each instruction set's unit (array_<set>.cpp) defines one of these.  The
// baseline is SSE2 on x86-64 and plain scalar code elsewhere.
ArrayKernels avx512_kernels() noexcept;
ArrayKernels avx2_kernels() noexcept;
ArrayKernels baseline_kernels() noexcept;

}  // namespace kavu::geodesy
