/*
 * Averages blocks of a granule's pixels into three colour planes, stretches them to bytes and
 * encodes the result as PNG. Lines enter add_line one at a time; it sums them for the current
 * block row and stores means in planes_ when that row ends, and finish turns the planes into an
 * Image. The functions below drive that sequence for a granule in memory and pass the picture
 * through encode_png to an OutputFile.
 */
#include "quicklook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <png.h>

#include "common.h"

namespace kavu::tool {

Composite::Composite(int lines, int npix, const int bands[3], int reduce)
    : lines_(lines), npix_(npix), reduce_(std::max(reduce, 1)) {
    // Integer division drops leftover columns: 10 pixels reduced by 4 give a width of 2, and
    // pixels 8 and 9 are unused. The floor of 1 keeps a granule smaller than one block visible.
    width_ = std::max(npix_ / reduce_, 1);
    height_ = std::max(lines_ / reduce_, 1);
    for (int c = 0; c < 3; ++c) {
        bands_[c] = bands[c];
        row_sum_[c].assign(static_cast<size_t>(width_), 0.0);
        planes_[c].assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0.0f);
    }
}

void Composite::add_line(int i, const float *line) {
    const int y = i / reduce_;
    if (y >= height_) return;
    const int dy = i - y * reduce_;
    // Within a block the values are summed line by line, and within a line
    // from left to right.
    for (int c = 0; c < 3; ++c) {
        const float *row = line + static_cast<size_t>(bands_[c]) * npix_;
        for (int x = 0; x < width_; ++x) {
            double sum = row_sum_[c][x];
            for (int dx = 0; dx < reduce_ && x * reduce_ + dx < npix_; ++dx) {
                const float v = row[x * reduce_ + dx];
                sum += std::isfinite(v) ? v : 0.0f;
            }
            row_sum_[c][x] = sum;
        }
    }
    // The block row is complete after its last line, or the granule's.
    if (dy == reduce_ - 1 || i == lines_ - 1) {
        // rows is below reduce_ only when the whole granule is shorter than one block, because a
        // partial last block row has already returned above.
        const int rows = dy + 1;
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < width_; ++x) {
                const int cols = std::min(reduce_, npix_ - x * reduce_);
                const int count = rows * cols;
                planes_[c][static_cast<size_t>(y) * width_ + x] =
                    count ? static_cast<float>(row_sum_[c][x] / count) : 0.0f;
                // The next block row starts from these sums, so they must be cleared once the mean
                // is stored.
                row_sum_[c][x] = 0.0;
            }
    }
}

Image Composite::finish() {
    Image img;
    img.width = width_;
    img.height = height_;
    const size_t n = static_cast<size_t>(width_) * height_;
    img.rgb.assign(n * 3, 0);
    float lo = 0.0f, hi = 0.0f;
    for (int c = 0; c < 3; ++c) {
        // nth_element reorders its input, so it works on a copy; planes_ must stay in pixel order
        // for the scaling below.
        std::vector<float> sorted = planes_[c];
        auto at = [&](double q) {
            // The index is truncated: of 1000 values, 0.997 picks index 996.
            size_t k = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1));
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
            return sorted[k];
        };
        lo = std::min(lo, at(0.001));
        hi = std::max(hi, at(0.997));
    }
    // One scale for the three bands keeps the colours: white stays white.
    if (!(hi > lo)) hi = lo + 1.0f;
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < n; ++i) {
            // With lo 0 and hi 0.5, a mean of 0.25 becomes 0.5 here and 186 after the gamma.
            // Clamping first keeps negative bases out of pow.
            double v = std::clamp((planes_[c][i] - lo) / static_cast<double>(hi - lo), 0.0, 1.0);
            img.rgb[i * 3 + c] = static_cast<uint8_t>(std::lround(std::pow(v, 1.0 / 2.2) * 255.0));
        }
    return img;
}

Image composite(const float *granule, int lines, int npix, const int bands[3], int reduce) {
    Composite c(lines, npix, bands, reduce);
    const size_t line_size = static_cast<size_t>(8) * npix;
    for (int i = 0; i < lines; ++i) c.add_line(i, granule + static_cast<size_t>(i) * line_size);
    return c.finish();
}

std::vector<uint8_t> encode_png(const std::string &path, const Image &image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // This libpng macro takes png and size by name and sets size to the bytes needed.
    if (!png_image_write_get_memory_size(png, size, 0, image.rgb.data(), 0, nullptr))
        fail("cannot encode " + path + ": " + png.message);
    std::vector<uint8_t> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr))
        fail("cannot encode " + path + ": " + png.message);
    png_image_free(&png);
    // The write updates size to the bytes really produced, so the buffer is cut to that.
    bytes.resize(size);
    return bytes;
}

void write_png(const std::string &path, const Image &image, const std::vector<std::string> &inputs) {
    OutputFile out(path, OutputFile::Mode::Stream, inputs);
    write_png(out, image);
}

void write_png(OutputFile &out, const Image &image) {
    // Encoding comes before the first write, so a failed encode never reaches commit.
    const std::vector<uint8_t> bytes = encode_png(out.path(), image);
    out.write(bytes.data(), bytes.size());
    out.commit();
}

void parse_bands(const std::string &text, int bands[3]) {
    auto parts = split_on(text, ',');
    if (parts.size() != 3) fail("--bands: '" + text + "' is not three band numbers R,G,B");
    for (int i = 0; i < 3; ++i) {
        long long b = 0;
        if (!parse_int(parts[i], b) || b < 0 || b > 7) fail("--bands: '" + parts[i] + "' is not a band 0-7");
        bands[i] = static_cast<int>(b);
    }
}

}  // namespace kavu::tool
