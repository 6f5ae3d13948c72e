/*
 * Opens finished Level-1B products and hands out whole variables, global attributes and a
 * printable summary of a granule. One Reader underlies both the class and the summary function: it
 * opens the file, checks that it is a KAVU product, turns failed reads into faults that carry the
 * path, and closes the file when destroyed. Reader takes no lock itself, so the public functions
 * hold netcdf_mutex() around every use of it, opening and closing included. Values come back as
 * flat float arrays with the last dimension varying fastest and NaN in place of the fill value.
 */
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fault.h"
#include "files.h"
#include "l1b.h"
#include "text.h"

namespace kavu::l1b {

namespace {

// Owns one NetCDF handle; id is negative while nothing is open. The caller must hold
// netcdf_mutex() for the object's whole life, as each method may call the library.
struct Reader {
    std::string path;
    int id = -1;

    // The checks go from cheap to specific: readable at all, right format, opens, carries the
    // product's title and level. fault() can be used here already because path is initialised
    // before the body runs.
    explicit Reader(const std::string &p) : path(p) {
        if (std::string why = unreadable_reason(p); !why.empty()) throw fault(why);
        // The format is told from the first bytes: NetCDF's own message for
        // another format speaks of features it was built without.
        const FileFormat format = file_format(p);
        if (format == FileFormat::Hdf4)
            throw fault("is an HDF4 file, not a NetCDF-4 product (a Level-1A granule? kavu l1b makes a product of it)");
        if (format == FileFormat::Other) throw fault("is not a NetCDF file");
        int status = nc_open(p.c_str(), NC_NOWRITE, &id);
        if (status != NC_NOERR) {
            id = -1;
            throw fault(std::string("is damaged: NetCDF cannot open it (") + nc_strerror(status) + ")");
        }
        // A constructor that throws gets no destructor call: the file is
        // closed here.
        if (text("title") != kProductTitle || text("processing_level") != kProcessingLevel) {
            // text() answers "?" for an attribute that is absent, so a file without these
            // attributes ends here just like one with other values.
            nc_close(id);
            id = -1;
            throw fault(
                strprintf("is a NetCDF file, not a KAVU Level-1B product (no global attributes title \"%s\" "
                          "and processing_level \"%s\")",
                          kProductTitle, kProcessingLevel));
        }
    }
    ~Reader() {
        if (id >= 0) nc_close(id);
    }
    // A copy would hold the same id, and the second destructor would close it again.
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Builds the exception but does not throw it: callers write the throw, which keeps the end of
    // the control flow visible at the call site.
    Fault fault(const std::string &what) const { return Fault(KAVU_L1B_BAD_L1B, path, what); }

    int var(const std::string &name) const {
        int v = -1;
        if (nc_inq_varid(id, name.c_str(), &v) != NC_NOERR) throw fault("has no variable '" + name + "'");
        return v;
    }

    // Whether the variable's first dimension is named so.
    bool first_dimension_is(const std::string &name, const char *dim) const {
        int v = var(name), rank = 0;
        int dims[NC_MAX_VAR_DIMS];
        char dim_name[NC_MAX_NAME + 1] = "";
        // The rank is checked before dims is filled, so dims[0] is only read when there is a first
        // dimension. A scalar or a failed inquiry answers false, while a missing variable has
        // already thrown in var().
        if (nc_inq_varndims(id, v, &rank) != NC_NOERR || rank < 1 || rank > NC_MAX_VAR_DIMS) return false;
        return nc_inq_vardimid(id, v, dims) == NC_NOERR && nc_inq_dimname(id, dims[0], dim_name) == NC_NOERR &&
            std::strcmp(dim_name, dim) == 0;
    }

    // Accepts one to three dimensions. Scalars such as crs and earth_sun_distance are refused, and
    // so floats(name), which sizes its result from here, refuses them too.
    VariableShape shape(const std::string &name) const {
        int v = var(name), rank = 0;
        int dims[NC_MAX_VAR_DIMS];
        if (nc_inq_varndims(id, v, &rank) != NC_NOERR || rank < 1 || rank > 3)
            throw fault("variable '" + name + "' has not 1-3 dimensions");
        nc_inq_vardimid(id, v, dims);
        VariableShape s;
        s.rank = rank;
        for (int k = 0; k < rank; ++k) nc_inq_dimlen(id, dims[k], &s.dims[k]);
        return s;
    }

