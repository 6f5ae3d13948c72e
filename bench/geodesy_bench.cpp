// Earth geometry: ctogd against GeographicLib's Geocentric::Reverse and
// ERFA's closed-form eraGc2gde; ctotc against the ERFA route (eraGd2gce, the
// rotation to east-north-up, eraP2s) and GeographicLib's LocalCartesian.
// The array forms against the same peers and against the scalar loop they
// replace, with the math-library calls they keep timed alone beside them;
// scan lines and the whole demo granule located on every core.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <GeographicLib/Geocentric.hpp>
#include <GeographicLib/LocalCartesian.hpp>
#include <erfa.h>

#include "bench.h"
#include "constants.h"
#include "kavu.h"

namespace kavu_bench {
namespace {

constexpr double kA = kavu::kEarthA;
// The peers take the flattening; it is derived from the library's e^2.
const double kF = 1.0 - std::sqrt(1.0 - kavu::kEarthE2);
// Degrees per radian. Dividing by it turns degrees into radians and multiplying goes the other
// way; both uses occur below, as GeographicLib works in degrees and the rest of the file in
// radians.
constexpr double kDeg = 180.0 / kavu::kPi;
// Also sizes the shared output buffers, at 3 and 9 doubles per point. A set with more points than
// this would run past them; the station passes fit exactly, since 16 * 256 = 4096.
constexpr size_t kPoints = 4096;

struct PointSet {
    std::vector<double> xyz;  // 3 per point
};

// Cartesian position of a geodetic triple on the library's ellipsoid.
void geodetic_to_xyz(double lat, double lon, double h, double *p) {
    const double s = std::sin(lat);
    // Radius of curvature in the prime vertical: the distance along the ellipsoid normal from the
    // surface to the polar axis. On the equator s is 0 and this is just kA; it grows towards the
    // poles.
    const double n = kA / std::sqrt(1.0 - kavu::kEarthE2 * s * s);
    p[0] = (n + h) * std::cos(lat) * std::cos(lon);
    p[1] = (n + h) * std::cos(lat) * std::sin(lon);
    // The normal does not pass through the Earth's centre, so the polar component shrinks n by 1 -
    // e^2 before the height is added. Using (n + h) here would describe a sphere.
    p[2] = (n * kavu::kEarthOneMinusE2 + h) * s;
}

// Points spread evenly over the sphere of directions; heights from -5 km
// to 40,000 km, log-uniform in (h + 6 km) so that low orbits, the surface
// and geostationary heights are all well represented.
PointSet globe() {
    PointSet s;
    s.xyz.resize(3 * kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
        // The sine of the latitude is drawn evenly, not the latitude itself, because equal steps
        // in the sine cover equal areas of a sphere. Even steps in latitude would crowd the points
        // round the poles.
        const double lat = std::asin(uniform(-1.0, 1.0));
        const double lon = uniform(-kavu::kPi, kavu::kPi);
        // The 6,000 m shift keeps the logarithm's argument positive for heights below the
        // ellipsoid. The ends work out as 1,000 - 6,000 = -5,000 m and 40,006,000 - 6,000 =
        // 40,000,000 m.
        const double h = std::exp(uniform(std::log(1000.0), std::log(40006000.0))) - 6000.0;
        geodetic_to_xyz(lat, lon, h, &s.xyz[3 * i]);
    }
    return s;
}

// Directions are drawn as in globe(), but the height is fixed, so this set times a conversion over
// a single orbital height. make_sites() later reuses these points as ground stations.
PointSet shell700() {
    PointSet s;
    s.xyz.resize(3 * kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
        const double lat = std::asin(uniform(-1.0, 1.0));
        const double lon = uniform(-kavu::kPi, kavu::kPi);
        geodetic_to_xyz(lat, lon, 700000.0, &s.xyz[3 * i]);
    }
    return s;
}

// Station and satellite passes over it: 16 great-circle arcs on a sphere
// of radius a + 700 km, with headings and cross-track offsets varied,
// sampled out to 25 degrees of arc on each side of closest approach.
const double kStation[3] = {60.2 / kDeg, 24.9 / kDeg, 50.0};
constexpr int kPasses = 16;
constexpr int kPerPass = 256;

PointSet passes() {
    PointSet s;
    s.xyz.resize(3 * kPasses * kPerPass);
    const double la = kStation[0], lo = kStation[1];
    // An orthonormal frame at the station, with up along the ellipsoid normal. The arcs below are
    // built from these vectors as directions from the Earth's centre, so they must stay unit
    // length and mutually perpendicular.
    const double up[3] = {std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
    const double east[3] = {-std::sin(lo), std::cos(lo), 0.0};
    const double north[3] = {-std::sin(la) * std::cos(lo), -std::sin(la) * std::sin(lo), std::cos(la)};
    const double radius = kA + 700000.0;
    size_t k = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        // Headings alternate in sign and widen by 3 degrees a pass: +8 for pass 0, -11 for pass 1,
        // and so on to -53 for pass 15.
        const double heading = (pass % 2 == 0 ? 1.0 : -1.0) * (8.0 + 3.0 * pass) / kDeg;
        // Dividing by kPasses - 1 makes both ends exact: pass 0 runs 20 degrees to one side and
        // pass 15 runs 20 degrees to the other, in steps of about 2.67 degrees.
        const double offset = (-20.0 + 40.0 * pass / (kPasses - 1)) / kDeg;
        double d[3], q[3], p0[3];
        // The unit direction of travel in the station's horizontal plane, with the heading
        // measured from north towards east.
        for (int j = 0; j < 3; ++j) d[j] = std::cos(heading) * north[j] + std::sin(heading) * east[j];
        // q = up x d, the cross-track direction.
        q[0] = up[1] * d[2] - up[2] * d[1];
        q[1] = up[2] * d[0] - up[0] * d[2];
        q[2] = up[0] * d[1] - up[1] * d[0];
        // The point of closest approach as a unit vector: up tilted towards q by the offset. Both
        // up and q are perpendicular to d, so p0 is too, and the circle traced from p0 and d below
        // keeps a constant radius.
        for (int j = 0; j < 3; ++j) p0[j] = std::cos(offset) * up[j] + std::sin(offset) * q[j];
        for (int i = 0; i < kPerPass; ++i) {
            // Covers -25 to +25 degrees with both ends included. With 256 samples none falls
            // exactly on closest approach: samples 127 and 128 lie about 0.1 degree on either side
            // of it.
            const double arc = (-25.0 + 50.0 * i / (kPerPass - 1)) / kDeg;
            for (int j = 0; j < 3; ++j) {
                s.xyz[3 * k + j] = radius * (std::cos(arc) * p0[j] + std::sin(arc) * d[j]);
            }
            ++k;
        }
    }
    return s;
}

// Filled by setup_geodesy(). The registered cases keep pointers to these sets or name them
// directly, so they need static storage and must not be resized once cases are registered.
PointSet g_globe, g_shell, g_passes;
std::vector<double> g_passes_geod;  // lat, lon (deg), h for LocalCartesian
// Shared result buffer, 3 doubles per point, overwritten by one case after another. The units
// differ between cases (GeographicLib's Reverse leaves degrees here), so its contents mean nothing
// across cases.
std::vector<double> g_out;

// Absolute difference of two angles the short way round. fmod leaves a value strictly between -2
// pi and 2 pi, so a single correction is enough: for 0.1 and 6.2 the difference is -6.1, which
// becomes about 0.183. A NaN input comes out as NaN.
double angle_diff(double a, double b) {
    double d = std::fmod(a - b, 2.0 * kavu::kPi);
    if (d > kavu::kPi) d -= 2.0 * kavu::kPi;
    if (d < -kavu::kPi) d += 2.0 * kavu::kPi;
    return std::fabs(d);
}

std::string sci(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    return buf;
}

// Takes GeographicLib as the reference and measures both ctogd and ERFA against it, keeping the
// worst error over the set. Latitude, longitude and height of ctogd are held to tolerances; the
// ERFA figures are reported without a verdict, as context for its timing.
void check_ctogd(const char *label, const PointSet &s) {
    const GeographicLib::Geocentric earth(kA, kF);
    const size_t n = s.xyz.size() / 3;
    double lat_gl = 0, lon_gl = 0, h_gl = 0, lat_erfa = 0, h_erfa = 0;
    double lat_erfa_high = 0;  // above 2,000 km
    for (size_t i = 0; i < n; ++i) {
        const double *p = &s.xyz[3 * i];
        // Starts as NaN so that a component ctogd failed to write shows up as a NaN error instead
        // of passing on leftover stack contents.
        double g[3] = {NAN, NAN, NAN};
        ctogd(p, g, nullptr, 0.0);
        double lat, lon, h;
        earth.Reverse(p[0], p[1], p[2], lat, lon, h);
        // Reverse gives degrees, whereas ctogd and ERFA give radians.
        lat /= kDeg;
        lon /= kDeg;
        double elon, ephi, eh;
        // ERFA declares the position non-const; it only reads it.
        eraGc2gde(kA, kF, const_cast<double *>(p), &elon, &ephi, &eh);
        // A running maximum that a NaN sticks to. Plain fmax drops a NaN operand: with m = 1e-13
        // and v = NaN it would return 1e-13, and a broken point would go unnoticed.
        auto upd = [](double &m, double v) { m = std::isnan(v) || std::isnan(m) ? NAN : std::fmax(m, v); };
        upd(lat_gl, std::fabs(g[0] - lat));
        // Longitudes just either side of the 180 degree meridian differ by nearly 2 pi as numbers,
        // so a plain subtraction would report a huge error there.
        upd(lon_gl, angle_diff(g[1], lon));
        upd(h_gl, std::fabs(g[2] - h));
        upd(lat_erfa, std::fabs(ephi - lat));
        upd(h_erfa, std::fabs(eh - h));
        // Kept apart so that the closed form's error at great heights can be read on its own. The
        // 700 km shell has no point this high, so for that set the figure stays at zero.
        if (h > 2.0e6) upd(lat_erfa_high, std::fabs(ephi - lat));
    }
    const std::string where = std::string("ctogd, ") + label + ": ";
    // A NaN error fails this test, because any ordered comparison with NaN is false. Writing it as
    // !(lat_gl > 1e-12) would let NaN through.
    add_check(where + "latitude vs GeographicLib " + sci(lat_gl) + " rad (tolerance 1e-12)", lat_gl <= 1e-12);
    add_check(where + "longitude vs GeographicLib " + sci(lon_gl) + " rad (tolerance 1e-12)", lon_gl <= 1e-12);
    add_check(where + "height vs GeographicLib " + sci(h_gl) + " m (tolerance 1e-7)", h_gl <= 1e-7);
    add_check(where + "ERFA eraGc2gde vs GeographicLib: latitude " + sci(lat_erfa) + " rad (above 2,000 km " +
              sci(lat_erfa_high) + "), height " + sci(h_erfa) + " m");
}

// The ERFA route to azimuth, elevation and range of a target seen from a
// station: station position, rotation to north-east-up, spherical angles.
inline void erfa_topo(const double *pos, const double *st, double *topo) {
    double s[3];
    // ERFA takes longitude before latitude, whereas the station is stored latitude first, hence
    // the swapped indices. The station's position and its sines and cosines are worked out afresh
    // on each call, so that work is part of the route's time per point.
    eraGd2gce(kA, kF, st[1], st[0], st[2], s);
    const double sl = std::sin(st[1]), cl = std::cos(st[1]);
    const double sp = std::sin(st[0]), cp = std::cos(st[0]);
    const double dx = pos[0] - s[0], dy = pos[1] - s[1], dz = pos[2] - s[2];
    double v[3];
    // Rotates the station-to-target vector into local axes. North goes first and east second so
    // that the longitude angle eraP2s forms, atan2(v[1], v[0]), is an azimuth counted from north
    // towards east.
    v[0] = -sp * cl * dx - sp * sl * dy + cp * dz;  // north
    v[1] = -sl * dx + cl * dy;                      // east
    v[2] = cp * cl * dx + cp * sl * dy + sp * dz;   // up
    double az, el, r;
    eraP2s(v, &az, &el, &r);
    // eraP2s returns an angle from -pi to pi; eraAnp moves it into 0 to 2 pi, so -0.5 becomes
    // about 5.783.
    topo[0] = eraAnp(az);
    topo[1] = el;
    topo[2] = r;
}

// Reports the largest differences between ctotc and the ERFA route over the passes, with no
// tolerance applied. As in check_ctogd, outputs that start as NaN and a maximum that keeps NaN
// make a missing result visible.
void check_ctotc() {
    const size_t n = g_passes.xyz.size() / 3;
    double az = 0, el = 0, r = 0;
    for (size_t i = 0; i < n; ++i) {
        double k[3] = {NAN, NAN, NAN}, e[3];
        ctotc(&g_passes.xyz[3 * i], kStation, k, nullptr, 0.0);
        erfa_topo(&g_passes.xyz[3 * i], kStation, e);
        auto upd = [](double &m, double v) { m = std::isnan(v) || std::isnan(m) ? NAN : std::fmax(m, v); };
        // Azimuth jumps between 0 and 2 pi at due north, so it needs the wrapped difference;
        // elevation has no such jump.
        upd(az, angle_diff(k[0], e[0]));
        upd(el, std::fabs(k[1] - e[1]));
        upd(r, std::fabs(k[2] - e[2]));
    }
    add_check("ctotc, passes: vs ERFA route: azimuth " + sci(az) + " rad, elevation " + sci(el) + " rad, range " +
              sci(r) + " m");
}

void register_ctogd(const std::string &set, const PointSet *s) {
    // Conversions per iteration, given to add_case so that results come out per point. It is read
    // from the set at registration, so the set must already be filled.
    const double n = static_cast<double>(s->xyz.size() / 3);
    add_case("kavu/ctogd/" + set, n, [s](benchmark::State &state) {
        const size_t m = s->xyz.size() / 3;
        const double *p = s->xyz.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) ctogd(p + 3 * i, o + 3 * i, nullptr, 0.0);
            // Makes the compiler assume memory may be read here, so the stores into the output
            // buffer cannot be dropped as unused. The other timed loops do the same once per
            // sweep.
            benchmark::ClobberMemory();
        }
    });
    add_case("geographiclib/Reverse/" + set, n, [s](benchmark::State &state) {
        // Built before the timed loop, so the peer is charged for its conversions and not for its
        // construction.
        const GeographicLib::Geocentric earth(kA, kF);
        const size_t m = s->xyz.size() / 3;
        const double *p = s->xyz.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) {
                earth.Reverse(p[3 * i], p[3 * i + 1], p[3 * i + 2], o[3 * i], o[3 * i + 1], o[3 * i + 2]);
            }
            benchmark::ClobberMemory();
        }
    });
    add_case("erfa/eraGc2gde/" + set, n, [s](benchmark::State &state) {
        const size_t m = s->xyz.size() / 3;
        const double *p = s->xyz.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) {
                // eraGc2gde writes longitude, latitude, height in that order. The offsets 1, 0, 2
                // put them into the latitude, longitude, height layout that the other cases use.
                eraGc2gde(kA, kF, const_cast<double *>(p + 3 * i), o + 3 * i + 1, o + 3 * i, o + 3 * i + 2);
            }
            benchmark::ClobberMemory();
        }
    });
}

