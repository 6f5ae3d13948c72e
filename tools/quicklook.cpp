#include "quicklook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <png.h>

#include "common.h"

namespace kavu::tool {

Image composite(const float *granule, int lines, int npix, const int bands[3], int reduce) {
    reduce = std::max(reduce, 1);
    Image img;
    img.width = std::max(npix / reduce, 1);
    img.height = std::max(lines / reduce, 1);
    img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, 0);
    const size_t line_size = static_cast<size_t>(8) * npix;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    std::vector<float> planes[3];
    float lo = 0.0f, hi = 0.0f;
    for (int c = 0; c < 3; ++c) {
        // Block means of the band.
        std::vector<float> &plane = planes[c];
        plane.assign(n, 0.0f);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                double sum = 0.0;
                int count = 0;
                for (int dy = 0; dy < reduce && y * reduce + dy < lines; ++dy)
                    for (int dx = 0; dx < reduce && x * reduce + dx < npix; ++dx) {
                        float v = granule[static_cast<size_t>(y * reduce + dy) * line_size +
                                          static_cast<size_t>(bands[c]) * npix + x * reduce + dx];
                        sum += std::isfinite(v) ? v : 0.0f;
                        ++count;
                    }
                plane[static_cast<size_t>(y) * img.width + x] = count ? static_cast<float>(sum / count) : 0.0f;
            }
        std::vector<float> sorted = plane;
        auto at = [&](double q) {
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
            double v = std::clamp((planes[c][i] - lo) / static_cast<double>(hi - lo), 0.0, 1.0);
            img.rgb[i * 3 + c] = static_cast<uint8_t>(std::lround(std::pow(v, 1.0 / 2.2) * 255.0));
        }
    return img;
}

void write_png(const std::string &path, const Image &image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(png, size, 0, image.rgb.data(), 0, nullptr))
        fail("cannot encode " + path + ": " + png.message);
    std::vector<uint8_t> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr))
        fail("cannot encode " + path + ": " + png.message);
    png_image_free(&png);
    write_file_atomic(path, bytes.data(), size);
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
