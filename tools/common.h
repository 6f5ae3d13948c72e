// Shared pieces of the kavu command: failures, strict parsing of numbers and
// times, and calendar formatting through the library's calendar functions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tool {

// A failure the user is told about in one line; main() prints it and exits 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &message);

// Whole-token parsing: no leading or trailing garbage, finite values only.
bool parse_double(std::string_view text, double &out);
bool parse_int(std::string_view text, long long &out);

// Splits at blanks and tabs; empty tokens are dropped.
std::vector<std::string> split_ws(std::string_view line);
// Splits at one separator character, keeping empty pieces.
std::vector<std::string> split_on(std::string_view text, char sep);

// A time triple as the calibration uses it: year, day of year, milliseconds
// of day.
struct DayTime {
    int year = 0;
    int day = 0;
    int32_t msec = 0;
};

// "YEAR-DAY-MSEC" or, when msec_optional, also "YEAR-DAY" (milliseconds 0).
// Year 1..32767, day 1..length of the year, milliseconds 0..86399999.
// Throws Failure naming `what` on anything else.
DayTime parse_day_time(const std::string &text, const std::string &what, bool msec_optional);

// "2021-172-36000000 (2021-06-21 10:00:00.000)".
std::string format_day_time(const DayTime &t);
// "2021-06-21 10:00:00.000" (month and day from the day of year).
std::string calendar_text(int year, int day, int32_t msec);

// Day count of a year and day of year: consecutive dates differ by one.
long long day_number(int year, int day);
// The inverse of day_number().
DayTime from_day_number(long long number, int32_t msec);

// Reduced Julian date of a time triple (calendar date through julday()).
double rjd_of(const DayTime &t);

// printf-style formatting into a std::string.
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Shortest text that reads back as the same double ("%.17g" trimmed).
std::string exact(double value);

// Whole file into memory; Failure with the system's reason otherwise.
std::vector<char> read_file(const std::string &path);

// Writes data to path through a temporary name in the same directory and a
// rename, so that a failed run never leaves a truncated file behind.
void write_file_atomic(const std::string &path, const void *data, size_t size);

// Creates the directory (and missing parents); Failure when impossible.
void make_directories(const std::string &path);

}  // namespace kavu::tool
