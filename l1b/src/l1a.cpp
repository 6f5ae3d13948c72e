/*
 * Writes and reads Level-1A granules as HDF4 scientific datasets, with one table of dataset specs
 * driving both directions. The writer fills a pending file dataset by dataset and commits it only
 * when every HDF4 call and the close succeeded. The reader checks the file's structure before HDF4
 * opens it, then gathers faults and a listing in a report; read_l1a() turns the first fault into
 * an exception. Counts can be streamed: a callback supplies them block by block on writing, and
 * L1aCounts reads ranges of lines once a granule's size is known. HDF4 calls are made under the
 * process-wide lock.
 */
#include "l1a.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// HDF4 declares SDgetdatainfo (where a dataset's values lie in the file)
// for the programs that ask for it.
#define DATAINFO_MASTER
#include <mfhdf.h>
#undef DATAINFO_MASTER

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "fault.h"
#include "files.h"
#include "granule_check.h"
#include "hdf4_guard.h"
#include "kavu.h"
#include "text.h"

namespace kavu::l1b {

// ---- Layout ------------------------------------------------------------------

const std::vector<DatasetSpec> &l1a_datasets() {
    // After the units come has_range, valid_min, valid_max, has_fill and optional; the limits mean
    // nothing while has_range is false. The writer stores a range as int16 or int32 only, so it
    // suits integer datasets alone. A new entry also needs its branch in dataset_data(), or HDF4
    // is handed a null pointer.
    static const std::vector<DatasetSpec> specs = {
        {"counts", Type::Int16, Shape::LineBandPixel, "raw detector counts", "1", true, 0, kCountMax, true, false},
        {"year", Type::Int16, Shape::Line, "year of the scan line's data time (UTC)", "1", true, 1, 9999, false, false},
        {"day", Type::Int16, Shape::Line, "day of year of the scan line's data time (UTC), 1 = 1 January", "1", true, 1,
         366, false, false},
        {"msec", Type::Int32, Shape::Line, "milliseconds of day of the scan line's data time (UTC)", "ms", true, 0,
         kMsPerDay - 1, false, false},
        {"detector", Type::Int16, Shape::Line, "detector element that recorded the scan line", "1", true, 0,
         kDetectors - 1, false, false},
        {"temperature", Type::Int16, Shape::Line, "temperature term of the calibration", "1", false, 0, 0, false,
         false},
        {"sc_position", Type::Float64, Shape::LineVector, "spacecraft position, Earth-fixed (x, y, z)", "m", false, 0,
         0, false, false},
        {"sc_velocity", Type::Float64, Shape::LineVector, "spacecraft velocity, Earth-fixed (x, y, z)", "m s-1", false,
         0, 0, false, false},
        {"sc_attitude", Type::Float64, Shape::LineAngles, "spacecraft attitude: pitch, roll, yaw", "rad", false, 0, 0,
         false, false},
        {"tilt", Type::Float64, Shape::Line, "along-track tilt of the line of sight, positive forward", "rad", false, 0,
         0, false, false},
        {"scan_angle", Type::Float64, Shape::Pixel,
         "cross-track scan angle of the pixel, positive towards the orbit normal", "rad", false, 0, 0, false, false},
        {"band_wavelength", Type::Float32, Shape::Band, "centre wavelength of the band", "nm", false, 0, 0, false,
         false},
        {"band_width", Type::Float32, Shape::Band, "full width at half maximum of the band's response", "nm", false, 0,
         0, false, true},
        {"band_solar_irradiance", Type::Float32, Shape::Band,
         "mean extraterrestrial solar irradiance at 1 au over the band's response", "mW cm-2 um-1", false, 0, 0, false,
         true},
    };
    return specs;
}

// ---- Time ----------------------------------------------------------------------

std::string iso_text(const DayTime &t) {
    // The day of year is turned into month and day, while the time is split by integer division:
    // msec 3723004 gives s = 3723, hence 01:02:03 with .004 left over.
    int month = 0, mday = 0;
    getCalDay(t.year, t.day, &month, &mday);
    int32_t s = t.msec / 1000;
    return strprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, month, mday, s / 3600, s / 60 % 60, s % 60,
                     t.msec % 1000);
}

// Takes exactly "YYYY-MM-DD", a 'T' or a space, "HH:MM:SS", then optionally one to three decimals
// and a 'Z'. out is written only on success.
bool parse_iso(const std::string &text, DayTime &out) {
    int y, mo, d, h, mi, s, n = 0;
    char sep;
    // %n stores the characters consumed and is not counted in the result, hence seven. Requiring n
    // to be 19 refuses shorter fields, such as a month of one digit.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) != 7) return false;
    if (n != 19 || (sep != 'T' && sep != ' ')) return false;
    int ms = 0;
    size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        int digits = 0;
        // Digits past the third are counted but not added, so a long fraction cannot overflow ms
        // before it is refused below.
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits)
            if (digits < 3) ms = ms * 10 + (text[pos] - '0');
        if (digits == 0 || digits > 3) return false;
        // Scales a short fraction to milliseconds: ".5" leaves ms = 5 with one digit and becomes
        // 500, ".25" becomes 250.
        for (; digits < 3; ++digits) ms *= 10;
    }
    if (pos < text.size() && text[pos] == 'Z') ++pos;
    if (pos != text.size()) return false;
    // A leap second (second 60) is refused too, since DayTime counts milliseconds within a day of
    // fixed length.
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
    // The day of the month has no range test of its own; it rests on getJulianDay() giving less
    // than 1 for a date that does not exist.
    int yday = getJulianDay(y, mo, d);
    if (yday < 1) return false;
    out = DayTime{y, yday, ((h * 60 + mi) * 60 + s) * 1000 + ms};
    return true;
}

// ---- HDF4 helpers --------------------------------------------------------------

