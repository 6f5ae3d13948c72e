// The processor: the product's values against the library called directly,
// independence of the thread count, midnight and New Year, fill values and
// flags, and the refusal of every kind of bad input.
#include <cmath>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <algorithm>

#include "kavu.h"
#include "l1b_fixture.h"
#include "process.h"

namespace {

using namespace l1b_test;
using kavu::l1b::DayTime;
using kavu::l1b::L1aDamage;
using kavu::l1b::read_l1a;
using kavu::l1b::write_l1a;

// The documented conversion of every angle and coordinate: radians times
// 180 / pi in double, rounded to single precision.
float deg(double rad) { return static_cast<float>(rad * (180.0 / 3.141592653589793)); }

// The reduced Julian date of a line: day number less 2,400,000.5 plus the
// milliseconds over a day.
double rjd_of(int year, int day, int32_t msec) {
    int month = 0, mday = 0;
    getCalDay(year, day, &month, &mday);
    return (static_cast<double>(julday(year, month, mday) - 2400000) - 0.5) + msec / 86400000.0;
}

long long day_count(int year, int day) { return julday(year, 1, 1) + day - 1LL; }

// Index of band b, line i, pixel j in the product's calibrated (band, line,
// pixel).
size_t at(const Granule &g, size_t b, int i, size_t j) {
    return (b * static_cast<size_t>(g.lines) + static_cast<size_t>(i)) * static_cast<size_t>(g.pixels) + j;
}

// Recomputes the sampled lines of a product from its granule with the
// library's scalar functions, a fresh session loaded by the first line, as
// a serial program would, and compares every value bit for bit.
void expect_product_matches_library(const Granule &g, const std::string &cal, const std::string &product,
                                    const std::vector<int> &sample) {
    Nc nc(product);
    ASSERT_TRUE(nc.ok());
    const auto cal_v = nc.values<float>("calibrated"), lat = nc.values<float>("latitude"),
               lon = nc.values<float>("longitude"), sza = nc.values<float>("solar_zenith_angle"),
               saa = nc.values<float>("solar_azimuth_angle"), vza = nc.values<float>("sensor_zenith_angle"),
               vaa = nc.values<float>("sensor_azimuth_angle");
    const size_t np = static_cast<size_t>(g.pixels);
    const int last = g.lines - 1;
    const int16_t eday = g.day[static_cast<size_t>(last)];
    auto carried = [&](int i) {
        return static_cast<int32_t>(
            g.msec[i] + (day_count(g.year[i], g.day[i]) - day_count(g.start.year, g.start.day)) * 86400000LL);
    };
    kavu_cal_session *s = kavu_cal_session_new();
    std::vector<int> lines = {0};
    lines.insert(lines.end(), sample.begin(), sample.end());
    // The library's layout: band b at position j is index b * npix + j, for
    // j from spix - 1.
    const size_t off = static_cast<size_t>(g.spix) - 1;
    std::vector<int16_t> in(8 * np + off);
    std::vector<float> out(8 * np + off);
    for (int i : lines) {
        const int16_t *counts = &g.counts[static_cast<size_t>(i) * 8 * np];
        std::copy(counts, counts + 8 * np, in.begin() + static_cast<long>(off));
        ASSERT_EQ(kavu_cal_session_calibrate(s, cal.c_str(), static_cast<int16_t>(g.start.year),
                                             static_cast<int16_t>(g.start.day), g.start.msec, eday, carried(i), 0,
                                             g.spix, g.pixels, g.detector[i], 0, 0, g.temperature[i], in.data(),
                                             out.data()),
                  0);
        for (size_t k = 0; k < 8 * np; ++k) {
            if (counts[k] < 0 || counts[k] > 4095) continue;  // fill values, tested on their own
            ASSERT_EQ(bits(out[off + k]), bits(cal_v[at(g, k / np, i, k % np)])) << "line " << i << " value " << k;
        }

        const double rjd = rjd_of(g.year[i], g.day[i], g.msec[i]);
        const double gha = gmha(tconv("utc:ut1", nullptr, rjd));
        double sun[3];
        ASSERT_EQ(sunpos(sun, nullptr, tconv("utc:tdt", nullptr, rjd)), 0);
        const double *pos = &g.position[static_cast<size_t>(i) * 3];
        const double state[6] = {
            pos[0], pos[1], pos[2], g.velocity[i * 3], g.velocity[i * 3 + 1], g.velocity[i * 3 + 2]};
        for (size_t j = 0; j < np; ++j) {
            const size_t k = static_cast<size_t>(i) * np + j;
            const double look[2] = {g.tilt[i], g.scan_angle[j]};
            double ground[3], geod[3], topo[3];
            if (locate(state, &g.attitude[static_cast<size_t>(i) * 3], look, ground) != 0) {
                EXPECT_EQ(lat[k], -999.0f);
                continue;
            }
            ctogd(ground, geod, nullptr, 0.0);
            ASSERT_EQ(bits(lat[k]), bits(deg(geod[0]))) << i << "," << j;
            ASSERT_EQ(bits(lon[k]), bits(deg(geod[1]))) << i << "," << j;
            ctotc(sun, geod, topo, nullptr, gha);
            ASSERT_EQ(bits(sza[k]), bits(deg(1.5707963267948966 - topo[1]))) << i << "," << j;
            ASSERT_EQ(bits(saa[k]), bits(deg(topo[0]))) << i << "," << j;
            ctotc(pos, geod, topo, nullptr, 0.0);
            ASSERT_EQ(bits(vza[k]), bits(deg(1.5707963267948966 - topo[1]))) << i << "," << j;
            ASSERT_EQ(bits(vaa[k]), bits(deg(topo[0]))) << i << "," << j;
        }
    }
    kavu_cal_session_free(s);
}

class Process : public L1bTest {};

TEST_F(Process, EveryValueIsTheLibrarysOwnResult) {
    std::string l1a = synth("a.hdf");
    ASSERT_EQ(process(l1a, cal, path("b.nc")), KAVU_L1B_OK);
    expect_product_matches_library(read_l1a(l1a), cal, path("b.nc"), {1, 17, 39});
}

TEST_F(Process, AFirstPixelPositionAboveOneCalibratesThosePositions) {
    Granule g = read_l1a(synth("a.hdf", "2021-06-21T10:00:00", 12, 50));
    g.spix = 995;  // positions 995-1044, the last of the scan
    write_l1a(path("spix.hdf"), g);
    ASSERT_EQ(process(path("spix.hdf"), cal, path("b.nc")), KAVU_L1B_OK);
    expect_product_matches_library(g, cal, path("b.nc"), {5, 11});
    Nc nc(path("b.nc"));
    int spix = 0;
    nc_get_att_int(nc.id(), NC_GLOBAL, "first_pixel_position", &spix);
    EXPECT_EQ(spix, 995);
}

TEST_F(Process, TheFileDoesNotDependOnTheThreadCount) {
    FixedDate date;
    std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 200, 48);
    mkdir(path("one").c_str(), 0755);
    mkdir(path("eight").c_str(), 0755);
    ASSERT_EQ(process(l1a, cal, path("one/b.nc"), 1), KAVU_L1B_OK);
    ASSERT_EQ(process(l1a, cal, path("eight/b.nc"), 8), KAVU_L1B_OK);
    // The same bytes: data, attributes and layout.
    EXPECT_EQ(kavu_test::slurp(path("one/b.nc")), kavu_test::slurp(path("eight/b.nc")));
    Nc nc(path("one/b.nc"));
    EXPECT_EQ(nc.text("date_created"), "2023-11-14T22:13:20Z");
}

