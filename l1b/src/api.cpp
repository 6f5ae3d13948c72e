// The C interface of libkavu_l1b: argument checks, and every failure turned
// into a result code and one line of text.
#include <algorithm>
#include <cstring>
#include <new>

#include "fault.h"
#include "files.h"
#include "hdf4_guard.h"
#include "kavu_l1b.h"
#include "l1a.h"
#include "l1b.h"
#include "process.h"
#include "synth.h"
#include "text.h"

namespace kavu::l1b {

namespace {

void put_text(char *buf, size_t len, const std::string &text) {
    if (!buf || len == 0) return;
    size_t n = std::min(len - 1, text.size());
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// Runs body; a Fault becomes its code and message, anything else a code
// and a line naming `who`.
template <typename Body>
int guarded(char *err, size_t errlen, const char *who, Body body) noexcept {
    try {
        body();
        return KAVU_L1B_OK;
    } catch (const Fault &f) {
        put_text(err, errlen, f.what());
        return f.code;
    } catch (const std::bad_alloc &) {
        put_text(err, errlen, std::string(who) + ": out of memory");
        return KAVU_L1B_NO_MEMORY;
    } catch (const std::exception &e) {
        put_text(err, errlen, std::string(who) + ": " + e.what());
        return KAVU_L1B_NO_MEMORY;
    } catch (...) {
        put_text(err, errlen, std::string(who) + ": unexpected failure");
        return KAVU_L1B_NO_MEMORY;
    }
}

void require(const char *value, const char *function, const char *name) {
    if (!value) throw Fault(KAVU_L1B_BAD_ARGS, function, std::string(name) + " is null");
}

std::string l1a_text(const std::string &path, const L1aReport &rep) {
    const Granule &g = rep.granule;
    std::string t = path + "\n";
    if (g.lines > 0 && g.pixels > 0) {
        t += strprintf("granule    %d scan lines x %d bands x %d pixels (scan positions %d-%d)\n", g.lines, kBands,
                       g.pixels, g.spix, g.spix + g.pixels - 1);
        if (rep.faults.empty()) {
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
        size_t shown = std::min<size_t>(rep.faults.size(), 50);
        for (size_t i = 0; i < shown; ++i) t += "  " + rep.faults[i] + "\n";
        if (shown < rep.faults.size()) t += strprintf("  and %zu more\n", rep.faults.size() - shown);
    }
    return t;
}

}  // namespace

}  // namespace kavu::l1b

using namespace kavu::l1b;

extern "C" {

KAVU_L1B_API int kavu_l1b_process(const char *l1a_path, const char *cal_path, const char *out_path, int threads,
                                  char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_process", [&] {
        require(l1a_path, "kavu_l1b_process", "l1a_path");
        require(cal_path, "kavu_l1b_process", "cal_path");
        require(out_path, "kavu_l1b_process", "out_path");
        // An output that cannot be written, or must not be (an input, a
        // device), is found before the work: its temporary is made (and
        // removed) once up front.
        { PendingFile probe(out_path, KAVU_L1B_BAD_OUTPUT, {l1a_path, cal_path}); }
        StreamInputs in;
        in.l1a_path = l1a_path;
        in.cal_path = cal_path;
        in.out_path = out_path;
        in.threads = threads;
        Provenance prov;
        prov.l1a_path = l1a_path;
        prov.cal_path = cal_path;
        prov.date_created = creation_time();
        // The digests (about 90 ms for the demo granule) are formed while
        // the granule is processed.
        const std::string l1a(l1a_path), cal(cal_path);
        process_file(in, prov, [l1a, cal] {
            return std::make_pair(sha256_file(l1a, KAVU_L1B_BAD_L1A), sha256_file(cal, KAVU_L1B_BAD_CAL));
        });
    });
}

KAVU_L1B_API int kavu_l1a_synth(const char *out_path, const char *start_iso, int lines, int pixels, uint64_t seed,
                                char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1a_synth", [&] {
        require(out_path, "kavu_l1a_synth", "out_path");
        DayTime start{2021, 172, 36000000};
        if (start_iso && !parse_iso(start_iso, start))
            throw Fault(KAVU_L1B_BAD_ARGS, start_iso, "is not a time YYYY-MM-DDThh:mm:ss[.fff] of years 1-9999");
        if (lines < 1 || lines > kMaxLines)
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_synth", strprintf("lines %d outside 1-%d", lines, kMaxLines));
        if (pixels < 1 || pixels > kScanPositions)
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_synth",
                        strprintf("pixels %d outside 1-%d", pixels, kScanPositions));
        // The counts made and written a block of lines at a time: the memory
        // of a block, whatever the granule's length.
        const Synthesis s(start, lines, pixels, seed, out_path);
        write_l1a(
            out_path, s.granule(), [&s](int first, int n, int16_t *out) { s.counts(first, n, out); }, 1024);
    });
}

KAVU_L1B_API int kavu_l1a_info(const char *path, char *text, size_t textlen, char *err, size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1a_info", [&] {
        require(path, "kavu_l1a_info", "path");
        if (!text) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_info", "text is null");
        L1aReport rep;
        try {
            rep = inspect_l1a(path, CountsMode::Count);
        } catch (const Fault &f) {
            put_text(text, textlen, std::string(path) + "\n1 fault:\n  " + (f.what() + std::strlen(path) + 2) + "\n");
            throw;
        }
        put_text(text, textlen, l1a_text(path, rep));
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

KAVU_L1B_API int kavu_l1b_shape(const char *path, const char *variable, int *rank, size_t dims[3], char *err,
                                size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_shape", [&] {
        require(path, "kavu_l1b_shape", "path");
        require(variable, "kavu_l1b_shape", "variable");
        if (!rank || !dims) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_shape", "rank or dims is null");
        VariableShape s = l1b_shape(path, variable);
        *rank = s.rank;
        for (int k = 0; k < 3; ++k) dims[k] = s.dims[k];
    });
}

KAVU_L1B_API int kavu_l1b_read(const char *path, const char *variable, float *out, size_t count, char *err,
                               size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_read", [&] {
        require(path, "kavu_l1b_read", "path");
        require(variable, "kavu_l1b_read", "variable");
        if (!out) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_read", "out is null");
        VariableShape s = l1b_shape(path, variable);
        if (s.count() != count)
            throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_read",
                        strprintf("count %zu is not the %zu values of '%s'", count, s.count(), variable));
        std::vector<float> v = l1b_read(path, variable);
        std::copy(v.begin(), v.end(), out);
    });
}

KAVU_L1B_API int kavu_l1b_attribute(const char *path, const char *name, char *text, size_t textlen, char *err,
                                    size_t errlen) noexcept {
    return guarded(err, errlen, "kavu_l1b_attribute", [&] {
        require(path, "kavu_l1b_attribute", "path");
        require(name, "kavu_l1b_attribute", "name");
        if (!text) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1b_attribute", "text is null");
        put_text(text, textlen, l1b_attribute(path, name));
    });
}

KAVU_L1B_API const char *kavu_l1b_version(void) noexcept { return KAVU_L1B_VERSION; }

KAVU_L1B_API void kavu_l1b_remove_temporaries(void) noexcept { kavu::output::remove_temporaries(); }

}  // extern "C"
