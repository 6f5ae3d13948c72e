// Quick-look images of calibrated granules, written as PNG with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::tool {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // row by row, 3 bytes per pixel
};

// A colour composite of three bands of a calibrated granule laid out line by
// line, 8 band rows of npix values per line.  Blocks of reduce x reduce
// pixels are averaged (non-finite values count as 0); the three bands share
// one linear scale from 0 (or the lowest values, if negative) to the 99.7th
// percentile of the brightest band, with a display gamma of 2.2.
Image composite(const float *granule, int lines, int npix, const int bands[3], int reduce);

// Writes the image as an 8-bit RGB PNG (atomically); Failure on error.
void write_png(const std::string &path, const Image &image);

// "5,3,1" into three band numbers 0-7; Failure otherwise.
void parse_bands(const std::string &text, int bands[3]);

}  // namespace kavu::tool