// A granule across midnight, and one across New Year: the lines after
// midnight carry the next day (and year) and are calibrated with their own
// date and milliseconds of day, as the kavu calibrate command does.
TEST_F(Process, MidnightAndNewYearCarryTheDay) {
    struct Case {
        const char *start;
        int first_year, first_day, next_year, next_day;
    };
    for (const Case &c :
         {Case{"2021-06-21T23:59:58", 2021, 172, 2021, 173}, Case{"2021-12-31T23:59:58", 2021, 365, 2022, 1},
          Case{"2020-12-31T23:59:58", 2020, 366, 2021, 1}}) {
        SCOPED_TRACE(c.start);
        std::string l1a = synth("a.hdf", c.start, 30, 16);
        Granule g = read_l1a(l1a);
        // 23:59:58 plus 12 lines of 180 ms is 00:00:00.160 of the next day.
        EXPECT_EQ(g.year[11], c.first_year);
        EXPECT_EQ(g.day[11], c.first_day);
        EXPECT_EQ(g.msec[11], 86399980);
        EXPECT_EQ(g.year[12], c.next_year);
        EXPECT_EQ(g.day[12], c.next_day);
        EXPECT_EQ(g.msec[12], 160);
        ASSERT_EQ(process(l1a, cal, path("b.nc")), KAVU_L1B_OK);
        expect_product_matches_library(g, cal, path("b.nc"), {11, 12, 29});

        Nc nc(path("b.nc"));
        auto t = nc.values<long long>("scan_line_time");
        for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 180);
        EXPECT_EQ(t[12], 86400160);
        EXPECT_EQ(nc.text("time_coverage_end").substr(0, 10),
                  c.next_day == 1 ? std::to_string(c.next_year) + "-01-01" : "2021-06-22");
        // Without the carry (the start's date with the line's milliseconds
        // of day) the calibration's elapsed time would be a day short, and
        // the values differ.
        std::vector<float> wrong(8 * 16);
        kavu_cal_session *s = kavu_cal_session_new();
        ASSERT_EQ(kavu_cal_session_calibrate(s, cal.c_str(), static_cast<int16_t>(g.start.year),
                                             static_cast<int16_t>(g.start.day), g.start.msec, g.day[29], g.msec[29], 0,
                                             1, 16, g.detector[29], 0, 0, g.temperature[29], &g.counts[29 * 8 * 16],
                                             wrong.data()),
                  0);
        kavu_cal_session_free(s);
        auto cal_v = nc.values<float>("calibrated");
        bool differs = false;
        for (size_t k = 0; k < wrong.size(); ++k) differs |= bits(wrong[k]) != bits(cal_v[at(g, k / 16, 29, k % 16)]);
        EXPECT_TRUE(differs);
    }
}

