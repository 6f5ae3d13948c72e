// Julian day number arithmetic shared by the date and time encodings.
#pragma once

#include <cstdint>

namespace kavu {

// The day number of a calendar date, by julday()'s arithmetic taken exactly
// (64-bit integers), for year, month and day anywhere in the int range or a
// little beyond (a broken-down time's year offset by 1900).  Returns -1 for
// year 0 and for a date whose day number does not fit in an int.
int julian_day_number(std::int64_t year, std::int64_t month, std::int64_t mday) noexcept;

}  // namespace kavu
