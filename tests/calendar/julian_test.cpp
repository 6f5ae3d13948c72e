// Julian day numbers: the reform of 1582, leap years of both calendars,
// unchecked fields, and caldat as the inverse of julday over the int range.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "kavu.h"

namespace {

struct Date {
    int year, month, mday;
    bool operator==(const Date &o) const { return year == o.year && month == o.month && mday == o.mday; }
};

std::ostream &operator<<(std::ostream &os, const Date &d) { return os << d.year << "-" << d.month << "-" << d.mday; }

Date cal(int jd) {
    Date d{-99, -99, -99};
    caldat(jd, &d.year, &d.month, &d.mday);
    return d;
}

constexpr int kFirstGregorian = 2299161;  // 15 October 1582

// Month length in the calendar in force on day number jd.  Julian leap
// years are 1 BC, 5 BC, ... (years -1, -5, ...) and every fourth AD year.
int month_length(int year, int month, int jd) {
    static const int len[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap;
    if (jd >= kFirstGregorian) {
        leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    } else {
        const std::int64_t astro = year < 0 ? std::int64_t{year} + 1 : year;
        leap = astro % 4 == 0;
    }
    return len[month] + (month == 2 && leap ? 1 : 0);
}

// The calendar day after d (whose day number is jd).
Date next_day(Date d, int jd) {
    if (jd + 1 == kFirstGregorian) return {1582, 10, 15};
    if (++d.mday > month_length(d.year, d.month, jd)) {
        d.mday = 1;
        if (++d.month > 12) {
            d.month = 1;
            if (++d.year == 0) d.year = 1;  // 1 BC is followed by AD 1
        }
    }
    return d;
}

// caldat(j) over [lo, hi]: valid dates, consecutive days, and julday back to j.
void check_window(std::int64_t lo, std::int64_t hi, std::int64_t step) {
    Date prev{};
    for (std::int64_t j = lo; j <= hi; j += step) {
        const int jd = static_cast<int>(j);
        const Date d = cal(jd);
        ASSERT_NE(d.year, 0) << jd;
        ASSERT_TRUE(d.month >= 1 && d.month <= 12) << jd << ": " << d;
        ASSERT_TRUE(d.mday >= 1 && d.mday <= month_length(d.year, d.month, jd)) << jd << ": " << d;
        ASSERT_EQ(julday(d.year, d.month, d.mday), jd) << d;
        if (step == 1 && j > lo) {
            ASSERT_EQ(d, next_day(prev, jd - 1)) << jd;
        }
        prev = d;
    }
}

TEST(Julday, ReferencePoints) {
    struct Case {
        Date date;
        int jd;
    };
    const Case cases[] = {
        {{2000, 1, 1}, 2451545},
        {{1970, 1, 1}, 2440588},
        {{1899, 12, 31}, 2415020},
        {{1858, 11, 16}, 2400000},
        {{2024, 2, 29}, 2460370},
        {{-4713, 1, 1}, 0},
        {{-1, 12, 31}, 1721423},
        {{1, 1, 1}, 1721424},
        {{-1, 2, 28}, 1721116},
        {{-1, 3, 1}, 1721118},
        {{-1, 2, 29}, 1721117},
        // The reform: 4 October (Julian) is followed by 15 October (Gregorian).
        {{1582, 10, 4}, 2299160},
        {{1582, 10, 15}, 2299161},
        {{1582, 10, 16}, 2299162},
        // 31 December 4714 BC has the number that also flags year 0.
        {{-4714, 12, 31}, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(julday(c.date.year, c.date.month, c.date.mday), c.jd) << c.date;
        EXPECT_EQ(cal(c.jd), c.date) << c.jd;
    }
}

TEST(Julday, YearZeroIsRejected) {
    for (int month : {1, 2, 3, 12})
        for (int mday : {1, 15, 31}) EXPECT_EQ(julday(0, month, mday), -1);
}

// The dates 5-14 October 1582 do not exist in the Gregorian calendar; they
// are reckoned in the Julian one and so share the numbers of 15-24 October.
TEST(Julday, DroppedReformDaysAreJulian) {
    for (int mday = 5; mday <= 14; ++mday) {
        EXPECT_EQ(julday(1582, 10, mday), 2299156 + mday);
        EXPECT_EQ(julday(1582, 10, mday), julday(1582, 10, mday + 10));
    }
}

TEST(Julday, LeapYearsFollowTheCalendarInForce) {
    struct Case {
        int year;
        bool leap;
    };
    const Case cases[] = {
        {1500, true},  {1580, true}, {1582, false}, {1600, true}, {1700, false}, {1900, false}, {2000, true},
        {2100, false}, {-1, true},   {-5, true},    {-2, false},  {-4713, true}, {4, true},     {100, true},
    };
    for (const Case &c : cases) EXPECT_EQ(julday(c.year, 3, 1) - julday(c.year, 2, 28), c.leap ? 2 : 1) << c.year;
    EXPECT_EQ(cal(julday(1500, 3, 1) - 1), (Date{1500, 2, 29}));
    EXPECT_EQ(cal(julday(1700, 3, 1) - 1), (Date{1700, 2, 28}));
}

TEST(Julday, UncheckedFieldsCarryOver) {
    struct Case {
        Date given, same_as;
    };
    const Case cases[] = {
        {{1999, 13, 1}, {2000, 1, 1}}, {{1999, 2, 30}, {1999, 3, 2}}, {{2000, 1, 0}, {1999, 12, 31}},
        {{2000, 0, 1}, {1999, 12, 1}}, {{1999, 14, 1}, {2000, 2, 1}}, {{2000, 3, 0}, {2000, 2, 29}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(julday(c.given.year, c.given.month, c.given.mday),
                  julday(c.same_as.year, c.same_as.month, c.same_as.mday))
            << c.given;
    // Months carry by whole years from -9 to 14; beyond, the 30.6001-day
    // month steps drift (month 15 lands a day after 1 March).
    for (int year : {1999, 2000, 1000, -500})
        for (int month = -9; month <= 14; ++month) {
            const int shift = month < 1 ? -1 : month > 12 ? 1 : 0;
            const int to_year = year + shift;
            EXPECT_EQ(julday(year, month, 10), julday(to_year, month - 12 * shift, 10)) << year << "/" << month;
        }
    EXPECT_EQ(julday(1999, 15, 1), julday(2000, 3, 1) + 1);
    EXPECT_EQ(julday(1999, 13, 1), 2451545);
    EXPECT_EQ(julday(1999, 2, 30), 2451240);
    EXPECT_EQ(julday(2000, 1, 0), 2451544);
}

// A date whose number lies outside the int range gives -1; its arithmetic is
// exact up to the ends of that range.
TEST(Julday, OutsideTheIntRange) {
    const Date last = cal(INT_MAX), first = cal(INT_MIN);
    EXPECT_EQ(julday(last.year, last.month, last.mday), INT_MAX);
    EXPECT_EQ(julday(last.year, last.month, last.mday + 1), -1);
    EXPECT_EQ(julday(first.year, first.month, first.mday), INT_MIN);
    EXPECT_EQ(julday(first.year, first.month, first.mday - 1), -1);
    const int extremes[] = {INT_MIN, INT_MIN + 1, -1, 1, INT_MAX - 1, INT_MAX};
    for (int year : {INT_MIN, INT_MAX})
        for (int month : extremes)
            for (int mday : extremes) EXPECT_EQ(julday(year, month, mday), -1);
    EXPECT_EQ(julday(2000, 1, INT_MAX), -1);
    EXPECT_EQ(julday(-5000000, 1, INT_MIN), -1);
    EXPECT_EQ(julday(2000, INT_MAX, 1), -1);
    // The ends of the range where 32-bit intermediates alone would suffice.
    EXPECT_EQ(julday(-5772806, 1, 1), -2106795968);
    EXPECT_EQ(julday(5772805, 6, 1), 2110194942);
}

TEST(Caldat, ReferencePoints) {
    struct Case {
        int jd;
        Date date;
    };
    const Case cases[] = {
        {2451545, {2000, 1, 1}},   {2400000, {1858, 11, 16}}, {2299160, {1582, 10, 4}},
        {2299161, {1582, 10, 15}}, {1721424, {1, 1, 1}},      {1721423, {-1, 12, 31}},
        {0, {-4713, 1, 1}},        {-1, {-4714, 12, 31}},     {-1401, {-4717, 3, 1}},
    };
    for (const Case &c : cases) EXPECT_EQ(cal(c.jd), c.date) << c.jd;
}

// Regression: truncating toward zero below day number -1401 gave 31 February
// 4716 BC for -1402; flooring gives the day before 1 March 4717 BC, a leap
// day of the Julian calendar, and whole years from there down.
TEST(Caldat, ValidDatesBeforeMarch4717BC) {
    EXPECT_EQ(cal(-1402), (Date{-4717, 2, 29}));
    EXPECT_EQ(cal(-1402 - 59), (Date{-4717, 1, 1}));
    EXPECT_EQ(cal(-1402 - 60), (Date{-4718, 12, 31}));
    EXPECT_EQ(cal(-1401 - 365 * 4 - 1), (Date{-4721, 3, 1}));
}

TEST(Caldat, InverseOfJuldayAroundTheReformAndEra) { check_window(-3000, 2500000, 1); }

// The whole int range, sampled, and densely at its ends and at the limits
// where 32-bit intermediates end.
TEST(Caldat, InverseOfJuldayOverTheIntRange) {
    check_window(INT_MIN, INT_MAX, 997);
    check_window(INT_MIN, INT_MIN + 3000, 1);
    check_window(-2106795968 - 1500, -2106795968 + 1500, 1);
    check_window(2110194942 - 1500, 2110194942 + 1500, 1);
    check_window(2147438064 - 1500, 2147438064 + 1500, 1);
    check_window(std::int64_t{INT_MAX} - 3000, INT_MAX, 1);
}

}  // namespace
