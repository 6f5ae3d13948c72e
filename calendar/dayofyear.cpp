// Day-of-year calendar (Gregorian leap-year rule for every year).
#include "kavu.h"

extern "C" {
int daysInYear(int) noexcept { return 0; }
int daysInMonth(int, int) noexcept { return 0; }
int getCalDay(int, int, int *, int *) noexcept { return 0; }
int getJulianDay(int, int, int) noexcept { return 0; }
}
