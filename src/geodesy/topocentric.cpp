// Topocentric azimuth, elevation and range with partials.
#include <cmath>

#include "constants.h"
#include "geodesy/parts.h"
#include "kavu.h"
#include "reduce.h"

namespace kavu::geodesy {

namespace {

// The sines and cosines of a station's latitude and of its longitude in the
// target's frame, for station_frame and station_trigs alike.
inline void station_trig(const double *station, double gha, double &sp, double &cp, double &sl, double &cl) noexcept {
    const double lat = station[0];
    const double lon = station[1];
    // Station longitude in the frame of pos.
    const double big_lambda = reduce_2pi(gha + lon);
    sp = std::sin(lat);
    cp = std::cos(lat);
    sl = std::sin(big_lambda);
    cl = std::cos(big_lambda);
}

}  // namespace

void station_trigs(const double *station, int m, double gha, double *sp, double *cp, double *sl, double *cl) noexcept {
    for (int i = 0; i < m; ++i) station_trig(station + 3 * i, gha, sp[i], cp[i], sl[i], cl[i]);
}

Station station_frame(const double *station, double gha) noexcept {
    const double ht = station[2];
    double sp, cp, sl, cl;
    station_trig(station, gha, sp, cp, sl, cl);

    // Station position; the polar factor is (N*k)*k with k = b/a.
    const double n = kEarthA / std::sqrt(1.0 - kEarthE2 * (sp * sp));
    Station s;
    s.sx = (ht + n) * cp * cl;
    s.sy = (ht + n) * cp * sl;
    s.sz = (n * kEarthAxisRatio * kEarthAxisRatio + ht) * sp;

    // Rows east, north, up of the local frame.  Every product with it is a
    // full three-term sum, the east row's zero included, so that a
    // non-finite difference reaches every component it touches.
    s.r[0][0] = -sl;
    s.r[0][1] = cl;
    s.r[0][2] = 0.0;
    s.r[1][0] = -sp * cl;
    s.r[1][1] = -sp * sl;
    s.r[1][2] = cp;
    s.r[2][0] = cp * cl;
    s.r[2][1] = cp * sl;
    s.r[2][2] = sp;
    return s;
}

double topocentric_azimuth(double de, double dn) noexcept { return topocentric_azimuth_reduce(std::atan2(de, dn)); }

double topocentric_azimuth_reduce(double a) noexcept { return reduce_2pi(a); }

}  // namespace kavu::geodesy

extern "C" {

void ctotc(const double *pos, const double *station, double *topo, double *partials, double gha) noexcept {
    using namespace kavu::geodesy;
    // Every input is read here, before any output is written, so the
    // outputs may share storage with the inputs.
    const double px = pos[0];
    const double py = pos[1];
    const double pz = pos[2];
    const Station s = station_frame(station, gha);
    const double dx = px - s.sx;
    const double dy = py - s.sy;
    const double dz = pz - s.sz;
    const double(&r)[3][3] = s.r;

    const double de = r[0][0] * dx + r[0][1] * dy + r[0][2] * dz;
    const double dn = r[1][0] * dx + r[1][1] * dy + r[1][2] * dz;
    const double du = r[2][0] * dx + r[2][1] * dy + r[2][2] * dz;

    const double q2 = de * de + dn * dn;
    const double rho2 = du * du + q2;
    const double rho = std::sqrt(rho2);
    const double az = topocentric_azimuth(de, dn);
    const double el = std::asin(du / rho);

    topo[0] = az;
    topo[1] = el;
    topo[2] = rho;
    if (partials == nullptr) return;

    // Derivatives with respect to (de, dn, du), then through R to (x, y, z).
    const double q = std::sqrt(q2);
    const double l[3][3] = {
        {dn / q2, -de / q2, 0.0},
        {-du * de / (rho2 * q), -du * dn / (rho2 * q), q / rho2},
        {de / rho, dn / rho, du / rho},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            partials[3 * i + j] = l[i][0] * r[0][j] + l[i][1] * r[1][j] + l[i][2] * r[2][j];
        }
    }
}

}  // extern "C"
