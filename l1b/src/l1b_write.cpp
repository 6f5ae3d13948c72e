#include <hdf5.h>
#include <netcdf.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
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

// The version of the libkavu actually loaded.
const char *library_version() { return kavu_version(); }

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

// A variable of 4-byte values [line][bands][pixel] (bands 1 for the
// (line, pixel) ones), chunked [lines][1][pixel].
struct ChunkedVariable {
    const char *name;
    const void *data;
    size_t bands;
    size_t chunk_lines;
    uint32_t fill;  // the variable's fill value, as HDF5 pads a chunk past the last line
};

// One chunk as HDF5 stores it after the variable's filters, shuffle then
// deflate: the bytes of the 4-byte values regrouped by significance, then a
// zlib stream at the variable's level.  Rows past the last line hold the
// fill value, as HDF5's pipeline pads them.
std::vector<unsigned char> filtered_chunk(const ChunkedVariable &v, size_t lines, size_t pixels, size_t first,
                                          size_t band) {
    const size_t n = v.chunk_lines * pixels, bytes = n * 4;
    std::vector<unsigned char> raw(bytes), shuffled(bytes);
    for (size_t i = 0; i < n; ++i) std::memcpy(raw.data() + 4 * i, &v.fill, 4);
    const unsigned char *src = static_cast<const unsigned char *>(v.data);
    for (size_t r = 0; r < v.chunk_lines && first + r < lines; ++r)
        std::memcpy(raw.data() + r * pixels * 4, src + ((first + r) * v.bands + band) * pixels * 4, pixels * 4);
    for (size_t i = 0; i < n; ++i)
        for (size_t b = 0; b < 4; ++b) shuffled[b * n + i] = raw[i * 4 + b];
    uLongf size = compressBound(static_cast<uLong>(bytes));
    std::vector<unsigned char> out(size);
    if (compress2(out.data(), &size, shuffled.data(), static_cast<uLong>(bytes), kDeflateLevel) != Z_OK)
        throw std::bad_alloc();
    out.resize(size);
    return out;
}

// Writes the chunks of the variables, which NetCDF has defined (chunked,
// shuffle and deflate, no fill) but not written, straight into the file's
// HDF5 datasets.  HDF5 would filter the chunks one after another in the
// writing thread; here they are filtered on `threads` threads and stored in
// a fixed order, so the file's bytes do not depend on the thread count.
void write_chunks(const std::string &path, const std::string &file_path, const std::vector<ChunkedVariable> &vars,
                  size_t lines, size_t pixels, int threads) {
    struct Job {
        size_t var, first, band;
    };
    std::vector<Job> jobs;
    for (size_t v = 0; v < vars.size(); ++v)
        for (size_t first = 0; first < lines; first += vars[v].chunk_lines)
            for (size_t b = 0; b < vars[v].bands; ++b) jobs.push_back({v, first, b});
    std::vector<std::vector<unsigned char>> chunks(jobs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&]() {
        try {
            for (size_t k; (k = next.fetch_add(1)) < jobs.size();)
                chunks[k] = filtered_chunk(vars[jobs[k].var], lines, pixels, jobs[k].first, jobs[k].band);
        } catch (...) {
            failed = true;
            next = jobs.size();
        }
    };
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), jobs.size()));
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto &t : pool) t.join();
    }
    if (failed) throw Fault(KAVU_L1B_NO_MEMORY, path, "no memory to compress the product");

    auto fault = [&](const std::string &what) { return Fault(KAVU_L1B_BAD_OUTPUT, path, "cannot be written (" + what + ")"); };
    // HDF5 would print its error stack; the failure is reported instead.
    H5E_auto2_t old_func = nullptr;
    void *old_data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &old_func, &old_data);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    struct Restore {
        H5E_auto2_t f;
        void *d;
        ~Restore() { H5Eset_auto2(H5E_DEFAULT, f, d); }
    } restore{old_func, old_data};
    hid_t file = H5Fopen(file_path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) throw fault("reopening for the data");
    bool ok = true;
    std::string failed_var;
    size_t k = 0;
    for (size_t v = 0; v < vars.size() && ok; ++v) {
        hid_t dset = H5Dopen2(file, vars[v].name, H5P_DEFAULT);
        ok = dset >= 0;
        for (; ok && k < jobs.size() && jobs[k].var == v; ++k) {
            const hsize_t off2[2] = {jobs[k].first, 0}, off3[3] = {jobs[k].first, jobs[k].band, 0};
            ok = H5Dwrite_chunk(dset, H5P_DEFAULT, 0, vars[v].bands > 1 ? off3 : off2, chunks[k].size(),
                                chunks[k].data()) >= 0;
        }
        if (dset >= 0) ok = H5Dclose(dset) >= 0 && ok;
        if (!ok) failed_var = vars[v].name;
    }
    ok = H5Fclose(file) >= 0 && ok;
    if (!ok) throw fault(failed_var.empty() ? std::string("closing") : failed_var);
}

}  // namespace

