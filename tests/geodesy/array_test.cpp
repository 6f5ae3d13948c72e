// The array forms ctogd_n, ctotc_n, ctotc_stations_n and locate_n against the scalar
// functions, element by element and bit for bit, on every instruction set
// the library carries (each reached through the internal kernel table) and
// through the public functions.
//
// Equality is of the bits, except that a NaN matches any NaN: which of two
// NaN operands an addition or multiplication passes on depends on the order
// in which the compiler happens to place the operands, so the sign and
// payload of a NaN are not fixed by the arithmetic, in the scalar functions
// or in the vector ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "constants.h"
#include "geodesy/array.h"
#include "kavu.h"

#ifndef KAVU_ARRAY_TEST_POINTS
#define KAVU_ARRAY_TEST_POINTS 10000000
#endif

namespace {

using kavu::kEarthA;
using kavu::kEarthE2;
using kavu::kPi;
using kavu::geodesy::ArrayKernels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// The first element of two arrays that differ, or -1.
int64_t first_difference(const double *a, const double *b, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!same(a[i], b[i])) return i;
    return -1;
}

// The instruction sets this processor can run; the public functions are
// checked as one more entry.
struct Form {
    std::string name;
    ArrayKernels k;
};
std::vector<Form> forms() {
    std::vector<Form> out;
    for (int i = 0; i < kavu::geodesy::array_kernel_count(); ++i) {
        const ArrayKernels k = kavu::geodesy::array_kernel(i);
        if (k.supported) out.push_back({k.name, k});
    }
    out.push_back({"public", {"public", true, ctogd_n, ctotc_n, ctotc_stations_n, locate_n}});
    return out;
}

TEST(ArrayForms, TheBaselineAndTheBestSetAreThere) {
    const std::vector<Form> f = forms();
    ASSERT_GE(f.size(), 2u);
    EXPECT_TRUE(kavu::geodesy::array_kernel(kavu::geodesy::array_kernel_count() - 1).supported);
    EXPECT_STREQ(kavu::geodesy::best_array_kernels().name, f.front().name.c_str());
}

// ---- Inputs ---------------------------------------------------------------

std::mt19937_64 &rng() {
    static std::mt19937_64 g(0x61727261u);
    return g;
}
double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng()); }

void geodetic_to_xyz(double lat, double lon, double h, double *p) {
    const double s = std::sin(lat);
    const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * s * s);
    p[0] = (n + h) * std::cos(lat) * std::cos(lon);
    p[1] = (n + h) * std::cos(lat) * std::sin(lon);
    p[2] = (n * kavu::kEarthOneMinusE2 + h) * s;
}

// As the benchmark draws them: directions even over the sphere, heights
// -5 km .. 40,000 km log-uniform in h + 6 km, or on the 700 km shell.
void globe_point(double *p) {
    const double h = std::exp(uniform(std::log(1000.0), std::log(40006000.0))) - 6000.0;
    geodetic_to_xyz(std::asin(uniform(-1, 1)), uniform(-kPi, kPi), h, p);
}
void shell_point(double *p) { geodetic_to_xyz(std::asin(uniform(-1, 1)), uniform(-kPi, kPi), 700e3, p); }

