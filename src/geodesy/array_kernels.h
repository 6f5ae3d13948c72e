// The array forms of ctogd, ctotc and locate, written once for any vector
// width.  Each instruction set's unit (array_baseline.cpp for SSE2,
// array_avx2.cpp, array_avx512.cpp) is compiled for its set, defines a
// traits type V and instantiates these templates with it.
//
// Why the bits are the scalar functions' bits: every lane does the scalar
// code's operations in the scalar code's order (the expressions below are
// written as the scalar ones are, through the Vec operators), and each of
// those operations (+, -, *, /, sqrt, negation, absolute value, ordered
// comparison) is an IEEE operation that gives the same correctly rounded
// result in a vector lane as in a scalar register.  Multiply-add is never
// contracted (the library is built with -ffp-contract=off) and negation
// flips the sign bit, as the scalar unary minus does (0 - x would turn -0
// into +0).  asin, atan2, sin, cos and the longitude reductions are not
// vectorised: each lane calls the very functions the scalar code calls
// (parts.h), so they agree whatever the math library does inside.  (Of a
// NaN result only its being NaN is the same: which of two NaN operands an
// operation passes on follows the operand order the compiler picks, in the
// scalar code as here.)
//
// Everything here has internal linkage, and nothing inline is taken from a
// header shared with the baseline units: a copy of an inline function built
// for AVX-512 could otherwise be kept by the linker for every caller,
// including those on processors without it (check_isa_units.sh, a test,
// holds the units to this).
#pragma once

#include <math.h>
#include <stdint.h>

#include "constants.h"
#include "geodesy/array.h"
#include "geodesy/parts.h"
#include "kavu.h"

