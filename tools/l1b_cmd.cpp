// kavu l1a synth | info, kavu l1b, kavu quicklook, kavu swathmap: the
// Level-1B processor (libkavu_l1b) from the shell.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "common.h"
#include "kavu.h"
#include "kavu_l1b.h"
#include "quicklook.h"
#include "swathmap.h"

namespace kavu::tool {

namespace {

// Runs a call of the processor library; its one-line error becomes the
// command's failure.
template <typename Call>
void check(Call call) {
    // The buffer starts empty so that a failing call that writes no text is still reported, with
    // the fallback words. The lambda passed in only has to forward the buffer and its size and
    // return the status.
    char err[1024] = "";
    if (call(err, sizeof err) != KAVU_L1B_OK) fail(err[0] ? err : "failed without a reason");
}

struct Shape {
    int rank = 0;
    size_t dims[3] = {1, 1, 1};
};

// A product opened once for the reads a picture makes.
class Product {
  public:
    explicit Product(const std::string &path) {
        char err[1024] = "";
        file_ = kavu_l1b_open(path.c_str(), err, sizeof err);
        if (!file_) fail(err[0] ? err : path + ": cannot be opened");
    }
    ~Product() { kavu_l1b_close(file_); }
    // Two copies would hold one handle and close it twice.
    Product(const Product &) = delete;
    Product &operator=(const Product &) = delete;

    Shape shape(const char *variable) const {
        Shape s;
        check([&](char *e, size_t n) { return kavu_l1b_file_shape(file_, variable, &s.rank, s.dims, e, n); });
        return s;
    }
    // count is the number of floats, not bytes, and callers work it out from shape first; the
    // vector is sized before the call because the library writes straight into it.
    std::vector<float> values(const char *variable, size_t count) const {
        std::vector<float> v(count);
        check([&](char *e, size_t n) { return kavu_l1b_file_read(file_, variable, v.data(), count, e, n); });
        return v;
    }
    std::string attribute(const char *name) const {
        char text[256] = "";
        check([&](char *e, size_t n) { return kavu_l1b_file_attribute(file_, name, text, sizeof text, e, n); });
        return text;
    }
    // Absence is an answer here, not a failure, so the status is turned into a bool and the error
    // text dropped; any other failure of the call also reads as absent.
    bool has_attribute(const char *name) const {
        char text[256] = "", err[1024] = "";
        return kavu_l1b_file_attribute(file_, name, text, sizeof text, err, sizeof err) == KAVU_L1B_OK;
    }

  private:
    kavu_l1b_file *file_ = nullptr;
};

}  // namespace

namespace {

// Milliseconds between scan lines of a synthetic granule.
constexpr long long kSynthLineMs = 180;
// At most this many minutes of granules at once: ten days.
constexpr double kMaxSynthMinutes = 14400.0;

// "YYYY-MM-DDThh:mm:ss[.fff][Z]" (or a space for the T) as a time triple,
// or false.
bool parse_iso_start(const std::string &text, DayTime &out) {
    int y, mo, d, h, mi, s, n = 0;
    char sep;
    // %n stores the characters consumed and is not counted among the seven conversions. Requiring
    // 19 refuses shortened fields: "2021-6-21T10:00:00" fills all seven but stops at 18.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) != 7 || n != 19 ||
        (sep != 'T' && sep != ' '))
        return false;
    int ms = 0, digits = 0;
    size_t pos = 19;
    // Up to three digits are read; a fourth stays unread and makes the end-of-text test below
    // fail. ".5" gives ms 5 and digits 1, which the padding loop raises to 500.
    if (pos < text.size() && text[pos] == '.')
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3; ++pos, ++digits)
            ms = ms * 10 + (text[pos] - '0');
    for (int k = digits; k < 3; ++k) ms *= 10;
    if (pos < text.size() && text[pos] == 'Z') ++pos;
    if (pos != text.size() || y < 1 || y > 9999 || mo < 1 || mo > 12 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        return false;
    const int yday = getJulianDay(y, mo, d);
    if (yday < 1) return false;
    // 10:02:52.800 becomes ((10 * 60 + 2) * 60 + 52) * 1000 + 800 = 36172800 ms of day.
    out = DayTime{y, yday, ((h * 60 + mi) * 60 + s) * 1000 + ms};
    return true;
}

// Carries whole days into the day number, so month and year ends need no case of their own:
// 86300000 + 172800 = 86472800 is the next day at 72800 ms. ms must not make the total negative,
// since % would then give a negative time of day.
DayTime plus_ms(const DayTime &t, long long ms) {
    const long long total = t.msec + ms;
    return from_day_number(day_number(t.year, t.day) + total / 86400000, static_cast<int32_t>(total % 86400000));
}

// "2021-06-21T10:02:52.800" and "20210621T100252.800".
std::string iso_of(const DayTime &t) {
    int month = 0, mday = 0;
    getCalDay(t.year, t.day, &month, &mday);
    const int32_t s = t.msec / 1000;
    return strprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, month, mday, s / 3600, s / 60 % 60, s % 60,
                     t.msec % 1000);
}
std::string stamp_of(const DayTime &t) {
    int month = 0, mday = 0;
    getCalDay(t.year, t.day, &month, &mday);
    const int32_t s = t.msec / 1000;
    return strprintf("%04d%02d%02dT%02d%02d%02d.%03d", t.year, month, mday, s / 3600, s / 60 % 60, s % 60,
                     t.msec % 1000);
}

