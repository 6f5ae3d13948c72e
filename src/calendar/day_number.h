// Day numbers of calendar dates given as year and day of year.  Internal;
// header-only, so that the calibration model built on it stays one header.
#pragma once

#include <cstdint>

namespace kavu {

namespace day_number_detail {
// Quotient rounded toward minus infinity (years before 1 count correctly).
constexpr int32_t floor_div(int32_t a, int32_t b) {
    const int32_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace day_number_detail

// Julian day number of day `day` of `year` (1 = 1 January; days beyond the
// year's end or before its start simply continue the count), reckoned in the
// Gregorian calendar for every year.  The difference of two results is the
// number of days between the two dates; for every pair of 16-bit years and
// days both results and their difference fit in 32 bits, so nothing wraps.
constexpr int32_t jul2jday(int16_t year, int16_t day) noexcept {
    using day_number_detail::floor_div;
    // Days from 1 January of year 1 to 1 January of `year`, by the Gregorian
    // rule; 1721426 is the Julian day number of 1 January of year 1, so day 1
    // of `year` lands on its own Julian day number.  The extremes (year
    // -32768 or 32767, day +-32768) stay near +-13 million.
    const int32_t y = static_cast<int32_t>(year) - 1;
    const int32_t before = 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
    return before + 1721425 + static_cast<int32_t>(day);
}

}  // namespace kavu
