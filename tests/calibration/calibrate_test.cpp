// Level-1A count calibration: the divisor table, the element mirror, the
// clamp, the pixel range, the elapsed time, the cache and its key, and the
// refused arguments.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

constexpr float kSentinel = -4444.75f;

// A neutral entry: gain trend 1, mirror 1, no temperature term, slope 1,
// dark count 0; open-ended from 2000 day 1, 0 ms.
ct::Entry neutral_entry() {
    ct::Entry e;
    e.syear = 2000;
    e.sday = 1;
    for (int b = 0; b < 8; ++b) {
        e.t_const[b] = 1.0f;
        e.mirror[b] = 1.0f;
        e.egain[b] = 1.0f;
    }
    for (float &s : e.slopes) s = 1.0f;
    return e;
}

// The calibration's own divisors (single precision).
const float kDivisor[4] = {3.17076f, 3.11499f, 3.0843f, 3.31671f};

float divisor_for(int band, int det) {
    const bool high = det >= 48;
    return band < 5 ? kDivisor[high ? 1 : 0] : kDivisor[high ? 3 : 2];
}

// Band gain for a trend value p (already single) with mirror, tempcorr term
// k and slope, formed as the calibration forms it.
float band_gain(float p, float k, float slope, float divisor) {
    return static_cast<float>(static_cast<double>(p) * (1.0 - static_cast<double>(k)) * static_cast<double>(slope) /
                              static_cast<double>(divisor));
}

struct Call {
    const char *path;
    int16_t syear = 2000, sday = 100;
    int32_t smsec = 0;
    int16_t eday = 100;
    int32_t msec = 0;
    int32_t spix = 1, npix = 4, det = 0, temp = 0;
};

struct Line {
    std::vector<int16_t> counts;
    std::vector<float> out;
    explicit Line(std::size_t n, int16_t fill = 0) : counts(n, fill), out(n, kSentinel) {}
    int32_t run(const Call &c) {
        return calibrate_l1a_kavu(c.path, c.syear, c.sday, c.smsec, c.eday, c.msec, 7, c.spix, c.npix, c.det, 8, 9,
                                  c.temp, counts.data(), out.data());
    }
};

TEST(Calibrate, DivisorByBandAndDetector) {
    TempFile file("neutral");
    write_or_fail(file.path(), std::vector<ct::Entry>{neutral_entry()});
    for (int det : {0, 1, 47, 48, 94, 95}) {
        SCOPED_TRACE(det);
        Line line(8 * 4, 100);
        Call c{file.c_str()};
        c.det = det;
        ASSERT_EQ(line.run(c), 0);
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(line.out[static_cast<std::size_t>(b * 4 + j)],
                          100.0f * band_gain(1.0f, 0.0f, 1.0f, divisor_for(b, det)))
                    << "band " << b;
    }
    // The documented example: band 5 of det 0 is the clamped count / 3.0843.
    Line line(8, 0);
    line.counts[5] = 700;
    Call c{file.c_str()};
    c.npix = 1;
    ASSERT_EQ(line.run(c), 0);
    EXPECT_EQ(line.out[5], 700.0f * static_cast<float>(1.0 / static_cast<double>(3.0843f)));
}

TEST(Calibrate, DetectorUsesElementNinetyFiveMinusDet) {
    TempFile file("elements");
    ct::Entry e = neutral_entry();
    for (int b = 0; b < 8; ++b)
        for (int el = 0; el < 96; ++el) {
            e.dcs[b * 96 + el] = static_cast<float>(b) + static_cast<float>(el) * 0.25f;
            e.slopes[b * 96 + el] = 1.0f + static_cast<float>(el) / 128.0f + static_cast<float>(b) / 8.0f;
        }
    write_or_fail(file.path(), std::vector<ct::Entry>{e});
    for (int det : {0, 30, 47, 48, 95}) {
        SCOPED_TRACE(det);
        Line line(8, 600);
        Call c{file.c_str()};
        c.npix = 1;
        c.det = det;
        ASSERT_EQ(line.run(c), 0);
        const int el = 95 - det;
        for (int b = 0; b < 8; ++b) {
            const float x = 600.0f - e.dcs[b * 96 + el];
            EXPECT_EQ(line.out[static_cast<std::size_t>(b)],
                      x * band_gain(1.0f, 0.0f, e.slopes[b * 96 + el], divisor_for(b, det)))
                << "band " << b;
        }
    }
}

