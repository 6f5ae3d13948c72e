// Shared pieces of the kavu command: failures, strict parsing of numbers and
// times, and calendar formatting through the library's calendar functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "day_time.h"
#include "strprintf.h"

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
using util::DayTime;

// "YEAR-DAY-MSEC" or, when msec_optional, also "YEAR-DAY" (milliseconds 0).
// Year 1..32767, day 1..length of the year, milliseconds 0..86399999.
// Throws Failure naming `what` on anything else.
DayTime parse_day_time(const std::string &text, const std::string &what, bool msec_optional);

// The end date of data that start at `start`, from the text of --end-day:
// "DAY", a day of the start's year, or "YEAR-DAY" (data that cross into the
// next year end on "2022-001", say).  It must be a real day of its year, not
// before the start's date and at most one day after it (data span at most
// two days).  Failure naming --end-day otherwise.  The milliseconds are 0.
DayTime parse_end_date(const std::string &text, const DayTime &start);

// "2021-172" (year and three-digit day).
std::string day_text(const DayTime &t);

// "2021-172-36000000 (2021-06-21 10:00:00.000)".
std::string format_day_time(const DayTime &t);
// "2021-06-21 10:00:00.000" (month and day from the day of year).
std::string calendar_text(int year, int day, int32_t msec);

// Day count of a year and day of year (consecutive dates differ by one), and
// its inverse.
using util::day_number;
using util::from_day_number;

// Reduced Julian date of a time triple: kavu_yday_to_rjd(), the dates the
// Level-1B products carry.
double rjd_of(const DayTime &t);

// printf-style formatting into a std::string.
using kavu::util::strprintf;

// Shortest text that reads back as the same double ("%.17g" trimmed).
std::string exact(double value);

// A word as a POSIX shell reads it back: as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string shell_word(const std::string &word);

// The command line as it was run (argv, each word as shell_word() gives
// it); set once by main() with set_command_line().
void set_command_line(int argc, char **argv);
const std::string &command_line();

// The history a product records of this run: "<date> <command line>
// (libkavu_l1b V)", the date the run's (SOURCE_DATE_EPOCH when it is set,
// as for the product's date_created).
std::string product_history();

// Whole file into memory; Failure with the system's reason otherwise.
std::vector<char> read_file(const std::string &path);

// ---- Output files that appear whole or not at all -----------------------

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every
// temporary file not yet renamed (the command's own and the processor
// library's), then end the process by the same signal.  Called once, first
// thing in main().
void install_cleanup_handlers();

// A file written under a temporary name in the directory of its final path
// and renamed onto that path by publish(), so that readers see the old file
// or the whole new one, and an interrupted or failed run leaves neither a
// partial file nor its temporary behind: the destructor and the signal
// handlers remove the temporary file.  Creating one is the check that the
// output can be written at all, and may be, made before the work: the rules
// of every writer of the project (output/safe_output.h) apply, so an
// existing directory, device, FIFO or socket at the path is refused and
// left alone, so is one of the run's inputs (by device and inode), and a
// symbolic link is written through to its target.
class OutputFile {
  public:
    // How the output is written: through the stream, or by a writer that
    // creates the file by name itself (HDF4).
    enum class Mode { Stream, ByName };

    // Creates the temporary file; Failure "cannot write PATH: <reason>"
    // (an existing directory or device, an input, a missing directory, one
    // that refuses a new file) when it cannot.
    explicit OutputFile(const std::string &path, Mode mode = Mode::Stream, const std::vector<std::string> &inputs = {});
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &path() const { return path_; }
    // The name to write under: the temporary file (for Mode::ByName the
    // writer replaces or fills that file, which stays registered for
    // removal).
    const std::string &temp_path() const;

    // Appends bytes, buffered; Failure on a write error.
    void write(const void *data, size_t size);
    // The buffered stream on the temporary file, for formatted output;
    // finish() reports its errors.
    std::FILE *stream() { return stream_; }

    // Flushes, syncs and closes the temporary file, checking each step;
    // Failure on any error (a full disk shows here at the latest).
    void finish();
    // Renames the finished temporary file onto the path; Failure when that
    // fails.  Call finish() on every output first, then publish() on each,
    // so that a failure of any output's data publishes none of them.
    void publish();
    // finish() and publish().
    void commit();

  private:
    struct State;
    std::string path_;
    std::FILE *stream_ = nullptr;
    State *state_ = nullptr;
    bool finished_ = false, published_ = false;
};

// Writes data to path through an OutputFile (refusing any of inputs).
void write_file_atomic(const std::string &path, const void *data, size_t size,
                       const std::vector<std::string> &inputs = {});

// Standard output flushed and checked: Failure "cannot write standard
// output: <reason>" when a write or the flush failed.
void check_stdout();

// Creates the directory (and missing parents); Failure when impossible.
void make_directories(const std::string &path);

}  // namespace kavu::tool
