// Day numbers of calendar dates given as year and day of year.  Internal.
#pragma once

#include <cstdint>

namespace kavu {

// Julian day number of day `day` of `year` (1 = 1 January; days beyond the
// year's end or before its start simply continue the count), reckoned in the
// Gregorian calendar for every year.  The difference of two results is the
// number of days between the two dates; for every pair of 16-bit years and
// days both results and their difference fit in 32 bits, so nothing wraps.
int32_t jul2jday(int16_t year, int16_t day) noexcept;

}  // namespace kavu
