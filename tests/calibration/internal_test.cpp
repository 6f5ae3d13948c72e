// Internal seams of the calibration: scratch exhaustion in the entry
// selection, the vector kernel against the scalar arithmetic, day numbers.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "cal_fixture.h"
#include "calendar/day_number.h"
#include "calibration/kernel.h"
#include "calibration/scratch.h"
#include "kavu.h"

namespace {

using namespace caltest;

// ---- scratch exhaustion ----

int g_calls = 0;
int g_fail_at = 0;  // 1-based call that fails; 0: none

void *failing_alloc(std::size_t bytes) {
    ++g_calls;
    return g_calls == g_fail_at ? nullptr : std::malloc(bytes);
}

// Installs failing_alloc for one scope and restores the previous allocator.
class AllocatorScope {
  public:
    explicit AllocatorScope(int fail_at) : previous_(kavu::set_scratch_allocator(failing_alloc)) {
        g_calls = 0;
        g_fail_at = fail_at;
    }
    ~AllocatorScope() { kavu::set_scratch_allocator(previous_); }

  private:
    kavu::ScratchAllocFn previous_;
};

TEST(ScratchExhaustion, EveryFailingAllocationGivesMinusFourAndReleasesAll) {
    TempFile file("caltime");
    write_or_fail(file.path(), distinct_entries(4));
    // Each of the selection's arrays in turn cannot be obtained.  What was
    // obtained before is released (the sanitizer build's leak check fails
    // otherwise) and CalTime is detached (the file would not close).
    for (int fail_at = 1;; ++fail_at) {
        SCOPED_TRACE(fail_at);
        OpenHdf hdf(file.path());
        ASSERT_TRUE(hdf.ok());
        int16_t y = -1, d = -1;
        int32_t m = -1;
        int32_t result = 0;
        int calls = 0;
        {
            AllocatorScope scope(fail_at);
            result = get_index_kavu(hdf.id(), 2003, 100, 100, 0, &y, &d, &m);
            calls = g_calls;
        }
        EXPECT_TRUE(hdf.close());
        if (calls < fail_at) {
            // All arrays were obtained: the selection ran normally.
            EXPECT_EQ(result, 3);
            EXPECT_EQ(y, 2003);
            EXPECT_GE(fail_at, 2) << "the selection must take its arrays from scratch_alloc";
            break;
        }
        EXPECT_EQ(result, KAVU_CAL_NO_MEMORY);
        EXPECT_EQ(y, -1);
        EXPECT_EQ(d, -1);
        EXPECT_EQ(m, -1);
    }
}

TEST(ScratchExhaustion, PropagatesThroughTheLoadAndTheCalibration) {
    TempFile file("cal");
    write_or_fail(file.path(), distinct_entries(2));
    std::vector<int16_t> counts(8, 100);
    std::vector<float> out(8, -1.0f);
    {
        AllocatorScope scope(1);
        EXPECT_EQ(calibrate_l1a_kavu(file.c_str(), 2001, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, counts.data(), out.data()),
                  KAVU_CAL_NO_MEMORY);
    }
    for (float v : out) EXPECT_EQ(v, -1.0f);
    // The failed load is retried once memory is back.
    EXPECT_EQ(calibrate_l1a_kavu(file.c_str(), 2001, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, counts.data(), out.data()), 0);
    EXPECT_NE(out[0], -1.0f);
}

TEST(ScratchAllocator, NullRestoresTheDefault) {
    const kavu::ScratchAllocFn original = kavu::set_scratch_allocator(failing_alloc);
    EXPECT_EQ(kavu::set_scratch_allocator(original), failing_alloc);
    void *p = kavu::scratch_alloc(16);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

// ---- vector kernel against the scalar arithmetic ----

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(CalibrationKernel, VectorAndScalarGiveTheSameBitsForEveryCount) {
    std::vector<int16_t> counts;
    for (int c = -32768; c <= 32767; ++c) counts.push_back(static_cast<int16_t>(c));
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float other_nan = std::bit_cast<float>(0x7fc12345u);
    struct Params {
        float dark, gain;
    };
    const Params params[] = {
        {0.0f, 1.0f},
        {40.37f, 0.3183f},
        {-5.5f, -2.0f},
        {20.0f, 0.0f},
        {20.0f, -0.0f},
        {1023.5f, 1.0f},
        {-40000.0f, 1.0f},
        {40000.0f, 1.0f},
        {1e-45f, 3e38f},
        {20.0f, 1e-40f},
        {0.1f, 1.0f / 3.0f},
        {-0.0f, 7.0f},
        {nan, 1.0f},
        {inf, 1.0f},
        {-inf, 1.0f},
        {20.0f, inf},
        {20.0f, -inf},
        {20.0f, nan},
        {nan, other_nan},
        {other_nan, nan},
        {std::numeric_limits<float>::max(), 2.0f},
        {std::numeric_limits<float>::denorm_min(), 1e30f},
    };
    std::vector<float> vec(counts.size()), ref(counts.size());
    const int32_t n = static_cast<int32_t>(counts.size());
    int tested = 0;
    for (int k = 0; k < kavu::row_kernel_count(); ++k) {
        const kavu::RowKernel kernel = kavu::row_kernel(k);
        if (!kernel.supported) continue;  // this processor cannot run it
        ++tested;
        for (const Params &p : params) {
            SCOPED_TRACE(testing::Message() << kernel.name << " " << p.dark << " " << p.gain);
            kernel.fn(counts.data(), vec.data(), n, p.dark, p.gain);
            kavu::calibrate_row_scalar(counts.data(), ref.data(), n, p.dark, p.gain);
            // When both the dark count and the gain are not-a-number, IEEE
            // arithmetic leaves open which operand's payload the product
            // carries (and compilers order the operands of a multiplication
            // freely), so only not-a-number itself is required; every other
            // case must match to the bit.
            const bool both_nan = std::isnan(p.dark) && std::isnan(p.gain);
            for (std::size_t i = 0; i < counts.size(); ++i) {
                if (both_nan) {
                    ASSERT_TRUE(std::isnan(vec[i]) && std::isnan(ref[i])) << "count " << counts[i];
                    continue;
                }
                ASSERT_EQ(bits(vec[i]), bits(ref[i])) << "count " << counts[i];
            }
        }
    }
    EXPECT_GE(tested, 1);
    // The dispatching entry point runs one of them.
    kavu::calibrate_row(counts.data(), vec.data(), n, 40.37f, 0.3183f);
    kavu::calibrate_row_scalar(counts.data(), ref.data(), n, 40.37f, 0.3183f);
    EXPECT_EQ(std::memcmp(vec.data(), ref.data(), vec.size() * sizeof(float)), 0);
}

TEST(CalibrationKernel, EveryLengthAndOffsetStaysInsideTheRow) {
    // Lengths around the vector widths, at unaligned starts: the same bits as
    // the scalar path, and nothing written before or after the row.
    std::vector<int16_t> counts(128);
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<int16_t>(i * 37 % 1200 - 100);
    for (int k = 0; k < kavu::row_kernel_count(); ++k) {
        const kavu::RowKernel kernel = kavu::row_kernel(k);
        if (!kernel.supported) continue;
        // Offsets up to 16 floats reach every 64-byte alignment of the row.
        for (int offset = 0; offset <= 16; ++offset)
            for (int n = 0; n <= 70; ++n) {
                SCOPED_TRACE(testing::Message() << kernel.name << " " << offset << " " << n);
                std::vector<float> vec(counts.size() + 24, -9.0f), ref(counts.size() + 24, -9.0f);
                kernel.fn(counts.data() + offset, vec.data() + offset, n, 33.3f, 0.77f);
                kavu::calibrate_row_scalar(counts.data() + offset, ref.data() + offset, n, 33.3f, 0.77f);
                for (std::size_t i = 0; i < vec.size(); ++i) {
                    ASSERT_EQ(bits(vec[i]), bits(ref[i])) << i;
                    const bool inside =
                        i >= static_cast<std::size_t>(offset) && i < static_cast<std::size_t>(offset + n);
                    if (!inside) {
                        ASSERT_EQ(vec[i], -9.0f) << i;
                    }
                }
            }
    }
}

TEST(CalibrationKernel, ScalarStepIsTheDocumentedArithmetic) {
    const int16_t counts[] = {40, 39, 41, 1063, 1064, 2040, -32768, 32767};
    float out[8];
    kavu::calibrate_row_scalar(counts, out, 8, 40.0f, 0.5f);
    const float want[] = {0.0f, 0.0f, 0.5f, 511.5f, 511.5f, 511.5f, 0.0f, 511.5f};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
    kavu::calibrate_row_scalar(counts, out, 1, std::numeric_limits<float>::quiet_NaN(), 0.5f);
    EXPECT_TRUE(std::isnan(out[0]));
}

TEST(CalibrationKernel, EveryNotANumberDarkGivesTheScalarBits) {
    // A not-a-number dark count makes every position not-a-number; which one
    // (sign, payload, quieted signalling bit) the vector kernels must give as
    // the scalar subtraction does, whatever instruction they subtract with.
    std::vector<int16_t> counts;
    for (int c = -32768; c <= 32767; c += 7) counts.push_back(static_cast<int16_t>(c));
    counts.push_back(32767);
    const uint32_t darks[] = {0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffd54321u, 0x7f800001u, 0xff812345u};
    const float gains[] = {1.0f, -0.5f, 0.0f};
    std::vector<float> vec(counts.size()), ref(counts.size());
    const int32_t n = static_cast<int32_t>(counts.size());
    for (int k = 0; k < kavu::row_kernel_count(); ++k) {
        const kavu::RowKernel kernel = kavu::row_kernel(k);
        if (!kernel.supported) continue;
        for (const uint32_t d : darks)
            for (const float g : gains) {
                SCOPED_TRACE(testing::Message() << kernel.name << " dark 0x" << std::hex << d << " gain " << g);
                const float dark = std::bit_cast<float>(d);
                kernel.fn(counts.data(), vec.data(), n, dark, g);
                kavu::calibrate_row_scalar(counts.data(), ref.data(), n, dark, g);
                for (std::size_t i = 0; i < counts.size(); ++i)
                    ASSERT_EQ(bits(vec[i]), bits(ref[i])) << "count " << counts[i];
            }
    }
}

TEST(CalibrationKernel, RowsOfALineGiveEachRowsScalarBits) {
    // The several-row form of each kernel, as a scan line uses it: rows one
    // after another, each with its own dark count and gain, against the
    // scalar arithmetic row by row.  Row lengths around the vector widths and
    // a scan line's 1044, every alignment of the output within 32 bytes, the
    // counts at an alignment of their own, and dark counts that are fractional,
    // integral, infinite or not-a-number (one such row changes how the whole
    // line subtracts).  Counts cover the clamp's edges: below and at the dark
    // count, just above it, at and around dark + 1023, saturated, and the
    // 16-bit extremes.  Nothing outside the rows may be written.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Line {
        float dark[8], gain[8];
    };
    const Line lines[] = {
        {{18.25f, 19.5f, 20.75f, 22.0f, 23.25f, 24.5f, 25.75f, 27.0f},
         {1.1f, 2.1f, 3.1f, 4.1f, 5.1f, 6.1f, 7.1f, 8.1f}},
        {{40.37f, 0.0f, -5.5f, 1023.5f, 1e-45f, -0.0f, 0.1f, 40000.0f},
         {0.3183f, -2.0f, 0.0f, -0.0f, 1e-40f, 3e38f, 1.0f / 3.0f, 7.0f}},
        {{20.0f, inf, -inf, 33.3f, 33.3f, 33.3f, 33.3f, 33.3f}, {1.0f, 1.0f, 1.0f, inf, -inf, nan, 0.77f, 0.77f}},
        {{33.3f, 33.3f, nan, 33.3f, 12.0f, 12.0f, std::bit_cast<float>(0xffc12345u), 12.0f},
         {0.77f, 0.5f, 0.77f, 2.0f, 0.77f, 0.77f, 0.77f, 0.25f}},
    };
    const int32_t lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 71, 72, 73, 130, 1044};
    const int32_t row_counts[] = {1, 2, 3, 8};
    constexpr int kGuard = 16;

