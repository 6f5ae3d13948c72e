// Cartesian to geodetic conversion: reference points, the longitude form,
// a round trip over the working range of heights, the partials and the
// pass cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "angles.h"
#include "constants.h"
#include "kavu.h"

namespace {

using kavu::kEarthA;
using kavu::kEarthE2;
using kavu::kEarthOneMinusE2;
using kavu::kPi;
using kavu::kTwoPi;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Position of a geodetic triple on the ellipsoid.
void to_cartesian(double lat, double lon, double h, double out[3]) {
    const double sp = std::sin(lat);
    const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * sp * sp);
    out[0] = (n + h) * std::cos(lat) * std::cos(lon);
    out[1] = (n + h) * std::cos(lat) * std::sin(lon);
    out[2] = (n * kEarthOneMinusE2 + h) * sp;
}

// The z-intercept iteration written out independently, with an explicit
// bound, to count passes and to say what the last pass leaves.
struct Iteration {
    double lat, h;
    long passes;
    bool converged;
};
Iteration iterate(const double pos[3], long max_passes) {
    const double p2 = pos[0] * pos[0] + pos[1] * pos[1];
    double delta = -kEarthE2 * pos[2];
    for (long k = 1;; ++k) {
        const double zeta = pos[2] - delta;
        const double r = std::sqrt(zeta * zeta + p2);
        const double s = zeta / r;
        const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * (s * s));
        const double next = -n * kEarthE2 * s;
        const bool done = !(std::fabs(next - delta) > 1e-14 * std::fabs(next));
        if (done || k == max_passes) return {std::asin(s), r - n, k, done};
        delta = next;
    }
}

TEST(Ctogd, ReferencePoints) {
    struct Case {
        double pos[3], gha, lat, lon, h, tol_h;
        long passes;
    };
    // The pole's height is |z| - b; b's 16 digits and the rounding of
    // r - N leave a few 1e-9 m.
    const Case cases[] = {
        {{7e6, 0, 0}, 0.0, 0.0, 0.0, 7e6 - kEarthA, 0.0, 1},
        {{-7e6, 0, 0}, 0.0, 0.0, -kPi, 7e6 - kEarthA, 0.0, 1},
        {{7e6, 0, 0}, kPi, 0.0, -kPi, 7e6 - kEarthA, 0.0, 1},
        {{0, 0, 7e6}, 0.0, kPi / 2, 0.0, 7e6 - kavu::kEarthB, 1e-8, 2},
        {{0, 0, -7e6}, 0.0, -kPi / 2, 0.0, 7e6 - kavu::kEarthB, 1e-8, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos[0] << " " << c.pos[2] << " gha " << c.gha);
        double geod[3];
        ctogd(c.pos, geod, nullptr, c.gha);
        EXPECT_EQ(geod[0], c.lat);
        EXPECT_EQ(geod[1], c.lon);
        EXPECT_NEAR(geod[2], c.h, c.tol_h);
        EXPECT_EQ(iterate(c.pos, 100).passes, c.passes);
    }
    // 2*pi - 7; the two normalising additions round at the ulp of 3*pi.
    const double pos[3] = {7e6, 0, 0};
    double geod[3];
    ctogd(pos, geod, nullptr, 7.0);
    EXPECT_NEAR(geod[1], -0.7168146928204138, 4e-15);
}

TEST(Ctogd, LongitudeIsTheNormalisedDifferenceBitForBit) {
    // The longitude is exactly norm_pi(atan2(y, x) - gha), whichever path
    // the reduction takes, right up to the edges of its shortcut.
    const double edges[] = {kPi, kTwoPi, 2 * kTwoPi, kavu::kThreePi};
    std::vector<double> ghas = {0.0, -0.0, 7.0, -7.0, 1e3, -1e3, 1e17, -1e300, 1e300, kInf, -kInf, kNaN};
    for (double e : edges) {
        for (double v : {e, -e}) {
            ghas.push_back(v);
            ghas.push_back(std::nextafter(v, 0.0));
            ghas.push_back(std::nextafter(v, 2 * v));
        }
    }
    const double dirs[][2] = {{1, 0}, {-1, 0}, {-1, -0.0}, {0, 1}, {0, -1}, {1, 1e-12}, {-1, -1e-17}, {3, -4}};
    for (double gha : ghas) {
        for (const auto &d : dirs) {
            const double pos[3] = {7e6 * d[0], 7e6 * d[1], 1e5};
            double geod[3];
            ctogd(pos, geod, nullptr, gha);
            const double want = kavu::norm_pi(std::atan2(pos[1], pos[0]) - gha);
            EXPECT_TRUE(same_bits(geod[1], want))
                << "gha " << gha << " dir " << d[0] << "," << d[1] << ": " << geod[1] << " vs " << want;
            if (std::isfinite(gha)) {
                EXPECT_GE(geod[1], -kPi);
                EXPECT_LT(geod[1], kPi);
            }
        }
    }
}

