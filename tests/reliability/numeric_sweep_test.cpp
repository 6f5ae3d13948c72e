// Every exported numerical function over hostile arguments: NaN, infinities,
// signed zeros, the largest and smallest doubles, subnormals, huge and
// negative angles and times far outside 1950-2050, and the extreme ints.
// Each call must return (the loops of the library are bounded), the
// sanitizer build must stay silent, and the outputs must be the ones the
// header promises: NaN where it says NaN, codes where it says codes, and
// nothing written where it says nothing is written.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kavu.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
const double kNaN = std::nan("");

// Doubles that break naive arithmetic.
const std::vector<double> kHostile = {kNaN,
                                      -kNaN,
                                      kInf,
                                      -kInf,
                                      0.0,
                                      -0.0,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      DBL_MIN,
                                      -DBL_MIN,
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      1e300,
                                      -1e300,
                                      1e154,
                                      -1e154,
                                      1e20,
                                      -1e20,
                                      9007199254740993.0,
                                      -9007199254740993.0,
                                      1e15,
                                      -1e15,
                                      1e10,
                                      -1e10,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      -0.5};

// Reduced Julian dates from far outside 1950-2050 to the edges of each
// documented range, and ordinary ones.
const std::vector<double> kTimes = {-1e300,  -1e20,        -2.5e9,    -2149883648.5, -2.1e7, -20674416.0,
                                    -1e6,    -2400001.5,   -678576.0, -0.5,          0.0,    15020.0,
                                    33282.0, 51544.5,      51545.0,   69807.0,       1e6,    8587432.0,
                                    2.1e7,   2145083647.0, 2.5e9,     1e20,          1e300};

// Joins both lists, so a test over times also meets NaN, the infinities and the subnormals.
std::vector<double> all_times() {
    std::vector<double> v = kHostile;
    v.insert(v.end(), kTimes.begin(), kTimes.end());
    return v;
}

// The same list serves as year, month, day of month, day of year, day number and packed date or
// time. It therefore mixes the edges of each: months 12 and 13, days 365 to 367, the leap year
// 2000 beside the common year 2100, and the limits of int.
const std::vector<int> kInts = {INT_MIN,  INT_MIN + 1, -2147483647 + 4713,
                                -5884202, -4714,       -4713,
                                -1401,    -401,        -400,
                                -100,     -4,          -1,
                                0,        1,           2,
                                4,        12,          13,
                                14,       59,          60,
                                100,      365,         366,
                                367,      1582,        2000,
                                2100,     5874898,     INT_MAX - 1,
                                INT_MAX};

