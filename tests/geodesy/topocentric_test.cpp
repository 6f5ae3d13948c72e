// Topocentric azimuth, elevation and range: the local frame at a simple
// station, recovery of known directions at general stations, the partials,
// degenerate geometry and overlapping arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "constants.h"
#include "kavu.h"

namespace {

using kavu::kEarthA;
using kavu::kEarthE2;
using kavu::kPi;
using kavu::kTwoPi;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Ctotc, StationOnTheEquatorAtLongitudeZero) {
    // East is +y, north +z, up +x.  The station lands exactly on
    // (a, 0, 0), so the local components of these targets are exact.
    struct Case {
        double pos[3], az, el, range;
        double tol_az;  // atan2 results other than 0 pass through +2*pi and back
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {{kEarthA + 1000, 0, 0}, 0.0, kPi / 2, 1000, 0},
        {{kEarthA, 1000, 0}, kPi / 2, 0.0, 1000, 1e-15},
        {{kEarthA, 0, 1000}, 0.0, 0.0, 1000, 0},
        {{kEarthA, -1000, 0}, 4.71238898038469, 0.0, 1000, 1e-15},
        {{kEarthA, 0, -1000}, kPi, 0.0, 1000, 1e-15},
        {{kEarthA - 1000, 0, 0}, 0.0, -kPi / 2, 1000, 0},
        {{kEarthA, 1000, 1000}, kPi / 4, 0.0, std::sqrt(2e6), 1e-15},
        {{kEarthA, 0, 0}, 0.0, nan, 0.0, 0},  // at the station: 0/0
    };
    const double station[3] = {0.0, 0.0, 0.0};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos[0] - kEarthA << " " << c.pos[1] << " " << c.pos[2]);
        double topo[3];
        ctotc(c.pos, station, topo, nullptr, 0.0);
        EXPECT_NEAR(topo[0], c.az, c.tol_az);
        if (std::isnan(c.el)) {
            EXPECT_TRUE(std::isnan(topo[1]));
        } else {
            EXPECT_EQ(topo[1], c.el);
        }
        EXPECT_EQ(topo[2], c.range);
    }
}

TEST(Ctotc, RotationAngleAndLongitudeTurns) {
    // With gha = pi/2 the station sits at (0, a, 0) to within the rounding
    // of cos(pi/2) ~ 6e-17, i.e. ~4e-10 m, which tilts "up" by ~4e-13 rad.
    const double station[3] = {0.0, 0.0, 0.0};
    const double above[3] = {0.0, kEarthA + 1000, 0.0};
    double topo[3];
    ctotc(above, station, topo, nullptr, kPi / 2);
    EXPECT_NEAR(topo[1], kPi / 2, 1e-12);
    EXPECT_NEAR(topo[2], 1000.0, 1e-9);

    // A station longitude or a gha larger by 2*pi is the same station; only
    // the rounding of the larger sum differs.
    const double target[3] = {-3.1e6, 4.2e6, 3.5e6};
    const double st[3] = {0.55, 2.1, 300.0};
    const double st_turned[3] = {0.55, 2.1 + kTwoPi, 300.0};
    double ref[3], a[3], b[3];
    ctotc(target, st, ref, nullptr, 0.2);
    ctotc(target, st_turned, a, nullptr, 0.2);
    ctotc(target, st, b, nullptr, 0.2 + kTwoPi);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(a[i], ref[i], 1e-12);
        EXPECT_NEAR(b[i], ref[i], 1e-12);
    }
    EXPECT_NEAR(a[2], ref[2], 1e-6);
    EXPECT_NEAR(b[2], ref[2], 1e-6);
}

