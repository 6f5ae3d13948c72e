// Earth rotation and the Sun: gmha against eraGmst82, obliq against
// eraObl80, sunpos against ERFA's full Earth ephemeris eraEpv00.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <erfa.h>

#include "bench.h"
#include "constants.h"
#include "kavu.h"

namespace kavu_bench {
namespace {

// Compares the library's Earth rotation and Sun routines with ERFA, first for agreement and then
// for speed. setup_astro fills one shared list of times, runs the agreement checks over it, then
// registers the timed cases and the table rows. The case bodies run after setup has returned and
// read the same list, which is why it lives at namespace scope. A row finds its cases by name, so
// the strings in add_case and add_row must match exactly.
constexpr size_t kTimes = 4096;
// ERFA takes a two-part Julian date; the reduced Julian date is the second
// part, exactly.
constexpr double kJdBase = 2400000.0;
constexpr double kMetresPerAu = 149597870700.0;

std::vector<double> g_t;  // reduced Julian dates 1950-2050

std::string sci(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    return buf;
}

void checks() {
    double gm = 0.0, ob = 0.0, ang = 0.0, rad = 0.0;
    for (double t : g_t) {
        double d = std::fabs(gmha(t) - eraGmst82(kJdBase, t));
        // Angles of 0.001 and 6.282 differ by 6.281 as numbers but lie only 0.0022 rad apart on
        // the circle.
        if (d > kavu::kPi) d = 2.0 * kavu::kPi - d;  // the two sides of 0 / 2 pi
        gm = std::isnan(d) ? NAN : std::fmax(gm, d);

        // Seeded with NAN so that a call that writes nothing gives NaN for this time instead of a
        // leftover stack value.
        double eps = NAN;
        obliq(&eps, nullptr, t);
        ob = std::isnan(eps) ? NAN : std::fmax(ob, std::fabs(eps - eraObl80(kJdBase, t)));

        // ERFA's Earth-to-Sun vector, J2000 mean equator (BCRS axes),
        // precessed to the mean equator and equinox of date.
        double pvh[2][3], pvb[2][3], rp[3][3], j2000[3], date[3];
        eraEpv00(kJdBase, t, pvh, pvb);
        // pvh[0] is the Sun-to-Earth position in au; the minus sign turns it into Earth to Sun,
        // and the factor brings it to metres so that the two lengths can be compared. pvb is
        // filled only because the call requires it.
        for (int i = 0; i < 3; ++i) j2000[i] = -pvh[0][i] * kMetresPerAu;
        eraPmat76(kJdBase, t, rp);
        eraRxp(rp, j2000, date);
        double sun[3] = {NAN, NAN, NAN};
        sunpos(sun, nullptr, t);
        const double rk = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
        const double re = std::sqrt(eraPdp(date, date));
        const double c = (sun[0] * date[0] + sun[1] * date[1] + sun[2] * date[2]) / (rk * re);
        // Rounding can lift the cosine of two nearly parallel vectors just above 1, where acos
        // would return NaN.
        const double a = std::acos(std::fmin(1.0, c));
        ang = std::isnan(a) ? NAN : std::fmax(ang, a);
        rad = std::isnan(rk) ? NAN : std::fmax(rad, std::fabs(rk - re) / re);
    }
    add_check("gmha vs eraGmst82, 1950-2050: " + sci(gm) + " rad (tolerance 1e-10)", gm <= 1e-10);
    add_check("obliq vs eraObl80: " + sci(ob) + " rad (the two polynomials differ in their constant term)");
    char buf[200];
    // The worst angle goes from radians to arcseconds: 1e-4 rad prints as 20.6.
    std::snprintf(buf, sizeof buf,
                  "sunpos vs eraEpv00 precessed to date (eraPmat76): direction %.1f arcsec, "
                  "distance %.1e relative (low-precision theory)",
                  ang * 180.0 / kavu::kPi * 3600.0, rad);
    add_check(buf);
}

}  // namespace

void setup_astro() {
    g_t.resize(kTimes);
    // The span is 36525 days, one Julian century. The list must be filled before checks() runs, or
    // its loop would compare nothing.
    for (double &t : g_t) t = uniform(33282.0, 69807.0);
    checks();
    const double n = static_cast<double>(kTimes);

    add_case("kavu/gmha", n, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (double t : g_t) sum += gmha(t);
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("erfa/eraGmst82", n, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (double t : g_t) sum += eraGmst82(kJdBase, t);
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("kavu/obliq", n, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (double t : g_t) {
                double eps;
                obliq(&eps, nullptr, t);
                sum += eps;
            }
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("erfa/eraObl80", n, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (double t : g_t) sum += eraObl80(kJdBase, t);
            benchmark::DoNotOptimize(sum);
        }
    });
    // The Sun cases walk a quarter of the times: eraEpv00 is slow enough
    // that a full pass would need too few iterations to time well.
    const double ns = n / 4.0;
    // Stepping i by 4 makes 1024 calls per iteration, which is ns; the step and the divisor must
    // change together or the time per call is wrong.
    add_case("kavu/sunpos", ns, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (size_t i = 0; i < kTimes; i += 4) {
                double sun[3];
                sunpos(sun, nullptr, g_t[i]);
                sum += sun[0];
            }
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("erfa/eraEpv00", ns, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (size_t i = 0; i < kTimes; i += 4) {
                double pvh[2][3], pvb[2][3];
                eraEpv00(kJdBase, g_t[i], pvh, pvb);
                sum += pvh[0][0];
            }
            benchmark::DoNotOptimize(sum);
        }
    });

    const char *sec = "Earth rotation and the Sun";
    // A ratio limit of 1.0 asks gmha to be no slower than its peer. The obliq row has no goal and
    // is shown for information.
    add_row({sec, "gmha (1950-2050)", "kavu/gmha", "ERFA eraGmst82", {"erfa/eraGmst82"}, Goal::MaxRatio, 1.0});
    add_row({sec, "obliq (eps only)", "kavu/obliq", "ERFA eraObl80", {"erfa/eraObl80"}});
    add_row({sec, "sunpos", "kavu/sunpos", "ERFA eraEpv00", {"erfa/eraEpv00"}, Goal::MinSpeedup, 100.0});
}

}  // namespace kavu_bench
