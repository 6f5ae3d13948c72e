// Reduced Julian dates to and from struct tm and the packed YYMMDD /
// HHMMSSmmm integers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "kavu.h"

namespace {

constexpr double kSecond = 1.0 / 86400.0;  // one second in days

struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
    struct tm t = {};
    t.tm_year = year;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

// A record whose unwritten fields carry recognisable values.
struct tm sentinel_tm() {
    struct tm t = make_tm(-77, -77, -77, -77, -77, -77);
    t.tm_wday = 5;
    t.tm_yday = 123;
    t.tm_isdst = 7;
    return t;
}

// The six fields jultotm writes, as year-since-1900, month 0-11, ...
struct Fields {
    int year, mon, mday, hour, min, sec;
};

void expect_fields(const struct tm &t, const Fields &f, double rjd) {
    EXPECT_EQ(t.tm_year, f.year) << rjd;
    EXPECT_EQ(t.tm_mon, f.mon) << rjd;
    EXPECT_EQ(t.tm_mday, f.mday) << rjd;
    EXPECT_EQ(t.tm_hour, f.hour) << rjd;
    EXPECT_EQ(t.tm_min, f.min) << rjd;
    EXPECT_EQ(t.tm_sec, f.sec) << rjd;
    EXPECT_EQ(t.tm_isdst, 0) << rjd;
    EXPECT_EQ(t.tm_wday, 5) << rjd;  // neither read nor written
    EXPECT_EQ(t.tm_yday, 123) << rjd;
}

TEST(Tmtojul, ReferenceInstants) {
    struct Case {
        Fields f;
        double rjd;
    };
    const Case cases[] = {
        {{100, 0, 1, 12, 0, 0}, 51545.0},
        {{-42, 10, 17, 0, 0, 0}, 0.5},
        {{-42, 10, 16, 0, 0, 0}, -0.5},
        {{-1, 11, 31, 12, 0, 0}, 15020.0},
        {{100, 0, 1, 18, 0, 0}, 51545.25},
        // Unchecked fields carry: a leap second reads as the next midnight,
        // month 12 as January of the next year.
        {{99, 11, 31, 23, 59, 60}, 51544.5},
        {{99, 12, 1, 12, 0, 0}, 51545.0},
        {{100, 0, 1, 0, 720, 0}, 51545.0},
        // Year 0: julday's -1 passes through unchecked.
        {{-1900, 0, 1, 6, 0, 0}, -2400001.25},
    };
    for (const Case &c : cases) {
        struct tm t = make_tm(c.f.year, c.f.mon, c.f.mday, c.f.hour, c.f.min, c.f.sec);
        t.tm_isdst = 1;  // ignored
        EXPECT_EQ(tmtojul(&t), c.rjd) << c.rjd;
    }
}

TEST(Jultotm, ReferenceInstants) {
    struct Case {
        double rjd;
        Fields f;
    };
    const Case cases[] = {
        {51545.0, {100, 0, 1, 12, 0, 0}},
        {51544.5, {100, 0, 1, 0, 0, 0}},
        {15020.0, {-1, 11, 31, 12, 0, 0}},
        {0.5, {-42, 10, 17, 0, 0, 0}},
        {-0.5, {-42, 10, 16, 0, 0, 0}},
        // The first Gregorian day, at noon.
        {-100839.0, {-318, 9, 15, 12, 0, 0}},
        // Rounded to the millisecond, then the second is truncated.
        {51544.5 + 59.9996 * kSecond, {100, 0, 1, 0, 1, 0}},
        {51544.5 + 59.9994 * kSecond, {100, 0, 1, 0, 0, 59}},
    };
    for (const Case &c : cases) {
        struct tm t = sentinel_tm();
        jultotm(&t, c.rjd);
        expect_fields(t, c.f, c.rjd);
    }
}

TEST(Itojul, ReferenceInstants) {
    struct Case {
        int date, time;
        double rjd;
    };
    const Case cases[] = {
        {101, 120000000, 51545.0},
        {991231, 0, 51543.5},
        {500101, 0, 33282.5},
        {491231, 0, 69806.5},
        {20000101, 120000000, 51545.0},              // digits above the sixth are ignored
        {101, 1120000000, 51545.0},                  // and above the ninth
        {101, 7500000, 51544.5 + 4500.0 * kSecond},  // 75 minutes = 1 h 15 min
        {991331, 0, 51574.5},                        // month 13 of 1999 is January 2000
    };
    for (const Case &c : cases) EXPECT_EQ(itojul(c.date, c.time), c.rjd) << c.date << " " << c.time;
    EXPECT_EQ(itojul(101, 7500000), itojul(101, 11500000));
}

TEST(Jultoi, ReferenceInstants) {
    struct Case {
        double rjd;
        int date, time;
    };
    const Case cases[] = {
        {51545.0, 101, 120000000},
        {15020.0, 991231, 120000000},
        {60000.123456789, 230224, 145746667},  // 24 February 2023, 14:57:46.667
        {33282.5, 500101, 0},
        {69806.5 + 86399.999 * kSecond, 491231, 235959999},
    };
    for (const Case &c : cases) {
        int date = -99, time = -99;
        jultoi(&date, &time, c.rjd);
        EXPECT_EQ(date, c.date) << c.rjd;
        EXPECT_EQ(time, c.time) << c.rjd;
    }
}

// Less than half a millisecond before midnight rounds up to 24:00:00.000 on
// the day that ends; the date is not carried forward.  Read back, that is
// the following midnight.
TEST(Encodings, MidnightIsHour24OfTheEndingDay) {
    const double rjd = 51544.5 - 0.0004 * kSecond;  // 1999-12-31 23:59:59.9996
    int date = 0, time = 0;
    jultoi(&date, &time, rjd);
    EXPECT_EQ(date, 991231);
    EXPECT_EQ(time, 240000000);
    EXPECT_EQ(itojul(date, time), 51544.5);

    struct tm t = sentinel_tm();
    jultotm(&t, rjd);
    expect_fields(t, {99, 11, 31, 24, 0, 0}, rjd);
    EXPECT_EQ(tmtojul(&t), 51544.5);
}

// Regression: truncating r + 0.5 toward zero named the following day for
// instants before 16 November 1858 0:00 and left negative time fields.
TEST(Encodings, InstantsBefore1858RoundTheDayDown) {
    int date = 0, time = 0;
    jultoi(&date, &time, -0.75);
    EXPECT_EQ(date, 581115);
    EXPECT_EQ(time, 180000000);

    struct Case {
        double rjd;
        Fields f;
    };
    const Case cases[] = {
        {-0.75, {-42, 10, 15, 18, 0, 0}},
        {-1.0, {-42, 10, 15, 12, 0, 0}},
        {-0.5 - 0.0001 * kSecond, {-42, 10, 15, 24, 0, 0}},
        {-0.5 - 1.0 * kSecond, {-42, 10, 15, 23, 59, 59}},
        {-2400000.5, {-6613, 0, 1, 0, 0, 0}},  // day number 0: 1 January 4713 BC
        {-2400001.0, {-6614, 11, 31, 12, 0, 0}},
    };
    for (const Case &c : cases) {
        struct tm t = sentinel_tm();
        jultotm(&t, c.rjd);
        expect_fields(t, c.f, c.rjd);
    }
}

// Every day of 1950-2049 at millisecond times: the packed pair and the
// reduced Julian date convert into each other exactly.
TEST(Encodings, PackedPairRoundTrip1950To2049) {
    const double first = itojul(500101, 0), last = itojul(491231, 0);
    int prev_date = 0;
    unsigned ms = 12345;
    for (double day = first; day <= last; day += 1.0) {
        int date = 0, time = 0;
        jultoi(&date, &time, day);
        ASSERT_EQ(time, 0) << day;
        ASSERT_NE(date, prev_date);
        prev_date = date;
        for (int k = 0; k < 4; ++k) {
            ms = (ms * 1103515245u + 12345u) % 86400000u;
            const unsigned of_day[] = {ms, 0u, 999u, 86399999u};
            const unsigned m = of_day[k];
            const int packed = static_cast<int>(m / 3600000u * 10000000u + m / 60000u % 60u * 100000u + m % 60000u);
            const double rjd = itojul(date, packed);
            int d2 = 0, t2 = 0;
            jultoi(&d2, &t2, rjd);
            ASSERT_EQ(d2, date) << rjd;
            ASSERT_EQ(t2, packed) << rjd;
        }
    }
}

// Arbitrary instants: the packed pair is the instant rounded to the
// millisecond, the broken-down time that less its fraction of a second.
TEST(Encodings, ArbitraryInstantsRoundTrip) {
    const double first = 33282.5, span = 36525.0;  // 1950-2049
    // Read back through double arithmetic, a value can differ from the
    // rounded instant by a few units of the last place (about 1e-11 day).
    const double slack = 1e-10;
    for (int i = 0; i < 200000; ++i) {
        const double rjd = first + span * ((i * 0.6180339887498949) - std::floor(i * 0.6180339887498949));
        int date = 0, time = 0;
        jultoi(&date, &time, rjd);
        EXPECT_NEAR(itojul(date, time), rjd, 0.0005 * kSecond + slack) << rjd;

        struct tm t = sentinel_tm();
        jultotm(&t, rjd);
        const double back = tmtojul(&t);
        EXPECT_GE(rjd - back, -0.0005 * kSecond - slack) << rjd;
        EXPECT_LT(rjd - back, kSecond + slack) << rjd;
    }
}

// A reduced Julian date that is not finite, or whose day number does not fit
// in an int, is written as the fixed result -1 in every field.
TEST(Encodings, NonFiniteAndOutOfRangeDates) {
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[] = {
        std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300, -1e300, 2145083647.5, -2149883649.0, 4e9, -4e9};
    for (double rjd : bad) {
        int date = 0, time = 0;
        jultoi(&date, &time, rjd);
        EXPECT_EQ(date, -1) << rjd;
        EXPECT_EQ(time, -1) << rjd;
        struct tm t = sentinel_tm();
        jultotm(&t, rjd);
        expect_fields(t, {-1, -1, -1, -1, -1, -1}, rjd);
    }
    // The ends of the valid range: day numbers INT_MAX (noon) and INT_MIN
    // (midnight).
    struct {
        double rjd;
        int jd, hour;
    } ends[] = {{2145083647.0, INT_MAX, 12}, {-2149883648.5, INT_MIN, 0}};
    for (const auto &e : ends) {
        int year = 0, month = 0, mday = 0;
        caldat(e.jd, &year, &month, &mday);
        struct tm t = sentinel_tm();
        jultotm(&t, e.rjd);
        expect_fields(t, {year - 1900, month - 1, mday, e.hour, 0, 0}, e.rjd);
    }
}

// Field values far outside their ranges give defined, finite results.
TEST(Encodings, ExtremeFieldValues) {
    struct tm t = make_tm(INT_MAX, 0, 1, 0, 0, 0);
    EXPECT_EQ(tmtojul(&t), -2400001.5);  // no int day number: julday's -1
    const int ext[] = {INT_MIN, -1, 0, INT_MAX};
    for (int a : ext)
        for (int b : ext) {
            struct tm u = make_tm(a, b, a, b, a, b);
            EXPECT_TRUE(std::isfinite(tmtojul(&u)));
            EXPECT_TRUE(std::isfinite(itojul(a, b)));
        }
}

}  // namespace