namespace {

// Used both to create datasets and to check them, so a file passes inspection only with the very
// type the writer would give it.
int32 hdf_type(Type t) {
    switch (t) {
        case Type::Int16: return DFNT_INT16;
        case Type::Int32: return DFNT_INT32;
        case Type::Float32: return DFNT_FLOAT32;
        case Type::Float64: return DFNT_FLOAT64;
    }
    return DFNT_NONE;
}

const char *type_text(int32 t) {
    switch (t) {
        case DFNT_CHAR8: return "char8";
        case DFNT_UCHAR8: return "uchar8";
        case DFNT_INT8: return "int8";
        case DFNT_UINT8: return "uint8";
        case DFNT_INT16: return "int16";
        case DFNT_UINT16: return "uint16";
        case DFNT_INT32: return "int32";
        case DFNT_UINT32: return "uint32";
        case DFNT_FLOAT32: return "float32";
        case DFNT_FLOAT64: return "float64";
        default: return "an unknown type";
    }
}

const char *type_text(Type t) { return type_text(hdf_type(t)); }

// Expected dimension sizes and names of a shape.
std::vector<std::pair<const char *, int32>> shape_dims(Shape s, int lines, int pixels) {
    // Dimensions run from slowest to fastest in storage. The line comes first wherever there is
    // one, which makes a block of scan lines one contiguous run of values.
    switch (s) {
        case Shape::LineBandPixel: return {{kDimLine, lines}, {kDimBand, kBands}, {kDimPixel, pixels}};
        case Shape::Line: return {{kDimLine, lines}};
        case Shape::LineVector: return {{kDimLine, lines}, {kDimVector, 3}};
        case Shape::LineAngles: return {{kDimLine, lines}, {kDimAngles, 3}};
        case Shape::Pixel: return {{kDimPixel, pixels}};
        case Shape::Band: return {{kDimBand, kBands}};
    }
    return {};
}

std::string dims_text(const std::vector<std::pair<const char *, int32>> &dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i)
        s += strprintf("%s%s=%d", i ? ", " : "", dims[i].first, static_cast<int>(dims[i].second));
    return s + "]";
}

// The start of a granule's dataset array, by name.
void *dataset_data(Granule &g, const std::string &name) {
    // The pointer is valid only until the granule's arrays are resized, and its element type is
    // the one in the dataset's spec. A name outside the table gives null.
    if (name == "counts") return g.counts.data();
    if (name == "year") return g.year.data();
    if (name == "day") return g.day.data();
    if (name == "msec") return g.msec.data();
    if (name == "detector") return g.detector.data();
    if (name == "temperature") return g.temperature.data();
    if (name == "sc_position") return g.position.data();
    if (name == "sc_velocity") return g.velocity.data();
    if (name == "sc_attitude") return g.attitude.data();
    if (name == "tilt") return g.tilt.data();
    if (name == "scan_angle") return g.scan_angle.data();
    if (name == "band_wavelength") return g.wavelength.data();
    if (name == "band_width") return g.band_width.data();
    if (name == "band_solar_irradiance") return g.band_irradiance.data();
    return nullptr;
}

// Writes an attribute, text or one number.
bool set_text(int32 id, const char *name, const std::string &value) {
    // HDF4 refuses zero-length attributes: an empty text is stored as " ".
    const std::string v = value.empty() ? std::string(" ") : value;
    // The count is the number of characters without a closing NUL, so readers must take the length
    // from the attribute itself.
    return SDsetattr(id, name, DFNT_CHAR8, static_cast<int32>(v.size()), v.data()) != FAIL;
}

// type has to describe T: the values go to HDF4 as an untyped pointer, and nothing here compares
// the two.
template <typename T>
bool set_number(int32 id, const char *name, int32 type, const T *values, int32 n) {
    return SDsetattr(id, name, type, n, values) != FAIL;
}

}  // namespace

// ---- Writer ----------------------------------------------------------------------

void write_l1a(const std::string &path, const Granule &g, const L1aDamage &damage) {
    // Serves the array in memory through the streaming writer, as one block of all lines. A
    // granule of no lines still passes a block size of 1, and its source is then never called.
    const int16_t *counts = g.counts.data();
    const size_t line = static_cast<size_t>(kBands) * static_cast<size_t>(g.pixels);
    write_l1a(
        path, g,
        [counts, line](int first, int lines, int16_t *out) {
            std::copy_n(counts + static_cast<size_t>(first) * line, static_cast<size_t>(lines) * line, out);
        },
        std::max(g.lines, 1), damage);
}

namespace {

// An SD interface being written, ended on scope exit (under the lock): a
// failure's, so its remaining writes go nowhere first (see the end of
// write_l1a).
struct SdWriting {
    // FAIL means there is nothing to end. write_l1a() sets it back before its own SDend, so the
    // destructor acts only when an exception leaves early. A guard declared after this object is
    // destroyed first, so its lock is free again when the destructor takes it.
    int32 id = FAIL;
    std::string file;
    ~SdWriting() {
        if (id == FAIL) return;
        Hdf4Guard lock;
        output::divert_writers(file);
        SDend(id);
    }
};

// A dataset's values as float32, for the damaged files of the tests.
std::vector<float> as_float32(Type type, const void *data, size_t n) {
    // n counts values, not bytes. float32 holds whole numbers exactly only up to 16777216, so a
    // late msec such as 86399999 is rounded.
    std::vector<float> converted(n);
    for (size_t k = 0; k < n; ++k) {
        switch (type) {
            case Type::Int16: converted[k] = static_cast<const int16_t *>(data)[k]; break;
            case Type::Int32: converted[k] = static_cast<float>(static_cast<const int32_t *>(data)[k]); break;
            case Type::Float32: converted[k] = static_cast<const float *>(data)[k]; break;
            case Type::Float64: converted[k] = static_cast<float>(static_cast<const double *>(data)[k]); break;
        }
    }
    return converted;
}

}  // namespace

