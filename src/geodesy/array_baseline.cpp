// The array forms on the baseline instruction set: SSE2, two lanes, on
// x86-64 (where every processor has it); elsewhere one lane of plain
// scalar arithmetic, which is the scalar functions' code arranged as the
// vector kernels are.
#include "geodesy/array.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#else
#include <math.h>
#endif

#include "geodesy/array_kernels.h"

namespace kavu::geodesy {
namespace {

#if defined(__SSE2__)
struct Baseline {
    static constexpr int W = 2;
    static constexpr int kChains = 4;  // independent vectors side by side in ctogd
    static constexpr const char *kName = "sse2";
    using D = __m128d;
    using M = __m128d;  // all ones in a lane where true
    static D set(double a) { return _mm_set1_pd(a); }
    static D load(const double *p) { return _mm_load_pd(p); }
    static void store(double *p, D a) { _mm_store_pd(p, a); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D div(D a, D b) { return _mm_div_pd(a, b); }
    static D sqrt(D a) { return _mm_sqrt_pd(a); }
    static D neg(D a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
    static D abs(D a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    // cmpgt/cmplt are the ordered predicates: false on NaN.
    static M gt(D a, D b) { return _mm_cmpgt_pd(a, b); }
    static M lt(D a, D b) { return _mm_cmplt_pd(a, b); }
    static M ge(D a, D b) { return _mm_cmpge_pd(a, b); }
    static D select(M m, D yes, D no) { return _mm_or_pd(_mm_and_pd(m, yes), _mm_andnot_pd(m, no)); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
};
#else
struct Baseline {
    static constexpr int W = 1;
    static constexpr int kChains = 4;
    static constexpr const char *kName = "portable";
    using D = double;
    using M = bool;
    static D set(double a) { return a; }
    static D load(const double *p) { return *p; }
    static void store(double *p, D a) { *p = a; }
    static D add(D a, D b) { return a + b; }
    static D sub(D a, D b) { return a - b; }
    static D mul(D a, D b) { return a * b; }
    static D div(D a, D b) { return a / b; }
    static D sqrt(D a) { return ::sqrt(a); }
    static D neg(D a) { return -a; }
    static D abs(D a) { return ::fabs(a); }
    static M gt(D a, D b) { return a > b; }
    static M lt(D a, D b) { return a < b; }
    static M ge(D a, D b) { return a >= b; }
    static D select(M m, D yes, D no) { return m ? yes : no; }
    static unsigned bits(M m) { return m ? 1u : 0u; }
};
#endif

}  // namespace

ArrayKernels baseline_kernels() noexcept { return kernels_of<Baseline>(Baseline::kName); }

}  // namespace kavu::geodesy
