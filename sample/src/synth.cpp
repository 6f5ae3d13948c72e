// A synthetic Level-1A granule: a scene of sea, land and cloud fixed to the
// ground, defined as top-of-atmosphere reflectance, seen from one circular
// sun-synchronous orbit, turned into radiance with the bands' solar
// irradiance, the solar zenith angle and the Sun's distance, and into counts
// with the inverse of the calibration of each detector element.
#include "synth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "band_table.h"
#include "caltable_writer.h"
#include "kavu.h"

namespace kavu::sample {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfScan =
    1.02;  // rad, either side of nadir: a swath of 2800 km, so a day of orbits covers the equator

// ---- The orbit ---------------------------------------------------------------

// The orbit's epoch, 2021-06-21T10:00:00 UTC: one orbit for all times, so
// that granules of consecutive times continue one another.
constexpr DayTime kEpoch{2021, 172, 36000000};
// Lines of the demo granule, which starting at the epoch is centred on the
// descending pass near 40 degrees north.
constexpr int kEpochGranuleLines = 960;

// A circular sun-synchronous orbit 705 km up, descending node at 10:30 mean
// local time, propagated analytically in the mean-of-date celestial frame:
// the argument of latitude advances at the mean motion, and the node
// follows the mean Sun once round a tropical year.
struct Orbit {
    double radius = KAVU_EARTH_A + 705000.0;           // m
    double rate = 0.0;                                 // rad/s, mean motion
    double node_rate = kTwoPi / (365.2422 * 86400.0);  // rad/s
    double inclination = 98.2 * kPi / 180.0;
    double node0 = 0.0;  // right ascension of the ascending node at the epoch, rad
    double u0 = 0.0;     // argument of latitude at the epoch, rad

    Orbit() {
        constexpr double kGM = 3.986004418e14;  // m^3/s^2
        rate = std::sqrt(kGM / (radius * radius * radius));
        // Descending node 1.5 h of hour angle before the Sun at the epoch:
        // RA(sun) - 22.5 degrees; the ascending node lies opposite.
        double sun[3] = {1, 0, 0};
        sunpos(sun, nullptr, tconv("utc:tdt", nullptr, kavu_yday_to_rjd(kEpoch.year, kEpoch.day, kEpoch.msec)));
        double n = std::atan2(sun[1], sun[0]) - 22.5 * kPi / 180.0 + kPi;
        node0 = std::fmod(std::fmod(n, kTwoPi) + kTwoPi, kTwoPi);
        u0 = 140.0 * kPi / 180.0 - 0.5 * rate * (kEpochGranuleLines - 1) * (kLineMs / 1000.0);
    }