// Places a target at a chosen azimuth, elevation and range from a general
// station, in a rotating frame, and reads them back.
TEST(Ctotc, RecoversTheDirectionOfAPlacedTarget) {
    struct Case {
        double lat, lon, h, gha, az, el, range;
    };
    const Case cases[] = {
        {0.7, -1.9, 250.0, 0.0, 0.3, 0.2, 1.2e6}, {-0.4, 3.0, -30.0, 5.5, 2.0, 1.1, 2e7},
        {1.4, 0.2, 4000.0, -2.0, 4.0, -0.3, 5e3}, {-1.2, -3.1, 0.0, 100.0, 6.2, 0.05, 3.6e7},
        {0.0, 1.0, 10.0, 1.0, 1e-3, -1.5, 100.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " az " << c.az << " el " << c.el);
        const double big_lambda = c.lon + c.gha;
        const double sp = std::sin(c.lat), cp = std::cos(c.lat);
        const double sl = std::sin(big_lambda), cl = std::cos(big_lambda);
        const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * sp * sp);
        const double s[3] = {(n + c.h) * cp * cl, (n + c.h) * cp * sl, (n * kavu::kEarthOneMinusE2 + c.h) * sp};
        const double east[3] = {-sl, cl, 0.0};
        const double north[3] = {-sp * cl, -sp * sl, cp};
        const double up[3] = {cp * cl, cp * sl, sp};
        const double e = c.range * std::cos(c.el) * std::sin(c.az);
        const double no = c.range * std::cos(c.el) * std::cos(c.az);
        const double u = c.range * std::sin(c.el);
        double pos[3];
        for (int i = 0; i < 3; ++i) pos[i] = s[i] + e * east[i] + no * north[i] + u * up[i];
        const double station[3] = {c.lat, c.lon, c.h};
        double topo[3];
        ctotc(pos, station, topo, nullptr, c.gha);
        // The target's coordinates carry rounding of ~1e-16 of the station
        // distance, i.e. ~1e-9 m, seen over the range.
        const double tol_angle = 1e-9 / c.range + 1e-14;
        EXPECT_NEAR(topo[0], c.az, tol_angle / std::cos(c.el));
        EXPECT_NEAR(topo[1], c.el, tol_angle);
        EXPECT_NEAR(topo[2], c.range, 1e-8 + 1e-15 * c.range);
        EXPECT_GE(topo[0], 0.0);
        EXPECT_LT(topo[0], kTwoPi);
    }
}

TEST(Ctotc, PartialsMatchCentralDifferences) {
    struct Case {
        double pos[3], station[3], gha;
    };
    const Case cases[] = {
        {{7.0e6, 1.0e6, 0.5e6}, {0.1, 0.05, 20.0}, 0.0},
        {{-2.0e7, 3.0e7, 1.0e7}, {0.9, 2.0, 1500.0}, 1.3},
        {{1.0e6, -6.0e6, -2.5e6}, {-0.4, -1.3, 0.0}, -0.2},
        {{2.0e6, 2.0e6, 6.1e6}, {1.2, 0.8, 100.0}, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos[0] << " " << c.pos[1] << " " << c.pos[2]);
        double topo[3], partials[9];
        ctotc(c.pos, c.station, topo, partials, c.gha);
        // Steps of 1e-6 of the range: truncation ~1e-12 relative, rounding
        // of the differenced values ~1e-10 relative.
        const double step = 1e-6 * topo[2];
        for (int j = 0; j < 3; ++j) {
            double plus[3] = {c.pos[0], c.pos[1], c.pos[2]}, minus[3] = {c.pos[0], c.pos[1], c.pos[2]};
            plus[j] += step;
            minus[j] -= step;
            double tp[3], tm[3];
            ctotc(plus, c.station, tp, nullptr, c.gha);
            ctotc(minus, c.station, tm, nullptr, c.gha);
            for (int i = 0; i < 3; ++i) {
                const double fd = (tp[i] - tm[i]) / (2 * step);
                const double scale = std::max(
                    {std::fabs(partials[3 * i]), std::fabs(partials[3 * i + 1]), std::fabs(partials[3 * i + 2])});
                EXPECT_NEAR(partials[3 * i + j], fd, 1e-7 * scale) << "element " << i << "," << j;
            }
        }
    }
}

