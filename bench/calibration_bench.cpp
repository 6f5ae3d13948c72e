// Calibration: calibrate_l1a_kavu on a cached granule against two floors
// timed beside it (a copy of the line's float output and a plain int16 to
// float conversion), with the line in cache and streamed from a ring far
// larger than the caches; get_cal_kavu reloads on tables of 1, 100 and
// 10,000 entries against a plain read of their CalTime table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "calibration/model.h"
#include "caltable_writer.h"
#include "caltime_scan.h"
#include "floors.h"
#include "kavu.h"

namespace kavu_bench {
namespace {

namespace ct = kavu::caltable;

// Times the calibration of scan lines and the reload of calibration tables. setup_calibration
// allocates the buffers, writes three synthetic tables, checks one against a scalar reference,
// then registers cases, rows and derived lines. All of them share the State behind g, which the
// case bodies dereference when they run, so teardown_calibration must come after the benchmarks.
// If a table cannot be written, the cases that need files are skipped while the memcpy and
// conversion floors still run.
constexpr int kBands = kavu::kBands;
constexpr int kPixels = kavu::kScanPositions;
constexpr size_t kLine = kBands * kPixels;  // values per scan line
constexpr int kDetectors = kavu::kElements;
// 4096 lines: 68 MB of counts and 137 MB of output for the calibration,
// plus 137 MB of float source for the copy floor; the last level cache here
// is 32 MiB.
constexpr size_t kRingLines = 4096;
// The order matters: index t here also selects path[t] and granule[t] in State, and the
// calibration cases use index 1 directly.
constexpr int kTableSizes[] = {1, 100, 10000};
// Used only in the text of a failed check. It has to equal kTableSizes[1], because the granule and
// path are picked by that index.
constexpr int kCalibrateTable = 100;  // table used by the cached granule
constexpr int32_t kTemp = 21;

// Page-aligned, zero-filled storage for n values. No constructors or destructors of T run, so T
// must be a plain type such as int16_t or float.
template <class T>
struct Aligned {
    T *p = nullptr;
    explicit Aligned(size_t n) {
        // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
        // rounded up to whole 4096-byte pages: 8352 int16 values take 16704 bytes and get 20480.
        const size_t bytes = (n * sizeof(T) + 4095) / 4096 * 4096;
        p = static_cast<T *>(std::aligned_alloc(4096, bytes));
        if (p == nullptr) std::abort();
        std::memset(p, 0, bytes);  // touch every page before timing
    }
    ~Aligned() { std::free(p); }
    // The destructor frees p, so a copy would free the same block twice.
    Aligned(const Aligned &) = delete;
    Aligned &operator=(const Aligned &) = delete;
};

// smsec belongs to the start of the granule and msec to one scan line in it. The cases copy the
// granule and advance a separate msec, leaving the shared one unchanged.
struct Granule {
    int16_t syear, sday, eday;
    int32_t smsec, msec;
};

// Not the same type as benchmark::State, which therefore has to be written with its namespace in
// the case bodies.
struct State {
    std::string dir;
    std::string path[3];
    Granule granule[3];  // the one covered by the middle entry of each table
    bool files_ok = false;
    std::string file_error;
    std::unique_ptr<Aligned<int16_t>> line_counts, ring_counts;
    std::unique_ptr<Aligned<float>> line_out, line_src, ring_out, ring_src;
};
State *g = nullptr;

// Year and day of year n days after 1997 day 1.
void add_days(int n, int16_t &year, int16_t &day) {
    // Day numbers start at 1, so n = 0 gives 1997 day 1. For n = 365, d is 366, one more than 1997
    // holds, and the loop turns it into 1998 day 1. For n = 5000 it ends at 2010 day 253.
    int y = 1997, d = 1 + n;
    while (d > daysInYear(y)) {
        d -= daysInYear(y);
        ++y;
    }
    year = static_cast<int16_t>(y);
    day = static_cast<int16_t>(d);
}

// Entry i is valid for one day, from day i at 0:00 to day i + 1 at 0:00.
std::vector<ct::Entry> make_entries(int n) {
    std::vector<ct::Entry> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ct::Entry &e = v[static_cast<size_t>(i)];
        add_days(i, e.syear, e.sday);
        add_days(i + 1, e.eyear, e.eday);
        e.smsec = 0;
        e.emsec = 0;
        e.entry_year = e.syear;
        e.entry_day = e.sday;
        // Makes t_const differ from entry to entry, by about 0.01 at the last of 10,000. The step
        // of 1e-6 is still several float spacings at 1.0, so neighbouring entries stay distinct.
        const float drift = 1e-6f * static_cast<float>(i);
        e.eoffset = 0.5f;
        for (int b = 0; b < kBands; ++b) {
            e.egain[b] = 1.0f + 0.1f * b;
            e.mirror[b] = 0.98f + 0.004f * b;
            e.t_const[b] = 1.0f + 0.01f * b + drift;
            e.t_linear[b] = 1e-7f * (b + 1);
            e.t_quadratic[b] = -1e-13f * (b + 1);
            e.tempcorr[b] = 1e-4f * (b + 1);
            for (int el = 0; el < kDetectors; ++el) {
                // Slopes and dark counts are stored band by band: element 3 of band 2 sits at 2 *
                // kDetectors + 3. load, reference_line and this loop must agree on that layout.
                e.slopes[b * kDetectors + el] = 0.9f + 0.002f * el + 0.01f * b;
                // Dark counts run from 18.25 to 30.25. The quarter keeps them off whole numbers,
                // so subtracting one from a count leaves a fraction.
                e.dcs[b * kDetectors + el] = 18.0f + static_cast<float>((b * kDetectors + el) % 13) + 0.25f;
            }
        }
        for (int s = 0; s < ct::kScanPositions; ++s) e.scan_mod[s] = 1.0f + 1e-4f * s;
    }
    return v;
}

Granule granule_of(int entries) {
    Granule gr{};
    // Entry i starts on day i, so the granule's day selects the middle entry: index 0 of 1, 50 of
    // 100 and 5000 of 10,000. The 10:00 start and the 12:00 line both fall inside that entry's
    // single day.
    add_days(entries / 2, gr.syear, gr.sday);
    gr.eday = gr.sday;
    gr.smsec = 36000000;  // 10:00
    gr.msec = 43200000;   // 12:00
    return gr;
}

// Counts spread over the instrument's range, with a few below the dark
// count and a few saturated, in an order a branch predictor cannot learn.
void fill_counts(int16_t *c, size_t n, uint64_t seed) {
    // An xorshift generator stays at zero once its state is zero; setting the low bit rules that
    // out for any seed. The sequence depends on the seed alone, so runs see the same counts.
    uint64_t x = seed | 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const unsigned r = static_cast<unsigned>(x >> 40);
        // Of the 100 possible values, 0 to 2 give a low count, 3 to 5 a high one and the other 94
        // a count from 20 to 1019.
        const unsigned pick = r % 100;
        if (pick < 3) {
            // At most 17, which is under the smallest dark count of 18.25, so the difference is
            // negative and clamps to zero.
            c[i] = static_cast<int16_t>(r % 18);  // below the dark count
        } else if (pick < 6) {
            c[i] = static_cast<int16_t>(1040 + r % 1000);  // saturated
        } else {
            c[i] = static_cast<int16_t>(20 + r % 1000);
        }
    }
}

