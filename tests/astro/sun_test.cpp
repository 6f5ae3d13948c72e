// Solar position and Kepler's equation.
#include <cmath>
#include <limits>

#include <erfa.h>
#include <gtest/gtest.h>

#include "kavu.h"

namespace {

constexpr double kFail = -1e-20;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kAu = 149597870660.0;    // m
constexpr double kRjdOrigin = 2400000.0;  // Julian date of reduced Julian date 0

const char kNonEllipticMsg[] = "eanom - non-elliptic orbit";
const char kNoConvergeMsg[] = "eanom: eccentric anomaly iteration failed to converge";

char kUntouched[] = "untouched";

double norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The reference vectors are known to the seven significant digits given;
// each component is checked to half a unit of its last digit.
TEST(SunPosition, ReferenceVectors) {
    struct Case {
        double t;
        double v[3];
        double half_unit[3];
    };
    const Case cases[] = {
        {51545.0, {2.649737e10, -1.327561e11, -5.755681e10}, {5e3, 5e4, 5e3}},
        {51624.0, {1.489995e11, 4.624063e8, 2.004773e8}, {5e4, 5e1, 5e1}},
    };
    for (const Case &c : cases) {
        double sun[3];
        char *msg = kUntouched;
        ASSERT_EQ(sunpos(sun, &msg, c.t), 0);
        EXPECT_EQ(msg, kUntouched);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(sun[i], c.v[i], c.half_unit[i]) << c.t << " component " << i;
        }
    }
}

// Distance, right ascension and declination at 2000 January 1, 12:00 and
// the declination near the March equinox, to the digits known.
TEST(SunPosition, DirectionAndDistance) {
    double sun[3];
    ASSERT_EQ(sunpos(sun, nullptr, 51545.0), 0);
    const double r = norm(sun);
    EXPECT_NEAR(r, 1.471023e11, 5e4);
    EXPECT_NEAR(r / kAu, 0.983318, 5e-7);
    const double ra = std::fmod(std::atan2(sun[1], sun[0]) * 180.0 / kPi + 360.0, 360.0);
    EXPECT_NEAR(ra, 281.288, 5e-4);
    EXPECT_NEAR(std::asin(sun[2] / r) * 180.0 / kPi, -23.034, 5e-4);

    ASSERT_EQ(sunpos(sun, nullptr, 51624.0), 0);
    EXPECT_NEAR(std::asin(sun[2] / norm(sun)) * 180.0 / kPi, 0.077, 5e-4);
}

// An independent geometric Sun: ERFA's Earth ephemeris, negated, precessed
// from J2000 to the mean equator and equinox of date (IAU 1976).  Over
// 1900-2100 this low-precision theory stays within 0.0040 degrees in
// direction and 2.2e-5 au in distance of it; the bounds leave a margin.
TEST(SunPosition, AgreesWithIndependentEphemeris) {
    for (double t = 15020.0; t <= 88069.0; t += 29.53) {
        double sun[3];
        ASSERT_EQ(sunpos(sun, nullptr, t), 0) << t;
        double pvh[2][3], pvb[2][3];
        eraEpv00(kRjdOrigin, t, pvh, pvb);
        double geo[3] = {-pvh[0][0], -pvh[0][1], -pvh[0][2]};
        double prec[3][3], ref[3];
        eraPmat76(kRjdOrigin, t, prec);
        eraRxp(prec, geo, ref);
        double mine[3] = {sun[0] / kAu, sun[1] / kAu, sun[2] / kAu};
        EXPECT_LT(eraSepp(mine, ref), 0.005 * kPi / 180.0) << t;
        EXPECT_NEAR(norm(mine), norm(ref), 3e-5) << t;
    }
}

TEST(SunPosition, FailsOnlyThroughKeplerSolver) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double t;
        const char *msg;
    };
    // The eccentricity polynomial turns negative beyond about 8.59e6 and
    // below about -2.07e7; a NaN time passes the range test and cannot
    // converge.
    const Case cases[] = {
        {9.0e6, kNonEllipticMsg},    {-2.1e7, kNonEllipticMsg},    {1e300, kNonEllipticMsg},
        {INFINITY, kNonEllipticMsg}, {-INFINITY, kNonEllipticMsg}, {nan, kNoConvergeMsg},
    };
    for (const Case &c : cases) {
        double sun[3] = {1.5, -2.5, nan};
        char *msg = kUntouched;
        EXPECT_EQ(sunpos(sun, &msg, c.t), -1) << c.t;
        EXPECT_STREQ(msg, c.msg) << c.t;
        EXPECT_EQ(sun[0], 1.5);
        EXPECT_EQ(sun[1], -2.5);
        EXPECT_TRUE(std::isnan(sun[2]));
        EXPECT_EQ(sunpos(sun, nullptr, c.t), -1) << c.t;
        EXPECT_EQ(sun[0], 1.5);
    }
    // Just inside the range the theory still yields a vector.
    double sun[3];
    EXPECT_EQ(sunpos(sun, nullptr, 8.5e6), 0);
    EXPECT_EQ(sunpos(sun, nullptr, -2.0e7), 0);
}

