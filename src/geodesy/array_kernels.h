// The array forms of ctogd, ctotc and locate, written once for any vector
// width.  Each instruction set's unit (array_sse2.cpp, array_avx2.cpp,
// array_avx512.cpp) is compiled for its set, defines a traits type V and
// instantiates these templates with it.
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
// (parts.h), so they agree whatever the math library does inside.
//
// Everything here has internal linkage, and nothing inline is taken from a
// header shared with the baseline units: a copy of an inline function built
// for AVX-512 could otherwise be kept by the linker for every caller,
// including those on processors without it.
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

template <class V> inline Vec<V> splat(double a) { return {V::set(a)}; }
template <class V> inline Vec<V> load(const double *p) { return {V::load(p)}; }
template <class V> inline void store(double *p, Vec<V> a) { V::store(p, a.v); }

template <class V> inline Vec<V> operator+(Vec<V> a, Vec<V> b) { return {V::add(a.v, b.v)}; }
template <class V> inline Vec<V> operator-(Vec<V> a, Vec<V> b) { return {V::sub(a.v, b.v)}; }
template <class V> inline Vec<V> operator*(Vec<V> a, Vec<V> b) { return {V::mul(a.v, b.v)}; }
template <class V> inline Vec<V> operator/(Vec<V> a, Vec<V> b) { return {V::div(a.v, b.v)}; }
template <class V> inline Vec<V> operator-(Vec<V> a) { return {V::neg(a.v)}; }
template <class V> inline Vec<V> operator+(double a, Vec<V> b) { return splat<V>(a) + b; }
template <class V> inline Vec<V> operator-(double a, Vec<V> b) { return splat<V>(a) - b; }
template <class V> inline Vec<V> operator*(double a, Vec<V> b) { return splat<V>(a) * b; }
template <class V> inline Vec<V> operator/(double a, Vec<V> b) { return splat<V>(a) / b; }
template <class V> inline Vec<V> operator+(Vec<V> a, double b) { return a + splat<V>(b); }
template <class V> inline Vec<V> operator-(Vec<V> a, double b) { return a - splat<V>(b); }
template <class V> inline Vec<V> operator*(Vec<V> a, double b) { return a * splat<V>(b); }
template <class V> inline Vec<V> vsqrt(Vec<V> a) { return {V::sqrt(a.v)}; }
template <class V> inline Vec<V> vabs(Vec<V> a) { return {V::abs(a.v)}; }
// Lane masks of the ordered comparisons: false where either side is NaN,
// as the scalar comparison is.
template <class V> inline typename V::M greater(Vec<V> a, Vec<V> b) { return V::gt(a.v, b.v); }
template <class V> inline typename V::M less(Vec<V> a, double b) { return V::lt(a.v, V::set(b)); }
template <class V> inline Vec<V> select(typename V::M m, Vec<V> yes, Vec<V> no) {
    return {V::select(m, yes.v, no.v)};
}

// Lanes of a block beyond the array's end compute on these harmless values
// and are never stored; a filler position converges in one pass.
constexpr double kFillerX = kEarthA;

// ---- ctogd ----------------------------------------------------------------
//
// A block of W positions iterates together, each lane on its own: a lane
// whose pass ends the scalar loop keeps its delta, so every later pass of
// the block recomputes that lane's s, r, w and N from the same delta, to the
// same bits, and its comparison ends it again.  When the block stops, each
// lane holds the values of the pass at which the scalar loop would have
// stopped.  The pass cap is common to the block: every lane started at pass
// 1 together, so pass 1000 is every lane's 1000th.
template <class V>
void ctogd_array(int64_t n, const double *pos, double *geod, double *partials,
                 double gha) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    alignas(64) double bx[W], by[W], bz[W];
    alignas(64) double lane[10][W];
    for (int64_t i0 = 0; i0 < n; i0 += W) {
        const int m = n - i0 < W ? static_cast<int>(n - i0) : W;
        const double *p = pos + 3 * i0;
        for (int l = 0; l < m; ++l) {
            bx[l] = p[3 * l];
            by[l] = p[3 * l + 1];
            bz[l] = p[3 * l + 2];
        }
        for (int l = m; l < W; ++l) {
            bx[l] = kFillerX;
            by[l] = 0.0;
            bz[l] = 0.0;
        }
        const Vd x = load<V>(bx);
        const Vd y = load<V>(by);
        const Vd z = load<V>(bz);
        const Vd p2 = x * x + y * y;

        Vd delta = -kEarthE2 * z;
        Vd s, r, w, nn;
        for (int pass = 1;; ++pass) {
            const Vd zeta = z - delta;
            r = vsqrt(zeta * zeta + p2);
            s = zeta / r;
            w = 1.0 - kEarthE2 * (s * s);
            nn = kEarthA / vsqrt(w);
            const Vd next = -nn * kEarthE2 * s;
            const typename V::M go_on = greater(vabs(next - delta), kCtogdTolerance * vabs(next));
            if (V::bits(go_on) == 0 || pass == kCtogdMaxPasses) break;
            delta = select<V>(go_on, next, delta);
        }

        const Vd h = r - nn;
        store(lane[0], s);
        store(lane[1], h);
        double *g = geod + 3 * i0;
        for (int l = 0; l < m; ++l) {
            g[3 * l] = asin(lane[0][l]);
            g[3 * l + 1] = geodetic_longitude(by[l], bx[l], gha);
            g[3 * l + 2] = lane[1][l];
        }
        if (partials == nullptr) continue;

        const Vd pp = vsqrt(p2);
        const Vd mh = nn * kEarthOneMinusE2 / w + h;
        const Vd t = -s / (pp * mh);
        store(lane[2], x * t);
        store(lane[3], y * t);
        store(lane[4], pp / (mh * r));
        store(lane[5], -y / p2);
        store(lane[6], x / p2);
        store(lane[7], x / r);
        store(lane[8], y / r);
        store(lane[9], z / r);
        double *q = partials + 9 * i0;
        for (int l = 0; l < m; ++l) {
            q[9 * l] = lane[2][l];
            q[9 * l + 1] = lane[3][l];
            q[9 * l + 2] = lane[4][l];
            q[9 * l + 3] = lane[5][l];
            q[9 * l + 4] = lane[6][l];
            q[9 * l + 5] = 0.0;
            q[9 * l + 6] = lane[7][l];
            q[9 * l + 7] = lane[8][l];
            q[9 * l + 8] = lane[9][l];
        }
    }
}