// ---- Array forms ------------------------------------------------------------

std::vector<double> g_partials;  // 9 per point

// The math-library calls ctogd_n keeps, one asin and one atan2 per point,
// on the same points (the sine of the latitude stands in for the last
// pass's s: the same values to within rounding, so the same cost).
struct LibmFloor {
    // s holds one sine of latitude per point; xy holds x then y, two per point.
    std::vector<double> s, xy;
};
// Runs the scalar conversion once, outside any timing, to get each latitude. Its sine lies within
// -1 to 1, so the timed asin never leaves its domain.
LibmFloor libm_floor_inputs(const PointSet &set) {
    LibmFloor f;
    const size_t n = set.xyz.size() / 3;
    f.s.resize(n);
    f.xy.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        double g[3];
        ctogd(&set.xyz[3 * i], g, nullptr, 0.0);
        f.s[i] = std::sin(g[0]);
        f.xy[2 * i] = set.xyz[3 * i];
        f.xy[2 * i + 1] = set.xyz[3 * i + 1];
    }
    return f;
}
LibmFloor g_floor_globe, g_floor_shell;

// The demo's scan geometry: a circular sun-synchronous orbit 705 km up,
// inclination 98.2 degrees, one line every 180 ms on a descending pass near
// 40 degrees north, 1044 pixels from -0.9 to 0.9 rad of scan.  Earth-fixed:
// the frame's rotation changes none of the arithmetic's cost.
constexpr int kLines = 960;
constexpr int kPixels = 1044;
// Position in the first three values and velocity in the last three.
std::vector<double> g_line_states;  // 6 per line
std::vector<double> g_line_look;    // 2 per pixel

