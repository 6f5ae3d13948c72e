// The synthetic granule of kavu_l1a_synth() and the demo: its contents in
// memory, in the shapes the Level-1A writer (kavu_l1a_write) takes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration_model.h"
#include "day_time.h"
#include "granule.h"
#include "kavu.h"
#include "kavu_l1b.h"

namespace kavu::sample {

using caltable::kBands;
constexpr int kDetectors = caltable::kElements;
constexpr int kScanPositions = caltable::kScanPositions;
using util::kMsPerDay;
constexpr int16_t kCountMax = 4095;  // 12-bit digitisation
constexpr int32_t kLineMs = 180;     // along-track spacing close to the nadir pixel size

// A time triple (year, day of year, milliseconds of day), and a whole
// granule in memory, as the processor has them.
using util::DayTime;
using util::Granule;

// The header and arrays kavu_l1a_write() takes, pointing into g (valid while
// it lives and is not resized).
void l1a_view(Granule &g, kavu_l1a_header &header, kavu_l1a_arrays &arrays);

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

using util::day_number;
using util::from_day_number;
using util::ms_between;

// The astronomical unit, m (IAU 2012 Resolution B2).
constexpr double kAstronomicalUnit = 149597870700.0;

}  // namespace kavu::sample
