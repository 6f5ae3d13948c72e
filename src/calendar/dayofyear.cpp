// Day-of-year calendar (Gregorian leap-year rule for every year).
#include "kavu.h"

namespace {

// Month lengths of a common year; entry 0 is the "no month" value.
constexpr int days[13] = {-1, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Remainders truncate toward zero, but a zero remainder means the same for
// negative years, so the rule holds for year 0 and BC-style years alike.
bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Length of month 1-12; February follows the leap-year rule.
int month_length(int year, int month) noexcept { return (month == 2 && is_leap(year)) ? 29 : days[month]; }

}  // namespace

extern "C" {

int daysInYear(int year) noexcept { return is_leap(year) ? 366 : 365; }

int daysInMonth(int year, int month) noexcept {
    if (month < 0 || month > 12) return -1;
    return month_length(year, month);
}

int getCalDay(int year, int yday, int *month, int *mday) noexcept {
    int remaining = yday;
    int m = 1;
    for (; m <= 12; ++m) {
        const int len = month_length(year, m);
        if (remaining <= len) break;
        remaining -= len;
    }
    if (m > 12) {
        // Past the end of the year: month 13 counts the days beyond it.
        *month = 13;
        *mday = yday - daysInYear(year);
    } else {
        *month = m;
        *mday = remaining;
    }
    return 0;
}

int getJulianDay(int year, int month, int mday) noexcept {
    if (mday <= 0 || month < 1 || month > 12) return -1;
    if (mday > month_length(year, month)) return -1;
    int yday = mday;
    for (int m = 1; m < month; ++m) yday += month_length(year, m);
    return yday;
}

}  // extern "C"