    std::vector<float> floats(const std::string &name) const {
        int v = var(name);
        nc_type type = 0;
        nc_inq_vartype(id, v, &type);
        if (type == NC_CHAR || type == NC_STRING) throw fault("variable '" + name + "' is not numeric");
        VariableShape s = shape(name);
        std::vector<float> out(s.count());
        int status = nc_get_var_float(id, v, out.data());
        // NC_ERANGE is let through: NetCDF reports it when some value does not fit a float, yet
        // still converts the rest of the array.
        if (status != NC_NOERR && status != NC_ERANGE)
            throw fault("variable '" + name + "' cannot be read (" + nc_strerror(status) + ")");
        // The fill value is read as float like the data, so both have gone through the same
        // conversion and compare equal exactly. Without the attribute the values stay as stored; a
        // NaN fill matches nothing here, but its pixels are NaN already.
        float fill = 0.0f;
        if (nc_get_att_float(id, v, "_FillValue", &fill) == NC_NOERR)
            for (float &x : out)
                if (x == fill) x = NAN;
        return out;
    }

    // Values of a box of the variable (start and count per dimension) as
    // float, NaN where the variable holds its _FillValue.
    std::vector<float> floats(const std::string &name, const size_t *start, const size_t *count) const {
        // start and count must have an entry for each dimension the variable has in the file,
        // which callers ensure by checking the shape first. A count of {1, 40, 1000} gives n =
        // 40000 values.
        int v = var(name), rank = 0;
        nc_inq_varndims(id, v, &rank);
        size_t n = 1;
        for (int k = 0; k < rank; ++k) n *= count[k];
        std::vector<float> out(n);
        int status = nc_get_vara_float(id, v, start, count, out.data());
        if (status != NC_NOERR && status != NC_ERANGE)
            throw fault("variable '" + name + "' cannot be read (" + nc_strerror(status) + ")");
        float fill = 0.0f;
        if (nc_get_att_float(id, v, "_FillValue", &fill) == NC_NOERR)
            for (float &x : out)
                if (x == fill) x = NAN;
        return out;
    }

    // Answers "?" instead of throwing when the attribute is absent or cannot be read as text, so a
    // summary can still be printed. With the default var it reads a global attribute, otherwise
    // one of that variable.
    std::string text(const char *name, int var = NC_GLOBAL) const {
        size_t len = 0;
        if (nc_inq_attlen(id, var, name, &len) != NC_NOERR) return "?";
        std::string s(len, '\0');
        if (nc_get_att_text(id, var, name, s.data()) != NC_NOERR) return "?";
        return s;
    }

    long long integer(const char *name) const {
        long long v = 0;
        if (nc_get_att_longlong(id, NC_GLOBAL, name, &v) != NC_NOERR) return -1;
        return v;
    }

