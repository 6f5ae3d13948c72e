// Quick-look images of calibrated granules, written as PNG with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace kavu::tool {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // row by row, 3 bytes per pixel
};

// A colour composite of three bands of a calibrated granule, built line by
// line so that the granule need not be held whole: blocks of reduce x reduce
// pixels are averaged (non-finite values count as 0; lines past the last
// whole block row are left out, unless there are fewer lines than reduce);
// the three bands share one linear scale from 0 (or the lowest values, if
// negative) to the 99.7th percentile of the brightest band, with a display
// gamma of 2.2.  It holds one float per output pixel and band.
class Composite {
  public:
    // lines and npix of the granule, the bands shown as red, green, blue.
    Composite(int lines, int npix, const int bands[3], int reduce);
    // Scan line i (given in order, 0 first): 8 band rows of npix values.
    void add_line(int i, const float *line);
    Image finish();

  private:
    int lines_, npix_, reduce_, bands_[3];
    int width_, height_;
    std::vector<double> row_sum_[3];  // the block row being summed
    std::vector<float> planes_[3];    // block means, row by row
};

// The composite of a granule held in memory, laid out line by line, 8 band
// rows of npix values per line.
Image composite(const float *granule, int lines, int npix, const int bands[3], int reduce);

// Encodes the image as an 8-bit RGB PNG; Failure naming `path` on error.
std::vector<uint8_t> encode_png(const std::string &path, const Image &image);

// Writes the image as an 8-bit RGB PNG (atomically); Failure on error.
void write_png(const std::string &path, const Image &image, const std::vector<std::string> &inputs = {});
// The same into an output made (and so checked) before the picture was.
void write_png(OutputFile &out, const Image &image);

// "5,3,1" into three band numbers 0-7; Failure otherwise.
void parse_bands(const std::string &text, int bands[3]);

}  // namespace kavu::tool
