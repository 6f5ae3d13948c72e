// Angle normalisations shared by the astronomy and geometry units.  Each is
// written in the exact form the results depend on: the inner fmod keeps the
// sign of its argument and the added period makes the outer one positive.
#pragma once

#include <cmath>

#include "constants.h"

namespace kavu {

// Into [0, 2*pi).
inline double norm_2pi(double x) noexcept { return std::fmod(std::fmod(x, kTwoPi) + kTwoPi, kTwoPi); }

// Into [-pi, pi); an exact +pi comes out as -pi.
inline double norm_pi(double x) noexcept { return std::fmod(std::fmod(x, kTwoPi) + kThreePi, kTwoPi) - kPi; }

// Into [0, 360) degrees.
inline double norm_360(double x) noexcept { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

}  // namespace kavu
