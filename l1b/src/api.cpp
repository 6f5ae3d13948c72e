// The C interface of libkavu_l1b: argument checks, and every failure turned
// into a result code and one line of text.
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "fault.h"
#include "files.h"
#include "hdf4_guard.h"
#include "kavu_l1b.h"
#include "l1a.h"
#include "l1b.h"
#include "process.h"
#include "put_text.h"
#include "text.h"

namespace kavu::l1b {

namespace {

using util::put_text;

// Runs body; a Fault becomes its code and message, anything else a code
// and a line naming `who`.
template <typename Body>
int guarded(char *err, size_t errlen, const char *who, Body body) noexcept {
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so it has to
    // be caught before it to get its own line of text. The function is noexcept, and an exception
    // that left it would end the program, hence the catch (...) at the end.
    try {
        body();
        // On success err is left as the caller had it, so callers must go by the code and not by
        // the text.
        return KAVU_L1B_OK;
    } catch (const Fault &f) {
        put_text(err, errlen, f.what());
        return f.code;
    } catch (const std::bad_alloc &) {
        put_text(err, errlen, std::string(who) + ": out of memory");
        return KAVU_L1B_NO_MEMORY;
    } catch (const std::exception &e) {
        // Other exceptions share the code for exhausted memory; only the text in err tells the two
        // apart.
        put_text(err, errlen, std::string(who) + ": " + e.what());
        return KAVU_L1B_NO_MEMORY;
    } catch (...) {
        put_text(err, errlen, std::string(who) + ": unexpected failure");
        return KAVU_L1B_NO_MEMORY;
    }
}

void require(const char *value, const char *function, const char *name) {
    // Only a null pointer is refused here; an empty string passes and is left to the code that
    // uses it.
    if (!value) throw Fault(KAVU_L1B_BAD_ARGS, function, std::string(name) + " is null");
}

// Builds the report from the top down: the path, the granule's shape, its times and detectors, the
// listing, then the verdict. Each part depends on what could be read, so a faulty file still gets
// as much of a report as its data allow.
std::string l1a_text(const std::string &path, const L1aReport &rep) {
    const Granule &g = rep.granule;
    std::string t = path + "\n";
    // Without at least one line and one pixel there is no scan range to print, and the index
    // g.lines - 1 used below would be negative.
    if (g.lines > 0 && g.pixels > 0) {
        // The last position is inclusive, hence the - 1: spix 5 with 10 pixels prints 5-14.
        t += strprintf("granule    %d scan lines x %d bands x %d pixels (scan positions %d-%d)\n", g.lines, kBands,
                       g.pixels, g.spix, g.spix + g.pixels - 1);
        // Times, detectors and counts are summed up only for a file without faults; for a faulty
        // one the values behind them may not be usable.
        if (rep.faults.empty()) {
            // The span runs from the first scan line to the last, in milliseconds, and is printed
            // in seconds: 61500 becomes 61.500 s. A granule of one line compares that line with
            // itself.
            long long span = ms_between(DayTime{g.year[0], g.day[0], g.msec[0]},
                                        DayTime{g.year[g.lines - 1], g.day[g.lines - 1], g.msec[g.lines - 1]});
            t += strprintf("time       start %s; lines %s .. %s (%.3f s)\n", iso_text(g.start).c_str(),
                           iso_text(DayTime{g.year[0], g.day[0], g.msec[0]}).c_str(),
                           iso_text(DayTime{g.year[g.lines - 1], g.day[g.lines - 1], g.msec[g.lines - 1]}).c_str(),
                           static_cast<double>(span) / 1000.0);
            auto [lo, hi] = std::minmax_element(g.detector.begin(), g.detector.end());
            t += strprintf("detectors  elements %d-%d\n", *lo, *hi);
            t += strprintf("counts     %lld samples without a count (fill or outside 0-%d)\n", rep.missing_counts,
                           kCountMax);
        }
    }
    for (const std::string &l : rep.listing) t += l + "\n";
    if (rep.faults.empty()) {
        t += "no faults: the processor accepts this file\n";
    } else {
        t += strprintf("%zu fault%s:\n", rep.faults.size(), rep.faults.size() == 1 ? "" : "s");
        // The heading gives the full number of faults, but at most 50 are listed. With 53 faults,
        // 50 are printed and then "and 3 more"; with exactly 50 that last line is left out.
        size_t shown = std::min<size_t>(rep.faults.size(), 50);
        for (size_t i = 0; i < shown; ++i) t += "  " + rep.faults[i] + "\n";
        if (shown < rep.faults.size()) t += strprintf("  and %zu more\n", rep.faults.size() - shown);
    }
    return t;
}

// The processing of one granule, the arguments checked under the name of
// the calling function; result, when not null, receives what it computed.
void process_paths(const char *who, const char *l1a_path, const char *cal_path, const char *out_path, int threads,
                   const char *history, StreamResult *result) {
    // These checks come before anything else because the paths are made into std::string objects
    // further down, which must not be done from a null pointer. The first null argument in this
    // order is the one reported.
    require(l1a_path, who, "l1a_path");
    require(cal_path, who, "cal_path");
    require(out_path, who, "out_path");
    // An output that cannot be written, or must not be (an input, a
    // device), is found before the work: its temporary is made (and
    // removed) once up front.
    { PendingFile probe(out_path, KAVU_L1B_BAD_OUTPUT, {l1a_path, cal_path}); }
    StreamInputs in;
    in.l1a_path = l1a_path;
    in.cal_path = cal_path;
    in.out_path = out_path;
    // The thread count is passed on unchecked; it is 0 when kavu_l1b_process_ex() was called
    // without options.
    in.threads = threads;
    Provenance prov;
    prov.l1a_path = l1a_path;
    prov.cal_path = cal_path;
    prov.date_created = creation_time();
    // A null history leaves prov.history as it was constructed.
    if (history) prov.history = history;
    // The digests (about 90 ms for the demo granule) are formed while
    // the granule is processed.
    const std::string l1a(l1a_path), cal(cal_path);
    // The function handed over owns copies of both paths, so it does not depend on the caller's
    // pointers or on this frame's locals. It returns the L1A digest first and the calibration
    // digest second, and a file that cannot be read is reported with the code of its own kind.
    process_file(
        in, prov,
        [l1a, cal] { return std::make_pair(sha256_file(l1a, KAVU_L1B_BAD_L1A), sha256_file(cal, KAVU_L1B_BAD_CAL)); },
        result);
}

// Copies a run's result into the caller's struct, the fields inside its
// size only.
void hand_back(const StreamResult &r, kavu_l1b_result &res) {
    // Value-initialised, so entries beyond those filled below reach the caller as zeros and not as
    // leftover stack bytes.
    kavu_l1b_result out{};
    // The copy at the end covers the size field too; without this line the caller's own size would
    // be overwritten with 0.
    out.size = res.size;
    put_text(out.l1a_sha256, sizeof out.l1a_sha256, r.l1a_sha256);
    put_text(out.cal_sha256, sizeof out.cal_sha256, r.cal_sha256);
    put_text(out.out_sha256, sizeof out.out_sha256, r.out_sha256);
    // A negative size is reported as 0, as the cast would turn it into a huge unsigned number: -1
    // would become 2^64 - 1.
    out.out_size = r.out_size < 0 ? 0 : static_cast<uint64_t>(r.out_size);
    // The struct has room for KAVU_L1B_MAX_ENTRIES entries; later ones are dropped, and the number
    // handed back is that of the entries copied, not of those the run used.
    out.entries = static_cast<int>(std::min<size_t>(r.entries.size(), KAVU_L1B_MAX_ENTRIES));
    for (int k = 0; k < out.entries; ++k) {
        const CalEntry &e = r.entries[static_cast<size_t>(k)];
        // Filled by position, so the order here must follow the declaration of the entry struct:
        // index, start, end, then the entry's own year and day.
        out.entry[k] = {e.index,   e.start.year, e.start.day,  e.start.msec, e.end.year,
                        e.end.day, e.end.msec,   e.entry_year, e.entry_day};
    }
    // The smaller of the two sizes bounds the copy. A caller whose struct is shorter gets the
    // leading bytes only, and one whose struct is longer keeps its extra bytes unchanged. This
    // works only as long as new fields are added at the end of the struct.
    const size_t n = std::min(res.size, sizeof out);
    std::memcpy(static_cast<void *>(&res), &out, n);
}

}  // namespace

}  // namespace kavu::l1b

