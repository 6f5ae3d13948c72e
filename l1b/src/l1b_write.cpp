#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fault.h"
#include "files.h"
#include "kavu.h"
#include "l1b.h"
#include "text.h"

#ifndef KAVU_L1B_VERSION
#define KAVU_L1B_VERSION "0.0.0"
#endif

namespace kavu::l1b {

std::mutex &netcdf_mutex() {
    static std::mutex m;
    return m;
}

const char *library_version() { return KAVU_L1B_VERSION; }

std::string creation_time() {
    time_t now = std::time(nullptr);
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char *end = nullptr;
        long long v = std::strtoll(epoch, &end, 10);
        if (end && *end == '\0' && v >= 0) now = static_cast<time_t>(v);
    }
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

// One NetCDF call; any failure ends the write with the library's reason.
class Nc {
public:
    explicit Nc(const std::string &path) : path_(path) {}
    void operator()(int status, const char *what) const {
        if (status != NC_NOERR)
            throw Fault(KAVU_L1B_BAD_OUTPUT, path_, strprintf("cannot be written (%s: %s)", what, nc_strerror(status)));
    }

private:
    std::string path_;
};

struct NcFile {
    int id = -1;
    ~NcFile() {
        if (id >= 0) nc_close(id);
    }
};

void text_att(const Nc &nc, int ncid, int var, const char *name, const std::string &value) {
    nc(nc_put_att_text(ncid, var, name, value.size(), value.c_str()), name);
}

std::string duration_text(long long ms) { return strprintf("PT%lld.%03lldS", ms / 1000, ms % 1000); }

}  // namespace

