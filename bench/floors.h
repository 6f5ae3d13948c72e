// Lower bounds for the calibration of one scan line, timed beside it: a copy
// of the line's float output, and a plain int16-to-float conversion of the
// line's counts compiled for the best instruction set the CPU offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavu_bench {

void conversion_floor(const int16_t *counts, float *out, size_t n) noexcept;

// Which variant the dispatch picks on this CPU.
const char *conversion_floor_isa() noexcept;

}  // namespace kavu_bench