// Positions where the iteration or the arithmetic is at an edge: the poles
// and the axis (with both signs of zero), the origin, the deep interior
// about e^2*a from the axis where the pass cap ends the loop, huge and tiny
// components, and NaN or infinite ones.
std::vector<std::vector<double>> special_positions() {
    std::vector<std::vector<double>> s;
    for (double z : {7e6, -7e6, kavu::kEarthB, -kavu::kEarthB, 1e3, -1e3, 1e-300, 0.0, -0.0}) {
        s.push_back({0.0, 0.0, z});
        s.push_back({-0.0, 0.0, z});
        s.push_back({0.0, -0.0, z});
        s.push_back({1e-300, 0.0, z});
    }
    s.push_back({0.0, 0.0, 0.0});
    s.push_back({-0.0, -0.0, -0.0});
    const double e2a = kEarthE2 * kEarthA;
    for (double f : {1.0, 1.0 + 1e-9, 1.0 - 1e-9, 1.0 + 1e-6, 0.999, 1.01, 0.5, 2.0}) {
        for (double z : {1e-3, -1e-3, 0.0, 1.0, 1e-9}) {
            s.push_back({e2a * f, 0.0, z});
            s.push_back({0.0, -e2a * f, z});
            s.push_back({e2a * f * 0.6, e2a * f * 0.8, z});
        }
    }
    for (double big : {1e154, 1e200, 1e308, -1.7e308}) {
        s.push_back({big, 0.0, 0.0});
        s.push_back({1e6, 1e6, big});
        s.push_back({big, big, big});
    }
    s.push_back({1e-160, 1e-160, 1e-160});
    s.push_back({5e-324, 0.0, -5e-324});
    const double odd[] = {kNaN, kInf, -kInf, 0.0, 7e6};
    for (double a : odd)
        for (double b : odd)
            for (double c : odd) s.push_back({a, b, c});
    return s;
}

// A chunk of n positions: globe and shell points with the special ones
// spread among them, so that each meets every lane position.
void draw_positions(std::vector<double> &pos, int64_t n, const std::vector<std::vector<double>> &special) {
    pos.resize(3 * n);
    for (int64_t i = 0; i < n; ++i) {
        double *p = &pos[3 * i];
        const uint64_t pick = rng()() % 1000;
        if (pick < 460) {
            globe_point(p);
        } else if (pick < 920) {
            shell_point(p);
        } else if (pick < 999) {
            // Near the surface, 5 km below to 5 km above.
            geodetic_to_xyz(std::asin(uniform(-1, 1)), uniform(-kPi, kPi), uniform(-5000, 5000), p);
        } else {
            const std::vector<double> &s = special[rng()() % special.size()];
            p[0] = s[0];
            p[1] = s[1];
            p[2] = s[2];
        }
    }
}

// ---- ctogd_n --------------------------------------------------------------

TEST(ArrayForms, CtogdIsTheScalarCallOnEveryPoint) {
    // The kernels themselves; the public function, which runs the first of
    // them, is the one called without partials.
    std::vector<Form> all = forms();
    all.pop_back();
    const std::vector<std::vector<double>> special = special_positions();
    const double ghas[] = {0.0, 1.7532, -3.0, 7.0, 1e3, -1e17, kNaN, kInf};
    const int64_t total = KAVU_ARRAY_TEST_POINTS;
    const int64_t chunk = 1 << 16;
    std::vector<double> pos, ref_g, ref_p, g, p;
    int64_t cap_points = 0;
    int c = 0;
    for (int64_t done = 0; done < total; done += chunk, ++c) {
        const int64_t n = std::min(chunk, total - done);
        draw_positions(pos, n, special);
        // A few deep-interior points in every chunk run the iteration to
        // its cap of 1000 passes.
        for (int k = 0; k < 4; ++k) {
            double *q = &pos[3 * (rng()() % n)];
            const double lon = uniform(-kPi, kPi);
            q[0] = kEarthE2 * kEarthA * std::cos(lon);
            q[1] = kEarthE2 * kEarthA * std::sin(lon);
            q[2] = 1e-3;
            ++cap_points;
        }
        const double gha = ghas[c % 8];
        ref_g.assign(3 * n, 0.0);
        ref_p.assign(9 * n, 0.0);
        for (int64_t i = 0; i < n; ++i) ctogd(&pos[3 * i], &ref_g[3 * i], &ref_p[9 * i], gha);
        for (const Form &f : all) {
            g.assign(3 * n, -1.0);
            p.assign(9 * n, -1.0);
            f.k.ctogd_n(n, pos.data(), g.data(), p.data(), gha);
            const int64_t dg = first_difference(g.data(), ref_g.data(), 3 * n);
            const int64_t dp = first_difference(p.data(), ref_p.data(), 9 * n);
            ASSERT_EQ(dg, -1) << f.name << " gha " << gha << ": position " << pos[dg / 3 * 3] << ", "
                              << pos[dg / 3 * 3 + 1] << ", " << pos[dg / 3 * 3 + 2] << " element " << dg % 3 << ": "
                              << g[dg] << " vs " << ref_g[dg];
            ASSERT_EQ(dp, -1) << f.name << " gha " << gha << ": position " << pos[dp / 9 * 3] << ", "
                              << pos[dp / 9 * 3 + 1] << ", " << pos[dp / 9 * 3 + 2] << " partial " << dp % 9;
        }
        // Without partials only the triples are written, the same bits.
        g.assign(3 * n, -1.0);
        ctogd_n(n, pos.data(), g.data(), nullptr, gha);
        ASSERT_EQ(first_difference(g.data(), ref_g.data(), 3 * n), -1) << "public, without partials";
    }
    EXPECT_GT(cap_points, 0);
}

