// Reading a Level-1A granule into the caller's arrays (kavu_l1a_read) and
// the layout's description (kavu_l1a_field): the processor's own reader and
// checks, for programs and the Python package that want the granule itself.
#include <algorithm>
#include <cstring>
#include <new>

#include "fault.h"
#include "kavu_l1b.h"
#include "l1a.h"
#include "put_text.h"
#include "text.h"

namespace kavu::l1b {

namespace {

using util::put_text;

// A null target skips that dataset, so a caller fills in only the pointers it wants. No length is
// passed: the whole vector is written, and the target must have room for it. A [line, 3] dataset
// of 10 lines writes 30 values.
template <typename T>
void copy_out(const std::vector<T> &from, T *to) {
    if (to) std::copy(from.begin(), from.end(), to);
}

const char *type_name(Type t) {
    switch (t) {
        case Type::Int16: return "int16";
        case Type::Int32: return "int32";
        case Type::Float32: return "float32";
        case Type::Float64: return "float64";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new Type is not handled above.
    return "";
}

// One name per axis, slowest-varying first, separated by single spaces. The names repeat the kDim
// constants of l1a.h as literals, so a renamed dimension has to change in both places.
const char *dims_names(Shape s) {
    switch (s) {
        case Shape::LineBandPixel: return "line band pixel";
        case Shape::Line: return "line";
        case Shape::LineVector: return "line xyz";
        case Shape::LineAngles: return "line pitch_roll_yaw";
        case Shape::Pixel: return "pixel";
        case Shape::Band: return "band";
    }
    return "";
}

// Every check comes before the first write to the caller's memory, so a Fault leaves header and
// arrays as they were. A caller that does not know the dimensions calls once with null arrays,
// allocates from the header's lines and pixels, and calls again; each call reads the whole
// granule, counts included.
void read_into(const char *path, kavu_l1a_header *header, const kavu_l1a_arrays *arrays) {
    if (!path) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_read", "path is null");
    if (!header) throw Fault(KAVU_L1B_BAD_ARGS, "kavu_l1a_read", "header is null");
    Granule g = read_l1a(path);
    // The match must be exact, since copy_out() cannot check room: arrays for 1000 lines are
    // refused for a granule of 960, just as arrays for 900 are.
    if (arrays && (arrays->lines != g.lines || arrays->pixels != g.pixels))
        throw Fault(KAVU_L1B_BAD_ARGS, path,
                    strprintf("holds %d lines x %d pixels, the arrays are for %d x %d", g.lines, g.pixels,
                              arrays->lines, arrays->pixels));
    kavu_l1a_header h{};
    h.lines = g.lines;
    h.pixels = g.pixels;
    h.start_year = g.start.year;
    h.start_day = g.start.day;
    h.start_msec = g.start.msec;
    h.spix = g.spix;
    put_text(h.start_time, sizeof h.start_time, iso_text(g.start));
    put_text(h.title, sizeof h.title, g.title);
    put_text(h.instrument, sizeof h.instrument, g.instrument);
    put_text(h.source, sizeof h.source, g.source);
    if (arrays) {
        copy_out(g.counts, arrays->counts);
        copy_out(g.year, arrays->year);
        copy_out(g.day, arrays->day);
        copy_out(g.msec, arrays->msec);
        copy_out(g.detector, arrays->detector);
        copy_out(g.temperature, arrays->temperature);
        copy_out(g.position, arrays->sc_position);
        copy_out(g.velocity, arrays->sc_velocity);
        copy_out(g.attitude, arrays->sc_attitude);
        copy_out(g.tilt, arrays->tilt);
        copy_out(g.scan_angle, arrays->scan_angle);
        copy_out(g.wavelength, arrays->band_wavelength);
        copy_out(g.band_width, arrays->band_width);
        copy_out(g.band_irradiance, arrays->band_solar_irradiance);
    }
    *header = h;
}

}  // namespace

}  // namespace kavu::l1b

using namespace kavu::l1b;

extern "C" {

// No exception may cross into C, and one escaping a noexcept function would end the program. Fault
// is caught first to keep its own code, and bad_alloc before its base std::exception.
KAVU_L1B_API int kavu_l1a_read(const char *path, kavu_l1a_header *header, const kavu_l1a_arrays *arrays, char *err,
                               size_t errlen) noexcept {
    try {
        read_into(path, header, arrays);
        return KAVU_L1B_OK;
    } catch (const Fault &f) {
        put_text(err, errlen, f.what());
        return f.code;
    } catch (const std::bad_alloc &) {
        put_text(err, errlen, std::string(path ? path : "kavu_l1a_read") + ": out of memory");
    } catch (const std::exception &e) {
        put_text(err, errlen, std::string(path ? path : "kavu_l1a_read") + ": " + e.what());
    } catch (...) {
        put_text(err, errlen, std::string(path ? path : "kavu_l1a_read") + ": unexpected failure");
    }
    // The three handlers after Fault's all end here with the same code; only the text in err tells
    // them apart.
    return KAVU_L1B_NO_MEMORY;
}

// The index follows the file order of l1a_datasets(), so a caller can list the layout by counting
// up from 0 until KAVU_L1B_BAD_ARGS, which leaves info untouched. The strings are handed out as
// pointers, not copied.
KAVU_L1B_API int kavu_l1a_field(int index, kavu_l1a_field_info *info) noexcept {
    const std::vector<DatasetSpec> &specs = l1a_datasets();
    if (!info || index < 0 || static_cast<size_t>(index) >= specs.size()) return KAVU_L1B_BAD_ARGS;
    const DatasetSpec &s = specs[static_cast<size_t>(index)];
    info->name = s.name;
    info->type = type_name(s.type);
    info->dims = dims_names(s.shape);
    info->long_name = s.long_name;
    info->units = s.units;
    info->has_range = s.has_range ? 1 : 0;
    // Without a range both limits read 0, so has_range must be tested before they are used.
    info->valid_min = s.has_range ? s.valid_min : 0.0;
    info->valid_max = s.has_range ? s.valid_max : 0.0;
    return KAVU_L1B_OK;
}

}  // extern "C"
