// A synthetic Level-1A granule: a scene of sea, land and cloud fixed to the
// ground, seen from a circular sun-synchronous orbit, turned into counts
// with the inverse of the calibration of each detector element.
#include "synth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "band_table.h"
#include "caltable_writer.h"
#include "fault.h"
#include "files.h"
#include "kavu.h"
#include "process.h"
#include "text.h"

namespace kavu::l1b {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfScan = 0.9;  // rad, either side of nadir

// ---- The orbit ---------------------------------------------------------------

// A circular sun-synchronous orbit 705 km up, descending node at 10:30 mean
// local time, propagated analytically in the mean-of-date celestial frame.
struct Orbit {
    double radius = KAVU_EARTH_A + 705000.0;  // m
    double rate = 0.0;                        // rad/s, mean motion
    double inclination = 98.2 * kPi / 180.0;
    double node = 0.0;  // right ascension of the ascending node, rad
    double u0 = 0.0;    // argument of latitude at the granule start, rad

    Orbit(double sun_ra, int lines) {
        constexpr double kGM = 3.986004418e14;  // m^3/s^2
        rate = std::sqrt(kGM / (radius * radius * radius));
        // Descending node 1.5 h of hour angle before the Sun: RA(sun) - 22.5
        // degrees; the ascending node lies opposite.
        double n = sun_ra - 22.5 * kPi / 180.0 + kPi;
        node = std::fmod(std::fmod(n, kTwoPi) + kTwoPi, kTwoPi);
        // The granule centre on the descending pass near 40 degrees north.
        u0 = 140.0 * kPi / 180.0 - 0.5 * rate * (lines - 1) * (kLineMs / 1000.0);
    }

    // Celestial position and velocity seconds after the start.
    void celestial(double t, double pos[3], double vel[3]) const {
        double u = u0 + rate * t;
        double cu = std::cos(u), su = std::sin(u), cn = std::cos(node), sn = std::sin(node);
        double ci = std::cos(inclination), si = std::sin(inclination);
        pos[0] = radius * (cn * cu - sn * su * ci);
        pos[1] = radius * (sn * cu + cn * su * ci);
        pos[2] = radius * (su * si);
        double v = radius * rate;
        vel[0] = v * (-cn * su - sn * cu * ci);
        vel[1] = v * (-sn * su + cn * cu * ci);
        vel[2] = v * (cu * si);
    }
};

// Celestial to Earth-fixed: a turn about z by the hour angle, and the
// velocity less the Earth's rotation.
void to_earth_fixed(const double pos[3], const double vel[3], double gha, double omega, double *p, double *v) {
    double c = std::cos(gha), s = std::sin(gha);
    p[0] = c * pos[0] + s * pos[1];
    p[1] = -s * pos[0] + c * pos[1];
    p[2] = pos[2];
    v[0] = c * vel[0] + s * vel[1] + omega * p[1];
    v[1] = -s * vel[0] + c * vel[1] - omega * p[0];
    v[2] = vel[2];
}

// ---- The scene -------------------------------------------------------------

double hash01(int x, int y, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + seed * 2147483647u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return (h & 0xffffff) / 16777216.0;
}

double value_noise(double x, double y, uint32_t seed) {
    double fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    double tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    double a = hash01(ix, iy, seed), b = hash01(ix + 1, iy, seed);
    double c = hash01(ix, iy + 1, seed), d = hash01(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

double fbm(double x, double y, uint32_t seed, int octaves) {
    double sum = 0.0, amp = 0.5, norm = 0.0;
    for (int k = 0; k < octaves; ++k) {
        sum += amp * value_noise(x, y, seed + 17 * static_cast<uint32_t>(k));
        norm += amp;
        x *= 2.03;
        y *= 2.03;
        amp *= 0.5;
    }
    return sum / norm;
}

double smoothstep(double a, double b, double x) {
    double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Top-of-atmosphere reflectance in the eight bands at a geodetic position
// (radians).
void reflectance(double lat, double lon, double out[kBands]) {
    static const double water[kBands] = {0.115, 0.100, 0.078, 0.062, 0.046, 0.024, 0.017, 0.014};
    static const double veg[kBands] = {0.090, 0.085, 0.080, 0.082, 0.100, 0.070, 0.300, 0.330};
    static const double soil[kBands] = {0.110, 0.115, 0.130, 0.145, 0.180, 0.230, 0.270, 0.290};
    static const double cloud[kBands] = {0.780, 0.775, 0.770, 0.768, 0.765, 0.760, 0.755, 0.750};
    double x = lon * 180.0 / kPi * std::cos(lat), y = lat * 180.0 / kPi;
    double land = fbm(x / 3.0, y / 3.0, 11, 6);
    double is_land = smoothstep(0.50, 0.515, land);
    double dry = smoothstep(0.35, 0.75, fbm(x * 0.9, y * 0.9, 29, 4));
    double cover = smoothstep(0.58, 0.74, fbm(x * 0.8 + 40.0, y * 0.8, 53, 7));
    for (int b = 0; b < kBands; ++b) {
        double surface = water[b] + is_land * ((veg[b] + (soil[b] - veg[b]) * dry) - water[b]);
        out[b] = surface + cover * (cloud[b] - surface);
    }
}

uint32_t mix_seed(uint64_t seed) {
    uint64_t z = seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

struct Session {
    kavu_cal_session *s = kavu_cal_session_new();
    ~Session() { kavu_cal_session_free(s); }
};

// Runs line(i) for i in [begin, end), the lines spread over every core.
template <typename Line>
void on_every_core(int begin, int end, const Line &line) {
    std::atomic<int> next{begin};
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < end;) line(i);
    };
    const int threads = static_cast<int>(std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()),
                                                            static_cast<unsigned>(std::max(end - begin, 1))));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto &th : pool) th.join();
}

}  // namespace

