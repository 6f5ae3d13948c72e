// Line-of-sight location: the reference geometry of a sensor over the
// equator, the order of the rotations, the nadir series, and the two misses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "constants.h"
#include "kavu.h"

namespace {

using kavu::kEarthA;
using kavu::kEarthE2;
using kavu::kPi;

constexpr double kSentinel = -12345.0;

struct Angles {
    double attitude[3];
    double look[2];
};

struct Located {
    int result;
    double ground[3];
};

Located run(const double state[6], const Angles &a) {
    Located out{-1, {kSentinel, kSentinel, kSentinel}};
    out.result = locate(state, a.attitude, a.look, out.ground);
    return out;
}

// Distance from a point to the ellipsoid surface along the radius, as the
// relative residual of its equation.
double surface_residual(const double g[3]) {
    return (kavu::kEarthB2 * (g[0] * g[0] + g[1] * g[1]) + kavu::kEarthA2 * g[2] * g[2]) /
        (kavu::kEarthA2 * kavu::kEarthB2) -
        1.0;
}

// 705 km above the equator, moving east.
constexpr double kSensor[6] = {7083136.3, 0, 0, 0, 7500, 0};

TEST(Locate, SensorOverTheEquator) {
    struct Case {
        Angles angles;
        int result;
        double ground[3];
        double tol;
    };
    // The quoted points are rounded to the millimetre.  The nadir point
    // comes from a quadratic whose coefficients are ~1e40 m^4; their
    // rounding leaves ~1e-9 m.
    const Case cases[] = {
        {{{0, 0, 0}, {0, 0}}, 0, {kEarthA, 0, 0}, 1e-6},
        {{{0, 0, 0}, {0, 0.5}}, 0, {6366011.860, 0, 391766.867}, 1e-3},
        {{{0, 0.5, 0}, {0, 0}}, 0, {6366011.860, 0, 391766.867}, 1e-3},
        {{{0, 0, 0}, {0.5, 0}}, 0, {6366095.928, 391720.940, 0}, 1e-3},
        {{{0.5, 0, 0}, {0, 0}}, 0, {6366095.928, 391720.940, 0}, 1e-3},
        {{{0, 0, 0.5}, {0, 0}}, 0, {kEarthA, 0, 0}, 1e-6},
        // The horizon across the track lies about 1.1195 rad from the nadir.
        {{{0, 0, 0}, {0, 1.119}}, 0, {}, -1},
        {{{0, 0, 0}, {0, 1.120}}, 1, {}, -1},
        {{{0, 0, 0}, {0, 1.2}}, 1, {}, -1},
        {{{0, kPi, 0}, {0, 0}}, 2, {}, -1},
        {{{0.1, 0, 0}, {kPi - 0.1, 0}}, 2, {}, -1},
    };
    const double slow[6] = {kSensor[0], kSensor[1], kSensor[2], 0, 1, 0};
    for (const Case &c : cases) {
        const Angles &a = c.angles;
        SCOPED_TRACE(testing::Message() << "attitude " << a.attitude[0] << " " << a.attitude[1] << " " << a.attitude[2]
                                        << " look " << a.look[0] << " " << a.look[1]);
        const Located got = run(kSensor, a);
        EXPECT_EQ(got.result, c.result);
        if (c.result != 0) {
            // A miss leaves ground untouched.
            for (double v : got.ground) EXPECT_EQ(v, kSentinel);
        } else {
            EXPECT_LT(std::fabs(surface_residual(got.ground)), 1e-15);
            if (c.tol > 0) {
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.ground[i], c.ground[i], c.tol) << i;
            }
        }
        // Only the velocity's direction matters: here the frame vectors
        // come out exactly the same, and so does everything else.
        const Located other = run(slow, a);
        EXPECT_EQ(other.result, got.result);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&other.ground[i], &got.ground[i], sizeof(double)), 0);
    }
}

// The attitude is pitch, roll, yaw in that order and acts as
// Ry(pitch) Rx(roll) Rz(yaw) on the look vector Ry(tilt) Rx(scan) (0,0,1):
// pitch and roll alone reproduce tilt and scan; yaw alone leaves the nadir;
// a quarter turn of yaw carries a scan into a tilt.
TEST(Locate, RotationOrder) {
    const double state[6] = {-2.1e6, 5.9e6, 3.4e6, 5200, 1300, 5100};
    struct Pair {
        Angles a, b;
        double tol;
    };
    // The quarter turn goes through cos(pi/2) ~ 6e-17, i.e. ~1e-10 m at
    // these distances; the others differ only in the rounding of
    // identical products taken in another order.
    const Pair pairs[] = {
        {{{0.3, 0.2, 0}, {0, 0}}, {{0, 0, 0}, {0.3, 0.2}}, 1e-7},
        {{{-0.25, 0.4, 0}, {0, 0}}, {{0, 0, 0}, {-0.25, 0.4}}, 1e-7},
        {{{0.1, -0.2, 1.3}, {0, 0}}, {{0.1, -0.2, 0}, {0, 0}}, 1e-7},
        {{{0, 0, kPi / 2}, {0, 0.4}}, {{0, 0, 0}, {0.4, 0}}, 1e-7},
        {{{0, 0, -kPi / 2}, {0, 0.4}}, {{0, 0, 0}, {-0.4, 0}}, 1e-7},
    };
    for (const Pair &p : pairs) {
        const Located a = run(state, p.a), b = run(state, p.b);
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(b.result, 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.ground[i], b.ground[i], p.tol) << i;
    }
    // A roll-first reading of the array, or Rx Ry in place of Ry Rx, would
    // put these two points tens of kilometres apart.
    const Located mixed = run(state, {{0.3, 0.2, 0}, {0, 0}});
    const Located swapped = run(state, {{0, 0, 0}, {0.2, 0.3}});
    EXPECT_GT(std::hypot(mixed.ground[0] - swapped.ground[0], mixed.ground[1] - swapped.ground[1],
                         mixed.ground[2] - swapped.ground[2]),
              1e4);
}

