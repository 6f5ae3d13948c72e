#include "calibration/kernel.h"

#include <cstddef>
#include <cstdint>

#include "calibration/model.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KAVU_X86_KERNELS 1
#include "common/intrinsics.h"
#endif

namespace kavu {
namespace {

constexpr float kCountCeiling = 1023.0f;

// One subtraction, one clamp, one multiplication, all in single precision:
// the model's rule.
inline float calibrate_one(int16_t count, float dark, float gain) { return calibrate_count(count, dark, gain); }

using RowFn = RowKernelFn;

// Several rows with one row kernel, row after row.
template <RowFn Row>
void rows_each(const int16_t *counts, float *out, int32_t npix, int32_t nrows, const float *dark, const float *gain) {
    for (int32_t r = 0; r < nrows; ++r) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * npix;
        Row(counts + at, out + at, npix, dark[r], gain[r]);
    }
}

#if KAVU_X86_KERNELS
// The vector kernels do exactly the scalar operations lane by lane.  The
// clamp maps onto the x86 max/min instructions with the constant as the
// first operand: max(0, x) is "0 > x ? 0 : x" and min(1023, x) is
// "1023 < x ? 1023 : x", each returning x itself when x is not-a-number,
// which is the scalar rule above.  Integer to float conversion of a 16-bit
// count is exact; subtraction and multiplication are IEEE single precision
// under the same rounding mode in both paths.  Since every position's value
// depends on its own count only, the AVX2 kernel does a row's last partial
// vector by recomputing the final full vector, overlap included.

// With AVX-512BW the row is done in aligned steps: rows of a scan line
// start at arbitrary 4-byte offsets, and a 64-byte store that straddles two
// cache lines costs about twice an aligned one, which dominates a row held
// in cache.  A masked first step brings out to a 64-byte boundary, the main
// loop stores aligned, and a masked last step takes the remainder.  Masked
// lanes are neither loaded nor stored, so nothing outside the row is touched.
#define KAVU_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// The step on 16 counts, before the store.
KAVU_AVX512 inline __m512 step_avx512(__m256i c, __m512 vdark, __m512 vgain) {
    __m512 x = _mm512_sub_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(c)), vdark);
    x = _mm512_min_ps(_mm512_set1_ps(kCountCeiling), _mm512_max_ps(_mm512_setzero_ps(), x));
    return _mm512_mul_ps(x, vgain);
}

// Up to 16 positions, those of the mask, at any alignment.
KAVU_AVX512 inline void masked_block_avx512(const int16_t *counts, float *out, __mmask16 mask, __m512 vdark,
                                            __m512 vgain) {
    _mm512_mask_storeu_ps(out, mask, step_avx512(_mm256_maskz_loadu_epi16(mask, counts), vdark, vgain));
}

// 16 positions with out on a 64-byte boundary.
KAVU_AVX512 inline void aligned_block_avx512(const int16_t *counts, float *out, __m512 vdark, __m512 vgain) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts));
    _mm512_store_ps(out, step_avx512(c, vdark, vgain));
}

KAVU_AVX512 void row_avx512(const int16_t *counts, float *out, int32_t n, float dark, float gain) {
    const __m512 vdark = _mm512_set1_ps(dark);
    const __m512 vgain = _mm512_set1_ps(gain);
    // Floats up to the next 64-byte boundary of out.
    int32_t head = static_cast<int32_t>(((64 - (reinterpret_cast<uintptr_t>(out) & 63)) & 63) / 4);
    if (head > n) head = n;
    int32_t j = 0;
    if (head > 0) {
        masked_block_avx512(counts, out, static_cast<__mmask16>((1u << head) - 1), vdark, vgain);
        j = head;
    }
    for (; j + 32 <= n; j += 32) {
        aligned_block_avx512(counts + j, out + j, vdark, vgain);
        aligned_block_avx512(counts + j + 16, out + j + 16, vdark, vgain);
    }
    for (; j + 16 <= n; j += 16) aligned_block_avx512(counts + j, out + j, vdark, vgain);
    if (j < n) masked_block_avx512(counts + j, out + j, static_cast<__mmask16>((1u << (n - j)) - 1), vdark, vgain);
}
#undef KAVU_AVX512

// The AVX2 kernel, tuned on a processor without AVX-512 (AMD Zen 3) for a
// scan line held in cache:
//  - The subtraction runs on the multiply pipes.  There float additions,
//    conversions and min/max share two of the four vector pipes, and
//    multiplications and fused multiply-adds use the other two, so a plain
//    subtraction would queue behind the conversion and the clamp.  The count
//    times 1 less the dark, as one fused multiply-add, is exactly the rounded
//    difference: the product is the count itself and the fused operation
//    rounds once (infinite darks included).  Rows with a not-a-number dark
//    take the plain subtraction, so that which not-a-number comes out never
//    depends on how a processor carries one through a fused operation with a
//    negated operand.
//  - Stores fall on 32-byte boundaries.  Rows start at arbitrary 4-byte
//    offsets (every other row of a 1044-pixel line half-way into a 32-byte
//    block), and a store that straddles two cache lines costs about two: the
//    first vector is stored where the data start, the following ones from
//    the next boundary of out, recomputing the overlap.
//  - The counts are loaded and converted a group of four vectors ahead of
//    the rest of the step (line_avx2 below).
//  - The rows of a scan line are done as one run, so the start, the
//    alignment step and the end vector come once per line.
// GCC keeps the fused form; a compiler may turn it back into the plain
// subtraction, which gives the same bits.
#define KAVU_AVX2 __attribute__((target("avx2,fma")))

