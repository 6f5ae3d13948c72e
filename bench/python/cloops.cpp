// The C baseline of the Python benchmark: for each function, the plain loop
// a C program would write over the same arrays, one library call per
// element (or per scan line).  Loaded with ctypes by bench_python.py.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "caltable_writer.h"
#include "kavu.h"

// C linkage keeps the names unmangled, so ctypes can look them up as written. Default visibility
// exports them even if the library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

using i64 = std::int64_t;

// Turns the writer's bool into the C convention of 0 for success and -1 for failure.
EXPORT int bench_write_sample_table(const char *path) {
    return kavu::caltable::write_caltable(path, kavu::caltable::sample_entries()) ? 0 : -1;
}

// The pattern of the loops below: the caller allocates every array, inputs and outputs hold n
// elements each, and n = 0 touches nothing.
EXPORT void c_daysInYear(i64 n, const int *y, int *o) {
    for (i64 i = 0; i < n; ++i) o[i] = daysInYear(y[i]);
}
EXPORT void c_daysInMonth(i64 n, const int *y, const int *m, int *o) {
    for (i64 i = 0; i < n; ++i) o[i] = daysInMonth(y[i], m[i]);
}
EXPORT void c_getCalDay(i64 n, const int *y, const int *yd, int *m, int *d) {
    for (i64 i = 0; i < n; ++i) getCalDay(y[i], yd[i], &m[i], &d[i]);
}
EXPORT void c_getJulianDay(i64 n, const int *y, const int *m, const int *d, int *o) {
    for (i64 i = 0; i < n; ++i) o[i] = getJulianDay(y[i], m[i], d[i]);
}
EXPORT void c_julday(i64 n, const int *y, const int *m, const int *d, int *o) {
    for (i64 i = 0; i < n; ++i) o[i] = julday(y[i], m[i], d[i]);
}
EXPORT void c_caldat(i64 n, const int *j, int *y, int *m, int *d) {
    for (i64 i = 0; i < n; ++i) caldat(j[i], &y[i], &m[i], &d[i]);
}
EXPORT void c_itojul(i64 n, const int *date, const int *time, double *o) {
    for (i64 i = 0; i < n; ++i) o[i] = itojul(date[i], time[i]);
}
EXPORT void c_jultoi(i64 n, const double *r, int *date, int *time) {
    for (i64 i = 0; i < n; ++i) jultoi(&date[i], &time[i], r[i]);
}
// A C program holding time_t values: gmtime_r, then tmtojul.
EXPORT void c_tmtojul(i64 n, const i64 *t, double *o) {
    for (i64 i = 0; i < n; ++i) {
        // gmtime_r needs a pointer to a time_t, which need not be the same type as a 64-bit
        // integer, so the value is copied first.
        const time_t s = static_cast<time_t>(t[i]);
        struct tm tm;
        gmtime_r(&s, &tm);
        o[i] = tmtojul(&tm);
    }
}
// jultotm, then timegm for a time_t.
EXPORT void c_jultotm(i64 n, const double *r, i64 *o) {
    for (i64 i = 0; i < n; ++i) {
        struct tm tm;
        // Any field that jultotm leaves alone is then zero and not indeterminate when timegm reads
        // the struct.
        std::memset(&tm, 0, sizeof tm);
        jultotm(&tm, r[i]);
        // timegm reads the fields as UTC; mktime would apply the local time zone.
        o[i] = static_cast<i64>(timegm(&tm));
    }
}
// One spec serves the whole array, and only the time changes from call to call.
EXPORT void c_tconv(i64 n, const char *spec, const double *t, double *o) {
    for (i64 i = 0; i < n; ++i) o[i] = tconv(spec, nullptr, t[i]);
}
EXPORT void c_obliq(i64 n, const double *t, double *e, double *ed) {
    for (i64 i = 0; i < n; ++i) obliq(&e[i], &ed[i], t[i]);
}
EXPORT void c_gmha(i64 n, const double *t, double *o) {
    for (i64 i = 0; i < n; ++i) o[i] = gmha(t[i]);
}
EXPORT void c_gmhadot(i64 n, const double *t, double *o) {
    for (i64 i = 0; i < n; ++i) o[i] = gmhadot(t[i]);
}
// sun holds three values per time, so the result for i = 2 goes to sun[6] to sun[8].
EXPORT void c_sunpos(i64 n, const double *t, double *sun) {
    for (i64 i = 0; i < n; ++i) {
        // Reset to null for each call, so no pointer from the previous element is passed in. The
        // text is not passed back to the caller.
        char *msg = nullptr;
        sunpos(sun + 3 * i, &msg, t[i]);
    }
}
EXPORT void c_eanom(i64 n, const double *m, const double *e, double *o) {
    for (i64 i = 0; i < n; ++i) {
        char *msg = nullptr;
        o[i] = eanom(&msg, m[i], e[i]);
    }
}
// Positions and results are packed in threes. The null argument leaves out the partials, which the
// next function requests with nine values per point.
EXPORT void c_ctogd(i64 n, const double *pos, const double *gha, double *geod) {
    for (i64 i = 0; i < n; ++i) ctogd(pos + 3 * i, geod + 3 * i, nullptr, gha[i]);
}
EXPORT void c_ctogd_partials(i64 n, const double *pos, const double *gha, double *geod, double *partials) {
    for (i64 i = 0; i < n; ++i) ctogd(pos + 3 * i, geod + 3 * i, partials + 9 * i, gha[i]);
}
EXPORT void c_ctotc(i64 n, const double *pos, const double *station, const double *gha, double *topo) {
    for (i64 i = 0; i < n; ++i) ctotc(pos + 3 * i, station + 3 * i, topo + 3 * i, nullptr, gha[i]);
}
EXPORT void c_ctotc_partials(i64 n, const double *pos, const double *station, const double *gha, double *topo,
                             double *partials) {
    for (i64 i = 0; i < n; ++i) ctotc(pos + 3 * i, station + 3 * i, topo + 3 * i, partials + 9 * i, gha[i]);
}
// The strides differ: element 1 starts at state[6], attitude[3], look[2] and ground[3]. Each
// element has its own status, and the loop goes on whatever the code is.
EXPORT void c_locate(i64 n, const double *state, const double *attitude, const double *look, double *ground,
                     int *status) {
    for (i64 i = 0; i < n; ++i) status[i] = locate(state + 6 * i, attitude + 3 * i, look + 2 * i, ground + 3 * i);
}