// Receives the outputs of get_cal_kavu. cy, cd and cm give the reference time from which
// reference_line measures the age of the gains; the arrays are indexed by band, by band and
// element, or by scan position.
struct Params {
    int16_t cy = 0, cd = 0;
    int32_t cm = 0;
    float eoffset = 0, egain[kBands], tempcorr[kBands], mirror[kBands], t_const[kBands], t_linear[kBands],
          t_quadratic[kBands];
    float slopes[kavu::kPerElement], dcs[kavu::kPerElement], scan_mod[kavu::kScanPositions];
};

// Returns the library's status, which callers treat as success only when it is 0. p should not be
// read after any other value.
int32_t load(const std::string &path, const Granule &gr, Params &p) {
    return get_cal_kavu(path.c_str(), gr.syear, gr.sday, gr.eday, gr.msec, &p.cy, &p.cd, &p.cm, &p.eoffset, p.egain,
                        p.tempcorr, p.mirror, p.t_const, p.t_linear, p.t_quadratic, p.slopes, p.dcs, p.scan_mod);
}

// Fixed to the middle table, so gr should be g->granule[1]. Only the line time, detector and
// buffers vary between calls; counts and out must each hold kLine values, band after band.
int32_t calibrate(const Granule &gr, int32_t msec, int det, const int16_t *counts, float *out) {
    return calibrate_l1a_kavu(g->path[1].c_str(), gr.syear, gr.sday, gr.smsec, gr.eday, msec, 0, 1, kPixels, det, 0, 0,
                              kTemp, counts, out);
}