// The same scan lines in reverse order: line i of the reversed granule is
// line lines - 1 - i of g.
Granule reversed(const Granule &g) {
    Granule r = g;
    const size_t n = static_cast<size_t>(g.lines), row = 8 * static_cast<size_t>(g.pixels);
    for (size_t i = 0; i < n; ++i) {
        const size_t j = n - 1 - i;
        std::copy_n(&g.counts[j * row], row, &r.counts[i * row]);
        r.year[i] = g.year[j], r.day[i] = g.day[j], r.msec[i] = g.msec[j];
        r.detector[i] = g.detector[j], r.temperature[i] = g.temperature[j], r.tilt[i] = g.tilt[j];
        for (size_t k = 0; k < 3; ++k) {
            r.position[3 * i + k] = g.position[3 * j + k];
            r.velocity[3 * i + k] = g.velocity[3 * j + k];
            r.attitude[3 * i + k] = g.attitude[3 * j + k];
        }
    }
    return r;
}

// A granule from the last seconds of 2030 into 2031: the sample table's
// entry 4 ends with 2030, entry 3 (open-ended since 2008) covers 2031.
// Each line is calibrated with its own date as the key, so the lines of
// 2031 get entry 3; the product says so per line and lists both entries
// with their validity, in the order of their first lines (the same lines in
// reverse order list them the other way round), and the dark-level flags
// of each line come from its own entry: a band is flagged at or below the
// dark level exactly where its value is 0.
TEST_F(Process, ALineIsCalibratedAndFlaggedWithItsOwnDatesEntry) {
    Granule forward = read_l1a(synth("a.hdf", "2030-12-31T23:59:58", 30, 16));
    // The two entries' dark levels differ by less than a count: pixel 0 of
    // each band gets a count between them where there is one, at or below
    // the dark level of one entry and above the other's.
    kavu_cal_entry e;
    auto old_year = std::make_unique<kavu_cal_params>(), new_year = std::make_unique<kavu_cal_params>();
    ASSERT_EQ(kavu_cal_select_entry(cal.c_str(), 2030, 365, 1, 86398000, &e, old_year.get()), 0);
    ASSERT_EQ(kavu_cal_select_entry(cal.c_str(), 2031, 1, 1, 160, &e, new_year.get()), 0);
    int between = 0;
    for (int i = 0; i < forward.lines; ++i)
        for (int b = 0; b < 8; ++b) {
            const int k = b * 96 + 95 - forward.detector[i];
            const float lo = std::min(old_year->dcs[k], new_year->dcs[k]),
                        hi = std::max(old_year->dcs[k], new_year->dcs[k]);
            if (std::floor(hi) > lo) {
                forward.counts[(static_cast<size_t>(i) * 8 + b) * 16] = static_cast<int16_t>(std::floor(hi));
                ++between;
            }
        }
    ASSERT_GT(between, 30);
    write_l1a(path("a.hdf"), forward);
    write_l1a(path("r.hdf"), reversed(forward));
    struct Case {
        const char *l1a;
        Granule g;
        std::vector<int> entries;
        const char *from, *to;
    };
    for (const Case &c : {Case{"a.hdf",
                               forward,
                               {4, 3},
                               "2015-07-19T01:00:00.000Z 2008-01-01T00:00:00.000Z",
                               "2030-12-31T23:59:59.999Z open-ended"},
                          Case{"r.hdf",
                               reversed(forward),
                               {3, 4},
                               "2008-01-01T00:00:00.000Z 2015-07-19T01:00:00.000Z",
                               "open-ended 2030-12-31T23:59:59.999Z"}}) {
        SCOPED_TRACE(c.l1a);
        const Granule &g = c.g;
        ASSERT_EQ(process(path(c.l1a), cal, path("b.nc"), 3), KAVU_L1B_OK);
        Nc nc(path("b.nc"));
        std::vector<int> entries(3, -1);
        size_t n = 0;
        nc_inq_attlen(nc.id(), NC_GLOBAL, "calibration_entry", &n);
        ASSERT_EQ(n, 2u);
        nc_get_att_int(nc.id(), NC_GLOBAL, "calibration_entry", entries.data());
        entries.resize(n);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(nc.text("calibration_entry_valid_from"), c.from);
        EXPECT_EQ(nc.text("calibration_entry_valid_to"), c.to);
        EXPECT_EQ(nc.text("calibration_entry_date"), g.year[0] == 2030 ? "2015-199 2007-355" : "2007-355 2015-199");

        const auto per_line = nc.values<float>("calibration_entry");
        const auto cal_v = nc.values<float>("calibrated");
        const auto flags = nc.values<unsigned>("quality_flags");
        kavu_cal_session *s = kavu_cal_session_new();
        std::vector<float> out(8 * 16);
        long long dark = 0;
        for (int i = 0; i < g.lines; ++i) {
            EXPECT_EQ(per_line[static_cast<size_t>(i)], g.year[i] == 2030 ? 4.0f : 3.0f) << i;
            // The line on its own, its date as the key.
            kavu_cal_session_reset(s);
            ASSERT_EQ(kavu_cal_session_calibrate(s, cal.c_str(), g.year[i], g.day[i], g.start.msec, 1, g.msec[i], 0, 1,
                                                 16, g.detector[i], 0, 0, g.temperature[i],
                                                 &g.counts[static_cast<size_t>(i) * 8 * 16], out.data()),
                      0);
            for (size_t b = 0; b < 8; ++b)
                for (size_t j = 0; j < 16; ++j) {
                    const float v = cal_v[at(g, b, i, j)];
                    ASSERT_EQ(bits(v), bits(out[b * 16 + j])) << i << "," << b << "," << j;
                    const bool flagged = flags[static_cast<size_t>(i) * 16 + j] >> (8 + b) & 1u;
                    EXPECT_EQ(flagged, v == 0.0f) << i << "," << b << "," << j;
                    dark += flagged;
                }
        }
        kavu_cal_session_free(s);
        EXPECT_LT(dark, between + 8 * 16 * 30 / 20);  // the scene lies above the dark level
        std::vector<char> text(KAVU_L1B_TEXT_MAX);
        char err[256] = "";
        ASSERT_EQ(kavu_l1b_summary(path("b.nc").c_str(), text.data(), text.size(), err, sizeof err), KAVU_L1B_OK);
        for (const char *line :
             {"calibration entry  4, valid 2015-07-19T01:00:00.000Z .. 2030-12-31T23:59:59.999Z, "
              "12 of 30 lines\n",
              "calibration entry  3, valid 2008-01-01T00:00:00.000Z .. open-ended, 18 of 30 lines\n"})
            EXPECT_NE(std::string(text.data()).find(line), std::string::npos) << text.data();
    }
}