// The longitude's reduction runs in the lanes where |atan2(y, x) - gha| is
// below 2*pi and as the scalar call otherwise: gha at the edges of that
// shortcut and of the sums it tests (pi, 2*pi, 3*pi, 4*pi, each side), on
// exact axis directions and on points all round.
TEST(ArrayForms, CtogdLongitudeAtTheEdgesOfItsReduction) {
    const std::vector<Form> all = forms();
    std::vector<double> ghas = {0.0, -0.0, 7.0, -7.0, 1e3, 1e17, -1e300, kInf, -kInf, kNaN};
    for (double e : {kPi, kavu::kTwoPi, kavu::kThreePi, 2 * kavu::kTwoPi}) {
        for (double v : {e, -e}) {
            ghas.push_back(v);
            ghas.push_back(std::nextafter(v, 0.0));
            ghas.push_back(std::nextafter(v, 2 * v));
        }
    }
    const double dirs[][2] = {{1, 0}, {-1, 0}, {-1, -0.0}, {0, 1}, {0, -1}, {1, 1e-12}, {-1, -1e-17}, {3, -4}};
    std::vector<double> pos;
    for (const auto &d : dirs) pos.insert(pos.end(), {7e6 * d[0], 7e6 * d[1], 1e5});
    for (int i = 0; i < 120; ++i) {
        double p[3];
        globe_point(p);
        pos.insert(pos.end(), {p[0], p[1], p[2]});
    }
    const int64_t n = static_cast<int64_t>(pos.size() / 3);
    std::vector<double> ref(3 * n), g(3 * n);
    for (double gha : ghas) {
        for (int64_t i = 0; i < n; ++i) ctogd(&pos[3 * i], &ref[3 * i], nullptr, gha);
        for (const Form &f : all) {
            f.k.ctogd_n(n, pos.data(), g.data(), nullptr, gha);
            const int64_t d = first_difference(g.data(), ref.data(), 3 * n);
            ASSERT_EQ(d, -1) << f.name << " gha " << gha << " position " << d / 3 << ": " << g[d] << " vs " << ref[d];
        }
    }
}

// ---- ctotc_n --------------------------------------------------------------