namespace kavu::geodesy {
namespace {

// One vector of W doubles with the scalar operators.  A double operand is
// broadcast to every lane.
template <class V>
struct Vec {
    typename V::D v;
};

template <class V>
inline Vec<V> splat(double a) {
    return {V::set(a)};
}
template <class V>
inline Vec<V> load(const double *p) {
    return {V::load(p)};
}
template <class V>
inline void store(double *p, Vec<V> a) {
    V::store(p, a.v);
}

template <class V>
inline Vec<V> operator+(Vec<V> a, Vec<V> b) {
    return {V::add(a.v, b.v)};
}
template <class V>
inline Vec<V> operator-(Vec<V> a, Vec<V> b) {
    return {V::sub(a.v, b.v)};
}
template <class V>
inline Vec<V> operator*(Vec<V> a, Vec<V> b) {
    return {V::mul(a.v, b.v)};
}
template <class V>
inline Vec<V> operator/(Vec<V> a, Vec<V> b) {
    return {V::div(a.v, b.v)};
}
template <class V>
inline Vec<V> operator-(Vec<V> a) {
    return {V::neg(a.v)};
}
template <class V>
inline Vec<V> operator+(double a, Vec<V> b) {
    return splat<V>(a) + b;
}
template <class V>
inline Vec<V> operator-(double a, Vec<V> b) {
    return splat<V>(a) - b;
}
template <class V>
inline Vec<V> operator*(double a, Vec<V> b) {
    return splat<V>(a) * b;
}
template <class V>
inline Vec<V> operator/(double a, Vec<V> b) {
    return splat<V>(a) / b;
}
template <class V>
inline Vec<V> operator+(Vec<V> a, double b) {
    return a + splat<V>(b);
}
template <class V>
inline Vec<V> operator-(Vec<V> a, double b) {
    return a - splat<V>(b);
}
template <class V>
inline Vec<V> operator*(Vec<V> a, double b) {
    return a * splat<V>(b);
}
template <class V>
inline Vec<V> vsqrt(Vec<V> a) {
    return {V::sqrt(a.v)};
}
template <class V>
inline Vec<V> vabs(Vec<V> a) {
    return {V::abs(a.v)};
}
// Lane masks of the ordered comparisons: false where either side is NaN,
// as the scalar comparison is.
template <class V>
inline typename V::M greater(Vec<V> a, Vec<V> b) {
    return V::gt(a.v, b.v);
}
template <class V>
inline typename V::M less(Vec<V> a, double b) {
    return V::lt(a.v, V::set(b));
}
template <class V>
inline typename V::M at_least(Vec<V> a, double b) {
    return V::ge(a.v, V::set(b));
}
template <class V>
inline Vec<V> select(typename V::M m, Vec<V> yes, Vec<V> no) {
    return {V::select(m, yes.v, no.v)};
}

// Lanes of a group beyond the array's end compute on these harmless values
// and are never stored; a filler position converges in one pass.
constexpr double kFillerX = kEarthA;

// reduce_pi (reduce.h) in the lanes: for |d| < 2*pi it is
// reduce_sum(d + 3*pi) - pi, where reduce_sum takes 4*pi or 2*pi off a sum
// at or above them; the same operations and comparisons here give the same
// bits.  The lanes outside that shortcut (|d| >= 2*pi, NaN) are marked in
// the returned mask, and their caller takes the scalar reduction for them.
// Done this way because the scalar form's branches follow the data: with a
// non-zero gha the sums fall on both sides of 2*pi at random, and the
// mispredicted branches cost more than the reduction itself.
constexpr double kFourPi = 2.0 * kTwoPi;  // as reduce.h forms it, exactly

template <class V>
inline Vec<V> reduce_sum_lanes(Vec<V> v) noexcept {
    return select<V>(at_least(v, kFourPi), v - kFourPi, select<V>(at_least(v, kTwoPi), v - kTwoPi, v));
}

template <class V>
inline Vec<V> reduce_pi_lanes(Vec<V> d, unsigned &outside) noexcept {
    outside = ~V::bits(less(vabs(d), kTwoPi));
    return reduce_sum_lanes(d + kThreePi) - kPi;
}

// reduce_2pi likewise: reduce_sum(a + 2*pi) for |a| < 2*pi.
template <class V>
inline Vec<V> reduce_2pi_lanes(Vec<V> a, unsigned &outside) noexcept {
    outside = ~V::bits(less(vabs(a), kTwoPi));
    return reduce_sum_lanes(a + kTwoPi);
}

// ---- ctogd ----------------------------------------------------------------
//
// A vector of W positions iterates together, each lane on its own: a lane
// whose pass ends the scalar loop keeps its delta, so every later pass
// recomputes that lane's s, r, w and N from the same delta, to the same
// bits, and its comparison ends it again.  When the iteration stops, each
// lane holds the values of the pass at which the scalar loop would have
// stopped.  The pass cap is common to the group: every lane started at pass
// 1 together, so pass 1000 is every lane's 1000th.
//
// Where the time goes.  A pass is a chain of two square roots and two
// divisions, about 90 cycles from start to end at any width, and the
// positions of the working range take four to seven passes.  One chain
// leaves the divider idle most of the time, so a group runs V::kChains
// independent vectors side by side, enough to keep it busy.  The asin and
// atan2 of each position cost about as much again, and they are scalar
// calls the chains do not wait for, but they behave differently: asin
// runs alongside the divisions in flight, so the previous group's asin
// calls are spread over the current group's passes; glibc's atan2 first
// reads the floating-point control register, which waits until every
// earlier floating-point operation has finished, so a group's atan2 calls
// are made before its iteration starts, when little is in flight.
template <class V>
struct CtogdGroup {
    static constexpr int kSize = V::W * V::kChains;
    alignas(64) double x[kSize];
    alignas(64) double y[kSize];
    alignas(64) double z[kSize];
    alignas(64) double s[kSize];
    alignas(64) double lon[kSize];  // atan2(y, x) - gha, then the longitude
    double *geod;
    int m;     // positions of the group that are stored
    int done;  // of those, the ones whose latitude is stored
};

template <class V>
inline void ctogd_latitude(CtogdGroup<V> &g) noexcept {
    const int l = g.done++;
    g.geod[3 * l] = asin(g.s[l]);
}

template <class V>
void ctogd_array(int64_t n, const double *pos, double *geod, double *partials, double gha) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    constexpr int C = V::kChains;
    constexpr int G = CtogdGroup<V>::kSize;
    // Latitudes of the previous group made per pass: enough to finish them
    // within four passes, the fewest the working range takes; any left over
    // follow the loop.
    constexpr int kPerPass = (G + 3) / 4;
    CtogdGroup<V> groups[2];
    CtogdGroup<V> *prev = nullptr;
    alignas(64) double lane[9][W];
    for (int64_t i0 = 0; i0 < n; i0 += G) {
        CtogdGroup<V> &b = groups[(i0 / G) & 1];
        const int m = n - i0 < G ? static_cast<int>(n - i0) : G;
        b.geod = geod + 3 * i0;
        b.m = m;
        b.done = 0;
        const double *p = pos + 3 * i0;
        for (int l = 0; l < m; ++l) {
            b.x[l] = p[3 * l];
            b.y[l] = p[3 * l + 1];
            b.z[l] = p[3 * l + 2];
        }
        for (int l = m; l < G; ++l) {
            b.x[l] = kFillerX;
            b.y[l] = 0.0;
            b.z[l] = 0.0;
        }
        for (int l = 0; l < m; ++l) b.lon[l] = atan2(b.y[l], b.x[l]);
        for (int l = m; l < G; ++l) b.lon[l] = 0.0;
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const Vd d = load<V>(b.lon + c * W) - gha;
            unsigned outside = 0;
            store(lane[0], reduce_pi_lanes(d, outside));
            store(lane[1], d);
            const int first = c * W;
            const int count = m - first < W ? m - first : W;
            for (int l = 0; l < count; ++l) {
                b.geod[3 * (first + l) + 1] = (outside >> l) & 1u ? geodetic_longitude_reduce(lane[1][l]) : lane[0][l];
            }
        }