TEST_F(Process, MissedLinesOfSightAndMissingCountsGetFillValuesAndFlags) {
    Granule g = read_l1a(synth("a.hdf", "2021-06-21T10:00:00", 6, 10));
    g.scan_angle[0] = -1.3;  // beyond the limb at 705 km (about 1.13 rad)
    g.scan_angle[9] = 1.3;
    for (int k = 0; k < 3; ++k) g.velocity[3 * 4 + k] = 0.0;  // line 4: no orbital frame
    auto count = [&](int line, int band, int pixel) -> int16_t & { return g.counts[(line * 8 + band) * 10 + pixel]; };
    count(1, 3, 5) = -1;    // not received
    count(2, 0, 5) = 5000;  // outside 0-4095
    count(3, 6, 2) = 0;     // below every dark level
    count(3, 7, 2) = 4095;  // far above the clamp
    write_l1a(path("f.hdf"), g);
    ASSERT_EQ(process(path("f.hdf"), cal, path("b.nc")), KAVU_L1B_OK);
    Nc nc(path("b.nc"));
    auto flags = nc.values<unsigned>("quality_flags");
    auto lat = nc.values<float>("latitude"), sza = nc.values<float>("solar_zenith_angle");
    auto cal_v = nc.values<float>("calibrated");
    for (int i = 0; i < 6; ++i) {
        for (int j : {0, 9}) {
            EXPECT_EQ(flags[i * 10 + j] & 7u, i == 4 ? 4u : 1u) << i << "," << j;
            EXPECT_EQ(lat[i * 10 + j], -999.0f);
            EXPECT_EQ(sza[i * 10 + j], -999.0f);
        }
        EXPECT_EQ(flags[i * 10 + 4] & 7u, i == 4 ? 4u : 0u);
    }
    EXPECT_EQ(flags[1 * 10 + 5] & 8u, 8u);
    EXPECT_EQ(cal_v[at(g, 3, 1, 5)], -999.0f);
    EXPECT_EQ(flags[2 * 10 + 5] & 8u, 8u);
    EXPECT_EQ(cal_v[at(g, 0, 2, 5)], -999.0f);
    EXPECT_EQ(flags[3 * 10 + 2] >> 8 & 0xffu, 1u << 6);   // dark level, band 6 only
    EXPECT_EQ(flags[3 * 10 + 2] >> 16 & 0xffu, 1u << 7);  // upper clamp, band 7 only
    EXPECT_EQ(cal_v[at(g, 6, 3, 2)], 0.0f);
    EXPECT_EQ(flags[0] >> 8, 0u);  // the scene itself lies between the limits
}