Synthesis::Synthesis(const DayTime &start, int lines, int pixels, uint64_t seed, const std::string &work_path)
    : seed_(mix_seed(seed)) {
    Granule &g = g_;
    g.resize(lines, pixels, false);
    g.title = "synthetic KAVU Level-1A granule";
    g.instrument = "KAVU";
    g.source = strprintf("kavu_l1a_synth, seed %llu", static_cast<unsigned long long>(seed));
    g.start = start;
    g.spix = 1;
    std::copy(band_table::kCentre, band_table::kCentre + kBands, g.wavelength.begin());
    std::copy(band_table::kWidth, band_table::kWidth + kBands, g.band_width.begin());
    std::copy(band_table::kIrradiance, band_table::kIrradiance + kBands, g.band_irradiance.begin());
    const uint32_t s32 = seed_;
    const double phase[3] = {kTwoPi * hash01(1, 0, s32), kTwoPi * hash01(2, 0, s32), kTwoPi * hash01(3, 0, s32)};

    const long long start_day = day_number(start.year, start.day);
    for (int i = 0; i < lines; ++i) {
        long long ms = start.msec + static_cast<long long>(i) * kLineMs;
        DayTime t = from_day_number(start_day + ms / kMsPerDay, static_cast<int32_t>(ms % kMsPerDay));
        g.year[i] = static_cast<int16_t>(t.year);
        g.day[i] = static_cast<int16_t>(t.day);
        g.msec[i] = t.msec;
        g.detector[i] = static_cast<int16_t>(i % kDetectors);
        g.temperature[i] = static_cast<int16_t>(24 + (3 * static_cast<long long>(i)) / lines);
        g.tilt[i] = 0.0;
        // Attitude jitter of about 0.1 mrad, a few cycles per granule.
        for (int k = 0; k < 3; ++k)
            g.attitude[static_cast<size_t>(i) * 3 + k] =
                1e-4 * std::sin(kTwoPi * i / (331.0 + 97.0 * k) + phase[k]);
    }
    for (int j = 0; j < pixels; ++j) g.scan_angle[j] = -kHalfScan + 2.0 * kHalfScan * (j + 0.5) / pixels;

    // The orbit through the granule start's Sun.
    const double rjd0 = line_rjd(start);
    double sun0[3] = {1, 0, 0};
    sunpos(sun0, nullptr, tconv("utc:tdt", nullptr, rjd0));
    const Orbit orbit(std::atan2(sun0[1], sun0[0]), lines);

    // The sample calibration, through the library: a probe line at the
    // clamp gives each line's band gains (out = 1023 G), and the entry's
    // dark levels come with its parameter set.  The table is needed only
    // here: the counts are made from what this reads.
    {
        PendingFile cal(work_path, KAVU_L1B_BAD_OUTPUT);
        std::string error;
        if (!caltable::write_caltable(cal.temp_path(), caltable::sample_entries(), &error))
            throw Fault(KAVU_L1B_BAD_OUTPUT, work_path,
                        "cannot write the sample calibration: " + error + output::full_disk_note(work_path));
        const int16_t eday = granule_end_day(g);
        const LineCalArgs first = line_cal_args(g, 0, eday);
        dcs_.assign(static_cast<size_t>(kBands) * kDetectors, 0.0f);
        std::vector<float> slopes(dcs_.size()), scan_mod(kScanPositions);
        {
            int16_t cy, cd;
            int32_t cm;
            float eoffset, egain[kBands], tempcorr[kBands], mirror[kBands], tc[kBands], tl[kBands], tq[kBands];
            int32_t rc = get_cal_kavu(cal.temp_path().c_str(), first.syear, first.sday, first.eday, first.msec, &cy,
                                      &cd, &cm, &eoffset, egain, tempcorr, mirror, tc, tl, tq, slopes.data(),
                                      dcs_.data(), scan_mod.data());
            if (rc == KAVU_CAL_NO_ENTRY)
                throw Fault(KAVU_L1B_BAD_ARGS, iso_text(start), "no entry of the sample calibration covers the start");
            if (rc != 0) throw Fault(KAVU_L1B_BAD_OUTPUT, work_path, "the sample calibration cannot be read");
        }
        Session session;
        if (!session.s) throw Fault(KAVU_L1B_NO_MEMORY, work_path, "no memory for a calibration session");
        gains_.assign(static_cast<size_t>(lines) * kBands, 0.0);
        int16_t probe[kBands];
        float out[kBands];
        std::fill(probe, probe + kBands, kCountMax);
        for (int i = 0; i < lines; ++i) {
            LineCalArgs a = line_cal_args(g, i, eday);
            int32_t rc = kavu_cal_session_calibrate(session.s, cal.temp_path().c_str(), a.syear, a.sday, a.smsec,
                                                    a.eday, a.msec, 0, 1, 1, a.det, 0, 0, a.temp, probe, out);
            if (rc != 0) throw Fault(KAVU_L1B_BAD_OUTPUT, work_path, "the sample calibration cannot be applied");
            for (int b = 0; b < kBands; ++b) gains_[static_cast<size_t>(i) * kBands + b] = out[b] / 1023.0;
        }
    }
    for (int b = 0; b < kBands; ++b) {
        mean_gain_[b] = 0.0;
        for (int i = 0; i < lines; ++i) mean_gain_[b] += gains_[static_cast<size_t>(i) * kBands + b];
        mean_gain_[b] /= lines;
    }

    // The spacecraft along the orbit, Earth-fixed, line by line on every
    // core.
    on_every_core(0, lines, [&](int i) {
        const DayTime t{g.year[i], g.day[i], g.msec[i]};
        const double ut1 = tconv("utc:ut1", nullptr, line_rjd(t));
        double pos[3], vel[3];
        orbit.celestial(i * (kLineMs / 1000.0), pos, vel);
        to_earth_fixed(pos, vel, gmha(ut1), gmhadot(ut1) / 86400.0, &g.position[static_cast<size_t>(i) * 3],
                       &g.velocity[static_cast<size_t>(i) * 3]);
    });
}