using namespace kavu::l1b;

// The handle C callers hold by pointer. It owns the open product: it is created with new in
// kavu_l1b_open() and with_product(), and has to be released through kavu_l1b_close().
struct kavu_l1b_file {
    L1bFile product;
};

namespace {

// Opens path, runs read on it, closes it.  The path is checked first, as
// kavu_l1b_open() checks it, under the name of the calling function.
template <typename Read>
int with_product(const char *path, const char *who, char *err, size_t errlen, Read read) noexcept {
    if (!path) {
        put_text(err, errlen, std::string(who) + ": path is null");
        return KAVU_L1B_BAD_ARGS;
    }
    int rc = KAVU_L1B_OK;
    kavu_l1b_file *file = nullptr;
    // If the constructor of L1bFile throws, file is still null and there is nothing to close, so
    // the early return below leaks nothing.
    rc = guarded(err, errlen, who, [&] { file = new kavu_l1b_file{L1bFile(path)}; });
    if (rc != KAVU_L1B_OK) return rc;
    // read writes its own error text and returns its code. It must not throw, since the close
    // after it would be skipped; the functions passed in only call noexcept entry points.
    rc = read(file);
    kavu_l1b_close(file);
    return rc;
}

}  // namespace

extern "C" {

// The plain form: it has no history to record and asks for no result, so the caller learns of the
// outcome through the code and err alone.
KAVU_L1B_API int kavu_l1b_process(const char *l1a_path, const char *cal_path, const char *out_path, int threads,
                                  char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_process",
                   [&] { process_paths("kavu_l1b_process", l1a_path, cal_path, out_path, threads, nullptr, nullptr); });
}