// ---- ctotc ----------------------------------------------------------------
//
// The station and its local frame are the same for every target: placed
// once, by the scalar function's own code.
template <class V>
void ctotc_array(int64_t n, const double *pos, const double *station, double *topo,
                 double *partials, double gha) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    const Station st = station_frame(station, gha);
    const double(&r)[3][3] = st.r;
    alignas(64) double bx[W], by[W], bz[W];
    alignas(64) double lane[13][W];
    for (int64_t i0 = 0; i0 < n; i0 += W) {
        const int m = n - i0 < W ? static_cast<int>(n - i0) : W;
        const double *p = pos + 3 * i0;
        for (int l = 0; l < m; ++l) {
            bx[l] = p[3 * l];
            by[l] = p[3 * l + 1];
            bz[l] = p[3 * l + 2];
        }
        for (int l = m; l < W; ++l) {
            bx[l] = kFillerX;
            by[l] = 0.0;
            bz[l] = 0.0;
        }
        const Vd dx = load<V>(bx) - st.sx;
        const Vd dy = load<V>(by) - st.sy;
        const Vd dz = load<V>(bz) - st.sz;

        const Vd de = r[0][0] * dx + r[0][1] * dy + r[0][2] * dz;
        const Vd dn = r[1][0] * dx + r[1][1] * dy + r[1][2] * dz;
        const Vd du = r[2][0] * dx + r[2][1] * dy + r[2][2] * dz;

        const Vd q2 = de * de + dn * dn;
        const Vd rho2 = du * du + q2;
        const Vd rho = vsqrt(rho2);
        const Vd sin_el = du / rho;
        store(lane[0], de);
        store(lane[1], dn);
        store(lane[2], sin_el);
        store(lane[3], rho);
        double *o = topo + 3 * i0;
        for (int l = 0; l < m; ++l) {
            o[3 * l] = topocentric_azimuth(lane[0][l], lane[1][l]);
            o[3 * l + 1] = asin(lane[2][l]);
            o[3 * l + 2] = lane[3][l];
        }
        if (partials == nullptr) continue;

        const Vd q = vsqrt(q2);
        const Vd zero = splat<V>(0.0);
        const Vd lm[3][3] = {
            {dn / q2, -de / q2, zero},
            {-du * de / (rho2 * q), -du * dn / (rho2 * q), q / rho2},
            {de / rho, dn / rho, du / rho},
        };
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                store(lane[4 + 3 * i + j], lm[i][0] * r[0][j] + lm[i][1] * r[1][j] + lm[i][2] * r[2][j]);
            }
        }
        double *q9 = partials + 9 * i0;
        for (int l = 0; l < m; ++l) {
            for (int k = 0; k < 9; ++k) q9[9 * l + k] = lane[4 + k][l];
        }
    }
}

// ---- locate ---------------------------------------------------------------
//
// One scan line: the sensor's frame, its attitude rotation and the parts of
// the quadratic that depend on the sensor alone are formed once, by the
// scalar function's own code; each look direction then needs its two
// sine-cosine pairs and the arithmetic below.
template <class V>
void locate_array(int64_t n, const double *state, const double *attitude, const double *look,
                  double *ground, int *status) noexcept {
    using Vd = Vec<V>;
    constexpr int W = V::W;
    const Sensor s = sensor_frame(state, attitude);
    const double(&a)[3][3] = s.att;
    alignas(64) double ct[W], st[W], cs[W], ss[W];
    alignas(64) double lane[3][W];
    for (int64_t i0 = 0; i0 < n; i0 += W) {
        const int m = n - i0 < W ? static_cast<int>(n - i0) : W;
        for (int l = 0; l < m; ++l) {
            const LookTrig k = look_trig(look + 2 * (i0 + l));
            ct[l] = k.ct;
            st[l] = k.st;
            cs[l] = k.cs;
            ss[l] = k.ss;
        }
        for (int l = m; l < W; ++l) {
            ct[l] = 1.0;
            st[l] = 0.0;
            cs[l] = 1.0;
            ss[l] = 0.0;
        }
        const Vd vct = load<V>(ct);
        const Vd vcs = load<V>(cs);
        const Vd lx = load<V>(st) * vcs;
        const Vd ly = -load<V>(ss);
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
        double *g = ground + 3 * i0;
        int *code = status + i0;
        for (int l = 0; l < m; ++l) {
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

template <class V>
ArrayKernels kernels_of(const char *name) noexcept {
    return {name, false, ctogd_array<V>, ctotc_array<V>, locate_array<V>};
}

}  // namespace
}  // namespace kavu::geodesy
