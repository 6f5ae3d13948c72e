// The array forms on AVX-512: eight lanes.  Compiled with -mavx512f (see
// CMakeLists.txt); the library runs it only where the processor has it.
#include "geodesy/array.h"

#if defined(__AVX512F__)
#include "common/intrinsics.h"

#include "geodesy/array_kernels.h"

namespace kavu::geodesy {
namespace {

struct Avx512 {
    static constexpr int W = 8;
    static constexpr int kChains = 2;  // independent vectors side by side in ctogd
    using D = __m512d;
    using M = __mmask8;
    static D set(double a) { return _mm512_set1_pd(a); }
    static D load(const double *p) { return _mm512_load_pd(p); }
    static void store(double *p, D a) { _mm512_store_pd(p, a); }
    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D div(D a, D b) { return _mm512_div_pd(a, b); }
    // The zero-masked form with every lane selected: the same square roots,
    // and no undefined pass-through operand, which GCC 12 takes for an
    // uninitialised value where the call is inlined deep enough.
    static D sqrt(D a) { return _mm512_maskz_sqrt_pd(static_cast<__mmask8>(0xff), a); }
    static D neg(D a) {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
    }
    static D abs(D a) {
        return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MAX)));
    }
    static M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static D select(M m, D yes, D no) { return _mm512_mask_blend_pd(m, no, yes); }
    static unsigned bits(M m) { return m; }
};

}  // namespace

ArrayKernels avx512_kernels() noexcept { return kernels_of<Avx512>("avx512"); }

}  // namespace kavu::geodesy

#else

namespace kavu::geodesy {
// Not built for this target: never supported.
ArrayKernels avx512_kernels() noexcept { return {"avx512", false, nullptr, nullptr, nullptr, nullptr}; }
}  // namespace kavu::geodesy

#endif