// source is called in rising line order with the first line, the number of lines and a buffer for
// that many lines of counts, and never under the HDF4 lock, so it may take long or use HDF4
// itself. An exception it throws passes through after the dataset and the file are ended. damage
// leaves out or alters single parts of the file.
void write_l1a(const std::string &path, const Granule &g, const CountsSource &source, int block_lines,
               const L1aDamage &damage) {
    // HDF4 writes to the temporary path. A throw anywhere below skips commit(), so an unfinished
    // file is not put under the final name.
    PendingFile out(path, KAVU_L1B_BAD_OUTPUT);
    auto fault = [&](const std::string &what) {
        return Fault(KAVU_L1B_BAD_OUTPUT, path, what + output::full_disk_note(path));
    };
    {
        // The lock is held for each group of HDF4 calls, not while the
        // counts are made.
        SdWriting sd;
        {
            Hdf4Guard lock;
            sd.id = SDstart(out.temp_path().c_str(), DFACC_CREATE);
            sd.file = out.temp_path();
        }
        if (sd.id == FAIL) throw fault("cannot be created as HDF4");
        bool ok = true;
        for (const DatasetSpec &spec : l1a_datasets()) {
            // A left-out dataset is not an error: the loop goes on and the file is still
            // committed.
            if (damage.omit == spec.name) continue;
            auto dims = shape_dims(spec.shape, g.lines, g.pixels);
            int32 sizes[3] = {0, 0, 0};
            for (size_t k = 0; k < dims.size(); ++k) sizes[k] = dims[k].second;
            // Only the size given to HDF4 shrinks; dims keeps the nominal one. n is computed
            // afterwards, so the values written match the shortened shape.
            if (damage.one_short == spec.name) --sizes[0];
            const bool as_float = damage.as_float32 == spec.name;
            size_t n = 1;
            for (size_t k = 0; k < dims.size(); ++k) n *= static_cast<size_t>(sizes[k]);
            const bool streamed = spec.shape == Shape::LineBandPixel;
            int32 sds = FAIL;
            {
                Hdf4Guard lock;
                sds = SDcreate(sd.id, spec.name, as_float ? DFNT_FLOAT32 : hdf_type(spec.type),
                               static_cast<int32>(dims.size()), sizes);
                // There is no dataset to end here, so the loop is left at once and the common
                // failure path below closes the file.
                if (sds == FAIL) {
                    ok = false;
                    break;
                }
                // Chunking has to be set before the first value is written. With HDF_COMP, HDF4
                // reads the comp member of the union, so lengths and coder both go there. A chunk
                // spans the full band and pixel dimensions and differs only in its number of
                // lines.
                if (streamed && damage.deflated_counts_chunk_lines > 0) {
                    HDF_CHUNK_DEF chunk;
                    std::memset(&chunk, 0, sizeof chunk);
                    chunk.comp.chunk_lengths[0] = damage.deflated_counts_chunk_lines;
                    chunk.comp.chunk_lengths[1] = sizes[1];
                    chunk.comp.chunk_lengths[2] = sizes[2];
                    chunk.comp.comp_type = COMP_CODE_DEFLATE;
                    chunk.comp.cinfo.deflate.level = 6;
                    ok = SDsetchunk(sds, chunk, HDF_CHUNK | HDF_COMP) != FAIL;
                }
                // (A shortened dataset keeps HDF4's own dimension names: a
                // shared name must keep its size.)
                for (size_t k = 0; k < dims.size() && damage.one_short != spec.name; ++k)
                    ok = ok && SDsetdimname(SDgetdimid(sds, static_cast<intn>(k)), dims[k].first) != FAIL;
                // From here on, ok && skips the remaining calls after the first failure, yet
                // control still reaches SDendaccess, which has to run for every dataset created.
                ok = ok && set_text(sds, "long_name", spec.long_name) && set_text(sds, "units", spec.units);
                // Range and fill value are stored in the dataset's own integer type, so a dataset
                // turned into float32 gets neither.
                if (spec.has_range && !as_float) {
                    if (spec.type == Type::Int16) {
                        int16_t r[2] = {static_cast<int16_t>(spec.valid_min), static_cast<int16_t>(spec.valid_max)};
                        ok = ok && set_number(sds, "valid_range", DFNT_INT16, r, 2);
                    } else {
                        int32_t r[2] = {static_cast<int32_t>(spec.valid_min), static_cast<int32_t>(spec.valid_max)};
                        ok = ok && set_number(sds, "valid_range", DFNT_INT32, r, 2);
                    }
                }
                if (spec.has_fill && !as_float) {
                    int16_t fill = kCountFill;
                    ok = ok && set_number(sds, "_FillValue", DFNT_INT16, &fill, 1);
                }
                // A size of 0 is an unlimited dimension without records:
                // nothing to write (HDF4 refuses an empty write).
                const bool empty = n == 0;
                if (ok && !empty && !streamed) {
                    const void *data = dataset_data(const_cast<Granule &>(g), spec.name);
                    std::vector<float> converted;
                    // converted is declared outside this statement because data points into it
                    // until SDwritedata returns.
                    if (as_float) data = (converted = as_float32(spec.type, data, n)).data();
                    int32 start[3] = {0, 0, 0};
                    ok = SDwritedata(sds, start, nullptr, sizes, const_cast<void *>(data)) != FAIL;
                }
            }
            // The counts, block of lines by block of lines: each made
            // without the lock, then written under it.
            const size_t line = n == 0 ? 0 : n / static_cast<size_t>(sizes[0]);
            // A block size below 1 becomes 1, as the loop would otherwise not advance. The length
            // of a line is n over the lines written: sizes of 10, 8 and 100 give n = 8000 and 800
            // values a line, and the test for n == 0 avoids dividing by zero lines.
            const int32 step = std::max(1, block_lines);
            std::vector<int16_t> block;
            std::vector<float> converted;
            try {
                // The last block may be shorter: 2500 lines in steps of 1024 start at 0, 1024 and
                // 2048, and the third has 452 rows.
                for (int32 first = 0; ok && streamed && first < sizes[0]; first += step) {
                    const int32 rows = std::min(step, sizes[0] - first);
                    block.resize(static_cast<size_t>(rows) * line);
                    source(first, rows, block.data());
                    const void *data = block.data();
                    if (as_float) data = (converted = as_float32(Type::Int16, block.data(), block.size())).data();
                    int32 start[3] = {first, 0, 0}, edges[3] = {rows, sizes[1], sizes[2]};
                    // Taken after source() has returned and released at the end of each pass, so
                    // other threads can use HDF4 between blocks.
                    Hdf4Guard lock;
                    ok = SDwritedata(sds, start, nullptr, edges, const_cast<void *>(data)) != FAIL;
                }
            } catch (...) {
                // The dataset must be ended before sd's destructor ends the file. A guard taken
                // inside the try block is already released by the time this one locks.
                Hdf4Guard lock;
                SDendaccess(sds);
                throw;
            }
            Hdf4Guard lock;
            // SDendaccess stands first in the condition so that it runs even when ok is already
            // false.
            ok = SDendaccess(sds) != FAIL && ok;
            if (!ok) break;
        }
        Hdf4Guard lock;
        if (ok) {
            // Year and day are stored as int16, the milliseconds as int32 because a day has more
            // of them than int16 can hold.
            int16_t sy = static_cast<int16_t>(g.start.year), sdy = static_cast<int16_t>(g.start.day);
            // An attribute left out on purpose counts as written, so the chain goes on to the next
            // one.
            auto wanted = [&](const char *name) { return damage.omit_attribute != name; };
            ok = (!wanted(kAttrTitle) || set_text(sd.id, kAttrTitle, g.title)) &&
                (!wanted(kAttrInstrument) || set_text(sd.id, kAttrInstrument, g.instrument)) &&
                (!wanted(kAttrSource) || set_text(sd.id, kAttrSource, g.source)) &&
                (!wanted(kAttrStartYear) || set_number(sd.id, kAttrStartYear, DFNT_INT16, &sy, 1)) &&
                (!wanted(kAttrStartDay) || set_number(sd.id, kAttrStartDay, DFNT_INT16, &sdy, 1)) &&
                (!wanted(kAttrStartMsec) || set_number(sd.id, kAttrStartMsec, DFNT_INT32, &g.start.msec, 1)) &&
                (!wanted(kAttrSpix) || set_number(sd.id, kAttrSpix, DFNT_INT32, &g.spix, 1));
        }
        // A file that failed is discarded: its remaining writes are sent
        // nowhere first, so that HDF4's close cannot fail for want of space
        // (an SDend that fails leaves the file open inside HDF4, its records
        // held, for good).
        if (!ok) output::divert_writers(out.temp_path());
        // The id is taken out of sd first; otherwise a throw below would make the destructor end
        // the same interface again.
        const int32 id = sd.id;
        sd.id = FAIL;
        // Closing writes what HDF4 still holds, so a full disk may show only here. The second
        // SDend, with the writes diverted, is there to release the file, and its result no longer
        // matters.
        if (SDend(id) == FAIL) {
            ok = false;
            output::divert_writers(out.temp_path());
            SDend(id);
        }
        if (!ok) throw fault("cannot be written as HDF4");
    }
    // Reached only after the scope above has closed the file in HDF4, so what is committed is
    // complete.
    out.commit();
}

