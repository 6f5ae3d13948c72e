// Day of year, month lengths and leap years under the Gregorian rule.
#include <gtest/gtest.h>

#include <climits>

#include "kavu.h"

namespace {

// A century year is a leap year only when divisible by 400, which splits 1900 and 2100 from 1600
// and 2000. Zero and negative years follow the same divisibility: -100 has 365 days and -400 has
// 366.
TEST(DayOfYear, LeapYearRuleForEveryYear) {
    struct Case {
        int year, days;
    };
    const Case cases[] = {
        {1999, 365},
        {2000, 366},
        {1900, 365},
        {2004, 366},
        {2100, 365},
        {1600, 366},
        // The same arithmetic rule before AD 1 (no Julian calendar here).
        {1500, 365},
        {0, 366},
        {-4, 366},
        {-1, 365},
        {-100, 365},
        {-400, 366},
        {INT_MAX, 365},
        {INT_MIN, 366},
    };
    for (const Case &c : cases) EXPECT_EQ(daysInYear(c.year), c.days) << c.year;
}

// A month outside 1 to 12 yields -1 rather than wrapping into a neighbouring year, even at the
// ends of the int range.
TEST(DayOfYear, MonthLengths) {
    struct Case {
        int year, month, days;
    };
    const Case cases[] = {
        {2000, 2, 29}, {1900, 2, 28},  {1999, 2, 28},  {1999, 0, -1},       {1999, 12, 31},      {1999, 1, 31},
        {1999, 4, 30}, {1999, 13, -1}, {1999, -1, -1}, {2000, INT_MIN, -1}, {2000, INT_MAX, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(daysInMonth(c.year, c.month), c.days) << c.year << "/" << c.month;
}

// Days outside the year are not rejected. Past the end they run on in month 13, so day 400 of 2000
// gives 400 - 366 = 34; zero and negative days stay in month 1 unchanged.
TEST(DayOfYear, CalendarDayOfDayOfYear) {
    struct Case {
        int year, yday, month, mday;
    };
    const Case cases[] = {
        {1999, 60, 3, 1},    {2000, 60, 2, 29},           {2000, 366, 12, 31},
        {1999, 366, 13, 1},  {2004, 367, 13, 1},          {2000, 400, 13, 34},
        {1999, 0, 1, 0},     {1999, -5, 1, -5},           {1999, 1, 1, 1},
        {1999, 365, 12, 31}, {1999, INT_MIN, 1, INT_MIN}, {1999, INT_MAX, 13, INT_MAX - 365},
    };
    for (const Case &c : cases) {
        // No case expects -99, so an output left unwritten fails the comparison.
        int month = -99, mday = -99;
        EXPECT_EQ(getCalDay(c.year, c.yday, &month, &mday), 0);
        EXPECT_EQ(month, c.month) << c.year << " day " << c.yday;
        EXPECT_EQ(mday, c.mday) << c.year << " day " << c.yday;
    }
}

// Unlike getCalDay, this direction is strict: a date that does not exist gives -1. Day 366 of 1999
// maps to 13/1, but 13/1 does not map back.
TEST(DayOfYear, DayOfYearOfDate) {
    struct Case {
        int year, month, mday, yday;
    };
    const Case cases[] = {
        {2000, 3, 1, 61},    {1999, 3, 1, 60},  {1999, 2, 29, -1},      {2000, 2, 29, 60},      {1999, 12, 31, 365},
        {2000, 12, 31, 366}, {1999, 13, 1, -1}, {1999, 1, 0, -1},       {1999, 0, 1, -1},       {1999, 4, 31, -1},
        {1999, 1, 1, 1},     {1999, 1, -3, -1}, {1999, INT_MIN, 1, -1}, {1999, 1, INT_MAX, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getJulianDay(c.year, c.month, c.mday), c.yday) << c.year << "-" << c.month << "-" << c.mday;
}

// Every day of a common, a leap and a century year maps to a date and back.
TEST(DayOfYear, DayOfYearAndDateAreInverse) {
    for (int year : {1999, 2000, 1900, 2024}) {
        // Starting from day 0 of January makes day 1 take the same-month branch, where it must be
        // 1 January.
        int prev_month = 1, prev_mday = 0;
        for (int yday = 1; yday <= daysInYear(year); ++yday) {
            int month = 0, mday = 0;
            getCalDay(year, yday, &month, &mday);
            // Consecutive days: next day of the month, or the 1st of the next.
            if (month == prev_month) {
                EXPECT_EQ(mday, prev_mday + 1) << year << " day " << yday;
            } else {
                EXPECT_EQ(month, prev_month + 1);
                EXPECT_EQ(mday, 1);
                // A month may end only on its last day: in 2000, day 61 is 1 March, so the day
                // before must be the 29th.
                EXPECT_EQ(prev_mday, daysInMonth(year, prev_month));
            }
            EXPECT_EQ(getJulianDay(year, month, mday), yday) << year << " day " << yday;
            prev_month = month;
            prev_mday = mday;
        }
        // Month ends are checked only when the next month begins, so December needs its own check
        // here.
        EXPECT_EQ(prev_month, 12);
        EXPECT_EQ(prev_mday, 31);
    }
}

}  // namespace
