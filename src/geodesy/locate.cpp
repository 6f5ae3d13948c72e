// Line-of-sight intersection with the Earth ellipsoid.
#include <cmath>

#include "constants.h"
#include "kavu.h"

namespace {

// Below this distance (m) from the equatorial plane or the polar axis the
// nadir is taken as -p, which is the ellipsoid normal there.
constexpr double kNadirThreshold = 1e-10;

}  // namespace

extern "C" {

int locate(const double *state, const double *attitude, const double *look,
           double *ground) noexcept {
    using namespace kavu;
    const double px = state[0];
    const double py = state[1];
    const double pz = state[2];
    const double wx = state[3];
    const double wy = state[4];
    const double wz = state[5];

    // Downward ellipsoid normal through the sensor, its horizontal part that
    // of -p; the geodetic latitude comes from a series in the geocentric one.
    const double rho = std::sqrt(px * px + py * py);
    double nx = -px;
    double ny = -py;
    double nz = -pz;
    if (std::fabs(pz) > kNadirThreshold && rho > kNadirThreshold) {
        const double r = std::sqrt(px * px + py * py + pz * pz);
        const double phic = std::atan2(pz, rho);
        const double k = kEarthA / r;
        const double sc = std::sin(phic);
        const double phi = phic + (std::sin(2.0 * phic) * k * 0.5 * kEarthE2) *
                                      (1.0 + kEarthE2 * (k + (0.5 - 2.0 * k) * (sc * sc)));
        nz = -rho * std::tan(phi);
    }

    // Orbital frame: z down the nadir, y along z x velocity, x = y x z forward.
    const double nn = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double zx = nx / nn;
    const double zy = ny / nn;
    const double zz = nz / nn;
    const double cx = zy * wz - zz * wy;
    const double cy = zz * wx - zx * wz;
    const double cz = zx * wy - zy * wx;
    const double cn = std::sqrt(cx * cx + cy * cy + cz * cz);
    const double yx = cx / cn;
    const double yy = cy / cn;
    const double yz = cz / cn;
    const double xx = yy * zz - yz * zy;
    const double xy = yz * zx - yx * zz;
    const double xz = yx * zy - yy * zx;

    // Boresight (0, 0, 1) turned by Ry(tilt) * Rx(scan).
    const double ct = std::cos(look[0]);
    const double st = std::sin(look[0]);
    const double cs = std::cos(look[1]);
    const double ss = std::sin(look[1]);
    const double lx = st * cs;
    const double ly = -ss;
    const double lz = ct * cs;

    // Ry(pitch) * Rx(roll) * Rz(yaw) applied to the look vector.
    const double cth = std::cos(attitude[0]);
    const double sth = std::sin(attitude[0]);
    const double ca = std::cos(attitude[1]);
    const double sa = std::sin(attitude[1]);
    const double cps = std::cos(attitude[2]);
    const double sps = std::sin(attitude[2]);
    const double ox = (cps * cth + sps * sth * sa) * lx + (cps * sth * sa - sps * cth) * ly +
                      (sth * ca) * lz;
    const double oy = (sps * ca) * lx + (cps * ca) * ly - sa * lz;
    const double oz = (sps * sa * cth - cps * sth) * lx + (cps * sa * cth + sps * sth) * ly +
                      (cth * ca) * lz;

    // Line of sight in the Earth-centred frame, a unit vector.
    const double dx = ox * xx + oy * yx + oz * zx;
    const double dy = ox * xy + oy * yy + oz * zy;
    const double dz = ox * xz + oy * yz + oz * zz;

    // p + t*d on b^2 (x^2 + y^2) + a^2 z^2 = a^2 b^2; the nearer root.
    const double qa = kEarthB2 * (dx * dx + dy * dy) + kEarthA2 * (dz * dz);
    const double qb = kEarthB2 * (px * dx + py * dy) + kEarthA2 * pz * dz;
    const double qc = kEarthB2 * (px * px + py * py) + kEarthA2 * (pz * pz - kEarthB2);
    const double disc = qb * qb - qa * qc;
    if (disc < 0.0) return 1;
    const double t = -(qb + std::sqrt(disc)) / qa;
    if (t < 0.0) return 2;
    ground[0] = px + t * dx;
    ground[1] = py + t * dy;
    ground[2] = pz + t * dz;
    return 0;
}

}  // extern "C"