TEST(ArrayForms, CtotcIsTheScalarCallForEveryStationAndTarget) {
    const std::vector<Form> all = forms();
    const std::vector<std::vector<double>> special = special_positions();
    // Stations: ordinary ones; on the equator and at the poles (zeros in the
    // local frame); longitudes where longitude + gha is a multiple of pi/2;
    // NaN or infinite parts.
    struct StationCase {
        double st[3];
        double gha;
    };
    const StationCase stations[] = {
        {{60.2 * kPi / 180, 24.9 * kPi / 180, 50.0}, 0.0},
        {{-33.9 * kPi / 180, 151.2 * kPi / 180, 60.0}, 1.7532},
        {{0.0, 0.0, 0.0}, 0.0},
        {{kPi / 2, 0.3, 10.0}, 2.0},
        {{-kPi / 2, -1.0, 0.0}, -7.0},
        {{0.5, kPi / 2, -100.0}, 0.0},
        {{0.5, 0.0, 0.0}, kPi},
        {{0.5, 12.0, 1e3}, 1e17},
        {{kNaN, 0.0, 0.0}, 0.0},
        {{0.5, 0.5, kInf}, 0.0},
        {{0.5, 0.5, 0.0}, kInf},
    };
    const int64_t n = std::max<int64_t>(KAVU_ARRAY_TEST_POINTS / 100, 1000);
    std::vector<double> pos, ref_t, ref_p, t, p;
    for (const StationCase &sc : stations) {
        draw_positions(pos, n, special);
        // Targets straight above and below the station, and at it.
        double at[3];
        geodetic_to_xyz(sc.st[0], sc.st[1], sc.st[2], at);
        for (int k = 0; k < 8 && k < n; ++k) {
            double *q = &pos[3 * (rng()() % n)];
            const double scale = k % 3 == 0 ? 1.0 : k % 3 == 1 ? 1.1 : 0.9;
            for (int j = 0; j < 3; ++j) q[j] = at[j] * scale;
        }
        ref_t.assign(3 * n, 0.0);
        ref_p.assign(9 * n, 0.0);
        for (int64_t i = 0; i < n; ++i) ctotc(&pos[3 * i], sc.st, &ref_t[3 * i], &ref_p[9 * i], sc.gha);
        for (const Form &f : all) {
            SCOPED_TRACE(testing::Message() << f.name << " station " << sc.st[0] << ", " << sc.st[1] << ", " << sc.st[2]
                                            << " gha " << sc.gha);
            t.assign(3 * n, -1.0);
            p.assign(9 * n, -1.0);
            f.k.ctotc_n(n, pos.data(), sc.st, t.data(), p.data(), sc.gha);
            const int64_t dt = first_difference(t.data(), ref_t.data(), 3 * n);
            const int64_t dp = first_difference(p.data(), ref_p.data(), 9 * n);
            ASSERT_EQ(dt, -1) << "target " << pos[dt / 3 * 3] << ", " << pos[dt / 3 * 3 + 1] << ", "
                              << pos[dt / 3 * 3 + 2] << " element " << dt % 3;
            ASSERT_EQ(dp, -1) << "target " << pos[dp / 9 * 3] << ", " << pos[dp / 9 * 3 + 1] << ", "
                              << pos[dp / 9 * 3 + 2] << " partial " << dp % 9;
            t.assign(3 * n, -1.0);
            f.k.ctotc_n(n, pos.data(), sc.st, t.data(), nullptr, sc.gha);
            ASSERT_EQ(first_difference(t.data(), ref_t.data(), 3 * n), -1) << "without partials";
        }
    }
}

// ---- ctotc_stations_n -----------------------------------------------------