// Fills the line states and look angles that line_array() and line_scalar() index directly, so it
// must run before the array check and the line and granule cases.
void make_scan_lines() {
    const double radius = kA + 705000.0;
    // Angular rate of a circular orbit in radians per second, the square root of the gravitational
    // parameter over the radius cubed: about 0.00106 here, or some 0.00019 rad from one line to
    // the next.
    const double rate = std::sqrt(3.986004418e14 / (radius * radius * radius));
    const double inc = 98.2 / kDeg, node = 0.3;
    const double ci = std::cos(inc), si = std::sin(inc), cn = std::cos(node), sn = std::sin(node);
    // Backs off half the span so that the middle of the 960 lines falls 140 degrees along the
    // orbit from the ascending node. That is past the northernmost point at 90, so the pass
    // descends, and sin(140) * sin(98.2) = 0.636 puts it near 39.5 degrees north.
    const double u0 = 140.0 / kDeg - 0.5 * rate * (kLines - 1) * 0.18;
    g_line_states.resize(6 * kLines);
    for (int i = 0; i < kLines; ++i) {
        const double u = u0 + rate * 0.18 * i;
        const double cu = std::cos(u), su = std::sin(u), v = radius * rate;
        double *st = &g_line_states[6 * i];
        // The in-plane point (cos u, sin u) tilted by the inclination about x, then turned by the
        // node about z.
        st[0] = radius * (cn * cu - sn * su * ci);
        st[1] = radius * (sn * cu + cn * su * ci);
        st[2] = radius * (su * si);
        // The velocity is the derivative of the position along u, scaled to the orbital speed
        // radius * rate. It must follow any change to the position formulas above.
        st[3] = v * (-cn * su - sn * cu * ci);
        st[4] = v * (-sn * su + cn * cu * ci);
        st[5] = v * (cu * si);
    }
    g_line_look.resize(2 * kPixels);
    for (int j = 0; j < kPixels; ++j) {
        g_line_look[2 * j] = 0.0;
        // The half puts each angle at the centre of its pixel, so the ends lie half a pixel inside
        // the limits: pixel 0 is at about -0.89914 and pixel 1043 at +0.89914.
        g_line_look[2 * j + 1] = -0.9 + 1.8 * (j + 0.5) / kPixels;
    }
}