// The array forms over a whole array: one gha, one station, one target, one
// sensor.
EXPORT void c_ctogd_n(i64 n, const double *pos, double gha, double *geod) { ctogd_n(n, pos, geod, nullptr, gha); }
EXPORT void c_ctotc_n(i64 n, const double *pos, const double *station, double gha, double *topo) {
    ctotc_n(n, pos, station, topo, nullptr, gha);
}
EXPORT void c_ctotc_stations_n(i64 n, const double *pos, const double *station, double gha, double *topo) {
    ctotc_stations_n(n, pos, station, topo, nullptr, gha);
}
EXPORT void c_locate_n(i64 n, const double *state, const double *attitude, const double *look, double *ground,
                       int *status) {
    locate_n(n, state, attitude, look, ground, status);
}

// A granule, line by line: counts and out are [lines, 8, npix], spix 1.
// cold != 0 forgets the thread's cached parameters first, as a program
// that may see the table change between granules does.
EXPORT int c_calibrate(int cold, const char *path, int syear, int sday, int smsec, i64 lines, const std::int16_t *eday,
                       const std::int32_t *msec, const std::int32_t *det, const std::int32_t *temp,
                       const std::int16_t *counts, int npix, float *out) {
    // The reset happens once per granule, before the first line, and not once per line.
    if (cold) kavu_cal_reset();
    const i64 stride = 8 * static_cast<i64>(npix);
    for (i64 k = 0; k < lines; ++k) {
        const int r =
            calibrate_l1a_kavu(path, static_cast<std::int16_t>(syear), static_cast<std::int16_t>(sday), smsec, eday[k],
                               msec[k], 0, 1, npix, det[k], 0, 0, temp[k], counts + k * stride, out + k * stride);
        // Stops at the first line that fails and hands its code back. Results of earlier lines
        // stay in out, and later lines are not processed.
        if (r != 0) return r;
    }
    return 0;
}
