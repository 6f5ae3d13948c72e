// The Level-1B product writer: one table of the product's variables and one
// of its global attributes, walked to define the file; the per-pixel values
// then stored chunk by chunk, compressed on the worker threads.
#include <hdf5.h>
#include <libdeflate.h>
#include <netcdf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "chunk_deflate.h"
#include "fault.h"
#include "files.h"
#include "hdf5_discard.h"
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

// ---- The tables ------------------------------------------------------------------

// An attribute: text (type NC_CHAR) or numbers of a NetCDF type.
struct Attribute {
    std::string name;
    nc_type type = NC_CHAR;
    std::string text;
    std::vector<double> numbers;
};

Attribute text(const std::string &name, const std::string &value) { return {name, NC_CHAR, value, {}}; }
Attribute numbers(const std::string &name, nc_type type, std::vector<double> values) {
    return {name, type, {}, std::move(values)};
}

// A variable of the product.  Its values come either whole, at the
// definition (`whole`, in the variable's type), or block by block
// (`per_block`: 4-byte values [line][bands][pixel] of the block's lines,
// bands the size of the first dimension of a (band, line, pixel)
// variable, 1 for a (line, pixel) one).  Adding a variable is a row here.
struct Variable {
    const char *name;
    nc_type type;
    std::vector<const char *> dims;
    std::vector<Attribute> attributes;
    bool has_fill = false;
    float fill = 0.0f;  // _FillValue of a float variable
    const void *whole = nullptr;
    const void *(*per_block)(const Block &) = nullptr;
};

constexpr const char *kLine = "line", *kBand = "band", *kPixel = "pixel", *kXyz = "xyz";
const short kBandNumbers[kBands] = {0, 1, 2, 3, 4, 5, 6, 7};
const int kCrsValue = 0;

// The per-pixel variables' coordinates: xarray opens them with decoded
// times and positions, GDAL finds its geolocation arrays.  Their positions
// are geodetic on the ellipsoid the grid mapping `crs` states.
constexpr const char *kCoordinates = "scan_line_time latitude longitude";
constexpr const char *kGridMapping = "crs";

// The ellipsoid of every position (kavu.h): a, and 1/f with
// f = 1 - sqrt(1 - e^2).
const double kInverseFlattening = 1.0 / (1.0 - std::sqrt(1.0 - KAVU_EARTH_E2));

// The shortest decimal text that reads back as x.
std::string shortest(double x) {
    for (int digits = 15;; ++digits) {
        std::string t = strprintf("%.*g", digits, x);
        if (digits == 17 || std::strtod(t.c_str(), nullptr) == x) return t;
    }
}

std::string crs_wkt() {
    return strprintf(
        "GEOGCRS[\"KAVU geodetic\",DATUM[\"KAVU Earth ellipsoid\",ELLIPSOID[\"KAVU\",%s,%s,"
        "LENGTHUNIT[\"metre\",1]]],PRIMEM[\"Greenwich\",0,ANGLEUNIT[\"degree\",0.0174532925199433]],"
        "CS[ellipsoidal,2],AXIS[\"geodetic latitude (Lat)\",north,ORDER[1],"
        "ANGLEUNIT[\"degree\",0.0174532925199433]],AXIS[\"geodetic longitude (Lon)\",east,ORDER[2],"
        "ANGLEUNIT[\"degree\",0.0174532925199433]]]",
        shortest(KAVU_EARTH_A).c_str(), shortest(kInverseFlattening).c_str());
}

std::vector<std::pair<const char *, size_t>> product_dimensions(const ProductInfo &info) {
    return {{kLine, static_cast<size_t>(info.lines)},
            {kBand, static_cast<size_t>(kBands)},
            {kPixel, static_cast<size_t>(info.pixels)},
            {kXyz, size_t{3}}};
}

Variable field(const char *name, const char *standard_name, const char *long_name, const char *units, float lo,
               float hi, const void *(*values)(const Block &), bool coordinates = true) {
    Variable v{name, NC_FLOAT, {kLine, kPixel}, {}, true, kFill, nullptr, values};
    v.attributes = {text("standard_name", standard_name), text("long_name", long_name), text("units", units),
                    numbers("valid_range", NC_FLOAT, {lo, hi})};
    if (coordinates) {
        v.attributes.push_back(text("coordinates", kCoordinates));
        v.attributes.push_back(text("grid_mapping", kGridMapping));
    }
    return v;
}