TEST(Ctotc, StraightAboveOrBelowGivesNaNAnglePartialsAndTheUpVector) {
    const double station[3] = {0.0, 0.0, 0.0};
    for (double du : {1000.0, -1000.0}) {
        const double pos[3] = {kEarthA + du, 0.0, 0.0};
        double topo[3], p[9];
        ctotc(pos, station, topo, p, 0.0);
        EXPECT_EQ(topo[0], 0.0);  // atan2(+0, +0)
        EXPECT_FALSE(std::signbit(topo[0]));
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(std::isnan(p[k])) << k;
        const double sign = du > 0 ? 1.0 : -1.0;
        EXPECT_EQ(p[6], sign);
        EXPECT_EQ(p[7], 0.0);
        EXPECT_EQ(p[8], 0.0);
    }
}

// Every product is a full three-term sum: the east row's zero element
// multiplies an infinite z difference too, so the azimuth is NaN.  A
// two-term east row would give atan2(finite, inf) = 0, a plausible-looking
// azimuth for a meaningless target.
TEST(Ctotc, NonFiniteInputGivesNaNThroughTheFullSums) {
    const double inf = HUGE_VAL;
    for (double bad : {std::nan(""), inf, -inf}) {
        for (int slot = 0; slot < 7; ++slot) {
            SCOPED_TRACE(testing::Message() << "slot " << slot << " value " << bad);
            double pos[3] = {4e6, -3e6, 3e6}, station[3] = {0.5, -0.7, 100.0}, gha = 0.3;
            double *args[7] = {&pos[0], &pos[1], &pos[2], &station[0], &station[1], &station[2], &gha};
            *args[slot] = bad;
            double topo[3], p[9];
            ctotc(pos, station, topo, p, gha);
            if (slot < 2 && !std::isnan(bad)) {
                // A target infinitely far along x or y still has a direction
                // in the horizon plane.
                EXPECT_GE(topo[0], 0.0);
                EXPECT_LT(topo[0], kTwoPi);
                EXPECT_EQ(topo[2], inf);
            } else {
                EXPECT_TRUE(std::isnan(topo[0]));
                EXPECT_TRUE(std::isnan(topo[2]));
            }
            EXPECT_TRUE(std::isnan(topo[1]));
            for (double v : p) EXPECT_TRUE(std::isnan(v));
        }
    }
}

// Outputs may share storage with the inputs (not with each other): every
// layout gives the bits of a call with separate buffers.
TEST(Ctotc, OutputsMayOverlapInputs) {
    const double pos[3] = {-1.5e6, 6.9e6, 2.2e6};
    const double station[3] = {0.31, 1.72, 412.0};
    const double gha = 2.4;
    double ref_topo[3], ref_p[9];
    ctotc(pos, station, ref_topo, ref_p, gha);

    struct Layout {
        int pos, station, topo, partials;  // offsets into one buffer
    };
    const Layout layouts[] = {
        {0, 3, 0, 6},     // topo on pos
        {0, 3, 3, 6},     // topo on station
        {0, 3, 1, 6},     // topo across the end of pos and the start of station
        {0, 12, 15, 0},   // partials on pos
        {0, 12, 21, 10},  // partials on station
        {6, 3, 15, 0},    // partials over both
        {9, 13, 0, 3},    // partials over pos, topo elsewhere
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(testing::Message() << l.pos << " " << l.station << " " << l.topo << " " << l.partials);
        double buf[24];
        std::memcpy(buf + l.pos, pos, sizeof pos);
        std::memcpy(buf + l.station, station, sizeof station);
        ctotc(buf + l.pos, buf + l.station, buf + l.topo, buf + l.partials, gha);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(buf[l.topo + i], ref_topo[i])) << "topo " << i;
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(same_bits(buf[l.partials + i], ref_p[i])) << "partials " << i;
    }
}

TEST(Ctotc, NullPartialsWritesOnlyTheTriple) {
    const double pos[3] = {4e6, -4e6, 3e6};
    const double station[3] = {0.5, -0.9, 60.0};
    double with[3], without[4] = {1, 2, 3, 4}, p[9];
    ctotc(pos, station, with, p, 0.7);
    ctotc(pos, station, without, nullptr, 0.7);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(with[i], without[i]));
    EXPECT_EQ(without[3], 4.0);
}

}  // namespace