TEST(Calibrate, ClampAtZeroAnd1023) {
    TempFile file("clamp");
    ct::Entry e = neutral_entry();
    for (float &d : e.dcs) d = 40.0f;
    e.dcs[0 * 96 + 95] = 20.5f;  // band 0 of det 0
    write_or_fail(file.path(), std::vector<ct::Entry>{e});
    const int16_t counts[] = {40, 2040, 39, 1063, 1064, -32768, 32767, 20, 21, 1043, 1044};
    const int n = static_cast<int>(std::size(counts));
    Line line(static_cast<std::size_t>(8 * n));
    for (int b = 0; b < 8; ++b)
        for (int j = 0; j < n; ++j) line.counts[static_cast<std::size_t>(b * n + j)] = counts[j];
    Call c{file.c_str()};
    c.npix = n;
    ASSERT_EQ(line.run(c), 0);
    const float g1 = band_gain(1.0f, 0.0f, 1.0f, divisor_for(1, 0));
    const float *band1 = &line.out[static_cast<std::size_t>(n)];
    EXPECT_EQ(band1[0], 0.0f);  // count equal to the dark count
    EXPECT_FALSE(std::signbit(band1[0]));
    EXPECT_EQ(band1[1], 1023.0f * g1);  // 2000 above the dark count
    EXPECT_EQ(band1[2], 0.0f);
    EXPECT_FALSE(std::signbit(band1[2]));
    EXPECT_EQ(band1[3], 1023.0f * g1);
    EXPECT_EQ(band1[4], 1023.0f * g1);
    EXPECT_EQ(band1[5], 0.0f);
    EXPECT_EQ(band1[6], 1023.0f * g1);
    // A fractional dark count: 20 - 20.5 clamps to 0, 1043 - 20.5 is kept,
    // 1044 - 20.5 clamps to 1023.
    const float g0 = band_gain(1.0f, 0.0f, 1.0f, divisor_for(0, 0));
    EXPECT_EQ(line.out[7], 0.0f);
    EXPECT_EQ(line.out[8], 0.5f * g0);
    EXPECT_EQ(line.out[9], 1022.5f * g0);
    EXPECT_EQ(line.out[10], 1023.0f * g0);
}

TEST(Calibrate, PixelRange) {
    TempFile file("pixels");
    write_or_fail(file.path(), std::vector<ct::Entry>{neutral_entry()});
    const int32_t npix = 5;
    auto counts_for = [](std::size_t n) {
        Line l(n);
        for (std::size_t i = 0; i < n; ++i) l.counts[i] = static_cast<int16_t>(100 + i);
        return l;
    };
    // spix 0 (and below) counts as 1.
    Line one = counts_for(8 * npix), zero = counts_for(8 * npix), negative = counts_for(8 * npix);
    Call c{file.c_str()};
    c.npix = npix;
    ASSERT_EQ(one.run(c), 0);
    c.spix = 0;
    ASSERT_EQ(zero.run(c), 0);
    c.spix = -7;
    ASSERT_EQ(negative.run(c), 0);
    EXPECT_EQ(zero.out, one.out);
    EXPECT_EQ(negative.out, one.out);
    for (float v : one.out) EXPECT_NE(v, kSentinel);

    // spix 3: positions 2..6 of each band's row at b * npix + j, and nothing
    // else; the arrays hold exactly 8 * npix + spix - 1 values.
    Line three = counts_for(8 * npix + 2);
    c.spix = 3;
    ASSERT_EQ(three.run(c), 0);
    for (int32_t i = 0; i < 8 * npix + 2; ++i) {
        const int b = i < 2 ? -1 : (i - 2) / npix;
        if (b < 0) {
            EXPECT_EQ(three.out[static_cast<std::size_t>(i)], kSentinel) << i;
            continue;
        }
        const float g = band_gain(1.0f, 0.0f, 1.0f, divisor_for(b, 0));
        EXPECT_EQ(three.out[static_cast<std::size_t>(i)], static_cast<float>(100 + i) * g) << i;
    }

    // npix 0 writes nothing and returns 0.
    Line none(8, 1);
    c.spix = 1;
    c.npix = 0;
    EXPECT_EQ(none.run(c), 0);
    for (float v : none.out) EXPECT_EQ(v, kSentinel);
    EXPECT_EQ(calibrate_l1a_kavu(file.c_str(), 2000, 100, 0, 100, 0, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr), 0);
}