void write_l1b(const std::string &path, const Product &p, const Provenance &prov) {
    PendingFile out(path, KAVU_L1B_BAD_OUTPUT);
    const Nc nc(path);
    {
        std::lock_guard<std::mutex> hold(netcdf_mutex());
        NcFile file;
        nc(nc_create(out.temp_path().c_str(), NC_NETCDF4 | NC_CLOBBER, &file.id), "create");
        const int ncid = file.id;
        int old_fill = 0;
        nc(nc_set_fill(ncid, NC_NOFILL, &old_fill), "fill mode");

        const size_t nl = static_cast<size_t>(p.lines), np = static_cast<size_t>(p.pixels);
        int d_line, d_band, d_pixel;
        nc(nc_def_dim(ncid, "line", nl, &d_line), "line");
        nc(nc_def_dim(ncid, "band", kBands, &d_band), "band");
        nc(nc_def_dim(ncid, "pixel", np, &d_pixel), "pixel");
        const size_t chunk_lines = std::min(kChunkLines, nl);

        auto define = [&](const char *name, nc_type type, std::vector<int> dims, std::vector<size_t> chunks) {
            int var;
            nc(nc_def_var(ncid, name, type, static_cast<int>(dims.size()), dims.data(), &var), name);
            nc(nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks.data()), name);
            nc(nc_def_var_deflate(ncid, var, 1, 1, kDeflateLevel), name);
            return var;
        };
        const float fill = kFill;
        auto define_field = [&](const char *name, const char *standard_name, const char *long_name,
                                const char *units, float lo, float hi) {
            int var = define(name, NC_FLOAT, {d_line, d_pixel}, {chunk_lines, np});
            nc(nc_def_var_fill(ncid, var, 0, &fill), name);
            text_att(nc, ncid, var, "standard_name", standard_name);
            text_att(nc, ncid, var, "long_name", long_name);
            text_att(nc, ncid, var, "units", units);
            const float range[2] = {lo, hi};
            nc(nc_put_att_float(ncid, var, "valid_range", NC_FLOAT, 2, range), name);
            return var;
        };

        // Coordinates.
        int v_band = define("band", NC_SHORT, {d_band}, {kBands});
        text_att(nc, ncid, v_band, "long_name", "band number");
        int v_wl = define("wavelength", NC_FLOAT, {d_band}, {kBands});
        text_att(nc, ncid, v_wl, "standard_name", "radiation_wavelength");
        text_att(nc, ncid, v_wl, "long_name", "centre wavelength of the band");
        text_att(nc, ncid, v_wl, "units", "nm");

        int v_time = define("scan_line_time", NC_INT64, {d_line}, {nl});
        text_att(nc, ncid, v_time, "standard_name", "time");
        text_att(nc, ncid, v_time, "long_name", "data time of the scan line (UTC)");
        {
            int month = 0, mday = 0;
            getCalDay(p.start.year, p.start.day, &month, &mday);
            text_att(nc, ncid, v_time, "units",
                     strprintf("milliseconds since %04d-%02d-%02d 00:00:00", p.start.year, month, mday));
        }
        text_att(nc, ncid, v_time, "calendar", "standard");

        int v_det = define("detector", NC_SHORT, {d_line}, {nl});
        text_att(nc, ncid, v_det, "long_name", "detector element that recorded the scan line");
        const short det_range[2] = {0, kDetectors - 1};
        nc(nc_put_att_short(ncid, v_det, "valid_range", NC_SHORT, 2, det_range), "detector");

        int v_lat = define_field("latitude", "latitude", "geodetic latitude of the pixel's ground point",
                                 "degrees_north", -90.0f, 90.0f);
        int v_lon = define_field("longitude", "longitude", "longitude of the pixel's ground point", "degrees_east",
                                 -180.0f, 180.0f);
        const char *coords = "scan_line_time latitude longitude";
        int v_sza = define_field("solar_zenith_angle", "solar_zenith_angle", "solar zenith angle", "degree", 0.0f,
                                 180.0f);
        int v_saa = define_field("solar_azimuth_angle", "solar_azimuth_angle",
                                 "solar azimuth angle, clockwise from north", "degree", 0.0f, 360.0f);
        int v_vza = define_field("sensor_zenith_angle", "sensor_zenith_angle", "sensor zenith angle", "degree",
                                 0.0f, 180.0f);
        int v_vaa = define_field("sensor_azimuth_angle", "sensor_azimuth_angle",
                                 "sensor azimuth angle, clockwise from north", "degree", 0.0f, 360.0f);
        for (int v : {v_sza, v_saa, v_vza, v_vaa}) text_att(nc, ncid, v, "coordinates", coords);

        int v_cal = define("calibrated", NC_FLOAT, {d_line, d_band, d_pixel}, {chunk_lines, 1, np});
        nc(nc_def_var_fill(ncid, v_cal, 0, &fill), "calibrated");
        text_att(nc, ncid, v_cal, "standard_name", "toa_outgoing_radiance_per_unit_wavelength");
        text_att(nc, ncid, v_cal, "long_name", "calibrated top-of-atmosphere radiance");
        text_att(nc, ncid, v_cal, "units", "mW cm-2 um-1 sr-1");
        text_att(nc, ncid, v_cal, "coordinates", "scan_line_time latitude longitude wavelength");
        text_att(nc, ncid, v_cal, "comment",
                 "calibrate_l1a_kavu of each scan line with the granule start as the key; _FillValue where the "
                 "count is the Level-1A fill value or outside 0-4095");

        int v_flags = define("quality_flags", NC_UINT, {d_line, d_pixel}, {chunk_lines, np});
        text_att(nc, ncid, v_flags, "long_name", "quality flags of the pixel");
        text_att(nc, ncid, v_flags, "coordinates", coords);
        {
            std::vector<unsigned> masks = {kFlagMissesEarth, kFlagBehindSensor, kFlagNoFrame, kFlagNoCalibration};
            std::string meanings =
                "line_of_sight_misses_earth earth_behind_sensor no_orbital_frame no_calibration";
            for (int b = 0; b < kBands; ++b) {
                masks.push_back(1u << (kFlagDarkShift + b));
                meanings += strprintf(" band%d_at_or_below_dark_level", b);
            }
            for (int b = 0; b < kBands; ++b) {
                masks.push_back(1u << (kFlagClampShift + b));
                meanings += strprintf(" band%d_at_upper_clamp", b);
            }
            nc(nc_put_att_uint(ncid, v_flags, "flag_masks", NC_UINT, masks.size(), masks.data()), "flag_masks");
            text_att(nc, ncid, v_flags, "flag_meanings", meanings);
        }

        // Global attributes: what the product is, where it came from, what
        // it covers.
        float lat_lo = INFINITY, lat_hi = -INFINITY, lon_lo = INFINITY, lon_hi = -INFINITY;
        for (size_t k = 0; k < p.latitude.size(); ++k) {
            if (p.latitude[k] == kFill) continue;
            lat_lo = std::min(lat_lo, p.latitude[k]);
            lat_hi = std::max(lat_hi, p.latitude[k]);
            lon_lo = std::min(lon_lo, p.longitude[k]);
            lon_hi = std::max(lon_hi, p.longitude[k]);
        }
        const CalEntry &e = p.entry;
        auto g = [&](const char *name, const std::string &value) { text_att(nc, ncid, NC_GLOBAL, name, value); };
        g("Conventions", "CF-1.10, ACDD-1.3");
        g("title", "KAVU Level-1B calibrated and geolocated radiances");
        g("summary",
          "Top-of-atmosphere radiances of the eight bands of the KAVU imager, calibrated scan line by scan line "
          "from the Level-1A counts, with the geodetic position, the solar and the sensor angles of every pixel "
          "and per-pixel quality flags.");
        g("processing_level", "L1B");
        g("cdm_data_type", "Swath");
        g("instrument", prov.instrument);
        g("source", "KAVU Level-1A granule" + (prov.l1a_title.empty() ? std::string() : ": " + prov.l1a_title));
        g("standard_name_vocabulary", "CF Standard Name Table v79");
        g("id", base_name(path));
        g("product_version", library_version());
        g("date_created", prov.date_created);
        g("history", prov.date_created + " kavu l1b " + base_name(prov.l1a_path) + " --cal " +
                         base_name(prov.cal_path) + " -o " + base_name(path) + " (libkavu_l1b " + library_version() +
                         ")");
        g("input_l1a_file", base_name(prov.l1a_path));
        g("input_l1a_sha256", prov.l1a_sha256);
        g("calibration_file", base_name(prov.cal_path));
        g("calibration_sha256", prov.cal_sha256);
        nc(nc_put_att_int(ncid, NC_GLOBAL, "calibration_entry", NC_INT, 1, &e.index), "calibration_entry");
        g("calibration_entry_valid_from", iso_text(e.start));
        g("calibration_entry_valid_to", e.open_ended ? "open-ended" : iso_text(e.end));
        g("calibration_entry_date", strprintf("%04d-%03d", e.entry_year, e.entry_day));
        g("libkavu_version", library_version());
        g("granule_start", iso_text(p.start));
        nc(nc_put_att_int(ncid, NC_GLOBAL, "first_pixel_position", NC_INT, 1, &p.spix), "first_pixel_position");
        g("time_coverage_start", iso_text(p.first_time));
        g("time_coverage_end", iso_text(p.last_time));
        g("time_coverage_duration", duration_text(ms_between(p.first_time, p.last_time)));
        if (lat_lo <= lat_hi) {
            nc(nc_put_att_float(ncid, NC_GLOBAL, "geospatial_lat_min", NC_FLOAT, 1, &lat_lo), "geospatial");
            nc(nc_put_att_float(ncid, NC_GLOBAL, "geospatial_lat_max", NC_FLOAT, 1, &lat_hi), "geospatial");
            nc(nc_put_att_float(ncid, NC_GLOBAL, "geospatial_lon_min", NC_FLOAT, 1, &lon_lo), "geospatial");
            nc(nc_put_att_float(ncid, NC_GLOBAL, "geospatial_lon_max", NC_FLOAT, 1, &lon_hi), "geospatial");
            g("geospatial_lat_units", "degrees_north");
            g("geospatial_lon_units", "degrees_east");
        }
        nc(nc_enddef(ncid), "define");

        std::vector<short> bands(kBands);
        for (int b = 0; b < kBands; ++b) bands[static_cast<size_t>(b)] = static_cast<short>(b);
        nc(nc_put_var_short(ncid, v_band, bands.data()), "band");
        nc(nc_put_var_float(ncid, v_wl, p.wavelength.data()), "wavelength");
        nc(nc_put_var_longlong(ncid, v_time, p.time_ms.data()), "scan_line_time");
        nc(nc_put_var_short(ncid, v_det, p.detector.data()), "detector");
        nc(nc_put_var_float(ncid, v_lat, p.latitude.data()), "latitude");
        nc(nc_put_var_float(ncid, v_lon, p.longitude.data()), "longitude");
        nc(nc_put_var_float(ncid, v_sza, p.solar_zenith.data()), "solar_zenith_angle");
        nc(nc_put_var_float(ncid, v_saa, p.solar_azimuth.data()), "solar_azimuth_angle");
        nc(nc_put_var_float(ncid, v_vza, p.sensor_zenith.data()), "sensor_zenith_angle");
        nc(nc_put_var_float(ncid, v_vaa, p.sensor_azimuth.data()), "sensor_azimuth_angle");
        nc(nc_put_var_float(ncid, v_cal, p.calibrated.data()), "calibrated");
        nc(nc_put_var_uint(ncid, v_flags, p.flags.data()), "quality_flags");
        const int id = file.id;
        file.id = -1;
        nc(nc_close(id), "close");
    }
    out.commit();
}

}  // namespace kavu::l1b
