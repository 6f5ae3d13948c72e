// The synthetic granule of kavu_l1a_synth() and the demo.
#pragma once

#include <cstdint>
#include <string>

#include "l1a.h"

namespace kavu::l1b {

constexpr int32_t kLineMs = 180;  // along-track spacing close to the nadir pixel size

// The granule of kavu_l1a_synth().  The sample calibration table is written
// to a temporary file beside work_path for the time of the call.  Throws
// Fault (KAVU_L1B_BAD_ARGS when no sample entry covers the start).
Granule synth_granule(const DayTime &start, int lines, int pixels, uint64_t seed, const std::string &work_path);

}  // namespace kavu::l1b