    // Celestial position and velocity t seconds after the epoch (t from whole
    // milliseconds, so that a line gets the same state in every granule that
    // holds it).
    void celestial(double t, double pos[3], double vel[3]) const {
        double u = u0 + rate * t, node = node0 + node_rate * t;
        double cu = std::cos(u), su = std::sin(u), cn = std::cos(node), sn = std::sin(node);
        double ci = std::cos(inclination), si = std::sin(inclination);
        pos[0] = radius * (cn * cu - sn * su * ci);
        pos[1] = radius * (sn * cu + cn * su * ci);
        pos[2] = radius * (su * si);
        double v = radius * rate;
        // The motion along the orbit, and the node's turn about z.
        vel[0] = v * (-cn * su - sn * cu * ci) - node_rate * pos[1];
        vel[1] = v * (-sn * su + cn * cu * ci) + node_rate * pos[0];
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

Synthesis::Synthesis(const DayTime &start, int lines, int pixels, uint64_t seed) : seed_(mix_seed(seed)) {
    Granule &g = g_;
    g.resize(lines, pixels, false);
    g.title = "synthetic KAVU Level-1A granule";
    g.instrument = "KAVU";
    g.source = "kavu_l1a_synth, seed " + std::to_string(seed);
    g.start = start;
    g.spix = 1;
    std::copy(band_table::kCentre, band_table::kCentre + kBands, g.wavelength.begin());
    std::copy(band_table::kWidth, band_table::kWidth + kBands, g.band_width.begin());
    std::copy(band_table::kIrradiance, band_table::kIrradiance + kBands, g.band_irradiance.begin());
    const uint32_t s32 = seed_;
    const double phase[3] = {kTwoPi * hash01(1, 0, s32), kTwoPi * hash01(2, 0, s32), kTwoPi * hash01(3, 0, s32)};

    const long long start_day = day_number(start.year, start.day);
    // Every line's time must be one a granule holds (years 1-9999): a start
    // late on 9999-12-31 leaves room for fewer lines.
    {
        const long long last_ms = start.msec + static_cast<long long>(lines - 1) * kLineMs;
        const DayTime last =
            from_day_number(start_day + last_ms / kMsPerDay, static_cast<int32_t>(last_ms % kMsPerDay));
        if (last.year > 9999) {
            int month = 0, mday = 0;
            getCalDay(last.year, last.day, &month, &mday);
            char end[48];
            std::snprintf(end, sizeof end, "%d-%02d-%02dT%02d:%02d:%02d.%03dZ", last.year, month, mday,
                          last.msec / 3600000, last.msec / 60000 % 60, last.msec / 1000 % 60, last.msec % 1000);
            throw SynthError(KAVU_L1B_BAD_ARGS,
                             std::to_string(lines) + " scan lines from this start end at " + end +
                                 ", after 9999-12-31T23:59:59.999, the last time of a granule");
        }
    }
    for (int i = 0; i < lines; ++i) {
        long long ms = start.msec + static_cast<long long>(i) * kLineMs;
        DayTime t = from_day_number(start_day + ms / kMsPerDay, static_cast<int32_t>(ms % kMsPerDay));
        g.year[i] = static_cast<int16_t>(t.year);
        g.day[i] = static_cast<int16_t>(t.day);
        g.msec[i] = t.msec;
        g.detector[i] = static_cast<int16_t>(i % kDetectors);
        g.temperature[i] = static_cast<int16_t>(24 + (3 * static_cast<long long>(i)) / lines);
        g.tilt[i] = 0.0;
        // Attitude jitter of about 0.1 mrad, a few cycles per granule, in
        // time since the epoch: it runs on from one granule to the next.
        const double since = static_cast<double>(ms_between(kEpoch, t)) / 1000.0;
        for (int k = 0; k < 3; ++k)
            g.attitude[static_cast<size_t>(i) * 3 + k] =
                1e-4 * std::sin(kTwoPi * since / ((331.0 + 97.0 * k) * (kLineMs / 1000.0)) + phase[k]);
    }
    for (int j = 0; j < pixels; ++j) g.scan_angle[j] = -kHalfScan + 2.0 * kHalfScan * (j + 0.5) / pixels;

    const Orbit orbit;

    // The sample calibration, from the calibration model: each line's band
    // gains are what the library makes of a probe count at the clamp (out =
    // 1023 G), and the dark levels are those of the start's entry.  As the
    // library's calibration of the granule does, the entry is chosen for
    // each date's first line (a line carries its own date, and the end day
    // is the latest line's) and kept for that date's other lines.
    const std::vector<caltable::Entry> entries = caltable::sample_entries();
    int16_t eday = static_cast<int16_t>(start.day);
    long long latest = -1;
    for (int i = 0; i < lines; ++i) {
        const long long after = ms_between(start, DayTime{g.year[i], g.day[i], g.msec[i]});
        if (after > latest) {
            latest = after;
            eday = g.day[i];
        }
    }
    std::vector<double> &gains = gains_;
    std::vector<float> &dcs = dcs_;
    gains.assign(static_cast<size_t>(lines) * kBands, 0.0);
    dcs.assign(static_cast<size_t>(kBands) * kDetectors, 0.0f);
    {
        int index = -1, year = 0, day = 0;
        for (int i = 0; i < lines; ++i) {
            if (i == 0 || g.year[i] != year || g.day[i] != day) {
                year = g.year[i];
                day = g.day[i];
                index = caltable::select_entry(entries, g.year[i], g.day[i], eday, g.msec[i]);
                if (index < 0 && i == 0)
                    throw SynthError(KAVU_L1B_BAD_ARGS, "no entry of the sample calibration covers the start");
                if (index < 0) throw SynthError(KAVU_L1B_BAD_OUTPUT, "the sample calibration cannot be applied");
                if (i == 0) std::copy(entries[index].dcs, entries[index].dcs + dcs.size(), dcs.begin());
            }
            const caltable::Entry &e = entries[static_cast<size_t>(index)];
            const double minutes =
                caltable::minutes_since_entry(g.year[i], g.day[i], g.msec[i], e.syear, e.sday, e.smsec);
            for (int b = 0; b < kBands; ++b)
                gains[static_cast<size_t>(i) * kBands + b] =
                    caltable::calibrated_value(e, b, g.detector[i], minutes, g.temperature[i], kCountMax) / 1023.0;
        }
    }

    // The spacecraft along the orbit, Earth-fixed, line by line on every
    // core; the counts of any block are made from it.
    on_every_core(0, lines, [&](int i) {
        const DayTime t{g.year[i], g.day[i], g.msec[i]};
        const double rjd = kavu_yday_to_rjd(t.year, t.day, t.msec);
        const double ut1 = tconv("utc:ut1", nullptr, rjd);
        double pos[3], vel[3];
        orbit.celestial(static_cast<double>(ms_between(kEpoch, t)) / 1000.0, pos, vel);
        to_earth_fixed(pos, vel, gmha(ut1), gmhadot(ut1) / 86400.0, &g.position[static_cast<size_t>(i) * 3],
                       &g.velocity[static_cast<size_t>(i) * 3]);
    });
}

void Synthesis::counts(int first, int n, int16_t *out) const {
    const Granule &g = g_;
    const int pixels = g.pixels;
    const uint32_t s32 = seed_;
    const std::vector<double> &gains = gains_;
    const std::vector<float> &dcs = dcs_;
    // The lines are independent of one another: made on every core.
    on_every_core(first, first + n, [&](int i) {
        thread_local std::vector<double> rho;  // reflectance, then radiance
        rho.resize(static_cast<size_t>(pixels) * kBands);
        const DayTime t{g.year[i], g.day[i], g.msec[i]};
        const double rjd = kavu_yday_to_rjd(t.year, t.day, t.msec);
        const double ut1 = tconv("utc:ut1", nullptr, rjd);
        const double gha = gmha(ut1);
        double sun[3] = {0, 0, 0};
        sunpos(sun, nullptr, tconv("utc:tdt", nullptr, rjd));
        // The Sun-Earth distance of the line, au.
        const double d = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]) / kAstronomicalUnit;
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
            // The radiance the scene sends up under this Sun:
            // L = rho E0 cos(solar zenith) / (pi d^2), mW cm-2 um-1 sr-1.
            const double cos_sza = std::max(std::sin(topo[1]), 0.0);
            for (int b = 0; b < kBands; ++b) r[b] = r[b] * band_table::kIrradiance[b] * cos_sza / (kPi * d * d);
        }
        const int e = kDetectors - 1 - g.detector[i];
        for (int b = 0; b < kBands; ++b) {
            const double gain = gains[static_cast<size_t>(i) * kBands + b];
            const double dc = dcs[static_cast<size_t>(b) * kDetectors + e];
            for (int j = 0; j < pixels; ++j) {
                const double radiance = rho[static_cast<size_t>(j) * kBands + b];
                // Detector counts: the inverse of the calibration of this
                // line and element (radiance = (count - dark) x gain), plus
                // a count of noise.
                double c = dc + (gain > 0.0 ? radiance / gain : 0.0);
                c += (hash01(i, j * 8 + b, s32) - 0.5) * 2.0;
                out[(static_cast<size_t>(i - first) * kBands + b) * pixels + j] =
                    static_cast<int16_t>(std::clamp(std::lround(c), 0L, static_cast<long>(kCountMax)));
            }
        }
    });
}