KAVU_L1B_API int kavu_l1b_process_ex(const char *l1a_path, const char *cal_path, const char *out_path,
                                     const kavu_l1b_options *opt, kavu_l1b_result *res, char *err,
                                     size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_process_ex", [&] {
        // Only the fields inside the caller's struct are read.
        constexpr size_t kThreadsEnd = offsetof(kavu_l1b_options, threads) + sizeof(int);
        // The end of a field, and not its start, is compared with the caller's size, so a field
        // counts as present only when it lies wholly inside the struct.
        constexpr size_t kHistoryEnd = offsetof(kavu_l1b_options, history) + sizeof(const char *);
        // threads is the least an options struct must contain. A size that reaches past threads
        // but not to the end of history is accepted, and the run then has no history.
        if (opt && opt->size < kThreadsEnd)
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_process_ex",
                        strprintf("opt->size %zu is too small (at least %zu)", opt->size, kThreadsEnd));
        // Checked before the processing, so that a bad struct is refused at once and not after the
        // output has been written. hand_back() later relies on the size covering at least the size
        // field.
        if (res && res->size < sizeof(size_t))
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_process_ex", "res->size is too small");
        const int threads = opt ? opt->threads : 0;
        // For a shorter struct the member must not even be read, as it would lie beyond the
        // caller's memory.
        const char *history = opt && opt->size >= kHistoryEnd ? opt->history : nullptr;
        StreamResult r;
        // A result is asked for only when there is a struct to fill. If the processing throws,
        // hand_back() is not reached and *res keeps what the caller put there.
        process_paths("kavu_l1b_process_ex", l1a_path, cal_path, out_path, threads, history, res ? &r : nullptr);
        if (res) hand_back(r, *res);
    });
}