    // Bytes of all variables' values, uncompressed.
    long long raw_bytes() const {
        int nvars = 0;
        nc_inq_nvars(id, &nvars);
        long long total = 0;
        for (int v = 0; v < nvars; ++v) {
            int rank = 0;
            int dims[NC_MAX_VAR_DIMS];
            nc_type type = 0;
            size_t size = 0;
            nc_inq_var(id, v, nullptr, &type, &rank, dims, nullptr);
            nc_inq_type(id, type, nullptr, &size);
            // Starting from 1 makes a scalar count as one value. A variable of 100 lines by 3
            // doubles adds 100 * 3 * 8 = 2400 bytes.
            long long n = 1;
            for (int k = 0; k < rank; ++k) {
                size_t len = 0;
                nc_inq_dimlen(id, dims[k], &len);
                n *= static_cast<long long>(len);
            }
            total += n * static_cast<long long>(size);
        }
        return total;
    }
};

// The sign becomes the hemisphere letter: -12.5, 30 prints as 12.500 S and 30.000 E, and zero
// counts as N and E. One NaN coordinate is enough for the pixel to be shown as not located.
std::string latlon(float lat, float lon) {
    if (std::isnan(lat) || std::isnan(lon)) return "    (not located)    ";
    return strprintf("%7.3f %c %8.3f %c", std::fabs(lat), lat < 0 ? 'S' : 'N', std::fabs(lon), lon < 0 ? 'W' : 'E');
}

// The words of a text attribute that lists one value per entry.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    size_t k = 0;
    while (k < text.size()) {
        size_t end = text.find(' ', k);
        // Without this, end + 1 would wrap from npos to 0 and the scan would start over for ever.
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped, so repeated, leading or trailing spaces add no words: "a  b"
        // gives two.
        if (end > k) out.push_back(text.substr(k, end - k));
        k = end + 1;
    }
    return out;
}

// The calibration entries used: one line each, with its validity and, when
// there are several, the number of lines calibrated with it.
std::string entries_text(const Reader &r, size_t lines) {
    // The name calibration_entry is used twice in a product: the global attribute lists the
    // distinct entries, the variable gives the entry of each line. The attribute drives the output
    // here and the variable only supplies the counts.
    size_t n = 0;
    std::vector<int> indices;
    if (nc_inq_attlen(r.id, NC_GLOBAL, "calibration_entry", &n) == NC_NOERR && n > 0) {
        indices.resize(n);
        if (nc_get_att_int(r.id, NC_GLOBAL, "calibration_entry", indices.data()) != NC_NOERR) indices.clear();
    }
    if (indices.empty()) return "calibration entry  ?\n";
    // Both lists run parallel to indices, one word per entry. If a list is shorter, the entries
    // beyond its end print "?".
    const std::vector<std::string> from = words(r.text("calibration_entry_valid_from")),
                                   to = words(r.text("calibration_entry_valid_to"));
    std::vector<int> per_line;
    int v = -1;
    // With a single entry no count is printed. A variable that is absent or unreadable costs only
    // the counts, not the summary.
    if (indices.size() > 1 && nc_inq_varid(r.id, "calibration_entry", &v) == NC_NOERR) {
        per_line.resize(lines);
        if (nc_get_var_int(r.id, v, per_line.data()) != NC_NOERR) per_line.clear();
    }
    std::string t;
    for (size_t k = 0; k < indices.size(); ++k) {
        t += strprintf("calibration entry  %d, valid %s .. %s", indices[k], k < from.size() ? from[k].c_str() : "?",
                       k < to.size() ? to[k].c_str() : "?");
        if (!per_line.empty())
            t += strprintf(", %zu of %zu lines",
                           static_cast<size_t>(std::count(per_line.begin(), per_line.end(), indices[k])), lines);
        t += "\n";
    }
    return t;
}

}  // namespace

struct L1bFile::Impl {
    Reader r;
    explicit Impl(const std::string &path) : r(path) {}
};

// The lock covers the open and also the close that Reader's constructor does when it rejects the
// file.
L1bFile::L1bFile(const std::string &path) {
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    impl_ = std::make_unique<Impl>(path);
}

L1bFile::~L1bFile() {
    // The close is a NetCDF call too.
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    // Reset explicitly inside the body: left to member destruction, the file would be closed after
    // hold had released the mutex.
    impl_.reset();
}

VariableShape L1bFile::shape(const std::string &variable) const {
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    return impl_->r.shape(variable);
}

// Reads the whole variable from the file on each call; nothing is cached.
std::vector<float> L1bFile::read(const std::string &variable) const {
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    return impl_->r.floats(variable);
}

// Text is returned as stored; numbers are written as decimals separated by single spaces, each as
// short as still reads back to the same double. A missing attribute throws here, unlike in
// Reader::text().
std::string L1bFile::attribute(const std::string &name) const {
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    const Reader &r = impl_->r;
    nc_type type = 0;
    size_t len = 0;
    if (nc_inq_att(r.id, NC_GLOBAL, name.c_str(), &type, &len) != NC_NOERR)
        throw r.fault("has no global attribute '" + name + "'");
    if (type == NC_CHAR) return r.text(name.c_str());
    std::vector<double> v(len);
    // The type test comes first so that string attributes never reach the numeric read.
    if (type == NC_STRING || nc_get_att_double(r.id, NC_GLOBAL, name.c_str(), v.data()) != NC_NOERR)
        throw r.fault("global attribute '" + name + "' is neither text nor numbers");
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        // Seventeen digits always identify a double, so this is the fallback when nothing shorter
        // does. 0.1 stops at one digit, whereas a float attribute of 0.1 is widened first and
        // prints as 0.10000000149011612. A NaN equals nothing, so it keeps this first text.
        std::string s = strprintf("%.17g", v[i]);
        for (int digits = 1; digits < 17; ++digits) {
            std::string shorter = strprintf("%.*g", digits, v[i]);
            if (std::strtod(shorter.c_str(), nullptr) == v[i]) {
                s = shorter;
                break;
            }
        }
        out += (i ? " " : "") + s;
    }
    return out;
}