// The calibration of one line from the calibration model's gains, with the
// per-pixel step written out one pixel at a time, for the agreement check:
// it holds the vector kernels and the cache to the model's arithmetic.
void reference_line(const Params &p, const Granule &gr, int32_t msec, int det, const int16_t *counts, float *out) {
    // Everything that depends on time, detector or band is worked out before the pixel loop,
    // leaving one subtraction, one clamp and one multiplication per pixel.
    const double t = kavu::minutes_since_entry(gr.syear, gr.sday, msec, p.cy, p.cd, p.cm);
    const int e = kavu::element_of(det);
    const float temp = kavu::temperature_term(kTemp);
    for (int b = 0; b < kBands; ++b) {
        const float q = kavu::long_term_gain(p.t_const[b], p.t_linear[b], p.t_quadratic[b], p.mirror[b], t, t * t);
        const float gain =
            kavu::band_gain(q, p.tempcorr[b], temp, p.slopes[b * kDetectors + e], kavu::egain_divisor(b, e));
        const float dc = p.dcs[b * kDetectors + e];
        for (int j = 0; j < kPixels; ++j) {
            // The clamp comes after the dark count is removed and before the gain is applied. With
            // a dark count of 18.25, a count of 17 becomes 0, 519 becomes 500.75 and 2039 becomes
            // 1023. Changing this order or the float precision would break the bitwise comparison
            // in check_calibration.
            float x = static_cast<float>(counts[b * kPixels + j]) - dc;
            if (x < 0.0f) {
                x = 0.0f;
            } else if (x > 1023.0f) {
                x = 1023.0f;
            }
            out[b * kPixels + j] = x * gain;
        }
    }
}

void check_calibration() {
    const Granule &gr = g->granule[1];
    Params p;
    // The reference parameters are read separately through get_cal_kavu; without them there is
    // nothing to compare against, so a failed load ends the check.
    const int32_t rc = load(g->path[1], gr, p);
    if (rc != 0) {
        add_check("calibrate_l1a_kavu: get_cal_kavu on the " + std::to_string(kCalibrateTable) +
                      "-entry table returned " + std::to_string(rc),
                  false);
        return;
    }
    std::vector<float> got(kLine), want(kLine);
    long differ = 0, failed = 0;
    double worst = 0.0;
    for (int det = 0; det < kDetectors; ++det) {
        // Moving the line time by 10 ms per detector makes the comparison cover changing times as
        // well as changing detectors.
        const int32_t msec = gr.msec + 10 * det;
        if (calibrate(gr, msec, det, g->line_counts->p, got.data()) != 0) {
            ++failed;
            continue;
        }
        reference_line(p, gr, msec, det, g->line_counts->p, want.data());
        for (size_t i = 0; i < kLine; ++i) {
            // Compares bits, so +0 and -0 count as different although their relative difference is
            // 0. Such a mismatch still fails the check.
            if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
                ++differ;
                // The lower limit on the divisor avoids dividing by zero where the reference is 0,
                // as it is for clamped dark pixels.
                const double rel = std::fabs(got[i] - want[i]) / std::fmax(std::fabs(want[i]), 1e-30);
                worst = std::isnan(rel) ? NAN : std::fmax(worst, rel);
            }
        }
    }
    char buf[200];
    // A failed call leaves no output to compare, so its detector is left out of differ; reporting
    // the failures first keeps a small differ from reading as agreement.
    if (failed > 0) {
        std::snprintf(buf, sizeof buf, "calibrate_l1a_kavu: %ld of 96 detector calls failed", failed);
        add_check(buf, false);
        return;
    }
    std::snprintf(buf, sizeof buf,
                  "calibrate_l1a_kavu vs the calibration written out in the stated precisions: "
                  "%ld of %zu values differ in any bit (largest relative %.1e)",
                  differ, kLine * kDetectors, worst);
    add_check(buf, differ == 0);
}