    // Counts that walk through the edges of each line's rows, then a
    // repeatable scatter over the 16-bit range.
    std::vector<int16_t> pool;
    for (const Line &line : lines)
        for (float d : line.dark) {
            if (!std::isfinite(d) || std::fabs(d) > 30000.0f) continue;
            const int base = static_cast<int>(std::floor(d));
            for (int c : {base - 1, base, base + 1, base + 2, base + 1022, base + 1023, base + 1024, base + 1025})
                pool.push_back(static_cast<int16_t>(c));
        }
    for (int c : {-32768, -1, 0, 1, 1023, 1024, 1040, 2047, 32767}) pool.push_back(static_cast<int16_t>(c));
    uint32_t x = 12345;
    while (pool.size() < 8 * 1044 + 64) {
        x = x * 1103515245u + 12345u;
        pool.push_back(static_cast<int16_t>(x >> 16));
    }

    int tested = 0;
    for (int k = 0; k < kavu::row_kernel_count(); ++k) {
        const kavu::RowKernel kernel = kavu::row_kernel(k);
        if (!kernel.supported) continue;
        ++tested;
        for (const Line &line : lines)
            for (const int32_t npix : lengths)
                for (const int32_t nrows : row_counts)
                    for (int offset = 0; offset <= 8; ++offset) {
                        // The counts sit at an offset of their own, so that
                        // their alignment is not tied to the output's.
                        const int count_offset = (offset * 3) % 8;
                        const std::size_t total = static_cast<std::size_t>(npix) * nrows;
                        std::vector<int16_t> counts(total + 16);
                        for (std::size_t i = 0; i < total; ++i)
                            counts[count_offset + i] = pool[(i * 7 + offset) % pool.size()];
                        std::vector<float> vec(total + 2 * kGuard, -9.0f), ref(vec);
                        kernel.rows(counts.data() + count_offset, vec.data() + kGuard + offset, npix, nrows, line.dark,
                                    line.gain);
                        for (int32_t r = 0; r < nrows; ++r) {
                            const std::size_t at = static_cast<std::size_t>(r) * npix;
                            kavu::calibrate_row_scalar(counts.data() + count_offset + at,
                                                       ref.data() + kGuard + offset + at, npix, line.dark[r],
                                                       line.gain[r]);
                        }
                        for (std::size_t i = 0; i < vec.size(); ++i) {
                            const std::size_t first = kGuard + offset;
                            if (i < first || i >= first + total) {
                                ASSERT_EQ(vec[i], -9.0f) << kernel.name << " npix " << npix << " rows " << nrows
                                                         << " offset " << offset << " at " << i;
                                continue;
                            }
                            const std::size_t pos = i - first;
                            ASSERT_EQ(bits(vec[i]), bits(ref[i]))
                                << kernel.name << " npix " << npix << " rows " << nrows << " offset " << offset
                                << " row " << pos / npix << " pixel " << pos % npix << " count "
                                << counts[count_offset + pos];
                        }
                    }
    }
    EXPECT_GE(tested, 1);
}

