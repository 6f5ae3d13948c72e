// Dimensions of the KAVU instrument as the calibration sees them.
#pragma once

namespace kavu {

constexpr int kBands = 8;                        // spectral bands 0-7
constexpr int kElements = 96;                    // detector elements per band
constexpr int kPerElement = kBands * kElements;  // slopes and dark counts per entry
constexpr int kScanPositions = 1044;             // scan-modulation values per entry

}  // namespace kavu
