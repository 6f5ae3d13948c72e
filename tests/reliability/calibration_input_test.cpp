// The calibration functions over hostile numbers: data times at the ends of
// their integer types, pixel ranges at the limits with arrays of exactly the
// documented size, temperatures beyond 16 bits, and parameter sets holding
// NaN, infinities, subnormals and signed zeros.  Results must be documented
// codes, failures must write nothing, and the sanitizer build must stay
// silent.
// HDF4 and GoogleTest both define FAIL; the tests use HDF4's.
#define GTEST_DONT_DEFINE_FAIL 1
#include <hdf.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caltable_writer.h"
#include "kavu.h"
#include "reliability_util.h"

namespace {

namespace ct = kavu::caltable;
using reliability::CalOutputs;
using reliability::TempPath;

constexpr float kFInf = std::numeric_limits<float>::infinity();

const std::vector<int16_t> kYears = {INT16_MIN, -1, 0, 1, 1996, 1997, 2000, 2030, 2031, INT16_MAX};
const std::vector<int16_t> kDays = {INT16_MIN, -1, 0, 1, 182, 365, 366, 367, INT16_MAX};
const std::vector<int32_t> kMsecs = {INT32_MIN, -1, 0, 43199999, 43200000, 86400000, INT32_MAX};

void write_or_fail(const std::string &path, const std::vector<ct::Entry> &entries) {
    std::string error;
    ASSERT_TRUE(ct::write_caltable(path, entries, &error)) << error;
}

int32_t calibrate(const char *path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday, int32_t msec,
                  int32_t spix, int32_t npix, int32_t det, int32_t temp, const int16_t *counts, float *out) {
    return calibrate_l1a_kavu(path, syear, sday, smsec, eday, msec, 0, spix, npix, det, 0, 0, temp, counts, out);
}

TEST(CalibrationInput, SelectionOverEveryExtremeDataTime) {
    TempPath file("select");
    const std::vector<ct::Entry> entries = ct::sample_entries();
    write_or_fail(file.str(), entries);
    const int32 id = Hopen(file.c_str(), DFACC_READ, 0);
    ASSERT_GE(id, 0);
    ASSERT_NE(Vinitialize(id), FAIL);
    int calls = 0, found = 0;
    for (int16_t syear : kYears)
        for (int16_t sday : kDays)
            for (int16_t eday : kDays)
                for (int32_t msec : kMsecs) {
                    int16_t y = reliability::kSentinel16, d = reliability::kSentinel16;
                    int32_t m = reliability::kSentinel32;
                    const int32_t r = get_index_kavu(id, syear, sday, eday, msec, &y, &d, &m);
                    ++calls;
                    if (r == -3) {
                        EXPECT_EQ(y, reliability::kSentinel16);
                        EXPECT_EQ(d, reliability::kSentinel16);
                        EXPECT_EQ(m, reliability::kSentinel32);
                        continue;
                    }
                    ASSERT_GE(r, 0) << syear << " " << sday << " " << eday << " " << msec;
                    ASSERT_LT(r, static_cast<int32_t>(entries.size()));
                    const ct::Entry &e = entries[static_cast<std::size_t>(r)];
                    EXPECT_EQ(y, e.syear);
                    EXPECT_EQ(d, e.sday);
                    EXPECT_EQ(m, e.smsec);
                    ++found;
                }
    EXPECT_NE(Vfinish(id), FAIL);
    EXPECT_NE(Hclose(id), FAIL);  // fails if any call left CalTime attached
    EXPECT_GT(found, 0);
    EXPECT_LT(found, calls);
}

// An entry that covers every representable data time: open-ended from the
// smallest start, so every call loads and the elapsed time reaches tens of
// billions of minutes.
ct::Entry everlasting_entry(float value) {
    ct::Entry e;
    e.syear = INT16_MIN;
    e.sday = INT16_MIN;
    e.smsec = INT32_MIN;
    for (int b = 0; b < 8; ++b) {
        e.t_const[b] = value;
        e.t_linear[b] = value;
        e.t_quadratic[b] = value;
        e.mirror[b] = value;
        e.tempcorr[b] = value;
        e.egain[b] = value;
    }
    for (float &v : e.slopes) v = value;
    for (float &v : e.dcs) v = value;
    for (float &v : e.scan_mod) v = value;
    return e;
}

TEST(CalibrationInput, CalibrationOverExtremeTimesAndParameterValues) {
    const float values[] = {std::nanf(""),
                            kFInf,
                            -kFInf,
                            0.0f,
                            -0.0f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            1.0f};
    int lines = 0;
    for (float value : values) {
        TempPath file("extreme");
        write_or_fail(file.str(), {everlasting_entry(value)});
        const int16_t counts[8] = {INT16_MIN, -1, 0, 1, 512, 1023, 1024, INT16_MAX};
        for (int16_t syear : kYears)
            for (int16_t sday : {kDays.front(), static_cast<int16_t>(1), kDays.back()})
                for (int32_t msec : kMsecs) {
                    float out[8];
                    for (float &o : out) o = reliability::sentinel();
                    const int32_t r = calibrate(file.c_str(), syear, sday, msec, sday, msec, 1, 1,
                                                static_cast<int32_t>(msec & 0x3f) % 96, msec, counts, out);
                    ASSERT_EQ(r, 0) << value << " " << syear << " " << sday << " " << msec;
                    for (float o : out) EXPECT_FALSE(reliability::is_sentinel(o));
                    ++lines;
                }
    }
    EXPECT_EQ(lines, 8 * 10 * 3 * 7);
}

TEST(CalibrationInput, TemperatureUsesOnlyItsLow16BitsWhateverTheInt) {
    TempPath file("temp");
    ct::Entry e = everlasting_entry(1.0f);
    for (float &t : e.tempcorr) t = 1e-3f;
    write_or_fail(file.str(), {e});
    const int16_t counts[8] = {100, 200, 300, 400, 500, 600, 700, 800};
    const int32_t temps[] = {INT32_MIN, INT32_MAX, 0x12345678, -65536, 65535, 32768, -32769};
    for (int32_t temp : temps) {
        float wide[8], narrow[8];
        ASSERT_EQ(calibrate(file.c_str(), 2000, 1, 0, 1, 0, 1, 1, 10, temp, counts, wide), 0);
        const int32_t low = static_cast<int16_t>(static_cast<uint32_t>(temp) & 0xffffu);
        ASSERT_EQ(calibrate(file.c_str(), 2000, 1, 0, 1, 0, 1, 1, 10, low, counts, narrow), 0);
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(std::bit_cast<uint32_t>(wide[b]), std::bit_cast<uint32_t>(narrow[b])) << temp;
    }
}

// Pixel ranges at and beyond the limits.  Arrays have exactly the size the
// header documents (8 * npix + spix - 1 values, spix counted as at least
// 1), so the sanitizer build catches any access outside them; the values
// before the first position are never written.
TEST(CalibrationInput, PixelRangesAtTheLimitsStayInsideTheDocumentedArrays) {
    TempPath file("pixels");
    write_or_fail(file.str(), {everlasting_entry(1.0f)});
    const struct {
        int32_t spix, npix, det, expected;
    } cases[] = {
        {INT32_MIN, 3, 0, 0},  {-5, 3, 95, 0},        {0, 1, 47, 0},         {1, 1, 48, 0},
        {32768, 1, 0, 0},      {32769, 1, 0, -5},     {1, 32768, 0, 0},      {1, 32769, 0, -5},
        {2, 32767, 0, 0},      {2, 32768, 0, -5},     {INT32_MAX, 1, 0, -5}, {INT32_MAX, 0, 0, -5},
        {1, INT32_MAX, 0, -5}, {1, -1, 0, -5},        {1, INT32_MIN, 0, -5}, {1, 4, -1, -5},
        {1, 4, 96, -5},        {1, 4, INT32_MIN, -5}, {1, 4, INT32_MAX, -5}, {1, 0, 0, 0},
        {32768, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.spix << " " << c.npix << " " << c.det);
        const int64_t first = c.spix < 1 ? 0 : static_cast<int64_t>(c.spix) - 1;
        // Arrays only as large as a successful call may touch; refused calls
        // get a small array, which they must not reach into.
        const std::size_t size =
            c.expected == 0 ? static_cast<std::size_t>(8 * static_cast<int64_t>(c.npix) + first) : 8;
        std::vector<int16_t> counts(size, 700);
        std::vector<float> out(size, reliability::sentinel());
        const int32_t r =
            calibrate(file.c_str(), 2000, 1, 0, 1, 0, c.spix, c.npix, c.det, 0, counts.data(), out.data());
        ASSERT_EQ(r, c.expected);
        for (std::size_t i = 0; i < size; ++i) {
            const bool documented = r == 0 && c.npix > 0 && static_cast<int64_t>(i) >= first;
            ASSERT_EQ(reliability::is_sentinel(out[i]), !documented) << i;
        }
    }
}

TEST(CalibrationInput, RefusedArgumentsLeaveTheCacheAlone) {
    TempPath file("refused");
    write_or_fail(file.str(), {everlasting_entry(2.0f)});
    const int16_t counts[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    float before[8], after[8];
    ASSERT_EQ(calibrate(file.c_str(), 2001, 5, 7, 5, 7, 1, 1, 3, 0, counts, before), 0);
    // Refused calls with a new granule key: if one of them recorded the key
    // or reloaded, the call below (old key, file gone) could not succeed.
    float scratch[8];
    EXPECT_EQ(calibrate(file.c_str(), 2002, 6, 8, 6, 8, 1, 1, -1, 0, counts, scratch), -5);
    EXPECT_EQ(calibrate(file.c_str(), 2002, 6, 8, 6, 8, 1, -1, 3, 0, counts, scratch), -5);
    EXPECT_EQ(calibrate("/nonexistent/kavu.hdf", 2002, 6, 8, 6, 8, 40000, 1, 3, 0, counts, scratch), -5);
    ASSERT_EQ(std::remove(file.c_str()), 0);
    ASSERT_EQ(calibrate(file.c_str(), 2001, 5, 7, 5, 7, 1, 1, 3, 0, counts, after), 0);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(after[b], before[b]);
}

TEST(CalibrationInput, NullAndOverlongPathsFailCleanly) {
    CalOutputs o;
    const int fds = reliability::open_fd_count();
    EXPECT_EQ(get_cal_kavu(nullptr, 2000, 1, 1, 0, &o.cal_year, &o.cal_day, &o.cal_msec, &o.eoffset, o.egain,
                           o.tempcorr, o.mirror, o.t_const, o.t_linear, o.t_quadratic, o.slopes, o.dcs, o.scan_mod),
              KAVU_CAL_NO_FILE);
    EXPECT_EQ(o.written_prefix(), 0);
    const std::string long_path(70000, 'k');
    EXPECT_EQ(get_cal_kavu(long_path.c_str(), 2000, 1, 1, 0, &o.cal_year, &o.cal_day, &o.cal_msec, &o.eoffset, o.egain,
                           o.tempcorr, o.mirror, o.t_const, o.t_linear, o.t_quadratic, o.slopes, o.dcs, o.scan_mod),
              KAVU_CAL_NO_FILE);
    EXPECT_EQ(o.written_prefix(), 0);
    const int16_t counts[8] = {};
    float out[8];
    for (float &v : out) v = reliability::sentinel();
    EXPECT_EQ(calibrate(nullptr, 2000, 1, 0, 1, 0, 1, 1, 0, 0, counts, out), -1);
    EXPECT_EQ(calibrate(long_path.c_str(), 2000, 1, 0, 1, 0, 1, 1, 0, 0, counts, out), -1);
    for (float v : out) EXPECT_TRUE(reliability::is_sentinel(v));
    EXPECT_EQ(reliability::open_fd_count(), fds);
}

}  // namespace