TEST_F(Process, TheProductFollowsCfAndAcdd) {
    std::string l1a = synth("a.hdf");
    ASSERT_EQ(process(l1a, cal, path("b.nc")), KAVU_L1B_OK);
    Nc nc(path("b.nc"));
    ASSERT_TRUE(nc.ok());
    EXPECT_EQ(nc.text("Conventions"), "CF-1.10, ACDD-1.3");
    struct Var {
        const char *name, *standard_name, *units;
    };
    for (const Var &v : {Var{"latitude", "latitude", "degrees_north"}, Var{"longitude", "longitude", "degrees_east"},
                         Var{"solar_zenith_angle", "solar_zenith_angle", "degree"},
                         Var{"solar_azimuth_angle", "solar_azimuth_angle", "degree"},
                         Var{"sensor_zenith_angle", "sensor_zenith_angle", "degree"},
                         Var{"sensor_azimuth_angle", "sensor_azimuth_angle", "degree"},
                         Var{"calibrated", "toa_outgoing_radiance_per_unit_wavelength", "mW cm-2 um-1 sr-1"},
                         Var{"scan_line_time", "time", "milliseconds since 2021-06-21 00:00:00"},
                         Var{"wavelength", "radiation_wavelength", "nm"}}) {
        SCOPED_TRACE(v.name);
        int id = nc.var(v.name);
        ASSERT_GE(id, 0);
        EXPECT_EQ(nc.text("standard_name", id), v.standard_name);
        EXPECT_EQ(nc.text("units", id), v.units);
        EXPECT_TRUE(nc.has_att("long_name", id));
    }
    for (const char *v : {"latitude", "solar_zenith_angle", "calibrated"}) {
        float fill = 0;
        EXPECT_EQ(nc_get_att_float(nc.id(), nc.var(v), "_FillValue", &fill), NC_NOERR) << v;
        EXPECT_EQ(fill, -999.0f);
    }
    for (const char *v : {"solar_zenith_angle", "sensor_azimuth_angle", "calibrated", "quality_flags"})
        EXPECT_NE(nc.text("coordinates", nc.var(v)).find("scan_line_time latitude longitude"), std::string::npos) << v;
    // Flags: one mask per meaning, each a distinct bit.
    int fl = nc.var("quality_flags");
    size_t nmasks = 0;
    nc_inq_attlen(nc.id(), fl, "flag_masks", &nmasks);
    std::vector<unsigned> masks(nmasks);
    nc_get_att_uint(nc.id(), fl, "flag_masks", masks.data());
    std::string meanings = nc.text("flag_meanings", fl);
    EXPECT_EQ(static_cast<size_t>(std::count(meanings.begin(), meanings.end(), ' ') + 1), nmasks);
    unsigned all = 0;
    for (unsigned m : masks) {
        EXPECT_EQ(m & (m - 1), 0u);
        EXPECT_EQ(all & m, 0u);
        all |= m;
    }
    EXPECT_NE(meanings.find("line_of_sight_misses_earth"), std::string::npos);
    // Chunked and compressed losslessly.
    int shuffle = 0, deflate = 0, level = 0, storage = 0;
    size_t chunks[3] = {};
    nc_inq_var_deflate(nc.id(), nc.var("calibrated"), &shuffle, &deflate, &level);
    nc_inq_var_chunking(nc.id(), nc.var("calibrated"), &storage, chunks);
    EXPECT_TRUE(shuffle && deflate);
    EXPECT_EQ(storage, NC_CHUNKED);
    EXPECT_EQ(chunks[0], 1u);                           // a band at a time
    EXPECT_EQ(chunks[1], static_cast<size_t>(kLines));  // the granule is shorter than a chunk of 96 lines
    EXPECT_EQ(chunks[2], static_cast<size_t>(kPixels));
    // Provenance and coverage.
    for (const char *a :
         {"history", "date_created", "input_l1a_file", "input_l1a_sha256", "calibration_file", "calibration_sha256",
          "calibration_entry_valid_from", "calibration_entry_valid_to", "libkavu_version", "time_coverage_start",
          "time_coverage_end", "geospatial_lat_min", "geospatial_lon_max", "title", "summary", "instrument"})
        EXPECT_TRUE(nc.has_att(a)) << a;
    EXPECT_EQ(nc.text("input_l1a_file"), "a.hdf");
    EXPECT_EQ(nc.text("input_l1a_sha256").size(), 64u);
    int entry = -1;
    nc_get_att_int(nc.id(), NC_GLOBAL, "calibration_entry", &entry);
    EXPECT_EQ(entry, 4);  // the sample table's reprocessing entry covers 2021
    EXPECT_EQ(nc.text("calibration_entry_valid_from"), "2015-07-19T01:00:00.000Z");
    EXPECT_EQ(nc.text("calibration_entry_valid_to"), "2030-12-31T23:59:59.999Z");
    EXPECT_EQ(nc.text("time_coverage_start"), "2021-06-21T10:00:00.000Z");
    EXPECT_EQ(nc.text("time_coverage_end"), "2021-06-21T10:00:07.020Z");
}