// Stations over the globe and its specials, each target seen from all of
// them: the Sun, a spacecraft, the Earth's centre, targets straight above
// and below a station or at it, NaN and infinite targets; Earth-fixed and
// celestial frames, gha beyond 2*pi and not finite.
TEST(ArrayForms, CtotcFromManyStationsIsTheScalarCallForEveryStation) {
    const std::vector<Form> all = forms();
    const int64_t n = std::max<int64_t>(KAVU_ARRAY_TEST_POINTS / 100, 1000);
    std::vector<double> st(3 * n);
    for (int64_t i = 0; i < n; ++i) {
        double *q = &st[3 * i];
        const uint64_t pick = rng()() % 100;
        q[0] = std::asin(uniform(-1, 1));
        q[1] = pick < 5 ? uniform(-40.0, 40.0) : uniform(-kPi, kPi);
        q[2] = pick < 50 ? uniform(-5000, 5000) : uniform(-5e3, 4e7);
        if (pick == 90) q[0] = kPi / 2;
        if (pick == 91) q[0] = -kPi / 2;
        if (pick == 92) q[0] = 0.0;
        if (pick == 93) q[rng()() % 3] = kNaN;
        if (pick == 94) q[rng()() % 3] = kInf;
        if (pick == 95) q[1] = 1e17;
    }
    const double sun[3] = {-2.6e10, 1.3e11, 5.7e10}, spacecraft[3] = {-1.2e6, 2.5e6, 6.5e6};
    double above[3], below[3], at[3];
    geodetic_to_xyz(st[0], st[1], st[2] + 700e3, above);
    geodetic_to_xyz(st[0], st[1], st[2] - 1e3, below);
    geodetic_to_xyz(st[0], st[1], st[2], at);
    struct TargetCase {
        const char *what;
        double pos[3];
        double gha;
    };
    const TargetCase targets[] = {
        {"the Sun", {sun[0], sun[1], sun[2]}, 1.7532},
        {"the Sun, gha past 2 pi", {sun[0], sun[1], sun[2]}, -7.0},
        {"a spacecraft", {spacecraft[0], spacecraft[1], spacecraft[2]}, 0.0},
        {"the centre", {0.0, 0.0, 0.0}, 0.0},
        {"above the first station", {above[0], above[1], above[2]}, 0.0},
        {"below the first station", {below[0], below[1], below[2]}, 0.0},
        {"at the first station", {at[0], at[1], at[2]}, 0.0},
        {"a NaN part", {1e7, kNaN, 0.0}, 0.0},
        {"an infinite part", {kInf, 0.0, 0.0}, 0.3},
        {"gha huge", {sun[0], sun[1], sun[2]}, 1e17},
        {"gha infinite", {sun[0], sun[1], sun[2]}, kInf},
    };
    std::vector<double> ref_t(3 * n), ref_p(9 * n), t, p;
    for (const TargetCase &tc : targets) {
        for (int64_t i = 0; i < n; ++i) ctotc(tc.pos, &st[3 * i], &ref_t[3 * i], &ref_p[9 * i], tc.gha);
        for (const Form &f : all) {
            SCOPED_TRACE(testing::Message() << f.name << ": " << tc.what);
            t.assign(3 * n, -1.0);
            p.assign(9 * n, -1.0);
            f.k.ctotc_stations_n(n, tc.pos, st.data(), t.data(), p.data(), tc.gha);
            const int64_t dt = first_difference(t.data(), ref_t.data(), 3 * n);
            const int64_t dp = first_difference(p.data(), ref_p.data(), 9 * n);
            ASSERT_EQ(dt, -1) << "station " << st[dt / 3 * 3] << ", " << st[dt / 3 * 3 + 1] << ", "
                              << st[dt / 3 * 3 + 2] << " element " << dt % 3;
            ASSERT_EQ(dp, -1) << "station " << st[dp / 9 * 3] << ", " << st[dp / 9 * 3 + 1] << ", "
                              << st[dp / 9 * 3 + 2] << " partial " << dp % 9;
            t.assign(3 * n, -1.0);
            f.k.ctotc_stations_n(n, tc.pos, st.data(), t.data(), nullptr, tc.gha);
            ASSERT_EQ(first_difference(t.data(), ref_t.data(), 3 * n), -1) << "without partials";
        }
    }
}

// ---- locate_n -------------------------------------------------------------

constexpr double kSentinel = -12345.0;

struct Sensor {
    const char *what;
    double state[6];
    double attitude[3];
};

