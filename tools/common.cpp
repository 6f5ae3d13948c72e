/*
 * Shared helpers that parse text strictly, format times and replace output files whole. Errors
 * mostly travel as the Failure exception thrown by fail(), while parse_double() and parse_int()
 * return false and leave their result untouched, so that a caller can word the error itself. An
 * OutputFile goes through construction, writing, finish() and publish() in that order; its
 * temporary is removed by the destructor or, on a signal, by the handler. The command line stored
 * by set_command_line() is process-wide state that product_history() reads later, so it has to be
 * set before a product is written.
 */
#include "common.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavu.h"
#include "kavu_l1b.h"
#include "safe_output.h"

namespace kavu::tool {

void fail(const std::string &message) { throw Failure(message); }

bool parse_double(std::string_view text, double &out) {
    if (text.empty()) return false;
    // from_chars does not take a leading '+'; accept it as people write it.
    if (text.front() == '+') text.remove_prefix(1);
    // A lone '+' has left nothing to parse by now.
    if (text.empty() || text.front() == '+') return false;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", hence the isfinite() test; comparing end with the end
    // of the text refuses "1.5x", of which only "1.5" was used.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

bool parse_int(std::string_view text, long long &out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond long long is reported in ec, and "12.5" stops at the point, so both are
    // refused.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

std::vector<std::string> split_ws(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        // Blanks at the end of the line leave j equal to i, which must not become an empty token.
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string> split_on(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            // The piece after the last separator counts even when empty: "a,,b," gives four
            // pieces, and an empty text gives one empty piece.
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

static bool all_digits(const std::string &s) {
    // Nine digits at most, so that std::stoi cannot overflow an int: 999999999 still fits.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

DayTime parse_day_time(const std::string &text, const std::string &what, bool msec_optional) {
    const std::string form = msec_optional ? "YEAR-DAY[-MSEC]" : "YEAR-DAY-MSEC";
    auto parts = split_on(text, '-');
    if (parts.size() != 3 && !(msec_optional && parts.size() == 2))
        fail(what + ": '" + text + "' is not of the form " + form);
    for (const auto &p : parts)
        if (!all_digits(p)) fail(what + ": '" + text + "' is not of the form " + form);
    DayTime t;
    t.year = std::stoi(parts[0]);
    t.day = std::stoi(parts[1]);
    long long ms = parts.size() == 3 ? std::stoll(parts[2]) : 0;
    if (t.year < 1 || t.year > 32767) fail(what + ": year " + parts[0] + " is outside 1..32767");
    // The year has to be checked first, as the length of the year decides whether day 366 exists.
    if (t.day < 1 || t.day > daysInYear(t.year))
        fail(what + ": day " + parts[1] + " is outside 1.." + std::to_string(daysInYear(t.year)) + " of " +
             std::to_string(t.year));
    // parts[2] exists whenever this fails, since with two parts ms is 0.
    if (ms > 86399999) fail(what + ": milliseconds " + parts[2] + " exceed 86399999");
    t.msec = static_cast<int32_t>(ms);
    return t;
}

DayTime parse_end_date(const std::string &text, const DayTime &start) {
    const std::string what = "--end-day";
    auto parts = split_on(text, '-');
    if ((parts.size() != 1 && parts.size() != 2) || !all_digits(parts[0]) || !all_digits(parts.back()))
        fail(what + ": '" + text + "' is not a day of year DAY or a date YEAR-DAY");
    // A bare day takes the year of the start. It gets its range check just below; the YEAR-DAY
    // form has already had its own inside parse_day_time().
    DayTime end = parts.size() == 1 ? DayTime{start.year, std::stoi(parts[0]), 0} : parse_day_time(text, what, true);
    if (end.day < 1 || end.day > daysInYear(end.year))
        fail(what + ": day " + std::to_string(end.day) + " is outside 1.." + std::to_string(daysInYear(end.year)) +
             " of " + std::to_string(end.year));
    // Day numbers run on across the new year. With a start of 2021-365, "2022-001" is first + 1
    // and accepted, while a bare "1" means 2021-001, lies before the start and gets the hint to
    // write 2022-001.
    const long long first = day_number(start.year, start.day), last = day_number(end.year, end.day);
    if (last < first)
        fail(what + ": " + day_text(end) + " lies before the start " + day_text(start) +
             "; data that cross into the next year give their end as YEAR-DAY, e.g. --end-day " +
             day_text(from_day_number(first + 1, 0)));
    if (last > first + 1)
        fail(what + ": " + day_text(end) + " lies more than a day after the start " + day_text(start) +
             " (data span at most two days)");
    return end;
}

std::string day_text(const DayTime &t) { return strprintf("%d-%03d", t.year, t.day); }

std::string calendar_text(int year, int day, int32_t msec) {
    int month = 0, mday = 0;
    getCalDay(year, day, &month, &mday);
    // 36000000 ms are 36000 s, which the divisions below split into 10:00:00 with 000 ms left
    // over.
    int32_t s = msec / 1000;
    return strprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, mday, s / 3600, s / 60 % 60, s % 60,
                     msec % 1000);
}

std::string format_day_time(const DayTime &t) {
    return strprintf("%d-%03d-%d (%s)", t.year, t.day, t.msec, calendar_text(t.year, t.day, t.msec).c_str());
}

double rjd_of(const DayTime &t) { return kavu_yday_to_rjd(t.year, t.day, t.msec); }

std::string exact(double value) {
    if (std::isnan(value)) return "nan";
    char buf[64];
    // Tries 15, 16 and 17 significant digits and stops at the first that reads back equal: 0.1
    // ends as "0.1", while 0.1 + 0.2 needs all 17. Seventeen digits are enough for an IEEE double,
    // so the last try needs no fallback.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value || std::isnan(value)) break;
    }
    return buf;
}

std::string shell_word(const std::string &word) {
    // An empty word starts as not plain and so comes out as two quotes; unquoted it would vanish
    // from the command line.
    bool plain = !word.empty();
    for (char ch : word) {
        // strchr() also finds the terminating zero of its list, so a zero character has to be
        // excluded before the call.
        const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            (ch != '\0' && std::strchr("/._-+,:=@%", ch) != nullptr);
        plain = plain && safe;
    }
    if (plain) return word;
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting opened again: it's becomes 'it'\''s'.
    for (char ch : word) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

namespace {
std::string g_command_line = "kavu";
}  // namespace

void set_command_line(int argc, char **argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + shell_word(argv[i] ? argv[i] : "");
    // With no arguments at all the default set above stays, so the history still names a command.
    if (!line.empty()) g_command_line = line;
}

const std::string &command_line() { return g_command_line; }

std::string product_history() {
    time_t now = std::time(nullptr);
    // The rule of the processor's date_created, so that a reproducible run
    // (SOURCE_DATE_EPOCH) records the same bytes.
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char *end = nullptr;
        const long long v = std::strtoll(epoch, &end, 10);
        // Only a whole, non-negative number replaces the clock; with a text such as "12x" the
        // current time stays.
        if (end && *end == '\0' && v >= 0) now = static_cast<time_t>(v);
    }
    struct tm tm {};
    gmtime_r(&now, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(date) + " " + g_command_line + " (libkavu_l1b " + kavu_l1b_version() + ")";
}

std::vector<char> read_file(const std::string &path) {
    // What is wrong, in the words the library's file check uses; nothing
    // but a regular file is opened (a FIFO would wait for a writer).
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // errno is copied at once, since building the messages may change it.
        const int err = errno;
        if (err == ENOENT) fail(path + ": no such file");
        if (err == EACCES) fail(path + ": permission denied");
        fail(path + ": cannot be opened: " + std::strerror(err));
    }
    if (S_ISDIR(st.st_mode)) fail(path + ": is a directory");
    if (!S_ISREG(st.st_mode)) fail(path + ": is not a regular file (a FIFO, device or socket)");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path +
             (errno == EACCES ? std::string(": permission denied")
                              : ": cannot be opened: " + std::string(std::strerror(errno))));
    // The size comes from the stat() above. If the file has become shorter since, the read below
    // falls short and fails instead of returning padded data.
    std::vector<char> data(static_cast<size_t>(st.st_size));
    if (!data.empty() && !in.read(data.data(), static_cast<std::streamsize>(data.size())))
        fail(path + ": cannot be read (it changed while it was read, or the disk failed)");
    return data;
}

// ---- Output files ----------------------------------------------------------

namespace {

// Runs inside a signal handler, so whatever is called here has to be async-signal-safe.
extern "C" void remove_temporaries_and_die(int sig) {
    kavu::output::remove_temporaries();
    kavu_l1b_remove_temporaries();
    // With the default action restored, the second signal ends the process, and the parent sees a
    // death by signal instead of an ordinary exit. The signal is blocked while its handler runs,
    // so it takes effect on return.
    signal(sig, SIG_DFL);
    raise(sig);
}

[[noreturn]] void cannot_write(const std::string &path, const std::string &why) {
    fail("cannot write " + path + ": " + why);
}

}  // namespace

void install_cleanup_handlers() {
    // Once here, so that the handler's call into the library needs no
    // symbol lookup of the dynamic linker (it has none yet to remove).
    kavu_l1b_remove_temporaries();
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored by the parent (nohup) stays ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Keeps the Temporary out of common.h, which therefore does not need safe_output.h.
struct OutputFile::State {
    kavu::output::Temporary temp;
};

OutputFile::OutputFile(const std::string &path, Mode mode, const std::vector<std::string> &inputs)
    : path_(path), state_(new State) {
    // The destructor does not run when a constructor throws, so until the last line this pointer
    // owns the state and each failure below frees it, and with it the temporary.
    std::unique_ptr<State> owned(state_);
    if (path.empty()) fail("an output path is empty");
    kavu::output::Target target;
    // The reasons read as predicates of the file: "it is a directory".
    if (std::string why = kavu::output::check_target(path, inputs, target); !why.empty())
        cannot_write(path, "it " + why);
    if (std::string why = state_->temp.create(target); !why.empty()) {
        const int err = state_->temp.error();
        const std::string dir = kavu::output::dir_name(target.final);
        if (err == ENOENT) cannot_write(path, "there is no directory " + dir);
        if (err == ENOTDIR) cannot_write(path, dir + " is not a directory");
        cannot_write(path, "cannot create a file in " + dir + ": " + why);
    }
    if (mode == Mode::Stream) {
        // The stream gets a descriptor of its own: the temporary's stays
        // open, holding the temporary's lock, until the rename.
        const int fd = dup(state_->temp.fd());
        stream_ = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (!stream_) {
            // close() may overwrite errno, so the reason is saved first; a failed fdopen() leaves
            // the descriptor open and ours to close.
            const int err = errno;
            if (fd >= 0) close(fd);
            cannot_write(path, std::strerror(err));
        }
    }
    owned.release();
}

OutputFile::~OutputFile() {
    // The stream is null once finish() has closed it, and in Mode::ByName from the start.
    if (stream_) std::fclose(stream_);
    delete state_;  // removes the temporary unless it was renamed
}

const std::string &OutputFile::temp_path() const { return state_->temp.path(); }

// Needs Mode::Stream and must come before finish(), as the stream is null otherwise.
void OutputFile::write(const void *data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, stream_) != size) cannot_write(path_, std::strerror(errno));
}

void OutputFile::finish() {
    if (finished_) return;
    int err = 0;
    bool ok = true;
    if (stream_) {
        std::FILE *f = stream_;
        // Cleared before anything can fail, so that the destructor does not close the stream a
        // second time.
        stream_ = nullptr;
        // An earlier failed write is still seen through ferror(), but its errno is long gone; zero
        // here leads to the general message instead of an unrelated reason.
        errno = 0;
        ok = std::fflush(f) == 0 && std::ferror(f) == 0;
        err = ok ? 0 : errno;
        // A close error counts only when nothing failed before, so the first reason is the one
        // reported.
        if (std::fclose(f) != 0 && ok) ok = false, err = errno;
    }
    // On the disk before the rename, so that a crash leaves the old file
    // or the whole new one (a writer by name left its bytes under the name).
    if (ok) {
        // Opened again by name because a writer by name may have replaced the file behind the
        // temporary's own descriptor. The flags refuse a symbolic link at that name and keep the
        // open from waiting on a FIFO.
        const int fd = open(temp_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 || fsync(fd) != 0) ok = false, err = errno;
        if (fd >= 0) close(fd);
    }
    if (!ok) cannot_write(path_, err ? std::strerror(err) : "a write failed");
    finished_ = true;
}

void OutputFile::publish() {
    // Data that have not been flushed and synced must not be renamed into place.
    if (!finished_) finish();
    if (std::string why = state_->temp.commit(); !why.empty()) cannot_write(path_, why);
    published_ = true;
}

void OutputFile::commit() {
    finish();
    publish();
}

void write_file_atomic(const std::string &path, const void *data, size_t size, const std::vector<std::string> &inputs) {
    // If the write or the commit throws, this object's destructor removes the temporary and the
    // old file at the path stays.
    OutputFile out(path, OutputFile::Mode::Stream, inputs);
    out.write(data, size);
    out.commit();
}

void check_stdout() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    // The flush can succeed although an earlier write failed, so the stream's error flag is tested
    // as well.
    if (flushed && !std::ferror(stdout)) return;
    // Cleared so that a later check does not report the same failure again.
    std::clearerr(stdout);
    fail(std::string("cannot write standard output: ") + (err ? std::strerror(err) : "a write failed"));
}

void make_directories(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) fail("cannot create directory " + path + ": " + ec.message());
    if (!std::filesystem::is_directory(path, ec)) fail(path + " is not a directory");
}

}  // namespace kavu::tool
