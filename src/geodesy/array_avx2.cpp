// The array forms on AVX2: four lanes.  Compiled with -mavx2 (see
// CMakeLists.txt); the library runs it only where the processor has it.
#include "geodesy/array.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "geodesy/array_kernels.h"

namespace kavu::geodesy {
namespace {

struct Avx2 {
    static constexpr int W = 4;
    static constexpr int kChains = 4;  // independent vectors side by side in ctogd
    using D = __m256d;
    using M = __m256d;  // all ones in a lane where true
    static D set(double a) { return _mm256_set1_pd(a); }
    static D load(const double *p) { return _mm256_load_pd(p); }
    static void store(double *p, D a) { _mm256_store_pd(p, a); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D div(D a, D b) { return _mm256_div_pd(a, b); }
    static D sqrt(D a) { return _mm256_sqrt_pd(a); }
    static D neg(D a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static D abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static M gt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M ge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static D select(M m, D yes, D no) { return _mm256_blendv_pd(no, yes, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
};

}  // namespace

ArrayKernels avx2_kernels() noexcept { return kernels_of<Avx2>("avx2"); }

}  // namespace kavu::geodesy

#else

namespace kavu::geodesy {
// Not built for this target: never supported.
ArrayKernels avx2_kernels() noexcept { return {"avx2", false, nullptr, nullptr, nullptr, nullptr}; }
}  // namespace kavu::geodesy

#endif
