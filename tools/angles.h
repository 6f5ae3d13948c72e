// Angle constants and the normalisation the command's output needs.  The
// command reaches the library only through kavu.h; the few forms of its
// own stay here.
#pragma once

#include <cmath>

namespace kavu::tool {

constexpr double kPi = 3.141592653589793;     // rad
constexpr double kTwoPi = 6.283185307179586;  // rad

// Into [0, 2*pi): the inner fmod keeps the sign of its argument and the
// added period makes the outer one positive.
inline double norm_2pi(double x) { return std::fmod(std::fmod(x, kTwoPi) + kTwoPi, kTwoPi); }

}  // namespace kavu::tool