        Vd x[C], y[C], z[C], p2[C], delta[C], s[C], r[C], w[C], nn[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            x[c] = load<V>(b.x + c * W);
            y[c] = load<V>(b.y + c * W);
            z[c] = load<V>(b.z + c * W);
            p2[c] = x[c] * x[c] + y[c] * y[c];
            delta[c] = -kEarthE2 * z[c];
        }
        for (int pass = 1;; ++pass) {
            Vd next[C];
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const Vd zeta = z[c] - delta[c];
                r[c] = vsqrt(zeta * zeta + p2[c]);
                s[c] = zeta / r[c];
                w[c] = 1.0 - kEarthE2 * (s[c] * s[c]);
                nn[c] = kEarthA / vsqrt(w[c]);
                next[c] = -nn[c] * kEarthE2 * s[c];
            }
            if (prev != nullptr)
                for (int k = 0; k < kPerPass && prev->done < prev->m; ++k) ctogd_latitude(*prev);
            // A lane goes on while its last two intercepts differ; the
            // others keep their delta (unused once the loop ends).
            unsigned go_on = 0;
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const typename V::M more = greater(vabs(next[c] - delta[c]), kCtogdTolerance * vabs(next[c]));
                go_on |= V::bits(more);
                delta[c] = select<V>(more, next[c], delta[c]);
            }
            if (go_on == 0 || pass == kCtogdMaxPasses) break;
        }
        while (prev != nullptr && prev->done < prev->m) ctogd_latitude(*prev);
        prev = &b;

#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            store(b.s + c * W, s[c]);
            const Vd h = r[c] - nn[c];
            const int first = c * W;
            const int count = m - first < W ? m - first : W;
            store(lane[0], h);
            for (int l = 0; l < count; ++l) b.geod[3 * (first + l) + 2] = lane[0][l];
            if (partials == nullptr || count <= 0) continue;

            const Vd pp = vsqrt(p2[c]);
            const Vd mh = nn[c] * kEarthOneMinusE2 / w[c] + h;
            const Vd t = -s[c] / (pp * mh);
            store(lane[1], x[c] * t);
            store(lane[2], y[c] * t);
            store(lane[3], pp / (mh * r[c]));
            store(lane[4], -y[c] / p2[c]);
            store(lane[5], x[c] / p2[c]);
            store(lane[6], x[c] / r[c]);
            store(lane[7], y[c] / r[c]);
            store(lane[8], z[c] / r[c]);
            double *q = partials + 9 * (i0 + first);
            for (int l = 0; l < count; ++l) {
                q[9 * l] = lane[1][l];
                q[9 * l + 1] = lane[2][l];
                q[9 * l + 2] = lane[3][l];
                q[9 * l + 3] = lane[4][l];
                q[9 * l + 4] = lane[5][l];
                q[9 * l + 5] = 0.0;
                q[9 * l + 6] = lane[6][l];
                q[9 * l + 7] = lane[7][l];
                q[9 * l + 8] = lane[8][l];
            }
        }
    }
    while (prev != nullptr && prev->done < prev->m) ctogd_latitude(*prev);
}

