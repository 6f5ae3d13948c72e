// A whole Level-1A granule in memory: what the processor reads and checks,
// and what the sample library synthesises and hands the writer.  Header-only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "day_time.h"
#include "kavu.h"

namespace kavu::util {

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
    // The bands' characterisation, NaN where the granule does not state it.
    std::vector<float> band_width;       // [band], nm, full width at half maximum
    std::vector<float> band_irradiance;  // [band], mW cm-2 um-1, mean solar irradiance at 1 au

    // Sizes every array to lines x pixels (values zero, the band
    // characterisation NaN); the counts only with_counts.
    void resize(int lines_, int pixels_, bool with_counts = true) {
        lines = lines_;
        pixels = pixels_;
        const size_t n = static_cast<size_t>(lines_), p = static_cast<size_t>(pixels_);
        if (with_counts)
            counts.assign(n * KAVU_NBANDS * p, 0);
        else
            counts.clear();
        for (auto *v : {&year, &day, &detector, &temperature}) v->assign(n, 0);
        msec.assign(n, 0);
        for (auto *v : {&position, &velocity, &attitude}) v->assign(n * 3, 0.0);
        tilt.assign(n, 0.0);
        scan_angle.assign(p, 0.0);
        wavelength.assign(KAVU_NBANDS, 0.0f);
        band_width.assign(KAVU_NBANDS, NAN);
        band_irradiance.assign(KAVU_NBANDS, NAN);
    }
};

}  // namespace kavu::util