// The row kernel the library runs on this CPU, by the library's rule
// (src/calibration/kernel.cpp): AVX-512 with F, BW and VL, else AVX2 with
// FMA, else SSE2.  The library exports no way to ask it.
const char *calibration_kernel_isa() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    // The widest set is tested first, and all three AVX-512 parts are needed: a CPU with F but
    // without VL goes on to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return "AVX-512";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "AVX2";
    return "SSE2";
#else
    return "portable";
#endif
}

void skip_if_no_files(benchmark::State &state) {
    // This marks the case as skipped but does not leave the caller's body. Callers therefore test
    // files_ok again before touching a table, and the timing loop then runs no iterations. It must
    // be called before that loop.
    if (!g->files_ok) state.SkipWithError(("no calibration table: " + g->file_error).c_str());
}

void register_cases() {
    // The cached granule: one call is one scan line, the detectors in turn.
    add_case("kavu/calibrate/cache", 1, [](benchmark::State &state) {
        skip_if_no_files(state);
        const Granule gr = g->granule[1];
        const int16_t *c = g->line_counts->p;
        float *o = g->line_out->p;
        int det = 0;
        int32_t msec = gr.msec;
        // An untimed first call keeps the initial table load out of the measurement and reports a
        // failure once, since the loop ignores the return value.
        if (g->files_ok && calibrate(gr, msec, 0, c, o) != 0) state.SkipWithError("calibrate_l1a_kavu failed");
        for (auto _ : state) {
            calibrate(gr, msec, det, c, o);
            benchmark::ClobberMemory();
            // Detectors wrap at kDetectors while msec keeps rising, so successive calls differ in
            // both. Starting from 12:00, msec has 43.2 million calls before it reaches midnight.
            det = det == kDetectors - 1 ? 0 : det + 1;
            ++msec;
        }
    });
    add_case("floor/memcpy/cache", 1, [](benchmark::State &state) {
        const float *s = g->line_src->p;
        float *o = g->line_out->p;
        for (auto _ : state) {
            std::memcpy(o, s, kLine * sizeof(float));
            benchmark::ClobberMemory();
        }
    });
    add_case("floor/convert/cache", 1, [](benchmark::State &state) {
        const int16_t *c = g->line_counts->p;
        float *o = g->line_out->p;
        for (auto _ : state) {
            conversion_floor(c, o, kLine);
            benchmark::ClobberMemory();
        }
    });
    // Streamed: each call takes the next line of the ring.
    add_case("kavu/calibrate/stream", 1, [](benchmark::State &state) {
        skip_if_no_files(state);
        const Granule gr = g->granule[1];
        size_t k = 0;
        int det = 0;
        int32_t msec = gr.msec;
        if (g->files_ok && calibrate(gr, msec, 0, g->ring_counts->p, g->ring_out->p) != 0) {
            state.SkipWithError("calibrate_l1a_kavu failed");
        }
        for (auto _ : state) {
            calibrate(gr, msec, det, g->ring_counts->p + k * kLine, g->ring_out->p + k * kLine);
            benchmark::ClobberMemory();
            // Line and detector counters wrap independently. A line comes round again only after
            // 4096 calls, by which time the rest of the ring has passed through the caches.
            k = k == kRingLines - 1 ? 0 : k + 1;
            det = det == kDetectors - 1 ? 0 : det + 1;
            ++msec;
        }
    });
    add_case("floor/memcpy/stream", 1, [](benchmark::State &state) {
        size_t k = 0;
        for (auto _ : state) {
            std::memcpy(g->ring_out->p + k * kLine, g->ring_src->p + k * kLine, kLine * sizeof(float));
            benchmark::ClobberMemory();
            k = k == kRingLines - 1 ? 0 : k + 1;
        }
    });
    add_case("floor/convert/stream", 1, [](benchmark::State &state) {
        size_t k = 0;
        for (auto _ : state) {
            conversion_floor(g->ring_counts->p + k * kLine, g->ring_out->p + k * kLine, kLine);
            benchmark::ClobberMemory();
            k = k == kRingLines - 1 ? 0 : k + 1;
        }
    });

    for (int t = 0; t < 3; ++t) {
        const std::string n = std::to_string(kTableSizes[t]);
        // t is captured by value because the body runs after this loop has ended.
        add_case("kavu/get_cal/" + n, 1, [t](benchmark::State &state) {
            skip_if_no_files(state);
            Params p;
            if (g->files_ok && load(g->path[t], g->granule[t], p) != 0) state.SkipWithError("get_cal_kavu failed");
            for (auto _ : state) {
                load(g->path[t], g->granule[t], p);
                benchmark::ClobberMemory();
            }
        });
        add_case("hdf4/caltime/" + n, 1, [t](benchmark::State &state) {
            skip_if_no_files(state);
            // A scan that fails or finds another number of records would be a false reference for
            // the reload, so the count has to match the table size before timing starts.
            if (g->files_ok && caltime_scan(g->path[t].c_str()) != kTableSizes[t]) {
                state.SkipWithError("CalTime read failed");
            }
            for (auto _ : state) {
                benchmark::DoNotOptimize(caltime_scan(g->path[t].c_str()));
            }
        });
    }
}