TEST(Ctogd, RoundTripFromBelowTheSurfaceToFarOut) {
    const double heights[] = {-5000, -100, 0, 1, 1000, 1e5, 705e3, 35786e3, 4e7};
    long most_passes = 0;
    for (double lat_deg = -90; lat_deg <= 90; lat_deg += 0.5) {
        for (double lon_deg = -180; lon_deg < 180; lon_deg += 15) {
            for (double h : heights) {
                const double lat = lat_deg * kPi / 180;
                const double lon = lon_deg * kPi / 180;
                double pos[3], geod[3];
                to_cartesian(lat, lon, h, pos);
                ctogd(pos, geod, nullptr, 0.0);
                // Near the poles the latitude is the arcsine of a value
                // close to 1, which magnifies the rounding of s.
                EXPECT_NEAR(geod[0], lat, std::fabs(lat_deg) < 89 ? 1e-12 : 3e-8)
                    << lat_deg << " " << lon_deg << " " << h;
                // At the poles x and y are the rounding of cos(pi/2), which
                // sets the longitude: skip it there.
                if (std::fabs(lat_deg) != 90) {
                    EXPECT_NEAR(geod[1], lon, 1e-14) << lat_deg << " " << lon_deg << " " << h;
                }
                EXPECT_NEAR(geod[2], h, 1e-7) << lat_deg << " " << lon_deg << " " << h;
                // The pass cap leaves these points alone: the result is that
                // of the unbounded iteration, bit for bit.
                const Iteration it = iterate(pos, 1000000);
                ASSERT_TRUE(it.converged);
                most_passes = std::max(most_passes, it.passes);
                EXPECT_TRUE(same_bits(geod[0], it.lat) && same_bits(geod[2], it.h))
                    << lat_deg << " " << lon_deg << " " << h;
            }
        }
    }
    EXPECT_LE(most_passes, 7);
}

TEST(Ctogd, PartialsMatchCentralDifferences) {
    struct Point {
        double lat_deg, lon_deg, h;
    };
    const Point points[] = {{0, 0, 0},      {30, 45, 1000},    {-60, -120, 705e3}, {85, 170, 35786e3},
                            {-89.5, 10, 0}, {10, -179, -4000}, {45, 90, 4e7}};
    for (const Point &pt : points) {
        SCOPED_TRACE(testing::Message() << pt.lat_deg << " " << pt.lon_deg << " " << pt.h);
        double pos[3], geod[3], partials[9];
        to_cartesian(pt.lat_deg * kPi / 180, pt.lon_deg * kPi / 180, pt.h, pos);
        ctogd(pos, geod, partials, 0.4);
        const double r = std::hypot(pos[0], pos[1], pos[2]);
        // Steps of 1e-6 of the radius: truncation ~1e-12 relative, rounding
        // of the differenced values ~1e-10 relative.
        const double step = 1e-6 * r;
        for (int j = 0; j < 3; ++j) {
            double plus[3] = {pos[0], pos[1], pos[2]}, minus[3] = {pos[0], pos[1], pos[2]};
            plus[j] += step;
            minus[j] -= step;
            double gp[3], gm[3];
            ctogd(plus, gp, nullptr, 0.4);
            ctogd(minus, gm, nullptr, 0.4);
            for (int i = 0; i < 3; ++i) {
                double fd = (gp[i] - gm[i]) / (2 * step);
                // The height row is defined as pos / (N + h): its z element
                // is z/(N + h), while dh/dz is sin(lat).  They differ by
                // (N(1 - e^2) + h) / (N + h); check that documented value.
                if (i == 2 && j == 2) {
                    const double sp = std::sin(geod[0]);
                    const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * sp * sp);
                    fd *= (n * kEarthOneMinusE2 + geod[2]) / (n + geod[2]);
                }
                const double scale = std::max(
                    {std::fabs(partials[3 * i]), std::fabs(partials[3 * i + 1]), std::fabs(partials[3 * i + 2])});
                EXPECT_NEAR(partials[3 * i + j], fd, 1e-7 * scale) << "element " << i << "," << j;
            }
        }
        EXPECT_EQ(partials[5], 0.0);
    }
}