TEST(Calibrate, LargestPixelRangeOfTheCounter) {
    TempFile file("wide");
    write_or_fail(file.path(), std::vector<ct::Entry>{neutral_entry()});
    Call c{file.c_str()};
    c.npix = 32768;  // positions 0 .. 32767
    Line line(8 * 32768, 500);
    ASSERT_EQ(line.run(c), 0);
    EXPECT_EQ(line.out.back(), 500.0f * band_gain(1.0f, 0.0f, 1.0f, divisor_for(7, 0)));
    c.spix = 32768;  // position 32767 only
    c.npix = 1;
    Line last(8 + 32767, 500);
    ASSERT_EQ(last.run(c), 0);
    EXPECT_EQ(last.out[32767 + 7], 500.0f * band_gain(1.0f, 0.0f, 1.0f, divisor_for(7, 0)));
    EXPECT_EQ(last.out[32766], kSentinel);
}

TEST(Calibrate, ArgumentsOutsideTheLimitsAreRefusedFirst) {
    TempFile file("limits");
    write_or_fail(file.path(), std::vector<ct::Entry>{neutral_entry()});
    Line line(8 * 4, 100);
    Call good{file.c_str()};
    ASSERT_EQ(line.run(good), 0);
    const std::vector<float> loaded = line.out;
    ASSERT_EQ(std::remove(file.c_str()), 0);  // a reload would now fail with -1

    struct Bad {
        const char *what;
        int32_t spix, npix, det;
    };
    const Bad cases[] = {
        {"det -1", 1, 4, -1},
        {"det 96", 1, 4, 96},
        {"det far out", 1, 4, std::numeric_limits<int32_t>::min()},
        {"npix negative", 1, -1, 0},
        {"last position 32768", 1, 32769, 0},
        {"spix past the counter", 32768, 2, 0},
        {"spix huge", std::numeric_limits<int32_t>::max(), 1, 0},
        {"npix huge", 2, std::numeric_limits<int32_t>::max(), 0},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.what);
        Line probe(8 * 4, 100);
        // Another key and path: had the cache been touched, the next call
        // would reload and fail.
        EXPECT_EQ(calibrate_l1a_kavu("/nonexistent-kavu/other.hdf", 1999, 5, 6, 5, 0, 0, b.spix, b.npix, b.det, 0, 0, 0,
                                     probe.counts.data(), probe.out.data()),
                  KAVU_CAL_BAD_ARGS);
        for (float v : probe.out) ASSERT_EQ(v, kSentinel);
    }
    Line again(8 * 4, 100);
    EXPECT_EQ(again.run(good), 0);
    EXPECT_EQ(again.out, loaded);
}

// Entry whose start is (2000, 100, 36,000,000 ms) with a trend of 1/1024 per
// minute and 1/4096 per square minute: exact values for small t.
ct::Entry trend_entry() {
    ct::Entry e = neutral_entry();
    e.sday = 100;
    e.smsec = 36000000;
    e.eyear = 2000;  // bounded: its start milliseconds are not compared
    e.eday = 200;
    for (int b = 0; b < 8; ++b) {
        e.t_linear[b] = 1.0f / 1024.0f;
        e.t_quadratic[b] = 1.0f / 4096.0f;
    }
    return e;
}

