// A time as the calibration takes it (year, day of year, milliseconds of
// day), and day counts through the library's calendar: the one form of them
// that the processor, the sample granules and the command share.
// Header-only.
#pragma once

#include <cstdint>

#include "kavu.h"

namespace kavu::util {

constexpr int32_t kMsPerDay = 86400000;

struct DayTime {
    int year = 0;
    int day = 0;
    int32_t msec = 0;
};

// Day count of a year and day of year, through julday(): consecutive dates
// differ by one.
inline long long day_number(int year, int day) { return static_cast<long long>(julday(year, 1, 1)) + day - 1; }

// The date of a day count (the inverse of day_number()), with the
// milliseconds of day given.
inline DayTime from_day_number(long long number, int32_t msec) {
    int y = 0, m = 0, d = 0;
    caldat(static_cast<int>(number), &y, &m, &d);
    return DayTime{y, getJulianDay(y, m, d), msec};
}

// Milliseconds from a to b (b may lie days after a; negative when earlier).
inline long long ms_between(const DayTime &a, const DayTime &b) {
    return (day_number(b.year, b.day) - day_number(a.year, a.day)) * kMsPerDay + (b.msec - a.msec);
}

}  // namespace kavu::util