// ---- ctotc ----------------------------------------------------------------
//
// The station and its local frame are the same for every target: placed
// once, by the scalar function's own code.  The vector arithmetic of a
// group of kTopoVectors vectors comes first, then the group's atan2 and
// asin calls: atan2 waits for the floating-point operations in flight (see
// ctogd), so the calls of a group follow one another with nothing to wait
// for after the first.  Then the azimuths' reduction, in the lanes.
constexpr int kTopoVectors = 4;

// What a group of ctotc elements keeps between its vector arithmetic and
// its scalar calls.
template <class V>
struct TopoGroup {
    static constexpr int kSize = V::W * kTopoVectors;
    alignas(64) double de[kSize], dn[kSize], sin_el[kSize], rho[kSize], az[kSize];
    alignas(64) double lane[9][V::W];
};

// ctotc's arithmetic for the W elements from `first` of a group: the
// difference d from station to target, the station's rows r (east, north,
// up); the local components, range and sine of the elevation into the
// group, the partials (when asked for) into partials9 (nine doubles an
// element, `count` elements).
template <class V>
inline void topo_lanes(TopoGroup<V> &t, int first, int count, Vec<V> dx, Vec<V> dy, Vec<V> dz, const Vec<V> (&r)[3][3],
                       double *partials9) {
    using Vd = Vec<V>;
    const Vd de = r[0][0] * dx + r[0][1] * dy + r[0][2] * dz;
    const Vd dn = r[1][0] * dx + r[1][1] * dy + r[1][2] * dz;
    const Vd du = r[2][0] * dx + r[2][1] * dy + r[2][2] * dz;

    const Vd q2 = de * de + dn * dn;
    const Vd rho2 = du * du + q2;
    const Vd rho = vsqrt(rho2);
    store(t.de + first, de);
    store(t.dn + first, dn);
    store(t.sin_el + first, du / rho);
    store(t.rho + first, rho);
    if (partials9 == nullptr) return;

    const Vd q = vsqrt(q2);
    const Vd zero = splat<V>(0.0);
    const Vd lm[3][3] = {
        {dn / q2, -de / q2, zero},
        {-du * de / (rho2 * q), -du * dn / (rho2 * q), q / rho2},
        {de / rho, dn / rho, du / rho},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            store(t.lane[3 * i + j], lm[i][0] * r[0][j] + lm[i][1] * r[1][j] + lm[i][2] * r[2][j]);
        }
    }
    for (int l = 0; l < count; ++l) {
        for (int k = 0; k < 9; ++k) partials9[9 * l + k] = t.lane[k][l];
    }
}

// The group's m elements finished into o (three doubles an element): the
// atan2 and asin calls, then the azimuths' reduction in the lanes (see
// reduce_pi_lanes: the sum crosses 2*pi with the sign of the angle).
template <class V>
inline void topo_finish(TopoGroup<V> &t, int m, double *o) {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    for (int l = 0; l < m; ++l) {
        t.az[l] = atan2(t.de[l], t.dn[l]);
        o[3 * l + 1] = asin(t.sin_el[l]);
        o[3 * l + 2] = t.rho[l];
    }
    for (int v = 0; v * W < m; ++v) {
        const int first = v * W;
        const Vd az = load<V>(t.az + first);
        unsigned outside = 0;
        store(t.lane[0], reduce_2pi_lanes(az, outside));
        const int count = m - first < W ? m - first : W;
        for (int l = 0; l < count; ++l) {
            o[3 * (first + l)] = (outside >> l) & 1u ? topocentric_azimuth_reduce(t.az[first + l]) : t.lane[0][l];
        }
    }
}