std::vector<Variable> product_variables(const ProductInfo &info) {
    std::vector<Variable> vars;
    vars.push_back({"band", NC_SHORT, {kBand}, {text("long_name", "band number")}, false, 0, kBandNumbers, nullptr});
    vars.push_back({"wavelength",
                    NC_FLOAT,
                    {kBand},
                    {text("standard_name", "radiation_wavelength"), text("long_name", "centre wavelength of the band"),
                     text("units", "nm")},
                    false,
                    0,
                    info.wavelength.data(),
                    nullptr});
    int month = 0, mday = 0;
    getCalDay(info.start.year, info.start.day, &month, &mday);
    vars.push_back(
        {"scan_line_time",
         NC_INT64,
         {kLine},
         {text("standard_name", "time"), text("long_name", "data time of the scan line (UTC)"),
          text("units", strprintf("milliseconds since %04d-%02d-%02d 00:00:00", info.start.year, month, mday)),
          text("calendar", "standard")},
         false,
         0,
         info.time_ms.data(),
         nullptr});
    vars.push_back({"detector",
                    NC_SHORT,
                    {kLine},
                    {text("long_name", "detector element that recorded the scan line"),
                     numbers("valid_range", NC_SHORT, {0, kDetectors - 1}), text("coordinates", "scan_line_time")},
                    false,
                    0,
                    info.detector.data(),
                    nullptr});

    // The ellipsoid of the geodetic positions, as CF states a grid mapping.
    vars.push_back({"crs",
                    NC_INT,
                    {},
                    {text("grid_mapping_name", "latitude_longitude"),
                     text("long_name", "geodetic latitude and longitude on the KAVU Earth ellipsoid"),
                     numbers("semi_major_axis", NC_DOUBLE, {KAVU_EARTH_A}),
                     numbers("inverse_flattening", NC_DOUBLE, {kInverseFlattening}),
                     numbers("longitude_of_prime_meridian", NC_DOUBLE, {0.0}), text("crs_wkt", crs_wkt())},
                    false,
                    0,
                    &kCrsValue,
                    nullptr});

    // The spacecraft along the granule, as the Level-1A ephemeris gives it.
    vars.push_back(
        {"spacecraft_position",
         NC_DOUBLE,
         {kLine, kXyz},
         {text("long_name", "spacecraft position, Earth-fixed and Earth-centred (x, y, z; z the polar axis)"),
          text("units", "m"), text("coordinates", "scan_line_time")},
         false,
         0,
         info.position.data(),
         nullptr});
    vars.push_back({"spacecraft_velocity",
                    NC_DOUBLE,
                    {kLine, kXyz},
                    {text("long_name", "spacecraft velocity, Earth-fixed frame (x, y, z)"), text("units", "m s-1"),
                     text("coordinates", "scan_line_time")},
                    false,
                    0,
                    info.velocity.data(),
                    nullptr});

    // The bands' characterisation, from the Level-1A granule, and the Sun's
    // distance: what the reflectance pi L d^2 / (E0 cos(solar zenith)) takes.
    vars.push_back({"band_width",
                    NC_FLOAT,
                    {kBand},
                    {text("long_name", "full width at half maximum of the band's spectral response"),
                     text("units", "nm"), text("coordinates", "wavelength")},
                    true,
                    kFill,
                    info.band_width.data(),
                    nullptr});
    vars.push_back({"band_solar_irradiance",
                    NC_FLOAT,
                    {kBand},
                    {text("long_name", "mean extraterrestrial solar irradiance at 1 au over the band's response"),
                     text("units", "mW cm-2 um-1"), text("coordinates", "wavelength")},
                    true,
                    kFill,
                    info.band_irradiance.data(),
                    nullptr});
    vars.push_back(
        {"earth_sun_distance",
         NC_DOUBLE,
         {},
         {text("long_name", "Sun-Earth distance at the middle of the granule's time coverage"), text("units", "au"),
          text("comment",
               "|sunpos(tdt)| / 149597870700 m, the Sun's vector of the library at the time "
               "halfway between time_coverage_start and time_coverage_end")},
         false,
         0,
         &info.earth_sun_distance,
         nullptr});

    vars.push_back({"calibration_entry",
                    NC_INT,
                    {kLine},
                    {text("long_name", "calibration table entry the scan line was calibrated with"),
                     text("comment",
                          "the entry's record in the table's CalTime, counted from 0; the global attributes "
                          "calibration_entry, calibration_entry_valid_from, calibration_entry_valid_to and "
                          "calibration_entry_date list every entry used with its validity"),
                     text("coordinates", "scan_line_time")},
                    false,
                    0,
                    info.line_entry.data(),
                    nullptr});

    vars.push_back(field(
        "latitude", "latitude", "geodetic latitude of the pixel's ground point", "degrees_north", -90.0f, 90.0f,
        [](const Block &b) -> const void * { return b.latitude.data(); }, false));
    vars.push_back(field(
        "longitude", "longitude", "longitude of the pixel's ground point", "degrees_east", -180.0f, 180.0f,
        [](const Block &b) -> const void * { return b.longitude.data(); }, false));
    vars.push_back(field("solar_zenith_angle", "solar_zenith_angle", "solar zenith angle", "degree", 0.0f, 180.0f,
                         [](const Block &b) -> const void * { return b.solar_zenith.data(); }));
    vars.push_back(field("solar_azimuth_angle", "solar_azimuth_angle", "solar azimuth angle, clockwise from north",
                         "degree", 0.0f, 360.0f,
                         [](const Block &b) -> const void * { return b.solar_azimuth.data(); }));
    vars.push_back(field("sensor_zenith_angle", "sensor_zenith_angle", "sensor zenith angle", "degree", 0.0f, 180.0f,
                         [](const Block &b) -> const void * { return b.sensor_zenith.data(); }));
    vars.push_back(field("sensor_azimuth_angle", "sensor_azimuth_angle", "sensor azimuth angle, clockwise from north",
                         "degree", 0.0f, 360.0f,
                         [](const Block &b) -> const void * { return b.sensor_azimuth.data(); }));

    // Eight 2-D rasters, band by band: what GDAL and most image tools take
    // for the bands of one image.
    vars.push_back(
        {"calibrated",
         NC_FLOAT,
         {kBand, kLine, kPixel},
         {text("standard_name", "toa_outgoing_radiance_per_unit_wavelength"),
          text("long_name", "calibrated top-of-atmosphere radiance"), text("units", "mW cm-2 um-1 sr-1"),
          text("coordinates", "scan_line_time latitude longitude wavelength"), text("grid_mapping", kGridMapping),
          text("comment",
               "calibrate_l1a_kavu of each scan line, its own date with the granule start's milliseconds "
               "of day as the key (calibration_entry gives the entry used); _FillValue where the count "
               "is the Level-1A fill value or outside 0-4095")},
         true,
         kFill,
         nullptr,
         [](const Block &b) -> const void * { return b.calibrated.data(); }});

    std::vector<double> masks = {kFlagMissesEarth, kFlagBehindSensor, kFlagNoFrame, kFlagNoCalibration};
    std::string meanings = "line_of_sight_misses_earth earth_behind_sensor no_orbital_frame no_calibration";
    for (int b = 0; b < kBands; ++b) {
        masks.push_back(1u << (kFlagDarkShift + b));
        meanings += strprintf(" band%d_at_or_below_dark_level", b);
    }
    for (int b = 0; b < kBands; ++b) {
        masks.push_back(1u << (kFlagClampShift + b));
        meanings += strprintf(" band%d_at_upper_clamp", b);
    }
    vars.push_back(
        {"quality_flags",
         NC_UINT,
         {kLine, kPixel},
         {text("long_name", "quality flags of the pixel"), text("coordinates", kCoordinates),
          text("grid_mapping", kGridMapping), numbers("flag_masks", NC_UINT, masks), text("flag_meanings", meanings)},
         false,
         0,
         nullptr,
         [](const Block &b) -> const void * { return b.flags.data(); }});
    return vars;
}