TEST(Calibrate, ElapsedTimeSign) {
    TempFile file("trend");
    write_or_fail(file.path(), std::vector<ct::Entry>{trend_entry()});
    struct Case {
        int32_t msec;
        float p;  // 1 + t / 1024 + t^2 / 4096, exact
    };
    const Case cases[] = {
        {36000000 - 600000, 1.0f - 10.0f / 1024.0f + 100.0f / 4096.0f},  // t = -10 minutes
        {36000000, 1.0f},
        {36000000 + 600000, 1.0f + 10.0f / 1024.0f + 100.0f / 4096.0f},  // t = +10
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.msec);
        Line line(8, 300);
        Call c{file.c_str()};
        c.npix = 1;
        c.msec = k.msec;
        ASSERT_EQ(line.run(c), 0);
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(line.out[static_cast<std::size_t>(b)], 300.0f * band_gain(k.p, 0.0f, 1.0f, divisor_for(b, 0)));
    }
}

TEST(Calibrate, ElapsedDaysAcrossYearsAndCenturies) {
    // Entry at (cal_year, cal_day, 0), granule starting (syear, sday); with
    // a trend of 2^-30 per minute the result shows t = days * 1440 minutes.
    struct Case {
        int16_t cal_year, cal_day, syear, sday;
        double days;
    };
    const Case cases[] = {
        {1999, 365, 2000, 1, 1},         {2000, 1, 2001, 1, 366}, {1900, 1, 1901, 1, 365},  // 1900 is not a leap year
        {1900, 1, 2100, 1, 73049},                                                          // beyond a 16-bit day count
        {-30000, 1, 30000, 1, 21914550},                                                    // 150 whole 400-year cycles
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.days);
        ct::Entry e = neutral_entry();
        e.syear = k.cal_year;
        e.sday = k.cal_day;
        for (float &t : e.t_linear) t = 0x1p-30f;
        TempFile file("days");
        write_or_fail(file.path(), std::vector<ct::Entry>{e});
        Line line(8, 300);
        Call c{file.c_str()};
        c.syear = k.syear;
        c.sday = c.eday = k.sday;
        c.npix = 1;
        ASSERT_EQ(line.run(c), 0);
        const double t = k.days * 1440.0;
        const float p = static_cast<float>(static_cast<double>(0x1p-30f) * t + 1.0);
        EXPECT_EQ(line.out[0], 300.0f * band_gain(p, 0.0f, 1.0f, divisor_for(0, 0)));
    }
}

TEST(Calibrate, TemperatureTermUsesTheLow16Bits) {
    TempFile file("temp");
    ct::Entry e = neutral_entry();
    for (float &t : e.tempcorr) t = 1.0f / 64.0f;
    write_or_fail(file.path(), std::vector<ct::Entry>{e});
    struct Case {
        int32_t temp;
        float k;
    };
    const Case cases[] = {{5, 5.0f / 64.0f},
                          {0x10005, 5.0f / 64.0f},
                          {0xFFFF, -1.0f / 64.0f},
                          {-1, -1.0f / 64.0f},
                          {0x8000, -32768.0f / 64.0f}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.temp);
        Line line(8, 300);
        Call c{file.c_str()};
        c.npix = 1;
        c.temp = k.temp;
        ASSERT_EQ(line.run(c), 0);
        EXPECT_EQ(line.out[2], 300.0f * band_gain(1.0f, k.k, 1.0f, divisor_for(2, 0)));
    }
}

