// Longitude reductions of the geometry unit.  They give the same bits as
// kavu::norm_pi and kavu::norm_2pi, but skip the two fmod calls for the
// arguments the hot paths almost always see.
//
// Why this is exact: for |x| < 2*pi the inner fmod returns x unchanged, and
// the outer fmod of the positive sum v returns v - k*(2*pi) for k = 0, 1
// or 2.  fmod's result is always representable, so the subtraction of
// k*(2*pi) (itself exact, a power-of-two multiple) produces that same value
// with no rounding.  Everything else, NaN included, takes the full form.
#pragma once

#include <cmath>

#include "angles.h"
#include "constants.h"

namespace kavu {

// Outer fmod(v, 2*pi) for a v known to lie in [0, 6*pi).
inline double reduce_sum(double v) noexcept {
    constexpr double kFourPi = 2.0 * kTwoPi;
    if (v >= kFourPi) return v - kFourPi;
    if (v >= kTwoPi) return v - kTwoPi;
    return v;
}

// Equal to norm_pi(x): into [-pi, pi).
inline double reduce_pi(double x) noexcept {
    if (std::fabs(x) < kTwoPi) return reduce_sum(x + kThreePi) - kPi;
    return norm_pi(x);
}

// Equal to norm_2pi(x): into [0, 2*pi).
inline double reduce_2pi(double x) noexcept {
    if (std::fabs(x) < kTwoPi) return reduce_sum(x + kTwoPi);
    return norm_2pi(x);
}

}  // namespace kavu