KAVU_L1B_API int kavu_l1a_synth(const char *out_path, const char *start_iso, int lines, int pixels, uint64_t seed,
                                char *err, size_t errlen) noexcept {
    // Synthetic granules are the sample-data library's; this library keeps
    // the name for programs linked against it and hands the call on.
    using Synth = int (*)(const char *, const char *, int, int, uint64_t, char *, size_t);
    // A static local is initialised once, even when several threads arrive together. The outcome
    // is kept for the life of the process, and that includes a failure: a library installed later
    // is not found until the program restarts.
    static const std::pair<Synth, std::string> found = [] {
        std::string why = "not found";
        Dl_info self;
        std::vector<std::string> names;
        // dladdr() tells which file this function was loaded from, so the library lying next to it
        // is tried first. From /opt/demo/lib/libkavu_l1b.so the first candidate is
        // /opt/demo/lib/libkavu_sample.so.1.
        if (dladdr(reinterpret_cast<void *>(&kavu_l1a_synth), &self) != 0 && self.dli_fname != nullptr) {
            const std::string here = self.dli_fname;
            const size_t slash = here.rfind('/');
            if (slash != std::string::npos) names.push_back(here.substr(0, slash + 1) + "libkavu_sample.so.1");
        }
        // The bare name, without a slash, makes the loader use its usual search path. It is the
        // only candidate when the directory could not be found out.
        names.push_back("libkavu_sample.so.1");
        for (const std::string &name : names) {
            // RTLD_NOW resolves the symbols at load time, so a library with unresolved functions
            // fails here, where the next candidate can still be tried, and not in the middle of a
            // call. The handle is left open because the function pointer kept below points into
            // it.
            void *lib = dlopen(name.c_str(), RTLD_NOW);
            if (lib == nullptr) {
                // dlerror() may return null, from which a std::string must not be made.
                const char *e = dlerror();
                why = e ? e : "cannot be loaded";
                continue;
            }
            // dlsym() on a handle also searches the libraries that one depends on, so it can come
            // back with the function defined here.
            auto fn = reinterpret_cast<Synth>(dlsym(lib, "kavu_l1a_synth"));
            // Never this forwarder itself: that would call itself for ever.
            if (fn != nullptr && fn != &kavu_l1a_synth) return std::make_pair(fn, std::string());
            why = "it does not define kavu_l1a_synth";
        }
        // Only the reason of the last candidate survives, as each failure overwrites the one
        // before.
        return std::make_pair(Synth{nullptr}, why);
    }();
    if (found.first == nullptr) {
        put_text(err, errlen,
                 "kavu_l1a_synth: the sample-data library libkavu_sample.so.1 cannot be loaded: " + found.second);
        return KAVU_L1B_BAD_OUTPUT;
    }
    return found.first(out_path, start_iso, lines, pixels, seed, err, errlen);
}

}  // extern "C"

