// kavu demo: the library's typical use, end to end, on built-in data.
//
// 1. A sample calibration table file (HDF4) is written.
// 2. A synthetic granule of raw counts is made: a scene of sea, land and
//    cloud seen from a sun-synchronous orbit, turned into counts with the
//    inverse of the calibration of each detector element, so that the
//    calibrated image is free of detector striping while the raw one is not.
// 3. Every scan line is calibrated with calibrate_l1a_kavu(); its time goes to
//    a reduced Julian date (itojul), UT1 and TDT (tconv), the Sun's vector
//    (sunpos) and the Earth's rotation angle (gmha); its pixels are located
//    on the ellipsoid (locate, ctogd) and the solar zenith angle is formed
//    from the ellipsoid normal.
// 4. A summary goes to stdout; a quick-look PNG, a CSV of per-line results,
//    the raw counts and the calibrated values go to the output directory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "angles.h"
#include "calfile.h"
#include "caltable_writer.h"
#include "commands.h"
#include "kavu.h"
#include "quicklook.h"

namespace kavu::tool {

namespace {

// ---- The granule ---------------------------------------------------------

constexpr int kCycles = 10;
constexpr int kLines = kCycles * kElements;  // 960
constexpr int kPixels = kScanPositions;      // 1044
constexpr int32_t kLineMs = 180;             // along-track spacing close to the nadir pixel size
constexpr double kHalfScan = 0.9;            // rad, either side of nadir
constexpr int32_t kTemp = 25;                // temperature term passed to the calibration
constexpr DayTime kStart{2021, 172, 36000000};  // 2021-06-21 10:00:00 UTC
constexpr int kQuickBands[3] = {5, 4, 2};    // about 670, 555 and 490 nm: true colour

// ---- The orbit -------------------------------------------------------------

// A circular sun-synchronous orbit 705 km up, descending node at 10:30 mean
// local time, propagated analytically in the mean-of-date celestial frame.
struct Orbit {
    double radius = KAVU_EARTH_A + 705000.0;  // m
    double rate = 0.0;                   // rad/s, mean motion
    double inclination = 98.2 * kPi / 180.0;
    double node = 0.0;  // right ascension of the ascending node, rad
    double u0 = 0.0;    // argument of latitude at the granule start, rad