// ---- Reader ----------------------------------------------------------------------

namespace {

// An open SD interface, ended on scope exit (under the lock, which the
// caller holds for the whole read).
struct SdFile {
    int32 id = FAIL;
    ~SdFile() {
        if (id != FAIL) SDend(id);
    }
};

// Declared in a narrower scope than the SdFile it belongs to, so the dataset is ended before the
// file, also on continue and on a throw.
struct SdsAccess {
    int32 id = FAIL;
    ~SdsAccess() {
        if (id != FAIL) SDendaccess(id);
    }
};

// An attribute as read: its type, count and raw bytes.
struct Attr {
    // Set only once the value has been read in full. type and count can be filled in while this is
    // still false, so they alone prove nothing.
    bool present = false;
    int32 type = 0, count = 0;
    std::vector<uint8_t> bytes;

    // Trailing NULs and blanks are dropped, which turns the " " that set_text() stores for an
    // empty text back into an empty one. An absent attribute also gives an empty text.
    std::string text() const {
        std::string s(bytes.begin(), bytes.end());
        while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
        return s;
    }
    // The caller must make sure that the attribute is present and i is below count, as nothing is
    // checked here. Character types and unlisted ones give NaN.
    double number(int32 i) const {
        switch (type) {
            case DFNT_INT8: return reinterpret_cast<const int8_t *>(bytes.data())[i];
            case DFNT_UINT8: return bytes[static_cast<size_t>(i)];
            case DFNT_INT16: return reinterpret_cast<const int16_t *>(bytes.data())[i];
            case DFNT_UINT16: return reinterpret_cast<const uint16_t *>(bytes.data())[i];
            case DFNT_INT32: return reinterpret_cast<const int32_t *>(bytes.data())[i];
            case DFNT_UINT32: return reinterpret_cast<const uint32_t *>(bytes.data())[i];
            case DFNT_FLOAT32: return reinterpret_cast<const float *>(bytes.data())[i];
            case DFNT_FLOAT64: return reinterpret_cast<const double *>(bytes.data())[i];
            default: return NAN;
        }
    }
    bool is_text() const { return type == DFNT_CHAR8 || type == DFNT_UCHAR8; }
    std::string shown() const {
        // (Appends rather than operator+ on literals, which GCC 12's
        // -Wrestrict misreads at -O3.)
        std::string s;
        if (is_text()) {
            s += '"';
            s += text();
            s += '"';
            return s;
        }
        // Long attributes are cut after eight values. Ten significant digits show any 32-bit
        // integer in full.
        for (int32 i = 0; i < count && i < 8; ++i) {
            if (i) s += ' ';
            s += strprintf("%.10g", number(i));
        }
        if (count > 8) s += " ...";
        return s;
    }
};

// An attribute that is absent, of unknown type or unreadable comes back with present false, and
// callers decide whether that is a fault.
Attr read_attr(int32 id, const char *name) {
    Attr a;
    int32 index = SDfindattr(id, name);
    if (index == FAIL) return a;
    char aname[H4_MAX_NC_NAME + 1] = {};
    if (SDattrinfo(id, index, aname, &a.type, &a.count) == FAIL || a.count < 0) return a;
    // DFKNTsize returns FAIL for a type it does not know, and a negative size must not reach the
    // multiplication below.
    int32 size = DFKNTsize(a.type);
    if (size <= 0) return a;
    a.bytes.assign(static_cast<size_t>(size) * static_cast<size_t>(a.count), 0);
    // An attribute of zero values skips the read and still counts as present, with no bytes; check
    // count before calling number().
    if (a.count > 0 && SDreadattr(id, index, a.bytes.data()) == FAIL) return a;
    a.present = true;
    return a;
}

// All attributes of an object, "name = value" for the listing.
std::vector<std::string> attr_listing(int32 id, int32 nattrs) {
    std::vector<std::string> out;
    // Attributes that cannot even be described are passed over, while those whose value fails to
    // read stay in the listing as "(unreadable)".
    for (int32 i = 0; i < nattrs; ++i) {
        char name[H4_MAX_NC_NAME + 1] = {};
        int32 type = 0, count = 0;
        if (SDattrinfo(id, i, name, &type, &count) == FAIL) continue;
        Attr a = read_attr(id, name);
        out.push_back(std::string(name) + " = " + (a.present ? a.shown() : "(unreadable)"));
    }
    return out;
}

// These types have at most 32 bits, so Attr::number() returns them exactly as double and comparing
// with the limits loses nothing.
bool is_integer_type(int32 t) {
    return t == DFNT_INT8 || t == DFNT_UINT8 || t == DFNT_INT16 || t == DFNT_UINT16 || t == DFNT_INT32 ||
        t == DFNT_UINT32;
}

// A global integer attribute of one value within [lo, hi]; its value, or a
// fault.
bool global_int(int32 sd, const char *name, long long lo, long long hi, long long &value,
                std::vector<std::string> &faults) {
    Attr a = read_attr(sd, name);
    if (!a.present) {
        faults.push_back(strprintf("global attribute '%s' is missing", name));
        return false;
    }
    // The count is tested before number(0) is called, since an attribute without values has no
    // bytes to read. On each failure value keeps what the caller put there.
    if (!is_integer_type(a.type) || a.count != 1) {
        faults.push_back(strprintf("global attribute '%s' is %d value(s) of %s, expected one integer", name,
                                   static_cast<int>(a.count), type_text(a.type)));
        return false;
    }
    double v = a.number(0);
    if (v < static_cast<double>(lo) || v > static_cast<double>(hi)) {
        faults.push_back(strprintf("global attribute '%s' is %.0f, outside %lld-%lld", name, v, lo, hi));
        return false;
    }
    value = static_cast<long long>(v);
    return true;
}

// bad receives the position of the first offending value in the flat array and is left alone when
// all are finite.
template <typename T>
bool all_finite(const std::vector<T> &v, size_t &bad) {
    for (size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) {
            bad = i;
            return false;
        }
    return true;
}

// The steps build on each other: the file must be readable, start with the HDF4 signature and have
// sound descriptor blocks before the structure check may run, which presumes them. Empty means
// HDF4 may open the file.
std::string hdf_magic_fault(const std::string &path) {
    std::string reason = unreadable_reason(path);
    if (!reason.empty()) return reason;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "cannot be read: " + errno_text(errno);
    unsigned char magic[4] = {0, 0, 0, 0};
    size_t n = std::fread(magic, 1, 4, f);
    std::fclose(f);
    static const unsigned char hdf[4] = {0x0e, 0x03, 0x13, 0x01};
    if (n < 4 || std::memcmp(magic, hdf, 4) != 0) return "is not an HDF4 file";
    // HDF4 crashes, hangs or loses memory on a damaged chain of data
    // descriptors: the file's structure is checked with plain reads first.
    char *msg = nullptr;
    // msg can still be null after a refusal, hence the general wording as a fallback.
    if (kavu_cal_check_file(path.c_str(), &msg) != KAVU_CAL_OK) {
        // The check's words: "damaged: the chain of data-descriptor blocks loops".
        std::string what = msg ? msg : "refused by the HDF4 file check";
        // Keeps the word from appearing twice: "damaged: the chain loops" ends up as "is damaged
        // or truncated: the chain loops".
        if (what.rfind("damaged: ", 0) == 0) what.erase(0, 9);
        return "is damaged or truncated: " + what;
    }
    // And the records HDF4's SD interface trusts when it starts.
    if (std::string fault = granule_structure_fault(path); !fault.empty()) return "is damaged: " + fault;
    return {};
}

}  // namespace