std::string duration_text(long long ms) { return strprintf("PT%lld.%03lldS", ms / 1000, ms % 1000); }

// SHA-256 digests not yet known are written as this many zeros and given at
// the end.
constexpr size_t kDigestDigits = 64;

// Global attributes: what the product is, where it came from, what it
// covers.  The geographic bounds (geospatial_*) come at the end.
std::vector<Attribute> global_attributes(const std::string &path, const ProductInfo &p, const Provenance &prov) {
    // Every entry the lines were calibrated with, in the order of their
    // first lines: the indices as numbers, the rest as lists of words.
    std::vector<double> indices;
    std::string from, to, dated;
    // (Appended piece by piece: GCC 12's -Wrestrict misreads a literal
    // plus a string at -O3.)
    for (const CalEntry &e : p.entries) {
        if (!indices.empty()) {
            from += ' ';
            to += ' ';
            dated += ' ';
        }
        indices.push_back(e.index);
        from += iso_text(e.start);
        to += e.open_ended ? std::string("open-ended") : iso_text(e.end);
        dated += strprintf("%04d-%03d", e.entry_year, e.entry_day);
    }
    auto digest = [&](const std::string &d) { return prov.digests_at_finish ? std::string(kDigestDigits, '0') : d; };
    return {
        text("Conventions", "CF-1.10, ACDD-1.3"),
        text("title", kProductTitle),
        text("summary",
             "Top-of-atmosphere radiances of the eight bands of the KAVU imager, calibrated scan line by scan line "
             "from the Level-1A counts, with the geodetic position, the solar and the sensor angles of every pixel "
             "and per-pixel quality flags."),
        text("processing_level", kProcessingLevel),
        text("cdm_data_type", "Swath"),
        text("instrument", prov.instrument),
        text("source", "KAVU Level-1A granule" + (prov.l1a_title.empty() ? std::string() : ": " + prov.l1a_title)),
        text("standard_name_vocabulary", "CF Standard Name Table v79"),
        text("id", base_name(path)),
        text("product_version", KAVU_L1B_VERSION),
        numbers("product_format_version", NC_INT, {kProductFormatVersion}),
        text("date_created", prov.date_created),
        text("history",
             !prov.history.empty() ? prov.history
                                   : prov.date_created + " kavu l1b " + base_name(prov.l1a_path) + " --cal " +
                     base_name(prov.cal_path) + " -o " + base_name(path) + " (libkavu_l1b " + KAVU_L1B_VERSION + ")"),
        text("input_l1a_file", base_name(prov.l1a_path)),
        text("input_l1a_sha256", digest(prov.l1a_sha256)),
        text("calibration_file", base_name(prov.cal_path)),
        text("calibration_sha256", digest(prov.cal_sha256)),
        numbers("calibration_entry", NC_INT, indices),
        text("calibration_entry_valid_from", from),
        text("calibration_entry_valid_to", to),
        text("calibration_entry_date", dated),
        text("libkavu_version", library_version()),
        text("granule_start", iso_text(p.start)),
        numbers("first_pixel_position", NC_INT, {static_cast<double>(p.spix)}),
        text("time_coverage_start", iso_text(p.first_time)),
        text("time_coverage_end", iso_text(p.last_time)),
        text("time_coverage_duration", duration_text(ms_between(p.first_time, p.last_time))),
        // Placeholders of the bounds' type: finish() gives the values, or
        // removes the six when no pixel is located.
        numbers("geospatial_lat_min", NC_FLOAT, {0}),
        numbers("geospatial_lat_max", NC_FLOAT, {0}),
        numbers("geospatial_lon_min", NC_FLOAT, {0}),
        numbers("geospatial_lon_max", NC_FLOAT, {0}),
        text("geospatial_lat_units", "degrees_north"),
        text("geospatial_lon_units", "degrees_east"),
    };
}

