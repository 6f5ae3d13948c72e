// Shared numerical constants of libkavu.  The digits are the ones the system
// fixes; do not recompute them from one another, since a derived value can
// differ in the last bit.
#pragma once

namespace kavu {

constexpr double kPi = 3.141592653589793;      // rad
constexpr double kTwoPi = 6.283185307179586;   // rad
constexpr double kThreePi = 9.42477796076938;  // rad, for the [-pi, pi) form

// Earth ellipsoid.
constexpr double kEarthA = 6378136.3;                   // m, equatorial radius
constexpr double kEarthE2 = 0.00669438499958795;        // first eccentricity squared
constexpr double kEarthOneMinusE2 = 0.993305615000412;  // 1 - e^2, taken as given
constexpr double kEarthAxisRatio = 0.9966471868221031;  // b / a
constexpr double kEarthA2 = 40680622661377.69;          // m^2, a^2
constexpr double kEarthB2 = 40408290911259.45;          // m^2, b^2
constexpr double kEarthB = 6356751.600562937;           // m, polar radius

// Time.
constexpr double kJ2000 = 51545.0;           // reduced Julian date of 2000-01-01 12:00
constexpr double kB1900 = 15020.0;           // reduced Julian date of 1899-12-31 12:00
constexpr double kDaysPerCentury = 36525.0;  // days per Julian century
constexpr double kSecondsPerDay = 86400.0;   // s per day
constexpr int kRjdOffset = 2400000;          // Julian day number of the RJD origin

}  // namespace kavu