const double kNoAttitude[3] = {0.0, 0.0, 0.0};

// One scan line located and converted, the array forms.  Pixels whose ray
// misses keep the ground point they had; here every ray hits.
void line_array(int line, double *ground, double *geod, int *status) {
    // Must come first, as it writes the ground points that ctogd_n reads. ctogd_n is given no
    // status and converts all the pixels, whereas line_scalar() skips misses; the two match bit
    // for bit because there are no misses here.
    locate_n(kPixels, &g_line_states[6 * line], kNoAttitude, g_line_look.data(), ground, status);
    ctogd_n(kPixels, ground, geod, nullptr, 0.0);
}

// The same with the scalar functions, pixel by pixel.
void line_scalar(int line, double *ground, double *geod, int *status) {
    const double *st = &g_line_states[6 * line];
    for (int j = 0; j < kPixels; ++j) {
        status[j] = locate(st, kNoAttitude, &g_line_look[2 * j], ground + 3 * j);
        if (status[j] == KAVU_LOCATE_HIT) ctogd(ground + 3 * j, geod + 3 * j, nullptr, 0.0);
    }
}

// The whole granule: lines handed out one at a time to `threads` threads.
std::vector<double> g_granule_ground, g_granule_geod;
std::vector<int> g_granule_status;
void granule(unsigned threads) {
    // Shared line counter. fetch_add hands each index to one thread only, and relaxed order is
    // enough because threads write separate slices of the buffers and the joins make the results
    // visible to the caller.
    std::atomic<int> next{0};
    auto work = [&] {
        // Each worker stops on the first index at or past kLines, so the counter ends above kLines
        // by the number of workers. Taking lines one by one evens out the load when some threads
        // run slower.
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < kLines;) {
            line_array(i, &g_granule_ground[3 * i * kPixels], &g_granule_geod[3 * i * kPixels],
                       &g_granule_status[i * kPixels]);
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread does a share itself; granule(1) therefore creates no
    // thread at all. Thread creation and joining are part of each timed iteration.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // The workers refer to the counter and lambda state on this stack frame, so they must all
    // finish before the function returns.
    for (std::thread &t : pool) t.join();
}

// The array forms give the scalar functions' bits: checked once on the
// benchmark's inputs before timing, as the other agreement checks are.
// Ground points under a 700 km orbit (the shell's points brought down to
// 100 m), each a station that sees one spacecraft: a scan line's pixels
// looking back at the sensor.
std::vector<double> g_sites;
// Earth-fixed metres, about 7,067 km from the Earth's centre. The sites lie all round the globe,
// so for many of them it is below the horizon.
const double kSpacecraft[3] = {1.2e6, -2.5e6, 6.5e6};
void make_sites() {
    const size_t n = g_shell.xyz.size() / 3;
    g_sites.assign(3 * n, 0.0);
    // Gives latitude, longitude and height, the same layout as kStation, so the result can serve
    // directly as stations. Needs g_shell filled first.
    ctogd_n(static_cast<int64_t>(n), g_shell.xyz.data(), g_sites.data(), nullptr, 0.0);
    for (size_t i = 0; i < n; ++i) g_sites[3 * i + 2] = 100.0;
}

// Compares bytes and not values, so even a difference in the sign of a zero counts. Reads the
// sites and scan lines, so both must have been built already.
void check_array_forms() {
    // Counts failed comparisons, not points: a whole array that differs anywhere adds one.
    size_t differ = 0;
    for (const PointSet *set : {&g_globe, &g_shell, &g_passes}) {
        const size_t n = set->xyz.size() / 3;
        std::vector<double> a(3 * n), ap(9 * n), b(3 * n), bp(9 * n);
        // Partials are requested and the last argument is 0.3, unlike the 0.0 of the timed calls,
        // so the check also covers those paths. Both forms must be given the same value.
        ctogd_n(static_cast<int64_t>(n), set->xyz.data(), a.data(), ap.data(), 0.3);
        for (size_t i = 0; i < n; ++i) ctogd(&set->xyz[3 * i], &b[3 * i], &bp[9 * i], 0.3);
        differ += std::memcmp(a.data(), b.data(), a.size() * 8) != 0;
        differ += std::memcmp(ap.data(), bp.data(), ap.size() * 8) != 0;
        ctotc_n(static_cast<int64_t>(n), set->xyz.data(), kStation, a.data(), ap.data(), 0.3);
        for (size_t i = 0; i < n; ++i) ctotc(&set->xyz[3 * i], kStation, &b[3 * i], &bp[9 * i], 0.3);
        differ += std::memcmp(a.data(), b.data(), a.size() * 8) != 0;
        differ += std::memcmp(ap.data(), bp.data(), ap.size() * 8) != 0;
    }
    std::vector<double> ga(3 * kPixels), gb(3 * kPixels), ea(3 * kPixels), eb(3 * kPixels);
    std::vector<int> sa(kPixels), sb(kPixels);
    // A stride of 97 samples ten lines, 0 to 873, across the granule instead of comparing all 960.
    for (int line = 0; line < kLines; line += 97) {
        line_array(line, ga.data(), ea.data(), sa.data());
        line_scalar(line, gb.data(), eb.data(), sb.data());
        differ += sa != sb || std::memcmp(ga.data(), gb.data(), ga.size() * 8) != 0 ||
            std::memcmp(ea.data(), eb.data(), ea.size() * 8) != 0;
    }
    {
        const size_t n = g_sites.size() / 3;
        std::vector<double> a(3 * n), ap(9 * n), b(3 * n), bp(9 * n);
        ctotc_stations_n(static_cast<int64_t>(n), kSpacecraft, g_sites.data(), a.data(), ap.data(), 0.3);
        // The scalar counterpart keeps the target fixed and moves the station, the reverse of the
        // passes.
        for (size_t i = 0; i < n; ++i) ctotc(kSpacecraft, &g_sites[3 * i], &b[3 * i], &bp[9 * i], 0.3);
        differ += std::memcmp(a.data(), b.data(), a.size() * 8) != 0;
        differ += std::memcmp(ap.data(), bp.data(), ap.size() * 8) != 0;
    }
    add_check(std::string("ctogd_n, ctotc_n, ctotc_stations_n, locate_n: bit for bit the scalar calls on the "
                          "benchmark sets and scan lines") +
                  (differ ? " (" + std::to_string(differ) + " sets differ)" : ""),
              differ == 0);
}

// Registers the array form with and without partials, the scalar loop with partials, and the bare
// math-library calls. The plain scalar loop is already there from register_ctogd() under the same
// set name. Both pointers must outlive the registration.
void register_array_ctogd(const std::string &set, const PointSet *s, const LibmFloor *floor) {
    const double n = static_cast<double>(s->xyz.size() / 3);
    add_case("kavu/ctogd_n/" + set, n, [s](benchmark::State &state) {
        const int64_t m = static_cast<int64_t>(s->xyz.size() / 3);
        for (auto _ : state) {
            ctogd_n(m, s->xyz.data(), g_out.data(), nullptr, 0.0);
            benchmark::ClobberMemory();
        }
    });
    add_case("kavu/ctogd_n+partials/" + set, n, [s](benchmark::State &state) {
        const int64_t m = static_cast<int64_t>(s->xyz.size() / 3);
        for (auto _ : state) {
            ctogd_n(m, s->xyz.data(), g_out.data(), g_partials.data(), 0.0);
            benchmark::ClobberMemory();
        }
    });
    add_case("kavu/ctogd+partials/" + set, n, [s](benchmark::State &state) {
        const size_t m = s->xyz.size() / 3;
        const double *p = s->xyz.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) ctogd(p + 3 * i, g_out.data() + 3 * i, g_partials.data() + 9 * i, 0.0);
            benchmark::ClobberMemory();
        }
    });
    add_case("libm/asin+atan2/" + set, n, [floor](benchmark::State &state) {
        const size_t m = floor->s.size();
        const double *sv = floor->s.data();
        const double *xy = floor->xy.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) {
                // Results are stored so the calls cannot be optimised away; the third slot of each
                // point is left alone.
                o[3 * i] = std::asin(sv[i]);
                o[3 * i + 1] = std::atan2(xy[2 * i + 1], xy[2 * i]);
            }
            benchmark::ClobberMemory();
        }
    });
}

}  // namespace