Granule synth_granule(const DayTime &start, int lines, int pixels, uint64_t seed) {
    const Synthesis s(start, lines, pixels, seed);
    Granule g = s.granule();
    g.counts.resize(static_cast<size_t>(lines) * kBands * static_cast<size_t>(pixels));
    s.counts(0, lines, g.counts.data());
    return g;
}

void l1a_view(Granule &g, kavu_l1a_header &h, kavu_l1a_arrays &a) {
    h = kavu_l1a_header{};
    h.lines = a.lines = g.lines;
    h.pixels = a.pixels = g.pixels;
    h.start_year = g.start.year;
    h.start_day = g.start.day;
    h.start_msec = g.start.msec;
    h.spix = g.spix;
    std::snprintf(h.title, sizeof h.title, "%s", g.title.c_str());
    std::snprintf(h.instrument, sizeof h.instrument, "%s", g.instrument.c_str());
    std::snprintf(h.source, sizeof h.source, "%s", g.source.c_str());
    a.counts = g.counts.data();
    a.year = g.year.data();
    a.day = g.day.data();
    a.msec = g.msec.data();
    a.detector = g.detector.data();
    a.temperature = g.temperature.data();
    a.sc_position = g.position.data();
    a.sc_velocity = g.velocity.data();
    a.sc_attitude = g.attitude.data();
    a.tilt = g.tilt.data();
    a.scan_angle = g.scan_angle.data();
    a.band_wavelength = g.wavelength.data();
    a.band_width = g.band_width.data();
    a.band_solar_irradiance = g.band_irradiance.data();
}

}  // namespace kavu::sample
