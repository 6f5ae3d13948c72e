// Reduced Julian dates to and from struct tm and packed integers.
//
// A reduced Julian date r names the instant s seconds after the midnight
// that begins the date with day number N when r = (N - 2400000) + s/86400
// - 0.5: day numbers belong to noon, so midnight lies half a day earlier.
#include <cmath>
#include <cstdint>

#include "calendar/julian.h"
#include "constants.h"
#include "kavu.h"

namespace {

using i64 = std::int64_t;

// r + 0.5 must lie in [kLowestX, kBeyondX) for the day number
// floor(r + 0.5) + 2400000 to fit in an int.
constexpr double kLowestX = -2149883648.0;  // INT_MIN - 2400000
constexpr double kBeyondX = 2145083648.0;   // INT_MAX - 2400000 + 1

// The calendar date and rounded time of day of a reduced Julian date.
struct Instant {
    int year, month, mday;
    int hour, min, sec, msec;
};

// Splits r into date and time of day, rounded to the nearest millisecond
// (halves upward).  False when r is not finite or its day number does not
// fit in an int.
bool split(double rjd, Instant &out) noexcept {
    const double x = rjd + 0.5;
    if (!(x >= kLowestX && x < kBeyondX)) return false;
    // Whole days since the RJD origin's midnight.  For x >= 0 this is the
    // truncation toward zero; below, flooring keeps the fraction (and so
    // every time field) non-negative, on the day the instant belongs to.
    const i64 n = static_cast<i64>(std::floor(x));
    // The added half millisecond turns every truncation below into rounding
    // to the nearest millisecond.  A time less than half a millisecond
    // before midnight therefore reads 24:00:00.000 on the day that ends.
    const double s = (x - static_cast<double>(n)) * kavu::kSecondsPerDay + 0.0005;
    caldat(static_cast<int>(n + kavu::kRjdOffset), &out.year, &out.month, &out.mday);
    // Hours are not reduced modulo 24 (see above).
    out.hour = static_cast<int>(s / 3600.0);
    out.min = static_cast<int>(s / 60.0) % 60;
    out.sec = static_cast<int>(s) % 60;
    out.msec = static_cast<int>(1000.0 * s) % 1000;
    return true;
}

// Reduced Julian date of day number n and seconds of day s.  The sum runs in
// this order; n - 2400000 is an exact integer difference.
double to_rjd(int n, double s) noexcept {
    return s / kavu::kSecondsPerDay + static_cast<double>(static_cast<i64>(n) - kavu::kRjdOffset) - 0.5;
}

}  // namespace

extern "C" {

double tmtojul(const struct tm *tm) noexcept {
    // Year and month offsets and the seconds of day are formed in 64 bits so
    // that no field value can overflow; results are those of int arithmetic
    // wherever that stays in range.
    const int n =
        kavu::julian_day_number(static_cast<i64>(tm->tm_year) + 1900, static_cast<i64>(tm->tm_mon) + 1, tm->tm_mday);
    const i64 s = (static_cast<i64>(tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
    return to_rjd(n, static_cast<double>(s));
}

void jultotm(struct tm *tm, double rjd) noexcept {
    Instant t;
    if (!split(rjd, t)) {
        tm->tm_sec = tm->tm_min = tm->tm_hour = -1;
        tm->tm_mday = tm->tm_mon = tm->tm_year = -1;
        tm->tm_isdst = 0;
        return;
    }
    tm->tm_sec = t.sec;
    tm->tm_min = t.min;
    tm->tm_hour = t.hour;
    tm->tm_mday = t.mday;
    tm->tm_mon = t.month - 1;
    tm->tm_year = t.year - 1900;
    tm->tm_isdst = 0;
}

double itojul(int date, int time) noexcept {
    // Unpack with truncating division and remainder; higher digits drop out.
    const int mday = date % 100;
    const int month = (date / 100) % 100;
    const int yy = (date / 10000) % 100;
    const int year = yy >= 50 ? 1900 + yy : 2000 + yy;
    const int hours = (time / 10000000) % 100;
    const int minutes = (time / 100000) % 100;
    const int seconds = (time / 1000) % 100;
    const int msec = time % 1000;
    const double s = ((hours * 60.0 + minutes) * 60.0 + seconds) + msec / 1000.0;
    return to_rjd(julday(year, month, mday), s);
}

void jultoi(int *date, int *time, double rjd) noexcept {
    Instant t;
    if (!split(rjd, t)) {
        *date = -1;
        *time = -1;
        return;
    }
    *date = (t.year % 100) * 10000 + t.month * 100 + t.mday;
    *time = t.hour * 10000000 + t.min * 100000 + t.sec * 1000 + t.msec;
}

double kavu_yday_to_rjd(int year, int yday, int32_t msec) noexcept {
    int month = 0, mday = 0;
    getCalDay(year, yday, &month, &mday);
    // The whole days are exact; the fraction is rounded once and the sum
    // once more, in this order (the Level-1B product's times are these bits).
    const i64 days = static_cast<i64>(julday(year, month, mday)) - kavu::kRjdOffset;
    return (static_cast<double>(days) - 0.5) + static_cast<double>(msec) / 86400000.0;
}

}  // extern "C"
