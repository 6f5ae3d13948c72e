// Line-of-sight intersection with the Earth ellipsoid.
#include <cmath>

#include "constants.h"
#include "geodesy/parts.h"
#include "kavu.h"

namespace kavu::geodesy {

namespace {

// Below this distance (m) from the equatorial plane or the polar axis the
// nadir is taken as -p, which is the ellipsoid normal there.
constexpr double kNadirThreshold = 1e-10;

}  // namespace

Sensor sensor_frame(const double *state, const double *attitude) noexcept {
    Sensor s;
    const double px = state[0];
    const double py = state[1];
    const double pz = state[2];
    const double wx = state[3];
    const double wy = state[4];
    const double wz = state[5];
    s.px = px;
    s.py = py;
    s.pz = pz;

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
        const double phi =
            phic + (std::sin(2.0 * phic) * k * 0.5 * kEarthE2) * (1.0 + kEarthE2 * (k + (0.5 - 2.0 * k) * (sc * sc)));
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
    s.x[0] = yy * zz - yz * zy;
    s.x[1] = yz * zx - yx * zz;
    s.x[2] = yx * zy - yy * zx;
    s.y[0] = yx;
    s.y[1] = yy;
    s.y[2] = yz;
    s.z[0] = zx;
    s.z[1] = zy;
    s.z[2] = zz;

    // Ry(pitch) * Rx(roll) * Rz(yaw), to be applied to the look vector.  The
    // middle row's last element is kept as +sin(roll) and subtracted, as the
    // rotation is written out: adding the product of -sin(roll) would give
    // the same numbers but could propagate another NaN.
    const double cth = std::cos(attitude[0]);
    const double sth = std::sin(attitude[0]);
    const double ca = std::cos(attitude[1]);
    const double sa = std::sin(attitude[1]);
    const double cps = std::cos(attitude[2]);
    const double sps = std::sin(attitude[2]);
    s.att[0][0] = cps * cth + sps * sth * sa;
    s.att[0][1] = cps * sth * sa - sps * cth;
    s.att[0][2] = sth * ca;
    s.att[1][0] = sps * ca;
    s.att[1][1] = cps * ca;
    s.att[1][2] = sa;
    s.att[2][0] = sps * sa * cth - cps * sth;
    s.att[2][1] = cps * sa * cth + sps * sth;
    s.att[2][2] = cth * ca;

    s.a2pz = kEarthA2 * pz;
    s.qc = kEarthB2 * (px * px + py * py) + kEarthA2 * (pz * pz - kEarthB2);
    return s;
}

LookTrig look_trig(const double *look) noexcept {
    return {std::cos(look[0]), std::sin(look[0]), std::cos(look[1]), std::sin(look[1])};
}

void look_trigs(const double *look, int m, double *ct, double *st, double *cs, double *ss) noexcept {
    for (int l = 0; l < m; ++l) {
        const LookTrig k = look_trig(look + 2 * l);
        ct[l] = k.ct;
        st[l] = k.st;
        cs[l] = k.cs;
        ss[l] = k.ss;
    }
}

}  // namespace kavu::geodesy

extern "C" {

int locate(const double *state, const double *attitude, const double *look, double *ground) noexcept {
    using namespace kavu;
    using namespace kavu::geodesy;
    const Sensor s = sensor_frame(state, attitude);

    // Boresight (0, 0, 1) turned by Ry(tilt) * Rx(scan).
    const LookTrig k = look_trig(look);
    const double lx = k.st * k.cs;
    const double ly = -k.ss;
    const double lz = k.ct * k.cs;

    // The attitude applied to the look vector.
    const double ox = s.att[0][0] * lx + s.att[0][1] * ly + s.att[0][2] * lz;
    const double oy = s.att[1][0] * lx + s.att[1][1] * ly - s.att[1][2] * lz;
    const double oz = s.att[2][0] * lx + s.att[2][1] * ly + s.att[2][2] * lz;

    // Line of sight in the Earth-centred frame, a unit vector.
    const double dx = ox * s.x[0] + oy * s.y[0] + oz * s.z[0];
    const double dy = ox * s.x[1] + oy * s.y[1] + oz * s.z[1];
    const double dz = ox * s.x[2] + oy * s.y[2] + oz * s.z[2];

    // p + t*d on b^2 (x^2 + y^2) + a^2 z^2 = a^2 b^2; the nearer root.
    const double qa = kEarthB2 * (dx * dx + dy * dy) + kEarthA2 * (dz * dz);
    const double qb = kEarthB2 * (s.px * dx + s.py * dy) + s.a2pz * dz;
    const double disc = qb * qb - qa * s.qc;
    if (disc < 0.0) return KAVU_LOCATE_MISS;
    const double t = -(qb + std::sqrt(disc)) / qa;
    if (t < 0.0) return KAVU_LOCATE_BEHIND;
    ground[0] = s.px + t * dx;
    ground[1] = s.py + t * dy;
    ground[2] = s.pz + t * dz;
    return KAVU_LOCATE_HIT;
}

}  // extern "C"
