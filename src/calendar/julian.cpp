// Julian day numbers across the 1582 calendar reform.
//
// The arithmetic is the classical one with 32-bit ints, except that every
// integer step is carried in 64 bits.  Wherever the 32-bit sums stay in range
// the results are the same bit for bit; beyond, the 64-bit sums keep the
// arithmetic exact instead of overflowing.
#include "calendar/julian.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "kavu.h"

namespace {

using i64 = std::int64_t;

// Products and quotients with the fractional constants are formed in double
// and brought back to an integer either by truncation toward zero or by
// flooring; each step below says which.
i64 trunc_i64(double x) noexcept { return static_cast<i64>(x); }
i64 floor_i64(double x) noexcept { return static_cast<i64>(std::floor(x)); }
i64 floor_div4(i64 x) noexcept { return x >= 0 ? x / 4 : -((-x + 3) / 4); }

// 15 October 1582 in the encoding day + 31 * (month + 12 * year).
constexpr i64 kReformDateCode = 15 + 31 * (10 + 12 * 1582);
// Last day number of the Julian calendar (4 October 1582).
constexpr i64 kLastJulianDay = 2299160;

}  // namespace

namespace kavu {

int julian_day_number(i64 year, i64 month, i64 mday) noexcept {
    if (year == 0) return -1;
    // No year 0: 1 BC becomes 0, 2 BC becomes -1.
    const i64 y = year < 0 ? year + 1 : year;
    // Count the year from March so that February's leap day falls at its end.
    i64 yp = y;
    i64 mp = month + 1;
    if (month <= 2) {
        yp = y - 1;
        mp = month + 13;
    }
    // yp is negative before 1 March 1 BC: floor, not truncation, keeps the
    // day count continuous there.  365.25 * yp is exact in double for every
    // int year, so its floor is the floor division of 1461 * yp by 4, which
    // needs no call into libm.
    const i64 n = floor_div4(1461 * yp) + trunc_i64(30.6001 * static_cast<double>(mp)) + mday;
    i64 jd;
    if (mday + 31 * (month + 12 * y) < kReformDateCode) {
        jd = n + 1720995;
    } else {
        // Gregorian correction: drop the century years not divisible by 400.
        const i64 a = trunc_i64(0.01 * static_cast<double>(yp));
        jd = n - a + trunc_i64(0.25 * static_cast<double>(a)) + 1720997;
    }
    if (jd < INT_MIN || jd > INT_MAX) return -1;
    return static_cast<int>(jd);
}

}  // namespace kavu

extern "C" {

int julday(int year, int month, int mday) noexcept { return kavu::julian_day_number(year, month, mday); }

void caldat(int jd, int *year, int *month, int *mday) noexcept {
    const i64 j = jd;
    i64 a = j;
    if (j > kLastJulianDay) {
        // Gregorian day numbers: undo the dropped century leap days.
        // alpha = trunc(((j - 1867216) - 0.25) / 36524.25), taken as the
        // exact integer quotient (4 (j - 1867216) - 1) / 146097: the double
        // quotient never rounds across an integer here (checked for every
        // Gregorian int day number), and a division by a constant integer
        // compiles to a multiplication.
        const i64 alpha = (4 * (j - 1867216) - 1) / 146097;
        a = j + 1 + alpha - trunc_i64(0.25 * static_cast<double>(alpha));
    }
    const i64 b = a + 1524;
    // Years counted from March.  Flooring (where a plain truncation toward
    // zero would do for every c >= 0, i.e. from day number -1401 upward)
    // keeps the years before 4717 BC whole.  The operations stay in exactly
    // this order: the offset 6680 is added after the division.
    const i64 c = floor_i64((static_cast<double>(b - 2439870) - 122.1) / 365.25 + 6680.0);
    const i64 d = 365 * c + floor_i64(0.25 * static_cast<double>(c));
    // b - d is the day within the March-based year, 123 to 488.
    const i64 e = trunc_i64(static_cast<double>(b - d) / 30.6001);
    const i64 day = b - d - trunc_i64(30.6001 * static_cast<double>(e));
    const i64 m = e - 1 < 13 ? e - 1 : e - 13;
    i64 y = m > 2 ? c - 4716 : c - 4715;
    if (y <= 0) y -= 1;  // no year 0: 0 is 1 BC
    *year = static_cast<int>(y);
    *month = static_cast<int>(m);
    *mday = static_cast<int>(day);
}

}  // extern "C"