void Synthesis::counts(int first, int n, int16_t *out) const {
    const Granule &g = g_;
    const int pixels = g.pixels;
    const uint32_t s32 = seed_;
    on_every_core(first, first + n, [&](int i) {
        thread_local std::vector<double> rho;
        rho.resize(static_cast<size_t>(pixels) * kBands);
        const DayTime t{g.year[i], g.day[i], g.msec[i]};
        const double rjd = line_rjd(t);
        const double ut1 = tconv("utc:ut1", nullptr, rjd);
        const double gha = gmha(ut1);
        double sun[3] = {0, 0, 0};
        sunpos(sun, nullptr, tconv("utc:tdt", nullptr, rjd));
        const double *p = &g.position[static_cast<size_t>(i) * 3], *v = &g.velocity[static_cast<size_t>(i) * 3];
        double state[6] = {p[0], p[1], p[2], v[0], v[1], v[2]};
        const double *att = &g.attitude[static_cast<size_t>(i) * 3];
        for (int j = 0; j < pixels; ++j) {
            double *r = rho.data() + static_cast<size_t>(j) * kBands;
            const double look[2] = {g.tilt[i], g.scan_angle[j]};
            double ground[3], geod[3], topo[3];
            if (locate(state, att, look, ground) != KAVU_LOCATE_HIT || !std::isfinite(ground[0])) {
                std::fill(r, r + kBands, 0.0);
                continue;
            }
            ctogd(ground, geod, nullptr, 0.0);
            ctotc(sun, geod, topo, nullptr, gha);
            reflectance(geod[0], geod[1], r);
            const double cos_sza = std::max(std::sin(topo[1]), 0.0);
            for (int b = 0; b < kBands; ++b) r[b] *= cos_sza;
        }
        const int e = kDetectors - 1 - g.detector[i];
        int16_t *line = out + static_cast<size_t>(i - first) * kBands * static_cast<size_t>(pixels);
        for (int b = 0; b < kBands; ++b) {
            const double gain = gains_[static_cast<size_t>(i) * kBands + b];
            const double dc = dcs_[static_cast<size_t>(b) * kDetectors + e];
            for (int j = 0; j < pixels; ++j) {
                const double signal = rho[static_cast<size_t>(j) * kBands + b] * 1150.0;
                // Detector counts: the signal through this element's gain,
                // plus its dark count and a count of noise.
                double c = dc + (gain > 0.0 ? signal * mean_gain_[b] / gain : signal);
                c += (hash01(i, j * 8 + b, s32) - 0.5) * 2.0;
                line[static_cast<size_t>(b) * pixels + j] =
                    static_cast<int16_t>(std::clamp(std::lround(c), 0L, static_cast<long>(kCountMax)));
            }
        }
    });
}

Granule synth_granule(const DayTime &start, int lines, int pixels, uint64_t seed, const std::string &work_path) {
    const Synthesis s(start, lines, pixels, seed, work_path);
    Granule g = s.granule();
    g.counts.resize(static_cast<size_t>(lines) * kBands * static_cast<size_t>(pixels));
    s.counts(0, lines, g.counts.data());
    return g;
}

}  // namespace kavu::l1b