// Throws only when the file cannot be opened or described at all; everything later is collected in
// faults, so one run reports as much as it can. In Read mode the counts land in the granule, in
// Count mode they are only scanned for missing values, and otherwise their values are not read.
L1aReport inspect_l1a(const std::string &path, CountsMode counts_mode) {
    if (std::string f = hdf_magic_fault(path); !f.empty()) throw Fault(KAVU_L1B_BAD_L1A, path, f);
    L1aReport rep;
    std::vector<std::string> &faults = rep.faults;
    std::vector<std::string> &listing = rep.listing;
    Granule &g = rep.granule;

    Hdf4Guard lock;
    // Declared after the lock and therefore destroyed before it, so SDend still runs under the
    // lock on every way out.
    SdFile sd;
    sd.id = SDstart(path.c_str(), DFACC_READ);
    if (sd.id == FAIL) throw Fault(KAVU_L1B_BAD_L1A, path, "cannot be opened as HDF4 (damaged or truncated)");
    int32 ndatasets = 0, nglobal = 0;
    if (SDfileinfo(sd.id, &ndatasets, &nglobal) == FAIL)
        throw Fault(KAVU_L1B_BAD_L1A, path, "cannot be read as HDF4 (damaged or truncated)");

    // The granule's size comes from the counts.
    int lines = 0, pixels = 0;
    {
        // A missing dataset or a rank other than 3 leaves both sizes at 0 without a fault here;
        // the loop over the specs reports it.
        int32 index = SDnametoindex(sd.id, "counts");
        SdsAccess s;
        if (index != FAIL) s.id = SDselect(sd.id, index);
        char name[H4_MAX_NC_NAME + 1] = {};
        int32 rank = 0, dims[H4_MAX_VAR_DIMS] = {}, type = 0, nattrs = 0;
        if (s.id != FAIL && SDgetinfo(s.id, name, &rank, dims, &type, &nattrs) != FAIL && rank == 3) {
            lines = dims[0];
            pixels = dims[2];
            // An unlimited line dimension without records reads as size 0:
            // a granule of no scan lines, nothing to process.
            if (lines == 0) faults.push_back("dataset 'counts' holds no scan lines (its line dimension is empty)");
        }
    }
    // HDF4 hands a damaged dimension record's size through as it is,
    // negative too.
    if (lines < 0 || pixels < 0) {
        faults.push_back(
            strprintf("dataset 'counts' has the shape [%d, 8, %d]: a dimension of negative size", lines, pixels));
        lines = pixels = 0;
    }
    // The limits are applied before the arrays are sized, so that a damaged size cannot ask for a
    // huge amount of memory. Setting the size to 0 lets the inspection go on with the remaining
    // datasets and attributes.
    if (lines > kMaxLines) {
        faults.push_back(strprintf("dataset 'counts' has %d lines, more than %d", lines, kMaxLines));
        lines = 0;
    }
    if (pixels > kScanPositions) {
        faults.push_back(
            strprintf("dataset 'counts' has %d pixels, more than the %d scan positions", pixels, kScanPositions));
        pixels = 0;
    }
    // Has to come before the reads below, because SDreaddata writes straight into these arrays.
    g.resize(lines, pixels, counts_mode == CountsMode::Read);

    listing.push_back("datasets:");
    for (const DatasetSpec &spec : l1a_datasets()) {
        auto expected = shape_dims(spec.shape, lines, pixels);
        int32 index = SDnametoindex(sd.id, spec.name);
        if (index == FAIL) {
            // A missing optional dataset is no fault, and its array keeps the values that resize()
            // left in it.
            if (!spec.optional) faults.push_back(strprintf("dataset '%s' is missing", spec.name));
            continue;
        }
        SdsAccess s;
        s.id = SDselect(sd.id, index);
        char name[H4_MAX_NC_NAME + 1] = {};
        int32 rank = 0, dims[H4_MAX_VAR_DIMS] = {}, type = 0, nattrs = 0;
        if (s.id == FAIL || SDgetinfo(s.id, name, &rank, dims, &type, &nattrs) == FAIL) {
            faults.push_back(strprintf("dataset '%s' cannot be read", spec.name));
            continue;
        }
        std::vector<std::pair<const char *, int32>> found;
        // Given its full size at once and filled before found is built: found stores bare c_str()
        // pointers into these strings.
        std::vector<std::string> dim_names(static_cast<size_t>(rank));
        for (int32 k = 0; k < rank; ++k) {
            char dname[H4_MAX_NC_NAME + 1] = {};
            int32 size = 0, dtype = 0, dattrs = 0;
            SDdiminfo(SDgetdimid(s.id, k), dname, &size, &dtype, &dattrs);
            dim_names[static_cast<size_t>(k)] = dname;
        }
        // The sizes come from SDgetinfo, because SDdiminfo reports 0 for an unlimited dimension
        // even when it has records.
        for (int32 k = 0; k < rank; ++k) found.push_back({dim_names[static_cast<size_t>(k)].c_str(), dims[k]});
        listing.push_back(strprintf("  %-16s %-8s %s", spec.name, type_text(type), dims_text(found).c_str()));
        for (const std::string &a : attr_listing(s.id, nattrs)) listing.push_back("      " + a);

        // The type must match exactly: SDreaddata does not convert between number types, and a
        // wider one would run past the end of the array.
        if (type != hdf_type(spec.type)) {
            faults.push_back(
                strprintf("dataset '%s' is %s, expected %s", spec.name, type_text(type), type_text(spec.type)));
            continue;
        }
        // The rank is compared first, so the loop looks only at dimensions the dataset has.
        bool shape_ok = rank == static_cast<int32>(expected.size());
        for (size_t k = 0; shape_ok && k < expected.size(); ++k) shape_ok = dims[k] == expected[k].second;
        // This fault is reported even without a granule size, since lines and pixels were taken
        // from this dataset and cannot serve as the expected values.
        if (spec.shape == Shape::LineBandPixel && !shape_ok) {
            faults.push_back(
                strprintf("dataset 'counts' has shape %s, expected [line, band=8, pixel]", dims_text(found).c_str()));
            continue;
        }
        if (lines == 0 || pixels == 0) continue;  // no granule size to compare with
        if (!shape_ok) {
            faults.push_back(strprintf("dataset '%s' has shape %s, expected %s", spec.name, dims_text(found).c_str(),
                                       dims_text(expected).c_str()));
            continue;
        }
        int32 start[3] = {0, 0, 0};
        bool read = true;
        // dims equals the expected shape at this point, so the whole dataset fits the array
        // dataset_data() returns.
        if (spec.shape != Shape::LineBandPixel || counts_mode == CountsMode::Read) {
            read = SDreaddata(s.id, start, nullptr, dims, dataset_data(g, spec.name)) != FAIL;
        } else if (counts_mode == CountsMode::Count) {
            // A block of lines at a time: the counts are the bulk of the file.
            const int32 block = 1024;
            // Sized for a full block and reused for each one; a shorter last block fills only its
            // front part.
            std::vector<int16_t> buf(static_cast<size_t>(block) * kBands * static_cast<size_t>(pixels));
            // Set only in this mode, which lets the scan start from zero whatever the field held
            // before.
            rep.missing_counts = 0;
            for (int32 first = 0; read && first < lines; first += block) {
                int32 from[3] = {first, 0, 0}, edges[3] = {std::min(block, lines - first), kBands, pixels};
                read = SDreaddata(s.id, from, nullptr, edges, buf.data()) != FAIL;
                const size_t n = static_cast<size_t>(edges[0]) * kBands * static_cast<size_t>(pixels);
                // Each value below 0 or above kCountMax is missing, whatever fill value the file
                // states. The test of read keeps stale values out of the sum after a failed block.
                for (size_t k = 0; read && k < n; ++k) rep.missing_counts += buf[k] < 0 || buf[k] > kCountMax;
            }
        }
        if (!read) {
            faults.push_back(strprintf("dataset '%s' cannot be read (file truncated or damaged)", spec.name));
            continue;
        }
    }
    // A second pass by index finds the datasets the table does not name. They are only listed, so
    // one that cannot be read is skipped without a fault.
    for (int32 i = 0; i < ndatasets; ++i) {
        SdsAccess s;
        s.id = SDselect(sd.id, i);
        char name[H4_MAX_NC_NAME + 1] = {};
        int32 rank = 0, dims[H4_MAX_VAR_DIMS] = {}, type = 0, nattrs = 0;
        if (s.id == FAIL || SDgetinfo(s.id, name, &rank, dims, &type, &nattrs) == FAIL) continue;
        bool known = false;
        for (const DatasetSpec &spec : l1a_datasets()) known = known || std::strcmp(spec.name, name) == 0;
        // The SD interface keeps dimension scales as datasets of their own; they are not listed as
        // unused.
        if (!known && !SDiscoordvar(s.id)) listing.push_back(strprintf("  %-16s (not used)", name));
    }

    // Global attributes.
    listing.push_back("global attributes:");
    for (const std::string &a : attr_listing(sd.id, nglobal)) listing.push_back("  " + a);
    // The three texts are optional: a missing one reads as an empty string and raises no fault.
    g.title = read_attr(sd.id, kAttrTitle).text();
    g.instrument = read_attr(sd.id, kAttrInstrument).text();
    g.source = read_attr(sd.id, kAttrSource).text();
    long long sy = 0, sdy = 0, sms = 0, spix = 1;
    bool start_ok = global_int(sd.id, kAttrStartYear, 1, 9999, sy, faults);
    // global_int() stands on the left of && so that each attribute is checked and reports its own
    // fault, even after an earlier one failed.
    start_ok = global_int(sd.id, kAttrStartDay, 1, 366, sdy, faults) && start_ok;
    start_ok = global_int(sd.id, kAttrStartMsec, 0, kMsPerDay - 1, sms, faults) && start_ok;
    // The range of 1-366 above admits day 366 for any year; day 366 of 2023 passes there and is
    // refused here.
    if (start_ok && sdy > daysInYear(static_cast<int>(sy))) {
        faults.push_back(strprintf("global attribute 'start_day' is %lld, but %lld has %d days", sdy, sy,
                                   daysInYear(static_cast<int>(sy))));
        start_ok = false;
    }
    // spix counts from 1, so the last pixel is spix - 1 + pixels: a granule of 285 pixels with
    // spix 1001 ends at position 1285. Without pixels there is nothing to compare.
    if (global_int(sd.id, kAttrSpix, 1, kScanPositions, spix, faults) && pixels > 0 &&
        spix - 1 + pixels > kScanPositions)
        faults.push_back(strprintf("global attribute 'spix' is %lld: pixels %lld-%lld lie beyond the %d scan positions",
                                   spix, spix, spix - 1 + pixels, kScanPositions));
    g.start = DayTime{static_cast<int>(sy), static_cast<int>(sdy), static_cast<int32_t>(sms)};
    g.spix = static_cast<int32_t>(spix);

    // Values: only once every dataset was read as expected.
    if (!faults.empty()) return rep;
    // This loop and the next stop at the first bad line, so a damaged dataset gives one fault, not
    // one for each line.
    for (int i = 0; i < lines; ++i) {
        if (g.detector[i] < 0 || g.detector[i] >= kDetectors) {
            faults.push_back(
                strprintf("dataset 'detector': line %d holds %d, outside 0-%d", i, g.detector[i], kDetectors - 1));
            break;
        }
    }
    // The order of the tests matters: daysInYear() needs a valid year, and ms_between() needs a
    // valid year, day and time.
    for (int i = 0; i < lines; ++i) {
        int y = g.year[i], d = g.day[i];
        int32_t m = g.msec[i];
        std::string where = strprintf("line %d: data time %d-%d-%d", i, y, d, static_cast<int>(m));
        if (y < 1 || y > 9999) {
            faults.push_back(strprintf("dataset 'year': %s has a year outside 1-9999", where.c_str()));
            break;
        }
        if (d < 1 || d > daysInYear(y)) {
            faults.push_back(strprintf("dataset 'day': %s has a day outside 1-%d", where.c_str(), daysInYear(y)));
            break;
        }
        if (m < 0 || m >= kMsPerDay) {
            faults.push_back(
                strprintf("dataset 'msec': %s has milliseconds outside 0-%d", where.c_str(), kMsPerDay - 1));
            break;
        }
        if (start_ok) {
            // Each line is compared with the granule start and not with the line before, so a
            // granule may cross midnight. A start at 86000000 ms of day 100 and a line at 1000000
            // ms of day 101 lie 1400000 ms apart, within the limit of one day.
            long long after = ms_between(g.start, DayTime{y, d, m});
            if (after < 0 || after >= kMsPerDay) {
                faults.push_back(strprintf("dataset 'msec': %s lies %s the granule start %s", where.c_str(),
                                           after < 0 ? "before" : "a day or more after", iso_text(g.start).c_str()));
                break;
            }
        }
    }
    // per is the number of values stored for one line or pixel and turns a flat index back into
    // the line or pixel to report.
    struct Finite {
        const char *name;
        const std::vector<double> *v;
        int per;
    };
    const Finite finite[] = {{"sc_position", &g.position, 3},
                             {"sc_velocity", &g.velocity, 3},
                             {"sc_attitude", &g.attitude, 3},
                             {"tilt", &g.tilt, 1},
                             {"scan_angle", &g.scan_angle, 1}};
    for (const Finite &f : finite) {
        size_t bad = 0;
        if (!all_finite(*f.v, bad))
            faults.push_back(strprintf("dataset '%s': %s %zu holds a value that is not finite", f.name,
                                       f.per == 1 && f.v == &g.scan_angle ? "pixel" : "line", bad / f.per));
    }
    // The band characterisation, where the granule states it: positive
    // values (NaN stands for a value not stated).
    const std::pair<const char *, const std::vector<float> *> bands[] = {{"band_width", &g.band_width},
                                                                         {"band_solar_irradiance", &g.band_irradiance}};
    // Zero, negative and infinite values are refused. The loop also runs when the optional dataset
    // is absent, so its array must then hold kBands elements of NaN, or the missing dataset would
    // be reported as a fault.
    for (const auto &[name, v] : bands)
        for (int b = 0; b < kBands; ++b)
            if (!std::isnan((*v)[b]) && !((*v)[b] > 0.0f && std::isfinite((*v)[b]))) {
                faults.push_back(strprintf("dataset '%s': band %d holds %g, not a positive value", name, b,
                                           static_cast<double>((*v)[b])));
                break;
            }
    return rep;
}

