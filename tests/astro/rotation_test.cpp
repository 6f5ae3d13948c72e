// Mean obliquity and Greenwich mean hour angle.
#include <cmath>
#include <limits>

#include <erfa.h>
#include <gtest/gtest.h>

#include "kavu.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRjdOrigin = 2400000.0;  // Julian date of reduced Julian date 0

TEST(Obliquity, ReferenceValues) {
    struct Case {
        double t, eps, epsdot;
    };
    // The arithmetic is fixed operation by operation, so the values are exact.
    const Case cases[] = {
        {51545.0, 0.40909262920459005, -6.213977407568221e-09},
        {15020.0, 0.4093195830793287, std::nan("")},
    };
    for (const Case &c : cases) {
        double eps = 0.0, epsdot = 0.0;
        obliq(&eps, &epsdot, c.t);
        EXPECT_EQ(eps, c.eps) << c.t;
        if (!std::isnan(c.epsdot)) {
            EXPECT_EQ(epsdot, c.epsdot) << c.t;
        }
    }
}

TEST(Obliquity, EachOutputIsOptional) {
    for (double t : {15020.0, 51545.0, 60000.5, 88069.0}) {
        double both_eps, both_rate;
        obliq(&both_eps, &both_rate, t);
        double eps = -1.0, rate = -1.0;
        obliq(&eps, nullptr, t);
        EXPECT_EQ(eps, both_eps);
        obliq(nullptr, &rate, t);
        EXPECT_EQ(rate, both_rate);
        obliq(nullptr, nullptr, t);
    }
}

// The polynomial shares its higher terms with the IAU 1976 obliquity and
// differs by its constant, 84381.4119 against 84381.448 arc-seconds.  The
// rate is checked against a central difference of that independent
// expression (exact for the quadratic part; the cubic adds a negligible
// h^2 term).  Tolerances allow for the different rounding of two codes.
TEST(Obliquity, AgreesWithIau1976UpToItsConstant) {
    const double offset = (84381.4119 - 84381.448) / 3600.0 * 3.141592653589793 / 180.0;
    for (double t = 15020.0; t <= 88069.0; t += 1826.25) {
        double eps, rate;
        obliq(&eps, &rate, t);
        EXPECT_NEAR(eps - eraObl80(kRjdOrigin, t), offset, 1e-15) << t;
        const double h = 10.0;
        const double numeric = (eraObl80(kRjdOrigin, t + h) - eraObl80(kRjdOrigin, t - h)) / (2 * h);
        EXPECT_NEAR(rate, numeric, 1e-16) << t;
    }
}

TEST(HourAngle, ReferenceValues) {
    // Fully determined arithmetic: exact.
    const double cases[][2] = {
        {51545.0, 4.894961212823059},
        {51544.5, 1.7447671633306143},
        {15020.0, 4.8815280130599135},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gmha(c[0]), c[1]) << c[0];
    }
}

TEST(HourAngle, StaysInRangeBeforeAndAfterEpoch) {
    for (double t = -2.0e6; t <= 2.0e6; t += 997.37) {
        const double x = gmha(t);
        EXPECT_GE(x, 0.0) << t;
        EXPECT_FALSE(std::signbit(x)) << t;
        EXPECT_LT(x, kTwoPi) << t;
    }
}

// Independent evaluation of the same IAU 1982 sidereal time.  ERFA splits
// the date to keep fractional days precise; here the angle polynomial runs
// to about 1.2e5 rad over a century from the epoch, whose spacing of doubles
// (1.5e-11 rad) sets the tolerance.
TEST(HourAngle, AgreesWithIau1982SiderealTime) {
    for (double t = 33282.0; t <= 69807.0; t += 365.2431) {
        double diff = gmha(t) - eraGmst82(kRjdOrigin, t);
        diff = std::remainder(diff, kTwoPi);
        EXPECT_NEAR(diff, 0.0, 1e-10) << t;
    }
}

TEST(HourAngleRate, ReferenceValues) {
    EXPECT_EQ(gmhadot(51545.0), 6.300388098984894);
    EXPECT_EQ(gmhadot(88069.0), 6.300388099355591);
}

// Over one day the advance of the hour angle (one turn plus the rate's
// excess over 2*pi) is the rate at mid-day, up to a term in the cubic
// coefficient of order 1e-24.  ERFA supplies the angles independently.
TEST(HourAngleRate, IsDerivativeOfHourAngle) {
    for (double t = 15020.0; t <= 88069.0; t += 3652.5) {
        const double advance =
            std::remainder(eraGmst82(kRjdOrigin, t + 1.0) - eraGmst82(kRjdOrigin, t), kTwoPi) + kTwoPi;
        EXPECT_NEAR(gmhadot(t + 0.5), advance, 1e-12) << t;
    }
}

TEST(EarthRotation, NonFiniteTimes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double times[] = {nan, INFINITY, -INFINITY};
    for (double t : times) {
        EXPECT_TRUE(std::isnan(gmha(t))) << t;
        double eps, rate;
        obliq(&eps, &rate, t);
        if (std::isnan(t)) {
            EXPECT_TRUE(std::isnan(eps));
            EXPECT_TRUE(std::isnan(rate));
            EXPECT_TRUE(std::isnan(gmhadot(t)));
        }
    }
    // The polynomials are evaluated as they stand: the leading terms win.
    double eps, rate;
    obliq(&eps, &rate, INFINITY);
    EXPECT_EQ(eps, INFINITY);
    EXPECT_EQ(rate, INFINITY);
    EXPECT_EQ(gmhadot(INFINITY), -INFINITY);
    EXPECT_EQ(gmhadot(-INFINITY), -INFINITY);
}

}  // namespace
