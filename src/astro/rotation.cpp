// Mean obliquity and Greenwich mean hour angle.
#include "kavu.h"

#include "angles.h"
#include "constants.h"

namespace {

// Mean obliquity of the ecliptic, arc-seconds, by powers of Julian centuries
// from J2000.  The higher terms are the IAU 1976 ones; the constant term is
// this system's 84381.4119.
constexpr double kObl0 = 84381.4119;  // arcsec
constexpr double kObl1 = -46.815;     // arcsec per century
constexpr double kObl2 = -0.00059;    // arcsec per century^2
constexpr double kObl3 = 0.001813;    // arcsec per century^3

// Coefficients of the rate: 2 * 0.00059 is exact as printed; 3 * 0.001813 is
// formed in double and so lies one unit in the last place below 0.005439.
constexpr double kOblRate2 = 0.00118;      // arcsec per century^2, 2 * |kObl2|
constexpr double kOblRate3 = 3.0 * kObl3;  // arcsec per century^3
static_assert(kOblRate3 == 0.005438999999999999);

constexpr double kArcsecPerDegree = 3600.0;  // arcsec per degree
constexpr double kDegreesPerPi = 180.0;      // degrees per pi radians

// Greenwich mean hour angle (IAU 1982 sidereal time), radians, by powers of
// days from J2000.  These digits are the ones used; converting the published
// coefficients afresh can differ in the last place.
constexpr double kGmhaC0 = 4.894961212823059;          // rad
constexpr double kGmhaC1 = 6.300388098984894;          // rad per day
constexpr double kGmhaC2 = 5.0752099941135916e-15;     // rad per day^2
constexpr double kGmhaC3 = -9.253097568194336e-24;     // rad per day^3
constexpr double kGmhaRate2 = 1.0150419988227183e-14;  // rad per day^2, 2 * kGmhaC2 exactly

}  // namespace

extern "C" {

void obliq(double *eps, double *epsdot, double t) noexcept {
    const double tc = (t - kavu::kJ2000) / kavu::kDaysPerCentury;
    // Arc-seconds to radians: divide by 3600, multiply by pi, divide by 180,
    // in that order, as the stored values depend on it.
    if (eps != nullptr) {
        const double e = ((kObl3 * tc + kObl2) * tc + kObl1) * tc + kObl0;
        *eps = e / kArcsecPerDegree * kavu::kPi / kDegreesPerPi;
    }
    if (epsdot != nullptr) {
        const double r = (kOblRate3 * tc - kOblRate2) * tc + kObl1;
        *epsdot = r / kArcsecPerDegree * kavu::kPi / kDegreesPerPi / kavu::kDaysPerCentury;
    }
}

double gmha(double t) noexcept {
    const double d = t - kavu::kJ2000;
    const double x = ((kGmhaC3 * d + kGmhaC2) * d + kGmhaC1) * d + kGmhaC0;
    return kavu::norm_2pi(x);
}

double gmhadot(double t) noexcept {
    const double d = t - kavu::kJ2000;
    return ((3.0 * d) * kGmhaC3 + kGmhaRate2) * d + kGmhaC1;
}

}  // extern "C"