    Orbit(double sun_ra) {
        constexpr double kGM = 3.986004418e14;  // m^3/s^2
        rate = std::sqrt(kGM / (radius * radius * radius));
        // Descending node 1.5 h of hour angle before the Sun: RA(sun) - 22.5
        // degrees; the ascending node lies opposite.
        node = norm_2pi(sun_ra - 22.5 * kPi / 180.0 + kPi);
        // The granule centre on the descending pass near 40 degrees north.
        u0 = 140.0 * kPi / 180.0 - 0.5 * rate * (kLines - 1) * (kLineMs / 1000.0);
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
void to_earth_fixed(const double pos[3], const double vel[3], double gha, double omega, double state[6]) {
    double c = std::cos(gha), s = std::sin(gha);
    state[0] = c * pos[0] + s * pos[1];
    state[1] = -s * pos[0] + c * pos[1];
    state[2] = pos[2];
    state[3] = c * vel[0] + s * vel[1] + omega * state[1];
    state[4] = -s * vel[0] + c * vel[1] - omega * state[0];
    state[5] = vel[2];
}

// The geometry of one scan line, through the library.
struct LineGeometry {
    double rjd = 0.0;
    std::vector<double> lat, lon, sza;  // radians, per pixel (NaN when not located)
};

struct Geometry {
    Orbit orbit;
    int packed_date = 0;

    explicit Geometry(double sun_ra) : orbit(sun_ra) {
        int month = 0, mday = 0;
        getCalDay(kStart.year, kStart.day, &month, &mday);
        packed_date = (kStart.year % 100) * 10000 + month * 100 + mday;
    }

    void line(int i, LineGeometry &g) const {
        int32_t msec = kStart.msec + i * kLineMs;
        int packed_time = (msec / 3600000) * 10000000 + (msec / 60000 % 60) * 100000 + msec % 60000;
        g.rjd = itojul(packed_date, packed_time);
        double ut1 = tconv("utc:ut1", nullptr, g.rjd);
        double tdt = tconv("utc:tdt", nullptr, g.rjd);
        double gha = gmha(ut1);
        double omega = gmhadot(ut1) / 86400.0;

        double sun_cel[3] = {0, 0, 0};
        sunpos(sun_cel, nullptr, tdt);
        double c = std::cos(gha), s = std::sin(gha);
        double sun[3] = {c * sun_cel[0] + s * sun_cel[1], -s * sun_cel[0] + c * sun_cel[1], sun_cel[2]};

        double pos[3], vel[3], state[6];
        orbit.celestial(i * (kLineMs / 1000.0), pos, vel);
        to_earth_fixed(pos, vel, gha, omega, state);

        g.lat.assign(kPixels, NAN);
        g.lon.assign(kPixels, NAN);
        g.sza.assign(kPixels, NAN);
        const double attitude[3] = {0.0, 0.0, 0.0};
        for (int j = 0; j < kPixels; ++j) {
            // Pixel 0 on the west side of this descending pass (negative scan
            // looks away from the orbit normal).
            double look[2] = {0.0, -kHalfScan + 2.0 * kHalfScan * (j + 0.5) / kPixels};
            double ground[3];
            if (locate(state, attitude, look, ground) != 0) continue;
            double geod[3];
            ctogd(ground, geod, nullptr, 0.0);
            double n[3] = {std::cos(geod[0]) * std::cos(geod[1]), std::cos(geod[0]) * std::sin(geod[1]),
                           std::sin(geod[0])};
            double d[3] = {sun[0] - ground[0], sun[1] - ground[1], sun[2] - ground[2]};
            double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            double cz = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / len;
            g.lat[j] = geod[0];
            g.lon[j] = geod[1];
            g.sza[j] = std::acos(std::clamp(cz, -1.0, 1.0));
        }
    }
};

// ---- The scene -------------------------------------------------------------

double hash01(int x, int y, int seed) {
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
                 static_cast<uint32_t>(seed) * 2147483647u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return (h & 0xffffff) / 16777216.0;
}

double value_noise(double x, double y, int seed) {
    double fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    double tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    double a = hash01(ix, iy, seed), b = hash01(ix + 1, iy, seed);
    double c = hash01(ix, iy + 1, seed), d = hash01(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

double fbm(double x, double y, int seed, int octaves) {
    double sum = 0.0, amp = 0.5, norm = 0.0;
    for (int k = 0; k < octaves; ++k) {
        sum += amp * value_noise(x, y, seed + 17 * k);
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

// Top-of-atmosphere reflectance in the eight bands (about 412, 443, 490,
// 510, 555, 670, 765 and 865 nm) at a geodetic position.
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

// ---- Statistics ------------------------------------------------------------

struct Stat {
    double lo = INFINITY, hi = -INFINITY, sum = 0.0;
    long long n = 0;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        ++n;
    }
    double mean() const { return n ? sum / static_cast<double>(n) : NAN; }
};

std::string latlon(double lat, double lon) {
    double la = lat * 180.0 / kPi, lo = lon * 180.0 / kPi;
    return strprintf("%7.3f %c %8.3f %c", std::fabs(la), la < 0 ? 'S' : 'N', std::fabs(lo), lo < 0 ? 'W' : 'E');
}

}  // namespace

int demo(const DemoOptions &o) {
    const bool progress = isatty(STDERR_FILENO) != 0;
    make_directories(o.out);
    const std::string cal = o.out + "/caltable.hdf";
    const std::string counts_path = o.out + "/counts.i16";
    const std::string calibrated_path = o.out + "/calibrated.f32";
    const std::string png_path = o.out + "/quicklook.png";
    const std::string csv_path = o.out + "/lines.csv";

    // 1. The calibration table.
    std::vector<caltable::Entry> sample = caltable::sample_entries();
    std::string error;
    if (!caltable::write_caltable(cal, sample, &error)) fail("cannot write " + cal + ": " + error);

    // The entry the library chooses for this granule, for its period and for
    // the inverse calibration of the synthetic counts.
    const int16_t eday = static_cast<int16_t>(kStart.day);  // the granule stays within its day
    int16_t cy = 0, cd = 0;
    int32_t cm = 0, entry = -1;
    EntryTime period;
    Params params;
    {
        HdfFile file(cal);
        std::vector<EntryTime> entries = read_entry_times(file, cal);
        entry = get_index_kavu(file.id(), static_cast<int16_t>(kStart.year), static_cast<int16_t>(kStart.day), eday,
                               kStart.msec, &cy, &cd, &cm);
        if (entry < 0) fail(cal + ": " + cal_result_text(entry));
        period = entries.at(static_cast<size_t>(entry));
        read_params(file, entry, params);
    }

    // 2. The synthetic granule of raw counts.
    double sun0[3] = {1, 0, 0};
    sunpos(sun0, nullptr, tconv("utc:tdt", nullptr, rjd_of(kStart)));
    Geometry geometry(std::atan2(sun0[1], sun0[0]));
    const size_t line_values = static_cast<size_t>(kBands) * kPixels;
    std::vector<int16_t> counts(static_cast<size_t>(kLines) * line_values);
    // Mean gain of each band over the elements: the calibrated scene is the
    // signal in counts times this gain.
    double mean_gain[kBands] = {};
    for (int b = 0; b < kBands; ++b) {
        for (int det = 0; det < kElements; ++det) mean_gain[b] += element_gain(params, b, det, 0.0, kTemp);
        mean_gain[b] /= kElements;
    }
    {
        LineGeometry g;
        std::vector<double> rho(static_cast<size_t>(kPixels) * kBands);  // reflectance times cos(zenith)
        for (int i = 0; i < kLines; ++i) {
            if (progress && i % 64 == 0) std::fprintf(stderr, "\rkavu demo: making the granule, line %d/%d", i, kLines);
            geometry.line(i, g);
            int det = i % kElements;
            double minutes = minutes_since_entry(kStart.year, kStart.day, kStart.msec + i * kLineMs, cy, cd, cm);
            for (int j = 0; j < kPixels; ++j) {
                double *r = rho.data() + static_cast<size_t>(j) * kBands;
                if (std::isfinite(g.lat[j])) {
                    reflectance(g.lat[j], g.lon[j], r);
                    for (int b = 0; b < kBands; ++b) r[b] *= std::max(std::cos(g.sza[j]), 0.0);
                } else {
                    std::fill(r, r + kBands, 0.0);
                }
            }
            for (int b = 0; b < kBands; ++b) {
                double gain = element_gain(params, b, det, minutes, kTemp);
                double dc = dark_count(params, b, det);
                for (int j = 0; j < kPixels; ++j) {
                    double signal = rho[static_cast<size_t>(j) * kBands + b] * 1150.0;
                    // Detector counts: the signal through this element's gain,
                    // plus its dark count and a count of noise.
                    double c = dc + (gain > 0.0 ? signal * mean_gain[b] / gain : signal);
                    c += (hash01(i, j * 8 + b, 7) - 0.5) * 2.0;
                    counts[static_cast<size_t>(i) * line_values + static_cast<size_t>(b) * kPixels + j] =
                        static_cast<int16_t>(std::clamp(std::lround(c), 0L, 4095L));
                }
            }
        }
    }

    // 3. The processing of every scan line, timed.
    std::vector<float> calibrated(counts.size());
    std::string csv = "line,det,msec,rjd,lat_first,lon_first,lat_mid,lon_mid,lat_last,lon_last,sza_min,sza_max";
    for (const char *col : {"mean", "max", "gain"})
        for (int b = 0; b < kBands; ++b) csv += strprintf(",%s%d", col, b);
    csv += "\n";
    Stat bands[kBands], zenith;
    double corners[4][2] = {};
    auto started = std::chrono::steady_clock::now();
    {
        LineGeometry g;
        for (int i = 0; i < kLines; ++i) {
            if (progress && i % 64 == 0) std::fprintf(stderr, "\rkavu demo: processing, line %d/%d       ", i, kLines);
            int det = i % kElements;
            int32_t msec = kStart.msec + i * kLineMs;
            const int16_t *in = counts.data() + static_cast<size_t>(i) * line_values;
            float *out = calibrated.data() + static_cast<size_t>(i) * line_values;
            int32_t rc = calibrate_l1a_kavu(cal.c_str(), static_cast<int16_t>(kStart.year),
                                            static_cast<int16_t>(kStart.day), kStart.msec, eday, msec, 0, 1, kPixels,
                                            det, 0, 0, kTemp, in, out);
            if (rc != 0)
                fail(strprintf("line %d: calibrate_l1a_kavu returns %d (%s)", i, rc, cal_result_text(rc).c_str()));
            geometry.line(i, g);

            Stat line_zenith;
            for (int j = 0; j < kPixels; ++j)
                if (std::isfinite(g.sza[j])) line_zenith.add(g.sza[j] * 180.0 / kPi);
            zenith.add(line_zenith.lo);
            zenith.add(line_zenith.hi);
            if (i == 0 || i == kLines - 1) {
                int row = i == 0 ? 0 : 2;
                corners[row][0] = g.lat[0], corners[row][1] = g.lon[0];
                corners[row + 1][0] = g.lat[kPixels - 1], corners[row + 1][1] = g.lon[kPixels - 1];
            }
            csv += strprintf("%d,%d,%d,%.10f", i, det, msec, g.rjd);
            for (int j : {0, kPixels / 2, kPixels - 1})
                csv += strprintf(",%.6f,%.6f", g.lat[j] * 180.0 / kPi, g.lon[j] * 180.0 / kPi);
            csv += strprintf(",%.4f,%.4f", line_zenith.lo, line_zenith.hi);
            Stat line_bands[kBands];
            for (int b = 0; b < kBands; ++b)
                for (int j = 0; j < kPixels; ++j) {
                    double v = out[b * kPixels + j];
                    line_bands[b].add(v);
                    bands[b].add(v);
                }
            for (int b = 0; b < kBands; ++b) csv += strprintf(",%.9g", line_bands[b].mean());
            for (int b = 0; b < kBands; ++b) csv += strprintf(",%.9g", line_bands[b].hi);
            double minutes = minutes_since_entry(kStart.year, kStart.day, msec, cy, cd, cm);
            for (int b = 0; b < kBands; ++b)
                csv += strprintf(",%.9g", static_cast<double>(element_gain(params, b, det, minutes, kTemp)));
            csv += "\n";
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (progress) std::fprintf(stderr, "\r\033[K");

    // 4. The outputs.
    std::vector<char> raw(counts.size() * 2), flt(calibrated.size() * 4);
    for (size_t k = 0; k < counts.size(); ++k) {
        uint16_t v = static_cast<uint16_t>(counts[k]);
        raw[2 * k] = static_cast<char>(v & 0xff);
        raw[2 * k + 1] = static_cast<char>(v >> 8);
    }
    for (size_t k = 0; k < calibrated.size(); ++k) {
        uint32_t v;
        std::memcpy(&v, &calibrated[k], 4);
        for (int byte = 0; byte < 4; ++byte) flt[4 * k + byte] = static_cast<char>((v >> (8 * byte)) & 0xff);
    }
    write_file_atomic(counts_path, raw.data(), raw.size());
    write_file_atomic(calibrated_path, flt.data(), flt.size());
    write_file_atomic(csv_path, csv.data(), csv.size());
    Image img = composite(calibrated.data(), kLines, kPixels, kQuickBands, 2);
    write_png(png_path, img);

    int32_t end_msec = kStart.msec + (kLines - 1) * kLineMs;
    std::printf("kavu demo: a granule calibrated and located end to end\n\n");
    std::printf("calibration table  %s, %zu entries\n", cal.c_str(), sample.size());
    std::printf("granule            %d scan lines (%d cycles of %d detector elements) x %d bands x %d pixels\n",
                kLines, kCycles, kElements, kBands, kPixels);
    std::printf("                   %s .. %s UTC, one line every %d ms\n",
                calendar_text(kStart.year, kStart.day, kStart.msec).c_str(),
                calendar_text(kStart.year, kStart.day, end_msec).c_str() + 11, kLineMs);
    std::printf("entry chosen       %d, valid %s .. %s\n", entry, start_text(period).c_str(), end_text(period).c_str());
    std::printf("\ncalibrated values  band        min        mean         max\n");
    for (int b = 0; b < kBands; ++b)
        std::printf("                   %4d %10.3f  %10.3f  %10.3f\n", b, bands[b].lo, bands[b].mean(), bands[b].hi);
    std::printf("\ncorners            first line  %s  ..  %s\n", latlon(corners[0][0], corners[0][1]).c_str(),
                latlon(corners[1][0], corners[1][1]).c_str());
    std::printf("                   last line   %s  ..  %s\n", latlon(corners[2][0], corners[2][1]).c_str(),
                latlon(corners[3][0], corners[3][1]).c_str());
    std::printf("solar zenith       %.2f .. %.2f degrees\n", zenith.lo, zenith.hi);
    std::printf("speed              %.0f lines per second (calibration, times, Sun and %d located pixels per line)\n",
                kLines / seconds, kPixels);
    std::printf("\noutputs            %s  quick-look, %d x %d, bands %d, %d, %d as red, green, blue\n",
                png_path.c_str(), img.width, img.height, kQuickBands[0], kQuickBands[1], kQuickBands[2]);
    std::printf("                   %s  one row per scan line\n", csv_path.c_str());
    std::printf("                   %s  raw counts, int16 little-endian, 8 band rows per line\n",
                counts_path.c_str());
    std::printf("                   %s  calibrated values, float32 little-endian, same layout\n",
                calibrated_path.c_str());
    std::printf("\nthe same calibration from the shell:\n  kavu calibrate --cal %s --start %d-%d-%d --pixels %d "
                "--line-ms %d --temp %d %s calibrated.f32\n",
                cal.c_str(), kStart.year, kStart.day, kStart.msec, kPixels, kLineMs, kTemp, counts_path.c_str());
    return 0;
}

}  // namespace kavu::tool