// Only the first fault goes into the exception; inspect_l1a() gives the full list. The granule is
// moved out because returning a member of rep would otherwise copy its arrays.
Granule read_l1a(const std::string &path, CountsMode counts) {
    L1aReport rep = inspect_l1a(path, counts);
    if (!rep.faults.empty()) throw Fault(KAVU_L1B_BAD_L1A, path, rep.faults.front());
    return std::move(rep.granule);
}

// g supplies the size of the dataset, so it must come from the same file. The HDF4 handles stay
// open for the object's lifetime, also when the values are later read directly.
L1aCounts::L1aCounts(const std::string &path, const Granule &g) : path_(path), lines_(g.lines), pixels_(g.pixels) {
    Hdf4Guard lock;
    sd_ = SDstart(path.c_str(), DFACC_READ);
    const int32 index = sd_ == FAIL ? FAIL : SDnametoindex(sd_, "counts");
    sds_ = index == FAIL ? FAIL : SDselect(sd_, index);
    // A constructor that throws does not get its destructor run, so the SD interface has to be
    // ended here.
    if (sds_ == FAIL) {
        if (sd_ != FAIL) SDend(sd_);
        throw Fault(KAVU_L1B_BAD_L1A, path, "cannot be opened as HDF4 (damaged or truncated)");
    }
    // Where the values lie: one block of exactly the dataset's bytes, of
    // HDF4's big-endian 16-bit type, neither compressed nor chunked.
    // Anything else is read through HDF4.
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, nattrs = 0;
    comp_coder_t coder = COMP_CODE_NONE;
    comp_info cinfo;
    HDF_CHUNK_DEF chunk;
    int32 chunk_flags = HDF_NONE;
    int32 offset = 0, length = 0;
    // Starting with 2LL makes the whole product 64-bit. For 100 lines, 8 bands and 1000 pixels it
    // is 1600000 bytes, and the stored length must equal it.
    const long long bytes = 2LL * lines_ * kBands * pixels_;
    // The conditions run in order, and the first that fails leaves the reads to HDF4. The first
    // SDgetdatainfo call, with no room for results, only asks for the number of data blocks; the
    // second fetches the place of the single one.
    if (SDgetinfo(sds_, name, &rank, dims, &type, &nattrs) != FAIL && type == DFNT_INT16 &&
        SDgetcompinfo(sds_, &coder, &cinfo) != FAIL && coder == COMP_CODE_NONE &&
        SDgetchunkinfo(sds_, &chunk, &chunk_flags) != FAIL && chunk_flags == HDF_NONE &&
        SDgetdatainfo(sds_, nullptr, 0, 0, nullptr, nullptr) == 1 &&
        SDgetdatainfo(sds_, nullptr, 0, 1, &offset, &length) == 1 && offset >= 0 && length == bytes) {
        // O_NONBLOCK keeps the open from waiting should the path name a pipe by now. No failure
        // here is an error, since read() can still go through HDF4.
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st;
        // The descriptor is kept only for a regular file that reaches to the end of the values.
        // Otherwise it is closed and set to -1, so that the destructor does not close it again.
        if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && offset + bytes <= st.st_size)
            offset_ = offset;
        else if (fd_ >= 0)
            close(std::exchange(fd_, -1));
    }
}