template <class V>
void ctotc_array(int64_t n, const double *pos, const double *station, double *topo, double *partials,
                 double gha) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    constexpr int G = TopoGroup<V>::kSize;
    const Station st = station_frame(station, gha);
    // (A row broadcast to the lanes multiplies as the scalar does.)
    Vd r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = splat<V>(st.r[i][j]);
    alignas(64) double bx[G], by[G], bz[G];
    TopoGroup<V> t;
    for (int64_t i0 = 0; i0 < n; i0 += G) {
        const int m = n - i0 < G ? static_cast<int>(n - i0) : G;
        const double *p = pos + 3 * i0;
        for (int l = 0; l < m; ++l) {
            bx[l] = p[3 * l];
            by[l] = p[3 * l + 1];
            bz[l] = p[3 * l + 2];
        }
        for (int l = m; l < G; ++l) {
            bx[l] = kFillerX;
            by[l] = 0.0;
            bz[l] = 0.0;
            t.az[l] = 0.0;
        }
        for (int v = 0; v * W < m; ++v) {
            const int first = v * W;
            const Vd dx = load<V>(bx + first) - st.sx;
            const Vd dy = load<V>(by + first) - st.sy;
            const Vd dz = load<V>(bz + first) - st.sz;
            topo_lanes(t, first, m - first < W ? m - first : W, dx, dy, dz, r,
                       partials ? partials + 9 * (i0 + first) : nullptr);
        }
        topo_finish(t, m, topo + 3 * i0);
    }
}

// ---- ctotc from many stations ----------------------------------------------
//
// One target, a station per element: each station's sines and cosines come
// from the scalar function's own code (station_trigs), a group at a time;
// its position, local frame and the rest are the scalar expressions in the
// lanes, each lane with its own station's terms; then the group's atan2 and
// asin calls and the azimuths' reduction, as in ctotc_array.
template <class V>
void ctotc_stations_array(int64_t n, const double *pos, const double *station, double *topo, double *partials,
                          double gha) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    constexpr int G = TopoGroup<V>::kSize;
    const double px = pos[0], py = pos[1], pz = pos[2];
    alignas(64) double sp_[G], cp_[G], sl_[G], cl_[G], ht_[G];
    TopoGroup<V> t;
    for (int64_t i0 = 0; i0 < n; i0 += G) {
        const int m = n - i0 < G ? static_cast<int>(n - i0) : G;
        const double *s = station + 3 * i0;
        station_trigs(s, m, gha, sp_, cp_, sl_, cl_);
        for (int l = 0; l < m; ++l) ht_[l] = s[3 * l + 2];
        // Filler lanes: a station on the equator, never stored.
        for (int l = m; l < G; ++l) {
            sp_[l] = 0.0;
            cp_[l] = 1.0;
            sl_[l] = 0.0;
            cl_[l] = 1.0;
            ht_[l] = 0.0;
            t.az[l] = 0.0;
        }
        for (int v = 0; v * W < m; ++v) {
            const int first = v * W;
            const Vd sp = load<V>(sp_ + first), cp = load<V>(cp_ + first);
            const Vd sl = load<V>(sl_ + first), cl = load<V>(cl_ + first);
            const Vd ht = load<V>(ht_ + first);
            // station_frame's expressions, lane by lane.
            const Vd nr = kEarthA / vsqrt(1.0 - kEarthE2 * (sp * sp));
            const Vd sx = (ht + nr) * cp * cl;
            const Vd sy = (ht + nr) * cp * sl;
            const Vd sz = (nr * kEarthAxisRatio * kEarthAxisRatio + ht) * sp;
            const Vd r[3][3] = {{-sl, cl, splat<V>(0.0)}, {-sp * cl, -sp * sl, cp}, {cp * cl, cp * sl, sp}};
            topo_lanes(t, first, m - first < W ? m - first : W, px - sx, py - sy, pz - sz, r,
                       partials ? partials + 9 * (i0 + first) : nullptr);
        }
        topo_finish(t, m, topo + 3 * i0);
    }
}