const char *const kBoundNames[4] = {"geospatial_lat_min", "geospatial_lat_max", "geospatial_lon_min",
                                    "geospatial_lon_max"};
const char *const kBoundUnitNames[2] = {"geospatial_lat_units", "geospatial_lon_units"};

// ---- NetCDF and HDF5 calls ---------------------------------------------------

// One NetCDF call; any failure ends the write with the library's reason.
class Nc {
  public:
    explicit Nc(const std::string &path) : path_(path) {}
    void operator()(int status, const char *what) const {
        if (status != NC_NOERR)
            throw Fault(KAVU_L1B_BAD_OUTPUT, path_,
                        strprintf("cannot be written (%s: %s)%s", what, nc_strerror(status),
                                  output::full_disk_note(path_).c_str()));
    }

  private:
    std::string path_;
};

void put_attribute(const Nc &nc, int ncid, int var, const Attribute &a) {
    if (a.type == NC_CHAR) {
        nc(nc_put_att_text(ncid, var, a.name.c_str(), a.text.size(), a.text.c_str()), a.name.c_str());
        return;
    }
    // The numbers are converted to the attribute's type by NetCDF.
    nc(nc_put_att_double(ncid, var, a.name.c_str(), a.type, a.numbers.size(), a.numbers.data()), a.name.c_str());
}

// HDF5 prints its error stack where it fails; the failure is reported
// instead, so the printing is off while the writer calls HDF5 (after
// NetCDF has started it).
struct QuietHdf5 {
    H5E_auto2_t func = nullptr;
    void *data = nullptr;
    QuietHdf5() {
        H5Eget_auto2(H5E_DEFAULT, &func, &data);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func, data); }
    QuietHdf5(const QuietHdf5 &) = delete;
    QuietHdf5 &operator=(const QuietHdf5 &) = delete;
};

