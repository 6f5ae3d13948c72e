// Level-1A count calibration with the process-wide parameter cache.
#include <cstddef>
#include <cstring>

#include "calibration/instrument.h"
#include "calibration/kernel.h"
#include "calibration/model.h"
#include "kavu.h"

namespace kavu {
namespace {

// Paths of this many bytes or more are not kept in the cache key; such a
// call always reloads.  (Linux cannot open them anyway: PATH_MAX is 4096
// including the terminating null.)
constexpr std::size_t kPathKeyBytes = 4096;

// The parameter set of the current granule.  One instance for the process,
// no locking: calls must not overlap.
struct Cache {
    // Set while the cache holds nothing usable: before the first load, after
    // a load that failed, and after a load whose path is too long to key.
    bool must_load = true;
    int16_t pr_syear = 0, pr_sday = 0;
    int32_t pr_smsec = 0;
    std::size_t pr_path_length = 0;
    char pr_path[kPathKeyBytes] = {};

    int16_t cal_year = 0, cal_day = 0;
    int32_t cal_msec = 0;
    float eoffset = 0.0f;
    float egain_dummy[kBands] = {};
    float tempcorr[kBands] = {}, mirror[kBands] = {};
    float t_const[kBands] = {}, t_linear[kBands] = {}, t_quadratic[kBands] = {};
    float slopes[kBands * kElements] = {}, dcs[kBands * kElements] = {};
    float scan_mod[kScanPositions] = {};
};

Cache g_cache;

// Makes sure the cache holds the set for this granule and path; returns 0 or
// the failure code of the load.
int32_t ensure_loaded(const char *cal_path, int16_t syear, int16_t sday, int32_t smsec,
                      int16_t eday, int32_t msec) {
    Cache &c = g_cache;
    const std::size_t length = cal_path ? strnlen(cal_path, kPathKeyBytes) : kPathKeyBytes;
    const bool keyable = length < kPathKeyBytes;
    const bool same_key = !c.must_load && keyable && syear == c.pr_syear && sday == c.pr_sday &&
                          smsec == c.pr_smsec && length == c.pr_path_length &&
                          std::memcmp(cal_path, c.pr_path, length) == 0;
    if (same_key) return 0;

    c.pr_syear = syear;
    c.pr_sday = sday;
    c.pr_smsec = smsec;
    c.pr_path_length = keyable ? length : 0;
    if (keyable) std::memcpy(c.pr_path, cal_path, length);
    // Marked for loading until the load has completed: a partial set is
    // never calibrated from, and the next call tries again.
    c.must_load = true;
    const int32_t result = get_cal_kavu(cal_path, syear, sday, eday, msec, &c.cal_year, &c.cal_day,
                                        &c.cal_msec, &c.eoffset, c.egain_dummy, c.tempcorr,
                                        c.mirror, c.t_const, c.t_linear, c.t_quadratic, c.slopes,
                                        c.dcs, c.scan_mod);
    if (result < 0) return result;
    c.must_load = !keyable;
    return 0;
}

}  // namespace
}  // namespace kavu

extern "C" {

int32_t calibrate_l1a_kavu(const char *cal_path, int16_t syear, int16_t sday, int32_t smsec,
                           int16_t eday, int32_t msec, int32_t /*unused_1*/, int32_t spix,
                           int32_t npix, int32_t det, int32_t /*unused_2*/, int32_t /*unused_3*/,
                           int32_t temp, const int16_t *counts, float *out) noexcept {
    using namespace kavu;
    // Arguments that would reach outside the caller's arrays or the cache are
    // refused before anything is touched.
    if (det < 0 || det >= kElements || npix < 0) return -5;
    const int32_t first = spix < 1 ? 0 : spix - 1;
    if (static_cast<int64_t>(first) + npix - 1 > 32767) return -5;

    const int32_t loaded = ensure_loaded(cal_path, syear, sday, smsec, eday, msec);
    if (loaded < 0) return loaded;
    if (npix == 0) return 0;
    const Cache &c = g_cache;

    // Minutes from the entry's start to the scan line.
    const double t = minutes_since_entry(syear, sday, msec, c.cal_year, c.cal_day, c.cal_msec);
    const double t_squared = t * t;

    const int e = element_of(det);
    const float temperature = temperature_term(temp);

    // The eight band gains first, independent of each other, then the rows.
    float gain[kBands];
    for (int b = 0; b < kBands; ++b)
        gain[b] = band_gain(long_term_gain(c.t_const[b], c.t_linear[b], c.t_quadratic[b], c.mirror[b], t, t_squared),
                            c.tempcorr[b], temperature, c.slopes[b * kElements + e], egain_divisor(b, e));
    const RowKernelFn row_kernel = best_row_kernel();
    for (int b = 0; b < kBands; ++b) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(b) * npix + first;
        row_kernel(counts + row, out + row, npix, c.dcs[b * kElements + e], gain[b]);
    }
    return 0;
}

}  // extern "C"
