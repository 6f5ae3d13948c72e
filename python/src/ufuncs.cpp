// Universal functions over the library's numerical functions.
//
// The functions, their element-wise inner loops and their registrations are
// rows of python/bindings.py, which python/gen_bindings.py turns into
// ufunc_table.inc, included below; this file holds what the rows refer to:
// the helpers of the generated loops, the loops written by hand (vectors,
// messages, the tconv spec index, datetime64 counts) and the registration.
//
// Every inner loop calls the C function once per element with that element's
// values, so each result is the C function's result to the bit.  The loops
// add no arithmetic of their own except where stated (the datetime64
// conversions at the end, which are not library functions).  Vector inputs
// are copied into local arrays before the call, so any stride and any
// overlap of inputs with outputs is safe; vector outputs are written in
// place when contiguous and through a local array otherwise.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cfenv>
#include <ctime>
#include <limits>

#include "core.h"
#include "kavu.h"

namespace kavu::py {
namespace {

using i64 = std::int64_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr i64 kNaT = std::numeric_limits<i64>::min();

template <class T>
inline T &at(char *p) {
    return *reinterpret_cast<T *>(p);
}

template <int N>
inline void gather(double (&dst)[N], const char *p, npy_intp stride) {
    for (int k = 0; k < N; ++k) dst[k] = *reinterpret_cast<const double *>(p + k * stride);
}

// A vector output: a pointer the C function may write, and the copy-back
// when the element is not contiguous.
template <int N>
struct VecOut {
    double local[N];
    char *p;
    npy_intp stride;
    VecOut(char *p_, npy_intp stride_) : p(p_), stride(stride_) {}
    double *target() { return stride == static_cast<npy_intp>(sizeof(double)) ? reinterpret_cast<double *>(p) : local; }
    void finish() {
        if (stride == static_cast<npy_intp>(sizeof(double))) return;
        for (int k = 0; k < N; ++k) *reinterpret_cast<double *>(p + k * stride) = local[k];
    }
    void fill(double v) {
        for (int k = 0; k < N; ++k) *reinterpret_cast<double *>(p + k * stride) = v;
    }
};

// A 3 x 3 matrix output with a row and a column stride.
struct MatOut {
    double local[9];
    char *p;
    npy_intp rs, cs;
    MatOut(char *p_, npy_intp rs_, npy_intp cs_) : p(p_), rs(rs_), cs(cs_) {}
    bool contiguous() const {
        return cs == static_cast<npy_intp>(sizeof(double)) && rs == static_cast<npy_intp>(3 * sizeof(double));
    }
    double *target() { return contiguous() ? reinterpret_cast<double *>(p) : local; }
    void finish() {
        if (contiguous()) return;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) *reinterpret_cast<double *>(p + r * rs + c * cs) = local[3 * r + c];
    }
};

// ---------------------------------------------------------------------------
// Failure messages of sunpos and eanom.  The library's messages are constant
// texts with fixed addresses; a loop turns each message it meets into a
// small code (its slot + 1) that Python turns back into the text.  Slots are
// claimed without a lock, so loops may run on several threads at once.
constexpr int kMessageSlots = 15;
constexpr int kUnknownMessage = kMessageSlots + 1;
std::atomic<const char *> g_messages[kMessageSlots];

int message_code(const char *msg) {
    if (msg == nullptr) return kUnknownMessage;
    for (int i = 0; i < kMessageSlots; ++i) {
        const char *seen = g_messages[i].load(std::memory_order_acquire);
        if (seen == nullptr) {
            const char *expected = nullptr;
            if (g_messages[i].compare_exchange_strong(expected, msg, std::memory_order_acq_rel)) return i + 1;
            seen = expected;
        }
        if (seen == msg) return i + 1;
    }
    return kUnknownMessage;
}

// The nine conversions tconv() accepts; the ufunc takes the index.
constexpr const char *kTconvSpecs[9] = {"utc:utc", "utc:ut1", "utc:tdt", "ut1:utc", "ut1:ut1",
                                        "ut1:tdt", "tdt:utc", "tdt:ut1", "tdt:tdt"};

// ---------------------------------------------------------------------------
// Calendar: the C int arguments of the generated loops, and the datetime64
// loops.

// Integer arguments come as C ints or as int64 (NumPy's default integers,
// without a cast pass).  An int64 that a C int cannot hold never reaches the
// C function: its element gets -1 (NaN for a double result) and the loop
// raises NumPy's "invalid" flag, which kavu turns into OverflowError.
template <class T>
inline bool c_int(const char *p, int &v) {
    const T x = *reinterpret_cast<const T *>(p);
    if constexpr (sizeof(T) > sizeof(int)) {
        if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) return false;
    }
    v = static_cast<int>(x);
    return true;
}