// Eight counts as floats.
KAVU_AVX2 inline __m256 convert_avx2(const int16_t *counts) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts));
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(c));
}

// The rest of the step on eight converted counts, before the store.
template <bool kFused>
KAVU_AVX2 inline __m256 finish_avx2(__m256 v, __m256 vdark, __m256 vgain) {
    __m256 x = kFused ? _mm256_fmsub_ps(v, _mm256_set1_ps(1.0f), vdark) : _mm256_sub_ps(v, vdark);
    x = _mm256_min_ps(_mm256_set1_ps(kCountCeiling), _mm256_max_ps(_mm256_setzero_ps(), x));
    return _mm256_mul_ps(x, vgain);
}

template <bool kFused>
KAVU_AVX2 inline void block_avx2(const int16_t *counts, float *out, __m256 vdark, __m256 vgain) {
    _mm256_storeu_ps(out, finish_avx2<kFused>(convert_avx2(counts), vdark, vgain));
}

// Lane masks for the vector across a row boundary: the eight entries from
// kLaneSelect + 8 - k select lanes k to 7.
alignas(64) constexpr int32_t kLaneSelect[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};

// The rows as one run of npix * nrows positions (npix >= 8, nrows >= 1).
// The vector that crosses from row r into row r + 1 takes each lane's dark
// and gain from its own row (a blend of the two rows' constants), so every
// position gets its own row's arithmetic.  Within a row, four vectors go at
// a time, their counts loaded and converted one group ahead: the conversion
// is the same for every row, and issued early it leaves the rest of the step
// less to wait for while the next counts come from the cache.
template <bool kFused>
KAVU_AVX2 void line_avx2(const int16_t *counts, float *out, int32_t npix, int32_t nrows, const float *dark,
                         const float *gain) {
    const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(npix) * nrows;
    __m256 vdark = _mm256_set1_ps(dark[0]);
    __m256 vgain = _mm256_set1_ps(gain[0]);
    block_avx2<kFused>(counts, out, vdark, vgain);
    // The first position whose output starts a 32-byte block, 1 to 8 floats
    // in.  The stores stay unaligned instructions (out need not even be
    // 4-byte aligned); from here on they fall on block boundaries when it is.
    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(((32 - (reinterpret_cast<uintptr_t>(out) & 31)) & 31) / 4);
    if (j == 0) j = 8;
    std::ptrdiff_t end = npix;  // the end of row r
    for (int32_t r = 0;; ++r) {
        if (j + 32 <= end) {
            __m256 v0 = convert_avx2(counts + j), v1 = convert_avx2(counts + j + 8);
            __m256 v2 = convert_avx2(counts + j + 16), v3 = convert_avx2(counts + j + 24);
            for (; j + 64 <= end; j += 32) {
                const __m256 w0 = convert_avx2(counts + j + 32), w1 = convert_avx2(counts + j + 40);
                const __m256 w2 = convert_avx2(counts + j + 48), w3 = convert_avx2(counts + j + 56);
                _mm256_storeu_ps(out + j, finish_avx2<kFused>(v0, vdark, vgain));
                _mm256_storeu_ps(out + j + 8, finish_avx2<kFused>(v1, vdark, vgain));
                _mm256_storeu_ps(out + j + 16, finish_avx2<kFused>(v2, vdark, vgain));
                _mm256_storeu_ps(out + j + 24, finish_avx2<kFused>(v3, vdark, vgain));
                v0 = w0;
                v1 = w1;
                v2 = w2;
                v3 = w3;
            }
            _mm256_storeu_ps(out + j, finish_avx2<kFused>(v0, vdark, vgain));
            _mm256_storeu_ps(out + j + 8, finish_avx2<kFused>(v1, vdark, vgain));
            _mm256_storeu_ps(out + j + 16, finish_avx2<kFused>(v2, vdark, vgain));
            _mm256_storeu_ps(out + j + 24, finish_avx2<kFused>(v3, vdark, vgain));
            j += 32;
        }
        for (; j + 8 <= end; j += 8) block_avx2<kFused>(counts + j, out + j, vdark, vgain);
        if (r + 1 == nrows) break;
        const __m256 next_dark = _mm256_set1_ps(dark[r + 1]);
        const __m256 next_gain = _mm256_set1_ps(gain[r + 1]);
        if (j < end) {
            // Lanes end - j to 7 lie in row r + 1, which is at least 8 long.
            const __m256 next =
                _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLaneSelect + 8 - (end - j))));
            block_avx2<kFused>(counts + j, out + j, _mm256_blendv_ps(vdark, next_dark, next),
                               _mm256_blendv_ps(vgain, next_gain, next));
            j += 8;
        }
        vdark = next_dark;
        vgain = next_gain;
        end += npix;
    }
    // The last full vector again ends the line.
    if (j < total) block_avx2<kFused>(counts + total - 8, out + total - 8, vdark, vgain);
}