TEST(Locate, PositiveTiltLooksForwardAndPositiveScanTowardsTheOrbitNormal) {
    const double state[6] = {-2.1e6, 5.9e6, 3.4e6, 5200, 1300, 5100};
    const double p[3] = {state[0], state[1], state[2]};
    const double normal[3] = {p[1] * state[5] - p[2] * state[4], p[2] * state[3] - p[0] * state[5],
                              p[0] * state[4] - p[1] * state[3]};
    const Located nadir = run(state, {{0, 0, 0}, {0, 0}});
    const Located fwd = run(state, {{0, 0, 0}, {0.2, 0}});
    const Located side = run(state, {{0, 0, 0}, {0, 0.2}});
    double along = 0, across = 0;
    for (int i = 0; i < 3; ++i) {
        along += (fwd.ground[i] - nadir.ground[i]) * state[3 + i];
        across += (side.ground[i] - nadir.ground[i]) * normal[i];
    }
    EXPECT_GT(along, 0.0);
    EXPECT_GT(across, 0.0);
}

// With all angles zero the line of sight is the geodetic nadir, from the
// latitude series.
TEST(Locate, NadirMeetsTheFootOfTheNormal) {
    // 45 degrees, 705 km: the series latitude is 7.04e-9 rad off, which
    // puts the point 4.96 mm from the foot (4.49 mm from the foot's quoted,
    // rounded coordinates (4517590.389, 0, 4487347.899)).
    const double lat = kPi / 4, h = 705e3;
    const double sp = std::sin(lat), cp = std::cos(lat);
    const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * sp * sp);
    const double state[6] = {(n + h) * cp, 0, (n * kavu::kEarthOneMinusE2 + h) * sp, 0, 7500, 0};
    const double foot[3] = {n * cp, 0, n * kavu::kEarthOneMinusE2 * sp};
    const Located got = run(state, {{0, 0, 0}, {0, 0}});
    ASSERT_EQ(got.result, 0);
    EXPECT_LT(std::hypot(got.ground[0] - foot[0], got.ground[1] - foot[1], got.ground[2] - foot[2]), 5e-3);
    EXPECT_NEAR(state[0], 5016100.669, 1e-3);
    EXPECT_NEAR(state[2], 4985858.180, 1e-3);

    struct Case {
        double state[6], ground[3], tol;
    };
    const Case cases[] = {
        // Over the pole the nadir is -p itself.
        {{0, 0, 7000000, 7500, 0, 0}, {0, 0, kavu::kEarthB}, 0},
        {{0, 0, -7000000, 7500, 0, 0}, {0, 0, -kavu::kEarthB}, 0},
        // A sensor on the surface finds itself (t = 0 is a hit).
        {{kEarthA, 0, 0, 0, 7500, 0}, {kEarthA, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        const Located g = run(c.state, {{0, 0, 0}, {0, 0}});
        ASSERT_EQ(g.result, 0) << c.state[2];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(g.ground[i], c.ground[i]) << c.state[2] << " " << i;
    }
}

TEST(Locate, SensorInsideTheEllipsoidIsBehind) {
    const double inside[6] = {6000000, 0, 0, 0, 7500, 0};
    const Located got = run(inside, {{0, 0, 0}, {0, 0}});
    EXPECT_EQ(got.result, 2);
    for (double v : got.ground) EXPECT_EQ(v, kSentinel);
}

TEST(Locate, UndefinedFrameWritesNaNAndReportsAHit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double states[][6] = {
        {7083136.3, 0, 0, 0, 0, 0},        // no velocity
        {7083136.3, 0, 0, -1, 0, 0},       // velocity along the nadir
        {0, 0, 0, 0, 7500, 0},             // sensor at the centre
        {std::nan(""), 0, 0, 0, 7500, 0},  // not a number
        {inf, 0, 0, 0, 7500, 0},           // infinitely far
    };
    for (const auto &s : states) {
        const Located got = run(s, {{0, 0, 0}, {0, 0}});
        EXPECT_EQ(got.result, 0) << s[0] << " " << s[3];
        for (double v : got.ground) EXPECT_TRUE(std::isnan(v)) << s[0] << " " << s[3];
    }
    // So does a NaN or infinite value in any argument slot, and a position
    // whose squares overflow.
    const Angles some = {{0.01, -0.02, 0.3}, {0.05, 0.1}};
    for (double bad : {std::nan(""), inf, -inf}) {
        for (int slot = 0; slot < 11; ++slot) {
            double state[6] = {kSensor[0], 1e5, 2e5, 10, 7500, -20};
            Angles a = some;
            double *args[11] = {&state[0],      &state[1],      &state[2],      &state[3],  &state[4], &state[5],
                                &a.attitude[0], &a.attitude[1], &a.attitude[2], &a.look[0], &a.look[1]};
            *args[slot] = bad;
            const Located got = run(state, a);
            EXPECT_EQ(got.result, 0) << "slot " << slot << " value " << bad;
            for (double v : got.ground) EXPECT_TRUE(std::isnan(v)) << "slot " << slot << " value " << bad;
        }
    }
    const double huge[6] = {1e200, 0, 0, 0, 7500, 0};
    const Located got = run(huge, {{0, 0, 0}, {0, 0}});
    EXPECT_EQ(got.result, 0);
    for (double v : got.ground) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