// The scan angle at which the line of sight leaves the ellipsoid: the last
// scan (by bisection on the scalar call's result) that still hits.
double horizon_scan(const Sensor &s, double tilt) {
    double lo = 0.0, hi = 1.5;
    double ground[3];
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        const double look[2] = {tilt, mid};
        if (locate(s.state, s.attitude, look, ground) == KAVU_LOCATE_HIT)
            lo = mid;
        else
            hi = mid;
        if (hi <= std::nextafter(lo, 2.0)) break;
    }
    return lo;
}

// One scan line: 1044 scans across the swath and far beyond the horizon on
// both sides, the rays within a few ulps of the horizon, some along-track
// tilts, and non-finite angles.
std::vector<double> scan_line(const Sensor &s) {
    std::vector<double> look;
    for (int j = 0; j < 1044; ++j) {
        look.push_back(j % 7 == 0 ? 0.3 * std::sin(j) : 0.0);
        look.push_back(-1.5 + 3.0 * (j + 0.5) / 1044);
    }
    for (double tilt : {0.0, 0.2}) {
        const double h = horizon_scan(s, tilt);
        double v = h;
        for (int k = 0; k < 6; ++k) v = std::nextafter(v, 0.0);
        for (int k = 0; k < 13; ++k, v = std::nextafter(v, 2.0)) {
            look.push_back(tilt);
            look.push_back(v);
            look.push_back(tilt);
            look.push_back(-v);
        }
    }
    for (double odd : {kNaN, kInf, -kInf, 1e300}) {
        look.push_back(odd);
        look.push_back(0.1);
        look.push_back(0.1);
        look.push_back(odd);
    }
    return look;
}