// What one worker keeps for compressing chunks.
struct Compressor {
    libdeflate_compressor *c = nullptr;
    std::vector<unsigned char> raw, shuffled, sample;
    Compressor() : c(libdeflate_alloc_compressor(kDeflateLevel)) {
        if (!c) throw std::bad_alloc();
    }
    ~Compressor() { libdeflate_free_compressor(c); }
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;
};

}  // namespace

// ---- The writer ------------------------------------------------------------------

struct ProductWriter::Impl {
    std::string path, file;
    const ProductInfo &info;
    WorkerPool &pool;
    bool netcdf_filters;
    Nc nc;
    std::vector<std::pair<const char *, size_t>> dims;
    std::vector<Variable> vars;
    std::vector<size_t> chunked;  // indices of the per-block variables, in table order
    std::vector<size_t> bands;    // per chunked variable: rasters per line (the size of its first dimension)
    std::vector<int> var_ids;     // NetCDF ids, table order
    int ncid = -1;
    hid_t h5 = -1;
    std::vector<hid_t> datasets;  // per chunked variable
    bool digests_late = false;
    bool finished = false;  // closed after the last write
    float bounds[4] = {INFINITY, -INFINITY, INFINITY, -INFINITY};
    size_t chunk_lines = 1;

    // One chunk of one block: variable (index into chunked), band, first
    // line of the granule.
    struct Job {
        size_t var, band;
        size_t first;
    };
    std::vector<Job> jobs[2];
    std::vector<std::vector<unsigned char>> chunks[2];
    std::vector<std::unique_ptr<Compressor>> compressors;
    std::atomic<size_t> next{0};

    Impl(const std::string &path_, const std::string &file_, const ProductInfo &info_, WorkerPool &pool_, bool nf)
        : path(path_), file(file_), info(info_), pool(pool_), netcdf_filters(nf), nc(path_) {}

    ~Impl() {
        // On a failure: everything still open is closed, its errors ignored,
        // its writes discarded first so that no close fails for a full disk
        // (see hdf5_discard.h).
        if (finished) return;
        std::lock_guard<std::mutex> hold(netcdf_mutex());
        QuietHdf5 quiet;
        output::divert_writers(file);
        for (hid_t d : datasets)
            if (d >= 0) H5Dclose(d);
        if (h5 >= 0) H5Fclose(h5);
        if (ncid >= 0) nc_close(ncid);
        close_hdf5_leftovers(file);
    }

    Fault fault(const std::string &what) const {
        return Fault(KAVU_L1B_BAD_OUTPUT, path, "cannot be written (" + what + ")" + output::full_disk_note(path));
    }

    // The variables, their chunks and the per-block ones (no file yet),
    // then the file defined, then its datasets opened for the chunks.
    void layout();
    size_t dim_size(const char *name) const;
    void define(const Provenance &prov);
    void open_datasets();
    std::vector<unsigned char> &filtered_chunk(const Block &b, const Job &job, Compressor &c,
                                               std::vector<unsigned char> &out) const;
};

size_t ProductWriter::Impl::dim_size(const char *name) const {
    for (const auto &[n, size] : dims)
        if (std::strcmp(n, name) == 0) return size;
    return 0;
}

void ProductWriter::Impl::layout() {
    dims = product_dimensions(info);
    chunk_lines = std::max<size_t>(1, std::min(kChunkLines, static_cast<size_t>(info.lines)));
    vars = product_variables(info);
    for (size_t k = 0; k < vars.size(); ++k) {
        const Variable &v = vars[k];
        if (!v.per_block) continue;
        chunked.push_back(k);
        bands.push_back(v.dims.size() == 3 ? dim_size(v.dims[0]) : 1);
    }
}