// Builds the inputs, checks agreement, then registers cases and report rows. The order matters:
// the checks and the point counts read the sets and buffers as they stand at that moment, so each
// must be filled before it is used.
void setup_geodesy() {
    g_globe = globe();
    g_shell = shell700();
    g_passes = passes();
    g_out.assign(3 * kPoints, 0.0);
    {
        const GeographicLib::Geocentric earth(kA, kF);
        const size_t n = g_passes.xyz.size() / 3;
        g_passes_geod.resize(3 * n);
        for (size_t i = 0; i < n; ++i) {
            const double *p = &g_passes.xyz[3 * i];
            // Converted ahead of time because LocalCartesian::Forward takes geodetic input in
            // degrees. The cost of this conversion thus stays out of that peer's timing.
            earth.Reverse(p[0], p[1], p[2], g_passes_geod[3 * i], g_passes_geod[3 * i + 1], g_passes_geod[3 * i + 2]);
        }
    }

    check_ctogd("globe", g_globe);
    check_ctogd("700 km shell", g_shell);
    check_ctotc();

    register_ctogd("globe", &g_globe);
    register_ctogd("shell", &g_shell);

    const double np = static_cast<double>(g_passes.xyz.size() / 3);
    add_case("kavu/ctotc/passes", np, [](benchmark::State &state) {
        const size_t m = g_passes.xyz.size() / 3;
        const double *p = g_passes.xyz.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) ctotc(p + 3 * i, kStation, o + 3 * i, nullptr, 0.0);
            benchmark::ClobberMemory();
        }
    });
    add_case("erfa/route/passes", np, [](benchmark::State &state) {
        const size_t m = g_passes.xyz.size() / 3;
        const double *p = g_passes.xyz.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) erfa_topo(p + 3 * i, kStation, o + 3 * i);
            benchmark::ClobberMemory();
        }
    });
    add_case("geographiclib/LocalCartesian/passes", np, [](benchmark::State &state) {
        // The station's origin and rotation are set up once here, before timing, while the ERFA
        // route redoes them for each point.
        const GeographicLib::LocalCartesian local(kStation[0] * kDeg, kStation[1] * kDeg, kStation[2],
                                                  GeographicLib::Geocentric(kA, kF));
        const size_t m = g_passes_geod.size() / 3;
        const double *g = g_passes_geod.data();
        double *o = g_out.data();
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) {
                double e, n, u;
                local.Forward(g[3 * i], g[3 * i + 1], g[3 * i + 2], e, n, u);
                const double az = std::atan2(e, n);
                // Brings azimuth into the same 0 to 2 pi range as erfa_topo, so the peer does
                // equivalent work.
                o[3 * i] = az < 0.0 ? az + 2.0 * kavu::kPi : az;
                o[3 * i + 1] = std::atan2(u, std::hypot(e, n));
                o[3 * i + 2] = std::sqrt(e * e + n * n + u * u);
            }
            benchmark::ClobberMemory();
        }
    });

    const char *sec = "Earth geometry";
    // Rows refer to cases by the exact names given to add_case, so renaming a case means changing
    // its rows too.
    add_row({sec,
             "ctogd, globe -5 km..40,000 km",
             "kavu/ctogd/globe",
             "GeographicLib Geocentric::Reverse",
             {"geographiclib/Reverse/globe"},
             Goal::MaxRatio,
             1.2});
    add_row({sec,
             "ctogd, globe -5 km..40,000 km",
             "kavu/ctogd/globe",
             "ERFA eraGc2gde (closed form)",
             {"erfa/eraGc2gde/globe"}});
    add_row({sec,
             "ctogd, 700 km shell",
             "kavu/ctogd/shell",
             "GeographicLib Geocentric::Reverse",
             {"geographiclib/Reverse/shell"},
             Goal::MaxRatio,
             1.2});
    add_row({sec, "ctogd, 700 km shell", "kavu/ctogd/shell", "ERFA eraGc2gde (closed form)", {"erfa/eraGc2gde/shell"}});
    add_row({sec,
             "ctotc, passes over a station",
             "kavu/ctotc/passes",
             "ERFA eraGd2gce + rotation + eraP2s",
             {"erfa/route/passes"},
             Goal::MaxRatio,
             1.0});
    add_row({sec,
             "ctotc, passes over a station",
             "kavu/ctotc/passes",
             "GeographicLib LocalCartesian::Forward",
             {"geographiclib/LocalCartesian/passes"}});

    // The array forms.
    g_partials.assign(9 * kPoints, 0.0);
    g_floor_globe = libm_floor_inputs(g_globe);
    g_floor_shell = libm_floor_inputs(g_shell);
    make_scan_lines();
    // Allocated and zeroed before timing, so the granule cases do not pay for first touching about
    // 24 MB in each of the two coordinate buffers.
    g_granule_ground.assign(3 * kLines * kPixels, 0.0);
    g_granule_geod.assign(3 * kLines * kPixels, 0.0);
    g_granule_status.assign(kLines * kPixels, 0);
    make_sites();
    check_array_forms();
    register_array_ctogd("globe", &g_globe, &g_floor_globe);
    register_array_ctogd("shell", &g_shell, &g_floor_shell);
    add_case("kavu/ctotc_n/passes", np, [](benchmark::State &state) {
        const int64_t m = static_cast<int64_t>(g_passes.xyz.size() / 3);
        for (auto _ : state) {
            ctotc_n(m, g_passes.xyz.data(), kStation, g_out.data(), nullptr, 0.0);
            benchmark::ClobberMemory();
        }
    });
    const double nsites = static_cast<double>(g_sites.size() / 3);
    add_case("kavu/ctotc_stations_n/sites", nsites, [](benchmark::State &state) {
        const int64_t m = static_cast<int64_t>(g_sites.size() / 3);
        for (auto _ : state) {
            ctotc_stations_n(m, kSpacecraft, g_sites.data(), g_out.data(), nullptr, 0.0);
            benchmark::ClobberMemory();
        }
    });
    add_case("kavu/ctotc/sites", nsites, [](benchmark::State &state) {
        const size_t m = g_sites.size() / 3;
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) ctotc(kSpacecraft, &g_sites[3 * i], &g_out[3 * i], nullptr, 0.0);
            benchmark::ClobberMemory();
        }
    });
    add_case("erfa/route/sites", nsites, [](benchmark::State &state) {
        const size_t m = g_sites.size() / 3;
        for (auto _ : state) {
            for (size_t i = 0; i < m; ++i) erfa_topo(kSpacecraft, &g_sites[3 * i], &g_out[3 * i]);
            benchmark::ClobberMemory();
        }
    });
    // Static because the lambdas below use them without capturing and may run after this function
    // has returned. The line cases and the sincos floor share them as scratch space.
    static std::vector<double> line_ground(3 * kPixels), line_geod(3 * kPixels);
    static std::vector<int> line_status(kPixels);
    add_case("kavu/locate_n+ctogd_n/line", kPixels, [](benchmark::State &state) {
        int line = 0;
        for (auto _ : state) {
            line_array(line, line_ground.data(), line_geod.data(), line_status.data());
            // Moves on a line each iteration and wraps after the last, so the timing averages over
            // the pass instead of repeating one line.
            line = (line + 1) % kLines;
            benchmark::ClobberMemory();
        }
    });
    add_case("scalar/locate+ctogd/line", kPixels, [](benchmark::State &state) {
        int line = 0;
        for (auto _ : state) {
            line_scalar(line, line_ground.data(), line_geod.data(), line_status.data());
            line = (line + 1) % kLines;
            benchmark::ClobberMemory();
        }
    });
    add_case("libm/2 sincos/line", kPixels, [](benchmark::State &state) {
        const double *lk = g_line_look.data();
        double *o = line_geod.data();
        for (auto _ : state) {
            for (int j = 0; j < kPixels; ++j) {
                // As locate writes them (the compiler pairs each into sincos).
                const double a = lk[2 * j], b = lk[2 * j + 1];
                // Adding in pairs uses all four results with only two stores, which keeps the
                // calls alive at little extra cost.
                o[3 * j] = std::cos(a) + std::cos(b);
                o[3 * j + 1] = std::sin(a) + std::sin(b);
            }
            benchmark::ClobberMemory();
        }
    });
    // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the case
    // label and the report meaningful.
    static const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const double points = static_cast<double>(kLines) * kPixels;
    add_case("kavu/granule/threads", points, [](benchmark::State &state) {
        for (auto _ : state) {
            granule(threads);
            benchmark::ClobberMemory();
        }
    });
    add_case("kavu/granule/one thread", points, [](benchmark::State &state) {
        for (auto _ : state) {
            granule(1);
            benchmark::ClobberMemory();
        }
    });

    const char *asec = "Earth geometry, array forms (per element)";
    for (const char *set : {"globe", "shell"}) {
        // The tag picks out the registered case names, while the label is only for the reader.
        const std::string label = std::string(set) == "globe" ? "globe -5 km..40,000 km" : "700 km shell";
        const std::string tag = set;
        add_row({asec,
                 "ctogd_n, " + label,
                 "kavu/ctogd_n/" + tag,
                 "ERFA eraGc2gde (closed form)",
                 {"erfa/eraGc2gde/" + tag},
                 Goal::MaxRatio,
                 1.0});
        add_row({asec, "ctogd_n, " + label, "kavu/ctogd_n/" + tag, "ctogd, scalar loop", {"kavu/ctogd/" + tag}});
        add_row({asec,
                 "ctogd_n, " + label,
                 "kavu/ctogd_n/" + tag,
                 "its asin + atan2 calls alone",
                 {"libm/asin+atan2/" + tag}});
        const std::string short_label = tag == "globe" ? "globe" : label;
        add_row({asec,
                 "ctogd_n + partials, " + short_label,
                 "kavu/ctogd_n+partials/" + tag,
                 "ctogd + partials, scalar loop",
                 {"kavu/ctogd+partials/" + tag}});
    }
    add_row({asec,
             "ctotc_n, passes over a station",
             "kavu/ctotc_n/passes",
             "ERFA eraGd2gce + rotation + eraP2s",
             {"erfa/route/passes"}});
    add_row(
        {asec, "ctotc_n, passes over a station", "kavu/ctotc_n/passes", "ctotc, scalar loop", {"kavu/ctotc/passes"}});
    add_row({asec,
             "ctotc_stations_n, ground to sensor",
             "kavu/ctotc_stations_n/sites",
             "ERFA eraGd2gce + rotation + eraP2s",
             {"erfa/route/sites"}});
    add_row({asec,
             "ctotc_stations_n, ground to sensor",
             "kavu/ctotc_stations_n/sites",
             "ctotc, scalar loop",
             {"kavu/ctotc/sites"}});
    add_row({asec,
             "locate_n + ctogd_n, 1044-pixel line",
             "kavu/locate_n+ctogd_n/line",
             "locate + ctogd, scalar loop",
             {"scalar/locate+ctogd/line"},
             Goal::MinSpeedup,
             3.0});
    add_row({asec,
             "locate_n + ctogd_n, 1044-pixel line",
             "kavu/locate_n+ctogd_n/line",
             "its two sincos calls alone",
             {"libm/2 sincos/line"}});
    // Builds its text from measured medians when called. The two granule cases are required; the
    // breakdown is added if the other three are present and free of errors.
    add_derived([](const Lookup &lookup) -> std::string {
        const auto all = lookup("kavu/granule/threads"), one = lookup("kavu/granule/one thread");
        const auto fl = lookup("libm/2 sincos/line"), fg = lookup("libm/asin+atan2/shell");
        const auto line = lookup("kavu/locate_n+ctogd_n/line");
        if (!all || !one || !all->error.empty() || !one->error.empty()) return "granule geolocation: not measured";
        const double pts = static_cast<double>(kLines) * kPixels;
        char buf[512];
        std::snprintf(
            buf, sizeof buf,
            "demo granule geolocation (960 x 1044 pixels, locate_n + ctogd_n per line): %.1f ms on %u threads "
            "(%.1f ns per point), %.1f ms on one (%.1f ns per point, %.1fx)",
            all->median * pts / 1e6, threads, all->median, one->median * pts / 1e6, one->median,
            one->median / all->median);
        std::string out = buf;
        if (fl && fg && line && fl->error.empty() && fg->error.empty() && line->error.empty()) {
            // Reuses buf, which is fine because out already holds its own copy of the first part.
            std::snprintf(buf, sizeof buf,
                          "\nwhere a located pixel's %.1f ns go: %.1f ns to its two sincos, %.1f ns to asin + atan2 "
                          "(as on the 700 km shell), %.1f ns to the rest",
                          line->median, fl->median, fg->median, line->median - fl->median - fg->median);
            out += buf;
        }
        return out;
    });
}

}  // namespace kavu_bench
