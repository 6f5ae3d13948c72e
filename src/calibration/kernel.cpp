#include "calibration/kernel.h"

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
KAVU_AVX512 inline void masked_block_avx512(const int16_t *counts, float *out, __mmask16 mask,
                                            __m512 vdark, __m512 vgain) {
    _mm512_mask_storeu_ps(out, mask, step_avx512(_mm256_maskz_loadu_epi16(mask, counts), vdark, vgain));
}

// 16 positions with out on a 64-byte boundary.
KAVU_AVX512 inline void aligned_block_avx512(const int16_t *counts, float *out, __m512 vdark,
                                             __m512 vgain) {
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
    if (j < n)
        masked_block_avx512(counts + j, out + j, static_cast<__mmask16>((1u << (n - j)) - 1), vdark,
                            vgain);
}
#undef KAVU_AVX512

__attribute__((target("avx2"))) inline void block_avx2(const int16_t *counts, float *out, __m256 vdark,
                                                      __m256 vgain) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts));
    __m256 x = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(c)), vdark);
    x = _mm256_min_ps(_mm256_set1_ps(kCountCeiling), _mm256_max_ps(_mm256_setzero_ps(), x));
    _mm256_storeu_ps(out, _mm256_mul_ps(x, vgain));
}

__attribute__((target("avx2"))) void row_avx2(const int16_t *counts, float *out, int32_t n,
                                              float dark, float gain) {
    const __m256 vdark = _mm256_set1_ps(dark);
    const __m256 vgain = _mm256_set1_ps(gain);
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        block_avx2(counts + j, out + j, vdark, vgain);
        block_avx2(counts + j + 8, out + j + 8, vdark, vgain);
    }
    for (; j + 8 <= n; j += 8) block_avx2(counts + j, out + j, vdark, vgain);
    if (j < n && n >= 8)
        block_avx2(counts + n - 8, out + n - 8, vdark, vgain);
    else
        for (; j < n; ++j) out[j] = calibrate_one(counts[j], dark, gain);
}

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
            return {"avx512", row_avx512,
                    __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                        __builtin_cpu_supports("avx512vl") != 0};
        case 1: return {"avx2", row_avx2, __builtin_cpu_supports("avx2") != 0};
        default: return {"sse2", row_sse2, true};
    }
}
constexpr int kKernels = 3;
#else
void row_portable(const int16_t *counts, float *out, int32_t n, float dark, float gain) {
    for (int32_t j = 0; j < n; ++j) out[j] = calibrate_one(counts[j], dark, gain);
}

RowKernel kernel_at(int) { return {"portable", row_portable, true}; }
constexpr int kKernels = 1;
#endif

RowFn pick_row_kernel() {
    for (int i = 0; i < kKernels; ++i)
        if (const RowKernel k = kernel_at(i); k.supported) return k.fn;
    return kernel_at(kKernels - 1).fn;
}

}  // namespace

int row_kernel_count() noexcept { return kKernels; }

RowKernel row_kernel(int index) noexcept {
    return kernel_at(index < 0 ? 0 : index >= kKernels ? kKernels - 1 : index);
}

RowKernelFn best_row_kernel() noexcept {
    // Chosen once for the processor the process runs on.
    static const RowFn kernel = pick_row_kernel();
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
