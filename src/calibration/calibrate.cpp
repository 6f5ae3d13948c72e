// Level-1A count calibration: the parameter cache of a granule, kept in a
// session, one default session per thread.
#include <cstddef>
#include <cstring>
#include <new>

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

// The parameter set of the current granule.  One per session, used by one
// thread at a time, so it takes no lock; only its reload enters HDF4, under
// the HDF4 lock (get_cal_kavu takes it).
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
    // Days from the entry's start date to the key's date (pr_syear, pr_sday),
    // the date of every line calibrated from this set.
    int32_t days = 0;
    float eoffset = 0.0f;
    float egain_dummy[kBands] = {};
    float tempcorr[kBands] = {}, mirror[kBands] = {};
    float t_const[kBands] = {}, t_linear[kBands] = {}, t_quadratic[kBands] = {};
    float slopes[kBands * kElements] = {}, dcs[kBands * kElements] = {};
    float scan_mod[kScanPositions] = {};
};

// Makes sure the cache holds the set for this granule and path; returns 0 or
// the failure code of the load.
int32_t ensure_loaded(Cache &c, const char *cal_path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday,
                      int32_t msec) {
    const std::size_t length = cal_path ? strnlen(cal_path, kPathKeyBytes) : kPathKeyBytes;
    const bool keyable = length < kPathKeyBytes;
    const bool same_key = !c.must_load && keyable && syear == c.pr_syear && sday == c.pr_sday && smsec == c.pr_smsec &&
        length == c.pr_path_length && std::memcmp(cal_path, c.pr_path, length) == 0;
    if (same_key) return KAVU_CAL_OK;

    c.pr_syear = syear;
    c.pr_sday = sday;
    c.pr_smsec = smsec;
    c.pr_path_length = keyable ? length : 0;
    if (keyable) std::memcpy(c.pr_path, cal_path, length);
    // Marked for loading until the load has completed: a partial set is
    // never calibrated from, and the next call tries again.
    c.must_load = true;
    const int32_t result =
        get_cal_kavu(cal_path, syear, sday, eday, msec, &c.cal_year, &c.cal_day, &c.cal_msec, &c.eoffset, c.egain_dummy,
                     c.tempcorr, c.mirror, c.t_const, c.t_linear, c.t_quadratic, c.slopes, c.dcs, c.scan_mod);
    if (result < 0) return result;
    c.days = days_since_entry(syear, sday, c.cal_year, c.cal_day);
    c.must_load = !keyable;
    return KAVU_CAL_OK;
}

// Arguments that would reach outside the caller's arrays or the cache are
// refused before anything is touched.
bool arguments_valid(int32_t spix, int32_t npix, int32_t det) {
    if (det < 0 || det >= kElements || npix < 0) return false;
    const int32_t first = spix < 1 ? 0 : spix - 1;
    return static_cast<int64_t>(first) + npix - 1 <= 32767;
}

int32_t calibrate_line(Cache &c, const char *cal_path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday,
                       int32_t msec, int32_t spix, int32_t npix, int32_t det, int32_t temp, const int16_t *counts,
                       float *out) {
    const int32_t first = spix < 1 ? 0 : spix - 1;
    const int32_t loaded = ensure_loaded(c, cal_path, syear, sday, smsec, eday, msec);
    if (loaded < 0) return loaded;
    if (npix == 0) return KAVU_CAL_OK;
    // Minutes from the entry's start to the scan line.
    const double t = minutes_since_entry(c.days, msec, c.cal_msec);
    const double t_squared = t * t;

    const int e = element_of(det);
    const float temperature = temperature_term(temp);

    // The eight band gains first, independent of each other, then the rows:
    // band b's row is counts[b * npix + first, ...), so the eight follow one
    // another from counts + first.
    float gain[kBands], dark[kBands];
    for (int b = 0; b < kBands; ++b) {
        gain[b] = band_gain(long_term_gain(c.t_const[b], c.t_linear[b], c.t_quadratic[b], c.mirror[b], t, t_squared),
                            c.tempcorr[b], temperature, c.slopes[b * kElements + e], egain_divisor(b, e));
        dark[b] = c.dcs[b * kElements + e];
    }
    best_rows_kernel()(counts + first, out + first, npix, kBands, dark, gain);
    return KAVU_CAL_OK;
}

}  // namespace
}  // namespace kavu

// A session is a cache of its own.
struct kavu_cal_session {
    kavu::Cache cache;
};

namespace kavu {
namespace {

// Each thread's default session, made on the thread's first calibration and
// released when the thread exits.  The pointer is trivially thread-local, so
// reading it costs no initialisation check; the releaser, whose destructor
// runs at thread exit, is armed once, when the session is made.
thread_local kavu_cal_session *t_default = nullptr;

struct DefaultReleaser {
    ~DefaultReleaser() {
        delete t_default;
        t_default = nullptr;
    }
    void arm() {}
};
thread_local DefaultReleaser t_releaser;

kavu_cal_session *default_session() {
    if (t_default == nullptr) {
        t_default = new (std::nothrow) kavu_cal_session;
        if (t_default != nullptr) t_releaser.arm();
    }
    return t_default;
}

}  // namespace
}  // namespace kavu

extern "C" {

int32_t calibrate_l1a_kavu(const char *cal_path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday, int32_t msec,
                           int32_t /*unused_1*/, int32_t spix, int32_t npix, int32_t det, int32_t /*unused_2*/,
                           int32_t /*unused_3*/, int32_t temp, const int16_t *counts, float *out) noexcept {
    using namespace kavu;
    if (!arguments_valid(spix, npix, det)) return KAVU_CAL_BAD_ARGS;
    kavu_cal_session *s = default_session();
    if (s == nullptr) return KAVU_CAL_NO_MEMORY;
    return calibrate_line(s->cache, cal_path, syear, sday, smsec, eday, msec, spix, npix, det, temp, counts, out);
}

kavu_cal_session *kavu_cal_session_new(void) noexcept { return new (std::nothrow) kavu_cal_session; }

void kavu_cal_session_free(kavu_cal_session *s) noexcept { delete s; }

int32_t kavu_cal_session_calibrate(kavu_cal_session *s, const char *cal_path, int16_t syear, int16_t sday,
                                   int32_t smsec, int16_t eday, int32_t msec, int32_t /*unused_1*/, int32_t spix,
                                   int32_t npix, int32_t det, int32_t /*unused_2*/, int32_t /*unused_3*/, int32_t temp,
                                   const int16_t *counts, float *out) noexcept {
    using namespace kavu;
    if (s == nullptr || !arguments_valid(spix, npix, det)) return KAVU_CAL_BAD_ARGS;
    return calibrate_line(s->cache, cal_path, syear, sday, smsec, eday, msec, spix, npix, det, temp, counts, out);
}

void kavu_cal_session_reset(kavu_cal_session *s) noexcept {
    if (s != nullptr) s->cache.must_load = true;
}

void kavu_cal_reset(void) noexcept {
    if (kavu::t_default != nullptr) kavu::t_default->cache.must_load = true;
}

}  // extern "C"