TEST_F(Process, TheProductStatesItsEllipsoidSpacecraftBandsAndSun) {
    std::string l1a = synth("a.hdf");
    ASSERT_EQ(process(l1a, cal, path("b.nc")), KAVU_L1B_OK);
    Nc nc(path("b.nc"));
    ASSERT_TRUE(nc.ok());
    int version = 0;
    nc_get_att_int(nc.id(), NC_GLOBAL, "product_format_version", &version);
    EXPECT_EQ(version, 3);
    // The grid mapping of every per-pixel value: the library's ellipsoid.
    const int crs = nc.var("crs");
    ASSERT_GE(crs, 0);
    EXPECT_EQ(nc.text("grid_mapping_name", crs), "latitude_longitude");
    double a = 0, rf = 0;
    nc_get_att_double(nc.id(), crs, "semi_major_axis", &a);
    nc_get_att_double(nc.id(), crs, "inverse_flattening", &rf);
    EXPECT_EQ(a, KAVU_EARTH_A);
    EXPECT_EQ(rf, 1.0 / (1.0 - std::sqrt(1.0 - KAVU_EARTH_E2)));
    EXPECT_NEAR(KAVU_EARTH_A * (1.0 - 1.0 / rf), KAVU_EARTH_B, 1e-6);
    EXPECT_NE(nc.text("crs_wkt", crs).find("ELLIPSOID[\"KAVU\",6378136.3,298.25"), std::string::npos);
    for (const char *v : {"solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle", "sensor_azimuth_angle",
                          "calibrated", "quality_flags"}) {
        EXPECT_EQ(nc.text("grid_mapping", nc.var(v)), "crs") << v;
        EXPECT_NE(nc.text("coordinates", nc.var(v)).find("latitude longitude"), std::string::npos) << v;
    }
    for (const char *v : {"detector", "calibration_entry", "spacecraft_position", "spacecraft_velocity"})
        EXPECT_EQ(nc.text("coordinates", nc.var(v)), "scan_line_time") << v;
    // The spacecraft, line by line, as the granule gives it.
    const Granule g = kavu::l1b::read_l1a(l1a);
    for (const auto &[name, want] :
         {std::pair{"spacecraft_position", &g.position}, std::pair{"spacecraft_velocity", &g.velocity}}) {
        std::vector<double> got(static_cast<size_t>(kLines) * 3);
        EXPECT_EQ(nc_get_var_double(nc.id(), nc.var(name), got.data()), NC_NOERR);
        EXPECT_EQ(got, *want) << name;
    }
    // The bands as the granule characterises them.
    EXPECT_EQ(nc.values<float>("band_solar_irradiance"), g.band_irradiance);
    EXPECT_EQ(nc.values<float>("band_width"), g.band_width);
    EXPECT_EQ(nc.text("units", nc.var("band_solar_irradiance")), "mW cm-2 um-1");
    // The Sun's distance at the granule's middle: at the June solstice of
    // 2021 the Earth is 1.01624 au from the Sun (two weeks before aphelion).
    double d = 0;
    EXPECT_EQ(nc_get_var_double(nc.id(), nc.var("earth_sun_distance"), &d), NC_NOERR);
    EXPECT_EQ(nc.text("units", nc.var("earth_sun_distance")), "au");
    EXPECT_EQ(d, kavu::l1b::earth_sun_distance({2021, 172, 36000000}, {2021, 172, 36007020}));
    EXPECT_NEAR(d, 1.01624, 5e-5);
}

