// Low-precision solar position and Kepler equation.
#include <cmath>

#include "kavu.h"

#include "angles.h"
#include "constants.h"

namespace {

// Mean elements of Newcomb's solar theory, by powers of Julian centuries
// from 1899 December 31, 12:00.  L is the Earth's heliocentric mean
// longitude (the Sun's geocentric one less 180 degrees).
constexpr double kL0 = 99.69668;     // deg
constexpr double kL1 = 36000.76892;  // deg per century
constexpr double kL2 = 0.0003025;    // deg per century^2
constexpr double kM0 = 358.47583;    // deg, mean anomaly
constexpr double kM1 = 35999.04975;  // deg per century
constexpr double kM2 = -0.00015;     // deg per century^2
constexpr double kM3 = -3.3e-6;      // deg per century^3
constexpr double kE0 = 0.01675104;   // eccentricity
constexpr double kE1 = -4.18e-5;     // per century
constexpr double kE2 = -1.26e-7;     // per century^2

// Arguments of the periodic terms: degrees and degrees per century.
constexpr double kA0 = 153.23, kA1 = 22518.7541;
constexpr double kB0 = 216.57, kB1 = 45037.5082;
constexpr double kG0 = 312.69, kG1 = 32964.3577;
constexpr double kD0 = 350.74, kD1 = 445267.1142, kD2 = -0.00144;
constexpr double kF0 = 231.19, kF1 = 20.2;
constexpr double kH0 = 353.4, kH1 = 65928.7155;

// Periodic terms in longitude, degrees.
constexpr double kLonA = 0.00134, kLonB = 0.00154, kLonG = 0.002;
constexpr double kLonD = 0.00179, kLonF = 0.00178;
// Periodic terms in radius vector, astronomical units.
constexpr double kRadA = 5.43e-6, kRadB = 1.575e-5, kRadG = 1.627e-5;
constexpr double kRadD = 3.076e-5, kRadH = 9.27e-6;

constexpr double kRadiusFactor = 1.0000002;       // au, radius-vector factor (semi-major axis)
constexpr double kMetresPerAu = -149597870660.0;  // m per au, negated: Sun-to-Earth becomes Earth-to-Sun

constexpr double kDegreesPerPi = 180.0;  // degrees per pi radians

constexpr double kFail = KAVU_FAIL_VALUE;  // failure value of eanom
constexpr double kKeplerTol = 1e-12;       // rad, step size counted as converged
constexpr int kKeplerMaxSteps = 100;       // bound on the Newton iteration

const char kNonEllipticMsg[] = "eanom - non-elliptic orbit";
const char kNoConvergeMsg[] = "eanom: eccentric anomaly iteration failed to converge";

// Degrees to radians: multiply by pi, then divide by 180.
double rad(double deg) noexcept { return deg * kavu::kPi / kDegreesPerPi; }

void report(char **msg, const char *text) noexcept {
    if (msg != nullptr) {
        *msg = const_cast<char *>(text);
    }
}

}  // namespace

extern "C" {

int sunpos(double sun[3], char **msg, double t) noexcept {
    const double tc = (t - kavu::kB1900) / kavu::kDaysPerCentury;
    const double l = (kL2 * tc + kL1) * tc + kL0;
    const double m = ((kM3 * tc + kM2) * tc + kM1) * tc + kM0;
    const double e = (kE2 * tc + kE1) * tc + kE0;

    const double perihelion = rad(kavu::norm_360(l - m));
    const double ma = rad(kavu::norm_360(m));

    // eanom's failure value is not a solution for a mean anomaly in
    // [0, 2*pi), so it marks failure unambiguously; msg already holds the
    // reason.
    const double ea = eanom(msg, ma, e);
    if (ea == kFail) {
        return -1;
    }

    // True anomaly from the half-angle formula; doubling keeps v in (-pi, pi).
    const double h = std::atan(std::tan(0.5 * ea) * std::sqrt((e + 1.0) / (1.0 - e)));
    const double v = h + h;
    const double lon = kavu::norm_2pi(perihelion + v);

    const double a = rad(kA1 * tc + kA0);
    const double b = rad(kB1 * tc + kB0);
    const double g = rad(kG1 * tc + kG0);
    const double d = rad((kD2 * tc + kD1) * tc + kD0);
    const double f = rad(kF0 + kF1 * tc);
    const double hh = rad(kH0 + kH1 * tc);

    // The periodic terms are summed in this grouping; the longitude is not
    // normalised again after they are added.
    const double dlon =
        kLonF * std::sin(f) + (kLonA * std::cos(a) + kLonB * std::cos(b) + kLonG * std::cos(g) + kLonD * std::sin(d));
    const double lon2 = lon + rad(dlon);
    const double r = (kRadD * std::cos(d) + kRadG * std::sin(g) + kRadB * std::sin(b) + kRadA * std::sin(a)) +
        kRadH * std::sin(hh) + kRadiusFactor * (1.0 - e * e) / (1.0 + e * std::cos(v));

    // Ecliptic (R cos lon, R sin lon, 0) turned about x by the obliquity.
    double eps;
    obliq(&eps, nullptr, t);
    const double x = r * std::cos(lon2);
    const double y = r * std::sin(lon2);

    sun[0] = x * kMetresPerAu;
    sun[1] = y * std::cos(eps) * kMetresPerAu;
    sun[2] = y * std::sin(eps) * kMetresPerAu;
    return 0;
}

double eanom(char **msg, double mean_anomaly, double eccentricity) noexcept {
    const double mm = mean_anomaly;
    const double e = eccentricity;
    // 0 and 1 pass; a NaN passes too and ends in the convergence failure.
    if (e < 0.0 || e > 1.0) {
        report(msg, kNonEllipticMsg);
        return kFail;
    }

    // Newton steps with the derivative taken at the half-corrected point.
    // Two steps below the tolerance end the loop; one among the hundred is
    // enough to accept the latest iterate.  For e = 1 and M = 0 the first
    // step is 0/0, an IEEE NaN that then fails the convergence test.
    double ea = mm;
    int converged = 0;
    int steps = 0;
    do {
        const double f = (ea - e * std::sin(ea)) - mm;
        const double next = ea - f / (1.0 - e * std::cos(ea - 0.5 * f));
        if (std::fabs(next - ea) < kKeplerTol) {
            ++converged;
        }
        ++steps;
        ea = next;
    } while (converged < 2 && steps < kKeplerMaxSteps);

    if (converged >= 1) {
        return ea;
    }
    report(msg, kNoConvergeMsg);
    return kFail;
}

}  // extern "C"