void ProductWriter::Impl::define(const Provenance &prov) {
    nc(nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), "create");
    int old_fill = 0;
    nc(nc_set_fill(ncid, NC_NOFILL, &old_fill), "fill mode");
    std::vector<std::pair<const char *, int>> dim_ids;
    for (const auto &[name, size] : dims) {
        int id;
        nc(nc_def_dim(ncid, name, size, &id), name);
        dim_ids.push_back({name, id});
    }
    for (size_t k = 0; k < vars.size(); ++k) {
        const Variable &v = vars[k];
        std::vector<int> ids;
        std::vector<size_t> chunk;
        for (const char *d : v.dims) {
            for (const auto &[name, id] : dim_ids)
                if (std::strcmp(name, d) == 0) ids.push_back(id);
            // A per-pixel variable's chunk: one raster of kChunkLines lines
            // across the swath; any other variable is one chunk.
            const bool line = std::strcmp(d, kLine) == 0, pixel = std::strcmp(d, kPixel) == 0;
            chunk.push_back(!v.per_block ? std::max<size_t>(1, dim_size(d))
                                : line   ? chunk_lines
                                : pixel  ? std::max<size_t>(1, dim_size(d))
                                         : 1);
        }
        int id;
        nc(nc_def_var(ncid, v.name, v.type, static_cast<int>(ids.size()), ids.data(), &id), v.name);
        // (A scalar has no chunks and no filters.)
        if (!v.dims.empty()) {
            nc(nc_def_var_chunking(ncid, id, NC_CHUNKED, chunk.data()), v.name);
            nc(nc_def_var_deflate(ncid, id, 1, 1, kDeflateLevel), v.name);
        }
        if (v.has_fill) nc(nc_def_var_fill(ncid, id, 0, &v.fill), v.name);
        for (const Attribute &a : v.attributes) put_attribute(nc, ncid, id, a);
        var_ids.push_back(id);
    }
    digests_late = prov.digests_at_finish;
    for (const Attribute &a : global_attributes(path, info, prov)) put_attribute(nc, ncid, NC_GLOBAL, a);
    nc(nc_enddef(ncid), "define");
    for (size_t k = 0; k < vars.size(); ++k)
        if (vars[k].whole) nc(nc_put_var(ncid, var_ids[k], vars[k].whole), vars[k].name);
    if (netcdf_filters) return;
    // Flushed before the close, so that a full disk fails the flush, which
    // leaves the file closable, rather than the close.
    nc(nc_sync(ncid), "close");
    const int id = ncid;
    ncid = -1;
    nc(nc_close(id), "close");
}

// The per-pixel variables' datasets, opened for the direct chunk writes
// (NetCDF has defined them chunked, shuffle and deflate, no fill).
void ProductWriter::Impl::open_datasets() {
    h5 = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (h5 < 0) throw fault("reopening for the data");
    for (size_t k : chunked) {
        hid_t d = H5Dopen2(h5, vars[k].name, H5P_DEFAULT);
        if (d < 0) throw fault(vars[k].name);
        datasets.push_back(d);
    }
}

// One chunk as HDF5 stores it after the variable's filters, shuffle then
// deflate: the bytes of the 4-byte values regrouped by significance, then a
// zlib stream.  Rows past the granule's last line hold the fill value, as
// HDF5's pipeline pads them.
std::vector<unsigned char> &ProductWriter::Impl::filtered_chunk(const Block &b, const Job &job, Compressor &c,
                                                                std::vector<unsigned char> &out) const {
    const Variable &v = vars[chunked[job.var]];
    const size_t np = static_cast<size_t>(info.pixels), nb = bands[job.var];
    const size_t n = chunk_lines * np, bytes = n * 4;
    uint32_t pad = 0;  // a variable without a fill value is padded with zeros
    if (v.has_fill) std::memcpy(&pad, &v.fill, 4);
    c.raw.resize(bytes);
    c.shuffled.resize(bytes);
    const unsigned char *src = static_cast<const unsigned char *>(v.per_block(b));
    const size_t first = job.first - static_cast<size_t>(b.first);
    const size_t rows = std::min(chunk_lines, static_cast<size_t>(info.lines) - job.first);
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(c.raw.data() + r * np * 4, src + ((first + r) * nb + job.band) * np * 4, np * 4);
    for (size_t i = rows * np; i < n; ++i) std::memcpy(c.raw.data() + 4 * i, &pad, 4);
    // Through plain pointers: stores through the vectors' own accessors
    // would make the compiler reload their data pointers after every byte
    // (a char may alias anything).
    const unsigned char *in = c.raw.data();
    unsigned char *plane0 = c.shuffled.data(), *plane1 = plane0 + n, *plane2 = plane1 + n, *plane3 = plane2 + n;
    for (size_t i = 0; i < n; ++i) {
        plane0[i] = in[4 * i];
        plane1[i] = in[4 * i + 1];
        plane2[i] = in[4 * i + 2];
        plane3[i] = in[4 * i + 3];
    }
    deflate_planes(c.c, c.shuffled.data(), bytes, 4, out, c.sample);
    return out;
}

