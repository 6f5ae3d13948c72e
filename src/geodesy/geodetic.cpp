// Cartesian to geodetic coordinates with partials.
#include <cmath>

#include "constants.h"
#include "geodesy/parts.h"
#include "kavu.h"
#include "reduce.h"

namespace kavu::geodesy {

double geodetic_longitude(double y, double x, double gha) noexcept {
    return geodetic_longitude_reduce(std::atan2(y, x) - gha);
}

double geodetic_longitude_reduce(double d) noexcept { return reduce_pi(d); }

}  // namespace kavu::geodesy

extern "C" {

void ctogd(const double *pos, double *geod, double *partials, double gha) noexcept {
    using namespace kavu;
    using namespace kavu::geodesy;
    const double x = pos[0];
    const double y = pos[1];
    const double z = pos[2];
    const double p2 = x * x + y * y;

    // delta is the z coordinate where the ellipsoid normal through the
    // position meets the polar axis; at the solution it is -e^2*N*sin(lat).
    double delta = -kEarthE2 * z;
    double s;  // sin(lat)
    double r;  // N + h
    double w;  // 1 - e^2 sin^2(lat)
    double n;  // prime-vertical radius of curvature
    int pass = 1;
    for (;;) {
        const double zeta = z - delta;
        r = std::sqrt(zeta * zeta + p2);
        s = zeta / r;
        // The square is formed first and then scaled by e^2, here and in
        // the topocentric station radius alike.
        w = 1.0 - kEarthE2 * (s * s);
        n = kEarthA / std::sqrt(w);
        const double next = -n * kEarthE2 * s;
        // Negated so that a NaN on either side also ends the loop.
        if (!(std::fabs(next - delta) > kCtogdTolerance * std::fabs(next)) || pass == kCtogdMaxPasses) break;
        delta = next;
        ++pass;
    }

    const double h = r - n;
    geod[0] = std::asin(s);
    geod[1] = geodetic_longitude(y, x, gha);
    geod[2] = h;
    if (partials == nullptr) return;

    const double p = std::sqrt(p2);
    const double mh = n * kEarthOneMinusE2 / w + h;  // meridian radius + height
    const double t = -s / (p * mh);
    partials[0] = x * t;
    partials[1] = y * t;
    partials[2] = p / (mh * r);
    partials[3] = -y / p2;
    partials[4] = x / p2;
    partials[5] = 0.0;
    // The position over N + h: the z element is z/(N + h), not sin(lat).
    partials[6] = x / r;
    partials[7] = y / r;
    partials[8] = z / r;
}

}  // extern "C"
