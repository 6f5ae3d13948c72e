// The synthetic granule of kavu_l1a_synth() and the demo: its contents in
// memory, in the shapes the Level-1A writer (kavu_l1a_write) takes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration_model.h"
#include "kavu.h"
#include "kavu_l1b.h"

namespace kavu::sample {

using caltable::kBands;
constexpr int kDetectors = caltable::kElements;
constexpr int kScanPositions = caltable::kScanPositions;
constexpr int32_t kMsPerDay = 86400000;
constexpr int16_t kCountMax = 4095;  // 12-bit digitisation
constexpr int32_t kLineMs = 180;     // along-track spacing close to the nadir pixel size

// A time triple: year, day of year, milliseconds of day.
struct DayTime {
    int year = 0;
    int day = 0;
    int32_t msec = 0;
};

// A whole granule in memory.
struct Granule {
    int lines = 0, pixels = 0;
    std::string title, instrument, source;
    DayTime start;
    int32_t spix = 1;
    std::vector<int16_t> counts;             // [line][band][pixel]
    std::vector<int16_t> year, day;          // [line]
    std::vector<int32_t> msec;               // [line]
    std::vector<int16_t> detector;           // [line]
    std::vector<int16_t> temperature;        // [line]
    std::vector<double> position, velocity;  // [line][3], m and m/s, Earth-fixed
    std::vector<double> attitude;            // [line][3], pitch, roll, yaw, rad
    std::vector<double> tilt;                // [line], rad
    std::vector<double> scan_angle;          // [pixel], rad
    std::vector<float> wavelength;           // [band], nm
    std::vector<float> band_width;           // [band], nm, full width at half maximum
    std::vector<float> band_irradiance;      // [band], mW cm-2 um-1, mean solar irradiance at 1 au

    // Sizes every array to lines x pixels (values zero); the counts only
    // with_counts.
    void resize(int lines, int pixels, bool with_counts = true);
    // The header and arrays kavu_l1a_write() takes, pointing into this
    // granule (valid while it lives and is not resized).
    void view(kavu_l1a_header &header, kavu_l1a_arrays &arrays);
};

// A failure of the synthesis: a result code of kavu_l1b.h and what went
// wrong with the granule asked for.
struct SynthError : std::runtime_error {
    int code;
    SynthError(int code, const std::string &what) : std::runtime_error(what), code(code) {}
};

// The granule of kavu_l1a_synth(), made in two steps so that it can be
// written a block of lines at a time: everything but the counts at
// construction, then the counts of any lines.  Throws SynthError
// (KAVU_L1B_BAD_ARGS when no sample entry covers the start).
class Synthesis {
public:
    Synthesis(const DayTime &start, int lines, int pixels, uint64_t seed);
    // The granule without its counts (counts empty).
    const Granule &granule() const { return g_; }
    // The counts of lines [first, first + n) into out ([line][band][pixel]),
    // made on every core: each line's are the same whatever the block.
    void counts(int first, int n, int16_t *out) const;

private:
    Granule g_;
    uint32_t seed_;
    std::vector<double> gains_;  // [line][band]
    std::vector<float> dcs_;     // [band][element], the start's entry
};

// The whole granule, counts included.
Granule synth_granule(const DayTime &start, int lines, int pixels, uint64_t seed);

// Day count of a year and day of year: consecutive dates differ by one.
inline long long day_number(int year, int day) { return static_cast<long long>(julday(year, 1, 1)) + day - 1; }

// Milliseconds from a to b (negative when b is earlier).
inline long long ms_between(const DayTime &a, const DayTime &b) {
    return (day_number(b.year, b.day) - day_number(a.year, a.day)) * kMsPerDay + (b.msec - a.msec);
}

// The astronomical unit, m (IAU 2012 Resolution B2).
constexpr double kAstronomicalUnit = 149597870700.0;

// The date of a day count, with the milliseconds of day given.
inline DayTime from_day_number(long long number, int32_t msec) {
    int y = 0, m = 0, d = 0;
    caldat(static_cast<int>(number), &y, &m, &d);
    return DayTime{y, getJulianDay(y, m, d), msec};
}

}  // namespace kavu::sample