namespace {

// A scan line's date as the Level-1B product has always formed it: the
// month and day of the day of year, the day number of that date less
// 2,400,000 exactly, half a day off, then the milliseconds as a fraction
// of the day, each step in double in this order.
double line_rjd_reference(int year, int yday, int32_t msec) {
    int month = 0, mday = 0;
    getCalDay(year, yday, &month, &mday);
    const long long days = static_cast<long long>(julday(year, month, mday)) - 2400000;
    return (static_cast<double>(days) - 0.5) + msec / 86400000.0;
}

}  // namespace

TEST(YdayToRjd, ReferenceInstants) {
    struct Case {
        int year, yday;
        int32_t msec;
        double rjd;
    };
    const Case cases[] = {
        {2000, 1, 43200000, 51545.0},    // J2000
        {2000, 1, 0, 51544.5},           // midnight
        {1858, 321, 0, 0.5},             // 17 November 1858
        {2000, 60, 0, 51544.5 + 59},     // 29 February of a leap year
        {2000, 366, 0, 51544.5 + 365},   // its last day
        {2001, 1, 0, 51544.5 + 366},     // the next year
        {1900, 60, 0, 15079.5},          // 1 March 1900: no leap day
        {1999, 365, 86400000, 51544.5},  // msec carries to the next midnight
        {1999, 366, 0, 51544.5},         // day 366 of a common year: 1 January
        {2000, 0, 0, 51543.5},           // day 0: 31 December of the year before
        {2000, 1, -43200000, 51544.0},   // a negative msec: the day before
        {0, 1, 21600000, -2400001.25},   // year 0: julday's -1 passes through
    };
    for (const Case &c : cases) EXPECT_EQ(kavu_yday_to_rjd(c.year, c.yday, c.msec), c.rjd) << c.year << "-" << c.yday;
}

TEST(YdayToRjd, BitForBitTheProductsFormula) {
    // Random line times over two centuries, and every millisecond near the
    // edges where a rounding could differ: midnight, noon, the last
    // millisecond of a day, leap days and year ends.
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> year(1950, 2150), yday(1, 366);
    std::uniform_int_distribution<int32_t> msec(0, 86399999);
    for (int i = 0; i < 400000; ++i) {
        const int y = year(rng), d = std::min(yday(rng), daysInYear(y));
        const int32_t m = msec(rng);
        const double got = kavu_yday_to_rjd(y, d, m), want = line_rjd_reference(y, d, m);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << y << "-" << d << "-" << m;
    }
    const int years[] = {1900, 1999, 2000, 2001, 2004, 2100};
    const int32_t around[] = {0, 43200000, 86399999};
    for (int y : years)
        for (int d : {1, 59, 60, 61, 365, 366})
            for (int32_t centre : around)
                for (int32_t m = centre - 1000; m <= centre + 1000; ++m) {
                    const double got = kavu_yday_to_rjd(y, d, m), want = line_rjd_reference(y, d, m);
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << y << "-" << d << "-" << m;
                }
}