KAVU_AVX2 void rows_avx2(const int16_t *counts, float *out, int32_t npix, int32_t nrows, const float *dark,
                         const float *gain) {
    if (nrows <= 0 || npix <= 0) return;
    if (npix < 8) {
        for (int32_t r = 0; r < nrows; ++r)
            for (int32_t j = 0; j < npix; ++j) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * npix + j;
                out[at] = calibrate_one(counts[at], dark[r], gain[r]);
            }
        return;
    }
    bool any_nan = false;
    for (int32_t r = 0; r < nrows; ++r) any_nan |= dark[r] != dark[r];
    if (any_nan)
        line_avx2<false>(counts, out, npix, nrows, dark, gain);
    else
        line_avx2<true>(counts, out, npix, nrows, dark, gain);
}

KAVU_AVX2 void row_avx2(const int16_t *counts, float *out, int32_t n, float dark, float gain) {
    rows_avx2(counts, out, n, 1, &dark, &gain);
}
#undef KAVU_AVX2

// SSE2 is part of every x86-64 processor.
void row_sse2(const int16_t *counts, float *out, int32_t n, float dark, float gain) {
    const __m128 vdark = _mm_set1_ps(dark);
    const __m128 vgain = _mm_set1_ps(gain);
    const __m128 zero = _mm_setzero_ps();
    const __m128 ceiling = _mm_set1_ps(kCountCeiling);
    int32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + j));
        // Sign-extend the eight counts to 32 bits: interleave each with its
        // copy and shift arithmetically.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16);
        __m128 x0 = _mm_sub_ps(_mm_cvtepi32_ps(lo), vdark);
        __m128 x1 = _mm_sub_ps(_mm_cvtepi32_ps(hi), vdark);
        x0 = _mm_min_ps(ceiling, _mm_max_ps(zero, x0));
        x1 = _mm_min_ps(ceiling, _mm_max_ps(zero, x1));
        _mm_storeu_ps(out + j, _mm_mul_ps(x0, vgain));
        _mm_storeu_ps(out + j + 4, _mm_mul_ps(x1, vgain));
    }
    for (; j < n; ++j) out[j] = calibrate_one(counts[j], dark, gain);
}

RowKernel kernel_at(int index) {
    __builtin_cpu_init();
    switch (index) {
        case 0:
            return {"avx512", row_avx512, rows_each<row_avx512>,
                    __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                        __builtin_cpu_supports("avx512vl") != 0};
        case 1:
            return {"avx2", row_avx2, rows_avx2,
                    __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0};
        default: return {"sse2", row_sse2, rows_each<row_sse2>, true};
    }
}
constexpr int kKernels = 3;
#else
void row_portable(const int16_t *counts, float *out, int32_t n, float dark, float gain) {
    for (int32_t j = 0; j < n; ++j) out[j] = calibrate_one(counts[j], dark, gain);
}

RowKernel kernel_at(int) { return {"portable", row_portable, rows_each<row_portable>, true}; }
constexpr int kKernels = 1;
#endif

RowKernel pick_kernel() {
    for (int i = 0; i < kKernels; ++i)
        if (const RowKernel k = kernel_at(i); k.supported) return k;
    return kernel_at(kKernels - 1);
}

}  // namespace

int row_kernel_count() noexcept { return kKernels; }

RowKernel row_kernel(int index) noexcept { return kernel_at(index < 0 ? 0 : index >= kKernels ? kKernels - 1 : index); }

RowKernelFn best_row_kernel() noexcept {
    // Chosen once for the processor the process runs on.
    static const RowFn kernel = pick_kernel().fn;
    return kernel;
}

RowsKernelFn best_rows_kernel() noexcept {
    static const RowsKernelFn kernel = pick_kernel().rows;
    return kernel;
}

void calibrate_row(const int16_t *counts, float *out, int32_t n, float dark, float gain) noexcept {
    best_row_kernel()(counts, out, n, dark, gain);
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize")))
#endif
void calibrate_row_scalar(const int16_t *counts, float *out, int32_t n, float dark,
                          float gain) noexcept {
#if defined(__clang__)
#pragma clang loop vectorize(disable) interleave(disable)
#endif
    for (int32_t j = 0; j < n; ++j) out[j] = calibrate_one(counts[j], dark, gain);
}

}  // namespace kavu
