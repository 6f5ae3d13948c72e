// The array forms ctogd_n, ctotc_n, ctotc_stations_n and locate_n: the
// kernels of the widest instruction set the processor has, chosen once per
// process.
#include "geodesy/array.h"

#include "kavu.h"

namespace kavu::geodesy {
namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
constexpr int kSets = 3;
// The AVX-512 and AVX2 units are compiled for their sets throughout, even
// the functions that only hand out their kernels: none of them is called
// before the processor is known to have the set.
ArrayKernels set_at(int index) noexcept {
    __builtin_cpu_init();
    ArrayKernels k;
    switch (index) {
        case 0:
            if (__builtin_cpu_supports("avx512f") == 0) return {"avx512", false, nullptr, nullptr, nullptr, nullptr};
            k = avx512_kernels();
            break;
        case 1:
            if (__builtin_cpu_supports("avx2") == 0) return {"avx2", false, nullptr, nullptr, nullptr, nullptr};
            k = avx2_kernels();
            break;
        default: k = baseline_kernels(); break;
    }
    // A unit built without its set (another compiler or target) has none.
    k.supported = k.ctogd_n != nullptr;
    return k;
}
#else
constexpr int kSets = 1;
ArrayKernels set_at(int) noexcept {
    ArrayKernels k = baseline_kernels();
    k.supported = true;
    return k;
}
#endif

ArrayKernels pick() noexcept {
    for (int i = 0; i < kSets; ++i)
        if (const ArrayKernels k = set_at(i); k.supported) return k;
    return set_at(kSets - 1);
}

}  // namespace

int array_kernel_count() noexcept { return kSets; }

ArrayKernels array_kernel(int index) noexcept { return set_at(index < 0 ? 0 : index >= kSets ? kSets - 1 : index); }

const ArrayKernels &best_array_kernels() noexcept {
    static const ArrayKernels kernels = pick();
    return kernels;
}

}  // namespace kavu::geodesy

extern "C" {

void ctogd_n(int64_t n, const double *pos, double *geod, double *partials, double gha) noexcept {
    if (n <= 0) return;
    kavu::geodesy::best_array_kernels().ctogd_n(n, pos, geod, partials, gha);
}

void ctotc_n(int64_t n, const double *pos, const double *station, double *topo, double *partials, double gha) noexcept {
    if (n <= 0) return;
    kavu::geodesy::best_array_kernels().ctotc_n(n, pos, station, topo, partials, gha);
}

void ctotc_stations_n(int64_t n, const double *pos, const double *station, double *topo, double *partials,
                      double gha) noexcept {
    if (n <= 0) return;
    kavu::geodesy::best_array_kernels().ctotc_stations_n(n, pos, station, topo, partials, gha);
}

void locate_n(int64_t n, const double *state, const double *attitude, const double *look, double *ground,
              int *status) noexcept {
    if (n <= 0) return;
    kavu::geodesy::best_array_kernels().locate_n(n, state, attitude, look, ground, status);
}

}  // extern "C"