void add_rows() {
    const char *sec = "Calibration (one call = one scan line, 8 bands x 1044 pixels)";
    // With two floors listed, the one with the lower median becomes the peer, so the 1.5 limit
    // applies to the harder of them. The two rows after this show each floor alone and carry no
    // goal.
    add_row({sec,
             "calibrate_l1a_kavu, line in cache",
             "kavu/calibrate/cache",
             "best floor, in cache",
             {"floor/convert/cache", "floor/memcpy/cache"},
             Goal::MaxRatio,
             1.5});
    add_row({sec,
             "calibrate_l1a_kavu, line in cache",
             "kavu/calibrate/cache",
             "int16->float conversion, in cache",
             {"floor/convert/cache"}});
    add_row({sec,
             "calibrate_l1a_kavu, line in cache",
             "kavu/calibrate/cache",
             "memcpy of the output, in cache",
             {"floor/memcpy/cache"}});
    add_row({sec,
             "calibrate_l1a_kavu, streamed",
             "kavu/calibrate/stream",
             "best floor, streamed",
             {"floor/convert/stream", "floor/memcpy/stream"},
             Goal::MaxRatio,
             1.2});
    add_row({sec,
             "calibrate_l1a_kavu, streamed",
             "kavu/calibrate/stream",
             "int16->float conversion, streamed",
             {"floor/convert/stream"}});
    add_row({sec,
             "calibrate_l1a_kavu, streamed",
             "kavu/calibrate/stream",
             "memcpy of the output, streamed",
             {"floor/memcpy/stream"}});
    // The peer here is not registered in this module; it is a figure entered from outside Google
    // Benchmark under this name.
    add_row({sec,
             "calibrate_l1a_kavu, line in cache",
             "kavu/calibrate/cache",
             "NumPy clip/astype expression",
             {"numpy/expression"},
             Goal::MinSpeedup,
             25.0});
    const char *rel = "Calibration table reload (get_cal_kavu; peer: open + CalTime read + close)";
    for (int t = 0; t < 3; ++t) {
        const std::string n = std::to_string(kTableSizes[t]);
        add_row({rel,
                 "get_cal_kavu, " + n + (t == 0 ? " entry" : " entries"),
                 "kavu/get_cal/" + n,
                 "HDF4 CalTime read, " + n,
                 {"hdf4/caltime/" + n}});
    }
    add_derived([](const Lookup &look) {
        const auto k = look("kavu/calibrate/cache"), f = look("floor/convert/cache");
        // A case may be absent, for instance when it was not run, or present with an error; both
        // are ruled out before the medians are divided.
        if (!k || !f || !k->error.empty() || !f->error.empty())
            return std::string("calibration kernel against the conversion floor: not measured");
        const double ratio = k->median / f->median;
        char buf[300];
        std::snprintf(buf, sizeof buf,
                      "calibration kernel %s: a line in cache takes %.2fx the int16->float conversion of "
                      "the same line (%s; target <= 1.5x)%s",
                      calibration_kernel_isa(), ratio, conversion_floor_isa(), ratio <= 1.5 ? "  met" : "  MISSED");
        return std::string(buf);
    });
    add_derived([](const Lookup &look) {
        const auto k100 = look("kavu/get_cal/100"), k10k = look("kavu/get_cal/10000");
        const auto s100 = look("hdf4/caltime/100"), s10k = look("hdf4/caltime/10000");
        if (!k100 || !k10k || !s100 || !s10k || !k100->error.empty() || !k10k->error.empty() || !s100->error.empty() ||
            !s10k->error.empty()) {
            return std::string("reload growth: not measured");
        }
        // Takes the plain CalTime read off the large reload, leaving what grows for other reasons.
        // With reloads of 5 ms and 0.5 ms and a scan of 4 ms, 1 ms remains and the factor is 2.
        // The per-entry figures divide by 9900, the difference between 10,000 and 100 entries: 4.5
        // ms gives about 455 ns.
        const double beyond = k10k->median - s10k->median;
        const double factor = beyond / k100->median;
        const double per_entry = (k10k->median - k100->median) / 9900.0;
        const double scan_per_entry = (s10k->median - s100->median) / 9900.0;
        char buf[400];
        std::snprintf(buf, sizeof buf,
                      "reload growth: a 10,000-entry reload less its CalTime read is %.2fx a 100-entry "
                      "reload (target: a few, <= 3x)%s; %.1f ns per added entry, of which the CalTime "
                      "read takes %.1f ns",
                      factor, factor <= 3.0 ? "  met" : "  MISSED", per_entry, scan_per_entry);
        return std::string(buf);
    });
}

}  // namespace