namespace kavu::l1b {
namespace {

// The granule of kavu_l1a_write()'s arguments, all but the counts, checked
// as that function states; counts_given: whether arrays->counts must be
// given.
Granule granule_to_write(const char *who, const char *out_path, const kavu_l1a_header *header,
                         const kavu_l1a_arrays *arrays, bool counts_given) {
    // The pointers are checked before they are dereferenced, then the dimensions, then the
    // members, and only then is anything copied. A failed check throws before a granule exists.
    require(out_path, who, "out_path");
    if (!header) throw Fault(KAVU_L1B_BAD_ARGS, who, "header is null");
    if (!arrays) throw Fault(KAVU_L1B_BAD_ARGS, who, "arrays is null");
    const kavu_l1a_header &h = *header;
    const kavu_l1a_arrays &a = *arrays;
    if (h.lines < 1 || h.lines > kMaxLines)
        throw Fault(KAVU_L1B_BAD_ARGS, who, strprintf("lines %d outside 1-%d", h.lines, kMaxLines));
    if (h.pixels < 1 || h.pixels > kScanPositions)
        throw Fault(KAVU_L1B_BAD_ARGS, who, strprintf("pixels %d outside 1-%d", h.pixels, kScanPositions));
    // The arrays are bare pointers without lengths, so the dimensions stated beside them are all
    // there is to compare. A header of 100 x 248 with arrays of 100 x 240 is refused, since the
    // copies below go by the header's numbers and would read past the end.
    if (a.lines != h.lines || a.pixels != h.pixels)
        throw Fault(KAVU_L1B_BAD_ARGS, who,
                    strprintf("arrays are %d lines x %d pixels, the header says %d x %d", a.lines, a.pixels, h.lines,
                              h.pixels));
    // When the counts are not required, the address of a literal takes their place so that the
    // null test passes. band_width and band_solar_irradiance are left out of the table because
    // they are optional.
    const std::pair<const void *, const char *> given[] = {{counts_given ? static_cast<const void *>(a.counts) : "",
                                                            "counts"},
                                                           {a.year, "year"},
                                                           {a.day, "day"},
                                                           {a.msec, "msec"},
                                                           {a.detector, "detector"},
                                                           {a.temperature, "temperature"},
                                                           {a.sc_position, "sc_position"},
                                                           {a.sc_velocity, "sc_velocity"},
                                                           {a.sc_attitude, "sc_attitude"},
                                                           {a.tilt, "tilt"},
                                                           {a.scan_angle, "scan_angle"},
                                                           {a.band_wavelength, "band_wavelength"}};
    for (const auto &[ptr, name] : given)
        if (!ptr) throw Fault(KAVU_L1B_BAD_ARGS, who, std::string("arrays->") + name + " is null");
    const std::pair<const char *, const char *> texts[] = {{h.title, "title"},
                                                           {h.instrument, "instrument"},
                                                           {h.source, "source"}};
    // The search stops at KAVU_L1A_TEXT_MAX bytes. The assignments to the granule below read up to
    // the terminator, and would run out of the array if there were none.
    for (const auto &[text, name] : texts)
        if (std::memchr(text, '\0', KAVU_L1A_TEXT_MAX) == nullptr)
            throw Fault(KAVU_L1B_BAD_ARGS, who, std::string("header->") + name + " has no terminator");

    Granule g;
    // This has to come before the copies: take() goes by the size of the destination, so an array
    // not yet sized would receive nothing.
    g.resize(h.lines, h.pixels, false);
    g.title = h.title;
    g.instrument = h.instrument;
    g.source = h.source;
    // The start is taken from the three numbers; the header's start_time text is not read here.
    g.start = DayTime{h.start_year, h.start_day, h.start_msec};
    g.spix = h.spix;
    // Each array holds as many values as the granule's own.
    auto take = [](auto &to, const auto *from) { std::copy(from, from + to.size(), to.begin()); };
    take(g.year, a.year);
    take(g.day, a.day);
    take(g.msec, a.msec);
    take(g.detector, a.detector);
    take(g.temperature, a.temperature);
    take(g.position, a.sc_position);
    take(g.velocity, a.sc_velocity);
    take(g.attitude, a.sc_attitude);
    take(g.tilt, a.tilt);
    take(g.scan_angle, a.scan_angle);
    take(g.wavelength, a.band_wavelength);
    // Band characterisation not given stays NaN: not stated.
    if (a.band_width) take(g.band_width, a.band_width);
    // Independent of band_width: either can be given without the other.
    if (a.band_solar_irradiance) take(g.band_irradiance, a.band_solar_irradiance);
    return g;
}

}  // namespace
}  // namespace kavu::l1b

extern "C" {

KAVU_L1B_API int kavu_l1a_write(const char *out_path, const kavu_l1a_header *header, const kavu_l1a_arrays *arrays,
                                char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1a_write", [&] {
        const Granule g = granule_to_write("kavu_l1a_write", out_path, header, arrays, true);
        // The counts are written from the caller's array as they are.
        const int16_t *counts = arrays->counts;
        // The number of counts in one scan line over all bands. The factors are widened before
        // they are multiplied, which keeps the offsets below out of int arithmetic.
        const size_t line = static_cast<size_t>(kBands) * static_cast<size_t>(g.pixels);
        write_l1a(
            out_path, g,
            [counts, line](int first, int lines, int16_t *out) {
                std::copy_n(counts + static_cast<size_t>(first) * line, static_cast<size_t>(lines) * line, out);
            },
            1024);
    });
}