// The granules of o.minutes from o.start, each starting where the one
// before ended, into the directory o.out.
int l1a_synth_series(const SynthOptions &o) {
    // Written as a negation so that NaN, for which > is false, is refused too.
    if (!(o.minutes > 0.0) || o.minutes > kMaxSynthMinutes)
        fail(strprintf("--minutes: %g is outside (0, %g]", o.minutes, kMaxSynthMinutes));
    DayTime start;
    if (!parse_iso_start(o.start, start)) fail("--start: '" + o.start + "' is not a time YYYY-MM-DDThh:mm:ss[.fff]");
    // l1a_synth has already held lines to 1..100000, so the granule length is at least 180 ms and
    // the division below cannot be by zero.
    const long long granule_ms = o.lines * kSynthLineMs;
    // The 1e-6 ms taken off keeps rounding error in the product from adding a whole millisecond.
    // The count then rounds up: 5 minutes are 300000 ms and granules of 960 lines last 172800 ms,
    // so two are written and the series runs past the span asked for.
    const long long span_ms = static_cast<long long>(std::ceil(o.minutes * 60000.0 - 1e-6));
    const long long count = (span_ms + granule_ms - 1) / granule_ms;
    std::error_code ec;
    // Just the last directory level is made. An existing directory is fine, so the test that
    // follows looks at what is there rather than at ec, which merely supplies the reason.
    std::filesystem::create_directory(o.out, ec);
    if (!std::filesystem::is_directory(o.out))
        fail("cannot write " + o.out + ": " + (ec ? ec.message() : std::string("not a directory")));
    for (long long k = 0; k < count; ++k) {
        const DayTime t = plus_ms(start, k * granule_ms);
        const std::string path = (std::filesystem::path(o.out) / ("kavu-l1a-" + stamp_of(t) + ".hdf")).string();
        const std::string iso = iso_of(t);
        check([&](char *e, size_t n) {
            return kavu_l1a_synth(path.c_str(), iso.c_str(), static_cast<int>(o.lines), static_cast<int>(o.pixels),
                                  o.seed, e, n);
        });
        std::printf("wrote %s (%lld of %lld): %lld scan lines from %s\n", path.c_str(), k + 1, count, o.lines,
                    iso.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// The limits are tested on the wide integers before the casts to int, and before the branch, so
// both forms rely on them.
int l1a_synth(const SynthOptions &o) {
    if (o.lines < 1 || o.lines > 100000) fail("--lines: " + std::to_string(o.lines) + " is outside 1..100000");
    if (o.pixels < 1 || o.pixels > 1044) fail("--pixels: " + std::to_string(o.pixels) + " is outside 1..1044");
    if (o.series) return l1a_synth_series(o);
    check([&](char *e, size_t n) {
        return kavu_l1a_synth(o.out.c_str(), o.start.c_str(), static_cast<int>(o.lines), static_cast<int>(o.pixels),
                              o.seed, e, n);
    });
    std::printf("wrote %s: %lld scan lines x 8 bands x %lld pixels from %s, seed %llu\n", o.out.c_str(), o.lines,
                o.pixels, o.start.c_str(), static_cast<unsigned long long>(o.seed));
    return 0;
}

int l1a_info(const std::string &file) {
    std::vector<char> text(KAVU_L1B_TEXT_MAX);
    char err[1024] = "";
    int rc = kavu_l1a_info(file.c_str(), text.data(), text.size(), err, sizeof err);
    // The listing goes out before the status is tested, because a file the library refuses still
    // has findings to show. The zero-filled buffer prints as nothing if no text was written.
    std::fputs(text.data(), stdout);
    if (rc != KAVU_L1B_OK) fail(err);
    return 0;
}

int l1b_process(const ProcessOptions &o) {
    if (o.threads < 0) fail("--threads: " + std::to_string(o.threads) + " is negative (0: one per processor)");
    // The product's history is this command line, as run.
    const std::string history = product_history();
    // The initializer sets the fields not named here. options keeps a bare pointer to history's
    // characters, so the string has to live until the call returns.
    kavu_l1b_options options = KAVU_L1B_OPTIONS_INIT;
    options.threads = static_cast<int>(o.threads);
    options.history = history.c_str();
    check([&](char *e, size_t n) {
        return kavu_l1b_process_ex(o.l1a.c_str(), o.cal.c_str(), o.out.c_str(), &options, nullptr, e, n);
    });
    if (!o.quiet) std::fputs(l1b_summary_text(o.out).c_str(), stdout);
    return 0;
}

std::string l1b_summary_text(const std::string &path) {
    std::vector<char> text(KAVU_L1B_TEXT_MAX);
    check([&](char *e, size_t n) { return kavu_l1b_summary(path.c_str(), text.data(), text.size(), e, n); });
    return text.data();
}

Image l1b_quicklook(const std::string &path, const int bands[3], int reduce) {
    const Product product(path);
    Shape s = product.shape("calibrated");
    // Products of format version 2 on state their version and hold one
    // raster per band (band, line, pixel); the first products (no version
    // attribute) hold (line, band, pixel).
    const bool bands_first = product.has_attribute("product_format_version");
    if (s.rank != 3 || s.dims[bands_first ? 0 : 1] != 8)
        fail(path +
             (bands_first ? ": 'calibrated' is not (band=8, line, pixel)"
                          : ": 'calibrated' is not (line, band=8, pixel)"));
    const size_t lines = s.dims[bands_first ? 1 : 0], npix = s.dims[2];
    std::vector<float> cal = product.values("calibrated", 8 * lines * npix);
    // The composite takes a scan line's eight band rows at a time.
    Composite c(static_cast<int>(lines), static_cast<int>(npix), bands, reduce);
    std::vector<float> line(8 * npix);
    for (size_t i = 0; i < lines; ++i) {
        for (size_t b = 0; b < 8; ++b) {
            const size_t row = bands_first ? b * lines + i : i * 8 + b;
            std::copy_n(cal.begin() + static_cast<std::ptrdiff_t>(row * npix), npix,
                        line.begin() + static_cast<std::ptrdiff_t>(b * npix));
        }
        c.add_line(static_cast<int>(i), line.data());
    }
    return c.finish();
}

Image l1b_swathmap(const std::string &path, int width) {
    const Product product(path);
    Shape s = product.shape("latitude");
    if (s.rank != 2) fail(path + ": 'latitude' is not (line, pixel)");
    const size_t n = s.dims[0] * s.dims[1];
    std::vector<float> lat = product.values("latitude", n), lon = product.values("longitude", n),
                       sza = product.values("solar_zenith_angle", n);
    // "2021-06-21T10:00:00.000Z" .. "10:02:52.620Z": the date once.
    std::string from = product.attribute("time_coverage_start"), to = product.attribute("time_coverage_end");
    // Characters 0-9 are the date and 11-18 the time, so the fraction and the Z fall away. The
    // end's date is shown only when it differs, as for a granule that crosses midnight.
    std::string caption = "solar zenith angle   " + from.substr(0, 10) + " " + from.substr(11, 8) + " - " +
        (to.substr(0, 10) == from.substr(0, 10) ? "" : to.substr(0, 10) + " ") + to.substr(11, 8) + " UTC";
    return swath_map(lat, lon, sza, static_cast<int>(s.dims[0]), static_cast<int>(s.dims[1]), width, caption);
}

int quicklook(const QuicklookOptions &o) {
    int bands[3];
    parse_bands(o.bands, bands);
    // Bands and range are checked before the output is opened, so a mistyped option does not touch
    // it.
    if (o.reduce < 1 || o.reduce > 64) fail("--reduce: " + std::to_string(o.reduce) + " is outside 1..64");
    OutputFile out(o.out, OutputFile::Mode::Stream, {o.in});  // refused before the work, if at all
    Image img = l1b_quicklook(o.in, bands, static_cast<int>(o.reduce));
    write_png(out, img);
    std::printf("wrote %s: %d x %d, bands %d, %d, %d as red, green, blue\n", o.out.c_str(), img.width, img.height,
                bands[0], bands[1], bands[2]);
    return 0;
}

int swathmap(const SwathmapOptions &o) {
    if (o.width < 200 || o.width > 8000) fail("--width: " + std::to_string(o.width) + " is outside 200..8000");
    OutputFile out(o.out, OutputFile::Mode::Stream, {o.in});
    Image img = l1b_swathmap(o.in, static_cast<int>(o.width));
    write_png(out, img);
    std::printf("wrote %s: %d x %d, the swath on a latitude/longitude grid, solar zenith angle as colour\n",
                o.out.c_str(), img.width, img.height);
    return 0;
}

}  // namespace kavu::tool