// ---- locate ---------------------------------------------------------------
//
// One scan line: the sensor's frame, its attitude rotation and the parts of
// the quadratic that depend on the sensor alone are formed once, by the
// scalar function's own code; each look direction then needs its two
// sine-cosine pairs and the arithmetic below.  The scalar code's sin and cos
// of one angle are a sincos call (the compiler pairs them), which like
// atan2 first reads the floating-point control register and so waits for
// every floating-point operation in flight: the calls for a group of
// kLocateVectors vectors are made together, then the group's arithmetic.
constexpr int kLocateVectors = 4;

template <class V>
void locate_array(int64_t n, const double *state, const double *attitude, const double *look, double *ground,
                  int *status) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    constexpr int G = W * kLocateVectors;
    const Sensor s = sensor_frame(state, attitude);
    const double(&a)[3][3] = s.att;
    alignas(64) double ct[G], st[G], cs[G], ss[G];
    alignas(64) double lane[3][W];
    for (int64_t i0 = 0; i0 < n; i0 += G) {
        const int m = n - i0 < G ? static_cast<int>(n - i0) : G;
        look_trigs(look + 2 * i0, m, ct, st, cs, ss);
        for (int l = m; l < G; ++l) {
            ct[l] = 1.0;
            st[l] = 0.0;
            cs[l] = 1.0;
            ss[l] = 0.0;
        }
        for (int v = 0; v * W < m; ++v) {
            const int first = v * W;
            const Vd vct = load<V>(ct + first);
            const Vd vcs = load<V>(cs + first);
            const Vd lx = load<V>(st + first) * vcs;
            const Vd ly = -load<V>(ss + first);
            const Vd lz = vct * vcs;

            const Vd ox = a[0][0] * lx + a[0][1] * ly + a[0][2] * lz;
            const Vd oy = a[1][0] * lx + a[1][1] * ly - a[1][2] * lz;
            const Vd oz = a[2][0] * lx + a[2][1] * ly + a[2][2] * lz;

            const Vd dx = ox * s.x[0] + oy * s.y[0] + oz * s.z[0];
            const Vd dy = ox * s.x[1] + oy * s.y[1] + oz * s.z[1];
            const Vd dz = ox * s.x[2] + oy * s.y[2] + oz * s.z[2];

            const Vd qa = kEarthB2 * (dx * dx + dy * dy) + kEarthA2 * (dz * dz);
            const Vd qb = kEarthB2 * (s.px * dx + s.py * dy) + s.a2pz * dz;
            const Vd disc = qb * qb - qa * s.qc;
            const unsigned miss = V::bits(less(disc, 0.0));
            const Vd t = -(qb + vsqrt(disc)) / qa;
            const unsigned behind = V::bits(less(t, 0.0));
            store(lane[0], s.px + t * dx);
            store(lane[1], s.py + t * dy);
            store(lane[2], s.pz + t * dz);
            const int count = m - first < W ? m - first : W;
            double *g = ground + 3 * (i0 + first);
            int *code = status + i0 + first;
            for (int l = 0; l < count; ++l) {
                if ((miss >> l) & 1u) {
                    code[l] = KAVU_LOCATE_MISS;
                } else if ((behind >> l) & 1u) {
                    code[l] = KAVU_LOCATE_BEHIND;
                } else {
                    code[l] = KAVU_LOCATE_HIT;
                    g[3 * l] = lane[0][l];
                    g[3 * l + 1] = lane[1][l];
                    g[3 * l + 2] = lane[2][l];
                }
            }
        }
    }
}

template <class V>
ArrayKernels kernels_of(const char *name) noexcept {
    return {name, false, ctogd_array<V>, ctotc_array<V>, ctotc_stations_array<V>, locate_array<V>};
}

}  // namespace
}  // namespace kavu::geodesy