ProductWriter::ProductWriter(const std::string &path, const std::string &file, const ProductInfo &info,
                             const Provenance &prov, WorkerPool &pool, bool netcdf_filters)
    : ProductWriter(path, file, info, pool, netcdf_filters) {
    create(prov);
}

ProductWriter::ProductWriter(const std::string &path, const std::string &file, const ProductInfo &info,
                             WorkerPool &pool, bool netcdf_filters)
    : impl_(std::make_unique<Impl>(path, file, info, pool, netcdf_filters)) {
    impl_->layout();
    impl_->compressors.resize(static_cast<size_t>(pool.size()));
}

void ProductWriter::create(const Provenance &prov) {
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    impl_->define(prov);
    // (Only now: NetCDF turns HDF5's printing off when it starts HDF5, and
    // the guard puts back what it found.)
    QuietHdf5 quiet;
    if (!impl_->netcdf_filters) impl_->open_datasets();
}

ProductWriter::~ProductWriter() = default;

std::vector<WorkerPool::Phase> ProductWriter::compress_phases(const Block &b, int slot, Failure &failure) {
    Impl &w = *impl_;
    if (w.netcdf_filters) return {};
    // The block's chunks in the order they are stored: by chunk of lines,
    // then variable, then band.  Blocks being whole chunks of lines, the
    // file gets the same order whatever the blocks.
    std::vector<Impl::Job> &jobs = w.jobs[slot];
    jobs.clear();
    for (size_t first = static_cast<size_t>(b.first); first < static_cast<size_t>(b.first + b.lines);
         first += w.chunk_lines)
        for (size_t v = 0; v < w.chunked.size(); ++v)
            for (size_t band = 0; band < w.bands[v]; ++band) jobs.push_back({v, band, first});
    w.chunks[slot].resize(jobs.size());
    w.next.store(0);
    auto compress = [&w, &b, slot, &failure](int index) {
        const std::vector<Impl::Job> &jobs = w.jobs[slot];
        size_t current = 0;
        try {
            auto &c = w.compressors[static_cast<size_t>(index)];
            if (!c) c = std::make_unique<Compressor>();
            for (size_t k; !failure.failed() && (k = w.next.fetch_add(1)) < jobs.size();) {
                current = k;
                w.filtered_chunk(b, jobs[k], *c, w.chunks[slot][k]);
            }
        } catch (...) {
            failure.record(static_cast<long long>(w.info.lines) + static_cast<long long>(current),
                           std::current_exception());
        }
    };
    return {compress};
}

void ProductWriter::store(const Block &b, int slot) {
    Impl &w = *impl_;
    // The bounds of the located pixels, line after line.
    for (int i = 0; i < b.lines; ++i) {
        const float *l = &b.bounds[static_cast<size_t>(i) * 4];
        w.bounds[0] = std::min(w.bounds[0], l[0]);
        w.bounds[1] = std::max(w.bounds[1], l[1]);
        w.bounds[2] = std::min(w.bounds[2], l[2]);
        w.bounds[3] = std::max(w.bounds[3], l[3]);
    }
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    QuietHdf5 quiet;
    const size_t np = static_cast<size_t>(w.info.pixels), n = static_cast<size_t>(b.lines);
    if (w.netcdf_filters) {
        std::vector<unsigned char> raster(n * np * 4);
        for (size_t v = 0; v < w.chunked.size(); ++v) {
            const Variable &var = w.vars[w.chunked[v]];
            const unsigned char *src = static_cast<const unsigned char *>(var.per_block(b));
            for (size_t band = 0; band < w.bands[v]; ++band) {
                for (size_t i = 0; i < n; ++i)
                    std::memcpy(raster.data() + i * np * 4, src + (i * w.bands[v] + band) * np * 4, np * 4);
                const size_t start3[3] = {band, static_cast<size_t>(b.first), 0}, count3[3] = {1, n, np};
                const size_t start2[2] = {static_cast<size_t>(b.first), 0}, count2[2] = {n, np};
                const bool three = var.dims.size() == 3;
                w.nc(nc_put_vara(w.ncid, w.var_ids[w.chunked[v]], three ? start3 : start2, three ? count3 : count2,
                                 raster.data()),
                     var.name);
            }
        }
        return;
    }
    const std::vector<Impl::Job> &jobs = w.jobs[slot];
    for (size_t k = 0; k < jobs.size(); ++k) {
        const Impl::Job &job = jobs[k];
        const bool three = w.vars[w.chunked[job.var]].dims.size() == 3;
        const hsize_t off2[2] = {job.first, 0}, off3[3] = {job.band, job.first, 0};
        const std::vector<unsigned char> &chunk = w.chunks[slot][k];
        if (H5Dwrite_chunk(w.datasets[job.var], H5P_DEFAULT, 0, three ? off3 : off2, chunk.size(), chunk.data()) < 0)
            throw w.fault(w.vars[w.chunked[job.var]].name);
    }
}