// The descriptor needs no HDF4 lock. The dataset is ended before its file, and both ids are valid
// because the constructor throws otherwise.
L1aCounts::~L1aCounts() {
    if (fd_ >= 0) close(fd_);
    Hdf4Guard lock;
    SDendaccess(sds_);
    SDend(sd_);
}

// out must have room for lines * kBands * pixels_ values. The direct path takes no lock and gives
// pread its own offset, so it neither waits for HDF4 users nor moves a shared file position. After
// a fault out may be partly filled.
void L1aCounts::read(int first, int lines, int16_t *out) {
    if (first < 0 || lines < 0 || first + lines > lines_)
        throw Fault(KAVU_L1B_BAD_L1A, path_, strprintf("lines %d-%d lie beyond the granule", first, first + lines - 1));
    if (lines == 0) return;
    auto unreadable = [&] {
        return Fault(KAVU_L1B_BAD_L1A, path_,
                     strprintf("dataset 'counts' cannot be read at lines %d-%d (file truncated or damaged)", first,
                               first + lines - 1));
    };
    if (direct()) {
        const size_t line = static_cast<size_t>(kBands) * static_cast<size_t>(pixels_);
        const size_t n = static_cast<size_t>(lines) * line, size = 2 * n;
        char *to = reinterpret_cast<char *>(out);
        const long long at = offset_ + 2LL * static_cast<long long>(line) * first;
        // pread may deliver less than asked or be interrupted, so the loop continues from done. A
        // result of 0 is the end of the file and must raise the fault, or the loop would never
        // finish.
        for (size_t done = 0; done < size;) {
            const ssize_t r = pread(fd_, to + done, size - done, static_cast<off_t>(at + static_cast<long long>(done)));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw unreadable();
            done += static_cast<size_t>(r);
        }
        // HDF4's 16-bit integers are big-endian.
        if constexpr (std::endian::native == std::endian::little) {
            // The swap works on unsigned values, so the right shift brings in zeros for negative
            // counts too. The bytes 01 02 load as 0x0201 and become 0x0102, which is 258.
            uint16_t *v = reinterpret_cast<uint16_t *>(out);
            for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(v[i] >> 8 | v[i] << 8);
        }
        return;
    }
    // Here HDF4 handles chunks and compression and returns the values in the machine's own byte
    // order, so no swap follows.
    Hdf4Guard lock;
    int32 start[3] = {first, 0, 0}, edges[3] = {lines, kBands, pixels_};
    if (SDreaddata(sds_, start, nullptr, edges, out) == FAIL) throw unreadable();
}

}  // namespace kavu::l1b