bool setup_calibration(const std::string &workdir) {
    g = new State;
    g->dir = workdir;
    g->line_counts = std::make_unique<Aligned<int16_t>>(kLine);
    g->line_out = std::make_unique<Aligned<float>>(kLine);
    g->line_src = std::make_unique<Aligned<float>>(kLine);
    g->ring_counts = std::make_unique<Aligned<int16_t>>(kLine * kRingLines);
    g->ring_out = std::make_unique<Aligned<float>>(kLine * kRingLines);
    g->ring_src = std::make_unique<Aligned<float>>(kLine * kRingLines);
    fill_counts(g->line_counts->p, kLine, 12345);
    fill_counts(g->ring_counts->p, kLine * kRingLines, 67890);
    // The copy floor reads the counts already converted to float, so it moves as many output bytes
    // as the calibration writes.
    for (size_t i = 0; i < kLine; ++i) g->line_src->p[i] = static_cast<float>(g->line_counts->p[i]);
    for (size_t i = 0; i < kLine * kRingLines; ++i) g->ring_src->p[i] = static_cast<float>(g->ring_counts->p[i]);

    g->files_ok = true;
    for (int t = 0; t < 3; ++t) {
        g->path[t] = workdir + "/caltable_" + std::to_string(kTableSizes[t]) + ".hdf";
        g->granule[t] = granule_of(kTableSizes[t]);
        std::string err;
        // The first failure stops the loop and leaves the later paths empty, so files_ok must be
        // tested before any path is used.
        if (!ct::write_caltable(g->path[t], make_entries(kTableSizes[t]), &err)) {
            g->files_ok = false;
            g->file_error = err.empty() ? "writer failed" : err;
            break;
        }
    }
    if (g->files_ok) {
        check_calibration();
    } else {
        add_check("calibration: the table files could not be written (" + g->file_error + ")", false);
    }
    // Registered even without files, so that the skipped cases show their reason. The result tells
    // the caller about the files only; the buffers exist either way and still need
    // teardown_calibration.
    register_cases();
    add_rows();
    return g->files_ok;
}

void teardown_calibration() {
    // Frees the buffers through State's members. Deleting a null pointer does nothing, so calling
    // this twice or without setup is harmless. The table files stay in workdir.
    delete g;
    g = nullptr;
}

}  // namespace kavu_bench