void ProductWriter::finish(const std::string &l1a_sha256, const std::string &cal_sha256) {
    Impl &w = *impl_;
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    QuietHdf5 quiet;
    const bool located = w.bounds[0] <= w.bounds[1];
    const std::string digests[2] = {l1a_sha256, cal_sha256};
    const char *const digest_names[2] = {"input_l1a_sha256", "calibration_sha256"};
    if (w.netcdf_filters) {
        for (int k = 0; k < 2; ++k)
            if (w.digests_late)
                w.nc(nc_put_att_text(w.ncid, NC_GLOBAL, digest_names[k], digests[k].size(), digests[k].c_str()),
                     digest_names[k]);
        for (int k = 0; k < 4; ++k)
            w.nc(located ? nc_put_att_float(w.ncid, NC_GLOBAL, kBoundNames[k], NC_FLOAT, 1, &w.bounds[k])
                         : nc_del_att(w.ncid, NC_GLOBAL, kBoundNames[k]),
                 kBoundNames[k]);
        if (!located)
            for (const char *name : kBoundUnitNames) w.nc(nc_del_att(w.ncid, NC_GLOBAL, name), name);
        w.nc(nc_sync(w.ncid), "close");
        const int id = w.ncid;
        w.ncid = -1;
        w.nc(nc_close(id), "close");
        w.finished = true;
        return;
    }
    // The late attributes are written in place: same type and size as their
    // placeholders, so the file's structure stays as NetCDF made it.
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
        if (!w.digests_late) break;
        if (digests[k].size() != kDigestDigits) throw w.fault(std::string(digest_names[k]) + " of another length");
        hid_t a = H5Aopen(w.h5, digest_names[k], H5P_DEFAULT);
        hid_t t = a >= 0 ? H5Aget_type(a) : -1;
        ok = t >= 0 && H5Aget_storage_size(a) == kDigestDigits && H5Awrite(a, t, digests[k].data()) >= 0;
        if (t >= 0) H5Tclose(t);
        if (a >= 0) ok = H5Aclose(a) >= 0 && ok;
    }
    for (int k = 0; k < 4 && ok; ++k) {
        if (!located) {
            ok = H5Adelete(w.h5, kBoundNames[k]) >= 0;
            continue;
        }
        hid_t a = H5Aopen(w.h5, kBoundNames[k], H5P_DEFAULT);
        ok = a >= 0 && H5Awrite(a, H5T_NATIVE_FLOAT, &w.bounds[k]) >= 0;
        if (a >= 0) ok = H5Aclose(a) >= 0 && ok;
    }
    for (int k = 0; k < 2 && ok && !located; ++k) ok = H5Adelete(w.h5, kBoundUnitNames[k]) >= 0;
    if (!ok) throw w.fault("the global attributes");
    if (H5Fflush(w.h5, H5F_SCOPE_GLOBAL) < 0) throw w.fault("closing");  // (as nc_sync above)
    for (hid_t &d : w.datasets) {
        ok = H5Dclose(d) >= 0 && ok;
        d = -1;
    }
    const hid_t f = w.h5;
    w.h5 = -1;
    ok = H5Fclose(f) >= 0 && ok;
    if (!ok) throw w.fault("closing");
    w.finished = true;
}

// ---- The whole product at once ---------------------------------------------

void write_l1b(const std::string &path, const Product &p, const Provenance &prov, int threads, bool netcdf_filters) {
    PendingFile out(path, KAVU_L1B_BAD_OUTPUT, {prov.l1a_path, prov.cal_path});
    {
        if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        WorkerPool pool(std::max(1, std::min(threads, std::max(p.info.lines, 1))));
        ProductWriter writer(path, out.temp_path(), p.info, prov, pool, netcdf_filters);
        Failure failure;
        pool.run(writer.compress_phases(p.values, 0, failure), failure);
        failure.rethrow();
        writer.store(p.values, 0);
        writer.finish(prov.l1a_sha256, prov.cal_sha256);
    }
    out.commit();
}

}  // namespace kavu::l1b