// ---- day numbers ----

// Days from 1 January of y0 to 1 January of y1 by counting year lengths.
int64_t days_between_years(int y0, int y1) {
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    int64_t days = 0;
    for (int y = y0; y < y1; ++y) days += leap(y) ? 366 : 365;
    return days;
}

TEST(DayNumber, DifferencesAreTrueDayCountsForEverySixteenBitYear) {
    EXPECT_EQ(kavu::jul2jday(2000, 1), 2451545);  // Julian day number of 2000 January 1
    struct Case {
        int16_t y0, d0, y1, d1;
        int64_t days;
    };
    const Case cases[] = {
        {1999, 365, 2000, 1, 1},
        {2000, 1, 2001, 1, 366},
        {1900, 1, 1901, 1, 365},
        {2000, 60, 2000, 61, 1},
        {1900, 1, 2100, 1, 73049},  // more than a 16-bit window of days
        {2000, 100, 2000, 1, -99},
        {2000, 1, 1999, 1, -365},
        {0, 1, 1, 1, 366},  // year 0 is a Gregorian leap year
        {-1, 1, 0, 1, 365},
        {-30000, 1, 30000, 1, 21914550},
        {-32768, 1, 32767, 1, days_between_years(-32768, 32767)},
        {-32768, -32768, 32767, 32767, days_between_years(-32768, 32767) + 32767 + 32768},
        {32767, 32767, -32768, -32768, -(days_between_years(-32768, 32767) + 32767 + 32768)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y0 << "/" << c.d0 << " -> " << c.y1 << "/" << c.d1);
        EXPECT_EQ(static_cast<int64_t>(kavu::jul2jday(c.y1, c.d1)) - kavu::jul2jday(c.y0, c.d0), c.days);
    }
}

TEST(DayNumber, ConsecutiveYearsJoinWithoutGaps) {
    // 31 December (day 365 or 366) and 1 January of the next year are one
    // day apart for every 16-bit year.
    for (int y = -32768; y < 32767; ++y) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        const int16_t last = leap ? 366 : 365;
        ASSERT_EQ(kavu::jul2jday(static_cast<int16_t>(y + 1), 1) - kavu::jul2jday(static_cast<int16_t>(y), last), 1)
            << y;
    }
}

}  // namespace