TEST(Ctogd, PolarAxisAndOriginGiveTheDocumentedNaNs) {
    for (double z : {7e6, -7e6}) {
        const double pos[3] = {0.0, 0.0, z};
        double geod[3], p[9];
        ctogd(pos, geod, p, 0.3);
        EXPECT_EQ(geod[0], std::copysign(kPi / 2, z));
        EXPECT_TRUE(same_bits(geod[1], kavu::norm_pi(-0.3)));
        for (int k : {0, 1, 3, 4}) EXPECT_TRUE(std::isnan(p[k])) << k;
        EXPECT_EQ(p[2], 0.0);
        EXPECT_EQ(p[5], 0.0);
        EXPECT_EQ(p[6], 0.0);
        EXPECT_EQ(p[7], 0.0);
        // z / (N + h) with N the polar radius of curvature a / sqrt(1 - e^2);
        // rounded differently here, so to the last few bits.
        EXPECT_NEAR(p[8], z / (std::fabs(z) - kavu::kEarthB + kEarthA / std::sqrt(kEarthOneMinusE2)), 1e-15);
    }
    const double origin[3] = {0.0, 0.0, 0.0};
    double geod[3], p[9];
    ctogd(origin, geod, p, 0.3);
    EXPECT_TRUE(std::isnan(geod[0]));
    EXPECT_TRUE(same_bits(geod[1], kavu::norm_pi(-0.3)));
    EXPECT_TRUE(std::isnan(geod[2]));
    for (int k = 0; k < 9; ++k) {
        if (k == 5) {
            EXPECT_EQ(p[k], 0.0);
        } else {
            EXPECT_TRUE(std::isnan(p[k])) << k;
        }
    }
}

TEST(Ctogd, NullPartialsWritesOnlyTheTriple) {
    const double pos[3] = {-2e6, 5e6, 3.3e6};
    double with[3], without[4] = {1, 2, 3, 4}, p[9];
    ctogd(pos, with, p, -1.5);
    ctogd(pos, without, nullptr, -1.5);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(with[i], without[i]));
    EXPECT_EQ(without[3], 4.0);
}

// Regression: 42.7 km from the axis and 1 mm off the equator the unbounded
// iteration runs for more than a million passes (and without bound as the
// distance nears e^2*a).  The call ends after 1000 passes with that pass's
// values.
TEST(Ctogd, DeepNearAxisPointStopsAtThePassCapWithFiniteValues) {
    const double pos[3] = {kEarthE2 * kEarthA, 0.0, 1e-3};
    EXPECT_FALSE(iterate(pos, 10000).converged);
    const Iteration capped = iterate(pos, 1000);
    double geod[3], p[9];
    ctogd(pos, geod, p, 0.0);
    EXPECT_TRUE(same_bits(geod[0], capped.lat));
    EXPECT_TRUE(same_bits(geod[2], capped.h));
    for (double v : geod) EXPECT_TRUE(std::isfinite(v));
    for (double v : p) EXPECT_TRUE(std::isfinite(v));
}

TEST(Ctogd, NonFiniteComponentsReturnWithoutLooping) {
    struct Case {
        double pos[3];
        bool lat_nan;  // else the latitude is 0
        double h;      // NaN for NaN
    };
    const Case cases[] = {
        {{kInf, 0, 0}, false, kInf}, {{-kInf, 5, -3}, false, kInf}, {{3, kInf, 1e6}, false, kInf},
        {{0, 0, kInf}, true, kNaN},  {{1e6, 0, -kInf}, true, kNaN}, {{kInf, kInf, kInf}, true, kNaN},
        {{kNaN, 0, 0}, true, kNaN},  {{0, 0, kNaN}, true, kNaN},    {{1e300, 1e300, 0}, false, kInf},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos[0] << " " << c.pos[1] << " " << c.pos[2]);
        double geod[3], p[9];
        ctogd(c.pos, geod, p, 0.0);
        if (c.lat_nan) {
            EXPECT_TRUE(std::isnan(geod[0]));
        } else {
            EXPECT_EQ(geod[0], 0.0);
        }
        if (std::isnan(c.h)) {
            EXPECT_TRUE(std::isnan(geod[2]));
        } else {
            EXPECT_EQ(geod[2], c.h);
        }
    }
}

}  // namespace