std::string l1b_summary(const std::string &path) {
    // Declared before the Reader so that it is destroyed after it: the file is closed while the
    // lock is still held, also when a fault is thrown.
    std::lock_guard<std::mutex> hold(netcdf_mutex());
    Reader r(path);
    VariableShape s = r.shape("calibrated");
    // One raster per band (band, line, pixel) from format version 2 on; the
    // first products hold (line, band, pixel), and are summarised alike.
    const bool bands_first = !r.first_dimension_is("calibrated", "line");
    if (s.rank != 3)
        throw r.fault(bands_first ? "variable 'calibrated' is not (band, line, pixel)"
                                  : "variable 'calibrated' is not (line, band, pixel)");
    // Pixels are last in both layouts; only bands and lines trade places. Shapes (8, 2000, 1000)
    // and (2000, 8, 1000) both give nb = 8, nl = 2000, np = 1000.
    const size_t nb = s.dims[bands_first ? 0 : 1], nl = s.dims[bands_first ? 1 : 0], np = s.dims[2];
    // The loop below reads these with two-element boxes and the line and pixel counts of the
    // radiances, so rank and sizes must agree before any of them is read.
    for (const char *name : {"latitude", "longitude", "solar_zenith_angle", "quality_flags"}) {
        VariableShape f = r.shape(name);
        if (f.rank != 2 || f.dims[0] != nl || f.dims[1] != np)
            throw r.fault(std::string("variable '") + name + "' is not (line, pixel) of the calibrated rasters");
    }

    // The values are read a block of lines at a time (whole chunks), so a
    // granule of any length is summarised in the memory of one block.
    const size_t block = 10 * kChunkLines;
    // The infinities are replaced by the first value seen. A band without values keeps them, and
    // is recognised later by its zero count.
    std::vector<double> band_lo(nb, INFINITY), band_hi(nb, -INFINITY), band_sum(nb, 0.0);
    std::vector<long long> band_n(nb, 0);
    float corners[4][2] = {};
    float zlo = INFINITY, zhi = -INFINITY;
    long long unlocated = 0, uncalibrated = 0, dark = 0, clamped = 0;
    // The last block takes what is left: a granule of 25 chunks of lines is read as 10, 10 and 5.
    for (size_t first = 0; first < nl; first += block) {
        const size_t n = std::min(block, nl - first);
        const size_t start2[2] = {first, 0}, count2[2] = {n, np};
        for (size_t b = 0; b < nb; ++b) {
            // The box holds one band of the block in either layout, so cal has n * np values and
            // only one band is in memory at a time.
            const size_t start3[3] = {bands_first ? b : first, bands_first ? first : b, 0};
            const size_t count3[3] = {bands_first ? 1 : n, bands_first ? n : 1, np};
            const std::vector<float> cal = r.floats("calibrated", start3, count3);
            for (float v : cal) {
                // A single NaN added to the sum would make the band's mean NaN.
                if (std::isnan(v)) continue;
                band_lo[b] = std::min(band_lo[b], static_cast<double>(v));
                band_hi[b] = std::max(band_hi[b], static_cast<double>(v));
                band_sum[b] += v;
                ++band_n[b];
            }
        }
        const std::vector<float> lat = r.floats("latitude", start2, count2),
                                 lon = r.floats("longitude", start2, count2);
        const std::vector<float> sza = r.floats("solar_zenith_angle", start2, count2);
        if (first == 0) {
            corners[0][0] = lat[0], corners[0][1] = lon[0];
            corners[1][0] = lat[np - 1], corners[1][1] = lon[np - 1];
        }
        // A granule that fits in one block passes both this test and the one above. The indices
        // are relative to the block: with n = 3 and np = 4 the last line starts at 8 and ends at
        // 11.
        if (first + n == nl) {
            const size_t last = (n - 1) * np;
            corners[2][0] = lat[last], corners[2][1] = lon[last];
            corners[3][0] = lat[last + np - 1], corners[3][1] = lon[last + np - 1];
        }
        for (float z : sza)
            if (!std::isnan(z)) zlo = std::min(zlo, z), zhi = std::max(zhi, z);
        // Flags are read as integers, not through floats(): a float holds integers exactly only up
        // to 24 bits, and single flag bits could be lost.
        std::vector<unsigned> flags(n * np);
        if (int status = nc_get_vara_uint(r.id, r.var("quality_flags"), start2, count2, flags.data());
            status != NC_NOERR)
            throw r.fault(std::string("variable 'quality_flags' cannot be read (") + nc_strerror(status) + ")");
        for (uint32_t v : flags) {
            // Each comparison yields 0 or 1, so the totals count pixels, not set bits. A pixel
            // dark in bands 0 and 3 has 0x09 in the dark field and adds one; it may still count in
            // the other totals.
            unlocated += (v & (kFlagMissesEarth | kFlagBehindSensor | kFlagNoFrame)) != 0;
            uncalibrated += (v & kFlagNoCalibration) != 0;
            dark += (v & (0xffu << kFlagDarkShift)) != 0;
            clamped += (v & (0xffu << kFlagClampShift)) != 0;
        }
    }

    std::string t;
    t += strprintf("product            %s\n", path.c_str());
    t += strprintf("granule            %zu scan lines x %zu bands x %zu pixels, %s\n", nl, nb, np,
                   r.text("instrument").c_str());
    t += strprintf("                   %s .. %s\n", r.text("time_coverage_start").c_str(),
                   r.text("time_coverage_end").c_str());
    t += entries_text(r, nl);
    t += strprintf("\ncalibrated values  band        min        mean         max   (%s)\n",
                   r.text("units", r.var("calibrated")).c_str());
    for (size_t b = 0; b < nb; ++b) {
        if (band_n[b])
            t += strprintf("                   %4zu %10.3f  %10.3f  %10.3f\n", b, band_lo[b],
                           band_sum[b] / static_cast<double>(band_n[b]), band_hi[b]);
        else
            t += strprintf("                   %4zu   (no values)\n", b);
    }
    t += strprintf("\ncorners            first line  %s  ..  %s\n", latlon(corners[0][0], corners[0][1]).c_str(),
                   latlon(corners[1][0], corners[1][1]).c_str());
    t += strprintf("                   last line   %s  ..  %s\n", latlon(corners[2][0], corners[2][1]).c_str(),
                   latlon(corners[3][0], corners[3][1]).c_str());
    // With no valid angle the limits are still +infinity and -infinity, the test fails and the
    // line is left out.
    if (zlo <= zhi) t += strprintf("solar zenith       %.2f .. %.2f degrees\n", zlo, zhi);
    t += strprintf(
        "flagged pixels     %lld not located, %lld without a calibrated value, %lld at or below the dark "
        "level and %lld at the upper clamp in some band\n",
        unlocated, uncalibrated, dark, clamped);
    // The file's size includes its metadata, the raw size only the variables' values: 30 MB on
    // disk for 120 MB of values prints 25 %. The zero test below avoids dividing by zero.
    long long size = file_size(path), raw = r.raw_bytes();
    t += strprintf("file size          %.1f MB for %.1f MB of values (%.0f %%), deflate and shuffle\n",
                   static_cast<double>(size) / 1e6, static_cast<double>(raw) / 1e6,
                   raw > 0 ? 100.0 * static_cast<double>(size) / static_cast<double>(raw) : 0.0);
    t += strprintf("inputs             %s  sha256 %s\n", r.text("input_l1a_file").c_str(),
                   r.text("input_l1a_sha256").c_str());
    t += strprintf("                   %s  sha256 %s\n", r.text("calibration_file").c_str(),
                   r.text("calibration_sha256").c_str());
    t += strprintf("software           libkavu %s; created %s\n", r.text("libkavu_version").c_str(),
                   r.text("date_created").c_str());
    return t;
}

}  // namespace kavu::l1b