void write_l1b(const std::string &path, const Product &p, const Provenance &prov, int threads, bool netcdf_filters) {
    PendingFile out(path, KAVU_L1B_BAD_OUTPUT, {prov.l1a_path, prov.cal_path});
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
        g("product_version", KAVU_L1B_VERSION);
        g("date_created", prov.date_created);
        g("history", prov.date_created + " kavu l1b " + base_name(prov.l1a_path) + " --cal " +
                         base_name(prov.cal_path) + " -o " + base_name(path) + " (libkavu_l1b " + KAVU_L1B_VERSION +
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
        if (netcdf_filters) {
            nc(nc_put_var_float(ncid, v_lat, p.latitude.data()), "latitude");
            nc(nc_put_var_float(ncid, v_lon, p.longitude.data()), "longitude");
            nc(nc_put_var_float(ncid, v_sza, p.solar_zenith.data()), "solar_zenith_angle");
            nc(nc_put_var_float(ncid, v_saa, p.solar_azimuth.data()), "solar_azimuth_angle");
            nc(nc_put_var_float(ncid, v_vza, p.sensor_zenith.data()), "sensor_zenith_angle");
            nc(nc_put_var_float(ncid, v_vaa, p.sensor_azimuth.data()), "sensor_azimuth_angle");
            nc(nc_put_var_float(ncid, v_cal, p.calibrated.data()), "calibrated");
            nc(nc_put_var_uint(ncid, v_flags, p.flags.data()), "quality_flags");
        }
        const int id = file.id;
        file.id = -1;
        nc(nc_close(id), "close");

        // The large variables: their chunks are filtered on all threads and
        // stored as they are (see write_chunks).
        const size_t cl = chunk_lines;
        uint32_t ff;
        std::memcpy(&ff, &fill, 4);
        const uint32_t flag_fill = 0;  // quality_flags declares no fill value: HDF5 pads with zeros
        const std::vector<ChunkedVariable> big = {
            {"latitude", p.latitude.data(), 1, cl, ff},
            {"longitude", p.longitude.data(), 1, cl, ff},
            {"solar_zenith_angle", p.solar_zenith.data(), 1, cl, ff},
            {"solar_azimuth_angle", p.solar_azimuth.data(), 1, cl, ff},
            {"sensor_zenith_angle", p.sensor_zenith.data(), 1, cl, ff},
            {"sensor_azimuth_angle", p.sensor_azimuth.data(), 1, cl, ff},
            {"calibrated", p.calibrated.data(), kBands, cl, ff},
            {"quality_flags", p.flags.data(), 1, cl, flag_fill},
        };
        if (!netcdf_filters) write_chunks(path, out.temp_path(), big, nl, np, threads);
    }
    out.commit();
}

}  // namespace kavu::l1b