TEST(Calibrate, NotANumberAndInfiniteParametersPropagate) {
    TempFile file("nan");
    ct::Entry e = neutral_entry();
    const float inf = std::numeric_limits<float>::infinity();
    e.dcs[0 * 96 + 95] = std::numeric_limits<float>::quiet_NaN();  // band 0
    e.slopes[1 * 96 + 95] = inf;                                   // band 1
    e.t_const[2] = std::numeric_limits<float>::quiet_NaN();        // band 2
    e.dcs[3 * 96 + 95] = -inf;                                     // band 3
    write_or_fail(file.path(), std::vector<ct::Entry>{e});
    Line line(8 * 2);
    for (int b = 0; b < 8; ++b) {
        line.counts[static_cast<std::size_t>(2 * b)] = 0;
        line.counts[static_cast<std::size_t>(2 * b + 1)] = 500;
    }
    Call c{file.c_str()};
    c.npix = 2;
    ASSERT_EQ(line.run(c), 0);
    EXPECT_TRUE(std::isnan(line.out[0]));
    EXPECT_TRUE(std::isnan(line.out[1]));
    EXPECT_TRUE(std::isnan(line.out[2]));  // 0 * infinity
    EXPECT_EQ(line.out[3], inf);
    EXPECT_TRUE(std::isnan(line.out[4]));
    EXPECT_TRUE(std::isnan(line.out[5]));
    EXPECT_EQ(line.out[6], 1023.0f * band_gain(1.0f, 0.0f, 1.0f, divisor_for(3, 0)));
    EXPECT_EQ(line.out[7], line.out[6]);
}

// ---- the cache ----

// A file whose dark counts are all `dc`, so the output shows which file
// and which load is in the cache.
void write_dark(const std::string &path, float dc) {
    ct::Entry e = neutral_entry();
    for (float &d : e.dcs) d = dc;
    write_or_fail(path, std::vector<ct::Entry>{e});
}

float out_for_dark(float dc, int32_t count = 500) {
    return (static_cast<float>(count) - dc) * band_gain(1.0f, 0.0f, 1.0f, divisor_for(0, 0));
}

float calibrate_first(const Call &c, int32_t *result) {
    Line line(8, 500);
    Call one = c;
    one.npix = 1;
    *result = line.run(one);
    return line.out[0];
}

TEST(CalibrateCache, SameKeyOpensTheFileOnce) {
    TempFile file("once");
    write_dark(file.path(), 10.0f);
    int32_t r = 0;
    Call c{file.c_str()};
    EXPECT_EQ(calibrate_first(c, &r), out_for_dark(10.0f));
    ASSERT_EQ(r, 0);
    ASSERT_EQ(std::remove(file.c_str()), 0);
    // Same path and granule start, other end day and scan time: served from
    // the cache although the file is gone.
    c.eday = 101;
    c.msec = 80000000;
    EXPECT_EQ(calibrate_first(c, &r), out_for_dark(10.0f));
    EXPECT_EQ(r, 0);
    // Another start millisecond is another granule: it reloads, and fails.
    c.smsec = 1;
    Line line(8, 500);
    Call one = c;
    one.npix = 1;
    EXPECT_EQ(line.run(one), KAVU_CAL_NO_FILE);
    EXPECT_EQ(line.out[0], kSentinel);
}

TEST(CalibrateCache, NewGranuleStartReloads) {
    TempFile file("granule");
    write_dark(file.path(), 10.0f);
    int32_t r = 0;
    Call c{file.c_str()};
    EXPECT_EQ(calibrate_first(c, &r), out_for_dark(10.0f));
    write_dark(file.path(), 30.0f);
    EXPECT_EQ(calibrate_first(c, &r), out_for_dark(10.0f)) << "same key must not reload";
    for (int which = 0; which < 3; ++which) {
        Call k = c;
        if (which == 0) k.syear = 2001;
        if (which == 1) k.sday = 101;
        if (which == 2) k.smsec = 5;
        write_dark(file.path(), 40.0f + static_cast<float>(which));
        EXPECT_EQ(calibrate_first(k, &r), out_for_dark(40.0f + static_cast<float>(which))) << which;
        EXPECT_EQ(r, 0);
    }
}

