// Reads a PNG the command wrote back into 8-bit RGB, for the tests of the
// quick-look and swath pictures.
#pragma once

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace kavu_test {

struct Png {
    bool ok = false;
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

inline Png decode_png(const std::string &file) {
    Png p;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return p;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) {
        png_image_free(&img);
        return p;
    }
    p.ok = true;
    p.width = img.width;
    p.height = img.height;
    return p;
}

}  // namespace kavu_test
