// The geometry unit's shortcut reductions give the bits of the shared
// fmod forms for every argument, on both sides of the shortcut's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "geodesy/reduce.h"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Reduce, EqualsTheFmodFormsBitForBit) {
    using namespace kavu;
    std::vector<double> xs = {0.0,
                              -0.0,
                              1e-300,
                              -1e-300,
                              4.9e-324,
                              1e-17,
                              -1e-17,
                              1e300,
                              -1e300,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    // Around every multiple of pi the sums cross, within and beyond 2*pi,
    // a few ulps either side.
    for (int k = -7; k <= 7; ++k) {
        double v = k * kPi;
        for (int u = 0; u < 4; ++u) v = std::nextafter(v, -HUGE_VAL);
        for (int u = 0; u < 9; ++u, v = std::nextafter(v, HUGE_VAL)) xs.push_back(v);
    }
    // And a dense, irregular sweep over the range the shortcut serves.
    for (double v = -7.0; v < 7.0; v += 0.000731) xs.push_back(v);
    for (double x : xs) {
        EXPECT_TRUE(same_bits(reduce_pi(x), norm_pi(x))) << x;
        EXPECT_TRUE(same_bits(reduce_2pi(x), norm_2pi(x))) << x;
    }
}

}  // namespace
