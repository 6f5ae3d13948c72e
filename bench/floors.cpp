// The conversion floor in its own unit, compiled with -O3.  On x86-64 there
// is one clone for AVX-512 (x86-64-v4), one for AVX2 and a baseline one,
// chosen at load time by the CPU's features.
#include "floors.h"

namespace kavu_bench {

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void conversion_floor(const int16_t *__restrict counts, float *__restrict out, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(counts[i]);
    }
}

const char *conversion_floor_isa() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return "x86-64-v4 clone (AVX-512)";
    if (__builtin_cpu_supports("avx2")) return "AVX2 clone";
    return "baseline x86-64 clone";
#else
    return "compiler default";
#endif
}

}  // namespace kavu_bench