TEST(KeplerEquation, Solutions) {
    struct Case {
        double m, e, expected;
    };
    // sin and cos of the platform's math library are not guaranteed to be
    // correctly rounded, and the Newton fixed point inherits their last-bit
    // error: one unit in the last place is allowed.
    const Case cases[] = {
        {1.0, 0.0167, 1.0141790871647136},
        {3.0, 0.9, 3.0670374966306886},
        {1.0, 1.0, 1.9345632107520243},
    };
    for (const Case &c : cases) {
        char *msg = kUntouched;
        const double ulp = std::nextafter(c.expected, INFINITY) - c.expected;
        EXPECT_NEAR(eanom(&msg, c.m, c.e), c.expected, ulp) << c.m << ' ' << c.e;
        EXPECT_EQ(msg, kUntouched);
    }
}

TEST(KeplerEquation, CircularOrbitReturnsMeanAnomalyExactly) {
    for (double m : {0.0, 1.0, -2.5, 3.141592653589793, 100.0, 1e300}) {
        EXPECT_EQ(eanom(nullptr, m, 0.0), m) << m;
    }
    const double z = eanom(nullptr, -0.0, 0.0);
    EXPECT_EQ(z, 0.0);
    EXPECT_TRUE(std::signbit(z));
    // The odd symmetry of Kepler's equation keeps the sign of a zero anomaly.
    EXPECT_TRUE(std::signbit(eanom(nullptr, -0.0, 0.5)));
}

TEST(KeplerEquation, SolvesEquationAcrossEllipticRange) {
    for (double e = 0.0; e <= 0.99; e += 0.03) {
        for (double m = -7.0; m <= 7.0; m += 0.37) {
            const double ea = eanom(nullptr, m, e);
            ASSERT_NE(ea, kFail) << m << ' ' << e;
            // Residual at the level of rounding of terms of size |m| + e.
            EXPECT_NEAR(ea - e * std::sin(ea), m, 4e-15 * (std::fabs(m) + 1.0)) << m << ' ' << e;
        }
    }
}

// The iteration defines E, failures included.  At e = 1 the derivative
// 1 - cos E vanishes at the root of every multiple of 2 pi and the steps
// from E = M wander: those calls fail with the convergence message (never a
// wrong E), and every call that succeeds there solves the equation.  Far
// from a multiple of 2 pi the same e converges.
TEST(KeplerEquation, ParabolicLimitFailsOnlyNearMultiplesOfTwoPi) {
    for (double m : {0.0, -0.0, 1e-300, 1e-9, -1e-9, kTwoPi, -kTwoPi, 3 * kTwoPi}) {
        char *msg = kUntouched;
        EXPECT_EQ(eanom(&msg, m, 1.0), kFail) << m;
        EXPECT_STREQ(msg, kNoConvergeMsg) << m;
    }
    for (int k = -7; k <= 7; ++k) {
        for (double d = -0.05; d <= 0.05; d += 1e-4) {
            const double m = k * kTwoPi + d;
            const double ea = eanom(nullptr, m, 1.0);
            if (ea == kFail) {
                EXPECT_LT(std::fabs(d), 0.05) << m;
                continue;
            }
            // The residual at the root is the rounding of terms of size |M| + 1
            // amplified by the flat derivative there, hence the loose bound.
            EXPECT_NEAR(ea - std::sin(ea), m, 1e-9) << m;
        }
    }
    for (double m : {1.0, 2.0, 3.0, -2.5, kTwoPi + 1.0}) {
        EXPECT_NE(eanom(nullptr, m, 1.0), kFail) << m;
    }
}

TEST(KeplerEquation, Failures) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double m, e;
        const char *msg;
    };
    const Case cases[] = {
        {1.0, -0.1, kNonEllipticMsg},
        {1.0, 1.5, kNonEllipticMsg},
        {1.0, std::nextafter(1.0, 2.0), kNonEllipticMsg},
        {1.0, -INFINITY, kNonEllipticMsg},
        {1.0, INFINITY, kNonEllipticMsg},
        {1.0, nan, kNoConvergeMsg},
        {nan, 0.5, kNoConvergeMsg},
        {0.0, 1.0, kNoConvergeMsg},  // the first step divides zero by zero
        {INFINITY, 0.5, kNoConvergeMsg},
        {-INFINITY, 0.0, kNoConvergeMsg},
    };
    for (const Case &c : cases) {
        char *msg = kUntouched;
        EXPECT_EQ(eanom(&msg, c.m, c.e), kFail) << c.m << ' ' << c.e;
        EXPECT_STREQ(msg, c.msg) << c.m << ' ' << c.e;
        EXPECT_EQ(eanom(nullptr, c.m, c.e), kFail) << c.m << ' ' << c.e;
    }
    // The limits of the range themselves pass.
    EXPECT_EQ(eanom(nullptr, 1.0, -0.0), 1.0);
    EXPECT_NE(eanom(nullptr, 1.0, 1.0), kFail);
}

}  // namespace