KAVU_L1B_API int kavu_l1a_write_blocks(const char *out_path, const kavu_l1a_header *header,
                                       const kavu_l1a_arrays *arrays, int block_lines, kavu_l1a_counts_fn counts,
                                       void *user, char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1a_write_blocks", [&] {
        // arrays->counts may be null here, as the counts come from the supplier function; the
        // other arrays are checked as in kavu_l1a_write().
        const Granule g = granule_to_write("kavu_l1a_write_blocks", out_path, header, arrays, false);
        if (!counts) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_write_blocks", "counts is null");
        if (block_lines < 1 || block_lines > kMaxLines)
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_write_blocks",
                        strprintf("block_lines %d outside 1-%d", block_lines, kMaxLines));
        // Capturing by reference relies on write_l1a() calling the function only before it
        // returns.
        write_l1a(
            out_path, g,
            [&](int first, int lines, int16_t *out) {
                // The supplier fills out with the counts of the given lines, numbered from 0, and
                // returns 0 when it has done so.
                const int rc = counts(user, first, lines, out);
                if (rc == 0) return;
                // A supplier may return one of the library's own codes, which is passed on as it
                // is; another nonzero number becomes KAVU_L1B_BAD_OUTPUT but is still named in the
                // text. The range test relies on the codes from BAD_ARGS to NO_MEMORY being
                // consecutive. For first 1024 and 1024 lines the message says 1024-2047.
                throw Fault(rc >= KAVU_L1B_BAD_ARGS && rc <= KAVU_L1B_NO_MEMORY ? rc : KAVU_L1B_BAD_OUTPUT, out_path,
                            strprintf("the counts of lines %d-%d were not given (the supplier returned %d)", first,
                                      first + lines - 1, rc));
            },
            block_lines);
    });
}

KAVU_L1B_API int kavu_l1a_parse_time(const char *text, kavu_l1a_header *header, char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1a_parse_time", [&] {
        require(text, "kavu_l1a_parse_time", "text");
        if (!header) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_parse_time", "header is null");
        DayTime t;
        // Parsed into a local first, so a text that is not a time leaves the header unchanged.
        if (!parse_iso(text, t))
            throw Fault(KAVU_L1B_BAD_ARGS, text, "is not a time YYYY-MM-DDThh:mm:ss[.fff] of years 1-9999");
        header->start_year = t.year;
        header->start_day = t.day;
        header->start_msec = t.msec;
        // The text is formed anew from the parsed value and not copied from the input, so it
        // agrees with the three numbers. The header's other fields are not touched.
        put_text(header->start_time, sizeof header->start_time, iso_text(t));
    });
}

// A faulty file gives both a report and an error: text is filled first, then the fault is thrown
// for guarded() to turn into the code and err. Callers can show text even when the result is not
// KAVU_L1B_OK.
KAVU_L1B_API int kavu_l1a_info(const char *path, char *text, size_t textlen, char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1a_info", [&] {
        require(path, "kavu_l1a_info", "path");
        if (!text) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_info", "text is null");
        L1aReport rep;
        try {
            rep = inspect_l1a(path, CountsMode::Count);
        } catch (const Fault &f) {
            // The path already stands on the report's first line, so it is cut from the message:
            // its length plus two characters for the separator, 7 for the path "a.hdf". This
            // relies on the faults of inspect_l1a() beginning with exactly this path.
            put_text(text, textlen, std::string(path) + "\n1 fault:\n  " + (f.what() + std::strlen(path) + 2) + "\n");
            throw;
        }
        put_text(text, textlen, l1a_text(path, rep));
        // err gets the first fault only; the fuller list is already in text.
        if (!rep.faults.empty()) throw Fault(KAVU_L1B_BAD_L1A, path, rep.faults.front());
    });
}

KAVU_L1B_API int kavu_l1b_summary(const char *path, char *text, size_t textlen, char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_summary", [&] {
        require(path, "kavu_l1b_summary", "path");
        if (!text) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_summary", "text is null");
        put_text(text, textlen, l1b_summary(path));
    });
}

KAVU_L1B_API kavu_l1b_file *kavu_l1b_open(const char *path, char *err, size_t errlen) noexcept {
    kavu_l1b_file *file = nullptr;
    // The code from guarded() is dropped: a null return is the sign of failure, and err holds the
    // reason. A handle that is returned belongs to the caller, who must close it.
    guarded(err, errlen, "kavu_l1b_open", [&] {
        require(path, "kavu_l1b_open", "path");
        file = new kavu_l1b_file{L1bFile(path)};
    });
    return file;
}