inline void flag_overflow(bool overflow) {
    if (overflow) std::feraiseexcept(FE_INVALID);  // what NumPy reads after the loop
}

// Broken-down fields of a count of seconds since 1970-01-01 00:00, the
// proleptic Gregorian calendar with astronomical years (as gmtime_r gives
// them); and the inverse (as timegm composes them).  Integer arithmetic,
// exact for every int64 count.
void civil_from_days(i64 z, i64 &year, int &month, int &mday) {
    z += 719468;
    const i64 era = (z >= 0 ? z : z - 146096) / 146097;
    const i64 doe = z - era * 146097;                                       // [0, 146096]
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const i64 mp = (5 * doy + 2) / 153;                                     // [0, 11]
    mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

i64 days_from_civil(i64 year, i64 month, i64 mday) {
    year -= month <= 2 ? 1 : 0;
    const i64 era = (year >= 0 ? year : year - 399) / 400;
    const i64 yoe = year - era * 400;
    const i64 doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + mday - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline i64 floor_div(i64 a, i64 b) {
    const i64 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// tmtojul over datetime64[s] counts: the fields gmtime_r would give, then
// the C function on them.  NaT, and a year whose tm_year does not fit in an
// int, give NaN.
void loop_tmtojul(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *s = args[0], *o = args[1];
    for (npy_intp i = 0; i < dims[0]; ++i, s += steps[0], o += steps[1]) {
        const i64 count = at<i64>(s);
        if (count == kNaT) {
            at<double>(o) = kNaN;
            continue;
        }
        const i64 days = floor_div(count, 86400);
        const i64 sod = count - days * 86400;
        i64 year;
        int month, mday;
        civil_from_days(days, year, month, mday);
        const i64 tm_year = year - 1900;
        if (tm_year < std::numeric_limits<int>::min() || tm_year > std::numeric_limits<int>::max()) {
            at<double>(o) = kNaN;
            continue;
        }
        struct tm tm;
        std::memset(&tm, 0, sizeof tm);
        tm.tm_year = static_cast<int>(tm_year);
        tm.tm_mon = month - 1;
        tm.tm_mday = mday;
        tm.tm_hour = static_cast<int>(sod / 3600);
        tm.tm_min = static_cast<int>(sod / 60 % 60);
        tm.tm_sec = static_cast<int>(sod % 60);
        at<double>(o) = tmtojul(&tm);
    }
}

// jultotm to datetime64[s] counts: the C function's fields composed as
// timegm would (hour 24 is the next midnight).  The C function's failure
// (all fields -1) gives NaT.
void loop_jultotm(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *r = args[0], *o = args[1];
    for (npy_intp i = 0; i < dims[0]; ++i, r += steps[0], o += steps[1]) {
        struct tm tm;
        std::memset(&tm, 0, sizeof tm);
        jultotm(&tm, at<double>(r));
        if (tm.tm_sec < 0) {
            at<i64>(o) = kNaT;
            continue;
        }
        const i64 days =
            days_from_civil(static_cast<i64>(tm.tm_year) + 1900, static_cast<i64>(tm.tm_mon) + 1, tm.tm_mday);
        at<i64>(o) = days * 86400 + (static_cast<i64>(tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
    }
}

// Reduced Julian date of a datetime64 count in units of which `per_day` make
// a day (86400 for seconds ... 86400e9 for nanoseconds): with the day number
// N of the count's date and r its units since that midnight,
// (r / per_day + (N - 2400000)) - 0.5, the order of tmtojul(), so a
// whole-second instant from 15 October 1582 gets tmtojul()'s bits in every
// unit.  NaT gives NaN.
void loop_rjd_from_count(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *c = args[0], *u = args[1], *o = args[2];
    for (npy_intp i = 0; i < dims[0]; ++i, c += steps[0], u += steps[1], o += steps[2]) {
        const i64 count = at<i64>(c), per_day = at<i64>(u);
        if (count == kNaT || per_day <= 0) {
            at<double>(o) = kNaN;
            continue;
        }
        const i64 days = floor_div(count, per_day);
        const i64 rem = count - days * per_day;
        at<double>(o) =
            static_cast<double>(rem) / static_cast<double>(per_day) + static_cast<double>(days + 40588) - 0.5;
    }
}

// The datetime64 count nearest (halves up) to a reduced Julian date: the
// whole days are counted exactly, the fraction f of the day rounded once as
// (f - 0.5) * per_day.  Not finite, or outside the int64 range: NaT.
void loop_rjd_to_count(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *r = args[0], *u = args[1], *o = args[2];
    for (npy_intp i = 0; i < dims[0]; ++i, r += steps[0], u += steps[1], o += steps[2]) {
        const double rjd = at<double>(r);
        const i64 per_day = at<i64>(u);
        if (!std::isfinite(rjd) || per_day <= 0) {
            at<i64>(o) = kNaT;
            continue;
        }
        const double day = std::floor(rjd);
        const double part = (rjd - day - 0.5) * static_cast<double>(per_day);
        double units = std::floor(part);
        if (part - units >= 0.5) units += 1.0;
        const double days = day - 40587.0;
        const double limit = static_cast<double>(std::numeric_limits<i64>::max() / per_day) - 2.0;
        if (!(std::fabs(days) < limit)) {
            at<i64>(o) = kNaT;
            continue;
        }
        at<i64>(o) = static_cast<i64>(days) * per_day + static_cast<i64>(units);
    }
}

// ---------------------------------------------------------------------------
// Time scales, Earth rotation and the Sun.

void loop_tconv(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *c = args[0], *t = args[1], *o = args[2];
    for (npy_intp i = 0; i < dims[0]; ++i, c += steps[0], t += steps[1], o += steps[2]) {
        const int code = at<int>(c);
        at<double>(o) = code >= 0 && code < 9 ? tconv(kTconvSpecs[code], nullptr, at<double>(t)) : kNaN;
    }
}

// "()->(3),()": sun, then 0 or the message code; NaN where sunpos fails.
void loop_sunpos(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *t = args[0], *s = args[1], *st = args[2];
    const npy_intp ss = steps[3];
    for (npy_intp i = 0; i < dims[0]; ++i, t += steps[0], s += steps[1], st += steps[2]) {
        VecOut<3> sun(s, ss);
        char *msg = nullptr;
        if (sunpos(sun.target(), &msg, at<double>(t)) == 0) {
            sun.finish();
            at<int>(st) = 0;
        } else {
            sun.fill(kNaN);
            at<int>(st) = message_code(msg);
        }
    }
}

// eanom: E as the C function returns it (-1e-20 on failure), and 0 or the
// message code.
void loop_eanom(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *m = args[0], *e = args[1], *o = args[2], *st = args[3];
    for (npy_intp i = 0; i < dims[0]; ++i, m += steps[0], e += steps[1], o += steps[2], st += steps[3]) {
        char *msg = nullptr;
        at<double>(o) = eanom(&msg, at<double>(m), at<double>(e));
        at<int>(st) = msg == nullptr ? 0 : message_code(msg);
    }
}

// ---------------------------------------------------------------------------
// Earth-ellipsoid geometry.

// The array forms ctogd_n, ctotc_n, ctotc_stations_n and locate_n give each
// element the scalar function's bits and are faster over many elements.
// They take contiguous vectors, one value of each shared parameter (gha;
// the station or the target; the sensor state and attitude) and no overlap
// of inputs and outputs.  The loops below
// hand them each run of elements that fits: contiguous operands, and a
// shared parameter whose bits stay the same over the run (NumPy gives a
// broadcast one stride 0: one run for the whole loop).  Short runs and
// other layouts take the scalar function per element.
//
// Where an array form writes a NaN, its sign may differ from the one the
// scalar function gives (the value is the same NaN otherwise): such an
// element is computed once more by the scalar function, so every element
// has the scalar bits whatever the path.  NaN results are rare, the check is
// a comparison per output value.
constexpr npy_intp kMinRun = 4;

template <int N>
bool any_nan(const double *v) {
    bool nan = false;
    for (int k = 0; k < N; ++k) nan |= v[k] != v[k];
    return nan;
}
constexpr npy_intp kD = sizeof(double);

bool disjoint(const char *a, npy_intp a_bytes, const char *b, npy_intp b_bytes) {
    return a + a_bytes <= b || b + b_bytes <= a;
}

// End of the run from element i over which K doubles (core stride `core`)
// of an operand with outer stride `step` keep their bits.
template <int K>
npy_intp run_end(const char *p, npy_intp step, npy_intp core, npy_intp i, npy_intp n) {
    if (step == 0) return n;
    const char *first = p + i * step;
    for (npy_intp j = i + 1; j < n; ++j) {
        const char *q = p + j * step;
        for (int k = 0; k < K; ++k)
            if (std::memcmp(q + k * core, first + k * core, sizeof(double)) != 0) return j;
    }
    return n;
}

// "(3),()->(3)" and "(3),()->(3),(3,3)": args pos, gha, geod[, partials].
template <bool Partials>
void loop_ctogd_any(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    constexpr int nargs = Partials ? 4 : 3;
    char *p = args[0], *g = args[1], *o = args[2], *q = Partials ? args[3] : nullptr;
    const npy_intp n = dims[0];
    const npy_intp ps = steps[nargs], os = steps[nargs + 1];
    const npy_intp qr = Partials ? steps[nargs + 2] : 0, qc = Partials ? steps[nargs + 3] : 0;
    const bool dense = steps[0] == 3 * kD && ps == kD && steps[2] == 3 * kD && os == kD &&
        disjoint(p, 3 * kD * n, o, 3 * kD * n) &&
        (!Partials ||
         (steps[3] == 9 * kD && qr == 3 * kD && qc == kD && disjoint(p, 3 * kD * n, q, 9 * kD * n) &&
          disjoint(o, 3 * kD * n, q, 9 * kD * n)));
    for (npy_intp i = 0; i < n;) {
        const npy_intp j = dense ? run_end<1>(g, steps[1], 0, i, n) : i + 1;
        if (j - i >= kMinRun) {
            const double *pos = reinterpret_cast<const double *>(p + i * steps[0]);
            double *geod = reinterpret_cast<double *>(o + i * steps[2]);
            double *partials = Partials ? reinterpret_cast<double *>(q + i * steps[3]) : nullptr;
            const double gha = at<double>(g + i * steps[1]);
            ctogd_n(j - i, pos, geod, partials, gha);
            for (npy_intp k = 0; k < j - i; ++k)
                if (any_nan<3>(geod + 3 * k) || (Partials && any_nan<9>(partials + 9 * k)))
                    ctogd(pos + 3 * k, geod + 3 * k, Partials ? partials + 9 * k : nullptr, gha);
            i = j;
            continue;
        }
        for (; i < j; ++i) {
            double pos[3];
            gather(pos, p + i * steps[0], ps);
            VecOut<3> geod(o + i * steps[2], os);
            MatOut partials(Partials ? q + i * steps[3] : nullptr, qr, qc);
            ctogd(pos, geod.target(), Partials ? partials.target() : nullptr, at<double>(g + i * steps[1]));
            geod.finish();
            if (Partials) partials.finish();
        }
    }
}

// "(3),(3),()->(3)" and "(3),(3),()->(3),(3,3)": pos, station, gha, topo[,
// partials].  Runs of one station (many targets) go to ctotc_n, runs of one
// target (many stations: the Sun over an image) to ctotc_stations_n.
template <bool Partials>
void loop_ctotc_any(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    constexpr int nargs = Partials ? 5 : 4;
    char *p = args[0], *s = args[1], *g = args[2], *o = args[3], *q = Partials ? args[4] : nullptr;
    const npy_intp n = dims[0];
    const npy_intp ps = steps[nargs], ss = steps[nargs + 1], os = steps[nargs + 2];
    const npy_intp qr = Partials ? steps[nargs + 3] : 0, qc = Partials ? steps[nargs + 4] : 0;
    const bool outputs = steps[3] == 3 * kD && os == kD &&
        (!Partials || (steps[4] == 9 * kD && qr == 3 * kD && qc == kD && disjoint(o, 3 * kD * n, q, 9 * kD * n)));
    // The bytes a shared (broadcast or repeated) operand's n elements span.
    auto span = [n](npy_intp step, npy_intp core) { return step * (n - 1) + 2 * core + kD; };
    auto clear_of_outputs = [&](const char *a, npy_intp bytes) {
        return disjoint(a, bytes, o, 3 * kD * n) && (!Partials || disjoint(a, bytes, q, 9 * kD * n));
    };
    const bool targets = outputs && steps[0] == 3 * kD && ps == kD && steps[1] >= 0 && ss >= 0 &&
        clear_of_outputs(p, 3 * kD * n) && clear_of_outputs(s, span(steps[1], ss));
    const bool stations = outputs && steps[1] == 3 * kD && ss == kD && steps[0] >= 0 && ps >= 0 &&
        clear_of_outputs(s, 3 * kD * n) && clear_of_outputs(p, span(steps[0], ps));
    for (npy_intp i = 0; i < n;) {
        const npy_intp gha_end = targets || stations ? run_end<1>(g, steps[2], 0, i, n) : i + 1;
        const npy_intp one_station = targets ? std::min(run_end<3>(s, steps[1], ss, i, n), gha_end) : i + 1;
        const npy_intp one_target =
            stations && one_station - i < kMinRun ? std::min(run_end<3>(p, steps[0], ps, i, n), gha_end) : i + 1;
        const npy_intp j = std::max(one_station, one_target);
        if (j - i >= kMinRun) {
            double shared[3];
            const bool by_target = one_target > one_station;
            if (by_target)
                gather(shared, p + i * steps[0], ps);
            else
                gather(shared, s + i * steps[1], ss);
            const double *many = reinterpret_cast<const double *>(by_target ? s + i * steps[1] : p + i * steps[0]);
            double *topo = reinterpret_cast<double *>(o + i * steps[3]);
            double *partials = Partials ? reinterpret_cast<double *>(q + i * steps[4]) : nullptr;
            const double gha = at<double>(g + i * steps[2]);
            if (by_target)
                ctotc_stations_n(j - i, shared, many, topo, partials, gha);
            else
                ctotc_n(j - i, many, shared, topo, partials, gha);
            for (npy_intp k = 0; k < j - i; ++k)
                if (any_nan<3>(topo + 3 * k) || (Partials && any_nan<9>(partials + 9 * k))) {
                    const double *pos = by_target ? shared : many + 3 * k;
                    const double *station = by_target ? many + 3 * k : shared;
                    ctotc(pos, station, topo + 3 * k, Partials ? partials + 9 * k : nullptr, gha);
                }
            i = j;
            continue;
        }
        for (; i < j; ++i) {
            double pos[3], station[3];
            gather(pos, p + i * steps[0], ps);
            gather(station, s + i * steps[1], ss);
            VecOut<3> topo(o + i * steps[3], os);
            MatOut partials(Partials ? q + i * steps[4] : nullptr, qr, qc);
            ctotc(pos, station, topo.target(), Partials ? partials.target() : nullptr, at<double>(g + i * steps[2]));
            topo.finish();
            if (Partials) partials.finish();
        }
    }
}

// "(6),(3),(2)->(3),()": ground, status; NaN ground where status != 0 (the
// C functions leave it unwritten there).
void loop_locate(char **args, const npy_intp *dims, const npy_intp *steps, void *) {
    char *s = args[0], *a = args[1], *l = args[2], *o = args[3], *st = args[4];
    const npy_intp n = dims[0];
    const npy_intp ss = steps[5], as = steps[6], ls = steps[7], os = steps[8];
    const bool dense = steps[2] == 2 * kD && ls == kD && steps[3] == 3 * kD && os == kD &&
        steps[4] == static_cast<npy_intp>(sizeof(int)) && disjoint(l, 2 * kD * n, o, 3 * kD * n) &&
        disjoint(st, n * static_cast<npy_intp>(sizeof(int)), o, 3 * kD * n);
    for (npy_intp i = 0; i < n;) {
        npy_intp j = i + 1;
        if (dense) j = std::min(run_end<6>(s, steps[0], ss, i, n), run_end<3>(a, steps[1], as, i, n));
        if (j - i >= kMinRun) {
            double state[6], attitude[3];
            gather(state, s + i * steps[0], ss);
            gather(attitude, a + i * steps[1], as);
            double *ground = reinterpret_cast<double *>(o + i * steps[3]);
            int *status = reinterpret_cast<int *>(st + i * steps[4]);
            const double *look = reinterpret_cast<const double *>(l + i * steps[2]);
            locate_n(j - i, state, attitude, look, ground, status);
            for (npy_intp k = 0; k < j - i; ++k) {
                if (status[k] != 0)
                    ground[3 * k] = ground[3 * k + 1] = ground[3 * k + 2] = kNaN;
                else if (any_nan<3>(ground + 3 * k))
                    status[k] = locate(state, attitude, look + 2 * k, ground + 3 * k);
            }
            i = j;
            continue;
        }
        for (; i < j; ++i) {
            double state[6], attitude[3], look[2];
            gather(state, s + i * steps[0], ss);
            gather(attitude, a + i * steps[1], as);
            gather(look, l + i * steps[2], ls);
            VecOut<3> ground(o + i * steps[3], os);
            const int status = locate(state, attitude, look, ground.target());
            if (status == 0)
                ground.finish();
            else
                ground.fill(kNaN);
            at<int>(st + i * steps[4]) = status;
        }
    }
}

// ---------------------------------------------------------------------------
// Registration.

// NumPy turns floating-point exception flags raised inside a loop into
// RuntimeWarnings.  The library defines its results for NaN, infinite and
// out-of-range input and reports failures in its own way (which the Python
// layer turns into KavuWarning), so flags raised inside its functions say
// nothing more: every loop leaves the flags as it found them.
template <PyUFuncGenericFunction Loop>
void quiet(char **args, const npy_intp *dims, const npy_intp *steps, void *data) {
    std::fexcept_t saved;
    std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
    Loop(args, dims, steps, data);
    std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
}

struct UfuncDef {
    const char *name;
    PyUFuncGenericFunction loops[2];
    int ntypes;  // loops in use
    int nin, nout;
    const char *types;      // one NumPy type character per argument, loop after loop
    const char *signature;  // null for an element-wise ufunc
    const char *doc;
};

char type_num(char c) {
    switch (c) {
        case 'i': return NPY_INT;
        case 'd': return NPY_DOUBLE;
        case 'q': return NPY_INT64;
        default: return NPY_NOTYPE;
    }
}

// The generated loops and kUfuncs[], the table of UfuncDefs (kMaxTypes is
// the longest types string).
#include "ufunc_table.inc"

constexpr std::size_t kUfuncCount = sizeof(kUfuncs) / sizeof(kUfuncs[0]);

// NumPy keeps pointers to these for the life of the ufuncs.
PyUFuncGenericFunction g_loops[kUfuncCount][2];
void *g_data[kUfuncCount][2];
char g_types[kUfuncCount][kMaxTypes];

PyObject *py_message(PyObject *, PyObject *arg) {
    const long code = PyLong_AsLong(arg);
    if (code == -1 && PyErr_Occurred()) return nullptr;
    if (code >= 1 && code <= kMessageSlots) {
        const char *msg = g_messages[code - 1].load(std::memory_order_acquire);
        if (msg != nullptr) return PyUnicode_DecodeUTF8(msg, std::strlen(msg), "replace");
    }
    if (code == kUnknownMessage) return PyUnicode_FromString("failed without a message");
    Py_RETURN_NONE;
}

// A text argument for a C string: no embedded null.
bool c_text(PyObject *obj, const char *what, PyObject **bytes) {
    if (PyUnicode_Check(obj)) {
        *bytes = PyUnicode_AsUTF8String(obj);
    } else if (PyBytes_Check(obj)) {
        Py_INCREF(obj);
        *bytes = obj;
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
        return false;
    }
    return *bytes != nullptr;
}

bool has_null(PyObject *bytes) {
    return std::strlen(PyBytes_AS_STRING(bytes)) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
}

// tconv_code(spec) -> index into tconv_specs.  The library judges the conversion spec;
// its message becomes the ValueError.
PyObject *py_tconv_code(PyObject *, PyObject *arg) {
    PyObject *bytes;
    if (!c_text(arg, "spec", &bytes)) return nullptr;
    // A spec with an embedded null cannot reach the library whole: it is
    // judged as the empty spec, which the library refuses with its message.
    const char *spec = has_null(bytes) ? "" : PyBytes_AS_STRING(bytes);
    char *msg = nullptr;
    tconv(spec, &msg, KAVU_RJD_J2000);
    if (msg != nullptr) {
        Py_DECREF(bytes);
        PyErr_SetString(PyExc_ValueError, msg);
        return nullptr;
    }
    for (int k = 0; k < 9; ++k) {
        if (std::strcmp(spec, kTconvSpecs[k]) == 0) {
            Py_DECREF(bytes);
            return PyLong_FromLong(k);
        }
    }
    PyErr_Format(PyExc_ValueError, "conversion spec %R accepted by the library is not one of %s", arg,
                 "utc|ut1|tdt:utc|ut1|tdt");
    Py_DECREF(bytes);
    return nullptr;
}

PyObject *py_tcset(PyObject *, PyObject *args) {
    PyObject *ident;
    double offset;
    if (!PyArg_ParseTuple(args, "Od:tcset", &ident, &offset)) return nullptr;
    PyObject *bytes;
    if (!c_text(ident, "identifier", &bytes)) return nullptr;
    const char *text = has_null(bytes) ? "" : PyBytes_AS_STRING(bytes);
    char *msg = nullptr;
    const int result = tcset(text, &msg, offset);
    Py_DECREF(bytes);
    if (result != 0) {
        PyErr_SetString(PyExc_ValueError, msg != nullptr ? msg : "tcset failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"message", py_message, METH_O,
     "message(code) -> the library's text behind a message code of sunpos/eanom, or None."},
    {"tconv_code", py_tconv_code, METH_O,
     "tconv_code(spec) -> index of spec in tconv_specs; ValueError with the library's message "
     "for a spec the library refuses."},
    {"tcset", py_tcset, METH_VARARGS,
     "tcset(identifier, offset): sets a time-scale offset; ValueError with the library's "
     "message for a bad identifier."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_ufuncs(PyObject *module) {
    PyObject *ufuncs = PyDict_New();
    if (ufuncs == nullptr) return -1;
    for (std::size_t k = 0; k < kUfuncCount; ++k) {
        const UfuncDef &def = kUfuncs[k];
        const std::size_t nargs = static_cast<std::size_t>(def.nin + def.nout);
        for (int l = 0; l < def.ntypes; ++l) {
            g_loops[k][l] = def.loops[l];
            g_data[k][l] = nullptr;
        }
        for (std::size_t a = 0; a < nargs * static_cast<std::size_t>(def.ntypes); ++a)
            g_types[k][a] = type_num(def.types[a]);
        PyObject *ufunc =
            PyUFunc_FromFuncAndDataAndSignature(g_loops[k], g_data[k], g_types[k], def.ntypes, def.nin, def.nout,
                                                PyUFunc_None, def.name, def.doc, 0, def.signature);
        if (ufunc == nullptr || PyDict_SetItemString(ufuncs, def.name, ufunc) < 0) {
            Py_XDECREF(ufunc);
            Py_DECREF(ufuncs);
            return -1;
        }
        Py_DECREF(ufunc);
    }
    if (PyModule_AddObject(module, "ufuncs", ufuncs) < 0) {
        Py_DECREF(ufuncs);
        return -1;
    }
    PyObject *specs = PyTuple_New(9);
    if (specs == nullptr) return -1;
    for (int k = 0; k < 9; ++k) PyTuple_SET_ITEM(specs, k, PyUnicode_FromString(kTconvSpecs[k]));
    if (PyModule_AddObject(module, "tconv_specs", specs) < 0) {
        Py_DECREF(specs);
        return -1;
    }
    return PyModule_AddFunctions(module, kMethods);
}

}  // namespace kavu::py