// ---- Bad input -----------------------------------------------------------------

class BadInput : public L1bTest {
  protected:
    std::string good, out;
    void SetUp() override {
        L1bTest::SetUp();
        good = synth("good.hdf", "2021-06-21T10:00:00", 12, 16);
        out = path("out.nc");
    }
    // Writes a variant of the good granule.
    std::string variant(const std::string &name, const std::function<void(Granule &)> &change,
                        const L1aDamage &damage = {}) {
        Granule g = read_l1a(good);
        change(g);
        write_l1a(path(name), g, damage);
        return path(name);
    }
    // Expects a failure with code and message, and nothing left behind.
    void expect_refused(const std::string &l1a, const std::string &cal_path, int code, const std::string &file,
                        const std::string &fault) {
        std::vector<std::string> before = listing();
        std::string message;
        EXPECT_EQ(process(l1a, cal_path, out, 2, &message), code) << message;
        EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(fault), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(listing(), before) << message;  // no output, no temporary
    }
};

TEST_F(BadInput, EachFaultOfTheGranuleIsNamed) {
    auto none = [](Granule &) {};
    kavu_test::spit(path("text.hdf"), "this is not HDF\n");
    std::string bytes = kavu_test::slurp(good);
    kavu_test::spit(path("truncated.hdf"), bytes.substr(0, bytes.size() / 2));
    kavu_test::spit(path("head.hdf"), bytes.substr(0, 300));
    struct Case {
        std::string file, fault;
    };
    const Case cases[] = {
        {path("absent.hdf"), "absent.hdf: no such file"},
        {dir, ": is a directory"},
        {path("text.hdf"), "is not an HDF4 file"},
        {path("truncated.hdf"), "truncated"},
        {path("head.hdf"), "truncated"},
        {variant("no_counts.hdf", none, {"counts", "", "", ""}), "dataset 'counts' is missing"},
        {variant("no_det.hdf", none, {"detector", "", "", ""}), "dataset 'detector' is missing"},
        {variant("float_det.hdf", none, {"", "detector", "", ""}), "dataset 'detector' is float32, expected int16"},
        {variant("short_year.hdf", none, {"", "", "year", ""}), "=11], expected [line=12]"},
        {variant("short_scan.hdf", none, {"", "", "scan_angle", ""}), "dataset 'scan_angle' has shape [fakeDim"},
        {variant("no_start.hdf", none, {"", "", "", "start_msec"}), "global attribute 'start_msec' is missing"},
        {variant("det96.hdf", [](Granule &g) { g.detector[7] = 96; }),
         "dataset 'detector': line 7 holds 96, outside 0-95"},
        {variant("det_neg.hdf", [](Granule &g) { g.detector[0] = -1; }), "line 0 holds -1, outside 0-95"},
        {variant("msec.hdf", [](Granule &g) { g.msec[3] = 86400000; }), "line 3: data time 2021-172-86400000"},
        {variant("day.hdf", [](Granule &g) { g.day[2] = 366; }), "has a day outside 1-365"},
        {variant("late.hdf", [](Granule &g) { g.day[5] = 173; }), "lies a day or more after the granule start"},
        {variant("early.hdf", [](Granule &g) { g.msec[0] -= 1; }), "lies before the granule start"},
        {variant("nan_pos.hdf", [](Granule &g) { g.position[3 * 4 + 1] = NAN; }),
         "dataset 'sc_position': line 4 holds a value that is not finite"},
        {variant("inf_scan.hdf", [](Granule &g) { g.scan_angle[2] = INFINITY; }),
         "dataset 'scan_angle': pixel 2 holds a value that is not finite"},
        {variant("spix.hdf", [](Granule &g) { g.spix = 1040; }), "global attribute 'spix' is 1040"},
        {variant("width.hdf", [](Granule &g) { g.band_width[6] = -40.0f; }),
         "dataset 'band_width': band 6 holds -40, not a positive value"},
        {variant("no_lines.hdf", [](Granule &g) { g.resize(0, g.pixels); }),
         "dataset 'counts' holds no scan lines (its line dimension is empty)"},
        {std::string(KAVU_FIXTURES) + "/damaged-granules/sdstart-double-free.hdf",
         "is damaged: a numeric data group does not parse or lists an element the file does not hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        expect_refused(c.file, cal, KAVU_L1B_BAD_L1A, c.file, c.fault);
    }
}

// A granule cut short anywhere is refused before HDF4 reads it (HDF4 loses
// memory, or worse, on a damaged descriptor chain).
// Granules written before the band characterisation was part of the file
// are processed; the product then states no irradiance.
TEST_F(BadInput, AGranuleWithoutTheBandIrradianceGivesFillValues) {
    const std::string l1a = variant("older.hdf", [](Granule &) {}, {"band_solar_irradiance", "", "", ""});
    ASSERT_EQ(process(l1a, cal, out), KAVU_L1B_OK);
    Nc nc(out);
    EXPECT_EQ(nc.values<float>("band_solar_irradiance"), std::vector<float>(8, -999.0f));
    EXPECT_EQ(nc.values<float>("band_width"), read_l1a(good).band_width);
}

TEST_F(BadInput, EveryTruncationIsRefused) {
    const std::string bytes = kavu_test::slurp(good);
    for (size_t n = 0; n < bytes.size(); n += bytes.size() / 97 + 1) {
        SCOPED_TRACE(n);
        kavu_test::spit(path("cut.hdf"), bytes.substr(0, n));
        std::string message;
        EXPECT_EQ(process(path("cut.hdf"), cal, out, 1, &message), KAVU_L1B_BAD_L1A) << message;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(BadInput, ACalibrationFailureGivesItsCodeAndMeaning) {
    // A table whose only entry ends in 2000: nothing covers 2021.
    auto entries = kavu::caltable::sample_entries();
    entries.resize(1);
    ASSERT_TRUE(kavu::caltable::write_caltable(path("old.hdf"), entries));
    kavu_test::spit(path("text.hdf"), "not a table\n");
    expect_refused(good, path("old.hdf"), KAVU_L1B_BAD_CAL, path("old.hdf"),
                   "calibration failed with -3 (no entry covers the data time)");
    // A file the library cannot open: what is wrong with it, in its words.
    expect_refused(good, path("text.hdf"), KAVU_L1B_BAD_CAL, path("text.hdf"),
                   "text.hdf: not an HDF4 file (no HDF4 signature)");
    expect_refused(good, path("absent.hdf"), KAVU_L1B_BAD_CAL, path("absent.hdf"), "absent.hdf: no such file");
}

TEST_F(BadInput, AnUnwritableOutputLeavesNothingAndKeepsAnOldFile) {
    std::string message;
    EXPECT_EQ(process(good, cal, path("no/such/dir/out.nc"), 1, &message), KAVU_L1B_BAD_OUTPUT);
    EXPECT_EQ(message.rfind(path("no/such/dir/out.nc") + ": cannot be written", 0), 0u) << message;
    EXPECT_EQ(process(good, cal, dir, 1, &message), KAVU_L1B_BAD_OUTPUT);
    EXPECT_NE(message.find("is a directory"), std::string::npos) << message;
    // A failed run leaves a file already at the destination as it was.
    kavu_test::spit(out, "previous product");
    kavu_test::spit(path("text.hdf"), "x");
    EXPECT_EQ(process(path("text.hdf"), cal, out, 1, &message), KAVU_L1B_BAD_L1A);
    EXPECT_EQ(kavu_test::slurp(out), "previous product");
}

TEST_F(BadInput, NullArgumentsAreRefused) {
    char err[256] = "";
    EXPECT_EQ(kavu_l1b_process(nullptr, cal.c_str(), "x.nc", 1, err, sizeof err), KAVU_L1B_BAD_ARGS);
    EXPECT_STREQ(err, "kavu_l1b_process: l1a_path is null");
    EXPECT_EQ(kavu_l1a_synth(path("s.hdf").c_str(), "2021-13-01T00:00:00", 4, 4, 1, err, sizeof err),
              KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(kavu_l1a_synth(path("s.hdf").c_str(), nullptr, 0, 4, 1, err, sizeof err), KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(kavu_l1a_synth(path("s.hdf").c_str(), "1990-01-01T00:00:00", 4, 4, 1, err, sizeof err),
              KAVU_L1B_BAD_ARGS);  // before the sample table's first entry
    EXPECT_FALSE(std::filesystem::exists(path("s.hdf")));
    // A short buffer gets a truncated, terminated message.
    char tiny[8];
    EXPECT_EQ(kavu_l1b_process(nullptr, "c", "o", 1, tiny, sizeof tiny), KAVU_L1B_BAD_ARGS);
    EXPECT_STREQ(tiny, "kavu_l1");
}

}  // namespace
