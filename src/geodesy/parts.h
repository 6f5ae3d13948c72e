// Pieces of the geometry functions that the scalar forms and the array forms
// share, so that both compute them with the same expressions in the same
// order.  They are compiled for the baseline instruction set only (see
// array_kernels.h for why the vector units never define inline code).
#pragma once

namespace kavu::geodesy {

// ctogd's iteration ends when two successive z intercepts agree to this
// relative amount, or after this many passes.  Points from 5 km below the
// surface to 40,000 km above settle in at most seven passes.  Deep inside
// the Earth, about e^2*a from the polar axis, the fixed point is nearly
// neutral and the count grows without bound; the cap ends those calls with
// the last pass's values.
constexpr double kCtogdTolerance = 1e-14;
constexpr int kCtogdMaxPasses = 1000;

// ctogd's longitude: the direction of (x, y) less gha, into [-pi, pi).
double geodetic_longitude(double y, double x, double gha) noexcept;
// Its last step: reduce_pi (reduce.h) of atan2(y, x) - gha.
double geodetic_longitude_reduce(double d) noexcept;

// ctotc's station placed into the target's frame: its position and the rows
// east, north, up of its local frame.
struct Station {
    double sx, sy, sz;
    double r[3][3];
};
Station station_frame(const double *station, double gha) noexcept;
// The trigonometry of station_frame for m stations (3m doubles): the sine
// and cosine of each latitude (sp, cp) and of each longitude in the
// target's frame (sl, cl), computed as station_frame computes them.
void station_trigs(const double *station, int m, double gha, double *sp, double *cp, double *sl, double *cl) noexcept;

// ctotc's azimuth of the east and north components, into [0, 2*pi).
double topocentric_azimuth(double de, double dn) noexcept;
// Its last step: reduce_2pi (reduce.h) of atan2(de, dn).
double topocentric_azimuth_reduce(double a) noexcept;

// locate's sensor: its position, the orbital frame (unit vectors x forward,
// y, z down the geodetic nadir, in Earth-centred components), the attitude
// rotation Ry(pitch) Rx(roll) Rz(yaw) row by row, and the two terms of the
// intersection quadratic that depend on the sensor alone.  att[1][2] holds
// +sin(roll): the middle row is applied as a10*lx + a11*ly - a12*lz.
struct Sensor {
    double px, py, pz;
    double x[3], y[3], z[3];
    double att[3][3];
    double a2pz;  // a^2 * pz, the first factor of qb's z term
    double qc;    // b^2 (px^2 + py^2) + a^2 (pz^2 - b^2)
};
Sensor sensor_frame(const double *state, const double *attitude) noexcept;

// The cosine and sine of locate's tilt (ct, st) and scan (cs, ss).
struct LookTrig {
    double ct, st, cs, ss;
};
LookTrig look_trig(const double *look) noexcept;

// look_trig of m look directions (2m doubles), into four arrays of m.
void look_trigs(const double *look, int m, double *ct, double *st, double *cs, double *ss) noexcept;

}  // namespace kavu::geodesy