TEST(CalibrateCache, AnotherPathReloads) {
    TempFile a("a"), b("b");
    write_dark(a.path(), 11.0f);
    write_dark(b.path(), 22.0f);
    int32_t r = 0;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(calibrate_first(Call{a.c_str()}, &r), out_for_dark(11.0f));
        EXPECT_EQ(calibrate_first(Call{b.c_str()}, &r), out_for_dark(22.0f));
    }
    // A path that differs only after a common prefix is another key too.
    const std::string longer = a.path() + ".x";
    write_dark(longer, 33.0f);
    EXPECT_EQ(calibrate_first(Call{a.c_str()}, &r), out_for_dark(11.0f));
    EXPECT_EQ(calibrate_first(Call{longer.c_str()}, &r), out_for_dark(33.0f));
    std::remove(longer.c_str());
}

TEST(CalibrateCache, FailedLoadIsRetriedAndNeverUsed) {
    TempFile file("retry");
    Call c{file.c_str()};
    int32_t r = 0;
    // Missing file: -1, nothing written; the same key then loads once the
    // file exists.
    Line line(8, 500);
    Call one = c;
    one.npix = 1;
    EXPECT_EQ(line.run(one), KAVU_CAL_NO_FILE);
    EXPECT_EQ(line.out[0], kSentinel);
    write_dark(file.path(), 12.0f);
    EXPECT_EQ(calibrate_first(c, &r), out_for_dark(12.0f));
    EXPECT_EQ(r, 0);

    // A broken file under a new key fails part-way; repeating the key fails
    // again rather than calibrating from the partly loaded set, and so does
    // the previous key.
    auto tables = ct::standard_tables(std::vector<ct::Entry>{neutral_entry()});
    ct::remove_table(tables, "ScanMod");
    write_or_fail(file.path(), tables);
    Call k2 = c;
    k2.smsec = 99;
    for (const Call &k : {k2, k2, c}) {
        Line l(8, 500);
        Call o = k;
        o.npix = 1;
        EXPECT_EQ(l.run(o), KAVU_CAL_BAD_TABLE);
        EXPECT_EQ(l.out[0], kSentinel);
    }
    write_dark(file.path(), 13.0f);
    EXPECT_EQ(calibrate_first(k2, &r), out_for_dark(13.0f));
    EXPECT_EQ(r, 0);
}

TEST(CalibrateCache, LongPaths) {
    // A path of 4095 bytes (the longest Linux opens) is a cache key; one of
    // 4096 bytes cannot be opened and is refused with -1.
    TempFile file("long");
    write_dark(file.path(), 14.0f);
    // The file's directory + "/." repeated (and one extra "/" for parity) +
    // "/kavu-...".
    const std::size_t slash = file.path().rfind('/');
    const std::string dir = file.path().substr(0, slash), name = file.path().substr(slash);
    ASSERT_LT(dir.size() + name.size(), 4000u);
    const std::size_t pad = 4095 - dir.size() - name.size();
    std::string path = dir + std::string(pad % 2, '/');
    for (std::size_t i = 0; i < pad / 2; ++i) path += "/.";
    path += name;
    ASSERT_EQ(path.size(), 4095u);
    int32_t r = 0;
    EXPECT_EQ(calibrate_first(Call{path.c_str()}, &r), out_for_dark(14.0f));
    EXPECT_EQ(r, 0);
    ASSERT_EQ(std::remove(file.c_str()), 0);
    EXPECT_EQ(calibrate_first(Call{path.c_str()}, &r), out_for_dark(14.0f));
    EXPECT_EQ(r, 0) << "a 4095-byte path is cached";

    const std::string too_long = "/" + path;
    ASSERT_EQ(too_long.size(), 4096u);
    Line line(8, 500);
    Call one{too_long.c_str()};
    one.npix = 1;
    EXPECT_EQ(line.run(one), KAVU_CAL_NO_FILE);
    EXPECT_EQ(line.run(one), KAVU_CAL_NO_FILE);
    EXPECT_EQ(line.out[0], kSentinel);
}

TEST(CalibrateCache, NullPathIsAFailedLoad) {
    Line line(8, 500);
    Call c{nullptr};
    EXPECT_EQ(line.run(c), KAVU_CAL_NO_FILE);
    EXPECT_EQ(line.run(c), KAVU_CAL_NO_FILE);
    for (float v : line.out) EXPECT_EQ(v, kSentinel);
}

}  // namespace