// Works for negative years as well, because a remainder is zero for exact multiples whatever the
// sign: -4 and -400 are leap, -100 is not.
bool leap_gregorian(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Day count of a month in the calendar caldat() uses for that day number.
int month_length(int year, int month, bool julian) {
    // Indexed by month - 1 without a check, so callers must have established that month is 1 to
    // 12.
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Julian calendar of julday() and caldat() has no year 0: 1 BC (-1)
    // is the leap year before 1.  The Gregorian rule of the day-of-year
    // functions is applied to the year as given.
    const long long astronomical = year < 0 ? static_cast<long long>(year) + 1 : year;
    // Julian year -1 becomes 0 and is leap, -4713 becomes -4712 and is leap, while -4 becomes -3
    // and is not.
    const bool leap = julian ? astronomical % 4 == 0 : leap_gregorian(year);
    return month == 2 && leap ? 29 : days[month - 1];
}

// A marker that is compared and never dereferenced. Unlike a null start value, it tells a message
// pointer that was left alone from one that was set to null.
char *const kUntouchedMsg = reinterpret_cast<char *>(0x1);

// ---------------------------------------------------------------- calendar

TEST(NumericSweep, DayOfYearFunctionsOverExtremeInts) {
    // Goes from year to month to day, so that the lengths checked on the outer levels (n and len)
    // decide what the inner calls must return.
    for (int y : kInts) {
        const int n = daysInYear(y);
        EXPECT_EQ(n, leap_gregorian(y) ? 366 : 365) << y;
        for (int m : kInts) {
            const int len = daysInMonth(y, m);
            if (m < 1 || m > 12) {
                EXPECT_EQ(len, -1) << y << "/" << m;
            } else {
                EXPECT_EQ(len, month_length(y, m, false)) << y << "/" << m;
            }
            for (int d : kInts) {
                const int yday = getJulianDay(y, m, d);
                // For a bad month len is -1, but the month tests come first and already settle the
                // case. A day such as 59 is valid by itself and is refused here because it exceeds
                // the month.
                if (m < 1 || m > 12 || d < 1 || d > len) {
                    EXPECT_EQ(yday, -1) << y << "/" << m << "/" << d;
                    continue;
                }
                // A valid date must survive the round trip: getJulianDay() turns it into a day of
                // the year and getCalDay() turns that back into the same month and day. The range
                // is asserted first, as the return trip only makes sense for a day inside the
                // year.
                ASSERT_GE(yday, 1);
                ASSERT_LE(yday, n);
                int month = -7, mday = -7;
                EXPECT_EQ(getCalDay(y, yday, &month, &mday), 0);
                EXPECT_EQ(month, m);
                EXPECT_EQ(mday, d);
            }
        }
        // Days outside the year: month 1 with the value itself below, month
        // 13 with the days beyond the year above.
        for (int d : kInts) {
            // -7 is not in kInts, so an output that was never written cannot match the expected
            // day by chance.
            int month = -7, mday = -7;
            EXPECT_EQ(getCalDay(y, d, &month, &mday), 0);
            if (d <= 0) {
                EXPECT_EQ(month, 1) << y << " " << d;
                EXPECT_EQ(mday, d);
            } else if (d > n) {
                // Day 367 of the year 2000 (n = 366) is month 13, day 1. The call still returns 0,
                // so a caller has to look at the month to notice a day outside the year. With d =
                // INT_MAX the subtraction cannot overflow, as n is positive.
                EXPECT_EQ(month, 13) << y << " " << d;
                EXPECT_EQ(mday, d - n);
            } else {
                EXPECT_GE(month, 1);
                EXPECT_LE(month, 12);
            }
        }
    }
}

TEST(NumericSweep, JuldayOverEveryCombinationOfExtremeInts) {
    for (int y : kInts)
        for (int m : kInts)
            for (int d : kInts) {
                // -1 is the answer for a date without a day number. It is itself an int that
                // caldat() accepts, so the round trip below is skipped whenever it appears.
                const int jd = julday(y, m, d);
                if (y == 0) {
                    EXPECT_EQ(jd, -1) << m << "/" << d;
                }
                // A real date whose number fits returns through caldat().
                if (jd != -1 && m >= 1 && m <= 12 && d >= 1 && d <= 28) {
                    int yy = 0, mm = 0, dd = 0;
                    caldat(jd, &yy, &mm, &dd);
                    EXPECT_EQ(yy, y);
                    EXPECT_EQ(mm, m);
                    EXPECT_EQ(dd, d);
                }
            }
}

TEST(NumericSweep, CaldatGivesARealDateForEveryInt) {
    // Every 65537th int from INT_MIN, which also lands on INT_MAX, plus the
    // calendar edges.
    std::vector<int> jds(kInts);
    // j is a long long so that the last step past INT_MAX does not overflow. 65537 * 65535 is 2^32
    // - 1, exactly the distance from INT_MIN to INT_MAX, so the loop yields 65536 values and ends
    // on INT_MAX.
    for (long long j = INT_MIN; j <= INT_MAX; j += 65537) jds.push_back(static_cast<int>(j));
    // 2299160 is the last day of the Julian calendar and 2299161 the first of the Gregorian one,
    // 15 October 1582; the neighbours check that the switch falls between them.
    for (int j : {-1402, -1401, -1400, 2299159, 2299160, 2299161, 2299162}) jds.push_back(j);
    for (int jd : jds) {
        int y = 0, m = -1, d = -1;
        caldat(jd, &y, &m, &d);
        // The outputs start at values that fail these checks, so a call that writes nothing is
        // caught too. Assertions stop the test at the first bad day instead of reporting tens of
        // thousands.
        ASSERT_NE(y, 0) << jd;
        ASSERT_GE(m, 1) << jd;
        ASSERT_LE(m, 12) << jd;
        ASSERT_GE(d, 1) << jd;
        // Needs the month check above to have passed, since month_length() indexes a table with
        // it. The day number picks the calendar: below 2299161 a century year such as 1500 has a
        // 29 February.
        ASSERT_LE(d, month_length(y, m, jd < 2299161)) << jd << ": " << y << "/" << m << "/" << d;
        // The inverse must hold for all the days tried, day -1 included, where the true number
        // equals the code julday() uses for a bad date.
        ASSERT_EQ(julday(y, m, d), jd) << y << "/" << m << "/" << d;
    }
}

TEST(NumericSweep, TmtojulIsFiniteForEveryFieldValue) {
    const int extremes[] = {INT_MIN, -1, 0, INT_MAX};
    // The 4096 values of i are read as six base-4 digits, one for each field, lowest digit first.
    // For i = 5 tm_sec and tm_min get digit 1, which is -1, and the other four get digit 0, which
    // is INT_MIN.
    for (int i = 0; i < 4 * 4 * 4 * 4 * 4 * 4; ++i) {
        std::tm tm{};
        int k = i;
        int *fields[] = {&tm.tm_sec, &tm.tm_min, &tm.tm_hour, &tm.tm_mday, &tm.tm_mon, &tm.tm_year};
        for (int *f : fields) {
            *f = extremes[k % 4];
            k /= 4;
        }
        EXPECT_TRUE(std::isfinite(tmtojul(&tm))) << i;
    }
    // The loop above knows only four values for each field. Here the year alone runs through the
    // whole list, on an otherwise ordinary 1 January at 00:00.
    for (int v : kInts) {
        std::tm tm{};
        tm.tm_mday = 1;
        tm.tm_year = v;
        EXPECT_TRUE(std::isfinite(tmtojul(&tm))) << v;
    }
    // Year 0 has no day number: the date part is -2400001.5.
    std::tm tm{};
    // tm_year counts from 1900, so -1900 is year 0, for which julday() gives -1. Midnight is half
    // a day before the noon at which a day number starts, hence -1 - 0.5 - 2400000 = -2400001.5.
    tm.tm_mday = 1;
    tm.tm_year = -1900;
    EXPECT_EQ(tmtojul(&tm), -2400001.5);
}

// Put into outputs before a call. It is neither the -1 of a refused date nor a possible second,
// minute, hour, day or month, so a field left unwritten fails the checks.
constexpr int kUntouched = 123456;

std::tm untouched_tm() {
    std::tm tm{};
    tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = kUntouched;
    tm.tm_wday = tm.tm_yday = kUntouched;
    tm.tm_isdst = kUntouched;
    return tm;
}

// Whether rjd lies in the range where jultotm() and jultoi() give a date.
bool in_date_range(double rjd) { return rjd + 0.5 >= -2149883648.0 && rjd + 0.5 < 2145083648.0; }

TEST(NumericSweep, JultotmAndJultoiOverHostileDates) {
    std::vector<double> v = all_times();
    // The two edges of the range, just inside and just outside.
    v.push_back(-2149883648.5);
    // The lower edge belongs to the range and the upper one does not: -2149883648.5 gives a date
    // and the next double below it does not, while 2145083647.5 is refused and the next double
    // below it is accepted. Adding 0.5 is exact at this size, so in_date_range() separates such
    // neighbours correctly.
    v.push_back(std::nextafter(-2149883648.5, -kInf));
    v.push_back(std::nextafter(2145083647.5, -kInf));
    v.push_back(2145083647.5);
    for (double rjd : v) {
        std::tm tm = untouched_tm();
        // Both functions get the same date in each round, because they have to agree on which
        // dates they refuse.
        jultotm(&tm, rjd);
        int date = kUntouched, time = kUntouched;
        jultoi(&date, &time, rjd);
        // Fields beyond the six and tm_isdst are never touched.
        EXPECT_EQ(tm.tm_wday, kUntouched);
        EXPECT_EQ(tm.tm_yday, kUntouched);
        // The field was seeded with kUntouched, so 0 shows that jultotm() sets it. The check
        // stands before the range test because this holds for refused dates as well.
        EXPECT_EQ(tm.tm_isdst, 0);
        if (std::isnan(rjd) || std::isinf(rjd) || !in_date_range(rjd)) {
            // A refused date sets all six fields to -1, so no part of the result looks like a
            // usable time.
            for (int f : {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year}) EXPECT_EQ(f, -1) << rjd;
            EXPECT_EQ(date, -1) << rjd;
            EXPECT_EQ(time, -1) << rjd;
            continue;
        }
        EXPECT_GE(tm.tm_sec, 0) << rjd;
        EXPECT_LE(tm.tm_sec, 59) << rjd;
        EXPECT_GE(tm.tm_min, 0) << rjd;
        EXPECT_LE(tm.tm_min, 59) << rjd;
        EXPECT_GE(tm.tm_hour, 0) << rjd;
        // 24 is allowed: a time that rounds up to the end of the day may stay on its date as
        // 24:00:00. The packed limit below says the same, 240000000 being 24, 00, 00 and three
        // digits below the second.
        EXPECT_LE(tm.tm_hour, 24) << rjd;
        EXPECT_GE(tm.tm_mday, 1) << rjd;
        EXPECT_LE(tm.tm_mday, 31) << rjd;
        EXPECT_GE(tm.tm_mon, 0) << rjd;
        EXPECT_LE(tm.tm_mon, 11) << rjd;
        EXPECT_GE(time, 0) << rjd;
        EXPECT_LE(time, 240000000) << rjd;
        EXPECT_NE(date, -1) << rjd;
    }
    // Zero of either sign and every tiny value is 1858 November 16, 12:00.
    for (double rjd : {0.0, -0.0, DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min()}) {
        std::tm tm = untouched_tm();
        jultotm(&tm, rjd);
        // tm_year is 1858 - 1900 = -42, and tm_mon counts from 0, so November is 10.
        EXPECT_EQ(tm.tm_year, -42) << rjd;
        EXPECT_EQ(tm.tm_mon, 10) << rjd;
        EXPECT_EQ(tm.tm_mday, 16) << rjd;
        EXPECT_EQ(tm.tm_hour, 12) << rjd;
        EXPECT_EQ(tm.tm_min + tm.tm_sec, 0) << rjd;
        int date = 0, time = 0;
        jultoi(&date, &time, rjd);
        // The packed forms of the same moment: 58, 11, 16 for the date, and 12, 00, 00 with three
        // zero digits below the second for the time.
        EXPECT_EQ(date, 581116) << rjd;
        EXPECT_EQ(time, 120000000) << rjd;
    }
}

TEST(NumericSweep, ItojulIsFiniteForEveryPairOfInts) {
    // Most of these pairs are no real date or time. Only finiteness is asked of them, not a
    // particular value.
    for (int date : kInts)
        for (int time : kInts) EXPECT_TRUE(std::isfinite(itojul(date, time))) << date << " " << time;
}

// ------------------------------------------------------ time scales, Earth

const char *const kSpecs[] = {"utc:utc", "utc:ut1", "utc:tdt", "ut1:utc", "ut1:ut1",
                              "ut1:tdt", "tdt:utc", "tdt:ut1", "tdt:tdt"};

// Restores the process-wide time-scale offsets whatever a test set.
class TimeScaleSweep : public ::testing::Test {
  protected:
    void TearDown() override {
        // An offset of 0.0 selects the built-in cubic, not a difference of zero. GoogleTest runs
        // this even when an assertion ended the test body early, so no offset reaches the next
        // test.
        ASSERT_EQ(tcset("tdt-utc", nullptr, 0.0), 0);
        ASSERT_EQ(tcset("ut1-utc", nullptr, 0.0), 0);
    }
};

TEST_F(TimeScaleSweep, TconvOverHostileTimes) {
    for (const char *spec : kSpecs)
        for (double t : all_times()) {
            char *msg = kUntouchedMsg;
            const double r = tconv(spec, &msg, t);
            // A successful conversion must not write the message, and a NaN or infinite time
            // counts as success here: the trouble shows in the result alone.
            EXPECT_EQ(msg, kUntouchedMsg) << spec << " " << t;
            if (std::isnan(t)) {
                EXPECT_TRUE(std::isnan(r)) << spec;
            } else if (std::isinf(t)) {
                // Either is accepted, because a conversion that combines the infinite time with an
                // infinite correction may meet inf - inf, which is NaN.
                EXPECT_TRUE(std::isnan(r) || std::isinf(r)) << spec << " " << r;
            } else if (std::fabs(t) <= 1e100) {
                // Far outside 1950-2050 the cubic is still evaluated as it
                // stands; it stays finite until its cube overflows.
                EXPECT_TRUE(std::isfinite(r)) << spec << " " << t;
            }
            // Without any change of scale the time must come back exactly, infinities included.
            // The other pairs of equal scales are not held to this.
            if (std::strcmp(spec, "tdt:tdt") == 0 && !std::isnan(t)) {
                EXPECT_EQ(r, t);
            }
        }
}

TEST_F(TimeScaleSweep, TconvRejectsBadSpecsWithTheirMessages) {
    // The cases fix the order of the checks: first the shape of the spec, then the input type,
    // then the output type. UTC:TDT is wrong on both sides and is reported for its input, and a
    // trailing blank already spoils the shape.
    const char spec_msg[] = "conversion spec should be <inp_type>:<out_type>";
    const char input_msg[] = "input type should be utc | ut1 | tdt";
    const char output_msg[] = "output type should be utc | ut1 | tdt";
    const struct {
        const char *spec;
        const char *msg;
    } cases[] = {{"", spec_msg},         {"utc", spec_msg},       {"utc-tdt", spec_msg},
                 {"utc:tdt ", spec_msg}, {"utc::tdt", spec_msg},  {"UTC:TDT", input_msg},
                 {"xyz:tdt", input_msg}, {"utc:xyz", output_msg}, {"utc:\xff\xff\xff", output_msg},
                 {"tdt:Ut1", output_msg}};
    for (const auto &c : cases)
        for (double t : {kNaN, kInf, 0.0, 51545.0}) {
            char *msg = nullptr;
            // -1e-20 is the error value and can be compared exactly, both sides being the same
            // literal. The spec is judged before the time, so a NaN time gives it as well.
            EXPECT_EQ(tconv(c.spec, &msg, t), -1e-20) << c.spec;
            ASSERT_NE(msg, nullptr) << c.spec;
            EXPECT_STREQ(msg, c.msg) << c.spec;
            // The message pointer is optional: with null the same error value comes back.
            EXPECT_EQ(tconv(c.spec, nullptr, t), -1e-20) << c.spec;
        }
}

TEST_F(TimeScaleSweep, TcsetHoldsNonFiniteOffsetsAndRejectsBadIdentifiers) {
    for (double offset : kHostile) {
        // One offset at a time: with both infinite, utc:ut1 passes through
        // TDT as inf - inf.
        ASSERT_EQ(tcset("tdt-utc", nullptr, offset), 0);
        ASSERT_EQ(tcset("ut1-utc", nullptr, 0.0), 0);
        // Read while only this offset is set, then reset before the other one is tried. An
        // infinite offset must arrive in the result with its sign.
        const double tdt = tconv("utc:tdt", nullptr, 51545.0);
        ASSERT_EQ(tcset("tdt-utc", nullptr, 0.0), 0);
        ASSERT_EQ(tcset("ut1-utc", nullptr, offset), 0);
        const double ut1 = tconv("utc:ut1", nullptr, 51545.0);
        if (std::isnan(offset)) {
            EXPECT_TRUE(std::isnan(tdt));
            EXPECT_TRUE(std::isnan(ut1));
        } else if (std::isinf(offset)) {
            EXPECT_EQ(tdt, offset);
            EXPECT_EQ(ut1, offset);
        }
        // A rejected identifier leaves both offsets as they are.
        char *msg = nullptr;
        // Near misses on purpose: an underscore for the hyphen, an empty name and a trailing
        // blank. The comparison is therefore exact, and a null message pointer is accepted here
        // too.
        EXPECT_EQ(tcset("tdt_utc", &msg, 1.0), -1);
        EXPECT_STREQ(msg, "identifier should be tdt-utc | ut1-utc");
        EXPECT_EQ(tcset("", nullptr, 1.0), -1);
        EXPECT_EQ(tcset("ut1-utc ", nullptr, 1.0), -1);
        const double ut12 = tconv("utc:ut1", nullptr, 51545.0);
        // NaN is unequal to itself, so the two results are first compared for being NaN and by
        // value only when they are not.
        EXPECT_EQ(std::isnan(ut12), std::isnan(ut1));
        if (!std::isnan(ut1)) {
            EXPECT_EQ(ut12, ut1);
        }
    }
    // Zero of either sign returns to the built-in cubic.
    ASSERT_EQ(tcset("tdt-utc", nullptr, 0.0), 0);
    const double cubic = tconv("utc:tdt", nullptr, 51545.0);
    // The 5.0 gives the -0.0 below something to undo; without it the cubic would still be in force
    // and the last check would pass whatever -0.0 does.
    ASSERT_EQ(tcset("tdt-utc", nullptr, 5.0), 0);
    ASSERT_EQ(tcset("tdt-utc", nullptr, -0.0), 0);
    EXPECT_EQ(tconv("utc:tdt", nullptr, 51545.0), cubic);
}

TEST(NumericSweep, ObliquityAndHourAngleOverHostileTimes) {
    for (double t : all_times()) {
        double eps = -7.0, epsdot = -7.0;
        obliq(&eps, &epsdot, t);
        obliq(nullptr, nullptr, t);  // both outputs optional
        // Leaving out the second output must not change the first. The NaN clause is needed
        // because two NaN results do not compare equal.
        double only = -7.0;
        obliq(&only, nullptr, t);
        EXPECT_TRUE(only == eps || (std::isnan(only) && std::isnan(eps)));
        const double g = gmha(t);
        const double gdot = gmhadot(t);
        if (std::isnan(t)) {
            EXPECT_TRUE(std::isnan(eps));
            EXPECT_TRUE(std::isnan(epsdot));
            EXPECT_TRUE(std::isnan(g));
            EXPECT_TRUE(std::isnan(gdot));
            continue;
        }
        if (std::isinf(t)) {
            EXPECT_TRUE(std::isnan(g)) << t;
            // The same -inf is expected for both signs of t. The rate is the derivative of a
            // cubic, and its square term has one sign on either side of zero.
            EXPECT_EQ(gdot, -kInf) << t;
            continue;
        }
        if (std::fabs(t) <= 1e100) {
            EXPECT_TRUE(std::isfinite(eps)) << t;
            EXPECT_TRUE(std::isfinite(epsdot)) << t;
            EXPECT_TRUE(std::isfinite(gdot)) << t;
            // The angle is reduced to the half-open range, so a full turn has to come back as 0
            // and not as 2 pi.
            EXPECT_GE(g, 0.0) << t;
            EXPECT_LT(g, kTwoPi) << t;
        } else {
            // Beyond about 1e110 days the cubic of the hour angle overflows:
            // the angle is NaN, never a value outside [0, 2 pi).
            EXPECT_TRUE(std::isnan(g) || (g >= 0.0 && g < kTwoPi)) << t << " " << g;
        }
    }
}

TEST(NumericSweep, SunposOverHostileTimes) {
    const char non_elliptic[] = "eanom - non-elliptic orbit";
    const char no_converge[] = "eanom: eccentric anomaly iteration failed to converge";
    for (double t : all_times()) {
        double sun[3] = {-7.0, -7.0, -7.0};
        char *msg = kUntouchedMsg;
        const int r = sunpos(sun, &msg, t);
        ASSERT_TRUE(r == 0 || r == -1) << t;
        if (r == -1) {
            // A failed call leaves the position as it was, so the -7.0 seeds must still be there.
            for (double s : sun) EXPECT_EQ(s, -7.0) << t;
            ASSERT_NE(msg, kUntouchedMsg);
            // The messages are those of eanom(). Far from the present the eccentricity leaves 0 to
            // 1 and the orbit is refused as non-elliptic; NaN is neither below 0 nor above 1 and
            // is reported as a failure to converge instead.
            EXPECT_STREQ(msg, std::isnan(t) ? no_converge : non_elliptic) << t;
            EXPECT_EQ(sunpos(sun, nullptr, t), -1);
        } else {
            EXPECT_EQ(msg, kUntouchedMsg) << t;
            for (double s : sun) EXPECT_TRUE(std::isfinite(s)) << t;
        }
        // The interval in days for which the eccentricity is usable. kTimes holds -20674416 and
        // 8587432, each one day outside, so both limits are tested from the refusing side.
        const bool elliptic = t >= -20674415.0 && t <= 8587431.0;  // NaN is not
        if (std::isnan(t) || std::isinf(t) || !elliptic) {
            EXPECT_EQ(r, -1) << t;
        } else {
            EXPECT_EQ(r, 0) << t;
        }
        if (t >= 15020.0 && t <= 88069.0) {  // 1900 to 2100: the Sun's distance
            // The position is in metres. The distance swings by about 1.7 % around 1.496e11 m,
            // from roughly 1.471e11 to 1.521e11, and the bounds leave a small margin on either
            // side.
            const double d = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
            EXPECT_GT(d, 1.47e11);
            EXPECT_LT(d, 1.53e11);
        }
    }
}

TEST(NumericSweep, EanomOverHostileAnomaliesAndEccentricities) {
    const char non_elliptic[] = "eanom - non-elliptic orbit";
    const char no_converge[] = "eanom: eccentric anomaly iteration failed to converge";
    std::vector<double> eccentricities = kHostile;
    // 1.0 is the last eccentricity accepted and the next double above it the first refused; the
    // values just below 1 are the hardest for the iteration.
    for (double e : {1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 0.9999, 0.0167})
        eccentricities.push_back(e);
    std::vector<double> anomalies = kHostile;
    for (double m : {kPi, -kPi, kTwoPi, 1e6, -1e6, 1e-300}) anomalies.push_back(m);
    for (double e : eccentricities)
        for (double m : anomalies) {
            char *msg = kUntouchedMsg;
            const double r = eanom(&msg, m, e);
            // -0.0 is not below 0.0, so it passes as a circular orbit. NaN fails both comparisons
            // and is handled by the next case.
            if (e < 0.0 || e > 1.0) {
                EXPECT_EQ(r, -1e-20) << m << " " << e;
                ASSERT_NE(msg, kUntouchedMsg);
                EXPECT_STREQ(msg, non_elliptic);
                continue;
            }
            // At e = 1 and M = 0 the slope of Kepler's equation, 1 - e cos E, is zero at the
            // solution E = 0, and the expected answer is the failure to converge. An eccentricity
            // out of range has already been dealt with, so it wins over a bad anomaly.
            if (std::isnan(e) || std::isnan(m) || std::isinf(m) || (e == 1.0 && m == 0.0)) {
                EXPECT_EQ(r, -1e-20) << m << " " << e;
                ASSERT_NE(msg, kUntouchedMsg) << m << " " << e;
                EXPECT_STREQ(msg, no_converge);
                continue;
            }
            if (e == 0.0) {
                // Exactly M, zero sign included.
                EXPECT_EQ(r, m);
                // 0.0 and -0.0 compare equal, so the sign needs a check of its own. The case then
                // goes on to the general checks below.
                EXPECT_EQ(std::signbit(r), std::signbit(m));
            }
            // The value alone proves nothing, since -1e-20 could also be the true answer for a
            // tiny anomaly. Only together with a written message does it mean failure.
            if (r == -1e-20 && msg != kUntouchedMsg) {
                // A genuine failure to converge must say so.
                EXPECT_STREQ(msg, no_converge) << m << " " << e;
                continue;
            }
            EXPECT_EQ(msg, kUntouchedMsg) << m << " " << e;
            ASSERT_TRUE(std::isfinite(r)) << m << " " << e;
            // Kepler's equation holds to the precision the size of M allows.
            const double residual = r - e * std::sin(r) - m;
            EXPECT_LE(std::fabs(residual), 1e-9 * std::fmax(1.0, std::fabs(m))) << m << " " << e << " -> " << r;
        }
}

// ------------------------------------------------------------- geometry

std::vector<double> coordinates() {
    // Chosen by what squaring does to them: 1e155 overflows, -1e153 just does not, and the
    // subnormal vanishes to zero. The last four are ordinary lengths in metres, from near the
    // centre of the Earth to beyond geostationary distance. As x, y and z they make 14 * 14 * 14 =
    // 2744 positions.
    return {kNaN,  kInf,   -kInf,  0.0,       -0.0,   DBL_MAX, -DBL_MIN, std::numeric_limits<double>::denorm_min(),
            1e155, -1e153, 1000.0, 6378136.3, -6.4e6, 4.2e7};
}

bool all_finite(const double *v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

TEST(NumericSweep, CtogdOverHostilePositions) {
    const std::vector<double> c = coordinates();
    const double ghas[] = {0.0, -0.0, 1e300, -1e300, 1e15, -7.5, kNaN, kInf};
    for (double x : c)
        for (double y : c)
            for (double z : c)
                for (double gha : ghas) {
                    const double pos[3] = {x, y, z};
                    // The seeds match none of the outcomes below for longitude or NaN, so an
                    // output that was not written shows up.
                    double geod[3] = {-7.0, -7.0, -7.0};
                    double partials[9];
                    ctogd(pos, geod, partials, gha);
                    double geod2[3];
                    ctogd(pos, geod2, nullptr, gha);  // partials optional
                    for (int i = 0; i < 3; ++i)
                        EXPECT_TRUE(geod2[i] == geod[i] || (std::isnan(geod2[i]) && std::isnan(geod[i])));

                    const bool has_nan = std::isnan(x) || std::isnan(y) || std::isnan(z);
                    // Within about 1e-154 m of the centre every square
                    // underflows: such a position is the origin.
                    const bool at_origin = std::fabs(x) < 1e-154 && std::fabs(y) < 1e-154 && std::fabs(z) < 1e-154;
                    // A z within 0.7 % of DBL_MAX overflows on the first
                    // step (z + e^2 z) and so acts as an infinite z.
                    const bool z_infinite = std::fabs(z) > DBL_MAX / (1.0 + 0.00669438499958795);
                    // Squares overflow from about 1.34e154 m.
                    const double big = 1.3e154;
                    // 1e155 squared is 1e310, above the largest double of about 1.8e308, while
                    // 1e153 squared is 1e306. No coordinate of the list lies close to the cut, so
                    // its exact place does not matter.
                    const bool overflow = std::fabs(x) > big || std::fabs(y) > big || std::fabs(z) > big;
                    // Longitude depends on x, y and the hour angle alone, so it is judged apart
                    // from latitude and height. When z is the only NaN, neither branch applies and
                    // the longitude is left open.
                    if (!std::isfinite(gha) || std::isnan(x) || std::isnan(y)) {
                        EXPECT_TRUE(std::isnan(geod[1])) << x << " " << y << " " << z << " " << gha;
                    } else if (!has_nan) {
                        EXPECT_GE(geod[1], -kPi) << x << " " << y << " " << z << " " << gha;
                        EXPECT_LT(geod[1], kPi) << x << " " << y << " " << z << " " << gha;
                    }
                    // The order of these branches matters. An infinite z also counts as overflow,
                    // but it must give NaN, so it is taken out first; z = 1e155 goes on to the
                    // next branch with latitude 0 and infinite height.
                    if (has_nan || z_infinite) {
                        EXPECT_TRUE(std::isnan(geod[0])) << x << " " << y << " " << z;
                        EXPECT_TRUE(std::isnan(geod[2])) << x << " " << y << " " << z;
                    } else if (overflow) {
                        EXPECT_EQ(geod[0], 0.0) << x << " " << y << " " << z;
                        EXPECT_EQ(geod[2], kInf) << x << " " << y << " " << z;
                    } else if (at_origin) {
                        EXPECT_TRUE(std::isnan(geod[0]));
                        EXPECT_TRUE(std::isnan(geod[2]));
                    } else {
                        // From here on the position is finite and usable. These checks also run
                        // when the hour angle is NaN or infinite, so latitude, height and the
                        // partials must not be spoiled by it.
                        EXPECT_GE(geod[0], -kPi / 2) << x << " " << y << " " << z;
                        EXPECT_LE(geod[0], kPi / 2) << x << " " << y << " " << z;
                        EXPECT_TRUE(std::isfinite(geod[2])) << x << " " << y << " " << z;
                        // The partials are stored in rows for latitude, longitude and height, with
                        // columns for x, y and z. Elements 0 and 1 are thus latitude by x and y,
                        // and 3 and 4 longitude by x and y.
                        if (x == 0.0 && y == 0.0) {
                            // On the axis the x and y partials of latitude and
                            // longitude are NaN.
                            for (int i : {0, 1, 3, 4}) EXPECT_TRUE(std::isnan(partials[i])) << z;
                        } else if (std::fabs(x) > 1.0 || std::fabs(y) > 1.0) {
                            // Positions nearer to the axis than this, but not on it, are left
                            // unjudged: x = -DBL_MIN may give partials that are neither finite nor
                            // NaN by any rule stated here.
                            EXPECT_TRUE(all_finite(partials, 9)) << x << " " << y << " " << z;
                        }
                    }
                }
}

TEST(NumericSweep, CtotcOverHostileTargetsStationsAndAngles) {
    const std::vector<double> c = {kNaN, kInf, -kInf, 0.0, -0.0, DBL_MIN, 1e155, 6378136.3, -4.2e7};
    const double angles[] = {kNaN, kInf, 0.0, -0.0, 1e300, -1e300, 1e15, -7.5, kPi / 2};
    const double heights[] = {kNaN, -kInf, 0.0, 1e155, 500.0};
    // Counts the combinations, 9 * 9 * 9 * 3 * 5 * 3 = 32805, so the check at the end fails if an
    // emptied list ever makes the loops do nothing.
    int cases = 0;
    for (double x : c)
        for (double z : c)
            for (double lat : angles)
                for (double lon : {0.0, 1e300, kNaN})
                    for (double h : heights)
                        for (double gha : {0.0, -1e300, kInf}) {
                            // y stays at 1e6, so a target with x and z both zero is still away
                            // from the centre of the Earth.
                            const double pos[3] = {x, 1e6, z};
                            const double station[3] = {lat, lon, h};
                            double topo[3] = {-7.0, -7.0, -7.0};
                            double partials[9];
                            ctotc(pos, station, topo, partials, gha);
                            double topo2[3];
                            ctotc(pos, station, topo2, nullptr, gha);
                            for (int i = 0; i < 3; ++i)
                                EXPECT_TRUE(topo2[i] == topo[i] || (std::isnan(topo2[i]) && std::isnan(topo[i])));
                            ++cases;
                            // A NaN anywhere wins over an infinity and spoils all outputs, so it
                            // is sorted out first. The hour angle is missing here because its list
                            // holds no NaN.
                            const bool nan_in =
                                std::isnan(x) || std::isnan(z) || std::isnan(lat) || std::isnan(lon) || std::isnan(h);
                            const bool inf_in = std::isinf(x) || std::isinf(z) || std::isinf(lat) || std::isinf(lon) ||
                                std::isinf(h) || std::isinf(gha);
                            if (nan_in) {
                                for (double v : topo) EXPECT_TRUE(std::isnan(v));
                                for (double v : partials) EXPECT_TRUE(std::isnan(v));
                            } else if (inf_in) {
                                // Singles out the case where the target's x is the only infinite
                                // input. There the outcome depends on the station, and the range,
                                // topo[2], tells which of the two results it has to be.
                                if (std::isinf(x) && !std::isinf(z) && !std::isinf(lat) && !std::isinf(lon) &&
                                    !std::isinf(h) && !std::isinf(gha)) {
                                    // A station whose local axes have a zero
                                    // component (latitude 0, longitude 0 ...)
                                    // meets 0 * inf and gives NaN throughout;
                                    // otherwise the azimuth stays finite.
                                    if (std::isnan(topo[2])) {
                                        for (double v : topo) EXPECT_TRUE(std::isnan(v));
                                    } else {
                                        EXPECT_TRUE(std::isfinite(topo[0]))
                                            << x << " " << z << " " << lat << " " << lon << " " << h << " " << gha;
                                        EXPECT_EQ(topo[2], kInf)
                                            << x << " " << z << " " << lat << " " << lon << " " << h << " " << gha;
                                    }
                                } else {
                                    // The sine and cosine of an infinite angle are NaN, and an
                                    // infinite height or z is expected to end the same way, in all
                                    // three outputs.
                                    for (double v : topo)
                                        EXPECT_TRUE(std::isnan(v))
                                            << x << " " << z << " " << lat << " " << h << " " << gha;
                                }
                            } else if (std::fabs(x) < 1e150 && std::fabs(z) < 1e150 && h < 1e150) {
                                // The outputs are azimuth in [0, 2 pi), elevation within a quarter
                                // turn of the horizon, and range, which may be zero but not
                                // negative.
                                EXPECT_GE(topo[0], 0.0) << x << " " << z << " " << lat << " " << lon;
                                EXPECT_LT(topo[0], kTwoPi) << x << " " << z << " " << lat << " " << lon;
                                EXPECT_GE(topo[1], -kPi / 2);
                                EXPECT_LE(topo[1], kPi / 2);
                                EXPECT_GE(topo[2], 0.0);
                                EXPECT_TRUE(std::isfinite(topo[2]));
                            }
                        }
    EXPECT_GT(cases, 0);
}

TEST(NumericSweep, CtotcInfiniteTargetFromAStationInGeneralPosition) {
    // No axis of the station's local frame has a zero component here, so an
    // infinite x or y of the target keeps a finite azimuth with range +inf.
    const double station[3] = {0.3, 0.4, 120.0};
    // Both signs of infinity in x and in y, each with a finite z: an infinite z is expected to
    // give NaN, as in the sweep above.
    const double targets[][3] = {{kInf, 1e6, 0.0}, {-kInf, 0.0, 2e6}, {1e6, kInf, 0.0}, {0.0, -kInf, -5e5}};
    for (const auto &pos : targets) {
        double topo[3], partials[9];
        ctotc(pos, station, topo, partials, 0.25);
        EXPECT_TRUE(std::isfinite(topo[0])) << pos[0] << " " << pos[1];
        EXPECT_GE(topo[0], 0.0);
        EXPECT_LT(topo[0], kTwoPi);
        EXPECT_EQ(topo[2], kInf) << pos[0] << " " << pos[1];
    }
}

TEST(NumericSweep, LocateOverHostileStatesAndAngles) {
    // The equatorial and polar radii in metres of the ellipsoid on which a located point must lie.
    const double a = 6378136.3, b = 6356751.600562937;
    const std::vector<double> positions = {kNaN, kInf, 0.0, -0.0, DBL_MIN, 1e155, 7.2e6, -7.2e6, 1e3};
    const std::vector<double> velocities = {kNaN, -kInf, 0.0, 7500.0, -1e300, DBL_MIN};
    const std::vector<double> angles = {kNaN, kInf, 0.0, -0.0, 1e300, -1e15, 0.3, -kPi};
    int hits = 0, misses = 0, behind = 0;
    for (double px : positions)
        for (double pz : {0.0, 1e6, kNaN})
            for (double vy : velocities)
                for (double pitch : angles)
                    for (double roll : {0.0, -1e300, 0.2})
                        for (double scan : angles) {
                            const double state[6] = {px, 0.0, pz, 0.0, vy, 1.0};
                            const double attitude[3] = {pitch, roll, 0.1};
                            const double look[2] = {0.05, scan};
                            // The seeds tell a point that was not written, as for status 1 and 2,
                            // from one that was set to NaN.
                            double ground[3] = {-7.0, -7.0, -7.0};
                            const int r = locate(state, attitude, look, ground);
                            ASSERT_TRUE(r == 0 || r == 1 || r == 2) << r;
                            // Inputs for which no geometry exists, among them px = 1e155, whose
                            // square overflows. A velocity of -1e300 is not counted here and goes
                            // through the ordinary checks.
                            const bool bad = std::isnan(px) || std::isinf(px) || std::isnan(pz) || std::isnan(vy) ||
                                std::isinf(vy) || !std::isfinite(pitch) || !std::isfinite(scan) ||
                                std::fabs(px) > 1e154;
                            if (bad) {
                                // Bad input is reported through NaN and not through the status, so
                                // a caller cannot take status 0 alone as proof of a usable point.
                                EXPECT_EQ(r, 0) << px << " " << pz << " " << vy << " " << pitch << " " << scan;
                                for (double g : ground) EXPECT_TRUE(std::isnan(g));
                                continue;
                            }
                            // Status 1 is a line of sight that misses the Earth, 2 one that meets
                            // it behind the viewer. Neither writes the point.
                            if (r != 0) {
                                r == 1 ? ++misses : ++behind;
                                for (double g : ground) EXPECT_EQ(g, -7.0);
                                continue;
                            }
                            if (std::isnan(ground[0])) continue;  // frame undefined
                            // Reached only with a real point, so the count at the end cannot be
                            // met by NaN results.
                            ++hits;
                            // The equation of the ellipsoid, which is 1 on its surface; the point
                            // (a, 0, 0) gives exactly that. The tolerance of 1e-9 corresponds to
                            // about 3 mm in the radius.
                            const double q = (ground[0] * ground[0] + ground[1] * ground[1]) / (a * a) +
                                ground[2] * ground[2] / (b * b);
                            EXPECT_NEAR(q, 1.0, 1e-9) << px << " " << pz << " " << vy << " " << pitch << " " << scan;
                        }
    // The sweep reaches every outcome.
    EXPECT_GT(hits, 0);
    EXPECT_GT(misses, 0);
    EXPECT_GT(behind, 0);
}

// The array forms over the same hostile values: every element is what the
// scalar call gives, its NaNs included (a NaN matches any NaN: which NaN an
// operation passes on is the compiler's choice of operand order).
bool same_or_both_nan(double a, double b) {
    // Comparing the bytes separates 0.0 from -0.0, which == would treat as equal. NaNs with
    // different bits are let through by the second half.
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

TEST(NumericSweep, ArrayFormsAreTheScalarCallsOverTheSameHostileValues) {
    const std::vector<double> c = coordinates();
    std::vector<double> pos;
    for (double x : c)
        for (double y : c)
            for (double z : c) pos.insert(pos.end(), {x, y, z});
    const int64_t n = static_cast<int64_t>(pos.size() / 3);
    // One set of buffers serves all three array functions. a needs three doubles for each point
    // and ap nine; both get nine, which is also ample for the 27 look angles further down.
    std::vector<double> a(9 * n), ap(9 * n), b(3), bp(9);
    for (double gha : {0.0, -0.0, 1e300, -1e300, 1e15, -7.5, kNaN, kInf}) {
        ctogd_n(n, pos.data(), a.data(), ap.data(), gha);
        for (int64_t i = 0; i < n; ++i) {
            // Points lie one after another as x, y, z, so point i starts at 3 * i, and its nine
            // partials start at 9 * i.
            ctogd(&pos[3 * i], b.data(), bp.data(), gha);
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(same_or_both_nan(a[3 * i + k], b[k])) << i << " " << gha;
            for (int k = 0; k < 9; ++k) ASSERT_TRUE(same_or_both_nan(ap[9 * i + k], bp[k])) << i << " " << gha;
        }
    }
    const double angles[] = {kNaN, kInf, 0.0, -0.0, 1e300, -1e300, 1e15, -7.5, kPi / 2};
    for (double lat : angles)
        for (double lon : {0.0, 1e300, kNaN})
            for (double h : {kNaN, -kInf, 0.0, 1e155, 500.0})
                for (double gha : {0.0, -1e300, kInf}) {
                    const double station[3] = {lat, lon, h};
                    ctotc_n(n, pos.data(), station, a.data(), ap.data(), gha);
                    // The array call covers all 2744 points, but only every seventh is compared:
                    // with 405 combinations of station and hour angle that is still 392 scalar
                    // calls each.
                    for (int64_t i = 0; i < n; i += 7) {
                        ctotc(&pos[3 * i], station, b.data(), bp.data(), gha);
                        for (int k = 0; k < 3; ++k) ASSERT_TRUE(same_or_both_nan(a[3 * i + k], b[k])) << i;
                        for (int k = 0; k < 9; ++k) ASSERT_TRUE(same_or_both_nan(ap[9 * i + k], bp[k])) << i;
                    }
                }
    std::vector<double> look;
    // Builds a flat list of tilt and scan pairs, 3 * 9 = 27 of them, so m is 27 and pair i starts
    // at 2 * i.
    for (double tilt : {0.05, kNaN, -1e15})
        for (double scan : angles) look.insert(look.end(), {tilt, scan});
    const int64_t m = static_cast<int64_t>(look.size() / 2);
    std::vector<int> status(m);
    for (double px : {kNaN, kInf, 0.0, -0.0, DBL_MIN, 1e155, 7.2e6, -7.2e6, 1e3})
        for (double pz : {0.0, 1e6, kNaN})
            for (double vy : {kNaN, -kInf, 0.0, 7500.0, -1e300, DBL_MIN})
                for (double pitch : angles)
                    for (double roll : {0.0, -1e300, 0.2}) {
                        const double state[6] = {px, 0.0, pz, 0.0, vy, 1.0};
                        const double attitude[3] = {pitch, roll, 0.1};
                        // The seeds must be renewed in each round. Elements with status 1 or 2 are
                        // not written, and without the refill they would still hold points of the
                        // round before; g starts from the same -7.0, so an unwritten element
                        // compares equal.
                        std::fill(a.begin(), a.begin() + 3 * m, -7.0);
                        locate_n(m, state, attitude, look.data(), a.data(), status.data());
                        for (int64_t i = 0; i < m; ++i) {
                            double g[3] = {-7.0, -7.0, -7.0};
                            // The status is compared for each element, so a look that misses or
                            // fails must not affect its neighbours in the array.
                            ASSERT_EQ(status[i], locate(state, attitude, &look[2 * i], g)) << i;
                            for (int k = 0; k < 3; ++k) ASSERT_TRUE(same_or_both_nan(a[3 * i + k], g[k])) << i;
                        }
                    }
}

}  // namespace