TEST(ArrayForms, LocateIsTheScalarCallOnScanLinesMixingHitsMissesBehindAndGrazing) {
    const std::vector<Form> all = forms();
    double p45[3];
    geodetic_to_xyz(45 * kPi / 180, 0.0, 705e3, p45);
    const Sensor sensors[] = {
        {"over the equator", {7083136.3, 0, 0, 0, 7500, 0}, {0, 0, 0}},
        {"at 45 degrees, turned", {p45[0], p45[1], p45[2], -5300, 1200, 5300}, {0.01, -0.02, 0.3}},
        {"over the pole", {0, 0, 7e6, 7500, 0, 0}, {0, 0, 0}},
        {"rolled over", {7083136.3, 0, 0, 0, 7500, 0}, {0, kPi, 0}},
        {"geostationary", {0, 42164e3, 1e3, -3075, 0, 0}, {0, 0, 0.1}},
        {"inside the ellipsoid", {6e6, 0, 0, 0, 7500, 0}, {0, 0, 0}},
        {"on the surface", {kEarthA, 0, 0, 0, 7500, 0}, {0, 0, 0}},
        {"at the centre", {0, 0, 0, 0, 7500, 0}, {0, 0, 0}},
        {"without velocity", {7083136.3, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {"NaN position", {kNaN, 0, 7e6, 0, 7500, 0}, {0, 0, 0}},
        {"infinite attitude", {7083136.3, 0, 0, 0, 7500, 0}, {0, kInf, 0}},
    };
    int seen[3] = {0, 0, 0};
    for (const Sensor &s : sensors) {
        const std::vector<double> look = scan_line(s);
        const int64_t n = static_cast<int64_t>(look.size() / 2);
        std::vector<double> ref_g(3 * n, kSentinel);
        std::vector<int> ref_s(n, -7);
        for (int64_t i = 0; i < n; ++i) ref_s[i] = locate(s.state, s.attitude, &look[2 * i], &ref_g[3 * i]);
        for (int64_t i = 0; i < n; ++i) ++seen[ref_s[i]];
        for (const Form &f : all) {
            SCOPED_TRACE(testing::Message() << f.name << ", sensor " << s.what);
            std::vector<double> g(3 * n, kSentinel);
            std::vector<int> st(n, -7);
            f.k.locate_n(n, s.state, s.attitude, look.data(), g.data(), st.data());
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(st[i], ref_s[i]) << "look " << look[2 * i] << ", " << look[2 * i + 1];
            }
            // A miss or a ray looking away leaves its ground point alone.
            const int64_t d = first_difference(g.data(), ref_g.data(), 3 * n);
            ASSERT_EQ(d, -1) << "look " << look[d / 3 * 2] << ", " << look[d / 3 * 2 + 1] << " element " << d % 3;
        }
    }
    EXPECT_GT(seen[KAVU_LOCATE_HIT], 1000);
    EXPECT_GT(seen[KAVU_LOCATE_MISS], 1000);
    EXPECT_GT(seen[KAVU_LOCATE_BEHIND], 1000);
}

// ---- Lengths and alignments -----------------------------------------------

// Every length from 0 to 70 (each head and tail of a vector block) at each
// of eight offsets of every array from a 64-byte boundary; guards around
// every output show that nothing outside the elements is written, and a
// negative length writes nothing at all.
TEST(ArrayForms, EveryLengthAtEveryAlignmentWritesExactlyItsElements) {
    const std::vector<Form> all = forms();
    const std::vector<std::vector<double>> special = special_positions();
    constexpr int kMax = 70;
    constexpr int kGuard = 16;
    std::vector<double> pos;
    draw_positions(pos, kMax, special);
    for (int i = 0; i < kMax; i += 9) pos[3 * i + 2] = kNaN;
    pos[3 * 5] = kEarthE2 * kEarthA;  // a point that runs to the pass cap
    pos[3 * 5 + 1] = 0.0;
    pos[3 * 5 + 2] = 1e-3;
    std::vector<double> look;
    for (int i = 0; i < kMax; ++i) {
        look.push_back(0.05 * (i % 5));
        look.push_back(-1.3 + 2.6 * i / (kMax - 1));  // both horizons are crossed
    }
    const double station[3] = {0.7, -1.2, 300.0};
    const double state[6] = {7083136.3, 0, 0, 0, 7500, 0};
    const double attitude[3] = {0.01, 0.02, 0.03};

    // Stations for ctotc_stations_n: the positions' geodetic coordinates.
    std::vector<double> stations(3 * kMax);
    for (int i = 0; i < kMax; ++i) ctogd(&pos[3 * i], &stations[3 * i], nullptr, 0.0);
    const double target[3] = {1e6, -2e6, 7e6};

    double ref_g[3 * kMax], ref_gp[9 * kMax], ref_t[3 * kMax], ref_tp[9 * kMax], ref_l[3 * kMax];
    double ref_s3[3 * kMax], ref_sp[9 * kMax];
    int ref_s[kMax];
    for (int i = 0; i < kMax; ++i) {
        ctogd(&pos[3 * i], &ref_g[3 * i], &ref_gp[9 * i], 0.25);
        ctotc(&pos[3 * i], station, &ref_t[3 * i], &ref_tp[9 * i], 0.25);
        ctotc(target, &stations[3 * i], &ref_s3[3 * i], &ref_sp[9 * i], 0.25);
        for (int j = 0; j < 3; ++j) ref_l[3 * i + j] = kSentinel;
        ref_s[i] = locate(state, attitude, &look[2 * i], &ref_l[3 * i]);
    }

    // Arrays placed at a chosen offset (in doubles) from a 64-byte boundary
    // inside a guarded buffer.
    struct Placed {
        std::vector<double> buf;
        double *at;
        size_t count;
        Placed(size_t count_, int offset, const double *init) : buf(count_ + 2 * kGuard + 8, kSentinel), count(count_) {
            double *base = buf.data() + kGuard;
            base += (8 - (reinterpret_cast<uintptr_t>(base) / 8) % 8) % 8;
            at = base + offset;
            if (init) std::memcpy(at, init, count * sizeof(double));
        }
        bool guards_intact() const {
            for (const double *q = buf.data(); q < at; ++q)
                if (*q != kSentinel) return false;
            for (const double *q = at + count; q < buf.data() + buf.size(); ++q)
                if (*q != kSentinel) return false;
            return true;
        }
    };

    for (const Form &f : all) {
        for (int offset = 0; offset < 8; ++offset) {
            for (int n = -1; n <= kMax; ++n) {
                SCOPED_TRACE(testing::Message() << f.name << " n " << n << " offset " << offset);
                const size_t m = n < 0 ? 0 : static_cast<size_t>(n);
                const size_t room = n < 0 ? 3 : m;  // a negative n gets room it must not touch
                Placed in(3 * room, offset, pos.data());
                Placed lk(2 * room, (offset + 3) % 8, look.data());
                Placed g(3 * room, (offset + 1) % 8, nullptr), gp(9 * room, (offset + 2) % 8, nullptr);
                Placed t(3 * room, (offset + 5) % 8, nullptr), tp(9 * room, (offset + 6) % 8, nullptr);
                Placed l(3 * room, (offset + 7) % 8, nullptr);
                Placed sin(3 * room, (offset + 4) % 8, stations.data());
                Placed s3(3 * room, (offset + 2) % 8, nullptr), sp(9 * room, (offset + 3) % 8, nullptr);
                std::vector<int> st(room + 2, -7);

                f.k.ctogd_n(n, in.at, g.at, gp.at, 0.25);
                f.k.ctotc_n(n, in.at, station, t.at, tp.at, 0.25);
                f.k.ctotc_stations_n(n, target, sin.at, s3.at, sp.at, 0.25);
                f.k.locate_n(n, state, attitude, lk.at, l.at, st.data() + 1);
                ASSERT_TRUE(g.guards_intact() && gp.guards_intact() && t.guards_intact() && tp.guards_intact() &&
                            l.guards_intact() && s3.guards_intact() && sp.guards_intact());
                ASSERT_EQ(st[0], -7);
                ASSERT_EQ(st[m + 1], -7);
                if (n <= 0) {
                    for (size_t i = 0; i < 3 * room; ++i) ASSERT_EQ(g.at[i], kSentinel);
                    for (size_t i = 0; i < 3 * room; ++i) ASSERT_EQ(l.at[i], kSentinel);
                    ASSERT_EQ(st[1], -7);
                    continue;
                }
                ASSERT_EQ(first_difference(g.at, ref_g, 3 * n), -1);
                ASSERT_EQ(first_difference(gp.at, ref_gp, 9 * n), -1);
                ASSERT_EQ(first_difference(t.at, ref_t, 3 * n), -1);
                ASSERT_EQ(first_difference(tp.at, ref_tp, 9 * n), -1);
                ASSERT_EQ(first_difference(s3.at, ref_s3, 3 * n), -1);
                ASSERT_EQ(first_difference(sp.at, ref_sp, 9 * n), -1);
                ASSERT_EQ(first_difference(l.at, ref_l, 3 * n), -1);
                for (int i = 0; i < n; ++i) ASSERT_EQ(st[i + 1], ref_s[i]) << i;

                // Null partials: the same triples, and nothing else written.
                Placed g2(3 * m, offset, nullptr), t2(3 * m, offset, nullptr), s2(3 * m, offset, nullptr);
                f.k.ctogd_n(n, in.at, g2.at, nullptr, 0.25);
                f.k.ctotc_n(n, in.at, station, t2.at, nullptr, 0.25);
                f.k.ctotc_stations_n(n, target, sin.at, s2.at, nullptr, 0.25);
                ASSERT_TRUE(g2.guards_intact() && t2.guards_intact() && s2.guards_intact());
                ASSERT_EQ(first_difference(g2.at, ref_g, 3 * n), -1);
                ASSERT_EQ(first_difference(t2.at, ref_t, 3 * n), -1);
                ASSERT_EQ(first_difference(s2.at, ref_s3, 3 * n), -1);
            }
        }
    }
}

}  // namespace