KAVU_L1B_API int kavu_l1b_file_shape(kavu_l1b_file *file, const char *variable, int *rank, size_t dims[3], char *err,
                                     size_t errlen) noexcept {
    // The messages carry the name of the one-call form, which ends up here too, so both forms
    // report the same fault in the same words.
    return guarded(err, errlen, "kavu_l1b_shape", [&] {
        require(variable, "kavu_l1b_shape", "variable");
        if (!rank || !dims) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_shape", "rank or dims is null");
        // The file is checked last on purpose: the one-call forms pass a null file when another
        // argument is missing, and that argument is then the one reported.
        if (!file) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_shape", "file is null");
        VariableShape s = file->product.shape(variable);
        *rank = s.rank;
        // Three values are written whatever the rank, so dims must have room for three.
        for (int k = 0; k < 3; ++k) dims[k] = s.dims[k];
    });
}

KAVU_L1B_API int kavu_l1b_file_read(kavu_l1b_file *file, const char *variable, float *out, size_t count, char *err,
                                    size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_read", [&] {
        require(variable, "kavu_l1b_read", "variable");
        if (!out) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_read", "out is null");
        if (!file) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_read", "file is null");
        VariableShape s = file->product.shape(variable);
        // The count must match exactly, not merely be large enough: for a variable of 12 values
        // both 11 and 13 are refused, and nothing is written to out.
        if (s.count() != count)
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_read",
                        strprintf("count %zu is not the %zu values of '%s'", count, s.count(), variable));
        // Read into a vector first, so a read that throws leaves the caller's buffer as it was.
        std::vector<float> v = file->product.read(variable);
        std::copy(v.begin(), v.end(), out);
    });
}

KAVU_L1B_API int kavu_l1b_file_attribute(kavu_l1b_file *file, const char *name, char *text, size_t textlen, char *err,
                                         size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_attribute", [&] {
        require(name, "kavu_l1b_attribute", "name");
        if (!text) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_attribute", "text is null");
        if (!file) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_attribute", "file is null");
        put_text(text, textlen, file->product.attribute(name));
    });
}

// Deleting null does nothing, so a failed open may be followed by a close. After this call the
// handle must not be used again.
KAVU_L1B_API void kavu_l1b_close(kavu_l1b_file *file) noexcept { delete file; }

// The one-call forms: open, read, close.
KAVU_L1B_API int kavu_l1b_shape(const char *path, const char *variable, int *rank, size_t dims[3], char *err,
                                size_t errlen) noexcept {
    // A missing argument is reported before the path is looked at, so no file is opened for a call
    // that cannot succeed. The null file is not reached, because one of the earlier checks throws
    // first.
    if (!variable || !rank || !dims) return kavu_l1b_file_shape(nullptr, variable, rank, dims, err, errlen);
    return with_product(path, "kavu_l1b_shape", err, errlen,
                        [&](kavu_l1b_file *f) { return kavu_l1b_file_shape(f, variable, rank, dims, err, errlen); });
}

KAVU_L1B_API int kavu_l1b_read(const char *path, const char *variable, float *out, size_t count, char *err,
                               size_t errlen) noexcept {
    if (!variable || !out) return kavu_l1b_file_read(nullptr, variable, out, count, err, errlen);
    return with_product(path, "kavu_l1b_read", err, errlen,
                        [&](kavu_l1b_file *f) { return kavu_l1b_file_read(f, variable, out, count, err, errlen); });
}

KAVU_L1B_API int kavu_l1b_attribute(const char *path, const char *name, char *text, size_t textlen, char *err,
                                    size_t errlen) noexcept {
    // Both tests must match the checks that kavu_l1b_file_attribute() makes ahead of its file
    // check; otherwise the caller would be told of a null file it never passed.
    if (!name || !text) return kavu_l1b_file_attribute(nullptr, name, text, textlen, err, errlen);
    return with_product(path, "kavu_l1b_attribute", err, errlen,
                        [&](kavu_l1b_file *f) { return kavu_l1b_file_attribute(f, name, text, textlen, err, errlen); });
}

KAVU_L1B_API const char *kavu_l1b_version(void) noexcept { return KAVU_L1B_VERSION; }

KAVU_L1B_API void kavu_l1b_remove_temporaries(void) noexcept { kavu::output::remove_temporaries(); }

}  // extern "C"
