// The synthetic granule of kavu_l1a_synth() and the demo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "l1a.h"

namespace kavu::l1b {

constexpr int32_t kLineMs = 180;  // along-track spacing close to the nadir pixel size

// The granule of kavu_l1a_synth(), made in two steps so that it can be
// written block of lines by block: everything but the counts at
// construction (the sample calibration table is written to a temporary file
// beside work_path for the time of the construction), then the counts of
// any lines.  Throws Fault (KAVU_L1B_BAD_ARGS when no sample entry covers
// the start).
class Synthesis {
public:
    Synthesis(const DayTime &start, int lines, int pixels, uint64_t seed, const std::string &work_path);
    // The granule without its counts (counts empty).
    const Granule &granule() const { return g_; }
    // The counts of lines [first, first + n) into out ([line][band][pixel]),
    // made on every core; the same whatever the blocks asked for.
    void counts(int first, int n, int16_t *out) const;

private:
    Granule g_;
    uint32_t seed_;
    std::vector<double> gains_;  // [line][band]
    double mean_gain_[kBands] = {};
    std::vector<float> dcs_;  // [band][element]
};

// The whole granule, counts included.
Granule synth_granule(const DayTime &start, int lines, int pixels, uint64_t seed, const std::string &work_path);

}  // namespace kavu::l1b
